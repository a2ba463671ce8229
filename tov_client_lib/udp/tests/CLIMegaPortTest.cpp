#include "CLIMegaPort.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "CLIMegaTestWire.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

std::string lanAddress(const std::string& host) {
    return "(lan:udp:" + host + ")";
}

// Waits (up to 5 s) until the port's socket has a datagram, then lets the port read them all.
std::set<CLIMegaSocket*> readPort(CLIMegaPort& port) {
    pollfd fd{port.isOpen() ? port.getUdpPort()->socket : -1, POLLIN, 0};
    ::poll(&fd, 1, 5000);
    std::set<CLIMegaSocket*> received;
    port.processPackets(received);
    return received;
}

class CLIMegaPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        ASSERT_TRUE(wire.ok());
        port.update();
        ASSERT_TRUE(port.isOpen());
        to = CLIMegaLoopbackOf(port.getLocalAddress());
    }
    void TearDown() override {
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
        DWTestLog::clearCaptured();
    }
    std::set<CLIMegaSocket*> deliver(const std::string& datagram) {
        wire.send(to, datagram);
        return readPort(port);
    }

    DWManualClock clock;
    CLIMegaPort port{nullptr, clock.clock()};
    CLIMegaTestWire wire;
    std::string to;
};

TEST_F(CLIMegaPortTest, SlotsFollowEachOtherAndWrap) {
    CLIMegaSocket* a = port.openSocket(lanAddress(wire.host()), 1);
    CLIMegaSocket* b = port.openSocket(lanAddress(wire.host()), 2);
    EXPECT_EQ((a->getOurSlot() + 1) % 65536, b->getOurSlot());
    port.setLastSlot(65534);
    CLIMegaSocket* c = port.openSocket(lanAddress(wire.host()), 3);
    CLIMegaSocket* d = port.openSocket(lanAddress(wire.host()), 4);
    EXPECT_EQ(65535, c->getOurSlot());
    EXPECT_EQ(0, d->getOurSlot());
    // An occupied slot is skipped.
    port.setLastSlot(65534);
    CLIMegaSocket* e = port.openSocket(lanAddress(wire.host()), 5);
    EXPECT_EQ(1, e->getOurSlot());
    EXPECT_TRUE(DWTestLog::loggedText(
        "Following slot #65535 already occupied - increased chance for collisions."));
    std::vector<int> slots;
    for (CLIMegaSocket* s : port.getSockets()) slots.push_back(s->getOurSlot());
    EXPECT_TRUE(std::is_sorted(slots.begin(), slots.end()));
    EXPECT_EQ(5u, slots.size());
    EXPECT_TRUE(DWTestLog::loggedText("Assigning newly opened socket '" + lanAddress(wire.host()) +
                                      "' to slot #65535"));
}

// A SYN that comes before its connection waits 5 s for it; the same token only refreshes it.
TEST_F(CLIMegaPortTest, EarlySynsWaitFiveSeconds) {
    deliver(CLIMegaMakeSYN(30, 500, 0));
    EXPECT_TRUE(DWTestLog::loggedText("Received SYN from '" + wire.host() +
                                      "' with ummatched token #500, queuing."));
    clock.advance(4'000'000);
    port.update();
    CLIMegaSocket* s = port.openSocket(lanAddress(wire.host()), 500);
    EXPECT_EQ(CLIMegaSocket::SYN_MATCHED, s->getState());
    EXPECT_TRUE(DWTestLog::loggedText("Found unmatched SYN queued for socket '" +
                                      lanAddress(wire.host()) + "' with token #500, accepting."));
    EXPECT_EQ(
        (std::vector<std::string>{CLIMegaMakeSYN(static_cast<uint16_t>(s->getOurSlot()), 500, 0),
                                  CLIMegaMakeSYNACK(30, 500, 0, wire.host())}),
        wire.read(2));
    EXPECT_TRUE(port.getUnmatchedSyns().empty());

    deliver(CLIMegaMakeSYN(31, 501, 0));
    clock.advance(3'000'000);
    deliver(CLIMegaMakeSYN(31, 502, 0));
    deliver(CLIMegaMakeSYN(31, 501, 0));  // refreshed, not queued twice
    ASSERT_EQ(2u, port.getUnmatchedSyns().size());
    EXPECT_EQ(501, port.getUnmatchedSyns()[0].syn.token);
    clock.advance(5'000'001);
    port.update();
    EXPECT_TRUE(port.getUnmatchedSyns().empty());
    // Both go in one pass; the second line is held back by the limiter.
    EXPECT_TRUE(
        DWTestLog::loggedText("Gave up on unmatched SYN token #501 from '" + wire.host() + "'"));
    CLIMegaSocket* late = port.openSocket(lanAddress(wire.host()), 502);
    EXPECT_EQ(CLIMegaSocket::CONNECTING, late->getState());
}

TEST_F(CLIMegaPortTest, QueuesFromTheNetworkAreBounded) {
    // In rounds, so that the socket's receive buffer never overflows.
    for (int token = 1000; token < 1257; ++token) {
        wire.send(to, CLIMegaMakeSYN(1, static_cast<uint16_t>(token), 0));
        if (token % 50 == 0) readPort(port);
    }
    for (int i = 0; i < 101; ++i) {
        wire.send(to, (i == 0 ? "dwp/2.0 first " : "DWP/2.0 STUN ") + std::to_string(i));
        if (i % 50 == 0) readPort(port);
    }
    for (int i = 0; i < 100 && !DWTestLog::loggedText("Dropping incoming DWP packet of "); ++i)
        readPort(port);
    EXPECT_EQ(256u, port.getUnmatchedSyns().size());
    EXPECT_TRUE(
        DWTestLog::loggedText("with ummatched token #1256, but ignoring because 256 "
                              "already queued."));
    EXPECT_EQ(100u, port.getStunQueueLength());
    EXPECT_TRUE(DWTestLog::loggedText("Dropping incoming DWP packet of 16 bytes from '" +
                                      wire.host() +
                                      "' because recv queue is of size 100, ignoring."));
    std::string text, sender;
    ASSERT_TRUE(port.popStunMessage(text, sender));
    EXPECT_EQ("dwp/2.0 first 0", text);
    EXPECT_EQ(wire.host(), sender);
    EXPECT_EQ(99u, port.getStunQueueLength());
}

// A flood of what anyone can send (malformed datagrams, SYNs with unknown tokens, packets for
// no slot) leaves one line per kind and interval; the first line after the interval counts the
// rest.
TEST_F(CLIMegaPortTest, AFloodIsLoggedOncePerIntervalWithACount) {
    DWTestLog::captureAll("*,INFO+");
    const std::string rejected[] = {
        std::string("\x05\x00", 2),           // shorter than a header
        std::string("\x06\x00\x00\x01", 4),   // another version
        std::string("\x05\x63\x00\x01", 4),   // no such type
        CLIMegaMakeHeader(CLIMPT_SYNACK, 1),  // shorter than its type
    };
    for (int i = 0; i < 200; ++i) {
        wire.send(to, rejected[i % 4]);
        wire.send(to, CLIMegaMakeKeepalive(static_cast<uint16_t>(i), 1) + "x");
        // Last: once every SYN is queued, everything sent before it has been read.
        wire.send(to, CLIMegaMakeSYN(1, static_cast<uint16_t>(2000 + i), 0));
        if (i % 40 == 39) readPort(port);
    }
    for (int i = 0; i < 100 && port.getUnmatchedSyns().size() < 200; ++i) readPort(port);
    ASSERT_EQ(200u, port.getUnmatchedSyns().size());
    const auto count = [](const std::vector<std::string>& texts) {
        size_t n = 0;
        for (const std::string& text : texts) n += DWTestLog::countLogged(text);
        return n;
    };
    const std::vector<std::string> rejectTexts = {"Received malformed packet from '",
                                                  "' with wrong version #", "' with invalid type #",
                                                  "' but only "};
    EXPECT_EQ(1u, count(rejectTexts)) << DWTestLog::capturedText();
    EXPECT_EQ(1u, count({"' with ummatched token #"}));
    EXPECT_EQ(1u, count({"' for invalid slot #"}));

    clock.advance(DWLogLimiter::S_DEFAULT_INTERVAL_USEC);
    DWTestLog::clearCaptured();
    deliver(rejected[0]);
    deliver(CLIMegaMakeKeepalive(7, 1) + "x");
    EXPECT_TRUE(DWTestLog::loggedText(" bytes, ignoring. (and 199 more in the last 10 s)"))
        << DWTestLog::capturedText();
    EXPECT_TRUE(
        DWTestLog::loggedText("for invalid slot #7, ignoring. (and 199 more in the last 10 s)"));
}

// A pass reads a bounded batch: a sender faster than the thread cannot keep it in the port
// while the downloads it drives wait. The rest wait in the socket for the next pass.
TEST_F(CLIMegaPortTest, APassReadsABoundedBatch) {
    const size_t sent = CLIMegaPort::S_MAX_DATAGRAMS_PER_CALL + 44;
    for (size_t i = 0; i < sent; ++i) wire.send(to, CLIMegaMakeKeepalive(7, 1) + "x");
    readPort(port);
    int left = 0;
    std::string datagram, from;
    while (DWNetUdpPortRecv(port.getUdpPort(), datagram, from)) ++left;
    EXPECT_EQ(44, left);
}

// A blast's datagrams wait in the port's socket while the download thread is busy elsewhere: the
// system's default buffer would hold fewer than a hundred of them.
TEST_F(CLIMegaPortTest, ABurstWaitsInTheReceiveBufferWhileTheThreadIsBusy) {
    int64_t cap = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
    int size = 0;
    socklen_t length = sizeof size;
    ASSERT_EQ(0, ::getsockopt(port.getUdpPort()->socket, SOL_SOCKET, SO_RCVBUF, &size, &length));
    EXPECT_GE(size, std::min<int64_t>(4 << 20, cap));
    if (cap < (2 << 20)) GTEST_SKIP() << "the system caps receive buffers at " << cap << " bytes";
    const std::string datagram(1100, 'x');
    for (int i = 0; i < 1000; ++i) wire.send(to, datagram);
    int waiting = 0;
    std::string received, from;
    while (DWNetUdpPortRecv(port.getUdpPort(), received, from)) ++waiting;
    EXPECT_EQ(1000, waiting);
}

// Our public address changes only by a public address in a SYNACK that answered our own SYN.
TEST_F(CLIMegaPortTest, SynacksTellThePublicAddress) {
    CLIMegaSocket* s = port.openSocket(lanAddress(wire.host()), 600);
    const auto slot = static_cast<uint16_t>(s->getOurSlot());
    struct {
        uint16_t token;
        std::string reported;
        std::string external;
        std::string logged;
    } cases[] = {
        {601, "203.0.113.5:7000", "", "received SYNACK with mismatched token"},
        {600, "192.168.0.10:5000", "",
         "Not updating external NAT mapping because SYNACK was via local route "
         "'192.168.0.10:5000'."},
        {600, "172.31.0.1:5000", "", "via local route '172.31.0.1:5000'"},
        {600, "203.0.113.5:7000", "203.0.113.5:7000",
         "External NAT mapping changed from '' to '203.0.113.5:7000' on SYNACK."},
        {600, "172.32.0.1:5000", "172.32.0.1:5000", "to '172.32.0.1:5000' on SYNACK."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        DWTestLog::clearCaptured();
        EXPECT_EQ(std::set<CLIMegaSocket*>{s},
                  deliver(CLIMegaMakeSYNACK(slot, c.token, 0, c.reported)));
        EXPECT_EQ(c.external, port.getExternalAddress());
        EXPECT_TRUE(DWTestLog::loggedText(c.logged)) << DWTestLog::capturedText();
    }
}

TEST_F(CLIMegaPortTest, PacketsForNoSlotAreDroppedAndLogged) {
    struct {
        std::string datagram;
        std::string severity;
        std::string logged;
    } cases[] = {
        {CLIMegaMakeHeader(CLIMPT_FIN, 7), "INFO", "Received 'CLIMPT_FIN' from '"},
        {CLIMegaMakeHeader(CLIMPT_FINACK, 7), "INFO", "Received 'CLIMPT_FINACK' from '"},
        {CLIMegaMakeACK(7, 1), "INFO", "Received 'CLIMPT_ACK' from '"},
        {CLIMegaMakeHolePunch(), "INFO", "Received 'CLIMPT_DATA' from '"},
        {CLIMegaMakeKeepalive(7, 1) + "x", "WARN", "Received 'CLIMPT_DATA' from '"},
        {CLIMegaMakeHeader(CLIMPT_SYNACKACK, 7), "WARN", "Received 'CLIMPT_SYNACKACK' from '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged + c.severity);
        DWTestLog::clearCaptured();
        clock.advance(DWLogLimiter::S_DEFAULT_INTERVAL_USEC);
        EXPECT_TRUE(deliver(c.datagram).empty());
        const auto lines = DWTestLog::capturedWith("for invalid slot #");
        ASSERT_EQ(1u, lines.size()) << DWTestLog::capturedText();
        EXPECT_EQ(c.severity, lines[0].severity);
        EXPECT_NE(std::string::npos, lines[0].message.find(c.logged + wire.host() + "'"));
    }
    // The hole punch reaches a connection in slot 65535 as a keepalive; a DATAACK only marks
    // its connection active.
    port.setLastSlot(65534);
    CLIMegaSocket* s = port.openSocket(lanAddress(wire.host()), 9);
    ASSERT_EQ(65535, s->getOurSlot());
    EXPECT_EQ(std::set<CLIMegaSocket*>{s}, deliver(CLIMegaMakeHolePunch()));
    EXPECT_EQ(1, s->getStats().dataReceived);
    EXPECT_EQ(std::set<CLIMegaSocket*>{s},
              deliver(CLIMegaMakeHeader(CLIMPT_DATAACK, 65535) + "abcd"));
    EXPECT_EQ(1, s->getStats().dataReceived);
}

TEST_F(CLIMegaPortTest, ADeadSocketIsReopenedOnANewPort) {
    DWNetEventSet* events = DWNetEventSetOpen();
    port.updateEventSet(events, false);
    const std::string before = port.getLocalAddress();
    port.getUdpPort()->isAlive = false;
    EXPECT_GE(port.update(), 1);
    EXPECT_FALSE(port.isOpen());
    EXPECT_TRUE(DWTestLog::loggedText("Zuri port died for '" + before + "', reopening."));
    port.send(wire.host(), "x", 1);
    EXPECT_TRUE(DWTestLog::loggedText("Cannot send on megaport to '" + wire.host() +
                                      "' because port not open."));
    clock.advance(249'000);
    EXPECT_GE(port.update(), 500'000);
    EXPECT_FALSE(port.isOpen());
    clock.advance(2'000);
    port.update();
    ASSERT_TRUE(port.isOpen());
    EXPECT_NE(before, port.getLocalAddress());
    EXPECT_EQ(250'000, port.getReopenIntervalUsec());
    // The entry was removed with the dead socket; the open one gets a new one.
    port.updateEventSet(events, false);
    port.updateEventSet(events, true);
    DWTestLog::clearCaptured();
    DWNetEventSetClose(events);
    EXPECT_FALSE(DWTestLog::loggedText("Expected condition false"));
}

// Two ports on loopback: handshake, DATA and ACK, then FIN and FINACK; a closing socket that
// hears nothing is deleted after 10 s.
TEST_F(CLIMegaPortTest, TwoPortsConnectExchangeAndClose) {
    CLIMegaPort other(nullptr, clock.clock());
    other.update();
    ASSERT_TRUE(other.isOpen());
    const auto pass = [&] {
        clock.advance(10'000);
        port.update();
        other.update();
        std::set<CLIMegaSocket*> received;
        ASSERT_TRUE(port.isOpen() && other.isOpen());
        pollfd fds[2] = {{port.getUdpPort()->socket, POLLIN, 0},
                         {other.getUdpPort()->socket, POLLIN, 0}};
        ::poll(fds, 2, 20);
        port.processPackets(received);
        other.processPackets(received);
    };
    // Public addresses only, as two peers behind different NATs have them.
    const auto connect = [&](int token) {
        CLIMegaSocket* here = port.openSocket(
            "(lan:udp:127.0.0.9:1;rstrcone:udp:" + CLIMegaLoopbackOf(other.getLocalAddress()) + ")",
            token);
        CLIMegaSocket* there =
            other.openSocket("(lan:udp:127.0.0.8:1;rstrcone:udp:" + to + ")", token);
        for (int i = 0; i < 300 && (here->getState() != CLIMegaSocket::ESTAB ||
                                    there->getState() != CLIMegaSocket::ESTAB);
             ++i)
            pass();
        EXPECT_EQ(CLIMegaSocket::ESTAB, here->getState());
        EXPECT_EQ(CLIMegaSocket::ESTAB, there->getState());
        return std::make_pair(here, there);
    };
    auto [a, b] = connect(900);
    EXPECT_EQ(to, b->getRouteHost());

    const int seqNum = a->queuedSend("hello", 5);
    std::string payload;
    int received = -1;
    for (int i = 0; i < 300 && !b->recv(payload, received); ++i) pass();
    EXPECT_EQ("hello", payload);
    EXPECT_EQ(seqNum, received);
    std::vector<CLIMegaSocket::SendFeedback> feedback;
    for (int i = 0; i < 300 && feedback.empty(); ++i) {
        pass();
        a->takeFeedback(feedback);
    }
    ASSERT_EQ(1u, feedback.size());
    EXPECT_EQ(seqNum, feedback[0].sequence);
    EXPECT_EQ(0, feedback[0].kind);

    port.closeSocket(a);
    EXPECT_EQ(CLIMegaSocket::CLOSING, a->getState());
    for (int i = 0; i < 300 && b->getState() != CLIMegaSocket::CLOSED; ++i) pass();
    EXPECT_EQ(CLIMegaSocket::CLOSED, b->getState());
    for (int i = 0; i < 300 && !port.getSockets().empty(); ++i) pass();
    EXPECT_TRUE(port.getSockets().empty());
    EXPECT_TRUE(DWTestLog::loggedText("Deleting socket to '"));
    EXPECT_TRUE(DWTestLog::loggedText("' from slot table entry #"));

    // A closing socket that hears nothing is deleted 10 s after its last packet.
    auto [c, d] = connect(901);
    port.closeSocket(c);
    ASSERT_EQ(CLIMegaSocket::CLOSING, c->getState());
    const int64_t last = c->getLastRecvUsec();
    clock.set(last + 10'000'000);
    port.update();
    EXPECT_EQ(1u, port.getClosingCount());
    clock.set(last + 10'000'001);
    port.update();
    EXPECT_EQ(0u, port.getClosingCount());
    EXPECT_TRUE(port.getSockets().empty());
    other.closeSocket(d);
}

// The agent's port reads on a thread of its own: what no connection can take is settled there,
// and the download thread is woken only for packets of its connections.
class CLIMegaPortReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll("*,INFO+");
        ASSERT_TRUE(wire.ok());
        port.update();
        ASSERT_TRUE(port.isOpen());
        ASSERT_TRUE(port.hasOwnReader());
        to = CLIMegaLoopbackOf(port.getLocalAddress());
        events = DWNetEventSetOpen();
        port.updateEventSet(events, false);
    }
    void TearDown() override {
        port.updateEventSet(events, true);
        DWNetEventSetClose(events);
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
        DWTestLog::clearCaptured();
    }
    // Readiness: the reader is another thread; the bound only ends a hang.
    static bool waitFor(const std::function<bool()>& ready) {
        const int64_t until = DWTime::getEpochTimeUsec() + DWTest::scaledMs(10'000) * 1000LL;
        while (!ready()) {
            if (DWTime::getEpochTimeUsec() > until) return false;
            ::poll(nullptr, 0, 2);
        }
        return true;
    }
    bool hasQueuedSyn(uint16_t token) const {
        for (const auto& record : port.getUnmatchedSyns())
            if (record.syn.token == token) return true;
        return false;
    }
    // Whether the download thread's wait would end for the port.
    bool woken(int64_t timeoutUsec) {
        std::list<DWNetEvent> ready;
        return DWNetEventSetWait(events, timeoutUsec, ready) && ready.front().type == 2;
    }

    DWManualClock clock;
    CLIMegaPort port{nullptr, clock.clock(), true};
    CLIMegaTestWire wire;
    std::string to;
    DWNetEventSet* events = nullptr;
};

TEST_F(CLIMegaPortReaderTest, AFloodNeverWakesTheDownloadThreadAndItsOwnPacketsDo) {
    CLIMegaSocket* s = port.openSocket(lanAddress(wire.host()), 700);
    const auto slot = static_cast<uint16_t>(s->getOurSlot());
    const std::string flood[] = {
        std::string("\x05\x00", 2),
        std::string("\x06\x00\x00\x01", 4),
        CLIMegaMakeKeepalive(static_cast<uint16_t>(slot + 1), 1) + "x",
        CLIMegaMakeACK(static_cast<uint16_t>(slot + 2), 1),
        "DWP/2.0 FLOOD",
    };
    for (int i = 0; i < 1000; ++i) {
        wire.send(to, flood[i % 5]);
        if (i % 10 == 0) wire.send(to, CLIMegaMakeSYN(1, static_cast<uint16_t>(3000 + i / 10), 0));
    }
    // In order on loopback: once the last SYN waits, the reader has read everything before it.
    ASSERT_TRUE(waitFor([&] { return hasQueuedSyn(3099); })) << DWTestLog::capturedText();
    EXPECT_FALSE(woken(0));
    EXPECT_EQ(0u, port.getHandedOverCount());
    EXPECT_EQ(100u, port.getUnmatchedSyns().size());
    EXPECT_EQ(100u, port.getStunQueueLength());
    // Each kind is still logged, once per interval.
    EXPECT_EQ(1u, DWTestLog::countLogged("Received malformed packet from '"));
    EXPECT_EQ(1u, DWTestLog::countLogged("' for invalid slot #"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Dropping incoming DWP packet of 13 bytes from '"));
    EXPECT_EQ(1u, DWTestLog::countLogged("' with ummatched token #"));

    // A keepalive for the connection and a SYN with its token are its own.
    wire.send(to, CLIMegaMakeKeepalive(slot, 1));
    wire.send(to, CLIMegaMakeSYN(40, 700, 0));
    ASSERT_TRUE(waitFor([&] { return port.getHandedOverCount() == 2; }));
    EXPECT_TRUE(woken(DWTest::scaledMs(5000) * 1000LL));
    std::set<CLIMegaSocket*> received;
    port.processPackets(received);
    EXPECT_EQ(std::set<CLIMegaSocket*>{s}, received);
    EXPECT_EQ(1, s->getStats().dataReceived);
    EXPECT_EQ(CLIMegaSocket::SYN_RCVD, s->getState());
    EXPECT_FALSE(woken(0));
    EXPECT_FALSE(hasQueuedSyn(700));
}

// A pass takes a bounded batch of what was handed over; the wait ends at once while more waits.
TEST_F(CLIMegaPortReaderTest, APassTakesABoundedBatchOfWhatWasHandedOver) {
    CLIMegaSocket* s = port.openSocket(lanAddress(wire.host()), 701);
    const auto slot = static_cast<uint16_t>(s->getOurSlot());
    const size_t sent = CLIMegaPort::S_MAX_DATAGRAMS_PER_CALL + 44;
    for (size_t i = 0; i < sent; ++i)
        wire.send(to, CLIMegaMakeKeepalive(slot, static_cast<uint16_t>(i)) + "x");
    ASSERT_TRUE(waitFor([&] { return port.getHandedOverCount() == sent; }));
    std::set<CLIMegaSocket*> received;
    ASSERT_TRUE(woken(0));
    port.processPackets(received);
    EXPECT_EQ(44u, port.getHandedOverCount());
    EXPECT_EQ(static_cast<int64_t>(CLIMegaPort::S_MAX_DATAGRAMS_PER_CALL),
              s->getStats().dataReceived);
    EXPECT_TRUE(woken(0));
    port.processPackets(received);
    EXPECT_EQ(static_cast<int64_t>(sent), s->getStats().dataReceived);
    EXPECT_FALSE(woken(0));
    // A connection that went takes nothing more: its packets are settled by the reader.
    port.closeSocket(s);
    clock.advance(CLIMegaPort::S_CLOSING_SILENCE_USEC + 1);
    port.update();
    ASSERT_TRUE(port.getSockets().empty());
    DWTestLog::clearCaptured();
    clock.advance(DWLogLimiter::S_DEFAULT_INTERVAL_USEC);
    wire.send(to, CLIMegaMakeKeepalive(slot, 1) + "x");
    ASSERT_TRUE(waitFor([&] { return DWTestLog::loggedText("' for invalid slot #"); }));
    EXPECT_FALSE(woken(0));
}

// A socket that dies is read no more; the reopened one gets a reader of its own.
TEST_F(CLIMegaPortReaderTest, ADeadSocketsReaderEndsAndTheReopenedPortIsRead) {
    const std::string before = port.getLocalAddress();
    port.getUdpPort()->isAlive = false;
    port.update();
    EXPECT_FALSE(port.isOpen());
    clock.advance(CLIMegaPort::S_REOPEN_USEC + 1);
    port.update();
    ASSERT_TRUE(port.isOpen());
    ASSERT_NE(before, port.getLocalAddress());
    port.updateEventSet(events, false);
    wire.send(CLIMegaLoopbackOf(port.getLocalAddress()), CLIMegaMakeSYN(1, 4321, 0));
    EXPECT_TRUE(waitFor([&] { return hasQueuedSyn(4321); }));
    CLIMegaSocket* s = port.openSocket(lanAddress(wire.host()), 4321);
    EXPECT_EQ(CLIMegaSocket::SYN_MATCHED, s->getState());
    wire.send(CLIMegaLoopbackOf(port.getLocalAddress()),
              CLIMegaMakeKeepalive(static_cast<uint16_t>(s->getOurSlot()), 1));
    EXPECT_TRUE(woken(DWTest::scaledMs(5000) * 1000LL));
}

}  // namespace
