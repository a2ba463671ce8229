/*
 * Exercises a registry kept in text files: setting, reading and deleting values, removing trees,
 * surviving damaged lines and taking writes from two processes. Most tests work on a hive of their
 * own that the fixture creates, while the proxy test uses the shared HKEY_CURRENT_USER and
 * therefore clears its key itself. Results are checked three ways: by the returned status, by the
 * value read back and by counting captured log lines. Reads return references to fixed result
 * objects, which is why the tests compare addresses.
 */
#include "DWRegistry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DW_Win32.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

const std::string S_KEY = "Software\\Zorvan\\Test";

// Gives each test a hive file of its own and a captured log. Log counts cover everything since
// capture began, so a test that repeats an operation must allow for earlier lines or call clearLog
// first.
class DWRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll("DW_REGISTRY,*");
        // Static, so the number goes on rising although gtest builds a new fixture object per
        // test: test1.registry, then test2.registry, and no test sees the values of the one
        // before.
        static int counter = 0;
        hive = std::make_unique<DWRegistryHive>("test" + std::to_string(++counter) + ".registry");
    }
    void clearLog() { DWTestLog::clearCaptured(); }
    int loggedCount(const std::string& text) {
        return static_cast<int>(DWTestLog::capturedWith(text).size());
    }
    // Hands on the reference it gets instead of a copy, because callers compare its address with
    // SUCCESS, VALUE_NOT_FOUND or OTHER_ERROR.
    const DWRegistry::OperationResult& get(const std::string& path, const std::string& name,
                                           std::string& value) {
        return DWRegistry::getRegistryKey(hive.get(), path, name, value, false);
    }
    std::unique_ptr<DWRegistryHive> hive;
};

TEST_F(DWRegistryTest, SetGetAndTheThreeResults) {
    EXPECT_EQ("Success", DWRegistry::SUCCESS.toString());
    EXPECT_EQ("ValueNotFound", DWRegistry::VALUE_NOT_FOUND.toString());
    EXPECT_EQ("OtherError", DWRegistry::OTHER_ERROR.toString());

    std::string value = "untouched";
    // A missing key gives OTHER_ERROR, while a missing value under an existing key gives
    // VALUE_NOT_FOUND. Neither may touch the output, which is checked after both reads.
    EXPECT_EQ(&DWRegistry::OTHER_ERROR, &get(S_KEY, "v", value));
    EXPECT_EQ(1, loggedCount("key open opening error for path '" + S_KEY + "'"));
    // Tabs separate fields and newlines separate records in the hive file, so this value comes
    // back whole only if such characters are escaped on writing and restored on reading.
    ASSERT_TRUE(DWRegistry::setRegistryKey(hive.get(), S_KEY, "Name", "tab\there\nline \\ end"));
    EXPECT_EQ(&DWRegistry::VALUE_NOT_FOUND, &get(S_KEY, "other", value));
    EXPECT_EQ("untouched", value);
    // Keys and names are compared without regard to case; parents exist once a child does.
    EXPECT_EQ(&DWRegistry::SUCCESS, &get("software\\ZORVAN\\test", "NAME", value));
    EXPECT_EQ("tab\there\nline \\ end", value);
    EXPECT_EQ(&DWRegistry::VALUE_NOT_FOUND, &get("Software\\Zorvan", "x", value));
    // The empty name is a valid value name with its own content, unlike an empty key path, which
    // is refused.
    ASSERT_TRUE(DWRegistry::setRegistryKey(hive.get(), S_KEY, "", "default"));
    EXPECT_EQ(&DWRegistry::SUCCESS, &get(S_KEY, "", value));
    EXPECT_EQ("default", value);

    // The same value again writes nothing (the file is not replaced).
    struct stat before, after;
    ASSERT_EQ(0, stat(hive->getPath().c_str(), &before));
    EXPECT_TRUE(DWRegistry::setRegistryKey(hive.get(), S_KEY, "name", "tab\there\nline \\ end"));
    ASSERT_EQ(0, stat(hive->getPath().c_str(), &after));
    // A write that puts a new file in place would change the inode number, so an equal one shows
    // that the file was left alone.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(1, loggedCount("already set to: '"));
    EXPECT_TRUE(DWRegistry::setRegistryKey(hive.get(), S_KEY, "name", "changed"));
    // Still 1 for the whole test, so the earlier sets of values that did not exist yet logged no
    // such line.
    EXPECT_EQ(1, loggedCount("currently set to: '"));
    EXPECT_EQ(&DWRegistry::SUCCESS, &get(S_KEY, "name", value));
    EXPECT_EQ("changed", value);
}

TEST_F(DWRegistryTest, InvalidParametersFailEveryOperation) {
    std::string value;
    EXPECT_FALSE(DWRegistry::setRegistryKey(nullptr, S_KEY, "n", "v"));
    EXPECT_FALSE(DWRegistry::setRegistryKey(hive.get(), "", "n", "v"));
    EXPECT_EQ(&DWRegistry::OTHER_ERROR,
              &DWRegistry::getRegistryKey(nullptr, S_KEY, "n", value, true));
    EXPECT_FALSE(DWRegistry::deleteRegistryKey(hive.get(), "", "n"));
    EXPECT_FALSE(DWRegistry::deleteRegistryTree(nullptr, S_KEY));
    // A set validates twice: in its quiet read and before its write.
    EXPECT_EQ(7, loggedCount("Invalid parameters: hive='"));
    // The byte 0xff cannot occur in UTF-8, so the value fails conversion although hive, key and
    // name are good.
    EXPECT_FALSE(DWRegistry::setRegistryKey(hive.get(), S_KEY, "n", "bad\xff"));
    EXPECT_EQ(1, loggedCount("value conversion error, value was 'bad"));
}

TEST_F(DWRegistryTest, DeletingValuesAndTrees) {
    std::string value;
    // A value under a missing key: false, and the key stays missing.
    EXPECT_FALSE(DWRegistry::deleteRegistryKey(hive.get(), S_KEY, "v"));
    EXPECT_EQ(&DWRegistry::OTHER_ERROR, &get(S_KEY, "v", value));

    ASSERT_TRUE(DWRegistry::setRegistryKey(hive.get(), S_KEY, "v", "1"));
    ASSERT_TRUE(DWRegistry::setRegistryKey(hive.get(), S_KEY + "\\Sub", "w", "2"));
    // Shares the leading characters of S_KEY but is a sibling, not a child. The tree deletion
    // below must match whole path parts, or it would take this key too.
    ASSERT_TRUE(DWRegistry::setRegistryKey(hive.get(), S_KEY + "Other", "x", "3"));
    EXPECT_FALSE(DWRegistry::deleteRegistryKey(hive.get(), S_KEY, "missing"));
    EXPECT_EQ(1, loggedCount("key deletion error for '" + S_KEY + "\\missing'"));
    EXPECT_TRUE(DWRegistry::deleteRegistryKey(hive.get(), S_KEY, "V"));
    // VALUE_NOT_FOUND rather than OTHER_ERROR: the key outlives its only value, and still has the
    // child Sub.
    EXPECT_EQ(&DWRegistry::VALUE_NOT_FOUND, &get(S_KEY, "v", value));

    EXPECT_TRUE(DWRegistry::deleteRegistryTree(hive.get(), "software\\zorvan\\test"));
    EXPECT_EQ(&DWRegistry::OTHER_ERROR, &get(S_KEY, "v", value));
    EXPECT_EQ(&DWRegistry::OTHER_ERROR, &get(S_KEY + "\\Sub", "w", value));
    EXPECT_EQ(&DWRegistry::SUCCESS, &get(S_KEY + "Other", "x", value));
    EXPECT_EQ("3", value);
    EXPECT_FALSE(DWRegistry::deleteRegistryTree(hive.get(), S_KEY));
}

// A hive file damaged outside the program loses only its bad lines.
TEST_F(DWRegistryTest, DamagedHiveFileIsReadSafely) {
    // The length is given because the text holds a zero byte: the four lines take 8 + 4 + 11 + 11
    // = 34 bytes, then come 0xff and the zero, 36 in all.
    DWTest::writeFile(hive->getPath(),
                      std::string("garbage\n\tV\t\nV\tK\tn\tgood\nV\tonly two\n\xff\x00zz", 36));
    std::string value;
    EXPECT_EQ(&DWRegistry::SUCCESS, &get("k", "N", value));
    EXPECT_EQ("good", value);
    EXPECT_GE(loggedCount("Skipping malformed line in "), 3);
    ASSERT_TRUE(DWRegistry::setRegistryKey(hive.get(), "k", "m", "new"));
    EXPECT_EQ(&DWRegistry::SUCCESS, &get("k", "n", value));
    EXPECT_EQ("good", value);
}

// Lines this version cannot read (a record of a newer one, a value with more fields) stay in the
// file through every kind of write.
TEST_F(DWRegistryTest, LinesThatDoNotParseAreKeptByWrites) {
    const std::string kept[] = {"V\tk\tn\tv\textra", "X\tk\tnewer record", "garbage"};
    // The header comes first so that each kept line has a newline before it, which the search at
    // the end relies on. K records name a key; V records hold key, name and value.
    DWTest::writeFile(hive->getPath(), "# registry hive\n" + kept[0] + "\nK\tk\n" + kept[1] +
                                           "\nV\tk\told\t1\n" + kept[2] + "\n");
    // Setting a value, deleting one, adding a subkey and deleting a tree each change the hive, so
    // the kept lines must survive four writes in a row.
    ASSERT_TRUE(DWRegistry::setRegistryKey(hive.get(), "k", "m", "new"));
    ASSERT_TRUE(DWRegistry::deleteRegistryKey(hive.get(), "k", "old"));
    ASSERT_TRUE(DWRegistry::setRegistryKey(hive.get(), "k\\sub", "s", "2"));
    ASSERT_TRUE(DWRegistry::deleteRegistryTree(hive.get(), "k\\sub"));
    const std::string text = DWTest::readFile(hive->getPath());
    for (const std::string& line : kept) {
        SCOPED_TRACE(line);
        // The newlines on both sides demand a whole, unchanged line; a kept line with text added
        // or cut off would not match.
        EXPECT_NE(std::string::npos, text.find("\n" + line + "\n"));
    }
    std::string value;
    EXPECT_EQ(&DWRegistry::SUCCESS, &get("k", "m", value));
    EXPECT_EQ(&DWRegistry::VALUE_NOT_FOUND, &get("k", "old", value));
}

TEST_F(DWRegistryTest, LocalhostProxyException) {
    const std::string key = DWRegistry::S_INTERNET_SETTINGS_KEY;
    // An existing entry is left as it is; otherwise <local> is appended after outer blanks and a
    // closing semicolon are trimmed, so "  a;b;\t\n" becomes "a;b;<local>". The match is
    // case-sensitive, unlike key names: <LOCAL> gets <local> added.
    struct {
        const char* before;  // nullptr: no value
        std::string after;
    } cases[] = {
        {nullptr, "<local>"},           {"", "<local>"},
        {"a;b", "a;b;<local>"},         {"  a;b;\t\n", "a;b;<local>"},
        {"<local>", "<local>"},         {"x;<local>;y", "x;<local>;y"},
        {"<local> y", "<local> y"},     {"<local>x;<local>", "<local>x;<local>;<local>"},
        {"<LOCAL>", "<LOCAL>;<local>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "(none)");
        // The result is ignored, since the key may not exist yet.
        DWRegistry::deleteRegistryTree(HKEY_CURRENT_USER, key);
        // Without a value to start from, another one is set so that the key exists. The read then
        // gives VALUE_NOT_FOUND, which leads to an add, and not the error of a missing key tested
        // at the end.
        if (c.before)
            ASSERT_TRUE(
                DWRegistry::setRegistryKey(HKEY_CURRENT_USER, key, "ProxyOverride", c.before));
        else
            ASSERT_TRUE(DWRegistry::setRegistryKey(HKEY_CURRENT_USER, key, "Other", "x"));
        EXPECT_TRUE(DWRegistry::setLocalhostProxyException());
        std::string value;
        ASSERT_EQ(&DWRegistry::SUCCESS, &DWRegistry::getRegistryKey(HKEY_CURRENT_USER, key,
                                                                    "ProxyOverride", value, true));
        EXPECT_EQ(c.after, value);
    }
    // The loop above has logged the same messages, so the counts of 1 below hold only from an
    // empty log.
    clearLog();
    DWRegistry::deleteRegistryTree(HKEY_CURRENT_USER, key);
    ASSERT_TRUE(DWRegistry::setRegistryKey(HKEY_CURRENT_USER, key, "ProxyOverride", "a;b"));
    EXPECT_TRUE(DWRegistry::setLocalhostProxyException());
    EXPECT_EQ(1, loggedCount("Skyloom localhost proxy exception successfully added."));
    EXPECT_TRUE(DWRegistry::setLocalhostProxyException());
    EXPECT_EQ(1, loggedCount("Skyloom localhost proxy exception already present in the registry."));
    std::string value;
    DWRegistry::getRegistryKey(HKEY_CURRENT_USER, key, "ProxyOverride", value, true);
    EXPECT_EQ("a;b;<local>", value);

    // Without the key at all the read is an error, and nothing is written.
    DWRegistry::deleteRegistryTree(HKEY_CURRENT_USER, key);
    EXPECT_FALSE(DWRegistry::setLocalhostProxyException());
    EXPECT_EQ(1, loggedCount("Failed to read registry key HKEY_CURRENT_USER\\" + key));
}

// The agent, the control panel and the uninstaller may write at once: no write may be lost.
TEST_F(DWRegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    const int perProcess = 30;
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        // Each child gets a copy of the hive object but works on the same file, so only
        // coordination between processes can keep one from overwriting the other's values.
        children[p] = fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            bool ok = true;
            for (int i = 0; i < perProcess; ++i) {
                // The call stands before && ok so that the remaining writes still run after one
                // has failed.
                ok = DWRegistry::setRegistryKey(hive.get(), S_KEY,
                                                "p" + std::to_string(p) + "_" + std::to_string(i),
                                                std::to_string(i)) &&
                     ok;
            }
            // Leaves without returning into gtest, or the child would go on to run the rest of the
            // tests as a second copy.
            _exit(ok ? 0 : 1);
        }
    }
    // Both writers must have ended before the values are read back.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // All 2 * 30 = 60 values, p0_0 to p1_29, must be there; a save based on an outdated read would
    // have dropped some.
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < perProcess; ++i) {
            std::string value;
            EXPECT_EQ(&DWRegistry::SUCCESS,
                      &DWRegistry::getRegistryKey(hive.get(), S_KEY,
                                                  "p" + std::to_string(p) + "_" + std::to_string(i),
                                                  value, true));
            EXPECT_EQ(std::to_string(i), value);
        }
    }
}

}  // namespace
