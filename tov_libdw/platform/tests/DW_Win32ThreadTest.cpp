/*
 * Exercises the platform layer's threads, events, sleep, file allocation, system queries and path
 * mapping against a running library, which the environment registered on the last lines provides.
 * Thread tests hand a local record to a new thread and read it back after DWThreadClose(), which
 * waits for that thread to end. Tests that check log text call captureAll() first and then count
 * the matching messages through capturedWith(). The death tests run their statements in a child
 * process, so an abort or a shutdown there leaves the parent's library as it was.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DWEvent.h"
#include "DW_Win32.h"
#include "TestLog.h"
#include "TestSupport.h"

using DWTestLog::captureAll;
using DWTestLog::capturedWith;

namespace {

// Filled in by the new thread itself and read by the test after the thread has been closed, so it
// needs no lock.
struct ThreadSeen {
    uint32_t id = 0;
    std::string tableName;
    std::string kernelName;
};

// Both names are read from inside the thread, because its table entry is gone once DWThreadClose()
// returns.
void recordSelf(void* argument) {
    ThreadSeen* seen = static_cast<ThreadSeen*>(argument);
    seen->id = DWThreadCurrentId();
    seen->tableName = DWThreadGetName(seen->id);
    // Linux keeps thread names of at most 15 bytes and a terminator, and pthread_getname_np()
    // refuses a buffer shorter than 16.
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    seen->kernelName = name;
}

// The exception leaves the thread procedure uncaught, and the last death test expects its text in
// the log.
void throwRuntimeError(void*) {
    throw std::runtime_error("boom");
}

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    // The value is copied at once, because the pointer from getenv() may go stale at the next
    // setenv(). An empty variable still counts as set.
    explicit EnvGuard(const char* name) : m_name(name) {
        const char* value = getenv(name);
        m_had = value != nullptr;
        if (m_had) m_value = value;
    }
    // A variable that was unset has to be removed again, as setting it to an empty string would be
    // a different state.
    ~EnvGuard() {
        if (m_had)
            setenv(m_name.c_str(), m_value.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_value;
    bool m_had = false;
};

}  // namespace

TEST(DW_Win32ThreadTest, ThreadsAreNamedInTheTableAndTheKernel) {
    // The main thread is registered by the library's start-up.
    EXPECT_EQ("(main)", DWThreadGetName(DWThreadCurrentId()));

    // The table keeps the full name while the kernel gets at most 15 bytes. The 26-byte name is
    // cut to its first 15. In the third case the two-byte character covers bytes 15 and 16, so a
    // cut at 15 would split it and the name stops at 14.
    struct {
        std::string name;
        std::string kernelName;
    } cases[] = {
        {"worker", "worker"},
        {"a-name-longer-than-fifteen", "a-name-longer-t"},
        {"fourteen-bytes\xC3\xA9", "fourteen-bytes"},  // not cut inside a character
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadSeen seen;
        const uint32_t id = DWThreadOpen(c.name, recordSelf, &seen);
        ASSERT_NE(0u, id);
        // Closing waits for the thread, so everything recordSelf() stored in seen is complete
        // before the checks below read it.
        DWThreadClose(id);
        EXPECT_EQ(id, seen.id);
        EXPECT_EQ(c.name, seen.tableName);
        EXPECT_EQ(c.kernelName, seen.kernelName);
        EXPECT_EQ("", DWThreadGetName(id));  // closed threads leave the table
        EXPECT_NE(id, DWThreadCurrentId());
    }
}

TEST(DW_Win32ThreadTest, ClosingUnknownOrOwnThreadsIsRefused) {
    captureAll();
    // An id that no thread is expected to have. The call logs the failed condition once and
    // returns without aborting, unlike an id of 0.
    DWThreadClose(0xFFFFFFF0u);
    EXPECT_EQ(1u, capturedWith("Expected condition false. (DWAssocContains( "
                               "DWThread_threadIDThreadMap, threadID ))")
                      .size());
    // The main thread is not ours to join; doing so would block for ever.
    DWThreadClose(DWThreadCurrentId());
    // The name can still be found, so the refused close left the main thread's entry in the table.
    EXPECT_EQ("(main)", DWThreadGetName(DWThreadCurrentId()));
}

TEST(DW_Win32ThreadTest, ManyThreadsAtOnce) {
    // Atomic because up to 16 threads add to it at once. It is declared here so that it outlives
    // them all.
    std::atomic<int> ran{0};
    std::vector<uint32_t> ids;
    for (int i = 0; i < 16; ++i)
        ids.push_back(DWThreadOpen(
            "many", [](void* a) { ++*static_cast<std::atomic<int>*>(a); }, &ran));
    // All the threads are opened before the first is closed, so the table holds several entries
    // together. After this loop each has ended and the count is final.
    for (uint32_t id : ids) DWThreadClose(id);
    EXPECT_EQ(16, ran.load());
}

TEST(DW_Win32ThreadDeathTest, AssertionsAndUncaughtExceptions) {
    // EXPECT_DEATH matches a regular expression against the child's stderr, so the log is sent
    // there first and the parentheses of the message are escaped.
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr();
            DWThreadSleep(-1);
        },
        "Assertion failed, aborting. \\(duration >= 0\\)");
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr();
            DWThreadOpen("x", nullptr, nullptr);
        },
        "Assertion failed, aborting. \\(threadProc\\)");
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr();
            DWThreadClose(0);
        },
        "Assertion failed, aborting. \\(thread\\)");
    // The shutdown happens in the child alone. The open then fails on the table's mutex before
    // throwRuntimeError() gets to run.
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr();
            DWShutdown();  // the table goes with the library
            DWThreadOpen("x", throwRuntimeError, nullptr);
        },
        "Assertion failed, aborting. \\(mutex\\)");
    // The close keeps the child waiting until the thread has thrown and aborted the process.
    // Without it the statement could finish first, and the test would report that nothing died.
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr();
            DWThreadClose(DWThreadOpen("thrower", throwRuntimeError, nullptr));
        },
        "ERROR Uncaught 'exception' exception in thread, aborting. \\(boom\\)");
}

// Setting a set event costs nothing and changes nothing; its wait clears it, after which the
// next set counts again. Against a busy setter no set is lost: every new value is seen.
TEST(DW_Win32ThreadTest, EventsSetTwiceWakeOnceAndNoSetIsLost) {
    DWEvent event = DWEventOpen();
    ASSERT_NE(nullptr, event);
    // A new event starts unset, and a wait of 0 tests it without blocking.
    EXPECT_FALSE(DWEventWait(event, 0));
    DWEventSet(event);
    DWEventSet(event);
    EXPECT_TRUE(DWEventWait(event, 0));
    // Two sets in a row left a single wake-up, which the wait above used up.
    EXPECT_FALSE(DWEventWait(event, 0));
    DWEventSet(event);
    EXPECT_TRUE(DWEventWait(event, 0));

    constexpr int S_VALUES = 20000;
    std::atomic<int> value{0};
    std::thread setter([&] {
        for (int i = 1; i <= S_VALUES; ++i) {
            // The value is stored before the event is set, so a reader woken by this set finds
            // this value or a later one.
            value.store(i);
            DWEventSet(event);
        }
    });
    int seen = 0;
    bool lost = false;
    while (seen < S_VALUES && !lost) {
        // Waits only while nothing new is there. If the setter stores and sets between the load
        // and the wait, the event stays set and the wait returns at once. A set left from a value
        // already read costs one extra round. A timeout here means that a set was lost.
        if (value.load() == seen) lost = !DWEventWait(event, 10000000);
        seen = value.load();
    }
    // The setter never waits for the reader, so it ends even after a loss. It must end before the
    // event it uses is closed.
    setter.join();
    EXPECT_FALSE(lost) << "stuck at " << seen;
    DWEventClose(event);
}

TEST(DW_Win32ThreadTest, SleepTruncatesToMilliseconds) {
    DWThreadSleep(0);
    DWThreadSleep(999);  // 0 ms: yields only
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    DWThreadSleep(1500);
    clock_gettime(CLOCK_MONOTONIC, &after);
    // The nanosecond difference can be negative when a second boundary was crossed, and the
    // seconds term makes up for it.
    const int64_t elapsedNs =
        (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
    // 1500 is cut to 1 ms, so 1000000 ns is the lower bound. There is no upper bound, since the
    // scheduler may wake the thread late.
    EXPECT_GE(elapsedNs, 1000000);
}

TEST(DW_Win32ThreadTest, FileAllocateSetsTheExactSize) {
    captureAll();
    const std::string dir = DWTest::makeTempDir("alloc");
    struct stat st {};

    // A new file, extended: sparse exactly when fewer blocks are allocated than its size.
    const std::string big = dir + "/big";
    bool sparse = true;
    ASSERT_TRUE(DWFileAllocate(big, 64LL << 20, &sparse));
    ASSERT_EQ(0, stat(big.c_str(), &st));
    EXPECT_EQ(64LL << 20, st.st_size);
    // st_blocks counts units of 512 bytes whatever the file system. The expected flag is computed
    // because not every file system leaves holes.
    EXPECT_EQ(static_cast<int64_t>(st.st_blocks) * 512 < st.st_size, sparse);
    EXPECT_EQ(1u, capturedWith("Allocating file '" + big + "' to size 67108864").size());

    // An existing longer file is cut and keeps its first bytes.
    const std::string small = dir + "/small";
    DWTest::writeFile(small, "0123456789");
    EXPECT_TRUE(DWFileAllocate(small, 4, &sparse));
    EXPECT_FALSE(sparse);
    EXPECT_EQ("0123", DWTest::readFile(small));
    // The sparse result can be left out, and a size of 0 empties the file.
    EXPECT_TRUE(DWFileAllocate(small, 0));
    EXPECT_EQ("", DWTest::readFile(small));

    captureAll();
    EXPECT_FALSE(DWFileAllocate(dir + "/missing/file", 10, &sparse));
    EXPECT_FALSE(sparse);
    EXPECT_EQ(1u, capturedWith("Error opening file '" + dir +
                               "/missing/file' to allocate it, not allocating.")
                      .size());
    EXPECT_FALSE(DWFileAllocate("", 10));
    EXPECT_EQ(1u, capturedWith("Expected condition false. (!path.empty())").size());
    EXPECT_FALSE(DWFileAllocate(dir + "/negative", -1));
    // The expected text stops at the bracket, so the system's own error text is not pinned.
    EXPECT_EQ(1u,
              capturedWith("Error setting file pointer on file '" + dir + "/negative' [").size());
}

TEST(DW_Win32ThreadTest, OperatingSystemAndMemory) {
    captureAll();
    bool wow64 = true;
    std::string type, version;
    DWGetOSInfo(wow64, type, version);
    utsname names{};
    ASSERT_EQ(0, uname(&names));
    EXPECT_EQ(names.sysname, type);
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\(.+\\)"))) << version;
    // True just for a 32-bit build on an x86_64 kernel. With 8-byte pointers the expected value is
    // false.
    EXPECT_EQ(sizeof(void*) == 4 && std::string(names.machine) == "x86_64", wow64);
    EXPECT_EQ(1u, capturedWith("osType = " + type + ", osVersion = " + version).size());

    const uint32_t before = DWGetProcessMemoryUsage();
    EXPECT_GT(before, 0u);
    const size_t size = 32u << 20;
    char* block = static_cast<char*>(malloc(size));
    ASSERT_NE(nullptr, block);
    // Writing to the pages makes them resident, as malloc() alone may only reserve addresses. The
    // check asks for half of the 32 MiB, which leaves room for other changes in the process.
    memset(block, 1, size);
    EXPECT_GE(DWGetProcessMemoryUsage(), before + (16u << 20));
    free(block);
}

TEST(DW_Win32ThreadTest, VirtualizedPaths) {
    EnvGuard xdg("XDG_DATA_HOME");
    EnvGuard home("HOME");
    setenv("XDG_DATA_HOME", "/base/data", 1);
    // One leading drive prefix goes, as do slashes at either end, while those inside stay.
    // "D:/a//b//" becomes "a//b", and in "C:/x:/y" the second colon is kept.
    struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"C:/Program Files/App/", "/base/data/VirtualStore/Program Files/App"},
        {"C:/", "/base/data/VirtualStore"},
        {"D:/a//b//", "/base/data/VirtualStore/a//b"},
        {"//opt/zorvan", "/base/data/VirtualStore/opt/zorvan"},
        {"relative/x", "/base/data/VirtualStore/relative/x"},
        {"", "/base/data/VirtualStore"},
        {"C:/x:/y", "/base/data/VirtualStore/x:/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string out = "unchanged";
        EXPECT_TRUE(DWComputeVirtualizedPath(c.path, out));
        EXPECT_EQ(c.expected, out);
    }

    captureAll();
    // With both variables gone there is no base folder, so the call fails and must leave the
    // output alone.
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    std::string out = "unchanged";
    EXPECT_FALSE(DWComputeVirtualizedPath("C:/x", out));
    EXPECT_EQ("unchanged", out);
    EXPECT_EQ(1u, capturedWith("Could not get local applications directory").size());
}

// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// deletes it.
static ::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);
