#include "CLISimpleScheduler.h"

#include <gtest/gtest.h>

#include "CLISchedulerControllerFake.h"
#include "TestLog.h"

namespace {

TEST(CLISimpleSchedulerTest, EveryRequestIsTheWholeFileFromTheStart) {
    CLISchedulerControllerFake controller(262144);
    DWTestLog::captureAll("CLI_SCHEDULER_SIMPLE,*");
    CLISimpleScheduler scheduler(&controller);
    auto* state = scheduler.openSource("http-1", true, 500000);
    EXPECT_FALSE(state->isPeer()) << "only HTTP sources run in simple mode";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        CLIScheduler::ByteRange range{123, 456};
        EXPECT_TRUE(state->getRangeRequest(range, round == 1, 16384));
        EXPECT_EQ(0, range.offset);
        EXPECT_EQ(-1, range.length);
        EXPECT_TRUE(state->onRecvBlock(round));
        state->cancelRange(range);
        const uint8_t has[] = {0};
        state->setHas(has, 1, 0);
    }
    EXPECT_EQ(-1, state->getRequestLimit());
    EXPECT_TRUE(state->getHasBitmap().empty());
    scheduler.reset(5, "\xff");
    scheduler.updateTotalSpeed();
    EXPECT_EQ(0, scheduler.getProgress());
    EXPECT_EQ(0, scheduler.getUniqueRecv());
    scheduler.closeSource(state);
    auto lines = DWTestLog::capturedOn(DWLogCh::CLI_SCHEDULER_SIMPLE);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("Opening simple source 'http-1'.", DWTestLog::bare(lines[0]));
    EXPECT_EQ("Closing source 'http-1'.", DWTestLog::bare(lines[1]));
}

TEST(CLISimpleSchedulerDeathTest, AskingForARangeListAborts) {
    CLISchedulerControllerFake controller(262144);
    CLISimpleScheduler scheduler(&controller);
    auto* state = scheduler.openSource("udp-1", true, 0);
    BlockRangeList list;
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr();
            state->getRangeRequest(list);
        },
        "0 == \"We shouldn't be using driftwing sources when using the simple scheduler\"");
    scheduler.closeSource(state);
}

}  // namespace
