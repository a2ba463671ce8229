// What the Driftwing and Vevedu source fuzz targets share: the input as a stream of bytes and a
// world of one fake Zuri connection, its port and a file of memory with the engine's real pool
// and data behind them, wired as the agent wires a source's file.
#pragma once

#include <cstdint>
#include <string>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIPersistentConnectionPool.h"
#include "CLISharedData.h"
#include "CLIZuriSourcesTestFakes.h"
#include "FuzzInput.h"

namespace CLIZuriSourceFuzz {

inline const std::string PEER = "10.0.0.2:4000(lan:udp:10.0.0.2:4000;fullcone:udp:1.2.3.4:5000)";

// Past the end (and for an empty input, which may come as a null pointer) every byte reads 0.
inline uint8_t byte(FuzzInput& in) {
    return in.done() ? 0 : in.take<uint8_t>();
}

// Up to n of the input's bytes as they are.
inline std::string bytes(FuzzInput& in, size_t n) {
    n = std::min(n, in.size - std::min(in.at, in.size));
    if (n == 0) return "";
    std::string out(reinterpret_cast<const char*>(in.data + in.at), n);
    in.at += n;
    return out;
}

struct World {
    World(int64_t size, const std::string& ini) : config(ini, false), file(size) {
        file.services = &services;
        file.port = &port;
        file.pool = &pool;
        port.next = &socket;
    }

    DWManualClock clock;
    CLIConfig config;
    CLIGlobalData global{config};
    CLISharedData shared{"/nonexistent", "data.dat", &config};
    CLISourcesTestFakes::FakeConnectionServices services;
    CLIZuriTestFakes::FakeZuriSocket socket{clock, PEER};
    CLIPersistentConnectionPool pool{&services, &config, clock.clock()};
    CLIZuriTestFakes::FakeZuriPort port;
    CLIZuriTestFakes::FakeZuriFile file;
};

}  // namespace CLIZuriSourceFuzz
