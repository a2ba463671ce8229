// Inflation of hostile gzip bodies: never a crash, never more than the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "DWNetReplies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t cap = 1 << 20;
    char* buffer = static_cast<char*>(malloc(size ? size : 1));
    if (!buffer) return 0;
    if (size) memcpy(buffer, data, size);
    unsigned length = static_cast<unsigned>(size);
    if (DWNetUngzip(buffer, length, cap)) {
        if (length > cap || buffer[length] != '\0') abort();
    } else if (buffer || length) {
        abort();
    }
    free(buffer);
    return 0;
}
