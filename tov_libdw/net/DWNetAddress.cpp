// Host-and-port texts, dotted addresses, name resolution, URL splitting, the machine's own
// addresses and routes, and the error classes of the socket layer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "DW.h"
#include "DWNet.h"
#include "DWStrUtils.h"

// Moves IPv4 endpoints between text and number, looks names up, and reads the machine's interfaces
// and routes. An address keeps network byte order from parsing or lookup through to the socket
// address, and is swapped only where a single octet or the size of a mask matters. Host lookups
// try the text as a numeric address first, so only real names reach the blocking resolver. No
// state is kept between calls, and the system lists are freed where they are walked, except the
// one DWNetGetAddrInfoHelper hands to its caller. The error helpers at the end decide for the
// waiting code which errors end a port or socket.
bool DWIsValidHost(const std::string& host) {
    return !host.empty();
}

std::string DWGetIP(const std::string& text) {
    std::string host;
    int port = 0;
    DWSplitHost(text, host, port);
    return host;
}

int DWGetPort(const std::string& text) {
    std::string host;
    int port = 0;
    DWSplitHost(text, host, port);
    return port;
}

std::string DWComposeHostPort(const std::string& host, int port) {
    return host + ":" + DWIntToString(port);
}

std::string DWNetInAddrToString(uint32_t addr) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr);
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i) text += '.';
        text += DWUIntToString(b[i]);
    }
    return text;
}

std::string DWNetIpToString(uint32_t addr) {
    return DWNetInAddrToString(addr);
}

std::string DWNetInAddrToHostPort(uint32_t addr, uint16_t port) {
    return DWNetInAddrToString(addr) + ":" + DWUShortToString(port);
}

uint32_t DWNetStringToIp(const std::string& text) {
    std::vector<std::string> parts;
    DWSplitList(parts, text, ".", true, false);
    if (parts.size() != 4) return 0;
    uint32_t p[4];
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint32_t>(DWStringToInt64(parts[i]));
    return htonl((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
}

addrinfo* DWNetGetAddrInfoHelper(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type, which
    // would put duplicates into DWNetDnsResolveNameToIpList.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
        DW_LOG_INFO(DWLogCh::DW_NET, "getaddrinfo(" + host + ") failed; returned [" +
                                         DWIntToString(rc) + "] " + gai_strerror(rc) + ".");
        return nullptr;
    }
    if (!result || !result->ai_addr) {
        DW_LOG_INFO(DWLogCh::DW_NET,
                    "getaddrinfo(" + host + ") succeeded but returned a NULL first address.");
        if (result) freeaddrinfo(result);
        return nullptr;
    }
    return result;
}

void DWNetDnsResolveNameToIpList(const std::string& name, std::vector<uint32_t>* results) {
    DW_ASSERT(DWLogCh::DW_NET, results);
    results->clear();
    const uint32_t direct = inet_addr(name.c_str());
    if (direct != INADDR_NONE) {
        results->push_back(direct);
        return;
    }
    addrinfo* info = DWNetGetAddrInfoHelper(name);
    for (const addrinfo* i = info; i; i = i->ai_next)
        if (i->ai_family == AF_INET && i->ai_addr)
            results->push_back(reinterpret_cast<const sockaddr_in*>(i->ai_addr)->sin_addr.s_addr);
    if (info) freeaddrinfo(info);
}

uint32_t DWNetDnsResolveHostToIp(const std::string& host) {
    const uint32_t direct = inet_addr(host.c_str());
    if (direct != INADDR_NONE) return direct;
    addrinfo* info = DWNetGetAddrInfoHelper(host);
    if (!info) return INADDR_NONE;
    // The helper returns only lists whose first entry has an address, so ai_addr needs no check
    // here. The value must be copied out before the list is freed.
    const uint32_t ip = reinterpret_cast<const sockaddr_in*>(info->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(info);
    return ip;
}

void _DWNetDnsResolveHostToIpPort(uint32_t& ip, const std::string& hostPort, uint16_t& port) {
    std::string host;
    int p = 0;
    DWSplitHost(hostPort, host, p);
    // Clamping comes before the narrowing cast: 70000 becomes 65535, where the cast alone would
    // wrap it to 4464. The port is set even when the host does not resolve and ip becomes
    // INADDR_NONE.
    port = static_cast<uint16_t>(std::clamp(p, 0, 65535));
    ip = host.empty() ? 0 : DWNetDnsResolveHostToIp(host);
}

namespace DWNet {

std::string extractSchemeAndHost(const std::string& url) {
    const size_t sep = url.find("://");
    const size_t from = sep == std::string::npos ? 0 : sep + 3;
    const size_t end = url.find_first_of("/?", from);
    return end == std::string::npos ? url : url.substr(0, end);
}

bool extractDomainFromUrl(const std::string& url, std::string& domain) {
    std::string hostPort, scheme, path, host;
    int port = 0;
    // domain is written only on success; on false the caller's text stays as it was.
    if (httpUrlSplit(url, hostPort, scheme, path) && DWSplitHost(hostPort, host, port) &&
        !host.empty()) {
        domain = DWToLower(host);
        return true;
    }
    DW_LOG_INFO(DWLogCh::DW_NET,
                "Could not extract domain from url '" + DWMaskUrlForLog(url) + "'");
    return false;
}

// The adapter list of the system is the interface list here: an interface that is up and
// running and not a loopback is a working adapter.
bool isNetworkDisconnected() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // errno is saved first, since the string work and logging that follow may change it.
        const int err = errno;
        std::string text;
        DWLog::formatSystemError(static_cast<uint32_t>(err), &text);
        DW_LOG_WARN(DWLogCh::DW_NET, "getifaddrs failed with error: " + text);
        // When the interfaces cannot be read the answer is "not disconnected": only a list without
        // a working interface reports a lost network.
        return false;
    }
    bool working = false;
    for (ifaddrs* i = list; i && !working; i = i->ifa_next) {
        const unsigned flags = i->ifa_flags;
        if ((flags & IFF_LOOPBACK) == 0 && (flags & IFF_UP) && (flags & IFF_RUNNING))
            working = true;
    }
    freeifaddrs(list);
    if (working) return false;
    DW_LOG_TRACE(DWLogCh::DW_NET, "Network appears to be disconnected");
    return true;
}

}  // namespace DWNet

bool DWNetIsValidUrl(const std::string& url) {
    for (char c : url)
        if (c >= 1 && c <= 31) return false;
    std::string host, scheme, path;
    return DWNet::httpUrlSplit(url, host, scheme, path) && !host.empty();
}

// The interfaces' addresses stand in for the resolver's view of the own host name, which on
// many systems maps to a loopback address only.
bool DWNetListIps(std::list<std::string>& ips) {
    ips.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        DW_LOG_WARN(DWLogCh::DW_NET, "Unable to 'getifaddrs', ignoring.");
        return false;
    }
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if ((ntohl(addr) >> 24) == 127) continue;
        const std::string text = DWNetInAddrToString(addr);
        if (std::find(ips.begin(), ips.end(), text) == ips.end()) ips.push_back(text);
    }
    freeifaddrs(list);
    return !ips.empty();
}

// Longest-prefix match over the kernel's main routing table: "Iface Destination Gateway Flags
// RefCnt Use Metric Mask ...", addresses in hexadecimal as they stand in memory.
void DWNetGetGatewayIp(std::string& gateway, const std::string& host) {
    DW_ASSERT(DWLogCh::DW_NET, !host.empty());
    const uint32_t target = DWNetDnsResolveHostToIp(host);
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    bool found = false;
    uint32_t bestMask = 0, bestGateway = 0;
    // An unresolved host skips every row and so ends in the warning below, with gateway untouched.
    while (target != INADDR_NONE && std::getline(in, line)) {
        std::istringstream row(line);
        std::string iface, dest, gw, flags, refCnt, use, metric, mask;
        if (!(row >> iface >> dest >> gw >> flags >> refCnt >> use >> metric >> mask)) continue;
        const uint32_t d = static_cast<uint32_t>(strtoul(dest.c_str(), nullptr, 16));
        const uint32_t g = static_cast<uint32_t>(strtoul(gw.c_str(), nullptr, 16));
        const uint32_t m = static_cast<uint32_t>(strtoul(mask.c_str(), nullptr, 16));
        const unsigned f = static_cast<unsigned>(strtoul(flags.c_str(), nullptr, 16));
        if ((f & 1u) == 0 || (target & m) != d) continue;  // RTF_UP
        // In host order a longer prefix is the larger number: /24 is 0xFFFFFF00, /16 is
        // 0xFFFF0000. found lets a default route in, as its mask of 0 never exceeds the initial 0.
        // Among equal masks the earlier row stays; the metric is not compared.
        if (!found || ntohl(m) > ntohl(bestMask)) {
            found = true;
            bestMask = m;
            bestGateway = g;
        }
    }
    if (!found) {
        DW_LOG_WARN(DWLogCh::DW_NET,
                    "Can't find route to " + host + ", not returning gateway address.");
        return;
    }
    // An on-link route has no gateway: the next hop is the host itself.
    gateway = DWNetInAddrToString(bestGateway ? bestGateway : target);
}

std::string DWNetErrorText(int error) {
    std::string text;
    DWLog::formatSystemError(static_cast<uint32_t>(error), &text);
    return " [" + text + "]";
}

sockaddr_in DWNetSocketAddress(uint32_t ip, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // ip is stored as it is because it is already in network order; only the port needs the swap.
    addr.sin_addr.s_addr = ip;
    addr.sin_port = htons(port);
    return addr;
}

bool DWNetSetNonBlocking(int s) {
    const int flags = fcntl(s, F_GETFL, 0);
    // The other descriptor flags are kept by or-ing. A failed F_GETFL stops here, as its -1 must
    // not be written back as flags.
    return flags == -1 || fcntl(s, F_SETFL, flags | O_NONBLOCK) == -1;
}

bool DWNetIsSeriousSocketError(int error) {
    switch (error) {
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINPROGRESS:
        case EADDRNOTAVAIL:
        case ECONNRESET:
        case ENOBUFS:
        case ENOTCONN:
        case ECONNREFUSED:
        case EHOSTUNREACH:
            return false;
        // Errors not listed, such as EBADF or ETIMEDOUT, count as serious; on a port the waits
        // then treat it as dead.
        default:
            return true;
    }
}

bool DWNetSocketCallFailed(int* error, bool notConnectedIsFailure, int result) {
    // Must directly follow the system call, before anything else can change errno. *error is
    // filled even when the call succeeded, and then holds a leftover value.
    const int err = errno;
    if (error) *error = err;
    if (result != -1) return false;
    // This is a different division from DWNetIsSeriousSocketError: ECONNRESET and ECONNREFUSED are
    // not serious there but do count as failures here.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EINTR) return false;
    if (err == ENOTCONN && !notConnectedIsFailure) return false;
    return true;
}
