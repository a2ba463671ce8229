// Bulk announcements posted to the manager's queue: READD at once and through
// its delay queue on the test clock, the serial filter, ADDALLFILES and
// REMOVEALLFILES, what CONNECTED forgets and resumes, and the peer upload ratio
// check. The add messages are read where they leave the engine,
// "CLIOnlineManager_commandQueue" (the throttler's rate is 0, so none waits).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIManagerFixture.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFileState.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
using FS = DWFileState;
using Record = boost::shared_ptr<CLIFileAttributes>;
const int64_t SECOND = 1000000;

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

class ReaddTest : public CLIManagerFixture<CLIEngineTestFakes::CLITestObjectFactory> {
protected:
    void SetUp() override {
        DWTestLog::captureAll("*,TRACE+");
        setConnected();
        makeManager();
    }
    void TearDown() override {
        printLogIfFailed();
        peer->clearFiles();
    }
    // A COMPLETE first-generation file named by its content hash.
    Record old(const std::string& name, const std::string& hash) {
        auto r = Record(new CLIFileAttributes(&global, &config, &shared, nullptr));
        r->setString(FA::S_URL, "http://127.0.0.1/" + name + ".bin");
        r->setString(FA::S_ORIGINURL, "http://127.0.0.1/" + name + ".bin");
        r->setInt64(FA::S_CID, 5);
        r->setString(FA::S_STATUS, FS::S_COMPLETE.toString());
        r->setString(FA::S_HASH, hash);
        r->setInt64(FA::S_SIZE, 1 << 20);
        files.add(r->getKey(), r);
        return r;
    }
    Record fragment(const std::string& version, const std::string& masterVersion) {
        auto r = Record(new CLIFileAttributes(&global, &config, &shared, nullptr));
        r->setString(FA::S_URL, "http://127.0.0.1/" + version + ".bin");
        r->setInt64(FA::S_CID, 0);
        r->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
        r->setBool(FA::S_GOT_SETTINGS, true);
        r->setString(FA::S_STATUS, FS::S_COMPLETE.toString());
        r->setString(FA::S_INTEGRITY_SIGNATURE, "sig");
        r->setString(FA::S_INTEGRITY_VERSION, version);
        r->setString(FA::S_INTEGRITY_MASTER_VERSION, masterVersion);
        r->setInt64(FA::S_SIZE, 1 << 20);
        files.add(r->getKey(), r);
        return r;
    }
    void post(const DWData& message) {
        shared.queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, message.serialize());
        peer->processCommands();
    }
    static DWData readd(int delayMsec, const std::string& serials = "", int numSerial = 0,
                        int region = -1) {
        DWData message("DWP/1.0 CN_CLI_READD");
        message.setInt("DelayMsec", delayMsec);
        if (!serials.empty()) message.setHeader("Serials", serials);
        message.setInt("NumSerial", numSerial);
        message.setInt("Region", region);
        return message;
    }
    // The add messages sent since the last call.
    std::vector<DWData> adds() {
        std::vector<DWData> list;
        std::string text;
        while (shared.queuePopFront(CLISharedData::S_ONLINE_MANAGER_QUEUE, text)) {
            DWData message;
            message.deserialize(text);
            if (message.getStartLine().find("CLI_CN_ADD") != std::string::npos)
                list.push_back(message);
        }
        return list;
    }
    std::vector<std::string> urls() {
        std::vector<std::string> list;
        for (const DWData& add : adds())
            list.push_back(add.hasHeader("Url") ? add.getHeader("Url") : add.getHeader("FileId"));
        return list;
    }
};

// ---- READD
// -----------------------------------------------------------------------------------

TEST_F(ReaddTest, AReaddOfflineChangesNothing) {
    old("a", "00");
    global.setBool(CLIGlobalData::connectedToCn, false);
    global.setInt64(CLIGlobalData::messageThrottleRateUsec, 777);
    DWData message = readd(0);
    message.setInt("ThrottlingAddRemoveUSec", 5);
    post(message);
    EXPECT_EQ(1u, DWTestLog::countLogged("Offline, ignoring readd of files"));
    EXPECT_EQ(777, global.calc64(CLIGlobalData::messageThrottleRateUsec));
}

TEST_F(ReaddTest, DelayedReaddsRunEachDelayAfterThePreviousRan) {
    old("a", "00");
    post(readd(0));
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1/a.bin"}, urls());

    post(readd(30000));
    clock.advance(10 * SECOND);
    post(readd(5000));
    EXPECT_EQ(1u, DWTestLog::countLogged("First queued READD, setting timer."));
    EXPECT_EQ(1u, DWTestLog::countLogged("New READD queue size: 2"));
    clock.advance(20 * SECOND);  // 30 s after the first arrived: not yet
    peer->readdPass();
    EXPECT_TRUE(urls().empty());
    clock.advance(1);
    peer->readdPass();
    EXPECT_EQ(1u, urls().size());
    // 5 s after the first ran, not 5 s after the second arrived.
    clock.advance(5 * SECOND);
    peer->readdPass();
    EXPECT_TRUE(urls().empty());
    clock.advance(1);
    peer->readdPass();
    EXPECT_EQ(1u, urls().size());
    EXPECT_EQ(1u, DWTestLog::countLogged("READD queue processed, size is now: 0"));
    clock.advance(3600 * SECOND);
    peer->readdPass();  // disarmed
    EXPECT_EQ(2u, DWTestLog::countLogged("Processing READD queue, size: "));

    peer->processReaddQueue();
    EXPECT_EQ(1u, DWTestLog::countLogged("Odd, READD alarm fired with no queued READDs."));
}

TEST_F(ReaddTest, TheSerialFilterPicksFilesByTheirHash) {
    old("seven", "00000000000011ffff");  // 17: serial 7
    old("two", "0000000000000cffff");    // 12: serial 2
    old("four", "0000000000000e");       // 14: serial 4
    old("bad", "000000000000x1");
    old("short", "d");  // 13: serial 3
    post(readd(0, "3,7", 10, 2));
    std::vector<DWData> sent = adds();
    ASSERT_EQ(2u, sent.size());  // in key order
    EXPECT_EQ("http://127.0.0.1/seven.bin", sent[0].getHeader("Url"));
    EXPECT_EQ("2", sent[0].getHeader("Region"));
    EXPECT_EQ("http://127.0.0.1/short.bin", sent[1].getHeader("Url"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Illegal hash '000000000000x1'."));
    EXPECT_EQ(1u, DWTestLog::countLogged("Adding files for DN serials [3,7' with NumSerial '10' "
                                         "in region '2', ADD reason is READD."));

    post(readd(0, ",, 4 ,", 10, 0));
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1/four.bin"}, urls());

    struct Case {
        const char* serials;
        int numSerial;
        int region;
        const char* logged;
    } invalid[] = {
        {"3", 0, 2, "Invalid READD request.  Serials = [3], NumSerial=0, Region=2"},
        {"", 10, -1, "Invalid READD request.  Serials = [], NumSerial=10, Region=-1"},
        {"3", 10, -1, "Invalid READD request.  Serials = [3], NumSerial=10, Region=-1"},
    };
    for (const Case& c : invalid) {
        SCOPED_TRACE(c.logged);
        post(readd(0, c.serials, c.numSerial, c.region));
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        EXPECT_TRUE(urls().empty());
    }
}

TEST_F(ReaddTest, ASerialPassAnnouncesOneFragmentPerMasterVersion) {
    // Both fragments' master version begins with 00000000000011 (serial 7 of 10).
    const std::string master = "00000000000011aa";
    fragment("v1", master);
    fragment("v2", master);
    fragment("0000000000000d", "");  // no master version: its version, serial 3
    post(readd(0, "3,7", 10, 0));
    EXPECT_EQ((std::vector<std::string>{"0000000000000d", "v1"}), urls());
}

// ---- bulk commands and (re)connection
// ----------------------------------------------------------

TEST_F(ReaddTest, AddAllFilesAnnouncesEveryShareableCompleteFile) {
    fragment("v1", "");
    fragment("v2", "");
    Record partial = fragment("v3", "");
    partial->setString(FA::S_STATUS, FS::S_PAUSED.toString());
    Record withheld = fragment("v4", "");
    withheld->setBool(FA::S_DONTSHARE, true);
    DWData message("ADDALLFILES");
    message.setHeader("AddReason", "DWP_GATEWAY");
    post(message);
    const std::vector<DWData> sent = adds();
    ASSERT_EQ(2u, sent.size());
    for (const DWData& add : sent) {
        EXPECT_EQ("DWP/1.0 CLI_CN_ADD2", add.getStartLine());
        EXPECT_EQ("1", add.getHeader("Completed"));
        EXPECT_EQ("DWP_GATEWAY", add.getHeader("AddReason"));
    }
}

TEST_F(ReaddTest, ConnectedForgetsAnnouncementsAndResumesWaitingDownloads) {
    fragment("v1", "m1");
    Record single = old("single", "00");
    post(readd(0));
    EXPECT_EQ(1u, peer->announcedVersions("m1").size());
    EXPECT_TRUE(single->test(FA::S_ADDED));
    global.setInt64(CLIGlobalData::messageThrottleRateUsec, 60 * SECOND);
    Record waiting = fragment("v2", "m2");
    peer->announce(CLIDownloadManager::AddReason::READD, 1, -1, waiting);
    peer->announce(CLIDownloadManager::AddReason::READD, 1, -1, waiting);
    ASSERT_GT(peer->throttled(), 0u);

    Record disconnected = old("resume", "00");
    disconnected->setString(FA::S_STATUS, FS::S_DISCONNECTED.toString());
    Record offlineDownload = fragment("v3", "");
    offlineDownload->setString(FA::S_STATUS, FS::S_WAITING.toString());
    Record deleted = old("gone", "00");
    deleted->setString(FA::S_STATUS, FS::S_DISCONNECTED.toString());
    deleted->setBool(FA::S_DELETE, true);
    adds();
    DWTestLog::clearCaptured();
    post(DWData("CONNECTED"));
    for (const std::string& key : files.getItems().getKeys())
        EXPECT_FALSE(files.getFile(key)->test(FA::S_ADDED)) << key;
    EXPECT_EQ(0u, peer->throttled());
    EXPECT_TRUE(peer->announcedVersions("m1").empty());
    EXPECT_TRUE(disconnected->test(FA::S_RESUMING));
    EXPECT_FALSE(offlineDownload->test(FA::S_RESUMING));
    EXPECT_FALSE(deleted->test(FA::S_RESUMING));
    // The posted DOWNLOAD was taken in the same drain.
    EXPECT_EQ(0u, shared.queueSize(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE));
    EXPECT_EQ(1u, DWTestLog::countLogged("Received DOWNLOAD for '5:http://127.0.0.1/resume.bin'"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Received DOWNLOAD for"));

    global.setBool(CLIGlobalData::connectedToCn, false);
    post(DWData("REMOVEALLFILES"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Offline, so not removing any files"));
}

// ---- the upload ratio
// ---------------------------------------------------------------------------

TEST_F(ReaddTest, ThePeerUploadRatioCheck) {
    Record r = old("ratio", "00");
    struct Case {
        int64_t fileRatio, userRatio, globalRatio, size, sent;
        bool exceeded;
        const char* logged;
    } cases[] = {
        {0, 2, 5, 100, 199, false, "Under max peer UL/DL user ratio (2) for "},
        {0, 0, 5, 100, 500, true, "Max peer UL/DL global ratio (5) exceeded for "},
        {2, 0, 0, 1000000, 1999999, false, "', current: 1, enabling peer uploads"},
        {2, 0, 0, 1000000, 2000000, true, "', current: 2, disabling peer uploads"},
        {-1, -1, 0, 100, 5000, false, "No peer UL/DL ratio set for"},
        {int64_t(1) << 62, 0, 0, 8, 1000, false, "Under max peer UL/DL file ratio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        DWTestLog::clearCaptured();
        r->setInt64(FA::S_PEERRATIO, c.fileRatio);
        global.setInt64(CLIGlobalData::userSettingPeerRatio, c.userRatio);
        config.setInt64(CLIConfig::MaxUploadRatio.toString(), c.globalRatio);
        r->setInt64(FA::S_SIZE, c.size);
        r->setInt64(FA::S_PEERSENT, c.sent);
        EXPECT_EQ(c.exceeded, peer->checkPeerRatio(r));
        EXPECT_EQ(c.exceeded, r->test(FA::S_PEER_RATIO_EXCEEDED));
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
    }
    r->setBool(FA::S_PEER_RATIO_EXCEEDED, true);
    r->setInt64(FA::S_SIZE, 0);
    EXPECT_FALSE(peer->checkPeerRatio(r));
    EXPECT_EQ(1u, DWTestLog::countLogged("File size unknown yet we're in ratio exceeded state for "
                                         "'http://127.0.0.1/ratio.bin', very odd."));
    EXPECT_FALSE(r->test(FA::S_PEER_RATIO_EXCEEDED));
}

}  // namespace
