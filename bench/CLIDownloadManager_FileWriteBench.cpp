// Received ranges to disk: 1 GiB in 64 KiB ranges through File::write (every block new, so each
// range also sets 64 block-map bits, one read and one write of a map byte each), on ext4 (/tmp)
// and on tmpfs (/dev/shm), beside dd bs=64k writing the same amount to the same volume in the
// same run. Figures: MiB/s of each, the ratio to dd (wall time, x_dd, and CPU time, x_dd_cpu:
// on a loaded machine the wall ratio follows the load, the CPU ratio the work), and syscalls per
// MiB of each (strace -c, over 64 MiB runs of the same loops).
//
//   CLIDownloadManager_FileWriteBench [benchmark options]
//   CLIDownloadManager_FileWriteBench --write-child <path> <MiB>   (the loop alone, for strace)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Source.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIObjectFactory.h"
#include "CLIScheduler.h"
#include "CLISharedData.h"
#include "DWFile.h"
#include "DWFileState.h"
#include "DWLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
constexpr int64_t S_RANGE = 64 * 1024;
constexpr int64_t S_MIB = 1024 * 1024;

// Every block is new, as each range is written once: the tests' state notes each block in a set,
// which took about half of this benchmark's time and no download pays (the scheduler takes
// ranges).
class NewBlocksState : public CLIEngineTestFakes::AcceptingState {
public:
    using AcceptingState::AcceptingState;

protected:
    bool _onRecvBlock(int32_t) override { return true; }
};
using OriginSource = CLIEngineTestFakes::TestSource;

// A fresh scratch folder of this process in /tmp.
std::string scratch() {
    char name[] = "/tmp/skyloom-filewrite-XXXXXX";
    return mkdtemp(name) ? name : "/tmp";
}

// Writes mib MiB into a new download at path through File::write; false when a range failed.
bool writeThroughFile(const std::string& path, int64_t mib) {
    const std::string folder = scratch();
    CLIConfig config("", false);
    CLIGlobalData global(config);
    CLISharedData shared(folder, "data.dat", &config);
    CLIDefaultObjectFactory factory(&global, &config, DWClock());
    CLIDownloadManager manager(&shared, &global, nullptr, &config, nullptr, nullptr, nullptr,
                               nullptr, nullptr, factory);
    auto record = boost::shared_ptr<CLIFileAttributes>(
        new CLIFileAttributes(&global, &config, &shared, nullptr));
    const int64_t size = mib * S_MIB;
    record->setString(FA::S_URL, "http://127.0.0.1/bench.bin");
    record->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
    record->setString(FA::S_STATUS, DWFileState::S_DOWNLOADING.toString());
    record->setString(FA::S_PATH, path);
    record->setInt64(FA::S_SIZE, size);
    bool ok = false;
    {
        CLIDownloadManager::File file(&config, &shared, &global, &manager, record);
        // Sized (sparse) and opened as a download opens it.
        if (file._openFile(false)) {
            OriginSource source(&global, &file, &config, 0, record);
            NewBlocksState state("origin", size, false, 0);
            source.setSourceState(&state);
            std::vector<char> data(S_RANGE);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
            for (int64_t offset = 0; offset < size; offset += S_RANGE)
                file.write(offset, S_RANGE, data.data(), source);
            ok =
                record->calc64(FA::S_UNIQUERECV) == size && !file.hasPendingInsufficientDiskSpace();
            source.setSourceState(nullptr);
            file.getFileHandle()->closeForDownload();
        }
    }
    DWFileDelete(path);
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    return ok;
}

std::vector<std::string> ddArgs(const std::string& path, int64_t mib) {
    return {
        "dd",         "if=/dev/zero", "of=" + path, "bs=64k", "count=" + std::to_string(mib * 16),
        "status=none"};
}

// Runs the program; its exit status.
int run(const std::vector<std::string>& argv) {
    DWTest::ChildProcess child;
    if (!child.start(argv)) return -1;
    return child.wait(600000);
}

// The calls of strace -c's total line for the command; -1 when strace is missing or failed.
double syscallsPerMiB(const std::vector<std::string>& command, int64_t mib) {
    if (!DWTest::haveProgram("strace")) return -1;
    const std::string folder = scratch();
    const std::string out = folder + "/summary.txt";
    std::vector<std::string> argv{"strace", "-c", "-f", "-o", out};
    argv.insert(argv.end(), command.begin(), command.end());
    const int status = run(argv);
    std::istringstream lines(DWTest::readFile(out));
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (status != 0) return -1;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("total") == std::string::npos) continue;
        // "100.00    0.123456   1   4200000   12   total": the calls come after the usecs/call.
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        if (fields.size() >= 5) return std::atof(fields[3].c_str()) / static_cast<double>(mib);
    }
    return -1;
}

std::string self() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

// CPU seconds (user + system) of this process or of its waited-for children.
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// volume 0: ext4 (/tmp), 1: tmpfs (/dev/shm).
void BM_FileWrite1GiB(benchmark::State& state) {
    DWLog::s_channelConfig.setFilterFromString("*,WARN+");
    const std::string volume = state.range(0) == 0 ? "/tmp" : "/dev/shm";
    const std::string path = volume + "/skyloom-filewrite-" + std::to_string(getpid()) + ".bin";
    const int64_t mib = 1024;
    double ours = 0;
    double oursCpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuSeconds(RUSAGE_SELF);
        if (!writeThroughFile(path, mib)) state.SkipWithError("a range failed");
        ours = seconds(start);
        oursCpu = cpuSeconds(RUSAGE_SELF) - cpuStart;
        state.SetIterationTime(ours);
    }
    // dd on the same volume, same amount, in the same run.
    const auto start = std::chrono::steady_clock::now();
    const double ddCpuStart = cpuSeconds(RUSAGE_CHILDREN);
    const int status = run(ddArgs(path, mib));
    const double dd = seconds(start);
    const double ddCpu = cpuSeconds(RUSAGE_CHILDREN) - ddCpuStart;
    DWFileDelete(path);
    if (status != 0) state.SkipWithError("dd failed");
    state.counters["MiB_per_s"] = mib / ours;
    state.counters["dd_MiB_per_s"] = mib / dd;
    state.counters["x_dd"] = dd / ours;
    if (oursCpu > 0) state.counters["x_dd_cpu"] = ddCpu / oursCpu;
    // Syscalls per MiB over 64 MiB runs of each.
    const std::string exe = self();
    state.counters["syscalls_per_MiB"] = syscallsPerMiB({exe, "--write-child", path, "64"}, 64);
    state.counters["dd_syscalls_per_MiB"] = syscallsPerMiB(ddArgs(path, 64), 64);
    DWFileDelete(path);
    state.SetLabel(volume == "/tmp" ? "ext4" : "tmpfs");
}

BENCHMARK(BM_FileWrite1GiB)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--write-child") == 0) {
        DWLog::s_channelConfig.setFilterFromString("*,WARN+");
        return writeThroughFile(argv[2], std::atoll(argv[3])) ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
