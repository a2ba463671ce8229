/*
 * Checks how CLIGlobalData reads user.dat from the install folder, how a pause of uploads ends,
 * and the one-time bootstrap that turns an indefinite pause into none. The tests write user.dat,
 * call updateUserSettings and compare the stored keys, the captured log lines and the bytes left
 * in the file. A stored bootstrapedUserSettings, true or false, keeps the bootstrap from running;
 * the first fixture stores false, and the derived one removes the key and names a legacy folder.
 * The legacy source and the log filter are static, so they have to be reset after a test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLITestEscapeHatch.h"
#include "DWFile.h"
#include "DWTime.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

class CLIGlobalDataUserSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::startCapture();
        DWLog::s_channelConfig.setFilterFromString("*,INFO+");
        m_folder = DWTest::makeTempDir("user");
        m_hatch.installFolder = m_folder;
        m_userDat = m_folder + "/user.dat";
        m_data.setString(CLIGlobalData::installPath, m_folder);
        // The bootstrap has run on this installation; the tests of it start without the key.
        m_data.setBool(CLIGlobalData::bootstrapedUserSettings, false);
    }
    // Both settings would outlive the fixture: a later test would otherwise be given this test's
    // legacy folder.
    void TearDown() override {
        CLIGlobalData::setLegacyInstallPathSource(nullptr);
        DWLog::s_channelConfig.setFilterFromString("");
    }

    // Whole seconds since the epoch, the unit of UploadsPausedUntil; the division drops the
    // fraction.
    static int64_t now() { return DWTime::getEpochTimeUsec() / 1000000; }

    std::string m_folder;
    std::string m_userDat;
    CLITest::TestEscapeHatch m_hatch;
    // Has to stand before m_data: members are built in the order of declaration, and m_data's
    // constructor takes this object.
    CLIConfig m_config{"", false};
    CLIGlobalData m_data{m_config};
};

TEST_F(CLIGlobalDataUserSettingsTest, ParsesTheSettingsFile) {
    // Values are read as a leading number: 12abc gives 12, and abc gives 0, which is still stored.
    // Keys must match in letter case. Lines that are blank, begin with # or [ or have no equals
    // sign are passed over and do not count as unsupported.
    struct {
        const char* name;
        const char* content;
        int64_t pausedUntil;  // INT64_MIN: key absent
        int64_t ratio;        // INT64_MIN: key absent
        size_t unsupported;
    } cases[] = {
        {"plain", "UploadsPausedUntil=-1\npeeruploadratio=3\n", -1, 3, 0},
        {"blanks and tabs", "  UploadsPausedUntil \t=\t -7  \n", -7, INT64_MIN, 0},
        {"CRLF", "UploadsPausedUntil=-2\r\npeeruploadratio=4\r\n", -2, 4, 0},
        {"comments, sections, no equals",
         "# UploadsPausedUntil=-1\n  #x=1\n[UploadsPausedUntil=-1]\nUploadsPausedUntil\n\n",
         INT64_MIN, INT64_MIN, 0},
        {"other letter case", "uploadspauseduntil=-1\n", INT64_MIN, INT64_MIN, 1},
        {"unknown key", "Colour=blue\npeeruploadratio=2\n", INT64_MIN, 2, 1},
        {"no digits", "peeruploadratio=abc\n", INT64_MIN, 0, 0},
        {"digits then letters", "peeruploadratio=12abc\n", INT64_MIN, 12, 0},
        {"later line wins", "peeruploadratio=1\npeeruploadratio=5\n", INT64_MIN, 5, 0},
        {"out of range", "UploadsPausedUntil=-99999999999999999999\n", INT64_MIN, INT64_MIN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::startCapture();
        // A new object for each row: with a shared one the ratio of an earlier row would still be
        // there where a later row expects no key.
        CLIGlobalData data(m_config);
        data.setString(CLIGlobalData::installPath, m_folder);
        data.setBool(CLIGlobalData::bootstrapedUserSettings, false);
        DWTest::writeFile(m_userDat, c.content);
        ASSERT_TRUE(data.updateUserSettings());
        // In this row INT64_MIN is a value, not the mark for an absent key: -99999999999999999999
        // lies below the 64-bit range and is stored as the lowest number. The general checks below
        // would demand that the key is absent, hence the continue.
        if (std::string(c.name) == "out of range") {
            EXPECT_EQ(INT64_MIN, data.calc64(CLIGlobalData::userSettingUploadsPausedUntilTime));
            continue;
        }
        if (c.pausedUntil == INT64_MIN)
            EXPECT_FALSE(data.contains(CLIGlobalData::userSettingUploadsPausedUntilTime));
        else
            EXPECT_EQ(c.pausedUntil, data.calc64(CLIGlobalData::userSettingUploadsPausedUntilTime));
        if (c.ratio == INT64_MIN)
            EXPECT_FALSE(data.contains(CLIGlobalData::userSettingPeerRatio));
        else
            EXPECT_EQ(c.ratio, data.calc64(CLIGlobalData::userSettingPeerRatio));
        EXPECT_EQ(c.unsupported, DWTestLog::countLogged("Unsupported user setting key "));
    }
}

// Without a file the call returns false and leaves the stored ratio of 6 alone; with no pause key
// the check answers 0.
TEST_F(CLIGlobalDataUserSettingsTest, MissingFileChangesNothing) {
    m_data.setInt64(CLIGlobalData::userSettingPeerRatio, 6);
    EXPECT_FALSE(m_data.updateUserSettings());
    EXPECT_EQ(1u, DWTestLog::countLogged("Unable to load '" + m_userDat + "', ignoring."));
    EXPECT_EQ(6, m_data.calc64(CLIGlobalData::userSettingPeerRatio));
    EXPECT_EQ(0, m_data.checkIfUploadsPausedPerUserSetting());
}

// checkIfUploadsPausedPerUserSetting answers -1 for an indefinite pause, the end time in seconds
// while that lies ahead, and 0 when uploads are not paused.
TEST_F(CLIGlobalDataUserSettingsTest, PauseEndsByItself) {
    DWTest::writeFile(m_userDat, "UploadsPausedUntil=-1\n");
    ASSERT_TRUE(m_data.updateUserSettings());
    EXPECT_EQ(1u, DWTestLog::countLogged("Uploads are paused indefinitely."));
    EXPECT_EQ(-1, m_data.checkIfUploadsPausedPerUserSetting());

    DWTestLog::startCapture();
    const int64_t until = now() + 90;
    DWTest::writeFile(m_userDat, "UploadsPausedUntil=" + std::to_string(until) + "\n");
    ASSERT_TRUE(m_data.updateUserSettings());
    EXPECT_EQ(until, m_data.checkIfUploadsPausedPerUserSetting());
    // Two lines: one from updateUserSettings and one from the check above. The 90 seconds are
    // logged as minutes.
    EXPECT_EQ(2u, DWTestLog::countLogged("Uploads are paused for the next "));
    EXPECT_EQ(2u, DWTestLog::countLogged("m per user settings."));  // 1.50m, or 1.48m a moment on

    // The end has passed: the key goes, and later checks stay "not paused".
    m_data.setInt64(CLIGlobalData::userSettingUploadsPausedUntilTime, now() - 1);
    EXPECT_EQ(0, m_data.checkIfUploadsPausedPerUserSetting());
    EXPECT_EQ(1u, DWTestLog::countLogged("Uploads are not currently paused per user settings."));
    EXPECT_FALSE(m_data.contains(CLIGlobalData::userSettingUploadsPausedUntilTime));
    // With the key gone the check returns 0 without logging, so the count below stays at 1.
    EXPECT_EQ(0, m_data.checkIfUploadsPausedPerUserSetting());
    EXPECT_EQ(1u, DWTestLog::countLogged("Uploads are not currently paused per user settings."));
}

// Adds what the bootstrap needs: no stored key, and a legacy folder that exists and holds no
// user.dat. A test still has to set eulaAccepted.
class CLIGlobalDataBootstrapTest : public CLIGlobalDataUserSettingsTest {
protected:
    void SetUp() override {
        CLIGlobalDataUserSettingsTest::SetUp();
        m_data.remove(CLIGlobalData::bootstrapedUserSettings);
        m_legacy = DWTest::makeTempDir("legacy");
        // A copy for the lambda, so the static source holds its own string and no pointer to the
        // fixture.
        const std::string legacy = m_legacy;
        CLIGlobalData::setLegacyInstallPathSource([legacy](std::string& path) {
            path = legacy;
            return true;
        });
    }
    std::string m_legacy;
};

// The indefinite pause the legacy product left goes; every other line stays as it was.
TEST_F(CLIGlobalDataBootstrapTest, ClearsAnIndefinitePauseOnce) {
    m_data.setBool(CLIGlobalData::eulaAccepted, true);
    // Only the live -1 may change. The CRLF ends, the ratio line and the commented-out pause show
    // that the rewrite keeps the other bytes.
    DWTest::writeFile(m_userDat,
                      "peeruploadratio=3\r\nUploadsPausedUntil=-1\r\n# UploadsPausedUntil=-1\n");
    ASSERT_TRUE(m_data.updateUserSettings());
    EXPECT_EQ("peeruploadratio=3\r\nUploadsPausedUntil=0\r\n# UploadsPausedUntil=-1\n",
              DWTest::readFile(m_userDat));
    EXPECT_TRUE(m_data.test(CLIGlobalData::bootstrapedUserSettings));
    EXPECT_EQ(1u, DWTestLog::countLogged("Boostrapped user.dat OK."));
    EXPECT_EQ(0, m_data.checkIfUploadsPausedPerUserSetting());
    EXPECT_EQ(3, m_data.calc64(CLIGlobalData::userSettingPeerRatio));

    // Once per installation: a later indefinite pause is the user's own.
    DWTest::writeFile(m_userDat, "UploadsPausedUntil=-1\n");
    ASSERT_TRUE(m_data.updateUserSettings());
    EXPECT_EQ("UploadsPausedUntil=-1\n", DWTest::readFile(m_userDat));
}

// Each row breaks one condition of the bootstrap and leaves the others met. The pause then stays
// in the file, and the key is stored as false, which also counts as done.
TEST_F(CLIGlobalDataBootstrapTest, WhenItDoesNothing) {
    struct {
        const char* name;
        bool eula;
        bool legacyKnown;
        bool legacyExists;
        bool legacyUserDat;
        const char* logged;
    } cases[] = {
        {"no agreement", false, true, true, false,
         "No EULA accepted, no need to bootstrap sharing."},
        {"no legacy folder known", true, false, true, false, "Couldn't get legacy install path."},
        {"legacy folder gone", true, true, false, false,
         "Legacy install path does not exist, must be a new install."},
        {"legacy user.dat", true, true, true, true,
         "legacy user.dat file exists, should have already been imported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::startCapture();
        CLIGlobalData data(m_config);
        data.setString(CLIGlobalData::installPath, m_folder);
        data.setBool(CLIGlobalData::eulaAccepted, c.eula);
        const std::string legacy = DWTest::makeTempDir("legacy");
        if (c.legacyUserDat) DWTest::writeFile(legacy + "/user.dat", "UploadsPausedUntil=5\n");
        const std::string path = c.legacyExists ? legacy : legacy + "/gone";
        const bool known = c.legacyKnown;
        // Hands out a path even when it returns false, so the row without a known folder shows
        // that the return value decides.
        CLIGlobalData::setLegacyInstallPathSource([path, known](std::string& out) {
            out = path;
            return known;
        });
        DWTest::writeFile(m_userDat, "UploadsPausedUntil=-1\n");
        data.updateUserSettings();
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        EXPECT_EQ("UploadsPausedUntil=-1\n", DWTest::readFile(m_userDat));
        // The key has to be present: a stored false means tried without success, an absent key
        // means not tried yet.
        ASSERT_TRUE(data.contains(CLIGlobalData::bootstrapedUserSettings));
        EXPECT_FALSE(data.test(CLIGlobalData::bootstrapedUserSettings));
        // It never runs again, also after the user accepts the agreement.
        data.setBool(CLIGlobalData::eulaAccepted, true);
        CLIGlobalData::setLegacyInstallPathSource([legacy](std::string& out) {
            out = legacy;
            return true;
        });
        // In the first three rows every condition holds now, so only the stored key can keep the
        // -1 in the file.
        data.updateUserSettings();
        EXPECT_EQ("UploadsPausedUntil=-1\n", DWTest::readFile(m_userDat));
    }
}

// Without a source of the test's own the legacy folder is the data home's "Common/Zorvan": the
// bootstrap and the legacy cache follow whether it exists.
TEST_F(CLIGlobalDataBootstrapTest, TheDataHomesLegacyFolderIsUsed) {
    CLIGlobalData::setLegacyInstallPathSource(nullptr);
    const std::string legacy = std::string(getenv("XDG_DATA_HOME")) + "/Common/Zorvan";
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present);
        DWTestLog::startCapture();
        std::filesystem::remove_all(legacy);
        if (present) std::filesystem::create_directories(legacy);
        CLIGlobalData data(m_config);
        data.postInitialize(m_config, m_folder, 0);
        EXPECT_EQ(present ? legacy + "/Cache" : "", data.getString(CLIGlobalData::legacyCachePath));
        // Taken out after postInitialize, so the bootstrap runs whatever that call left under the
        // key.
        data.remove(CLIGlobalData::bootstrapedUserSettings);
        data.setBool(CLIGlobalData::eulaAccepted, true);
        DWTest::writeFile(m_userDat, "UploadsPausedUntil=-1\n");
        data.updateUserSettings();
        EXPECT_EQ(present ? 0u : 1u, DWTestLog::countLogged("Couldn't get legacy install path."));
        EXPECT_EQ(present ? "UploadsPausedUntil=0\n" : "UploadsPausedUntil=-1\n",
                  DWTest::readFile(m_userDat));
    }
    // The data home outlives this test, and a folder left there would change the legacy lookup of
    // others.
    std::filesystem::remove_all(legacy);
}

// A missing file is no failure here, unlike in MissingFileChangesNothing, where the bootstrap
// counts as done: the new file gets the one line with 0, and the call returns true.
TEST_F(CLIGlobalDataBootstrapTest, MakesANewFileWhenThereIsNone) {
    m_data.setBool(CLIGlobalData::eulaAccepted, true);
    ASSERT_TRUE(m_data.updateUserSettings());
    EXPECT_EQ(1u, DWTestLog::countLogged("Couldn't load user.dat file. Will make a new one."));
    EXPECT_EQ("UploadsPausedUntil=0\n", DWTest::readFile(m_userDat));
    EXPECT_TRUE(m_data.test(CLIGlobalData::bootstrapedUserSettings));
}

// A file that cannot be written leaves what was there and records that the bootstrap failed.
TEST_F(CLIGlobalDataBootstrapTest, FailedSaveIsRecorded) {
    m_data.setBool(CLIGlobalData::eulaAccepted, true);
    ASSERT_TRUE(DWDirCreate(m_userDat));  // a folder where user.dat belongs
    m_data.updateUserSettings();
    EXPECT_EQ(1u,
              DWTestLog::countLogged("Couldn't save user.dat file when bootstrapping EULA state. "
                                     "This client will be upload-disabled."));
    EXPECT_TRUE(DWDirExists(m_userDat));
    ASSERT_TRUE(m_data.contains(CLIGlobalData::bootstrapedUserSettings));
    EXPECT_FALSE(m_data.test(CLIGlobalData::bootstrapedUserSettings));
}

// A user.dat that is there but cannot be read is not replaced: its other lines would be lost.
TEST_F(CLIGlobalDataBootstrapTest, UnreadableFileIsLeftAlone) {
    const std::string original = "peeruploadratio=3\nUploadsPausedUntil=-1\n";
    DWTest::writeFile(m_userDat, original);
    ASSERT_EQ(0, chmod(m_userDat.c_str(), 0));
    ASSERT_TRUE(DWDirCreate(m_folder + "/legacy"));
    // With the folder open to all users a replacement of user.dat would be possible; the unchanged
    // file then comes from the bootstrap's own restraint, not from missing rights.
    ASSERT_EQ(0, chmod(m_folder.c_str(), 0777));
    // Each failed step exits with its own number.
    const int result = DWTest::runUnableToRead(m_folder, [this]() -> int {
        DWTestLog::startCapture();
        // Relative paths, here and for the legacy folder, are resolved against m_folder, where the
        // body runs.
        m_hatch.installFolder = ".";
        m_data.setString(CLIGlobalData::installPath, ".");
        m_data.setBool(CLIGlobalData::eulaAccepted, true);
        CLIGlobalData::setLegacyInstallPathSource([](std::string& path) {
            path = "legacy";
            return true;
        });
        // 1 means the call succeeded in spite of the unreadable file, 2 that the log line is
        // missing or repeated, 3 that the key is absent or true.
        if (m_data.updateUserSettings()) return 1;
        if (DWTestLog::countLogged(
                "Couldn't read the existing user.dat file; leaving it as it is.") != 1)
            return 2;
        if (!m_data.contains(CLIGlobalData::bootstrapedUserSettings) ||
            m_data.test(CLIGlobalData::bootstrapedUserSettings))
            return 3;
        return 0;
    });
    ASSERT_EQ(0, chmod(m_folder.c_str(), 0700));
    chmod(m_userDat.c_str(), 0600);
    // -1 lies outside the body's own 1 to 3 and means that the body could not be run without read
    // access.
    if (result == -1)
        GTEST_SKIP() << "this process cannot give up reading a mode-000 file (root without the "
                        "right to become nobody)";
    EXPECT_EQ(0, result);
    EXPECT_EQ(original, DWTest::readFile(m_userDat));
}

}  // namespace
