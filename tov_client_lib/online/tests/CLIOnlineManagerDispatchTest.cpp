// The control-plane thread's two dispatchers and its reports: the node's messages as the
// development node sends them (POST /send), the queue's local commands, and the report texts
// byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../core/tests/CLITestEscapeHatch.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIOnlineFixture.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "ControlNodePeer.h"
#include "DWClock.h"
#include "DWData.h"
#include "DWJson.h"
#include "OnlinePassUntil.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// The configuration pass reads the built-in identity.
CLITest::TestEscapeHatch s_hatch;

const std::string S_NODE_SCRIPT = std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/control_node.py";
const std::string S_GUID(32, '7');
using G = CLIGlobalData;
using Q = CLISharedData;

class OnlineDispatchTest : public CLIOnlineFixture {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        DWTestLog::clearCaptured();
    }
    // The log filter is the configuration's again at every login.
    void make(const std::string& ini = "") {
        makeConfig("LogFilterString=*,TRACE+\n" + ini);
        global->setString(G::guid, S_GUID);
        folder = DWTest::makeTempDir("online");
        global->setString(G::installPath, folder);
        makeManager(folder, true);
    }
    void connect() {
        ASSERT_TRUE(node.start(DWTest::makeTempDir("cn"), S_NODE_SCRIPT)) << node.output();
        make("CNHostList=" + node.address() + "\n");
        ASSERT_TRUE(passUntil([&] { return connected(); })) << DWTestLog::capturedText();
    }
    bool connected() { return global->test(G::connectedToCn); }
    // The node sends the head; passes until the agent has logged the line.
    bool deliver(const std::string& message, const std::string& logged) {
        if (node.send(S_GUID, message) != 200) return false;
        return passUntil([&] { return DWTestLog::loggedText(logged); });
    }
    void post(const std::string& text) { shared->queuePushBack(Q::S_ONLINE_MANAGER_QUEUE, text); }
    std::vector<std::string> drain(const std::string& queue) {
        std::vector<std::string> out;
        std::string text;
        while (shared->queuePopFront(queue, text)) out.push_back(text);
        return out;
    }
    // The last recorded message of that method at the node, as /state shows it; empty if none.
    std::string atNode(const std::string& method) {
        const std::string state = node.state();
        const size_t at = state.find("\"" + method + "\"");
        return at == std::string::npos ? std::string() : state.substr(at);
    }

    DWTest::ControlNodePeer node;
    std::string folder;
};

// The node's messages reach their handlers, start lines compared ignoring case, first match
// first: the EULA acknowledgement before the plain ACK, a lower-case AUTH_STATUS as the login's
// answer; forwarded messages land in their threads' queues.
TEST_F(OnlineDispatchTest, NodeMessagesReachTheirHandlers) {
    connect();
    auto* recent = new DWJsonArray();
    recent->push_back(new DWJsonString("3_1"));
    global->getData()->replace(G::recentEulaVersions.getName(), recent);
    EXPECT_TRUE(deliver("dwp/1.0 cn_cli_eulaack\nVersion:3_1\nTimestamp:1700000000\n",
                        "Received CN_CLI_EULAACK for EULA '3_1'"));
    EXPECT_EQ("1700000000", global->getEulaTime("3_1"));
    const size_t logins = DWTestLog::countLogged("Successful login");
    EXPECT_TRUE(deliver("dwp/1.0 auth_status\nIP:5.6.7.8\n", "CN thinks my IP is: 5.6.7.8"));
    EXPECT_EQ(logins + 1, DWTestLog::countLogged("Successful login"));
    EXPECT_EQ("5.6.7.8", global->getString(G::externalIpAddress));

    drain(Q::S_DOWNLOAD_MANAGER_QUEUE);
    EXPECT_TRUE(deliver("DWP/1.0 CN_CLI_SEARCHRESULT2\nFileId:f1\n",
                        "Received DWP/1.0 CN_CLI_SEARCHRESULT2, forwarding to CLIDownloadManager"));
    const auto forwarded = drain(Q::S_DOWNLOAD_MANAGER_QUEUE);
    ASSERT_EQ(1u, forwarded.size());
    EXPECT_NE(std::string::npos, forwarded[0].find("fileid:f1"));

    // A failed authorization stores only the time and still reaches the local interface.
    EXPECT_TRUE(
        deliver("DWP/1.0 CN_CLI_JSAPI_INITIALIZE_RESPONSE\nCustomerID:12\nSuccess:false\n"
                "dw_edgeOnly:true\n",
                "JSAPI authorization failed for customerID '12'"));
    EXPECT_FALSE(global->getCustomerBool(12, "edgeOnly"));
    EXPECT_EQ(1u, drain(Q::S_LOCALHOST_MANAGER_QUEUE).size());

    EXPECT_TRUE(
        deliver("DWP/1.0 CN_CLI_SETTINGSOVERRIDE\nLogFilter:*,TRACE+\n"
                "LogfileUploadPeriod:600\n",
                "Received CN_CLI_SETTINGSOVERRIDE message. LogFilter '*,TRACE+'. "
                "LogfileUploadPeriod '600'."));
    EXPECT_EQ(600, global->calc64(G::overrideLogFileUploadPeriodSec));
    EXPECT_EQ("CN instructed command: CN_CLI_SETTINGSOVERRIDE", global->getString(G::userActivity));
    EXPECT_TRUE(deliver("DWP/1.0 CN_CLI_TIME_STAMP\nTimeStampSec:1699999999\n",
                        "Received message from CN: DWP/1.0 CN_CLI_TIME_STAMP"));
    EXPECT_EQ("1699999999", global->getString(G::installTimeStampSec));
    EXPECT_TRUE(deliver("DWP/1.0 CN_CLI_FROB\n",
                        "Received unknown message 'DWP/1.0 CN_CLI_FROB' from CN, ignoring."));
}

// Administrative commands: a sure roll is due at once and runs at the next connected pass, one
// a pass; a zero probability is always skipped.
TEST_F(OnlineDispatchTest, AdministrativeCommandsRunOneAPass) {
    connect();
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(
            deliver("DWP/1.0 ADMIN_CLI_UPLOADLOGFILES\nProbability:100\nLinearRamp:1\n"
                    "Run:" +
                        std::to_string(i) + "\n",
                    "Received message from CN: DWP/1.0 ADMIN_CLI_UPLOADLOGFILES"));
    passUntil([&] {
        return DWTestLog::countLogged(
                   "Received message from CN: DWP/1.0 ADMIN_CLI_UPLOADLOGFILES") == 2;
    });
    EXPECT_TRUE(drain(Q::S_BRAIN_QUEUE).empty());  // due now, run only once now has passed
    clock.advance(1);
    manager->pass();
    EXPECT_EQ(1u, drain(Q::S_BRAIN_QUEUE).size());
    manager->pass();
    EXPECT_EQ(1u, drain(Q::S_BRAIN_QUEUE).size());
    manager->pass();
    EXPECT_TRUE(drain(Q::S_BRAIN_QUEUE).empty());
    EXPECT_TRUE(deliver("DWP/1.0 ADMIN_CLI_UPLOADLOGFILES\nProbability:0\n",
                        "Rolled the dice. Skipping command 'DWP/1.0 ADMIN_CLI_UPLOADLOGFILES'."));
}

// What the node's messages hold is bounded: administrative commands wait up to a count, and
// while a thread has not taken what was forwarded to it the node's next messages wait unread.
TEST_F(OnlineDispatchTest, WhatTheNodesMessagesHoldIsBounded) {
    connect();
    const size_t limit = CLIOnlineManager::S_MAX_SCHEDULED_COMMANDS;
    for (size_t i = 0; i <= limit; ++i)
        ASSERT_EQ(200, node.send(S_GUID,
                                 "DWP/1.0 ADMIN_CLI_DOWNLOADCLIENTINI\nProbability:100\n"
                                 "LinearRamp:1000000000\n"));
    ASSERT_TRUE(passUntil([&] {
        return DWTestLog::loggedText("Already " + std::to_string(limit) +
                                     " administrative commands waiting, dropping 'DWP/1.0 "
                                     "ADMIN_CLI_DOWNLOADCLIENTINI'.");
    }));
    EXPECT_EQ(limit, manager->m_scheduledCommands.size());

    // A new interval for the limited "Received" lines.
    clock.advance(DWLogLimiter::S_DEFAULT_INTERVAL_USEC);
    DWTestLog::clearCaptured();
    // What the login forwarded (its CONNECTED) goes first: the queue holds only what is pushed
    // here.
    drain(Q::S_DOWNLOAD_MANAGER_QUEUE);
    for (unsigned i = 0; i < CLIOnlineManager::S_MAX_FORWARDED_WAITING; ++i)
        shared->queuePushBack(Q::S_DOWNLOAD_MANAGER_QUEUE, "DWP/1.0 WAITING\r\n\r\n");
    ASSERT_EQ(200, node.send(S_GUID, "DWP/1.0 CN_CLI_READD\nFileId:held\n"));
    for (int i = 0; i < 50; ++i) manager->pass();
    EXPECT_FALSE(DWTestLog::loggedText("Received message from CN: DWP/1.0 CN_CLI_READD"));
    const std::vector<std::string> waiting = drain(Q::S_DOWNLOAD_MANAGER_QUEUE);
    EXPECT_EQ(CLIOnlineManager::S_MAX_FORWARDED_WAITING, waiting.size());
    ASSERT_TRUE(passUntil([&] { return shared->queueSize(Q::S_DOWNLOAD_MANAGER_QUEUE) == 1; }));
    EXPECT_NE(std::string::npos, drain(Q::S_DOWNLOAD_MANAGER_QUEUE)[0].find("fileid:held"));
}

// A node-forced reconnect is honoured once in 300 s.
TEST_F(OnlineDispatchTest, ForcedReconnectOnceInFiveMinutes) {
    connect();
    EXPECT_TRUE(deliver("DWP/1.0 CN_CLI_RECONNECT\n",
                        "Received CN_CLI_RECONNECT and enqueued RECONNECT command."));
    ASSERT_TRUE(passUntil([&] {
        return DWTestLog::loggedText(
            "Received RECONNECT message, disconnecting from and "
            "reconnecting to CN.");
    }));
    ASSERT_TRUE(passUntil([&] { return connected(); }));
    clock.advance(299'000'000);
    EXPECT_TRUE(deliver("DWP/1.0 CN_CLI_RECONNECT\n",
                        "Received CN_CLI_RECONNECT but previous RECONNECT command received only "
                        "299 seconds ago, ignoring."));
}

// Local commands and the messages for the node that need care: REMOVEFILE exactly, DLSTAT as
// CLI_CN_DLSTAT2 with the report's age, the install report held back for an unwritable state
// file, the uninstall report counted only when it went out.
TEST_F(OnlineDispatchTest, QueueCommandsAndGuardedReports) {
    make();
    post(DWData("removefile").serialize());
    post(DWData("REMOVEFILE").serialize());
    post("DWP/1.0 CLI_CN_UNINSTALL\r\nAppName:x\r\n\r\n");
    manager->pass();
    EXPECT_TRUE(DWTestLog::loggedText("Received invalid command 'removefile', ignoring."));
    EXPECT_TRUE(DWTestLog::loggedText("Received REMOVEFILE command when offline, ignoring."));
    EXPECT_FALSE(global->test(G::uninstallMessageSent));

    ASSERT_TRUE(node.start(DWTest::makeTempDir("cn"), S_NODE_SCRIPT)) << node.output();
    make("CNHostList=" + node.address() + "\n");
    ASSERT_TRUE(passUntil([&] { return connected(); }));
    DWData dlstat("DLSTAT");
    dlstat.setHeader("FileId", "f9");
    dlstat.setInt64("Timestamp", clock.now() + 5'000'000);  // made "later" than now
    post(dlstat.serialize());
    post("DWP/1.0 CLI_CN_UNINSTALL\r\nAppName:x\r\n\r\n");
    // No state file in the install folder: not writable, never sent, also not later.
    global->setInt64(G::installCustCode, 42);
    CLIOnlineManager::queueInstallMessage(global.get());
    ASSERT_TRUE(passUntil([&] { return !atNode("CLI_CN_UNINSTALL").empty(); }));
    EXPECT_TRUE(global->test(G::uninstallMessageSent));
    ASSERT_TRUE(passUntil([&] { return !atNode("CLI_CN_DLSTAT2").empty(); }));
    const std::string shown = atNode("CLI_CN_DLSTAT2");
    EXPECT_NE(std::string::npos, shown.find("\"timestampoffsetmsec\",\n      \"0\"")) << shown;
    EXPECT_EQ(std::string::npos, shown.substr(0, shown.find("]\n   }")).find("\"timestamp\""));
    EXPECT_TRUE(
        DWTestLog::loggedText("Not sending INSTALL message to CN as state file is not writable."));
    CLIOnlineManager::queueInstallMessage(global.get());
    for (int i = 0; i < 20; ++i) manager->pass();
    EXPECT_EQ("", atNode("CLI_CN_INSTALL"));
}

// The challenge names two hosts; the answer carries the five lists, one entry per host.
TEST_F(OnlineDispatchTest, ChallengeIsAnsweredWithTheResolversView) {
    connect();
    ASSERT_EQ(200, node.send(S_GUID,
                             "DWP/1.0 CN_CLI_CHALLENGE\nDNSHostName:127.0.0.1, "
                             "name.invalid\n"));
    ASSERT_TRUE(passUntil([&] { return !atNode("CLI_CN_CHALLENGE").empty(); }));
    const std::string shown = atNode("CLI_CN_CHALLENGE");
    for (const char* expected :
         {"\"dnshostname\",\n      \"127.0.0.1, name.invalid\"",
          "\"dns\",\n      \"127.0.0.1, "
          "0.0.0.0\"",
          "\"dnsresolutions\",\n      \"2, 0\"", "\"dnstimemaxmsec\",\n      \"0, -1\""})
        EXPECT_NE(std::string::npos, shown.find(expected)) << expected << "\n" << shown;
    EXPECT_TRUE(DWTestLog::loggedText("Failed to get DNS server IP by resolving 'name.invalid'."));

    DWData none("X");
    config = std::make_unique<CLIConfig>("DnsInfoRuns=0\n", false);
    TestOnlineManager quiet(shared.get(), global.get(), nullptr, config.get(), &files, nullptr,
                            nullptr, nullptr, nullptr, nullptr, clock.clock());
    quiet.getDnsInfo(none, {"127.0.0.1"});
    EXPECT_TRUE(none.getHeaders().empty());
}

// The configured STUN hosts are resolved when the thread object is made and published for the
// STUN client.
TEST_F(OnlineDispatchTest, StunHostsArePublished) {
    make("STUNHostList=10.0.0.1:3478,10.0.0.2:3479\n");
    std::vector<std::string> published;
    global->getStringsInArray(G::stunHostList, published);
    std::sort(published.begin(), published.end());
    EXPECT_EQ((std::vector<std::string>{"10.0.0.1:3478", "10.0.0.2:3479"}), published);
}

// The report texts byte for byte.
TEST_F(OnlineDispatchTest, ReportTexts) {
    make();
    global->setInt64(G::lifetimeUploadBytes, 7);
    global->setInt64(G::memoryBytes, 1000);
    manager->_sendClientStats();
    auto sent = drain(Q::S_ONLINE_MANAGER_QUEUE);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(
        "DWP/1.0 CLI_CN_CLIENTSTATS\r\nMemoryUse:1000\r\nCPUUse:0\r\nMaxMemoryUse:0\r\n"
        "MaxCPUUse:0\r\nNumActiveShares:0\r\nNumActiveDriftwingSources:0\r\nTotalNumFiles:0\r\n"
        "NATType:unknown\r\nULDLRatioX1000:7000\r\n\r\n",
        sent[0]);

    // Versions are listed while they fit under 4096 characters.
    auto* accepted = new DWJsonObject();
    for (int i = 0; i < 10; ++i)
        accepted->replace(std::to_string(i) + "_" + std::string(500, 'v'), new DWJsonObject());
    global->getData()->replace(G::eulaVersions.getName(), accepted);
    manager->sendEulaStatus();
    sent = drain(Q::S_ONLINE_MANAGER_QUEUE);
    ASSERT_EQ(1u, sent.size());
    const std::string prefix = "DWP/1.0 CLI_CN_EULASTATUS\r\nEULAVersions: ";
    ASSERT_EQ(0u, sent[0].find(prefix));
    const std::string versions = sent[0].substr(prefix.size(), sent[0].size() - prefix.size() - 4);
    EXPECT_LT(versions.size(), 4096u);
    EXPECT_GT(versions.size(), 4096u - 503);
    EXPECT_EQ("\r\n\r\n", sent[0].substr(sent[0].size() - 4));

    // A changed DeployId sends all three values; an empty one sends nothing.
    global->setBool(G::connectedToCn, true);
    manager->m_clientBinId = "b1";
    manager->m_componentVersion = "1.0";
    manager->m_deployId = "d1";
    config->importFile("ClientBinId=b1\nComponentVersion=1.0\nDeployId=d2\n", false);
    manager->sendNewConfigToCnIfNeeded();
    sent = drain(Q::S_ONLINE_MANAGER_QUEUE);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(
        "DWP/1.0 CLI_CN_CONFIG_UPDATE\r\nclientbinid:b1\r\ncomponentversion:1.0\r\n"
        "deployid:d2\r\n\r\n",
        sent[0]);
    manager->sendNewConfigToCnIfNeeded();
    EXPECT_TRUE(drain(Q::S_ONLINE_MANAGER_QUEUE).empty());
    config->importFile("ClientBinId=\n", false);
    manager->sendNewConfigToCnIfNeeded();
    EXPECT_TRUE(drain(Q::S_ONLINE_MANAGER_QUEUE).empty());
    EXPECT_TRUE(DWTestLog::loggedText(
        "client.ini contains a changed version component that is empty: ClientBinId = []"));
}

}  // namespace
