// Sources of a download: target counts, the HTTP throttle, creation through the factory with
// scripted HTTP sources, closing, transfer recording, peer upload accounting, HTTP errors and the
// scheduler hand-off.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "CLIConfig.h"
#include "CLIContigutronScheduler.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Sources.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLIScriptedSource.h"
#include "CLISharedData.h"
#include "CLISimpleScheduler.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWHashAlgorithm.h"
#include "TestLog.h"
#include "TestSupport.h"

using File = CLIDownloadManager::File;

// Reaches the members the tests arrange.
class CLIDownloadManagerFileTestPeer {
public:
    explicit CLIDownloadManagerFileTestPeer(File& file) : f(file) {}
    void useSimpleScheduler() {
        f._simpleScheduler =
            std::make_unique<CLISimpleScheduler>(&f, f._manager->getFactory().getClock());
    }
    void setSearches(int32_t count, bool empty) {
        f._searchCount = count;
        f._emptySearchResult = empty;
    }
    void setDLPeers(int32_t n) { f._numDLPeers = n; }
    void setSimpleMode(bool on) { f._simpleDownloadMode = on; }
    void setMaxPeerUploadRatio(int64_t ratio) { f._maxPeerUploadRatio = ratio; }
    void setHashBlockSize(int64_t size) { f.m_hashBlockSize = size; }
    DWTimer& throttle() { return f._httpThrottleTimer; }
    std::string names() const { return f._dlstatSourceNameList; }
    std::string contents() const { return f._dlstatSourceContentBytesReceivedList; }
    std::string times() const { return f._dlstatSourceTimeList; }
    std::string codes() const { return f._dlstatSourceStatusList; }
    int64_t peerTime() const { return f._dlstatPeerTime; }
    int64_t peerContent() const { return f._dlstatPeerContentBytesReceived; }
    // Empties the run's figures, as finishing a download does.
    void clearDlstat() {
        f._dlstatSourceNameList.clear();
        f._dlstatSourceContentBytesReceivedList.clear();
        f._dlstatSourceTimeList.clear();
        f._dlstatSourceStatusList.clear();
        f._dlstatTotalBytesReceived = f._dlstatTotalBytesSent = 0;
        f._dlstatPeerTime = f._dlstatPeerContentBytesReceived = f._dlstatPeerTotalBytesReceived = 0;
        f._searchCount = 0;
        f._numDLPeers = 0;
    }

private:
    File& f;
};

namespace {

using FA = DWFileAttributes;
using Peer = CLIDownloadManagerFileTestPeer;
const std::string S_URL = "http://127.0.0.1/f.bin";

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

class FileSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll("*,TRACE+");
        global.setString(CLIGlobalData::installPath, "/tmp/x/Debug/app");
        global.setBool(CLIGlobalData::connectedToCn, true);
        manager = std::make_unique<CLIDownloadManager>(&shared, &global, nullptr, &config, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr, factory);
        record = boost::shared_ptr<CLIFileAttributes>(
            new CLIFileAttributes(&global, &config, &shared, nullptr));
        record->setString(FA::S_URL, S_URL);
        record->getData()->setBool(FA::S_NEW_DOWNLOAD_MECHANISM.getName(), true);
        dir = DWTest::makeTempDir("dmsources");
    }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& line : DWTestLog::capturedMessages())
                std::printf("log: %s\n", line.c_str());
        if (file) {
            Peer(*file).clearDlstat();
            if (file->getFileHandle() && file->getFileHandle()->isOpenForDownload())
                file->getFileHandle()->closeForDownload();
        }
        file.reset();
        manager.reset();
    }
    void setBool(const FA::BoolKey& key, bool value) {
        record->getData()->setBool(key.getName(), value);
    }
    // A file object over the record as it stands.
    File& make() {
        file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
        return *file;
    }
    // A DOWNLOADING file with its content open and a fixture of the same size to serve.
    File& openDownload(int64_t size) {
        fixture = dir + "/origin.bin";
        std::string bytes(static_cast<size_t>(size), '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
        DWTest::writeFile(fixture, bytes);
        factory.defaultScript.fixturePath = fixture;
        record->setInt64(FA::S_SIZE, size);
        record->setString(FA::S_PATH, dir + "/f.bin");
        record->setString(FA::S_STATUS, DWFileState::S_DOWNLOADING.toString());
        make();
        auto handle = boost::make_shared<CLIFileHandle>();
        EXPECT_TRUE(handle->openForDownload(dir + "/f.bin", "wb+"));
        file->setFileHandle(handle);
        return *file;
    }
    std::string downloaded(int64_t size) {
        file->getFileHandle()->flushToDisk();
        return DWTest::readFile(dir + "/f.bin").substr(0, static_cast<size_t>(size));
    }

    CLIConfig config{"", false};
    CLIGlobalData global{config};
    CLISharedData shared{DWTest::makeTempDir("dmss"), "data.dat", &config};
    DWManualClock clock;
    CLIScriptedSourceFactory factory{&global, &config, clock.clock()};
    std::unique_ptr<CLIDownloadManager> manager;
    boost::shared_ptr<CLIFileAttributes> record;
    std::string dir;
    std::string fixture;
    std::unique_ptr<File> file;
};

// ---- scripted HTTP sources ----

TEST_F(FileSourcesTest, ASimpleDownloadFetchesTheWholeFileAndEndsOnItsFirstUpdate) {
    setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, true);
    openDownload(3000);
    Peer(*file).useSimpleScheduler();
    file->_addHTTPSources();
    EXPECT_EQ(1, factory.httpCreated);
    EXPECT_EQ(DWTest::readFile(fixture), downloaded(3000));
    EXPECT_EQ(1u, DWTestLog::countLogged("' requested destruction on first update, deleting."));
    EXPECT_EQ(0, file->getHttpSourceCount());
    EXPECT_TRUE(file->getAllSources().empty());
    EXPECT_EQ("origin", Peer(*file).names());
    EXPECT_EQ("60", Peer(*file).codes());
    EXPECT_EQ(1u, DWTestLog::countLogged("Source 'origin' finished transfer with '60'"));
}

TEST_F(FileSourcesTest, ScriptsEndWithOtherResultsWriteShortOrStay) {
    setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);  // hashes are known: SHA-1 of 256 KiB
    openDownload(4096);
    ASSERT_TRUE(file->_setUpHashblocks());
    setBool(FA::S_ORIGIN_ONLY, true);
    file->createContigutron();
    ASSERT_NE(nullptr, file->getContigutron());

    CLIScriptedSource::Script shortWrite = factory.defaultScript;
    shortWrite.writeLimit = 1500;
    shortWrite.result = &CLIDownloadManager::HttpUpdateResult::CONNECTION_FAILURE;
    shortWrite.transferStatus = 5;
    CLIScriptedSource::Script staying = factory.defaultScript;
    staying.idleUpdates = 1;
    staying.endWhenDone = false;
    factory.scripts = {shortWrite, staying, staying};
    file->addHttpSourcesNoChecks();
    EXPECT_EQ(3, factory.httpCreated);
    EXPECT_EQ(2, file->getHttpSourceCount());
    EXPECT_EQ("origin", Peer(*file).names());
    EXPECT_EQ("80", Peer(*file).codes());
    EXPECT_EQ(1500, record->calc64(FA::S_TOTALRECV));

    // The staying ones write on their second update and answer OK.
    auto* second = factory.created[1];
    EXPECT_FALSE(second->update(true, true));
    EXPECT_EQ(&CLIDownloadManager::HttpUpdateResult::OK, &second->getUpdateResult());
    EXPECT_GT(second->getBytesWritten(), 0);
    second->forceClose();
    EXPECT_TRUE(second->update(true, true));
    EXPECT_EQ(&CLIDownloadManager::HttpUpdateResult::CONNECTION_FORCE_CLOSE,
              &second->getUpdateResult());
}

TEST_F(FileSourcesTest, ARangeAnsweredWithA200HandsA200HeadAndEnds) {
    setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);  // hashes are known: SHA-1 of 256 KiB
    openDownload(4096);
    ASSERT_TRUE(file->_setUpHashblocks());
    file->createContigutron();
    CLIScriptedSource::Script script = factory.defaultScript;
    script.answerRangeWith200 = true;
    script.endWhenDone = false;
    factory.scripts = {script};
    setBool(FA::S_ORIGIN_ONLY, true);
    record->setInt64(FA::S_MAX_HTTP_SOURCES, 1);
    file->addHttpSourcesNoChecks();
    ASSERT_EQ(1u, factory.created.size());
    const std::vector<std::string>& heads = factory.created[0]->getHeads();
    ASSERT_EQ(1u, heads.size());
    EXPECT_EQ(0u, heads[0].find("HTTP/1.1 200 OK\r\n"));
    EXPECT_FALSE(factory.created[0]->update(true, true));
    EXPECT_EQ(1u, factory.created[0]->getHeads().size());
}

}  // namespace
