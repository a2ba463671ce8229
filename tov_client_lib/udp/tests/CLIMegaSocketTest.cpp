#include "CLIMegaSocket.h"

#include <gtest/gtest.h>

#include <memory>

#include "CLIMegaPort.h"
#include "CLIMegaTestWire.h"
#include "TestLog.h"

namespace {

using Feedback = CLIMegaSocket::SendFeedback;

constexpr int S_TOKEN = 77;
constexpr uint16_t S_OUR_SLOT = 40;
constexpr uint16_t S_THEIR_SLOT = 9;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string data(uint16_t seqNum, const std::string& payload = "x") {
    return CLIMegaMakeKeepalive(S_OUR_SLOT, seqNum) + payload;
}

// A port on loopback (opened by its first update) and the peer's end of the wire.
class CLIMegaSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        ASSERT_TRUE(wire.ok());
        port.update();
        ASSERT_TRUE(port.isOpen());
    }
    void TearDown() override {
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
        DWTestLog::clearCaptured();
    }

    std::unique_ptr<CLIMegaSocket> make(std::optional<uint16_t> firstSeq = {},
                                        const std::string& address = "", bool tryLocal = true) {
        auto s = std::make_unique<CLIMegaSocket>(
            S_TOKEN, &port, address.empty() ? "(lan:udp:" + wire.host() + ")" : address, tryLocal,
            0, 0, clock.clock(), firstSeq);
        s->setOurSlot(S_OUR_SLOT);
        return s;
    }
    // The peer's SYN, then its SYNACK 20 ms later from the wire: ESTAB along the wire.
    std::unique_ptr<CLIMegaSocket> established(std::optional<uint16_t> firstSeq = {}) {
        auto s = make(firstSeq);
        s->onSYN(wire.host(), {S_THEIR_SLOT, S_TOKEN, 0}, false);
        clock.advance(20'000);
        s->onSYNACK({S_OUR_SLOT, S_TOKEN, 0, "198.51.100.7:4000"}, wire.host());
        EXPECT_EQ(CLIMegaSocket::ESTAB, s->getState());
        wire.read(3);
        return s;
    }
    int64_t update(CLIMegaSocket& s) {
        int64_t wait = 1'000'000;
        int64_t budget = 4'294'967'295;
        s.onUpdate(wait, S_OUR_SLOT, budget);
        return wait;
    }
    std::vector<std::pair<int, int>> feedback(CLIMegaSocket& s) {
        std::vector<Feedback> records;
        s.takeFeedback(records);
        std::vector<std::pair<int, int>> pairs;
        for (const Feedback& f : records) pairs.emplace_back(f.sequence, f.kind);
        return pairs;
    }

    DWManualClock clock;
    CLIMegaPort port{nullptr, clock.clock()};
    CLIMegaTestWire wire;
};

TEST_F(CLIMegaSocketTest, EverySynIsAnsweredAndTheHandshakeReachesEstab) {
    auto s = make();
    EXPECT_EQ("CONNECTING", s->getStateName());
    update(*s);
    EXPECT_EQ(CLIMegaSocket::SYN_SENT, s->getState());
    // The local address is tried: the wire gets our SYN.
    EXPECT_EQ((std::vector<std::string>{CLIMegaMakeSYN(S_OUR_SLOT, S_TOKEN, 0)}), wire.read(1));

    // A SYNACK before the peer's SYN changes nothing.
    s->onSYNACK({S_OUR_SLOT, S_TOKEN, 0, "198.51.100.7:4000"}, wire.host());
    EXPECT_EQ(CLIMegaSocket::SYN_SENT, s->getState());

    clock.advance(300'000);
    s->onSYN(wire.host(), {S_THEIR_SLOT, S_TOKEN, 1234}, false);
    EXPECT_EQ(CLIMegaSocket::SYN_RCVD, s->getState());
    EXPECT_EQ(S_THEIR_SLOT, s->getTheirSlot());
    // Our SYN, then the SYNACK echoing the peer's time and telling it where it came from.
    EXPECT_EQ(
        (std::vector<std::string>{CLIMegaMakeSYN(S_OUR_SLOT, S_TOKEN, 300),
                                  CLIMegaMakeSYNACK(S_THEIR_SLOT, S_TOKEN, 1234, wire.host())}),
        wire.read(2));
    EXPECT_EQ(wire.host(), s->getNatHost());
    EXPECT_TRUE(DWTestLog::loggedText("(token #77) Received peer '(lan:udp:" + wire.host() +
                                      ")' response along unexpected route, dropping route '' "
                                      "and adopting '" +
                                      wire.host() + "'"));

    // A SYNACK with another token is ignored.
    s->onSYNACK({S_OUR_SLOT, 78, 300, "198.51.100.7:4000"}, wire.host());
    EXPECT_EQ(CLIMegaSocket::SYN_RCVD, s->getState());
    EXPECT_TRUE(DWTestLog::loggedText("received SYNACK with mismatched token from '"));

    clock.advance(15'000);
    s->onSYNACK({S_OUR_SLOT, S_TOKEN, 300, "198.51.100.7:4000"}, wire.host());
    EXPECT_EQ(CLIMegaSocket::ESTAB, s->getState());
    EXPECT_EQ(wire.host(), s->getRouteHost());
    EXPECT_EQ(15'000, s->getBestRtt());
    EXPECT_EQ((std::vector<std::string>{CLIMegaMakeHeader(CLIMPT_SYNACKACK, S_THEIR_SLOT)}),
              wire.read(1));

    // The other side: a SYNACKACK establishes a SYN_RCVD socket and picks its route.
    auto other = make();
    other->onSYNACKACK(wire.host());
    EXPECT_EQ(CLIMegaSocket::CONNECTING, other->getState());
    other->onSYN(wire.host(), {S_THEIR_SLOT, S_TOKEN, 0}, true);
    EXPECT_EQ(CLIMegaSocket::SYN_MATCHED, other->getState());
    other->onSYNACKACK(wire.host());
    EXPECT_EQ(CLIMegaSocket::ESTAB, other->getState());
    EXPECT_EQ(wire.host(), other->getRouteHost());
    EXPECT_TRUE(DWTestLog::loggedText("No route selected in SYN_RCVD and received SYNACKACK"));
}

// Each SYNACK competes: a faster path replaces the route even after ESTAB, a slower one not.
TEST_F(CLIMegaSocketTest, TheQuickestSynackChoosesTheRoute) {
    CLIMegaTestWire second, third;
    auto s = make();
    s->onSYN(wire.host(), {S_THEIR_SLOT, S_TOKEN, 0}, false);
    clock.advance(50'000);
    s->onSYNACK({S_OUR_SLOT, S_TOKEN, 0, "198.51.100.7:4000"}, wire.host());
    EXPECT_EQ(50'000, s->getBestRtt());
    clock.advance(10'000);  // 60 ms after creation, our SYN of 50 ms: 10 ms
    s->onSYNACK({S_OUR_SLOT, S_TOKEN, 50, "198.51.100.7:4000"}, second.host());
    EXPECT_EQ(second.host(), s->getRouteHost());
    EXPECT_EQ(10'000, s->getBestRtt());
    clock.advance(5'000);  // 65 ms, SYN of 35 ms: 30 ms
    s->onSYNACK({S_OUR_SLOT, S_TOKEN, 35, "198.51.100.7:4000"}, third.host());
    EXPECT_EQ(second.host(), s->getRouteHost());
    EXPECT_EQ(10'000, s->getBestRtt());
    // Every accepted SYNACK is answered along the route in force.
    EXPECT_EQ(2u, second.read(2).size());
    EXPECT_TRUE(third.read().empty());
}

// A SYNACK echoing a time our SYNs never carried (a negative round trip) is refused whole: it
// neither establishes the connection nor takes the route, before or after ESTAB.
TEST_F(CLIMegaSocketTest, ASynackFromTheFutureIsRefused) {
    CLIMegaTestWire forger;
    auto s = make();
    s->onSYN(wire.host(), {S_THEIR_SLOT, S_TOKEN, 0}, false);
    wire.read(2);
    clock.advance(20'000);  // 20 ms old; an echo of 500 ms is 480 ms ahead
    s->onSYNACK({S_OUR_SLOT, S_TOKEN, 500, "198.51.100.7:4000"}, forger.host());
    EXPECT_EQ(CLIMegaSocket::SYN_RCVD, s->getState());
    EXPECT_EQ("", s->getRouteHost());
    EXPECT_TRUE(forger.read().empty());
    EXPECT_TRUE(DWTestLog::loggedText("' echoing a time 480ms ahead, ignoring."));

    s->onSYNACK({S_OUR_SLOT, S_TOKEN, 0, "198.51.100.7:4000"}, wire.host());
    EXPECT_EQ(CLIMegaSocket::ESTAB, s->getState());
    EXPECT_EQ(20'000, s->getBestRtt());
    s->onSYNACK({S_OUR_SLOT, S_TOKEN, 60'000, "198.51.100.7:4000"}, forger.host());
    EXPECT_EQ(wire.host(), s->getRouteHost());
    EXPECT_EQ(20'000, s->getBestRtt());
    // An honest faster route still wins afterwards.
    clock.advance(10'000);  // 30 ms old, SYN of 25 ms: 5 ms
    s->onSYNACK({S_OUR_SLOT, S_TOKEN, 25, "198.51.100.7:4000"}, forger.host());
    EXPECT_EQ(forger.host(), s->getRouteHost());
    EXPECT_EQ(5'000, s->getBestRtt());
}

TEST_F(CLIMegaSocketTest, SequenceOrderInSerialArithmetic) {
    struct {
        std::vector<uint16_t> seqNums;
        int64_t outOfOrder;
    } cases[] = {{{65535, 0}, 0}, {{0, 65535}, 1},    {{5, 6, 7}, 0},
                 {{7, 5, 8}, 1},  {{40000, 7000}, 0}, {{100, 100}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.seqNums));
        auto s = established();
        for (uint16_t n : c.seqNums) s->onDATA(data(n), wire.host(), {});
        EXPECT_EQ(c.outOfOrder, s->getStats().dataOutOfOrder);
        EXPECT_EQ(static_cast<int64_t>(c.seqNums.size()), s->getStats().dataReceived);
        for (uint16_t n : c.seqNums) {
            std::string payload;
            int seqNum = -1;
            ASSERT_TRUE(s->recv(payload, seqNum));
            EXPECT_EQ("x", payload);
            EXPECT_EQ(n, seqNum);
        }
        wire.read(c.seqNums.size());
    }
}

TEST_F(CLIMegaSocketTest, KeepalivesAreAcknowledgedButNeverDelivered) {
    auto s = established();
    s->onDATA(CLIMegaMakeKeepalive(S_OUR_SLOT, 600), wire.host(), {});
    s->onDATA(data(601, "abc"), wire.host(), {});
    EXPECT_EQ((std::vector<std::string>{CLIMegaMakeACK(S_THEIR_SLOT, 600),
                                        CLIMegaMakeACK(S_THEIR_SLOT, 601)}),
              wire.read(2));
    std::string payload;
    int seqNum = 0;
    ASSERT_TRUE(s->recv(payload, seqNum));
    EXPECT_EQ("abc", payload);
    EXPECT_EQ(601, seqNum);
    EXPECT_FALSE(s->recv(payload, seqNum));
    EXPECT_EQ(2, s->getStats().dataReceived);

    // Blast mode sends no acknowledgements.
    s->m_blastMode = true;
    s->onDATA(data(602), wire.host(), {});
    EXPECT_TRUE(wire.read().empty());
}

// A whole full queue drained in one pass doubles the limit, up to 128.
TEST_F(CLIMegaSocketTest, SendQueueGrowsFromFourTo128) {
    auto s = established(uint16_t{65534});
    s->m_blastMode = true;
    s->m_pacer = CLIBlastPacer(1000, 10, clock.clock());
    std::vector<unsigned> limits;
    for (int round = 0; round < 7; ++round) {
        const unsigned limit = s->getSendQueueLimit();
        limits.push_back(limit);
        for (unsigned i = 0; i < limit; ++i) ASSERT_NE(-1, s->queuedSend("abcd", 4));
        DWTestLog::clearCaptured();
        EXPECT_EQ(-1, s->queuedSend("abcd", 4));
        EXPECT_TRUE(DWTestLog::loggedText("(token #77) send queue full (size is: " +
                                          std::to_string(limit) + "), not enqueuing new data."));
        update(*s);
        EXPECT_EQ(0u, s->getSendQueueLength());
        clock.advance(20'000);
        wire.read(limit);
    }
    EXPECT_EQ((std::vector<unsigned>{4, 8, 16, 32, 64, 128, 128}), limits);
    EXPECT_EQ(2u, DWTestLog::countText("Trying to send longer than 128 queue, ignoring.") +
                      DWTestLog::countText("extending queue length from 128 to 256"));

    // DATA carries the peer's slot and the numbers in order across the wrap: 380 sent from
    // 65534 on.
    ASSERT_EQ(378, s->queuedSend("p", 1));
    update(*s);
    EXPECT_EQ((std::vector<std::string>{bytes({5, 3, 0, S_THEIR_SLOT, 1, 0x7A, 'p'})}),
              wire.read(1));
}

TEST_F(CLIMegaSocketTest, ClearedPacketsGiveTheirNumbersBack) {
    auto s = established(uint16_t{10});
    EXPECT_EQ(10, s->queuedSend("a", 1));
    EXPECT_EQ(11, s->queuedSend("b", 1));
    EXPECT_EQ(12, s->queuedSend("c", 1));
    s->clearSendQueue();
    EXPECT_EQ((std::vector<std::pair<int, int>>{{10, 3}, {11, 3}, {12, 3}}), feedback(*s));
    EXPECT_EQ(10, s->queuedSend("d", 1));
    update(*s);
    EXPECT_EQ((std::vector<std::string>{bytes({5, 3, 0, S_THEIR_SLOT, 0, 10, 'd'})}), wire.read(1));
}

// The idle connection sends a keepalive a second after its last DATA; its acknowledgement
// never reaches the owner.
TEST_F(CLIMegaSocketTest, KeepaliveFeedbackStaysInside) {
    auto s = established(uint16_t{100});
    ASSERT_EQ(100, s->queuedSend("a", 1));
    update(*s);
    EXPECT_EQ(1u, wire.read(1).size());
    s->onACK(100);
    clock.advance(900'000);
    update(*s);
    EXPECT_TRUE(wire.read().empty());
    clock.advance(200'000);
    update(*s);
    EXPECT_EQ((std::vector<std::string>{CLIMegaMakeKeepalive(S_THEIR_SLOT, 101)}), wire.read(1));
    s->onACK(101);
    clock.advance(10'000);
    update(*s);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{100, 0}}), feedback(*s));
    EXPECT_FALSE(s->takeFeedback(*std::make_unique<std::vector<Feedback>>()));
    // The next DATA follows the keepalive's number.
    EXPECT_EQ(102, s->queuedSend("b", 1));
}

TEST_F(CLIMegaSocketTest, CloseSendsFinOnlyWhenEstablished) {
    auto early = make();
    update(*early);
    wire.read(1);
    early->onClose();
    EXPECT_EQ(CLIMegaSocket::CLEANUP, early->getState());
    EXPECT_TRUE(DWTestLog::loggedText("is SYN_SENT on close; cleaning up directly."));

    auto s = established();
    s->setOwner(reinterpret_cast<CLIDownloadManager::Peer*>(this));
    s->onClose();
    EXPECT_EQ(nullptr, s->getOwner());
    EXPECT_EQ(CLIMegaSocket::CLOSING, s->getState());
    const std::string fin = CLIMegaMakeHeader(CLIMPT_FIN, S_THEIR_SLOT);
    EXPECT_EQ((std::vector<std::string>{fin}), wire.read(1));
    // Then one a second until the FINACK.
    update(*s);
    clock.advance(1'000'001);
    update(*s);
    EXPECT_EQ((std::vector<std::string>{fin, fin}), wire.read(2));
    s->onFIN(wire.host());
    EXPECT_EQ(CLIMegaSocket::CLOSED, s->getState());
    EXPECT_EQ((std::vector<std::string>{CLIMegaMakeHeader(CLIMPT_FINACK, S_THEIR_SLOT)}),
              wire.read(1));
    s->onFINACK();
    EXPECT_EQ(CLIMegaSocket::CLEANUP, s->getState());
    // Nothing more leaves a cleaned-up socket.
    clock.advance(5'000'000);
    update(*s);
    EXPECT_TRUE(wire.read().empty());
}

// SYNs go to the public address twice a second and, when tried, to the local one once; a late
// pass catches up with at most ten.
TEST_F(CLIMegaSocketTest, HandshakeRepeatsArePacedPerAddress) {
    CLIMegaTestWire nat;
    const std::string address = "(lan:udp:" + wire.host() + ";fullcone:udp:" + nat.host() + ")";
    auto s = make({}, address, true);
    EXPECT_EQ(500'000, update(*s));
    EXPECT_EQ(1u, wire.read(1).size());
    EXPECT_EQ(1u, nat.read(1).size());
    clock.advance(500'000);
    EXPECT_EQ(500'000, update(*s));
    EXPECT_EQ(1u, nat.read(1).size());
    EXPECT_TRUE(wire.read().empty());
    clock.advance(20'000'000);
    update(*s);
    EXPECT_EQ(10u, nat.read(10).size());
    EXPECT_EQ(10u, wire.read(10).size());

    // No public address and no local try: the socket waits for the peer's SYN.
    auto quiet = make({}, "(lan:udp:" + nat.host() + ")", false);
    EXPECT_EQ(1'000'000, update(*quiet));
    EXPECT_TRUE(nat.read().empty());
}

}  // namespace
