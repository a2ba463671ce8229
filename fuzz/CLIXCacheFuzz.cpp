// "X-Cache" values come from any origin or edge the agent downloads from: every value must parse
// without a crash into four short octets, or be refused with nothing kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CLIDownloadManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    std::string address = "stale";
    const bool parsed = CLIDownloadManager::parseIpFromXcacheResponseHeader(&address, value);
    // The octet cut alone, from every position of the value (a few hundred at most).
    for (size_t start = 0; start <= value.size() && start < 256; ++start) {
        size_t position = start;
        std::string octet;
        if (CLIDownloadManager::parseIpFromXcacheResponseHeaderParseOctet("-. ", &octet, value,
                                                                          &position)) {
            if (octet.size() > 3 || position <= start || position > value.size()) abort();
        }
    }
    if (!parsed) {
        if (!address.empty()) abort();
        return 0;
    }
    // Four octets of at most three characters each, joined by dots (octets are taken as they
    // are, so one may hold a dot itself).
    size_t dots = 0;
    for (const char c : address) dots += c == '.';
    if (address.size() > 15 || dots < 3) abort();
    return 0;
}
