/*
 * Exercises the library's start-up count, its check and assert macros, the deleting helper, the
 * abort path and the difference of two containers. Tests that survive run in the test process and
 * look at results or at log lines kept in memory. Those that end the process run in a child
 * through EXPECT_EXIT and are judged by exit code 255 and by what reached stderr or a log file, so
 * they set up logging inside the child's statement. The start-up count is shared by the whole
 * process, and its test needs it to be 0 at the start and leaves it at 0.
 */
#include "DW.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "DWContainerDifference.h"
#include "DWLockable.h"
#include "DW_Win32.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// The fixture's name is part of the log text expected below, since the function name logged is
// that of the generated test class; renaming it means changing that text too.
class FrameTest : public DWTestLog::MemoryLogTest {};

// Reports its destruction through the caller's integer, which has to outlive the object.
struct Counted : DWObject {
    explicit Counted(int* deletions) : m_deletions(deletions) {}
    ~Counted() override { ++*m_deletions; }
    int* m_deletions;
};

TEST(DWFrame, InitCountAndUnmatchedShutdowns) {
    ASSERT_EQ(DWInitCount(), 0);
    DWShutdown();
    DWShutdown();
    EXPECT_EQ(DWInitCount(), 0);  // unmatched shutdowns keep it at 0
    DWInit("zorvan");
    EXPECT_EQ(DWThreadGetName(DWThreadCurrentId()), "(main)");
    DWInit("zorvan");
    EXPECT_EQ(DWInitCount(), 2);
    DWShutdown();
    EXPECT_EQ(DWInitCount(), 1);
    DWMutex m = DWMutexOpen();  // the library is still usable after the inner shutdown
    { DWAutoMutex hold(m); }
    DWMutexClose(m);
    DWShutdown();
    EXPECT_EQ(DWInitCount(), 0);
    DWInit("zorvan");  // starts again from the beginning
    EXPECT_EQ(DWInitCount(), 1);
    DWShutdown();
}

TEST_F(FrameTest, CheckLogsOnlyWhenWarnEnabled) {
    int x = 0;
    // The check returns the value of its condition and logs only when that is false.
    EXPECT_TRUE(DW_CHECK(DWLogCh::DW_TIME, x == 0));
    EXPECT_EQ(m_lines, "");
    EXPECT_FALSE(DW_CHECK(DWLogCh::DW_TIME, x > 0));
    EXPECT_NE(
        m_lines.find("[warn] DWTest.cpp:FrameTest_CheckLogsOnlyWhenWarnEnabled_Test::TestBody("),
        std::string::npos)
        << m_lines;
    // The message is matched in two pieces so that the source line number between them is not
    // pinned.
    EXPECT_NE(m_lines.find("): Expected condition false. (x > 0)\n"), std::string::npos) << m_lines;
    m_lines.clear();
    DWLog::s_channelConfig.setFilterFromString("-DW_TIME,*");
    // Emptied once more after the filter change, so that only output of the next check can count.
    // With the channel off the result is still false, but nothing is written.
    m_lines.clear();
    EXPECT_FALSE(DW_CHECK(DWLogCh::DW_TIME, false));
    EXPECT_EQ(m_lines, "");
}

TEST_F(FrameTest, DeleteOrDie) {
    int deletions = 0;
    DWObject* object = new Counted(&deletions);
    // The pointer is taken by reference: the object is destroyed once and the caller's variable
    // becomes null.
    DWDeleteOrDie(object);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(deletions, 1);
}

TEST(DWFrameDeathTest, FailedAssertionLogsTheAbortPathInOrder) {
    auto failingDelete = [] {
        DWTestLog::logToStderr(/*showTimestamp=*/false);
        DWObject* ptr = nullptr;
        DWDeleteOrDie(ptr);
    };
    // The process handles SIGABRT itself and exits with 255, so an exit code is expected and not
    // death by signal. The pattern fixes the order of the messages, while line numbers and pids
    // may vary.
    EXPECT_EXIT(
        failingDelete(), ::testing::ExitedWithCode(255),
        "\\[eror\\] DW\\.h:DWDeleteOrDie\\([0-9]+\\): Assertion failed, aborting\\. \\(ptr\\)\n"
        ".*\\[warn\\] DW_Win32\\.cpp:DWSimulateAbortSignal\\([0-9]+\\): Causing hard abort "
        "\\(simulating SIGABRT\\)\n"
        ".*Signal 'SIGABRT' caught, aborting pid: [0-9]+\\.\n"
        ".*---- ERROR: UNCLEAN SHUTDOWN for pid: [0-9]+ ----\n"
        ".*miniDump requested before breakpad was initialized\n");
}

// The same lines reach Logs/debug.log through the file writer, with one pid throughout.
TEST(DWFrameDeathTest, FailedAssertionReachesTheLogFile) {
    // With the threadsafe death test style the child runs this test again from the top and would
    // make a directory of its own. The environment variable hands it the parent's path, so that
    // both use the same file.
    const char* env = getenv("DWTEST_ASSERT_LOG");
    if (!env) {
        std::string path = DWTest::makeTempDir("assert") + "/Logs/debug.log";
        setenv("DWTEST_ASSERT_LOG", path.c_str(), 1);
        env = getenv("DWTEST_ASSERT_LOG");
    }
    const std::string path = env;
    auto failingAssert = [&path] {
        DWLog::registerWriter(new DWLog::FileWriter(path));
        int* ptr = nullptr;
        DW_ASSERT(DWLogCh::DW, ptr);
    };
    // The empty pattern accepts any stderr output; the evidence is in the file, which the parent
    // reads after the child has ended.
    EXPECT_EXIT(failingAssert(), ::testing::ExitedWithCode(255), "");
    std::string log = DWTest::readFile(path);
    const char* expected[] = {"[eror] DWTest.cpp:",
                              "Assertion failed, aborting. (ptr)\n",
                              "Causing hard abort (simulating SIGABRT)\n",
                              "Signal 'SIGABRT' caught, aborting pid: ",
                              "---- ERROR: UNCLEAN SHUTDOWN for pid: ",
                              "miniDump requested before breakpad was initialized\n"};
    // Each search starts behind the previous match, so the pieces must appear in this order and
    // not merely be present.
    size_t at = 0;
    for (const char* piece : expected) {
        SCOPED_TRACE(piece);
        size_t found = log.find(piece, at);
        ASSERT_NE(found, std::string::npos) << log;
        at = found + strlen(piece);
    }
    // Each position is moved past its label to the first digit, and atoi stops at the first
    // character that is not one.
    size_t signalPid = log.find("aborting pid: ") + strlen("aborting pid: ");
    size_t uncleanPid = log.find("SHUTDOWN for pid: ") + strlen("SHUTDOWN for pid: ");
    EXPECT_EQ(atoi(log.c_str() + signalPid), atoi(log.c_str() + uncleanPid));
    // Cleared so that a repeated run in the same process makes a fresh directory.
    unsetenv("DWTEST_ASSERT_LOG");
}

// A failed assertion is written even when the filter has everything switched off.
TEST(DWFrameDeathTest, AssertionIgnoresTheFilter) {
    auto failing = [] {
        DWTestLog::logToStderr(/*showTimestamp=*/false);
        DWLog::s_channelConfig.setFilterFromString("-*,*");
        DW_ASSERT(DWLogCh::DW_FILE, 1 + 1 == 3);
    };
    EXPECT_EXIT(failing(), ::testing::ExitedWithCode(255),
                "Assertion failed, aborting\\. \\(1 \\+ 1 == 3\\)");
}

// Calling the abort function directly gives the same unclean shutdown line and exit code as a
// failed assertion, with no assertion before it.
TEST(DWFrameDeathTest, AbortLogsUncleanShutdown) {
    auto abortNow = [] {
        DWTestLog::logToStderr(/*showTimestamp=*/false);
        DWAbort();
    };
    EXPECT_EXIT(abortNow(), ::testing::ExitedWithCode(255),
                "\\[warn\\] DW\\.cpp:DWAbort\\([0-9]+\\): ---- ERROR: UNCLEAN SHUTDOWN for pid: "
                "[0-9]+ ----\n");
}

TEST(DWFrame, AssocContainerDifferenceTable) {
    using V = std::vector<std::string>;
    struct Case {
        std::deque<std::string> before;
        V after, removals, additions;
    };
    // Elements are compared as sets: {a, b} against {b, c, c} removes a and adds c once, and {a,
    // a, b} against {b, a} shows no difference. The two inputs may be different container types.
    const Case cases[] = {
        {{}, {}, {}, {}},
        {{"a", "b"}, {"b", "c", "c"}, {"a"}, {"c"}},
        {{"a", "a", "b"}, {"b", "a"}, {}, {}},
        {{"a", "b"}, {}, {"a", "b"}, {}},
        {{}, {"x", "y"}, {}, {"x", "y"}},
    };
    for (const Case& c : cases) {
        V removals{"kept"}, additions;
        DWComputeAssocContainerDifference(c.before, c.after, &removals, &additions);
        // Appended after what the outputs held; the order is the hash set's.
        ASSERT_FALSE(removals.empty());
        EXPECT_EQ("kept", removals.front());
        // The earlier entry is taken off before sorting, leaving only what the call appended to
        // compare with the table.
        removals.erase(removals.begin());
        std::sort(removals.begin(), removals.end());
        std::sort(additions.begin(), additions.end());
        EXPECT_EQ(c.removals, removals);
        EXPECT_EQ(c.additions, additions);
    }
}

TEST(DWFrameDeathTest, AssocContainerDifferenceNeedsBothOutputs) {
    auto compute = [](bool nullRemovals) {
        DWTestLog::logToStderr(/*showTimestamp=*/false);
        const std::vector<int> a{1}, b{2};
        std::vector<int> out;
        std::vector<int>* none = nullptr;
        // One output is null per run, so the expression quoted in the assertion message tells
        // which of the two was refused.
        if (nullRemovals)
            DWComputeAssocContainerDifference(a, b, none, &out);
        else
            DWComputeAssocContainerDifference(a, b, &out, none);
    };
    EXPECT_EXIT(compute(true), ::testing::ExitedWithCode(255),
                "Assertion failed, aborting\\. \\(removals\\)");
    EXPECT_EXIT(compute(false), ::testing::ExitedWithCode(255),
                "Assertion failed, aborting\\. \\(additions\\)");
}

}  // namespace
