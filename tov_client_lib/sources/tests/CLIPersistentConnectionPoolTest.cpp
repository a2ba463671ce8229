// The pool over real loopback TCP connections and fake Zuri connections, on a manual clock; one
// test lets nginx close an idle pooled connection.
#include "CLIPersistentConnectionPool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLISourcesTestFakes.h"
#include "DWNetSSL.h"
#include "DWProxyConnector.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using CLISourcesTestFakes::FakeConnectionServices;
using CLISourcesTestFakes::FakeMegaSocket;
using Pool = CLIPersistentConnectionPool;

constexpr int64_t S_SECOND = 1000000;

DWProxyConnector* connectedConnector() {
    return new DWProxyConnector("", "127.0.0.1:1", nullptr, nullptr, false, true);
}

class CLIPersistentConnectionPoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    void SetUp() override { DWTestLog::clearCaptured(); }
    void TearDown() override {
        pool.reset();
        for (auto& pair : pairs) {
            if (pair.first) DWNetTcpSocketClose(pair.first);
            // Server sides still ours: those the pool refused.
            if (pair.second) DWNetTcpSocketClose(pair.second);
        }
    }

    // The server side of a new pair; the test keeps the client side.
    DWNetTcpSocket* newSocket() {
        pairs.push_back(CLISourcesTestFakes::makeTcpPair());
        EXPECT_NE(nullptr, pairs.back().second);
        return pairs.back().second;
    }
    DWNetTcpSocket* peerOf(DWNetTcpSocket* socket) {
        for (auto& pair : pairs)
            if (pair.second == socket) return pair.first;
        return nullptr;
    }
    // The pool took it: it is no longer the test's to close.
    void handedOver(DWNetTcpSocket* socket) {
        for (auto& pair : pairs)
            if (pair.second == socket) pair.second = nullptr;
    }
    bool parkHttp(const std::string& key, bool integrity = false, int32_t speed = 0) {
        DWNetTcpSocket* socket = newSocket();
        auto* connector = connectedConnector();
        if (pool->saveHttp(key, connector, socket, speed, integrity)) {
            handedOver(socket);
            return true;
        }
        delete connector;
        return false;
    }
    void makePool(const std::string& ini = "") {
        config = std::make_unique<CLIConfig>(ini, false);
        pool = std::make_unique<Pool>(&services, config.get(), clock.clock());
    }

    DWManualClock clock;
    FakeConnectionServices services;
    std::unique_ptr<CLIConfig> config;
    std::unique_ptr<Pool> pool;
    std::vector<std::pair<DWNetTcpSocket*, DWNetTcpSocket*>> pairs;
};

TEST_F(CLIPersistentConnectionPoolTest, HttpLimitEvictsTheLongestParkedAndLogsTheDefault) {
    makePool();
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(parkHttp("h" + std::to_string(i) + ":80"));
    EXPECT_EQ(30u, DWTestLog::countText(
                       "No 'HttpPconnPoolLimit' parameter specified, using default of '30'"));
    EXPECT_EQ(30, services.entries);
    ASSERT_TRUE(parkHttp("h30:80"));
    EXPECT_TRUE(
        DWTestLog::loggedText("Persistent HTTP connection pool limit hit, 30 >= 30, "
                              "removing least-recently used pconn."));
    EXPECT_TRUE(DWTestLog::loggedText("Removing HTTP persistent connection for 'h0:80'"));
    EXPECT_EQ(30, pool->getHttpCount());
    DWNetTcpSocket* socket = nullptr;
    int32_t speed = -1;
    EXPECT_EQ(nullptr, pool->lookupHttp("h0:80", socket, speed, false));
    EXPECT_NE(nullptr, pool->lookupHttp("h1:80", socket, speed, false));
    EXPECT_EQ(29, services.entries);
    DWNetTcpSocketClose(socket);
}

// Each refusal leaves connector and socket with the caller.
TEST_F(CLIPersistentConnectionPoolTest, HttpRefusals) {
    DWNetSslInit();
    makePool();
    DWNetSslContext* tls = DWNetSslCreateContext("", "", 2, "");
    ASSERT_NE(nullptr, tls);
    DWNetTcpSocket* tlsSocket = newSocket();
    DWNetTcpSocketSetSsl(tlsSocket, tls, "127.0.0.1:1");
    DWNetTcpSocket* dead = newSocket();
    for (auto& pair : pairs)
        if (pair.second == dead) {
            DWNetTcpSocketClose(pair.first);
            pair.first = nullptr;
        }
    char byte;
    for (int i = 0; i < 1000 && DWNetTcpSocketIsAlive(dead); ++i) {
        DWNetTcpSocketRecv(dead, &byte, 1);
        usleep(200);
    }
    std::unique_ptr<DWProxyConnector> unconnected(
        new DWProxyConnector("", "127.0.0.1:1", nullptr, nullptr, false, false));
    std::unique_ptr<DWProxyConnector> connector(connectedConnector());
    DWNetTcpSocket* good = newSocket();
    struct {
        DWProxyConnector* connector;
        DWNetTcpSocket* socket;
        const char* line;
    } cases[] = {
        {nullptr, good, "No connector for 'k', not saving."},
        {unconnected.get(), good, "Connector not connected for 'k', not saving."},
        {connector.get(), nullptr, "No socket for 'k', not saving."},
        {connector.get(), dead, "Dead socket for 'k', not saving."},
        {connector.get(), tlsSocket, "Socket for 'k' is using SSL, not saving."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_FALSE(pool->saveHttp("k", c.connector, c.socket, 0, false));
        EXPECT_TRUE(DWTestLog::loggedText(c.line));
    }
    EXPECT_EQ(0, pool->getHttpCount());
    EXPECT_EQ(0, services.entries);
    makePool("DisableHttpPconnPool=true\n");
    EXPECT_FALSE(pool->saveHttp("k", connector.get(), good, 0, false));
    EXPECT_TRUE(DWTestLog::loggedText(
        "Persistent HTTP connection pool is disabled via the 'DisableHttpPconnPool' parameter."));
    DWNetTcpSocket* socket = nullptr;
    int32_t speed = 0;
    EXPECT_EQ(nullptr, pool->lookupHttp("k", socket, speed, false));
    EXPECT_TRUE(DWNetTcpSocketIsAlive(good));
    DWNetSslDestroyContext(tls);
}

TEST_F(CLIPersistentConnectionPoolTest, HttpKeysSeparateIntegrityAndKeepParkingOrder) {
    makePool();
    ASSERT_TRUE(parkHttp("o:80", true, 11));
    ASSERT_TRUE(parkHttp("o:80", false, 22));
    ASSERT_TRUE(parkHttp("o:80", false, 33));
    DWNetTcpSocket* socket = nullptr;
    int32_t speed = 0;
    struct {
        bool integrity;
        int32_t speed;
    } expected[] = {{false, 22}, {false, 33}, {true, 11}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.speed);
        std::unique_ptr<DWProxyConnector> back =
            pool->lookupHttp("o:80", socket, speed, e.integrity);
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(e.speed, speed);
        EXPECT_EQ(nullptr, DWNetTcpSocketGetData(socket));
        DWNetTcpSocketClose(socket);
    }
    EXPECT_EQ(nullptr, pool->lookupHttp("o:80", socket, speed, false));
    EXPECT_TRUE(DWTestLog::loggedText("No persistent HTTP connection found for 'o:80'"));
    EXPECT_EQ(0, services.entries);
}

// Data or a close from the idle origin removes the connection; silence keeps it.
TEST_F(CLIPersistentConnectionPoolTest, HttpEventsRemoveTheConnection) {
    makePool();
    ASSERT_TRUE(parkHttp("a:80"));
    ASSERT_TRUE(parkHttp("b:80"));
    EXPECT_EQ(0, services.pump(1000));
    std::string junk = "x";
    DWNetTcpSocketSendString(pairs[0].first, junk);
    int done = 0;
    for (int i = 0; i < 200 && done == 0; ++i) done = services.pump(10000);
    EXPECT_EQ(1, done);
    EXPECT_EQ(1, pool->getHttpCount());
    EXPECT_TRUE(DWTestLog::loggedText("Removing HTTP persistent connection for 'a:80'"));
}

TEST_F(CLIPersistentConnectionPoolTest, ExpiryByKindAtTheMaximumIdleAge) {
    makePool();
    FakeMegaSocket zuri;
    ASSERT_TRUE(pool->saveMega("mv", &zuri, 500, false));
    EXPECT_EQ(pool->getMegaCount(), 1);
    ASSERT_TRUE(parkHttp("h:80"));
    clock.advance(14 * S_SECOND);
    EXPECT_EQ(0, pool->pruneExpired());
    int32_t speed = 0;
    EXPECT_EQ(&zuri, pool->lookupMega("mv", speed));
    EXPECT_EQ(500, speed);
    EXPECT_EQ(nullptr, zuri.owner);
    ASSERT_TRUE(pool->saveMega("mv", &zuri, 500, false));
    clock.advance(14 * S_SECOND);
    EXPECT_EQ(0, pool->pruneExpired());
    clock.advance(1 * S_SECOND);
    EXPECT_EQ(1, pool->pruneExpired());
    EXPECT_TRUE(DWTestLog::loggedText(
        "Pruning expired Zuri pconn for 'mv', idle age: 15s, max idle age: 15s"));
    EXPECT_TRUE(DWTestLog::loggedText("Pruned 1 Zuri, 0 HTTP, and 0 DWP idle persistent"));
    EXPECT_EQ(std::vector<CLIMegaSocket*>{&zuri}, services.closedMega);
    clock.advance(91 * S_SECOND);  // the HTTP connection is 120 s old now
    EXPECT_EQ(1, pool->pruneExpired());
    EXPECT_TRUE(DWTestLog::loggedText("PconnPeer 'h:80' destroyed after 120 seconds"));
}

TEST_F(CLIPersistentConnectionPoolTest, ZuriLimitAndRefusals) {
    makePool();
    std::vector<FakeMegaSocket> sockets(101);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool->saveMega("mv", &sockets[i], i, false));
    ASSERT_TRUE(parkHttp("h:80"));
    ASSERT_TRUE(pool->saveMega("mv", &sockets[100], 100, false));
    EXPECT_TRUE(DWTestLog::loggedText("Persistent Zuri connection pool limit hit, 100 >= 100"));
    EXPECT_EQ(std::vector<CLIMegaSocket*>{&sockets[0]}, services.closedMega);
    EXPECT_EQ(1, pool->getHttpCount());
    int32_t speed = 0;
    EXPECT_EQ(&sockets[1], pool->lookupMega("mv", speed));

    FakeMegaSocket broken;
    broken.state = CLIMegaSocket::CLOSED;
    EXPECT_FALSE(pool->saveMega("mv", &broken, 0, false));
    EXPECT_TRUE(DWTestLog::loggedText("Connection for 'mv' broken, not saving."));
    EXPECT_FALSE(pool->saveMega("mv", nullptr, 0, false));
    makePool("MegaPconnPoolLimit=0\n");
    EXPECT_FALSE(pool->saveMega("mv", &broken, 0, false));
    broken.state = CLIMegaSocket::ESTAB;
    EXPECT_FALSE(pool->saveMega("mv", &broken, 0, false));
    EXPECT_EQ(0, pool->getMegaCount());
}

std::string driftwingSwitch(int kind, const std::string& version) {
    std::string packet = "\xff\x99\x99\x99\x99";
    packet += static_cast<char>(kind);
    packet += static_cast<char>(version.size());
    return packet + version;
}

TEST_F(CLIPersistentConnectionPoolTest, DriftwingSwitchRequests) {
    makePool();
    FakeMegaSocket zuri;
    ASSERT_TRUE(pool->saveMega("mv", &zuri, 0, true));
    zuri.received = {driftwingSwitch(0, "v2"), driftwingSwitch(1, "v3"), "short",
                     driftwingSwitch(0, "v4").substr(0, 8)};
    EXPECT_FALSE(pool->getMegaCount() == 0);
    auto* peer = zuri.owner;
    ASSERT_NE(nullptr, peer);
    EXPECT_FALSE(peer->update(true, false));
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"v2", 2}, {"v3", 2}}),
              services.driftwingSwitches);
    EXPECT_EQ(std::vector<std::string>{"v2/driftwing/mv"}, services.validated);
    EXPECT_EQ(1, zuri.feedbackTaken);
    EXPECT_EQ(1, pool->getMegaCount());

    services.acceptSwitch = true;
    zuri.received = {driftwingSwitch(0, "v5")};
    EXPECT_TRUE(peer->update(true, false));
    EXPECT_EQ(std::vector<std::string>{"v5"}, services.switched);
    EXPECT_TRUE(services.closedMega.empty());
    EXPECT_EQ(0, pool->getMegaCount());
}

// A Vevedu packet must hold the whole version its length byte names.
TEST_F(CLIPersistentConnectionPoolTest, VeveduPacketsWhilePooled) {
    makePool();
    FakeMegaSocket zuri;
    ASSERT_TRUE(pool->saveMega("mv", &zuri, 0, false));
    const std::string v3 = "abc";
    struct {
        std::string packet;
        const char* line;
    } cases[] = {
        {std::string("\x01\x03....", 6) + v3, "Received stop for 'abc' while in the pool"},
        {std::string("\x01\x09....", 6) + v3, "Received malformed stop from '127.0.0.1:7000'"},
        {std::string("\x00\x03...", 5), "Received malformed start packet from '127.0.0.1:7000'"},
        {std::string("\x00\x05....", 6) + v3, "Received malformed start packet"},
        {std::string("\x02........\x03", 10) + v3, "Received a block for 'abc' while pooled"},
        {std::string("\x02........\x04", 10) + v3, "Received malformed BLOCK from"},
        {std::string("\x07", 1), "Received unrecognized packet type #7 from '127.0.0.1:7000'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        DWTestLog::clearCaptured();
        zuri.received = {c.packet};
        EXPECT_FALSE(zuri.owner->update(true, false));
        EXPECT_TRUE(DWTestLog::loggedText(c.line));
    }
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"abc", -1}}), services.veveduStops);
    zuri.received = {std::string("\x00\x03....", 6) + v3};
    EXPECT_TRUE(zuri.owner->update(true, false));
    EXPECT_EQ(std::vector<std::string>{"abc"}, services.switched);
    EXPECT_EQ(0, pool->getMegaCount());
}

TEST_F(CLIPersistentConnectionPoolTest, BrokenZuriConnectionLeavesThePool) {
    makePool();
    FakeMegaSocket zuri;
    ASSERT_TRUE(pool->saveMega("mv", &zuri, 0, false));
    zuri.state = CLIMegaSocket::CLOSING;
    EXPECT_TRUE(zuri.owner->update(true, false));
    EXPECT_EQ(std::vector<CLIMegaSocket*>{&zuri}, services.closedMega);
}

class CLIPersistentConnectionPoolDwpTest : public CLIPersistentConnectionPoolTest {
protected:
    DWNetTcpSocket* parkDwp(const std::string& version) {
        DWNetTcpSocket* socket = newSocket();
        DWNetTcpSocket* remote = peerOf(socket);
        EXPECT_TRUE(pool->saveDwp("127.0.0.1:4000", version, socket, 77));
        handedOver(socket);
        return remote;
    }
    void say(DWNetTcpSocket* remote, std::string text) {
        while (!text.empty() && DWNetTcpSocketIsAlive(remote))
            DWNetTcpSocketSendString(remote, text);
    }
    // Pumps until a peer finished or the time is up.
    int pumpFor(int rounds) {
        int done = 0;
        for (int i = 0; i < rounds && done == 0; ++i) done = services.pump(5000);
        return done;
    }
};

TEST_F(CLIPersistentConnectionPoolDwpTest, DataInAnyCaseClosesOtherMessagesStay) {
    makePool();
    DWNetTcpSocket* remote = parkDwp("mv");
    say(remote, "DWP/1.0 CLI_CLI_HAVE\r\nA:1\r\n\r\n");
    EXPECT_EQ(0, pumpFor(20));
    EXPECT_EQ(1, pool->getDwpCount());
    say(remote, "DWP/1.0 cli_cli_Data\r\n\r\n");
    EXPECT_EQ(1, pumpFor(200));
    EXPECT_TRUE(
        DWTestLog::loggedText("Peer '127.0.0.1:4000' is sending us data while the DWP "
                              "connection for master version 'mv' is in the pool"));
    EXPECT_EQ(0, pool->getDwpCount());
    EXPECT_EQ(0, services.entries);
}

TEST_F(CLIPersistentConnectionPoolDwpTest, PartialMessageIsBusyAndSwitchHandsOver) {
    makePool();
    DWNetTcpSocket* remote = parkDwp("mv");
    say(remote, "DWP/1.0 CLI_CLI_SWI");
    for (int i = 0; i < 200 && !DWTestLog::loggedText("is busy now"); ++i) {
        services.pump(5000);
        int32_t speed = 0;
        EXPECT_EQ(nullptr, pool->lookupDwp("mv", speed).second);
    }
    EXPECT_TRUE(DWTestLog::loggedText(
        "Persistent DWP connection for 'mv' is busy now and can't be reused."));
    say(remote, "TCH\r\nFileId:v9\r\n\r\n");
    EXPECT_EQ(0, pumpFor(40));  // refused: stays parked, nothing answered
    EXPECT_EQ(std::vector<std::string>{"v9/dwp/mv"}, services.validated);
    EXPECT_EQ(1, pool->getDwpCount());

    services.acceptSwitch = true;
    say(remote, "DWP/1.0 CLI_CLI_SWITCH\r\nFileId:v9\r\n\r\n");
    EXPECT_EQ(1, pumpFor(200));
    EXPECT_EQ(std::vector<std::string>{"v9@127.0.0.1:4000"}, services.switched);
    ASSERT_EQ(1u, services.switchedSockets.size());
    // The new owner's registration is not undone by the pooled peer.
    EXPECT_EQ(0, services.entries);
    EXPECT_TRUE(DWNetTcpSocketIsAlive(services.switchedSockets[0]));
}

TEST_F(CLIPersistentConnectionPoolDwpTest, LookupReturnsAddressSocketAndSpeed) {
    makePool();
    parkDwp("mv");
    int32_t speed = 0;
    auto found = pool->lookupDwp("mv", speed);
    ASSERT_NE(nullptr, found.second);
    EXPECT_EQ("127.0.0.1:4000", found.first);
    EXPECT_EQ(77, speed);
    EXPECT_EQ(0, services.entries);
    DWNetTcpSocketClose(found.second);
    EXPECT_EQ(nullptr, pool->lookupDwp("mv", speed).second);
    EXPECT_TRUE(DWTestLog::loggedText("No persistent DWP connection found for 'mv'"));
}

// nginx closes the pooled connection after its keepalive_timeout; the pool notices.
TEST_F(CLIPersistentConnectionPoolTest, NginxClosingAnIdleConnectionRemovesIt) {
    if (!DWTest::haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
    makePool();
    const uint16_t port = DWTest::freeTcpPort();
    const std::string dir = DWTest::makeTempDir("nginx");
    DWTest::writeFile(dir + "/nginx.conf",
                      "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " + dir +
                          "/error.log;\npid " + dir +
                          "/nginx.pid;\nevents { worker_connections 16; }\nhttp {\n"
                          " access_log off;\n keepalive_timeout 1s;\n client_body_temp_path " +
                          dir + "/b;\n proxy_temp_path " + dir + "/p;\n fastcgi_temp_path " + dir +
                          "/f;\n uwsgi_temp_path " + dir + "/u;\n scgi_temp_path " + dir +
                          "/s;\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                          ";\n  location / { return 200 \"ok\"; }\n }\n}\n");
    DWTest::ChildProcess nginx;
    ASSERT_TRUE(nginx.start({DWTest::resolveProgram("nginx"), "-p", dir, "-c", dir + "/nginx.conf"},
                            dir + "/out"));
    ASSERT_TRUE(DWTest::waitForTcpPort(port)) << DWTest::readFile(dir + "/error.log");

    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto* connector = new DWProxyConnector("", host, nullptr, nullptr, false, false);
    DWNetTcpSocket* socket = connector->openSocket();
    ASSERT_NE(nullptr, socket);
    std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", response;
    int moved = 0;
    for (int i = 0; i < 2000 && response.find("ok") == std::string::npos; ++i) {
        if (!request.empty()) connector->send(socket, request, moved);
        connector->receive(socket, response, 4096, moved);
        usleep(1000);
    }
    ASSERT_NE(std::string::npos, response.find("\r\n\r\nok"));
    ASSERT_TRUE(pool->saveHttp(host, connector, socket, 0, false));
    int done = 0;
    for (int i = 0; i < 40 && done == 0; ++i) done = services.pump(100000);
    EXPECT_EQ(1, done);
    EXPECT_EQ(0, pool->getHttpCount());
    EXPECT_TRUE(DWTestLog::loggedText("Removing HTTP persistent connection for '" + host + "'"));
}

}  // namespace
