/*
 * Checks how the client's keyed state is declared, given start values, saved, reloaded and
 * queried. Apart from the key table check, the tests build a CLIGlobalData over a CLIConfig and
 * fill it through load(), through the setters, or through a CLIPersistentData that writes and
 * reads a real state file. Values are read back through the static keys, and captured log lines
 * act as a second output, counted by their text. A large share deals with the bounded list of
 * messages waiting while offline: what it drops when full, how its warnings are paced, and whether
 * lookups agree with its content. The message builders return the same text for the same input, so
 * a test can rebuild a message to look for it.
 */
#include "CLIGlobalData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIPersistentData.h"
#include "CLITestEscapeHatch.h"
#include "DWClock.h"
#include "DWData.h"
#include "DWJson.h"
#include "DWStrUtils.h"
#include "DWTime.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// Gives each test a fresh log capture, its own temporary folder and a default configuration. The
// CLIGlobalData objects are built inside the tests, because many cases need a different
// configuration or a second instance that reads what the first one saved.
class CLIGlobalDataTest : public ::testing::Test {
protected:
    // Capture and filter come first, since the tests count log lines and a message filtered out
    // would look like one that was not logged. The filter is static state shared by the whole
    // process, which is why TearDown() sets it back to the empty string.
    void SetUp() override {
        DWTestLog::startCapture();
        DWLog::s_channelConfig.setFilterFromString("*,INFO+");
        m_folder = DWTest::makeTempDir("global");
        // The escape hatch and the tests that save state use the same folder, so install-folder
        // lookups and explicit paths meet in one place.
        m_hatch.installFolder = m_folder;
    }
    void TearDown() override { DWLog::s_channelConfig.setFilterFromString(""); }

    // A dictionary over the members of the JSON text, as the state file's import leaves it.
    void load(CLIGlobalData& data, const std::string& json) {
        // The order matters: postProcessImport() works on what loadJson() has just brought in, for
        // instance repairing an imported maxSources of 0. Calling load() again on the same object
        // replaces a list loaded or pushed earlier, which the list tests rely on.
        data.loadJson(DWJsonCast<DWJsonObject>(DWJsonData::parse(json)));
        data.postProcessImport();
    }

    std::string m_folder;
    CLITest::TestEscapeHatch m_hatch;
    // Empty ini text leaves every setting at its default, which is where the list limit of 500 and
    // the port 9421 in the tests below come from.
    CLIConfig m_config{"", false};
};

// Guards the table of declared keys. Adding or removing a key, or changing whether one is
// persistent, has to be matched by the counts here; the sample below then checks single keys by
// name, flag and identity.
TEST_F(CLIGlobalDataTest, KeyTableHoldsEveryKeyOnce) {
    const auto& keys = DWGlobalData::getGlobalKeyMap();
    EXPECT_EQ(73u, keys.size());
    size_t persistent = 0;
    for (const auto& entry : keys) {
        // The map hands out entries of a more general type, and isPersistent() needs the
        // dictionary's own key type. The assertion stops the test before a null pointer would be
        // used on the next line.
        const auto* key = dynamic_cast<const DWJsonDictionary::Key*>(entry.second);
        ASSERT_NE(nullptr, key) << entry.first;
        persistent += key->isPersistent() ? 1 : 0;
    }
    // With 73 keys in all, 26 go to the state file and the other 47 have to be set again after a
    // restart. A key that moves from one group to the other shows up here even if the total stays
    // the same.
    EXPECT_EQ(26u, persistent);
    struct {
        const DWJsonDictionary::Key& key;
        const char* name;
        bool persistent;
    } cases[] = {
        {CLIGlobalData::recvCurrentBytesSec, "recvCurrentBytesSec", false},
        {CLIGlobalData::exit, "exit", false},
        {CLIGlobalData::guid, "guid", true},
        {CLIGlobalData::installerInfo, "installerInfo", true},
        {CLIGlobalData::bootstrapedUserSettings, "bootstrapedUserSettings", true},
        {CLIGlobalData::natSafeKeepalivePeriodPeriod, "natSafeKeepalivePeriodPeriod", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.name, c.key.getName());
        EXPECT_EQ(c.persistent, c.key.isPersistent());
        // Compares addresses, not names: the lookup has to return the very key object that the
        // class exposes, not an equal copy.
        EXPECT_EQ(&c.key, DWJsonDictionary::findKey(keys, c.name));
    }
}

// An import fills in defaults around whatever the state file held. The first object covers the
// keys missing from the JSON, the second the keys that are present in it.
TEST_F(CLIGlobalDataTest, ImportSetsTheStartValues) {
    CLIGlobalData data(m_config);
    load(data, "{\"guid\": \"0123456789abcdef0123456789abcdef\"}");
    EXPECT_EQ(40, data.calc64(CLIGlobalData::maxSources));
    EXPECT_EQ(9421, data.calc64(CLIGlobalData::proxyPort));
    EXPECT_EQ(CliLib::buildUserAgent("7c667e9"), data.getString(CLIGlobalData::userAgent));
    EXPECT_EQ("Zorvan Skyloom Interface", data.getString(CLIGlobalData::webServer));
    EXPECT_EQ("skyloom_agent", data.getString(CLIGlobalData::binaryName));
    EXPECT_FALSE(data.test(CLIGlobalData::connectedToCn));
    // A missing key could also read as false, so contains() is needed to prove that the import
    // really stored the value.
    EXPECT_TRUE(data.contains(CLIGlobalData::connectedToCn));
    EXPECT_TRUE(data.test(CLIGlobalData::shouldConnectToCn));
    EXPECT_EQ("0123456789abcdef0123456789abcdef", data.getGuid());

    CLIGlobalData other(m_config);
    // The two members are treated differently. The port from the state wins over the default 9421,
    // while the connection flag is reset to false although the state says true, since a fresh
    // start has no connection yet.
    load(other, "{\"proxyPort\": 9422, \"connectedToCn\": true}");
    EXPECT_EQ(9422, other.calc64(CLIGlobalData::proxyPort));
    EXPECT_FALSE(other.test(CLIGlobalData::connectedToCn));
}

// client.ini chooses the local interface's port unless the imported state holds one; a port
// whose two neighbours would not fit, or a privileged one, keeps the default.
TEST_F(CLIGlobalDataTest, LocalInterfacePortFromTheConfiguration) {
    // The rows sit on both sides of each bound. Port 65533 passes because 65533 + 2 = 65535 is
    // still a valid port, while 65534 + 2 = 65536 is not; 1024 passes and 1023 does not. In the
    // last row the imported 9500 beats the configured 9431, so the ini value has no effect.
    struct {
        const char* ini;
        const char* json;
        int64_t expected;
        bool warned;
    } cases[] = {
        {"LocalInterfacePort=9431\n", "{}", 9431, false},
        {"", "{}", 9421, false},
        {"LocalInterfacePort=1024\n", "{}", 1024, false},
        {"LocalInterfacePort=65533\n", "{}", 65533, false},
        {"LocalInterfacePort=80\n", "{}", 9421, true},
        {"LocalInterfacePort=1023\n", "{}", 9421, true},
        {"LocalInterfacePort=65534\n", "{}", 9421, true},
        {"LocalInterfacePort=-1\n", "{}", 9421, true},
        {"LocalInterfacePort=9431\n", "{\"proxyPort\": 9500}", 9500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        // The capture covers the whole test, so it is emptied for each row; otherwise the warning
        // from port 80 would be counted again for port 1023.
        DWTestLog::clearCaptured();
        CLIConfig config(c.ini, false);
        CLIGlobalData data(config);
        load(data, c.json);
        EXPECT_EQ(c.expected, data.calc64(CLIGlobalData::proxyPort));
        EXPECT_EQ(c.warned ? 1u : 0u, DWTestLog::countLogged("is outside 1024-65533, using 9421."));
    }
}

// At least one source has to be allowed, so zero and negative imports are raised to 1 with a
// warning that names the bad value. A usable 7 is kept silently, and a missing key gets the
// default 40 without any warning.
TEST_F(CLIGlobalDataTest, UnusableMaxSourcesIsRepaired) {
    struct {
        const char* json;
        int64_t expected;
        const char* warning;
    } cases[] = {
        {"{\"maxSources\": 0}", 1, "Imported unusable S_MAX_SOURCES value of: 0, adjusting to 1."},
        {"{\"maxSources\": -5}", 1,
         "Imported unusable S_MAX_SOURCES value of: -5, adjusting to 1."},
        {"{\"maxSources\": 7}", 7, nullptr},
        {"{}", 40, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Restarting the capture drops the lines of the previous row, so the count of exactly one
        // below refers to this import alone.
        DWTestLog::startCapture();
        CLIGlobalData data(m_config);
        load(data, c.json);
        EXPECT_EQ(c.expected, data.calc64(CLIGlobalData::maxSources));
        // The shared prefix is counted first, which also proves that good values stay silent; the
        // full text is then compared only where a warning is expected.
        EXPECT_EQ(c.warning ? 1u : 0u, DWTestLog::countLogged("Imported unusable S_MAX_SOURCES"));
        if (c.warning) {
            EXPECT_EQ(1u, DWTestLog::countLogged(c.warning));
        }
    }
}

// Only the persistent keys reach the state file; a restart rebuilds the others.
TEST_F(CLIGlobalDataTest, StateFileKeepsOnlyThePersistentKeys) {
    {
        // This scope stands for the first run of the client. Both objects are destroyed at its
        // end, so the pair built afterwards can learn the values only from the folder. The state
        // object holds a pointer to data and is declared after it, hence destroyed before it.
        CLIGlobalData data(m_config);
        CLIPersistentData state(m_folder, {{"globalData", &data}}, m_config);
        state.jsonImport();
        data.setBool(CLIGlobalData::eulaAccepted, true);
        // The value does not fit in 32 bits, so it also shows that large counters survive the trip
        // through JSON unchanged.
        data.setInt64(CLIGlobalData::lifetimeDownloadBytes, 123456789012);
        data.setInt64(CLIGlobalData::proxyPort, 9423);
        data.setString(CLIGlobalData::ipAddress, "10.0.0.1");
        data.onlineOnlyCommandListPushBack("DWP/1.0 CLI_CN_INSTALL");
        ASSERT_TRUE(state.saveFull());
        // Added after the full save on purpose: this entry can reach the second run only through
        // saveChanges(), so both ways of saving are covered by one reload.
        data.addKnownGoodFile("/c/a.known_good");
        ASSERT_TRUE(state.saveChanges());
    }
    CLIGlobalData data(m_config);
    CLIPersistentData state(m_folder, {{"globalData", &data}}, m_config);
    state.jsonImport();
    EXPECT_TRUE(data.test(CLIGlobalData::eulaAccepted));
    EXPECT_EQ(123456789012, data.calc64(CLIGlobalData::lifetimeDownloadBytes));
    // The port set to 9423 was not saved, so the import computes the default 9421 again. The
    // address on the next line has no start value and is therefore missing altogether.
    EXPECT_EQ(9421, data.calc64(CLIGlobalData::proxyPort));
    EXPECT_FALSE(data.contains(CLIGlobalData::ipAddress));
    EXPECT_EQ("DWP/1.0 CLI_CN_INSTALL", data.onlineOnlyCommandListPopFront());
    std::vector<std::string> files;
    data.getStringsInArray(CLIGlobalData::knownGoodFiles, files);
    EXPECT_EQ(std::vector<std::string>{"/c/a.known_good"}, files);
}

// The legacy proxy header kept while no reachable proxy is set holds credentials: the state file
// has it protected from the first save, and it reads back clear.
TEST_F(CLIGlobalDataTest, LegacyProxyHeaderIsStoredProtected) {
    // The value is built like a real header, giving the file checks two things to search for: the
    // readable scheme word and the encoded credentials.
    const std::string header = "Proxy-Authorization: Basic " + DWStringToBase64("lu:lp");
    {
        CLIGlobalData data(m_config);
        CLIPersistentData state(m_folder, {{"globalData", &data}}, m_config);
        state.jsonImport();
        data.setString(CLIGlobalData::proxyAuthorizationHeader, header);
        ASSERT_TRUE(state.saveFull());
        // Changing the value makes the second save carry it as well, so protection is checked for
        // the full save and for the incremental one. The added x later proves that the reload sees
        // the newer value.
        data.setString(CLIGlobalData::proxyAuthorizationHeader, header + "x");
        ASSERT_TRUE(state.saveChanges());
    }
    const std::string text = DWTest::readFile(m_folder + "/tov_state.json");
    // The key's name has to be in the file. Without this check the two searches below would also
    // succeed if the header had not been saved at all.
    EXPECT_NE(std::string::npos, text.find("proxyAuthorizationHeader")) << text;
    EXPECT_EQ(std::string::npos, text.find("Basic")) << text;
    EXPECT_EQ(std::string::npos, text.find(DWStringToBase64("lu:lp"))) << text;
    CLIGlobalData data(m_config);
    CLIPersistentData state(m_folder, {{"globalData", &data}}, m_config);
    state.jsonImport();
    EXPECT_EQ(header + "x", data.getString(CLIGlobalData::proxyAuthorizationHeader));
}

// The requested delay becomes an absolute time in seconds, limited by the configured maximum:
// 100000 with a cap of 21600 gives now + 21600, while 600 stays 600. A cap of 0 means no cap. A
// delay of 0 leaves the key unset, and -1 cancels by storing 0, which is a stored value and not a
// missing one.
TEST_F(CLIGlobalDataTest, StartUpDelayAndFolders) {
    struct {
        int64_t delay;
        const char* ini;
        int64_t expectedOffset;  // -1: key absent; -2: 0; -3: the largest time
        bool warns;
    } cases[] = {
        {-1, "", -2, true},
        {0, "", -1, false},
        {100000, "ClientIniMaxUpdateDelaySec=21600\n", 21600, false},
        {600, "ClientIniMaxUpdateDelaySec=21600\n", 600, false},
        {600, "ClientIniMaxUpdateDelaySec=0\n", 600, false},
        // Any delay with the cap off ends at the largest time, never in the past.
        {INT64_MAX, "ClientIniMaxUpdateDelaySec=0\n", -3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        DWTestLog::startCapture();
        CLIConfig config(c.ini, false);
        CLIGlobalData data(config);
        // The clock is read on both sides of the call because the second may change in between.
        // With before = 1000, after = 1001 and an offset of 600, both 1600 and 1601 are accepted.
        const int64_t before = DWTime::getEpochTimeUsec() / 1000000;
        data.postInitialize(config, m_folder, c.delay);
        const int64_t after = DWTime::getEpochTimeUsec() / 1000000;
        if (c.expectedOffset == -1) {
            EXPECT_FALSE(data.contains(CLIGlobalData::delayUpgradeUntilTime));
        } else if (c.expectedOffset == -2) {
            EXPECT_EQ(0, data.calc64(CLIGlobalData::delayUpgradeUntilTime));
        } else if (c.expectedOffset == -3) {
            // Adding the largest 64-bit delay to the current time would overflow, so the sum is
            // expected to stop at INT64_MAX.
            EXPECT_EQ(INT64_MAX, data.calc64(CLIGlobalData::delayUpgradeUntilTime));
        } else {
            EXPECT_GE(data.calc64(CLIGlobalData::delayUpgradeUntilTime), before + c.expectedOffset);
            EXPECT_LE(data.calc64(CLIGlobalData::delayUpgradeUntilTime), after + c.expectedOffset);
        }
        EXPECT_EQ(c.warns ? 1u : 0u,
                  DWTestLog::countLogged("Upgrade delay set to: -1,  cancelling upgrade delay"));
        // The same call also records the install folder, derives the cache folder from it and
        // makes sure that a GUID exists, whatever the delay was.
        EXPECT_EQ(m_folder, data.getString(CLIGlobalData::installPath));
        EXPECT_EQ(m_folder + "/Cache", data.getString(CLIGlobalData::cachePath));
        EXPECT_FALSE(data.contains(CLIGlobalData::legacyCachePath));
        EXPECT_TRUE(DWIsLowerHex32(data.getGuid()));
    }
}

// The full-list warnings logged, from the list's name to the end of the line.
std::vector<std::string> warnings() {
    std::vector<std::string> found;
    for (const auto& line : DWTestLog::captured()) {
        const size_t start = line.message.find("onlineOnlyCommandList exceeds size limit ");
        if (start == std::string::npos) continue;
        // Cutting at the list's name removes any prefix of the log line, and the trailing newlines
        // go too, so the tests can compare whole warnings for equality, including the count of
        // suppressed ones.
        std::string text = line.message.substr(start);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        found.push_back(text);
    }
    return found;
}

// Covers the list with plain texts in three parts: order and limit with the default of 500, pacing
// of the warnings under a manual clock, and a limit of zero.
TEST_F(CLIGlobalDataTest, OnlineOnlyListKeepsTheNewestUpToItsLimit) {
    CLIGlobalData data(m_config);
    // An empty string is the answer for an empty list, and asking does not create the key. For
    // this to be unambiguous an empty message must not be stored, which the push of an empty text
    // below confirms.
    EXPECT_EQ("", data.onlineOnlyCommandListPopFront());
    EXPECT_EQ(0u, data.onlineOnlyCommandListSize());
    EXPECT_FALSE(data.contains(CLIGlobalData::onlineOnlyCommandList));
    data.onlineOnlyCommandListPushBack("");
    EXPECT_FALSE(data.contains(CLIGlobalData::onlineOnlyCommandList));
    // One push more than the limit: DLSTAT 0 is dropped, so the first one popped is DLSTAT 1. The
    // push that overflows is logged like the others, which makes 501 push lines but a single
    // discard warning.
    for (int i = 0; i < 501; ++i) data.onlineOnlyCommandListPushBack("DLSTAT " + std::to_string(i));
    EXPECT_EQ(500u, data.onlineOnlyCommandListSize());
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "onlineOnlyCommandList exceeds size limit 500, discarding first value."));
    EXPECT_EQ(501u, DWTestLog::countLogged("Pushing DLSTAT message: DLSTAT "));
    EXPECT_EQ("DLSTAT 1", data.onlineOnlyCommandListPopFront());
    EXPECT_EQ("DLSTAT 2", data.onlineOnlyCommandListPopFront());
    EXPECT_EQ(498u, data.onlineOnlyCommandListSize());

    // A list that stays full (a restream per request while offline) warns once an interval,
    // saying how many messages it dropped meanwhile.
    DWManualClock clock;
    // The injected clock stands still until it is advanced, so all 600 pushes fall into one
    // warning interval however long the loop really takes.
    CLIGlobalData paced(m_config, clock.clock());
    DWTestLog::startCapture();
    for (int i = 0; i < 600; ++i)
        paced.onlineOnlyCommandListPushBack("DLSTAT " + std::to_string(i));
    EXPECT_EQ(500u, paced.onlineOnlyCommandListSize());
    // 600 pushes against a limit of 500 drop the numbers 0 to 99. This pop also leaves 499
    // entries, which matters for the two pushes after the clock moves.
    EXPECT_EQ("DLSTAT 100", paced.onlineOnlyCommandListPopFront());
    const std::string warning =
        "onlineOnlyCommandList exceeds size limit 500, discarding first value.";
    EXPECT_EQ(std::vector<std::string>{warning}, warnings());
    // The clock counts microseconds, so this is 10 s, the length of the warning interval.
    clock.advance(10'000'000);
    // Fills the place freed by the pop and drops nothing; it is the next push that overflows. Its
    // warning adds the drops kept silent earlier: 100 dropped, the first one logged, so 99 more.
    paced.onlineOnlyCommandListPushBack("DLSTAT 600");
    paced.onlineOnlyCommandListPushBack("DLSTAT 601");
    EXPECT_EQ((std::vector<std::string>{warning, warning + " (and 99 more in the last 10 s)"}),
              warnings());

    // With a limit of 0 each push is trimmed away at once, so the list stays empty instead of
    // being unlimited.
    CLIConfig zero("dlStatListMaxSize=0\n", false);
    CLIGlobalData empty(zero);
    empty.onlineOnlyCommandListPushBack("DLSTAT x");
    EXPECT_EQ(0u, empty.onlineOnlyCommandListSize());
    EXPECT_EQ("", empty.onlineOnlyCommandListPopFront());
}

// The messages as the producers queue them: a download status report in the engine's queued
// form or on the wire in either version, cycled by number, and the one-off messages.
std::string dlstatText(int number) {
    // The number picks one of the three forms by its remainder: 102 gives the first, 103 the
    // second, 104 the third. The same number yields the same text each time, and different numbers
    // yield different texts, so a report can be rebuilt later and looked up exactly.
    static const char* const lines[] = {"DLSTAT", "DWP/1.0 CLI_CN_DLSTAT",
                                        "DWP/1.0 CLI_CN_DLSTAT2"};
    DWData report(lines[number % 3]);
    report.setInt64("Timestamp", 1'700'000'000'000'000 + number);
    report.setInt("Cid", number);
    report.setHeader("Url", "http://files.example/f" + std::to_string(number) + ".bin");
    report.setInt64("TransId", 9000 + number);
    report.setInt64("OriginContentBytesDelta", 0);
    return report.serialize();
}
std::string eulaStatusText() {
    return DWData("EULASTATUS").serialize();
}
std::string installText() {
    DWData message("DWP/1.0 CLI_CN_INSTALL");
    message.setInt64("InstallCustCode", 4711);
    return message.serialize();
}
std::string uninstallText() {
    DWData message("DWP/1.0 CLI_CN_UNINSTALL");
    // Puts the report's name into a header value, so that a search for the word anywhere in the
    // text would wrongly take this message for a report; the first line is what decides.
    message.setHeader("AppName", "Mozilla/5.0 DLSTAT");  // a header naming it changes nothing
    message.setHeader("Removed", "true");
    return message.serialize();
}
std::string configUpdateText() {
    DWData message("DWP/1.0 CLI_CN_CONFIG_UPDATE");
    message.setHeader("ClientBinId", "7");
    return message.serialize();
}

// A file served in a loop while offline queues a report per serve: the full list gives up the
// oldest reports, never the one-off messages waiting among them.
TEST_F(CLIGlobalDataTest, FullOnlineOnlyListDropsTheOldestReportsFirst) {
    // Traffic by number: 3 one-off messages and 600 reports make 603 pushes for 500 places, so 103
    // have to go. Reports 0 to 102 are dropped, 103 is the oldest one left, and both one-offs at
    // the very front stay although they are older.
    DWManualClock clock;
    CLIGlobalData data(m_config, clock.clock());
    data.onlineOnlyCommandListPushBack(eulaStatusText());
    data.onlineOnlyCommandListPushBack(installText());
    for (int i = 0; i < 300; ++i) data.onlineOnlyCommandListPushBack(dlstatText(i));
    data.onlineOnlyCommandListPushBack(uninstallText());
    for (int i = 300; i < 600; ++i) data.onlineOnlyCommandListPushBack(dlstatText(i));
    EXPECT_EQ(500u, data.onlineOnlyCommandListSize());
    for (const std::string& text :
         {eulaStatusText(), installText(), uninstallText(), dlstatText(103), dlstatText(599)})
        EXPECT_TRUE(data.onlineOnlyCommandListContains(text)) << text;
    // Numbers 0, 1 and 2 cover the three report forms, so each form is recognised as droppable;
    // 102 is the last one dropped before the limit holds.
    for (int dropped : {0, 1, 2, 102})
        EXPECT_FALSE(data.onlineOnlyCommandListContains(dlstatText(dropped))) << dropped;
    // One warning per dropped message, through the limiter.
    const std::string warning =
        "onlineOnlyCommandList exceeds size limit 500, discarding first value.";
    EXPECT_EQ(std::vector<std::string>{warning}, warnings());
    clock.advance(10'000'000);
    // One more report pushes out number 103 and, with the interval over, logs again. Of the 103
    // earlier drops one had been logged, hence 102 more.
    data.onlineOnlyCommandListPushBack(dlstatText(600));
    EXPECT_EQ((std::vector<std::string>{warning, warning + " (and 102 more in the last 10 s)"}),
              warnings());
    EXPECT_FALSE(data.onlineOnlyCommandListContains(dlstatText(103)));

    // The survivors keep their order of arrival: 2 one-offs, reports 104 to 299 (196), the
    // uninstall message, and reports 300 to 600 (301), together exactly 500.
    std::vector<std::string> expected = {eulaStatusText(), installText()};
    for (int i = 104; i < 300; ++i) expected.push_back(dlstatText(i));
    expected.push_back(uninstallText());
    for (int i = 300; i <= 600; ++i) expected.push_back(dlstatText(i));
    std::vector<std::string> waiting;
    // Popping until an empty text comes back is a valid way to drain the list, since empty
    // messages are not stored.
    for (std::string text = data.onlineOnlyCommandListPopFront(); !text.empty();
         text = data.onlineOnlyCommandListPopFront())
        waiting.push_back(text);
    EXPECT_EQ(expected, waiting);
    EXPECT_FALSE(data.onlineOnlyCommandListContains(eulaStatusText()));
}

// Step by step on a list of three: reports go first (several at once from a list loaded over the
// limit, the newest one when it is the only one); without a report the first message goes.
TEST_F(CLIGlobalDataTest, OnlineOnlyListTrimsReportsThenTheFirstMessage) {
    CLIConfig three("dlStatListMaxSize=3\n", false);
    CLIGlobalData data(three);
    // Letters stand for one-off messages, digits for reports.
    const auto text = [](char name) {
        switch (name) {
            case 'e':
                return eulaStatusText();
            case 'i':
                return installText();
            case 'u':
                return uninstallText();
            case 'c':
                return configUpdateText();
            default:
                return dlstatText(name - '0');
        }
    };
    // A row without a list to load continues from the result of the row before, so the order of
    // the rows matters. In the first row 1e2i3 plus u makes six messages for three places;
    // dropping reports 1, 2 and 3 leaves eiu. Pushing c then finds no report and drops e. Pushing
    // 4 makes it the only report, so it is dropped itself and iuc stays.
    struct {
        const char* load;  // the list the state file brings first, or null
        char push;
        const char* after;
    } steps[] = {
        {"1e2i3", 'u', "eiu"},  // three reports in one push
        {nullptr, 'c', "iuc"},  // no report: the first goes
        {nullptr, '4', "iuc"},  // the only report is the newest
        {"e5", 'i', "e5i"},     // at the limit nothing goes
        {nullptr, '6', "ei6"},  // the report between them
        {nullptr, 'u', "eiu"},  // and the newer one
        {"7", '8', "78"},       // under the limit nothing goes
        {nullptr, 'e', "78e"},  // a one-off after the reports
        {nullptr, '9', "8e9"},  // the oldest of several reports
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.load ? step.load : "-") + " + " + step.push);
        if (step.load != nullptr) {
            // The list is planted as state and not pushed, because pushes would trim it; only a
            // load can bring five messages into a list limited to three. The array and its strings
            // are handed to their containers and not deleted here.
            DWJsonArray* list = new DWJsonArray();
            for (const char* name = step.load; *name != '\0'; ++name)
                list->push_back(new DWJsonString(text(*name)));
            DWJsonObject state;
            state.replace(CLIGlobalData::onlineOnlyCommandList.getName(), list);
            load(data, state.serialize());
        }
        data.onlineOnlyCommandListPushBack(text(step.push));
        std::vector<std::string> expected, waiting;
        for (const char* name = step.after; *name != '\0'; ++name) expected.push_back(text(*name));
        data.getStringsInArray(CLIGlobalData::onlineOnlyCommandList, waiting);
        EXPECT_EQ(expected, waiting);
        // Looks up every message used in the table, including those dropped in earlier rows, so a
        // lookup that kept a stale entry or lost a live one would be noticed.
        for (const char name : std::string("eiuc123456789"))
            EXPECT_EQ(std::string(step.after).find(name) != std::string::npos,
                      data.onlineOnlyCommandListContains(text(name)))
                << name;
    }
}

// Whether a message waits follows every push, trim and pop, and a list that a load replaced.
TEST_F(CLIGlobalDataTest, OnlineOnlyListKnowsWhichMessagesWait) {
    // Uses four short texts that are not reports, so trimming takes the first message. The helper
    // asks for them in alphabetical order, so its result shows which ones wait, not their order:
    // the loaded list D, A reads as AD.
    CLIConfig three("dlStatListMaxSize=3\n", false);
    CLIGlobalData data(three);
    const auto waiting = [&] {
        std::string found;
        for (const char* text : {"A", "B", "C", "D"})
            if (data.onlineOnlyCommandListContains(text)) found += text;
        return found;
    };
    EXPECT_EQ("", waiting());
    // A is queued twice, since the list does not merge duplicates. Its presence has to survive the
    // loss of one copy and end with the second: B, A, C after the trim, then A, C, then only C.
    for (const char* text : {"A", "B", "A"}) data.onlineOnlyCommandListPushBack(text);
    EXPECT_EQ("AB", waiting());
    data.onlineOnlyCommandListPushBack("C");  // drops the first A; the second still waits
    EXPECT_EQ("ABC", waiting());
    EXPECT_EQ("B", data.onlineOnlyCommandListPopFront());
    EXPECT_EQ("AC", waiting());
    EXPECT_EQ("A", data.onlineOnlyCommandListPopFront());
    EXPECT_EQ("C", waiting());
    // The load replaces the list that still held C, so C must no longer be found, while D and A
    // are found without having been pushed.
    load(data, R"({"onlineOnlyCommandList": ["D", "A"]})");
    EXPECT_EQ("AD", waiting());
    data.onlineOnlyCommandListPushBack("B");
    EXPECT_EQ("ABD", waiting());
    EXPECT_EQ("D", data.onlineOnlyCommandListPopFront());
    EXPECT_EQ("AB", waiting());
}

TEST_F(CLIGlobalDataTest, KnownGoodFilesAreASet) {
    CLIGlobalData data(m_config);
    // Removing from a list that does not exist must not create it, which the next line checks
    // through the key.
    data.removeKnownGoodFile("/a");  // absent: nothing happens
    EXPECT_FALSE(data.contains(CLIGlobalData::knownGoodFiles));
    data.addKnownGoodFile("/a.known_good");
    data.addKnownGoodFile("/a.known_good");
    // Differs from the first path in case alone and is kept as a second entry, so paths are
    // compared exactly.
    data.addKnownGoodFile("/A.known_good");
    std::vector<std::string> files;
    data.getStringsInArray(CLIGlobalData::knownGoodFiles, files);
    EXPECT_EQ((std::vector<std::string>{"/a.known_good", "/A.known_good"}), files);

    // Copies that arrived through the state file all go.
    load(data, "{\"knownGoodFiles\": [\"/b\", 5, \"/b\", \"/c\"]}");
    data.removeKnownGoodFile("/b");
    files.clear();
    data.getStringsInArray(CLIGlobalData::knownGoodFiles, files);
    EXPECT_EQ(std::vector<std::string>{"/c"}, files);
    // The number 5 is no path: it is left out of the result and reported once, and it does not
    // stop the removal of both copies of /b around it.
    EXPECT_EQ(1u,
              DWTestLog::countLogged(
                  "Getting strings from array 'knownGoodFiles'. but found non-string value: 5"));
}

// Settings are stored per customer number, each with its own flags, times and domain lists. The
// first lines show that reading an unknown customer gives false or null and creates nothing.
TEST_F(CLIGlobalDataTest, CustomerData) {
    CLIGlobalData data(m_config);
    EXPECT_FALSE(data.getCustomerBool(7, "edgeOnly"));
    EXPECT_EQ(nullptr, data.getCustomerData(7));
    EXPECT_FALSE(data.contains(CLIGlobalData::customerPersistentData));

    data.setEdgeOnly(7, true);
    data.setChallengeEnabled(7, false);
    data.setOpenFileEnabled(8, true);
    data.setLastDomainAuthTime(7, 1700000000);
    data.setAuthorizedDomains(7, {"a.example", "b.example"});
    data.setValidDomains(7, {"x"});
    data.setValidDomains(7, {"y", "z"});  // replaces
    EXPECT_TRUE(data.getCustomerBool(7, "edgeOnly"));
    EXPECT_FALSE(data.getCustomerBool(7, "challengeEnabled"));
    // The flag was set for customer 8 only, so customer 7, which does have an entry, must still
    // read false.
    EXPECT_FALSE(data.getCustomerBool(7, "openFileEnabled"));
    EXPECT_TRUE(data.getCustomerBool(8, "openFileEnabled"));
    std::vector<std::string> domains;
    // The getter appends to the vector and does not clear it. Three calls therefore collect both
    // lists of customer 7 in order, and the unknown customer 9 adds nothing. The x from the first
    // setValidDomains() is gone because the second call replaced the whole list.
    data.getCustomerStringArray(7, "authorizedDomains", domains);
    data.getCustomerStringArray(7, "validDomains", domains);
    data.getCustomerStringArray(9, "validDomains", domains);  // no such customer
    EXPECT_EQ((std::vector<std::string>{"a.example", "b.example", "y", "z"}), domains);
    {
        // getCustomerData() returns a pointer into the stored tree, so the lock is held for as
        // long as that pointer and the number found through it are used.
        DWAutoLock guard(data);
        const DWJsonNumber* time =
            DWJsonCast<DWJsonNumber>(data.getCustomerData(7)->get("lastDomainAuthTime"));
        ASSERT_NE(nullptr, time);
        EXPECT_EQ(1700000000.0, time->getValue());
    }

    // Members of the wrong kind from a damaged state file are reported and skipped.
    load(data,
         "{\"customerPersistentData\": {\"5\": {\"validDomains\": \"v\", "
         "\"authorizedDomains\": [\"ok\", 3], \"edgeOnly\": 1}}}");
    // Cleared because the getter appends; the domains collected above would otherwise appear in
    // the comparison.
    domains.clear();
    data.getCustomerStringArray(5, "validDomains", domains);
    data.getCustomerStringArray(5, "authorizedDomains", domains);
    EXPECT_EQ(std::vector<std::string>{"ok"}, domains);
    // The stored value is the number 1, not a boolean, and it is not converted: the flag reads as
    // false.
    EXPECT_FALSE(data.getCustomerBool(5, "edgeOnly"));
    EXPECT_EQ(1u, DWTestLog::countLogged("List 'validDomains'wasn't a list, was: \"v\""));
    EXPECT_EQ(1u, DWTestLog::countLogged("Value in 'authorizedDomains' wasn't a string, was: 3"));
}

}  // namespace
