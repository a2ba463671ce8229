#include "CLIContigutronTestFixture.h"

class CLIContigutronTestPeer {
public:
    static std::string unassignedRangeStats(const CLIContigutron& s) {
        return s._unassignedRangeStats();
    }
};

namespace {

const char S_HTTP_ONLY[] = "First 64 blocks need to come from HTTP sources;  adjusting block range";

// Hash block 0 (10 blocks) is in, so [10,100) is unassigned; the first 64 blocks are HTTP's.
TEST_F(ContigutronTest, LeadingBlocksStayWithHttp) {
    ContigutronOptions o;
    o.fileSize = 100 * 1024;
    o.hashBlockSize = 10 * 1024;
    o.httpOnlyBlocks = 64;
    o.downloadedHashBlocks = {0};
    CLIContigutron& s = make(o);
    DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,INFO");
    State* peer = open("peer", true, 1 << 20);
    EXPECT_EQ("[64,100)", request(peer));
    EXPECT_EQ("[10,64)", show(s.getUnassignedBlockRangeList())) << "nothing before 64 is lost";
    auto lines = DWTestLog::capturedWith(S_HTTP_ONLY);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(std::string(S_HTTP_ONLY) + ", offset='64 length='36'", DWTestLog::bare(lines[0]));
    State* late = open("late-peer", true, 1 << 20);
    EXPECT_EQ("none", request(late)) << "offered [10,64), left with nothing";
    State* http = open("http", false, 1 << 20);
    EXPECT_EQ("[10,64)", request(http));
}

TEST_F(ContigutronTest, RestreamingGivesHttpTheBufferOnly) {
    ContigutronOptions o;
    o.httpOnlyBlocks = 8;
    o.restreaming = true;
    CLIContigutron& s = make(o);
    DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,INFO");
    State* http = open("http", false, 8192);
    EXPECT_EQ("[0,8)", request(http));
    EXPECT_EQ("[0,8)", show(http->getRangeList()));
    EXPECT_EQ("[8,64)", show(s.getUnassignedBlockRangeList()));
    EXPECT_EQ(1u,
              DWTestLog::capturedWith("Only giving 'http' 8 blocks to satisify the memory buffer.")
                  .size());
    s.setRestreaming(false);
    State* second = open("http-2", false, 8192);
    EXPECT_EQ("[8,24)", request(second));
}

// 64 blocks in hash blocks of 4; each source asks for 16 blocks first.
TEST_F(ContigutronTest, HashBlocksTheSourceCannotUseEndTheRange) {
    struct {
        const char* name;
        bool isPeer;
        std::vector<uint8_t> has;
        std::set<int32_t> unverifiable, hashless;
        std::string ranges;
    } cases[] = {
        {"peer lacks hash block 2", true, {0xDF, 0xFF}, {}, {}, "[0,8)"},
        {"peer lacks the first hash block", true, {0x7F, 0xFF}, {}, {}, ""},
        {"HTTP ends at the end of an unverifiable first hash block", false, {}, {0}, {}, "[0,4)"},
        {"peer gets nothing from an unverifiable first hash block", true, {}, {0}, {}, ""},
        {"peer stops before an unverifiable hash block", true, {}, {1}, {}, "[0,4)"},
        {"HTTP stops before a hash block without hash", false, {}, {}, {2}, "[0,8)"},
        {"peer gets nothing from a first hash block without hash", true, {}, {}, {0}, ""},
        {"all good", true, {0xFF, 0xFF}, {}, {}, "[0,16)[16,32)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLIContigutron& s = make({});
        m_controller->unverifiable = c.unverifiable;
        m_controller->hashless = c.hashless;
        State* state = open("source", c.isPeer, 8192);
        if (!c.has.empty()) state->setHas(c.has.data(), static_cast<int32_t>(c.has.size()), 0);
        request(state);
        EXPECT_EQ(c.ranges, show(state->getRangeList()));
        int32_t unassigned = 0;
        for (const BlockRange& r : s.getUnassignedBlockRangeList()) unassigned += r.length;
        EXPECT_EQ(64 - state->getAssignedBlocks(), unassigned);
        TearDown();
    }
}

TEST_F(ContigutronTest, CutLogLineAndTheEndOfTheFile) {
    DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,INFO");
    ContigutronOptions o;
    o.fileSize = 10 * 1024;  // hash blocks [0,8) and [8,10)
    o.hashBlockSize = 8 * 1024;
    o.downloadedHashBlocks = {0};
    make(o);
    m_controller->unverifiable = {1};
    State* http = open("http", false, 8192);
    EXPECT_EQ("[8,10)", request(http));
    EXPECT_EQ("[8,10)", show(http->getRangeList())) << "not grown past the file";
    EXPECT_EQ(1u, DWTestLog::capturedWith("BlockRange spans undownloadable blocks, offset = '8' "
                                          "length = '2' adjusted length = '2'")
                      .size());
    EXPECT_EQ(1u, DWTestLog::capturedWith("Hashblock '1' is unverifiable.").size());
}

// Blocks 1-4 and 7 of 8 are on disk: [0,1) and [5,7) are left. The peer lacks hash block 0 and
// takes [5,7); an HTTP source under the strict minimum then takes [0,7) whole.
TEST_F(ContigutronTest, StrictMinimumSizeGrowsHttpRangesOverPeerWork) {
    ContigutronOptions o;
    o.fileSize = 8 * 1024;
    o.hashBlockSize = 1024;
    o.strictMinSize = true;
    o.blockMap = "\x79";
    CLIContigutron& s = make(o);
    ASSERT_EQ("[0,1)[5,7)", show(s.getUnassignedBlockRangeList()));
    State* peer = open("peer", true, 8192);
    const uint8_t has[] = {0x7F};
    peer->setHas(has, 1, 0);
    EXPECT_EQ("[5,7)", request(peer));
    DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,TRACE");
    State* http = open("http", false, 8192);
    EXPECT_EQ("[0,7)", request(http, 16384));
    EXPECT_EQ("", show(peer->getRangeList()));
    EXPECT_EQ(0, peer->getAssignedBlocks());
    EXPECT_EQ("[0,7)", show(s.getHttpPendingBlockRangeList()));
    EXPECT_EQ(1u, DWTestLog::capturedWith("Range is the potential EOF for source 'http' for range "
                                          "offset '0', new length '7', blocks trimmed '1'")
                      .size());
    EXPECT_EQ(1u, DWTestLog::capturedWith("Range length extended for source 'http' for range "
                                          "offset '0', old length '1', new length '7'")
                      .size());

    // The source leaves after three blocks; what it still had goes to the next HTTP source
    // rather than being dropped as "pending".
    for (int32_t b : {0, 1, 2}) http->onRecvBlock(b);
    close(http);
    EXPECT_EQ("", show(s.getHttpPendingBlockRangeList()));
    State* next = open("http-2", false, 8192);
    EXPECT_EQ("[3,7)", request(next, 16384));
    for (int32_t b : {3, 4, 5, 6}) next->onRecvBlock(b);
    EXPECT_EQ(8 * 1024, s.getProgress());

    // A cancelled request leaves the pending list too.
    CLIScheduler::ByteRange all{3 * 1024, 4 * 1024};
    next->cancelRange(all);
    EXPECT_EQ("", show(s.getHttpPendingBlockRangeList()));
}

// Hash blocks 1, 3, ... 15 are in: eight unassigned ranges of 4 blocks, all below 16 KiB.
TEST_F(ContigutronTest, SmallHttpRangesWarnOnce) {
    struct {
        int32_t limit;
        bool raise;
        bool peer;
        size_t warnings;
    } cases[] = {
        {6, false, false, 1}, {6, true, false, 1}, {0, false, false, 0}, {6, false, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + (c.raise ? " raise" : "") + (c.peer ? " peer" : ""));
        ContigutronOptions o;
        o.warnLimit = c.limit;
        o.raiseLogging = c.raise;
        o.downloadedHashBlocks = {1, 3, 5, 7, 9, 11, 13, 15};
        make(o);
        DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,WARN");
        State* http = open("http", c.peer, 8192);
        request(http, 16384);
        EXPECT_EQ(32, http->getAssignedBlocks());
        auto lines = DWTestLog::capturedWith("There have been ");
        ASSERT_EQ(c.warnings, lines.size());
        if (c.warnings) {
            EXPECT_EQ(
                "There have been 6 small (<16.00KB) block ranges scheduled to HTTP sources "
                "for 'http://****@origin.test/file.bin', progress: 0B, file size: 64.00KB, "
                "unassigned range stats: (count: 3 shortest: [40.00KB,4.00KB] longest: "
                "[40.00KB,4.00KB] mean: 4.00KB)",
                DWTestLog::bare(lines[0]));
            State* more = open("http-2", false, 8192);
            request(more, 16384);
            EXPECT_EQ(1u, DWTestLog::capturedWith("There have been ").size());
        }
        EXPECT_EQ(c.raise ? 1u : 0u,
                  DWTestLog::capturedWith("Bumping up logging to debug scheduler.").size());
        EXPECT_EQ(c.raise, DWLog::isEnabled(DWLogCh::CLI_SCHEDULER_CONTIGUTRON, DWLog::TRACE));
        EXPECT_EQ(c.raise, DWLog::s_channelConfig.getFilterString().find(
                               "CLI_DOWNLOAD_AND_SCHEDULERS") != std::string::npos)
            << DWLog::s_channelConfig.getFilterString();
        TearDown();
    }
}

TEST_F(ContigutronTest, UnassignedStatsOfAnEmptyList) {
    ContigutronOptions o;
    o.fileSize = 4096;
    o.downloadedHashBlocks = {0};
    CLIContigutron& s = make(o);
    EXPECT_EQ("(count: 0 shortest: [0B,0B] longest: [0B,0B] mean: 0B)",
              CLIContigutronTestPeer::unassignedRangeStats(s));
}

}  // namespace
