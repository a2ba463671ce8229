// The utilities that need no agent: size texts, client.ini and user.dat texts, folder sizes,
// application groups and the table sorts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CPUtils.h"
#include "DWFileAttributes.h"
#include "DWJson.h"
#include "DWSupportResource.h"
#include "TestSupport.h"

namespace {

// Checks the utilities that work on values or plain files, mostly by running tables of inputs and
// expected results through one function. The first tests cover texts: sizes, values of client.ini,
// the uploads line of user.dat and display names; one more adds up a folder on disk.
// CPUtilsTablesTest then fills a file and a resource collection with deliberate ties and gaps, and
// its tests group and sort lists of keys into them. The collections themselves are not reordered;
// only the key lists are.
TEST(CPUtilsTest, SizesRoundToHundredthsAndCarry) {
    // The unit is chosen from the byte count before rounding. 1048575 is below 1048576 and so
    // stays in KB, where 1023.999 rounds up to 1024.00 rather than becoming 1.00 MB. Values under
    // 1024, negative ones included, are shown as whole bytes.
    const struct {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {-5, "-5 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1029, "1.00 KB"},  // 0.0049 rounds down
        {1030, "1.01 KB"},  // 0.0059 rounds up
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {1000000000000, "931.32 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(c.text, CPUtils::formatSizeUtf8(c.bytes));
    }
    // The UTF-16 variant gives the same text: 1000000000000 / 1073741824 is 931.3226, rounded to
    // 931.32.
    EXPECT_EQ(u"931.32 GB", CPUtils::formatSize(1000000000000));
}

TEST(CPUtilsTest, IniValuesAreTheFirstKeyTextEndedByCrLf) {
    // The key is searched as plain text, not as a whole line, so "XVersionForUserDisplay=a"
    // already answers for VersionForUserDisplay. The value runs up to the next CR LF; without one,
    // at the end of the text or before a bare LF, the key counts as not found. An empty value is
    // found, and it is getInterfaceVersion that rejects it.
    const struct {
        const char* text;
        const char* key;
        bool found;
        const char* value;
    } cases[] = {
        {"XVersionForUserDisplay=a\r\nVersionForUserDisplay=b\r\n", "VersionForUserDisplay", true,
         "a"},
        {"VersionForUserDisplay=1.2\r\nClientBinId=77\r\n", "ClientBinId", true, "77"},
        {"VersionForUserDisplay=1.2\r\nClientBinId=77", "ClientBinId", false, ""},
        {"VersionForUserDisplay=1.2\nClientBinId=77\n", "VersionForUserDisplay", false, ""},
        {"VersionForUserDisplay=\r\n", "VersionForUserDisplay", true, ""},
        {"Other=1\r\n", "VersionForUserDisplay", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string value;
        EXPECT_EQ(c.found, CPUtils::findIniValue(c.text, c.key, value));
        EXPECT_EQ(c.value, value);
    }
}

TEST(CPUtilsTest, OnlyTheUploadsLineOfUserSettingsChanges) {
    // Here the key must begin the line, so "XUploadsPausedUntil=5" is kept and a new line is added
    // after it. An existing line is replaced where it stands, further ones are dropped (5 and 6
    // become a single 7), and a missing line goes to the end. A last line without a newline gets
    // one.
    const struct {
        const char* before;
        int64_t until;
        const char* after;
    } cases[] = {
        {"", 0, "UploadsPausedUntil=0\n"},
        {"UploadsPausedUntil=0\n", -1, "UploadsPausedUntil=-1\n"},
        {"peeruploadratio=150\nUploadsPausedUntil=0\n", 1700000000,
         "peeruploadratio=150\nUploadsPausedUntil=1700000000\n"},
        {"UploadsPausedUntil=5\npeeruploadratio=150", 0,
         "UploadsPausedUntil=0\npeeruploadratio=150\n"},
        {"peeruploadratio=150\n", -1, "peeruploadratio=150\nUploadsPausedUntil=-1\n"},
        {"UploadsPausedUntil=5\nUploadsPausedUntil=6\n", 7, "UploadsPausedUntil=7\n"},
        {"XUploadsPausedUntil=5\n", 7, "XUploadsPausedUntil=5\nUploadsPausedUntil=7\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        EXPECT_EQ(c.after, CPUtils::replaceUploadsLine(c.before, c.until));
    }
}

TEST(CPUtilsTest, FolderSizeCountsEveryFileBelow) {
    const std::string folder = DWTest::makeTempDir("cache");
    std::filesystem::create_directories(folder + "/a/b");
    DWTest::writeFile(folder + "/one", std::string(1000, 'x'));
    DWTest::writeFile(folder + "/a/two", std::string(20, 'x'));
    DWTest::writeFile(folder + "/a/b/three", std::string(3, 'x'));
    // 1000 + 20 + 3, from three levels; the folders themselves add nothing.
    EXPECT_EQ(1023u, CPUtils::computeRecursiveFolderSize(folder));
    // A missing folder counts as empty and does not throw.
    EXPECT_EQ(0u, CPUtils::computeRecursiveFolderSize(folder + "/missing"));
}

TEST(CPUtilsTest, DisplayNamesComeFromThePathThenTheUrl) {
    // A path that is not empty decides alone: its text after the last slash is taken and a
    // trailing ".part" removed. "noslash" therefore gives an empty name although a URL is there.
    // Only an empty path leads to the URL, whose query stays in the name.
    const struct {
        const char* path;
        const char* url;
        const char* name;
    } cases[] = {
        {"/home/u/movie.avi.part", "http://h/x", "movie.avi"},
        {"/home/u/movie.avi", "http://h/x", "movie.avi"},
        {"/home/u/.part", "", ""},
        {"noslash", "http://h/x", ""},
        {"", "http://h/dir/file.bin?a=1", "file.bin?a=1"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        DWFileAttributes file;
        file.setString(DWFileAttributes::S_PATH, c.path);
        file.setString(DWFileAttributes::S_URL, c.url);
        EXPECT_EQ(c.name, DWFileAttributes::getDisplayName(file));
    }
}

// Keeps the keys in the order the files were added, apart from the collection, because grouping
// depends on the order of the list it is given.
class CPUtilsTablesTest : public ::testing::Test {
protected:
    // The name is stored only as the last part of the path, which is where getDisplayName and the
    // sorts by name get it.
    void addFile(const std::string& key, const std::string& name, int64_t size,
                 const std::string& status, int64_t modified, const std::string& resource) {
        auto item = files.createAndAdd(key);
        item->setString(DWFileAttributes::S_PATH, "/d/" + name);
        item->setInt64(DWFileAttributes::S_UNIQUERECV, size);
        item->setString(DWFileAttributes::S_STATUS, status);
        item->setInt64(DWFileAttributes::S_LAST_MTIME, modified);
        item->setString(DWFileAttributes::S_SUPPORT_RESOURCE_KEY, resource);
        keys.push_back(key);
    }
    void addResource(const std::string& key, const std::string& name) {
        resources.createAndAdd(key)->setString(DWSupportResource::S_RESOURCE_NAME, name);
    }
    // The rows are chosen for their ties and gaps: u1 and u3 share the size 300, u3 and u4 the
    // time 20, and four files are COMPLETE. u2 has no resource, the resource of u5 has an empty
    // name, and u6 points to a resource that does not exist.
    void SetUp() override {
        addResource("a.test:Game", "Game");
        addResource("b.test:Player", "Player");
        addResource("c.test:Nameless", "");
        addFile("0:u1", "c.bin", 300, "COMPLETE", 10, "a.test:Game");
        addFile("0:u2", "a.bin", 100, "PAUSED", 30, "");
        addFile("0:u3", "b.bin", 300, "COMPLETE", 20, "b.test:Player");
        addFile("0:u4", "d.bin", 200, "DOWNLOADING", 20, "a.test:Game");
        addFile("0:u5", "e.bin", 50, "COMPLETE", 5, "c.test:Nameless");
        addFile("0:u6", "f.bin", 60, "COMPLETE", 6, "gone.test:Missing");
    }
    // The keys must exist in files, since the result of getFile is dereferenced.
    std::vector<std::string> names(const std::vector<std::string>& order) {
        std::vector<std::string> out;
        for (const std::string& key : order)
            out.push_back(DWFileAttributes::getDisplayName(*files.getFile(key)));
        return out;
    }
    DWFileCollection files;
    DWSupportResourceCollection resources;
    std::vector<std::string> keys;
};

TEST_F(CPUtilsTablesTest, GroupsFollowTheFirstFileOfEachResource) {
    std::vector<std::string> groupNames{"stale"};
    std::map<std::string, std::shared_ptr<std::vector<std::string>>> groups;
    CPUtils::groupFilesBySupportResource(keys, resources, files, groupNames, groups, "All");
    // u1 brings Game first and u3 brings Player, while u4 joins Game. u2, u5 and u6 have no
    // resource name to go under and appear only in All. The "stale" entry is gone because the
    // names are rebuilt.
    EXPECT_EQ((std::vector<std::string>{"All", "Game", "Player"}), groupNames);
    EXPECT_EQ(keys, *groups["All"]);
    EXPECT_EQ((std::vector<std::string>{"0:u1", "0:u4"}), *groups["Game"]);
    EXPECT_EQ((std::vector<std::string>{"0:u3"}), *groups["Player"]);
    // operator[] would have added an entry for an unknown name, so a size of 3 after the lookups
    // confirms these groups and no others.
    EXPECT_EQ(3u, groups.size());

    // An empty label leaves out the group of all files, and the groups of the first call are
    // cleared, from 3 down to 2.
    CPUtils::groupFilesBySupportResource(keys, resources, files, groupNames, groups, "");
    EXPECT_EQ((std::vector<std::string>{"Game", "Player"}), groupNames);
    EXPECT_EQ(2u, groups.size());
}

TEST_F(CPUtilsTablesTest, SortsBreakTiesByNameInTheSortsDirection) {
    using Names = std::vector<std::string>;
    std::vector<std::string> order = keys;
    CPUtils::sortFilesByName(order, files, true);
    EXPECT_EQ((Names{"a.bin", "b.bin", "c.bin", "d.bin", "e.bin", "f.bin"}), names(order));
    CPUtils::sortFilesByName(order, files, false);
    EXPECT_EQ((Names{"f.bin", "e.bin", "d.bin", "c.bin", "b.bin", "a.bin"}), names(order));
    CPUtils::sortFilesBySize(order, files, true);
    // b.bin and c.bin both have 300 bytes and follow by name. Descending turns the tie round as
    // well, so c.bin then comes before b.bin.
    EXPECT_EQ((Names{"e.bin", "f.bin", "a.bin", "d.bin", "b.bin", "c.bin"}), names(order));
    CPUtils::sortFilesBySize(order, files, false);
    EXPECT_EQ((Names{"c.bin", "b.bin", "d.bin", "a.bin", "f.bin", "e.bin"}), names(order));
    CPUtils::sortFilesByStatus(order, files, true);
    // COMPLETE comes first with its four files by name, then DOWNLOADING, then PAUSED.
    EXPECT_EQ((Names{"b.bin", "c.bin", "e.bin", "f.bin", "d.bin", "a.bin"}), names(order));
    CPUtils::sortFilesByLastModified(order, files, false);
    EXPECT_EQ((Names{"a.bin", "d.bin", "b.bin", "c.bin", "f.bin", "e.bin"}), names(order));

    std::vector<std::string> resourceKeys = resources.getKeys();
    CPUtils::sortSupportResourcesByName(resourceKeys, resources, true);
    // The order goes by the resource name and not by the key: the empty name comes first although
    // its key is the last of the three.
    EXPECT_EQ((Names{"c.test:Nameless", "a.test:Game", "b.test:Player"}), resourceKeys);
    CPUtils::sortSupportResourcesByName(resourceKeys, resources, false);
    EXPECT_EQ((Names{"b.test:Player", "a.test:Game", "c.test:Nameless"}), resourceKeys);
}

}  // namespace
