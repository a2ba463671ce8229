// The control-plane thread's pass against the development control node (direct and through
// squid's CONNECT) and against a hand-played node that stays silent, on a test clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../core/tests/CLITestEscapeHatch.h"
#include "CLIConfig.h"
#include "CLIConstants.h"
#include "CLIControlPlaneConnection.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIObjectFactory.h"
#include "CLIOnlineFixture.h"
#include "CLIOnlineManager.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "ControlNodePeer.h"
#include "DWClock.h"
#include "DWData.h"
#include "DWJson.h"
#include "DWNet.h"
#include "DWStrUtils.h"
#include "OnlinePassUntil.h"
#include "SquidPeer.h"
#include "TestCertificates.h"
#include "TestListener.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// The configuration pass reads the built-in identity.
CLITest::TestEscapeHatch s_hatch;

const std::string S_NODE_SCRIPT = std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/control_node.py";
const auto S_DEADLINE = std::chrono::seconds(60);
using G = CLIGlobalData;

// Thread objects need the library's thread table.
::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// The value the node's /state shows for a header of a recorded message ("name", "value").
std::string shownValue(const std::string& state, const std::string& name) {
    const std::string shown = DWToLower(name);
    const size_t at = state.find("\"" + shown + "\",");
    if (at == std::string::npos) return "(absent)";
    const size_t open = state.find('"', at + name.size() + 3);
    const size_t close = open == std::string::npos ? open : state.find('"', open + 1);
    return close == std::string::npos ? "(absent)" : state.substr(open + 1, close - open - 1);
}

class OnlineThreadTest : public CLIOnlineFixture {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        DWTestLog::clearCaptured();
    }
    // Every login sets the log filter to the configuration's, so the capture keeps its own.
    void make(const std::string& ini, CLIProxyManager* proxies = nullptr) {
        makeConfig("LogFilterString=*,TRACE+\n" + ini);
        global->setString(G::guid, std::string(32, '7'));
        makeManager(DWTest::makeTempDir("online"), false, proxies);
        // The thread's pass sees only the local addresses the test names.
        manager->addresses.emplace();
    }
    bool connected() { return global->test(G::connectedToCn); }
    void post(const std::string& text) {
        shared->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE, text);
    }
    // A local command as other threads post it: a head without headers.
    void command(const std::string& word) { post(DWData(word).serialize()); }
};

// With no control node listed nothing is polled: the pass waits for its nearest timer (the
// warning that none is listed, every 10 s), never a busy loop once that timer has fired.
TEST_F(OnlineThreadTest, WithoutANodeThePassWaitsForItsNearestTimer) {
    make("DisableClientIniDownload=1\n");
    manager->pass();
    EXPECT_EQ(CLIOnlineManager::S_QUIET_WAIT_USEC, manager->_quietWaitUsec());
    clock.advance(4'000'000);
    manager->pass();
    EXPECT_EQ(6'000'000 + 1 + 1000, manager->_quietWaitUsec());
    clock.advance(6'000'001);
    DWTestLog::clearCaptured();
    manager->pass();
    EXPECT_TRUE(DWTestLog::loggedText("Not connecting to the CN because CNHostList is empty."));
    EXPECT_EQ(CLIOnlineManager::S_QUIET_WAIT_USEC, manager->_quietWaitUsec());
}

// The login as the node records it, direct and through squid: identity, build, platform, no
// install fields on a fresh install, five GUIDs of history with the oldest gone; the download
// manager hears CONNECTED; a queued search reaches the node, and offline it is dropped.
TEST_F(OnlineThreadTest, LoginAndQueuedMessagesDirectAndThroughSquid) {
    DWTest::ControlNodePeer node;
    ASSERT_TRUE(node.start(DWTest::makeTempDir("cn"), S_NODE_SCRIPT)) << node.output();
    DWTest::SquidPeer squid;
    const bool haveSquid = squid.start(DWTest::makeTempDir("squid"), "http_access allow all\n");
    for (const bool viaSquid : {false, true}) {
        SCOPED_TRACE(viaSquid ? "squid" : "direct");
        if (viaSquid && !haveSquid) continue;
        std::unique_ptr<CLIProxyManager> proxies;
        make("CNHostList=" + node.address() + "\n");
        if (viaSquid) {
            proxies = std::make_unique<CLIProxyManager>(*config, *global,
                                                        [&] { return squid.address(); });
            manager = std::make_unique<TestOnlineManager>(
                shared.get(), global.get(), nullptr, config.get(), nullptr, nullptr, nullptr,
                proxies.get(), nullptr, nullptr, clock.clock());
            manager->addresses.emplace();
        }
        std::vector<std::string> older;
        for (int i = 0; i < 5; ++i) older.push_back(std::string(31, 'a' + i) + "0");
        auto* recent = new DWJsonArray();
        for (const std::string& g : older) recent->push_back(new DWJsonString(g));
        global->getData()->replace(G::recentGuids.getName(), recent);

        ASSERT_TRUE(passUntil([&] { return connected(); })) << DWTestLog::capturedText();
        std::string queued;
        bool heardConnected = false;
        // Posted as a message the download manager can read.
        while (shared->queuePopFront(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, queued)) {
            DWData message;
            heardConnected = heardConnected || (message.deserialize(queued) != 0 &&
                                                message.getStartLine() == "CONNECTED");
        }
        EXPECT_TRUE(heardConnected);

        const std::string state = node.state();
        const std::string guid(32, '7');
        EXPECT_EQ(guid, shownValue(state, "Guid")) << state;
        EXPECT_EQ("skyloom_win_" + CLIConstants::S_BIN_ID, shownValue(state, "ClientType"));
        EXPECT_EQ("win", shownValue(state, "Platform"));
        EXPECT_EQ("(absent)", shownValue(state, "InstallCustCode"));
        std::vector<std::string> history;
        global->getStringsInArray(G::recentGuids, history);
        ASSERT_EQ(5u, history.size());
        EXPECT_EQ(older[1], history[0]);
        std::string joined;
        for (const std::string& g : history) joined += (joined.empty() ? "" : ",") + g;
        EXPECT_EQ(joined, shownValue(state, "ClientGuidHistory"));

        post("DWP/1.0 CLI_CN_SEARCH2\r\nFileId:" + std::string(40, 'c') +
             "\r\nNumResults:3\r\n\r\n");
        ASSERT_TRUE(passUntil(
            [&] { return node.state().find(std::string(40, 'c')) != std::string::npos; }));
        EXPECT_EQ(200, node.drop(guid));
        ASSERT_TRUE(passUntil([&] { return !connected(); }));
        EXPECT_TRUE(DWTestLog::loggedText("Was online and connected to "));
        post("DWP/1.0 CLI_CN_SEARCH2\r\nFileId:d\r\n\r\n");
        manager->pass();
        EXPECT_TRUE(DWTestLog::loggedText(
            "Unable to send 'DWP/1.0 CLI_CN_SEARCH2' to CN because not connected, ignoring."));
        manager.reset();
    }
}

// The back-off after each loss: 250 ms grown by half plus up to a second, capped by
// MaxCnReconSec; a changed local address brings it back to 250 ms.
TEST_F(OnlineThreadTest, ReconnectBackOffAndLocalAddressChange) {
    make("CNHostList=10.255.255.1:9\nMaxCnReconSec=3\n");
    int64_t interval = CLIOnlineManager::S_RECONNECT_START_USEC;
    for (int loss = 0; loss < 8; ++loss) {
        SCOPED_TRACE(loss);
        manager->_handleCNSocketClosed();
        const int64_t got = manager->m_cnReconnectTimer.interval;
        const int64_t grown = interval * 3 / 2;
        if (grown + 999'000 <= 3'000'000) {
            EXPECT_GE(got, grown);
            EXPECT_LE(got, grown + 999'000);
        } else {
            EXPECT_LE(got, 3'000'000);
            EXPECT_GE(got, std::min<int64_t>(grown, 3'000'000));
        }
        EXPECT_EQ(clock.now(), manager->m_cnReconnectTimer.start);
        interval = got;
    }
    EXPECT_EQ(3'000'000, interval);

    // No local address and a node off loopback: no attempt. An address appears: the wait is
    // 250 ms again, and the attempt follows once it has passed.
    manager->_createCNSocket();
    EXPECT_EQ(nullptr, manager->m_cnSocket);
    manager->addresses = std::list<std::string>{"10.0.0.7"};
    clock.advance(10'000'001);
    manager->_createCNSocket();
    EXPECT_TRUE(DWTestLog::loggedText("A local IP address changed, resetting CN reconnection"));
    EXPECT_EQ(CLIOnlineManager::S_RECONNECT_START_USEC, manager->m_cnReconnectTimer.interval);
    EXPECT_NE(nullptr, manager->m_cnSocket);
    manager->m_cnSocket.reset();
}

// A node that answers the login and then stays silent: STAT at the first connected pass and every
// 60 s after; 200 s without a message asks for one reconnect; a loop that was away longer than
// that blames itself instead.
TEST_F(OnlineThreadTest, KeepaliveAndSilenceWatchdog) {
    DWTest::Listener listener;
    make("CNHostList=" + listener.host() + "\n");
    DWNetTcpSocket* far = nullptr;
    passUntil([&] { return (far = listener.accept()) != nullptr; });
    ASSERT_NE(nullptr, far);
    std::string in;
    auto readUntil = [&](const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + S_DEADLINE;
        while (in.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            manager->pass();
            DWNetTcpSocketRecvAppend(far, in, 65536);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const size_t at = in.find(text);
        if (at == std::string::npos) return false;
        in.erase(0, at + text.size());
        return true;
    };
    ASSERT_TRUE(readUntil("DWP/1.0 CLI_CN_LOGIN\r\n"));
    const std::string authStatus = "DWP/1.0 AUTH_STATUS\r\nIP:1.2.3.4\r\n\r\n";
    std::string reply = authStatus;  // the send erases what it sent
    DWNetTcpSocketSendString(far, reply);
    ASSERT_TRUE(passUntil([&] { return connected(); }));
    EXPECT_TRUE(readUntil("DWP/1.0 STAT\r\n\r\n"));
    for (int step = 0; step < 5; ++step) {
        clock.advance(10'000'000);
        manager->pass();
    }
    DWNetTcpSocketRecvAppend(far, in, 65536);
    // Other reports follow the login (CLI_CN_EULASTATUS): only the keepalive counts here.
    EXPECT_EQ(std::string::npos, in.find("DWP/1.0 STAT\r\n"));
    clock.advance(10'000'001);
    EXPECT_TRUE(readUntil("DWP/1.0 STAT\r\n\r\n"));

    // 200 s after the AUTH_STATUS, in steps the loop keeps up with.
    DWTestLog::clearCaptured();
    for (int step = 0; step < 14; ++step) {
        clock.advance(10'000'000);
        manager->pass();
    }
    EXPECT_EQ(1u, DWTestLog::countLogged("Disconnect/reconnect to CN as no activity has been "
                                         "seen from the CN in '"));
    EXPECT_EQ(0u, DWTestLog::countLogged("CN loop not updated in "));
    manager->pass();
    EXPECT_TRUE(
        DWTestLog::loggedText("Received RECONNECT message, disconnecting from and "
                              "reconnecting to CN."));

    // A new connection, logged in, then the loop stalls for 250 s.
    DWNetTcpSocket* second = nullptr;
    passUntil([&] { return (second = listener.accept()) != nullptr; });
    ASSERT_NE(nullptr, second);
    reply = authStatus;
    DWNetTcpSocketSendString(second, reply);
    ASSERT_TRUE(passUntil([&] { return connected(); })) << DWTestLog::capturedText();
    DWTestLog::clearCaptured();
    clock.advance(250'000'000);
    manager->pass();
    EXPECT_EQ(1u, DWTestLog::countLogged("CN loop not updated in 250, ignoring timeout timer."));
}

// DISCONNECT waits 2.5 s before the next attempt, RECONNECT tries at once; other words are
// refused with a line, an unparsable text too.
TEST_F(OnlineThreadTest, LocalCommands) {
    DWTest::ControlNodePeer node;
    ASSERT_TRUE(node.start(DWTest::makeTempDir("cn"), S_NODE_SCRIPT)) << node.output();
    make("CNHostList=" + node.address() + "\n");
    ASSERT_TRUE(passUntil([&] { return connected(); }));
    command("DISCONNECT");
    manager->pass();
    EXPECT_TRUE(DWTestLog::loggedText("Received DISCONNECT message, going offline."));
    EXPECT_FALSE(connected());
    EXPECT_EQ(CLIOnlineManager::S_DISCONNECT_WAIT_USEC, manager->m_cnReconnectTimer.interval);
    manager->pass();
    EXPECT_EQ(nullptr, manager->m_cnSocket);  // the wait holds
    command("RECONNECT");
    manager->pass();
    EXPECT_TRUE(DWTestLog::loggedText(
        "Received RECONNECT message but not connected, triggering immediate connection."));
    ASSERT_TRUE(passUntil([&] { return connected(); }));
    command("FROBNICATE");
    post("DWP/1.0 X\r\nno end");
    manager->pass();
    EXPECT_TRUE(DWTestLog::loggedText("Received invalid command 'FROBNICATE', ignoring."));
    EXPECT_TRUE(DWTestLog::loggedText("Couldn't deserialize command '"));
    manager.reset();
}

// The thread's own life: the log-off goes out after the download manager has ended.
TEST_F(OnlineThreadTest, StoppingLogsOffAfterTheDownloadManager) {
    DWTest::ControlNodePeer node;
    ASSERT_TRUE(node.start(DWTest::makeTempDir("cn"), S_NODE_SCRIPT)) << node.output();
    make("CNHostList=" + node.address() + "\n");
    CLIDefaultObjectFactory factory(global.get(), config.get(), DWClock());
    CLIFileCollection files;
    files.setClientData(config.get(), shared.get(), global.get());
    manager =
        std::make_unique<TestOnlineManager>(shared.get(), global.get(), nullptr, config.get(),
                                            &files, nullptr, nullptr, nullptr, nullptr, &factory);
    manager->addresses.emplace();
    manager->start("CLIOnlineManager");
    const auto end = std::chrono::steady_clock::now() + S_DEADLINE;
    while (!connected() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(connected());
    manager->stop(false);
    manager->stop(true);
    manager.reset();
    CLIOnlineManager::setShuttingDown(false);
    const std::string log = DWTestLog::capturedText();
    const size_t joined = log.find("Joining thread 'CLIDownloadManager'");
    const size_t logoff = log.find("Logging off CN");
    ASSERT_NE(std::string::npos, joined);
    ASSERT_NE(std::string::npos, logoff);
    EXPECT_LT(joined, logoff);
    for (int waited = 0; waited < DWTest::scaledMs(60000) &&
                         node.state().find("CLI_CN_LOGOFF") == std::string::npos;
         waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(std::string::npos, node.state().find("CLI_CN_LOGOFF"));
}

// As root, the node's TLS port 443 with its certificate in extraroot.pem: the agent takes the
// key and leaves TLS, every message it sends verifies at the node, and a node message that skips
// a sequence number resets the connection, after which the agent logs in again.
TEST_F(OnlineThreadTest, AsRootSignedLoginOverTlsAndReconnectAfterASkippedNumber) {
    if (::geteuid() != 0) GTEST_SKIP() << "port 443 needs root";
    const std::string dir = DWTest::makeTempDir("tls");
    ASSERT_TRUE(DWTest::makeSelfSigned({.certPath = dir + "/node.pem",
                                        .keyPath = dir + "/node.key",
                                        .subject = "/CN=127.0.0.1",
                                        .altNames = "IP:127.0.0.1",
                                        .key = DWTest::TestKey::Rsa}));
    DWTest::ControlNodePeer node;
    ASSERT_TRUE(
        node.start(dir, S_NODE_SCRIPT,
                   {"--cert", dir + "/node.pem", "--key", dir + "/node.key", "--tls-port", "443"}))
        << node.output();
    // The thread's context reads extraroot.pem of the current folder when it is made.
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, ::chdir(dir.c_str()));
    DWTest::writeFile("extraroot.pem", DWTest::readFile("node.pem"));
    make("CNHostList=127.0.0.1:443\n");
    ASSERT_EQ(0, ::chdir(cwd));

    ASSERT_TRUE(passUntil([&] { return connected(); })) << DWTestLog::capturedText();
    EXPECT_TRUE(DWTestLog::loggedText("CN agreed to shutting SSL down now, so we will."));
    clock.advance(61'000'000);  // a STAT, signed, and the node's ACK
    ASSERT_TRUE(
        passUntil([&] { return DWTestLog::loggedText("Received message from CN: DWP/1.0 ACK"); }));
    const std::string state = node.state();
    EXPECT_NE(std::string::npos, state.find("\"signed\": true")) << state;
    EXPECT_EQ(std::string::npos, state.find("\"signed\": false")) << state;

    DWTestLog::clearCaptured();
    EXPECT_EQ(200, node.send(std::string(32, '7'), "DWP/1.0 CN_CLI_RECONNECT", "skip"));
    ASSERT_TRUE(passUntil([&] { return !connected(); }));
    EXPECT_TRUE(DWTestLog::loggedText("Out of sequence message detected, expect: "));
    clock.advance(2'000'000);  // past the back-off
    ASSERT_TRUE(passUntil([&] { return connected(); }));
    EXPECT_EQ(1u, DWTestLog::countLogged("Successful login"));
}

}  // namespace
