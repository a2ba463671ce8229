// The cache helper: the state file's keys, and clearCache against a scripted stand-in of the
// agent, whose deleteFile requests tell which files kept their data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DWCache.h"
#include "FakeAgentPeer.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// XDG_DATA_HOME must be set, since a std::string can't be built from a null pointer.
std::string installFolder() {
    return std::string(std::getenv("XDG_DATA_HOME")) + "/Zorvan";
}

// Keeps the reports in order, with warnings marked by "warn ", so that a test can compare the
// whole list. The cache doesn't own it here, and it must outlive the cache, whose destructor may
// still report; the tests therefore declare it first.
class RecordingLogger : public DWCacheLogger {
public:
    void info(const std::string& text) override { lines.push_back(text); }
    void warn(const std::string& text) override { lines.push_back("warn " + text); }
    std::vector<std::string> lines;
};

// One record of the state file's journal.
std::string record(const std::string& updates) {
    return "{\"updates\": " + updates + "}\n";
}

// The strings are pasted into JSON without escaping, so they must hold no quotes or backslashes.
struct StoredFile {
    std::string key;
    std::string status;  // "" when the agent does not know the file
    std::string path;
};

class DWCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test's body from running.
        if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
        // Starts from an empty install folder, so that no state file of an earlier test is read.
        fs::remove_all(installFolder());
        fs::create_directories(installFolder() + "/Cache");
        home = DWTest::makeTempDir("cache");
    }
    // Writes the state file with the keys and starts the stand-in answering for each file.
    void start(const std::vector<StoredFile>& files, const std::string& state = "") {
        // The script's outer brace stays open so that the loop can append entries, each with its
        // leading comma; it is closed after the loop.
        std::string members, script = R"({"ping": [{"body": "pong"}])";
        for (const StoredFile& file : files) {
            // The first key gets no comma, so two files give "k1": {},"k2": {}.
            members += (members.empty() ? "\"" : ",\"") + file.key + "\": {}";
            const std::string url = file.key.substr(file.key.find(':') + 1);
            // An unknown file is answered with an error text under its URL, which the client
            // reports as "File Not Found".
            if (file.status.empty())
                script += ", \"getFileAttributes|" + url + "\": [{\"body\": {\"" + url +
                          "\": \"File not found.\"}}]";
            else
                script += ", \"getFileAttributes|" + url + "\": [{\"body\": {\"status\": \"" +
                          file.status + "\", \"path\": \"" + file.path + "\"}}]";
            script += ", \"deleteFile|" + url + "\": [{\"body\": {\"" + url + "\": null}}]";
        }
        script += "}";
        // A state passed by the caller replaces the one built from the files, while the scripted
        // answers still come from the files.
        DWTest::writeFile(installFolder() + "/tov_state.json",
                          state.empty() ? record("{\"files\": {" + members + "}}") : state);
        ASSERT_TRUE(agent.start(
            home, std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/fake_agent.py", script))
            << agent.output();
    }
    // URL -> the keepphysicalfileondelete value of its deleteFile request.
    std::map<std::string, std::string> deletes() const {
        std::map<std::string, std::string> found;
        for (const std::string& path : agent.paths()) {
            if (path.find("function=deleteFile&") == std::string::npos) continue;
            // 5 is the length of "&url=" and 26 that of "&keepphysicalfileondelete=". The value
            // runs to the end of the request, so that parameter has to come last. The URL stays
            // percent-encoded, as the expected maps write it.
            const size_t url = path.find("&url=") + 5;
            const size_t keep = path.find("&keepphysicalfileondelete=");
            found[path.substr(url, keep - url)] = path.substr(keep + 26);
        }
        return found;
    }

    std::string home;
    DWTest::FakeAgentPeer agent;
};

TEST_F(DWCacheTest, NoFilesObjectMeansNothingToDelete) {
    start({}, record("{\"globalData\": {}}"));
    RecordingLogger logger;
    DWCache cache(&logger);
    ASSERT_NE(nullptr, cache.handle());
    std::vector<std::string> keys;
    cache.getFileKeys(keys);
    EXPECT_TRUE(keys.empty());
    // Starting from -2 shows that the 0 was written by clearCache and is neither a leftover nor
    // its -1.
    int numFiles = -2;
    EXPECT_TRUE(cache.clearCache(&numFiles));
    EXPECT_EQ(0, numFiles);
    EXPECT_EQ(std::vector<std::string>{"No files to delete."}, logger.lines);
}

TEST_F(DWCacheTest, CompleteFilesOutsideTheCacheKeepTheirData) {
    const std::string cache = installFolder() + "/Cache";
    fs::create_directories(home + "/elsewhere");
    fs::create_symlink(home + "/elsewhere", cache + "/link");
    // Only the first complete file truly lies in the cache. "CacheOld" merely shares the prefix,
    // "dots" climbs out through "..", and "link" leads to the elsewhere folder, so these keep
    // their data just like "user". The partial download loses its data although it lies outside,
    // and "gone" is unknown to the agent.
    start({
        {"0:http://h/cache", "COMPLETE", cache + "/a.bin"},
        {"0:http://h/user", "COMPLETE", home + "/Documents/a.bin"},
        {"0:http://h/old", "COMPLETE", installFolder() + "/CacheOld/a.bin"},
        {"0:http://h/dots", "COMPLETE", cache + "/../Documents/a.bin"},
        {"0:http://h/link", "COMPLETE", cache + "/link/a.bin"},
        {"0:http://h/partial", "DOWNLOADING", home + "/Documents/b.bin"},
        {"3:http://h/gone", "", ""},
    });
    RecordingLogger logger;
    int numFiles = 0;
    {
        DWCache helper(&logger);
        EXPECT_TRUE(helper.clearCache(&numFiles));
    }
    // Seven keys were listed, and the one whose lookup failed is not counted.
    EXPECT_EQ(6, numFiles);
    // "true" means the data is kept. No request is expected for "gone", because it never reached
    // the deleting pass.
    const std::map<std::string, std::string> expected = {
        {"http%3a%2f%2fh%2fcache", "false"}, {"http%3a%2f%2fh%2fuser", "true"},
        {"http%3a%2f%2fh%2fold", "true"},    {"http%3a%2f%2fh%2fdots", "true"},
        {"http%3a%2f%2fh%2flink", "true"},   {"http%3a%2f%2fh%2fpartial", "false"},
    };
    EXPECT_EQ(expected, deletes());
    bool lookupReported = false, countReported = false;
    for (const std::string& line : logger.lines) {
        if (line == "Couldn't look up file, got error: File Not Found, url was: http://h/gone")
            lookupReported = true;
        if (line == "Deleting 6 files.") countReported = true;
    }
    EXPECT_TRUE(lookupReported);
    EXPECT_TRUE(countReported);
}

// The legacy product's cache counts as a cache only while its install folder (the data home's
// "Common/Zorvan") exists: its complete files then go with their data; otherwise they are files
// like any other the user keeps.
class DWCacheLegacyTest : public DWCacheTest {
protected:
    // Removes the legacy folder even after a failed check, because its presence would change what
    // other tests see.
    void TearDown() override { fs::remove_all(legacy); }
    void clearWithLegacyFolder(bool present) {
        if (present) fs::create_directories(legacy + "/Cache");
        // The second path has no slash before "Cache", so it names ".../Common/ZorvanCache/a.bin",
        // a sibling of the legacy folder. Its data must stay in both cases.
        start({{"0:http://h/legacy", "COMPLETE", legacy + "/Cache/a.bin"},
               {"0:http://h/next", "COMPLETE", legacy + "Cache/a.bin"}});
        RecordingLogger logger;
        int numFiles = 0;
        {
            DWCache helper(&logger);
            EXPECT_TRUE(helper.clearCache(&numFiles));
        }
        EXPECT_EQ(2, numFiles);
        const std::map<std::string, std::string> expected = {
            {"http%3a%2f%2fh%2flegacy", present ? "false" : "true"},
            {"http%3a%2f%2fh%2fnext", "true"}};
        EXPECT_EQ(expected, deletes());
    }
    const std::string legacy = std::string(std::getenv("XDG_DATA_HOME")) + "/Common/Zorvan";
};

TEST_F(DWCacheLegacyTest, WithTheLegacyFolderItsCacheGoesWithTheData) {
    clearWithLegacyFolder(true);
}

TEST_F(DWCacheLegacyTest, WithoutTheLegacyFolderItsCacheKeepsTheData) {
    clearWithLegacyFolder(false);
}

TEST_F(DWCacheTest, AKeyWithoutColonEndsTheClearing) {
    // The listed file only feeds the script; the state file holds the single key "nocolon".
    start({{"0:http://h/a", "COMPLETE", "/x"}}, record("{\"files\": {\"nocolon\": {}}}"));
    RecordingLogger logger;
    DWCache cache(&logger);
    int numFiles = 0;
    EXPECT_FALSE(cache.clearCache(&numFiles));
    // clearCache sets -1 before it reads the keys, and the bad key returns before the count
    // replaces it.
    EXPECT_EQ(-1, numFiles);
    EXPECT_EQ(std::vector<std::string>{"Couldn't find ':' seperator in fileKey nocolon"},
              logger.lines);
    EXPECT_TRUE(deletes().empty());
}

TEST(DWCacheNoAgentTest, WithoutTheAgentThereIsNoHandle) {
    RecordingLogger logger;
    DWCache cache(&logger);
    EXPECT_EQ(nullptr, cache.handle());
    EXPECT_EQ(std::vector<std::string>{"warn error Not Installed, aborting."}, logger.lines);
    int numFiles = 5;
    EXPECT_FALSE(cache.clearCache(&numFiles));
    // Without a handle clearCache returns before writing, so the 5 survives.
    EXPECT_EQ(5, numFiles);
}

// Only "Cache/sub" is created; the files named in the cases don't exist, so this also covers paths
// that resolve only in part. "/Cache/../x" becomes "/x" and falls outside, while
// "/Cache/./sub/../y" becomes "/Cache/y" and stays inside. The empty path has no components to
// match.
TEST(DWCacheFolderTest, InsideIsByResolvedComponents) {
    const std::string base = DWTest::makeTempDir("inside");
    fs::create_directories(base + "/Cache/sub");
    struct Case {
        std::string path;
        bool inside;
    } cases[] = {
        {base + "/Cache/x", true},
        {base + "/Cache/sub/x", true},
        {base + "/Cache", true},
        {base + "/CacheOld/x", false},
        {base + "/Cache/../x", false},
        {base + "/cache/x", false},
        {base + "/Cache/./sub/../y", true},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.inside, DWCache::isInsideFolder(c.path, base + "/Cache"));
    }
    // A trailing separator on the folder must not demand an extra component of the path.
    EXPECT_TRUE(DWCache::isInsideFolder(base + "/Cache/x", base + "/Cache/"));
}

}  // namespace
