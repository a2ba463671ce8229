// Request lines come from the local browser and page URLs from pages it shows: parsing any line
// must not crash and a parsed line's parameters hold no NUL byte; decoding undoes encoding; and
// the domain check for {"example.com"} accepts a URL only when the host a browser reads from it is
// example.com or a host below it.
//
// Zuri addresses come from peers and peer lists: a valid one parses, the parts come out lower-case,
// and an address counts as firewalled exactly when it does not parse or names "fw:udp".
//
// Input: one byte picking a prefix for the URL, then the text, used as line, text, URL and
// Zuri address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "DWMegaUtils.h"
#include "DWMegaUtilsZuri.h"
#include "DWStrUtils.h"

namespace {

const char* const PREFIXES[] = {"",
                                "http://",
                                "https://",
                                "HTTP://a@",
                                "http://x.example.com",
                                "https://example.com",
                                "http://example.com:80",
                                "GET /?"};

// The host of an http or https URL as a browser reads it, ASCII lower-cased; empty when the
// browser would not load it or its host is left out here (IPv6, non-ASCII, escaped).
std::string browserHost(std::string url) {
    std::string kept;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') kept += c;
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    size_t begin = 0, end = kept.size();
    while (begin < end && blank(kept[begin])) ++begin;
    while (end > begin && blank(kept[end - 1])) --end;
    url = DWToLower(kept.substr(begin, end - begin));
    size_t at;
    if (DWStartsWith(url, "http:"))
        at = 5;
    else if (DWStartsWith(url, "https:"))
        at = 6;
    else
        return "";
    while (at < url.size() && (url[at] == '/' || url[at] == '\\')) ++at;
    std::string authority = url.substr(at, url.find_first_of("/\\?#", at) - at);
    const size_t user = authority.rfind('@');
    if (user != std::string::npos) authority.erase(0, user + 1);
    if (!authority.empty() && authority[0] == '[') return "";
    // Escaped hosts are left out too: the check refuses every '%'.
    const std::string host = authority.substr(0, authority.find(':'));
    for (unsigned char c : host)
        if (c <= ' ' || c >= 0x7f || std::string("#%/:<>?@[\\]^|").find(c) != std::string::npos)
            return "";
    return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::map<std::string, std::string> parameters;
    std::string version, method, path;
    for (const std::string& line : {text, std::string(PREFIXES[7]) + text}) {
        if (!DWParseHTTPMethodLine(line, parameters, version, method, path)) continue;
        for (const auto& [name, value] : parameters)
            if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
                abort();
    }

    if (DWUrlDecode(DWUrlEncode(text)) != text) abort();
    if (DWUrlDecode(text).size() > text.size()) abort();

    const std::string url = std::string(PREFIXES[data[0] & 0x07]) + text;
    if (DWUrlMatchesDomainList(url, {"example.com"})) {
        const std::string host = browserHost(url);
        if (!host.empty() && host != "example.com" && !DWEndsWith(host, ".example.com")) abort();
    }

    std::string outer, type, address, natType, natAddress;
    const bool parses = DWMegaUtilsParseAddress(text, outer, type, address, natType, natAddress);
    for (const std::string* part : {&outer, &type, &address, &natType, &natAddress})
        if (*part != DWToLower(*part)) abort();
    if (DWMegaUtilsIsValidAddress(text) && !parses) abort();
    if (DWMegaUtilsIsFirewalled(text) != (!parses || natType == "fw:udp")) abort();
    if (parses && (natType == "tcpfwn:udp" || natType == "tcpfwy:udp")) abort();
    return 0;
}
