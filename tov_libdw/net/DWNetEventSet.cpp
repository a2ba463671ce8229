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
#include "DWEvent.h"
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
            return static_cast<short>(((e->flags & DW_NET_EVENT_READ) ? POLLIN : 0) |
                                      ((e->flags & DW_NET_EVENT_WRITE) ? POLLOUT : 0));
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

// A new entry of the kind at the end of the set.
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
    DWNetEventSetEntry* entry = addEntry(es, DW_NET_ENTRY_TCP_SOCKET);
    entry->tcpS = s;
    return entry;
}

DWNetEventSetEntry* DWNetEventSetAddTCPPortEntry(DWNetEventSet* es, DWNetTcpPort* p) {
    DW_ASSERT(DWLogCh::DW_NET, es);
    DW_ASSERT(DWLogCh::DW_NET, p);
    DWNetEventSetEntry* entry = addEntry(es, DW_NET_ENTRY_TCP_PORT);
    entry->tcpP = p;
    return entry;
}

DWNetEventSetEntry* DWNetEventSetAddUDPPortEntry(DWNetEventSet* es, DWNetUdpPort* p) {
    DW_ASSERT(DWLogCh::DW_NET, es);
    DW_ASSERT(DWLogCh::DW_NET, p);
    DWNetEventSetEntry* entry = addEntry(es, DW_NET_ENTRY_UDP_PORT);
    entry->udpP = p;
    return entry;
}

// An entry that this set does not hold is left alone (not freed): the set that holds it would
// otherwise keep a dangling pointer.
void DWNetEventSetRemoveEntry(DWNetEventSet* es, DWNetEventSetEntry* entry) {
    DW_ASSERT(DWLogCh::DW_NET, es);
    DW_ASSERT(DWLogCh::DW_NET, entry);
    // One walk of the list: the entry found is the one erased.
    const auto it = std::find(es->entryList.begin(), es->entryList.end(), entry);
    const bool contained = it != es->entryList.end();
    if (!DW_CHECK(DWLogCh::DW_NET, contained)) return;
    es->entryList.erase(it);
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

namespace {

// The poll set of every watched entry, in entry order, with each socket's state at the time.
void collectPollSet(DWNetEventSet* es) {
    es->fds.clear();
    es->watched.clear();
    es->states.clear();
    for (DWNetEventSetEntry* e : es->entryList) {
        if (!e) {
            DW_LOG_WARN(DWLogCh::DW_NET, "Event set entry was NULL!");
            continue;
        }
        pollfd p{-1, POLLIN, 0};
        int state = -1;
        switch (e->type) {
            case DW_NET_ENTRY_TCP_SOCKET:
                p.events = tcpSocketEvents(e);
                if (p.events < 0) continue;  // DEAD: not watched
                p.fd = e->tcpS->socket;
                state = e->tcpS->state;
                break;
            case DW_NET_ENTRY_TCP_PORT:
                p.fd = e->tcpP->socket;
                break;
            case DW_NET_ENTRY_UDP_PORT:
                p.fd = e->udpP->socket;
                break;
            default:
                DW_LOG_ERROR(DWLogCh::DW_NET,
                             "Invalid entry type #" + DWIntToString(e->type) + ", aborting.");
                DWAbort();
        }
        es->fds.push_back(p);
        es->watched.push_back(e);
        es->states.push_back(state);
    }
}

// A failed poll ends every watched socket; each gets an event with no flags.
void markAllDead(DWNetEventSet* es, std::list<DWNetEvent>& events) {
    for (DWNetEventSetEntry* e : es->watched) {
        if (e->type != DW_NET_ENTRY_TCP_SOCKET) continue;
        markDead(e->tcpS, "Closed by general select error (" + e->tcpS->host + ")");
        DWNetEvent ev;
        ev.entry = e;
        ev.type = DW_NET_ENTRY_TCP_SOCKET;
        ev.flags = 0;
        ev.tcpS = e->tcpS;
        events.push_back(ev);
    }
}

// A port's poll result: readable, or nothing (a port that died is logged and not reported).
bool translatePort(const DWNetEventSetEntry* e, short revents, DWNetEvent& ev) {
    const bool tcp = e->type == DW_NET_ENTRY_TCP_PORT;
    if (tcp)
        ev.tcpP = e->tcpP;
    else
        ev.udpP = e->udpP;
    const int s = tcp ? e->tcpP->socket : e->udpP->socket;
    if (portDied(s, revents)) {
        const std::string& localHost = tcp ? e->tcpP->localHost : e->udpP->localHost;
        DW_LOG_WARN(DWLogCh::DW_NET, "Port '" + localHost + "' died, ignoring.");
        return false;
    }
    if ((revents & POLLIN) == 0) return false;
    ev.flags = DW_NET_EVENT_READ;
    return true;
}

// A connecting socket's poll result: the connect completed (writable) or failed (DEAD, no flags).
bool translateConnect(DWNetTcpSocket* s, short revents, DWNetEvent& ev) {
    if ((revents & (POLLOUT | S_ERROR_EVENTS)) == 0) return false;
    if (connectFailed(s, revents)) {
        markDead(s, "Error or failed to connect to '" + s->host + "'");
        ev.flags = 0;
    } else {
        s->state = DWNetTcpSocket::CONNECTED;
        s->status = "Connected to '" + s->host + "'";
        ev.flags = DW_NET_EVENT_WRITE;  // readability comes with the next wait
    }
    return true;
}

// An established socket's poll result: an error shows as the events watched, so that the owner's
// next receive or send reads it; with none watched (or a closed descriptor) the socket is DEAD.
bool translateSocket(DWNetTcpSocket* s, short wanted, short revents, DWNetEvent& ev) {
    int flags = ((revents & POLLIN) ? DW_NET_EVENT_READ : 0) |
                ((revents & POLLOUT) ? DW_NET_EVENT_WRITE : 0);
    if (revents & S_ERROR_EVENTS) {
        flags |= ((wanted & POLLIN) ? DW_NET_EVENT_READ : 0) |
                 ((wanted & POLLOUT) ? DW_NET_EVENT_WRITE : 0);
        if (flags == 0 || (revents & POLLNVAL)) {
            markDead(s, "Error or failed to connect to '" + s->host + "'");
            ev.flags = 0;
            return true;
        }
    }
    if (flags == 0) return false;
    ev.flags = flags;
    return true;
}

thread_local bool t_lastWaitWoken = false;

}  // namespace

bool DWNetLastWaitWoken() {
    return t_lastWaitWoken;
}

bool DWNetEventSetWait(DWNetEventSet* es, int64_t timeout, std::list<DWNetEvent>& events) {
    DW_ASSERT(DWLogCh::DW_NET, es);
    DW_ASSERT(DWLogCh::DW_NET, timeout >= 0);
    collectPollSet(es);
    const DWEvent wake = DWThreadGetWakeEvent();
    if (es->fds.empty()) {
        t_lastWaitWoken = DWEventWait(wake, static_cast<int64_t>(timeout));
        return false;
    }
    // The thread's own event ends the wait too; it stands last, after every watched entry.
    es->fds.push_back({DWEventDescriptor(wake), POLLIN, 0});
    const int rc = pollFor(es->fds, timeout);
    t_lastWaitWoken = rc > 0 && es->fds.back().revents != 0;
    if (t_lastWaitWoken) DWEventWait(wake, 0);
    if (rc < 0) {
        const int err = errno;
        if (DWNetIsSeriousSocketError(err)) {
            DW_LOG_WARN(DWLogCh::DW_NET, "WARNING Error while polling, resetting everything ." +
                                             DWNetErrorText(err));
            markAllDead(es, events);
        }
        return !events.empty();
    }
    for (size_t i = 0; rc > 0 && i < es->watched.size(); ++i) {
        const short revents = es->fds[i].revents;
        if (revents == 0) continue;
        DWNetEventSetEntry* e = es->watched[i];
        DWNetEvent ev;
        ev.entry = e;
        ev.type = e->type;
        bool report = false;
        if (e->type != DW_NET_ENTRY_TCP_SOCKET) {
            report = translatePort(e, revents, ev);
        } else {
            ev.tcpS = e->tcpS;
            report = es->states[i] == DWNetTcpSocket::CONNECTING
                         ? translateConnect(e->tcpS, revents, ev)
                         : translateSocket(e->tcpS, es->fds[i].events, revents, ev);
        }
        if (report) events.push_back(ev);
    }
    return !events.empty();
}

namespace {

// The descriptors of one DWNetWait and what each stands for, the thread's wake event last.
struct WaitSet {
    enum Kind { UDP_PORT, TCP_PORT, READ_SOCKET, WRITE_SOCKET, WAKE };
    std::vector<pollfd> fds;
    std::vector<std::pair<Kind, void*>> items;

    void add(int fd, short events, Kind kind, void* item) {
        fds.push_back({fd, events, 0});
        items.emplace_back(kind, item);
    }
};

// The live ports and sockets of the lists; their marks of the last wait are cleared.
void collectWaitSet(const std::list<DWNetUdpPort*>& udpPorts,
                    const std::list<DWNetTcpPort*>& tcpPorts,
                    const std::list<DWNetTcpSocket*>& readSockets,
                    const std::list<DWNetTcpSocket*>& writeSockets, WaitSet& set) {
    for (DWNetUdpPort* p : udpPorts) {
        if (!p) {
            DW_LOG_WARN(DWLogCh::DW_NET, "UdpPort NULL!");
            continue;
        }
        if (p->isAlive) set.add(p->socket, POLLIN, WaitSet::UDP_PORT, p);
    }
    for (DWNetTcpPort* p : tcpPorts) {
        if (!p) {
            DW_LOG_WARN(DWLogCh::DW_NET, "TcpPort NULL!");
            continue;
        }
        if (!p->isAlive) continue;
        p->pendingAtLastWait = false;
        set.add(p->socket, POLLIN, WaitSet::TCP_PORT, p);
    }
    for (DWNetTcpSocket* s : readSockets) {
        if (!s) {
            DW_LOG_WARN(DWLogCh::DW_NET, "TcpSocket NULL!");
            continue;
        }
        if (s->state == DWNetTcpSocket::DEAD) continue;
        s->readableAtLastWait = false;
        const short wanted = s->state == DWNetTcpSocket::CONNECTING ? (POLLIN | POLLOUT) : POLLIN;
        set.add(s->socket, wanted, WaitSet::READ_SOCKET, s);
    }
    for (DWNetTcpSocket* s : writeSockets) {
        if (!s) {
            DW_LOG_WARN(DWLogCh::DW_NET, "TcpSocket NULL!");
            continue;
        }
        if (s->state != DWNetTcpSocket::DEAD) set.add(s->socket, POLLOUT, WaitSet::WRITE_SOCKET, s);
    }
}

// The poll itself failed (err): true when that killed every port and read socket.
bool waitFailed(const WaitSet& set, int err) {
    // Nothing is known of the read sockets: each is read as before any wait.
    for (const auto& item : set.items)
        if (item.first == WaitSet::READ_SOCKET)
            static_cast<DWNetTcpSocket*>(item.second)->readableAtLastWait = true;
    if (!DWNetIsSeriousSocketError(err)) return false;
    DW_LOG_WARN(DWLogCh::DW_NET,
                "WARNING Error while polling, resetting everything ." + DWNetErrorText(err));
    for (const auto& item : set.items) {
        if (item.first == WaitSet::UDP_PORT)
            static_cast<DWNetUdpPort*>(item.second)->isAlive = false;
        if (item.first == WaitSet::TCP_PORT)
            static_cast<DWNetTcpPort*>(item.second)->isAlive = false;
        if (item.first == WaitSet::READ_SOCKET) {
            DWNetTcpSocket* s = static_cast<DWNetTcpSocket*>(item.second);
            markDead(s, "Closed by general select error (" + s->host + ")");
        }
    }
    return true;
}

// A read socket's poll result: a connect that ended, or a closed descriptor.
void readSocketResult(DWNetTcpSocket* s, short revents) {
    s->readableAtLastWait = true;
    if (s->state == DWNetTcpSocket::CONNECTING) {
        if ((revents & (POLLOUT | S_ERROR_EVENTS)) == 0) return;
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
}

void readWaitResults(const WaitSet& set) {
    for (size_t i = 0; i < set.fds.size(); ++i) {
        const short revents = set.fds[i].revents;
        if (revents == 0) continue;
        void* item = set.items[i].second;
        switch (set.items[i].first) {
            case WaitSet::UDP_PORT:
                if (portDied(set.fds[i].fd, revents))
                    static_cast<DWNetUdpPort*>(item)->isAlive = false;
                break;
            case WaitSet::TCP_PORT:
                static_cast<DWNetTcpPort*>(item)->pendingAtLastWait = true;
                if (portDied(set.fds[i].fd, revents))
                    static_cast<DWNetTcpPort*>(item)->isAlive = false;
                break;
            case WaitSet::READ_SOCKET:
                readSocketResult(static_cast<DWNetTcpSocket*>(item), revents);
                break;
            default:
                break;
        }
    }
}

}  // namespace

bool DWNetWait(const std::list<DWNetUdpPort*>& udpPorts, const std::list<DWNetTcpPort*>& tcpPorts,
               const std::list<DWNetTcpSocket*>& readSockets,
               const std::list<DWNetTcpSocket*>& writeSockets, int64_t timeout) {
    DW_ASSERT(DWLogCh::DW_NET, timeout >= 0);
    WaitSet set;
    collectWaitSet(udpPorts, tcpPorts, readSockets, writeSockets, set);
    const DWEvent wake = DWThreadGetWakeEvent();
    if (set.fds.empty()) return t_lastWaitWoken = DWEventWait(wake, static_cast<int64_t>(timeout));
    // Woken by the thread's own event: ready, so the caller makes its pass at once.
    set.add(DWEventDescriptor(wake), POLLIN, WaitSet::WAKE, nullptr);
    const int rc = pollFor(set.fds, timeout);
    t_lastWaitWoken = rc > 0 && set.fds.back().revents != 0;
    if (t_lastWaitWoken) DWEventWait(wake, 0);
    if (rc < 0) return waitFailed(set, errno);
    if (rc > 0) readWaitResults(set);
    return rc > 0;
}
