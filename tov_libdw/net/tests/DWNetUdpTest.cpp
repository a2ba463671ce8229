/*
 * Exercises the UDP port functions over real loopback sockets. Every fixture test starts with two
 * fresh ports, a and b, bound to numbers the system picks; b sends and a receives. Arrival is
 * awaited through an event set in receive(), while absence is checked with a direct
 * DWNetUdpPortRecv, after a short sleep where a datagram could still be under way. Sends are
 * judged by their effects: what the other side reads, the captured log lines, and whether the port
 * still counts as alive.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DWNet.h"
#include "DWTime.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// Receives the next datagram, waiting on an event set for up to 5 s.
bool receive(DWNetUdpPort* port, std::string& data, std::string& from) {
    // The event set only paces the loop. Its events are ignored and the result comes from
    // DWNetUdpPortRecv, so a wake-up that brings no datagram just goes round again until the
    // deadline.
    DWNetEventSet* es = DWNetEventSetOpen();
    DWNetEventSetEntry* entry = DWNetEventSetAddUDPPortEntry(es, port);
    bool got = false;
    const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
    while (!got && DWTime::getEpochTimeUsec() < deadline) {
        std::list<DWNetEvent> events;
        DWNetEventSetWait(es, 50000, events);
        got = DWNetUdpPortRecv(port, data, from);
    }
    DWNetEventSetRemoveEntry(es, entry);
    DWNetEventSetClose(es);
    return got;
}

class DWNetUdpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    // The assertions come after both opens. If one fails, the test body is skipped but TearDown
    // still runs, and its null checks close whichever port did open.
    void SetUp() override {
        DWTestLog::clearCaptured();
        a = DWNetUdpPortOpen("127.0.0.1:0", false);
        b = DWNetUdpPortOpen("127.0.0.1:0", false);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
    }
    void TearDown() override {
        if (a) DWNetUdpPortClose(a);
        if (b) DWNetUdpPortClose(b);
    }
    // A test that closes one of these itself must set it to null, or TearDown closes it a second
    // time.
    DWNetUdpPort* a = nullptr;
    DWNetUdpPort* b = nullptr;
};

}  // namespace

TEST_F(DWNetUdpTest, PortsBindToTheChosenPort) {
    // The port was opened with number 0, so the reported host must carry the number really bound.
    // rfind with position 0 is a prefix test: it can only match at index 0.
    const std::string local = DWNetUdpPortGetLocalHost(a);
    EXPECT_EQ(local.rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(DWGetPort(local), 0);
    EXPECT_TRUE(DWNetUdpPortIsAlive(a));
    // A plain port does not share its address: a second bind to it fails.
    EXPECT_EQ(DWNetUdpPortOpen(local, false), nullptr);
    EXPECT_TRUE(DWTestLog::loggedText("WARNING Could not bind port " + local + ", closing. ["));
    // An address that is not local cannot be bound.
    EXPECT_EQ(DWNetUdpPortOpen("192.0.2.1:0", false), nullptr);
    DWNetUdpPort* broadcast = DWNetUdpPortOpen("127.0.0.1:0", true);
    ASSERT_NE(broadcast, nullptr);
    DWNetUdpPortClose(broadcast);
}

// Programs the agent starts must not inherit its ports.
TEST_F(DWNetUdpTest, PortsCloseOnExec) {
    DWNetUdpPort* broadcast = DWNetUdpPortOpen("127.0.0.1:0", true);
    ASSERT_NE(broadcast, nullptr);
    for (DWNetUdpPort* port : {a, broadcast}) {
        const int flags = fcntl(port->socket, F_GETFD);
        // F_GETFD gives -1 on failure, and -1 has every bit set, so without this check a failed
        // call would pass the flag test below.
        ASSERT_NE(-1, flags);
        EXPECT_TRUE(flags & FD_CLOEXEC) << DWNetUdpPortGetLocalHost(port);
    }
    DWNetUdpPortClose(broadcast);
}

TEST_F(DWNetUdpTest, DatagramsArriveOneByOneWithTheirSender) {
    // Both are sent before the first read, so a read that joined waiting datagrams would give
    // "onesecond" here.
    DWNetUdpPortSend(b, DWNetUdpPortGetLocalHost(a), "one", 3);
    DWNetUdpPortSend(b, DWNetUdpPortGetLocalHost(a), "second", 6);
    std::string data, from;
    ASSERT_TRUE(receive(a, data, from));
    EXPECT_EQ(data, "one");
    EXPECT_EQ(from, DWNetUdpPortGetLocalHost(b));
    ASSERT_TRUE(receive(a, data, from));
    EXPECT_EQ(data, "second");
    EXPECT_EQ(from, DWNetUdpPortGetLocalHost(b));
    // With the queue empty, the read must also clear both strings, which still hold "second" and
    // b's address.
    EXPECT_FALSE(DWNetUdpPortRecv(a, data, from));
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(from.empty());
    EXPECT_TRUE(DWNetUdpPortIsAlive(a));
}

// One oversized datagram from anyone must not end the port.
TEST_F(DWNetUdpTest, OversizedDatagramIsDroppedAndThePortGoesOn) {
    const std::string big(6000, 'x');
    // Exactly the limit must still arrive whole. It is sent behind the oversized one, so reading
    // has to get past the drop to reach it.
    const std::string limit(DW_NET_UDP_MAX_DATAGRAM, 'y');
    DWNetUdpPortSend(b, DWNetUdpPortGetLocalHost(a), big.data(), static_cast<int>(big.size()));
    DWNetUdpPortSend(b, DWNetUdpPortGetLocalHost(a), limit.data(), static_cast<int>(limit.size()));
    std::string data, from;
    ASSERT_TRUE(receive(a, data, from));
    EXPECT_EQ(data, limit);
    EXPECT_TRUE(DWNetUdpPortIsAlive(a));
    EXPECT_TRUE(DWTestLog::loggedText("Dropped datagram of 6000 bytes from '" +
                                      DWNetUdpPortGetLocalHost(b)));

    DWNetUdpPortSend(b, DWNetUdpPortGetLocalHost(a), big.data(), static_cast<int>(big.size()));
    // Gives the datagram time to arrive. A read that came too early would also return false and
    // prove nothing about the drop.
    usleep(20000);
    EXPECT_FALSE(DWNetUdpPortRecv(a, data, from));
    EXPECT_TRUE(DWNetUdpPortIsAlive(a));
    DWNetUdpPortSend(b, DWNetUdpPortGetLocalHost(a), "after", 5);
    ASSERT_TRUE(receive(a, data, from));
    EXPECT_EQ(data, "after");
}

TEST_F(DWNetUdpTest, EmptyAndUnresolvableSends) {
    DWNetUdpPortSend(b, DWNetUdpPortGetLocalHost(a), "", 0);
    EXPECT_TRUE(DWTestLog::loggedText("Expected condition false. (length > 0)"));
    usleep(20000);
    std::string data, from;
    EXPECT_FALSE(DWNetUdpPortRecv(a, data, from));  // a zero-length datagram reads as nothing
    EXPECT_TRUE(DWNetUdpPortIsAlive(a));

    struct {
        // A name under the reserved .invalid domain, an address without a port, and port 0 must
        // all end in the same log line.
        const char* target;
    } cases[] = {{"no-such-host.invalid:53"}, {"10.0.0.1"}, {"127.0.0.1:0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        DWTestLog::clearCaptured();
        DWNetUdpPortSend(b, c.target, "x", 1);
        EXPECT_TRUE(DWTestLog::loggedText(std::string("Could not resolve host '") + c.target +
                                          "', ignoring."));
        EXPECT_TRUE(DWNetUdpPortIsAlive(b));
    }

    // A datagram to a closed port comes back as a reset: ordinary, the port stays alive.
    const uint16_t closed = DWTest::freeUdpPort();
    DWNetUdpPortSend(b, "127.0.0.1:" + std::to_string(closed), "x", 1);
    // After the pause, the read and the second send each give an error left by the first send a
    // chance to surface.
    usleep(20000);
    EXPECT_FALSE(DWNetUdpPortRecv(b, data, from));
    DWNetUdpPortSend(b, "127.0.0.1:" + std::to_string(closed), "x", 1);
    EXPECT_TRUE(DWNetUdpPortIsAlive(b));
}

TEST_F(DWNetUdpTest, PortThatIsNotAliveIsNotRead) {
    DWNetUdpPortSend(b, DWNetUdpPortGetLocalHost(a), "one", 3);
    usleep(20000);
    // The datagram is already waiting, so only the flag can make this read fail.
    a->isAlive = false;
    std::string data = "x", from = "y";
    EXPECT_FALSE(DWNetUdpPortRecv(a, data, from));
    EXPECT_TRUE(data.empty());
    // The refused read must have left the datagram in the queue, since this one still gets it.
    a->isAlive = true;
    EXPECT_TRUE(DWNetUdpPortRecv(a, data, from));

    DWTestLog::clearCaptured();
    int owner = 0;
    // A pointer still set at close is logged, and the close goes on.
    b->data = &owner;
    DWNetUdpPortClose(b);
    b = nullptr;
    EXPECT_TRUE(DWTestLog::loggedText("Data association remaining on port close, ignoring."));
}
