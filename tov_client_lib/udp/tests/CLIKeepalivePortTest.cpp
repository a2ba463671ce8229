#include "CLIKeepalivePort.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>

#include "CLIMegaTestWire.h"
#include "DWNet.h"
#include "DWStun.h"
#include "TestLog.h"

namespace {

constexpr int64_t SEC = 1'000'000;

struct Probe {
    int32_t token = 0;
    int64_t delayMsec = 0;
};

// The probe a server wire received (waits for it), or token 0 when none came.
Probe readProbe(CLIMegaTestWire& server) {
    std::vector<std::string> got = server.read(1);
    Probe probe;
    if (got.size() != 1) return probe;
    auto message = DWStun::Message::createFromBuffer(got[0], "test");
    if (!message || &message->getType() != &DWStun::MessageType::STUN) return probe;
    probe.token = message->getToken();
    probe.delayMsec = message->getMessage().getInt64("Delay");
    return probe;
}

// Nothing arrived within a short look (loopback delivers at once).
bool nothingSent(CLIMegaTestWire& server) {
    return server.read(0).empty();
}

class CLIKeepalivePortTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        ASSERT_TRUE(a.ok() && b.ok());
        ASSERT_TRUE(port.isOpen());
        hosts = {a.host(), b.host()};
        to = CLIMegaLoopbackOf(port.getLocalAddress());
    }
    void TearDown() override {
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
        DWTestLog::clearCaptured();
    }
    void answer(CLIMegaTestWire& server, int32_t token) {
        server.send(to, "DWP/2.0 STUN_RESPONSE\r\nToken:" + std::to_string(token) +
                            "\r\nTo:203.0.113.9:4000\r\n\r\n");
        pollfd fd{port.getUdpPort()->socket, POLLIN, 0};
        ::poll(&fd, 1, 5000);
    }
    // The server of `hosts` that is being probed first.
    CLIMegaTestWire& first() { return port.getHosts().front() == a.host() ? a : b; }
    CLIMegaTestWire& second() { return port.getHosts().front() == a.host() ? b : a; }

    DWManualClock clock;
    CLIKeepalivePort port{SEC, clock.clock()};
    CLIMegaTestWire a, b;
    std::vector<std::string> hosts;
    std::string to;
};

// A NAT that keeps idle mappings 50 s: a delayed answer gets through only below that.
TEST_F(CLIKeepalivePortTest, DelaysDoubleUntilOneFailsThenSettleBelowTheNatTimeout) {
    port.update(hosts);
    CLIMegaTestWire& server = first();
    std::vector<int64_t> delays, safe;
    for (int probes = 0; probes < 10; ++probes) {
        Probe probe = readProbe(server);
        ASSERT_NE(0, probe.token) << probes;
        delays.push_back(probe.delayMsec / 1000);
        safe.push_back(port.getSafeKeepalivePeriod() / SEC);
        if (probe.delayMsec < 50'000) {
            clock.advance(probe.delayMsec * 1000);
            answer(server, probe.token);
        } else {
            // Missed after its delay plus a second.
            clock.advance(probe.delayMsec * 1000 + SEC);
            port.update(hosts);
            EXPECT_TRUE(nothingSent(server));
            clock.advance(1);
        }
        port.update(hosts);
    }
    EXPECT_EQ((std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 32, 64, 32}), delays);
    EXPECT_EQ((std::vector<int64_t>{1, 1, 2, 4, 8, 16, 32, 16, 32, 16}), safe);
    EXPECT_TRUE(second().read(0).empty());
    EXPECT_EQ(2u, DWTestLog::countText("Last STUN request failed, reducing keepalive to 32s"));
    EXPECT_TRUE(DWTestLog::loggedText("ms, doubling keepalive to 64s"));
}

TEST_F(CLIKeepalivePortTest, SilentServerIsLeftAfterTwoMissesAndEightMissesPauseKeepalives) {
    port.update(hosts);
    CLIMegaTestWire* server = &first();
    CLIMegaTestWire* other = &second();
    const Probe one = readProbe(*server);
    ASSERT_NE(0, one.token);
    EXPECT_EQ(1000, one.delayMsec);

    // Due 2 s after the first (1 s delay plus 1 s), to the same server, delay still 1 s.
    clock.advance(2 * SEC);
    port.update(hosts);
    EXPECT_TRUE(nothingSent(*server));
    clock.advance(1);
    port.update(hosts);
    const Probe two = readProbe(*server);
    ASSERT_NE(0, two.token);
    EXPECT_EQ(1000, two.delayMsec);
    EXPECT_TRUE(other->read(0).empty());

    // The answer to the first probe comes late: its token is old.
    answer(*server, one.token);
    port.update(hosts);
    EXPECT_EQ(2u, port.getFailures());
    EXPECT_TRUE(DWTestLog::loggedText("with incorrect token #" + std::to_string(one.token)));
    EXPECT_TRUE(nothingSent(*server));
    // An answer from a server not being probed is not read either.
    answer(*other, two.token);
    port.update(hosts);
    EXPECT_TRUE(DWTestLog::loggedText("Received STUN response from wrong server, was '"));
    EXPECT_EQ(2u, port.getFailures());

    // The third goes to the next server, 1 s + 2 s after the second.
    clock.advance(3 * SEC + 1);
    port.update(hosts);
    const Probe three = readProbe(*other);
    ASSERT_NE(0, three.token);
    EXPECT_TRUE(
        DWTestLog::loggedText("STUN requests to this server failed, choosing new STUN "
                              "server '" +
                              other->host() + "'"));
    EXPECT_TRUE(server->read(0).empty());
    std::swap(server, other);

    // Five more misses: eight in all.
    for (unsigned missed = 3; missed < 8; ++missed) {
        EXPECT_EQ(SEC, port.getSafeKeepalivePeriod()) << missed;
        clock.advance(SEC + (missed + 1) * SEC + 1);
        port.update(hosts);
        std::swap(server, other);
        ASSERT_NE(0, readProbe(*server).token) << missed;
    }
    EXPECT_EQ(8u, port.getFailures());
    EXPECT_EQ(3'600'000'000, port.getSafeKeepalivePeriod());

    // An answer to the outstanding probe ends the pause.
    answer(*server, port.getToken());
    port.update(hosts);
    EXPECT_EQ(1u, port.getFailures());  // the next probe went out at once
    EXPECT_EQ(SEC, port.getSafeKeepalivePeriod());
    EXPECT_EQ(2000, readProbe(*server).delayMsec);
}

TEST_F(CLIKeepalivePortTest, HostListKeepsTheServerBeingProbedFirst) {
    port.update({a.host()});
    ASSERT_NE(0, readProbe(a).token);
    const std::vector<std::string> more{"127.0.0.1:9", b.host(), a.host(), "127.0.0.1:10"};
    port.update(more);
    ASSERT_EQ(4u, port.getHosts().size());
    EXPECT_EQ(a.host(), port.getHosts().front());
    EXPECT_TRUE(DWTestLog::loggedText("The STUN host list has changed to: [" + a.host() + ", "));

    // The probed server leaves: the next one is probed at the next due time.
    port.update({b.host()});
    EXPECT_EQ(std::deque<std::string>{b.host()}, port.getHosts());

    DWTestLog::clearCaptured();
    port.update({});
    EXPECT_EQ(1u, DWTestLog::countText("The STUN host list is now empty."));
    port.update({});
    EXPECT_EQ(1u, DWTestLog::countText("The STUN host list is empty."));
    EXPECT_EQ("WARN", DWTestLog::capturedWith("The STUN host list is now empty.").front().severity);
}

TEST_F(CLIKeepalivePortTest, OtherMessagesFromTheServerAreDropped) {
    port.update(hosts);
    CLIMegaTestWire& server = first();
    const Probe probe = readProbe(server);
    server.send(to, "DWP/2.0 CALLBACK\r\nToken:" + std::to_string(probe.token) + "\r\n\r\n");
    server.send(to, "not a message");
    answer(server, probe.token + 1);
    port.update(hosts);
    EXPECT_TRUE(DWTestLog::loggedText("Received unexpected response  from '" + server.host()));
    EXPECT_EQ(1u, port.getFailures());
    EXPECT_EQ(SEC, port.getInterval());
}

}  // namespace
