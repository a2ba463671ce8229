// The reachability check of the control-plane thread against the development node: the UPnP
// attempt (on loopback no gateway answers; its six searches run on the test clock), then
// CLI_STUN_FIREWALLCHECK on the node's STUN port, the node's ping on the peer port (the test
// stands in for the download engine's peer port and sets "dwpOpen"), and the verdict.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../core/tests/CLITestEscapeHatch.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIOnlineFixture.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "CLIUPnPRequest.h"
#include "ControlNodePeer.h"
#include "DWClock.h"
#include "DWData.h"
#include "DWNet.h"
#include "OnlinePassUntil.h"
#include "TestListener.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// The configuration pass reads the built-in identity.
CLITest::TestEscapeHatch s_hatch;

const std::string S_NODE_SCRIPT = std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/control_node.py";
const std::string S_GUID(32, '5');
using G = CLIGlobalData;
using Q = CLISharedData;

class OnlineReachabilityTest : public CLIOnlineFixture {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        DWTestLog::clearCaptured();
    }
    void TearDown() override {
        if (manager) manager->stop(true);
    }
    // The node (with nodeOptions), the manager with the node's STUN port, and the peer port
    // (0: none) set before the first pass; passes until logged in.
    void connect(bool withPort, const std::vector<std::string>& nodeOptions = {}) {
        ASSERT_TRUE(node.start(DWTest::makeTempDir("cn"), S_NODE_SCRIPT, nodeOptions))
            << node.output();
        makeConfig("LogFilterString=*,TRACE+\nCNHostList=" + node.address() +
                   "\nSTUNHostList=127.0.0.1:" + std::to_string(node.stunPort()) + "\n");
        global->setString(G::guid, S_GUID);
        const std::string folder = DWTest::makeTempDir("online");
        global->setString(G::installPath, folder);
        const std::string peer = peerPort.host();
        global->setInt64(G::dwpPort, withPort ? std::stoi(peer.substr(peer.rfind(':') + 1)) : 0);
        makeManager(folder, true);
        ASSERT_TRUE(passUntil([&] { return global->test(G::connectedToCn); }))
            << DWTestLog::capturedText();
    }
    // Passes a search interval apart until the UPnP attempt has given up.
    bool passUntilNoGateway() {
        return passUntil([&] {
            clock.advance(CLIUPnPRequest::S_SEARCH_INTERVAL_USEC + 1);
            return DWTestLog::loggedText("Can't find UPnP gateway.");
        });
    }
    // The peer port of the download engine, played by the test: an accepted connection is the
    // node's ping, and the engine would set "dwpOpen".
    bool pinged() {
        DWNetTcpSocket* s = DWNetTcpPortAccept(peerPort.port);
        if (!s) return false;
        peerPort.accepted.push_back(s);
        global->setBool(G::dwpOpen, true);
        return true;
    }
    std::vector<std::string> addAllFiles() {
        std::vector<std::string> found;
        std::string text;
        while (shared->queuePopFront(Q::S_DOWNLOAD_MANAGER_QUEUE, text))
            if (text.rfind("ADDALLFILES", 0) == 0) found.push_back(text);
        return found;
    }

    DWTest::ControlNodePeer node;
    DWTest::Listener peerPort;
};

// The ping gives the verdict at once; with the UDP set-up finished the engine is told to announce
// every file again. Three hours later the mapping is renewed.
TEST_F(OnlineReachabilityTest, APingGivesTheVerdictAtOnce) {
    connect(true);
    global->setBool(G::megaFinished, true);
    ASSERT_TRUE(passUntilNoGateway()) << DWTestLog::capturedText();
    EXPECT_TRUE(DWTestLog::loggedText("Updating port mapping for gateway '"));
    EXPECT_TRUE(DWTestLog::loggedText("Opened UPnP broadcast port to '127.0.0.1:5000'"));
    EXPECT_TRUE(DWTestLog::loggedText("Sending STUN server a CLI_STUN_FIREWALLCHECK message."));
    EXPECT_TRUE(DWTestLog::loggedText(
        "Connecting to STUN server at '127.0.0.1:" + std::to_string(node.stunPort()) + "'"));
    EXPECT_FALSE(global->test(G::upnpAvailable));
    EXPECT_FALSE(global->test(G::upnpFinished));

    ASSERT_TRUE(passUntil([&] { return pinged(); })) << node.state();
    ASSERT_TRUE(passUntil([&] { return global->test(G::upnpFinished); }));
    const std::string state = node.state();
    EXPECT_NE(std::string::npos, state.find("\"CLI_STUN_FIREWALLCHECK\"")) << state;
    // The ping went to the port the check named, at the address the node saw.
    EXPECT_NE(
        std::string::npos,
        state.find("\"target\": \"127.0.0.1:" + std::to_string(global->calc64(G::dwpPort)) + "\""))
        << state;
    const auto added = addAllFiles();
    ASSERT_EQ(1u, added.size());
    DWData message;
    ASSERT_GT(message.deserialize(added[0]), 0u);
    EXPECT_EQ("DWP_GATEWAY", message.getHeader("AddReason"));

    clock.advance(CLIOnlineManager::S_UPNP_PERIOD_USEC + 1);
    ASSERT_TRUE(passUntil(
        [&] { return DWTestLog::countLogged("Updating port mapping for gateway '") == 2; }));
}

// Without a ping the verdict comes after 10 s: not reachable. Without the UDP set-up finished
// nothing is announced.
TEST_F(OnlineReachabilityTest, NoPingEndsInTheVerdictAfterTheWait) {
    connect(true, {"--no-ping"});
    ASSERT_TRUE(passUntilNoGateway());
    ASSERT_TRUE(passUntil([&] { return node.state().find("\"skipped\"") != std::string::npos; }));
    for (int i = 0; i < 5; ++i) manager->pass();
    EXPECT_FALSE(global->test(G::upnpFinished));
    clock.advance(CLIOnlineManager::S_FIREWALL_CHECK_WAIT_USEC + 1);
    manager->pass();
    EXPECT_TRUE(global->test(G::upnpFinished));
    EXPECT_TRUE(global->contains(G::dwpWasOpen));
    EXPECT_FALSE(global->test(G::dwpWasOpen));
    EXPECT_FALSE(global->test(G::dwpOpen));
    EXPECT_TRUE(addAllFiles().empty());
}

TEST_F(OnlineReachabilityTest, PortZeroStartsNeitherUPnPNorTheCheck) {
    connect(false);
    for (int i = 0; i < 20; ++i) {
        clock.advance(CLIOnlineManager::S_FIREWALL_CHECK_WAIT_USEC);
        manager->pass();
    }
    EXPECT_FALSE(DWTestLog::loggedText("Updating port mapping"));
    EXPECT_FALSE(DWTestLog::loggedText("CLI_STUN_FIREWALLCHECK"));
    EXPECT_EQ(std::string::npos, node.state().find("\"CLI_STUN_FIREWALLCHECK\""));
    EXPECT_FALSE(global->test(G::upnpFinished));
}

}  // namespace
