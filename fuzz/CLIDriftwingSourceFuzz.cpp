// A Driftwing source's receive path fed whatever a peer may send: payloads whose type, length
// and bytes the input picks (with a bias to the five known types and their header sizes), and
// feedback records, to a source that downloads or seeds, switching or not. It must never crash,
// write anything but whole blocks inside the file, or queue a packet larger than a REQUEST may be
// unless it is a BLOCK or HAS.
#include <cstdlib>
#include <string>

#include "CLIDriftwingSource.h"
#include "CLIZuriPayloads.h"
#include "CLIZuriSourceFuzzWorld.h"

namespace {

using namespace CLIZuriSourceFuzz;
constexpr int64_t S_SIZE = 100000;

std::string payload(FuzzInput& in) {
    static const uint8_t types[] = {0, 1, 2, 3, 255};
    const uint8_t pick = byte(in);
    std::string packet;
    if (pick % 8 < 5) packet.push_back(static_cast<char>(types[pick % 8]));
    const uint8_t shape = byte(in);
    if (shape % 4 == 0 && !packet.empty() && static_cast<uint8_t>(packet[0]) == 255)
        packet += std::string("\x99\x99\x99\x99", 4);
    if (shape % 4 == 1 && !packet.empty() && packet[0] == 1) {
        packet += bytes(in, 4);
        packet += std::string(byte(in) % 2 ? 1024 : 160, 'x');
        return packet;
    }
    return packet + bytes(in, byte(in) % 48);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    World world(S_SIZE, "");
    auto& [clock, config, global, shared, services, socket, pool, port, file] = world;
    services.acceptSwitch = byte(in) % 2;
    const uint8_t role = byte(in);
    if (role & 1) file.attributes.setString("status", "COMPLETE");
    if (role & 2) file.unverified = {3, 50};
    file.state.ranges = {{0, 10}, {90, 8}};
    {
        const bool given = role & 4;
        CLIDriftwingSource source(&file, &shared, &global, PEER, 1, &config,
                                  given ? &socket : nullptr, (role & 8) != 0, 0, file.record,
                                  clock.clock());
        while (!in.done()) {
            const uint8_t step = byte(in);
            if (step % 5 == 0) {
                socket.feedback(byte(in), byte(in) % 4);
            } else {
                socket.deliver(payload(in));
            }
            if (step % 3 == 0) {
                clock.advance(300000);
                socket.heard();
            }
            if (source.update(true, true)) break;
            socket.drain();
        }
    }
    for (const auto& [offset, bytes] : file.written) {
        const int64_t expected =
            CLIScheduler::computeStandardBlockSizeInFile(offset / 1024, S_SIZE);
        if (offset % 1024 != 0 || offset < 0 || static_cast<int64_t>(bytes.size()) != expected)
            std::abort();
    }
    for (const std::string& p : socket.sent) {
        const uint8_t type = static_cast<uint8_t>(p[0]);
        if (type != CLIDriftwing::BLOCK && type != CLIDriftwing::HAS &&
            p.size() > CLIDriftwing::S_MAX_REQUEST)
            std::abort();
    }
    return 0;
}
