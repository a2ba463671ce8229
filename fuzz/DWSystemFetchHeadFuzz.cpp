// The system fetcher's head reader on any bytes: it never reads past them, and a head it accepts
// reads the same from exactly the bytes it said it took.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DWSystemFetcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    DWSystemFetchHead head;
    size_t consumed = 0;
    if (!DWSystemFetchReadHead(bytes, head, consumed)) return 0;
    if (consumed == 0 || consumed > size || head.status < 100 || head.status > 999) abort();
    DWSystemFetchHead again;
    size_t consumedAgain = 0;
    if (!DWSystemFetchReadHead(bytes.substr(0, consumed), again, consumedAgain)) abort();
    if (consumedAgain != consumed || again.status != head.status ||
        again.contentLength != head.contentLength || again.fields != head.fields ||
        again.statusLine != head.statusLine)
        abort();
    if (head.contentLength < -1) abort();
    return 0;
}
