// The state file's cost: change saves and full rewrites of a file collection of 1,000 and 10,000
// records, and how many bytes one changed record adds to the journal.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "DWFile.h"
#include "DWFileAttributes.h"
#include "DWPersistentData.h"

namespace {

struct Journal {
    explicit Journal(int records)
        : dir(std::filesystem::temp_directory_path() /
              ("dwjournal-bench-" + std::to_string(::getpid()))),
          store({{"files", &files}}, (dir / "tov_state.json").string()) {
        std::filesystem::create_directories(dir);
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        for (int i = 0; i < records; ++i) {
            auto f = files.createAndAdd("0:http://host.example/downloads/file" + std::to_string(i) +
                                        ".bin");
            f->setString(DWFileAttributes::S_URL,
                         "http://host.example/downloads/file" + std::to_string(i) + ".bin");
            f->setString(DWFileAttributes::S_STATUS, "DOWNLOADING");
            f->setString(DWFileAttributes::S_PATH,
                         "/home/user/Downloads/file" + std::to_string(i) + ".bin");
            f->setInt64(DWFileAttributes::S_SIZE, 1000000000LL + i);
            f->setInt64(DWFileAttributes::S_TOTALRECV, i);
            f->setInt64(DWFileAttributes::S_PROGRESS, 0);
            f->setString(DWFileAttributes::S_VERIFIED_BITMASK, std::string(64, 'f'));
            f->setString(DWFileAttributes::S_BASIC_AUTH, "dXNlcjpwYXNzd29yZA==");
        }
        store.saveFull();
    }
    ~Journal() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    DWFileCollection files;
    DWPersistentData store;
};

// One record's progress changes between saves, as the housekeeping thread sees it.
void BM_SaveChanges(benchmark::State& state) {
    Journal journal(static_cast<int>(state.range(0)));
    auto f = journal.files.get("0:http://host.example/downloads/file7.bin");
    const uint64_t before = DWFileSize(journal.store.getPath());
    int64_t step = 0;
    for (auto _ : state) {
        f->setInt64(DWFileAttributes::S_TOTALRECV, ++step * 16384);
        f->setInt64(DWFileAttributes::S_PROGRESS, step % 100);
        journal.store.saveChanges();
    }
    state.counters["bytes_per_change"] =
        static_cast<double>(DWFileSize(journal.store.getPath()) - before) /
        static_cast<double>(step);
}

void BM_SaveFull(benchmark::State& state) {
    Journal journal(static_cast<int>(state.range(0)));
    for (auto _ : state) journal.store.saveFull();
    state.counters["file_bytes"] = static_cast<double>(DWFileSize(journal.store.getPath()));
}

void BM_Import(benchmark::State& state) {
    Journal journal(static_cast<int>(state.range(0)));
    for (auto _ : state) journal.store.jsonImport();
}

BENCHMARK(BM_SaveChanges)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveFull)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
