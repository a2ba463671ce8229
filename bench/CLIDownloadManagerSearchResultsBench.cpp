// The two record lookups of search-result routing over 1,000 and 10,000 records, in
// microseconds per lookup. Each walks the collection's key snapshot and fetches every record (the
// match is the last key, so no early end helps); the peer measured in the same run is
// isAnyFileDownloading over the same collection with nothing downloading, the same snapshot and
// fetch with the cheapest test, so the ratio is what the lookups' own tests cost on top.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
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

struct World {
    explicit World(int count)
        : folder("/tmp/dm-results-bench-" + std::to_string(getpid())),
          config("", false),
          global(config),
          shared((DWDirCreateRecursive(folder), folder), "data.dat", &config),
          factory(&global, &config, DWClock()),
          manager(&shared, &global, nullptr, &config, &files, nullptr, nullptr, nullptr, nullptr,
                  factory) {
        files.setClientData(&config, &shared, &global);
        for (int i = 0; i < count; ++i) {
            auto r = boost::shared_ptr<CLIFileAttributes>(
                new CLIFileAttributes(&global, &config, &shared, nullptr));
            const std::string n = std::to_string(i);
            r->setString(FA::S_URL, "http://127.0.0.1/" + n + ".bin");
            r->setInt64(FA::S_CID, 0);
            r->setString(FA::S_STATUS, DWFileState::S_COMPLETE.toString());
            r->setString(FA::S_INTEGRITY_VERSION, std::string(40, 'a') + n);
            r->setString(FA::S_INTEGRITY_MASTER_VERSION, std::string(40, 'b') + n);
            files.add(r->getKey(), r);
        }
        // The one match of each lookup sorts last among the keys.
        auto last = boost::shared_ptr<CLIFileAttributes>(
            new CLIFileAttributes(&global, &config, &shared, nullptr));
        last->setString(FA::S_URL, "http://zzz/last.bin");
        last->setInt64(FA::S_CID, 0);
        last->setString(FA::S_STATUS, DWFileState::S_DOWNLOADING.toString());
        last->setString(FA::S_INTEGRITY_VERSION, "wanted");
        last->setString(FA::S_INTEGRITY_MASTER_VERSION, "wantedMaster");
        files.add(last->getKey(), last);
        scanFiles.setClientData(&config, &shared, &global);
        for (const std::string& key : files.getItems().getKeys())
            if (key != last->getKey()) scanFiles.add(key, files.getFile(key));
    }
    std::string folder;
    CLIConfig config;
    CLIGlobalData global;
    CLISharedData shared;
    CLIDefaultObjectFactory factory;
    CLIFileCollection files;
    CLIFileCollection scanFiles;  // the same records without the downloading one
    CLIDownloadManager manager;
};

double microsecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

template <class Lookup>
void measure(benchmark::State& state, Lookup lookup) {
    World world(static_cast<int>(state.range(0)));
    double ours = 0;
    double peer = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(lookup(world));
        const double took = microsecondsSince(start);
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(CLIDownloadManager::isAnyFileDownloading(&world.scanFiles));
        peer += microsecondsSince(start);
        ours += took;
        state.SetIterationTime(took / 1e6);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["us_per_lookup"] = ours / runs;
    state.counters["peer_us"] = peer / runs;
    state.counters["ratio_to_scan"] = ours / peer;
}

void BM_LookupFileByVersion(benchmark::State& state) {
    measure(state, [](World& world) { return world.manager._lookupFileByVersion("wanted"); });
}
void BM_LookupDownloadingFileByMasterVersion(benchmark::State& state) {
    measure(state, [](World& world) {
        return world.manager._lookupDownloadingFileByMasterVersion("wantedMaster");
    });
}
BENCHMARK(BM_LookupFileByVersion)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(200);
BENCHMARK(BM_LookupDownloadingFileByMasterVersion)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    DWInit("zorvan");
    DWLog::s_channelConfig.setFilterFromString("*,WARN+");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    DWShutdown();
    return 0;
}
