// A DWP source's update pass fed whatever a peer may send: heads and bodies arrive over a real
// loopback connection in pieces whose sizes the input picks, to a source in the role the input
// picks, on a file whose progress it picks. The pass must never crash, keep more than two
// requests in flight or write outside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "CLIConfig.h"
#include "CLIDwpSource.h"
#include "CLIGlobalData.h"
#include "CLIPersistentConnectionPool.h"
#include "CLISourcesTestFakes.h"
#include "DWNet.h"

namespace {

struct World {
    World() : global(config) {
        file.services = &services;
        file.pool = pool.get();
    }
    CLIConfig config{"", false};
    CLIGlobalData global;
    CLISourcesTestFakes::FakeConnectionServices services;
    std::unique_ptr<CLIPersistentConnectionPool> pool{
        new CLIPersistentConnectionPool(&services, &config)};
    CLISourcesTestFakes::FakeDwpFile file;
};

World& world() {
    static World* w = new World();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 16384) return 0;
    World& w = world();
    const bool uploader = (data[0] & 1) != 0;
    const bool switching = !uploader && (data[0] & 2) != 0;
    const int64_t size5m = w.file.attributes.calc64("size");
    w.file.attributes.setInt64("progress", size5m * data[1] / 255);
    w.file.attributes.setString("status", (data[0] & 4) ? "DOWNLOADING" : "COMPLETE");
    w.file.state.ranges = {{0, 4096}, {4096, 4096}, {8192, 4096}};
    w.file.written.clear();
    const size_t chunk = 1 + data[2] * 4;
    const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);

    auto [far, near] = CLISourcesTestFakes::makeTcpPair();
    if (!far || !near) abort();
    auto source = std::make_unique<CLIDwpSource>(
        &w.global, &w.file, "0123456789abcdef0123456789abcdef(TCP4:127.0.0.1:9)", near, &w.config,
        uploader, switching, 0, w.file.record);
    bool ended = false;
    for (size_t at = 0; at < text.size() && !ended; at += chunk) {
        std::string piece = text.substr(at, chunk);
        for (int i = 0; i < 100 && !piece.empty() && DWNetTcpSocketIsAlive(far); ++i)
            DWNetTcpSocketSendString(far, piece);
        for (int i = 0; i < 4 && !ended; ++i) {
            ended = source->update(true, true);
            if (source->getRequests().size() > CLIDwpSource::S_MAX_IN_FLIGHT) abort();
            // Drain what the source sent, so that it never waits on a full socket.
            char sink[65536];
            while (DWNetTcpSocketRecv(far, sink, sizeof sink) > 0) {
            }
        }
    }
    for (const auto& w2 : w.file.written)
        if (w2.first < 0 || w2.first + static_cast<int64_t>(w2.second.size()) > size5m) abort();
    source.reset();
    DWNetTcpSocketClose(far);
    // The pool may hold the connection: it is closed with the next input's pass.
    w.pool->pruneExpired();
    return 0;
}
