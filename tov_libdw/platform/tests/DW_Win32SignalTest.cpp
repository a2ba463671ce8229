/*
 * Checks the process-wide services of the platform layer: signals that become a shutdown request,
 * locks, the choice and protection of the per-user data folder, and the log left behind by a fatal
 * signal. The fixtures gather log output in the string m_lines, so a test can compare a call's
 * result with the line it logged. Signals, environment variables and log writers belong to the
 * whole process, which is why tests consume pending requests and put back the variables they
 * change. Cases that end in an abort run in a gtest death-test child, and the parent judges them
 * by exit code plus stderr or the log file.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/regex.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DW.h"
#include "DWFile.h"
#include "DWLockable.h"
#include "DW_Win32.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// The registered writer holds a pointer to m_lines. TearDown runs before the fixture's members are
// destroyed, so the writer is unregistered while the string still exists.
class SignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWInit("zorvan");
        DWLog::registerWriter(new DWTestLog::MemoryWriter(&m_lines));
        // Takes a request that an earlier test in the same process may have left pending. Taking
        // one can log a line, so the clear has to come after it.
        DWConsumeShutdownRequest();
        m_lines.clear();
    }
    void TearDown() override {
        DWLog::unregisterAllWriters();
        DWShutdown();
    }
    std::string m_lines;
};

// The handler only raises the request; its line is written when the request is taken.
TEST_F(SignalTest, ShutdownSignalsRaiseTheRequest) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        m_lines.clear();
        // A signal sent to the own process is delivered before kill returns if this thread is the
        // one that takes it, so the request can be checked at once, without waiting.
        ASSERT_EQ(kill(getpid(), signal), 0);
        EXPECT_EQ(m_lines, "");
        EXPECT_TRUE(DWConsumeShutdownRequest());
        // Taking the request also resets it: one signal gives exactly one true.
        EXPECT_FALSE(DWConsumeShutdownRequest());
        const char* name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
        // The match starts at "): ", the end of the source position, so the test does not depend
        // on the line number in the log.
        EXPECT_NE(m_lines.find(std::string("): System signalled ") + name + "\n"),
                  std::string::npos)
            << m_lines;
    }
}

TEST_F(SignalTest, SimulatedShutdownSignal) {
    DWSimulateShutdownSignal();
    EXPECT_NE(m_lines.find("[warn] DW_Win32.cpp:DWSimulateShutdownSignal("), std::string::npos)
        << m_lines;
    EXPECT_NE(m_lines.find("): Simulating SIGTERM\n"), std::string::npos);
    EXPECT_NE(m_lines.find("): System signalled SIGTERM\n"), std::string::npos);
    m_lines.clear();
    EXPECT_TRUE(DWConsumeShutdownRequest());
    EXPECT_EQ(m_lines, "");  // already logged when simulated
    EXPECT_FALSE(DWConsumeShutdownRequest());
}

// The default action of SIGPIPE would end the process. With the read end closed first, the write
// has to come back as -1 with EPIPE instead.
TEST_F(SignalTest, BrokenPipeDoesNotEndTheProcess) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

// Two locks by one thread need two unlocks before another thread gets in. The second thread blocks
// in its DWAutoMutex until then.
TEST_F(SignalTest, MutexIsRecursiveAndExcludesOthers) {
    DWMutex mutex = DWMutexOpen();
    DWMutexLock(mutex);
    DWMutexLock(mutex);
    std::atomic<bool> otherGotIt{false};
    std::thread other([&] {
        DWAutoMutex hold(mutex);
        otherGotIt = true;
    });
    DWMutexUnlock(mutex);
    // Timing cannot make this fail: whether or not the other thread has started, the flag stays
    // false while one hold is left.
    EXPECT_FALSE(otherGotIt);  // still held once
    DWMutexUnlock(mutex);
    // Joining first makes the flag final and ensures that nobody still uses the mutex when it is
    // closed.
    other.join();
    EXPECT_TRUE(otherGotIt);
    DWMutexClose(mutex);
}

TEST(DWLockables, SimpleAndSharedLockables) {
    DWSimpleLockable<> lockable;
    {
        DWAutoLock a(lockable);
        DWAutoLock b(lockable);  // recursive
        bool taken = true;
        // The attempt needs its own thread, because the owner of a recursive lock would succeed.
        // Starting taken at true means that a false can only come from try_lock.
        std::thread([&] { taken = lockable.try_lock(); }).join();
        EXPECT_FALSE(taken);
    }
    EXPECT_TRUE(lockable.try_lock());
    lockable.unlock();
    DWSimpleSharedLockable<> shared;
    {
        DWAutoSharedLock r(shared);
        // Both start at the opposite of the expected value, so the thread must really have set
        // them.
        bool reader = false, writer = true;
        std::thread([&] {
            reader = shared.try_lock_shared();
            // The thread gives back its own shared hold first, so that only r can be what stops
            // the exclusive attempt.
            if (reader) shared.unlock_shared();
            writer = shared.try_lock();
        }).join();
        EXPECT_TRUE(reader);
        EXPECT_FALSE(writer);
    }
}

class DWDataFolder : public DWTestLog::MemoryLogTest {};

TEST_F(DWDataFolder, PrivateFolderUnderXdgDataHome) {
    // XDG_DATA_HOME must be set by the test environment, since a null pointer may not be turned
    // into a std::string. The copy is needed because the variable is changed below.
    const std::string xdg = getenv("XDG_DATA_HOME");
    std::string folder = DWGetDataFolder();
    EXPECT_EQ(folder, xdg + "/Zorvan");
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string home = DWTest::makeTempDir("home");
    std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(DWGetDataFolder(), home + "/.local/share/Zorvan");
    setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
    EXPECT_EQ(DWGetDataFolder(), home + "/.local/share/Zorvan");

    // A relative HOME would follow the working folder: the account's home is used instead. Only
    // the base is asked for, so the account's real data folder is left alone.
    passwd* me = getpwuid(getuid());
    ASSERT_NE(nullptr, me);
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "relative", 1);
    EXPECT_EQ(_DWDataFolderBase(), std::string(me->pw_dir) + "/.local/share");
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(_DWDataFolderBase(), home + "/.local/share");

    setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    setenv("HOME", oldHome.c_str(), 1);
}

// What is already at the folder's place in a base that others may write to (like /tmp).
TEST_F(DWDataFolder, ExistingFolderMustBeAPrivateFolderOfThisUser) {
    const std::string xdg = getenv("XDG_DATA_HOME");
    // plant prepares the place inside base, and used tells whether DWGetDataFolder returns that
    // path or an empty string.
    struct {
        const char* name;
        std::function<void(const std::string& base)> plant;
        bool used;
        const char* logged;  // "" when nothing is logged
        bool needsRoot;
    } cases[] = {
        {"missing", [](const std::string&) {}, true, "", false},
        {"own private folder",
         [](const std::string& base) { ASSERT_EQ(mkdir((base + "/Zorvan").c_str(), 0700), 0); },
         true, "", false},
        {"own folder open to others",
         [](const std::string& base) {
             ASSERT_EQ(mkdir((base + "/Zorvan").c_str(), 0700), 0);
             // The mode given to mkdir is reduced by the umask, so chmod is needed to get exactly
             // 0757. The call under test must then bring it to 0700.
             ASSERT_EQ(chmod((base + "/Zorvan").c_str(), 0757), 0);
         },
         true, "was open to others; restricting it to its owner.", false},
        {"link to an own folder",
         [](const std::string& base) {
             // The link's target belongs to this user, so the refusal can only be due to the link
             // itself.
             ASSERT_EQ(mkdir((base + "/elsewhere").c_str(), 0755), 0);
             ASSERT_EQ(symlink((base + "/elsewhere").c_str(), (base + "/Zorvan").c_str()), 0);
         },
         false, "is a symbolic link; not using it.", false},
        {"a file", [](const std::string& base) { DWTest::writeFile(base + "/Zorvan", "x"); }, false,
         "can't be opened", false},
        {"folder of another account",
         [](const std::string& base) {
             // The mode is already 0700, which leaves the owner as the only reason to refuse.
             ASSERT_EQ(mkdir((base + "/Zorvan").c_str(), 0700), 0);
             ASSERT_EQ(chown((base + "/Zorvan").c_str(), 65534, 65534), 0);
         },
         false, "is not a folder of this user; not using it.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            std::printf("skipped \"%s\": only root can make a folder of another account\n", c.name);
            continue;
        }
        const std::string base = DWTest::makeTempDir("base");
        ASSERT_EQ(chmod(base.c_str(), 01777), 0);
        c.plant(base);
        // A failed ASSERT inside the lambda only returns from the lambda, so the loop has to check
        // for it here.
        if (HasFatalFailure()) break;
        struct stat before {};
        // lstat looks at a link itself, where stat would follow it and describe the target.
        const bool planted = lstat((base + "/Zorvan").c_str(), &before) == 0;
        setenv("XDG_DATA_HOME", base.c_str(), 1);
        m_lines.clear();
        const std::string folder = DWGetDataFolder();
        // Restored right after the call, so that a failing ASSERT further down cannot leave later
        // tests with this base.
        setenv("XDG_DATA_HOME", xdg.c_str(), 1);

        EXPECT_EQ(c.used ? base + "/Zorvan" : "", folder);
        if (*c.logged) {
            EXPECT_NE(std::string::npos, m_lines.find("The data folder " + base + "/Zorvan"))
                << m_lines;
            EXPECT_NE(std::string::npos, m_lines.find(c.logged)) << m_lines;
        } else {
            EXPECT_EQ("", m_lines);
        }
        struct stat after {};
        ASSERT_EQ(lstat((base + "/Zorvan").c_str(), &after), 0);
        if (c.used) {
            EXPECT_TRUE(S_ISDIR(after.st_mode));
            EXPECT_EQ(after.st_mode & 0777, 0700u);
        } else {
            // A refused entry is left as it was.
            ASSERT_TRUE(planted);
            // st_mode holds the file type as well as the permissions, so a link or file replaced
            // by a folder would show up too.
            EXPECT_EQ(before.st_mode, after.st_mode);
            EXPECT_EQ(before.st_uid, after.st_uid);
        }
    }
}

// Another account planted entries while the data folder was open to others: once it is
// tightened, links are removed and foreign entries moved aside, and the log never opens through
// a link, so the file outside stays as it was.
TEST_F(DWDataFolder, PlantedEntriesOfAnOpenFolderAreNotUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can plant as another account";
    const std::string xdg = getenv("XDG_DATA_HOME");
    const std::string base = DWTest::makeTempDir("planted");
    const std::string folder = base + "/Zorvan";
    const std::string outside = DWTest::makeTempDir("outside") + "/target.txt";
    DWTest::writeFile(outside, "outside\n");
    // Everyone may write to the target, so if its text stays the same, that is not because of its
    // permissions.
    ASSERT_EQ(chmod(outside.c_str(), 0666), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder + "/Logs").c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod((folder + "/Logs").c_str(), 0777), 0);
    DWTest::writeFile(folder + "/tov_state.json", "mine");
    const std::string foreignFolder = DWTest::makeTempDir("foreign");
    ASSERT_EQ(chmod(foreignFolder.c_str(), 0777), 0);
    // The callback plants by relative names, which have to resolve inside folder. Its results 10
    // to 12 tell which step failed, while -1 means that the account could not be changed.
    const int planted = DWTest::runUnableToRead(folder, [&]() -> int {
        if (symlink(outside.c_str(), "Logs/debug.log") != 0) return 10;
        if (symlink(foreignFolder.c_str(), "Cache") != 0) return 11;
        if (mkdir("Downloads", 0777) != 0) return 12;
        DWTest::writeFile("HKEY_CURRENT_USER.registry", "V\tSoftware\\Zorvan\tclient\t/tmp/x\n");
        return 0;
    });
    if (planted == -1) GTEST_SKIP() << "cannot become another account here";
    ASSERT_EQ(0, planted);

    setenv("XDG_DATA_HOME", base.c_str(), 1);
    m_lines.clear();
    // This call does the tightening and cleaning, so it has to come before the first writer opens
    // a file in Logs.
    EXPECT_EQ(folder, DWGetDataFolder());
    {
        DWLog::FileWriter writer(folder + "/Logs/debug.log");
        writer.output("a line\n");
    }
    // A link planted later still does not take the log elsewhere.
    ASSERT_EQ(symlink(outside.c_str(), (folder + "/Logs/other.log").c_str()), 0);
    {
        DWLog::FileWriter writer(folder + "/Logs/other.log");
        writer.output("a line\n");
    }
    setenv("XDG_DATA_HOME", xdg.c_str(), 1);

    EXPECT_EQ("outside\n", DWTest::readFile(outside));
    struct stat st {};
    ASSERT_EQ(lstat((folder + "/Logs/debug.log").c_str(), &st), 0);
    // A regular file owned by root shows that the planted link is gone and that the writer made a
    // new file in its place.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
    // Links vanish without a copy, while a foreign folder or file is kept under its name plus
    // ".foreign". An entry of the user's own, such as tov_state.json, keeps its name and content.
    EXPECT_NE(0, lstat((folder + "/Cache").c_str(), &st));
    EXPECT_NE(0, lstat((folder + "/Downloads").c_str(), &st));
    EXPECT_NE(0, lstat((folder + "/HKEY_CURRENT_USER.registry").c_str(), &st));
    EXPECT_EQ(0, lstat((folder + "/Downloads.foreign").c_str(), &st));
    EXPECT_EQ(0, lstat((folder + "/HKEY_CURRENT_USER.registry.foreign").c_str(), &st));
    EXPECT_EQ("mine", DWTest::readFile(folder + "/tov_state.json"));
    for (const char* line : {"Removed the link ", "/Logs/debug.log from the data folder",
                             "/Cache from the data folder", "/Downloads belongs to another account",
                             "/HKEY_CURRENT_USER.registry belongs to another account"})
        EXPECT_NE(std::string::npos, m_lines.find(line)) << line << "\n" << m_lines;
}

TEST(DW_Win32DeathTest, UnknownSignalAborts) {
    auto unknown = [] {
        // EXPECT_EXIT matches its pattern against the child's stderr, so the log has to be sent
        // there first.
        DWTestLog::logToStderr(/*showTimestamp=*/false);
        _DWOnSignal(99);
    };
    EXPECT_EXIT(unknown(), ::testing::ExitedWithCode(255),
                "Signal '\\(unknown\\)' caught, aborting pid: [0-9]+\\.\n.*UNCLEAN SHUTDOWN");
}

TEST(DW_Win32DeathTest, NullMutexIsAnAssertion) {
    auto nullLock = [] {
        DWTestLog::logToStderr(/*showTimestamp=*/false);
        DWMutexLock(nullptr);
    };
    EXPECT_EXIT(nullLock(), ::testing::ExitedWithCode(255),
                "Assertion failed, aborting\\. \\(mutex\\)");
}

// A real fatal signal takes the signal-safe path: write(2) to the open log file, then _exit(255).
TEST(DW_Win32DeathTest, FatalSignalWritesToTheOpenLogFile) {
    // In gtest's threadsafe style the child runs this test again from the start. It inherits the
    // variable and so writes to the file the parent will read, instead of making a folder of its
    // own.
    const char* env = getenv("DWTEST_SIGNAL_LOG");
    if (!env) {
        setenv("DWTEST_SIGNAL_LOG", (DWTest::makeTempDir("signal") + "/Logs/debug.log").c_str(), 1);
        env = getenv("DWTEST_SIGNAL_LOG");
    }
    const std::string path = env;
    for (int signal : {SIGSEGV, SIGABRT, SIGFPE}) {
        SCOPED_TRACE(signal);
        // Each signal starts without an old log, because the pattern below has to match the whole
        // file.
        unlink(path.c_str());
        auto crash = [&path, signal] {
            DWInit("zorvan");
            DWLog::registerWriter(new DWLog::FileWriter(path));
            raise(signal);
        };
        // ExitedWithCode rejects a child killed by the signal itself, so the handler must have run
        // through to its exit. The empty pattern accepts whatever stderr holds.
        EXPECT_EXIT(crash(), ::testing::ExitedWithCode(255), "");
        const char* name = signal == SIGSEGV ? "SIGSEGV" : signal == SIGABRT ? "SIGABRT" : "SIGFPE";
        // The group captures the pid and \1 requires the same one in the second line: if the first
        // says 1234, so must the second. The position is 0 in all three lines.
        boost::regex lines(
            std::string(
                "[0-9]{6}_[0-9]{6}: \\[warn\\] DW_Win32\\.cpp:_DWOnSignal\\(0\\): Signal '") +
            name +
            "' caught, aborting pid: ([0-9]+)\\.\n"
            "[0-9]{6}_[0-9]{6}: \\[warn\\] DW\\.cpp:DWAbort\\(0\\): ---- ERROR: UNCLEAN SHUTDOWN "
            "for pid: \\1 ----\n"
            "[0-9]{6}_[0-9]{6}: \\[warn\\] DWBreakpad\\.cpp:DWBreakpad::writeMiniDump\\(0\\): "
            "miniDump requested before breakpad was initialized\n");
        std::string log = DWTest::readFile(path);
        EXPECT_TRUE(boost::regex_match(log, lines)) << log;
    }
    // Without this, a repeated run in the same process would reuse the old path instead of making
    // a new folder.
    unsetenv("DWTEST_SIGNAL_LOG");
}

}  // namespace
