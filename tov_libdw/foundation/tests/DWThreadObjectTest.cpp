#include "DWThreadObject.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "DWTime.h"
#include "TestLog.h"
#include "TestSupport.h"

using DWTestLog::captureAll;
using DWTestLog::captured;
using DWTestLog::capturedWith;

namespace {

// Counts its callbacks; each pass returns `sleepUsec`, the pass after `passes` returns -1.
class CountingThread : public DWThreadObject {
public:
    explicit CountingThread(int64_t sleepUsec, int passes = 1000000)
        : m_sleepUsec(sleepUsec), m_passes(passes) {}
    ~CountingThread() override { stop(true); }

    std::atomic<int> startups{0};
    std::atomic<int> loops{0};
    std::atomic<int> shutdowns{0};
    std::atomic<int64_t> firstPassUsec{0};
    std::atomic<int64_t> secondPassUsec{0};

    // Blocks until the worker has made n passes (bounded).
    bool waitForLoops(int n) {
        std::unique_lock<std::mutex> guard(m_waitLock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(DWTest::scaledMs(10000)),
                                  [&] { return loops >= n; });
    }

    // A locked method: waits for the object's mutex.
    void touch() { DW_SYNCHRONIZED_METHOD(); }

protected:
    void onThreadStartup() override { ++startups; }
    int64_t onThreadLoop() override {
        const int64_t now = DWTime::getEpochTimeUsec();
        if (loops == 0) firstPassUsec = now;
        if (loops == 1) secondPassUsec = now;
        {
            std::lock_guard<std::mutex> guard(m_waitLock);
            ++loops;
        }
        m_changed.notify_all();
        return loops > m_passes ? -1 : m_sleepUsec;
    }
    void onThreadShutdown() override { ++shutdowns; }

private:
    const int64_t m_sleepUsec;
    const int m_passes;
    std::mutex m_waitLock;
    std::condition_variable m_changed;
};

class DefaultThread : public DWThreadObject {};

// Loops until stopped and leaves the stopping to DWThreadObject's destructor.
class CountingThreadWithoutStop : public DWThreadObject {
protected:
    int64_t onThreadLoop() override { return 1000; }
};

}  // namespace

TEST(DWThreadObjectTest, DefaultCallbacksRunOncePassAndLogTheLifecycle) {
    captureAll();
    {
        DefaultThread thread;
        thread.start("x");
        EXPECT_EQ("x", thread.getName());
        thread.stop(true);
    }
    std::vector<std::string> messages;
    for (const auto& line : captured()) messages.push_back(line.message);
    const std::regex expected[] = {
        std::regex("Creating thread 'x'\n$"),
        std::regex("Starting \\[thread 'x' \\(0x[0-9a-f]+\\)\\]\\.\n$"),
        std::regex("Finished \\[thread 'x' \\(0x[0-9a-f]+\\)\\] \\([0-9.]+(us|ms|s)\\)\\.\n$"),
        std::regex("Stopping thread 'x'\n$"),
        std::regex("Joining thread 'x'\n$"),
    };
    // The worker's lines race with stop's; each appears once, Creating first, Starting before
    // Finished.
    int position[5] = {-1, -1, -1, -1, -1};
    for (size_t r = 0; r < 5; ++r) {
        int count = 0;
        for (size_t i = 0; i < messages.size(); ++i) {
            if (std::regex_search(messages[i], expected[r])) {
                ++count;
                position[r] = static_cast<int>(i);
            }
        }
        EXPECT_EQ(1, count) << r;
    }
    EXPECT_EQ(0, position[0]);
    EXPECT_LT(position[1], position[2]);
    EXPECT_TRUE(capturedWith("Expected condition false").empty());
}

// The worker sleeps between passes with the object's mutex free, so locked methods get through.
TEST(DWThreadObjectTest, SleepBetweenPassesLeavesTheLockFree) {
    captureAll();
    CountingThread thread(250000, 1);
    thread.start("sleeper");
    ASSERT_TRUE(thread.waitForLoops(1));
    thread.touch();  // would wait 250 ms if the lock were held while sleeping
    const int64_t touched = DWTime::getEpochTimeUsec();
    ASSERT_TRUE(thread.waitForLoops(2));
    EXPECT_LT(touched, thread.secondPassUsec.load());
    EXPECT_GE(thread.secondPassUsec - thread.firstPassUsec, 250000);
    thread.join();  // the second pass returned -1
    EXPECT_EQ(1, thread.startups);
    EXPECT_EQ(2, thread.loops);
    EXPECT_EQ(1, thread.shutdowns);
    EXPECT_EQ(1u, capturedWith("Finished [thread 'sleeper'").size());
}

TEST(DWThreadObjectTest, StopIsNoticedAtTheTopOfTheNextPass) {
    captureAll();
    CountingThread thread(200000);
    thread.start("stopper");
    ASSERT_TRUE(thread.waitForLoops(1));
    // Returns without joining; the wake-up it gives may let the worker end meanwhile.
    thread.stop(false);
    thread.join();
    EXPECT_EQ(1, thread.loops);  // the flag was seen before a second pass
    EXPECT_EQ(1, thread.shutdowns);
    thread.join();  // a second join returns at once
    EXPECT_EQ(2u, capturedWith("Joining thread 'stopper'").size());

    // Zero sleeps loop again at once; start after join runs a fresh thread.
    CountingThread spinner(0, 50);
    spinner.start("spinner");
    spinner.join();
    EXPECT_EQ(51, spinner.loops);
    spinner.start("spinner2");
    spinner.join();
    EXPECT_EQ(2, spinner.startups);
}

// A loop that sleeps until woken makes one pass per wake-up and ends on a stop; neither waits for
// a time-out (a lost wake-up hangs the test).
TEST(DWThreadObjectTest, SleepUntilWokenEndsOnWakeAndOnStop) {
    captureAll();
    CountingThread thread(DWThreadObject::S_UNTIL_WOKEN);
    thread.start("woken");
    ASSERT_TRUE(thread.waitForLoops(1));
    thread.wake();
    ASSERT_TRUE(thread.waitForLoops(2));
    thread.stop(true);
    EXPECT_EQ(2, thread.loops);
    EXPECT_EQ(1, thread.shutdowns);
    // A wake-up given before the sleep is not lost.
    CountingThread early(DWThreadObject::S_UNTIL_WOKEN);
    early.wake();
    early.start("early");
    ASSERT_TRUE(early.waitForLoops(2));
    early.stop(true);
}

// Waits on its own wake event inside the pass, with the object's mutex held, as socket loops do;
// its shutdown logs a line of its own.
class OwnWaitThread : public DWThreadObject {
public:
    ~OwnWaitThread() override { stop(true); }
    std::atomic<int> loops{0};

protected:
    int64_t onThreadLoop() override {
        ++loops;
        DWEventWait(getWakeEvent(), -1);
        return 0;
    }
    void onThreadShutdown() override { DW_LOG_INFO(DWLogCh::DW, "own-wait shutdown"); }
};

// A stop must neither wait for the mutex such a loop holds (it would hang) nor log after the
// worker's own shutdown lines (readers of the log see the order of events).
TEST(DWThreadObjectTest, StopOfALoopInItsOwnWaitLogsFirstAndReturns) {
    captureAll();
    OwnWaitThread thread;
    thread.start("own-wait");
    for (int i = 0; i < 1000 && thread.loops == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(1, thread.loops);
    thread.stop(true);
    const std::string log = DWTestLog::capturedText();
    const size_t stopping = log.find("Stopping thread 'own-wait'");
    ASSERT_NE(std::string::npos, stopping) << log;
    EXPECT_LT(stopping, log.find("own-wait shutdown")) << log;
}

// Every joiner waits for the end: one returning early would let the owner free the object
// while the worker still sleeps on it.
TEST(DWThreadObjectTest, ConcurrentJoinsAllWaitForTheEnd) {
    captureAll();
    CountingThread thread(300000);
    thread.start("joined");
    ASSERT_TRUE(thread.waitForLoops(1));
    thread.stop(false);
    std::atomic<int> endedBeforeReturn{0};
    std::vector<std::thread> joiners;
    for (int i = 0; i < 3; ++i)
        joiners.emplace_back([&] {
            thread.join();
            if (thread.shutdowns == 1) ++endedBeforeReturn;
        });
    for (auto& j : joiners) j.join();
    EXPECT_EQ(3, endedBeforeReturn);
    EXPECT_TRUE(capturedWith("Expected condition false.").empty());
}

TEST(DWThreadObjectTest, StoppingAnUnstartedObjectReturnsAtOnce) {
    captureAll();
    DefaultThread thread;
    thread.stop(true);
    EXPECT_EQ(1u, capturedWith("Stopping thread ''").size());
    EXPECT_EQ(1u, capturedWith("Joining thread ''").size());
}

// A second start while running would lose the first thread, which then runs unjoined.
TEST(DWThreadObjectTest, SecondStartWhileRunningIsRefused) {
    captureAll();
    CountingThread thread(1000);
    thread.start("first");
    ASSERT_TRUE(thread.waitForLoops(1));
    thread.start("second");
    EXPECT_EQ("first", thread.getName());
    EXPECT_EQ(1u, capturedWith("Expected condition false. (!_thread)").size());
    thread.stop(true);
    EXPECT_EQ(1, thread.startups);
    EXPECT_EQ(1, thread.shutdowns);
    EXPECT_TRUE(capturedWith("Starting [thread 'second'").empty());
}

// A thread object destroyed while its thread runs stops and joins it first; otherwise the thread
// would go on with a freed object (ASan reports that).
TEST(DWThreadObjectTest, DestroyingARunningObjectStopsAndJoinsIt) {
    captureAll();
    DWThreadObject* thread = new CountingThreadWithoutStop();
    thread->start("doomed");
    EXPECT_TRUE(capturedWith("Finished [thread 'doomed'").empty());
    delete thread;
    EXPECT_EQ(1u, capturedWith("Expected condition false. (!_thread)").size());
    EXPECT_EQ(1u, capturedWith("Finished [thread 'doomed'").size());
    EXPECT_EQ(1u, capturedWith("Joining thread 'doomed'").size());
}

TEST(DWThreadObjectTest, AutoInfoLogsStartAndDuration) {
    captureAll();
    { DWAutoInfo info("scope"); }
    const auto lines = captured();
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(std::regex_search(lines[0].message, std::regex("Starting \\[scope\\]\\.\n$")));
    EXPECT_TRUE(std::regex_search(lines[1].message,
                                  std::regex("Finished \\[scope\\] \\([0-9.]+(us|ms)\\)\\.\n$")));
    EXPECT_EQ("DW", lines[1].channel);
    EXPECT_EQ("INFO", lines[1].severity);
}

namespace {
class Unguarded : public DWSynchronizedObject {
public:
    void loseMutex() {
        DWMutexClose(_mutex);
        _mutex = nullptr;
    }
};
}  // namespace

TEST(DWThreadObjectDeathTest, SynchronizedObjectWithoutMutexAborts) {
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr();
            Unguarded object;
            object.loseMutex();
            object.test();
        },
        "DWSynchronizedObject::test invariant failed; \\(_mutex\\) is not true\\.");
}

static ::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

TEST(DWThreadObjectTest, UsableCoresFollowTheThreadsAffinity) {
    // On a thread of its own, so the test's thread keeps its mask.
    int alone = 0;
    int all = 0;
    int restored = 0;
    std::thread([&] {
        cpu_set_t before;
        ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
        all = DWThreadUsableCores();
        int first = 0;
        while (!CPU_ISSET(first, &before)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        alone = DWThreadUsableCores();
        ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
        restored = DWThreadUsableCores();
    }).join();
    EXPECT_EQ(alone, 1);
    EXPECT_GE(all, 1);
    EXPECT_LE(all, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    EXPECT_EQ(restored, all);
}
