// Event sets and one-shot waits over poll(2): every socket of a set is watched, however many.
//
// How a socket's poll result reads:
//   POLLIN / POLLOUT            readable / writable
//   POLLERR, POLLHUP, POLLNVAL  the socket is in error ("exception"). For a connecting socket
//                               the connect failed. For an established one the owner's next
//                               receive or send reads the error, so it is reported as the
//                               events the owner watches; with none watched it is DEAD.
//   ports                       a pending error of an ordinary kind (a datagram that met a
//                               closed port) is read and cleared; a serious one means the port
//                               died.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "DW.h"
#include "DWNet.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"

struct DWNetEventSet {
    std::list<DWNetEventSetEntry*> entryList;
    // Scratch space of the wait, kept to avoid an allocation per pass.
    std::vector<pollfd> fds;
    std::vector<DWNetEventSetEntry*> watched;
    std::vector<int> states;
};

namespace {

const short S_ERROR_EVENTS = POLLERR | POLLHUP | POLLNVAL;

int pendingError(int s) {
    int soError = 0;
    socklen_t len = sizeof(soError);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return errno;
    return soError;
}

// Waits on the descriptors; the number ready, 0 on time-out, -1 with errno on failure.
int pollFor(std::vector<pollfd>& fds, int64_t timeout) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(timeout / 1000000);
    ts.tv_nsec = static_cast<long>((timeout % 1000000) * 1000);
    return ppoll(fds.data(), fds.size(), &ts, nullptr);
}

// True when a port's poll result says it died; an ordinary pending error is cleared.
bool portDied(int s, short revents) {
    if ((revents & POLLNVAL) != 0) return true;
    if ((revents & (POLLERR | POLLHUP)) == 0) return false;
    const int err = pendingError(s);
    return err != 0 && DWNetIsSeriousSocketError(err);
}

// Connect completion: true when the connecting socket failed (its error logged).
bool connectFailed(DWNetTcpSocket* s, short revents) {
    int err = pendingError(s->socket);
    if (err == 0 && (revents & S_ERROR_EVENTS)) err = ECONNABORTED;
    if (err == 0) return false;
    DW_LOG_INFO(DWLogCh::DW_NET, "Connect to '" + s->host + "' failed" + DWNetErrorText(err));
    return true;
}

void markDead(DWNetTcpSocket* s, const std::string& status) {
    s->state = DWNetTcpSocket::DEAD;
    s->status = status;
}

short tcpSocketEvents(const DWNetEventSetEntry* e) {
    const DWNetTcpSocket* s = e->tcpS;
    switch (s->state) {
        case DWNetTcpSocket::CONNECTING:
            return POLLIN | POLLOUT;
        case DWNetTcpSocket::CONNECTED:
            return static_cast<short>(((e->flags & 1) ? POLLIN : 0) |
                                      ((e->flags & 2) ? POLLOUT : 0));
        case DWNetTcpSocket::SHUTTING_DOWN:
            return POLLIN;
        case DWNetTcpSocket::DEAD:
            return -1;
        default:
            DW_LOG_ERROR(DWLogCh::DW_NET,
                         "Invalid socket state #" + DWIntToString(s->state) + ", aborting.");
            DWAbort();
    }
}

// A new entry of the type (0 TCP socket, 1 TCP port, 2 UDP port) at the end of the set.
DWNetEventSetEntry* addEntry(DWNetEventSet* es, int type) {
    DWNetEventSetEntry* entry = new DWNetEventSetEntry;
    entry->type = type;
    es->entryList.push_back(entry);
    return entry;
}

}  // namespace

DWNetEventSet* DWNetEventSetOpen() {
    return new DWNetEventSet;
}

void DWNetEventSetClose(DWNetEventSet* es) {
    DW_ASSERT(DWLogCh::DW_NET, es);
    DW_CHECK(DWLogCh::DW_NET, es->entryList.empty());
    DWDeleteOrDie(es);
}

DWNetEventSetEntry* DWNetEventSetAddTCPSocketEntry(DWNetEventSet* es, DWNetTcpSocket* s) {
    DW_ASSERT(DWLogCh::DW_NET, es);
    DW_ASSERT(DWLogCh::DW_NET, s);
    DWNetEventSetEntry* entry = addEntry(es, 0);
    entry->tcpS = s;
    return entry;
}

DWNetEventSetEntry* DWNetEventSetAddTCPPortEntry(DWNetEventSet* es, DWNetTcpPort* p) {
    DW_ASSERT(DWLogCh::DW_NET, es);
    DW_ASSERT(DWLogCh::DW_NET, p);
    DWNetEventSetEntry* entry = addEntry(es, 1);
    entry->tcpP = p;
    return entry;
}

DWNetEventSetEntry* DWNetEventSetAddUDPPortEntry(DWNetEventSet* es, DWNetUdpPort* p) {
    DW_ASSERT(DWLogCh::DW_NET, es);
    DW_ASSERT(DWLogCh::DW_NET, p);
    DWNetEventSetEntry* entry = addEntry(es, 2);
    entry->udpP = p;
    return entry;
}

// An entry that this set does not hold is left alone (not freed): the set that holds it would
// otherwise keep a dangling pointer.
void DWNetEventSetRemoveEntry(DWNetEventSet* es, DWNetEventSetEntry* entry) {
    DW_ASSERT(DWLogCh::DW_NET, es);
    DW_ASSERT(DWLogCh::DW_NET, entry);
    const bool contained =
        std::find(es->entryList.begin(), es->entryList.end(), entry) != es->entryList.end();
    if (!DW_CHECK(DWLogCh::DW_NET, contained)) return;
    es->entryList.remove(entry);
    DWDeleteOrDie(entry);
}

void DWNetEventSetUpdateEntry(DWNetEventSetEntry* entry, int flags) {
    DW_ASSERT(DWLogCh::DW_NET, entry);
    entry->flags = flags;
}

int DWNetEventSetGetFlags(const DWNetEventSetEntry* entry) {
    DW_ASSERT(DWLogCh::DW_NET, entry);
    return entry->flags;
}

bool DWNetEventSetWait(DWNetEventSet* es, int64_t timeout, std::list<DWNetEvent>& events) {
    DW_ASSERT(DWLogCh::DW_NET, es);
    DW_ASSERT(DWLogCh::DW_NET, timeout >= 0);
    es->fds.clear();
    es->watched.clear();
    es->states.clear();
    for (DWNetEventSetEntry* e : es->entryList) {
        if (!e) {
            DW_LOG_WARN(DWLogCh::DW_NET, "Event set entry was NULL!");
            continue;
        }
        pollfd p{-1, 0, 0};
        switch (e->type) {
            case 0: {
                const short wanted = tcpSocketEvents(e);
                if (wanted < 0) continue;  // DEAD: not watched
                p.fd = e->tcpS->socket;
                p.events = wanted;
                es->states.push_back(e->tcpS->state);
                break;
            }
            case 1:
                p.fd = e->tcpP->socket;
                p.events = POLLIN;
                es->states.push_back(-1);
                break;
            case 2:
                p.fd = e->udpP->socket;
                p.events = POLLIN;
                es->states.push_back(-1);
                break;
            default:
                DW_LOG_ERROR(DWLogCh::DW_NET,
                             "Invalid entry type #" + DWIntToString(e->type) + ", aborting.");
                DWAbort();
        }
        es->fds.push_back(p);
        es->watched.push_back(e);
    }
    if (es->fds.empty()) {
        DWThreadSleep(timeout);
        return false;
    }
    const int rc = pollFor(es->fds, timeout);
    if (rc < 0) {
        const int err = errno;
        if (DWNetIsSeriousSocketError(err)) {
            DW_LOG_WARN(DWLogCh::DW_NET, "WARNING Error while polling, resetting everything ." +
                                             DWNetErrorText(err));
            for (DWNetEventSetEntry* e : es->watched) {
                if (e->type != 0) continue;
                markDead(e->tcpS, "Closed by general select error (" + e->tcpS->host + ")");
                DWNetEvent ev;
                ev.entry = e;
                ev.type = 0;
                ev.flags = 0;
                ev.tcpS = e->tcpS;
                events.push_back(ev);
            }
        }
        return !events.empty();
    }
    for (size_t i = 0; rc > 0 && i < es->fds.size(); ++i) {
        const short revents = es->fds[i].revents;
        if (revents == 0) continue;
        DWNetEventSetEntry* e = es->watched[i];
        DWNetEvent ev;
        ev.entry = e;
        ev.type = e->type;
        if (e->type == 0)
            ev.tcpS = e->tcpS;
        else if (e->type == 1)
            ev.tcpP = e->tcpP;
        else
            ev.udpP = e->udpP;
        if (e->type != 0) {
            const int s = e->type == 1 ? e->tcpP->socket : e->udpP->socket;
            const std::string& localHost = e->type == 1 ? e->tcpP->localHost : e->udpP->localHost;
            if (portDied(s, revents)) {
                DW_LOG_WARN(DWLogCh::DW_NET, "Port '" + localHost + "' died, ignoring.");
                continue;
            }
            if ((revents & POLLIN) == 0) continue;
            ev.flags = 1;
            events.push_back(ev);
            continue;
        }
        DWNetTcpSocket* s = e->tcpS;
        if (es->states[i] == DWNetTcpSocket::CONNECTING) {
            if ((revents & (POLLOUT | S_ERROR_EVENTS)) == 0) continue;
            if (connectFailed(s, revents)) {
                markDead(s, "Error or failed to connect to '" + s->host + "'");
                ev.flags = 0;
            } else {
                s->state = DWNetTcpSocket::CONNECTED;
                s->status = "Connected to '" + s->host + "'";
                ev.flags = 2;  // readability comes with the next wait
            }
            events.push_back(ev);
            continue;
        }
        int flags = ((revents & POLLIN) ? 1 : 0) | ((revents & POLLOUT) ? 2 : 0);
        if (revents & S_ERROR_EVENTS) {
            const short wanted = es->fds[i].events;
            flags |= ((wanted & POLLIN) ? 1 : 0) | ((wanted & POLLOUT) ? 2 : 0);
            if (flags == 0 || (revents & POLLNVAL)) {
                markDead(s, "Error or failed to connect to '" + s->host + "'");
                flags = 0;
                ev.flags = 0;
                events.push_back(ev);
                continue;
            }
        }
        if (flags == 0) continue;
        ev.flags = flags;
        events.push_back(ev);
    }
    return !events.empty();
}

bool DWNetWait(const std::list<DWNetUdpPort*>& udpPorts, const std::list<DWNetTcpPort*>& tcpPorts,
               const std::list<DWNetTcpSocket*>& readSockets,
               const std::list<DWNetTcpSocket*>& writeSockets, int64_t timeout) {
    DW_ASSERT(DWLogCh::DW_NET, timeout >= 0);
    std::vector<pollfd> fds;
    // What each descriptor stands for: 0 UDP port, 1 TCP port, 2 read socket, 3 write socket.
    std::vector<std::pair<int, void*>> items;
    for (DWNetUdpPort* p : udpPorts) {
        if (!p) {
            DW_LOG_WARN(DWLogCh::DW_NET, "UdpPort NULL!");
            continue;
        }
        if (!p->isAlive) continue;
        fds.push_back({p->socket, POLLIN, 0});
        items.emplace_back(0, p);
    }
    for (DWNetTcpPort* p : tcpPorts) {
        if (!p) {
            DW_LOG_WARN(DWLogCh::DW_NET, "TcpPort NULL!");
            continue;
        }
        if (!p->isAlive) continue;
        fds.push_back({p->socket, POLLIN, 0});
        items.emplace_back(1, p);
    }
    for (DWNetTcpSocket* s : readSockets) {
        if (!s) {
            DW_LOG_WARN(DWLogCh::DW_NET, "TcpSocket NULL!");
            continue;
        }
        if (s->state == DWNetTcpSocket::DEAD) continue;
        const short wanted = s->state == DWNetTcpSocket::CONNECTING ? (POLLIN | POLLOUT) : POLLIN;
        fds.push_back({s->socket, wanted, 0});
        items.emplace_back(2, s);
    }
    for (DWNetTcpSocket* s : writeSockets) {
        if (!s) {
            DW_LOG_WARN(DWLogCh::DW_NET, "TcpSocket NULL!");
            continue;
        }
        if (s->state == DWNetTcpSocket::DEAD) continue;
        fds.push_back({s->socket, POLLOUT, 0});
        items.emplace_back(3, s);
    }
    if (fds.empty()) {
        DWThreadSleep(timeout);
        return false;
    }
    const int rc = pollFor(fds, timeout);
    if (rc < 0) {
        const int err = errno;
        if (!DWNetIsSeriousSocketError(err)) return false;
        DW_LOG_WARN(DWLogCh::DW_NET,
                    "WARNING Error while polling, resetting everything ." + DWNetErrorText(err));
        for (auto& item : items) {
            if (item.first == 0) static_cast<DWNetUdpPort*>(item.second)->isAlive = false;
            if (item.first == 1) static_cast<DWNetTcpPort*>(item.second)->isAlive = false;
            if (item.first == 2) {
                DWNetTcpSocket* s = static_cast<DWNetTcpSocket*>(item.second);
                markDead(s, "Closed by general select error (" + s->host + ")");
            }
        }
        return true;
    }
    for (size_t i = 0; rc > 0 && i < fds.size(); ++i) {
        const short revents = fds[i].revents;
        if (revents == 0) continue;
        switch (items[i].first) {
            case 0:
                if (portDied(fds[i].fd, revents))
                    static_cast<DWNetUdpPort*>(items[i].second)->isAlive = false;
                break;
            case 1:
                if (portDied(fds[i].fd, revents))
                    static_cast<DWNetTcpPort*>(items[i].second)->isAlive = false;
                break;
            case 2: {
                DWNetTcpSocket* s = static_cast<DWNetTcpSocket*>(items[i].second);
                if (s->state == DWNetTcpSocket::CONNECTING) {
                    if ((revents & (POLLOUT | S_ERROR_EVENTS)) == 0) break;
                    if (connectFailed(s, revents)) {
                        markDead(s, "Error or failed to connect to '" + s->host + "'");
                    } else {
                        s->state = DWNetTcpSocket::CONNECTED;
                        s->status = "Connected to '" + s->host + "'";
                    }
                } else if (revents & POLLNVAL) {
                    markDead(s, "Error or failed to connect to '" + s->host + "'");
                }
                // Other errors of an established connection surface in the caller's receive.
                break;
            }
            default:
                break;
        }
    }
    return rc > 0;
}
