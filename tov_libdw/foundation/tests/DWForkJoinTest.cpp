#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "DWForkJoin.h"
#include "TestSupport.h"

namespace {

// Every task of every batch runs exactly once, and the call returns only after all of them.
TEST(DWForkJoinTest, EachTaskRunsOnceBeforeTheCallReturns) {
    for (int workers : {0, 1, 3}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        DWForkJoin gang(workers);
        for (size_t count : {0u, 1u, 2u, 7u, 64u}) {
            std::vector<std::atomic<int>> runs(count);
            gang.run(count, [&](size_t i) {
                std::this_thread::yield();
                runs[i].fetch_add(1);
            });
            for (size_t i = 0; i < count; ++i) EXPECT_EQ(1, runs[i].load()) << "task " << i;
        }
    }
}

// The tasks of a batch run at once: three that each wait for the others all finish, on the
// caller and two workers.
TEST(DWForkJoinTest, TasksOfABatchRunAtOnce) {
    DWForkJoin gang(2);
    for (int round = 0; round < 20; ++round) {
        std::mutex lock;
        std::condition_variable arrived;
        int inside = 0;
        std::set<std::thread::id> threads;
        std::atomic<int> metAll{0};
        gang.run(3, [&](size_t) {
            std::unique_lock<std::mutex> hold(lock);
            threads.insert(std::this_thread::get_id());
            ++inside;
            arrived.notify_all();
            // Generous: only a gang that runs the tasks one after another waits this out.
            if (arrived.wait_for(hold, std::chrono::milliseconds(DWTest::scaledMs(30000)),
                                 [&] { return inside >= 3; }))
                metAll.fetch_add(1);
        });
        ASSERT_EQ(3, metAll.load()) << "round " << round;
        EXPECT_EQ(3u, threads.size());
        EXPECT_EQ(1u, threads.count(std::this_thread::get_id()));
    }
}

// A batch of one, or a gang without workers, stays on the caller.
TEST(DWForkJoinTest, SmallBatchesStayOnTheCaller) {
    for (int workers : {0, 2}) {
        DWForkJoin gang(workers);
        const size_t count = workers == 0 ? 5 : 1;
        std::set<std::thread::id> threads;
        gang.run(count, [&](size_t) { threads.insert(std::this_thread::get_id()); });
        EXPECT_EQ(std::set<std::thread::id>{std::this_thread::get_id()}, threads);
    }
}

// The first batch that needs a worker starts them all: a later, larger batch starts none.
TEST(DWForkJoinTest, TheFirstBatchWithWorkStartsEveryWorker) {
    const auto threadCount = [] {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            (void)entry;
            ++n;
        }
        return n;
    };
    const size_t before = threadCount();
    DWForkJoin gang(3);
    gang.run(1, [](size_t) {});
    EXPECT_EQ(before, threadCount());
    std::atomic<int> ran{0};
    gang.run(2, [&](size_t) { ++ran; });
    EXPECT_EQ(before + 3, threadCount());
    gang.run(4, [&](size_t) { ++ran; });
    EXPECT_EQ(before + 3, threadCount());
    EXPECT_EQ(6, ran.load());
}

// A started batch runs on the workers alone while the caller goes on: done comes once, after the
// last task, and wait() returns only then. A run waits for a started batch before its own, and
// without workers start runs the batch itself.
TEST(DWForkJoinTest, AStartedBatchRunsOnTheWorkersWhileTheCallerGoesOn) {
    for (int workers : {1, 3}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        DWForkJoin gang(workers);
        std::mutex lock;
        std::condition_variable released;
        bool release = false;
        std::set<std::thread::id> threads;
        std::atomic<int> ran{0};
        std::atomic<int> doneAfter{-1};
        std::atomic<int> dones{0};
        // Each of the first tasks waits for the batch's last thread (only a batch on fewer
        // threads waits this out); task 0 then for the caller.
        const size_t batchThreads = static_cast<size_t>(workers) + 1;
        const std::function<void(size_t)> task = [&](size_t i) {
            std::unique_lock<std::mutex> hold(lock);
            threads.insert(std::this_thread::get_id());
            released.notify_all();
            released.wait_for(hold, std::chrono::milliseconds(DWTest::scaledMs(30000)),
                              [&] { return threads.size() >= batchThreads; });
            if (i == 0)
                released.wait_for(hold, std::chrono::milliseconds(DWTest::scaledMs(30000)),
                                  [&] { return release; });
            ran.fetch_add(1);
        };
        gang.start(6, task, [&] {
            doneAfter = ran.load();
            dones.fetch_add(1);
        });
        // Task 0 holds the batch until the caller, free meanwhile, lets it go.
        EXPECT_FALSE(gang.finished());
        {
            std::lock_guard<std::mutex> hold(lock);
            release = true;
        }
        released.notify_all();
        gang.wait();
        EXPECT_TRUE(gang.finished());
        EXPECT_EQ(6, ran.load());
        EXPECT_EQ(1, dones.load());
        EXPECT_EQ(6, doneAfter.load());
        EXPECT_EQ(0u, threads.count(std::this_thread::get_id()));
        EXPECT_EQ(batchThreads, threads.size());

        std::atomic<bool> startedDone{false};
        const std::function<void(size_t)> slow = [&](size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            startedDone = true;
        };
        gang.start(1, slow);
        std::atomic<int> sawStarted{0};
        gang.run(3, [&](size_t) { sawStarted.fetch_add(startedDone ? 1 : 0); });
        EXPECT_EQ(3, sawStarted.load());
    }
    DWForkJoin alone(0);
    std::set<std::thread::id> threads;
    int dones = 0;
    const std::function<void(size_t)> task = [&](size_t) {
        threads.insert(std::this_thread::get_id());
    };
    alone.start(3, task, [&] { ++dones; });
    EXPECT_TRUE(alone.finished());
    EXPECT_EQ(1, dones);
    EXPECT_EQ(std::set<std::thread::id>{std::this_thread::get_id()}, threads);
}

}  // namespace
