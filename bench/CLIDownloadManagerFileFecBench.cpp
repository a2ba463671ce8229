// A Vevedu transfer inside one process: a 100 MiB file rebuilt through two per-file downloads,
// the seeding one's FEC encoder handing every block to the downloading one's decoder, which
// writes each decoded chunk and has its 256 KiB hash blocks proved (encode, hand-off, decode,
// write, verify). Beside it, in the same iteration, sha1sum reads the same file once. Figures:
// MiB/s of each and the ratio (above 1: faster than sha1sum). Files in /tmp, in the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadManager_File.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLISharedData.h"
#include "DWFileState.h"
#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "DWLog.h"
#include "FECController.h"

namespace {

using FA = DWFileAttributes;
using Clock = std::chrono::steady_clock;
using File = CLIDownloadManager::File;
constexpr int64_t S_SIZE = int64_t(100) << 20;
constexpr int64_t S_HASH_BLOCK = 262144;
constexpr size_t S_BLOCK = 1024;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct World {
    World() {
        DWLog::s_channelConfig.setFilterFromString("*,ERROR+");
        char name[] = "/tmp/skyloom-filefec-XXXXXX";
        dir = mkdtemp(name) ? name : "/tmp";
        content.resize(static_cast<size_t>(S_SIZE));
        uint32_t x = 61;
        for (char& c : content) {
            x = x * 1664525 + 1013904223;
            c = static_cast<char>(x >> 24);
        }
        FILE* f = fopen((dir + "/source.bin").c_str(), "wb");
        if (f) {
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
        const DWHashAlgorithm* sha1 = &DWSha1HashAlgorithm::instance();
        for (int64_t at = 0; at < S_SIZE; at += S_HASH_BLOCK) {
            std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(sha1));
            digests.push_back(hasher->computeHash(content.data() + at, S_HASH_BLOCK));
        }
        shared = std::make_unique<CLISharedData>(dir, "data.dat", &config);
        manager =
            std::make_unique<CLIDownloadManager>(shared.get(), &global, nullptr, &config, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, factory);
        CLIDownloadManagerTestPeer(*manager).setMegaPort(
            std::make_unique<CLIEngineTestFakes::FakeMegaPort>());
    }
    ~World() {
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    boost::shared_ptr<CLIFileAttributes> record(const std::string& name, const DWFileState& state,
                                                const std::string& path) {
        auto made = boost::shared_ptr<CLIFileAttributes>(
            new CLIFileAttributes(&global, &config, shared.get(), nullptr));
        made->setString(FA::S_URL, "http://origin.test/" + name);
        made->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
        made->setInt64(FA::S_SIZE, S_SIZE);
        made->setInt64(FA::S_HASH_BLOCK_SIZE, S_HASH_BLOCK);
        made->setString(FA::S_INTEGRITY_HASH_ALGORITHM, "SHA1");
        made->setString(FA::S_STATUS, state.toString());
        made->setString(FA::S_PATH, path);
        return made;
    }
    std::unique_ptr<File> open(const boost::shared_ptr<CLIFileAttributes>& made,
                               const std::string& mode) {
        auto file = std::make_unique<File>(&config, shared.get(), &global, manager.get(), made);
        auto handle = boost::make_shared<CLIFileHandle>();
        handle->openForDownload(made->getString(FA::S_PATH), mode);
        file->setFileHandle(handle);
        return file;
    }
    void drain() {
        std::string text;
        for (const auto* queue :
             {&CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, &CLISharedData::S_ONLINE_MANAGER_QUEUE})
            while (shared->queuePopFront(*queue, text)) {
            }
        while (global.onlineOnlyCommandListSize() > 0) global.onlineOnlyCommandListPopFront();
    }

    CLIConfig config{"", false};
    CLIGlobalData global{config};
    std::string dir;
    std::string content;
    std::vector<std::string> digests;
    std::unique_ptr<CLISharedData> shared;
    CLIEngineTestFakes::CLITestObjectFactory factory{&global, &config, DWClock()};
    std::unique_ptr<CLIDownloadManager> manager;
};

// One transfer; false when the file did not come out complete and verified.
bool transfer(World& w) {
    auto seedRecord = w.record("seed.bin", DWFileState::S_COMPLETE, w.dir + "/source.bin");
    auto seeder = w.open(seedRecord, "rb");
    auto record = w.record("f.bin", DWFileState::S_DOWNLOADING, w.dir + "/f.bin");
    auto downloader = w.open(record, "wb+");
    CLIIntegrityChecker& checker = *downloader->getIntegrityChecker();
    checker.establishSize(S_SIZE, S_HASH_BLOCK, &DWSha1HashAlgorithm::instance());
    for (uint32_t i = 0; i < w.digests.size(); ++i) checker.setIntegrityData(i, w.digests[i], 0);
    downloader->createContigutron();
    seeder->_addVeveduSource(1, "g(lan:udp:10.0.0.2:4000)", false, nullptr);
    downloader->_addVeveduSource(2, "g(lan:udp:10.0.0.3:4000)", true, nullptr);
    const FECDecoder* decoder = downloader->getFecDecoder();
    if (!decoder || !seeder->getFecEncoder()) return false;

    std::vector<uint8_t> block(S_BLOCK);
    uint32_t blockNumber = 0, chunkNumber = 0;
    while (!decoder->allChunksDone() &&
           seeder->getBlockFromFecEncoder(blockNumber, chunkNumber, block.data(), block.size())) {
        // The receiver's stop for a decoded chunk moves the sender on, as a peer's would.
        if (chunkNumber < decoder->getCurrentChunkIndex())
            seeder->getFecEncoder()->startNextChunk();
        else if (downloader->sendBlockToFecDecoder(blockNumber, block.data(), block.size(),
                                                   "seeder"))
            break;
        else if (decoder->getCurrentChunkIndex() > chunkNumber)
            seeder->getFecEncoder()->startNextChunk();
    }
    const bool ok = record->calc64(FA::S_VERIFIED_BYTES) == S_SIZE;
    downloader.reset();
    seeder.reset();
    w.drain();
    return ok;
}

double toolSeconds(const std::string& path) {
    const auto start = Clock::now();
    if (system(("sha1sum '" + path + "' > /dev/null").c_str()) != 0) return 0;
    return secondsSince(start);
}

void BM_FecTransferVsSha1sum(benchmark::State& state) {
    static World world;
    double ours = 0, tool = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!transfer(world)) state.SkipWithError("the file did not verify");
        ours += secondsSince(start);
        tool += toolSeconds(world.dir + "/source.bin");
    }
    const double mib = double(S_SIZE) * double(state.iterations()) / (1 << 20);
    state.counters["MiB/s"] = mib / ours;
    state.counters["sha1sum MiB/s"] = mib / tool;
    state.counters["ratio"] = tool / ours;
}

}  // namespace

BENCHMARK(BM_FecTransferVsSha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
