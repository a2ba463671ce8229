// A Vevedu source's receive path fed whatever a peer may send: START, STOP and BLOCK packets
// whose chunk, block index, version and length the input picks (real coded blocks among them),
// to a seeding or a downloading source with real FEC coders, or one whose file has none. It must
// never crash nor abort on numbers the coders cannot take (the file's hash check, not this
// source, proves decoded bytes).
#include <string>

#include "CLIVeveduSource.h"
#include "CLIZuriPayloads.h"
#include "CLIZuriSourceFuzzWorld.h"

namespace {

using namespace CLIZuriSourceFuzz;
constexpr int64_t S_SIZE = 20000;
constexpr uint32_t S_CHUNK = 4096;
constexpr uint32_t S_BLOCK = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    World world(S_SIZE, "VeveduFecBlockSize=256\n");
    auto& [clock, config, global, shared, services, socket, pool, port, file] = world;
    CLIZuriTestFakes::FakeZuriFile original(S_SIZE);
    original.makeEncoder(S_CHUNK, S_BLOCK);
    const uint8_t role = byte(in);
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
            const uint8_t kind = byte(in) % 6;
            const uint8_t version = byte(in);
            const std::string v = version % 7 ? "ver1" : "ver2";
            const uint32_t chunk = byte(in) % 8;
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
                packet = CLIVevedu::makeBlock(byte(in) * 3, chunk, v, junk.data(), junk.size());
            }
            if (kind == 5) packet = std::string(byte(in) % 12, static_cast<char>(chunk));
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
