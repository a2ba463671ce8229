// The engine's announcements and searches over 10,000 records, with the CLI_CN_INVALID_MSG
// channel off and on in the same run: with it off no CLI_CN_MSG log text is built, so
// the ratio on/off is what that channel costs a pass that announces and searches every file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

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

constexpr int S_RECORDS = 10000;

// Every line is formatted and dropped, as a log writer that keeps up would cost at least.
class DiscardWriter : public DWLog::Writer {
public:
    DiscardWriter() : Writer("bench-discard") {}
    void output(const std::string& line) override { benchmark::DoNotOptimize(line.size()); }
};

// Members are built in the order they are declared at the bottom, not the order of the initializer
// list: folder first, then config, which global, shared and factory point to. Moving a declaration
// would hand out a reference to an object not yet built.
struct World {
    // The comma expression in shared's argument creates the folder first and then yields its name,
    // so the directory is there before CLISharedData is given it. The process id in the name keeps
    // two runs at once apart.
    World()
        : folder("/tmp/dm-messages-bench-" + std::to_string(getpid())),
          config("", false),
          global(config),
          shared((DWDirCreateRecursive(folder), folder), "data.dat", &config),
          factory(&global, &config, DWClock()) {
        global.setString(CLIGlobalData::installPath, "/tmp/bench/Release/app");
        global.setBool(CLIGlobalData::connectedToCn, true);
        global.setBool(CLIGlobalData::eulaAccepted, true);
        files.setClientData(&config, &shared, &global);
        for (int i = 0; i < S_RECORDS; ++i) {
            auto r = boost::shared_ptr<CLIFileAttributes>(
                new CLIFileAttributes(&global, &config, &shared, nullptr));
            const std::string version = "v" + std::to_string(i);
            r->setString(DWFileAttributes::S_URL, "http://127.0.0.1/" + version + ".bin?sig=x");
            r->setInt64(DWFileAttributes::S_CID, 0);
            r->setBool(DWFileAttributes::S_NEW_DOWNLOAD_MECHANISM, true);
            r->setBool(DWFileAttributes::S_GOT_SETTINGS, true);
            r->setString(DWFileAttributes::S_STATUS, DWFileState::S_COMPLETE.toString());
            r->setString(DWFileAttributes::S_INTEGRITY_SIGNATURE, std::string(64, 's'));
            r->setString(DWFileAttributes::S_INTEGRITY_VERSION, version);
            r->setString(DWFileAttributes::S_INTEGRITY_MASTER_VERSION, "m" + std::to_string(i));
            r->setInt64(DWFileAttributes::S_SIZE, 1 << 20);
            r->setInt64(DWFileAttributes::S_TRANS_ID, i);
            // Records are held in this vector only and not added to files, so a pass walks them
            // directly and pays for no collection lookup.
            records.push_back(r);
        }
    }
    std::string folder;
    CLIConfig config;
    CLIGlobalData global;
    CLISharedData shared;
    CLIDefaultObjectFactory factory;
    CLIFileCollection files;
    std::vector<boost::shared_ptr<CLIFileAttributes>> records;
};

// steady_clock never steps back, so a change of the system time during a pass cannot distort the
// figure.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One pass: every record announced (READD, so each is sent again) and searched for; the
// queue emptied outside the measurement.
double pass(World& world, CLIDownloadManager& manager, CLIDownloadManagerTestPeer& peer) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& record : world.records) {
        // With 10,000 records a pass makes 20,000 calls, one announcement and one search each, and
        // the time covers both together.
        peer.announce(CLIDownloadManager::AddReason::READD, 1, -1, record);
        manager.sendSearch(4, "", false, record);
    }
    const double seconds = secondsSince(start);
    std::string text;
    // Popping goes on until the queue reports empty, so the next pass does not start on top of
    // this one's messages.
    while (world.shared.queuePopFront(CLISharedData::S_ONLINE_MANAGER_QUEUE, text)) {
    }
    return seconds;
}

void BM_AnnounceAndSearch10000(benchmark::State& state) {
    World world;
    CLIDownloadManager manager(&world.shared, &world.global, nullptr, &world.config, &world.files,
                               nullptr, nullptr, nullptr, nullptr, world.factory);
    // Declared after the manager it is built on, so it is destroyed before it.
    CLIDownloadManagerTestPeer peer(manager);
    // The benchmark library may call this function more than once; the static makes the writer
    // register once per process.
    static bool registered = DWLog::registerWriter(new DiscardWriter());
    (void)registered;
    double off = 0;
    double on = 0;
    for (auto _ : state) {
        // Both passes run in every iteration, quiet first, so a slow spell of the machine tends to
        // hit both sides of the ratio.
        DWLog::s_channelConfig.setFilterFromString("*,WARN+");
        const double quiet = pass(world, manager, peer);
        DWLog::s_channelConfig.setFilterFromString("*,WARN+;CLI_CN_INVALID_MSG,INFO+");
        const double logged = pass(world, manager, peer);
        off += quiet;
        on += logged;
        // Only the quiet pass becomes the benchmark's own time; the logged one shows up just in
        // the counters.
        state.SetIterationTime(quiet);
    }
    // The filter is static and would outlive this function, so the last setting is replaced here.
    DWLog::s_channelConfig.setFilterFromString("");
    const double runs = static_cast<double>(state.iterations());
    // The sums are in seconds: 0.5 s over 5 iterations is 0.5 * 1e3 / 5 = 100 ms per pass.
    state.counters["off_ms"] = off * 1e3 / runs;
    state.counters["on_ms"] = on * 1e3 / runs;
    state.counters["ratio_on_to_off"] = on / off;
}
BENCHMARK(BM_AnnounceAndSearch10000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    DWInit("zorvan");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    DWShutdown();
    return 0;
}
