// Filter strings come from the configuration and from control nodes: any text must parse without
// crashing, and what was accepted must read back as the same filter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DWLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    DWLog::FilterTokens tokens;
    tokens.parseString(text);
    std::string written = tokens.toString();
    DWLog::FilterTokens again;
    // Tokens whose expiry passed in between are refused the second time; none else may change.
    if (again.parseString(written) && again.toString() != written) abort();
    if (DWLog::s_channelConfig.setFilterFromString(text) && tokens.empty() && !text.empty())
        abort();
    DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
    return 0;
}
