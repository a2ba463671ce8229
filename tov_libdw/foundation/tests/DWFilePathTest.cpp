/*
 * Checks how names from callers and URLs become paths inside a given folder, mostly through tables
 * that pair an input with the exact text expected. Stripping and URL parsing give plain strings,
 * while DWFilePathFromNameAndDirAndUrl also creates the file it returns. Files left by one row or
 * thread therefore decide which number the next one gets.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "DWFile.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// The folder path ends in a slash so that tests can append names directly; capture starts before
// the calls under test, or logged() would find nothing.
class DWFilePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll("DW_FILE,*");
        dir = DWTest::makeTempDir("path") + "/";
    }
    bool logged(const std::string& text) { return !DWTestLog::capturedWith(text).empty(); }
    std::string dir;
};

TEST_F(DWFilePathTest, StripName) {
    // The limit counts stem and ending together: with 10, 'abcdefghijkl.txt' keeps '.txt' and six
    // letters. An ending too long for the limit is not kept: 'abcdefgh .verylongext' ends up as
    // 'abcdefgh', with no space or dot left at its end. The underscore for a reserved name is not
    // counted: 'CONxxxxxx.txt' with 7 gives '_CON.txt', eight characters. 0 sets no limit.
    struct {
        std::string name;
        bool stripPath;
        bool narrow;
        size_t maxLength;
        std::string expected;
    } cases[] = {
        {"a/b\\c.txt", true, false, 0, "c.txt"},
        {"a/b\\c.txt", false, false, 0, "a/bc.txt"},
        {"  ..hidden  ", false, false, 0, "hidden"},
        {"what?.txt", false, false, 0, "what.txt"},
        {"\\:*?\"<>|", false, false, 0, ""},
        {"it's #1 ~file.zip", false, true, 0, "its 1 file.zip"},
        {"r\xc3\xa9sum\xc3\xa9.pdf", false, false, 0, "rsum.pdf"},
        {"r\xc3\xa9sum\xc3\xa9.pdf", false, true, 0, "rsum.pdf"},
        {"con", false, false, 0, "_con"},
        {"Con.txt", false, false, 0, "_Con.txt"},
        {"lpt1.tar.gz", false, false, 0, "_lpt1.tar.gz"},
        {"CONSOLE", false, false, 0, "CONSOLE"},
        {"COM10", false, false, 0, "COM10"},
        {"clock$", false, false, 2, "_clock$"},
        {"abcdefghijkl.txt", false, false, 10, "abcdef.txt"},
        {"abcdefghijkl", false, false, 10, "abcdefghij"},
        {"abcdefgh .verylongext", false, false, 10, "abcdefgh"},
        {"CONxxxxxx.txt", false, false, 7, "_CON.txt"},
        // Names from outside never leave their folder.
        {"a/../../x", false, false, 0, "a/x"},
        {"/etc/passwd", false, false, 0, "etc/passwd"},
        {"../..//./x/.", false, false, 0, "x"},
        {"..\\..\\x", false, false, 0, "x"},
        {"dir/con/file", false, false, 0, "dir/_con/file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, DWFileStripName(c.name, c.stripPath, c.narrow, c.maxLength));
    }
    EXPECT_TRUE(logged("Filename 'abcdefghijkl.txt' exceeds length [10], truncating."));
}

TEST_F(DWFilePathTest, NameFromUrl) {
    struct {
        std::string url;
        std::string expected;  // "*" for the "Unnamed" fallback
    } cases[] = {
        {"http://h/a/b.zip?x=1", "b.zip"},
        {"HTTPS://h/a/b%20c.zip", "b%20c.zip"},
        {"http://h/dir/", "*"},
        {"http://h/dir/???", "*"},
        {"ftp://h/a.zip", ""},
        {"file:///etc/passwd", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string name = DWFileNameFromUrl(c.url);
        // The fallback ends in a number that varies, so only its shape and range are checked: 7
        // letters and 4 digits make 11 characters.
        if (c.expected == "*") {
            ASSERT_EQ(11u, name.size());
            EXPECT_EQ("Unnamed", name.substr(0, 7));
            int number = std::stoi(name.substr(7));
            EXPECT_GE(number, 1000);
            EXPECT_LE(number, 9998);
        } else {
            EXPECT_EQ(c.expected, name);
        }
    }
    EXPECT_TRUE(logged("Not an http or https URL"));
    EXPECT_EQ("", DWFilePathFromNameAndDirAndUrl("", dir, "ftp://h/a.zip"));
}

TEST_F(DWFilePathTest, FreePathsAreClaimed) {
    DWTest::writeFile(dir + "f.zip", "1");
    DWTest::writeFile(dir + "f(2).zip", "1");
    DWTest::writeFile(dir + "archive.tar.gz", "1");
    DWTest::writeFile(dir + "README", "1");
    ASSERT_EQ(0, mkdir((dir + "taken").c_str(), 0700));
    // Row order matters, as each call leaves a file behind. 'f.zip' and 'f(2).zip' exist, so the
    // first row claims 'f(3).zip' and the later URL row gets 'f(4).zip'. The number goes before
    // the last dot of the file name; the dot in 'sub.d/file' belongs to the folder, so the second
    // claim is 'sub.d/file(2)'.
    struct {
        std::string name;
        std::string url;
        std::string expected;
    } cases[] = {
        {"f.zip", "", "f(3).zip"},
        {"archive.tar.gz", "", "archive.tar(2).gz"},
        {"README", "", "README(2)"},
        {"taken", "", "taken(2)"},
        {"", "http://h/x/f.zip?q=1", "f(4).zip"},
        {"fresh.bin", "http://h/ignored", "fresh.bin"},
        {"a/../../x", "", "a/x"},
        {"sub.d/file", "", "sub.d/file"},
        {"sub.d/file", "", "sub.d/file(2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.url);
        std::string path = DWFilePathFromNameAndDirAndUrl(c.name, dir, c.url);
        EXPECT_EQ(dir + c.expected, path);
        EXPECT_TRUE(DWFileExists(path));  // the name is claimed
    }
    // Had the '..' parts been kept, 'a/../../x' would have resolved to this path, outside the test
    // folder.
    EXPECT_FALSE(DWFileExists(dir + "../x"));
    // Folders within the name are made on demand, as 'a' and 'sub.d' were, but a missing base
    // folder gives an empty path.
    EXPECT_EQ("", DWFilePathFromNameAndDirAndUrl("f.zip", dir + "missing/", ""));
}

// Two callers asking at once must never be handed the same path.
TEST_F(DWFilePathTest, ConcurrentCallersGetDifferentPaths) {
    const int threads = 4, perThread = 25;
    // Sized before the threads start, so each worker appends only to its own inner list and needs
    // no lock.
    std::vector<std::vector<std::string>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                results[t].push_back(DWFilePathFromNameAndDirAndUrl("same.dat", dir, ""));
        });
    }
    for (std::thread& worker : workers) worker.join();
    std::set<std::string> unique;
    for (const auto& list : results) {
        for (const std::string& path : list) {
            EXPECT_FALSE(path.empty());
            unique.insert(path);
        }
    }
    // 4 * 25 = 100 paths are expected; one handed out twice would shrink the set.
    EXPECT_EQ(static_cast<size_t>(threads * perThread), unique.size());
}

TEST_F(DWFilePathTest, DirectoryHelpers) {
    // The result keeps its final slash, so 'a/b/' comes back unchanged. A backslash does not count
    // as a separator.
    struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"a/b/c.txt", "a/b/"}, {"a/b/", "a/b/"}, {"file", "file"}, {"a\\b", "a\\b"}, {"/x", "/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.expected, DWDirTrimLast(c.path));
    }
    EXPECT_TRUE(logged("No directories listed in path 'file' returning passed argument."));
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    EXPECT_EQ(std::string(cwd), DWGetCurrentDirectory());
    EXPECT_EQ("/usr/bin", DWGetSystemDirectory());
    EXPECT_TRUE(DWDirExists(DWGetSystemDirectory()));
}

}  // namespace
