// The per-file update pass, the closing decision, finishing a run, the self-commands, simple
// download mode and the pause and download requests, on the test clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadVocabulary.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIManagerFixture.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWFileState.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
using FS = DWFileState;
using File = CLIDownloadManager::File;
using PauseReason = CLIDownloadManager::PauseReason;
using CLIEngineTestFakes::CLITestObjectFactory;
const std::string S_URL = "http://127.0.0.1/f.bin";
// The customer id 0 that SetUp gives the record, a colon and the URL. The requests tests register
// an open download under this key, and the self-command log lines name the file by it.
const std::string S_KEY = "0:" + S_URL;

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// State reports built, as logged when sent or held back: by the report's name and, when given,
// its reason.
size_t reportsLogged(const std::string& name, const char* reason = nullptr) {
    size_t count = 0;
    for (const std::string& line : DWTestLog::capturedMessages()) {
        // The name must stand between plus signs, so a report whose name merely contains the
        // wanted word is not counted.
        if (line.find("state reporting message: 'DlmState=") == std::string::npos ||
            line.find("+" + name + "+") == std::string::npos)
            continue;
        // Matched together with the quotes that end the field: an empty reason finds only reports
        // whose reason is empty, while a null one skips this test and counts reports with any
        // reason.
        if (reason && line.find("_Reason=" + std::string(reason) + "\"'") == std::string::npos)
            continue;
        ++count;
    }
    return count;
}

// The machine's adapters as the test says; a lost network counts once it has lasted 3 s.
bool s_networkDown = false;
// The online manager takes a plain function pointer, which cannot carry state, so the answer lives
// in a variable of the file.
bool networkDown() {
    return s_networkDown;
}
// Separate from the fixture's clock: the 3 s that make a lost network count must not also move the
// timers of the download under test.
DWManualClock s_networkClock;
void setNetworkDown(CLIConfig& config, bool down) {
    s_networkDown = down;
    CLIOnlineManager::setNetworkCheck(&networkDown, s_networkClock.clock());
    if (!down) return;
    // The first query while the network is down lets the online manager note when the loss began.
    // The clock is advanced only afterwards, so the next query, made by the closing decision, sees
    // a loss of 3 s; in the opposite order it would see one that had just begun.
    CLIOnlineManager::isNetworkDisconnected(&config);
    s_networkClock.advance(3'000'000);
}

// The operations under test, opened up.
class TestFile : public File {
public:
    using File::_allSourcesList;
    using File::_checkIfCloseRequired;
    using File::_completePendingStateTransitions;
    using File::_emptySearchResult;
    using File::_finishDownload;
    using File::_httpSourceList;
    using File::_httpThrottleTimer;
    using File::_isInactivityLimitReached;
    using File::_pauseIfContentHashFailures;
    using File::_pauseIfTotalRecvTooLarge;
    using File::_pendingForbidden;
    using File::_pendingInsufficientDiskSpace;
    using File::_recordMegabyteTimes;
    using File::_searchCount;
    using File::_setThrottleBudgets;
    using File::_simpleDownloadMode;
    using File::_switchToOriginOnlyIfNeeded;
    using File::File;
    using File::getSendSpeedBudget;
    using File::m_fileHandlePtr;
};

// A source that stays active unless told to go.
class TestSource : public CLIDownloadManager::Source {
public:
    using Source::Source;
    bool update(bool, bool) override { return destroy; }
    std::string getName() const override { return "test-source"; }
    bool isUploading() const override { return uploading; }
    // Derived from the one flag, so a source is either uploading or downloading and cannot claim
    // both or neither.
    bool isDownloading() const override { return !uploading; }
    bool isPeer() const override { return false; }
    // No transfer stands behind this source, so there is nothing to stop when a finishing run asks
    // for it.
    void stopDownloading() override {}
    bool destroy = false;
    bool uploading = false;
};

// Holds one record, registered in the file list, and at most one download object built on it. A
// test sets the state on the record first, then calls make() and one operation, and reads the
// outcome back from the record and the captured log. Because the record outlives the object, a
// test can reset the file and go on with a fresh one, but must itself remove whatever the previous
// step left in the record.
class FileUpdateTest : public CLIManagerFixture<CLITestObjectFactory> {
protected:
    void SetUp() override {
        // Captured down to TRACE level, since many checks count log lines and a line below the
        // captured level would count as 0.
        DWTestLog::captureAll("*,TRACE+");
        makeManager();
        record = boost::shared_ptr<CLIFileAttributes>(
            new CLIFileAttributes(&global, &config, &shared, nullptr));
        record->setString(FA::S_URL, S_URL);
        record->setInt64(FA::S_CID, 0);
        record->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
        // The key is read only after the URL and the customer id are set, because the record is
        // filed under it and a later change of either would leave it under the old one.
        files.add(record->getKey(), record);
        dir = DWTest::makeTempDir("fileupdate");
        // Only the path is set here; no file is created. Tests that need content on disk write it
        // themselves.
        record->setString(FA::S_PATH, dir + "/f.bin");
    }
    // The file goes before the manager because it holds a raw pointer to it. The network check is
    // shared by the whole process, so it is removed as well; otherwise a test that ends with the
    // network down would pass that on to the next one.
    void TearDown() override {
        file.reset();
        manager.reset();
        CLIOnlineManager::setNetworkCheck(nullptr);
    }
    void setState(const DWFileState& state) { record->setString(FA::S_STATUS, state.toString()); }
    // The HTTP throttle at its maximum: no HTTP source is coming back.
    TestFile& make() {
        // The new object is built before the assignment destroys an old one, so tests that call
        // this repeatedly reset the file first; two objects would otherwise share the record for a
        // moment.
        file = std::make_unique<TestFile>(&config, &shared, &global, manager.get(), record);
        // 3600000000 microseconds are one hour from the test clock's present time. Tests advance
        // that clock by at most 3 s after this, so the throttle does not run out under them.
        file->_httpThrottleTimer = DWTimer(clock.now(), 3600000000);
        return *file;
    }
    // A source that keeps the file's active count above 0; the file owns it.
    TestSource* addSource() {
        // The same pointer goes into both lists. It stays valid only as long as the file keeps the
        // source, so it must not be used after a reset or after a finish that drops its sources.
        auto* source = new TestSource(&global, file.get(), &config, 0, record);
        file->_allSourcesList.push_back(source);
        file->_httpSourceList.push_back(source);
        return source;
    }
    std::string pauseReason() { return record->getString(FA::S_PAUSE_REASON); }
    // Tests compare addresses, as in &FS::S_PAUSED == &state(): the record hands back a reference
    // to the shared constant of the state, not to a copy.
    const DWFileState& state() { return record->getFileState(); }
    boost::shared_ptr<CLIFileAttributes> record;
    std::string dir;
    std::unique_ptr<TestFile> file;
};

// ---- the closing decision ------------------------------------------------------------------

TEST_F(FileUpdateTest, NoSourcesGiveUpAtTheFirstCheckForTheNewMechanism) {
    setState(FS::S_DOWNLOADING);
    // The argument is the number of active sources. With 0 of them and no search made, the first
    // check already pauses the file, which is why the log line below says "after 0 searches".
    EXPECT_TRUE(make()._checkIfCloseRequired(0));
    EXPECT_EQ(&FS::S_PAUSED, &state());
    EXPECT_EQ("no_sources", pauseReason());
    EXPECT_EQ(12, record->calc64(FA::S_ERROR));
    EXPECT_EQ(1, record->calc64(FA::S_SUBERROR));
    EXPECT_EQ("Connectivity Error.Server unreachable", record->getString(FA::S_ERRORSTRING));
    EXPECT_EQ(1,
              DWTestLog::countLogged("Gave up on download of '" + S_URL +
                                     "' because zero search results and broken origin after 0 "
                                     "searches and max inactivity before pause count exceeded."));
}

// Both checks return true, so the log and the final state tell them apart: one pass only closes
// the file for another try, the other gives up. The count of such closes has to outlive the
// object, since each pass works on a new one.
TEST_F(FileUpdateTest, NoSourcesGiveUpAtTheSecondCheckForTheFirstGeneration) {
    global.setBool(CLIGlobalData::connectedToCn, true);
    record->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE(pass);
        // Restored in each pass, so the PAUSED seen after the loop can only come from the second
        // check.
        setState(FS::S_DOWNLOADING);
        make();
        // Stands in for one search that came back empty; the expected line therefore speaks of "1
        // searches".
        file->_searchCount = 1;
        file->_emptySearchResult = true;
        EXPECT_TRUE(file->_checkIfCloseRequired(0));
        file.reset();
    }
    EXPECT_EQ(1, DWTestLog::countLogged("Closing file for '" + S_URL +
                                        "' because zero search results and broken origin after 1 "
                                        "searches; will tear-down and re-try."));
    EXPECT_EQ(&FS::S_PAUSED, &state());
    EXPECT_EQ("no_sources", pauseReason());
}

TEST_F(FileUpdateTest, GivingUpRules) {
    struct Case {
        const char* name;
        bool blocked;       // "httpBlockedUntil" present
        bool disconnected;  // the online manager's stand-in
        bool delayHttp;     // a running "delayHttp" alarm
        size_t active;
        const DWFileState* state;  // after the check
        const char* reason;
        int64_t error, suberror;
        bool closes;
    };
    // The order of the rules shows in the rows. A lost network closes the file even with 3 active
    // sources, so it does not wait for the count to reach 0. A running delay holds back both that
    // rule and the one for missing sources: the file stays open, DOWNLOADING and without a reason.
    const Case cases[] = {
        {"503", true, false, false, 0, &FS::S_PAUSED, "HTTP_503", 10, 11, true},
        {"lost network", false, true, false, 3, &FS::S_PAUSED, "disconnected", 0, 0, true},
        {"delay holds no sources", false, false, true, 0, &FS::S_DOWNLOADING, "", 0, 0, false},
        {"delay holds lost network", false, true, true, 0, &FS::S_DOWNLOADING, "", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the capture afresh, so the count of 1 below covers this row alone.
        DWTestLog::startCapture();
        // The rows share one record. Without these removals the reason and error of the "503" row
        // would still be there in the rows that expect none.
        record->remove(FA::S_HTTP_BLOCKED_UNTIL);
        record->remove(FA::S_PAUSE_REASON);
        record->remove(FA::S_ERROR);
        record->remove(FA::S_SUBERROR);
        // Only the presence of the field matters to this row, so 1 will do as its value.
        if (c.blocked) record->setInt64(FA::S_HTTP_BLOCKED_UNTIL, 1);
        record->setInt64(FA::S_DELAY_HTTP, c.delayHttp ? 30 : 0);
        // Called for each row, also with false, since the check it installs stays in force from
        // one row to the next.
        setNetworkDown(config, c.disconnected);
        setState(FS::S_DOWNLOADING);
        make();
        EXPECT_EQ(c.closes, file->_checkIfCloseRequired(c.active));
        EXPECT_EQ(c.state, &state());
        EXPECT_EQ(c.reason, pauseReason());
        EXPECT_EQ(c.error, record->calc64(FA::S_ERROR));
        EXPECT_EQ(c.suberror, record->calc64(FA::S_SUBERROR));
        // The line is expected only where the lost network really closed the file; in the last row
        // the network is down too, but the delay holds the decision back.
        if (c.disconnected && c.closes) {
            EXPECT_EQ(1, DWTestLog::countLogged("Gave up on download of '" + S_URL +
                                                "' because we're disconnected"));
        }
        file.reset();
    }
}

TEST_F(FileUpdateTest, DeleteMovingAndPendingFlags) {
    // A delete of a DOWNLOADING file pauses it.
    setState(FS::S_DOWNLOADING);
    record->setBool(FA::S_DELETE, true);
    make();
    // With one active source and a count of 1 passed below, a lack of sources cannot be what
    // closes the file, so the result is due to the delete alone.
    addSource();
    EXPECT_TRUE(file->_checkIfCloseRequired(1));
    EXPECT_EQ("delete_requested", pauseReason());
    EXPECT_EQ(14, record->calc64(FA::S_ERROR));
    EXPECT_EQ(0, record->calc64(FA::S_SUBERROR));
    file.reset();

    // Of a PAUSED one it only closes.
    DWTestLog::startCapture();
    // Cleared so that the empty reason expected below proves that the check wrote none, instead of
    // showing the "delete_requested" of the first part.
    record->remove(FA::S_PAUSE_REASON);
    setState(FS::S_PAUSED);
    make();
    addSource();
    EXPECT_TRUE(file->_checkIfCloseRequired(1));
    EXPECT_EQ(&FS::S_PAUSED, &state());
    EXPECT_EQ("", pauseReason());
    EXPECT_EQ(1, DWTestLog::countLogged("User requested a delete, closing file for '" + S_URL +
                                        "' now."));
    EXPECT_EQ(0, DWTestLog::countLogged("Pausing download of '" + S_URL + "' due to delete"));
    file.reset();
    // Taken away before the MOVING part, which would otherwise close because of the delete.
    record->remove(FA::S_DELETE);

    // MOVING always closes.
    setState(FS::S_MOVING);
    make();
    addSource();
    EXPECT_TRUE(file->_checkIfCloseRequired(1));
    EXPECT_EQ(1, DWTestLog::countLogged("Closing file because we need to move it to a new "
                                        "location."));
    file.reset();

    // Two pending flags: FORBIDDEN first, the other waits.
    setState(FS::S_DOWNLOADING);
    make();
    // No source is added and the count is 0, yet the outcome is FORBIDDEN and not a pause for
    // "no_sources": pending transitions are handled ahead of that rule.
    file->_pendingForbidden = true;
    file->_pendingInsufficientDiskSpace = true;
    EXPECT_TRUE(file->_checkIfCloseRequired(0));
    EXPECT_EQ(&FS::S_FORBIDDEN, &state());
    // One check carries out one transition. The flag it used is cleared, the other stays set.
    EXPECT_TRUE(file->_pendingInsufficientDiskSpace);
    EXPECT_FALSE(file->_pendingForbidden);
}

TEST_F(FileUpdateTest, AClosedPausedFileNamesItsCountAndState) {
    setState(FS::S_PAUSED);
    EXPECT_TRUE(make()._checkIfCloseRequired(0));
    EXPECT_EQ(
        1, DWTestLog::countLogged("Closing file because 0 active sources and status is 'PAUSED'"));
}

// ---- finishing -----------------------------------------------------------------------------

TEST_F(FileUpdateTest, CompleteCutsTheFileAndFixesTheUniqueCount) {
    setState(FS::S_DOWNLOADING);
    // The file on disk is one byte longer than this size: 2049 bytes, of which the last belongs to
    // the block map. Completing has to cut it to 2048.
    record->setInt64(FA::S_SIZE, 2048);
    record->setInt64(FA::S_VERIFIED_BYTES, 2048);
    // Progress 20 and unique count 10 differ on purpose. Finishing raises the unique count to the
    // progress, so 20 is expected for both, and logs the two old values.
    record->setInt64(FA::S_PROGRESS, 20);
    record->setInt64(FA::S_UNIQUERECV, 10);
    ASSERT_TRUE(DWFileSaveString(dir + "/f.bin", std::string(2049, 'x')));  // content and block map
    EXPECT_TRUE(make()._finishDownload(PauseReason::NONE, FS::S_COMPLETE));
    EXPECT_EQ(&FS::S_COMPLETE, &state());
    EXPECT_EQ(2048u, DWFileSize(dir + "/f.bin"));
    EXPECT_EQ(20, record->calc64(FA::S_UNIQUERECV));
    EXPECT_EQ(1, DWTestLog::countLogged("File '" + S_URL +
                                        "' COMPLETE but dw_uniquerecv =10 and dw_progress=20, "
                                        "fixing."));
    EXPECT_TRUE(record->test(FA::S_SEARCH_BLACKOUT));
    // Completing a run builds two separate reports, each exactly once.
    EXPECT_EQ(1, reportsLogged("Integrity"));
    EXPECT_EQ(1, reportsLogged("Complete"));
}

// Peers that a completed download is serving keep their connections: the object stays, with the
// file open for reading as one opened to share it, until the closing decision finds no source
// left. Without such a peer the manager closes it at once, as before.
TEST_F(FileUpdateTest, ACompletedDownloadGoesOnServingItsPeers) {
    for (const bool serving : {true, false}) {
        SCOPED_TRACE(serving);
        setState(FS::S_DOWNLOADING);
        record->setInt64(FA::S_SIZE, 2048);
        record->setInt64(FA::S_VERIFIED_BYTES, 2048);
        record->setInt64(FA::S_PROGRESS, 2048);
        // Written again in each round, because finishing the first one cut the block map off the
        // file.
        ASSERT_TRUE(DWFileSaveString(dir + "/f.bin", std::string(2049, 'x')));
        make();
        file->m_fileHandlePtr = boost::make_shared<CLIFileHandle>();
        // Opened for reading and writing, as a running download has it; the finish must deal with
        // an open handle as well as with the file on disk.
        ASSERT_TRUE(file->m_fileHandlePtr->openForDownload(dir + "/f.bin", "rb+"));
        // Two sources are added, and only this one can be uploading. The second always downloads,
        // so it must be dropped in both rounds, while this one survives only when it serves.
        TestSource* upload = addSource();
        upload->uploading = serving;
        addSource();
        // True asks the manager to close the object, so the expected value is the opposite of
        // serving.
        EXPECT_EQ(!serving, file->onTRYCOMPLETE());
        EXPECT_EQ(&FS::S_COMPLETE, &state());
        EXPECT_EQ(2048u, DWFileSize(dir + "/f.bin"));
        if (serving) {
            ASSERT_EQ(1u, file->_allSourcesList.size());
            EXPECT_EQ(upload, file->_allSourcesList.front());
            ASSERT_TRUE(file->m_fileHandlePtr->isOpenForDownload());
            char byte = 0;
            // Offset 2047 is the last byte of the content after the cut to 2048. Reading it shows
            // that the handle is open again and that the cut took nothing but the block map.
            EXPECT_EQ(1, file->m_fileHandlePtr->read(CLIFileHandle::DOWNLOAD_SIDE, 2047, &byte, 1));
            EXPECT_EQ('x', byte);
            // COMPLETE alone does not close the file: with one active source it stays, and with
            // none it goes.
            EXPECT_FALSE(file->_checkIfCloseRequired(1));
            EXPECT_TRUE(file->_checkIfCloseRequired(0));
        } else {
            EXPECT_TRUE(file->_allSourcesList.empty());
        }
        file.reset();
    }
}

TEST_F(FileUpdateTest, FinishTargets) {
    // PAUSED "user" keeps the reason and reports it.
    setState(FS::S_DOWNLOADING);
    // The reason is given as an enumeration value but stored and reported as the text "user".
    EXPECT_TRUE(make()._finishDownload(PauseReason::USER, FS::S_PAUSED));
    EXPECT_EQ("user", pauseReason());
    EXPECT_EQ(1, reportsLogged("Pause", "user"));
    file.reset();

    // WAITING posts a new DOWNLOAD, offline too for a new-mechanism record.
    queued();
    // Removed beforehand so that its absence below shows that WAITING does not set it, unlike the
    // finish with COMPLETE. A record held back from searching could not start anew at once.
    record->remove(FA::S_SEARCH_BLACKOUT);
    setState(FS::S_DOWNLOADING);
    EXPECT_TRUE(make()._finishDownload(PauseReason::NONE, FS::S_WAITING));
    EXPECT_EQ(&FS::S_WAITING, &state());
    EXPECT_FALSE(record->getData()->contains(FA::S_SEARCH_BLACKOUT.getName()));
    // Reading the queue also empties it. The call at the top of this part threw away older
    // messages, so exactly one can be left here.
    const std::vector<std::string> posted = queued();
    ASSERT_EQ(1u, posted.size());
    DWData message;
    message.deserialize(posted[0]);
    EXPECT_EQ("DOWNLOAD", message.getStartLine());
    EXPECT_EQ(S_URL, message.getHeader("URL"));
    file.reset();

    // FORBIDDEN: the error report, the start report to be sent again, no resume link.
    setState(FS::S_DOWNLOADING);
    // Set to true first, so that the false expected below is the work of the finish and not the
    // default.
    record->setBool(FA::S_SENT_SRSTART_MSG, true);
    record->setString(FA::S_RESUME_FILENAME, "f.lnk");
    record->setString(FA::S_RESUME_URL, "http://127.0.0.1/resume");
    EXPECT_TRUE(make()._finishDownload(PauseReason::NONE, FS::S_FORBIDDEN));
    EXPECT_EQ(&FS::S_FORBIDDEN, &state());
    EXPECT_FALSE(record->test(FA::S_SENT_SRSTART_MSG));
    EXPECT_EQ("", record->getString(FA::S_RESUME_FILENAME));
    // This report carries the name of the state as its reason, since no pause reason was given.
    EXPECT_EQ(1, reportsLogged("Error", "FORBIDDEN"));
}

TEST_F(FileUpdateTest, ByteAndFailureLimits) {
    setState(FS::S_DOWNLOADING);
    record->setInt64(FA::S_SIZE, 1000);
    // The limit is 5 times the size and includes the limit itself: 4999 of 5 x 1000 bytes changes
    // nothing, 5000 switches. The switch sets the origin-only flag and puts the file back to
    // WAITING, so that it starts again under the new rule.
    record->setInt64(FA::S_TOTALRECV, 4999);
    make();
    EXPECT_FALSE(file->_switchToOriginOnlyIfNeeded());
    record->setInt64(FA::S_TOTALRECV, 5000);
    EXPECT_TRUE(file->_switchToOriginOnlyIfNeeded());
    EXPECT_TRUE(record->test(FA::S_ORIGIN_ONLY));
    EXPECT_EQ(&FS::S_WAITING, &state());

    // The switch above left the record WAITING, so the state is restored before the next limit is
    // tried.
    setState(FS::S_DOWNLOADING);
    // Here the limit itself is still allowed: 10 failures pass and the 11th pauses.
    record->setInt64(FA::S_CONTENT_HASH_FAILED_TIMES, 10);
    EXPECT_FALSE(file->_pauseIfContentHashFailures());
    record->setInt64(FA::S_CONTENT_HASH_FAILED_TIMES, 11);
    EXPECT_TRUE(file->_pauseIfContentHashFailures());
    EXPECT_EQ("content_hash_failures", pauseReason());
    EXPECT_EQ(11, record->calc64(FA::S_ERROR));
    EXPECT_EQ(2, record->calc64(FA::S_SUBERROR));
    // The counter is removed with the pause. If it stayed at 11, the file would be paused again as
    // soon as it was resumed.
    EXPECT_FALSE(record->getData()->contains(FA::S_CONTENT_HASH_FAILED_TIMES.getName()));

    // 10 x size since the last pause: paused, and the next run gets as much again.
    setState(FS::S_DOWNLOADING);
    record->setInt64(FA::S_TOTALRECV, 10000);
    EXPECT_TRUE(file->_pauseIfTotalRecvTooLarge());
    EXPECT_EQ("totalRecv_too_large", pauseReason());
    // The total at the pause becomes the new base. At 19999 only 19999 - 10000 = 9999 bytes have
    // come since then, one short of 10 x 1000, so the last check lets the file go on.
    EXPECT_EQ(10000, record->calc64(FA::S_PAUSE_TOTAL_RECV));
    setState(FS::S_DOWNLOADING);
    record->setInt64(FA::S_TOTALRECV, 19999);
    EXPECT_FALSE(file->_pauseIfTotalRecvTooLarge());
}

// Ratios so large that ratio x size overflows: the product saturates, nothing restarts or pauses.
TEST_F(FileUpdateTest, RatioTimesSizeSaturates) {
    // The ratio is 2^62. Multiplied by the size of 1000000 it gives 2^68 x 15625, whose low 64
    // bits are all zero, so a wrapped product would be 0. The single byte received would then be
    // past both limits, and the file would be restarted and paused.
    config.importFile("originOnlyRatio=4611686018427387904\npauseRatio=4611686018427387904\n",
                      false);
    setState(FS::S_DOWNLOADING);
    record->setInt64(FA::S_SIZE, 1'000'000);
    record->setInt64(FA::S_TOTALRECV, 1);
    make();
    EXPECT_FALSE(file->_switchToOriginOnlyIfNeeded());
    EXPECT_FALSE(file->_pauseIfTotalRecvTooLarge());
    EXPECT_EQ(&FS::S_DOWNLOADING, &state());
    EXPECT_FALSE(record->test(FA::S_ORIGIN_ONLY));
}

// ---- the pass ------------------------------------------------------------------------------

TEST_F(FileUpdateTest, OfflinePasses) {
    setState(FS::S_DOWNLOADING);
    EXPECT_FALSE(make().onUpdateV2(0));  // new mechanism, offline downloads allowed
    file.reset();
    config.importFile("EnableOfflineDownloads=false\n", false);
    EXPECT_TRUE(make().onUpdateV2(0));
    EXPECT_EQ(
        1, DWTestLog::countLogged("Going offline, so removing download for URL '" + S_URL + "'"));
    file.reset();
    // An empty configuration takes back the setting of the previous part, so the close that
    // follows is due to the older mechanism alone.
    config.importFile("", false);
    record->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
    EXPECT_TRUE(make().onUpdate(0));
    // The text stops before the URL and the capture was not restarted, so the 2 are the line of
    // the previous part and the one just logged.
    EXPECT_EQ(2, DWTestLog::countLogged("Going offline, so removing download for URL '"));
}

// A download whose origin has not answered its first request yet (no file open) still lets go
// when it is deleted: paused for the delete, then closed.
TEST_F(FileUpdateTest, ADeleteClosesAFileWaitingForItsFirstAnswer) {
    setState(FS::S_DOWNLOADING);
    // Connected, so that going offline cannot be the reason for the close below.
    global.setBool(CLIGlobalData::connectedToCn, true);
    // The first pass keeps the file although it has no source yet, which shows that the later
    // close comes from the delete.
    EXPECT_FALSE(make().onUpdateV2(0));
    record->setBool(FA::S_CLOSE_FOR_DELETE, true);
    EXPECT_TRUE(file->onUpdateV2(0));
    EXPECT_EQ(&FS::S_PAUSED, &state());
    EXPECT_EQ("delete_requested", pauseReason());
    // The request is used up by the pass. Left set, it would close the next download of the same
    // record too.
    EXPECT_FALSE(record->test(FA::S_CLOSE_FOR_DELETE));
}

TEST_F(FileUpdateTest, MegabyteSamplesAndBudgets) {
    make();
    // Three seconds for three whole megabytes: each mark passed since the last sample gets an
    // equal share, 3000 ms / 3 = 1000 ms.
    clock.advance(3'000'000);
    record->setInt64(FA::S_PROGRESS, 3 * 1048576 + 5);
    file->_recordMegabyteTimes();
    EXPECT_EQ((std::vector<int64_t>{1000, 1000, 1000}), file->getProgressSampler().samples);
    // The mark is rounded down to a whole megabyte, 3145728. The 5 bytes beyond it count towards
    // the next one.
    EXPECT_EQ(3 * 1048576, file->getProgressSampler().lastMark);

    struct Case {
        int64_t maxUpload, expected;
    };
    // A maximum of 0 gives the budget -1, a low one such as 500 is raised to 1000, and 5000 is
    // taken as it is.
    for (const Case& c : {Case{0, -1}, Case{500, 1000}, Case{5000, 5000}}) {
        SCOPED_TRACE(c.maxUpload);
        record->setInt64(FA::S_MAXUPLOADRATE, c.maxUpload);
        file->_setThrottleBudgets(0);
        EXPECT_EQ(c.expected, file->getSendSpeedBudget());
    }
}

// ---- requests and self-commands ------------------------------------------------------------

class RequestsTest : public FileUpdateTest {
protected:
    // Self-commands name their headers "cid" and "url", whereas a PAUSE carries "CustomerID" and
    // "URL"; hence two builders. The defaults fit the record of the fixture.
    DWData command(const std::string& word, const std::string& url = S_URL, int cid = 0) {
        DWData message(word);
        message.setInt64("cid", cid);
        message.setHeader("url", url);
        return message;
    }
    DWData pause(const std::string& reason, int cid = 0) {
        DWData message("PAUSE");
        message.setInt64("CustomerID", cid);
        message.setHeader("URL", S_URL);
        message.setHeader("Reason", reason);
        return message;
    }
    // Unlike make(), this hands the object to the manager under S_KEY, so that dispatched commands
    // find it. The manager owns it, and the pointer is good only until a command closes the file.
    TestFile* open() {
        auto created = std::make_unique<TestFile>(&config, &shared, &global, manager.get(), record);
        TestFile* raw = created.get();
        peer().addFile(S_KEY, std::move(created));
        return raw;
    }
    void SetUp() override {
        FileUpdateTest::SetUp();
        // Wraps the manager, so it can be made only after the base SetUp has created that.
        peerPtr = std::make_unique<CLIDownloadManagerTestPeer>(*manager);
    }
    CLIDownloadManagerTestPeer& peer() { return *peerPtr; }
    std::unique_ptr<CLIDownloadManagerTestPeer> peerPtr;
};

TEST_F(RequestsTest, OfflineDownloadAndPauseRequests) {
    setState(FS::S_WAITING);
    CLIDownloadManager::downloadFile(&global, &shared, &config, record);
    EXPECT_EQ(1, DWTestLog::countLogged("Sending download message to DownloadManager."));
    // This call also empties the queue, on which the last check of the test relies: neither the
    // refused download nor the pause may have posted anything since.
    EXPECT_EQ(1u, queued().size());

    record->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
    CLIDownloadManager::downloadFile(&global, &shared, &config, record);
    EXPECT_EQ(1, DWTestLog::countLogged("Client is offline, setting '" + S_URL +
                                        "' to a disconnected state."));
    EXPECT_EQ(&FS::S_DISCONNECTED, &state());

    // No download is open, so the pause is written straight to the record and nothing is sent.
    CLIDownloadManager::pauseFile(PauseReason::USER, &shared, &global, &config, record);
    EXPECT_EQ(&FS::S_PAUSED, &state());
    EXPECT_EQ("user", pauseReason());
    EXPECT_TRUE(queued().empty());
}

// A PAUSE takes one of two routes. Without an open download the record is changed directly and the
// text of the reason is kept as it came; with one, the download finishes its run, reports the
// pause and is closed. The parts below call open() or leave it out to choose the route.
TEST_F(RequestsTest, PauseCommands) {
    // CustomerID -1 is dropped, 0 handled: a WAITING record without a download keeps the text.
    setState(FS::S_WAITING);
    peer().dispatch(pause("autopause", -1));
    EXPECT_EQ(1, DWTestLog::countLogged("' but CID '-1' out of range, ignoring."));
    EXPECT_EQ(&FS::S_WAITING, &state());
    peer().dispatch(pause("no such reason"));
    EXPECT_EQ(&FS::S_PAUSED, &state());
    EXPECT_EQ("no such reason", pauseReason());

    // An unregistered reason reaches the open download empty.
    record->remove(FA::S_PAUSE_REASON);
    setState(FS::S_DOWNLOADING);
    open();
    peer().dispatch(pause("no such reason"));
    EXPECT_EQ(&FS::S_PAUSED, &state());
    EXPECT_EQ("", pauseReason());
    // An empty string asks for a report with an empty reason; leaving the argument out would
    // accept any reason.
    EXPECT_EQ(1, reportsLogged("Pause", ""));
    EXPECT_FALSE(peer().hasFile(S_KEY));

    // "user" clears the error.
    setState(FS::S_WAITING);
    // The same pair, 12 and 1, that giving up for lack of sources leaves behind. A pause by the
    // user must remove the fields altogether, not set them to 0.
    record->setInt64(FA::S_ERROR, 12);
    record->setInt64(FA::S_SUBERROR, 1);
    record->setString(FA::S_ERRORSTRING, "x");
    open();
    peer().dispatch(pause("user"));
    EXPECT_FALSE(record->getData()->contains(FA::S_ERROR.getName()));
    EXPECT_FALSE(record->getData()->contains(FA::S_SUBERROR.getName()));
    EXPECT_FALSE(record->getData()->contains(FA::S_ERRORSTRING.getName()));
    EXPECT_EQ("user", pauseReason());

    // A COMPLETE file is left alone, and stays open.
    setState(FS::S_COMPLETE);
    open();
    peer().dispatch(pause("user"));
    EXPECT_EQ(1, DWTestLog::countLogged("Received PAUSE for '" + S_URL +
                                        "' in state 'COMPLETE, ignoring."));
    EXPECT_TRUE(peer().hasFile(S_KEY));
}

TEST_F(RequestsTest, SelfCommands) {
    // The URL is checked before the customer id.
    peer().dispatch(command("DOWNLOAD_ABORT", S_URL + "\nx", -5));
    EXPECT_EQ(1, DWTestLog::countLogged("' but invalid URL '"));
    EXPECT_EQ(0, DWTestLog::countLogged("out of range"));
    peer().dispatch(command("GO_SIMPLE", "http://127.0.0.1/gone"));
    EXPECT_EQ(
        1, DWTestLog::countLogged("but no CLIFileAttributes (file already deleted?), ignoring."));

    // DOWNLOAD_ABORT of a DOWNLOADING file pauses it for good.
    setState(FS::S_DOWNLOADING);
    open();
    peer().dispatch(command("DOWNLOAD_ABORT"));
    EXPECT_EQ(&FS::S_PAUSED, &state());
    EXPECT_EQ("aborted", pauseReason());
    EXPECT_FALSE(peer().hasFile(S_KEY));
    // The first abort closed the object, so this one is answered from the state of the record
    // alone.
    peer().dispatch(command("DOWNLOAD_ABORT"));
    EXPECT_EQ(1, DWTestLog::countLogged("Received DOWNLOAD_ABORT for '" + S_KEY +
                                        "' but already PAUSED COMPLETE, ignoring."));

    // GO_SIMPLE needs the record's flag.
    setState(FS::S_DOWNLOADING);
    peer().dispatch(command("GO_SIMPLE"));
    EXPECT_EQ(1, DWTestLog::countLogged("Received GO_SIMPLE for '" + S_KEY +
                                        "' in state 'DOWNLOADING', but simple flag not set, "
                                        "ignoring."));

    // An object already in simple mode stays open.
    record->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, true);
    // Both the record and the object say simple mode, so there is nothing to switch and closing
    // the file would only interrupt it.
    open()->_simpleDownloadMode = true;
    peer().dispatch(command("GO_SIMPLE"));
    EXPECT_EQ(1, DWTestLog::countLogged("but already in simple download mode, ignoring."));
    EXPECT_TRUE(peer().hasFile(S_KEY));

    // One made before the record asked switches: WAITING again, a new DOWNLOAD, integrity data
    // forgotten.
    record->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, false);
    // The object takes its mode from the record when it is made. The flag is therefore false
    // around this call and set afterwards, which gives an object that lags behind its record.
    open();
    record->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, true);
    setState(FS::S_DOWNLOADING);
    // Empties the queue, so that the one message counted at the end of this part is the DOWNLOAD
    // posted by the switch.
    queued();
    record->setInt64(FA::S_HASH_BLOCK_SIZE, 65536);
    record->setString(FA::S_INTEGRITY_VERSION, "v1");
    peer().dispatch(command("GO_SIMPLE"));
    EXPECT_EQ(1, DWTestLog::countLogged("File '" + S_KEY + "' switching to simple download mode."));
    EXPECT_FALSE(peer().hasFile(S_KEY));
    EXPECT_EQ(&FS::S_WAITING, &state());
    EXPECT_FALSE(record->getData()->contains(FA::S_HASH_BLOCK_SIZE.getName()));
    EXPECT_EQ("", record->getString(FA::S_INTEGRITY_VERSION));
    EXPECT_EQ(1u, queued().size());

    // TRY_COMPLETE of a COMPLETE file.
    setState(FS::S_COMPLETE);
    peer().dispatch(command("TRY_COMPLETE"));
    EXPECT_EQ(1, DWTestLog::countLogged("Received TRY_COMPLETE for '" + S_KEY +
                                        "' but already COMPLETE, ignoring."));
}

}  // namespace
