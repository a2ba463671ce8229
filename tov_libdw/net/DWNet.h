// The socket layer: host and address texts, name resolution, URL splitting, non-blocking TCP
// ports and sockets, UDP ports, and the event sets that wait on many of them at once.
//
// IPv4 only. Sockets never block and never raise SIGPIPE. A result of 0 from a receive or send
// means that nothing could be moved now or that the socket died; DWNetTcpSocketIsAlive tells
// them apart. Every record here is made and freed only by these functions; a record belongs to
// one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

// DWSplitHost, DWIsHttpUrl and DWNet::httpUrlSplit are plain text work and live with the web
// helpers below the socket layer.
#include "DWMegaUtils.h"

struct addrinfo;
struct sockaddr_in;

// TLS handles of the TLS layer; null means plain TCP.
struct DWNetSslContext;
struct DWNetSslConnection;

// ---------------------------------------------------------------------------------------------
// Host-and-port texts, dotted addresses, resolution, URLs and the local network
// ---------------------------------------------------------------------------------------------

// Numeric IPv4 addresses are 32-bit values in network byte order; INADDR_NONE (all ones) means
// that a name could not be resolved.

// True when the host text is not empty.
bool DWIsValidHost(const std::string& host);
std::string DWGetIP(const std::string& text);
int DWGetPort(const std::string& text);
std::string DWComposeHostPort(const std::string& host, int port);

// Dotted text of a network-order address, first octet first (the two are the same routine).
std::string DWNetIpToString(uint32_t addr);
std::string DWNetInAddrToString(uint32_t addr);
// Dotted address, ':' and the decimal port (a host-order number).
std::string DWNetInAddrToHostPort(uint32_t addr, uint16_t port);
// Four '.'-separated decimal parts, combined without range checks (a part above 255 spills into
// its left neighbour); 0 unless there are exactly four parts.
uint32_t DWNetStringToIp(const std::string& text);

// getaddrinfo for IPv4 stream addresses; null (and an Info line) on failure. The caller frees
// the list with freeaddrinfo.
addrinfo* DWNetGetAddrInfoHelper(const std::string& host);
// A dotted address as it is, else the first resolved address, else INADDR_NONE. Blocks for as
// long as the system resolver takes.
uint32_t DWNetDnsResolveHostToIp(const std::string& host);
// Every IPv4 address of the name, in the resolver's order (a dotted address: itself); empty when
// it does not resolve. results must not be null.
void DWNetDnsResolveNameToIpList(const std::string& name, std::vector<uint32_t>* results);
// ip 0 for an empty host (the any-address), else the resolved address; port 0 when none.
void _DWNetDnsResolveHostToIpPort(uint32_t& ip, const std::string& hostPort, uint16_t& port);

// False when the URL holds a character of code 1 to 31, else whether its host is not empty.
bool DWNetIsValidUrl(const std::string& url);

namespace DWNet {
// The URL up to the first '/' or '?' after "://"; the whole URL when there is none. Reusable
// connections are keyed by it.
std::string extractSchemeAndHost(const std::string& url);
// The URL's host without its port, lower-cased.
bool extractDomainFromUrl(const std::string& url, std::string& domain);
// True when no interface but loopbacks and interfaces that are down or not running exists.
bool isNetworkDisconnected();
}  // namespace DWNet

// The machine's IPv4 addresses as dotted texts, loopback addresses left out; false when none.
bool DWNetListIps(std::list<std::string>& ips);
// The next hop of the route towards the host; gateway is left as it was when there is none.
void DWNetGetGatewayIp(std::string& gateway, const std::string& host);

// Socket utilities. Error numbers are the system's (errno).
// Non-blocking mode; true when that FAILED.
bool DWNetSetNonBlocking(int s);
// False for the errors that a datagram or polling socket meets in normal work (interrupted,
// would block, address not available, connection reset or refused, no buffers, not connected,
// host unreachable), true for all others.
bool DWNetIsSeriousSocketError(int error);
// Stores the last socket error into *error when given; true only when result is -1 and the
// error is not would-block (nor not-connected, unless notConnectedIsFailure).
bool DWNetSocketCallFailed(int* error, bool notConnectedIsFailure, int result);
// " [" + the system's text of the error number + "]", as the socket layer's log lines end.
std::string DWNetErrorText(int error);
// The socket address of an IPv4 address (network byte order) and a port (host byte order).
sockaddr_in DWNetSocketAddress(uint32_t ip, uint16_t port);

// ---------------------------------------------------------------------------------------------
// TCP
// ---------------------------------------------------------------------------------------------

struct DWNetTcpPort {
    int socket = -1;
    bool isAlive = false;
    std::string localHost;  // ip:port actually bound
    bool isBlocking = false;
    DWNetSslContext* sslContext = nullptr;  // server TLS for every accepted socket, or null
    // False when the last DWNetWait that watched the port found no connection pending on it (an
    // accept would find none); true otherwise, also before any such wait.
    bool pendingAtLastWait = true;
};

struct DWNetTcpSocket {
    enum State { CONNECTING = 0, CONNECTED = 1, SHUTTING_DOWN = 2, DEAD = 3 };

    int socket = -1;
    State state = CONNECTING;
    std::string host;         // as opened (name or address, ':', port), or the peer's ip:port
    uint16_t remotePort = 0;  // the peer's port for an accepted socket, 0 for an outgoing one
    uint32_t localUid = 0;    // cached owner of the other end of a local connection,
    uint64_t localInode = 0;  // known while its socket's inode is not 0
    uint32_t localPid = 0;    // and the process holding it, once named
    std::string localUser;
    std::string localDomain;
    std::string status;  // the last state change or failure
    bool isBlocking = false;
    bool noDelay = false;  // TCP_NODELAY set: a kept-alive connection serves many requests
    // False when the last DWNetWait that watched it for reading found nothing on it (a receive
    // would find nothing); true otherwise, also before any such wait.
    bool readableAtLastWait = true;
    void* data = nullptr;
    uint64_t bytesSent = 0;  // payload bytes, after TLS decryption / before TLS encryption
    uint64_t bytesReceived = 0;
    DWNetSslConnection* sslConn = nullptr;  // owned
    // Bytes received and given back (DWNetTcpSocketUnread): the next receives take them first.
    std::string unread;
};

// Ports.
DWNetTcpPort* DWNetTcpPortOpen(const std::string& localHost);
std::string DWNetTcpPortGetLocalHost(const DWNetTcpPort* port);
bool DWNetTcpPortIsAlive(const DWNetTcpPort* port);
// One pending connection (non-blocking) or null; nothing pending logs nothing.
DWNetTcpSocket* DWNetTcpPortAccept(DWNetTcpPort* port);
// Starts the server TLS handshake; on failure the socket has been closed and freed.
bool DWNetTcpPortAcceptSslStart(DWNetTcpPort* port, DWNetTcpSocket* negoSock);
void DWNetTcpPortClose(DWNetTcpPort* port);

// Sockets.
// Resolves the host and starts a non-blocking connect (TLS towards that host with a context);
// null, with a log line, on failure.
DWNetTcpSocket* DWNetTcpSocketOpen(DWNetSslContext* sslContext, const std::string& remoteHost);
// Advances the connect and TLS handshake. True with *want 0 when ready, 1 or 2 when it must wait
// for readability or writability; false when the connection cannot proceed.
bool DWNetTcpSocketOpenContinue(DWNetTcpSocket* negoSock, int* want);
// Completes a pending connect: CONNECTED once writable, DEAD when the connect failed.
void _DWCheckTCPConnectedState(DWNetTcpSocket* ns);
// Blocks up to 15 s; empties the proxy text when no TCP connection to it can be made.
std::string& DWNetCheckProxyConnection(std::string& proxy);
void DWNetTcpSocketDisableNagle(DWNetTcpSocket* sock);

std::string DWNetTcpSocketGetHost(const DWNetTcpSocket* s);
std::string DWNetTcpSocketGetStatus(const DWNetTcpSocket* sock);
std::string DWNetTcpSocketGetLocalHost(const DWNetTcpSocket* sock);
std::string DWNetTcpSocketGetLocalIpAddress(const DWNetTcpSocket* sock);
// "(shutdown)" once the connection is gone.
std::string DWNetTcpSocketGetRemoteHost(const DWNetTcpSocket* sock);
std::string DWNetTcpSocketGetRemoteIpAddress(const DWNetTcpSocket* s);

// Owner of the other end of a local connection. 0 found; 2 a system call failed; 3 access to
// the owning process was denied; 4 no such connection in the system's table (nor one that a
// process still holds). Answers are cached in the socket for its life; failures cache nothing.
// The user id is what an access check compares (a name can be shared by two accounts, an id
// cannot); it costs one question to the kernel. The pid and the user's name walk that user's
// processes: only for naming a caller.
int DWNetTcpSocketGetLocalUid(DWNetTcpSocket* s, uint32_t* uid);
int DWNetTcpSocketGetLocalPid(DWNetTcpSocket* s, uint32_t* pid);
int DWNetTcpSocketGetLocalUser(DWNetTcpSocket* s, uint32_t* pid, std::string& user,
                               std::string& domain);

void DWNetTcpSocketGetStats(const DWNetTcpSocket* sock, uint64_t& bytesSent,
                            uint64_t& bytesReceived);
void DWNetTcpSocketClearStats(DWNetTcpSocket* sock);

// Bytes received, 0 when none arrived or the socket died. On plain TCP, a buffer the kernel could
// not write into gives 0 with errno EFAULT and leaves the socket and its bytes as they were.
int DWNetTcpSocketRecv(DWNetTcpSocket* ns, char* buffer, int length);
// A receive in two halves, for bytes read on another thread while the owner's waits: the
// descriptor of a connected plain TCP socket (-1 for any other), read there with recv(2), and
// the outcome (recv's answer and errno) handed back here, taken as DWNetTcpSocketRecv takes its
// own. The socket must not be used elsewhere in between. -1 too while bytes given back wait.
int DWNetTcpSocketRecvDescriptor(const DWNetTcpSocket* ns);
int DWNetTcpSocketRecvResult(DWNetTcpSocket* ns, ssize_t received, int error);
// Receives up to maxRecv bytes onto the end of the string (16,384 per call; plain TCP into a
// string with room, up to 256 KiB); the total.
int DWNetTcpSocketRecvAppend(DWNetTcpSocket* s, std::string& buffer, int maxRecv);
// Gives bytes read past a message back to the stream, in front of what is still unread, for
// whoever takes the socket on: its receives return them before anything from the system (which
// reports no readiness for them), and the descriptor is not handed out meanwhile.
void DWNetTcpSocketUnread(DWNetTcpSocket* s, const std::string& bytes);
// Bytes the system took, possibly fewer than length; 0 when it would block or the socket died.
int DWNetTcpSocketSend(DWNetTcpSocket* ns, const char* buffer, int length);
// Sends what the socket takes from the front of the string and erases it there.
int DWNetTcpSocketSendString(DWNetTcpSocket* ns, std::string& buffer);
// Half-close for sending.
void DWNetTcpSocketShutdown(DWNetTcpSocket* ns);
bool DWNetTcpSocketIsAlive(const DWNetTcpSocket* ns);
bool DWNetTcpSocketIsSsl(const DWNetTcpSocket* ns);
// Puts a client TLS connection on a plain socket (after a proxy tunnel); null when refused.
DWNetSslConnection* DWNetTcpSocketSetSsl(DWNetTcpSocket* ns, DWNetSslContext* sslContext,
                                         const std::string& host);
// Drops the TLS connection; the socket goes on as plain TCP.
void DWNetTcpSocketShutdownSsl(DWNetTcpSocket* ns);
// Closes and frees the record (TLS first).
void DWNetTcpSocketClose(DWNetTcpSocket* ns);
void DWNetTcpSocketSetData(DWNetTcpSocket* sock, void* data);
void* DWNetTcpSocketGetData(const DWNetTcpSocket* sock);

// ---------------------------------------------------------------------------------------------
// UDP
// ---------------------------------------------------------------------------------------------

struct DWNetUdpPort {
    int socket = -1;
    bool isAlive = false;
    std::string localHost;  // ip:port as bound
    void* data = nullptr;
};

// Longest datagram a receive takes; longer ones are dropped.
constexpr int DW_NET_UDP_MAX_DATAGRAM = 5888;

DWNetUdpPort* DWNetUdpPortOpen(const std::string& localHost, bool broadcast);
std::string DWNetUdpPortGetLocalHost(const DWNetUdpPort* p);
bool DWNetUdpPortIsAlive(const DWNetUdpPort* p);
// The next datagram and its sender's ip:port; false when none waits.
bool DWNetUdpPortRecv(DWNetUdpPort* port, std::string& buffer, std::string& remoteHost);
// One datagram to host:port; resolves the host on every call.
void DWNetUdpPortSend(DWNetUdpPort* port, const std::string& remoteHost, const char* buffer,
                      int length);
void DWNetUdpPortClose(DWNetUdpPort* port);
// From now on the system hands the port only datagrams that are exactly these bytes (a whole
// number of 4-byte words, at most 64 of them); every other is dropped before it can wake a wait.
// False when the system refuses the filter: the port then takes every datagram as before.
bool DWNetUdpPortAcceptOnly(DWNetUdpPort* port, const std::string& payload);

// ---------------------------------------------------------------------------------------------
// Event sets and waits.
// ---------------------------------------------------------------------------------------------

// The kind of an entry (and of its events).
constexpr int DW_NET_ENTRY_TCP_SOCKET = 0;
constexpr int DW_NET_ENTRY_TCP_PORT = 1;
constexpr int DW_NET_ENTRY_UDP_PORT = 2;
// Wanted and ready events, or-ed.
constexpr int DW_NET_EVENT_READ = 1;
constexpr int DW_NET_EVENT_WRITE = 2;

struct DWNetEventSetEntry {
    union {
        DWNetTcpSocket* tcpS = nullptr;
        DWNetTcpPort* tcpP;
        DWNetUdpPort* udpP;
    };
    int type = DW_NET_ENTRY_TCP_SOCKET;
    int flags = 0;  // wanted events of a CONNECTED socket
};

struct DWNetEvent {
    DWNetEventSetEntry* entry = nullptr;
    int type = DW_NET_ENTRY_TCP_SOCKET;
    int flags = 0;  // ready events; 0 for a socket that the wait has just made DEAD
    union {
        DWNetTcpSocket* tcpS = nullptr;
        DWNetTcpPort* tcpP;
        DWNetUdpPort* udpP;
    };
};

struct DWNetEventSet;

DWNetEventSet* DWNetEventSetOpen();
// Entries still in the set are not freed (a failed check is logged).
void DWNetEventSetClose(DWNetEventSet* es);
DWNetEventSetEntry* DWNetEventSetAddTCPSocketEntry(DWNetEventSet* es, DWNetTcpSocket* s);
DWNetEventSetEntry* DWNetEventSetAddTCPPortEntry(DWNetEventSet* es, DWNetTcpPort* p);
DWNetEventSetEntry* DWNetEventSetAddUDPPortEntry(DWNetEventSet* es, DWNetUdpPort* p);
// Removes and frees the entry; an entry of another set is only logged and stays valid there.
void DWNetEventSetRemoveEntry(DWNetEventSet* es, DWNetEventSetEntry* entry);
void DWNetEventSetUpdateEntry(DWNetEventSetEntry* entry, int flags);
int DWNetEventSetGetFlags(const DWNetEventSetEntry* entry);
// Waits at most timeout microseconds; appends one event per ready entry, in entry order. Also
// completes pending connects and marks failed sockets DEAD. True when events is not empty.
bool DWNetEventSetWait(DWNetEventSet* es, int64_t timeout, std::list<DWNetEvent>& events);
// True when the calling thread's last DWNetEventSetWait or DWNetWait ended for the thread's
// own wake event (which the wait has consumed): a stop or a post is waiting for the caller.
bool DWNetLastWaitWoken();
// A one-shot wait on four lists; true when anything is ready. The caller then tries every item.
bool DWNetWait(const std::list<DWNetUdpPort*>& udpPorts, const std::list<DWNetTcpPort*>& tcpPorts,
               const std::list<DWNetTcpSocket*>& readSockets,
               const std::list<DWNetTcpSocket*>& writeSockets, int64_t timeout);
