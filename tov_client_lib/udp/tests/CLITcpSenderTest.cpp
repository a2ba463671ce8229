#include "CLITcpSender.h"

#include <gtest/gtest.h>

#include <map>
#include <queue>
#include <random>

#include "TestLog.h"

namespace {

using Feedback = CLITcpSender::Feedback;

// Longer than any gap in these tests: no idle back-off unless a test asks for one.
constexpr int64_t S_NEVER_IDLE = 3600'000'000;

struct Sender {
    explicit Sender(uint16_t first, int64_t minRto = 0, int64_t minIdle = S_NEVER_IDLE)
        : sender("peer 10.0.0.2:5000", minRto, minIdle, clock.clock(), first) {}

    bool send(int64_t* waitOut = nullptr) {
        int64_t wait = -1;
        bool sent = sender.canSend(sender.getNextSeqNum(), wait);
        if (waitOut) *waitOut = wait;
        return sent;
    }
    int sendAll() {
        int n = 0;
        while (send()) ++n;
        return n;
    }
    std::vector<std::pair<int, int>> feedback() {
        std::vector<Feedback> records;
        sender.takeFeedback(records);
        std::vector<std::pair<int, int>> pairs;
        for (const Feedback& f : records) pairs.emplace_back(f.seqNum, f.kind);
        return pairs;
    }
    // Rounds of a whole window sent, then acknowledged in order one round trip later.
    void pump(int rounds, int64_t rttUsec) {
        for (int r = 0; r < rounds; ++r) {
            uint16_t from = sender.getNextSeqNum();
            int n = sendAll();
            clock.advance(rttUsec);
            for (int i = 0; i < n; ++i) sender.onACK(static_cast<uint16_t>(from + i));
        }
        feedback();
    }

    DWManualClock clock;
    CLITcpSender sender;
};

// Captures log lines in some tests: the filter goes back to the default after each.
class CLITcpSenderTest : public ::testing::Test {
protected:
    void TearDown() override {
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
        DWTestLog::clearCaptured();
    }
};

TEST_F(CLITcpSenderTest, NewSenderLetsFourGoThenWaitsForTheTimeOut) {
    Sender f(1000);
    int64_t wait = -1;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(f.send(&wait));
        EXPECT_EQ(0, wait);
    }
    // The fourth fills the window: the wait already tells when the time-out fires.
    ASSERT_TRUE(f.send(&wait));
    EXPECT_EQ(1'000'000, wait);
    EXPECT_FALSE(f.send(&wait));
    EXPECT_EQ(1'000'000, wait);
    f.clock.advance(300'000);
    EXPECT_FALSE(f.send(&wait));
    EXPECT_EQ(700'000, wait);
    EXPECT_EQ(4, f.sender.getPipe());
    EXPECT_EQ(4, f.sender.getNumSent());
    EXPECT_EQ(1004, f.sender.getNextSeqNum());
}

TEST_F(CLITcpSenderTest, SlowStartWidensByOnePerAcknowledgementUpTo255) {
    Sender f(500);
    f.sendAll();
    int expected = 4;
    for (int i = 0; i < 600; ++i) {
        f.clock.advance(1000);
        f.sender.onACK(f.sender.getPipeStartSeqNum());
        expected = std::min(expected + 1, 255);
        ASSERT_EQ(expected, f.sender.getCwnd()) << "acknowledgement " << i;
        f.sendAll();
        ASSERT_EQ(f.sender.getCwnd(), f.sender.getPipe());
    }
    EXPECT_EQ(600, f.sender.getNumACKs());
    EXPECT_EQ(0, f.sender.getNumDrops());
}

TEST_F(CLITcpSenderTest, ThreeLaterAcknowledgementsDropAPacket) {
    Sender f(6);
    f.sendAll();  // 6..9
    for (uint16_t s = 6; s < 10; ++s) f.sender.onACK(s);
    f.feedback();
    ASSERT_EQ(8, f.sender.getCwnd());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.send());  // 10..14
    f.sender.onACK(11);
    f.sender.onACK(12);
    EXPECT_EQ(3, f.sender.getPipe());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{11, 0}, {12, 0}}), f.feedback());
    f.sender.onACK(13);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{13, 0}, {10, 1}}), f.feedback());
    EXPECT_EQ(1, f.sender.getPipe());
    EXPECT_EQ(8, f.sender.getSsthresh());  // max(1 / 2, 8)
    EXPECT_EQ(8, f.sender.getCwnd());
    EXPECT_EQ(14, f.sender.getPipeStartSeqNum());
    EXPECT_EQ(1, f.sender.getNumDrops());
    // Its own acknowledgement comes too late to count.
    f.sender.onACK(10);
    EXPECT_TRUE(f.feedback().empty());
    EXPECT_EQ(1, f.sender.getNumDrops());
    EXPECT_EQ(7, f.sender.getNumACKs());
}

TEST_F(CLITcpSenderTest, SequenceNumbersCrossTheWrap) {
    Sender f(65533);
    f.pump(1, 10'000);  // 65533..0: the window becomes 8
    ASSERT_EQ(1, f.sender.getNextSeqNum());
    ASSERT_EQ(8, f.sendAll());  // 1..8
    f.sender.onACK(3);
    f.sender.onACK(2);
    f.sender.onACK(4);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 0}, {2, 0}, {4, 0}, {1, 1}}), f.feedback());
    EXPECT_EQ(5, f.sender.getPipeStartSeqNum());

    // Loss detection and the pipe's edges across 65535 -> 0.
    Sender g(65530);
    g.pump(1, 10'000);
    ASSERT_EQ(65534, g.sender.getNextSeqNum());
    ASSERT_EQ(8, g.sendAll());  // 65534..5
    for (uint16_t s : {65535, 0, 1}) g.sender.onACK(s);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{65535, 0}, {0, 0}, {1, 0}, {65534, 1}}),
              g.feedback());
    EXPECT_EQ(2, g.sender.getPipeStartSeqNum());
    EXPECT_EQ(4, g.sender.getPipe());
}

TEST_F(CLITcpSenderTest, TimeOutDropsEveryPacketAndDoublesUpToFiveSeconds) {
    Sender f(200);
    const int64_t expectedRto[] = {2'000'000, 4'000'000, 5'000'000, 5'000'000};
    int64_t rto = 1'000'000;
    for (int64_t next : expectedRto) {
        SCOPED_TRACE(rto);
        f.sendAll();
        const int32_t inFlight = f.sender.getPipe();
        const uint16_t first = f.sender.getPipeStartSeqNum();
        f.clock.advance(rto);  // not yet: the time-out must be exceeded
        EXPECT_FALSE(f.send());
        f.clock.advance(1);
        EXPECT_TRUE(f.send());
        std::vector<std::pair<int, int>> dropped;
        for (int i = 0; i < inFlight; ++i) dropped.emplace_back(uint16_t(first + i), 2);
        EXPECT_EQ(dropped, f.feedback());
        EXPECT_EQ(4, f.sender.getCwnd());
        EXPECT_EQ(std::max(inFlight / 2, 8), f.sender.getSsthresh());
        EXPECT_EQ(next, f.sender.getRto());
        EXPECT_EQ(1, f.sender.getPipe());
        rto = next;
    }

    // A measured round trip starts again from nothing.
    Sender g(300);
    g.pump(2, 40'000);
    ASSERT_EQ(40'000, g.sender.getRtt());
    g.sendAll();
    g.clock.advance(g.sender.getRto() + 1);
    ASSERT_TRUE(g.send());
    EXPECT_EQ(0, g.sender.getRtt());
    EXPECT_EQ(0, g.sender.getRttVar());
    EXPECT_EQ(g.sender.getNextSeqNum(), g.sender.getRttSeqNum());  // a new sample, started now
    g.clock.advance(7'000);
    ASSERT_TRUE(g.send());
    g.sender.onACK(uint16_t(g.sender.getNextSeqNum() - 2));
    g.sender.onACK(uint16_t(g.sender.getNextSeqNum() - 1));
    EXPECT_EQ(7'000, g.sender.getRtt());
    EXPECT_EQ(3'500, g.sender.getRttVar());
}

// Once every packet is acknowledged nothing can time out: a pause longer than the time-out (a
// peer waiting for the next request, one keepalive a second) must not cost the window, the
// threshold or the round-trip estimate, while a packet left in flight still times out.
TEST_F(CLITcpSenderTest, PauseWithNothingInFlightIsNoTimeOut) {
    struct {
        int64_t pause;  // in time-outs, plus one microsecond
        bool leftInFlight;
    } cases[] = {{1, false}, {2, false}, {20, false}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pause << " " << c.leftInFlight);
        Sender f(400);
        f.pump(3, 20'000);  // 4 -> 8 -> 16 -> 32 packets, round trip 20 ms
        const uint16_t first = f.sender.getNextSeqNum();
        ASSERT_TRUE(f.send());
        ASSERT_TRUE(f.send());
        f.clock.advance(20'000);
        f.sender.onACK(first);
        if (!c.leftInFlight) f.sender.onACK(uint16_t(first + 1));
        f.feedback();
        const int32_t cwnd = f.sender.getCwnd();
        const int64_t rto = f.sender.getRto();
        ASSERT_LT(rto, 1'000'000);
        f.clock.advance(c.pause * rto + 1);
        ASSERT_TRUE(f.send());
        EXPECT_EQ(c.leftInFlight ? 4 : cwnd, f.sender.getCwnd());
        EXPECT_EQ(c.leftInFlight ? 2 * rto : rto, f.sender.getRto());
        std::vector<std::pair<int, int>> timedOut;
        if (c.leftInFlight) timedOut.emplace_back(uint16_t(first + 1), 2);
        EXPECT_EQ(timedOut, f.feedback());
        EXPECT_EQ(1, f.sender.getPipe());
        // The timer runs again from this send.
        int64_t wait = -1;
        while (f.send(&wait)) {
        }
        EXPECT_EQ(f.sender.getRto(), wait);
    }
}

TEST_F(CLITcpSenderTest, IdleSenderHalvesItsWindowNeverBelowFour) {
    // minimum RTO 1 s keeps the time-out away from these gaps; minimum idle time 5 ms.
    Sender f(700, 1'000'000, 5'000);
    f.pump(3, 10'000);  // 4 -> 8 -> 16 -> 32 packets, round trip 10 ms
    ASSERT_EQ(32, f.sender.getCwnd());
    ASSERT_EQ(10'000, f.sender.getRtt());
    struct {
        int64_t gap;
        int32_t cwnd;
    } steps[] = {
        {0, 32},       // since the last call, which was one round trip ago
        {10'000, 32},  // not longer than the round trip
        {10'001, 16}, {10'001, 8}, {20'000, 4}, {30'000, 4},
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.gap);
        f.clock.advance(step.gap);
        f.send();
        EXPECT_EQ(step.cwnd, f.sender.getCwnd());
    }

    // Longer than the round trip but within the minimum idle time.
    Sender g(700, 1'000'000, 50'000);
    g.pump(3, 10'000);
    g.send();
    g.clock.advance(40'000);
    g.send();
    EXPECT_EQ(32, g.sender.getCwnd());
    g.clock.advance(50'001);
    g.send();
    EXPECT_EQ(16, g.sender.getCwnd());
}

TEST_F(CLITcpSenderTest, RoundTripSampleCompletesOnlyWithALaterPacket) {
    Sender f(65535);
    ASSERT_TRUE(f.send());  // 65535 starts the sample, completed by 0 or later
    EXPECT_EQ(0, f.sender.getRttSeqNum());
    f.clock.advance(5'000);
    ASSERT_TRUE(f.send());  // 0
    ASSERT_TRUE(f.send());  // 1
    f.clock.advance(10'000);
    f.sender.onACK(65535);
    EXPECT_EQ(0, f.sender.getRtt());
    EXPECT_EQ(0, f.sender.getRttSeqNum());
    f.clock.advance(10'000);
    f.sender.onACK(1);
    EXPECT_EQ(25'000, f.sender.getRtt());
    EXPECT_EQ(12'500, f.sender.getRttVar());
    EXPECT_EQ(75'000, f.sender.getRto());
    EXPECT_EQ(25'000, f.sender.getMinRtt());
    EXPECT_EQ(-1, f.sender.getRttSeqNum());
}

// Acknowledgement numbers are the remote peer's: a repeated, dropped, unsent or forged number
// must change nothing. One outside the pipe that shares its slot with a packet in flight used to
// be taken for that packet.
TEST_F(CLITcpSenderTest, AcknowledgementsThatChangeNothing) {
    struct {
        const char* what;
        uint16_t seq;
    } cases[] = {
        {"repeated, in the pipe", 41},
        {"repeated, below the pipe", 39},
        {"dropped", 38},
        {"256 above the oldest in flight", 296},
        {"256 below it", 65320},
        {"512 above it", 552},
        {"next to send", 46},
        {"beyond", 47},
        {"half the space away", 32808},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sender f(34);
        f.pump(1, 10'000);                                  // 34..37 acknowledged, window 8
        ASSERT_EQ(8, f.sendAll());                          // 38..45
        for (uint16_t s : {39, 41, 42}) f.sender.onACK(s);  // the third drops 38
        f.feedback();
        ASSERT_EQ(40, f.sender.getPipeStartSeqNum());
        ASSERT_EQ(4, f.sender.getPipe());  // 40, 43, 44, 45
        DWTestLog::captureAll("*,INFO+");
        const int32_t pipe = f.sender.getPipe(), cwnd = f.sender.getCwnd();
        const int64_t acks = f.sender.getNumACKs(), drops = f.sender.getNumDrops();
        const int64_t rtt = f.sender.getRtt(), rto = f.sender.getRto();
        f.clock.advance(3'000);
        f.sender.onACK(c.seq);
        EXPECT_TRUE(f.feedback().empty());
        EXPECT_EQ(pipe, f.sender.getPipe());
        EXPECT_EQ(cwnd, f.sender.getCwnd());
        EXPECT_EQ(acks, f.sender.getNumACKs());
        EXPECT_EQ(drops, f.sender.getNumDrops());
        EXPECT_EQ(rtt, f.sender.getRtt());
        EXPECT_EQ(rto, f.sender.getRto());
        EXPECT_EQ(40, f.sender.getPipeStartSeqNum());
        EXPECT_TRUE(f.sender.isInFlight(40));
        EXPECT_EQ(1, DWTestLog::countLogged("Late acknowledgement on #" + std::to_string(c.seq) +
                                            " for '"));
        f.sender.test();
    }
}

// A link with 1 % loss, reordering by up to 3 places and a 20 ms round trip carries 100,000
// packets; each packet's fate is reported exactly once.
TEST_F(CLITcpSenderTest, SimulatedLinkReportsEveryPacketOnce) {
    DWManualClock clock;
    CLITcpSender sender("simulated link", 0, 0, clock.clock(), 65000);
    std::mt19937 rng(4242);
    constexpr int64_t S_ONE_WAY = 10'000, S_GAP = 100, S_PACKETS = 100'000;
    // Delivery jitter below 4 gaps: a packet overtakes at most 3 sent before it.
    std::uniform_int_distribution<int64_t> jitter(0, 4 * S_GAP - 1);
    struct Event {
        int64_t time;
        bool ack;
        uint16_t seq;
        bool operator>(const Event& o) const { return time > o.time; }
    };
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
    std::vector<int> outstanding(65536, 0);
    int64_t sent = 0, lastSend = -S_GAP, nextSend = clock.now();
    int64_t kinds[3] = {};
    auto collect = [&] {
        std::vector<Feedback> records;
        sender.takeFeedback(records);
        for (const Feedback& r : records) {
            ASSERT_EQ(1, outstanding[r.seqNum]) << "record for #" << r.seqNum;
            --outstanding[r.seqNum];
            ASSERT_GE(r.kind, 0);
            ASSERT_LE(r.kind, 2);
            ++kinds[r.kind];
        }
    };
    while (sent < S_PACKETS || !events.empty()) {
        const int64_t nextEvent = events.empty() ? INT64_MAX : events.top().time;
        if (sent < S_PACKETS && nextSend <= nextEvent) {
            clock.set(std::max(clock.now(), nextSend));
            const uint16_t seq = sender.getNextSeqNum();
            int64_t wait = 0;
            if (sender.canSend(seq, wait)) {
                ASSERT_EQ(0, outstanding[seq]++);
                ++sent;
                lastSend = clock.now();
                if (rng() % 100 != 0)
                    events.push({clock.now() + S_ONE_WAY + jitter(rng), false, seq});
                nextSend = clock.now() + S_GAP;
            } else {
                nextSend = clock.now() + std::max<int64_t>(wait, 1);
            }
        } else {
            Event e = events.top();
            events.pop();
            clock.set(e.time);
            if (!e.ack) {
                events.push({e.time + S_ONE_WAY, true, e.seq});
            } else {
                sender.onACK(e.seq);
                nextSend = std::min(nextSend, std::max(clock.now(), lastSend + S_GAP));
            }
        }
        collect();
        ASSERT_EQ(sender.getNumSent(),
                  sender.getPipe() + sender.getNumACKs() + sender.getNumDrops());
        ASSERT_GE(sender.getCwnd(), 1);
        ASSERT_LT(sender.getCwnd(), 256);
    }
    EXPECT_EQ(S_PACKETS, sender.getNumSent());
    EXPECT_GE(sender.getCwnd(), 8);
    EXPECT_LE(sender.getCwnd(), 255);
    EXPECT_GT(kinds[1], 0);
    EXPECT_GT(kinds[0], S_PACKETS * 95 / 100);
    // What is still in flight after the last acknowledgement goes by the time-out.
    int64_t left = 0;
    for (int n : outstanding) left += n;
    EXPECT_EQ(sender.getPipe(), left);
    clock.advance(sender.getRto() + 1);
    int64_t wait = 0;
    const uint16_t last = sender.getNextSeqNum();
    ASSERT_TRUE(sender.canSend(last, wait));
    ++outstanding[last];
    sender.onACK(last);
    collect();
    for (int n : outstanding) ASSERT_EQ(0, n);
    EXPECT_EQ(S_PACKETS + 1, kinds[0] + kinds[1] + kinds[2]);
}

TEST_F(CLITcpSenderTest, BlastPacerPausesAfterEveryTenthPacket) {
    DWManualClock clock;
    CLIBlastPacer pacer(10, 10, clock.clock());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int64_t wait = -1;
        for (int i = 1; i <= 9; ++i) {
            ASSERT_TRUE(pacer.canSend(wait));
            EXPECT_EQ(1, wait);
        }
        ASSERT_TRUE(pacer.canSend(wait));
        EXPECT_EQ(10'000, wait);
        clock.advance(4'000);
        EXPECT_FALSE(pacer.canSend(wait));
        EXPECT_EQ(6'000, wait);
        clock.advance(6'000);
    }
}

// A sender that sleeps for the wait it is given, wakes some time late and needs a while per
// packet still sends ppi packets per interval, as long as it keeps up at all: the intervals
// follow each other from where the last began, not from the end of each burst.
TEST_F(CLITcpSenderTest, BlastPacerHoldsItsRateWhenSendingAndWakingTakeTime) {
    struct Case {
        int64_t lateUsec, perPacketUsec;
    };
    for (const Case c : {Case{0, 0}, Case{300, 10}, Case{2'000, 20}, Case{1'000, 0}}) {
        SCOPED_TRACE(testing::Message()
                     << c.lateUsec << " us late, " << c.perPacketUsec << " us per packet");
        DWManualClock clock;
        CLIBlastPacer pacer(102, 5, clock.clock());
        const int64_t end = clock.now() + 1'000'000;
        int64_t sent = 0;
        while (clock.now() < end) {
            int64_t wait = 0;
            if (pacer.canSend(wait)) {
                ++sent;
                clock.advance(c.perPacketUsec);
                if (wait > 1) clock.advance(wait + c.lateUsec);
            } else {
                clock.advance(wait + c.lateUsec);
            }
        }
        // 200 intervals of 5 ms in the second: 20,400 packets, give or take the last burst.
        EXPECT_NEAR(20'400, sent, 102);
    }
}

// A pacer left behind by more than an interval (a stalled thread) starts afresh: no burst longer
// than ppi packets makes up for the lost time.
TEST_F(CLITcpSenderTest, BlastPacerThatFellBehindSendsNoLongerBurst) {
    DWManualClock clock;
    CLIBlastPacer pacer(10, 10, clock.clock());
    int64_t wait = 0;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pacer.canSend(wait));
    EXPECT_EQ(10'000, wait);
    clock.advance(35'000);
    int burst = 0;
    while (pacer.canSend(wait) && wait == 1) ++burst;
    EXPECT_EQ(9, burst);
    EXPECT_EQ(10'000, wait);
}

}  // namespace
