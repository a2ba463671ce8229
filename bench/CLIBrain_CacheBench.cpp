// One cache purge over 10,000 files against 1,000 download records, on a 64 MiB tmpfs where the
// cache is over its quarter of the volume: the walk, the record set, the stray test, 300 stray
// deletions (the cap) and the candidate heap. The deleted strays are put back outside the timing.
// Compared with du -sb over the same tree in the same run (the walk and sizes alone).
//
// Run as root: the program mounts its tmpfs in a private mount namespace of its own. Elsewhere it
// falls back to a plain folder, where the purge stops after the walk (label "not over limit").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWFile.h"
#include "DWFileState.h"

namespace {

constexpr int S_FILES = 10000;
constexpr int S_RECORDS = 1000;
constexpr int S_FOLDERS = 100;
bool s_onTmpfs = false;
std::string s_root;

std::string strayPath(const std::string& cache, int i) {
    return cache + "/d" + std::to_string(i % S_FOLDERS) + "/s" + std::to_string(i);
}

void touchFile(const std::string& path, int64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    if (size > 0 && ::posix_fallocate(fd, 0, size) != 0) {
    }
    ::close(fd);
}

struct Client {
    Client()
        : folder(s_root + "/client"),
          cache(folder + "/Cache"),
          config("", false),
          global(config),
          shared(folder, "data.dat", &config) {
        for (int d = 0; d < S_FOLDERS; ++d) DWDirCreateRecursive(cache + "/d" + std::to_string(d));
        global.setString(CLIGlobalData::installPath, folder);
        global.setString(CLIGlobalData::cachePath, cache);
        files.setClientData(&config, &shared, &global);
        // 1,000 recorded downloads of 24 KiB (24 MiB: over a quarter of 64 MiB), 9,000 empty
        // strays.
        for (int i = 0; i < S_RECORDS; ++i) {
            const std::string url = "http://origin.example/f" + std::to_string(i);
            const std::string key = DWFileAttributes::makeFileKey(5, url);
            const std::string path =
                cache + "/d" + std::to_string(i % S_FOLDERS) + "/r" + std::to_string(i);
            touchFile(path, 24 * 1024);
            files.getOrCreate(key);
            CLIBrain::FilePtr file = files.getFile(key);
            file->setString(DWFileAttributes::S_URL, url);
            file->setString(DWFileAttributes::S_STATUS, DWFileState::S_COMPLETE.getName());
            file->setString(DWFileAttributes::S_PATH, path);
            file->setInt64(DWFileAttributes::S_CACHE_TIMESTAMP, 1700000000);
            records.push_back(file);
        }
        for (int i = S_RECORDS; i < S_FILES; ++i) touchFile(strayPath(cache, i), 0);
        brain = std::make_unique<CLIBrain>(&shared, &global, &config, nullptr, &files, nullptr);
    }
    ~Client() { brain.reset(); }

    void restoreStrays() {
        for (int i = S_RECORDS; i < S_FILES; ++i) {
            const std::string path = strayPath(cache, i);
            if (::access(path.c_str(), F_OK) != 0) touchFile(path, 0);
        }
    }

    std::string folder;
    std::string cache;
    CLIConfig config;
    CLIGlobalData global;
    CLISharedData shared;
    CLIFileCollection files;
    std::vector<CLIBrain::FilePtr> records;
    std::unique_ptr<CLIBrain> brain;
};

double duMilliseconds(const std::string& folder) {
    const std::string command = "du -sb '" + folder + "' > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return 0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void BM_PurgeCache(benchmark::State& state) {
    Client client;
    double purgeMs = 0;
    double duMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        client.brain->purgeCache();
        const auto end = std::chrono::steady_clock::now();
        purgeMs += std::chrono::duration<double, std::milli>(end - start).count();
        state.PauseTiming();
        client.restoreStrays();
        duMs += duMilliseconds(client.cache);
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["purge_ms"] = purgeMs / runs;
    state.counters["du_ms"] = duMs / runs;
    state.counters["ratio_to_du"] = duMs > 0 ? purgeMs / duMs : 0;
    state.SetLabel(s_onTmpfs ? "64 MiB tmpfs, over limit" : "plain folder, not over limit");
}
BENCHMARK(BM_PurgeCache)->Unit(benchmark::kMillisecond)->Iterations(20);

// Before any thread exists: a private namespace, so the mount is gone with the process.
void mountTmpfs() {
    char templ[] = "/tmp/skyloom-purge-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return;
    s_root = templ;
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    s_onTmpfs = ::mount("tmpfs", templ, "tmpfs", MS_NOSUID | MS_NODEV, "size=64m") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    mountTmpfs();
    DWInit("zorvan");
    int rc = 0;
    {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    if (s_onTmpfs) ::umount2(s_root.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(s_root, ec);
    DWShutdown();
    return rc;
}
