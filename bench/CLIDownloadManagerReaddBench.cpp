// The bulk passes over 10,000 records, in milliseconds per pass: an all-files READD (every
// record announced; the throttler's rate 0 sends each at once, the queue emptied outside the
// measurement), forgetting every announcement, and resuming every DISCONNECTED download (each
// posts a DOWNLOAD, drained outside). The peer measured in the same run is a version lookup that
// matches nothing: one key snapshot and one fetch per record, the floor under any pass over the
// collection, so each ratio is what the pass adds on top.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIObjectFactory.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWFile.h"
#include "DWFileState.h"
#include "DWLog.h"

namespace {

using FA = DWFileAttributes;
constexpr int S_RECORDS = 10000;

// Declaration order matters: manager takes the addresses of shared, global, config and files and a
// reference to factory, and peer wraps manager, so these two come last and are destroyed first.
struct World {
    World()
        : folder("/tmp/dm-readd-bench-" + std::to_string(getpid())),
          config("", false),
          global(config),
          shared((DWDirCreateRecursive(folder), folder), "data.dat", &config),
          factory(&global, &config, DWClock()),
          manager(&shared, &global, nullptr, &config, &files, nullptr, nullptr, nullptr, nullptr,
                  factory),
          peer(manager) {
        global.setBool(CLIGlobalData::connectedToCn, true);
        global.setBool(CLIGlobalData::eulaAccepted, true);
        files.setClientData(&config, &shared, &global);
        for (int i = 0; i < S_RECORDS; ++i) {
            auto r = boost::shared_ptr<CLIFileAttributes>(
                new CLIFileAttributes(&global, &config, &shared, nullptr));
            const std::string n = std::to_string(i);
            r->setString(FA::S_URL, "http://127.0.0.1/" + n + ".bin");
            r->setInt64(FA::S_CID, 0);
            r->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
            r->setBool(FA::S_GOT_SETTINGS, true);
            r->setString(FA::S_STATUS, DWFileState::S_DISCONNECTED.toString());
            // Progress, hash block size and size are all 1 << 20 = 1,048,576 bytes, so each record
            // describes a one-block file with all of its bytes counted, though its status is
            // DISCONNECTED.
            r->setInt64(FA::S_PROGRESS, 1 << 20);
            r->setInt64(FA::S_HASH_BLOCK_SIZE, 1 << 20);
            r->setString(FA::S_INTEGRITY_SIGNATURE, std::string(64, 's'));
            // Forty 'a's plus the number, so record 7 has a 41-character version. None can equal
            // "none", which keeps the lookup in measure() a full scan without a match.
            r->setString(FA::S_INTEGRITY_VERSION, std::string(40, 'a') + n);
            r->setInt64(FA::S_SIZE, 1 << 20);
            // The URL and CID are set before getKey() is asked, and the manager, which already
            // holds the address of files, finds the records there from now on.
            files.add(r->getKey(), r);
        }
    }
    // Empties both queues the passes may post to, each until queuePopFront returns false. Without
    // it messages would pile up from one iteration to the next.
    void drain() {
        std::string text;
        while (shared.queuePopFront(CLISharedData::S_ONLINE_MANAGER_QUEUE, text)) {
        }
        while (shared.queuePopFront(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, text)) {
        }
    }
    std::string folder;
    CLIConfig config;
    CLIGlobalData global;
    CLISharedData shared;
    CLIDefaultObjectFactory factory;
    CLIFileCollection files;
    CLIDownloadManager manager;
    CLIDownloadManagerTestPeer peer;
};

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Times one pass and then the reference scan in each iteration. The World is built once per call,
// outside the timing, so later iterations work on whatever state the earlier ones left in the
// records and the manager.
template <class Pass>
void measure(benchmark::State& state, Pass pass) {
    World world;
    double ours = 0;
    double floor = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        pass(world);
        const double took = msSince(start);
        world.drain();
        start = std::chrono::steady_clock::now();
        // DoNotOptimize keeps the unused result, and with it the scan, from being dropped by the
        // compiler.
        benchmark::DoNotOptimize(world.manager._lookupFileByVersion("none"));
        floor += msSince(start);
        ours += took;
        // The library expects seconds while took is in milliseconds: 50 ms is passed as 0.05.
        state.SetIterationTime(took / 1e3);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["ms_per_pass"] = ours / runs;
    state.counters["scan_ms"] = floor / runs;
    // A ratio of sums, so longer iterations weigh more: 300 ms of passes against 100 ms of scans
    // gives 3.
    state.counters["ratio_to_scan"] = ours / floor;
}

// The three benchmarks differ only in the lambda they pass. Each call of measure() has its own
// World, so what one benchmark announces or resumes never reaches another.
void BM_AddFiles(benchmark::State& state) {
    measure(state, [](World& world) {
        world.peer.addFiles(CLIDownloadManager::AddReason::READD.toString(), "", 0, -1);
    });
}
void BM_ClearAdded(benchmark::State& state) {
    measure(state, [](World& world) { world.peer.clearAdded(); });
}
void BM_ResumeDownloads(benchmark::State& state) {
    measure(state, [](World& world) { world.peer.resumeDownloads(); });
}
// The iteration count is fixed at 5 because the library would otherwise choose it from the
// measured time.
BENCHMARK(BM_AddFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ClearAdded)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ResumeDownloads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    DWInit("zorvan");
    // Set once before any benchmark runs, so the passes and the scans are timed under the same log
    // filter.
    DWLog::s_channelConfig.setFilterFromString("*,WARN+");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    DWShutdown();
    return 0;
}
