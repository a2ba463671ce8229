// The FEC coder of a per-file download and the hand-off of its blocks: a seeding file object and
// a downloading one in one process, each with its real coder, the blocks passed as a Vevedu
// source passes them (only those of the chunk the decoder is on).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadManager_File.h"
#include "CLIEngineTestFakes.h"
#include "CLIFecLogger.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLIManagerFixture.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWHashAlgorithm.h"
#include "FECController.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
using File = CLIDownloadManager::File;
using CLIEngineTestFakes::CLITestObjectFactory;
using CLIEngineTestFakes::FakeMegaPort;

class FecFile : public File {
public:
    using File::_pauseDueToNumHashFailures;
    using File::File;
};

constexpr int64_t S_SIZE = 250000;
constexpr int64_t S_HASH_BLOCK = 65536;
constexpr size_t S_BLOCK = 1024;
const std::string S_PEER = "g(lan:udp:10.0.0.2:4000)";
// Two seeders in turn: a failed hash block is then no single seeder's, and neither is refused.
const std::vector<std::string> S_TWO_SEEDERS = {S_PEER, "h(lan:udp:10.0.0.3:4000)"};

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

std::string sha1sum(const std::string& path) {
    const std::string out = DWTest::runAndCapture({"sha1sum", path});
    return out.substr(0, out.find(' '));
}

// The raw SHA-1 of each hash block of the file, by openssl.
std::vector<std::string> hashBlockDigests(const std::string& dir, const std::string& bytes) {
    std::vector<std::string> digests;
    for (size_t at = 0; at < bytes.size(); at += S_HASH_BLOCK) {
        const std::string piece = dir + "/piece" + std::to_string(at);
        DWTest::writeFile(piece, bytes.substr(at, S_HASH_BLOCK));
        const std::string out = DWTest::runAndCapture({"openssl", "dgst", "-sha1", "-r", piece});
        std::string raw;
        for (size_t i = 0; i < 40 && i + 2 <= out.size(); i += 2)
            raw += static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16));
        digests.push_back(raw);
    }
    return digests;
}

class FileFecTest : public CLIManagerFixture<CLITestObjectFactory> {
protected:
    FileFecTest() : CLIManagerFixture(DWManualClock().now()) {}
    void SetUp() override {
        DWTestLog::captureAll("*,INFO+");
        dir = DWTest::makeTempDir("fec");
        content.resize(S_SIZE);
        std::mt19937_64 random(250000);
        for (char& c : content) c = static_cast<char>(random());
        DWTest::writeFile(dir + "/source.bin", content);
        makeManager({.files = false});
        peer->setMegaPort(std::make_unique<FakeMegaPort>());
    }
    void TearDown() override {
        seeder.reset();
        downloader.reset();
        manager.reset();
        CLIFecLogger::restoreBuiltIn();
    }
    boost::shared_ptr<CLIFileAttributes> newRecord(const std::string& name,
                                                   const DWFileState& state) {
        auto record = boost::shared_ptr<CLIFileAttributes>(
            new CLIFileAttributes(&global, &config, &shared, nullptr));
        record->setString(FA::S_URL, "http://127.0.0.1/" + name);
        record->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
        record->setInt64(FA::S_SIZE, S_SIZE);
        record->setInt64(FA::S_HASH_BLOCK_SIZE, S_HASH_BLOCK);
        record->setString(FA::S_INTEGRITY_HASH_ALGORITHM, "SHA1");
        record->setString(FA::S_STATUS, state.toString());
        return record;
    }
    // The complete source file, seeding through an encoder.
    void makeSeeder() {
        seederRecord = newRecord("seed.bin", DWFileState::S_COMPLETE);
        seederRecord->setString(FA::S_PATH, dir + "/source.bin");
        seeder = std::make_unique<File>(&config, &shared, &global, manager.get(), seederRecord);
        auto handle = boost::make_shared<CLIFileHandle>();
        ASSERT_TRUE(handle->openForDownload(dir + "/source.bin", "rb"));
        seeder->setFileHandle(handle);
        seeder->_addVeveduSource(1, S_PEER, false, nullptr);
        ASSERT_NE(nullptr, seeder->getFecEncoder());
    }
    // An empty download of the same content with its hash blocks' digests, through a decoder.
    void makeDownloader() {
        record = newRecord("f.bin", DWFileState::S_DOWNLOADING);
        record->setString(FA::S_PATH, dir + "/f.bin");
        downloader = std::make_unique<FecFile>(&config, &shared, &global, manager.get(), record);
        auto handle = boost::make_shared<CLIFileHandle>();
        ASSERT_TRUE(handle->openForDownload(dir + "/f.bin", "wb+"));
        downloader->setFileHandle(handle);
        CLIIntegrityChecker& checker = *downloader->getIntegrityChecker();
        ASSERT_TRUE(checker.establishSize(S_SIZE, S_HASH_BLOCK, &DWSha1HashAlgorithm::instance()));
        const std::vector<std::string> digests = hashBlockDigests(dir, content);
        ASSERT_EQ(4u, digests.size());
        for (uint32_t i = 0; i < digests.size(); ++i)
            ASSERT_TRUE(checker.setIntegrityData(i, digests[i], 0));
        downloader->createContigutron();
        downloader->_addVeveduSource(2, S_PEER, true, nullptr);
        ASSERT_NE(nullptr, downloader->getFecDecoder());
    }
    struct Values {
        int64_t progress, verified, servable, unique;
        size_t tryCompletes;
        bool operator==(const Values&) const = default;
    };
    Values values() {
        std::string text;
        while (shared.queuePopFront(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, text)) {
            DWData message;
            if (message.deserialize(text) && message.getStartLine() == "TRY_COMPLETE")
                ++tryCompletes;
        }
        return {record->calc64(FA::S_PROGRESS), record->calc64(FA::S_VERIFIED_BYTES),
                record->calc64(FA::S_SERVABLE_PROGRESS), record->calc64(FA::S_UNIQUERECV),
                tryCompletes};
    }
    // The encoder's blocks, the dropped ones and those of other chunks than the decoder's left
    // out; when the encoder has gone past the decoder's chunk it goes back to it, as a peer
    // asks. Each change of the record values is noted. With flip the decoder's first block is a
    // data block of chunk 0 with its byte 7 turned (the repair blocks before it are lost), sent
    // by the first of the seeders; the others take turns.
    std::vector<Values> transfer(double dropRate, bool flip = false,
                                 const std::vector<std::string>& seeders = {S_PEER}) {
        std::vector<Values> changes;
        std::srand(61);  // the encoder's send order
        std::mt19937 random(61);
        std::bernoulli_distribution drop(dropRate);
        std::vector<uint8_t> block(S_BLOCK);
        uint32_t blockNumber = 0, chunkNumber = 0;
        Values last = values();
        bool flipped = false;
        const FECDecoder* decoder = downloader->getFecDecoder();
        for (int sent = 0; sent < 20000 && !decoder->allChunksDone(); ++sent) {
            if (!seeder->getBlockFromFecEncoder(blockNumber, chunkNumber, block.data(),
                                                block.size()) ||
                chunkNumber > decoder->getCurrentChunkIndex()) {
                seeder->getFecEncoder()->gotoChunk(decoder->getCurrentChunkIndex());
                continue;
            }
            if (chunkNumber != decoder->getCurrentChunkIndex() || drop(random)) continue;
            std::string from = seeders[static_cast<size_t>(sent) % seeders.size()];
            if (flip && !flipped) {
                if (blockNumber >= 100) continue;
                block[7] ^= 0x20;
                flipped = true;
                from = seeders[0];
            }
            const bool done =
                downloader->sendBlockToFecDecoder(blockNumber, block.data(), block.size(), from);
            const Values now = values();
            if (!(now == last)) changes.push_back(now);
            last = now;
            EXPECT_EQ(done, decoder->allChunksDone());
        }
        return changes;
    }

    std::string dir;
    std::string content;
    boost::shared_ptr<CLIFileAttributes> seederRecord;
    boost::shared_ptr<CLIFileAttributes> record;
    std::unique_ptr<File> seeder;
    std::unique_ptr<FecFile> downloader;
    size_t tryCompletes = 0;
};

// Decoded chunks move "progress" by whole chunks, but only proved hash blocks count as verified
// and servable; the file asks to complete once the last of them is proved.
TEST_F(FileFecTest, DecodedChunksCountOnlyAsTheirHashBlocksVerify) {
    makeSeeder();
    makeDownloader();
    const std::vector<Values> changes = transfer(0.1);
    const std::vector<Values> expected = {
        {102400, 65536, 65536, 0, 0},
        {204800, 196608, 196608, 0, 0},
        {S_SIZE, S_SIZE, S_SIZE, S_SIZE, 1},
    };
    EXPECT_EQ(expected.size(), changes.size());
    for (size_t i = 0; i < std::min(expected.size(), changes.size()); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].progress, changes[i].progress);
        EXPECT_EQ(expected[i].verified, changes[i].verified);
        EXPECT_EQ(expected[i].servable, changes[i].servable);
        EXPECT_EQ(expected[i].unique, changes[i].unique);
        EXPECT_EQ(expected[i].tryCompletes, changes[i].tryCompletes);
    }
    downloader->getFileHandle()->flushToDisk();
    EXPECT_EQ(sha1sum(dir + "/source.bin"), sha1sum(dir + "/f.bin"));
    EXPECT_EQ(0, record->calc64(FA::S_FAILED_BYTES));
    // Every decoded byte came from a peer and counts as such.
    EXPECT_EQ(S_SIZE, record->calc64(FA::S_TOTALRECV));
    EXPECT_EQ(S_SIZE, record->calc64(FA::S_PEERRECV));
}

// A peer's altered byte fails its hash block: counted as failed bytes, the block goes back to
// undownloaded, and the file never asks to complete, although the decoder finished.
TEST_F(FileFecTest, AnAlteredBlockFailsItsHashBlockAndTheFileDoesNotComplete) {
    makeSeeder();
    makeDownloader();
    transfer(0.0, true, S_TWO_SEEDERS);
    EXPECT_TRUE(downloader->getFecDecoder()->allChunksDone());
    const Values end = values();
    EXPECT_EQ(0u, end.tryCompletes);
    EXPECT_EQ(S_SIZE, end.progress);
    // The turned byte may spread into blocks rebuilt from it, within chunk 0's hash blocks.
    CLIIntegrityChecker& checker = *downloader->getIntegrityChecker();
    const int32_t bad = checker.getNumBadBlocks(S_SIZE);
    EXPECT_LE(1, bad);
    EXPECT_GE(2, bad);
    EXPECT_EQ(bad * S_HASH_BLOCK, record->calc64(FA::S_FAILED_BYTES));
    EXPECT_EQ(S_SIZE - bad * S_HASH_BLOCK, end.verified);
    EXPECT_FALSE(checker.isVerified(0) && checker.isVerified(1));
    EXPECT_TRUE(checker.isVerified(2) && checker.isVerified(3));
    EXPECT_EQ(checker.getVerifiedRangeLength(), end.servable);
    EXPECT_GE(S_HASH_BLOCK, end.servable);
    EXPECT_LE(1u, DWTestLog::countLogged("Partial file hash mismatch"));
}

// A seeder whose symbols alone rebuilt a failed hash block is charged and refused as a peer that
// wrote the block's bytes would be: its symbols are taken no more, and the failure, being a
// peer's, neither counts towards the pause nor falls on the origin.
TEST_F(FileFecTest, TheSoleSeederOfAFailedHashBlockIsChargedAndItsSymbolsRefused) {
    config.importFile("MaxHashFailuresBeforePause=1\n", false);
    makeSeeder();
    makeDownloader();
    transfer(0.0, true);
    const FECDecoder* decoder = downloader->getFecDecoder();
    EXPECT_FALSE(decoder->allChunksDone());
    EXPECT_EQ(1u, decoder->getCurrentChunkIndex());
    const auto& charges = record->getPeerCharges();
    ASSERT_EQ(1u, charges.charged.count(S_PEER));
    EXPECT_LE(1, charges.charged.at(S_PEER));
    EXPECT_TRUE(charges.refused.count(S_PEER));
    EXPECT_EQ(1u, DWTestLog::countLogged("Closing peer '" + S_PEER + "'"));
    EXPECT_FALSE(downloader->_pauseDueToNumHashFailures());
    std::vector<uint8_t> block(S_BLOCK);
    uint32_t blockNumber = 0, chunkNumber = 0;
    seeder->getFecEncoder()->gotoChunk(1);
    ASSERT_TRUE(
        seeder->getBlockFromFecEncoder(blockNumber, chunkNumber, block.data(), block.size()));
    EXPECT_FALSE(
        downloader->sendBlockToFecDecoder(blockNumber, block.data(), block.size(), S_PEER));
    EXPECT_EQ(0, decoder->getCurrentChunk()->getNumBlocks());
    downloader->_addVeveduSource(3, S_PEER, true, nullptr);
    EXPECT_EQ(1u, DWTestLog::countLogged("Not taking Vevedu seeder '" + S_PEER + "'"));
}

// Where several seeders fed a failed hash block, none is charged for it alone: the download goes
// on with all of them, and the failure is still no origin's.
TEST_F(FileFecTest, SeedersSharingAFailedHashBlockLoseTrustButStay) {
    config.importFile("MaxHashFailuresBeforePause=1\n", false);
    makeSeeder();
    makeDownloader();
    transfer(0.0, true, S_TWO_SEEDERS);
    EXPECT_TRUE(downloader->getFecDecoder()->allChunksDone());
    EXPECT_TRUE(record->getPeerCharges().charged.empty());
    EXPECT_EQ(0u, DWTestLog::countLogged("Closing peer '"));
    EXPECT_LE(1u, DWTestLog::countLogged("' was rebuilt from the symbols of several seeders; "
                                         "each is trusted less."));
    EXPECT_LE(1, downloader->getIntegrityChecker()->getNumBadBlocks(S_SIZE));
    EXPECT_FALSE(downloader->_pauseDueToNumHashFailures());
}

// A resumed download's decoder starts again at chunk 0: the bytes of a hash block an earlier run
// proved are kept, so a peer's altered chunk cannot change what already counts as verified.
TEST_F(FileFecTest, ProvedHashBlocksKeepTheirBytesWhenTheDecoderStartsOver) {
    makeSeeder();
    makeDownloader();
    CLIFileHandle& handle = *downloader->getFileHandle();
    ASSERT_EQ(S_HASH_BLOCK, handle.write(content.data(), 0, S_HASH_BLOCK));
    downloader->onHashBlockDownloaded(0, true);
    downloader->_tryCompleteIfDone();
    CLIIntegrityChecker& checker = *downloader->getIntegrityChecker();
    ASSERT_TRUE(checker.isVerified(0));
    // The altered byte is at offset 7, inside the proved hash block.
    transfer(0.0, true, S_TWO_SEEDERS);
    ASSERT_TRUE(downloader->getFecDecoder()->allChunksDone());
    handle.flushToDisk();
    const std::string onDisk = DWTest::readFile(dir + "/f.bin").substr(0, S_HASH_BLOCK);
    EXPECT_TRUE(onDisk == content.substr(0, S_HASH_BLOCK)) << "proved bytes were rewritten";
    EXPECT_TRUE(checker.isVerified(0));
    // The proved hash block's bytes were not written again: not received again either.
    EXPECT_EQ(S_SIZE - S_HASH_BLOCK, record->calc64(FA::S_PEERRECV));
    EXPECT_EQ(S_SIZE - S_HASH_BLOCK, record->calc64(FA::S_TOTALRECV));
}

TEST_F(FileFecTest, HandOffsWithoutTheirCoderAndBlocksThatDecodeNothingChangeNothing) {
    makeSeeder();
    makeDownloader();
    LDPCLogger* const installed = LDPCLogger::getLogger();
    const FECDecoder* const decoder = downloader->getFecDecoder();
    // A second source, of either direction, uses the coder there.
    downloader->_addVeveduSource(3, S_PEER, true, nullptr);
    downloader->_addVeveduSource(4, S_PEER, false, nullptr);
    EXPECT_EQ(decoder, downloader->getFecDecoder());
    EXPECT_EQ(nullptr, downloader->getFecEncoder());
    EXPECT_EQ(installed, LDPCLogger::getLogger());

    std::vector<uint8_t> block(S_BLOCK, 'b');
    uint32_t blockNumber = 7, chunkNumber = 7;
    EXPECT_FALSE(
        downloader->getBlockFromFecEncoder(blockNumber, chunkNumber, block.data(), block.size()));
    EXPECT_EQ(0u, blockNumber + chunkNumber);
    EXPECT_FALSE(seeder->sendBlockToFecDecoder(0, block.data(), block.size(), S_PEER));
    EXPECT_FALSE(seeder->getBlockFromFecEncoder(blockNumber, chunkNumber, block.data(), 1023));

    const Values before = values();
    EXPECT_FALSE(downloader->sendBlockToFecDecoder(0, block.data(), block.size(), S_PEER));
    EXPECT_FALSE(downloader->sendBlockToFecDecoder(130, block.data(), block.size(), S_PEER));
    EXPECT_FALSE(downloader->sendBlockToFecDecoder(1, block.data(), 100, S_PEER));
    EXPECT_TRUE(before == values());

    // The encoder runs dry after the last block of its last chunk.
    int blocks = 0;
    while (seeder->getBlockFromFecEncoder(blockNumber, chunkNumber, block.data(), block.size()))
        ++blocks;
    EXPECT_EQ(130 + 130 + 58, blocks);
    EXPECT_FALSE(
        seeder->getBlockFromFecEncoder(blockNumber, chunkNumber, block.data(), block.size()));
}

TEST_F(FileFecTest, SettingsTheCodecCannotTakeMakeNoCoder) {
    struct {
        const char* settings;
        int64_t size;
    } cases[] = {
        {"VeveduFecBlockSize=0\n", S_SIZE},       {"VeveduFecChunkSize=512\n", S_SIZE},
        {"VeveduFecChunkSize=-102400\n", S_SIZE}, {"VeveduFecChunkSize=4294967296\n", S_SIZE},
        {"VeveduFecRatio=100000000\n", S_SIZE},   {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        config.importFile(c.settings, false);
        auto made = newRecord("s.bin", DWFileState::S_DOWNLOADING);
        made->setInt64(FA::S_SIZE, c.size);
        File file(&config, &shared, &global, manager.get(), made);
        DWTestLog::clearCaptured();
        file._addVeveduSource(5, S_PEER, true, nullptr);
        EXPECT_EQ(nullptr, file.getFecDecoder());
        EXPECT_EQ(1u, DWTestLog::countLogged("do not fit the FEC codec."));
        EXPECT_EQ(nullptr, dynamic_cast<CLIFecLogger*>(LDPCLogger::getLogger()));
    }
}

// Whichever file goes, the codec gets its own logger back (and the installed one is freed).
TEST_F(FileFecTest, DestroyingAFileRestoresTheBuiltInLogger) {
    makeSeeder();
    LDPCLogger* const first = LDPCLogger::getLogger();
    ASSERT_NE(nullptr, dynamic_cast<CLIFecLogger*>(first));
    makeDownloader();
    ASSERT_NE(nullptr, dynamic_cast<CLIFecLogger*>(LDPCLogger::getLogger()));
    seeder.reset();
    EXPECT_EQ(nullptr, dynamic_cast<CLIFecLogger*>(LDPCLogger::getLogger()));
    downloader.reset();
    EXPECT_EQ(nullptr, dynamic_cast<CLIFecLogger*>(LDPCLogger::getLogger()));
}

}  // namespace
