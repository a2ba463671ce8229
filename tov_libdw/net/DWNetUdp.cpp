// Non-blocking UDP ports: bind, receive one datagram with its sender, send one datagram, close.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "DW.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

// Oversized datagrams dropped in one receive before it gives up for this call.
const int S_MAX_DROPS_PER_RECV = 64;

}  // namespace

DWNetUdpPort* DWNetUdpPortOpen(const std::string& localHost, bool broadcast) {
    DW_LOG_TRACE(DWLogCh::DW_NET, "Opening port to host '" + localHost + "'");
    uint32_t ip = 0;
    uint16_t port = 0;
    _DWNetDnsResolveHostToIpPort(ip, localHost, port);
    if (ip == INADDR_NONE) {
        DW_LOG_WARN(DWLogCh::DW_NET,
                    "WARNING Could not resolve host '" + localHost + "', ignoring.");
        return nullptr;
    }
    const std::string ipPort = DWNetInAddrToHostPort(ip, port);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) {
        // Saved first, since building the message below may allocate and change errno.
        const int err = errno;
        DW_LOG_WARN(DWLogCh::DW_NET, "WARNING Could not open port on " + ipPort + ", ignoring." +
                                         DWNetErrorText(err));
        return nullptr;
    }
    const int one = 1;
    const sockaddr_in addr = DWNetSocketAddress(ip, port);
    // The steps below form one else-if chain: the first that fails fills this text and skips the
    // others, so a single place logs and closes the socket. The address option has to precede
    // bind, which is when the kernel checks for a conflict.
    std::string failure;
    int err = 0;
    // Only the broadcast (multicast search) port shares its address: on a plain port, sharing
    // would let another socket bound to the same address take its datagrams.
    if (broadcast && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        failure = "WARNING Could not set REUSEADDR on port " + ipPort + ", closing.";
    else if (broadcast && setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0)
        failure = "WARNING Could not set BROADCAST on port " + ipPort + ", closing.";
    else if (DWNetSetNonBlocking(s))
        failure = "WARNING Could not set port " + ipPort + " to be non-blocking, closing.";
    else if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 &&
             DWNetIsSeriousSocketError(errno))
        failure = "WARNING Could not bind port " + ipPort + ", closing.";
    sockaddr_in bound{};
    if (failure.empty()) {
        socklen_t len = sizeof(bound);
        // An ip of 0 is the wildcard address, so whatever address the kernel reports is taken; a
        // specific ip must come back unchanged.
        if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
            (ip != 0 && bound.sin_addr.s_addr != ip))
            failure = "WARNING Could not 'getsockname' on port " + ipPort + ", closing.";
    }
    if (!failure.empty()) {
        err = errno;
        DW_LOG_WARN(DWLogCh::DW_NET, failure + DWNetErrorText(err));
        ::close(s);
        return nullptr;
    }
    DWNetUdpPort* p = new DWNetUdpPort;
    p->socket = s;
    p->isAlive = true;
    p->localHost = DWNetInAddrToHostPort(bound.sin_addr.s_addr, ntohs(bound.sin_port));
    p->data = nullptr;
    return p;
}

std::string DWNetUdpPortGetLocalHost(const DWNetUdpPort* p) {
    DW_ASSERT(DWLogCh::DW_NET, p);
    return p->localHost;
}

bool DWNetUdpPortIsAlive(const DWNetUdpPort* p) {
    DW_ASSERT(DWLogCh::DW_NET, p);
    return p->isAlive;
}

// A datagram longer than the limit is dropped whole (with a log line) and the port stays alive:
// one oversized packet from anyone must not end the transport.
bool DWNetUdpPortRecv(DWNetUdpPort* port, std::string& buffer, std::string& remoteHost) {
    DW_ASSERT(DWLogCh::DW_NET, port);
    buffer.clear();
    remoteHost.clear();
    // A port marked dead is not read again, though its descriptor stays open until
    // DWNetUdpPortClose.
    if (!port->isAlive || port->socket < 0) return false;
    for (int drops = 0; drops <= S_MAX_DROPS_PER_RECV; ++drops) {
        // Full size on each pass, because recvfrom writes straight into the string and takes its
        // size as the limit.
        buffer.resize(DW_NET_UDP_MAX_DATAGRAM);
        sockaddr_in remoteAddr{};
        socklen_t remoteAddrSize = sizeof(remoteAddr);
        // MSG_TRUNC makes the result the datagram's real length.
        const ssize_t n = recvfrom(port->socket, &buffer[0], buffer.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&remoteAddr), &remoteAddrSize);
        // n can exceed the buffer's size, as it counts the bytes that arrived, not those stored.
        // Without this test the resize below would pad the string with zero bytes and pass off a
        // cut datagram as whole.
        if (n > DW_NET_UDP_MAX_DATAGRAM) {
            DW_LOG_INFO(
                DWLogCh::DW_NET,
                "Dropped datagram of " + DWInt64ToString(n) + " bytes from '" +
                    DWNetInAddrToHostPort(remoteAddr.sin_addr.s_addr, ntohs(remoteAddr.sin_port)) +
                    "' on port '" + port->localHost + "'");
            continue;
        }
        if (n > 0) {
            DW_ASSERT(DWLogCh::DW_NET, remoteAddrSize == sizeof(remoteAddr));
            buffer.resize(static_cast<size_t>(n));
            remoteHost =
                DWNetInAddrToHostPort(remoteAddr.sin_addr.s_addr, ntohs(remoteAddr.sin_port));
            return true;
        }
        // Reached with n of 0 or below. An empty datagram gives false just as an empty queue does,
        // and only an error rated serious marks the port dead, so a caller has to ask
        // DWNetUdpPortIsAlive to tell a failed port from a quiet one.
        const int err = errno;
        buffer.clear();
        if (n < 0 && DWNetIsSeriousSocketError(err)) {
            DW_LOG_WARN(DWLogCh::DW_NET, "WARNING Error when receiving via port '" +
                                             port->localHost + ", closing." + DWNetErrorText(err));
            port->isAlive = false;
        }
        return false;
    }
    buffer.clear();
    return false;
}

// Sends one datagram and returns no result: a caller learns of a serious error only through
// isAlive, and an error not rated serious loses the datagram without a log line.
void DWNetUdpPortSend(DWNetUdpPort* port, const std::string& remoteHost, const char* buffer,
                      int length) {
    DW_ASSERT(DWLogCh::DW_NET, port && buffer);
    DW_CHECK(DWLogCh::DW_NET, length > 0);
    uint32_t ip = 0;
    uint16_t remotePort = 0;
    _DWNetDnsResolveHostToIpPort(ip, remoteHost, remotePort);
    if (ip == INADDR_NONE || remotePort == 0) {
        DW_LOG_WARN(DWLogCh::DW_NET, "Could not resolve host '" + remoteHost + "', ignoring.");
        return;
    }
    const sockaddr_in addr = DWNetSocketAddress(ip, remotePort);
    // A negative length becomes 0, because a direct cast would turn -1 into the largest size_t and
    // make sendto read far past the buffer.
    const size_t count = length > 0 ? static_cast<size_t>(length) : 0;
    const ssize_t n = sendto(port->socket, buffer, count, MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const int err = errno;
    if (n == static_cast<ssize_t>(count)) return;
    if (n == 0) {
        DW_LOG_WARN(DWLogCh::DW_NET, "Unable to send " + DWIntToString(length) + " UDP bytes to '" +
                                         remoteHost + "', ignoring.");
    } else if (n < 0) {
        if (DWNetIsSeriousSocketError(err)) {
            DW_LOG_WARN(DWLogCh::DW_NET, "WARNING Error when sending to '" + remoteHost +
                                             "' via port '" + port->localHost + ", closing." +
                                             DWNetErrorText(err));
            port->isAlive = false;
        }
    } else {
        DW_LOG_WARN(DWLogCh::DW_NET, "WARNING Send buffer overflow; " + DWInt64ToString(n) +
                                         " of " + DWIntToString(length) + " bytes sent, ignoring." +
                                         DWNetErrorText(err));
    }
}

// A classic socket filter: the length, then each word of the payload. For a UDP socket the
// filter sees the datagram from its 8-byte header on, and the length counts that header.
bool DWNetUdpPortAcceptOnly(DWNetUdpPort* port, const std::string& payload) {
    // The payload is compared in 4-byte words, so a length such as 10 is refused rather than
    // rounded down. The cap of 64 words (256 bytes) also keeps the jump distances within their 8
    // bits: the longest is 2 * 64 + 1 = 129.
    const size_t words = payload.size() / 4;
    if (!port || port->socket < 0 || payload.empty() || payload.size() % 4 != 0 || words > 64)
        return false;
    const uint32_t udpHeader = 8;
    // A jump counts the instructions skipped after it. With 2 words the program has 8, numbered 0
    // to 7, with accept at 6 and reject at 7: the length test at 1 skips 5, the word tests at 3
    // and 5 skip 3 and 1, and each lands on 7. An instruction added in between changes these
    // distances.
    const uint8_t reject = static_cast<uint8_t>(2 * words + 1);  // from the length test
    std::vector<sock_filter> code;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                            static_cast<uint32_t>(udpHeader + payload.size()), 0, reject));
    for (size_t i = 0; i < words; ++i) {
        uint32_t word;
        std::memcpy(&word, payload.data() + 4 * i, 4);
        code.push_back(
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(udpHeader + 4 * i)));
        // The filter loads a packet word as a big-endian number, while memcpy took the same bytes
        // in the host's order; ntohl makes the two agree.
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(word), 0,
                                static_cast<uint8_t>(2 * (words - 1 - i) + 1)));
    }
    // The returned value is how many bytes to keep: the maximum keeps the datagram whole, and the
    // 0 below drops it.
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::setsockopt(port->socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        const int err = errno;
        DW_LOG_WARN(DWLogCh::DW_NET,
                    "Could not filter the datagrams of " + port->localHost + DWNetErrorText(err));
        return false;
    }
    // What arrived before the filter was attached is still queued; the owner drains it.
    return true;
}

void DWNetUdpPortClose(DWNetUdpPort* port) {
    DW_ASSERT(DWLogCh::DW_NET, port);
    DW_LOG_TRACE(DWLogCh::DW_NET, "Closing port bound to '" + port->localHost + "'");
    // What data points to is not freed here, and the pointer is lost with the port, so its owner
    // has to release it separately.
    if (port->data)
        DW_LOG_WARN(DWLogCh::DW_NET, "Data association remaining on port close, ignoring.");
    if (port->socket >= 0) ::close(port->socket);
    DWDeleteOrDie(port);
}
