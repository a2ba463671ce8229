#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DWSpinMutex.h"

namespace {

// The scheduler state letter of one of this process's threads ('S': asleep, here in the futex).
char threadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Threads that take the lock by turns, some of them again inside: no two are ever inside at
// once and no increment is lost.
TEST(DWSpinMutexTest, ExcludesUnderContentionAndNests) {
    DWSpinRecursiveMutex mutex;
    constexpr int S_THREADS = 4;
    constexpr int S_ROUNDS = 50000;
    int64_t counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < S_THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < S_ROUNDS; ++i) {
                std::lock_guard<DWSpinRecursiveMutex> outer(mutex);
                if (inside.fetch_add(1) != 0) overlapped = true;
                ++counter;
                if ((i + t) % 7 == 0) {
                    std::lock_guard<DWSpinRecursiveMutex> inner(mutex);
                    ++counter;
                }
                inside.fetch_sub(1);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
    int64_t expected = 0;
    for (int t = 0; t < S_THREADS; ++t)
        for (int i = 0; i < S_ROUNDS; ++i) expected += (i + t) % 7 == 0 ? 2 : 1;
    EXPECT_EQ(expected, counter);
}

// The owner holds it twice: another thread gets it only after both unlocks.
TEST(DWSpinMutexTest, OtherThreadsWaitForTheLastUnlock) {
    DWSpinRecursiveMutex mutex;
    mutex.lock();
    mutex.lock();
    auto tryFromAnotherThread = [&] {
        bool got = false;
        std::thread([&] {
            got = mutex.try_lock();
            if (got) mutex.unlock();
        }).join();
        return got;
    };
    EXPECT_FALSE(tryFromAnotherThread());
    mutex.unlock();
    EXPECT_FALSE(tryFromAnotherThread());
    mutex.unlock();
    EXPECT_TRUE(tryFromAnotherThread());
}

// Waiters that spun out and went to sleep are woken by the unlock: none is left asleep.
TEST(DWSpinMutexTest, SleepingWaitersAreWokenByTheUnlock) {
    DWSpinRecursiveMutex mutex;
    constexpr int S_WAITERS = 3;
    std::atomic<int> done{0};
    std::vector<std::atomic<pid_t>> tids(S_WAITERS);
    mutex.lock();
    std::vector<std::thread> waiters;
    for (int w = 0; w < S_WAITERS; ++w) {
        waiters.emplace_back([&, w] {
            tids[w] = static_cast<pid_t>(syscall(SYS_gettid));
            mutex.lock();
            done.fetch_add(1);
            mutex.unlock();
        });
    }
    // Until every waiter sleeps in the kernel: past its tries, in the mutex's own wait.
    for (int w = 0; w < S_WAITERS; ++w) {
        while (tids[w] == 0 || threadState(tids[w]) != 'S') std::this_thread::yield();
    }
    EXPECT_EQ(0, done.load());
    mutex.unlock();
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(S_WAITERS, done.load());
}

}  // namespace
