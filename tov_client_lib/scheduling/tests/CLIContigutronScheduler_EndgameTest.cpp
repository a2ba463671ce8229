#include <functional>
#include <map>

#include "CLIContigutronTestFixture.h"
#include "DWHttpRequest.h"

// Puts work straight into states' lists, empties the unassigned list and calls the endgame
// variants with a chosen need, so that each rule shows without a speed set-up.
class CLIContigutronTestPeer {
public:
    static void give(CLIContigutron& s, CLIContigutron::ContigutronSourceState* state,
                     const BlockRange& range) {
        s._addBlockRangeToSource(0, state, range, false);
        s._unassignedBlockRangeList.clear();
    }
    static void pend(CLIContigutron& s, const BlockRange& range) {
        s.m_httpPendingBlockRangeList.push_back(range);
    }
    static void v1(CLIContigutron& s, CLIContigutron::ContigutronSourceState* thief, int32_t should,
                   int32_t minBytes = 0) {
        s._endgameV1(thief, should, minBytes);
    }
    static void v2(CLIContigutron& s, CLIContigutron::ContigutronSourceState* thief,
                   int32_t should) {
        s._endgameV2(thief, should, 0);
    }
    static void v3(CLIContigutron& s, CLIContigutron::ContigutronSourceState* thief, int32_t should,
                   int32_t minBytes) {
        s._endgameV3(thief, should, minBytes);
    }
};

namespace {

using Peer = CLIContigutronTestPeer;

// Victims hold the given blocks each; the thief starts empty.
TEST_F(ContigutronTest, EndgameV1SharesTheNeedAmongTheOthers) {
    struct {
        const char* name;
        int victims;
        int32_t held;
        int32_t should;
        std::multiset<int32_t> victimsLeft;
        int32_t stolen;
    } cases[] = {
        {"three states, need 10: a quota of 5 each", 2, 20, 10, {15, 15}, 10},
        {"two states: the one victim gives the whole need", 1, 20, 10, {10}, 10},
        {"need 1 with five states: one block from the next state", 4, 20, 1, {19, 20, 20, 20}, 1},
        {"short victims give what they hold and their ranges go", 2, 3, 10, {0, 0}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContigutronOptions o;
        o.fileSize = 128 * 1024;
        CLIContigutron& s = make(o);
        std::vector<State*> victims;
        for (int i = 0; i < c.victims; ++i) {
            victims.push_back(open("victim-" + std::to_string(i), true, 8192));
            Peer::give(s, victims.back(), BlockRange(i * c.held, c.held));
        }
        State* thief = open("thief", true, 8192);
        Peer::v1(s, thief, c.should);
        std::multiset<int32_t> left;
        int32_t rangesHeld = 0;
        for (State* v : victims) {
            left.insert(v->getAssignedBlocks());
            rangesHeld += static_cast<int32_t>(v->getRangeList().size());
            // What stays is the front of the victim's range.
            if (!v->getRangeList().empty()) {
                EXPECT_EQ(v->getRangeList().front().offset % c.held, 0);
            }
        }
        EXPECT_EQ(c.victimsLeft, left);
        EXPECT_EQ(c.stolen, thief->getAssignedBlocks());
        if (c.held == 3) {
            EXPECT_EQ(0, rangesHeld);
        }
        int32_t listed = 0;
        for (const BlockRange& r : thief->getRangeList()) listed += r.length;
        EXPECT_EQ(c.stolen, listed);
        while (!m_states.empty()) close(m_states.back());
    }
}

TEST_F(ContigutronTest, EndgameV1LeavesHttpWorkToHttp) {
    struct {
        const char* name;
        bool thiefIsPeer, victimIsPeer, strict;
        int32_t stolen;
    } cases[] = {
        {"HTTP thief, HTTP victim", false, false, false, 0},
        {"HTTP thief, peer victim", false, true, false, 8},
        {"peer thief, HTTP victim", true, false, false, 8},
        {"peer thief, HTTP victim, strict minimum size", true, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContigutronOptions o;
        o.strictMinSize = c.strict;
        CLIContigutron& s = make(o);
        State* victim = open("victim", c.victimIsPeer, 8192);
        Peer::give(s, victim, BlockRange(0, 16));
        State* thief = open("thief", c.thiefIsPeer, 8192);
        Peer::v1(s, thief, 8);
        EXPECT_EQ(c.stolen, thief->getAssignedBlocks());
        EXPECT_EQ(16 - c.stolen, victim->getAssignedBlocks());
        while (!m_states.empty()) close(m_states.back());
    }
}

// Under the strict minimum size a tail already pending from HTTP leaves the victim without
// counting against the quota; the next part of the range is granted instead.
TEST_F(ContigutronTest, EndgameV1DropsHttpPendingTailsUnderStrictMinSize) {
    ContigutronOptions o;
    o.strictMinSize = true;
    CLIContigutron& s = make(o);
    DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,TRACE+");
    State* victim = open("victim", true, 8192);
    Peer::give(s, victim, BlockRange(0, 20));
    Peer::pend(s, BlockRange(10, 10));
    State* thief = open("thief", true, 8192);
    Peer::v1(s, thief, 10);
    EXPECT_EQ("[0,10)", show(thief->getRangeList()));
    EXPECT_EQ("", show(victim->getRangeList()));
    EXPECT_EQ(0, victim->getAssignedBlocks());
    auto lines = DWTestLog::capturedWith("stolen from");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(
        "Added range offset='0(0B)', length='10(10.00KB)' to range list for source "
        "'thief' stolen from 'victim' for '" +
            DWHttpRequest::maskUrlForLog("http://user:secret@origin.test/file.bin") + "'",
        DWTestLog::bare(lines[0]));
}

// A peer thief offered [8,16) of an HTTP victim may not take hash block 3 ([12,16), no hash
// yet), so it gets [8,12) and the victim keeps [12,16): no block falls out of every list.
TEST_F(ContigutronTest, EndgameV1RulesShortenTheGrantWithoutLosingBlocks) {
    CLIContigutron& s = make({});
    m_controller->hashless = {3};
    State* victim = open("http", false, 8192);
    Peer::give(s, victim, BlockRange(0, 16));
    State* thief = open("peer", true, 8192);
    Peer::v1(s, thief, 8);
    EXPECT_EQ("[8,12)", show(thief->getRangeList()));
    EXPECT_EQ("[0,8)[12,16)", show(victim->getRangeList()));
    EXPECT_EQ(12, victim->getAssignedBlocks());
}

TEST_F(ContigutronTest, EndgameV2TakesOnlyFromSlowerSources) {
    struct {
        const char* name;
        int thief;  // index into the speeds
        int32_t should;
        std::vector<int32_t> left;  // blocks each state holds afterwards
        std::vector<int32_t> speeds = {10000, 20000, 30000};
    } cases[] = {
        {"the slowest takes nothing", 0, 30, {20, 20, 20}},
        {"the fastest takes its need from the slowest", 2, 30, {10, 20, 30}},
        {"a large need moves on to the next slowest", 2, 50, {0, 10, 50}},
        {"never from a faster source", 1, 60, {0, 40, 20}},
        {"never from a source as fast as the thief", 2, 60, {0, 20, 40}, {10000, 30000, 30000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContigutronOptions o;
        CLIContigutron& s = make(o);
        std::vector<State*> states;
        for (int i = 0; i < 3; ++i) {
            states.push_back(open("s" + std::to_string(i), true, c.speeds[i]));
            Peer::give(s, states.back(), BlockRange(i * 20, 20));
        }
        Peer::v2(s, states[c.thief], c.should);
        std::vector<int32_t> left;
        for (State* st : states) left.push_back(st->getAssignedBlocks());
        EXPECT_EQ(c.left, left);
        while (!m_states.empty()) close(m_states.back());
    }
}

// Peers hold [0,8), [16,24) and (a second copy, partly in) [20,24); [0,8) is pending from
// another HTTP source and [16,20) is downloaded.
TEST_F(ContigutronTest, EndgameV3DuplicatesTheLowestPeerWorkNotYetCovered) {
    ContigutronOptions o;
    o.strictMinSize = true;
    CLIContigutron& s = make(o);
    State* p1 = open("p1", true, 8192);
    State* p2 = open("p2", true, 8192);
    State* p3 = open("p3", true, 8192);
    Peer::give(s, p1, BlockRange(0, 8));
    Peer::give(s, p2, BlockRange(16, 8));
    Peer::give(s, p3, BlockRange(16, 8));
    for (int32_t b = 16; b < 20; ++b) p3->onRecvBlock(b);
    Peer::pend(s, BlockRange(0, 8));
    State* http = open("http", false, 8192);
    Peer::v3(s, http, 4, 4096);
    EXPECT_EQ("[20,24)", show(http->getRangeList()));
    EXPECT_EQ("[0,8)", show(p1->getRangeList())) << "peers keep their copies";
    EXPECT_EQ("[16,24)", show(p2->getRangeList()));
    EXPECT_EQ("", show(p3->getRangeList())) << "wholly inside the grant: now HTTP's";
}

// A candidate wholly pending from HTTP is skipped, not the rest of the peer's range; one that
// only starts in pending work is granted whole.
TEST_F(ContigutronTest, EndgameV3MovesPastPendingWorkWithinARange) {
    struct {
        const char* name;
        int32_t should;
        const char* granted;
    } cases[] = {
        {"the pending start is skipped, the rest granted", 2, "[2,6)"},
        {"a candidate partly pending is granted", 8, "[0,8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContigutronOptions o;
        o.strictMinSize = true;
        CLIContigutron& s = make(o);
        State* peer = open("peer", true, 8192);
        Peer::give(s, peer, BlockRange(0, 8));
        Peer::pend(s, BlockRange(0, 2));
        State* http = open("http", false, 8192);
        Peer::v3(s, http, c.should, 4096);
        EXPECT_EQ(c.granted, show(http->getRangeList()));
        while (!m_states.empty()) close(m_states.back());
    }
}

// Through the request path: nothing unassigned, so the endgame variant the file asks for runs.
TEST_F(ContigutronTest, EndgameRunsWhenNothingIsUnassigned) {
    {
        CLIContigutron& s = make({});
        State* holder = open("holder", true, 8192);
        Peer::give(s, holder, BlockRange(0, 64));
        State* thief = open("thief", true, 8192);
        EXPECT_EQ("none", request(thief, 0, false)) << "no endgame when the caller forbids it";
        EXPECT_EQ("[32,64)", request(thief)) << "a share of 32 blocks from the only other state";
        while (!m_states.empty()) close(m_states.back());
    }
    ContigutronOptions o;
    o.strictMinSize = true;
    CLIContigutron& s = make(o);
    State* peer = open("peer", true, 8192);
    Peer::give(s, peer, BlockRange(0, 64));
    State* http = open("http", false, 8192);
    EXPECT_EQ("[0,32)", request(http, 4096));
    EXPECT_EQ(1u, http->getRangeList().size()) << "one range per call";
    EXPECT_EQ("[0,64)", show(peer->getRangeList()));
}

// A peer that took all it could waits idle until something updates it; the file is told each
// time a request may find work that was not there before, and only then. 64 blocks in hash
// blocks of 4; a state at 8 KiB/s takes 32.
TEST_F(ContigutronTest, TheFileIsToldWhenAWaitingSourceMayFindWork) {
    const uint8_t lacksFifth[] = {0xF7, 0xFF};  // blocks 16-19
    struct {
        const char* name;
        const char* first;  // "http" or "peer"; a peer that asked first holds [0,32)
        bool asksFirst;
        const char* second;  // "": none, else "http" or "peer"
        std::function<void(State* first, State* second)> act;
        bool told;
    } cases[] = {
        {"a grant to an HTTP source beside a peer", "peer", true, "http",
         [](State*, State* http) { request(http); }, true},
        {"a grant to the only source", "http", false, "",
         [](State* http, State*) { request(http); }, false},
        {"a grant to a peer", "peer", false, "http", [](State* peer, State*) { request(peer); },
         false},
        {"a HAS that takes ranges back beside another source", "peer", true, "peer",
         [&](State* peer, State*) { peer->setHas(lacksFifth, 2, 0); }, true},
        {"a HAS that takes ranges back from the only source", "peer", true, "",
         [&](State* peer, State*) { peer->setHas(lacksFifth, 2, 0); }, false},
        {"closing a source that holds work", "peer", true, "http",
         [&](State* peer, State*) { close(peer); }, true},
        {"closing a source that holds none", "peer", false, "http",
         [&](State* peer, State*) { close(peer); }, false},
        {"a reset", "peer", false, "", [&](State*, State*) { m_scheduler->reset(0, ""); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make({});
        State* first = open(c.first, std::string(c.first) == "peer", 8192);
        if (c.asksFirst) {
            ASSERT_EQ("[0,16)", request(first));
        }
        State* second = *c.second ? open(c.second, std::string(c.second) == "peer", 8192) : nullptr;
        m_controller->workToTake = 0;
        c.act(first, second);
        EXPECT_EQ(c.told ? 1 : 0, m_controller->workToTake);
        while (!m_states.empty()) close(m_states.back());
    }
}

}  // namespace
