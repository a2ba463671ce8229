// A Vevedu source's receive path fed whatever a peer may send: START, STOP and BLOCK packets
// whose chunk, block index, version and length the input picks (real coded blocks among them),
// to a seeding or a downloading source with real FEC coders, or one whose file has none. It must
// never crash nor abort on numbers the coders cannot take (the file's hash check, not this
// source, proves decoded bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIPersistentConnectionPool.h"
#include "CLISharedData.h"
#include "CLIVeveduSource.h"
#include "CLIZuriPayloads.h"
#include "CLIZuriSourcesTestFakes.h"

namespace {

const std::string PEER = "10.0.0.2:4000(lan:udp:10.0.0.2:4000;fullcone:udp:1.2.3.4:5000)";
constexpr int64_t S_SIZE = 20000;
constexpr uint32_t S_CHUNK = 4096;
constexpr uint32_t S_BLOCK = 256;

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    bool done() const { return at >= size; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    DWManualClock clock;
    CLIConfig config{"VeveduFecBlockSize=256\n", false};
    CLIGlobalData global{config};
    CLISharedData shared{"/nonexistent", "data.dat", &config};
    CLISourcesTestFakes::FakeConnectionServices services;
    CLIZuriTestFakes::FakeZuriSocket socket{clock, PEER};
    CLIPersistentConnectionPool pool{&services, &config, clock.clock()};
    CLIZuriTestFakes::FakeZuriPort port;
    CLIZuriTestFakes::FakeZuriFile file(S_SIZE);
    CLIZuriTestFakes::FakeZuriFile original(S_SIZE);
    file.services = &services;
    file.port = &port;
    file.pool = &pool;
    port.next = &socket;
    original.makeEncoder(S_CHUNK, S_BLOCK);
    const uint8_t role = in.byte();
    const bool seeding = role & 1;
    if (seeding) {
        file.attributes.setString("status", "COMPLETE");
        if (!(role & 2)) file.makeEncoder(S_CHUNK, S_BLOCK);
    } else if (!(role & 2)) {
        file.makeDecoder(S_CHUNK, S_BLOCK);
    }
    {
        CLIVeveduSource source(&config, &shared, &global, &file, PEER, 1, nullptr, file.record,
                               clock.clock());
        while (!in.done()) {
            const uint8_t kind = in.byte() % 6;
            const uint8_t version = in.byte();
            const std::string v = version % 7 ? "ver1" : "ver2";
            const uint32_t chunk = in.byte() % 8;
            std::string packet;
            if (kind == 0) packet = CLIVevedu::makeControl(CLIVevedu::START, chunk, v);
            if (kind == 1) packet = CLIVevedu::makeControl(CLIVevedu::STOP, chunk, v);
            if (kind == 2 || kind == 3) {
                // A real coded block of the original's sending order.
                std::string coded(S_BLOCK, '\0');
                uint32_t c = 0, b = 0;
                if (original.encoder->getBlock(c, coded.data(), b))
                    packet = CLIVevedu::makeBlock(b, c, v, coded.data(), coded.size());
            }
            if (kind == 4) {
                const std::string junk(S_BLOCK - (version % 3), static_cast<char>(version));
                packet = CLIVevedu::makeBlock(in.byte() * 3, chunk, v, junk.data(), junk.size());
            }
            if (kind == 5) packet = std::string(in.byte() % 12, static_cast<char>(chunk));
            socket.deliver(packet);
            if (version % 5 == 0) {
                clock.advance(100000);
                socket.heard();
            }
            if (source.update(true, true)) break;
            socket.sent.clear();
            socket.drain();
        }
    }
    return 0;
}
