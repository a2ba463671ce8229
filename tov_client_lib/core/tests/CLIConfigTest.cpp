/*
 * Exercises the way settings text becomes a typed configuration: each line is matched to a key,
 * parsed by that key's kind and laid over the built-in defaults. Customer lines, override keys and
 * the client.ini.debug overlay in the working directory are further layers on the same import. The
 * tests feed in text or files, read values back through the typed getters and count the messages
 * the import logged. Other tests check that a failed import keeps the earlier content, that
 * invalid text is not saved and that concurrent readers see only complete configurations.
 */
#include "CLIConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include <unistd.h>

#include "DWFile.h"
#include "DWLog.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// Every test runs in a folder of its own, since an import reads client.ini.debug from the
// working directory.
class CLIConfigTest : public ::testing::Test {
protected:
    // The old directory is noted before the change so that TearDown can return to it. The
    // environment switch is cleared because a value set outside the test program would let
    // override keys through.
    void SetUp() override {
        m_previous = DWGetCurrentDirectory();
        m_dir = DWTest::makeTempDir("config");
        ASSERT_EQ(0, chdir(m_dir.c_str()));
        unsetenv("SKYLOOM_QA_OVERRIDE");
        DWTestLog::startCapture();
    }
    void TearDown() override {
        // Cleared again, as one test sets it and the environment is shared by the whole process.
        unsetenv("SKYLOOM_QA_OVERRIDE");
        ASSERT_EQ(0, chdir(m_previous.c_str()));
    }
    // getJsonObject gives out the live object, so the configuration is locked while its size is
    // read.
    size_t memberCount(CLIConfig& config) {
        std::lock_guard<CLIConfig> guard(config);
        return config.getJsonObject()->size();
    }

    std::string m_previous;
    std::string m_dir;
};

TEST_F(CLIConfigTest, KeyTableHoldsEveryKeyOnceWithItsKind) {
    const CLIConfig::Key::Registry& keys = CLIConfig::Key::registry();
    // 185 keys, the two that name the maker's content and configuration hosts, the known
    // downloader agents, the two legacy site domains of the challenge exemption and the local
    // interface's port.
    EXPECT_EQ(191u, keys.size());
    // The four counts add up to 101 + 65 + 23 + 2 = 191, the size of the table. A new key has to
    // raise both the total and the count of its kind.
    int numbers = 0, bools = 0, strings = 0, arrays = 0;
    for (const auto& [name, key] : keys) {
        EXPECT_EQ(name, key->toString());
        if (dynamic_cast<const CLIConfig::NumberKey*>(key)) ++numbers;
        if (dynamic_cast<const CLIConfig::BoolKey*>(key)) ++bools;
        if (dynamic_cast<const CLIConfig::StringKey*>(key)) ++strings;
        if (dynamic_cast<const CLIConfig::ArrayKey*>(key)) ++arrays;
    }
    EXPECT_EQ(101, numbers);
    EXPECT_EQ(65, bools);
    EXPECT_EQ(23, strings);
    EXPECT_EQ(2, arrays);
    // Lookup gives the one static key object, and upper and lower case matter.
    EXPECT_EQ(&CLIConfig::HttpLimit, CLIConfig::Key::stringToKey("HttpLimit", false));
    EXPECT_EQ(nullptr, CLIConfig::Key::stringToKey("httplimit", false));
}

TEST_F(CLIConfigTest, EmptyTextGivesExactlyTheDefaults) {
    CLIConfig config("", false);
    EXPECT_EQ(115u, memberCount(config));
    // 89 + 23 + 3 = 115, so all defaults are numbers, bools or strings and no array key has one. A
    // new default changes two of these numbers.
    int numbers = 0, bools = 0, strings = 0;
    {
        std::lock_guard<CLIConfig> guard(config);
        for (const auto& [name, value] : *config.getJsonObject()) {
            if (DWJsonCast<DWJsonNumber>(value)) ++numbers;
            if (DWJsonCast<DWJsonBool>(value)) ++bools;
            if (DWJsonCast<DWJsonString>(value)) ++strings;
        }
    }
    EXPECT_EQ(89, numbers);
    EXPECT_EQ(23, bools);
    EXPECT_EQ(3, strings);
    EXPECT_EQ("HTTP/1.1", config.getString(CLIConfig::httpversion));
    EXPECT_EQ("1.8.9.2", config.getString(CLIConfig::ComponentVersion));
    EXPECT_EQ("KEY_EVENTS,* ; *,WARN+", config.getString(CLIConfig::LogFilterString));
    EXPECT_EQ(15, config.calc64(CLIConfig::HttpLimit));
    EXPECT_TRUE(config.test(CLIConfig::CustomerOriginEnable));
    EXPECT_FALSE(config.test(CLIConfig::DisableHttpPconnPool));
    // The value is stored as false, which test alone could not tell from a missing key.
    EXPECT_TRUE(config.contains(CLIConfig::DisableHttpPconnPool));
    // Keys whose readers use a built-in value while they are absent have no default.
    EXPECT_FALSE(config.contains(CLIConfig::StateFullRewriteRatio));
    EXPECT_FALSE(config.contains(CLIConfig::MaxCacheFiles));
    EXPECT_FALSE(config.contains(CLIConfig::dlStatListMaxSize));
    // The object for customer settings is not among the defaults; customer lines bring it in.
    EXPECT_FALSE(config.contains(CLIConstants::S_CID_INFO));
}

TEST_F(CLIConfigTest, LinesAreParsedByTheKindOfTheirKey) {
    using Check = std::function<void(CLIConfig&)>;
    // Some rows that are easy to misread: text after # is cut off; only the first = separates, so
    // "a=b" is a whole value; blanks around key and value go; the two characters \t in a string
    // become a tab; and the last of two lines for one key wins. For bools only the lower-case
    // words count: 1 parses as another type and True does not parse, and both end as false.
    struct {
        const char* text;
        Check check;
        const char* logged;  // a message the import must write, or null
    } cases[] = {
        {"HttpLimit=3 # three", [](CLIConfig& c) { EXPECT_EQ(3, c.calc64(CLIConfig::HttpLimit)); },
         nullptr},
        {"   \n# HttpLimit=3", [](CLIConfig& c) { EXPECT_EQ(15, c.calc64(CLIConfig::HttpLimit)); },
         nullptr},
        {"LogfileUploadURL=a=b",
         [](CLIConfig& c) { EXPECT_EQ("a=b", c.getString(CLIConfig::LogfileUploadURL)); }, nullptr},
        {"  InstallerUrl = x\\ty  ",
         [](CLIConfig& c) { EXPECT_EQ("x\ty", c.getString(CLIConfig::InstallerUrl)); }, nullptr},
        {"ClientINIRefreshRate=1.5",
         [](CLIConfig& c) {
             // The number keeps its fraction in the store. calc64 cuts it towards zero, so 1.5
             // gives 1 and -1.5 gives -1, not -2.
             EXPECT_EQ(1, c.calc64(CLIConfig::ClientINIRefreshRate));
             EXPECT_DOUBLE_EQ(1.5, c.getDouble(CLIConfig::ClientINIRefreshRate));
         },
         nullptr},
        {"ClientINIRefreshRate=-1.5",
         [](CLIConfig& c) { EXPECT_EQ(-1, c.calc64(CLIConfig::ClientINIRefreshRate)); }, nullptr},
        {"HttpLimit=3\r\n\r\n  \r\nFileHttpLimit=4\r\n",
         [](CLIConfig& c) {
             EXPECT_EQ(3, c.calc64(CLIConfig::HttpLimit));
             EXPECT_EQ(4, c.calc64(CLIConfig::FileHttpLimit));
         },
         nullptr},
        {"HttpLimit=3\nHttpLimit=4",
         [](CLIConfig& c) { EXPECT_EQ(4, c.calc64(CLIConfig::HttpLimit)); }, nullptr},
        {"[main]\nHttpLimit=5", [](CLIConfig& c) { EXPECT_EQ(5, c.calc64(CLIConfig::HttpLimit)); },
         nullptr},
        {"STUNHostList=a, b,,c",
         [](CLIConfig& c) {
             // Blanks around the parts are trimmed, and the empty part between the two commas is
             // dropped.
             std::vector<std::string> hosts;
             c.stringVectorFromJsonArray(CLIConfig::STUNHostList, hosts);
             EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), hosts);
         },
         nullptr},
        {"STUNHostList=",
         [](CLIConfig& c) {
             // The stale entry shows that the vector is cleared and not appended to. The key
             // itself is present, holding an empty list.
             std::vector<std::string> hosts{"stale"};
             EXPECT_TRUE(c.contains(CLIConfig::STUNHostList));
             c.stringVectorFromJsonArray(CLIConfig::STUNHostList, hosts);
             EXPECT_TRUE(hosts.empty());
         },
         nullptr},
        {"DisableGetHead=true",
         [](CLIConfig& c) { EXPECT_TRUE(c.test(CLIConfig::DisableGetHead)); }, nullptr},
        {"DisableGetHead=1", [](CLIConfig& c) { EXPECT_FALSE(c.test(CLIConfig::DisableGetHead)); },
         "Tried parsing configuration key 'DisableGetHead', for bool value, but value '1' was "
         "wrong "
         "type. Setting 'false'."},
        {"DisableGetHead=True",
         [](CLIConfig& c) { EXPECT_FALSE(c.test(CLIConfig::DisableGetHead)); },
         "Couldn't parse boolean configuration value 'True' for key 'DisableGetHead'. Setting "
         "'false'."},
        {"HttpLimit=many",
         [](CLIConfig& c) {
             // A value that cannot be parsed is stored as 0; it does not leave the default of 15
             // in place.
             EXPECT_TRUE(c.contains(CLIConfig::HttpLimit));
             EXPECT_EQ(0, c.calc64(CLIConfig::HttpLimit));
         },
         "Couldn't parse numeric configuration value 'many' for key 'HttpLimit'. Setting 0."},
        {"HttpLimit=\"3\"", [](CLIConfig& c) { EXPECT_EQ(0, c.calc64(CLIConfig::HttpLimit)); },
         "Tried parsing configuration key 'HttpLimit', for numeric value, but value '\"3\"' was "
         "wrong type. Setting 0."},
        {"STUNHostList=ok,bad\\u12",
         [](CLIConfig& c) {
             // One bad part costs only itself; the others stay in the list.
             std::vector<std::string> hosts;
             c.stringVectorFromJsonArray(CLIConfig::STUNHostList, hosts);
             EXPECT_EQ(std::vector<std::string>{"ok"}, hosts);
         },
         "Couldn't deserialize configuration array component 'bad\\u12' as string for key "
         "'STUNHostList', skipping."},
        {"HttpLimit=3\nnoequals",
         [](CLIConfig& c) { EXPECT_EQ(3, c.calc64(CLIConfig::HttpLimit)); },
         "Couldn't find key/value separator (=) when parsing configuration line #2 (of 2) from "
         "'input parameter', skipping 'noequals'."},
        {"onlinemode=1", [](CLIConfig& c) { EXPECT_EQ(0, c.calc64(CLIConfig::OnlineMode)); },
         "Found unsupported configuration key [onlinemode]; discarding."},
        {"=5", nullptr, "Found unsupported configuration key []; discarding."},
        {"123ReverifyOnComplete=true", nullptr,
         "Found config CID key for CID 123but not followed by '_', treating as regular key."},
        {"456ReverifyOnComplete=true", nullptr,
         "Found unsupported configuration key [456ReverifyOnComplete]; discarding."},
        // A key without a reader is stored quietly.
        {"minuseridle=20", [](CLIConfig& c) { EXPECT_EQ(20, c.calc64(CLIConfig::minuseridle)); },
         nullptr},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        // Capture starts anew for each row, and before the configuration is built, because the
        // import logs from the constructor.
        DWTestLog::startCapture();
        CLIConfig config(testCase.text, false);
        // A row without a check is there for its message alone.
        if (testCase.check) testCase.check(config);
        if (testCase.logged) {
            EXPECT_EQ(1u, DWTestLog::countLogged(testCase.logged));
        } else {
            // The import's complaints contain this word, so a row without a message must be parsed
            // in silence. That covers the [main] section line, blank lines and comments.
            EXPECT_EQ(0u, DWTestLog::countLogged("configuration")) << "unexpected warning";
        }
    }
}

// Every part of the agent that reads the file parses it again: an unknown key is reported once.
TEST_F(CLIConfigTest, UnknownKeyIsReportedOncePerRun) {
    // Sixteen parses of two different texts give one report. The memory of reported keys outlives
    // each CLIConfig and is shared with getStringFromText. It also lasts across tests, so a test
    // that expects such a report needs an unknown key of its own.
    for (int i = 0; i < 8; ++i) {
        CLIConfig config("HttpLimit=3\nNoSuchKeyAtAll=1", false);
        EXPECT_EQ(3, config.calc64(CLIConfig::HttpLimit));
        CLIConfig::getStringFromText("NoSuchKeyAtAll=2", CLIConfig::ContentHostBaseUrl);
    }
    EXPECT_EQ(1u, DWTestLog::countLogged("Found unsupported configuration key [NoSuchKeyAtAll]"));
}

TEST_F(CLIConfigTest, CustomerLinesApplyToThatCustomerOnly) {
    // A customer line is digits, an underscore and a known key. 1e400 is beyond the range of a
    // double.
    CLIConfig config(
        "123_ReverifyOnComplete=true\n0123_ReverifyOnShare=true\n7_BSFFrequency=60.9\n"
        "-5_BSFFrequency=1\n8_BSFFrequency=1e400\n9_BSFFrequency=-1e400\nHttpLimit=1e400",
        false);
    EXPECT_TRUE(config.cidTest(123, CLIConfig::ReverifyOnComplete));
    // The plain key and other customers are left alone by a line for 123.
    EXPECT_FALSE(config.test(CLIConfig::ReverifyOnComplete));
    EXPECT_FALSE(config.cidTest(124, CLIConfig::ReverifyOnComplete));
    // "0123" is kept as written and never matches customer 123.
    EXPECT_FALSE(config.cidTest(123, CLIConfig::ReverifyOnShare));
    // Cut to 60, as calc64 does for plain keys.
    EXPECT_EQ(60, config.cidCalc64(7, CLIConfig::BSFFrequency));
    // Customer 123 has an entry but no such key in it, which reads as 0, like the plain key
    // without a value.
    EXPECT_EQ(0, config.cidCalc64(123, CLIConfig::BSFFrequency));
    EXPECT_EQ(0, config.calc64(CLIConfig::BSFFrequency));
    // Out-of-range numbers saturate instead of overflowing.
    EXPECT_EQ(INT64_MAX, config.cidCalc64(8, CLIConfig::BSFFrequency));
    EXPECT_EQ(INT64_MIN, config.cidCalc64(9, CLIConfig::BSFFrequency));
    EXPECT_EQ(INT64_MAX, config.calc64(CLIConfig::HttpLimit));
    // A minus sign does not start a customer number, so the whole text is looked up as a plain key
    // and dropped.
    EXPECT_EQ(1u, DWTestLog::countLogged("Found unsupported configuration key [-5_BSFFrequency]"));

    std::lock_guard<CLIConfig> guard(config);
    const DWJsonObject* cidInfo = config.getObject(CLIConstants::S_CID_INFO);
    ASSERT_NE(nullptr, cidInfo);
    // The entries are 123, 0123, 7, 8 and 9. The line for -5 made none.
    EXPECT_EQ(5u, cidInfo->size());
    EXPECT_TRUE(cidInfo->contains("0123"));
}

TEST_F(CLIConfigTest, OverrideKeysNeedTheEnvironmentSwitch) {
    const char* text = "HttpLimit=3\nHttpLimit_QaOverride=5";
    {
        CLIConfig config(text, false);
        EXPECT_EQ(3, config.calc64(CLIConfig::HttpLimit));
        // With the switch off an override line is skipped without any message; it is not reported
        // as an unknown key.
        EXPECT_EQ(0u, DWTestLog::countLogged("HttpLimit_QaOverride"));
    }
    // Only the exact lower-case word turns overrides on.
    setenv("SKYLOOM_QA_OVERRIDE", "True", 1);
    {
        CLIConfig config(text, false);
        EXPECT_EQ(3, config.calc64(CLIConfig::HttpLimit));
    }
    setenv("SKYLOOM_QA_OVERRIDE", "true", 1);
    {
        CLIConfig config(text, false);
        EXPECT_EQ(5, config.calc64(CLIConfig::HttpLimit));
        EXPECT_EQ(1u, DWTestLog::countLogged(
                          "Override configuration key [HttpLimit_QaOverride] accepted."));
        // The value goes under the plain name, and the suffixed name is not stored.
        EXPECT_FALSE(config.contains("HttpLimit_QaOverride"));
    }
    {
        // An accepted override wins only over the lines before it.
        CLIConfig config("HttpLimit_QaOverride=5\nHttpLimit=3", false);
        // Lines apply in order, so a later plain line replaces an accepted override.
        EXPECT_EQ(3, config.calc64(CLIConfig::HttpLimit));
        // The suffix does not make a key valid: the name before it must be known, and the report
        // gives the full text.
        CLIConfig unknown("Nothing_QaOverride=5", false);
        EXPECT_EQ(
            1u, DWTestLog::countLogged("Found unsupported configuration key [Nothing_QaOverride]"));
    }
}

TEST_F(CLIConfigTest, DebugOverlayWinsKeyByKey) {
    // Relative names work because SetUp moved into the test's folder, where the import also looks
    // for the overlay.
    DWTest::writeFile("client.ini", "HttpLimit=3\nFileHttpLimit=4\n");
    DWTest::writeFile("client.ini.debug", "HttpLimit=9");
    CLIConfig config(m_dir + "/client.ini", true);
    EXPECT_EQ(9, config.calc64(CLIConfig::HttpLimit));
    // The overlay names only HttpLimit, so the other key keeps the value from client.ini.
    EXPECT_EQ(4, config.calc64(CLIConfig::FileHttpLimit));
    EXPECT_EQ(1u,
              DWTestLog::countLogged("Using local [client.ini] settings from [client.ini.debug]."));
    // Text imports get the overlay too.
    EXPECT_EQ(9, CLIConfig("HttpLimit=1", false).calc64(CLIConfig::HttpLimit));
    // Read again and again, the same overlay is told of once; a changed one once more.
    for (int read = 0; read < 3; ++read) config.importFile(m_dir + "/client.ini", true);
    // Still one message after five imports: the constructor's, the one from text and these three.
    EXPECT_EQ(1u,
              DWTestLog::countLogged("Using local [client.ini] settings from [client.ini.debug]."));
    DWTest::writeFile("client.ini.debug", "HttpLimit=8");
    for (int read = 0; read < 3; ++read) config.importFile(m_dir + "/client.ini", true);
    EXPECT_EQ(8, config.calc64(CLIConfig::HttpLimit));
    // The count runs on from before, so 2 means one further message for the changed overlay, not
    // one for each read.
    EXPECT_EQ(2u,
              DWTestLog::countLogged("Using local [client.ini] settings from [client.ini.debug]."));
}

// The fault: an unreadable client.ini left the live configuration without defaults (HttpLimit 0)
// until the next successful download.
TEST_F(CLIConfigTest, UnreadableFileKeepsDefaultsOrPreviousContent) {
    const std::string path = m_dir + "/client.ini";
    // The file does not exist yet, so the constructor's import fails. The object must still be
    // usable, with all 115 defaults.
    CLIConfig config(path, true);
    EXPECT_EQ(1u, DWTestLog::countLogged("Unable to load '" + path +
                                         "', no configuration data parsed. ["));
    EXPECT_EQ(115u, memberCount(config));
    EXPECT_EQ(15, config.calc64(CLIConfig::HttpLimit));

    DWTest::writeFile(path, "HttpLimit=20\nOnlineMode=1\n");
    ASSERT_TRUE(config.importFile(path, true));
    EXPECT_EQ(20, config.calc64(CLIConfig::HttpLimit));

    ASSERT_TRUE(DWFileDelete(path));
    // A failed import reports false and leaves the values of the last good one, here 20 and not
    // the default.
    EXPECT_FALSE(config.importFile(path, true));
    EXPECT_EQ(20, config.calc64(CLIConfig::HttpLimit));
    EXPECT_EQ(1, config.calc64(CLIConfig::OnlineMode));

    // A key that left the file falls back to its default.
    DWTest::writeFile(path, "OnlineMode=1\n");
    ASSERT_TRUE(config.importFile(path, true));
    // Each successful import starts again from the defaults, so the 20 from the earlier file does
    // not survive.
    EXPECT_EQ(15, config.calc64(CLIConfig::HttpLimit));
}

TEST_F(CLIConfigTest, SaveFileRefusesTextsThatAreNoConfiguration) {
    struct {
        // A std::string and not a C string, because the last row contains a NUL byte: eleven
        // characters of text plus the NUL make the length of 12.
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"  \n\t\r\n", true},
        {"HttpLimit=3\r\nSTUNHostList=a, b\n# comment ~!\n", true},
        {"HttpLimit=3\x80", false},
        {"\xc3\xa9=1", false},
        {"HttpLimit=3\x01", false},
        {"HttpLimit=3\x7f", false},
        {std::string("HttpLimit=3\0", 12), false},
    };
    const std::string path = m_dir + "/saved.ini";
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        // Known old content shows that a refused text leaves the file untouched, while a valid
        // one, even an empty one, replaces it. Tab, CR and LF are the only control characters
        // accepted; bytes from 0x7f upwards are refused, in comments as well as in values.
        DWTest::writeFile(path, "old");
        DWTestLog::startCapture();
        EXPECT_EQ(testCase.valid, CLIConfig::isValidFileContents(testCase.text));
        EXPECT_EQ(testCase.valid, CLIConfig::saveFile(path, testCase.text));
        EXPECT_EQ(testCase.valid ? testCase.text : "old", DWTest::readFile(path));
        EXPECT_EQ(testCase.valid ? 0u : 1u,
                  DWTestLog::countLogged("Rejecting invalid configuration file '" + path + "'."));
    }
    // Valid text, but missing folders are not created, so the write fails and is logged separately
    // from a rejection.
    EXPECT_FALSE(CLIConfig::saveFile(m_dir + "/missing/dir/client.ini", "HttpLimit=1"));
    EXPECT_EQ(1u,
              DWTestLog::countLogged("Couldn't save '" + m_dir + "/missing/dir/client.ini'. ["));
}

TEST_F(CLIConfigTest, OneShotReadsAndDump) {
    EXPECT_EQ("http://h/x",
              CLIConfig::getStringFromText("InstallerUrl=http://h/x\n", CLIConfig::InstallerUrl));
    // The text does not name the key, and the result is empty.
    EXPECT_EQ("", CLIConfig::getStringFromText("HttpLimit=1", CLIConfig::InstallerUrl));

    // A long array makes the dump longer than one log block.
    std::string hosts = "STUNHostList=";
    // The comma after the last host only makes an empty part, which is dropped.
    for (int i = 0; i < 600; ++i) hosts += "host" + std::to_string(i) + ".example,";
    CLIConfig config(hosts + "\n42_RecordOpenFile=true", false);
    // Reading an array key that is absent clears the vector too, so a caller never keeps old
    // entries.
    std::vector<std::string> out{"stale"};
    config.stringVectorFromJsonArray(CLIConfig::CNHostList, out);
    EXPECT_TRUE(out.empty());

    DWTestLog::startCapture();
    config.logData();
    const std::vector<std::string> lines = DWTestLog::capturedMessages();
    // One heading and at least two blocks, which shows that the long dump was split.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(std::string::npos, lines[0].find("CLIConfig dump:"));
    EXPECT_NE(std::string::npos, lines[1].find("BLOCK #1/"));
    std::string dump;
    for (size_t i = 1; i < lines.size(); ++i) dump += lines[i];
    // host599 is the last of the 600 hosts, so the array was not cut short. The lines below look
    // for a default and for a customer setting, as both belong in the dump.
    EXPECT_NE(std::string::npos, dump.find("host599.example"));
    EXPECT_NE(std::string::npos, dump.find("\"HttpLimit\":15"));
    EXPECT_NE(std::string::npos, dump.find("\"RecordOpenFile\":true"));
}

// Readers run while the configuration is re-imported: they see the old content or the new,
// never an empty or partly parsed one.
TEST_F(CLIConfigTest, ReadersNeverSeeAPartialImport) {
    CLIConfig config("HttpLimit=3", false);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                const int64_t limit = config.calc64(CLIConfig::HttpLimit);
                // 3 and 15 are the values of the two texts in turn. Any other number, such as the
                // 0 of an empty configuration, or a missing MaxLogFiles means that a reader saw an
                // import half done.
                if ((limit != 3 && limit != 15) || !config.contains(CLIConfig::MaxLogFiles)) ++bad;
            }
        });
    }
    // Even rounds import the empty text, which gives the default 15, and odd rounds give 3, so
    // each import changes what the readers may see.
    for (int i = 0; i < 200; ++i) config.importFile(i % 2 ? "HttpLimit=3" : "", false);
    done = true;
    // The readers use config by reference and must have ended before it is destroyed; joining them
    // also makes the count final.
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, bad.load());
}

}  // namespace
