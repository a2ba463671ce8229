// Message heads come from peers and servers: parsing any bytes must not crash, must report a
// size inside the text, and what it parsed must read back the same after serializing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DWData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the mode and the split of an incremental feed.
    bool accumulate = data[0] & 1;
    size_t chunk = 1 + (data[0] >> 1);
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    DWData whole;
    size_t used = DWData::deserialize(text, whole, accumulate);
    if (used > text.size()) abort();

    DWData::ParseState state;
    DWData fed;
    std::string buffer;
    size_t fedUsed = 0;
    for (size_t at = 0; at < text.size() && fedUsed == 0 && !state.tooLarge; at += chunk) {
        buffer += text.substr(at, chunk);
        fedUsed = DWData::deserialize(buffer, fed, accumulate, &state);
    }
    if (!state.tooLarge && fedUsed != used) abort();
    if (used == 0) return 0;
    if (fed.serialize() != whole.serialize()) abort();

    std::string wire = whole.serialize();
    DWData back;
    if (DWData::deserialize(wire, back, true) != wire.size()) abort();
    if (back.serialize() != wire) abort();
    return 0;
}
