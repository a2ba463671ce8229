/*
 * Tests the one-time import of the legacy data.dat into CLIGlobalData. The file holds name=value
 * lines grouped in transactions, and an empty line ends each; readData turns them into values,
 * apply maps one name to a setting, and load does the whole import and sets dataDatImported, after
 * which it no longer reads the file. The fixture's log filter takes all levels from TRACE up,
 * because the tests also look for secrets in the captured lines. A further import in the same test
 * needs a new CLIGlobalData.
 */
#include "CLILegacySharedData.h"

#include <gtest/gtest.h>

#include <string>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DWFile.h"
#include "DWLog.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

class CLILegacySharedDataTest : public ::testing::Test {
protected:
    // The order of the members matters: m_global and m_shared are built from m_dir and m_config,
    // which stand before them.
    CLILegacySharedDataTest()
        : m_dir(DWTest::makeTempDir("legacy")),
          m_config("", false),
          m_global(m_config),
          m_shared(m_dir, "data.dat", &m_config) {}

    void SetUp() override {
        DWLog::s_channelConfig.setFilterFromString("*,TRACE+");
        DWTestLog::startCapture();
    }
    void TearDown() override { DWLog::s_channelConfig.setFilterFromString(""); }

    void writeDat(const std::string& text, const std::string& suffix = "") {
        ASSERT_TRUE(DWFileSaveString(m_shared.getDatFilePath() + suffix, text));
    }
    std::string global(const char* key) { return m_global.getData()->getString(key); }
    bool loggedAnywhere(const std::string& text) { return DWTestLog::countLogged(text) > 0; }

    std::string m_dir;
    CLIConfig m_config;
    CLIGlobalData m_global;
    CLISharedData m_shared;
};

// A value begins after the first equals sign, so b=x=y gives x=y. A transaction without its
// closing empty line is dropped as a whole, a line without an equals sign is skipped alone, and an
// empty file reads as no values with true as the result.
TEST_F(CLILegacySharedDataTest, TransactionsReplaceAndAnUnterminatedOneIsDropped) {
    struct {
        const char* text;
        const char* a;
        const char* b;
    } cases[] = {
        {"a=1\n\nb=2\n", "1", ""},
        {"a=1\n\na=2\n\n", "2", ""},
        {"a=1\nb=x=y\n\n", "1", "x=y"},
        {"a=1\n\n\n", "1", ""},
        {"junk\nb=2\n\n", "", "2"},
        {"a=4\n\njunk\n\n", "4", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeDat(c.text);
        CLILegacySharedData::Values values;
        ASSERT_TRUE(CLILegacySharedData::readData(m_shared.getDatFilePath(), values));
        EXPECT_EQ(c.a, values["a"]);
        EXPECT_EQ(c.b, values["b"]);
    }
    EXPECT_TRUE(
        loggedAnywhere("Incomplete transation; rolling back to last transaction. "
                       "Discarding 'b=2\n'."));
    // In the junk row the next equals sign stands only in the following line; b=2 is still taken
    // from there. Without any further sign the other message below is logged.
    EXPECT_TRUE(
        loggedAnywhere("Invalid name/value, next separator after line end; ignoring: "
                       "junk\nb=2"));
    EXPECT_TRUE(loggedAnywhere("Invalid name/value, missing separator; ignoring:junk"));
    EXPECT_TRUE(DWFileExists(m_shared.getDatFilePath()));
    CLILegacySharedData::Values none;
    EXPECT_FALSE(CLILegacySharedData::readData(m_dir + "/absent.dat", none));
}

TEST_F(CLILegacySharedDataTest, ImportMapsLegacyNames) {
    // Names are decoded before the lookup, %5F to an underscore and + to a blank, and their letter
    // case does not count. Two of them lead to cachePath, global_cachefolderpath and
    // global_dw_attributes_dw_downloadfolderpath, and /second from the later transaction stays.
    writeDat(
        "global_cachefolderpath=/first\n"
        "global%5Fguid=0123456789abcdef0123456789abcdef\n"
        "GLOBAL_DW_ATTRIBUTES_ACCEPTEDEULA=TRUE\n"
        "global_dw_attributes_dw_contentbytesdownloaded=  42abc\n"
        "global_knowngoodlist=/a.known_good, /b\\,c.known_good, /a.known_good\n"
        "global_eulaversions=V1;v2\n"
        "global_eula_v1_attributes_ackcount=3\n"
        "global_eula_v1_attributes_timestamp=stamp\n"
        "dlstatlist=m1,m2\n"
        "some+odd+key=value\n"
        "\n"
        "global_dw_attributes_dw_downloadfolderpath=/second\n"
        "\n");
    CLILegacySharedData::load(m_shared, m_global);
    EXPECT_TRUE(m_global.test(CLIGlobalData::dataDatImported));
    EXPECT_EQ("/second", global("cachePath"));
    EXPECT_EQ("0123456789abcdef0123456789abcdef", global("guid"));
    EXPECT_TRUE(m_global.test(CLIGlobalData::eulaAccepted));
    EXPECT_EQ(42, m_global.getData()->calc64("lifetimeDownloadBytes"));
    std::vector<std::string> knownGood;
    m_global.getStringsInArray(CLIGlobalData::knownGoodFiles, knownGood);
    // The backslash keeps the comma inside the name, and the repeated first entry is dropped.
    EXPECT_EQ((std::vector<std::string>{"/a.known_good", "/b,c.known_good"}), knownGood);
    EXPECT_EQ(2u, m_global.onlineOnlyCommandListSize());
    EXPECT_EQ("m1", m_global.onlineOnlyCommandListPopFront());
    {
        DWJsonLockingData& data = *m_global.getData();
        // versions points into the locked data, so the lock is held as long as it is used; the
        // block releases it before the next load.
        std::lock_guard<DWJsonLockingData> guard(data);
        const DWJsonObject* versions = data.getObject("eulaVersions");
        ASSERT_NE(nullptr, versions);
        EXPECT_TRUE(versions->contains("v2"));
        const DWJsonObject* v1 = DWJsonCast<DWJsonObject>(versions->get("v1"));
        ASSERT_NE(nullptr, v1);
        // V1 is stored as v1, ackcount becomes the number 3 and timestamp becomes a string, hence
        // the quotes.
        EXPECT_EQ(2u, v1->size());
        EXPECT_EQ("3", v1->get("ackCount")->serialize());
        EXPECT_EQ("\"stamp\"", v1->get("time")->serialize());
    }
    EXPECT_TRUE(
        loggedAnywhere("Unsupported data.dat key 'some odd key' found with value "
                       "'value', not importing."));
    EXPECT_TRUE(DWFileExists(m_shared.getDatFilePath()));

    // Imported once: a changed file is not read again.
    writeDat("global_cachefolderpath=/third\n\n");
    CLILegacySharedData::load(m_shared, m_global);
    EXPECT_EQ("/second", global("cachePath"));
}

TEST_F(CLILegacySharedDataTest, SecretsNeverReachTheLog) {
    const std::string secret = "Proxy-Authorization: Basic c2VjcmV0OnB3";
    // The names cover capitals, an unknown name, a trailing blank, a tab with an encoded CR, and
    // an entry in an unterminated transaction. Those that match no setting are logged as
    // unsupported, and their values have to be masked too.
    writeDat("global_proxyauth=" + secret +
             "\n"
             "GLOBAL_PROXYAUTH=" +
             secret +
             "\n"
             "x_basicauth=" +
             secret +
             "\n"
             "global_proxyauth =" +
             secret +
             "\n"
             "\tGlobal_ProxyAuth%0D=" +
             secret +
             "\n"
             "broken line\n"
             "\n"
             "global_proxyauth=" +
             secret + "-tail\n");
    CLILegacySharedData::load(m_shared, m_global);
    m_shared.logData();
    // The import keeps the full value; masking concerns only the log. The -tail entry was dropped
    // with its transaction.
    EXPECT_EQ(secret, global("proxyAuthorizationHeader"));
    EXPECT_TRUE(loggedAnywhere("Discarding 'global_proxyauth=*"));
    EXPECT_TRUE(loggedAnywhere("Unsupported data.dat key 'x_basicauth' found with value '*'"));
    EXPECT_TRUE(
        loggedAnywhere("Unsupported data.dat key 'global_proxyauth ' found with value '*'"));
    EXPECT_TRUE(
        loggedAnywhere("Unsupported data.dat key '\tGlobal_ProxyAuth\r' found with value '*'"));
    for (const std::string& line : DWTestLog::capturedMessages()) {
        EXPECT_EQ(std::string::npos, line.find("c2VjcmV0OnB3")) << line;
    }
    EXPECT_TRUE(loggedAnywhere("ignoring: broken line\n"));
}

TEST_F(CLILegacySharedDataTest, DamagedFileIsLoggedMaskedAndKeptAside) {
    // An array with its size, since a std::string built from the bare pointer would end at the
    // zero byte.
    static const char S_TEXT[] =
        "global_guid=0123456789abcdef0123456789abcdef\n\n"
        "global_proxyauth=hidden\nbad\0line\n\n";
    writeDat(std::string(S_TEXT, sizeof(S_TEXT) - 1));
    CLILegacySharedData::load(m_shared, m_global);
    EXPECT_FALSE(DWFileExists(m_shared.getDatFilePath()));
    EXPECT_EQ(std::string(S_TEXT, sizeof(S_TEXT) - 1),
              DWTest::readFile(m_shared.getDatFilePath() + ".bad"));
    // The guid stands in a complete transaction before the damage, yet nothing of a damaged file
    // is imported.
    EXPECT_TRUE(global("guid").empty());
    EXPECT_TRUE(loggedAnywhere("Got into seemingly-impossible state while reading '"));
    EXPECT_TRUE(loggedAnywhere("====== CONTENTS OF '"));
    EXPECT_TRUE(loggedAnywhere("Failed to read '"));
    for (const std::string& line : DWTestLog::capturedMessages())
        EXPECT_EQ(std::string::npos, line.find("hidden")) << line;
}

TEST_F(CLILegacySharedDataTest, TempFileIsTakenOnlyWithoutTheDataFile) {
    writeDat("global_cachefolderpath=/fromtemp\n\n", ".temp");
    CLILegacySharedData::load(m_shared, m_global);
    EXPECT_EQ("/fromtemp", global("cachePath"));
    EXPECT_TRUE(DWFileExists(m_shared.getDatFilePath()));
    EXPECT_FALSE(DWFileExists(m_shared.getDatFilePath() + ".temp"));
    EXPECT_TRUE(loggedAnywhere("Previous run killed during write; taking temp file."));

    // Both present: the companion is left alone.
    CLIGlobalData second(m_config);
    writeDat("global_cachefolderpath=/main\n\n");
    writeDat("global_cachefolderpath=/other\n\n", ".temp");
    // Needs the new object: m_global has dataDatImported set by the first load and would skip the
    // file.
    CLILegacySharedData::load(m_shared, second);
    EXPECT_EQ("/main", second.getData()->getString("cachePath"));
    EXPECT_TRUE(DWFileExists(m_shared.getDatFilePath() + ".temp"));

    // No file at all: nothing imported, the flag stays set.
    CLIGlobalData third(m_config);
    DWFileDelete(m_shared.getDatFilePath());
    DWFileDelete(m_shared.getDatFilePath() + ".temp");
    // A missing file counts as an import that is done, so a data.dat that appears later is not
    // read.
    CLILegacySharedData::load(m_shared, third);
    EXPECT_TRUE(third.test(CLIGlobalData::dataDatImported));
    EXPECT_TRUE(loggedAnywhere("No data.dat file found, not importing."));
}

TEST_F(CLILegacySharedDataTest, InvalidGuidIsRefused) {
    // A guid is 32 lower-case hex digits: capitals and a length of 16 are both refused and leave
    // the setting empty.
    struct {
        const char* value;
        bool imported;
    } cases[] = {{"0123456789abcdef0123456789abcdef", true},
                 {"0123456789ABCDEF0123456789ABCDEF", false},
                 {"0123456789abcdef", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        CLIGlobalData global(m_config);
        CLILegacySharedData::apply("global_guid", c.value, global);
        EXPECT_EQ(c.imported ? c.value : "", global.getData()->getString("guid"));
    }
    EXPECT_EQ(2, DWTestLog::countLogged("found in data.dat, not importing."));
}

}  // namespace
