/*
 * Exercises the file and folder helpers against a real file system, working in a temporary folder
 * and comparing return values, resulting contents and log lines. Cases that could hang, or that
 * must be watched from outside, run in a child process whose exit code or system call trace
 * carries the result back. Where a check needs something the machine may not have, such as a
 * second file system or strace, the test skips itself.
 */
#include "DWFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "DW_Win32.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

class DWFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll("DW_FILE,*");
        dir = DWTest::makeTempDir("file") + "/";
    }
    // True when a logged line contains the text.
    bool logged(const std::string& text) {
        // Severity and message are joined by a space before the search, so the text may also cover
        // the severity.
        for (const DWTestLog::LoggedLine& line : DWTestLog::captured())
            if ((line.severity + " " + line.message).find(text) != std::string::npos) return true;
        return false;
    }
    std::string dir;
};

TEST_F(DWFileTest, ExistsSizeAndTimes) {
    DWTest::writeFile(dir + "f", "12345");
    ASSERT_EQ(0, mkdir((dir + "d").c_str(), 0700));
    // The last row uses a file as if it were a folder; it must count as missing and not as an
    // error of another kind.
    struct {
        std::string path;
        bool exists;
        uint64_t size;
    } cases[] = {
        {dir + "f", true, 5},
        {dir + "d", false, 4096},  // a directory is not a file; its size is what stat says
        {dir + "missing", false, 0},
        {dir + "f/below", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.exists, DWFileExists(c.path));
        // The size of a folder depends on the file system, so the figure in that row is not
        // compared.
        if (c.path != dir + "d") {
            EXPECT_EQ(c.size, DWFileSize(c.path));
        }
    }
    // The bound is a Unix time in 2020, which a file written just now must exceed; 0 is the answer
    // for a missing file.
    EXPECT_GT(DWFileMTime(dir + "f"), 1600000000);
    EXPECT_GT(DWFileATime(dir + "f"), 1600000000);
    EXPECT_EQ(0, DWFileMTime(dir + "missing"));
    EXPECT_EQ(0, DWFileATime(dir + "missing"));
}

TEST_F(DWFileTest, UnusablePathsFailWithTheConversionLine) {
    // The name alone has PATH_MAX characters, so with the folder in front the path is over the
    // limit. In the next path, the bytes ff and fe never occur in valid UTF-8.
    std::string tooLong = dir + std::string(PATH_MAX, 'a');
    std::string badUtf8 = dir + "bad\xff\xfe";
    for (const std::string& path : {tooLong, badUtf8}) {
        EXPECT_FALSE(DWFileExists(path));
        EXPECT_EQ(nullptr, DWFileOpen(path, "wb"));
        EXPECT_FALSE(DWDirExists(path));
    }
    EXPECT_TRUE(logged("Conversion to UTF16 failed."));
    EXPECT_TRUE(logged("due to unicode path conversion error."));
    // The path is fine here; the 64-character mode is what cannot be converted, and it has its own
    // log text.
    EXPECT_EQ(nullptr, DWFileOpen(dir + "x", std::string(64, 'r')));
    EXPECT_TRUE(logged("due to unicode mode '"));
    EXPECT_EQ(nullptr, DWFileOpen(dir + "missing", "rb"));
    EXPECT_TRUE(logged("_wfopen(" + dir + "missing, rb) failed: ["));
}

TEST_F(DWFileTest, DeleteMoveAndCopy) {
    // Deleting a file that is not there succeeds, since the wanted state already holds.
    EXPECT_TRUE(DWFileDelete(dir + "missing"));
    DWTest::writeFile(dir + "a", "new");
    DWTest::writeFile(dir + "b", "old content");
    EXPECT_TRUE(DWFileMove(dir + "a", dir + "b"));
    EXPECT_FALSE(DWFileExists(dir + "a"));
    EXPECT_EQ("new", DWTest::readFile(dir + "b"));
    // The first move took 'a' away, so this one has no source and must fail with both paths in the
    // log.
    EXPECT_FALSE(DWFileMove(dir + "a", dir + "c"));
    EXPECT_TRUE(logged("Couldn't move file from '" + dir + "a' to '" + dir + "c'. ["));

    // The old target is longer than the source, so a copy that did not cut it would leave old text
    // behind 'new'.
    DWTest::writeFile(dir + "c", "longer old content");
    EXPECT_TRUE(DWFileCopy(dir + "b", dir + "c"));
    EXPECT_EQ("new", DWTest::readFile(dir + "c"));
    EXPECT_EQ("new", DWTest::readFile(dir + "b"));
    EXPECT_FALSE(DWFileCopy(dir + "missing", dir + "d"));
    // A copy without a source must not leave an empty target behind.
    EXPECT_FALSE(DWFileExists(dir + "d"));

    EXPECT_TRUE(DWFileDelete(dir + "b"));
    EXPECT_FALSE(DWFileExists(dir + "b"));
}

// rename() cannot cross file systems; the move must then copy, sync and unlink.
TEST_F(DWFileTest, MoveAcrossFileSystems) {
    struct stat tmp, shm;
    // Equal device numbers mean one file system, where a plain rename would work and the copying
    // path would go untested.
    if (stat(dir.c_str(), &tmp) != 0 || stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev ||
        access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second file system at hand";
    // The process id keeps test programs running at the same time from sharing this file, which
    // lies outside the temporary folder and is deleted at the end.
    std::string other = "/dev/shm/dwfiletest-" + std::to_string(getpid());
    DWTest::writeFile(dir + "src", std::string(10000, 'z'));
    // Set explicitly, so the umask has no say; the copy must carry 0640 over to the new file.
    chmod((dir + "src").c_str(), 0640);
    ASSERT_TRUE(DWFileMove(dir + "src", other));
    EXPECT_FALSE(DWFileExists(dir + "src"));
    EXPECT_EQ(std::string(10000, 'z'), DWTest::readFile(other));
    struct stat st;
    ASSERT_EQ(0, stat(other.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    EXPECT_TRUE(DWFileDelete(other));
}

TEST_F(DWFileTest, ZeroBytes) {
    DWTest::writeFile(dir + "z", std::string(12000, 'x'));
    // Offset 1000 and count 10000 in a file of 12000 bytes leave 1000 untouched bytes on each
    // side, so an error at either end shows.
    ASSERT_TRUE(DWFileZeroBytes(dir + "z", 1000, 10000));
    std::string expected =
        std::string(1000, 'x') + std::string(10000, '\0') + std::string(1000, 'x');
    EXPECT_EQ(expected, DWTest::readFile(dir + "z"));
    // Zeroing past the end extends the file.
    DWTest::writeFile(dir + "short", "abc");
    ASSERT_TRUE(DWFileZeroBytes(dir + "short", 0, 5000));
    EXPECT_EQ(std::string(5000, '\0'), DWTest::readFile(dir + "short"));
    // A count of zero succeeds and changes nothing, even with an offset inside the file.
    EXPECT_TRUE(DWFileZeroBytes(dir + "short", 10, 0));
    EXPECT_EQ(5000u, DWFileSize(dir + "short"));
    // Zeroing needs an existing file and must not create one.
    EXPECT_FALSE(DWFileZeroBytes(dir + "missing", 0, 10));
    EXPECT_FALSE(DWFileExists(dir + "missing"));
}

// Run only by ZeroBytesWritesInPieces, under strace.
TEST(DWFileZeroBytesChild, ZeroTenThousand) {
    // The parent passes the path in the environment; in an ordinary run the variable is unset and
    // the test skips itself.
    const char* path = getenv("DW_ZERO_BYTES_PATH");
    if (path == nullptr) GTEST_SKIP() << "only run by DWFileTest.ZeroBytesWritesInPieces";
    EXPECT_TRUE(DWFileZeroBytes(path, 1000, 10000));
}

// Zeroing goes out in pieces of 4096 bytes, never as one write of the whole count.
TEST_F(DWFileTest, ZeroBytesWritesInPieces) {
    const std::string file = dir + "z";
    DWTest::writeFile(file, std::string(12000, 'x'));
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    // The trace shows what stdio hands the kernel: whole pieces only when its buffer is 4096 too.
    if (st.st_blksize != 4096)
        GTEST_SKIP() << "block size is " << st.st_blksize << ", stdio would regroup the pieces";
    char self[4096];
    // readlink does not end the text with a zero byte, so one byte of the buffer is held back for
    // the terminator set below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // strace names each descriptor by its resolved path.
    std::unique_ptr<char, decltype(&free)> real(realpath(file.c_str(), nullptr), &free);
    ASSERT_TRUE(real);
    const std::string trace = dir + "trace";
    const std::string output = dir + "child.out";
    // The leak checker cannot run under ptrace.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string noLeaks =
        "ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
    // Set before the start so that the child inherits it, and removed straight after so that it
    // does not stay in this process.
    setenv("DW_ZERO_BYTES_PATH", real.get(), 1);
    DWTest::ChildProcess child;
    // The -y option adds the path to each descriptor, -s 0 leaves out the written data, and -o
    // sends the trace to its own file, away from the test output. The filter makes the child run
    // the one test that zeroes the file.
    const bool started =
        child.start({"strace", "-y", "-s", "0", "-e", "trace=write,pwrite64", "-E", noLeaks, "-o",
                     trace, self, "--gtest_filter=DWFileZeroBytesChild.ZeroTenThousand"},
                    output);
    unsetenv("DW_ZERO_BYTES_PATH");
    if (!started) GTEST_SKIP() << "strace is not installed";
    const int rc = child.wait(60000);
    // Googletest prints this banner when it starts. Without it the test program never ran, for
    // instance because tracing is forbidden, so the case is skipped and not failed.
    if (DWTest::readFile(output).find("[==========]") == std::string::npos)
        GTEST_SKIP() << "strace could not run the test program: " << DWTest::readFile(output);
    ASSERT_EQ(0, rc) << DWTest::readFile(output);

    std::vector<long> sizes;
    std::istringstream lines(DWTest::readFile(trace));
    // In the trace a descriptor looks like 3</path/z>, and the closing bracket and comma keep a
    // longer path with the same beginning from matching.
    const std::string descriptor = "<" + std::string(real.get()) + ">,";
    for (std::string line; std::getline(lines, line);) {
        // The last ') = ' on the line stands before the return value, and skipping its 4
        // characters leaves the number of bytes actually written.
        const size_t result = line.rfind(") = ");
        if (line.find(descriptor) != std::string::npos && result != std::string::npos)
            sizes.push_back(std::stol(line.substr(result + 4)));
    }
    // 4096 + 4096 + 1808 = 10000; the last piece is only what remains.
    EXPECT_EQ((std::vector<long>{4096, 4096, 1808}), sizes) << DWTest::readFile(trace);
    EXPECT_EQ(std::string(1000, 'x') + std::string(10000, '\0') + std::string(1000, 'x'),
              DWTest::readFile(file));
}

TEST_F(DWFileTest, SetLength) {
    // A missing file is created and filled with zero bytes up to the length.
    EXPECT_TRUE(DWFileSetLength(dir + "n", 300));
    EXPECT_EQ(std::string(300, '\0'), DWTest::readFile(dir + "n"));
    DWTest::writeFile(dir + "n", "abcdef");
    EXPECT_TRUE(DWFileSetLength(dir + "n", 3));
    EXPECT_EQ("abc", DWTest::readFile(dir + "n"));
    EXPECT_TRUE(DWFileSetLength(dir + "n", 5));
    // The explicit length 5 is needed, as a string built from the literal alone would stop at the
    // first zero byte.
    EXPECT_EQ(std::string("abc\0\0", 5), DWTest::readFile(dir + "n"));
    EXPECT_FALSE(DWFileSetLength(dir + "nodir/n", 5));
    EXPECT_TRUE(DWFileSetHidden(dir + "n", true));
    EXPECT_FALSE(DWFileSetHidden(dir + "missing", true));
}

// Only regular files of a sane size are read: a FIFO would wait for a writer for ever and a
// device never ends; in the data folder a final link is not followed. Each load runs in a child
// that two seconds end, so a hang or an endless read fails the case.
TEST_F(DWFileTest, LoadReadsOnlyRegularFiles) {
    // Each kind of file is placed both in the data folder and in the temporary one, because only
    // the link to a regular file is treated differently: refused in the first, followed in the
    // second.
    const std::string data = DWGetDataFolder() + "/";
    const std::string outside = dir + "outside.txt";
    DWTest::writeFile(outside, "outside");
    ASSERT_EQ(0, mkfifo((data + "fifo").c_str(), 0600));
    ASSERT_EQ(0, mkfifo((dir + "fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink("/dev/zero", (data + "zero").c_str()));
    ASSERT_EQ(0, symlink("/dev/zero", (dir + "zero").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (data + "link").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (dir + "link").c_str()));
    DWTest::writeFile(data + "big", "");
    // Grows the empty file to 5000 bytes. The limit is inclusive: 4999 refuses the file and 5000
    // loads it.
    ASSERT_EQ(0, truncate((data + "big").c_str(), 5000));
    const struct {
        std::string path;
        bool loads;
        uint64_t maxSize;
    } cases[] = {
        {data + "fifo", false, DW_FILE_LOAD_MAX_SIZE},
        {dir + "fifo", false, DW_FILE_LOAD_MAX_SIZE},
        {data + "zero", false, DW_FILE_LOAD_MAX_SIZE},
        {dir + "zero", false, DW_FILE_LOAD_MAX_SIZE},
        {data + "link", false, DW_FILE_LOAD_MAX_SIZE},
        {dir + "link", true, DW_FILE_LOAD_MAX_SIZE},
        {data + "big", false, 4999},  // too big to load, still a file to open
        {data + "big", true, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " max " + std::to_string(c.maxSize));
        // A failed expectation in the child would not reach this process, so the child reports
        // through its exit code alone.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The default action of the alarm signal kills the child. It then has not exited
            // normally, which the WIFEXITED check reports as a hang.
            alarm(2);
            std::string out;
            const bool loaded = DWFileLoad(out, c.path, c.maxSize);
            FILE* stream = DWFileOpen(c.path, "rb");
            const bool opened = stream != nullptr;
            if (stream) fclose(stream);
            // Opening has no size limit, so the 'big' row that must not load must still open. Rows
            // with the default limit open only if they also load.
            const bool regular = c.loads || c.maxSize != DW_FILE_LOAD_MAX_SIZE;
            // _exit leaves at once, without running the exit handlers or flushing the stdio
            // buffers inherited from the parent.
            _exit(loaded == c.loads && opened == regular ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status)) << "the load hung or never ended";
        if (WIFEXITED(status)) {
            EXPECT_EQ(0, WEXITSTATUS(status));
        }
    }
    EXPECT_EQ("outside", DWTest::readFile(outside));
}

TEST_F(DWFileTest, LoadSaveAppend) {
    // Starts with old content to show that a failed load also empties the output, and that an
    // empty file leaves nothing of it.
    std::string out = "junk";
    EXPECT_FALSE(DWFileLoad(out, ""));
    EXPECT_EQ("", out);
    DWTest::writeFile(dir + "empty", "");
    out = "junk";
    EXPECT_TRUE(DWFileLoad(out, dir + "empty"));
    EXPECT_EQ("", out);

    // 3 * 4096 + 17 = 12305 bytes is no multiple of 4096, and the zero byte inside shows that the
    // content is handled by length and not as a C string.
    std::string big(3 * 4096 + 17, 'q');
    big[4096] = '\0';
    ASSERT_TRUE(DWFileSaveString(dir + "s", big));
    EXPECT_TRUE(DWFileLoad(out, dir + "s"));
    EXPECT_EQ(big, out);
    // Saving zero bytes is valid and replaces the content with an empty file.
    EXPECT_TRUE(DWFileSave(dir + "s", "", 0));
    EXPECT_EQ(0u, DWFileSize(dir + "s"));

    // A read error (here: the path is a folder) must not pass for an empty file.
    ASSERT_EQ(0, mkdir((dir + "folder").c_str(), 0700));
    EXPECT_FALSE(DWFileLoad(out, dir + "folder"));

    // The first append creates the file and the second adds to its end.
    EXPECT_TRUE(DWFileAppend(dir + "app", "ab", 2));
    EXPECT_TRUE(DWFileAppend(dir + "app", "cd", 2));
    EXPECT_EQ("abcd", DWTest::readFile(dir + "app"));
    EXPECT_FALSE(DWFileAppend(dir + "folder", "x", 1));
    EXPECT_TRUE(logged("Couldn't open file '" + dir + "folder' for appending."));

    // A file that takes no bytes: a small write fails when it is flushed, a large one at once.
    struct stat full;
    // Writes to this device fail as if the disk were full. The check for a character device makes
    // sure it is not an ordinary file of that name.
    if (stat("/dev/full", &full) == 0 && S_ISCHR(full.st_mode)) {
        EXPECT_FALSE(DWFileAppend("/dev/full", "x", 1));
        EXPECT_TRUE(logged("Couldn't write 1 bytes to file: /dev/full"));
        const std::string big(100000, 'y');
        EXPECT_FALSE(DWFileAppend("/dev/full", big.data(), static_cast<int32_t>(big.size())));
        EXPECT_TRUE(logged("Couldn't write 100000 bytes to file: /dev/full"));
    } else {
        ADD_FAILURE() << "/dev/full is missing";
    }
}

// A write with a mode: the file holds the text and exactly that mode, also over an existing file
// of another mode and whatever the umask; never through a link.
TEST_F(DWFileTest, WriteWithMode) {
    // This umask would turn 0644 into 0600 at creation, so the last row passes only if the mode is
    // set regardless of it. All rows write the same file, which also covers changing the mode and
    // shrinking 200000 bytes to none.
    const mode_t previous = umask(077);
    struct Case {
        unsigned mode;
        std::string text;
    } cases[] = {{0700, "#!/bin/sh\n"}, {0600, std::string(200000, 'x')}, {0644, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(DWFileWriteWithMode(dir + "w", c.text, c.mode));
        EXPECT_EQ(c.text, DWTest::readFile(dir + "w"));
        struct stat info {};
        ASSERT_EQ(0, stat((dir + "w").c_str(), &info));
        // The mask 07777 includes the set-id and sticky bits, so none of those may be set either.
        EXPECT_EQ(c.mode, info.st_mode & 07777);
    }
    // The umask belongs to the whole process and would affect later tests.
    umask(previous);
    DWTest::writeFile(dir + "target", "kept");
    ASSERT_EQ(0, symlink((dir + "target").c_str(), (dir + "link").c_str()));
    // Refusing the link is what keeps the content of its target.
    EXPECT_FALSE(DWFileWriteWithMode(dir + "link", "new", 0600));
    EXPECT_EQ("kept", DWTest::readFile(dir + "target"));
    EXPECT_TRUE(logged("Couldn't open file '" + dir + "link' for writing"));
}

// The save replaces the file in one step: the old permissions stay, no temporary file is left,
// and a save that cannot complete leaves the old content whole.
TEST_F(DWFileTest, SaveIsAtomic) {
    DWTest::writeFile(dir + "guid.ini", "old content");
    chmod((dir + "guid.ini").c_str(), 0600);
    ASSERT_TRUE(DWFileSaveString(dir + "guid.ini", "new"));
    EXPECT_EQ("new", DWTest::readFile(dir + "guid.ini"));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "guid.ini").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::map<std::string, bool> entries;
    ASSERT_TRUE(DWDirList(dir, entries, ""));
    // Only guid.ini may be listed; a temporary file left beside it would make two.
    EXPECT_EQ(1u, entries.size());

    // A target that is a folder cannot be replaced: the failure is reported and cleaned up.
    ASSERT_EQ(0, mkdir((dir + "sub").c_str(), 0700));
    DWTest::writeFile(dir + "sub/keep", "x");
    EXPECT_FALSE(DWFileSaveString(dir + "sub", "data"));
    entries.clear();
    ASSERT_TRUE(DWDirList(dir, entries, ""));
    // The two entries are guid.ini and sub, so the failed save added nothing.
    EXPECT_EQ(2u, entries.size());
    // Saving does not create a missing parent folder.
    EXPECT_FALSE(DWFileSaveString(dir + "nodir/file", "data"));
}

TEST_F(DWFileTest, WriteAndOwnerChecks) {
    EXPECT_FALSE(DWFileCanWrite(dir + "missing"));
    EXPECT_TRUE(logged("Couldn't retrieve attributes for file " + dir + "missing ["));
    DWTest::writeFile(dir + "w", "x");
    EXPECT_TRUE(DWFileCanWrite(dir + "w"));
    // The answer goes by the permission bits, so it stays false even for root, whom the kernel
    // would let write.
    chmod((dir + "w").c_str(), 0444);
    EXPECT_FALSE(DWFileCanWrite(dir + "w"));
    EXPECT_TRUE(logged(dir + "w is marked 'read-only', reporting not writable."));

    bool owned = false;
    EXPECT_TRUE(DWFileIsOwnedByCurrentUser(owned, dir + "w"));
    EXPECT_TRUE(owned);
    // The return value tells whether the owner could be read, and 'owned' holds the answer. It was
    // true from the call before, so this shows that a failure resets it.
    EXPECT_FALSE(DWFileIsOwnedByCurrentUser(owned, dir + "missing"));
    EXPECT_FALSE(owned);
    // Only root may give a file away, so the case of a foreign owner is checked only then.
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown((dir + "w").c_str(), 65534, 65534));
        EXPECT_TRUE(DWFileIsOwnedByCurrentUser(owned, dir + "w"));
        EXPECT_FALSE(owned);
    }
}

TEST_F(DWFileTest, Directories) {
    EXPECT_TRUE(DWDirCreateRecursive(dir + "a/b/"));
    // Slashes at the end are ignored, and so is a backslash there, but the root folder must
    // survive the trimming.
    struct {
        std::string path;
        bool exists;
    } cases[] = {{dir + "a", true},     {dir + "a/b", true}, {dir + "a/b//", true},
                 {dir + "a/b\\", true}, {"/", true},         {dir + "a/c", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.exists, DWDirExists(c.path));
    }
    // The folder exists already, which counts as success.
    EXPECT_TRUE(DWDirCreate(dir + "a"));
    EXPECT_FALSE(DWDirCreateRecursive(""));
    EXPECT_TRUE(logged("Empty path given."));
    // A file in the way fails that level and the ones below it.
    DWTest::writeFile(dir + "file", "x");
    EXPECT_FALSE(DWDirCreateRecursive(dir + "file/x/y"));

    uint64_t total = 0, free = 0;
    ASSERT_TRUE(DWFileGetFreeSpace(dir, total, free));
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    // Free means what this user may still write, as df's "avail" (root's reserve excluded).
    struct statvfs vfs;
    ASSERT_EQ(0, statvfs(dir.c_str(), &vfs));
    // Widened before multiplying, so the byte count cannot overflow a narrower type.
    const uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // Other programs may write between the two measurements, so 64 MiB of difference is allowed.
    // The next check adds the slack to the left side, because subtracting it from a smaller
    // unsigned value would wrap around.
    EXPECT_LE(free, avail + (64u << 20));
    EXPECT_GE(free + (64u << 20), avail);
    EXPECT_FALSE(DWFileGetFreeSpace(dir + "missing", total, free));
}

TEST_F(DWFileTest, Listing) {
    DWTest::writeFile(dir + "a.txt", "1");
    DWTest::writeFile(dir + "log.UPLOAD", "1");
    DWTest::writeFile(dir + ".git", "1");
    ASSERT_TRUE(DWDirCreateRecursive(dir + "sub/deeper"));
    DWTest::writeFile(dir + "sub/b.txt", "1");
    DWTest::writeFile(dir + "sub/deeper/c.txt", "1");
    ASSERT_EQ(0, symlink((dir + "sub").c_str(), (dir + "link").c_str()));

    std::map<std::string, bool> entries;
    ASSERT_TRUE(DWDirList(dir, entries, ""));
    // The value says whether the entry is a folder. The link to 'sub' counts as none, and '.git'
    // is left out.
    EXPECT_EQ((std::map<std::string, bool>{
                  {"a.txt", false}, {"link", false}, {"log.UPLOAD", false}, {"sub", true}}),
              entries);
    entries.clear();
    // The folder is given without its final slash, and the suffix matches whatever its case:
    // '.upload' finds 'log.UPLOAD'.
    ASSERT_TRUE(DWDirList(dir.substr(0, dir.size() - 1), entries, ".upload"));
    EXPECT_EQ((std::map<std::string, bool>{{"log.UPLOAD", false}}), entries);
    entries.clear();
    // Finding no match is a success with an empty result, unlike the missing folder below.
    EXPECT_TRUE(DWDirList(dir + "sub", entries, ".zip"));
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(DWDirList(dir + "missing", entries, ".upload"));
    EXPECT_TRUE(
        logged("Error when looking for files in '" + dir + "missing'; File name suffix .upload ["));

    // The link is not followed, so the tree below "sub" appears once.
    entries.clear();
    ASSERT_TRUE(DWDirListRecursive(dir, entries));
    // Keys are paths relative to the given folder, and folders themselves get no entry.
    EXPECT_EQ((std::map<std::string, bool>{{"a.txt", false},
                                           {"link", false},
                                           {"log.UPLOAD", false},
                                           {"sub/b.txt", false},
                                           {"sub/deeper/c.txt", false}}),
              entries);

    // A backslash is an ordinary name character: the listed name, joined to the folder, names
    // that very file and never one outside the folder.
    const std::string name = "a\\..\\..\\victim";
    // With folder 'a' in place, turning the backslashes into slashes would make the name
    // 'a/../../victim', which leads to the outer 'victim'. Reading 'inside' at the end proves that
    // this did not happen.
    ASSERT_TRUE(DWDirCreateRecursive(dir + "bs/a"));
    DWTest::writeFile(dir + "bs/" + name, "inside");
    DWTest::writeFile(dir + "victim", "outside");
    entries.clear();
    ASSERT_TRUE(DWDirList(dir + "bs", entries, ""));
    EXPECT_EQ((std::map<std::string, bool>{{"a", true}, {name, false}}), entries);
    entries.clear();
    ASSERT_TRUE(DWDirListRecursive(dir + "bs", entries));
    // Folder 'a' is empty and the recursive list leaves folders out, so the odd name is the only
    // entry.
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("inside", DWTest::readFile(dir + "bs/" + entries.begin()->first));
}

}  // namespace
