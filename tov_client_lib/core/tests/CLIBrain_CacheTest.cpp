// The housekeeping thread's cache purge, known-good marker and obsolete file clean-ups, on a test
// clock. The size limit depends on the volume's free space, so the cases that must be over it run
// on a 64 MiB tmpfs in a private mount namespace (a re-run of this program under unshare).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWFile.h"
#include "DWFileState.h"
#include "DWJson.h"
#include "DWJsonLocking.h"
#include "DWLog.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// Brings the library up once before the first test and down after the last. GoogleTest takes
// ownership of the object registered below, so nothing here deletes it.
class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { DWInit("zorvan"); }
    void TearDown() override { DWShutdown(); }
};
::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// The fixed "now" of the test clock. Record and file ages below are offsets from it, so results do
// not depend on the real time.
const int64_t T0_SEC = 1700000000;
const int64_t DAY = 86400;
const int64_t MIB = 1024 * 1024;
// Has two jobs: it hands the re-run program the folder to mount under, and its mere presence tells
// a process that it is that re-run.
const char* const S_TMPFS_ENV = "SKYLOOM_TMPFS_DIR";

// A client over a folder: installPath is the folder, the cache "<folder>/Cache".
class Client {
public:
    explicit Client(const std::string& folder, const std::string& ini = "")
        : folder(folder),
          cache(folder + "/Cache"),
          config(ini, false),
          global(config),
          shared(folder, "data.dat", &config) {
        DWDirCreateRecursive(cache);
        global.setString(CLIGlobalData::installPath, folder);
        global.setString(CLIGlobalData::cachePath, cache);
        files.setClientData(&config, &shared, &global);
        brain = std::make_unique<CLIBrain>(&shared, &global, &config, nullptr, &files, nullptr);
        // The brain's clock counts microseconds, hence the factor. The lambda reads nowSec through
        // this at each call, so the Client must stay where it was built.
        brain->setClock([this] { return nowSec * 1000000; });
    }
    // The brain holds raw pointers to the other members, so it has to go before them.
    ~Client() { brain.reset(); }

    // Creates only the record, never a file on disk: path and size are merely what the record
    // claims. The key comes from the fixed id 5 and the URL, so using a name twice gives the same
    // key.
    CLIBrain::FilePtr addRecord(const std::string& name, const std::string& path,
                                int64_t cacheTimestamp, int64_t size = 1000,
                                const DWFileState& state = DWFileState::S_COMPLETE) {
        const std::string url = "http://origin.test/" + name;
        const std::string key = DWFileAttributes::makeFileKey(5, url);
        files.getOrCreate(key);
        CLIBrain::FilePtr file = files.getFile(key);
        file->setInt64(DWFileAttributes::S_CID, 5);
        file->setString(DWFileAttributes::S_URL, url);
        file->setString(DWFileAttributes::S_STATUS, state.getName());
        file->setString(DWFileAttributes::S_PATH, path);
        file->setInt64(DWFileAttributes::S_SIZE, size);
        file->setInt64(DWFileAttributes::S_CACHE_TIMESTAMP, cacheTimestamp);
        return file;
    }
    // The purge does not drop a record itself, it only sets this flag, so the tests look here for
    // its verdict.
    bool marked(const CLIBrain::FilePtr& file) { return file->test(DWFileAttributes::S_DELETE); }

    std::string folder;
    std::string cache;
    int64_t nowSec = T0_SEC;
    // Members are built in declaration order, and global and shared take config in their
    // constructors, so config has to stay above them.
    CLIConfig config;
    CLIGlobalData global;
    CLISharedData shared;
    CLIFileCollection files;
    std::unique_ptr<CLIBrain> brain;
};

// A file of the size whose blocks are really taken, as a download's preallocation takes them.
void allocate(const std::string& path, int64_t size) {
    DWDirCreateRecursive(std::filesystem::path(path).parent_path().string());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ASSERT macros need a function returning void, and a failure leaves only this function, not
    // the test that called it.
    ASSERT_GE(fd, 0) << path;
    // Reserves real blocks, so the volume's free space falls by the size; a sparse file would
    // leave it unchanged. The call returns its error number instead of setting errno, so zero
    // means success.
    ASSERT_EQ(0, ::posix_fallocate(fd, 0, size)) << path;
    ::close(fd);
}

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::startCapture();
        // Many checks count INFO lines, so the filter has to let them through.
        DWLog::s_channelConfig.setFilterFromString("*,INFO+");
    }
    // The channel filter is static and outlives the test, so it is put back to empty here.
    void TearDown() override { DWLog::s_channelConfig.setFilterFromString(""); }
};

// ---- on the test machine's own disk, far below a quarter of it ----

TEST_F(CacheTest, RecordCountLimitMarksTheOldestInCacheRecords) {
    // With no setting the limit is 1000 records, as the expected message shows; a setting of 0
    // turns the count limit off.
    struct {
        const char* ini;
        bool countApplies;
    } cases[] = {{"", true}, {"MaxCacheFiles=0\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        // Restarts the capture so that the counts below cover this case alone.
        DWTestLog::startCapture();
        Client client(DWTest::makeTempDir("count"), c.ini);
        const std::string stray = client.cache + "/stray.bin";
        DWTest::writeFile(stray, "no record owns this");
        // The oldest is downloading: however old, it stays and the next oldest goes instead.
        CLIBrain::FilePtr busy =
            client.addRecord("busy", client.cache + "/busy", 1, 10, DWFileState::S_DOWNLOADING);
        std::vector<CLIBrain::FilePtr> records;
        // With the busy record this makes 1001, one over the limit, so a single mark is enough.
        // Timestamps run from T0_SEC - 2000 (f0) to T0_SEC - 1001 (f999), all under a day old, so
        // age alone would not let any of them go.
        for (int i = 0; i < 1000; ++i) {
            records.push_back(client.addRecord("f" + std::to_string(i),
                                               client.cache + "/f" + std::to_string(i),
                                               T0_SEC - 2000 + i, 2048));
        }
        client.brain->purgeCache();

        // Being over the record count does not touch strays; they go only when the cache is too
        // large.
        EXPECT_TRUE(DWFileExists(stray));
        EXPECT_FALSE(client.marked(busy));
        EXPECT_EQ(c.countApplies, client.marked(records[0]));
        // ASSERT stops at the first wrong record instead of reporting up to 999 of them.
        for (size_t i = 1; i < records.size(); ++i) ASSERT_FALSE(client.marked(records[i])) << i;
        const size_t applies = c.countApplies ? 1 : 0;
        EXPECT_EQ(applies,
                  DWTestLog::countLogged("We have 1001 files and a MaxCacheFiles is set to "
                                         "1000, continuing with cleanup."));
        EXPECT_EQ(applies,
                  DWTestLog::countLogged(
                      "File http://origin.test/busy is in state DOWNLOADING, not deleting."));
        EXPECT_EQ(applies,
                  DWTestLog::countLogged(
                      "Removing file 'http://origin.test/f0' (2.00KB) to clean up cache."));
        // 1001 less the one marked: the busy record still counts towards the total.
        EXPECT_EQ(applies, DWTestLog::countLogged("Total Files: 1000."));
        EXPECT_EQ(0u, DWTestLog::countLogged("Deleting stray file"));
        // The size check reports in both cases, whether or not the count limit applies, hence 1
        // and not applies.
        EXPECT_EQ(1u, DWTestLog::countLogged("No cleanup neccesary based on size. used: "));
    }
}

// Covers an empty cache path and one that does not exist. Two records against a limit of 1 would
// call for a removal, so its absence shows that the purge gives up before looking at the count.
TEST_F(CacheTest, WithoutVolumeFiguresNothingIsTouched) {
    const std::string folder = DWTest::makeTempDir("novolume");
    for (const std::string& cachePath : {std::string(), folder + "/missing"}) {
        SCOPED_TRACE(cachePath);
        DWTestLog::startCapture();
        Client client(folder, "MaxCacheFiles=1\n");
        // Must follow the constructor, which has just set a valid cache path.
        client.global.setString(CLIGlobalData::cachePath, cachePath);
        client.addRecord("a", client.cache + "/a", 1);
        client.addRecord("b", client.cache + "/b", 2);
        client.brain->purgeCache();
        EXPECT_EQ(1u, DWTestLog::countLogged(
                          "Failed to get free space from the OS. Aborting cache cleanup."));
        EXPECT_EQ(0u, DWTestLog::countLogged("Removing file"));
    }
}

// The boundary is inclusive: a marker read 3599 seconds ago stays, one read 3600 seconds ago goes.
// An access time in the future gives a negative age and stays too.
TEST_F(CacheTest, KnownGoodMarkersGoAnHourAfterTheirLastRead) {
    Client client(DWTest::makeTempDir("knowngood"));
    const std::string dir = client.folder + "/";
    struct {
        std::string path;
        int64_t accessedAgo;  // seconds before now; -1: no such file
        bool listed;          // still in the list afterwards
        bool exists;          // still on disk afterwards
    } cases[] = {
        {dir + "recent.known_good", 3599, true, true},
        {dir + "due.known_good", 3600, false, false},
        {dir + "future.known_good", -5000, true, true},
        {dir + "missing.known_good", -1, false, false},
        {dir + "data.bin", 7200, false, true},  // no marker: dropped, never deleted
    };
    for (const auto& c : cases) {
        client.global.addKnownGoodFile(c.path);
        if (c.accessedAgo == -1) continue;
        DWTest::writeFile(c.path, "x");
        int status = -1;
        // Sets the access time only, as epoch seconds: for due.known_good that is 1700000000 -
        // 3600 = 1699996400. The modification time remains that of the write above, so code that
        // went by it would get other ages.
        DWTest::runAndCapture(
            {"touch", "-a", "-d", "@" + std::to_string(T0_SEC - c.accessedAgo), c.path}, &status);
        ASSERT_EQ(0, status) << c.path;
    }
    // An entry that is no string, put in through the JSON data directly because addKnownGoodFile
    // is given paths.
    client.global.getData()->pushBack("knownGoodFiles", new DWJsonNumber(5));
    client.brain->deleteKnownGoodFiles();

    std::vector<std::string> listed;
    client.global.getStringsInArray(CLIGlobalData::knownGoodFiles, listed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.listed, std::find(listed.begin(), listed.end(), c.path) != listed.end());
        EXPECT_EQ(c.exists, DWFileExists(c.path));
    }
    // Only recent and future remain.
    EXPECT_EQ(2u, listed.size());
    EXPECT_EQ(1u, DWTestLog::countLogged("Deleting '" + dir + "due.known_good', delta 3600s"));
    // For a missing file the access time counts as 0, so its age is the whole clock value and it
    // is always due.
    EXPECT_EQ(1u, DWTestLog::countLogged("Deleting '" + dir + "missing.known_good', delta " +
                                         std::to_string(T0_SEC) + "s"));
    EXPECT_EQ(1u,
              DWTestLog::countLogged("Known good file '" + dir + "data.bin' is no marker file"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Known good file of non-string type. Weird: 5"));
}

TEST_F(CacheTest, ObsoleteFilesThatCannotGoAreRetried) {
    Client client(DWTest::makeTempDir("obsolete"));
    const std::string file = client.folder + "/old-installer.exe";
    const std::string busyFolder = client.folder + "/busy";
    DWTest::writeFile(file, "x");
    // A folder with a file in it cannot be removed by a plain delete, which makes it the entry
    // that keeps failing.
    DWDirCreateRecursive(busyFolder);
    DWTest::writeFile(busyFolder + "/inside", "x");
    DWJsonLockingData& data = *client.global.getData();
    data.pushBack("filesToDelete", new DWJsonString(file));
    data.pushBack("filesToDelete", new DWJsonString(busyFolder));
    // A path that no longer exists counts as done and leaves the list instead of being retried for
    // ever.
    data.pushBack("filesToDelete", new DWJsonString(client.folder + "/already-gone"));
    data.pushBack("filesToDelete", new DWJsonBool(true));

    // The first pass clears all but the busy folder; the second shows that the folder is really
    // tried again, since the message is logged anew.
    for (int minute = 0; minute < 2; ++minute) {
        SCOPED_TRACE(minute);
        DWTestLog::startCapture();
        client.brain->removeObsoleteFiles();
        std::vector<std::string> left;
        client.global.getStringsInArray(CLIGlobalData::filesToDelete, left);
        EXPECT_EQ(std::vector<std::string>{busyFolder}, left);
        EXPECT_EQ(1u, DWTestLog::countLogged("Couldn't remove obsolete file '" + busyFolder +
                                             "', will try again next time."));
    }
    EXPECT_FALSE(DWFileExists(file));
    EXPECT_TRUE(DWFileExists(busyFolder + "/inside"));
}

// ---- on a 64 MiB tmpfs: cases over a quarter of the volume ----

// Run only inside the private mount namespace that the test below sets up.
class CachePurgeTmpfs : public CacheTest {
protected:
    // Each test mounts its own volume, named after the test, so what one fills does not shift the
    // free space of the next. A quarter of 64 MiB is 16 MiB, the mark the cases below exceed.
    void SetUp() override {
        CacheTest::SetUp();
        const char* root = std::getenv(S_TMPFS_ENV);
        // Skipping here leaves out the test body, but TearDown still runs, so mounted records
        // whether there is anything to unmount.
        if (root == nullptr) GTEST_SKIP() << "runs only under CachePurgeOnTmpfs";
        mountPoint = std::string(root) + "/" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
        DWDirCreateRecursive(mountPoint);
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m") != 0)
            GTEST_SKIP() << "cannot mount tmpfs: " << strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        // A lazy unmount succeeds even if something in the volume is still open.
        if (mounted) ::umount2(mountPoint.c_str(), MNT_DETACH);
        CacheTest::TearDown();
    }

    std::string mountPoint;
    bool mounted = false;
};

// The DISABLED_ prefix keeps these cases out of an ordinary run; the re-run asks for them
// explicitly.
TEST_F(CachePurgeTmpfs, DISABLED_StraysGoRecordsMetadataAndLinkedFoldersStay) {
    Client client(mountPoint + "/client");
    const std::string outside = mountPoint + "/outside";
    allocate(outside + "/precious", 1 * MIB);
    // A walk that followed this link would take the file outside for a stray, as no record owns
    // it.
    ASSERT_EQ(0, ::symlink(outside.c_str(), (client.cache + "/link").c_str()));
    allocate(client.cache + "/h/f", 8 * MIB);
    allocate(client.cache + "/s1", 2 * MIB);
    allocate(client.cache + "/x.DWMD", 8 * MIB);
    allocate(client.cache + "/z", 1 * MIB);
    // Spelled otherwise than the walk spells it: it still owns its file.
    CLIBrain::FilePtr record = client.addRecord("h", client.folder + "/Cache//h/./f", T0_SEC);

    client.brain->purgeCache();

    EXPECT_EQ(1u, DWTestLog::countLogged("Deleting stray file '" + client.cache +
                                         "/s1' (2.00MB) to clean up cache."));
    EXPECT_EQ(1u, DWTestLog::countLogged("Deleting stray file '" + client.cache +
                                         "/z' (1.00MB) to clean up cache."));
    // Together with the two lines above, this proves that nothing else was deleted.
    EXPECT_EQ(2u, DWTestLog::countLogged("Deleting stray file"));
    EXPECT_FALSE(DWFileExists(client.cache + "/s1"));
    EXPECT_TRUE(DWFileExists(client.cache + "/h/f"));
    EXPECT_TRUE(DWFileExists(client.cache + "/x.DWMD"));
    EXPECT_TRUE(DWFileExists(outside + "/precious"));
    EXPECT_FALSE(client.marked(record));  // younger than a day
    // 8 + 2 + 8 + 1 MiB: metadata and owned files count as used, but the 1 MiB behind the link
    // does not, or it would be 20.
    EXPECT_EQ(1u, DWTestLog::countLogged("Using 19.00MB when max should be "));
}

// A record exactly 86400 seconds old may go, one of 86399 may not. Marking the old one brings 40
// MiB down to 20, still above 16, so the young one is spared for its age and not because enough
// was freed.
TEST_F(CachePurgeTmpfs, DISABLED_SizeTakesOnlyRecordsOlderThanADay) {
    Client client(mountPoint + "/client");
    allocate(client.cache + "/old", 20 * MIB);
    allocate(client.cache + "/young", 20 * MIB);
    CLIBrain::FilePtr old = client.addRecord("old", client.cache + "/old", T0_SEC - DAY, 20 * MIB);
    CLIBrain::FilePtr young =
        client.addRecord("young", client.cache + "/young", T0_SEC - DAY + 1, 20 * MIB);

    client.brain->purgeCache();

    EXPECT_TRUE(client.marked(old));
    EXPECT_FALSE(client.marked(young));
    EXPECT_EQ(1u, DWTestLog::countLogged("File http://origin.test/young not old enough to delete "
                                         "unless file limit hit (it's not), not deleting."));
    EXPECT_EQ(1u, DWTestLog::countLogged("No more files in consideration for deletion."));
    // Marked only: the data goes with the record on a later pass.
    EXPECT_TRUE(DWFileExists(client.cache + "/old"));
}

TEST_F(CachePurgeTmpfs, DISABLED_ThreeHundredDeletionsEndThePurge) {
    // Holds the DW_FILE channel to warnings while hundreds of files are handled.
    DWLog::s_channelConfig.setFilterFromString("*,INFO+;DW_FILE,WARN+");
    Client client(mountPoint + "/client");
    allocate(client.cache + "/kept", 24 * MIB);
    // Two days old, so its age would allow a mark. That it stays unmarked shows that strays go
    // first and that the cap ends the whole purge, not just the stray pass.
    CLIBrain::FilePtr kept = client.addRecord("kept", client.cache + "/kept", T0_SEC - 2 * DAY);
    // 400 files of 64 KiB are 25 MiB, 49 with the kept one. After 300 deletions about 30 MiB
    // remain, so it is the cap that stops the purge, not the size.
    for (int i = 0; i < 400; ++i) allocate(client.cache + "/s/" + std::to_string(i), 64 * 1024);

    client.brain->purgeCache();

    EXPECT_EQ(300u, DWTestLog::countLogged("Deleting stray file"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Hit file deletion cap at 300 files."));
    std::map<std::string, bool> left;
    DWDirList(client.cache + "/s", left, "");
    EXPECT_EQ(100u, left.size());
    EXPECT_FALSE(client.marked(kept));
}

// Sets up the private namespace (root: unshare -m; others: unshare -rm) and runs the cases above
// in it; skips where neither is allowed or tmpfs cannot be mounted.
TEST(CachePurgeOnTmpfs, OverAQuarterOfASmallVolume) {
    // Keeps the re-run from starting another re-run of itself.
    if (std::getenv(S_TMPFS_ENV) != nullptr) GTEST_SKIP() << "already inside";
    if (!DWTest::haveProgram("unshare")) GTEST_SKIP() << "no unshare";
    // Resolved here because /proc/self/exe names whichever process reads it; passed on as it is,
    // it would mean env in the child.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string root = DWTest::makeTempDir("tmpfs");
    int status = -1;
    // Mounting needs privileges: root only needs a mount namespace, while -r maps another user to
    // root in a new user namespace. Private propagation keeps the mounts from showing outside.
    const std::string output = DWTest::runAndCapture(
        {"unshare", ::geteuid() == 0 ? "-m" : "-rm", "--propagation", "private", "env",
         std::string(S_TMPFS_ENV) + "=" + root, self, "--gtest_also_run_disabled_tests",
         "--gtest_filter=CachePurgeTmpfs.*"},
        &status);
    // No test start in the output means that unshare itself failed, which is a limit of the
    // machine and so a skip.
    if (output.find("[ RUN      ]") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here (status " << status << ")";
    // Has to come before the checks below, since skipped cases would not reach the expected number
    // of passes.
    if (output.find("cannot mount tmpfs") != std::string::npos)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    EXPECT_EQ(0, status) << output;
    // A run that skips its tests or matches none can also exit with 0, so the number passed is
    // checked too. It must change when a case is added to or taken from CachePurgeTmpfs.
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 3 tests")) << output;
}

}  // namespace
