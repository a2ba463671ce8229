#include "CLIPeerText.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "CLIGlobalData.h"
#include "DWLog.h"
#include "DWMegaUtilsZuri.h"
#include "DWNet.h"

namespace {

const std::string S_OPEN = "(TCP4:";
// A Zuri address's mark for a host it does not have (a firewalled peer's NAT part).
const std::string S_NO_HOST = "0.0.0.0:0";

}  // namespace

bool CLIParsePeer(const std::string& text, std::string& guid, std::string& address) {
    guid.clear();
    address.clear();
    const size_t open = text.find(S_OPEN);
    if (open == std::string::npos) {
        DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER, "Invalid peer: " + text);
        return false;
    }
    const std::string head = text.substr(0, open);
    if (!std::all_of(head.begin(), head.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER, "Invalid GUID: " + head);
        return false;
    }
    const size_t start = open + S_OPEN.size();
    const size_t close = text.find(')', start);
    if (close == std::string::npos) {
        DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER, "Invalid peer: " + text);
        return false;
    }
    guid = head;
    address = text.substr(start, close - start);
    return true;
}

std::string CLIFormatPeer(const std::string& guid, const std::string& address) {
    return guid + S_OPEN + address + ")";
}

CLIPeerTargetRules CLIPeerTargetRules::of(CLIGlobalData& global, const std::string& zuriLocalHost) {
    CLIPeerTargetRules rules;
    const uint32_t node = ntohl(DWNetStringToIp(global.getString(CLIGlobalData::cnIpAddress)));
    rules.loopbackAllowed = (node >> 24) == 127;
    const int proxyPort = static_cast<int>(global.calc64(CLIGlobalData::proxyPort));
    if (proxyPort > 0) rules.ownPorts = {proxyPort, proxyPort + 1, proxyPort + 2};
    const int dwpPort = static_cast<int>(global.calc64(CLIGlobalData::dwpPort));
    if (dwpPort > 0) rules.ownPorts.push_back(dwpPort);
    const auto addAddress = [&](const std::string& address) {
        if (!address.empty() && address != "0.0.0.0" &&
            std::find(rules.ownAddresses.begin(), rules.ownAddresses.end(), address) ==
                rules.ownAddresses.end())
            rules.ownAddresses.push_back(address);
    };
    const auto addUdpHost = [&](const std::string& host) {
        const int port = DWGetPort(host);
        if (port > 0 && std::find(rules.ownUdpPorts.begin(), rules.ownUdpPorts.end(), port) ==
                            rules.ownUdpPorts.end())
            rules.ownUdpPorts.push_back(port);
    };
    addAddress(global.getString(CLIGlobalData::ipAddress));
    addAddress(global.getString(CLIGlobalData::externalIpAddress));
    // Our Zuri address's NAT host is this port as the world sees it.
    std::string outer, type, lan, natType, nat;
    DWMegaUtilsParseAddress(global.getString(CLIGlobalData::megaAddress), outer, type, lan, natType,
                            nat);
    for (const std::string& host : {lan, nat}) {
        addAddress(DWGetIP(host));
        addUdpHost(host);
    }
    addUdpHost(zuriLocalHost);
    // On 127.0.0.1, so refused anyway unless the node is on loopback.
    addUdpHost(global.getString(CLIGlobalData::downloadManagerSignalHost));
    addUdpHost(global.getString(CLIGlobalData::localhostManagerSignalHost));
    return rules;
}

std::string CLIPeerTargetRefusal(const std::string& ipPort, const CLIPeerTargetRules& rules,
                                 CLIPeerTransport transport) {
    const size_t colon = ipPort.rfind(':');
    const std::string ip = colon == std::string::npos ? ipPort : ipPort.substr(0, colon);
    const std::string portText = colon == std::string::npos ? "" : ipPort.substr(colon + 1);
    const bool digits = !portText.empty() && portText.size() <= 5 &&
                        std::all_of(portText.begin(), portText.end(),
                                    [](unsigned char c) { return c >= '0' && c <= '9'; });
    const int port = digits ? std::stoi(portText) : 0;
    // Canonical dotted form only: no names, no leading zeros, no octet above 255.
    const uint32_t network = DWNetStringToIp(ip);
    if (port < 1 || port > 65535 || ip.empty() || DWNetIpToString(network) != ip)
        return "not an IPv4 address and port";
    const uint32_t address = ntohl(network);
    const uint32_t first = address >> 24;
    const bool loopback = first == 127;
    const bool unspecified = first == 0;
    if (unspecified) return "unspecified address";
    if (loopback && !rules.loopbackAllowed) return "loopback address";
    if ((address >> 16) == 0xA9FE) return "link-local address";
    if (first >= 224 && first <= 239) return "multicast address";
    const bool ownHost = loopback || std::find(rules.ownAddresses.begin(), rules.ownAddresses.end(),
                                               ip) != rules.ownAddresses.end();
    const std::vector<int>& ports =
        transport == CLIPeerTransport::UDP ? rules.ownUdpPorts : rules.ownPorts;
    if (ownHost && std::find(ports.begin(), ports.end(), port) != ports.end())
        return "the agent's own port";
    return "";
}

std::string CLIZuriTargetRefusal(const std::string& address, const CLIPeerTargetRules& rules) {
    std::string outer, type, lan, natType, nat;
    if (!DWMegaUtilsParseAddress(address, outer, type, lan, natType, nat))
        return "not a Zuri address";
    for (const std::string& host : {lan, nat}) {
        // The socket sends nothing to these.
        if (host.empty() || host == S_NO_HOST) continue;
        const std::string why = CLIPeerTargetRefusal(host, rules, CLIPeerTransport::UDP);
        if (!why.empty()) return why;
    }
    return "";
}
