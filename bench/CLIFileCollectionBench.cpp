// The file collection at the size of a busy client: adding and looking up records among 10,000,
// the API-style export of every record, and the state-file save of the whole collection.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DWPersistentData.h"

namespace {

constexpr int S_FILES = 10000;

std::string urlOf(int i) {
    return "http://cdn" + std::to_string(i % 17) + ".example/path/to/file" + std::to_string(i) +
           ".bin?token=abc";
}

struct Client {
    Client() : config("", false), global(config), shared("/tmp", "data.dat", &config) {
        global.getData()->setInt64("proxyPort", 9421);
        files.setClientData(&config, &shared, &global);
    }
    void fill(int count) {
        for (int i = 0; i < count; ++i) files.addFile("", urlOf(i), i % 50, 0, false, false, 0);
    }
    CLIConfig config;
    CLIGlobalData global;
    CLISharedData shared;
    CLIFileCollection files;
};

// Reported per call: each iteration adds S_FILES new records to an empty collection.
void BM_AddFile(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto client = std::make_unique<Client>();
        state.ResumeTiming();
        client->fill(S_FILES);
        state.PauseTiming();
        client.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * S_FILES);
}
BENCHMARK(BM_AddFile)->Unit(benchmark::kMillisecond);

void BM_GetFile(benchmark::State& state) {
    Client client;
    client.fill(S_FILES);
    std::vector<std::string> keys;
    for (int i = 0; i < S_FILES; ++i)
        keys.push_back(DWFileAttributes::makeFileKey(i % 50, urlOf(i)));
    size_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.files.getFile(keys[n]));
        n = (n + 1) % keys.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetFile);

// Every record's exported members, as a state report of all files builds them.
void BM_ExportAll(benchmark::State& state) {
    Client client;
    client.fill(S_FILES);
    for (auto _ : state) {
        for (const std::string& key : client.files.getKeys()) {
            DWJsonObject out;
            client.files.getFile(key)->exportToJson({}, &out, true);
            benchmark::DoNotOptimize(out.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * S_FILES);
}
BENCHMARK(BM_ExportAll)->Unit(benchmark::kMillisecond);

// A full rewrite of a state file that holds the collection under "files".
void BM_StateFileSaveFull(benchmark::State& state) {
    Client client;
    client.fill(S_FILES);
    char dir[] = "/tmp/fcbenchXXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no temp folder");
        return;
    }
    const std::string path = std::string(dir) + "/tov_state.json";
    DWPersistentData store({{"files", &client.files}}, path);
    for (auto _ : state) benchmark::DoNotOptimize(store.saveFull());
    unlink(path.c_str());
    rmdir(dir);
    state.SetItemsProcessed(state.iterations() * S_FILES);
}
BENCHMARK(BM_StateFileSaveFull)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
