// Logferry's walk over a "CL-List" value from a log host: any value ends the walk without a
// crash, each host is a non-empty piece of the value without separators, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Logferry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string list(reinterpret_cast<const char*>(data), size);
    std::string host;
    size_t at = 0, previousEnd = 0;
    while (_zv_nextClListHost(list, at, host)) {
        if (host.empty() || host.find_first_of(" ,\r\n") != std::string::npos) abort();
        const size_t found = list.find(host, previousEnd);
        if (found == std::string::npos || at > list.size() || at < found + host.size()) abort();
        previousEnd = found + host.size();
    }
    return 0;
}
