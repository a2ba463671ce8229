// The STUN client reads "DWP/2.0" datagrams that anyone may send to the Zuri port: random and
// near-valid messages (right or wrong token, from a mapping host or anyone) through the port's
// text queue, mixed with passes, clock steps, host-list changes and restarts, so that both the
// discovery and the keepalive phase see them. Nothing may abort. Every address is on loopback.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIMegaPort.h"
#include "CLIStun.h"
#include "DWJson.h"
#include "DWLog.h"
#include "FuzzInput.h"

namespace {

const char* const TYPES[] = {"STUN", "STUN_RESPONSE", "CALLBACK", "FORWARD", "stun_response", ""};

std::string loopbackHost(FuzzInput& in) {
    const uint8_t last = in.take<uint8_t>() % 8 + 1;
    return "127.0.0." + std::to_string(last) + ":" + std::to_string(3478 + in.take<uint8_t>() % 2);
}

std::string bytes(FuzzInput& in, size_t most) {
    std::string out(in.take<uint8_t>() % (most + 1), '\0');
    for (char& c : out) c = static_cast<char>(in.take<uint8_t>());
    return out;
}

void setHosts(CLIGlobalData& global, FuzzInput& in) {
    auto* array = new DWJsonArray();
    const int n = in.take<uint8_t>() % 9;
    for (int i = 0; i < n; ++i) array->push_back(new DWJsonString(loopbackHost(in)));
    global.getData()->replace(CLIGlobalData::stunHostList.getName(), array);
}

std::string message(FuzzInput& in, const CLIStun& stun, int depth = 0) {
    const uint8_t shape = in.take<uint8_t>();
    std::string text = std::string("DWP/2.0 ") + TYPES[shape % 6] + "\r\n";
    const int32_t token = (shape & 0x10) ? stun.getToken() : in.take<int32_t>();
    if (shape & 0x20) text += "Token: " + std::to_string(token) + "\r\n";
    if (shape & 0x40) text += "To: " + ((shape & 0x08) ? loopbackHost(in) : bytes(in, 24)) + "\r\n";
    if (shape & 0x80) text += bytes(in, 40);
    text += "\r\n";
    if (depth < 2 && in.take<uint8_t>() % 4 == 0) text += message(in, stun, depth + 1);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        DWLog::s_channelConfig.setFilterFromString("*,ERROR+");
        return true;
    }();
    (void)quiet;
    FuzzInput in{data, size};
    DWManualClock clock;
    CLIConfig config("", false);
    CLIGlobalData global(config);
    global.setString(CLIGlobalData::guid, "fuzz");
    global.setString(CLIGlobalData::ipAddress, (in.take<uint8_t>() & 1) ? "192.168.1.20" : "");
    CLIMegaPort port(nullptr, clock.clock());
    port.update();
    CLIStun stun(&global, &config, clock.clock());
    setHosts(global, in);
    stun.start(&port);
    std::set<CLIMegaSocket*> received;
    while (!in.done()) {
        const uint8_t op = in.take<uint8_t>();
        switch (op % 8) {
            case 0:
            case 1:
            case 2: {
                // From a mapping host when there is one and the input says so.
                std::string sender = loopbackHost(in);
                const auto& mapping = stun.getMappingServers();
                if ((op & 0x80) && !mapping.empty())
                    sender = mapping[in.take<uint8_t>() % mapping.size()];
                port.processDatagram(message(in, stun), sender, received);
                break;
            }
            case 3:
                port.processDatagram("DWP/2.0" + bytes(in, 64), loopbackHost(in), received);
                break;
            case 4:
                stun.periodicUpdate();
                break;
            case 5:
                clock.advance(static_cast<int64_t>(in.take<uint16_t>()) * 1000);
                stun.periodicUpdate();
                break;
            case 6:
                setHosts(global, in);
                break;
            case 7:
                stun.stop();
                stun.start(&port);
                break;
        }
        received.clear();
    }
    return 0;
}
