#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DWEvent.h"
#include "DWNet.h"
#include "DWTime.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// Connected pairs over one listening port of our own.
class DWNetEventSetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    void SetUp() override {
        DWTestLog::clearCaptured();
        port = DWNetTcpPortOpen("127.0.0.1:0");
        ASSERT_NE(port, nullptr);
        es = DWNetEventSetOpen();
    }
    void TearDown() override {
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
            events.clear();
            DWNetEventSetWait(es, 20000, events);
            if (events.size() >= count) break;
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
    EXPECT_GE(DWTime::getEpochTimeUsec() - start, 45000);
    EXPECT_TRUE(events.empty());
    DWNetEventSetClose(empty);

    // Only dead ports and DEAD sockets: DWNetWait sleeps too.
    auto pair = connectPair();
    pair.first->state = DWNetTcpSocket::DEAD;
    port->isAlive = false;
    const int64_t again = DWTime::getEpochTimeUsec();
    EXPECT_FALSE(DWNetWait({}, {port}, {pair.first}, {pair.first}, 50000));
    EXPECT_GE(DWTime::getEpochTimeUsec() - again, 45000);
    port->isAlive = true;
}

// A thread's own event ends its socket waits, watched or not, so a thread can block on its
// descriptors until it is handed work; the event is clear again afterwards.
TEST_F(DWNetEventSetTest, TheThreadsEventEndsItsWaits) {
    DWEvent wake = DWEventOpen();
    ASSERT_NE(wake, nullptr);
    DWThreadSetWakeEvent(wake);
    DWNetEventSet* empty = DWNetEventSetOpen();
    DWNetEventSetEntry* portEntry = DWNetEventSetAddTCPPortEntry(es, port);
    const int64_t hour = 3600000000LL;
    for (int kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(kind);
        std::thread waker([&] { DWEventSet(wake); });
        std::list<DWNetEvent> events;
        switch (kind) {
            case 0:  // a set with entries: woken, no event reported
                EXPECT_FALSE(DWNetEventSetWait(es, hour, events));
                break;
            case 1:  // an empty set
                EXPECT_FALSE(DWNetEventSetWait(empty, hour, events));
                break;
            case 2:  // a one-shot wait with items: woken counts as ready
                EXPECT_TRUE(DWNetWait({}, {port}, {}, {}, hour));
                break;
            default:  // and without
                EXPECT_TRUE(DWNetWait({}, {}, {}, {}, hour));
        }
        waker.join();
        EXPECT_TRUE(events.empty());
        // The event is consumed, but the caller can still tell why the wait ended.
        EXPECT_FALSE(DWEventWait(wake, 0));
        EXPECT_TRUE(DWNetLastWaitWoken());
        EXPECT_FALSE(DWNetWait({}, {port}, {}, {}, 1000));
        EXPECT_FALSE(DWNetLastWaitWoken());
    }
    // Without it a wait is a plain time-out again.
    DWThreadSetWakeEvent(nullptr);
    DWEventSet(wake);
    EXPECT_FALSE(DWNetWait({}, {port}, {}, {}, 1000));
    EXPECT_FALSE(DWNetLastWaitWoken());
    EXPECT_TRUE(DWEventWait(wake, 0));
    DWNetEventSetRemoveEntry(es, portEntry);
    DWNetEventSetClose(empty);
    DWEventClose(wake);
}

TEST_F(DWNetEventSetTest, ReadyEntriesComeInEntryOrderWithTheirObjects) {
    auto first = connectPair();
    auto second = connectPair();
    DWNetUdpPort* udp = DWNetUdpPortOpen("127.0.0.1:0", false);
    ASSERT_NE(udp, nullptr);
    DWNetEventSetEntry* e1 = add(second.second, 1);
    DWNetEventSetEntry* eUdp = DWNetEventSetAddUDPPortEntry(es, udp);
    entries.push_back(eUdp);
    DWNetEventSetEntry* e2 = add(first.second, 1);
    DWNetEventSetEntry* quiet = add(first.first, 0);  // connected, flags 0: errors only

    EXPECT_EQ(DWNetTcpSocketSend(first.first, "a", 1), 1);
    EXPECT_EQ(DWNetTcpSocketSend(second.first, "b", 1), 1);
    EXPECT_EQ(DWNetTcpSocketSend(second.second, "to-quiet", 8), 8);
    DWNetUdpPortSend(udp, DWNetUdpPortGetLocalHost(udp), "u", 1);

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
    for (int i = 0; i < 100 && !portReady; ++i) {
        events.clear();
        DWNetEventSetWait(es, 20000, events);
        for (const auto& ev : events)
            portReady = portReady || (ev.entry == ePort && ev.flags == 1 && ev.tcpP == port);
    }
    EXPECT_TRUE(portReady);
    DWNetTcpSocket* accepted = DWNetTcpPortAccept(port);
    ASSERT_NE(accepted, nullptr);
    sockets.push_back(accepted);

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
    EXPECT_EQ(DWNetTcpSocketSend(pairs.back().first, "z", 1), 1);
    std::list<DWNetEvent> events = waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().tcpS, pairs.back().second);
}

// A reset on a connection watched for errors only makes it DEAD once, never a busy wait.
TEST_F(DWNetEventSetTest, ResetOfQuietConnectionIsReportedOnceAsDead) {
    auto pair = connectPair();
    add(pair.second, 0);
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(pair.first->socket, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
    ::close(pair.first->socket);
    pair.first->socket = ::socket(AF_INET, SOCK_STREAM, 0);  // keeps the record closable
    std::list<DWNetEvent> events = waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().flags, 0);
    EXPECT_FALSE(DWNetTcpSocketIsAlive(pair.second));
    EXPECT_EQ(DWNetTcpSocketGetStatus(pair.second),
              "Error or failed to connect to '" + pair.second->host + "'");
    events.clear();
    EXPECT_FALSE(DWNetEventSetWait(es, 0, events));
}

// A reset on a connection that wants to read surfaces in its receive, with the system's reason.
TEST_F(DWNetEventSetTest, ResetOfReadingConnectionIsReadableAndTheReceiveSaysWhy) {
    auto pair = connectPair();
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
    EXPECT_EQ(DWNetTcpSocketGetStatus(pair.second)
                  .rfind("Failed on recv to '" + pair.second->host + "': [104]", 0),
              0u)
        << DWNetTcpSocketGetStatus(pair.second);
}

TEST_F(DWNetEventSetTest, RemoveAndCloseChecks) {
    auto pair = connectPair();
    DWNetEventSetEntry* mine = add(pair.first, 0);
    DWNetEventSet* other = DWNetEventSetOpen();
    // An entry of another set stays where it is (and valid).
    DWNetEventSetRemoveEntry(other, mine);
    EXPECT_TRUE(DWTestLog::loggedText("Expected condition false. (contained)"));
    EXPECT_EQ(DWNetEventSetGetFlags(mine), 0);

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
    for (int i = 0; i < 100 && client->state == DWNetTcpSocket::CONNECTING; ++i)
        ready = DWNetWait({}, {}, {client}, {}, 20000) || ready;
    EXPECT_TRUE(ready);
    EXPECT_EQ(client->state, DWNetTcpSocket::CONNECTED);
    EXPECT_EQ(DWNetTcpSocketGetStatus(client), "Connected to '" + client->host + "'");
    EXPECT_TRUE(DWNetWait({}, {port}, {}, {}, 1000000));  // the pending connection
    EXPECT_TRUE(port->pendingAtLastWait);
    DWNetTcpSocket* accepted = DWNetTcpPortAccept(port);
    ASSERT_NE(accepted, nullptr);
    sockets.push_back(accepted);
    EXPECT_TRUE(DWNetWait({}, {}, {}, {accepted}, 1000000));  // writable
    // The port waited beside a ready socket has nothing pending: the wait says so.
    EXPECT_TRUE(DWNetWait({}, {port}, {}, {accepted}, 1000000));
    EXPECT_FALSE(port->pendingAtLastWait);

    DWNetUdpPort* udp = DWNetUdpPortOpen("127.0.0.1:0", false);
    ASSERT_NE(udp, nullptr);
    EXPECT_FALSE(DWNetWait({udp}, {}, {}, {}, 0));
    DWNetUdpPortSend(udp, DWNetUdpPortGetLocalHost(udp), "w", 1);  // the wake-up datagram
    EXPECT_TRUE(DWNetWait({udp}, {}, {}, {}, 1000000));
    DWNetUdpPortClose(udp);
}

// 1,000 clients of one listening port, all on one event set with the port and the accepted
// sockets: the loop accepts, echoes what the server ends read, and every client gets its bytes
// back. Clients are started while fewer than 40 wait to be accepted (the listen queue is short);
// a served client stays connected (watched for errors only), so that in the end all 1,000
// connections are open at once.
TEST_F(DWNetEventSetTest, ThousandConcurrentClientsAreAllServed) {
    const int clients = 1000;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t needed = 2 * clients + 200;
    if (files.rlim_cur < needed) {
        files.rlim_cur = needed;
        if (files.rlim_max < needed) files.rlim_max = needed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0)
            << "cannot allow " << needed << " open files";
    }
    DWTestLog::captureAll("*,WARN+");  // a thousand connections' trace lines are not needed

    struct Peer {
        DWNetTcpSocket* socket = nullptr;
        DWNetEventSetEntry* entry = nullptr;
        bool client = false;
        std::string expected, in, out;
    };
    std::vector<std::unique_ptr<Peer>> peers;
    auto track = [&](DWNetTcpSocket* s, bool client, const std::string& message) {
        peers.push_back(std::make_unique<Peer>());
        Peer* p = peers.back().get();
        p->socket = s;
        p->client = client;
        p->expected = message;
        p->out = message;
        p->entry = DWNetEventSetAddTCPSocketEntry(es, s);
        DWNetEventSetUpdateEntry(p->entry, 1);
        DWNetTcpSocketSetData(s, p);
    };
    auto finish = [&](Peer* p) {
        DWNetEventSetRemoveEntry(es, p->entry);
        p->entry = nullptr;
        DWNetTcpSocketClose(p->socket);
        p->socket = nullptr;
    };
    // Sends what is queued and waits for writability only while something is left.
    auto flush = [&](Peer* p) {
        if (!p->out.empty()) DWNetTcpSocketSendString(p->socket, p->out);
        DWNetEventSetUpdateEntry(p->entry, p->out.empty() ? 1 : 3);
    };

    DWNetEventSetEntry* portEntry = DWNetEventSetAddTCPPortEntry(es, port);
    const std::string host = DWNetTcpPortGetLocalHost(port);
    int opened = 0, accepted = 0, served = 0, failed = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(60000));
    while (served + failed < clients && std::chrono::steady_clock::now() < deadline) {
        while (opened < clients && opened - accepted < 40) {
            DWNetTcpSocket* s = DWNetTcpSocketOpen(nullptr, host);
            if (!s) {
                ADD_FAILURE() << "client " << opened << " could not be opened";
                ++failed;
            } else {
                track(s, true, "client " + std::to_string(opened) + "\n");
            }
            ++opened;
        }
        std::list<DWNetEvent> events;
        DWNetEventSetWait(es, 100000, events);
        for (const DWNetEvent& ev : events) {
            if (ev.type == 1) {
                while (DWNetTcpSocket* s = DWNetTcpPortAccept(port)) {
                    track(s, false, "");
                    ++accepted;
                }
                continue;
            }
            Peer* p = static_cast<Peer*>(DWNetTcpSocketGetData(ev.tcpS));
            if (!p || !p->socket) continue;
            if (ev.flags == 0) {  // the socket died
                if (p->client) {
                    ADD_FAILURE() << "a client died: " << DWNetTcpSocketGetStatus(p->socket);
                    ++failed;
                }
                finish(p);
                continue;
            }
            if (ev.flags & 1) {
                if (DWNetTcpSocketRecvAppend(p->socket, p->in, 65536) == 0 &&
                    !DWNetTcpSocketIsAlive(p->socket)) {
                    if (p->client) {
                        ADD_FAILURE()
                            << "a client lost its connection after " << p->in.size() << " bytes";
                        ++failed;
                    }
                    finish(p);  // a server end whose client is done
                    continue;
                }
                if (!p->client) {
                    p->out += p->in;  // echo
                    p->in.clear();
                } else if (p->in.size() >= p->expected.size()) {
                    EXPECT_EQ(p->expected, p->in);
                    ++served;
                    p->expected.clear();  // counted once
                    p->in.clear();
                    DWNetEventSetUpdateEntry(p->entry, 0);
                    continue;
                }
            }
            flush(p);
        }
    }
    EXPECT_EQ(clients, opened);
    EXPECT_EQ(clients, accepted);
    EXPECT_EQ(clients, served) << "within 60 s; " << failed << " failed";
    int open = 0;
    for (auto& p : peers)
        if (p->client && p->socket && DWNetTcpSocketIsAlive(p->socket)) ++open;
    EXPECT_EQ(clients, open);
    for (auto& p : peers)
        if (p->socket) finish(p.get());
    DWNetEventSetRemoveEntry(es, portEntry);
    DWTestLog::captureAll();  // the suite's filter again
}
