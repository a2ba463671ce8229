// The cost of a disabled log statement (one atomic load and a bit test, also with several
// threads logging at once) and the rate of lines through the file writer.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>

#include "DW.h"
#include "DWStrUtils.h"

namespace {

void BM_DisabledStatement(benchmark::State& state) {
    int built = 0;
    for (auto _ : state) {
        DW_LOG_TRACE(DWLogCh::DW_NET, "never built " + DWIntToString(++built));
        benchmark::DoNotOptimize(built);
    }
}
BENCHMARK(BM_DisabledStatement)->Threads(1)->Threads(4);

void BM_EnabledTest(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(DWLog::isEnabled(DWLogCh::KEY_EVENTS, DWLog::INFO));
}
BENCHMARK(BM_EnabledTest)->Threads(1)->Threads(4);

void BM_FileWriterLines(benchmark::State& state) {
    std::string dir =
        std::filesystem::temp_directory_path().string() + "/dwlogbench-" + std::to_string(getpid());
    if (state.thread_index() == 0)
        DWLog::registerWriter(new DWLog::FileWriter(dir + "/Logs/debug.log"));
    int64_t n = 0;
    for (auto _ : state) DW_LOG_WARN(DWLogCh::DW, "benchmark line " + DWInt64ToString(++n));
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        DWLog::unregisterAllWriters();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}
BENCHMARK(BM_FileWriterLines)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
