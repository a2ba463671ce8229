// Inflation of hostile gzip bodies: never a crash, never more than the cap. The same bytes as
// the body of a response with "Content-Encoding: gzip" reach the caller's decoding: a response
// that completes holds exactly what inflation gave, and one whose body does not inflate fails.
//
// Input: the gzip bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DWHttpResponse.h"
#include "DWLog.h"
#include "DWNetReplies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = DWLog::s_channelConfig.setFilterFromString("*,FATAL+");
    (void)quiet;
    const size_t cap = 1 << 20;
    char* buffer = static_cast<char*>(malloc(size ? size : 1));
    if (!buffer) return 0;
    if (size) memcpy(buffer, data, size);
    unsigned length = static_cast<unsigned>(size);
    std::string inflated;
    bool ok = false;
    if (DWNetUngzip(buffer, length, cap)) {
        if (length > cap || buffer[length] != '\0') abort();
        inflated.assign(buffer, length);
        ok = length > 0;
    } else if (buffer || length) {
        abort();
    }
    free(buffer);

    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string bytes =
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(size) +
        "\r\n\r\n" + body;
    DWHttpResponse response;
    response.setMaxBodySize(cap);
    size_t consumed = 0;
    const bool read = response.read(bytes, consumed, false);
    if (read && response.isComplete() && !response.hasFailed()) {
        if (!ok && size > 0) abort();
        if (size > 0 && response.getBody() != inflated) abort();
    }
    return 0;
}
