/*
 * Exercises the TCP layer over loopback: opening, accepting, connecting, sending, receiving,
 * waiting, owner lookup and the TLS path. Calls return at once rather than block, so nearly every
 * test repeats a step until the wanted state shows or a deadline passes, then checks the outcome.
 * Some tests hold both ends in this process through Pair; others start socat as an independent
 * peer and skip where it is not installed. Results are checked in three places: return values,
 * fields of the socket itself, and the log captured for the running test. A socket closed by hand
 * has to be taken out of its Pair, or it would be closed twice.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

#include <list>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DWNet.h"
#include "DWNetMonitor.h"
#include "DWNetSSL.h"
#include "DWTime.h"
#include "TestCertificates.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// Hosts are written by address because status and log texts repeat the host as it was passed to
// the open call; the expected texts are built from this same string.
std::string loopback(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// Waits on a one-entry set until the predicate holds or 5 s pass.
template <class Pred>
bool pump(DWNetEventSet* es, Pred done) {
    // The predicate runs before each wait and may itself receive, so a condition that already
    // holds returns without waiting. The events are thrown away: the wait serves only as a pause
    // that ends early when something happens, and the predicate has to look at the socket itself.
    const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
    while (!done()) {
        if (DWTime::getEpochTimeUsec() > deadline) return false;
        std::list<DWNetEvent> events;
        DWNetEventSetWait(es, 20000, events);
    }
    return true;
}

// A connected pair over a port of our own: client and accepted server socket.
struct Pair {
    // A null pointer means that the step failed or was not reached, or that a test closed the
    // object itself and cleared the pointer so that the destructor leaves it alone.
    DWNetTcpPort* port = nullptr;
    DWNetTcpSocket* client = nullptr;
    DWNetTcpSocket* server = nullptr;

    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // constructor cannot report failure; a test has to check ok() before it uses the sockets.
    explicit Pair(const std::string& clientHostPrefix = "127.0.0.1") {
        port = DWNetTcpPortOpen("127.0.0.1:0");
        if (!port) return;
        const std::string local = DWNetTcpPortGetLocalHost(port);
        client = DWNetTcpSocketOpen(nullptr, clientHostPrefix + local.substr(local.find(':')));
        const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
        // Accept gives null while no connection is pending, so it is asked again each millisecond.
        // The deadline is shared with the connect loop below: both together get 5 s.
        while (client && !server && DWTime::getEpochTimeUsec() < deadline) {
            server = DWNetTcpPortAccept(port);
            if (!server) usleep(1000);
        }
        int want = -1;
        // Being accepted does not yet make the client CONNECTED; its side has to be driven through
        // the continue step. That step returns false once the connect has failed and sets want to
        // 0 once it is complete, and either ends the loop.
        while (client && DWNetTcpSocketOpenContinue(client, &want) && want != 0 &&
               DWTime::getEpochTimeUsec() < deadline)
            usleep(1000);
    }
    ~Pair() {
        if (client) DWNetTcpSocketClose(client);
        if (server) DWNetTcpSocketClose(server);
        if (port) DWNetTcpPortClose(port);
    }
    // The port needs no check of its own: without it the constructor returns before a client
    // exists.
    bool ok() const { return client && server && client->state == DWNetTcpSocket::CONNECTED; }
};

// Reads what arrives on s until `bytes` are there or 5 s pass.
std::string readAll(DWNetTcpSocket* s, size_t bytes) {
    // Asks just for what is still missing, so it never takes more than `bytes` and leaves later
    // data queued. On a timeout or a dead socket it returns the short text it has, which is why
    // callers compare the content.
    std::string data;
    const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
    while (data.size() < bytes && DWNetTcpSocketIsAlive(s) &&
           DWTime::getEpochTimeUsec() < deadline) {
        if (DWNetTcpSocketRecvAppend(s, data, static_cast<int>(bytes - data.size())) == 0)
            usleep(1000);
    }
    return data;
}

class DWNetTcpTest : public ::testing::Test {
protected:
    // Capturing is switched on once for the suite, while SetUp empties the log before each test,
    // so a message left by an earlier test cannot satisfy a later check.
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    void SetUp() override { DWTestLog::clearCaptured(); }
};

}  // namespace

// The port is opened with 0 and asked for its real address afterwards; that address is then reused
// to provoke a bind conflict.
TEST_F(DWNetTcpTest, PortsListenOnTheChosenPortAndAcceptQuietly) {
    DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(port, nullptr);
    const std::string local = DWNetTcpPortGetLocalHost(port);
    // rfind with start position 0 can match at the very beginning only, which makes it a "starts
    // with" test. Later checks use the same form.
    EXPECT_EQ(local.rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(DWGetPort(local), 0);
    EXPECT_TRUE(DWNetTcpPortIsAlive(port));

    // Emptied here so that the count below covers the accept alone. Polling an idle port is
    // normal, as Pair does it every millisecond, and must not fill the log.
    DWTestLog::clearCaptured();
    EXPECT_EQ(DWNetTcpPortAccept(port), nullptr);
    EXPECT_EQ(DWTestLog::captured().size(), 0u);

    // The same address again cannot be bound while the first listens.
    EXPECT_EQ(DWNetTcpPortOpen(local), nullptr);
    // The expected text stops at the opening bracket, so the detail that follows it is not pinned.
    EXPECT_TRUE(DWTestLog::loggedText("WARNING Could not bind port " + local + ", closing. ["));
    DWNetTcpPortClose(port);

    DWTestLog::clearCaptured();
    DWNetTcpPort* any = DWNetTcpPortOpen("");
    ASSERT_NE(any, nullptr);
    EXPECT_TRUE(DWTestLog::loggedText("Expected condition false. (DWIsValidHost(localHost))"));
    EXPECT_EQ(DWNetTcpPortGetLocalHost(any).rfind("0.0.0.0:", 0), 0u);
    DWNetTcpPortClose(any);
}

// Programs the agent starts must not inherit its sockets: a child holding the listening socket
// keeps the port after the agent exits.
TEST_F(DWNetTcpTest, ListeningAcceptedAndConnectingSocketsCloseOnExec) {
    Pair pair;
    ASSERT_TRUE(pair.ok());
    // Three descriptors made in three different ways, by listening, accepting and connecting. The
    // flag has to be set on each, because an accepted socket does not inherit close-on-exec from
    // its listener.
    const struct {
        const char* name;
        int fd;
    } sockets[] = {{"listening", pair.port->socket},
                   {"accepted", pair.server->socket},
                   {"connecting", pair.client->socket}};
    for (const auto& s : sockets) {
        SCOPED_TRACE(s.name);
        // F_GETFD reads the flags of the descriptor, where FD_CLOEXEC lives; F_GETFL would give
        // the file status flags such as O_NONBLOCK instead.
        const int flags = fcntl(s.fd, F_GETFD);
        ASSERT_NE(-1, flags);
        EXPECT_TRUE(flags & FD_CLOEXEC);
    }
}

TEST_F(DWNetTcpTest, OpenRefusesHostsWithoutPortOrName) {
    struct {
        const char* host;
        const char* message;
    } cases[] = {
        {"localhost", "Invalid port number zero used for 'localhost', returning invalid socket."},
        {"127.0.0.1:0",
         "Invalid port number zero used for '127.0.0.1:0', returning invalid socket."},
        {"no-such-host.invalid:80",
         "Could not resolve host 'no-such-host.invalid:80', returning invalid socket."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        DWTestLog::clearCaptured();
        EXPECT_EQ(DWNetTcpSocketOpen(nullptr, c.host), nullptr);
        EXPECT_TRUE(DWTestLog::loggedText(c.message));
    }
}

// Against socat as a real echo peer: the connect is reported once, writable; the echo is
// readable; a half-close stops our sends but not our receives; the peer's close kills the socket.
TEST_F(DWNetTcpTest, EchoPeerConnectEchoAndPeerClose) {
    if (!DWTest::haveProgram("socat")) GTEST_SKIP() << "socat not installed";
    const uint16_t p = DWTest::freeTcpPort();
    DWTest::ChildProcess echo;
    // With fork, socat serves each connection in a child and keeps listening. Without it, the
    // probe made by waitForTcpPort would use up the single session and the test's own connect
    // would find nobody.
    ASSERT_TRUE(echo.start(
        {"socat", "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"}));
    ASSERT_TRUE(DWTest::waitForTcpPort(p));

    DWNetTcpSocket* s = DWNetTcpSocketOpen(nullptr, loopback(p));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(DWNetTcpSocketGetStatus(s), "Connecting to '" + loopback(p) + "'");
    DWNetEventSet* es = DWNetEventSetOpen();
    // The entry is added without flags. The connect event below therefore shows that completion is
    // reported even when neither reading nor writing was asked for.
    DWNetEventSetEntry* entry = DWNetEventSetAddTCPSocketEntry(es, s);

    std::list<DWNetEvent> events;
    const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
    while (events.empty() && DWTime::getEpochTimeUsec() < deadline)
        DWNetEventSetWait(es, 50000, events);
    // Exactly one event: type 0 marks a socket, where a listening port gives type 1, and flag 2
    // means writable. The wait itself has moved the socket to CONNECTED; no continue step was
    // called.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().entry, entry);
    EXPECT_EQ(events.front().type, 0);
    EXPECT_EQ(events.front().flags, 2);
    EXPECT_EQ(events.front().tcpS, s);
    EXPECT_EQ(s->state, DWNetTcpSocket::CONNECTED);
    EXPECT_EQ(DWNetTcpSocketGetStatus(s), "Connected to '" + loopback(p) + "'");
    events.clear();
    EXPECT_FALSE(DWNetEventSetWait(es, 0, events));  // flags 0: only errors are watched
    int want = -1;
    // Calling the continue step on a connected socket is allowed and simply answers that nothing
    // more is wanted.
    EXPECT_TRUE(DWNetTcpSocketOpenContinue(s, &want));
    EXPECT_EQ(want, 0);

    std::string out = "hello, echo";
    // The string is consumed as it is sent: 11 bytes accepted leave it empty. After a partial send
    // it would keep the rest for the next call.
    EXPECT_EQ(DWNetTcpSocketSendString(s, out), 11);
    EXPECT_TRUE(out.empty());
    // From here on incoming data has to wake the wait; with flags 0 pump would just sleep through
    // its timeouts.
    DWNetEventSetUpdateEntry(entry, 1);
    EXPECT_EQ(DWNetEventSetGetFlags(entry), 1);
    std::string in;
    ASSERT_TRUE(pump(es, [&] {
        // Appends, because TCP may deliver the echo in pieces. The predicate holds once all 11
        // bytes are together.
        DWNetTcpSocketRecvAppend(s, in, 1000);
        return in.size() >= 11;
    }));
    EXPECT_EQ(in, "hello, echo");
    uint64_t sent = 0, received = 0;
    DWNetTcpSocketGetStats(s, sent, received);
    EXPECT_EQ(sent, 11u);
    EXPECT_EQ(received, 11u);
    DWNetTcpSocketClearStats(s);
    DWNetTcpSocketGetStats(s, sent, received);
    EXPECT_EQ(sent + received, 0u);
    EXPECT_EQ(DWNetTcpSocketGetRemoteHost(s), loopback(p));
    EXPECT_EQ(DWNetTcpSocketGetRemoteIpAddress(s), "127.0.0.1");
    EXPECT_EQ(DWNetTcpSocketGetLocalIpAddress(s), "127.0.0.1");
    DWNetTcpSocketDisableNagle(s);

    // Closes our sending direction only. socat sees the end of our stream, while the socket stays
    // alive here and can still receive.
    DWNetTcpSocketShutdown(s);
    EXPECT_EQ(s->state, DWNetTcpSocket::SHUTTING_DOWN);
    // A send after the shutdown takes nothing and is logged, but it must not turn the socket DEAD,
    // or the peer's close could no longer be received below.
    EXPECT_EQ(DWNetTcpSocketSend(s, "x", 1), 0);
    EXPECT_EQ(s->state, DWNetTcpSocket::SHUTTING_DOWN);
    EXPECT_TRUE(DWTestLog::loggedText("Attempting to send on a SHUTTING_DOWN socket"));

    // socat ends the session once our side has closed: the receive sees the peer's close.
    ASSERT_TRUE(pump(es, [&] {
        char buffer[64];
        // The return value cannot tell "nothing yet" from "peer closed", as both give 0. The
        // difference shows in whether the socket is still alive afterwards.
        DWNetTcpSocketRecv(s, buffer, sizeof(buffer));
        return !DWNetTcpSocketIsAlive(s);
    }));
    EXPECT_EQ(DWNetTcpSocketGetStatus(s),
              "Failed on recv to '" + loopback(p) +
                  "': Recv function returned 0. Remote peer closed connection.");
    char none[4];
    // Zero-length calls and a continue step without a want pointer must also be harmless on a dead
    // socket.
    EXPECT_EQ(DWNetTcpSocketRecv(s, none, 0), 0);
    EXPECT_EQ(DWNetTcpSocketSend(s, none, 0), 0);
    EXPECT_FALSE(DWNetTcpSocketOpenContinue(s, nullptr));

    // Taken down in reverse order of setup, so the set never holds an entry for a socket that is
    // already closed.
    DWNetEventSetRemoveEntry(es, entry);
    DWNetEventSetClose(es);
    DWNetTcpSocketClose(s);
}

// The close may already be waiting behind the data when the reading starts. It must not cut off
// any of the 50,000 bytes before it.
TEST_F(DWNetTcpTest, PeerThatSendsAndClosesIsReadToTheEnd) {
    if (!DWTest::haveProgram("socat")) GTEST_SKIP() << "socat not installed";
    const std::string file = DWTest::makeTempDir() + "/body";
    DWTest::writeFile(file, std::string(50000, 'b'));
    const uint16_t p = DWTest::freeTcpPort();
    DWTest::ChildProcess server;
    // -U: the file is opened per connection, after the accept (the port probe gets its own copy).
    ASSERT_TRUE(server.start({"socat", "-U",
                              "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr,fork",
                              "OPEN:" + file}));
    ASSERT_TRUE(DWTest::waitForTcpPort(p));
    DWNetTcpSocket* s = DWNetTcpSocketOpen(nullptr, loopback(p));
    ASSERT_NE(s, nullptr);
    std::string in;
    const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
    // Loops until the socket dies, not until 50,000 bytes are in, so the same run checks that the
    // body is complete and that the end is reported as the peer's close.
    while (DWNetTcpSocketIsAlive(s) && DWTime::getEpochTimeUsec() < deadline) {
        if (DWNetTcpSocketRecvAppend(s, in, 1 << 20) == 0) usleep(1000);
    }
    EXPECT_EQ(in.size(), 50000u) << DWNetTcpSocketGetStatus(s);
    EXPECT_EQ(DWNetTcpSocketGetStatus(s),
              "Failed on recv to '" + loopback(p) +
                  "': Recv function returned 0. Remote peer closed connection.");
    DWNetTcpSocketClose(s);
}

// A refused connect must end DEAD, never pass for connected, on every path that completes it.
TEST_F(DWNetTcpTest, ConnectToClosedPortEndsDead) {
    // Nothing listens on this port, so the system refuses the connect. Three sockets meet that
    // refusal through the event set, through a receive and through DWNetWait, and each has to end
    // with the same status text.
    const uint16_t p = DWTest::freeTcpPort();
    const std::string expected = "Error or failed to connect to '" + loopback(p) + "'";

    DWNetTcpSocket* viaWait = DWNetTcpSocketOpen(nullptr, loopback(p));
    ASSERT_NE(viaWait, nullptr);
    DWNetEventSet* es = DWNetEventSetOpen();
    DWNetEventSetEntry* entry = DWNetEventSetAddTCPSocketEntry(es, viaWait);
    // Both reading and writing are asked for, yet the event must carry flags 0. The system reports
    // a failed connect as ready for both, and passing that on would make it look usable.
    DWNetEventSetUpdateEntry(entry, 3);
    std::list<DWNetEvent> events;
    const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
    while (events.empty() && DWTime::getEpochTimeUsec() < deadline)
        DWNetEventSetWait(es, 50000, events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().flags, 0);
    EXPECT_FALSE(DWNetTcpSocketIsAlive(viaWait));
    EXPECT_EQ(DWNetTcpSocketGetStatus(viaWait), expected);
    events.clear();
    EXPECT_FALSE(DWNetEventSetWait(es, 0, events));  // reported once, then skipped
    DWNetEventSetRemoveEntry(es, entry);
    DWNetEventSetClose(es);
    DWNetTcpSocketClose(viaWait);

    DWNetTcpSocket* viaRecv = DWNetTcpSocketOpen(nullptr, loopback(p));
    ASSERT_NE(viaRecv, nullptr);
    char buffer[16];
    // No wait and no continue step here: the receive alone has to notice the refusal. Until then
    // it returns 0, and at no point may the socket show CONNECTED. 5000 turns of 1 ms allow about
    // 5 s.
    for (int i = 0; i < 5000 && DWNetTcpSocketIsAlive(viaRecv); ++i) {
        EXPECT_EQ(DWNetTcpSocketRecv(viaRecv, buffer, sizeof(buffer)), 0);
        EXPECT_NE(viaRecv->state, DWNetTcpSocket::CONNECTED);
        usleep(1000);
    }
    EXPECT_EQ(DWNetTcpSocketGetStatus(viaRecv), expected);
    EXPECT_TRUE(DWTestLog::loggedText("Connect to '" + loopback(p) + "' failed ["));
    DWNetTcpSocketClose(viaRecv);

    std::list<DWNetTcpSocket*> none;
    DWNetTcpSocket* viaDWNetWait = DWNetTcpSocketOpen(nullptr, loopback(p));
    ASSERT_NE(viaDWNetWait, nullptr);
    const std::list<DWNetTcpSocket*> readers = {viaDWNetWait};
    // The socket is in the read list only, while a connect normally completes as writable. The
    // wait still has to finish the refused connect.
    for (int i = 0; i < 100 && DWNetTcpSocketIsAlive(viaDWNetWait); ++i)
        DWNetWait({}, {}, readers, none, 50000);
    EXPECT_EQ(DWNetTcpSocketGetStatus(viaDWNetWait), expected);
    DWNetTcpSocketClose(viaDWNetWait);
}

// A wait tells which read sockets had something: the local server reads only those. Data, a
// peer's close and a socket no wait watched yet all read as readable; a wait that found nothing
// does not.
TEST_F(DWNetTcpTest, WaitMarksWhichReadSocketsHadSomething) {
    Pair pair;
    ASSERT_TRUE(pair.ok());
    const std::list<DWNetTcpSocket*> none;
    const std::list<DWNetTcpSocket*> readers = {pair.server};
    // The mark starts out true because bytes may have arrived before the first wait; a reader that
    // trusts the mark would otherwise pass them over.
    EXPECT_TRUE(pair.server->readableAtLastWait);
    // With timeout 0 the wait looks once and returns. Finding nothing, it also clears the mark
    // from the line before.
    EXPECT_FALSE(DWNetWait({}, {}, readers, none, 0));
    EXPECT_FALSE(pair.server->readableAtLastWait);
    EXPECT_EQ(DWNetTcpSocketSend(pair.client, "x", 1), 1);
    for (int i = 0; i < 100 && !pair.server->readableAtLastWait; ++i)
        DWNetWait({}, {}, readers, none, 50000);
    EXPECT_TRUE(pair.server->readableAtLastWait);
    // Takes the byte out again. Left in the queue, it would make the next wait report the socket
    // as readable and the false result below could not occur.
    EXPECT_EQ(readAll(pair.server, 1), "x");
    EXPECT_FALSE(DWNetWait({}, {}, readers, none, 0));
    EXPECT_FALSE(pair.server->readableAtLastWait);
    DWNetTcpSocketClose(pair.client);
    pair.client = nullptr;
    // No byte is sent this time. The close alone has to set the mark, or a server that reads
    // marked sockets would never learn that its peer has gone.
    for (int i = 0; i < 100 && !pair.server->readableAtLastWait; ++i)
        DWNetWait({}, {}, readers, none, 50000);
    EXPECT_TRUE(pair.server->readableAtLastWait);
}

// A string with room takes the bytes in place, one without is appended to; both end the same.
TEST_F(DWNetTcpTest, RecvAppendTakesAtMostMaxRecvAndWhatIsThere) {
    std::string block(100000, '\0');
    // i * 31 alone would repeat every 256 bytes, and a lost or doubled stretch of that length
    // could go unnoticed. i / 977 shifts the pattern by one every 977 bytes: bytes 1000 and 2024
    // are 25 and 26, where the first term alone gives 24 for both.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + i / 977);
    // 65536 leaves space for "head" plus 40,000 bytes, so the string need not grow. With 0 there
    // is no such space and it has to.
    for (size_t room : {size_t(0), size_t(65536)}) {
        SCOPED_TRACE(room);
        Pair pair;
        ASSERT_TRUE(pair.ok());
        std::string out = block;
        int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
        // Each call strips what it sent, so repeating it sends the remainder. The server reads
        // nothing meanwhile: the whole 100,000 bytes have to fit into the socket buffers for the
        // loop to end.
        while (!out.empty() && DWTime::getEpochTimeUsec() < deadline)
            DWNetTcpSocketSendString(pair.client, out);
        ASSERT_TRUE(out.empty());

        std::string in = "head";
        in.reserve(room);
        deadline = DWTime::getEpochTimeUsec() + 5000000;
        // Wait until at least 40,000 bytes are queued, then one call takes exactly 40,000.
        while (DWTime::getEpochTimeUsec() < deadline) {
            int queued = 0;
            // FIONREAD tells how many bytes are queued without taking any. Receiving earlier could
            // return fewer than 40,000, and the exact count below would depend on timing.
            if (ioctl(pair.server->socket, FIONREAD, &queued) == 0 && queued >= 40000) break;
            usleep(1000);
        }
        EXPECT_EQ(DWNetTcpSocketRecvAppend(pair.server, in, 40000), 40000);
        // Compared inside EXPECT_TRUE, as a failing EXPECT_EQ would print tens of thousands of
        // binary bytes.
        EXPECT_TRUE(in == "head" + block.substr(0, 40000));
        // 100,000 - 40,000 = 60,000: this checks the remainder and also empties the connection, so
        // the small read below meets nothing but its own 100 bytes.
        EXPECT_TRUE(readAll(pair.server, 60000) == block.substr(40000));

        // 100 bytes waiting: the call returns them; a string without room is not grown ahead
        // of them.
        EXPECT_EQ(DWNetTcpSocketSend(pair.client, block.data(), 100), 100);
        std::string small;
        small.reserve(room);
        deadline = DWTime::getEpochTimeUsec() + 5000000;
        int got = 0;
        // The first non-zero result ends the loop, so 100 means that one call returned everything
        // that was waiting although it was allowed 40,000.
        while (got == 0 && DWTime::getEpochTimeUsec() < deadline) {
            usleep(2000);
            got = DWNetTcpSocketRecvAppend(pair.server, small, 40000);
        }
        EXPECT_EQ(got, 100);
        EXPECT_TRUE(small == block.substr(0, 100));
        // Checked without reserved room only; in the other round the capacity is at least 65,536
        // from the start. Growing by the allowed maximum instead of by what arrived would give
        // 40,000 or more here.
        if (room == 0) {
            EXPECT_LT(small.capacity(), 1000u);
        }
        EXPECT_TRUE(DWNetTcpSocketIsAlive(pair.server));
        // A maximum of 0 gives 0, just like an empty queue.
        EXPECT_EQ(DWNetTcpSocketRecvAppend(pair.server, small, 0), 0);
    }
}

// Bytes followed by the peer's close: the short read that took the bytes ends the call, and the
// close is seen by the next one (which the wait reports readable), not by a second receive.
TEST_F(DWNetTcpTest, RecvAppendEndsAtAShortReadAndLeavesTheCloseToTheNextCall) {
    Pair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(DWNetTcpSocketSend(pair.client, "0123456789", 10), 10);
    // Half-closes with the system call, so the peer gets the end of the stream while the client
    // object's own state stays as it was.
    ASSERT_EQ(::shutdown(pair.client->socket, SHUT_WR), 0);
    pollfd watched{pair.server->socket, POLLIN | POLLRDHUP, 0};
    ASSERT_EQ(::poll(&watched, 1, 5000), 1);
    // POLLRDHUP proves that the close has reached the server, and TCP's order puts the ten bytes
    // before it. If the close were still under way, finding the socket alive after the first
    // receive would prove nothing.
    ASSERT_TRUE(watched.revents & POLLRDHUP);

    std::string in;
    EXPECT_EQ(DWNetTcpSocketRecvAppend(pair.server, in, 40000), 10);
    EXPECT_EQ(in, "0123456789");
    EXPECT_TRUE(DWNetTcpSocketIsAlive(pair.server));
    // The second call returns 0 as well, but this time it has read the end of the stream, and the
    // socket is dead afterwards.
    EXPECT_EQ(DWNetTcpSocketRecvAppend(pair.server, in, 40000), 0);
    EXPECT_FALSE(DWNetTcpSocketIsAlive(pair.server));
}

// Memory the kernel cannot write (a file's view past its end): nothing is taken, the socket
// lives, and the bytes are there for the next receive.
TEST_F(DWNetTcpTest, RecvIntoUnwritableMemoryLeavesTheBytesQueued) {
    Pair pair;
    ASSERT_TRUE(pair.ok());
    const std::string path = DWTest::makeTempDir("view") + "/short";
    DWTest::writeFile(path, "");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The file is empty, so none of these 65,536 bytes has file content behind it. Mapping it
    // works, but the kernel gets EFAULT when it tries to copy there; touching the memory from the
    // process itself would raise SIGBUS. The mapping outlives the descriptor, which is closed
    // right away.
    void* view = mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(MAP_FAILED, view);
    ASSERT_EQ(DWNetTcpSocketSend(pair.client, "queued", 6), 6);
    const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
    int queued = 0;
    // Waits for all 6 bytes, so that the 0 below cannot come from a queue that was still empty.
    while (DWTime::getEpochTimeUsec() < deadline &&
           (ioctl(pair.server->socket, FIONREAD, &queued) != 0 || queued < 6))
        usleep(1000);
    // Cleared first, so the EFAULT checked below must have been set by this receive and not by an
    // earlier call.
    errno = 0;
    EXPECT_EQ(0, DWNetTcpSocketRecv(pair.server, static_cast<char*>(view), 4096));
    EXPECT_EQ(EFAULT, errno);
    EXPECT_TRUE(DWNetTcpSocketIsAlive(pair.server));
    munmap(view, 65536);
    EXPECT_EQ("queued", readAll(pair.server, 6));
}

// A receive in two halves (recv on another thread, the outcome taken back on the owner's) counts
// and ends the connection exactly as the one-call receive does.
TEST_F(DWNetTcpTest, ReceiveMadeElsewhereIsTakenAsTheSocketsOwn) {
    Pair pair;
    ASSERT_TRUE(pair.ok());
    // While the socket is connected and holds no bytes given back, its own descriptor is handed
    // out. It remains the socket's property: the test reads from it but never closes it.
    const int fd = DWNetTcpSocketRecvDescriptor(pair.server);
    ASSERT_EQ(pair.server->socket, fd);
    ASSERT_EQ(DWNetTcpSocketSend(pair.client, "elsewhere", 9), 9);
    // errno belongs to the thread that made the call, so it is saved there, right after recv. The
    // join makes both values visible here and keeps the captured references valid. MSG_DONTWAIT
    // prevents the helper thread from hanging on an empty queue.
    const auto recvOnAnotherThread = [fd](char* buffer, size_t length) {
        std::pair<ssize_t, int> outcome;
        std::thread([&] {
            outcome.first = recv(fd, buffer, length, MSG_DONTWAIT);
            outcome.second = errno;
        }).join();
        return outcome;
    };
    char buffer[64];
    const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
    // Starts as "nothing there yet", so the loop makes at least one attempt.
    std::pair<ssize_t, int> got{-1, EAGAIN};
    while (got.first < 0 && got.second == EAGAIN && DWTime::getEpochTimeUsec() < deadline) {
        got = recvOnAnotherThread(buffer, sizeof buffer);
        if (got.first < 0) usleep(1000);
    }
    // The bytes are already in the caller's buffer. This call gets just recv's return value and
    // errno, and from them does the counting and the change of state: 9 here adds 9 to the
    // received total.
    ASSERT_EQ(9, DWNetTcpSocketRecvResult(pair.server, got.first, got.second));
    EXPECT_EQ("elsewhere", std::string(buffer, 9));
    uint64_t sent = 0, received = 0;
    DWNetTcpSocketGetStats(pair.server, sent, received);
    EXPECT_EQ(9u, received);

    // Nothing there yet: no bytes, the connection goes on.
    got = recvOnAnotherThread(buffer, sizeof buffer);
    ASSERT_EQ(EAGAIN, got.second);
    EXPECT_EQ(0, DWNetTcpSocketRecvResult(pair.server, got.first, got.second));
    EXPECT_TRUE(DWNetTcpSocketIsAlive(pair.server));

    // The peer's close ends it, with the one-call receive's words.
    DWNetTcpSocketClose(pair.client);
    pair.client = nullptr;
    // Puts the outcome back to "nothing yet" so that the loop runs again; the close may take a
    // moment to arrive. The deadline is the one set before the first loop.
    got = {-1, EAGAIN};
    while (got.first < 0 && got.second == EAGAIN && DWTime::getEpochTimeUsec() < deadline) {
        got = recvOnAnotherThread(buffer, sizeof buffer);
        if (got.first < 0) usleep(1000);
    }
    // recv returning 0 is the end of the stream, and the errno passed along with it has no
    // meaning.
    ASSERT_EQ(0, got.first);
    EXPECT_EQ(0, DWNetTcpSocketRecvResult(pair.server, got.first, got.second));
    EXPECT_FALSE(DWNetTcpSocketIsAlive(pair.server));
    EXPECT_NE(
        std::string::npos,
        DWNetTcpSocketGetStatus(pair.server).find("Recv function returned 0. Remote peer closed"));
    // A socket that is not connected has no descriptor to read elsewhere.
    EXPECT_EQ(-1, DWNetTcpSocketRecvDescriptor(pair.server));
}

// Bytes given back come first, in front of earlier ones given back and of the system's, and are
// not counted twice; meanwhile no descriptor is handed out to read past them.
TEST_F(DWNetTcpTest, BytesGivenBackAreTheNextReceived) {
    Pair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(DWNetTcpSocketSend(pair.client, "-kernel", 7), 7);
    // The second call goes in front of the first, so the stream now reads "given " + "back" +
    // "-kernel", 17 bytes. Whoever gives back several pieces has to hand in the last one first.
    DWNetTcpSocketUnread(pair.server, "back");
    DWNetTcpSocketUnread(pair.server, "given ");
    EXPECT_EQ(-1, DWNetTcpSocketRecvDescriptor(pair.server));
    // Two bytes split the first piece, and its remainder has to stay at the front: 17 - 2 leaves
    // the 15 bytes of "ven back-kernel".
    char two[2];
    ASSERT_EQ(2, DWNetTcpSocketRecv(pair.server, two, 2));
    EXPECT_EQ("gi", std::string(two, 2));
    EXPECT_EQ("ven back-kernel", readAll(pair.server, 15));
    // With the bytes given back used up, reading elsewhere is in order again and the descriptor is
    // handed out.
    EXPECT_EQ(pair.server->socket, DWNetTcpSocketRecvDescriptor(pair.server));
    uint64_t sent = 0, received = 0;
    DWNetTcpSocketGetStats(pair.server, sent, received);
    // Just the 7 bytes of "-kernel" came over the connection. The 10 bytes given back do not
    // count, since they normally were counted when first received.
    EXPECT_EQ(7u, received);
}

// A full buffer and a vanished peer both stop a send, but they must end differently: the first
// leaves the socket CONNECTED for a later try, the second makes it DEAD.
TEST_F(DWNetTcpTest, SendThatWouldBlockReturnsAShortCountAndStaysConnected) {
    Pair pair;
    ASSERT_TRUE(pair.ok());
    const std::string chunk(1 << 20, 'q');
    int total = 0, last = -1;
    // A short count does not end the loop; it goes on until a send takes nothing. At most 256
    // chunks of 1 MiB are offered, 268,435,456 bytes, which an int total can still hold.
    for (int i = 0; i < 256 && last != 0; ++i) {
        last = DWNetTcpSocketSend(pair.client, chunk.data(), static_cast<int>(chunk.size()));
        total += last;
    }
    EXPECT_EQ(last, 0);  // the receiver reads nothing, so the buffers fill up
    EXPECT_GT(total, 0);
    EXPECT_EQ(pair.client->state, DWNetTcpSocket::CONNECTED);
    uint64_t sent = 0, received = 0;
    DWNetTcpSocketGetStats(pair.client, sent, received);
    // The statistics follow what the system accepted, not what was offered, so they match the sum
    // of the return values.
    EXPECT_EQ(sent, static_cast<uint64_t>(total));

    // The peer goes away: the next send fails, the socket is DEAD and says why (no SIGPIPE).
    DWNetTcpSocketClose(pair.server);
    pair.server = nullptr;
    const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
    // The buffers are still full, so sends may return 0 until the peer's close has come through.
    // Hence the loop watches the state of the socket and not the return value.
    while (DWNetTcpSocketIsAlive(pair.client) && DWTime::getEpochTimeUsec() < deadline) {
        DWNetTcpSocketSend(pair.client, chunk.data(), 1000);
        usleep(1000);
    }
    EXPECT_EQ(DWNetTcpSocketGetStatus(pair.client)
                  .rfind("Failed on send to '" + pair.client->host + "': [", 0),
              0u)
        << DWNetTcpSocketGetStatus(pair.client);
}

// Loopback traffic by address is left out of the usage monitor; by name it is counted.
TEST_F(DWNetTcpTest, MonitorCountsAllButLoopbackAddressedTraffic) {
    struct {
        const char* prefix;
        // Whether the bytes should show up in the monitor. Both prefixes reach the same listener,
        // so the difference comes from the host text alone.
        bool counted;
    } cases[] = {{"127.0.0.1", false}, {"localhost", true}};
    DWNetMonitor* monitor = DWNetMonitor::getInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        Pair pair(c.prefix);
        ASSERT_TRUE(pair.ok());
        // The monitor is one instance for the whole process, so it may hold samples and traffic
        // from earlier tests.
        monitor->reset();
        // The first sample sets the starting point and the second, after the send, closes the
        // interval. The invented times are 1,000,000 microseconds apart, so 10 bytes make exactly
        // 10 B/s whatever the machine's speed.
        monitor->_addSample(1000000000, false, 0, 0);
        EXPECT_EQ(DWNetTcpSocketSend(pair.client, "0123456789", 10), 10);
        monitor->_addSample(1001000000, false, 0, 0);
        int64_t send = 0, recv = 0;
        monitor->getProcessSpeeds(send, recv);
        EXPECT_EQ(send, c.counted ? 5 : 0);  // (10 B/s + 0) / 2
        uint64_t sent = 0, received = 0;
        DWNetTcpSocketGetStats(pair.client, sent, received);
        // The socket's own count is 10 in both cases; leaving traffic out of the monitor does not
        // touch it.
        EXPECT_EQ(sent, 10u);
    }
    // Removes the samples with invented times before another test uses the shared instance.
    monitor->reset();
}

// The owner of a local connection is the process holding the other end of this very
// connection, as the system's socket table shows it.
TEST_F(DWNetTcpTest, OwnerOfLocalConnectionMatchesSocketTable) {
    if (!DWTest::haveProgram("socat") || !DWTest::haveProgram("ss"))
        GTEST_SKIP() << "socat or ss missing";
    // The client is a separate process, so its pid differs from ours and a lookup that returned
    // our own end of the connection would fail.
    DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(port, nullptr);
    DWTest::ChildProcess client;
    ASSERT_TRUE(
        client.start({"socat", "-u", "TCP:" + DWNetTcpPortGetLocalHost(port), "OPEN:/dev/null"}));
    DWNetTcpSocket* s = nullptr;
    const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
    while (!s && DWTime::getEpochTimeUsec() < deadline) {
        s = DWNetTcpPortAccept(port);
        if (!s) usleep(2000);
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(DWNetTcpSocketGetStatus(s), "Accepted from '" + DWNetTcpSocketGetHost(s) + "'");

    // ss: "ESTAB 0 0 127.0.0.1:<client> 127.0.0.1:<us> users:(("socat",pid=N,fd=5)) uid:U ..."
    const std::string table = DWTest::runAndCapture({"ss", "-tnpe"});
    std::string row;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string state, rq, sq, local, peer;
        // A loopback connection has two rows, one for each end. Requiring the client's address as
        // local and ours as peer picks the client's row; the other one would name this process.
        if (fields >> state >> rq >> sq >> local >> peer && local == DWNetTcpSocketGetHost(s) &&
            peer == DWNetTcpPortGetLocalHost(port))
            row = line;
    }
    ASSERT_FALSE(row.empty()) << table;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(row, m, std::regex("pid=([0-9]+)"))) << row;
    const uint32_t ssPid = static_cast<uint32_t>(std::stoul(m[1]));
    // ss leaves out "uid:0".
    const uid_t uid = std::regex_search(row, m, std::regex("uid:([0-9]+)"))
                          ? static_cast<uid_t>(std::stoul(m[1]))
                          : 0;
    const passwd* pw = getpwuid(uid);
    ASSERT_NE(pw, nullptr);
    // First makes sure that the table row belongs to the socat started here, so the comparisons
    // below rest on a known process.
    EXPECT_EQ(ssPid, static_cast<uint32_t>(client.pid()));

    uint32_t pid = 0;
    // The domain starts as "x" and the uid below as 12345, so a lookup that succeeds without
    // writing its result is caught.
    std::string user, domain = "x";
    ASSERT_EQ(DWNetTcpSocketGetLocalUser(s, &pid, user, domain), 0);
    EXPECT_EQ(pid, ssPid);
    EXPECT_EQ(user, pw->pw_name);
    EXPECT_EQ(domain, "");
    uint32_t ownerUid = 12345;
    ASSERT_EQ(DWNetTcpSocketGetLocalUid(s, &ownerUid), 0);
    EXPECT_EQ(ownerUid, static_cast<uint32_t>(uid));
    // Cached: the same answer once the client has gone.
    client.stop();
    EXPECT_EQ(DWNetTcpSocketGetLocalUser(s, &pid, user, domain), 0);
    EXPECT_EQ(pid, ssPid);
    // Asking for the pid alone also still succeeds although the process is gone.
    EXPECT_EQ(DWNetTcpSocketGetLocalPid(s, &pid), 0);
    DWNetTcpSocketClose(s);
    DWNetTcpPortClose(port);
}

// A dual-stack client reaching us through a v4-mapped address holds an IPv6 socket, which the
// kernel reports with IPv6 addresses: still the caller.
TEST_F(DWNetTcpTest, OwnerOfADualStackClientIsFound) {
    if (!DWTest::haveProgram("socat")) GTEST_SKIP() << "socat missing";
    DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(port, nullptr);
    const std::string local = DWNetTcpPortGetLocalHost(port);
    DWTest::ChildProcess client;
    ASSERT_TRUE(
        client.start({"socat", "-u", "TCP6:[::ffff:127.0.0.1]:" + local.substr(local.find(':') + 1),
                      "OPEN:/dev/null"}));
    DWNetTcpSocket* s = nullptr;
    const int64_t deadline = DWTime::getEpochTimeUsec() + 30000000;
    while (!s && DWTime::getEpochTimeUsec() < deadline) {
        s = DWNetTcpPortAccept(port);
        if (!s) usleep(2000);
    }
    ASSERT_NE(s, nullptr);
    uint32_t uid = 12345, pid = 0;
    EXPECT_EQ(DWNetTcpSocketGetLocalUid(s, &uid), 0);
    // The child runs under our own effective user, so no outside tool is needed to know the
    // expected uid.
    EXPECT_EQ(uid, static_cast<uint32_t>(geteuid()));
    EXPECT_EQ(DWNetTcpSocketGetLocalPid(s, &pid), 0);
    EXPECT_EQ(pid, static_cast<uint32_t>(client.pid()));
    client.stop();
    DWNetTcpSocketClose(s);
    DWNetTcpPortClose(port);
}

// With both ends in one process, the two lookups must give the same pid. Afterwards one end is
// closed to see what the other reports when there is no owner left.
TEST_F(DWNetTcpTest, OwnerLookupMatchesTheWholeConnection) {
    Pair pair;
    ASSERT_TRUE(pair.ok());
    uint32_t pid = 0;
    // Both ends are this process; each end finds the other end's row, never just a port.
    EXPECT_EQ(DWNetTcpSocketGetLocalPid(pair.server, &pid), 0);
    EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
    // Reset so that the second lookup has to write the pid itself and cannot pass on the first
    // one's answer.
    pid = 0;
    EXPECT_EQ(DWNetTcpSocketGetLocalPid(pair.client, &pid), 0);
    EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));

    // A connection whose other end has gone from the table: 4, nothing cached.
    DWNetTcpSocket* lone = pair.server;
    pair.server = nullptr;
    // The lookup above stored its answer in the socket. Unless both fields are cleared, the next
    // lookup could answer from there and never search the table.
    lone->localPid = 0;
    lone->localInode = 0;
    DWNetTcpSocketClose(pair.client);
    pair.client = nullptr;
    char buffer[8];
    const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
    // Receives until the close has been seen, so the client's end has really been shut before the
    // lookup.
    while (DWNetTcpSocketIsAlive(lone) && DWTime::getEpochTimeUsec() < deadline) {
        DWNetTcpSocketRecv(lone, buffer, sizeof(buffer));
        usleep(1000);
    }
    EXPECT_EQ(DWNetTcpSocketGetLocalPid(lone, &pid), 4);
    // pid still held our own id from the lookup above, so the 0 shows that a failed lookup
    // overwrites the result.
    EXPECT_EQ(pid, 0u);
    EXPECT_EQ(lone->localPid, 0u);
    DWNetTcpSocketClose(lone);
}

// The check decides by a TCP connect alone and returns either the proxy text or an empty string.
TEST_F(DWNetTcpTest, ProxyCheckKeepsReachableAndEmptiesUnreachableProxies) {
    DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(port, nullptr);
    // Nobody accepts on this port, and nobody has to: the system completes the connect for a
    // listening socket by itself. The text comes back whole, including its leading "$".
    std::string reachable = "$" + DWNetTcpPortGetLocalHost(port);
    EXPECT_EQ(DWNetCheckProxyConnection(reachable), "$" + DWNetTcpPortGetLocalHost(port));
    EXPECT_TRUE(DWTestLog::loggedText("Connection to the proxy could be established."));
    DWNetTcpPortClose(port);

    const std::string closed = "$" + loopback(DWTest::freeTcpPort());
    std::string proxy = closed;
    EXPECT_EQ(DWNetCheckProxyConnection(proxy), "");
    EXPECT_TRUE(
        DWTestLog::loggedText("Removing proxy '" + closed + "' because TCP connection failed."));
}

// Many connections on one event set: every one is watched and served.
TEST_F(DWNetTcpTest, ThousandClientsOnOneEventSetAreAllServed) {
    const int N = 1000;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Both ends of each connection are in this process, so 1000 connections need 2000 descriptors,
    // with 100 more for everything else. The soft limit may be raised no further than the hard
    // one; if that is too low, the assertion below stops the test.
    if (limit.rlim_cur < 2 * N + 100) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * N + 100);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(2 * N + 100));

    DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(port, nullptr);
    DWNetEventSet* es = DWNetEventSetOpen();
    DWNetEventSetEntry* portEntry = DWNetEventSetAddTCPPortEntry(es, port);
    std::vector<DWNetTcpSocket*> clients;
    std::vector<DWNetEventSetEntry*> clientEntries;
    // Sized up front, as clients are numbered from 0 to N - 1 and use their number as the index
    // here.
    std::vector<std::string> replies(N);
    std::vector<std::string> requests(N);
    // Connects are started a few at a time so that the listen backlog (50) never overflows;
    // every connection stays open until all are served.
    auto openClients = [&](size_t accepted) {
        // At most 32 clients are ahead of the accepted ones: with 0 accepted it stops at 32, with
        // 10 accepted at 42. A failed assertion in here leaves just this lambda, not the test.
        while (clients.size() < static_cast<size_t>(N) && clients.size() < accepted + 32) {
            const int i = static_cast<int>(clients.size());
            DWNetTcpSocket* c = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(port));
            ASSERT_NE(c, nullptr);
            // Stores the number plus one. Client 0 would otherwise store a null pointer, and null
            // is how the loop below recognizes a server socket.
            DWNetTcpSocketSetData(c, reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
            clients.push_back(c);
            // No flags are set; the finished connect is reported as writable anyway, and that
            // event triggers the request.
            clientEntries.push_back(DWNetEventSetAddTCPSocketEntry(es, c));
            requests[i] = "req" + std::to_string(i) + ";";
        }
    };
    std::list<std::pair<DWNetTcpSocket*, DWNetEventSetEntry*>> servers;
    int served = 0;
    const int64_t deadline = DWTime::getEpochTimeUsec() + 30000000;
    while (served < N && DWTime::getEpochTimeUsec() < deadline) {
        openClients(servers.size());
        std::list<DWNetEvent> events;
        DWNetEventSetWait(es, 100000, events);
        for (const DWNetEvent& ev : events) {
            if (ev.type == 1) {
                // One port event may stand for several waiting connections, so accept is repeated
                // until it gives null.
                while (DWNetTcpSocket* s = DWNetTcpPortAccept(ev.tcpP)) {
                    DWNetEventSetEntry* e = DWNetEventSetAddTCPSocketEntry(es, s);
                    // A server socket just waits for its request. Its user data is left unset,
                    // which marks it as the echoing side.
                    DWNetEventSetUpdateEntry(e, 1);
                    servers.emplace_back(s, e);
                }
                continue;
            }
            DWNetTcpSocket* s = ev.tcpS;
            ASSERT_TRUE(DWNetTcpSocketIsAlive(s)) << DWNetTcpSocketGetStatus(s);
            void* data = DWNetTcpSocketGetData(s);
            if (data == nullptr) {  // a server socket: echo what arrived
                std::string in;
                DWNetTcpSocketRecvAppend(s, in, 1 << 16);
                if (!in.empty()) DWNetTcpSocketSendString(s, in);
                continue;
            }
            // Undoes the plus one: stored 1 is client 0, stored 1000 is client 999.
            const int i = static_cast<int>(reinterpret_cast<intptr_t>(data)) - 1;
            if (ev.flags & 2) {
                // The length is taken before the send, because sending empties the string.
                const int length = static_cast<int>(requests[i].size());
                EXPECT_EQ(DWNetTcpSocketSendString(s, requests[i]), length);
                // Now the client waits for the reply only. A connected socket is nearly always
                // writable, so watching for that would wake the loop without end.
                DWNetEventSetUpdateEntry(ev.entry, 1);
            }
            if (ev.flags & 1) {
                DWNetTcpSocketRecvAppend(s, replies[i], 1 << 16);
                // Compares the whole reply, which may have been put together from several
                // receives. The final ";" keeps "req1" from passing as complete while "req12;" is
                // still arriving.
                if (replies[i] == "req" + std::to_string(i) + ";") {
                    ++served;
                    // Stops watching for data but keeps the connection open and in the set, so by
                    // the end it really holds all the connections at once.
                    DWNetEventSetUpdateEntry(ev.entry, 0);
                }
            }
        }
    }
    EXPECT_EQ(served, N);
    EXPECT_EQ(servers.size(), static_cast<size_t>(N));
    // Runs only after a shortfall and lists the state of each unserved client; the last bound
    // covers a run that ended before all clients were opened.
    for (int i = 0; i < N && served < N && i < static_cast<int>(clients.size()); ++i)
        if (replies[i] != "req" + std::to_string(i) + ";")
            ADD_FAILURE() << i << " reply '" << replies[i] << "' state " << clients[i]->state
                          << " flags " << DWNetEventSetGetFlags(clientEntries[i]) << " "
                          << DWNetTcpSocketGetStatus(clients[i]);

    // Each entry leaves the set before its socket is closed.
    for (size_t i = 0; i < clients.size(); ++i) {
        DWNetEventSetRemoveEntry(es, clientEntries[i]);
        DWNetTcpSocketClose(clients[i]);
    }
    for (auto& s : servers) {
        DWNetEventSetRemoveEntry(es, s.second);
        DWNetTcpSocketClose(s.first);
    }
    DWNetEventSetRemoveEntry(es, portEntry);
    DWNetEventSetClose(es);
    DWNetTcpPortClose(port);
}

// A TLS socket against socat's TLS echo: the handshake runs through the open-continue steps,
// and the bytes go through the TLS layer both ways.
TEST_F(DWNetTcpTest, TlsEchoPeerThroughTheSocketLayer) {
    if (!DWTest::haveProgram("socat") || !DWTest::haveProgram("openssl"))
        GTEST_SKIP() << "socat or openssl missing";
    const std::string dir = DWTest::makeTempDir("tls");
    ASSERT_TRUE(DWTest::makeSelfSigned(
        {.certPath = dir + "/cert.pem", .keyPath = dir + "/key.pem", .subject = "/CN=127.0.0.1"}));
    // The server gets certificate and key in one file. root.pem holds the same certificate again:
    // being self-signed, it is its own root.
    DWTest::writeFile(dir + "/server.pem",
                      DWTest::readFile(dir + "/cert.pem") + DWTest::readFile(dir + "/key.pem"));
    DWTest::writeFile(dir + "/root.pem", DWTest::readFile(dir + "/cert.pem"));
    const uint16_t p = DWTest::freeTcpPort();
    DWTest::ChildProcess echo;
    ASSERT_TRUE(
        echo.start({"socat",
                    "OPENSSL-LISTEN:" + std::to_string(p) +
                        ",bind=127.0.0.1,reuseaddr,fork,cert=" + dir + "/server.pem,verify=0",
                    "PIPE"}));
    ASSERT_TRUE(DWTest::waitForTcpPort(p));

    char cwd[PATH_MAX];
    // The working directory belongs to the whole process, so it is remembered here and put back
    // right after the context is made, before the context is checked. A failure there does not
    // leave later tests in the temporary folder.
    const std::string oldDir = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
    ASSERT_EQ(chdir(dir.c_str()), 0);  // the trust file is read from the current folder
    DWNetSslContext* ctx = DWNetSslCreateContext("", "", DW_NET_SSL_NO_CHECK, "");
    ASSERT_EQ(chdir(oldDir.c_str()), 0);
    ASSERT_NE(ctx, nullptr);

    DWNetTcpSocket* s = DWNetTcpSocketOpen(ctx, loopback(p));
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(DWNetTcpSocketIsSsl(s));
    int want = -1;
    const int64_t deadline = DWTime::getEpochTimeUsec() + 5000000;
    while (want != 0 && DWTime::getEpochTimeUsec() < deadline) {
        // Each step takes the handshake as far as it can go and says what it is waiting for: 1 for
        // reading, 2 for writing, 0 when finished. Waiting for the other direction would stall or
        // spin, so the socket goes into the matching list only.
        ASSERT_TRUE(DWNetTcpSocketOpenContinue(s, &want));
        std::list<DWNetTcpSocket*> none, me = {s};
        DWNetWait({}, {}, want == 1 ? me : none, want == 2 ? me : none, 20000);
    }
    ASSERT_EQ(want, 0);
    std::string out = "over tls";
    EXPECT_EQ(DWNetTcpSocketSendString(s, out), 8);
    std::string in;
    // Uses what is left of the 5 s that began with the handshake. A receive may give 0 although
    // encrypted bytes have come in, as a record yields its payload only once it is complete.
    while (in.size() < 8 && DWNetTcpSocketIsAlive(s) && DWTime::getEpochTimeUsec() < deadline) {
        if (DWNetTcpSocketRecvAppend(s, in, 100) == 0) usleep(1000);
    }
    EXPECT_EQ(in, "over tls");
    uint64_t sent = 0, received = 0;
    DWNetTcpSocketGetStats(s, sent, received);
    EXPECT_EQ(sent, 8u);  // payload bytes, not TLS records
    EXPECT_EQ(received, 8u);
    // The socket goes first, since it was opened on this context.
    DWNetTcpSocketClose(s);
    DWNetSslDestroyContext(ctx);
}
