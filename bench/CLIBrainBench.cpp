// The housekeeping pass over a client with 1,000 download records: the idle pass that runs every
// second (queue, tables, state reports; no walk over the records) and the forced pass that runs
// the work of every timer, record walks included.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWLog.h"

namespace {

struct Client {
    explicit Client(int records)
        : config("SetLocalhostProxyException=false\nLogfileUploadPeriod=0\n", false),
          global(config),
          shared("/tmp", "brain-bench-data.dat", &config) {
        files.setClientData(&config, &shared, &global);
        for (int i = 0; i < records; ++i) {
            std::string url = "http://origin.example/file" + std::to_string(i) + ".bin";
            std::string key = DWFileAttributes::makeFileKey(5, url);
            files.getOrCreate(key);
            CLIBrain::FilePtr file = files.getFile(key);
            file->setInt64(DWFileAttributes::S_CID, 5);
            file->setString(DWFileAttributes::S_URL, url);
            file->setString(DWFileAttributes::S_STATUS, DWFileState::S_DOWNLOADING.getName());
            file->setInt64(DWFileAttributes::S_SIZE, 1000);
            file->setInt64(DWFileAttributes::S_PROGRESS, i % 2 == 0 ? 500 : 1000);
            file->setBool(DWFileAttributes::S_NEW_DOWNLOAD_MECHANISM, true);
        }
        brain = std::make_unique<CLIBrain>(&shared, &global, &config, nullptr, &files, nullptr);
        brain->setClock(clock.clock());
        brain->runPeriodicTasks();  // the first pass: every timer starts
    }
    ~Client() { brain.reset(); }

    DWManualClock clock{1700000000LL * 1000000};
    CLIConfig config;
    CLIGlobalData global;
    CLISharedData shared;
    CLIFileCollection files;
    std::unique_ptr<CLIBrain> brain;
};

void BM_IdlePass(benchmark::State& state) {
    Client client(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        client.clock.advance(1000);  // well inside every timer's period
        client.brain->runPeriodicTasks();
    }
}
BENCHMARK(BM_IdlePass)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ForcedPass(benchmark::State& state) {
    Client client(static_cast<int>(state.range(0)));
    const std::string command = DWData("RUN_PERIODIC_TASKS").serialize();
    std::string answer;
    for (auto _ : state) {
        client.shared.queuePushBack(CLISharedData::S_BRAIN_QUEUE, command);
        client.brain->runPeriodicTasks();
        client.shared.queuePopFront(CLISharedData::S_LOCALHOST_MANAGER_QUEUE, answer);
        client.shared.queuePopFront(CLISharedData::S_GUI_MANAGER_QUEUE, answer);
    }
}
BENCHMARK(BM_ForcedPass)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
