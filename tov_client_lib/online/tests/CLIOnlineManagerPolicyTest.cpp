// The online and offline policy on a test clock: the utility check of a connected agent run
// once a UtilityCheckPeriodSec, and the way back from the utility offline reason.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../core/tests/CLITestEscapeHatch.h"
#include "CLIConfig.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIOnlineFixture.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "DWClock.h"
#include "DWFileState.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// The configuration pass reads the built-in identity.
CLITest::TestEscapeHatch s_hatch;

using G = CLIGlobalData;
using FA = DWFileAttributes;
using FS = DWFileState;
const int64_t S_SEC = 1'000'000;

class OnlinePolicyTest : public CLIOnlineFixture {
protected:
    void make(const std::string& ini) {
        DWTestLog::captureAll();
        DWTestLog::clearCaptured();
        // The manager applies the configuration's log filter, so the capture keeps its own.
        makeConfig("LogFilterString=*,TRACE+\n" + ini);
        makeManager(DWTest::makeTempDir("policy"), true);
        global->setBool(G::eulaAccepted, true);
        // As at a login.
        global->setBool(G::connectedToCn, true);
        manager->_utilityCheckTimer =
            DWTimer(clock.now(), config->calc64(CLIConfig::UtilityCheckPeriodSec) * S_SEC);
    }
    // One check a minute, as the pass makes them, until the reason is set or the time is up;
    // the seconds since the start when it was set, or -1.
    int64_t checkUntilOffline(int64_t limitSec) {
        const int64_t start = clock.now();
        while (clock.now() - start < limitSec * S_SEC) {
            clock.advance(60 * S_SEC + 1);
            manager->handleUtilityOnline();
            if (manager->hasUtilityOfflineReason()) return (clock.now() - start) / S_SEC;
        }
        return -1;
    }

    // A complete new-mechanism file with its settings: shareable while sharing is allowed.
    boost::shared_ptr<CLIFileAttributes> addFile(const FS& state) {
        boost::shared_ptr<CLIFileAttributes> r(
            new CLIFileAttributes(global.get(), config.get(), shared.get(), nullptr));
        r->setString(FA::S_URL, "http://127.0.0.1/a.bin");
        r->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
        r->setBool(FA::S_GOT_SETTINGS, true);
        r->setString(FA::S_INTEGRITY_VERSION, "v1");
        r->setInt64(FA::S_SIZE, 1 << 20);
        r->setString(FA::S_STATUS, state.toString());
        files.add(r->getKey(), r);
        return r;
    }
};

// Mode 1, threshold 50, nothing to share, no activity: the check passes until f falls under 0.5
// (4500 s after the inactivity timer started), then the agent goes 3600-5400 s later; pending
// online-only messages hold it back meanwhile.
TEST_F(OnlinePolicyTest, UnderTheThresholdGoesOfflineAfterTheWait) {
    make("OnlineMode=1\nUtilityThreshold=50\n");
    manager->handleUtilityOnline();
    clock.advance(60 * S_SEC + 1);
    manager->handleUtilityOnline();
    ASSERT_NE(0, manager->_inactivityTimer.start);
    const int64_t inactiveSince = manager->_inactivityTimer.start;
    while (manager->_goOfflineTimer.start == 0 && clock.now() - inactiveSince < 6000 * S_SEC) {
        clock.advance(60 * S_SEC + 1);
        manager->handleUtilityOnline();
    }
    const int64_t failedAt = manager->_goOfflineTimer.start - inactiveSince;
    EXPECT_GT(failedAt, 4500 * S_SEC);
    EXPECT_LE(failedAt, (4500 + 61) * S_SEC);
    EXPECT_TRUE(DWTestLog::loggedText("Going offline due to utility threshold in "));
    const int64_t wait = manager->_goOfflineTimer.interval / S_SEC;
    EXPECT_GE(wait, 3600);
    EXPECT_LE(wait, 5400);

    global->onlineOnlyCommandListPushBack("DLSTAT\r\nCid:1\r\n\r\n");
    clock.advance((wait - 30) * S_SEC);
    manager->handleUtilityOnline();
    EXPECT_FALSE(manager->hasUtilityOfflineReason());
    clock.advance(61 * S_SEC);
    manager->handleUtilityOnline();
    EXPECT_FALSE(manager->hasUtilityOfflineReason());
    EXPECT_TRUE(
        DWTestLog::loggedText("Trying to go offline due to being under the utility "
                              "threshold, but tasks remain"));
    global->onlineOnlyCommandListPopFront();
    EXPECT_EQ(60, checkUntilOffline(600));
    EXPECT_TRUE(
        DWTestLog::loggedText("Going offline due to being under the utility threshold for "));
    EXPECT_EQ(0, manager->_goOfflineTimer.start);
    EXPECT_EQ(0, manager->_inactivityTimer.start);
}

// Configurations under which the agent never goes offline, each with the line that says why.
TEST_F(OnlinePolicyTest, ConfigurationsThatStayOnline) {
    const struct {
        const char* ini;
        const char* logged;
    } cases[] = {
        {"", "Utility checking is disabled due to online mode 'Always Online'"},
        {"OnlineMode=1\nUtilityThreshold=0\n",
         "Not computing Client utility, because utility threshold is non-positive 0"},
        {"OnlineMode=2\nUtilityThreshold=50\n",
         "Unknown online mode 2, defaulting to Always Online"},
        {"OnlineMode=-1\nUtilityThreshold=50\n", "Unknown online mode "},
        {"OnlineMode=1\nUtilityThreshold=50\nMinUserInactivityTimeSec=7200\n"
         "MaxUserInactivityTimeSec=1800\n",
         "Min user inactivity time 7200 is not less than max user inactivity time 1800"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        make(c.ini);
        EXPECT_EQ(-1, checkUntilOffline(20000));
        EXPECT_EQ(0, manager->_goOfflineTimer.start);
        EXPECT_TRUE(DWTestLog::loggedText(c.logged)) << DWTestLog::capturedText();
    }
}

// A recorded activity is consumed by the first check that reads it; queued download-manager work
// counts as activity too.
TEST_F(OnlinePolicyTest, UserActivityIsConsumedOnce) {
    make("OnlineMode=1\nUtilityThreshold=50\n");
    CLIOnlineManager::setUserActivity(global.get(), "Opened the panel", clock.clock());
    std::string activity;
    EXPECT_TRUE(manager->hasUserActivity(activity));
    EXPECT_EQ("Opened the panel", activity);
    EXPECT_FALSE(manager->hasUserActivity(activity));
    shared->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, "CONNECTED");
    EXPECT_TRUE(manager->hasUserActivity(activity));
    EXPECT_EQ("DownloadManager has queue items", activity);
}

// The download engine's file predicates: an active download is activity in both directions; a
// shareable file keeps mode 1 online and brings it back, but only while sharing is allowed.
TEST_F(OnlinePolicyTest, FilesDownloadingOrShareable) {
    make("OnlineMode=1\nUtilityThreshold=50\n");
    auto file = addFile(FS::S_DOWNLOADING);
    std::string activity;
    EXPECT_TRUE(manager->hasUserActivity(activity));
    EXPECT_EQ("Actively downloading file", activity);
    EXPECT_TRUE(manager->hasUserActivity(activity));  // not consumed: the download goes on
    EXPECT_EQ(-1, checkUntilOffline(20000));
    EXPECT_EQ(0, manager->_inactivityTimer.start);

    file->setString(FA::S_STATUS, FS::S_COMPLETE.toString());
    EXPECT_FALSE(manager->hasUserActivity(activity));
    EXPECT_EQ(-1, checkUntilOffline(20000));
    EXPECT_TRUE(DWTestLog::loggedText(
        "Online mode 'Shareable Files' and have shareable files, so utility check passes"));

    // Sharing refused: the same file neither keeps the agent online nor brings it back.
    global->setBool(G::eulaAccepted, false);
    EXPECT_NE(-1, checkUntilOffline(20000));
    global->setBool(G::connectedToCn, false);
    DWTestLog::clearCaptured();
    manager->handleUtilityOffline();
    EXPECT_TRUE(manager->hasUtilityOfflineReason());
    global->setBool(G::eulaAccepted, true);
    manager->handleUtilityOffline();
    EXPECT_FALSE(manager->hasUtilityOfflineReason());
    EXPECT_TRUE(
        DWTestLog::loggedText("Removing utility offline reason due to online mode 'Shareable "
                              "Files' and we can share files and have files to share"));
}

// Offline for utility: the status check comes after OnlineStatusCheckTimeSec plus jitter (none
// for -1 or 0); activity or mode 0 end it at once.
TEST_F(OnlinePolicyTest, BackOnlineForAStatusCheckActivityOrMode) {
    const struct {
        const char* ini;
        const char* activity;
        int64_t afterSec;  // seconds offline before the reason goes; 0: at the first pass
        const char* logged;
    } cases[] = {
        {"OnlineMode=1\nOnlineStatusCheckTimeSec=100\nOnlineStatusCheckJitterSec=-1\n", "", 101,
         "Removing utility offline reason due to online status check time threshold reached at "
         "101 seconds"},
        {"OnlineMode=1\nOnlineStatusCheckTimeSec=100\nOnlineStatusCheckJitterSec=0\n", "", 101,
         "Going online for a status check in 100 seconds"},
        {"OnlineMode=1\n", "Clicked", 0,
         "Removing utility offline reason due to user activity 'Clicked'"},
        {"OnlineMode=0\n", "", 0,
         "Removing utility offline reason due to online mode 'Always Online'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        make(c.ini);
        global->setBool(G::connectedToCn, false);
        global->setInt64(G::offlineReasons, 1 | 4);
        if (*c.activity) CLIOnlineManager::setUserActivity(global.get(), c.activity, clock.clock());
        manager->handleUtilityOffline();
        for (int64_t s = 0; s < c.afterSec && manager->hasUtilityOfflineReason(); ++s) {
            clock.advance(S_SEC);
            manager->handleUtilityOffline();
        }
        EXPECT_FALSE(manager->hasUtilityOfflineReason());
        EXPECT_EQ(4, global->calc64(G::offlineReasons));  // other bits stay
        EXPECT_TRUE(DWTestLog::loggedText(c.logged)) << DWTestLog::capturedText();
    }
    // Called in the wrong state, each only warns.
    make("");
    global->setBool(G::connectedToCn, true);
    manager->handleUtilityOffline();
    EXPECT_TRUE(DWTestLog::loggedText("Online but offline method called"));
    global->setBool(G::connectedToCn, false);
    manager->handleUtilityOnline();
    EXPECT_TRUE(DWTestLog::loggedText("Offline but online method called"));
}

}  // namespace
