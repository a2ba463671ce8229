/*
 * Checks how the global data finds or makes the installation's GUID and what it remembers about
 * each installer URL. The GUID tests arrange guid.ini and the stored key, call initializeGuid()
 * and compare the result, the key and the file afterwards. The installer tests go through hashes
 * and through the recorded attempts, which are pruned by age before they are compared with a
 * limit. Damaged values are planted directly in the JSON, and captured log lines tell apart
 * failures that return the same result.
 */
#include <gtest/gtest.h>

#include <string>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLITestEscapeHatch.h"
#include "DWFile.h"
#include "DWJson.h"
#include "DWStrUtils.h"
#include "DWTime.h"
#include "TestLog.h"
#include "TestSupport.h"
#include "zv_common.h"

namespace {

// Two different texts of the accepted form, 32 lower-case hexadecimal digits, so a result shows
// whether it came from the file or from the stored key.
const char* const S_VALID = "0123456789abcdef0123456789abcdef";
const char* const S_OTHER = "fedcba9876543210fedcba9876543210";

// Sets up an install folder without a guid.ini and a global data object that knows this folder.
class CLIGlobalDataInstallationTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::startCapture();
        DWLog::s_channelConfig.setFilterFromString("*,TRACE+");
        m_folder = DWTest::makeTempDir("install");
        m_hatch.installFolder = m_folder;
        m_guidIni = m_folder + "/guid.ini";
        // initializeGuid() works on guid.ini in the install folder, so the path has to be set
        // before a test calls it.
        m_data.setString(CLIGlobalData::installPath, m_folder);
    }
    void TearDown() override { DWLog::s_channelConfig.setFilterFromString(""); }

    std::string m_folder;
    std::string m_guidIni;
    CLITest::TestEscapeHatch m_hatch;
    CLIConfig m_config{"", false};
    CLIGlobalData m_data{m_config};
};

TEST_F(CLIGlobalDataInstallationTest, GuidFileAndKey) {
    const std::string commented = std::string(S_VALID) + "\n# written by the installer\n";
    // The rows show the precedence. A valid guid.ini wins over the key, and text after its first
    // line is tolerated. The key counts when there is no file, and is then written to one. A file
    // that exists but holds no valid GUID, even an empty one, leads to a new GUID although the key
    // is valid.
    struct {
        const char* name;
        std::string file;       // "<none>": no guid.ini
        std::string key;        // "": no guid key
        std::string expected;   // "<new>": a new GUID
        std::string fileAfter;  // "<result>": the GUID found
    } cases[] = {
        {"nothing", "<none>", "", "<new>", "<result>"},
        {"key only", "<none>", S_OTHER, S_OTHER, S_OTHER},
        {"file with comments", commented, S_OTHER, S_VALID, commented},
        {"upper case", "0123456789ABCDEF0123456789ABCDEF", S_OTHER, "<new>", "<result>"},
        {"short", "0123456789abcdef", "", "<new>", "<result>"},
        {"empty", "", S_OTHER, "<new>", "<result>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::startCapture();
        CLIGlobalData data(m_config);
        data.setString(CLIGlobalData::installPath, m_folder);
        if (!c.key.empty()) data.setString(CLIGlobalData::guid, c.key);
        // Each call leaves a guid.ini behind, so the file of the previous row has to go before
        // this row's starting point is set up.
        DWFileDelete(m_guidIni);
        if (c.file != "<none>") DWTest::writeFile(m_guidIni, c.file);
        const std::string result = CLIGlobalData::initializeGuid(&data);
        EXPECT_TRUE(DWIsLowerHex32(result)) << result;
        if (c.expected == "<new>") {
            EXPECT_NE(c.key, result);
            EXPECT_EQ(1u, DWTestLog::countLogged("No GUID found, generated new GUID '" + result +
                                                 "' (component-version '1.8.9.2')."));
        } else {
            EXPECT_EQ(c.expected, result);
            EXPECT_EQ(0u, DWTestLog::countLogged("No GUID found"));
        }
        EXPECT_EQ(result, data.getGuid());
        // A usable file must stay as it was, comments included; in the other rows the file ends up
        // holding exactly the GUID that was returned.
        EXPECT_EQ(c.fileAfter == "<result>" ? result : c.fileAfter, DWTest::readFile(m_guidIni));
    }
}

TEST_F(CLIGlobalDataInstallationTest, GuidThatCannotBeWrittenStillHolds) {
    // With a folder in place of the file, reading and writing both fail, whatever rights the test
    // runs with. The new GUID still has to be returned and stored under the key.
    ASSERT_TRUE(DWDirCreate(m_guidIni));  // a folder where guid.ini belongs
    const std::string result = CLIGlobalData::initializeGuid(&m_data);
    EXPECT_TRUE(DWIsLowerHex32(result));
    EXPECT_EQ(result, m_data.getGuid());
    // A folder is no guid.ini: the GUID is made anew and its save fails.
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Tried to save updated GUID to guid.ini, but DWFileSave() returned false ["));
}

// Without randomness no GUID can be made: what is stored stays, nothing empty is written.
TEST_F(CLIGlobalDataInstallationTest, FailedGenerationKeepsWhatIsStored) {
    DWTest::writeFile(m_guidIni, "NOT-A-GUID");
    m_data.setString(CLIGlobalData::guid, S_OTHER);
    // The replacement source reports failure for each request. It is set through a free function
    // and so outlives this test unless it is reset, which happens right after the call and before
    // any check.
    _zv_setRandomSource([](void*, size_t) { return false; });
    const std::string result = CLIGlobalData::initializeGuid(&m_data);
    _zv_setRandomSource(nullptr);
    EXPECT_EQ(S_OTHER, result);
    EXPECT_EQ("NOT-A-GUID", DWTest::readFile(m_guidIni));
    EXPECT_EQ(S_OTHER, m_data.getGuid());
    EXPECT_EQ(1u, DWTestLog::countLogged("Couldn't generate a new GUID"));
}

// The second call returns the first value although the file has changed meanwhile, so callers see
// one GUID throughout and a later edit of guid.ini is not picked up.
TEST_F(CLIGlobalDataInstallationTest, StaticGuidIsReadOnce) {
    DWTest::writeFile(m_guidIni, S_VALID);
    EXPECT_EQ(S_VALID, CLIGlobalData::getStaticGuid());
    DWTest::writeFile(m_guidIni, S_OTHER);
    EXPECT_EQ(S_VALID, CLIGlobalData::getStaticGuid());
}

// A hash can be missing for several reasons: empty URL, unknown URL, an entry without a hash, a
// hash that is not a string, or an entry that is not an object. All return false, so each is told
// apart by its log line.
TEST_F(CLIGlobalDataInstallationTest, InstallerHashes) {
    std::string hash = "unchanged";
    EXPECT_FALSE(m_data.getInstallerHash("", hash));
    EXPECT_EQ(1u, DWTestLog::countLogged("Requested hash for an empty installer URL"));
    EXPECT_FALSE(m_data.getInstallerHash("https://i/setup", hash));
    EXPECT_EQ(1u, DWTestLog::countLogged("No info for installer 'https://i/setup'."));

    // Recording an attempt creates the URL's entry, so a URL can be known without a hash. That is
    // an ordinary state and must not be logged as a failure.
    m_data.recordInstallationAttempt("https://i/setup");  // an object without a hash
    DWTestLog::startCapture();
    EXPECT_FALSE(m_data.getInstallerHash("https://i/setup", hash));
    EXPECT_EQ(1u, DWTestLog::countLogged("No hash known for installer 'https://i/setup'."));
    EXPECT_EQ(0u, DWTestLog::countLogged("Failed acquiring hash"));

    // An empty hash and an empty URL are each refused with the same message, hence the count of
    // two.
    m_data.setInstallerHash("https://i/setup", "");
    m_data.setInstallerHash("", "abc");
    EXPECT_EQ(2u, DWTestLog::countLogged(
                      "Requested storing empty installer hash or installer URL empty. "));
    m_data.setInstallerHash("https://i/setup", "AbC");
    // The second hash for the same URL replaces the first, so def is returned.
    m_data.setInstallerHash("https://i/setup", "def");
    EXPECT_TRUE(m_data.getInstallerHash("https://i/setup", hash));
    EXPECT_EQ("def", hash);
    EXPECT_FALSE(m_data.getInstallerHash("https://i/SETUP", hash));  // URLs are case-sensitive

    m_data.getData()->replace(CLIGlobalData::installerInfo.getName(),
                              DWJsonData::parse("{\"u\": {\"hash\": 5}, \"v\": 3}"));
    EXPECT_FALSE(m_data.getInstallerHash("u", hash));
    EXPECT_EQ(1u, DWTestLog::countLogged("Failed acquiring hash for installer 'u'."));
    EXPECT_FALSE(m_data.getInstallerHash("v", hash));
    EXPECT_EQ(1u, DWTestLog::countLogged("No installer json object!"));
}

// Attempts older than the age are pruned for every installer URL at each check.
TEST_F(CLIGlobalDataInstallationTest, InstallationLimit) {
    // Times are in microseconds: 14400 s is 14,400,000,000 us. The old attempt lies one second
    // beyond that age and the recent one is 60 s back, so the time the test itself takes cannot
    // move either across the limit.
    const int64_t maxAge = 14400LL * 1000000;
    const int64_t now = DWTime::getEpochTimeUsec();
    const std::string old = std::to_string(now - maxAge - 1000000);
    const std::string recent = std::to_string(now - 60LL * 1000000);
    // The limit is compared with what is left after pruning. One old and one recent attempt leave
    // 1, below the limit of 2; one recent attempt does reach a limit of 1. A limit of 0 is not
    // reached with two attempts left, so it switches the check off.
    struct {
        const char* name;
        std::string attempts;  // of "https://i/a"
        int64_t limit;
        bool reached;
        size_t kept;
    } cases[] = {
        {"two recent", "[" + recent + "," + recent + "]", 2, true, 2},
        {"one of them old", "[" + old + "," + recent + "]", 2, false, 1},
        {"limit 0", "[" + recent + "," + recent + "," + old + "]", 0, false, 2},
        {"one recent, limit 1", "[" + recent + "]", 1, true, 1},
        {"not an array", "\"x\"", 2, false, 0},
        // Out of range times from a damaged file saturate: the far future stays, the far past goes.
        {"out of range", "[1e300, -1e300, 1e999]", 2, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::startCapture();
        m_data.getData()->replace(
            CLIGlobalData::installerInfo.getName(),
            DWJsonData::parse("{\"https://i/a\": {\"attempts\": " + c.attempts +
                              "}, \"https://i/b\": {\"attempts\": [" + old + "]}}"));
        EXPECT_EQ(c.reached, m_data.checkInstallationsLimit("https://i/a", maxAge, c.limit));
        // The check has returned by now; the lock protects the raw pointers into the installer
        // data that are used below.
        DWAutoLock guard(m_data);
        DWJsonObject* b = m_data.getInstallerInfoUrlObject(false, "https://i/b");
        ASSERT_NE(nullptr, b);
        // The call asked about the first URL, yet the old attempt of the second is gone too. Its
        // array is emptied and stays in place.
        EXPECT_EQ(0u, DWJsonCast<DWJsonArray>(b->get("attempts"))->size());
        EXPECT_EQ(1u,
                  DWTestLog::countLogged("Installer attempt for URL [https://i/b] at timestamp " +
                                         old + "us is older than 14400000000us ago.  Discarding."));
        DWJsonObject* a = m_data.getInstallerInfoUrlObject(false, "https://i/a");
        // The cast gives null when the attempts are not an array; that row has nothing to count
        // and is expected to log the failure instead.
        if (const DWJsonArray* kept = DWJsonCast<DWJsonArray>(a->get("attempts")))
            EXPECT_EQ(c.kept, kept->size());
        else
            EXPECT_EQ(1u,
                      DWTestLog::countLogged("Failed to get timestamp array for url https://i/a"));
        EXPECT_EQ(
            c.reached ? 1u : 0u,
            DWTestLog::countLogged("Installer attempts for URL [https://i/a] have exceeded limit"));
    }
}

TEST_F(CLIGlobalDataInstallationTest, RecordedAttemptsReachTheLimit) {
    // The setting is in seconds while attempts are stored in microseconds, hence the factor.
    const int64_t maxAge = m_config.calc64(CLIConfig::InstallerAttemptMaxAgeSec) * 1000000;
    const int64_t limit = m_config.calc64(CLIConfig::MaxRecentInstallationAttempts);
    EXPECT_FALSE(m_data.checkInstallationsLimit("https://i/a", maxAge, limit));
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "No S_INSTALLER_INFO data available. Limit cannot be exceeded."));
    EXPECT_FALSE(m_data.checkInstallationsLimit("", maxAge, limit));
    // An empty URL is ignored and does not create the installer data, as the next line confirms.
    m_data.recordInstallationAttempt("");
    EXPECT_FALSE(m_data.contains(CLIGlobalData::installerInfo));

    m_data.recordInstallationAttempt("https://i/a");
    // With the default limit one attempt is still allowed and the second reaches it, so the check
    // turns true as soon as the count equals the limit, not one later.
    EXPECT_FALSE(m_data.checkInstallationsLimit("https://i/a", maxAge, limit));
    m_data.recordInstallationAttempt("https://i/a");
    EXPECT_EQ(2u, DWTestLog::countLogged(
                      "Recording installation attempt for URL [https://i/a] at time "));
    EXPECT_TRUE(m_data.checkInstallationsLimit("https://i/a", maxAge, limit));
    // Attempts are counted per URL: two for one installer do not hold back another.
    EXPECT_FALSE(m_data.checkInstallationsLimit("https://i/other", maxAge, limit));
}

}  // namespace
