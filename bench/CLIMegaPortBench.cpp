// The per-datagram paths of the Zuri port, without system calls: the port is closed (its sends
// drop at once) or, for the update pass, open on a manual clock that never makes a socket due.
// DATA dispatch: a 1,030-byte DATA (blast mode: no ACK) checked, dispatched by slot and read
// back by recv. ACK dispatch: one DATA queued and sent by the update of its socket, then its ACK
// dispatched. SYN lookup: a SYN whose token is the last of 1,000 sockets. Update pass: one
// update over 1,000 idle established connections. Each figure is also given as a ratio
// ("x_bare") to the same run's bare loop: a copy of the datagram into a deque and out again for
// the dispatches, a walk over a 1,000-entry map for the lookup and the pass.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "CLIMegaPort.h"
#include "DWLog.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string peer(int i) {
    return "(lan:udp:127.0.0.1:" + std::to_string(9000 + i % 1000) + ")";
}

// Seconds per round trip of a datagram through a deque, best of three.
double bareQueueSeconds(const std::string& datagram) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        std::deque<std::string> queue;
        const auto t = Clock::now();
        for (int i = 0; i < 1'000'000; ++i) {
            queue.push_back(datagram);
            std::string out = queue.front().substr(6);
            queue.pop_front();
            benchmark::DoNotOptimize(out);
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count() / 1e6);
    }
    return best;
}

double bareMapWalkSeconds() {
    std::map<int, int> table;
    for (int i = 0; i < 1000; ++i) table.emplace(i, i);
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto t = Clock::now();
        int64_t sum = 0;
        for (int n = 0; n < 10'000; ++n)
            for (const auto& [k, v] : table) {
                sum += v == n;
                benchmark::DoNotOptimize(sum);
            }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count() / 1e4);
    }
    return best;
}

// Items per second, and the time per iteration as a multiple of the bare loop's.
void report(benchmark::State& state, Clock::time_point start, double bareSeconds,
            int64_t itemsPerIteration) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetItemsProcessed(state.iterations() * itemsPerIteration);
    if (state.iterations() > 0)
        state.counters["x_bare"] = seconds / static_cast<double>(state.iterations()) / bareSeconds;
}

void quiet() {
    DWLog::s_channelConfig.setFilterFromString("*,ERROR+");
}

// A socket brought to ESTAB by direct calls (its answers drop on the closed port).
CLIMegaSocket* established(CLIMegaPort& port, int i) {
    CLIMegaSocket* s = port.openSocket(peer(i), i);
    s->onSYN("127.0.0.1:" + std::to_string(9000 + i), {7, static_cast<uint16_t>(i), 0}, false);
    s->onSYNACK({static_cast<uint16_t>(s->getOurSlot()), static_cast<uint16_t>(i), 0, "1.2.3.4:5"},
                "127.0.0.1:" + std::to_string(9000 + i));
    return s;
}

void BM_DataDispatch(benchmark::State& state) {
    quiet();
    DWManualClock clock;
    CLIMegaPort port(nullptr, clock.clock());
    CLIMegaSocket* s = established(port, 1);
    s->m_blastMode = true;
    std::string datagram = CLIMegaMakeKeepalive(static_cast<uint16_t>(s->getOurSlot()), 0);
    datagram.append(1024, 'd');
    std::set<CLIMegaSocket*> received;
    std::string payload;
    int seqNum = 0;
    uint16_t n = 0;
    const auto t = Clock::now();
    for (auto _ : state) {
        CLIMegaWrite16(datagram, 4, n++);
        port.processDatagram(datagram, "127.0.0.1:9001", received);
        s->recv(payload, seqNum);
        benchmark::DoNotOptimize(payload);
    }
    report(state, t, bareQueueSeconds(datagram), 1);
    port.closeSocket(s);
}
BENCHMARK(BM_DataDispatch);

void BM_AckDispatch(benchmark::State& state) {
    quiet();
    DWManualClock clock;
    CLIMegaPort port(nullptr, clock.clock());
    CLIMegaSocket* s = established(port, 1);
    std::string ack = CLIMegaMakeACK(static_cast<uint16_t>(s->getOurSlot()), 0);
    std::set<CLIMegaSocket*> received;
    std::vector<CLIMegaSocket::SendFeedback> feedback;
    const std::string payload(1024, 'p');
    const auto t = Clock::now();
    for (auto _ : state) {
        const int seqNum = s->queuedSend(payload.data(), static_cast<int>(payload.size()));
        int64_t wait = 1'000'000, budget = 1 << 30;
        s->onUpdate(wait, s->getOurSlot(), budget);
        CLIMegaWrite16(ack, 4, static_cast<uint16_t>(seqNum));
        port.processDatagram(ack, "127.0.0.1:9001", received);
        s->takeFeedback(feedback);
        feedback.clear();
    }
    report(state, t, bareQueueSeconds(ack + payload), 1);
    port.closeSocket(s);
}
BENCHMARK(BM_AckDispatch);

void BM_SynLookup1000(benchmark::State& state) {
    quiet();
    DWManualClock clock;
    CLIMegaPort port(nullptr, clock.clock());
    port.setLastSlot(65535);
    for (int i = 0; i < 1000; ++i) port.openSocket(peer(i), i);
    const std::string syn = CLIMegaMakeSYN(3, 999, 0);
    std::set<CLIMegaSocket*> received;
    const auto t = Clock::now();
    for (auto _ : state) {
        port.processDatagram(syn, "127.0.0.1:9999", received);
        benchmark::DoNotOptimize(received);
    }
    report(state, t, bareMapWalkSeconds(), 1);
}
BENCHMARK(BM_SynLookup1000);

void BM_UpdatePass1000Idle(benchmark::State& state) {
    quiet();
    DWManualClock clock;
    CLIMegaPort port(nullptr, clock.clock());
    port.update();  // opened: the pass updates the sockets
    for (int i = 0; i < 1000; ++i) established(port, i);
    const auto t = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(port.update());
    report(state, t, bareMapWalkSeconds(), 1000);
}
BENCHMARK(BM_UpdatePass1000Idle);

}  // namespace

BENCHMARK_MAIN();
