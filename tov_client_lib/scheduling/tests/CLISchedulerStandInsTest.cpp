#include "CLISchedulerStandIns.h"

#include <gtest/gtest.h>

#include <string>

#include "DWClock.h"

namespace {

CLISchedulerSeam::Params paramsFor(int64_t fileSize, std::string blockMap = "") {
    CLISchedulerSeam::Params params;
    params.fileSize = fileSize;
    params.blockMap = std::move(blockMap);
    return params;
}

// Progress is the contiguous prefix only: a hole stops it, and the short last block counts
// with its real size.
TEST(FakeSchedulerTest, ProgressIsTheContiguousPrefix) {
    DWManualClock clock;
    FakeScheduler scheduler(paramsFor(3 * 1024 + 100), clock.clock());
    ASSERT_EQ(4, scheduler.getBlockCount());
    auto* state = scheduler.openSource("http", false, 0);
    struct {
        int64_t block;
        bool verdict;
        int64_t progress;
        int64_t unique;
        int64_t sourceBytes;
    } steps[] = {
        {1, false, 0, 1024, 1024},     {0, false, 2048, 2048, 2048},
        {3, false, 2048, 2148, 2148},  {3, true, 2048, 2148, 2248},
        {2, false, 3172, 3172, 3272},  {9, false, 3172, 3172, 3272},  // outside the file
        {-1, false, 3172, 3172, 3272},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.block);
        EXPECT_EQ(s.verdict, state->onRecvBlock(s.block));
        EXPECT_EQ(s.progress, scheduler.getProgress());
        EXPECT_EQ(s.unique, scheduler.getUniqueRecv());
        EXPECT_EQ(s.sourceBytes, state->getBytesRecv());
    }
}

TEST(FakeSchedulerTest, BlockMapMarksPresentBlocksAndUnknownSizeCountsNothing) {
    DWManualClock clock;
    FakeScheduler present(paramsFor(10 * 1024, std::string("\x07\x02", 2)), clock.clock());
    EXPECT_EQ(3 * 1024, present.getProgress());
    EXPECT_TRUE(present.hasBlock(9));
    EXPECT_FALSE(present.hasBlock(8));
    EXPECT_EQ(0, present.getUniqueRecv());  // present at start is not received

    FakeScheduler unknown(paramsFor(-1), clock.clock());
    auto* state = unknown.openSource("peer", true, 0);
    EXPECT_FALSE(state->onRecvBlock(0));
    EXPECT_EQ(0, state->getBytesRecv());
    EXPECT_EQ(0, unknown.getProgress());
}

TEST(FakeSchedulerTest, SourceSpeedAndOpenTimeFollowTheClock) {
    DWManualClock clock;
    FakeScheduler scheduler(paramsFor(100 * 1024), clock.clock());
    auto* state = scheduler.openSource("http", false, 5000);
    EXPECT_EQ(clock.now(), state->getOpenTimeUsec());
    EXPECT_DOUBLE_EQ(5000, state->getSpeed());  // nothing measured yet
    for (int block = 0; block < 20; ++block) state->onRecvBlock(block);
    clock.advance(2'000'000);
    EXPECT_DOUBLE_EQ(20 * 1024 / 2.0, state->getSpeed());
    EXPECT_EQ(1u, scheduler.getOpenSourceCount());
    scheduler.closeSource(state);
    EXPECT_EQ(0u, scheduler.getOpenSourceCount());
    scheduler.reset(0, "test");
    EXPECT_EQ(20 * 1024, scheduler.getProgress());  // a reset forgets no present block
}

}  // namespace
