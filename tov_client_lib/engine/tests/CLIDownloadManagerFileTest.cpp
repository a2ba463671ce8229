#include "CLIDownloadManager_File.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include <boost/make_shared.hpp>

#include "CLIConfig.h"
#include "CLIDownloadManager_Source.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIScheduler.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFileState.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
using File = CLIDownloadManager::File;
using CLIEngineTestFakes::CLITestObjectFactory;
const std::string S_URL = "http://127.0.0.1/f.bin";

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// Every block is new to it.
class AcceptingState : public CLIScheduler::SourceState {
public:
    using SourceState::SourceState;
    bool getRangeRequest(CLIScheduler::ByteRange&, bool, int32_t) override { return false; }
    bool getRangeRequest(BlockRangeList&) override { return false; }
    void cancelRange(const CLIScheduler::ByteRange&) override {}
    int32_t getRequestLimit() override { return -1; }
    void setHas(const uint8_t*, int32_t, int32_t) override {}

protected:
    bool _onRecvBlock(int32_t block) override { return accepted.insert(block).second; }

public:
    std::set<int32_t> accepted;
};

class TestSource : public CLIDownloadManager::Source {
public:
    using Source::Source;
    bool update(bool, bool) override { return false; }
    std::string getName() const override { return "test-source"; }
    bool isUploading() const override { return false; }
    bool isDownloading() const override { return true; }
    bool isPeer() const override { return peer; }
    void stopDownloading() override {}
    bool peer = false;
};

class DownloadFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll("*,TRACE+");
        global.setString(CLIGlobalData::installPath, "/tmp/x/Debug/app");
        manager = std::make_unique<CLIDownloadManager>(&shared, &global, nullptr, &config, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr, factory);
        record = boost::shared_ptr<CLIFileAttributes>(
            new CLIFileAttributes(&global, &config, &shared, nullptr));
        record->setString(FA::S_URL, S_URL);
        record->getData()->setBool(FA::S_NEW_DOWNLOAD_MECHANISM.getName(), true);
        dir = DWTest::makeTempDir("dmfile");
    }
    void TearDown() override {
        // The state is the test's own, not one of the file's schedulers.
        if (source) source->setSourceState(nullptr);
        source.reset();
        file.reset();
        manager.reset();
    }
    void setState(const DWFileState& state) { record->setString(FA::S_STATUS, state.toString()); }
    // A DOWNLOADING file of the size with its content and block map space open.
    void openFile(int64_t size, const std::string& path = "") {
        record->setInt64(FA::S_SIZE, size);
        record->setString(FA::S_PATH, path.empty() ? dir + "/f.bin" : path);
        setState(DWFileState::S_DOWNLOADING);
        file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
        auto handle = boost::make_shared<CLIFileHandle>();
        ASSERT_TRUE(
            handle->openForDownload(record->getString(FA::S_PATH), path.empty() ? "wb+" : "rb+"));
        file->setFileHandle(handle);
        source = std::make_unique<TestSource>(&global, file.get(), &config, 0, record);
        state = std::make_unique<AcceptingState>("test-source", size, false, 0);
        source->setSourceState(state.get());
    }
    int mapByte(int64_t at) {
        file->getFileHandle()->flushToDisk();
        const std::string out = DWTest::runAndCapture(
            {"python3", "-c", "import sys; print(open(sys.argv[1],'rb').read()[int(sys.argv[2])])",
             dir + "/f.bin", std::to_string(at)});
        return std::atoi(out.c_str());
    }

    CLIConfig config{"", false};
    CLIGlobalData global{config};
    CLISharedData shared{DWTest::makeTempDir("dmf"), "data.dat", &config};
    DWManualClock clock;
    CLITestObjectFactory factory{&global, &config, clock.clock()};
    std::unique_ptr<CLIDownloadManager> manager;
    boost::shared_ptr<CLIFileAttributes> record;
    std::string dir;
    std::unique_ptr<File> file;
    std::unique_ptr<AcceptingState> state;
    std::unique_ptr<TestSource> source;
};

TEST_F(DownloadFileTest, WritesKeepTheBlockMapAndCounters) {
    openFile(2500);
    const std::string data(1024, 'd');
    file->write(1024, 1024, data.data(), *source);
    EXPECT_EQ(1024, record->calc64(FA::S_UNIQUERECV));
    EXPECT_EQ(0x40, mapByte(2500));
    state->accepted.clear();
    file->write(1024, 1000, data.data(), *source);
    EXPECT_TRUE(state->accepted.empty());
    file->write(2048, 452, data.data(), *source);
    EXPECT_EQ((std::set<int32_t>{2}), state->accepted);
    EXPECT_EQ(1024 + 452, record->calc64(FA::S_UNIQUERECV));
    EXPECT_EQ(0x60, mapByte(2500));
    EXPECT_EQ(1024 + 1000 + 452, record->calc64(FA::S_TOTALRECV));
    EXPECT_EQ(1, record->calc64(FA::S_LAST_BYTE_COUNT));
    EXPECT_EQ(0, record->calc64(FA::S_FIRST_BYTE_COUNT));
    file->write(0, 10, data.data(), *source);
    EXPECT_EQ(1, record->calc64(FA::S_FIRST_BYTE_COUNT));
    file->getFileHandle()->closeForDownload();
}

TEST_F(DownloadFileTest, RangesOutsideTheFileAreCutOrDropped) {
    openFile(2500);
    const std::string data(600, 'e');
    file->write(2000, 600, data.data(), *source);
    EXPECT_EQ(1u, DWTestLog::countLogged("Asked to write past the end of the file [2000-2600) > "
                                         "2500 for file '" +
                                         S_URL + "', truncating length"));
    EXPECT_EQ(500, record->calc64(FA::S_TOTALRECV));
    file->write(-5, 10, data.data(), *source);
    file->write(2500, 10, data.data(), *source);
    file->write(0, -3, data.data(), *source);
    EXPECT_EQ(500, record->calc64(FA::S_TOTALRECV));
    // A peer's bytes after hash failures of a streamed file are dropped; the origin's are not.
    record->getData()->setBool(FA::S_STREAMED.getName(), true);
    record->setInt64(FA::S_FAILED_BYTES, 1024);
    source->peer = true;
    file->write(0, 100, data.data(), *source);
    EXPECT_EQ(500, record->calc64(FA::S_TOTALRECV));
    source->peer = false;
    file->write(0, 100, data.data(), *source);
    EXPECT_EQ(600, record->calc64(FA::S_TOTALRECV));
    // Not DOWNLOADING: silently nothing.
    setState(DWFileState::S_PAUSED);
    file->write(0, 100, data.data(), *source);
    EXPECT_EQ(600, record->calc64(FA::S_TOTALRECV));
    file->getFileHandle()->closeForDownload();
}

TEST_F(DownloadFileTest, AFailedWriteRecordsTheDiskErrorAndCountsNothing) {
    record->getData()->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM.getName(), true);
    openFile(4096, "/dev/full");
    const std::string data(100, 'f');
    file->write(0, 100, data.data(), *source);
    EXPECT_EQ(0, record->calc64(FA::S_PROGRESS));
    EXPECT_EQ(0, record->calc64(FA::S_UNIQUERECV));
    EXPECT_EQ(13, record->calc64(FA::S_ERROR));
    EXPECT_EQ(1, record->calc64(FA::S_SUBERROR));
    EXPECT_EQ("Disk Error.Insufficient Disk Space", record->getString(FA::S_ERRORSTRING));
    EXPECT_TRUE(file->hasPendingInsufficientDiskSpace());
    EXPECT_EQ(1u, DWTestLog::countLogged("ENOSPC"));
    file->getFileHandle()->closeForDownload();
}

TEST_F(DownloadFileTest, SpaceCheck) {
    record->setInt64(FA::S_SIZE, 0);
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    EXPECT_TRUE(file->_checkSpace());
    record->setString(FA::S_PATH, dir + "/big.bin");
    record->setInt64(FA::S_SIZE, int64_t(1) << 60);
    EXPECT_FALSE(file->_checkSpace());
    EXPECT_TRUE(file->hasPendingInsufficientDiskSpace());
    EXPECT_EQ(1u, DWTestLog::countLogged("Cannot download '" + S_URL + "' because is '" +
                                         std::to_string(int64_t(1) << 60) + "' bytes ("));
    EXPECT_EQ("Disk Error.Insufficient Disk Space", record->getString(FA::S_ERRORSTRING));
    // Already allocated to its full size: no question asked.
    DWTest::writeFile(dir + "/big.bin", std::string(100, 'x'));
    record->setInt64(FA::S_SIZE, 100);
    EXPECT_TRUE(file->_checkSpace());
}

TEST_F(DownloadFileTest, ConstructionReadsTheRecordAndSettings) {
    record->setInt64(FA::S_DELAY_HTTP, 30);
    record->setInt64(FA::S_MAXUPLOADRATE, 500);
    record->setInt64(FA::S_SIZE, 4096);
    record->setInt64(FA::S_PROGRESS, 1500);
    global.setInt64(CLIGlobalData::userSettingPeerRatio, 3);
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    EXPECT_EQ(30000000, file->getDelayHttpAlarm().interval);
    EXPECT_EQ(clock.now(), file->getDelayHttpAlarm().start);
    EXPECT_EQ(1000, file->getSendSpeedBudget());
    EXPECT_EQ(-1, file->getRecvSpeedBudget());
    EXPECT_EQ(3, file->getMaxPeerUploadRatio());
    EXPECT_TRUE(file->isPeerRatioFromUserSetting());
    EXPECT_EQ(1u, DWTestLog::countLogged("Set max peer UL/DL user ratio to 3"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Progress not a multiple of blocksize: 1500"));
    const std::string srid = record->getString(FA::S_SRID);
    ASSERT_EQ(10u, srid.size());
    EXPECT_EQ(std::string::npos, srid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"));
    file.reset();

    // The older mechanism always uses 256 KiB hash blocks.
    record->getData()->setBool(FA::S_NEW_DOWNLOAD_MECHANISM.getName(), false);
    record->setInt64(FA::S_HASH_BLOCK_SIZE, 4096);
    record->setInt64(FA::S_PROGRESS, 4096);
    DWTestLog::startCapture();
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    EXPECT_EQ(262144, record->calc64(FA::S_HASH_BLOCK_SIZE));
    EXPECT_EQ(262144, file->getHashBlockSize());
    EXPECT_EQ(0u, DWTestLog::countLogged("Progress not a multiple"));
}

TEST_F(DownloadFileTest, DestructionLeavesNoFileDownloading) {
    struct Case {
        bool connected;
        bool stopping;
        const char* state;
        const char* reason;
        size_t warnings;
    } cases[] = {{true, false, "PAUSED", "unknown", 1},
                 {true, true, "DISCONNECTED", "disconnected", 0},
                 {false, false, "DISCONNECTED", "disconnected", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state + std::string(c.stopping ? " stopping" : ""));
        global.setBool(CLIGlobalData::connectedToCn, c.connected);
        if (c.stopping) manager->stop(false);
        setState(DWFileState::S_DOWNLOADING);
        DWTestLog::startCapture();
        file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
        file.reset();
        EXPECT_EQ(c.state, record->getString(FA::S_STATUS));
        EXPECT_EQ(c.reason, record->getString(FA::S_PAUSE_REASON));
        EXPECT_EQ(c.warnings, DWTestLog::countLogged(
                                  "File '" + S_URL +
                                  "' shouldn't be in the 'DOWNLOADING' state on destruction when "
                                  "connected to the CN."));
    }
}

TEST_F(DownloadFileTest, ACompleteDotPartFileGetsItsName) {
    const std::string part = dir + "/movie.mp4.PART";
    DWTest::writeFile(part, "content");
    record->setString(FA::S_PATH, part);
    record->setString(FA::S_DOT_PART_EXT, ".part");
    record->getData()->setBool(FA::S_USE_DOT_PART.getName(), true);
    setState(DWFileState::S_COMPLETE);
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    file.reset();
    EXPECT_EQ(dir + "/movie.mp4", record->getString(FA::S_PATH));
    EXPECT_EQ("content", DWTest::readFile(dir + "/movie.mp4"));
    EXPECT_FALSE(record->getData()->contains(FA::S_DOT_PART_EXT));
    EXPECT_FALSE(record->getData()->contains(FA::S_USE_DOT_PART));
    EXPECT_EQ("COMPLETE", record->getString(FA::S_STATUS));
    EXPECT_NE(0, record->calc64(FA::S_LAST_MTIME));
    EXPECT_EQ(record->calc64(FA::S_LAST_MTIME), record->calc64(FA::S_COMPLETE_MTIME));
}

TEST_F(DownloadFileTest, IntegrityDataWithoutAlgorithmIsSha1) {
    file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
    DWData head;
    file->setIntegrityData("7", nullptr, 65536, nullptr, "3", "", head);
    EXPECT_EQ("SHA1", record->getString(FA::S_INTEGRITY_HASH_ALGORITHM));
    EXPECT_EQ(65536, record->calc64(FA::S_HASH_BLOCK_SIZE));
    EXPECT_FALSE(record->getData()->contains(FA::S_INTEGRITY_MASTER_VERSION));
    EXPECT_EQ(2u, DWTestLog::countLogged("Received integrity version with algorithm 'SHA1', "
                                         "version '7', hashblock size '65536' for '" +
                                         S_URL + "'"));
}

}  // namespace
