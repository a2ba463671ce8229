// Block numbers and bytes of a Vevedu peer reach the per-file download's FEC decoder: whatever
// they are, the hand-off ends without a crash, the record values stay within the file, and the
// file asks to complete only when every byte on disk is the original's.
//
// Input: the first two bytes pick the file size (1 to 6,000); then per step a kind byte: even
// hands on the encoder's next block of the decoder's chunk, odd a made-up block (its number,
// length and bytes from the input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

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
#include "DWData.h"
#include "DWFileState.h"
#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "DWLog.h"
#include "FECController.h"
#include "FuzzInput.h"

namespace {

using FA = DWFileAttributes;
constexpr uint32_t S_BLOCK = 256;
constexpr uint32_t S_CHUNK = 2048;
constexpr int64_t S_HASH_BLOCK = 1024;

class MemoryFile : public FECDataSource {
public:
    explicit MemoryFile(std::string content) : bytes(std::move(content)) {}
    bool isOpen() const override { return true; }
    int32_t write(int64_t, const void*, int32_t) override { abort(); }
    int32_t read(int64_t offset, void* buffer, int32_t length) override {
        return static_cast<int32_t>(bytes.copy(static_cast<char*>(buffer), length, offset));
    }
    std::string bytes;
};

struct World {
    World() {
        DWLog::s_channelConfig.setFilterFromString("*,FATAL+");
        std::string made = "/tmp/file-fec-fuzz-XXXXXX";
        if (!mkdtemp(made.data())) abort();
        dir = made;
        config.importFile("VeveduFecChunkSize=2048\nVeveduFecBlockSize=256\nVeveduFecRatio=30\n",
                          false);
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

    CLIConfig config{"", false};
    CLIGlobalData global{config};
    std::string dir;
    std::unique_ptr<CLISharedData> shared;
    CLIEngineTestFakes::CLITestObjectFactory factory{&global, &config, DWClock()};
    std::unique_ptr<CLIDownloadManager> manager;
};

bool tryCompletePosted(CLISharedData& shared) {
    bool posted = false;
    std::string text;
    while (shared.queuePopFront(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, text)) {
        DWData message;
        if (message.deserialize(text) && message.getStartLine() == "TRY_COMPLETE") posted = true;
    }
    return posted;
}

void run(World& w, FuzzInput& in) {
    const int64_t size = 1 + in.take<uint16_t>() % 6000;
    std::string original(static_cast<size_t>(size), '\0');
    for (int64_t i = 0; i < size; ++i) original[i] = static_cast<char>((i * 131 + 7) % 256);

    auto record = boost::shared_ptr<CLIFileAttributes>(
        new CLIFileAttributes(&w.global, &w.config, w.shared.get(), nullptr));
    record->setString(FA::S_URL, "http://fuzz.test/f");
    record->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
    record->setInt64(FA::S_SIZE, size);
    record->setInt64(FA::S_HASH_BLOCK_SIZE, S_HASH_BLOCK);
    record->setString(FA::S_INTEGRITY_HASH_ALGORITHM, "SHA1");
    record->setString(FA::S_STATUS, DWFileState::S_DOWNLOADING.getName());
    const std::string path = w.dir + "/f.bin";
    record->setString(FA::S_PATH, path);
    auto file = std::make_unique<CLIDownloadManager::File>(&w.config, w.shared.get(), &w.global,
                                                           w.manager.get(), record);
    auto handle = boost::make_shared<CLIFileHandle>();
    if (!handle->openForDownload(path, "wb+")) abort();
    file->setFileHandle(handle);
    const DWHashAlgorithm* sha1 = &DWSha1HashAlgorithm::instance();
    CLIIntegrityChecker& checker = *file->getIntegrityChecker();
    if (!checker.establishSize(size, S_HASH_BLOCK, sha1)) abort();
    for (int64_t at = 0, i = 0; at < size; at += S_HASH_BLOCK, ++i) {
        std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(sha1));
        const std::string digest =
            hasher->computeHash(original.data() + at, std::min(S_HASH_BLOCK, size - at));
        checker.setIntegrityData(static_cast<uint32_t>(i), digest, 0);
    }
    file->createContigutron();
    file->_addVeveduSource(1, "g(lan:udp:10.0.0.2:4000)", true, nullptr);
    const FECDecoder* decoder = file->getFecDecoder();
    if (!decoder) abort();

    MemoryFile source(original);
    auto made = std::make_unique<FECEncoder>(S_CHUNK, 30, size, S_BLOCK, &source);
    FECEncoder& encoder = *made;
    std::vector<uint8_t> payload;
    bool completed = false;
    while (!in.done()) {
        const uint8_t kind = in.take<uint8_t>();
        uint32_t block = 0;
        if (kind % 2 == 0) {
            uint32_t chunk = 0;
            payload.assign(S_BLOCK, 0);
            if (decoder->allChunksDone()) continue;
            if (encoder.getCurrentChunkIndex() != decoder->getCurrentChunkIndex())
                encoder.gotoChunk(decoder->getCurrentChunkIndex());
            if (!encoder.getBlock(chunk, payload.data(), block)) {
                encoder.gotoChunk(decoder->getCurrentChunkIndex());
                continue;
            }
            if (chunk != decoder->getCurrentChunkIndex()) continue;
        } else {
            block = in.take<uint32_t>();
            if (kind & 2) block %= 24;
            const size_t length = (kind & 4) ? S_BLOCK : in.take<uint16_t>() % (2 * S_BLOCK + 1);
            payload.assign(length, 0);
            for (auto& b : payload) b = in.take<uint8_t>();
        }
        file->sendBlockToFecDecoder(block, payload.data(), payload.size(), "seeder");
        completed = tryCompletePosted(*w.shared) || completed;
        for (const auto* key : {&FA::S_PROGRESS, &FA::S_VERIFIED_BYTES, &FA::S_SERVABLE_PROGRESS})
            if (record->calc64(*key) < 0 || record->calc64(*key) > size) abort();
        if (record->calc64(FA::S_SERVABLE_PROGRESS) > record->calc64(FA::S_VERIFIED_BYTES)) abort();
    }
    if (completed) {
        std::string onDisk(static_cast<size_t>(size), '\0');
        if (handle->read(CLIFileHandle::DOWNLOAD_SIDE, 0, onDisk.data(),
                         static_cast<int32_t>(size)) != size ||
            onDisk != original)
            abort();
    }
    // The encoder logs as it goes, while the file's logger is in the codec's slot.
    made.reset();
    file.reset();
    // What the file told the other threads is dropped, so that runs do not pile it up.
    tryCompletePosted(*w.shared);
    std::string text;
    for (const auto* queue :
         {&CLISharedData::S_ONLINE_MANAGER_QUEUE, &CLISharedData::S_BRAIN_QUEUE,
          &CLISharedData::S_GUI_MANAGER_QUEUE, &CLISharedData::S_LOCALHOST_MANAGER_QUEUE})
        while (w.shared->queuePopFront(*queue, text)) {
        }
    while (w.global.onlineOnlyCommandListSize() > 0) w.global.onlineOnlyCommandListPopFront();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    FuzzInput in{data, size};
    run(world, in);
    return 0;
}
