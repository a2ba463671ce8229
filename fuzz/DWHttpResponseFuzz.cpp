// The response parser fed the same bytes whole and at random split points (and byte by byte for
// short inputs): the outcome must never depend on how the bytes arrived.
//
// Input: one option byte (head to put in front, HEAD request, proxy answer, small body limit),
// one seed byte for the split points, then the response bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DWHttpResponse.h"

namespace {

struct Outcome {
    bool ok = true;
    bool complete = false;
    bool sizeKnown = true;
    int status = 0;
    std::string body;
    size_t consumed = 0;
    bool operator==(const Outcome& o) const {
        return ok == o.ok && complete == o.complete && sizeKnown == o.sizeKnown &&
               status == o.status && body == o.body && consumed == o.consumed;
    }
};

const char* const HEADS[] = {
    "",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
    "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
    "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-15/100\r\n\r\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n",
    "HTTP/1.1 200 OK\r\nContent-Length: 16\r\nContent-Encoding: gzip\r\n\r\n",
    "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n",
    "",
};

// Feeds the pieces the way a sound caller does: unconsumed bytes stay in front.
Outcome run(const std::string& input, const std::vector<size_t>& pieces, uint8_t options) {
    DWHttpResponse response;
    response.setIsHead((options & 0x08) != 0);
    if (options & 0x20) response.setMaxBodySize(64);
    const bool fromProxy = (options & 0x10) != 0;
    Outcome out;
    std::string pending;
    size_t offset = 0;
    for (size_t i = 0; out.ok && !response.isComplete(); ++i) {
        const size_t take =
            i < pieces.size() ? std::min(pieces[i], input.size() - offset) : input.size() - offset;
        if (take == 0 && pending.empty()) break;
        pending.append(input, offset, take);
        offset += take;
        size_t consumed = 0;
        out.ok = response.read(pending, consumed, fromProxy);
        pending.erase(0, consumed);
        out.consumed += consumed;
        if (take == 0 && consumed == 0) break;
    }
    if (out.ok && !response.isComplete() && !response.isBodySizeKnown())
        out.ok = response.forceCompletionDueToClosedConnection();
    out.complete = response.isComplete();
    out.sizeKnown = response.isBodySizeKnown();
    if (out.complete) {
        out.status = response.getStatusCode();
        out.body = response.getBody();
        response.extractTotalFileSizeFromHeaders();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    uint32_t state = data[1] * 2654435761u + 1;
    const std::string input = std::string(HEADS[options & 0x07]) +
                              std::string(reinterpret_cast<const char*>(data + 2), size - 2);

    const Outcome whole = run(input, {input.size()}, options);

    std::vector<size_t> pieces;
    for (size_t total = 0; total < input.size();) {
        state = state * 1103515245u + 12345u;
        const size_t piece = 1 + (state >> 16) % 69;
        pieces.push_back(piece);
        total += piece;
    }
    if (!(run(input, pieces, options) == whole)) abort();
    if (input.size() <= 2048 &&
        !(run(input, std::vector<size_t>(input.size(), 1), options) == whole))
        abort();
    return 0;
}
