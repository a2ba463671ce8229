// Event sets over epoll(7) and one-shot waits over poll(2): every socket of a set is watched,
// however many.
//
// A set keeps its descriptors registered between waits, so a wait costs what is ready, not what
// is watched. Entries say nothing when their wanted events change: each wait works out what every
// entry wants (as poll would be asked) and changes only the registrations that differ. A
// descriptor that several entries share is registered once, for all they want; each entry is
// told only its part. A registration outlives no wait that does not want it, and a removed
// entry's goes with it unless another entry still watches the descriptor, so a descriptor closed
// and reused is registered anew. Each registration carries a generation: an event of an unknown
// one (the file of a closed descriptor still open elsewhere) makes the set start afresh. Where
// epoll refuses a descriptor, that wait polls instead.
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
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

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

    // What the epoll instance holds of a descriptor, and what this wait wants and found of it.
    struct Interest {
        bool on = false;          // registered
        uint32_t registered = 0;  // the events it is registered for
        uint32_t generation = 0;  // of the registration, in its event data
        uint64_t wantedPass = 0;  // the wait that last wanted it
        uint32_t wanted = 0;
        int entries = 0;         // the entries that wait watched it for
        uint64_t readyPass = 0;  // the wait that last found it ready
        uint32_t ready = 0;
    };
    int epollFd = -1;  // made at the first wait; -1 after a failure (every wait polls then)
    bool epollTried = false;
    bool haveWait2 = true;  // epoll_pwait2 known to work (or not yet tried)
    uint64_t pass = 0;
    uint32_t generation = 0;
    std::vector<Interest> interest;  // by descriptor
    std::vector<int> wantedFds;      // the descriptors this wait wants, each once
    std::vector<int> registeredFds;  // those the last wait left registered
    std::vector<epoll_event> ready;
    uint64_t wakeSerial = 0;  // the wake event registered (by its serial number), and its
    int wakeFd = -1;          // descriptor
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

void closeEpoll(DWNetEventSet* es);

// A removed entry's descriptor leaves the epoll instance unless another entry watched it too.
// The socket is not asked (it may be closed): the descriptor is the one the last wait watched.
// Were it closed and reused since, no entry watched the new file, which then is not registered
// here (the removal finds nothing) or is registered by another entry's descriptor.
void forgetFd(DWNetEventSet* es, int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= es->interest.size()) return;
    DWNetEventSet::Interest& in = es->interest[fd];
    if (--in.entries > 0 || !in.on) return;
    epoll_ctl(es->epollFd, EPOLL_CTL_DEL, fd, nullptr);
    in.on = false;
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
    closeEpoll(es);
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
    const auto it = std::find(es->entryList.begin(), es->entryList.end(), entry);
    const bool contained = it != es->entryList.end();
    if (!DW_CHECK(DWLogCh::DW_NET, contained)) return;
    es->entryList.erase(it);
    forgetFd(es, entry->watchedFd);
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
        e->watchedFd = -1;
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
        e->watchedFd = p.fd;
        es->fds.push_back(p);
        es->watched.push_back(e);
        es->states.push_back(state);
    }
}

// --- the epoll side ---

void closeEpoll(DWNetEventSet* es) {
    if (es->epollFd >= 0) ::close(es->epollFd);
    es->epollFd = -1;
    for (int fd : es->registeredFds)
        if (fd >= 0 && static_cast<size_t>(fd) < es->interest.size()) es->interest[fd].on = false;
    es->registeredFds.clear();
}

// Starts afresh: nothing registered (the next wait registers what it wants).
void restartEpoll(DWNetEventSet* es) {
    closeEpoll(es);
    es->epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (es->epollFd < 0)
        DW_LOG_WARN(DWLogCh::DW_NET,
                    "No epoll instance, the event set polls." + DWNetErrorText(errno));
}

DWNetEventSet::Interest& interestOf(DWNetEventSet* es, int fd) {
    if (static_cast<size_t>(fd) >= es->interest.size()) es->interest.resize(fd + 1);
    return es->interest[fd];
}

// One registration made or changed; false when epoll refuses the descriptor, with errno.
bool registerFd(DWNetEventSet* es, int fd, DWNetEventSet::Interest& in) {
    epoll_event ev{};
    ev.events = in.wanted;
    int op = in.on ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (op == EPOLL_CTL_ADD) in.generation = ++es->generation;
    ev.data.u64 = (static_cast<uint64_t>(in.generation) << 32) | static_cast<uint32_t>(fd);
    if (epoll_ctl(es->epollFd, op, fd, &ev) != 0) {
        // Held but not known (or known but gone with its file): the other operation.
        if (errno != (op == EPOLL_CTL_ADD ? EEXIST : ENOENT)) return false;
        op = op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (op == EPOLL_CTL_ADD) in.generation = ++es->generation;
        ev.data.u64 = (static_cast<uint64_t>(in.generation) << 32) | static_cast<uint32_t>(fd);
        if (epoll_ctl(es->epollFd, op, fd, &ev) != 0) return false;
    }
    in.on = true;
    in.registered = in.wanted;
    return true;
}

// Brings the registrations in line with what this wait wants (es->fds, and the wake event).
// False when epoll cannot serve this wait (it polls then). invalid is set when a wanted
// descriptor is not open: poll would answer POLLNVAL for it at once.
bool syncInterest(DWNetEventSet* es, DWEvent wake, bool& invalid) {
    const int wakeFd = DWEventDescriptor(wake);
    invalid = false;
    if (!es->epollTried) {
        es->epollTried = true;
        restartEpoll(es);
    }
    if (es->epollFd < 0) return false;
    // Another wake event (or none): the old one's registration goes, whether its descriptor is
    // still its own or closed and taken by something else since.
    const uint64_t serial = DWEventSerial(wake);
    if (es->wakeSerial != serial) {
        const int old = es->wakeFd;
        if (old >= 0 && static_cast<size_t>(old) < es->interest.size() && es->interest[old].on) {
            epoll_ctl(es->epollFd, EPOLL_CTL_DEL, old, nullptr);
            es->interest[old].on = false;
        }
        es->wakeSerial = 0;
        es->wakeFd = -1;
    }
    const uint64_t pass = ++es->pass;
    es->wantedFds.clear();
    auto want = [&](int fd, uint32_t events, int entries) {
        DWNetEventSet::Interest& in = interestOf(es, fd);
        if (in.wantedPass != pass) {
            in.wantedPass = pass;
            in.wanted = 0;
            in.entries = 0;
            es->wantedFds.push_back(fd);
        }
        in.wanted |= events;
        in.entries += entries;
    };
    for (const pollfd& p : es->fds)
        if (p.fd >= 0) want(p.fd, static_cast<uint16_t>(p.events), 1);
    if (wakeFd >= 0) want(wakeFd, EPOLLIN, 0);
    bool ok = true;
    for (int fd : es->wantedFds) {
        DWNetEventSet::Interest& in = es->interest[fd];
        // An event closed and made anew may have come back under the same descriptor: the wake
        // event is known by its serial number.
        const bool known = fd != wakeFd || es->wakeSerial == serial;
        if (in.on && in.registered == in.wanted && known) continue;
        if (registerFd(es, fd, in)) {
            if (fd == wakeFd) {
                es->wakeSerial = serial;
                es->wakeFd = fd;
            }
            continue;
        }
        in.on = false;
        if (errno == EBADF) {
            in.readyPass = pass;
            in.ready = POLLNVAL;
            invalid = true;
            continue;
        }
        ok = false;
    }
    // What no entry wants any more goes, so that a descriptor closed and reused is registered
    // anew when it is wanted again.
    for (int fd : es->registeredFds) {
        DWNetEventSet::Interest& in = es->interest[fd];
        if (in.wantedPass == pass || !in.on) continue;
        epoll_ctl(es->epollFd, EPOLL_CTL_DEL, fd, nullptr);
        in.on = false;
    }
    es->registeredFds.clear();
    for (int fd : es->wantedFds)
        if (es->interest[fd].on) es->registeredFds.push_back(fd);
    return ok;
}

// Waits on the registrations; the number of events, 0 on time-out, -1 with errno on failure.
// Each event is noted on its descriptor's interest; one of an unknown registration makes the set
// start afresh after this wait.
int epollFor(DWNetEventSet* es, int64_t timeout) {
    es->ready.resize(std::max<size_t>(es->wantedFds.size(), 1));
    int rc = -1;
    if (es->haveWait2) {
        timespec ts;
        ts.tv_sec = static_cast<time_t>(timeout / 1000000);
        ts.tv_nsec = static_cast<long>((timeout % 1000000) * 1000);
        rc = epoll_pwait2(es->epollFd, es->ready.data(), static_cast<int>(es->ready.size()), &ts,
                          nullptr);
        if (rc < 0 && errno == ENOSYS) es->haveWait2 = false;
    }
    if (!es->haveWait2) {
        // Rounded up: a wait for a timer never ends just before it is due.
        const int64_t ms = std::min<int64_t>((timeout + 999) / 1000, INT32_MAX);
        rc = epoll_wait(es->epollFd, es->ready.data(), static_cast<int>(es->ready.size()),
                        static_cast<int>(ms));
    }
    if (rc <= 0) return rc;
    bool stale = false;
    for (int i = 0; i < rc; ++i) {
        const uint64_t data = es->ready[i].data.u64;
        const int fd = static_cast<int>(data & 0xffffffffu);
        const uint32_t generation = static_cast<uint32_t>(data >> 32);
        if (fd < 0 || static_cast<size_t>(fd) >= es->interest.size() || !es->interest[fd].on ||
            es->interest[fd].generation != generation) {
            stale = true;
            continue;
        }
        DWNetEventSet::Interest& in = es->interest[fd];
        in.readyPass = es->pass;
        in.ready = es->ready[i].events;
    }
    if (stale) {
        DW_LOG_INFO(DWLogCh::DW_NET,
                    "Event set met a registration it did not make, starting afresh.");
        restartEpoll(es);
    }
    return rc;
}

// What poll would have answered for one descriptor asked for events.
short readyOf(const DWNetEventSet* es, int fd, short events) {
    if (fd < 0 || static_cast<size_t>(fd) >= es->interest.size()) return 0;
    const DWNetEventSet::Interest& in = es->interest[fd];
    if (in.readyPass != es->pass) return 0;
    return static_cast<short>(in.ready & (static_cast<uint16_t>(events) | S_ERROR_EVENTS));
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
    const int wakeFd = DWEventDescriptor(wake);
    bool invalid = false;
    int rc = 0;
    if (syncInterest(es, wake, invalid)) {
        // A descriptor not open is ready at once, as poll would have it.
        rc = epollFor(es, invalid ? 0 : timeout);
        if (rc >= 0) {
            for (size_t i = 0; i < es->fds.size(); ++i)
                es->fds[i].revents = readyOf(es, es->fds[i].fd, es->fds[i].events);
            if (invalid) rc = std::max(rc, 1);
        }
        t_lastWaitWoken = rc > 0 && readyOf(es, wakeFd, POLLIN) != 0;
    } else {
        // The thread's own event ends the wait too; it stands last, after every watched entry.
        es->fds.push_back({wakeFd, POLLIN, 0});
        rc = pollFor(es->fds, timeout);
        t_lastWaitWoken = rc > 0 && es->fds.back().revents != 0;
    }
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
        p->pendingAtLastWait = false;
        fds.push_back({p->socket, POLLIN, 0});
        items.emplace_back(1, p);
    }
    for (DWNetTcpSocket* s : readSockets) {
        if (!s) {
            DW_LOG_WARN(DWLogCh::DW_NET, "TcpSocket NULL!");
            continue;
        }
        if (s->state == DWNetTcpSocket::DEAD) continue;
        s->readableAtLastWait = false;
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
    const DWEvent wake = DWThreadGetWakeEvent();
    if (fds.empty()) return t_lastWaitWoken = DWEventWait(wake, static_cast<int64_t>(timeout));
    // Woken by the thread's own event: ready, so the caller makes its pass at once.
    fds.push_back({DWEventDescriptor(wake), POLLIN, 0});
    items.emplace_back(4, nullptr);
    const int rc = pollFor(fds, timeout);
    t_lastWaitWoken = rc > 0 && fds.back().revents != 0;
    if (t_lastWaitWoken) DWEventWait(wake, 0);
    if (rc < 0) {
        // Nothing is known of the read sockets: each is read as before any wait.
        for (auto& item : items)
            if (item.first == 2)
                static_cast<DWNetTcpSocket*>(item.second)->readableAtLastWait = true;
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
                static_cast<DWNetTcpPort*>(items[i].second)->pendingAtLastWait = true;
                if (portDied(fds[i].fd, revents))
                    static_cast<DWNetTcpPort*>(items[i].second)->isAlive = false;
                break;
            case 2: {
                DWNetTcpSocket* s = static_cast<DWNetTcpSocket*>(items[i].second);
                s->readableAtLastWait = true;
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
