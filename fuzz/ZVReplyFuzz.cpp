// Feeds arbitrary bytes to the C interface's reply reader as an agent's reply: every reading a
// call makes of it ends, and the error code stays one of the interface's.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zv_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ZVReply reply(text);
    for (const char* key : {"http://a/b", "status", "path", "size", "error", "resetdownload"}) {
        std::string value;
        reply.text(key, value);
        reply.isNull(key);
        reply.number(key);
        reply.boolean(key);
        const int code = reply.error(key);
        if (code != 1 && code != 3 && code != 10 && code != 13 && code != 15) abort();
    }
    return 0;
}
