/*
 * Drives CLIIntegrityScheduler through a fake controller and a hand-set clock, and checks which
 * single bytes it requests to obtain the hashes a file still lacks. The fixture plays the source:
 * open() gets a state, request() asks it for a range, and deliver() reports the block received and
 * then drops its hash block from the controller's hashless set. Blocks are 1024 bytes and ranges
 * are half-open, so a 1 MiB file has hash blocks starting at blocks 0, 256, 512 and 768.
 */
#include "CLIIntegrityScheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CLISchedulerControllerFake.h"
#include "TestLog.h"

namespace {

const int64_t S_HASH_BLOCK = 262144;  // 256 blocks
const int64_t S_MIB = 1 << 20;

class IntegritySchedulerTest : public ::testing::Test {
protected:
    using State = CLIIntegrityScheduler::IntegritySchedulerSourceState;

    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    // Log capture is set up once for the suite, so it is emptied before each test; otherwise
    // loggedText() could match a line left by an earlier one.
    void SetUp() override { DWTestLog::clearCaptured(); }
    void TearDown() override {
        // A test that closes a state itself must take it out of m_states first, or it would be
        // closed twice.
        for (State* s : m_states) m_scheduler.closeSource(s);
    }

    State* open(const std::string& name) {
        auto* s = static_cast<State*>(m_scheduler.openSource(name, false, 0));
        m_states.push_back(s);
        return s;
    }
    // The block the next request starts at, or -1 for none; checks it is one byte.
    static int64_t request(State* s) {
        CLIScheduler::ByteRange range;
        if (!s->getRangeRequest(range, false, 0)) return -1;
        EXPECT_EQ(1, range.length);
        EXPECT_EQ(0, range.offset % 1024);
        return range.offset / 1024;
    }
    static std::string show(const BlockRangeList& list) {
        std::string text;
        for (const BlockRange& r : list)
            text += "[" + std::to_string(r.offset) + "," + std::to_string(r.end()) + ")";
        return text;
    }
    // Every hash block whose first block arrived now has its hash, as the response brings it.
    void deliver(State* s, int32_t block) {
        s->onRecvBlock(block);
        // Any block inside a hash block maps to that hash block: 300 * 1024 / 262144 gives 1, just
        // as block 256 does.
        m_controller.hashless.erase(static_cast<int32_t>(block * 1024 / S_HASH_BLOCK));
    }

    DWManualClock m_clock;
    CLISchedulerControllerFake m_controller{S_HASH_BLOCK};
    CLIIntegrityScheduler m_scheduler{&m_controller, m_clock.clock()};
    std::vector<State*> m_states;
};

TEST_F(IntegritySchedulerTest, OneMebibyteWithoutHashesAsksEachHashBlockAndBlockZeroLast) {
    m_controller.hashless = {0, 1, 2, 3};
    m_scheduler.initialize(S_MIB, S_HASH_BLOCK, 0);
    // Hash block 0 lacks its hash too, yet the start moves on to block 256 and the pending list
    // leaves block 0 out until the rest is done.
    EXPECT_EQ(256, m_scheduler.getStartBlock());
    EXPECT_EQ("[256,257)[512,513)[768,769)", show(m_scheduler.getPendingBlockRangeList()));
    EXPECT_EQ(3, m_scheduler.getPendingCount());
    State* s = open("integrity");
    std::vector<int64_t> asked;
    // Six rounds exceed the four blocks expected, so a scheduler that kept handing out blocks
    // would show up in the asked list instead of looping forever.
    for (int i = 0; i < 6; ++i) {
        int64_t block = request(s);
        if (block < 0) break;
        // Until it arrives, the same block is asked again (and hash block 0 joins the list
        // once only, however often the source asks).
        EXPECT_EQ(block, request(s));
        EXPECT_EQ(block, request(s));
        asked.push_back(block);
        deliver(s, static_cast<int32_t>(block));
    }
    EXPECT_EQ((std::vector<int64_t>{256, 512, 768, 0}), asked);
    EXPECT_EQ(-1, request(s));
    EXPECT_TRUE(DWTestLog::loggedText("No more ranges -- Done."));
    EXPECT_TRUE(DWTestLog::loggedText("Block '512' downloaded by integrity source 'integrity'."));
    // 262144 + 786432 is 1048576, the whole file, although only four blocks were delivered; none
    // of them counts as unique data.
    EXPECT_EQ(S_HASH_BLOCK + 768 * 1024, m_scheduler.getProgress());
    EXPECT_EQ(0, m_scheduler.getUniqueRecv());
}

TEST_F(IntegritySchedulerTest, HashedAndUnverifiableHashBlocksAreSkipped) {
    // From start block 600 the requests step by a hash block's length, not to hash block
    // boundaries: 600, then 856, while 1112 lies past the file's 1024 blocks. One byte over 1 MiB
    // adds a fifth hash block, index 4, whose only block is 1024. An empty pending list still
    // yields a request when hash block 0 lacks its hash.
    struct {
        const char* name;
        int64_t fileSize;
        std::set<int32_t> hashless, unverifiable;
        int32_t startBlock;
        std::string pending;
        int64_t first;  // the first request
    } cases[] = {
        {"only the hash blocks without hash", S_MIB, {0, 2}, {}, 0, "[512,513)", 512},
        {"unverifiable counts as done", S_MIB, {0, 1, 2, 3}, {1, 3, 0}, 0, "[512,513)", 512},
        {"a later start block", S_MIB, {0, 1, 2, 3}, {}, 600, "[600,601)[856,857)", 600},
        {"one hash block: no reset, block 0 only", S_HASH_BLOCK, {0}, {}, 0, "", 0},
        {"one hash block with its hash: nothing", S_HASH_BLOCK, {}, {}, 0, "", -1},
        {"a short last hash block", S_MIB + 1, {0, 4}, {}, 0, "[1024,1025)", 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLISchedulerControllerFake controller(S_HASH_BLOCK);
        controller.hashless = c.hashless;
        controller.unverifiable = c.unverifiable;
        CLIIntegrityScheduler scheduler(&controller, m_clock.clock());
        scheduler.initialize(c.fileSize, S_HASH_BLOCK, c.startBlock);
        EXPECT_EQ(c.pending, show(scheduler.getPendingBlockRangeList()));
        auto* s = scheduler.openSource("integrity", false, 0);
        CLIScheduler::ByteRange range;
        EXPECT_EQ(c.first >= 0, s->getRangeRequest(range, false, 0));
        if (c.first >= 0) {
            EXPECT_EQ(c.first * 1024, range.offset);
        }
        scheduler.closeSource(s);
    }
}

TEST_F(IntegritySchedulerTest, ClosingPutsUnfinishedBlocksBackInFront) {
    m_controller.hashless = {0, 1, 2, 3};
    m_scheduler.initialize(S_MIB, S_HASH_BLOCK, 0);
    State* first = open("first");
    EXPECT_EQ(256, request(first));
    EXPECT_EQ(256, request(first)) << "moves 512 into the list, still answers 256";
    EXPECT_EQ("[256,257)[512,513)", show(first->getRangeList()));
    EXPECT_EQ(2, first->getAssignedBlocks());
    // Emptied because this state is closed by hand below; the second one is recorded again for
    // TearDown().
    m_states.clear();
    m_scheduler.closeSource(first);
    EXPECT_TRUE(DWTestLog::loggedText("Closing source 'first', blocks left: 2"));
    EXPECT_EQ("[256,257)[512,513)[768,769)", show(m_scheduler.getPendingBlockRangeList()));
    State* second = open("second");
    EXPECT_EQ(256, request(second));
}

TEST_F(IntegritySchedulerTest, ResetRefillsEveryStateAndNeedsASize) {
    m_scheduler.reset(0, "");
    EXPECT_TRUE(DWTestLog::loggedText("Scheduler cannot be reset without a file size."));
    m_controller.hashless = {0, 1, 2, 3};
    State* s = open("integrity");
    m_scheduler.initialize(S_MIB, S_HASH_BLOCK, 0);
    EXPECT_EQ("[256,257)", show(s->getRangeList())) << "the reset gave the open state its first";
    deliver(s, 256);
    // Block 300 was never assigned to this state, even though it lies in the same hash block as
    // 256.
    deliver(s, 300);
    EXPECT_TRUE(DWTestLog::loggedText("Unexpected block '300' downloaded by source 'integrity'."));
    // Time moves on after the last delivery, so the receive time can equal now() only if the reset
    // renews it.
    m_clock.advance(5000000);
    m_scheduler.reset(512, "");
    EXPECT_EQ("[512,513)", show(s->getRangeList()));
    EXPECT_EQ(m_clock.now(), s->getLastRecvTime());
    EXPECT_EQ(2, m_scheduler.getPendingCount()) << "a reset counts 512 and 768 again";
}

// The hash block size comes from the origin; one below a block must not divide by zero.
TEST_F(IntegritySchedulerTest, UnusableHashBlockSizeIsRefused) {
    // In integer division 1000 / 1024 is 0, the zero divisor case; 1500 exceeds one block but is
    // not a whole number of them.
    for (int64_t size : {int64_t(0), int64_t(1000), int64_t(1500)}) {
        SCOPED_TRACE(size);
        CLIIntegrityScheduler scheduler(&m_controller, m_clock.clock());
        scheduler.initialize(S_MIB, size, 0);
        EXPECT_TRUE(scheduler.getPendingBlockRangeList().empty());
    }
}

TEST_F(IntegritySchedulerTest, AskingForARangeListAborts) {
    State* s = open("integrity");
    BlockRangeList list;
    // EXPECT_DEATH runs its statement in a child process and matches the pattern against that
    // process's stderr, so the log has to be sent there inside the statement.
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr();
            s->getRangeRequest(list);
        },
        "0 == \"We shouldn't be using driftwing sources when using the integrity scheduler\"");
}

}  // namespace
