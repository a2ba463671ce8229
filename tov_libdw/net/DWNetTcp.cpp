// Non-blocking TCP: listening ports, outgoing and accepted connections, receive and send with
// the byte counters, half-close and close, and the owner of the other end of a local connection.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "DW.h"
#include "DWNet.h"
#include "DWNetMonitor.h"
#include "DWNetSSL.h"
#include "DWNetSendFile.h"
#include "DWProcess.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"

namespace {

// One TLS record carries at most this much plain text. It is also the size of the stack buffer in
// DWNetTcpSocketRecvAppend and the first piece size for reads made in place.
const size_t S_RECV_CHUNK = 16384;
// Largest piece a plain socket receives into a string with room.
const size_t S_RECV_IN_PLACE_MAX = 262144;

std::string sysText(int err) {
    std::string text;
    DWLog::formatSystemError(static_cast<uint32_t>(err), &text);
    return text;
}

// A negative descriptor means no socket was opened and is passed over, so failure paths can call
// this without a test of their own.
void closeSocketHandle(int s) {
    if (s >= 0) ::close(s);
}

// Loopback traffic is the local interface's and never counts against the budgets.
bool countsForMonitor(const DWNetTcpSocket* ns) {
    return !DWStartsWith(ns->host, "127.0.0.1");
}

// Changes only the state and the status text. The descriptor stays open and the object stays
// allocated until the owner calls DWNetTcpSocketClose, so the owner can still read the status to
// learn why the connection ended.
void markDead(DWNetTcpSocket* ns, const std::string& status) {
    ns->state = DWNetTcpSocket::DEAD;
    ns->status = status;
    DW_LOG_TRACE(DWLogCh::DW_NET, ns->status);
}

// Reads both ends of the connection from the kernel. False when either call fails or either end is
// not IPv4, since the owner lookups compare plain 32-bit addresses; the outputs are complete only
// on true.
bool localAndPeer(const DWNetTcpSocket* s, sockaddr_in& local, sockaddr_in& peer) {
    socklen_t len = sizeof(local);
    if (getsockname(s->socket, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET)
        return false;
    // The first call wrote the size it used into len, so it is set again before the second.
    len = sizeof(peer);
    return getpeername(s->socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
           peer.sin_family == AF_INET;
}

// "ADDR:PORT" of a /proc/net/tcp or tcp6 row: the address as the 32-bit words stand in memory
// (a v4-mapped IPv6 address ends in the IPv4 word), the port in host order.
bool parseProcAddress(const std::string& field, uint32_t& addr, uint16_t& port) {
    const size_t colon = field.find(':');
    if (colon == std::string::npos) return false;
    const std::string a = field.substr(0, colon);
    std::string v4;
    // Eight hex digits are one IPv4 word. Of the 32-digit IPv6 addresses only the v4-mapped ones
    // pass, and their last eight digits are the IPv4 word; a real IPv6 address cannot match an
    // IPv4 peer and is refused.
    if (a.size() == 8)
        v4 = a;
    else if (a.size() == 32 && a.compare(0, 24, "0000000000000000FFFF0000") == 0)
        v4 = a.substr(24);
    else
        return false;
    addr = static_cast<uint32_t>(strtoul(v4.c_str(), nullptr, 16));
    port = static_cast<uint16_t>(strtoul(field.c_str() + colon + 1, nullptr, 16));
    return true;
}

// The owner of a socket: its user id and inode (0 for a socket no process holds any more).
struct SocketOwner {
    // Zero is a valid value here, the root user, so whether an owner was found has to be judged by
    // the inode and not by this field.
    uint32_t uid = 0;
    uint64_t inode = 0;
};

// An IPv4 address as the kernel reports it for a socket of the family: a dual-stack client's
// IPv6 socket holds it v4-mapped.
bool sameAddress(uint8_t family, const uint32_t (&reported)[4], uint32_t v4) {
    if (family == AF_INET) return reported[0] == v4;
    return family == AF_INET6 && reported[0] == 0 && reported[1] == 0 &&
           reported[2] == htonl(0xffff) && reported[3] == v4;
}

bool sameTuple(const inet_diag_msg& m, const sockaddr_in& nearEnd, const sockaddr_in& farEnd) {
    // Ports and addresses are in network order on both sides, so they are compared without
    // conversion. The reply is compared in full because only the exact other end of the connection
    // identifies its owner.
    return m.id.idiag_sport == nearEnd.sin_port && m.id.idiag_dport == farEnd.sin_port &&
           sameAddress(m.idiag_family, m.id.idiag_src, nearEnd.sin_addr.s_addr) &&
           sameAddress(m.idiag_family, m.id.idiag_dst, farEnd.sin_addr.s_addr);
}

// The query socket stays open for its thread: every local API call asks, and opening and closing
// one per call costs the caller more than the query (the close also leaves the kernel work to do).
// A query that found no answer of its own closes it, so no stale answer meets the next query.
struct DiagSocket {
    // A negative value means no query socket is open; diagOwner then opens one on its next call,
    // which is also how it recovers after reset.
    int fd = -1;
    // Counts the queries of this thread. It goes on across a reset, so a new socket does not start
    // again with numbers already used.
    uint32_t sequence = 0;
    ~DiagSocket() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Asks the kernel for the TCP socket whose local end is `nearEnd` and remote end is `farEnd`
// (one exact lookup, no table dump). 0 found; 4 no socket that a process holds; 2 the query
// could not be made or answered (the caller falls back to the tables).
int diagOwner(const sockaddr_in& nearEnd, const sockaddr_in& farEnd, SocketOwner& owner) {
    // Each thread has its own socket and sequence, so no lock is needed and one thread cannot read
    // the answer meant for another. The destructor closes the socket when the thread ends.
    thread_local DiagSocket diag;
    if (diag.fd < 0) diag.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    const int nl = diag.fd;
    if (nl < 0) return 2;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } query{};
    query.head.nlmsg_len = sizeof(query);
    query.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.head.nlmsg_flags = NLM_F_REQUEST;
    query.head.nlmsg_seq = ++diag.sequence;
    query.req.sdiag_family = AF_INET;
    query.req.sdiag_protocol = IPPROTO_TCP;
    // One bit per TCP state, all set, so the state does not narrow the query. Unwanted states are
    // sorted out below, where a listener or an entry without an inode becomes result 4.
    query.req.idiag_states = ~0u;
    query.req.id.idiag_sport = nearEnd.sin_port;
    query.req.id.idiag_dport = farEnd.sin_port;
    query.req.id.idiag_src[0] = nearEnd.sin_addr.s_addr;
    query.req.id.idiag_dst[0] = farEnd.sin_addr.s_addr;
    // The cookie would tie the query to one known socket object. The caller knows only addresses
    // and ports, so both halves say that no cookie is given.
    query.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Stays 2, the sign to use the tables, unless a socket message for this query arrives. A
    // failed send, a failed receive and an error reply all end with this value.
    int result = 2;
    bool answered = false;
    if (sendto(nl, &query, sizeof(query), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof(kernel)) == static_cast<ssize_t>(sizeof(query))) {
        alignas(nlmsghdr) char reply[8192];
        sockaddr_nl from{};
        socklen_t fromLen = sizeof(from);
        ssize_t n =
            recvfrom(nl, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // A signal can interrupt the wait before the answer arrives. The query is already sent, so
        // only the receive is repeated.
        while (n < 0 && errno == EINTR)
            n = recvfrom(nl, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // Only the kernel's answer to this query counts.
        int len = n > 0 && from.nl_pid == 0 ? static_cast<int>(n) : 0;
        for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
            // The kernel copies the sequence number of the query into its answer. A message with
            // another number belongs to an earlier query; if nothing else is in the datagram,
            // answered stays false and the socket is dropped below.
            if (h->nlmsg_seq != query.head.nlmsg_seq) continue;
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                // A listener or a time-wait entry on the same ports is not the caller.
                const bool held = m->idiag_state != TCP_LISTEN && m->idiag_inode != 0;
                // A message that names a different or unheld socket is still a definite answer, so
                // it gives 4 and the caller does not go on to read the tables.
                result = held && sameTuple(*m, nearEnd, farEnd) ? 0 : 4;
                if (result == 0) {
                    owner.uid = m->idiag_uid;
                    owner.inode = m->idiag_inode;
                }
            }
            // An error (ENOENT also when the kernel has no TCP diagnostics) leaves 2.
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY || h->nlmsg_type == NLMSG_ERROR)
                answered = true;
            // An exact lookup has one answer, so the first message with the right sequence number
            // ends the loop, whatever its type.
            break;
        }
    }
    // An error reply counts as answered and keeps the socket open. Without any reply, a late one
    // could still be queued, and closing the socket throws it away.
    if (!answered) diag.reset();
    return result;
}

// The same from the system's tables, where the kernel's query is not to be had. 0 found; 4 none.
int tableOwner(const sockaddr_in& nearEnd, const sockaddr_in& farEnd, SocketOwner& owner) {
    // A dual-stack client connecting over IPv4 appears in the IPv6 table with a mapped address, so
    // both tables are searched. A table that cannot be opened simply yields no rows.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, localField, remoteField, st, queues, timer, retr, timeout;
            uint64_t uid = 0, inode = 0;
            // Fields are taken by position, split at white space: the queue sizes are one word
            // joined by a colon, and so are the timer and its expiry. The user id is the eighth
            // field and the inode the tenth; a row that does not parse is skipped.
            if (!(row >> slot >> localField >> remoteField >> st >> queues >> timer >> retr >>
                  uid >> timeout >> inode))
                continue;
            uint32_t la = 0, ra = 0;
            uint16_t lp = 0, rp = 0;
            if (!parseProcAddress(localField, la, lp) || !parseProcAddress(remoteField, ra, rp))
                continue;
            // The tables give ports in host order while the socket addresses hold network order,
            // hence ntohs. Rows with inode 0, such as time-wait entries, belong to no process and
            // are passed over.
            if (la == nearEnd.sin_addr.s_addr && lp == ntohs(nearEnd.sin_port) &&
                ra == farEnd.sin_addr.s_addr && rp == ntohs(farEnd.sin_port) && inode != 0) {
                owner.uid = static_cast<uint32_t>(uid);
                owner.inode = inode;
                return 0;
            }
        }
    }
    return 4;
}

// Scans the descriptors of the processes of one user for the socket inode. 0 when found (pid
// set), 3 when not found while some process could not be looked into, 4 otherwise.
int findInodeOwner(uint64_t inode, uint32_t uid, uint32_t& pid) {
    // Links in a process's fd folder read like "socket:[12345]" for a socket with inode 12345, so
    // the search is a plain text comparison with this string.
    const std::string wanted = "socket:[" + DWUInt64ToString(inode) + "]";
    DIR* proc = opendir("/proc");
    // An unreadable /proc gives 2, the code for a failed lookup, and not 4, which would claim that
    // nobody holds the socket.
    if (!proc) return 2;
    bool denied = false;
    int result = 4;
    while (dirent* p = readdir(proc)) {
        char* end = nullptr;
        const unsigned long id = strtoul(p->d_name, &end, 10);
        // Only entries that are a whole number above zero are processes. For "self" the conversion
        // stops at the first letter, so *end is not the terminator and the entry is skipped.
        if (*end != '\0' || id == 0) continue;
        // A process's folder belongs to its effective user.
        struct stat info {};
        // Checking the owner first spares opening the descriptor folders of other users'
        // processes. A process that ended after readdir listed it fails here and is skipped too.
        if (fstatat(dirfd(proc), p->d_name, &info, 0) != 0 || info.st_uid != uid) continue;
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds) {
            // Only a refusal makes the final answer uncertain and turns 4 into 3. A process that
            // has gone in the meantime gives another error and cannot be the holder.
            if (errno == EACCES) denied = true;
            continue;
        }
        while (dirent* f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char target[64];
            // readlinkat writes no terminator, so one byte is kept for it. A longer link is cut at
            // 63 characters, which cannot produce a false match: the wanted text has at most 29,
            // with a 20-digit inode.
            const ssize_t n = readlinkat(dirfd(fds), f->d_name, target, sizeof(target) - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (wanted == target) {
                pid = static_cast<uint32_t>(id);
                result = 0;
                break;
            }
        }
        closedir(fds);
        if (result == 0) break;
    }
    closedir(proc);
    return result == 0 ? 0 : (denied ? 3 : 4);
}

}  // namespace

// ----- ports -----------------------------------------------------------------------------------

DWNetTcpPort* DWNetTcpPortOpen(const std::string& localHost) {
    DW_CHECK(DWLogCh::DW_NET, DWIsValidHost(localHost));
    DW_LOG_TRACE(DWLogCh::DW_NET, "Opening PORT '" + localHost + "'");
    uint32_t ip = 0;
    uint16_t port = 0;
    // The answer comes back through ip and port, and INADDR_NONE stands for a name that could not
    // be resolved. A port of 0 is accepted here, unlike in DWNetTcpSocketOpen, because the system
    // can choose one for a listener.
    _DWNetDnsResolveHostToIpPort(ip, localHost, port);
    if (ip == INADDR_NONE) {
        DW_LOG_WARN(DWLogCh::DW_NET,
                    "WARNING Could not resolve host '" + localHost + "', ignoring.");
        return nullptr;
    }
    const std::string ipPort = DWNetInAddrToHostPort(ip, port);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        const int err = errno;
        DW_LOG_WARN(DWLogCh::DW_NET, "WARNING Could not create socket for " + ipPort +
                                         ", ignoring." + DWNetErrorText(err));
        return nullptr;
    }
    // The system's REUSEADDR only lets a new listener take a port whose old connections linger.
    const int one = 1;
    const sockaddr_in addr = DWNetSocketAddress(ip, port);
    std::string failure;
    // The steps form a chain in which the first failure sets the text and stops the rest. The
    // later steps run only while the text is empty, so one exit below logs, closes the socket and
    // returns null.
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        failure = "WARNING Could not set REUSEADDR on port " + ipPort + ", closing.";
    else if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        failure = "WARNING Could not bind port " + ipPort + ", closing.";
    else if (DWNetSetNonBlocking(s))
        failure = "WARNING Could not set port " + ipPort + " to be non-blocking, closing.";
    if (failure.empty() && port == 0) {
        sockaddr_in bound{};
        socklen_t len = sizeof(bound);
        if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
            failure = "WARNING Could not 'getsockname' on port " + ipPort + ", closing.";
        } else {
            const uint16_t actualPort = ntohs(bound.sin_port);
            DW_ASSERT(DWLogCh::DW_NET, actualPort);
            port = actualPort;
        }
    }
    int err = 0;
    // Listening comes last, after the socket is non-blocking, so no peer can connect before the
    // port is fully set up. Up to 50 finished connections may wait to be accepted.
    if (failure.empty() && DWNetSocketCallFailed(&err, true, listen(s, 50)))
        failure = "WARNING Could not listen on port " + ipPort + ", closing.";
    if (!failure.empty()) {
        if (err == 0) err = errno;
        DW_LOG_WARN(DWLogCh::DW_NET, failure + DWNetErrorText(err));
        closeSocketHandle(s);
        return nullptr;
    }
    DWNetTcpPort* result = new DWNetTcpPort;
    result->socket = s;
    result->isAlive = true;
    // Holds the resolved address and the actual port, not the name that was passed in.
    result->localHost = DWNetInAddrToHostPort(ip, port);
    result->isBlocking = false;
    // While this is null, DWNetTcpPortAcceptSslStart leaves accepted connections as plain TCP.
    result->sslContext = nullptr;
    return result;
}

std::string DWNetTcpPortGetLocalHost(const DWNetTcpPort* port) {
    DW_ASSERT(DWLogCh::DW_NET, port);
    return port->localHost;
}

bool DWNetTcpPortIsAlive(const DWNetTcpPort* port) {
    DW_ASSERT(DWLogCh::DW_NET, port);
    return port->isAlive;
}

// Takes one waiting connection and returns a new socket that the caller must end with
// DWNetTcpSocketClose. Null covers both nobody waiting and a connection dropped during set-up, so
// it says nothing about the health of the port.
DWNetTcpSocket* DWNetTcpPortAccept(DWNetTcpPort* port) {
    DW_ASSERT(DWLogCh::DW_NET, port);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    // Close-on-exec from the start, so no program we start keeps a peer's connection open.
    const int s = accept4(port->socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (s < 0) return nullptr;
    DW_LOG_TRACE(DWLogCh::DW_NET, "Accepting on port " + port->localHost);
    // On Linux an accepted socket does not inherit the non-blocking mode of its listener, so the
    // mode is set again for each connection.
    if (!port->isBlocking && DWNetSetNonBlocking(s)) {
        const int err = errno;
        DW_LOG_WARN(DWLogCh::DW_NET,
                    "Could not set non-blocking mode on accepted socket from port '" +
                        port->localHost + "'; closing." + DWNetErrorText(err));
        closeSocketHandle(s);
        return nullptr;
    }
    DWNetTcpSocket* ns = new DWNetTcpSocket;
    ns->socket = s;
    ns->host = DWNetInAddrToHostPort(peer.sin_addr.s_addr, ntohs(peer.sin_port));
    ns->remotePort = ntohs(peer.sin_port);
    ns->state = DWNetTcpSocket::CONNECTED;
    ns->status = "Accepted from '" + ns->host + "'";
    ns->isBlocking = port->isBlocking;
    // On false the socket has already been closed and ns deleted, so ns must not be touched here.
    if (!DWNetTcpPortAcceptSslStart(port, ns)) return nullptr;
    return ns;
}

// Takes over negoSock on failure: false means its descriptor is closed and the object deleted.
// True means the caller still owns it, either as plain TCP or with a TLS handshake under way that
// later receives and sends complete.
bool DWNetTcpPortAcceptSslStart(DWNetTcpPort* port, DWNetTcpSocket* negoSock) {
    DW_ASSERT(DWLogCh::DW_NET, port);
    DW_ASSERT(DWLogCh::DW_NET, negoSock);
    DW_ASSERT(DWLogCh::DW_NET, !negoSock->sslConn);
    if (!port->sslContext) return true;
    negoSock->sslConn = DWNetSslAccept(negoSock->socket, port->sslContext);
    if (negoSock->sslConn) return true;
    DW_LOG_WARN(DWLogCh::DW_NET, "Could not accept SSL connection from port '" + port->localHost +
                                     "' to remote host '" + negoSock->host + "'; closing.");
    closeSocketHandle(negoSock->socket);
    DWDeleteOrDie(negoSock);
    return false;
}

// Ends only the listener; sockets accepted from it are separate objects and stay open. The pointer
// is invalid afterwards, and the TLS context is not destroyed here.
void DWNetTcpPortClose(DWNetTcpPort* port) {
    DW_ASSERT(DWLogCh::DW_NET, port);
    DW_LOG_TRACE(DWLogCh::DW_NET, "Closing port");
    closeSocketHandle(port->socket);
    DWDeleteOrDie(port);
}

// ----- outgoing connections -------------------------------------------------------------------

DWNetTcpSocket* DWNetTcpSocketOpen(DWNetSslContext* sslContext, const std::string& remoteHost) {
    DW_CHECK(DWLogCh::DW_NET, DWIsValidHost(remoteHost));
    DW_LOG_TRACE(DWLogCh::DW_NET, "Opening socket to '" + DWNetMaskHostForLog(remoteHost) + "'.");
    uint32_t ip = 0;
    uint16_t port = 0;
    _DWNetDnsResolveHostToIpPort(ip, remoteHost, port);
    if (ip == INADDR_NONE) {
        DW_LOG_INFO(DWLogCh::DW_NET, "Could not resolve host '" + DWNetMaskHostForLog(remoteHost) +
                                         "', returning invalid socket.");
        return nullptr;
    }
    // No connection can be made to port 0, so a host given without a usable port ends here before
    // a socket is created.
    if (port == 0) {
        DW_LOG_INFO(DWLogCh::DW_NET, "Invalid port number zero used for '" +
                                         DWNetMaskHostForLog(remoteHost) +
                                         "', returning invalid socket.");
        return nullptr;
    }
    const std::string ipPort = DWNetInAddrToHostPort(ip, port);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        const int err = errno;
        DW_LOG_WARN(DWLogCh::DW_NET,
                    "Could not open socket to " + ipPort + ", ignoring." + DWNetErrorText(err));
        return nullptr;
    }
    // This has to come before connect, which would otherwise hold the thread until the peer
    // answers or the attempt times out.
    if (DWNetSetNonBlocking(s)) {
        const int err = errno;
        DW_LOG_WARN(DWLogCh::DW_NET, "Could not set non-blocking mode on " + ipPort + ", closing." +
                                         DWNetErrorText(err));
        closeSocketHandle(s);
        return nullptr;
    }
    const sockaddr_in addr = DWNetSocketAddress(ip, port);
    int err = 0;
    // A non-blocking connect normally reports that it is in progress. That is not a failure, so
    // the socket goes on as CONNECTING and _DWCheckTCPConnectedState settles the outcome later.
    if (DWNetSocketCallFailed(&err, false,
                              connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)))) {
        DW_LOG_WARN(DWLogCh::DW_NET,
                    "Could not connect to " + ipPort + ", closing." + DWNetErrorText(err));
        closeSocketHandle(s);
        return nullptr;
    }
    DWNetTcpSocket* ns = new DWNetTcpSocket;
    ns->socket = s;
    ns->state = DWNetTcpSocket::CONNECTING;
    ns->host = remoteHost;
    ns->status = "Connecting to '" + DWNetMaskHostForLog(remoteHost) + "'";
    if (sslContext) {
        // This only prepares the TLS connection. The handshake starts in
        // DWNetTcpSocketOpenContinue once TCP is connected. If it cannot be prepared, the whole
        // open fails instead of going on without TLS.
        ns->sslConn = DWNetSslConnect(remoteHost, ns->socket, sslContext);
        if (ns->sslConn) return ns;
        DW_LOG_WARN(DWLogCh::DW_NET, "Could not DWNetSslConnect() to remote host '" +
                                         DWNetMaskHostForLog(remoteHost) + "'; closing.");
        closeSocketHandle(ns->socket);
        DWDeleteOrDie(ns);
        return nullptr;
    }
    return ns;
}

// A refused or failed connect is DEAD with the system's error, never "connected": the socket
// error is read once the socket reports writable or in error.
void _DWCheckTCPConnectedState(DWNetTcpSocket* ns) {
    DW_ASSERT(DWLogCh::DW_NET, ns);
    // Only a pending connect is examined, so the send and receive functions can call this every
    // time at no cost once the outcome is known.
    if (ns->state != DWNetTcpSocket::CONNECTING) return;
    pollfd p{ns->socket, POLLOUT, 0};
    // A timeout of 0 makes this a look at the current condition, never a wait. If poll itself
    // fails, the state stays CONNECTING and a later call tries again.
    const int rc = poll(&p, 1, 0);
    if (rc < 0) {
        const int err = errno;
        DW_LOG_WARN(DWLogCh::DW_NET, "select() failed." + DWNetErrorText(err));
        return;
    }
    if (rc == 0 || (p.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) return;
    int soError = 0;
    socklen_t len = sizeof(soError);
    // Writability alone does not prove success, because a refused connect also reports it.
    // SO_ERROR holds the real outcome, and reading it clears it, so the value has to be used now.
    if (getsockopt(ns->socket, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    // A hang-up or error event without an error number would otherwise pass as connected, so it is
    // given one.
    if (soError == 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) soError = ECONNABORTED;
    if (soError != 0) {
        DW_LOG_INFO(DWLogCh::DW_NET,
                    "Connect to '" + ns->host + "' failed" + DWNetErrorText(soError));
        markDead(ns, "Error or failed to connect to '" + ns->host + "'");
        return;
    }
    ns->state = DWNetTcpSocket::CONNECTED;
    ns->status = "According to select(), connected to '" + ns->host + "'";
    DW_LOG_TRACE(DWLogCh::DW_NET, ns->status);
}

// Advances an outgoing connection by one step and is called repeatedly until *want is 0. The other
// values tell what to wait for: 1 readable, 2 writable. On false the socket object is not freed,
// so the caller still has to close it; want may be null.
bool DWNetTcpSocketOpenContinue(DWNetTcpSocket* negoSock, int* want) {
    DW_ASSERT(DWLogCh::DW_NET, negoSock);
    DW_ASSERT(DWLogCh::DW_NET, !negoSock->isBlocking);
    _DWCheckTCPConnectedState(negoSock);
    switch (negoSock->state) {
        // The end of a connect shows as writability, so that is what the caller has to wait for.
        case DWNetTcpSocket::CONNECTING:
            if (want) *want = 2;
            return true;
        case DWNetTcpSocket::CONNECTED: {
            if (!negoSock->sslConn) {
                if (want) *want = 0;
                return true;
            }
            int step = 0;
            if (DWNetSslConnectContinue(&step, negoSock->sslConn)) {
                if (want) *want = step;
                return true;
            }
            negoSock->sslConn = nullptr;  // the TLS layer has closed it
            DW_LOG_WARN(DWLogCh::DW_NET, "Negotiation step failed for outgoing remote socket at '" +
                                             negoSock->host + "', resolved to '" +
                                             DWNetTcpSocketGetRemoteIpAddress(negoSock) + "'.");
            return false;
        }
        default:
            DW_LOG_WARN(
                DWLogCh::DW_NET,
                "Attempting to negotiate outgoing SSL connection that is neither CONNECTED nor "
                "CONNECTING; host '" +
                    negoSock->host + "'; state = '" + DWIntToString(negoSock->state) +
                    ".  Not trying to proceed further.");
            return false;
    }
}

// Blocks the calling thread while it tries a real TCP connection, for at most 1500 polls with a
// pause after each. The string is changed in place: kept when the connection succeeds, emptied
// when it does not, and the same reference is returned.
std::string& DWNetCheckProxyConnection(std::string& proxy) {
    const std::string address = (!proxy.empty() && proxy[0] == '$') ? proxy.substr(1) : proxy;
    DWNetTcpSocket* s = DWNetTcpSocketOpen(nullptr, address);
    for (int attempt = 0; s && attempt < 1500; ++attempt) {
        _DWCheckTCPConnectedState(s);
        if (s->state == DWNetTcpSocket::CONNECTED) {
            const std::string remote = DWNetTcpSocketGetRemoteHost(s);
            // The peer may have gone again right after connecting. DWNetTcpSocketGetRemoteHost
            // then gives an empty text or "(shutdown)", and the proxy counts as unreachable.
            if (!remote.empty() && remote != "(shutdown)") {
                DW_LOG_INFO(DWLogCh::DW_NET, "Connection to the proxy could be established.");
                DWNetTcpSocketClose(s);
                return proxy;
            }
            break;
        }
        if (s->state != DWNetTcpSocket::CONNECTING) break;  // refused: no need to wait it out
        DWThreadSleep(10000);
    }
    DW_LOG_WARN(DWLogCh::DW_NET, "Removing proxy '" + proxy + "' because TCP connection failed.");
    if (s) DWNetTcpSocketClose(s);
    proxy.clear();
    return proxy;
}

// The noDelay flag spares the system call on repeated use. It is set only on success, so a later
// call tries again after a failure. EINVAL is passed over without a log line.
void DWNetTcpSocketDisableNagle(DWNetTcpSocket* sock) {
    DW_ASSERT(DWLogCh::DW_NET, sock);
    if (sock->noDelay) return;
    const int one = 1;
    if (setsockopt(sock->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0) {
        sock->noDelay = true;
    } else if (errno != EINVAL) {
        const int err = errno;
        DW_LOG_WARN(DWLogCh::DW_NET, "setsockopt() failed with error." + DWNetErrorText(err));
    }
}

// ----- queries ----------------------------------------------------------------------------------

std::string DWNetTcpSocketGetHost(const DWNetTcpSocket* s) {
    DW_ASSERT(DWLogCh::DW_NET, s);
    return s->host;
}

std::string DWNetTcpSocketGetStatus(const DWNetTcpSocket* sock) {
    DW_ASSERT(DWLogCh::DW_NET, sock);
    return sock->status;
}

// Asks the system each time, so the result includes the port chosen for an outgoing connection.
// Empty on failure, with a log line.
std::string DWNetTcpSocketGetLocalHost(const DWNetTcpSocket* sock) {
    DW_ASSERT(DWLogCh::DW_NET, sock);
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(sock->socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = errno;
        DW_LOG_WARN(DWLogCh::DW_NET, "WARNING Could not 'getsockname' on socket " + sock->host +
                                         ", closing." + DWNetErrorText(err));
        return "";
    }
    return DWNetInAddrToHostPort(addr.sin_addr.s_addr, ntohs(addr.sin_port));
}

std::string DWNetTcpSocketGetLocalIpAddress(const DWNetTcpSocket* sock) {
    DW_ASSERT(DWLogCh::DW_NET, sock);
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(sock->socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "0.0.0.0";
    return DWNetInAddrToString(addr.sin_addr.s_addr);
}

// Gives the address the system is connected to, which can differ from the host text used to open
// the socket. A socket that is not connected gives "(shutdown)" and other errors give an empty
// text, so callers must test for both before using the result.
std::string DWNetTcpSocketGetRemoteHost(const DWNetTcpSocket* sock) {
    DW_ASSERT(DWLogCh::DW_NET, sock);
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(sock->socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = errno;
        if (err == ENOTCONN || err == EINVAL) return "(shutdown)";
        DW_LOG_WARN(DWLogCh::DW_NET, "WARNING Could not 'getpeername' on socket " + sock->host +
                                         ", closing." + DWNetErrorText(err));
        return "";
    }
    return DWNetInAddrToHostPort(addr.sin_addr.s_addr, ntohs(addr.sin_port));
}

std::string DWNetTcpSocketGetRemoteIpAddress(const DWNetTcpSocket* s) {
    DW_ASSERT(DWLogCh::DW_NET, s);
    return DWGetIP(DWNetTcpSocketGetRemoteHost(s));
}

// The owner is whoever holds the other end of this very connection: the socket whose local end
// is our peer and whose remote end is us (both addresses and both ports).
int DWNetTcpSocketGetLocalUid(DWNetTcpSocket* s, uint32_t* uid) {
    DW_ASSERT(DWLogCh::DW_NET, s);
    DW_ASSERT(DWLogCh::DW_NET, uid);
    // The inode tells whether the answer is already stored, since a stored user id of 0 is a valid
    // answer, root. The owner is looked up once and kept for the life of the socket.
    if (s->localInode != 0) {
        *uid = s->localUid;
        return 0;
    }
    *uid = 0;
    sockaddr_in local{}, peer{};
    if (!localAndPeer(s, local, peer)) {
        const int err = errno;
        if (err == ENOTCONN) return 4;
        DW_LOG_WARN(DWLogCh::DW_NET,
                    "Could not read the addresses of socket " + s->host + DWNetErrorText(err));
        return 2;
    }
    SocketOwner owner;
    int code = diagOwner(peer, local, owner);
    // Only a query that could not be made or answered falls back to the slower tables. A clear "no
    // such socket" (4) is final.
    if (code == 2) code = tableOwner(peer, local, owner);
    if (code != 0) return code;
    s->localUid = owner.uid;
    s->localInode = owner.inode;
    *uid = owner.uid;
    return 0;
}

// Goes from connection to socket inode and user, then from the inode to the process. Returns 0
// with the pid, 2 for a failed lookup, 3 when some process could not be looked into, 4 when no
// holder was found. *pid is 0 on any result but 0.
int DWNetTcpSocketGetLocalPid(DWNetTcpSocket* s, uint32_t* pid) {
    DW_ASSERT(DWLogCh::DW_NET, s);
    DW_ASSERT(DWLogCh::DW_NET, pid);
    DW_LOG_TRACE(DWLogCh::DW_NET,
                 "DWNetTcpSocketGetLocalPid for " + DWUShortToString(s->remotePort));
    if (s->localPid != 0) {
        *pid = s->localPid;
        return 0;
    }
    *pid = 0;
    uint32_t uid = 0;
    const int owned = DWNetTcpSocketGetLocalUid(s, &uid);
    if (owned != 0) return owned;
    uint32_t found = 0;
    // localInode is filled by the successful DWNetTcpSocketGetLocalUid call just above, so that
    // call has to come first.
    const int code = findInodeOwner(s->localInode, uid, found);
    if (code == 2) {
        const int err = errno;
        DW_LOG_WARN(DWLogCh::DW_NET, "Error reading the process list" + DWNetErrorText(err));
        return 2;
    }
    if (code != 0) return code;
    // Only a found pid is stored. After a failure the field stays 0 and the next call searches
    // again.
    s->localPid = found;
    *pid = found;
    return 0;
}

// Builds on DWNetTcpSocketGetLocalPid and passes on its result codes. A non-empty localUser marks
// the stored answer as complete. When only the name lookup fails the result is 2, with *pid
// already set and both texts empty.
int DWNetTcpSocketGetLocalUser(DWNetTcpSocket* s, uint32_t* pid, std::string& user,
                               std::string& domain) {
    DW_ASSERT(DWLogCh::DW_NET, s);
    DW_ASSERT(DWLogCh::DW_NET, pid);
    DW_LOG_TRACE(DWLogCh::DW_NET,
                 "DWNetTcpSocketGetLocalUser for " + DWUShortToString(s->remotePort));
    if (!s->localUser.empty()) {
        *pid = s->localPid;
        user = s->localUser;
        domain = s->localDomain;
        return 0;
    }
    *pid = 0;
    user.clear();
    domain.clear();
    const int code = DWNetTcpSocketGetLocalPid(s, pid);
    if (code != 0) return code;
    // A token is the user id here.
    std::string name, noDomain;
    if (!DWGetTokenUsernameAndDomain(static_cast<DWToken>(s->localUid), name, noDomain)) {
        DW_LOG_WARN(DWLogCh::DW_NET,
                    "DWGetTokenUsernameAndDomain failure for pid " + DWUIntToString(*pid));
        return 2;
    }
    user = name;
    domain.clear();
    s->localUser = user;
    s->localDomain = domain;
    return 0;
}

// Puts bytes back in front of what is already waiting: with "cd" waiting, giving back "ab" makes
// the next receive return "abcd". The received counter is untouched, since bytes that came off the
// network were counted then.
void DWNetTcpSocketUnread(DWNetTcpSocket* s, const std::string& bytes) {
    DW_ASSERT(DWLogCh::DW_NET, s);
    s->unread.insert(0, bytes);
}

void DWNetTcpSocketGetStats(const DWNetTcpSocket* sock, uint64_t& bytesSent,
                            uint64_t& bytesReceived) {
    DW_ASSERT(DWLogCh::DW_NET, sock);
    bytesSent = sock->bytesSent;
    bytesReceived = sock->bytesReceived;
}

void DWNetTcpSocketClearStats(DWNetTcpSocket* sock) {
    DW_ASSERT(DWLogCh::DW_NET, sock);
    sock->bytesSent = 0;
    sock->bytesReceived = 0;
}

// ----- moving bytes -----------------------------------------------------------------------------

namespace {

// What a receive's answer means for the socket: the bytes counted, or the connection ended when
// the answer says so (for TLS, the library's own error first).
int recvOutcome(DWNetTcpSocket* ns, ssize_t n, int recvErr, bool tls) {
    // Every positive receive is counted here once, for TLS as well as plain TCP. Bytes served from
    // unread do not come through here and are not counted again.
    if (n > 0) {
        ns->bytesReceived += static_cast<uint64_t>(n);
        if (countsForMonitor(ns)) DWNetMonitor::getInstance()->addBytesReceived(n);
        return static_cast<int>(n);
    }
    // Memory the kernel could not write (a file's view past its end, a page a full disk could
    // not give): the bytes stay queued and the connection is fine.
    if (n < 0 && !tls && recvErr == EFAULT) {
        errno = EFAULT;
        return 0;
    }
    std::string failure;
    // Zero means the end of the connection, so a receive of length zero must not reach this
    // function: its answer would look the same and mark a healthy socket DEAD.
    if (n == 0) {
        failure = "Recv function returned 0. Remote peer closed connection.";
    } else if (tls && ns->sslConn) {
        int err = 0;
        if (DWNetSslCallFailed(&err, ns->sslConn, static_cast<int>(n)))
            failure = err != 0 ? sysText(err) : "SSL recv error (should be logged elsewhere).";
    } else {
        int err = 0;
        // Other calls may have changed errno since the receive, so the saved value is put back
        // before the failure test.
        errno = recvErr;
        if (DWNetSocketCallFailed(&err, true, -1)) failure = sysText(err);
    }
    // An empty text means the call only has to be repeated later. The caller gets 0 in both cases
    // and tells them apart with DWNetTcpSocketIsAlive.
    if (!failure.empty()) markDead(ns, "Failed on recv to '" + ns->host + "': " + failure);
    return 0;
}

}  // namespace

// Returns the bytes placed in buffer, or 0 when nothing is there yet or the connection has ended;
// it never returns a negative number. DWNetTcpSocketIsAlive separates the two meanings of 0.
int DWNetTcpSocketRecv(DWNetTcpSocket* ns, char* buffer, int length) {
    DW_ASSERT(DWLogCh::DW_NET, ns);
    DW_ASSERT(DWLogCh::DW_NET, length >= 0);
    if (length == 0) return 0;
    // Returned bytes come first, to keep the stream in order, and before the state check, so they
    // are delivered even if the connection has died since. The call does not top up from the
    // socket: 10 waiting bytes and a length of 100 give 10.
    if (!ns->unread.empty()) {
        const size_t n = std::min(ns->unread.size(), static_cast<size_t>(length));
        ns->unread.copy(buffer, n);
        ns->unread.erase(0, n);
        return static_cast<int>(n);
    }
    _DWCheckTCPConnectedState(ns);
    // DWNetTcpSocketShutdown closes only our sending side, so the peer may still have data for us
    // and the read goes ahead. CONNECTING and DEAD sockets return 0 without touching the system.
    if (ns->state == DWNetTcpSocket::SHUTTING_DOWN)
        DW_LOG_INFO(DWLogCh::DW_NET,
                    "Attempting to recv on a SHUTTING_DOWN socket; will probably fail; host '" +
                        ns->host + "'");
    else if (ns->state != DWNetTcpSocket::CONNECTED)
        return 0;
    // Noted before the call because DWNetSslRecv can free the connection and set ns->sslConn to
    // null when the peer speaks plain text. The answer still has to be judged as one from the TLS
    // layer.
    const bool tls = ns->sslConn != nullptr;
    const ssize_t n = tls ? DWNetSslRecv(buffer, &ns->sslConn, length)
                          : recv(ns->socket, buffer, static_cast<size_t>(length), 0);
    return recvOutcome(ns, n, errno, tls);
}

// Lends out the raw descriptor for a caller that makes the system receive itself and reports the
// answer to DWNetTcpSocketRecvResult. Gives -1 where a direct read would skip TLS or bytes waiting
// in unread. It does not update a pending connect, so such a socket also gives -1. The descriptor
// stays owned by the socket.
int DWNetTcpSocketRecvDescriptor(const DWNetTcpSocket* ns) {
    if (!ns || ns->sslConn != nullptr || ns->state != DWNetTcpSocket::CONNECTED ||
        !ns->unread.empty())
        return -1;
    return ns->socket;
}

// Pass the answer and the errno saved directly after the receive, and only for a receive of at
// least one byte, as 0 is taken as the peer closing. The bytes are counted here, so each receive
// must be reported once.
int DWNetTcpSocketRecvResult(DWNetTcpSocket* ns, ssize_t n, int recvErr) {
    DW_ASSERT(DWLogCh::DW_NET, ns);
    return recvOutcome(ns, n, recvErr, false);
}

// Appends up to maxRecv bytes and returns how many were added. Reading stops at the limit, at the
// first empty answer, or when a short plain read shows the socket is drained. What was in the
// string before is kept.
int DWNetTcpSocketRecvAppend(DWNetTcpSocket* s, std::string& buffer, int maxRecv) {
    DW_ASSERT(DWLogCh::DW_NET, s);
    DW_ASSERT(DWLogCh::DW_NET, maxRecv >= 0);
    const size_t room = buffer.max_size() - buffer.size();
    size_t left = std::min<size_t>(static_cast<size_t>(maxRecv), room);
    char chunk[S_RECV_CHUNK];
    // TLS hands out one record (at most 16 KiB) per call, so only plain TCP reads larger pieces.
    const size_t pieceMax = s->sslConn ? S_RECV_CHUNK : S_RECV_IN_PLACE_MAX;
    size_t pieceWanted = S_RECV_CHUNK;
    int total = 0;
    while (left > 0) {
        const size_t at = buffer.size();
        const size_t spare = buffer.capacity() - at;
        size_t piece = std::min(left, S_RECV_CHUNK);
        // A plain TCP read from the system that comes back short has emptied the socket: asking
        // again would only answer "try again", and more bytes make the next wait report it.
        const bool fromSystem = !s->sslConn && s->unread.empty();
        int n = 0;
        // A string with room (a body reserved to its length) takes the bytes in place, one copy
        // fewer, in pieces that double while each comes back full: a large body takes few calls,
        // and the zero fill ahead of a short read stays near what arrived. A small string is not
        // grown ahead of what arrives.
        if (spare >= piece) {
            piece = std::min({left, spare, pieceWanted});
            // The piece is never larger than the spare capacity, so this does not reallocate. The
            // string is cut back right after the receive to what arrived, and a result of 0 leaves
            // it as it was.
            buffer.resize(at + piece);
            n = DWNetTcpSocketRecv(s, buffer.data() + at, static_cast<int>(piece));
            buffer.resize(at + static_cast<size_t>(std::max(n, 0)));
            // With 100000 bytes reserved and wanted, full reads go 16384, then 32768, then the
            // remaining 50848, although 65536 would be allowed by then. Growth stops at pieceMax.
            if (static_cast<size_t>(n) == piece) pieceWanted = std::min(pieceWanted * 2, pieceMax);
        } else {
            n = DWNetTcpSocketRecv(s, chunk, static_cast<int>(piece));
            if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
        }
        if (n <= 0) break;
        left -= static_cast<size_t>(n);
        total += n;
        // This must not apply when the bytes came from unread or TLS. A short answer there says
        // nothing about the socket, which may hold more, so the loop asks again.
        if (fromSystem && static_cast<size_t>(n) < piece) break;
    }
    return total;
}

namespace {
// Common path of the sends from memory. It goes on until all is sent or the socket takes no more,
// and returns the count, which may be less than length; the caller keeps the rest. A failure after
// some bytes still returns that count, with the socket already DEAD.
int sendBytes(DWNetTcpSocket* ns, const char* buffer, int length, int flags) {
    DW_ASSERT(DWLogCh::DW_NET, ns);
    DW_ASSERT(DWLogCh::DW_NET, buffer);
    DW_ASSERT(DWLogCh::DW_NET, length >= 0);
    if (length == 0) return 0;
    _DWCheckTCPConnectedState(ns);
    if (ns->state == DWNetTcpSocket::SHUTTING_DOWN)
        DW_LOG_INFO(DWLogCh::DW_NET,
                    "Attempting to send on a SHUTTING_DOWN socket; will probably fail; host '" +
                        ns->host + "'");
    // A half-closed socket is refused here too, after the log line above, because its sending side
    // is gone.
    if (ns->state != DWNetTcpSocket::CONNECTED) return 0;
    int sent = 0;
    ssize_t n = 0;
    int err = 0;
    while (sent < length) {
        n = ns->sslConn
                ? DWNetSslSend(buffer + sent, ns->sslConn, length - sent)
                : send(ns->socket, buffer + sent, static_cast<size_t>(length - sent), flags);
        if (n <= 0) {
            // Saved at once, because the counting and the monitor call below may change errno
            // before the failure is judged.
            err = errno;
            break;
        }
        sent += static_cast<int>(n);
    }
    // Counted before the error check, so bytes that went out ahead of a failure are not lost from
    // the totals.
    if (sent > 0) {
        ns->bytesSent += static_cast<uint64_t>(sent);
        if (countsForMonitor(ns)) DWNetMonitor::getInstance()->addBytesSent(sent);
    }
    // Past this point something stopped the loop. If it was only a full send buffer, the failure
    // text stays empty, the socket stays alive and the caller sends the rest later.
    if (sent == length) return sent;
    std::string failure;
    if (n < 0 && ns->sslConn) {
        if (DWNetSslCallFailed(&err, ns->sslConn, static_cast<int>(n)))
            failure = err != 0 ? sysText(err) : "SSL send error (should be logged elsewhere).";
    } else if (n < 0) {
        errno = err;
        if (DWNetSocketCallFailed(&err, true, -1)) failure = sysText(err);
    } else {
        failure = "Send function returned 0.";
        const bool isSSL = ns->sslConn != nullptr;
        DW_CHECK(DWLogCh::DW_NET, isSSL);
    }
    if (!failure.empty()) markDead(ns, "Failed on send to '" + ns->host + "': " + failure);
    return sent;
}

// Sends what the socket takes from the front of the string and erases it there.
int sendFront(DWNetTcpSocket* ns, std::string& buffer, int flags) {
    DW_ASSERT(DWLogCh::DW_NET, ns);
    // The send length is an int, so a longer string is offered in parts: of 3 GiB, at most
    // 2147483647 bytes go in one call and the rest stays in the string for the next.
    const size_t length = std::min<size_t>(buffer.size(), 0x7fffffff);
    const int sent = sendBytes(ns, buffer.data(), static_cast<int>(length), flags);
    buffer.erase(0, static_cast<size_t>(sent));
    return sent;
}
}  // namespace

// MSG_NOSIGNAL turns a write to a closed connection into an error return in place of a SIGPIPE
// that could end the process. It applies to plain sockets; the TLS path takes no flags.
int DWNetTcpSocketSend(DWNetTcpSocket* ns, const char* buffer, int length) {
    return sendBytes(ns, buffer, length, MSG_NOSIGNAL);
}

// MSG_MORE lets the system hold back a partly filled segment until more bytes follow, so use this
// only when the body is sent right afterwards. On a TLS connection it behaves like
// DWNetTcpSocketSendString.
int DWNetTcpSocketSendStringMore(DWNetTcpSocket* ns, std::string& buffer) {
    return sendFront(ns, buffer, MSG_NOSIGNAL | MSG_MORE);
}

int DWNetTcpSocketSendFile(DWNetTcpSocket* ns, int fileDescriptor, int64_t offset, int length) {
    DW_ASSERT(DWLogCh::DW_NET, ns);
    DW_ASSERT(DWLogCh::DW_NET, length >= 0 && offset >= 0);
    // TLS has to encrypt the bytes in this process, so the system cannot move them straight from
    // the file. This is answered before any state check and leaves the socket unchanged.
    if (ns->sslConn || fileDescriptor < 0) return -2;
    if (length == 0) return 0;
    _DWCheckTCPConnectedState(ns);
    if (ns->state != DWNetTcpSocket::CONNECTED && ns->state != DWNetTcpSocket::SHUTTING_DOWN)
        return 0;
    // SIGPIPE is ignored for the whole process (sendfile takes no MSG_NOSIGNAL).
    off_t position = static_cast<off_t>(offset);
    int sent = 0;
    ssize_t n = 0;
    int err = 0;
    while (sent < length) {
        // The system advances position by what it sent and leaves the descriptor's own file offset
        // alone, so the loop needs no seek and the caller's offset is not disturbed.
        n = sendfile(ns->socket, fileDescriptor, &position, static_cast<size_t>(length - sent));
        if (n <= 0) {
            err = errno;
            break;
        }
        sent += static_cast<int>(n);
    }
    if (sent > 0) {
        ns->bytesSent += static_cast<uint64_t>(sent);
        if (countsForMonitor(ns)) DWNetMonitor::getInstance()->addBytesSent(sent);
        // Any progress counts as success, even if a later round of the loop failed. The next call,
        // from the new offset, meets the same condition with nothing sent and reports it.
        return sent;
    }
    // Nothing was sent and the file had nothing to give. For a file of 1000 bytes, offset 1000
    // gives -1, while offset 900 with length 500 sends 100, meets the end and returns 100 above.
    if (n == 0) return -1;
    // These errors speak of the file or the method, not the connection, so the socket stays alive
    // and the caller can copy the bytes instead.
    if (err == EINVAL || err == ENOSYS || err == EOVERFLOW) return -2;
    errno = err;
    if (DWNetSocketCallFailed(&err, true, -1))
        markDead(ns, "Failed on send to '" + ns->host + "': " + sysText(err));
    return 0;
}

// The sent part is removed from the string, so calling again with the same string continues where
// the last call stopped; an empty string means all was handed to the system.
int DWNetTcpSocketSendString(DWNetTcpSocket* ns, std::string& buffer) {
    return sendFront(ns, buffer, MSG_NOSIGNAL);
}

// Half-close: the peer sees the end of our data while we can still receive what it sends. From
// here on sendBytes returns 0, so all output has to be sent first. Repeated calls and calls on a
// DEAD socket do nothing, and DWNetTcpSocketClose is still needed.
void DWNetTcpSocketShutdown(DWNetTcpSocket* ns) {
    DW_ASSERT(DWLogCh::DW_NET, ns);
    if (ns->state == DWNetTcpSocket::SHUTTING_DOWN || ns->state == DWNetTcpSocket::DEAD) return;
    DW_LOG_TRACE(DWLogCh::DW_NET, "Shutting down socket '" + ns->host + "'");
    shutdown(ns->socket, SHUT_WR);
    ns->state = DWNetTcpSocket::SHUTTING_DOWN;
    ns->status = "Shutting down to '" + ns->host + "'";
}

// Reports the last known state without asking the system. CONNECTING and SHUTTING_DOWN count as
// alive, and a lost connection shows only after a send, a receive or a connect check has met the
// error.
bool DWNetTcpSocketIsAlive(const DWNetTcpSocket* ns) {
    DW_ASSERT(DWLogCh::DW_NET, ns);
    return ns->state != DWNetTcpSocket::DEAD;
}

// True from the moment a TLS connection is attached, even before its handshake is done. It can
// turn false later, when a receive finds a plain-text peer and the TLS layer steps aside.
bool DWNetTcpSocketIsSsl(const DWNetTcpSocket* ns) {
    DW_ASSERT(DWLogCh::DW_NET, ns);
    return ns->sslConn != nullptr;
}

// Adds client-side TLS to a socket that has none; host is the name the TLS layer works with.
// Nothing is sent yet: DWNetTcpSocketOpenContinue then drives the handshake. On null the socket
// stays plain, so the caller must check the result before sending anything meant to be encrypted.
DWNetSslConnection* DWNetTcpSocketSetSsl(DWNetTcpSocket* ns, DWNetSslContext* sslContext,
                                         const std::string& host) {
    DW_ASSERT(DWLogCh::DW_NET, ns);
    DW_ASSERT(DWLogCh::DW_NET, sslContext);
    DW_CHECK(DWLogCh::DW_NET, ns->sslConn == NULL);
    ns->sslConn = DWNetSslConnect(host, ns->socket, sslContext);
    return ns->sslConn;
}

// Takes TLS off and keeps the TCP connection open, so later sends and receives are plain. The peer
// gets no close notification. The socket must have a TLS connection when this is called.
void DWNetTcpSocketShutdownSsl(DWNetTcpSocket* ns) {
    DW_ASSERT(DWLogCh::DW_NET, ns);
    DW_ASSERT(DWLogCh::DW_NET, ns->sslConn != NULL);
    DWNetSslClose(ns->sslConn, false);
    ns->sslConn = nullptr;
}

// TLS goes first: its close notification needs the socket, and once closed the descriptor
// number may already belong to another thread's new socket.
void DWNetTcpSocketClose(DWNetTcpSocket* ns) {
    DW_ASSERT(DWLogCh::DW_NET, ns);
    DW_LOG_TRACE(DWLogCh::DW_NET, "Closing socket '" + ns->host + "'");
    // A plain socket has null here, which DWNetSslClose ignores.
    DWNetSslClose(ns->sslConn, true);
    ns->sslConn = nullptr;
    // Ends the connection itself in both directions, which close alone would not do if another
    // process held a copy of the descriptor.
    shutdown(ns->socket, SHUT_RDWR);
    closeSocketHandle(ns->socket);
    DWDeleteOrDie(ns);
}

// Keeps the caller's pointer as it is. Nothing here reads or frees what it points to, so the
// caller has to release it itself, fetching it with DWNetTcpSocketGetData before the socket is
// closed.
void DWNetTcpSocketSetData(DWNetTcpSocket* sock, void* data) {
    DW_ASSERT(DWLogCh::DW_NET, sock);
    sock->data = data;
}

void* DWNetTcpSocketGetData(const DWNetTcpSocket* sock) {
    DW_ASSERT(DWLogCh::DW_NET, sock);
    return sock->data;
}
