// Throughput of the socket layer over loopback (1 GiB through Send/RecvAppend on one event set,
// beside socat moving the same bytes) and the cost of one wait-and-dispatch pass over 1,000 idle
// connections.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "DWNet.h"
#include "DWTime.h"

extern char** environ;

namespace {

const int64_t S_GIB = int64_t(1) << 30;

void raiseFileLimit(rlim_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A connected client and accepted server end over the port.
bool connectPair(DWNetTcpPort* port, DWNetTcpSocket*& client, DWNetTcpSocket*& server) {
    client = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(port));
    server = nullptr;
    int want = -1;
    const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
    while (client && (!server || want != 0) && DWTime::getEpochTimeUsec() < deadline) {
        if (!server) server = DWNetTcpPortAccept(port);
        DWNetTcpSocketOpenContinue(client, &want);
    }
    return client && server && want == 0;
}

void BM_LoopbackGiBThroughEventSet(benchmark::State& state) {
    DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:0");
    DWNetTcpSocket *client = nullptr, *server = nullptr;
    if (!port || !connectPair(port, client, server)) {
        state.SkipWithError("no loopback connection");
        return;
    }
    const std::string chunk(256 * 1024, 'd');
    std::string in;
    in.reserve(1 << 21);
    for (auto _ : state) {
        DWNetEventSet* es = DWNetEventSetOpen();
        DWNetEventSetEntry* out = DWNetEventSetAddTCPSocketEntry(es, client);
        DWNetEventSetEntry* rd = DWNetEventSetAddTCPSocketEntry(es, server);
        DWNetEventSetUpdateEntry(out, 2);
        DWNetEventSetUpdateEntry(rd, 1);
        int64_t sent = 0, received = 0;
        while (received < S_GIB && DWNetTcpSocketIsAlive(server)) {
            std::list<DWNetEvent> events;
            DWNetEventSetWait(es, 250000, events);
            for (const DWNetEvent& ev : events) {
                if (ev.tcpS == client && (ev.flags & 2) && sent < S_GIB) {
                    const int length =
                        static_cast<int>(std::min<int64_t>(chunk.size(), S_GIB - sent));
                    sent += DWNetTcpSocketSend(client, chunk.data(), length);
                    if (sent >= S_GIB) DWNetEventSetUpdateEntry(out, 0);
                } else if (ev.tcpS == server && (ev.flags & 1)) {
                    received += DWNetTcpSocketRecvAppend(server, in, 1 << 20);
                    in.clear();
                }
            }
        }
        DWNetEventSetRemoveEntry(es, out);
        DWNetEventSetRemoveEntry(es, rd);
        DWNetEventSetClose(es);
        if (received != S_GIB) state.SkipWithError("transfer incomplete");
    }
    state.SetBytesProcessed(state.iterations() * S_GIB);
    DWNetTcpSocketClose(client);
    DWNetTcpSocketClose(server);
    DWNetTcpPortClose(port);
}
BENCHMARK(BM_LoopbackGiBThroughEventSet)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

// True once something listens on 127.0.0.1:port (read from the kernel's table, so that the
// one connection the listener accepts is not spent on a probe).
bool listening(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char wanted[32];
    snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, st;
        if (row >> slot >> local >> remote >> st && local == wanted && st == "0A") return true;
    }
    return false;
}

uint16_t freePort() {
    DWNetTcpPort* p = DWNetTcpPortOpen("127.0.0.1:0");
    if (!p) return 0;
    const uint16_t port = static_cast<uint16_t>(DWGetPort(DWNetTcpPortGetLocalHost(p)));
    DWNetTcpPortClose(p);
    return port;
}

// socat moving the same GiB from /dev/zero to /dev/null over loopback, both ends socat.
void BM_LoopbackGiBSocat(benchmark::State& state) {
    for (auto _ : state) {
        const uint16_t port = freePort();
        const std::string p = std::to_string(port);
        state.PauseTiming();
        const pid_t receiver = spawn(
            {"socat", "-u", "TCP-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr", "OPEN:/dev/null"});
        for (int i = 0; i < 500 && receiver > 0 && !listening(port); ++i) usleep(10000);
        state.ResumeTiming();
        const pid_t sender =
            receiver > 0
                ? spawn({"socat", "-u", "OPEN:/dev/zero,readbytes=" + std::to_string(S_GIB),
                         "TCP:127.0.0.1:" + p})
                : -1;
        if (receiver <= 0 || sender <= 0) {
            state.SkipWithError("socat could not be started");
            if (receiver > 0) kill(receiver, SIGTERM);
            break;
        }
        int status = 0;
        waitpid(sender, &status, 0);
        waitpid(receiver, &status, 0);
    }
    state.SetBytesProcessed(state.iterations() * S_GIB);
}
BENCHMARK(BM_LoopbackGiBSocat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One wait (time-out 0) and dispatch over a set of 1,000 idle connections and a wake-up port.
void BM_WaitAndDispatch1000Idle(benchmark::State& state) {
    const int N = 1000;
    raiseFileLimit(2 * N + 100);
    DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:0");
    DWNetUdpPort* wake = DWNetUdpPortOpen("127.0.0.1:0", false);
    DWNetEventSet* es = DWNetEventSetOpen();
    std::vector<DWNetTcpSocket*> sockets;
    std::vector<DWNetEventSetEntry*> entries;
    for (int i = 0; port && i < N; ++i) {
        DWNetTcpSocket *client = nullptr, *server = nullptr;
        if (!connectPair(port, client, server)) break;
        sockets.push_back(client);
        sockets.push_back(server);
        entries.push_back(DWNetEventSetAddTCPSocketEntry(es, server));
        DWNetEventSetUpdateEntry(entries.back(), 1);
    }
    if (wake) entries.push_back(DWNetEventSetAddUDPPortEntry(es, wake));
    if (static_cast<int>(sockets.size()) != 2 * N || !wake)
        state.SkipWithError("could not open 1,000 connections");
    int64_t dispatched = 0;
    for (auto _ : state) {
        std::list<DWNetEvent> events;
        DWNetEventSetWait(es, 0, events);
        for (const DWNetEvent& ev : events) dispatched += ev.flags;
        benchmark::DoNotOptimize(dispatched);
    }
    state.counters["us_per_pass"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (DWNetEventSetEntry* e : entries) DWNetEventSetRemoveEntry(es, e);
    DWNetEventSetClose(es);
    for (DWNetTcpSocket* s : sockets) DWNetTcpSocketClose(s);
    if (wake) DWNetUdpPortClose(wake);
    if (port) DWNetTcpPortClose(port);
}
BENCHMARK(BM_WaitAndDispatch1000Idle)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
