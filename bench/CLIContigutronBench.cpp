// The contigutron's two hot paths. getRangeRequest: microseconds per call with 50 peer states
// and 10,000 unassigned ranges, in the steady state (topped-up state, its range handed out and
// cancelled again) and with a peer whose bitmap sends every call down the whole unassigned list.
// onRecvBlock: cost per GiB received from 8 HTTP and 20 peer states, one state at a time and
// interleaved block by block, where the downloaded list holds a gap per active source.
//
// There is no other scheduler to compare with; each figure is also given as a ratio to SHA-1 of
// the same data measured in the same run (16 KiB, the smallest HTTP range, for a request; 1 GiB
// for receiving), which is the integrity check the engine pays for those bytes anyway.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "../tov_client_lib/scheduling/tests/CLISchedulerControllerFake.h"
#include "CLIContigutronScheduler.h"
#include "DWHasher.h"

namespace {

using State = CLIContigutron::ContigutronSourceState;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of SHA-1 over the given bytes (fed in pieces of at most 1 MiB), best of three.
double sha1Seconds(size_t bytes) {
    std::vector<char> data(std::min<size_t>(bytes, 1 << 20), 'x');
    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(&DWSha1HashAlgorithm::instance()));
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        for (size_t done = 0; done < bytes; done += data.size())
            hasher->add(data.data(), std::min(data.size(), bytes - done));
        benchmark::DoNotOptimize(hasher->computeAddedHash());
        best = std::min(best, secondsSince(start));
    }
    return best;
}

// 23,200 one-block hash blocks, every second one already in: 11,600 unassigned ranges, of which
// the 50 states take 1,600 (32 each) and 10,000 stay unassigned.
struct Fragmented {
    Fragmented() : controller(1024) {
        for (int32_t h = 1; h < S_BLOCKS; h += 2) controller.downloaded.insert(h);
        scheduler = std::make_unique<CLIContigutron>(&controller, int64_t(S_BLOCKS) * 1024, 1024, 0,
                                                     false, false, "", 0, false, false, 6, false,
                                                     "http://origin.test/f", clock.clock());
        for (int i = 0; i < 50; ++i) {
            states.push_back(static_cast<State*>(
                scheduler->openSource("peer-" + std::to_string(i), true, 8192)));
            CLIScheduler::ByteRange range;
            states.back()->getRangeRequest(range, false, 0);
            states.back()->cancelRange(range);
        }
    }
    ~Fragmented() {
        for (State* s : states) scheduler->closeSource(s);
    }
    static constexpr int32_t S_BLOCKS = 23200;
    DWManualClock clock;
    CLISchedulerControllerFake controller;
    std::unique_ptr<CLIContigutron> scheduler;
    std::vector<State*> states;
};

void BM_GetRangeRequest(benchmark::State& state) {
    Fragmented f;
    size_t i = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        State* s = f.states[i++ % f.states.size()];
        CLIScheduler::ByteRange range;
        benchmark::DoNotOptimize(s->getRangeRequest(range, false, 0));
        s->cancelRange(range);
    }
    double perCall = secondsSince(start) / double(state.iterations());
    state.counters["unassigned"] = double(f.scheduler->getUnassignedBlockRangeList().size());
    state.counters["x_sha1_16KiB"] = perCall / sha1Seconds(16384);
}
BENCHMARK(BM_GetRangeRequest)->Unit(benchmark::kMicrosecond);

// The peer holds only the last hash block: every range before it is refused, one by one.
void BM_GetRangeRequestWalkingTheList(benchmark::State& state) {
    Fragmented f;
    State* peer = static_cast<State*>(f.scheduler->openSource("sparse", true, 8192));
    std::vector<uint8_t> has((Fragmented::S_BLOCKS + 7) / 8, 0);
    has.back() = 0x02;  // hash block 23198, the last unassigned one
    peer->setHas(has.data(), int32_t(has.size()), 0);
    auto start = Clock::now();
    for (auto _ : state) {
        CLIScheduler::ByteRange range;
        if (peer->getRangeRequest(range, false, 0)) peer->cancelRange(range);
    }
    double perCall = secondsSince(start) / double(state.iterations());
    state.counters["unassigned"] = double(f.scheduler->getUnassignedBlockRangeList().size());
    state.counters["x_sha1_16KiB"] = perCall / sha1Seconds(16384);
    f.scheduler->closeSource(peer);
}
BENCHMARK(BM_GetRangeRequestWalkingTheList)->Unit(benchmark::kMicrosecond);

// One GiB from 8 HTTP and 20 peer states; the manual time counts the onRecvBlock calls only.
void receiveGiB(benchmark::State& state, bool interleaved) {
    const int64_t size = int64_t(1) << 30;
    const double sha1 = sha1Seconds(size_t(64) << 20) * 16;
    double total = 0;
    for (auto _ : state) {
        DWManualClock clock;
        CLISchedulerControllerFake controller(262144);
        CLIContigutron scheduler(&controller, size, 262144, 0, false, false, "", 0, false, false, 6,
                                 false, "http://origin.test/f", clock.clock());
        std::vector<State*> states;
        for (int i = 0; i < 28; ++i)
            states.push_back(static_cast<State*>(
                scheduler.openSource("source-" + std::to_string(i), i >= 8, 1 << 20)));
        scheduler.updateTotalSpeed();
        double seconds = 0;
        std::vector<BlockRange> requests(states.size());
        while (scheduler.getProgress() < size) {
            for (size_t i = 0; i < states.size(); ++i) {
                if (requests[i].length > 0) continue;
                CLIScheduler::ByteRange range;
                if (states[i]->getRangeRequest(range, false, 0))
                    requests[i] = BlockRange(int32_t(range.offset / 1024),
                                             int32_t((range.length + 1023) / 1024));
            }
            auto start = Clock::now();
            bool any = true;
            while (any) {
                any = false;
                for (size_t i = 0; i < states.size(); ++i) {
                    BlockRange& r = requests[i];
                    int32_t n = interleaved ? std::min(r.length, 1) : r.length;
                    for (int32_t k = 0; k < n; ++k) states[i]->onRecvBlock(r.offset++);
                    r.length -= n;
                    any |= r.length > 0;
                }
            }
            seconds += secondsSince(start);
        }
        state.SetIterationTime(seconds);
        total += seconds;
        for (State* s : states) scheduler.closeSource(s);
    }
    state.counters["x_sha1_GiB"] = total / double(state.iterations()) / sha1;
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_OnRecvBlockPerGiBInTurn(benchmark::State& state) {
    receiveGiB(state, false);
}
BENCHMARK(BM_OnRecvBlockPerGiBInTurn)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

void BM_OnRecvBlockPerGiBInterleaved(benchmark::State& state) {
    receiveGiB(state, true);
}
BENCHMARK(BM_OnRecvBlockPerGiBInterleaved)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
