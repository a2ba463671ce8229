// The costs that every reader pays: a configuration value read at the moment of use, and one
// message through a named command queue while other threads post to it.
#include <benchmark/benchmark.h>

#include <string>

#include "CLIConfig.h"
#include "CLISharedData.h"

namespace {

CLIConfig& liveConfig() {
    static CLIConfig config("HttpLimit=20\nSTUNHostList=a,b,c\n123_ReverifyOnComplete=true", false);
    return config;
}

void BM_ConfigCalc64(benchmark::State& state) {
    CLIConfig& config = liveConfig();
    for (auto _ : state) benchmark::DoNotOptimize(config.calc64(CLIConfig::HttpLimit));
}
BENCHMARK(BM_ConfigCalc64)->ThreadRange(1, 4);

void BM_ConfigCidTest(benchmark::State& state) {
    CLIConfig& config = liveConfig();
    for (auto _ : state)
        benchmark::DoNotOptimize(config.cidTest(123, CLIConfig::ReverifyOnComplete));
}
BENCHMARK(BM_ConfigCidTest);

// A whole import of a file of every default plus a few lines, as the control plane does it.
void BM_ConfigImport(benchmark::State& state) {
    CLIConfig config("", false);
    const std::string text =
        "HttpLimit=20\nFileHttpLimit=4\nSTUNHostList=a, b, c\nLogfileUploadURL=http://h/x\n"
        "123_ReverifyOnComplete=true\n# comment\n";
    for (auto _ : state) benchmark::DoNotOptimize(config.importFile(text, false));
}
BENCHMARK(BM_ConfigImport);

// Four threads, each posting one message and taking one from the same queue.
void BM_QueuePushPop(benchmark::State& state) {
    static CLISharedData shared("/install", "data.dat", nullptr);
    const std::string message = "DWP/1.0 RUN_PERIODIC_TASKS\r\nstarttime:1\r\n\r\n";
    std::string out;
    for (auto _ : state) {
        shared.queuePushBack("CLIBrain_commandQueue", message);
        benchmark::DoNotOptimize(shared.queuePopFront("CLIBrain_CommandQueue", out));
    }
}
BENCHMARK(BM_QueuePushPop)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
