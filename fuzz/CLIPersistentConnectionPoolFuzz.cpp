// Pooled peer connections read what peers send while idle: Zuri payloads (Driftwing SWITCH,
// Vevedu START/STOP/BLOCK) and DWP messages over a real loopback connection. Any bytes must be
// handled without a crash, and a connection that left the pool is never touched again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CLIConfig.h"
#include "CLIPersistentConnectionPool.h"
#include "CLISourcesTestFakes.h"
#include "DWNet.h"

namespace {

using CLISourcesTestFakes::FakeConnectionServices;
using CLISourcesTestFakes::FakeMegaSocket;

void zuri(const std::string& text, bool driftwing, bool accept) {
    FakeMegaSocket socket;  // outlives the pool, whose destructor closes what it holds
    FakeConnectionServices services;
    services.acceptSwitch = accept;
    CLIConfig config("", false);
    CLIPersistentConnectionPool pool(&services, &config);
    if (!pool.saveMega("mv", &socket, 0, driftwing)) abort();
    // Payloads: a length byte, then that many bytes.
    for (size_t at = 0; at < text.size();) {
        const size_t length = static_cast<uint8_t>(text[at]);
        socket.received.push_back(text.substr(at + 1, length));
        at += 1 + length;
    }
    if (socket.owner->update(true, false)) {
        if (pool.getMegaCount() != 0) abort();
    } else if (pool.getMegaCount() != 1 || !socket.received.empty()) {
        abort();
    }
}

void dwp(const std::string& text, bool accept) {
    FakeConnectionServices services;
    services.acceptSwitch = accept;
    CLIConfig config("", false);
    CLIPersistentConnectionPool pool(&services, &config);
    auto pair = CLISourcesTestFakes::makeTcpPair();
    if (!pair.first) abort();
    if (!pool.saveDwp("127.0.0.1:1", "mv", pair.second, 0)) abort();
    std::string bytes = text;
    while (!bytes.empty() && DWNetTcpSocketIsAlive(pair.first))
        DWNetTcpSocketSendString(pair.first, bytes);
    const uint64_t sent = text.size() - bytes.size();
    // Until the pooled end has read every byte sent, or let the connection go. Each wait ends
    // when the socket turns readable, so a loaded machine costs no extra rounds (giving the
    // processor away between polls cost a time slice each).
    bool gone = false;
    for (int i = 0; i < 50; ++i) {
        uint64_t out = 0, in = 0;
        DWNetTcpSocketGetStats(pair.second, out, in);
        const bool allRead = in >= sent;
        gone = services.pump(allRead ? 0 : 100000) > 0;
        if (gone || allRead) break;
    }
    if (gone == (pool.getDwpCount() == 1)) abort();
    DWNetTcpSocketClose(pair.first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            zuri(text, true, (data[0] >> 2) & 1);
            break;
        case 1:
            zuri(text, false, (data[0] >> 2) & 1);
            break;
        default:
            dwp(text, (data[0] >> 2) & 1);
            break;
    }
    return 0;
}
