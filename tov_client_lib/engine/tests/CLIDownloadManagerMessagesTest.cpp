// The engine's messages to the control node: searches and their back-off, announcing and
// withdrawing files (with the master-version registry and the throttler), the shareability
// predicates, DLSTAT reports and the initiate message. The messages are read where they leave
// the engine: "CLIOnlineManager_commandQueue" and the global data's online-only list.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadVocabulary.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIManagerFixture.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFileState.h"
#include "TestLog.h"
#include "TestSupport.h"

// The DLSTAT inputs a download run gathers.
class CLIDownloadManagerFileTestPeer {
public:
    // Keeps a reference, not ownership, so a peer is good for just as long as its File. A test
    // that calls open() again has destroyed the old File and must build a new peer on "*file".
    explicit CLIDownloadManagerFileTestPeer(CLIDownloadManager::File& file) : f(file) {}
    // "deltasOnly" asks for the short report with the byte deltas alone. "reason" becomes the
    // PauseReason header of a full report.
    void dlstat(bool deltasOnly, const std::string& reason = "") {
        f._sendDLSTAT(deltasOnly, reason);
    }
    void initiate() { f.sendInitiateMessageIfNeeded(); }
    // Stands in for the arrival of a search result. A first-generation report is held back while
    // this count is zero, so those tests must raise it first.
    void setSearchCount(int32_t count) { f._searchCount = count; }
    // The four strings are parallel comma-separated lists with one entry per source, in the same
    // order: "600, 300" with "20, 30" means 600 bytes in 20 for the first source and 300 in 30 for
    // the second. Nothing here checks that their lengths agree, which lets a test pass unequal
    // lists on purpose.
    void setRun(int64_t totalBytes, const std::string& names, const std::string& contents,
                const std::string& times, const std::string& statuses) {
        f._dlstatTotalBytesReceived = totalBytes;
        f._dlstatSourceNameList = names;
        f._dlstatSourceContentBytesReceivedList = contents;
        f._dlstatSourceTimeList = times;
        f._dlstatSourceStatusList = statuses;
    }

private:
    CLIDownloadManager::File& f;
};

namespace {

using FA = DWFileAttributes;
using FS = DWFileState;
using AddReason = CLIDownloadManager::AddReason;
using Record = boost::shared_ptr<CLIFileAttributes>;
using CLIEngineTestFakes::CLITestObjectFactory;
using CLIEngineTestFakes::FakeMegaPort;
const std::string& ONLINE = CLISharedData::S_ONLINE_MANAGER_QUEUE;
// Timers, back-offs and the throttle rate are in microseconds, so durations in the tests are
// written as multiples of this.
const int64_t SECOND = 1000000;

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// Holds a connected manager and reads back what it emits. sent() and reports() empty their source
// as they read, so a call returns just the messages produced since the previous call. A test that
// skips one leaves old messages to be counted by the next expectation.
class MessagesTest : public CLIManagerFixture<CLITestObjectFactory> {
protected:
    void SetUp() override {
        // Many expectations count log lines, some of which may be of low severity, so capture
        // starts at TRACE and before the manager exists.
        DWTestLog::captureAll("*,TRACE+");
        setConnected();
        makeManager();
    }
    void TearDown() override {
        // The File was built on raw pointers to the manager and the fixture's data, so it is
        // released first, while they still exist.
        file.reset();
        peer->setMegaPort(nullptr);
        peer->clearFiles();
    }
    // Builds a finished download and registers it in the fixture's collection, so the manager and
    // the collection predicates can see it. Tests then change single attributes on the returned
    // pointer. It sets no integrity data, which is enough for a first-generation file but not for
    // a new-mechanism one.
    Record record(const std::string& url, bool newMechanism, int64_t cid = 5) {
        auto r = Record(new CLIFileAttributes(&global, &config, &shared, nullptr));
        r->setString(FA::S_URL, url);
        r->setInt64(FA::S_CID, cid);
        r->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, newMechanism);
        r->setString(FA::S_STATUS, FS::S_COMPLETE.toString());
        r->setInt64(FA::S_TRANS_ID, 77);
        r->setString(FA::S_API_VERSION, "js_2.1");
        // The key is taken after the attributes are set. A test that loops over cases with the
        // same URL clears the collection between rounds, so that one case's record doesn't linger
        // into the next.
        files.add(r->getKey(), r);
        return r;
    }
    // A shareable new-mechanism file; with a master version it is a fragment of that stream.
    Record fragment(const std::string& version, const std::string& masterVersion = "") {
        // The customer id is 0 because a new-mechanism file is identified by its integrity
        // signature and version. The same id makes an old-mechanism file unannounceable.
        Record r = record("http://127.0.0.1/" + version + ".bin", true, 0);
        r->setString(FA::S_INTEGRITY_SIGNATURE, "sig-" + version);
        r->setString(FA::S_INTEGRITY_VERSION, version);
        // 1 << 20 is 1048576 bytes, four blocks of the 262144 bytes that the shareability test
        // uses as its hash block size.
        r->setInt64(FA::S_SIZE, 1 << 20);
        // Without the settings flag a new-mechanism file isn't shareable, and the announcement
        // tests would be refused before reaching what they check.
        r->setBool(FA::S_GOT_SETTINGS, true);
        if (!masterVersion.empty()) r->setString(FA::S_INTEGRITY_MASTER_VERSION, masterVersion);
        return r;
    }
    // Pops until the queue is empty and keeps the order of arrival, which the throttler test
    // relies on when it expects an add before a remove.
    std::vector<DWData> sent() {
        std::vector<DWData> list;
        std::string text;
        while (shared.queuePopFront(ONLINE, text)) {
            list.emplace_back();
            list.back().deserialize(text);
        }
        return list;
    }
    // Same draining as sent(), but from the list that receives the DLSTAT and INITIATED reports.
    // Those don't pass through the queue that sent() reads.
    std::vector<DWData> reports() {
        std::vector<DWData> list;
        while (global.onlineOnlyCommandListSize() > 0) {
            list.emplace_back();
            list.back().deserialize(global.onlineOnlyCommandListPopFront());
        }
        return list;
    }
    // The logged text of the messages about to be sent.
    std::string loggedMessages() {
        return DWTestLog::textOf(DWTestLog::capturedWith("CLI_CN_MSG to be sent:["));
    }
    // Passes an empty application name, which leaves the name stored on the record as it is.
    // "reset" puts the master version's back-off at its starting value instead of doubling it.
    void search(const Record& r, int32_t wanted = 4, bool reset = false) {
        manager->sendSearch(wanted, "", reset, r);
    }
    std::unique_ptr<CLIDownloadManager::File> file;
};

// ---- searches ------------------------------------------------------------------------------

TEST_F(MessagesTest, AFirstGenerationSearchNamesTheFileAndIsInitialOnce) {
    // The URL carries a user, a password and a key in its query so that the test can tell the two
    // outputs apart: the message must hold them in full, the log must not.
    Record r = record("http://user:pw@127.0.0.1/f.bin?key=k1", false);
    r->setString(FA::S_AUTH_TOKEN, "T0KEN-secret");
    manager->sendSearch(6, "Game Updater", false, r);
    search(r);
    const std::vector<DWData> searches = sent();
    ASSERT_EQ(2u, searches.size());
    const DWData& first = searches[0];
    EXPECT_EQ("DWP/1.0 CLI_CN_SEARCH", first.getStartLine());
    EXPECT_EQ("5", first.getHeader("CustomerID"));
    EXPECT_EQ("http://user:pw@127.0.0.1/f.bin?key=k1", first.getHeader("Url"));
    EXPECT_EQ("T0KEN-secret", first.getHeader("Auth"));
    EXPECT_EQ("1", first.getHeader("Initial"));
    EXPECT_EQ("6", first.getHeader("NumResults"));
    EXPECT_FALSE(first.hasHeader("Zuri"));
    EXPECT_EQ("77", first.getHeader("TransId"));
    EXPECT_EQ("js_2.1", first.getHeader("ApiVersion"));
    EXPECT_FALSE(searches[1].hasHeader("Initial"));
    // The count rises with each first-generation search, from 0 to 2 here, and the Initial header
    // goes with the first one.
    EXPECT_EQ(2, r->calc64(FA::S_SEARCHES));
    EXPECT_EQ("Game Updater", r->getString(FA::S_APP_NAME));  // an empty name keeps it

    // The log shows neither the token nor the URL's credentials.
    const std::string logged = loggedMessages();
    EXPECT_NE(std::string::npos, logged.find("CLI_CN_SEARCH"));
    EXPECT_NE(std::string::npos, logged.find("auth:\r\n"));  // names go lower-cased
    // "pw@" covers the credentials in front of the host, "k1" the query value and the first entry
    // the auth header. Searching the logged messages for fragments catches a leak even if the URL
    // is partly masked.
    for (const char* secret : {"T0KEN-secret", "pw@", "k1"})
        EXPECT_EQ(std::string::npos, logged.find(secret)) << secret;
    EXPECT_EQ(2u, DWTestLog::countLogged("Queued SEARCH for 'http://****@127.0.0.1/"));
}

// The new mechanism replaces customer id and URL with FileId (the version), FileSubId (the master
// version) and the signature. Code that expects a Url header in a SEARCH2 message will find none.
TEST_F(MessagesTest, ANewMechanismSearchIsNamedByItsIntegrityData) {
    Record r = fragment("v1", "mv1");
    search(r, 3);
    std::vector<DWData> searches = sent();
    ASSERT_EQ(1u, searches.size());
    EXPECT_EQ("DWP/1.0 CLI_CN_SEARCH2", searches[0].getStartLine());
    EXPECT_EQ("v1", searches[0].getHeader("FileId"));
    EXPECT_EQ("mv1", searches[0].getHeader("FileSubId"));
    EXPECT_EQ("sig-v1", searches[0].getHeader("IntegritySig"));
    EXPECT_EQ("3", searches[0].getHeader("NumResults"));
    for (const char* absent : {"CustomerID", "Url", "Initial"})
        EXPECT_FALSE(searches[0].hasHeader(absent)) << absent;
    // The per-file search count is left alone by this mechanism, which also sends no Initial
    // header.
    EXPECT_EQ(0, r->calc64(FA::S_SEARCHES));
    EXPECT_EQ(1u, DWTestLog::countLogged("Queued SEARCH for 'http://127.0.0.1/v1.bin', version "
                                         "hash 'v1'"));

    // Origin only: no peers wanted.
    r->setBool(FA::S_ORIGIN_ONLY, true);
    search(r, 3);
    searches = sent();
    ASSERT_EQ(1u, searches.size());
    EXPECT_EQ("0", searches[0].getHeader("NumResults"));
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Search performed using new mechanism for URL 'http://127.0.0.1/v1.bin', "
                      "but looking for 0 results due to origin only"));
    // The override isn't tied to the mechanism: a first-generation search is zeroed in the same
    // way.
    Record old = record("http://127.0.0.1/old.bin", false);
    old->setBool(FA::S_ORIGIN_ONLY, true);
    search(old, 3);
    EXPECT_EQ("0", sent().at(0).getHeader("NumResults"));

    // Without its integrity data a new-mechanism file sends nothing.
    Record bare = record("http://127.0.0.1/bare.bin", true);
    search(bare);
    EXPECT_TRUE(sent().empty());
}

// The first case meets all the conditions, and the other four each break one of them: no port,
// switch off, an additional "fw" entry in the address, no address. The search itself is sent every
// time, and just the header comes and goes.
TEST_F(MessagesTest, ZuriIsOfferedOnlyWithThePortTheSwitchAndAnOpenAddress) {
    struct Case {
        bool port, driftwing;
        std::string address;
        bool zuri;
    } cases[] = {
        {true, true, "x(lan:udp:10.0.0.5:7000)", true},
        {false, true, "x(lan:udp:10.0.0.5:7000)", false},
        {true, false, "x(lan:udp:10.0.0.5:7000)", false},
        {true, true, "x(lan:udp:10.0.0.5:7000;fw:udp:1.2.3.4:5)", false},
        {true, true, "", false},
    };
    Record r = fragment("v1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + (c.port ? " port" : "") + (c.driftwing ? " driftwing" : ""));
        // Set anew in each round, with null taking the port away, so a port from an earlier case
        // can't satisfy a later one.
        peer->setMegaPort(c.port ? std::make_unique<FakeMegaPort>() : nullptr);
        config.setBool("enabledriftwing", c.driftwing);
        global.setString(CLIGlobalData::megaAddress, c.address);
        search(r);
        const std::vector<DWData> searches = sent();
        ASSERT_EQ(1u, searches.size());
        EXPECT_EQ(c.zuri, searches[0].hasHeader("Zuri"));
        EXPECT_EQ(c.zuri ? "1" : "", searches[0].getHeader("Zuri"));
    }
}

// The back-off belongs to the master version and not to the file: v1's search at second 0 also
// holds back v2 at second 10. isTimeToSearch() decides and adjusts the caller's timer, while
// sendSearch() records the time and moves the back-off on, so the two must be called in that
// order.
TEST_F(MessagesTest, FragmentsOfAStreamShareOneSearchBackoff) {
    config.setInt64("DefaultResearchDuration", 60 * SECOND);
    config.setInt64("MaxResearchDuration", 3600 * SECOND);
    Record first = fragment("v1", "mv");
    Record second = fragment("v2", "mv");
    // Both timers are built with a start of 0 and are therefore already due. That leaves the
    // group's entry as the one thing that can refuse the second file below.
    DWTimer firstTimer(0, 60 * SECOND), secondTimer(0, 60 * SECOND);

    ASSERT_TRUE(manager->isTimeToSearch(firstTimer, false, first));
    EXPECT_EQ(60 * SECOND, firstTimer.interval);
    search(first);
    EXPECT_EQ(60 * SECOND, peer->searchBackoff("mv"));

    clock.advance(10 * SECOND);
    EXPECT_FALSE(manager->isTimeToSearch(secondTimer, false, second));
    EXPECT_EQ(1u, DWTestLog::countLogged("Skipping master version 'mv' search, last search run "
                                         "10 seconds ago, backoff is 60 seconds."));

    // The first searches again: its timer follows the group, whose back-off doubles.
    clock.advance(51 * SECOND);
    ASSERT_TRUE(manager->isTimeToSearch(firstTimer, false, first));
    EXPECT_EQ(59 * SECOND, firstTimer.interval);
    search(first);
    EXPECT_EQ(120 * SECOND, peer->searchBackoff("mv"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Update master version search timestamp for 'mv', "
                                         "backoff changed from: 60000000 to: 120000000"));
    // The reset flag returns the back-off from 120 to the default 60 seconds, where a plain search
    // would have doubled it again.
    search(first, 4, true);
    EXPECT_EQ(60 * SECOND, peer->searchBackoff("mv"));

    // Stale beyond twice the cap: the entry goes and the timer starts over.
    clock.advance(7201 * SECOND);
    ASSERT_TRUE(manager->isTimeToSearch(secondTimer, false, second));
    EXPECT_EQ(60 * SECOND, secondTimer.interval);
    // The test peer gives -1 for a master version that has no entry. The check discards the entry,
    // and a new one would appear only with the next search.
    EXPECT_EQ(-1, peer->searchBackoff("mv"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Discarding master version 'mv', time stamp run 7201 "
                                         "seconds ago."));

    // The table keeps "MaxResearchElements" (10): the eleventh drops the oldest.
    for (int i = 0; i <= 10; ++i)
        search(fragment("w" + std::to_string(i), "m" + std::to_string(i)));
    EXPECT_EQ(10u, peer->searchBackoffCount());
    EXPECT_EQ(1u, DWTestLog::countLogged("Removing master version search timestamp for 'm0'"));
    EXPECT_EQ(-1, peer->searchBackoff("m0"));
}

// With grouping off the file's own timer carries the back-off. It doubles from 60 to 120 and 240,
// then 480 is cut to the cap of 300 and stays there. The master version is set on purpose, to show
// that the shared table isn't used even when one exists.
TEST_F(MessagesTest, AFilesOwnSearchesBackOffToTheCap) {
    config.setInt64("DefaultResearchDuration", 60 * SECOND);
    config.setInt64("MaxResearchDuration", 300 * SECOND);
    config.setBool("EnableResearchDurationGrouping", false);
    Record r = fragment("v1", "mv");
    DWTimer timer(0, 60 * SECOND);
    std::vector<int64_t> intervals;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(manager->isTimeToSearch(timer, false, r));
        // Read directly after isTimeToSearch(), which is what lengthens the interval. The search
        // that follows isn't given the timer.
        intervals.push_back(timer.interval / SECOND);
        search(r);
        EXPECT_FALSE(manager->isTimeToSearch(timer, false, r));  // not yet expired
        // One microsecond past the interval, so the next round is due whatever length the timer
        // has reached.
        clock.advance(timer.interval + 1);
    }
    EXPECT_EQ((std::vector<int64_t>{60, 120, 240, 300, 300}), intervals);
    EXPECT_EQ(0u, peer->searchBackoffCount());
    // Forced: at once, from the start again.
    EXPECT_TRUE(manager->isTimeToSearch(timer, true, r));
    // The timer had reached 300 seconds and an ordinary check would have kept it there. Forcing
    // sets it back to the default of 60.
    EXPECT_EQ(60 * SECOND, timer.interval);
}

// ---- announcing and withdrawing ------------------------------------------------------------

TEST_F(MessagesTest, AMasterVersionIsAnnouncedByItsFirstFragmentAndWithdrawnByItsLast) {
    Record first = fragment("v1", "mv");
    Record second = fragment("v2", "mv");
    // The two numbers after the reason are the completed flag and the region. A region of -1
    // leaves the Region header out, while 0 is a real region and is sent, as the READD below
    // shows.
    EXPECT_TRUE(peer->announce(AddReason::DOWNLOADING, 0, -1, first));
    // False means that no message was sent, not that the fragment was ignored. v2 is still entered
    // under "mv", and without that entry withdrawing v1 would withdraw the whole stream.
    EXPECT_FALSE(peer->announce(AddReason::DOWNLOADING, 1, -1, second));
    EXPECT_EQ(1u, DWTestLog::countLogged("Not adding 'http://127.0.0.1/v2.bin since its master "
                                         "version was added already"));
    std::vector<DWData> adds = sent();
    ASSERT_EQ(1u, adds.size());
    EXPECT_EQ("DWP/1.0 CLI_CN_ADD2", adds[0].getStartLine());
    EXPECT_EQ("v1", adds[0].getHeader("FileId"));
    EXPECT_EQ("mv", adds[0].getHeader("FileSubId"));
    EXPECT_EQ("0", adds[0].getHeader("Completed"));
    EXPECT_EQ("77", adds[0].getHeader("TransId"));
    EXPECT_EQ("DOWNLOADING", adds[0].getHeader("AddReason"));
    EXPECT_FALSE(adds[0].hasHeader("Region"));
    EXPECT_EQ((std::set<std::string>{"v1", "v2"}), peer->announcedVersions("mv"));
    // READD announces the stream again.
    EXPECT_TRUE(peer->announce(AddReason::READD, 1, 0, second));
    adds = sent();
    ASSERT_EQ(1u, adds.size());
    EXPECT_EQ("1", adds[0].getHeader("Completed"));
    EXPECT_EQ("0", adds[0].getHeader("Region"));

    // Takes v1 out of the registry but sends nothing, because v2 still keeps the stream announced.
    peer->withdraw(first);
    EXPECT_EQ(1u, DWTestLog::countLogged("Not REMOVE 'mv:v1' since other 1 fragments in the same "
                                         "stream are shareable."));
    EXPECT_TRUE(sent().empty());
    // The last one, as another thread removes it: REMOVEFILE comes back to the manager.
    CLIDownloadManager::sendRemoveFileMessage(*second, &global, &shared);
    std::vector<DWData> posted = sent();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ("REMOVEFILE", posted[0].getStartLine());
    peer->dispatch(posted[0]);
    const std::vector<DWData> removes = sent();
    ASSERT_EQ(1u, removes.size());
    EXPECT_EQ("DWP/1.0 CLI_CN_REMOVE2", removes[0].getStartLine());
    EXPECT_EQ("v2", removes[0].getHeader("FileId"));
    EXPECT_EQ("mv", removes[0].getHeader("FileSubId"));
    EXPECT_EQ("77", removes[0].getHeader("TransId"));
    EXPECT_FALSE(removes[0].hasHeader("Cid"));
    EXPECT_TRUE(peer->announcedVersions("mv").empty());
    // A master version no longer announced sends nothing.
    peer->dispatch(posted[0]);
    EXPECT_EQ(1u, DWTestLog::countLogged("Not removing 'mv:v2  since it is not added."));
    EXPECT_TRUE(sent().empty());
}

// Without a master version the S_ADDED flag on the record takes the place of the registry.
// Announcing sets it and withdrawing clears it, a repeat of either sends nothing, and READD goes
// out in spite of it.
TEST_F(MessagesTest, AFileWithoutMasterVersionIsAnnouncedOnceUntilWithdrawn) {
    Record r = record("http://127.0.0.1/f.bin", false);
    r->setString(FA::S_AUTH_TOKEN, "T0KEN-secret");
    r->setInt64(FA::S_PROGRESS, 5000);
    EXPECT_TRUE(peer->announce(AddReason::DOWNLOADING, 1, -1, r));
    EXPECT_TRUE(r->test(FA::S_ADDED));
    EXPECT_FALSE(peer->announce(AddReason::DOWNLOADING, 1, -1, r));
    // The line is matched in two pieces, before and after the progress figure, so the check
    // doesn't depend on how that figure is printed.
    EXPECT_EQ(1u, DWTestLog::countLogged("Not adding 'http://127.0.0.1/f.bin' with progress "));
    EXPECT_EQ(1u, DWTestLog::countLogged(" since it is added already"));
    EXPECT_TRUE(peer->announce(AddReason::READD, 1, 3, r));
    std::vector<DWData> adds = sent();
    ASSERT_EQ(2u, adds.size());
    EXPECT_EQ("DWP/1.0 CLI_CN_ADD", adds[0].getStartLine());
    EXPECT_EQ("5", adds[0].getHeader("Cid"));
    EXPECT_EQ("http://127.0.0.1/f.bin", adds[0].getHeader("Url"));
    EXPECT_EQ("T0KEN-secret", adds[0].getHeader("Auth"));
    EXPECT_EQ("1", adds[0].getHeader("Completed"));
    EXPECT_EQ("READD", adds[1].getHeader("AddReason"));
    EXPECT_EQ("3", adds[1].getHeader("Region"));
    EXPECT_EQ(2u, DWTestLog::countLogged("Adding 'http://127.0.0.1/f.bin' with progress 5000B"));
    EXPECT_EQ(std::string::npos, loggedMessages().find("T0KEN-secret"));

    peer->withdraw(r);
    std::vector<DWData> removes = sent();
    ASSERT_EQ(1u, removes.size());
    EXPECT_EQ("DWP/1.0 CLI_CN_REMOVE", removes[0].getStartLine());
    EXPECT_EQ("5", removes[0].getHeader("Cid"));
    EXPECT_EQ("http://127.0.0.1/f.bin", removes[0].getHeader("Url"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Removing URL 'http://127.0.0.1/f.bin'"));
    EXPECT_FALSE(r->test(FA::S_ADDED));
    peer->withdraw(r);
    EXPECT_EQ(1u, DWTestLog::countLogged("Not removing 'http://127.0.0.1/f.bin since it is not "
                                         "added."));
    // The static path looks at the flag itself before posting, so a file that isn't added doesn't
    // even produce a REMOVEFILE.
    CLIDownloadManager::sendRemoveFileMessage(*r, &global, &shared);
    EXPECT_EQ(1u, DWTestLog::countLogged("Not removing 'http://127.0.0.1/f.bin since it was not "
                                         "added."));
    EXPECT_TRUE(sent().empty());
}

// The first three cases are conditions of the whole client and the others belong to the file or
// its mechanism. A refusal must return false, log its reason once, leave S_ADDED unset and send
// nothing.
TEST_F(MessagesTest, AnnouncementsAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        std::string logged;
    } cases[] = {
        {"offline", "Offline, so not adding files"},
        {"eula", "Not adding files because EULA not accepted."},
        {"paused", "Not adding files because uploading is paused."},
        {"simple", "Not adding file for url 'http://127.0.0.1/v1.bin'"},
        {"dontshare", "Not adding file for url 'http://127.0.0.1/v1.bin'"},
        {"dwp port off", "Not adding file for url 'http://127.0.0.1/v1.bin'"},
        {"vevedu leecher", "Not adding file for url 'http://127.0.0.1/v1.bin'"},
        {"cid 0", "Not Adding 'http://127.0.0.1/old.bin' with progress 0B and wrong cid '0!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        // Several cases expect the same text exactly once, so the lines of the previous round have
        // to go first.
        DWTestLog::clearCaptured();
        // Each switch is assigned in every round, to its harmless value unless the case names it.
        // That way a refusal comes from the case under test and not from what an earlier one left
        // behind.
        global.setBool(CLIGlobalData::connectedToCn, name != "offline");
        global.setBool(CLIGlobalData::eulaAccepted, name != "eula");
        // A value of -1 counts as paused and 0 as not paused.
        global.setInt64(CLIGlobalData::userSettingUploadsPausedUntilTime,
                        name == "paused" ? -1 : 0);
        config.setBool("disabledwpport", name == "dwp port off");
        config.setBool("EnableVevedu", name == "vevedu leecher");
        // The customer id matters to the old mechanism alone, so this case needs an old-mechanism
        // record. A fragment has id 0 as well and is announced normally.
        Record r = name == "cid 0" ? record("http://127.0.0.1/old.bin", false, 0) : fragment("v1");
        r->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, name == "simple");
        r->setBool(FA::S_DONTSHARE, name == "dontshare");
        EXPECT_FALSE(peer->announce(AddReason::DOWNLOADING, 1, -1, r));
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        EXPECT_FALSE(r->test(FA::S_ADDED));
        EXPECT_TRUE(sent().empty());
        files.getItems().clear();
    }
    // Removes: offline, and an old-mechanism file without a customer.
    Record old = record("http://127.0.0.1/old.bin", false, 0);
    // Set by hand because a file with customer id 0 would never be announced. Without the flag the
    // withdrawal would stop at the "not added" check and not reach the one for the id.
    old->setBool(FA::S_ADDED, true);
    peer->withdraw(old);
    EXPECT_EQ(1u, DWTestLog::countLogged("Wrong cid '0' for file 'http://127.0.0.1/old.bin'"));
    global.setBool(CLIGlobalData::connectedToCn, false);
    CLIDownloadManager::sendRemoveFileMessage(*fragment("v1"), &global, &shared);
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Offline, so not removing file with URL 'http://127.0.0.1/v1.bin'"));
    EXPECT_TRUE(sent().empty());
}

// A positive rate makes announcements wait in the throttler, and announce() already returns true
// when the message is queued there. Callers can't take true to mean that the message has left.
TEST_F(MessagesTest, AnnouncementsWaitForTheThrottlerAndKeepTheirOrder) {
    global.setInt64(CLIGlobalData::messageThrottleRateUsec, SECOND);
    Record a = fragment("v1", "m1");
    Record b = fragment("v2", "m2");
    ASSERT_TRUE(peer->announce(AddReason::DOWNLOADING, 0, -1, a));
    ASSERT_TRUE(peer->announce(AddReason::DOWNLOADING, 0, -1, b));
    EXPECT_EQ(2u, peer->throttled());
    EXPECT_TRUE(sent().empty());
    // One interval has passed, so one pass releases one message, the oldest. v2 stays behind for
    // the next step.
    clock.advance(SECOND + 1);
    peer->throttlerPass();
    std::vector<DWData> released = sent();
    ASSERT_EQ(1u, released.size());
    EXPECT_EQ("v1", released[0].getHeader("FileId"));
    // The control node turns throttling off: the waiting add still leaves before the remove.
    global.setInt64(CLIGlobalData::messageThrottleRateUsec, 0);
    // No throttler pass is run here: the withdrawal itself pushes out the waiting add. If the
    // remove overtook it, the last thing the control node heard about v2 would be that it is
    // available.
    peer->withdraw(b);
    released = sent();
    ASSERT_EQ(2u, released.size());
    EXPECT_EQ("DWP/1.0 CLI_CN_ADD2", released[0].getStartLine());
    EXPECT_EQ("DWP/1.0 CLI_CN_REMOVE2", released[1].getStartLine());
    EXPECT_EQ("v2", released[1].getHeader("FileId"));
}

// Most cases start from a shareable record and spoil one attribute. The collection check is run on
// the same single record, so both predicates must agree.
TEST_F(MessagesTest, ShareabilityOfFilesAndCollections) {
    struct Case {
        const char* name;
        bool shareable;
    } cases[] = {
        {"complete new", true},        {"partial new", true},     {"too little", false},
        {"dontshare", false},          {"ratio exceeded", false}, {"simple", false},
        {"no settings", false},        {"origin only", false},    {"complete old", true},
        {"edge-only customer", false},
    };
    // Marks customer 9 as edge-only. The old-mechanism record with id 9 is then refused, while the
    // one with id 5 passes.
    global.setEdgeOnly(9, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        files.getItems().clear();
        const bool old = name == "complete old" || name == "edge-only customer";
        Record r =
            old ? record("http://127.0.0.1/old.bin", false, name == "edge-only customer" ? 9 : 5)
                : fragment("v1");
        if (name == "partial new" || name == "too little") {
            r->setString(FA::S_STATUS, FS::S_PAUSED.toString());
            r->setInt64(FA::S_HASH_BLOCK_SIZE, 262144);
            // The border is one full hash block: 262144 bytes make a partial file shareable,
            // 262143 are one byte too few.
            r->setInt64(FA::S_PROGRESS, name == "partial new" ? 262144 : 262143);
        }
        r->setBool(FA::S_DONTSHARE, name == "dontshare");
        r->setBool(FA::S_PEER_RATIO_EXCEEDED, name == "ratio exceeded");
        r->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, name == "simple");
        r->setBool(FA::S_ORIGIN_ONLY, name == "origin only");
        // Changed for this case alone, since fragment() has already set the flag to true. The
        // old-mechanism record never gets it and is shareable all the same.
        if (name == "no settings") r->setBool(FA::S_GOT_SETTINGS, false);
        EXPECT_EQ(c.shareable, CLIDownloadManager::isFileShareable(r, &global));
        EXPECT_EQ(c.shareable, CLIDownloadManager::isAnyFileShareable(&files, &global));
    }
    files.getItems().clear();
    EXPECT_FALSE(CLIDownloadManager::isAnyFileShareable(&files, &global));
    EXPECT_FALSE(CLIDownloadManager::isAnyFileDownloading(&files));
    Record paused = fragment("p");
    paused->setString(FA::S_STATUS, FS::S_PAUSED.toString());
    EXPECT_FALSE(CLIDownloadManager::isAnyFileDownloading(&files));
    // The paused file stays in the collection, so one active file among idle ones is enough.
    // Disconnected and moving files count as downloading too.
    for (const FS* state : {&FS::S_DOWNLOADING, &FS::S_DISCONNECTED, &FS::S_MOVING}) {
        fragment("d")->setString(FA::S_STATUS, state->toString());
        EXPECT_TRUE(CLIDownloadManager::isAnyFileDownloading(&files)) << state->getName();
    }
}

// ---- DLSTAT and INITIATED ------------------------------------------------------------------

class DlstatTest : public MessagesTest {
protected:
    using Peer = CLIDownloadManagerFileTestPeer;
    // Replaces the current File, which destroys it and leaves any peer built on it dangling. The
    // new one gets a raw pointer to the manager, which must outlive it.
    void open(const Record& r) {
        file =
            std::make_unique<CLIDownloadManager::File>(&config, &shared, &global, manager.get(), r);
    }
};

// Deltas are the current counts less those stored at the previous report. Peers: 400 - 300 = 100.
// Total: 1000 - 700 = 300, of which 300 - 100 = 200 came from the origin. Sending a report moves
// the stored counts up, so the second one, with no new bytes, must show zeros.
TEST_F(DlstatTest, ReportsCarryTheBytesSinceThePreviousOne) {
    Record r = fragment("v1", "mv");
    r->setString(FA::S_STATUS, FS::S_PAUSED.toString());
    r->getData()->setDouble(FA::S_START_TIME.getName(), 1234.5);
    r->setInt64(FA::S_TOTALRECV, 1000);
    r->setInt64(FA::S_PEERRECV, 400);
    r->setInt64(FA::S_PREV_TOTAL_RECV, 700);
    r->setInt64(FA::S_PREV_PEER_RECV, 300);
    r->setInt64(FA::S_VERIFIED_BYTES, 900);
    r->setInt64(FA::S_FIRST_BYTE_COUNT, 12);
    r->setString(FA::S_EXTRA_FAILURE_INFO, "disk said no");
    // Text that can't be read as an address gives the NAT type "unknown:udp" and doesn't stop the
    // report.
    global.setString(CLIGlobalData::megaAddress, "not an address");
    open(r);
    Peer peer(*file);
    peer.setRun(1500, "a1(TCP4:1.2.3.4:5), origin", "600, 300", "20, 30", "60, 60");
    peer.dlstat(false, "USER");
    peer.dlstat(true);
    const std::vector<DWData> sentReports = reports();
    ASSERT_EQ(2u, sentReports.size());
    const DWData& full = sentReports[0];
    EXPECT_EQ("DLSTAT", full.getStartLine());
    EXPECT_EQ(std::to_string(clock.now()), full.getHeader("Timestamp"));
    EXPECT_EQ("v1", full.getHeader("FileId"));
    EXPECT_EQ("100", full.getHeader("PeerContentBytesDelta"));
    EXPECT_EQ("200", full.getHeader("OriginContentBytesDelta"));
    EXPECT_EQ("900", full.getHeader("HashedContentBytesDelta"));
    EXPECT_EQ("12", full.getHeader("FirstByteCountDelta"));
    EXPECT_EQ("1234.500", full.getHeader("StartTime"));
    EXPECT_EQ("PAUSED", full.getHeader("Status"));
    EXPECT_EQ("USER", full.getHeader("PauseReason"));
    EXPECT_EQ("disk said no", full.getHeader("ExtraInfo"));
    EXPECT_EQ("900", full.getHeader("ContentBytes"));
    EXPECT_EQ("1000", full.getHeader("ContentBytesV2"));
    EXPECT_EQ("1500", full.getHeader("TotalBytes"));
    EXPECT_EQ("1500", full.getHeader("TotalBytesV2"));
    EXPECT_EQ("0", full.getHeader("Time"));  // no scheduler: no run time
    EXPECT_EQ("a1(TCP4:1.2.3.4:5), origin", full.getHeader("PeerGUIDList"));
    EXPECT_EQ("unknown:udp", full.getHeader("NatType"));
    EXPECT_EQ("js_2.1", full.getHeader("ApiVersion"));
    for (const char* absent : {"DeltasOnly", "Hash", "Cid", "RequestedEdgeOnly"})
        EXPECT_FALSE(full.hasHeader(absent)) << absent;
    // A full report uses up what it has told: the failure text is removed and the first-byte count
    // zeroed, so neither is reported twice. The run's 1500 bytes are carried over to the record's
    // total with overhead.
    EXPECT_FALSE(r->getData()->contains(FA::S_EXTRA_FAILURE_INFO.getName()));
    EXPECT_EQ(0, r->calc64(FA::S_FIRST_BYTE_COUNT));
    EXPECT_EQ(1500, r->calc64(FA::S_TOTAL_RECV_WITH_OVERHEAD));

    const DWData& deltas = sentReports[1];
    EXPECT_EQ("1", deltas.getHeader("DeltasOnly"));
    for (const char* zero : {"PeerContentBytesDelta", "OriginContentBytesDelta",
                             "HashedContentBytesDelta", "FirstByteCountDelta"})
        EXPECT_EQ("0", deltas.getHeader(zero)) << zero;
    for (const char* absent : {"Status", "TotalBytes", "PeerGUIDList", "StartTime"})
        EXPECT_FALSE(deltas.hasHeader(absent)) << absent;
    // The stored counts now equal the current ones, 1000 and 400, which is the base for the next
    // deltas.
    EXPECT_EQ(1000, r->calc64(FA::S_PREV_TOTAL_RECV));
    EXPECT_EQ(400, r->calc64(FA::S_PREV_PEER_RECV));
    EXPECT_EQ(2u, DWTestLog::capturedWith("CLI_CN_MSG to be sent:[DLSTAT").size());
}

// A first-generation report needs a handled search result before it may go. The pause reason still
// on the record belongs to a pause that has ended, since the file is downloading again, and it is
// sent once and then erased.
TEST_F(DlstatTest, FirstGenerationReportsStateAndTheEndedPause) {
    Record r = record("http://127.0.0.1/old.bin", false);
    r->setString(FA::S_STATUS, FS::S_DOWNLOADING.toString());
    r->setString(FA::S_HASH, "abcdef");
    r->setInt64(FA::S_SIZE, 4096);
    r->setInt64(FA::S_TOTALRECV, 300);
    r->setString(FA::S_PAUSE_REASON, "USER");
    r->setBool(FA::S_ORIGIN_ONLY, true);
    global.setString(CLIGlobalData::megaAddress, "x(lan:udp:10.0.0.5:7000;fullcone:udp:1.2.3.4:5)");
    open(r);
    Peer peer(*file);
    // No search result handled yet: nothing, and the previous counts stay.
    peer.dlstat(false);
    EXPECT_TRUE(reports().empty());
    // The withheld report must not move the stored counts. If it did, the 300 bytes would be
    // missing from the first report that really goes out.
    EXPECT_EQ(0, r->calc64(FA::S_PREV_TOTAL_RECV));

    peer.setSearchCount(1);
    peer.dlstat(false);
    peer.dlstat(false);
    std::vector<DWData> sentReports = reports();
    ASSERT_EQ(2u, sentReports.size());
    const DWData& report = sentReports[0];
    EXPECT_EQ("DWP/1.0 CLI_CN_DLSTAT", report.getStartLine());
    EXPECT_EQ("5", report.getHeader("Cid"));
    EXPECT_EQ("http://127.0.0.1/old.bin", report.getHeader("Url"));
    EXPECT_EQ("abcdef", report.getHeader("Hash"));
    EXPECT_EQ("4096", report.getHeader("Filesize"));
    EXPECT_EQ("DOWNLOADING", report.getHeader("Status"));
    EXPECT_EQ("USER", report.getHeader("PauseReason"));
    EXPECT_EQ("1", report.getHeader("RequestedEdgeOnly"));
    EXPECT_EQ("300", report.getHeader("OriginContentBytesDelta"));
    // Taken from the "fullcone" entry of the address, although the "lan" entry comes first.
    EXPECT_EQ("fullcone:udp", report.getHeader("NatType"));
    EXPECT_EQ("0.000", report.getHeader("StartTime"));
    EXPECT_FALSE(sentReports[1].hasHeader("PauseReason"));  // reported once
    EXPECT_FALSE(r->getData()->contains(FA::S_PAUSE_REASON.getName()));

    // A finished move reports COMPLETE; a pause reason outside a pause is reported and warned.
    r->setString(FA::S_STATUS, FS::S_MOVING.toString());
    // The reason passed as an argument is sent although the state doesn't fit it. The mismatch
    // causes a warning and not a refusal.
    peer.dlstat(false, "USER");
    sentReports = reports();
    ASSERT_EQ(1u, sentReports.size());
    EXPECT_EQ("COMPLETE", sentReports[0].getHeader("Status"));
    EXPECT_EQ("USER", sentReports[0].getHeader("PauseReason"));
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Pause reason set to 'USER', but state isn't PAUSED or DISCONNECTED."));
    // Unequal source lists are warned about and sent anyway.
    peer.setRun(0, "a, b", "1", "1, 2", "1, 2");
    r->setString(FA::S_STATUS, FS::S_PAUSED.toString());
    peer.dlstat(false);
    EXPECT_EQ(1u, reports().size());
    EXPECT_EQ(1u, DWTestLog::countLogged("Expected condition false. (peerGUIDList.size() == "
                                         "peerContentBytesReceivedList.size())"));
}

// The S_INITIATED flag on the record makes the second call do nothing. It is set once the message
// has been sent, so a failed attempt leaves the way open for another.
TEST_F(DlstatTest, TheInitiateMessageGoesOnce) {
    Record r = fragment("v1");
    r->setString(FA::S_STATUS, FS::S_PAUSED.toString());
    r->setString(FA::S_APP_NAME, "Game Updater");
    open(r);
    Peer peer(*file);
    peer.initiate();
    peer.initiate();
    const std::vector<DWData> sentReports = reports();
    ASSERT_EQ(1u, sentReports.size());
    EXPECT_EQ("DLSTAT", sentReports[0].getStartLine());
    EXPECT_EQ("INITIATED", sentReports[0].getHeader("Status"));
    EXPECT_EQ("js_2.1", sentReports[0].getHeader("APIVersion"));
    EXPECT_EQ("1", sentReports[0].getHeader("AppNew"));
    EXPECT_EQ("Game Updater", sentReports[0].getHeader("AppName"));
    EXPECT_EQ("77", sentReports[0].getHeader("TransId"));
    EXPECT_TRUE(r->test(FA::S_INITIATED));

    // A customer origin names the host; a URL without one sends nothing and tries again later.
    Record origin = record("http://cdn.example.com/a.bin?t=1", true);
    origin->setString(FA::S_STATUS, FS::S_PAUSED.toString());
    origin->setBool(FA::S_USE_CUSTOMER_ORIGIN, true);
    open(origin);
    // A new peer is needed because open() has just destroyed the File that "peer" refers to.
    Peer(*file).initiate();
    const std::vector<DWData> named = reports();
    ASSERT_EQ(1u, named.size());
    EXPECT_EQ("cdn.example.com", named[0].getHeader("AltOriginCustomerId"));
    // The resource id is the full URL with its query, while the customer id is the host alone.
    EXPECT_EQ("http://cdn.example.com/a.bin?t=1", named[0].getHeader("AltOriginResourceId"));
    // A file URL with an empty host gives no customer id to report, so nothing is sent and the
    // flag stays unset.
    Record hostless = record("file:///a.bin", true);
    hostless->setString(FA::S_STATUS, FS::S_PAUSED.toString());
    hostless->setBool(FA::S_USE_CUSTOMER_ORIGIN, true);
    open(hostless);
    Peer(*file).initiate();
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(hostless->test(FA::S_INITIATED));
}

}  // namespace
