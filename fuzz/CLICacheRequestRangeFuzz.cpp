// "Range" values come from any local page or player: every value must parse without a crash
// into ranges that lie inside the file, or be refused whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CLICacheRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte picks the file size's scale and whether the unit is forced, so both small
    // files and sizes near the 64-bit limit are reached.
    const uint8_t mode = data[0];
    int64_t fileSize = 1;
    if (size >= 9) {
        uint64_t raw;
        std::memcpy(&raw, data + 1, sizeof raw);
        fileSize = static_cast<int64_t>(raw >> ((mode >> 1) % 64));
        data += 8;
        size -= 8;
    }
    if (fileSize <= 0) fileSize = 1;
    std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
    if (mode & 1) value = "bytes=" + value;

    std::vector<CLICacheRequest::Range> ranges;
    const bool valid = CLICacheRequest::parseRanges(value, fileSize, ranges);
    if (!valid && !ranges.empty()) abort();
    for (const CLICacheRequest::Range& range : ranges) {
        if (range.start < 0 || range.length < 1 || range.sent != 0) abort();
        if (range.start > fileSize - range.length) abort();
    }
    return 0;
}
