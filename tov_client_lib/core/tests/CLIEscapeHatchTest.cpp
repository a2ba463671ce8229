#include "CLIEscapeHatch.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "CLIConfig.h"
#include "CLITestEscapeHatch.h"
#include "CLIUpgrader.h"
#include "DW.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using CliLib::EscapeHatch;

class CLIEscapeHatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::startCapture();
        DWLog::s_channelConfig.setFilterFromString("*,TRACE+");
        m_folder = DWTest::makeTempDir("hatch");
        m_hatch.installFolder = m_folder;
        ASSERT_EQ(0, chdir(m_folder.c_str()));
    }
    void TearDown() override { DWLog::s_channelConfig.setFilterFromString(""); }

    std::string m_folder;
    CLITest::TestEscapeHatch m_hatch;
};

TEST_F(CLIEscapeHatchTest, ComposesVersionTexts) {
    struct {
        const char* binId;
        const char* version;
        const char* deployId;
        const char* iniKey;
        bool appendBuiltIn;
        const char* tag;
        const char* expected;
    } cases[] = {
        {"7c667e9", "1.8.9.2", "42", "", true, "daemon", "win_daemon_7c667e9_1.8.9.2-42"},
        {"7c667e9", "1.8.9.2", "42", "", true, "", "win_7c667e9_1.8.9.2-42"},
        {"", "1.8.9.2", "42", "abc", true, "", "abc(7c667e9_1.8.9.2)"},
        {"", "", "", "", true, "", "(7c667e9_1.8.9.2)"},
        // another build's file names its build and the running one after it
        {"0000001", "2.0.0.0", "7", "k", true, "killer",
         "win_killer_0000001_2.0.0.0-7(7c667e9_1.8.9.2)"},
        // an empty version takes the built-in one, but the file then does not describe this build
        {"7c667e9", "", "42", "", true, "", "win_7c667e9_1.8.9.2-42(7c667e9_1.8.9.2)"},
        {"7c667e9", "", "42", "", false, "", "win_7c667e9_1.8.9.2-42"},
        {"7c667e9", "1.8.9.2", "", "abc", false, "", "abc"},  // no deployment: the release key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.expected, EscapeHatch::composeVersionString(c.binId, c.version, c.deployId,
                                                                c.iniKey, c.appendBuiltIn, c.tag));
    }
}

TEST_F(CLIEscapeHatchTest, ReadsClientIniWithItsLocalOverlay) {
    std::string text = "stale";
    EXPECT_FALSE(EscapeHatch::getClientIni(text));
    EXPECT_EQ("", text);
    EXPECT_EQ("V(7c667e9_1.8.9.2):",
              EscapeHatch::makeLogPrefix(EscapeHatch::getVersionStringFromIni(text, "")));

    // Without client.ini the overlay is not read at all.
    DWTest::writeFile("client.ini.debug", "DeployId=99\n");
    EXPECT_FALSE(EscapeHatch::getClientIni(text));
    EXPECT_EQ(0u, DWTestLog::countLogged("Using local"));

    DWTest::writeFile("client.ini", "ClientBinId=7c667e9\nComponentVersion=1.8.9.2\nDeployId=42\n");
    ASSERT_TRUE(EscapeHatch::getClientIni(text));
    EXPECT_EQ("ClientBinId=7c667e9\nComponentVersion=1.8.9.2\nDeployId=42\n\nDeployId=99\n", text);
    EXPECT_EQ(1u,
              DWTestLog::countLogged("Using local [client.ini] settings from [client.ini.debug]."));
    EXPECT_EQ("win_daemon_7c667e9_1.8.9.2-99",
              EscapeHatch::getVersionStringFromIni(text, "daemon"));

    unlink("client.ini.debug");
    ASSERT_TRUE(EscapeHatch::getClientIni(text));
    EXPECT_EQ("win_7c667e9_1.8.9.2-42", EscapeHatch::getVersionStringFromIni(text, ""));
}

TEST_F(CLIEscapeHatchTest, StagingKeyIsTheFirstWordOfCustomVersion) {
    const std::string longWord(150, 'a');
    struct {
        const char* name;
        std::string content;  // "<none>": no file
        std::string expected;
        bool warns;
    } cases[] = {
        {"no file", "<none>", "", false},
        {"empty file", "", "", false},
        {"blanks only", " \n\t", "", false},
        {"plain word", "beta_2.1\n", "beta_2.1", false},
        {"first word only", "  qa.7 second\n", "qa.7", false},
        {"hyphen", "beta-2", "", true},
        {"slash", "../x", "", true},
        {"longer than 100", longWord, longWord.substr(0, 100), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::startCapture();
        const std::string path = m_folder + "/custom-version.txt";
        unlink(path.c_str());
        if (c.content != "<none>") DWTest::writeFile(path, c.content);
        EXPECT_EQ(c.expected, EscapeHatch::getStagingKey());
        EXPECT_EQ(c.warns ? 1u : 0u,
                  DWTestLog::countLogged("] from file [custom-version.txt] contains invalid "
                                         "characters (matches regex /[^\\w.]/).  Ignoring."));
    }
}

// The host comes from client.ini, a port included; without one there is no address at all.
TEST_F(CLIEscapeHatchTest, ConfigurationAddressFollowsHostAndStagingKey) {
    struct {
        const char* host;
        const char* stagingKey;  // custom-version.txt; null: no file
        const char* url;
    } cases[] = {
        {"config.example.test", nullptr,
         "https://config.example.test/conf/client_single_user_conf.html"},
        {"localhost:8443", "qa7",
         "https://localhost:8443/staging/conf/client_single_user_conf.html"},
        {"", nullptr, ""},
        {"", "qa7", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string keyFile = m_folder + "/custom-version.txt";
        unlink(keyFile.c_str());
        if (c.stagingKey) DWTest::writeFile(keyFile, c.stagingKey);
        CLIConfig config(std::string("ConfigurationHostName=") + c.host + "\n", false);
        std::string url = "stale", key = "stale";
        m_hatch.getConfigUrl(config, url, key);
        EXPECT_EQ(c.url, url);
        EXPECT_EQ(c.stagingKey ? c.stagingKey : "", key);
    }
}

TEST_F(CLIEscapeHatchTest, SplitsUploadUrls) {
    struct {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        const char* path;
        const char* tail;
    } cases[] = {
        {"https://h/a/b=c", true, true, "h", "/a/b=c", "c"},
        {"http://h:8080/logs/up", true, false, "h:8080", "/logs/up", "up"},
        {"http://h/", true, false, "h", "/", ""},
        {"ftp://h/a/b", false, false, "", "", ""},
        {"HTTPS://h/a", false, false, "", "", ""},
        {"http://h", false, false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        bool tls = !c.tls;
        std::string host, path, tail;
        ASSERT_EQ(c.ok, EscapeHatch::splitUrl(c.url, tls, host, path, tail));
        if (!c.ok) continue;
        EXPECT_EQ(c.tls, tls);
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.path, path);
        EXPECT_EQ(c.tail, tail);
    }
}

TEST_F(CLIEscapeHatchTest, UserAgentNamesTheBuildAndTheSystem) {
    struct utsname names;
    ASSERT_EQ(0, uname(&names));
    EXPECT_EQ(std::string("Zorvan Skyloom Interface (7c667e9;win;1.8.9.2;") + names.sysname + ")",
              CliLib::buildUserAgent(m_hatch.getBinId()));
}

TEST(CLIEscapeHatchDeathTest, MissingInstanceAborts) {
    EXPECT_DEATH(
        {
            DWLog::registerWriter(new DWTestLog::StderrWriter());
            EscapeHatch::getInstance();
        },
        "Assertion failed, aborting. \\(s_instance\\)");
}

TEST(CLIEscapeHatchInstanceTest, TheLastInstanceBuiltIsTheOneAndLeavesWithItsDestructor) {
    {
        CLITest::TestEscapeHatch hatch;
        EXPECT_EQ(&hatch, &EscapeHatch::getInstance());
        hatch.installFolder = "/x";
        EXPECT_EQ("/x", EscapeHatch::getInstallPath());
    }
    EXPECT_EXIT(
        {
            DWLog::registerWriter(new DWTestLog::StderrWriter());
            EscapeHatch::getInstance();
        },
        ::testing::ExitedWithCode(255), "s_instance");
}

}  // namespace
