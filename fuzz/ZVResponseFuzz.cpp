// Feeds arbitrary bytes to the C interface's response reader, as the agent's side of a socket
// that then closes: the reader ends, and a body it accepts is what the head announced.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zv_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const ZVHead scanned = _zv_scanHead(bytes);
    if (scanned.complete && scanned.length > size) abort();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    // The socket buffer holds far more than the fuzzer's inputs.
    size_t done = 0;
    while (done < size) {
        const ssize_t sent = write(pair[0], data + done, size - done);
        if (sent <= 0) break;
        done += static_cast<size_t>(sent);
    }
    close(pair[0]);
    ZVHead head;
    std::string body;
    if (_zv_readResponse(pair[1], head, body)) {
        if (!head.complete) abort();
        if (head.hasContentLength && body.size() != head.contentLength) abort();
        if (head.length + body.size() > size) abort();
    }
    close(pair[1]);
    return 0;
}
