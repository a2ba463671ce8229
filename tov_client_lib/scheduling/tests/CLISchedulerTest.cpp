#include "CLIScheduler.h"

#include <gtest/gtest.h>

#include "CLIContigutronScheduler.h"
#include "CLISchedulerControllerFake.h"
#include "CLISimpleScheduler.h"
#include "TestLog.h"

namespace {

std::string show(const BlockRangeList& list) {
    std::string text;
    for (const BlockRange& r : list)
        text += "[" + std::to_string(r.offset) + "," + std::to_string(r.end()) + ")";
    return text;
}

BlockRangeList listOf(std::initializer_list<std::pair<int32_t, int32_t>> halfOpen) {
    BlockRangeList list;
    for (auto [from, to] : halfOpen) list.emplace_back(from, to - from);
    return list;
}

TEST(CLISchedulerTest, AddMergesAndCountsNewBlocks) {
    struct {
        BlockRangeList list;
        BlockRange range;
        std::string expected;
        int32_t added;
    } cases[] = {
        {listOf({{10, 20}}), {5, 5}, "[5,20)", 5},
        {listOf({{10, 20}}), {5, 15}, "[5,20)", 5},
        {listOf({{10, 20}}), {12, 2}, "[10,20)", 0},
        {listOf({{10, 20}}), {20, 5}, "[10,25)", 5},
        {listOf({{3, 6}, {8, 10}}), {0, 12}, "[0,12)", 7},
        {listOf({{10, 20}}), {0, 5}, "[0,5)[10,20)", 5},
        {listOf({{10, 20}}), {25, 5}, "[10,20)[25,30)", 5},
        {listOf({{0, 2}, {4, 6}, {8, 10}}), {2, 2}, "[0,6)[8,10)", 2},
        {listOf({{0, 2}, {4, 6}, {8, 10}}), {1, 8}, "[0,10)", 4},
        {listOf({{0, 2}, {4, 6}}), {5, 3}, "[0,2)[4,8)", 2},
        {listOf({}), {7, 3}, "[7,10)", 3},
        {listOf({{10, 20}}), {5, 0}, "[10,20)", 0},
        {listOf({{10, 20}}), {5, -3}, "[10,20)", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(show(c.list) + " + " + show({c.range}));
        EXPECT_EQ(c.added, BlockRange::add(c.range, c.list));
        EXPECT_EQ(c.expected, show(c.list));
    }
}

TEST(CLISchedulerTest, RemoveChangesOneElementOnly) {
    struct {
        BlockRangeList list;
        int32_t offset, length;
        std::string expected;
        int32_t removed;
    } cases[] = {
        {listOf({{10, 20}}), 12, 2, "[10,12)[14,20)", 2},
        {listOf({{10, 20}}), 10, 2, "[12,20)", 2},
        {listOf({{10, 20}}), 18, 2, "[10,18)", 2},
        {listOf({{10, 20}}), 5, 10, "[10,20)", 0},
        {listOf({{10, 20}}), 5, 15, "", 10},
        {listOf({{10, 20}}), 10, 30, "", 10},
        {listOf({{0, 5}, {10, 20}}), 3, 10, "[0,5)[10,20)", 0},
        {listOf({{0, 5}, {10, 20}}), 10, 1, "[0,5)[11,20)", 1},
        {listOf({{10, 20}}), 12, 0, "[10,20)", 0},
        {listOf({{10, 20}}), INT32_MAX - 1, INT32_MAX, "[10,20)", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(show(c.list) + " - [" + std::to_string(c.offset) + "+" +
                     std::to_string(c.length) + ")");
        EXPECT_EQ(c.removed, BlockRange::remove(c.list, c.offset, c.length));
        EXPECT_EQ(c.expected, show(c.list));
    }
}

TEST(CLISchedulerTest, ContainsNeedsOneElementToCoverAll) {
    BlockRangeList list = listOf({{0, 5}, {5, 10}, {20, 30}});
    EXPECT_TRUE(BlockRange::contains(list, 20, 10));
    EXPECT_TRUE(BlockRange::contains(list, 2, 3));
    EXPECT_FALSE(BlockRange::contains(list, 3, 4)) << "touching elements do not join";
    EXPECT_FALSE(BlockRange::contains(list, 25, 6));
    EXPECT_TRUE(BlockRange::covers(BlockRange(10, 10), 10, 10));
    EXPECT_FALSE(BlockRange::covers(BlockRange(10, 10), 9, 2));
    EXPECT_FALSE(BlockRange::covers(BlockRange(10, 10), 19, 2));
}

TEST(CLISchedulerTest, BlockSizesInTheFile) {
    EXPECT_EQ(1024, CLIScheduler::computeStandardBlockSizeInFile(0, 2100));
    EXPECT_EQ(52, CLIScheduler::computeStandardBlockSizeInFile(2, 2100));
    EXPECT_EQ(300, CLIScheduler::computeBlockSizeInFile(1, 700, 400));
    DWTestLog::captureAll("CLI_SCHEDULER,*");
    EXPECT_EQ(904, CLIScheduler::computeStandardBlockSizeInFile(4, 5000));
    EXPECT_EQ(1024, CLIScheduler::computeStandardBlockSizeInFile(3, 5000));
    EXPECT_TRUE(DWTestLog::captured().empty());
    // Outside the file: a defined, never negative size and a warning.
    EXPECT_EQ(904, CLIScheduler::computeStandardBlockSizeInFile(5, 5000));
    EXPECT_EQ(52, CLIScheduler::computeStandardBlockSizeInFile(3, 2100));
    EXPECT_EQ(1024, CLIScheduler::computeStandardBlockSizeInFile(-1, 5000));
    EXPECT_EQ(2u, DWTestLog::capturedWith("Excessive offset in computeBlockSizeInFile").size());
    EXPECT_EQ(1u, DWTestLog::capturedWith("Negative offset in computeBlockSizeInFile").size());
}

TEST(CLISchedulerTest, AStartBlockOutsideTheFileIsLoggedOnce) {
    CLISchedulerControllerFake controller(4096);
    DWTestLog::captureAll("CLI_SCHEDULER,*");
    CLIContigutron inside(&controller, 10240, 4096, 9, false, false, "", 0, false, false, 6, false,
                          "http://o.test/f");
    EXPECT_TRUE(DWTestLog::capturedWith("Lower: ").empty());
    CLIContigutron outside(&controller, 10240, 4096, 10, false, false, "", 0, false, false, 6,
                           false, "http://o.test/f");
    auto lines = DWTestLog::capturedWith("Lower: ");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("Lower: 0, block: 10, upper: 9, fileSize: 10240", DWTestLog::bare(lines[0]));
    EXPECT_EQ(DWLog::WARN.toString(), lines[0].severity);
}

TEST(CLISchedulerDeathTest, ANullControllerAborts) {
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr();
            CLISimpleScheduler scheduler(nullptr);
        },
        "controller != NULL");
}

class CLISchedulerReportTest : public ::testing::Test {
protected:
    void SetUp() override { DWTestLog::captureAll("DW_PERFORMANCE,INFO"); }
    void TearDown() override { DWTestLog::captureAll(); }

    DWManualClock m_clock;
    CLISchedulerControllerFake m_controller{4096};
};

const std::string S_RULE(70, '-');

// Ten blocks, all received once and block 0 twice, over 2 s.
TEST_F(CLISchedulerReportTest, FileAndSourceReports) {
    CLIContigutron scheduler(&m_controller, 10240, 4096, 0, false, false, "", 0, false, false, 6,
                             false, "http://o.test/f", m_clock.clock());
    auto* state = scheduler.openSource("http-1", false, 0);
    for (int32_t block : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}) state->onRecvBlock(block);
    m_clock.advance(2000000);
    scheduler.logPerformance(500, 20480);
    state->logPerformance(100, 12000);
    auto lines = DWTestLog::capturedOn(DWLogCh::DW_PERFORMANCE);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("\n" + S_RULE +
                  "\n              filesize=10240"
                  "\n total file bytes recv=11264 (110%), 5.50KBps"
                  "\nunique file bytes recv=10240 (100%), 5.00KBps"
                  "\nredun. file bytes recv=1024 (10%), 512Bps\n" +
                  S_RULE +
                  "\n      total bytes sent=500 (4%), 250Bps"
                  "\n      total bytes recv=20480 (200%), 10.00KBps"
                  "\n   overhead bytes recv=10240 (100%), 5.00KBps\n" +
                  S_RULE,
              DWTestLog::bare(lines[0]));
    EXPECT_EQ("\n" + S_RULE +
                  "Source: 'http-1'"
                  "\n              filesize=10240"
                  "\n       file bytes recv=11264 (110%), 5.50KBps"
                  "\n      total bytes recv=12000 (117%), 5.86KBps"
                  "\n      total bytes sent=100 (0%), 50Bps\n" +
                  S_RULE,
              DWTestLog::bare(lines[1]));
    scheduler.closeSource(state);
}

TEST_F(CLISchedulerReportTest, NoReportWithoutFileSizeOrTime) {
    CLIContigutron scheduler(&m_controller, 10240, 4096, 0, false, false, "", 0, false, false, 6,
                             false, "http://o.test/f", m_clock.clock());
    auto* state = scheduler.openSource("peer-1", true, 0);
    scheduler.logPerformance(1, 1);
    state->logPerformance(1, 1);
    CLISimpleScheduler simple(&m_controller, m_clock.clock());
    auto* simpleState = simple.openSource("http-1", false, 0);
    m_clock.advance(1000000);
    simple.logPerformance(1, 1);
    simpleState->logPerformance(1, 1);
    EXPECT_TRUE(DWTestLog::capturedOn(DWLogCh::DW_PERFORMANCE).empty());
    simple.closeSource(simpleState);
    scheduler.closeSource(state);
}

// A state without a file size counts nothing, yet the scheduler still hears of the block.
TEST_F(CLISchedulerReportTest, OnRecvBlockWithoutFileSizeCountsNothing) {
    CLISimpleScheduler simple(&m_controller, m_clock.clock());
    auto* state = simple.openSource("http-1", false, 0);
    m_clock.advance(5000000);
    EXPECT_TRUE(state->onRecvBlock(3));
    EXPECT_EQ(0, state->getFileBytesRecv());
    EXPECT_EQ(0, state->getSpeedMeter().getLastSampleTime());
    EXPECT_EQ(state->getStartTime(), state->getLastRecvTime());
    simple.closeSource(state);
}

}  // namespace
