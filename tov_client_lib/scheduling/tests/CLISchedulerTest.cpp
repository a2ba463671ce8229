#include "CLIScheduler.h"

#include <gtest/gtest.h>

#include "CLIContigutronScheduler.h"
#include "CLIIntegrityScheduler.h"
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

// removeEach is what the range form of receiving uses for remove(list, b, 1) block by block:
// the lists must come out the same, element order included, with the same blocks counted and
// the same ones left over. Plain sequences may hold overlapping elements.
TEST(CLISchedulerTest, RemoveEachEqualsRemovingBlockByBlock) {
    struct {
        BlockRangeList list;
        int32_t offset, length;
    } cases[] = {
        {listOf({{10, 20}}), 12, 3},
        {listOf({{10, 20}}), 10, 10},
        {listOf({{10, 20}}), 5, 10},
        {listOf({{10, 20}}), 15, 10},
        {listOf({{10, 20}}), 0, 40},
        {listOf({{10, 20}}), 30, 4},
        {listOf({{0, 4}, {6, 9}, {12, 20}}), 2, 14},
        {listOf({{12, 20}, {0, 4}, {6, 9}}), 3, 10},
        {listOf({{0, 10}, {5, 15}}), 3, 10},  // overlapping: the first holder gives each block
        {listOf({{5, 15}, {0, 10}, {8, 12}}), 0, 20},
        {listOf({{0, 30}, {10, 12}}), 11, 1},
        {listOf({}), 4, 4},
        {listOf({{10, 20}}), 12, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(show(c.list) + " - [" + std::to_string(c.offset) + "+" +
                     std::to_string(c.length) + ")");
        BlockRangeList expected = c.list;
        std::vector<BlockRange> expectedMissed;
        int32_t expectedTaken = 0;
        for (int32_t b = c.offset; b < c.offset + c.length; ++b) {
            if (BlockRange::remove(expected, b, 1) == 1) {
                ++expectedTaken;
            } else if (!expectedMissed.empty() && expectedMissed.back().end() == b) {
                ++expectedMissed.back().length;
            } else {
                expectedMissed.emplace_back(b, 1);
            }
        }
        std::vector<BlockRange> missed;
        EXPECT_EQ(expectedTaken, BlockRange::removeEach(c.list, c.offset, c.length, &missed));
        EXPECT_EQ(show(expected), show(c.list));
        EXPECT_EQ(show({expectedMissed.begin(), expectedMissed.end()}),
                  show({missed.begin(), missed.end()}));
    }
}

TEST(CLISchedulerTest, BytesOfBlockRunsInTheFile) {
    for (int64_t size : {int64_t(5000), int64_t(4096), int64_t(1)}) {
        const int64_t blocks = (size + 1023) / 1024;
        for (int64_t first = 0; first < blocks; ++first)
            for (int64_t count = 0; first + count <= blocks; ++count) {
                int64_t sum = 0;
                for (int64_t b = first; b < first + count; ++b)
                    sum += CLIScheduler::computeStandardBlockSizeInFile(b, size);
                EXPECT_EQ(sum, CLIScheduler::computeStandardBytesInFile(first, count, size))
                    << size << " " << first << "+" << count;
            }
    }
    DWTestLog::captureAll("CLI_SCHEDULER,*");
    EXPECT_EQ(904 + 904 + 904, CLIScheduler::computeStandardBytesInFile(4, 3, 5000));
    EXPECT_EQ(1024 + 1024, CLIScheduler::computeStandardBytesInFile(-1, 2, 5000));
    EXPECT_EQ(2u, DWTestLog::capturedWith("Excessive offset in computeBlockSizeInFile").size());
    EXPECT_EQ(1u, DWTestLog::capturedWith("Negative offset in computeBlockSizeInFile").size());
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

// The schedulers without a range form of their own: the simple one takes every block as new
// and counts nothing; the integrity one answers as block by block (its lines included).
TEST_F(CLISchedulerReportTest, RangeFormOfTheSimpleAndIntegritySchedulers) {
    CLISimpleScheduler simple(&m_controller, m_clock.clock());
    auto* simpleState = simple.openSource("http-1", false, 0);
    m_clock.advance(1000000);
    std::vector<BlockRange> runs;
    EXPECT_EQ(5, simpleState->onRecvBlocks(3, 5, runs));
    EXPECT_EQ(std::vector<BlockRange>{BlockRange(3, 5)}, runs);
    EXPECT_EQ(0, simpleState->getFileBytesRecv());
    EXPECT_EQ(0, simpleState->getSpeedMeter().getLastSampleTime());
    simple.closeSource(simpleState);

    struct Side {
        CLIIntegrityScheduler scheduler;
        CLIScheduler::SourceState* state;
        std::string show() {
            auto list = [](const BlockRangeList& l) {
                std::string text;
                for (const BlockRange& r : l)
                    text += "[" + std::to_string(r.offset) + "," + std::to_string(r.end()) + ")";
                return text;
            };
            return list(scheduler.getDownloadedBlockRangeList()) + " " +
                   list(scheduler.getPendingBlockRangeList()) + " " + list(state->getRangeList()) +
                   " " + std::to_string(scheduler.getPendingCount()) + " " +
                   std::to_string(state->getFileBytesRecv());
        }
    };
    m_controller.hashless = {0, 1, 2, 3};
    DWTestLog::captureAll("*,INFO+");
    std::vector<std::string> lines[2];
    std::string shown[2];
    for (int side = 0; side < 2; ++side) {
        Side s{CLIIntegrityScheduler(&m_controller, m_clock.clock()), nullptr};
        s.scheduler.initialize(4 << 20, 1 << 20, 0);
        s.state = s.scheduler.openSource("integrity", false, 0);
        DWTestLog::taken();
        if (side == 0) {
            for (int32_t b = 1023; b < 1026; ++b) s.state->onRecvBlock(b);
        } else {
            EXPECT_EQ(3, s.state->onRecvBlocks(1023, 3, runs));
            EXPECT_EQ(std::vector<BlockRange>{BlockRange(1023, 3)}, runs);
        }
        for (const auto& line : DWTestLog::taken()) lines[side].push_back(DWTestLog::bare(line));
        shown[side] = s.show();
        s.scheduler.closeSource(s.state);
    }
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(shown[0], shown[1]);
    EXPECT_NE(std::string::npos, shown[1].find("[1023,1026)")) << shown[1];
}

}  // namespace
