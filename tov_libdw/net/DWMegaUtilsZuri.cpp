/*
 * Splits and checks address texts of the form
 * outer(kind:protocol:host:port;nat:protocol:host:port), where the part from the semicolon on may
 * be absent. One parser cuts the lower-cased text at its separators, and both the validity check
 * and the firewall check build on it. They treat a text that can't be parsed as invalid and as
 * firewalled.
 */
#include "DWMegaUtilsZuri.h"

#include "DWLog.h"
#include "DWNet.h"
#include "DWStrUtils.h"

#define CH DWLogCh::DW_MEGA_UTILS

namespace {

const char* const S_FIREWALLED = "fw:udp";

// The NAT type values with ":udp", and the short spelling of the restricted static NAT.
const char* const S_NAT_TYPES[] = {"fullstatic:udp", "rstrstatic:udp", "rstrstat:udp",
                                   "fullcone:udp",   "rstrcone:udp",   "symmetric:udp",
                                   "fw:udp",         "unknown:udp"};

// Exact comparison; the parser has already lowered the case.
bool isNatType(const std::string& text) {
    for (const char* type : S_NAT_TYPES)
        if (text == type) return true;
    return false;
}

}  // namespace

bool DWMegaUtilsIsValidIpPort(const std::string& text) {
    std::string host;
    int port = 0;
    DWSplitHost(text, host, port);  // a failed split leaves the host empty, which fails below
    // The host must survive the trip to a number and back unchanged, so other spellings of an
    // address are refused.
    if (DWNetIpToString(DWNetStringToIp(host)) != host) {
        DW_LOG_WARN(CH, "Invalid IP '" + host + "'");
        return false;
    }
    return true;
}

bool DWMegaUtilsParseAddress(const std::string& text, std::string& outer, std::string& type,
                             std::string& address, std::string& natType, std::string& natAddress) {
    outer.clear();
    type.clear();
    address.clear();
    natType.clear();
    natAddress.clear();
    const std::string lower = DWToLower(text);
    const size_t open = lower.find('(');
    if (open == std::string::npos) return false;
    outer = lower.substr(0, open);
    const size_t typeColon = lower.find(':', open + 1);
    if (typeColon == std::string::npos) return false;
    // The type includes its protocol, so it ends at the second colon.
    const size_t typeEnd = lower.find(':', typeColon + 1);
    if (typeEnd == std::string::npos) return false;
    type = lower.substr(open + 1, typeEnd - open - 1);
    size_t end = lower.find(';', typeEnd + 1);
    const bool hasNat = end != std::string::npos;
    if (!hasNat) end = lower.find(')', typeEnd + 1);
    if (end == std::string::npos) return false;
    address = lower.substr(typeEnd + 1, end - typeEnd - 1);
    if (!hasNat) return true;

    const size_t natColon = lower.find(':', end + 1);
    if (natColon == std::string::npos) return false;
    const size_t natEnd = lower.find(':', natColon + 1);
    if (natEnd == std::string::npos) return false;
    natType = lower.substr(end + 1, natEnd - end - 1);
    const size_t close = lower.find(')', natEnd + 1);
    if (close == std::string::npos) return false;
    natAddress = lower.substr(natEnd + 1, close - natEnd - 1);
    // These two NAT types are folded into the address type, and the result looks like an address
    // without NAT.
    if (natType == "tcpfwn:udp" || natType == "tcpfwy:udp") {
        type = "lan:dwp";
        natType.clear();
        natAddress.clear();
    }
    return true;
}

bool DWMegaUtilsIsValidAddress(const std::string& text) {
    std::string outer, type, address, natType, natAddress;
    if (!DWMegaUtilsParseAddress(text, outer, type, address, natType, natAddress)) return false;
    if (type != "lan:udp" && type != "lan:dwp") return false;
    if (!DWMegaUtilsIsValidIpPort(address)) return false;
    // Reached without NAT values when the text had none or the parser dropped them.
    if (natType.empty() && natAddress.empty()) return true;
    return isNatType(natType) && DWMegaUtilsIsValidIpPort(natAddress);
}

bool DWMegaUtilsIsFirewalled(const std::string& text) {
    std::string outer, type, address, natType, natAddress;
    if (!DWMegaUtilsParseAddress(text, outer, type, address, natType, natAddress)) return true;
    return natType == S_FIREWALLED;
}
