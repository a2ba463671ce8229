/*
 * Exercises the two readiness waits of DWNet, the entry-based DWNetEventSetWait and the one-shot
 * DWNetWait, over real loopback sockets. The fixture opens a listening port and an event set for
 * each test; connectPair supplies sockets, add puts one into the set with its wanted events, and
 * waitFor polls until enough events come together. In the flags, 1 stands for readable and 2 for
 * writable. Sockets and entries are kept in the fixture's vectors, which TearDown works through. A
 * test that removes an entry itself must also take it out of the vector.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DWNet.h"
#include "DWTime.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// Connected pairs over one listening port of our own.
class DWNetEventSetTest : public ::testing::Test {
protected:
    // Capturing is switched on once for the suite; RemoveAndCloseChecks later looks for
    // failed-check messages in what was captured.
    static void SetUpTestSuite() {
        DWTestLog::captureAll();
    }
    void SetUp() override {
        // Messages of earlier tests are dropped, so that a text found in the log was caused by the
        // running test.
        DWTestLog::clearCaptured();
        // Port 0 lets the system pick a free port, so clients must ask DWNetTcpPortGetLocalHost
        // for the address.
        port = DWNetTcpPortOpen("127.0.0.1:0");
        ASSERT_NE(port, nullptr);
        es = DWNetEventSetOpen();
    }
    void TearDown() override {
        // Entries leave before the set is closed, since closing a set that still has entries logs
        // a failed check and leaves them allocated. The sockets go last, when no entry refers to
        // them any more.
        for (DWNetEventSetEntry* e : entries) DWNetEventSetRemoveEntry(es, e);
        DWNetEventSetClose(es);
        for (DWNetTcpSocket* s : sockets) DWNetTcpSocketClose(s);
        DWNetTcpPortClose(port);
    }
    // A connected client and its accepted server end.
    std::pair<DWNetTcpSocket*, DWNetTcpSocket*> connectPair() {
        DWNetTcpSocket* client = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(port));
        DWNetTcpSocket* server = nullptr;
        const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
        // One thread drives both ends, so accepting and continuing the connect take turns until
        // both are done or 5 s pass. Starting at -1 keeps the loop going until
        // DWNetTcpSocketOpenContinue has set 0, meaning that the connect wants nothing more.
        int want = -1;
        while (client && (!server || want != 0) && DWTime::getEpochTimeUsec() < deadline) {
            if (!server) server = DWNetTcpPortAccept(port);
            DWNetTcpSocketOpenContinue(client, &want);
            usleep(500);
        }
        EXPECT_NE(server, nullptr);
        EXPECT_EQ(want, 0);
        sockets.push_back(client);
        if (server) sockets.push_back(server);
        return {client, server};
    }
    // The flags replace whatever the new entry wanted: 1 to read, 2 to write, 3 for both, 0 for
    // errors only. The entry is remembered for TearDown.
    DWNetEventSetEntry* add(DWNetTcpSocket* s, int flags) {
        DWNetEventSetEntry* e = DWNetEventSetAddTCPSocketEntry(es, s);
        DWNetEventSetUpdateEntry(e, flags);
        entries.push_back(e);
        return e;
    }
    // Waits until the set reports at least `count` events in one wait, or 5 s pass.
    std::list<DWNetEvent> waitFor(size_t count) {
        std::list<DWNetEvent> events;
        const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
        while (DWTime::getEpochTimeUsec() < deadline) {
            // The list is emptied before each wait, because an entry that stays ready is reported
            // again: one readable socket would otherwise add up to three events after three waits.
            // On a time-out the caller gets the last wait's events, so it has to check the size
            // itself.
            events.clear();
            DWNetEventSetWait(es, 20000, events);
            if (events.size() >= count) break;
            // A wait with something ready returns at once; the pause keeps this loop from spinning
            // while further events are still on their way.
            usleep(1000);
        }
        return events;
    }
    DWNetTcpPort* port = nullptr;
    DWNetEventSet* es = nullptr;
    std::vector<DWNetEventSetEntry*> entries;
    std::vector<DWNetTcpSocket*> sockets;
};

}  // namespace

TEST_F(DWNetEventSetTest, EmptySetSleepsOutTheTimeout) {
    DWNetEventSet* empty = DWNetEventSetOpen();
    std::list<DWNetEvent> events;
    const int64_t start = DWTime::getEpochTimeUsec();
    EXPECT_FALSE(DWNetEventSetWait(empty, 50000, events));
    // The bound lies 5 ms below the 50 ms asked for, which leaves room for timer and clock
    // granularity.
    EXPECT_GE(DWTime::getEpochTimeUsec() - start, 45000);
    EXPECT_TRUE(events.empty());
    DWNetEventSetClose(empty);

    // Only dead ports and DEAD sockets: DWNetWait sleeps too.
    auto pair = connectPair();
    // Only the record is marked; the connection itself is still up and would count as writable at
    // once. The full sleep therefore shows that the wait passes over DEAD sockets.
    pair.first->state = DWNetTcpSocket::DEAD;
    port->isAlive = false;
    const int64_t again = DWTime::getEpochTimeUsec();
    EXPECT_FALSE(DWNetWait({}, {port}, {pair.first}, {pair.first}, 50000));
    EXPECT_GE(DWTime::getEpochTimeUsec() - again, 45000);
    port->isAlive = true;
}

TEST_F(DWNetEventSetTest, ReadyEntriesComeInEntryOrderWithTheirObjects) {
    auto first = connectPair();
    auto second = connectPair();
    DWNetUdpPort* udp = DWNetUdpPortOpen("127.0.0.1:0", false);
    ASSERT_NE(udp, nullptr);
    // The entries are added in the order second, UDP, first, unlike the order in which the pairs
    // were connected. The sequence e1, eUdp, e2 checked below can thus only stem from the order of
    // adding.
    DWNetEventSetEntry* e1 = add(second.second, 1);
    // No flags are set here, yet an event with flags 1 is expected below: a UDP port entry watches
    // for reading from the start.
    DWNetEventSetEntry* eUdp = DWNetEventSetAddUDPPortEntry(es, udp);
    entries.push_back(eUdp);
    DWNetEventSetEntry* e2 = add(first.second, 1);
    DWNetEventSetEntry* quiet = add(first.first, 0);  // connected, flags 0: errors only

    EXPECT_EQ(DWNetTcpSocketSend(first.first, "a", 1), 1);
    EXPECT_EQ(DWNetTcpSocketSend(second.first, "b", 1), 1);
    EXPECT_EQ(DWNetTcpSocketSend(second.second, "to-quiet", 8), 8);
    // The port sends to its own address, which makes it readable without a second UDP port.
    DWNetUdpPortSend(udp, DWNetUdpPortGetLocalHost(udp), "u", 1);

    // Bytes and datagram may arrive at different moments, so the wait is repeated until all three
    // show up in one list. The fourth entry, quiet, must stay out of it.
    std::list<DWNetEvent> events = waitFor(3);
    ASSERT_EQ(events.size(), 3u);
    auto it = events.begin();
    EXPECT_EQ(it->entry, e1);
    EXPECT_EQ(it->tcpS, second.second);
    EXPECT_EQ(it->flags, 1);
    ++it;
    EXPECT_EQ(it->entry, eUdp);
    EXPECT_EQ(it->type, 2);
    EXPECT_EQ(it->udpP, udp);
    EXPECT_EQ(it->flags, 1);
    ++it;
    EXPECT_EQ(it->entry, e2);
    EXPECT_EQ(it->type, 0);
    EXPECT_EQ(DWNetEventSetGetFlags(quiet), 0);  // the wait leaves wanted events alone

    // Writable and readable together.
    DWNetEventSetUpdateEntry(e1, 3);
    events = waitFor(3);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().flags, 3);

    // A time-out of 0 answers at once with what is ready.
    events.clear();
    EXPECT_TRUE(DWNetEventSetWait(es, 0, events));

    // The port entry reports a pending connection.
    DWNetEventSetEntry* ePort = DWNetEventSetAddTCPPortEntry(es, port);
    entries.push_back(ePort);
    DWNetTcpSocket* pending = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(port));
    ASSERT_NE(pending, nullptr);
    sockets.push_back(pending);
    bool portReady = false;
    // The unread data of the other entries ends each wait early, so a single wait could come
    // before the connection is pending. Up to 100 waits look for the port's own event.
    for (int i = 0; i < 100 && !portReady; ++i) {
        events.clear();
        DWNetEventSetWait(es, 20000, events);
        for (const auto& ev : events) portReady = portReady || (ev.entry == ePort && ev.flags == 1 && ev.tcpP == port);
    }
    EXPECT_TRUE(portReady);
    DWNetTcpSocket* accepted = DWNetTcpPortAccept(port);
    ASSERT_NE(accepted, nullptr);
    sockets.push_back(accepted);

    // The entry goes before its UDP port is closed, and out of the vector too, or TearDown would
    // remove it a second time.
    DWNetEventSetRemoveEntry(es, eUdp);
    entries.erase(std::find(entries.begin(), entries.end(), eUdp));
    DWNetUdpPortClose(udp);
}

// Without a cap on the set, a socket far beyond the first few hundred is still watched.
TEST_F(DWNetEventSetTest, EverySocketOfALargeSetIsWatched) {
    std::vector<std::pair<DWNetTcpSocket*, DWNetTcpSocket*>> pairs;
    for (int i = 0; i < 320; ++i) {
        pairs.push_back(connectPair());
        add(pairs.back().second, 1);
    }
    // Only the last of the 320 pairs gets data, so the single event must come from the far end of
    // the set. The test holds more than 640 descriptors open at once, which the process limit has
    // to allow.
    EXPECT_EQ(DWNetTcpSocketSend(pairs.back().first, "z", 1), 1);
    std::list<DWNetEvent> events = waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().tcpS, pairs.back().second);
}

// A reset on a connection watched for errors only makes it DEAD once, never a busy wait.
TEST_F(DWNetEventSetTest, ResetOfQuietConnectionIsReportedOnceAsDead) {
    auto pair = connectPair();
    add(pair.second, 0);
    // Lingering switched on with a time of 0 makes close send a reset instead of the normal end of
    // the connection.
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(pair.first->socket, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
    ::close(pair.first->socket);
    pair.first->socket = ::socket(AF_INET, SOCK_STREAM, 0);  // keeps the record closable
    std::list<DWNetEvent> events = waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    // The entry wanted no events, so the event carries no ready bit; the news lies in the socket's
    // state, checked next.
    EXPECT_EQ(events.front().flags, 0);
    EXPECT_FALSE(DWNetTcpSocketIsAlive(pair.second));
    EXPECT_EQ(DWNetTcpSocketGetStatus(pair.second), "Error or failed to connect to '" + pair.second->host + "'");
    events.clear();
    EXPECT_FALSE(DWNetEventSetWait(es, 0, events));
}

// A reset on a connection that wants to read surfaces in its receive, with the system's reason.
TEST_F(DWNetEventSetTest, ResetOfReadingConnectionIsReadableAndTheReceiveSaysWhy) {
    auto pair = connectPair();
    // Wanting to read is what sets this test apart from the one before: the reset now arrives as a
    // readable event, and DWNetTcpSocketRecv turns it into a DEAD socket and a status text.
    add(pair.second, 1);
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(pair.first->socket, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
    ::close(pair.first->socket);
    pair.first->socket = ::socket(AF_INET, SOCK_STREAM, 0);
    std::list<DWNetEvent> events = waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().flags, 1);
    char buffer[8];
    EXPECT_EQ(DWNetTcpSocketRecv(pair.second, buffer, sizeof(buffer)), 0);
    EXPECT_FALSE(DWNetTcpSocketIsAlive(pair.second));
    // Searching backwards from position 0 can match only at the start, so this compares a prefix.
    // 104 is Linux's ECONNRESET; the system's wording after it is left open.
    EXPECT_EQ(DWNetTcpSocketGetStatus(pair.second).rfind("Failed on recv to '" + pair.second->host + "': [104]", 0), 0u)
        << DWNetTcpSocketGetStatus(pair.second);
}

TEST_F(DWNetEventSetTest, RemoveAndCloseChecks) {
    auto pair = connectPair();
    DWNetEventSetEntry* mine = add(pair.first, 0);
    DWNetEventSet* other = DWNetEventSetOpen();
    // An entry of another set stays where it is (and valid).
    DWNetEventSetRemoveEntry(other, mine);
    EXPECT_TRUE(DWTestLog::loggedText("Expected condition false. (contained)"));
    // Reading the flags through the entry shows that the refused removal did not free it; TearDown
    // removes it from its own set.
    EXPECT_EQ(DWNetEventSetGetFlags(mine), 0);

    // This entry stays out of the fixture's vector, because TearDown would try to remove it from
    // the wrong set.
    DWNetEventSetEntry* left = DWNetEventSetAddTCPSocketEntry(other, pair.second);
    DWTestLog::clearCaptured();
    DWNetEventSetClose(other);
    EXPECT_TRUE(DWTestLog::loggedText("Expected condition false. (es->entryList.empty())"));
    delete left;  // the closed set did not free it
}

TEST_F(DWNetEventSetTest, OneShotWaitCompletesConnectsAndSeesReadyPorts) {
    DWNetTcpSocket* client = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(port));
    ASSERT_NE(client, nullptr);
    sockets.push_back(client);
    bool ready = false;
    // DWNetWait itself moves the socket from CONNECTING to CONNECTED; nothing here calls
    // DWNetTcpSocketOpenContinue. The wait stands left of the "or" so that it runs on every turn,
    // even once ready is true.
    for (int i = 0; i < 100 && client->state == DWNetTcpSocket::CONNECTING; ++i)
        ready = DWNetWait({}, {}, {client}, {}, 20000) || ready;
    EXPECT_TRUE(ready);
    EXPECT_EQ(client->state, DWNetTcpSocket::CONNECTED);
    EXPECT_EQ(DWNetTcpSocketGetStatus(client), "Connected to '" + client->host + "'");
    // The client could connect before anyone accepted, because the system completes the handshake
    // for a listening port and queues the connection.
    EXPECT_TRUE(DWNetWait({}, {port}, {}, {}, 1000000));  // the pending connection
    DWNetTcpSocket* accepted = DWNetTcpPortAccept(port);
    ASSERT_NE(accepted, nullptr);
    sockets.push_back(accepted);
    EXPECT_TRUE(DWNetWait({}, {}, {}, {accepted}, 1000000));  // writable

    DWNetUdpPort* udp = DWNetUdpPortOpen("127.0.0.1:0", false);
    ASSERT_NE(udp, nullptr);
    // With nothing sent yet, a time-out of 0 must answer false; the true result after the send is
    // then due to the datagram.
    EXPECT_FALSE(DWNetWait({udp}, {}, {}, {}, 0));
    DWNetUdpPortSend(udp, DWNetUdpPortGetLocalHost(udp), "w", 1);  // the wake-up datagram
    EXPECT_TRUE(DWNetWait({udp}, {}, {}, {}, 1000000));
    DWNetUdpPortClose(udp);
}
