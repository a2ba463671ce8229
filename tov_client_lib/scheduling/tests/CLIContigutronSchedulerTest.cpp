#include "CLIContigutronScheduler.h"

#include "CLIContigutronTestFixture.h"

namespace {

// 16 blocks in hash blocks of 4. Map bit e is bit 7 - e % 8 of byte e / 8.
TEST_F(ContigutronTest, FirstResetReadsControllerAndBlockMap) {
    struct {
        const char* name;
        std::vector<int32_t> known;
        std::string map;
        int32_t startBlock;
        int64_t hashBlockSize;
        std::string downloaded, unassigned;
        std::vector<std::pair<int32_t, bool>> reports;
        int64_t unique;
    } cases[] = {
        {"a whole hash block, a partial one, and one the controller had",
         {1},
         "\x0F\xF4",
         0,
         4096,
         "[4,12)[13,14)",
         "[0,4)[12,13)[14,16)",
         {{2, true}},
         4096 + 4096 + 1024},
        {"a run before a hash block the controller had",
         {3},
         std::string("\xC0\x00", 2),
         0,
         4096,
         "[0,2)[12,16)",
         "[2,12)",
         {},
         4096 + 2048},
        {"the walk starts at the start block's hash block",
         {},
         "\xFF\xFF",
         9,
         4096,
         "[8,16)",
         "[0,8)",
         {{2, true}, {3, true}},
         8192},
        {"a run open where the map ends is dropped", {}, "\xFF", 0, 16384, "", "[0,16)", {}, 0},
        {"a run to the end of the last set byte ends at the clear byte after it",
         {},
         std::string("\x03\x00\x00", 3),
         0,
         16384,
         "[6,8)",
         "[0,6)[8,16)",
         {},
         2048},
        {"a map of clear bytes finds nothing",
         {1},
         std::string("\x00\x00", 2),
         0,
         4096,
         "[4,8)",
         "[0,4)[8,16)",
         {},
         4096},
        {"no map", {0}, "", 0, 4096, "[0,4)", "[4,16)", {}, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,WARN+");
        ContigutronOptions o;
        o.fileSize = 16 * 1024;
        o.hashBlockSize = c.hashBlockSize;
        o.downloadedHashBlocks = c.known;
        o.blockMap = c.map;
        o.startBlock = c.startBlock;
        CLIContigutron& s = make(o);
        EXPECT_EQ(c.downloaded, show(s.getDownloadedBlockRangeList()));
        EXPECT_EQ(c.unassigned, show(s.getUnassignedBlockRangeList()));
        EXPECT_EQ(c.reports, m_controller->reports);
        EXPECT_EQ(c.unique, s.getUniqueRecv());
        int32_t unassigned = 0;
        for (const BlockRange& r : s.getUnassignedBlockRangeList()) unassigned += r.length;
        EXPECT_EQ(unassigned, s.getRemainingBlocks());
        EXPECT_TRUE(DWTestLog::captured().empty()) << DWTestLog::capturedText();
    }
}

// A later reset rebuilds from the controller only; what it found stops counting as unique.
TEST_F(ContigutronTest, LaterResetForgetsTheMapAndReschedulesStates) {
    ContigutronOptions o;
    o.fileSize = 16 * 1024;
    o.downloadedHashBlocks = {1};
    o.blockMap = "\x0F\xF4";
    CLIContigutron& s = make(o);
    State* http = open("http-1", false, 100000);
    EXPECT_EQ("[0,4)", request(http));
    EXPECT_TRUE(http->onRecvBlock(0));
    EXPECT_EQ(9216 + 1024, s.getUniqueRecv());
    m_clock.advance(1000000);
    s.reset(0, "\xFF\xFF");
    EXPECT_EQ(1, s.getResetCount());
    EXPECT_EQ("[4,12)", show(s.getDownloadedBlockRangeList()));
    EXPECT_EQ(m_clock.now(), http->getLastRecvTime());
    EXPECT_EQ("[0,4)[12,16)", show(http->getRangeList())) << "rescheduled at once";
    EXPECT_EQ(8, http->getAssignedBlocks());
    EXPECT_TRUE(http->onRecvBlock(13));
    EXPECT_EQ(9216 + 1024, s.getUniqueRecv()) << "unique bytes stop growing after a second reset";
}

// 10 MiB left, the swarm at 1 MiB/s, the source at 256 KiB/s: t is clamped to 4 s.
TEST_F(ContigutronTest, ReschedulingShareAndWindow) {
    struct {
        const char* name;
        int64_t fileSize;
        int32_t speedA, speedB, minBytes;
        std::string should, ranges;
    } cases[] = {
        {"t clamped to 4 s", 10 << 20, 256 << 10, 768 << 10, 0, "1024", "[0,512)[512,1024)"},
        {"t raised to 0.5 s", 100 << 10, 256 << 10, 768 << 10, 0, "128", "[0,100)"},
        {"no minimum", 100 << 10, 10240, 204800, 0, "5", "[0,5)"},
        {"minBytes rounds should up to whole minimum ranges", 100 << 10, 10240, 204800, 16384, "16",
         "[0,16)"},
        {"a minimum below one block is none", 100 << 10, 10240, 204800, 1000, "5", "[0,5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContigutronOptions o;
        o.fileSize = c.fileSize;
        o.hashBlockSize = 256 << 10;
        CLIContigutron& s = make(o);
        State* a = open("a", true, c.speedA);
        open("b", true, c.speedB);
        s.updateTotalSpeed();
        EXPECT_EQ(c.speedA + c.speedB, s.getTotalSpeed());
        DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,TRACE");
        request(a, c.minBytes);
        EXPECT_EQ(1u, DWTestLog::capturedWith("Source 'a' has '0' blocks assigned, should have '" +
                                              c.should + "' with speed '")
                          .size());
        EXPECT_EQ(c.ranges, show(a->getRangeList()));
        TearDown();
    }
}

TEST_F(ContigutronTest, SchedulingSpeedHasAFloor) {
    CLIContigutron& s = make({});
    State* a = open("a", false, 0);
    EXPECT_EQ(8192, s.getSpeed(a, true)) << "opened at 8192 at least; a first sample keeps it";
    m_clock.advance(3000000);
    EXPECT_EQ(2048, s.getSpeed(a, true)) << "nothing received in 3 s";
    EXPECT_EQ(0, a->getSpeedMeter().getRate());
}

TEST_F(ContigutronTest, PeersFromTheRearHttpFromTheFront) {
    ContigutronOptions o;
    o.peerFromRear = true;
    o.fileSize = 128 * 1024;
    CLIContigutron& s = make(o);
    State* peer = open("peer", true, 8192);
    State* http = open("http", false, 8192);
    // Each should 32 blocks in ranges of at most 16.
    EXPECT_EQ("[112,128)", request(peer));
    EXPECT_EQ("[112,128)[96,112)", show(peer->getRangeList()));
    EXPECT_EQ("[0,16)", request(http));
    EXPECT_EQ("[32,96)", show(s.getUnassignedBlockRangeList()));
    // Closing gives the work back where it came from, in its order.
    close(peer);
    close(http);
    EXPECT_EQ("[0,16)[16,32)[32,96)[112,128)[96,112)", show(s.getUnassignedBlockRangeList()));
}

TEST_F(ContigutronTest, ReceiveAccounting) {
    ContigutronOptions o;
    o.fileSize = 10000;  // blocks 0-9, the last one 784 bytes; hash blocks of 4
    CLIContigutron& s = make(o);
    State* http = open("http", false, 1 << 20);
    DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,INFO");
    EXPECT_EQ("[0,10)", request(http));
    for (int32_t b : {1, 2, 3, 0}) EXPECT_TRUE(http->onRecvBlock(b));
    EXPECT_EQ((std::vector<std::pair<int32_t, bool>>{{0, false}}), m_controller->reports);
    EXPECT_FALSE(http->onRecvBlock(2)) << "a duplicate";
    EXPECT_EQ(1u,
              DWTestLog::capturedWith("Unexpected block '2' downloaded by source 'http'.").size());
    EXPECT_EQ(5 * 1024, s.getTotalFileBytesRecv());
    EXPECT_EQ(4 * 1024, s.getUniqueRecv());
    EXPECT_EQ(4096, s.getProgress());
    EXPECT_EQ(6, http->getAssignedBlocks());
    for (int32_t b : {9, 8, 7, 6, 5, 4}) EXPECT_TRUE(http->onRecvBlock(b));
    EXPECT_EQ(10000, s.getProgress());
    EXPECT_EQ(10000, s.getUniqueRecv());
    EXPECT_EQ(0, s.getRemainingBlocks());
    EXPECT_EQ(9, m_controller->contiguous.back());
    EXPECT_EQ((std::vector<std::pair<int32_t, bool>>{{0, false}, {2, false}, {1, false}}),
              m_controller->reports);
    EXPECT_EQ(10000 + 1024, http->getFileBytesRecv());
    EXPECT_EQ("none", request(http));
    EXPECT_EQ(0, http->getAssignedBlocks());
}

TEST_F(ContigutronTest, EachRangeIsHandedOutOnceUntilCancelled) {
    ContigutronOptions o;
    o.fileSize = 32 * 1024 - 100;
    CLIContigutron& s = make(o);
    State* peer = open("peer", true, 8192);
    ASSERT_EQ("[0,16)", request(peer));
    ASSERT_EQ("[16,32)", request(peer));
    CLIScheduler::ByteRange last;
    EXPECT_FALSE(peer->getRangeRequest(last, true, 0));
    EXPECT_EQ(-1, last.offset);
    EXPECT_EQ(0, last.length);
    DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,WARN");
    peer->cancelRange({16 * 1024, 16 * 1024 - 100});
    EXPECT_TRUE(DWTestLog::captured().empty());
    ASSERT_TRUE(peer->getRangeRequest(last, true, 0));
    EXPECT_EQ(16 * 1024, last.offset);
    EXPECT_EQ(16 * 1024 - 100, last.length) << "capped at the end of the file";
    EXPECT_EQ("[0,32)", show(peer->getCancelableBlockRangeList()));
    // Cancelling what was never requested is a failed check, and changes nothing.
    peer->cancelRange({40 * 1024, 1024});
    EXPECT_EQ(1u, DWTestLog::capturedWith("Expected condition false. (BlockRange::remove( "
                                          "m_cancelableBlockRangeList, offset, length ) == length)")
                      .size());
    EXPECT_EQ(1000000, peer->getRequestLimit());
    (void)s;
}

// The UDP source's form: every range at once, nothing tracked as requested.
TEST_F(ContigutronTest, RangeListFormCopiesTheWholeList) {
    make({});
    State* udp = open("udp", true, 8192);
    BlockRangeList list{{99, 1}};
    EXPECT_TRUE(udp->getRangeRequest(list));
    EXPECT_EQ("[0,16)[16,32)", show(list));
    EXPECT_TRUE(udp->getRangeRequest(list));
    EXPECT_EQ("[0,16)[16,32)", show(list)) << "topped up already";
    EXPECT_TRUE(udp->getCancelableBlockRangeList().empty());
    for (int32_t b = 0; b < 32; ++b) udp->onRecvBlock(b);
    EXPECT_TRUE(udp->getRangeRequest(list));
    EXPECT_EQ("[32,48)[48,64)", show(list));
}

// A source asking ahead of its schedule takes only unassigned blocks; the endgame, taking from
// the other sources, waits for its regular request.
TEST_F(ContigutronTest, AskingAheadTakesNoOtherSourcesWork) {
    CLIContigutron& s = make({});
    State* early = open("early", true, 8192);
    State* other = open("other", true, 8192);
    BlockRangeList list;
    EXPECT_TRUE(early->getUnassignedRangeRequest(list));
    EXPECT_EQ("[0,16)[16,32)", show(list));
    EXPECT_TRUE(other->getRangeRequest(list));
    EXPECT_EQ("[32,48)[48,64)", show(list));
    ASSERT_TRUE(s.getUnassignedBlockRangeList().empty());
    for (int32_t b = 0; b < 32; ++b) early->onRecvBlock(b);
    EXPECT_FALSE(early->getUnassignedRangeRequest(list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ("[32,48)[48,64)", show(other->getRangeList()));
    EXPECT_TRUE(early->getRangeRequest(list));
    EXPECT_FALSE(list.empty());
    EXPECT_NE("[32,48)[48,64)", show(other->getRangeList())) << "the endgame took from it";
}

// 64 blocks in 16 hash blocks; the peer holds [0,32) in two ranges.
TEST_F(ContigutronTest, HasMessagesTakeBackWhatThePeerLacks) {
    CLIContigutron& s = make({});
    State* peer = open("peer", true, 8192);
    request(peer);
    ASSERT_EQ("[0,16)[16,32)", show(peer->getRangeList()));
    DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,INFO+");
    const uint8_t has[] = {0xFF, 0xFE, 0xFF, 0xFF};  // hash block 15 missing; extra bytes dropped
    peer->setHas(has, 4, 0);
    EXPECT_EQ(2u, peer->getHasBitmap().size());
    EXPECT_EQ("[0,16)[16,32)", show(peer->getRangeList()));
    const uint8_t lacks[] = {0xF7};  // hash block 4 (blocks 16-19) missing
    peer->setHas(lacks, 1, 0);
    EXPECT_EQ("[0,16)", show(peer->getRangeList()));
    EXPECT_EQ(16, peer->getAssignedBlocks());
    EXPECT_EQ("[16,32)[32,64)", show(s.getUnassignedBlockRangeList()));
    EXPECT_EQ(1u,
              DWTestLog::capturedWith("Cancelling request with blockOffset '16' as received HAS "
                                      "and peer doesn't have region.")
                  .size());
    // Byte 1 of the bitmap starts at block 32 (8 hash blocks of 4).
    const uint8_t second[] = {0x00};
    peer->setHas(second, 1, 32);
    EXPECT_EQ((std::vector<uint8_t>{0xF7, 0x00}), peer->getHasBitmap());
}

// A peer whose holdings are unknown holds nothing until its first HAS, which then decides
// (even one of no byte: still nothing); a state never marked keeps "empty is every block".
TEST_F(ContigutronTest, UnknownHoldingsScheduleNothingUntilTheHas) {
    make({});
    State* peer = open("peer", true, 8192);
    peer->setHoldingsUnknown();
    BlockRangeList list;
    EXPECT_FALSE(peer->getRangeRequest(list));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(peer->holdsWholeFile());
    peer->setHas(nullptr, 0, 0);
    EXPECT_TRUE(peer->areHoldingsKnown());
    EXPECT_FALSE(peer->getRangeRequest(list));
    const uint8_t has[] = {0xF0, 0x00};  // hash blocks 0-3: blocks 0-15
    peer->setHas(has, 2, 0);
    EXPECT_TRUE(peer->getRangeRequest(list));
    EXPECT_EQ("[0,16)", show(list));
    EXPECT_FALSE(peer->holdsWholeFile());
    const uint8_t all[] = {0xFF, 0xFF};
    peer->setHas(all, 2, 0);
    EXPECT_TRUE(peer->holdsWholeFile());
    State* seeder = open("seeder", true, 8192);
    EXPECT_TRUE(seeder->holdsWholeFile());
    EXPECT_TRUE(seeder->getRangeRequest(list));
    EXPECT_FALSE(list.empty());
}

// The first block comes from the peer: one outside the file must not move the copy.
TEST_F(ContigutronTest, HasOutsideTheFileIsRefused) {
    make({});
    State* peer = open("peer", true, 8192);
    const uint8_t has[] = {0xFF, 0xFF};
    for (int32_t first : {-1, -64, 64, INT32_MAX}) {
        SCOPED_TRACE(first);
        DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,WARN");
        peer->setHas(has, 2, first);
        EXPECT_TRUE(peer->getHasBitmap().empty());
        EXPECT_EQ(1u, DWTestLog::capturedWith("Ignoring HAS from source 'peer' with first block '" +
                                              std::to_string(first) + "'")
                          .size());
    }
    peer->setHas(has, 2, 63);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0xFF}), peer->getHasBitmap()) << "only up to 16 bits";
}

TEST_F(ContigutronTest, UrlCredentialsStayOutOfTheLog) {
    DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,*");
    make({});
    State* http = open("http", false, 8192);
    request(http);
    EXPECT_FALSE(DWTestLog::capturedWith("origin.test/file.bin").empty());
    EXPECT_TRUE(DWTestLog::capturedWith("secret").empty());
}

}  // namespace

namespace {

// Keeps the order of the reports: "C<last contiguous block>" and "H<hash block>".
class OrderedController : public CLISchedulerControllerFake {
public:
    using CLISchedulerControllerFake::CLISchedulerControllerFake;
    void onContiguousBlockDownloaded(int32_t lastBlock) override {
        CLISchedulerControllerFake::onContiguousBlockDownloaded(lastBlock);
        events.push_back("C" + std::to_string(lastBlock));
    }
    void onHashBlockDownloaded(int32_t hashBlock, bool fromBlockMap) override {
        CLISchedulerControllerFake::onHashBlockDownloaded(hashBlock, fromBlockMap);
        events.push_back("H" + std::to_string(hashBlock));
    }
    // What a controller that collects contiguous reports while a write's blocks are counted
    // (as the file does) sees: of each run of them, the last.
    std::string collected() const {
        std::string text;
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i][0] != 'C' || i + 1 == events.size() || events[i + 1][0] != 'C')
                text += events[i] + " ";
        return text;
    }
    std::vector<std::string> events;
};

// One contigutron with an "http" and a "peer" source, each having asked once (no endgame).
struct Twin {
    explicit Twin(const ContigutronOptions& o)
        : controller(o.hashBlockSize),
          scheduler(&controller, o.fileSize, o.hashBlockSize, 0, false, false, "", 0, false, false,
                    6, false, "http://origin.test/file.bin", clock.clock()) {
        for (bool peer : {false, true}) {
            auto* s = static_cast<CLIContigutron::ContigutronSourceState*>(
                scheduler.openSource(peer ? "peer" : "http", peer, 10240));
            CLIScheduler::ByteRange range;
            s->getRangeRequest(range, false, 0);
            states.push_back(s);
        }
    }
    ~Twin() {
        for (auto* s : states) scheduler.closeSource(s);
    }
    std::string snapshot() {
        auto show = [](const BlockRangeList& list) {
            std::string text;
            for (const BlockRange& r : list)
                text += "[" + std::to_string(r.offset) + "," + std::to_string(r.end()) + ")";
            return text;
        };
        std::string text;
        for (auto* s : states)
            text += s->getName() + ": " + show(s->getRangeList()) + " requested " +
                    show(s->getCancelableBlockRangeList()) + " assigned " +
                    std::to_string(s->getAssignedBlocks()) + " bytes " +
                    std::to_string(s->getFileBytesRecv()) + "\n";
        return text + "downloaded " + show(scheduler.getDownloadedBlockRangeList()) +
               " unassigned " + show(scheduler.getUnassignedBlockRangeList()) + " remaining " +
               std::to_string(scheduler.getRemainingBlocks()) + " unique " +
               std::to_string(scheduler.getUniqueRecv()) + " total " +
               std::to_string(scheduler.getTotalFileBytesRecv()) + " progress " +
               std::to_string(scheduler.getProgress()) + "\nreports " + controller.collected();
    }

    DWManualClock clock;
    OrderedController controller;
    CLIContigutron scheduler;
    std::vector<CLIContigutron::ContigutronSourceState*> states;
};

std::vector<std::string> bareLines() {
    std::vector<std::string> lines;
    for (const auto& line : DWTestLog::taken()) lines.push_back(DWTestLog::bare(line));
    return lines;
}

// The range form of receiving must leave everything as the blocks received one by one do: the
// same blocks new, counts, lists, log lines and (as the file collects them) reports, with trace
// lines (per block) and without (the range operations).
TEST(ContigutronRangeTest, RangeFormEqualsBlockByBlock) {
    // 41 blocks, the last 300 bytes, in hash blocks of 4 unless told. "http" holds [0,20) and
    // [20,40), "peer" [40,41).
    struct Delivery {
        int source;  // 0 http, 1 peer
        int32_t from, to;
    };
    struct {
        const char* name;
        std::vector<Delivery> before;  // block by block in both
        Delivery range;
        int64_t hashBlockSize;
    } cases[] = {
        {"inside an assigned range, on hash block bounds", {}, {0, 4, 12}, 4096},
        {"across hash blocks, off their bounds", {}, {0, 2, 11}, 4096},
        {"over blocks already received", {{0, 5, 7}, {0, 9, 10}}, {0, 3, 13}, 4096},
        {"from block 0: progress and hash blocks", {{0, 1, 4}}, {0, 0, 9}, 4096},
        {"the rest of a hash block after its report", {{1, 7, 8}}, {0, 4, 12}, 4096},
        {"the last, partial block", {}, {1, 36, 41}, 4096},
        {"not assigned to the source", {}, {1, 10, 14}, 4096},
        {"known blocks only", {{0, 8, 16}}, {0, 8, 16}, 4096},
        {"the whole file from one source", {{1, 40, 41}}, {0, 0, 41}, 16384},
        {"hash blocks of one block", {{0, 3, 4}}, {0, 1, 9}, 1024},
        {"partly outside the file", {}, {0, 38, 44}, 4096},
        {"hash blocks that are no whole number of blocks", {}, {0, 1, 9}, 1536},
    };
    for (const char* filter : {"*,INFO+", "*,TRACE+"})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + filter);
            ContigutronOptions o;
            o.fileSize = 40 * 1024 + 300;
            o.hashBlockSize = c.hashBlockSize;
            DWTestLog::captureAll(filter);
            Twin blocks(o), range(o);
            for (Twin* t : {&blocks, &range})
                for (const Delivery& d : c.before)
                    for (int32_t b = d.from; b < d.to; ++b) t->states[d.source]->onRecvBlock(b);
            blocks.clock.advance(1000000);
            range.clock.advance(1000000);
            DWTestLog::taken();

            std::vector<BlockRange> expected;
            for (int32_t b = c.range.from; b < c.range.to; ++b) {
                if (!blocks.states[c.range.source]->onRecvBlock(b)) continue;
                if (!expected.empty() && expected.back().end() == b)
                    ++expected.back().length;
                else
                    expected.emplace_back(b, 1);
            }
            const std::vector<std::string> expectedLines = bareLines();
            std::vector<BlockRange> runs{{99, 1}};
            int32_t fresh = 0;
            for (const BlockRange& r : expected) fresh += r.length;
            auto* state = range.states[c.range.source];
            EXPECT_EQ(fresh, state->onRecvBlocks(c.range.from, c.range.to - c.range.from, runs));
            EXPECT_EQ(expectedLines, bareLines());
            EXPECT_EQ(expected, runs);
            EXPECT_EQ(blocks.snapshot(), range.snapshot());
            if (&c == &cases[0]) {
                EXPECT_EQ("http: [0,4)[12,20)[20,40) requested [0,4)[12,20) assigned 32",
                          range.snapshot().substr(0, 60))
                    << "the setup the cases are written for";
            }
            // The meter had one sample: the range's, with all of its bytes.
            EXPECT_EQ(state->getFileBytesRecv(), state->getSpeedMeter().getLastByteTotal());
            EXPECT_EQ(range.clock.now(), state->getLastRecvTime());
        }
    DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
}

}  // namespace
