// The real agent asking through the real prompt program, on an X server of the test program's
// own: the licence accepted with the keyboard, and the agent's stop closing an open prompt.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <wx/uiaction.h>
#include <wx/utils.h>

#include "AgentFixture.h"
#include "CLIConstants.h"
#include "SquidPeer.h"
#include "TestSupport.h"
#include "WxTestFixture.h"

namespace {

using AgentTest::allLogs;

const char* const S_LICENCE_TITLE = "Zorvan Skyloom Extended License Agreement";

using WxTest::pointInto;
using WxTest::windowRect;

class UIAgentPromptTest : public AgentTest::AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        if (!WxTest::startToolkit()) GTEST_SKIP() << "no X server";
        if (!DWTest::haveProgram("xwininfo")) GTEST_SKIP() << "xwininfo is needed";
    }
    std::string logFilter() const override { return "CLI_GUI_MANAGER,* ; *,INFO+"; }
    // The prompt program and its documents installed; no licence accepted yet.
    void beforeAgentStart() override {
        std::filesystem::remove(data + "/" + AgentTest::S_EULA_FILE);
        std::filesystem::copy_file(PARLORA_PATH, data + "/" + CLIConstants::S_PROMPT_PROGRAM);
        for (const auto& entry : std::filesystem::directory_iterator(PARLORA_LICENCE_DIR))
            std::filesystem::copy_file(entry.path(), data + "/" + entry.path().filename().string());
        DWTest::writeFile(data + "/user.dat", "peeruploadratio=2\r\nUploadsPausedUntil=-1\r\n");
    }
    // Asks for the licence prompt and waits for its window.
    wxRect openLicence() {
        api("function=promptEULA&cid=0", true);
        wxRect rect;
        WxTest::pump(
            [&] {
                rect = windowRect(S_LICENCE_TITLE);
                return !rect.IsEmpty();
            },
            60000);
        return rect;
    }
};

TEST_F(UIAgentPromptTest, LicenceAcceptedWithTheKeyboard) {
    const wxRect rect = openLicence();
    ASSERT_FALSE(rect.IsEmpty()) << WxTest::windowNames();
    ASSERT_TRUE(pointInto(rect)) << WxTest::windowNames();
    wxUIActionSimulator simulator;
    // Accept is where the keyboard starts; then on to OK.
    simulator.Char(' ');
    WxTest::pumpFor(200);
    simulator.Char(WXK_TAB);
    WxTest::pumpFor(200);
    simulator.Char(' ');
    const std::string eula = data + "/" + AgentTest::S_EULA_FILE;
    EXPECT_TRUE(WxTest::pump(
        [&] { return DWTest::readFile(eula) == "78333_ZorvanPromptEULA20110214\r\n"; }, 30000))
        << DWTest::readFile(eula);
    EXPECT_TRUE(WxTest::pump([&] { return windowRect(S_LICENCE_TITLE).IsEmpty(); }, 30000));
    // The uploads' pause is lifted in a write of its own, which may land after the window went.
    const std::string user = data + "/user.dat";
    EXPECT_TRUE(WxTest::pump(
        [&] { return DWTest::readFile(user) == "peeruploadratio=2\r\nUploadsPausedUntil=0\r\n"; },
        30000))
        << DWTest::readFile(user);
    EXPECT_TRUE(WxTest::pump(
        [&] { return allLogs(data).find("EULA dialog result: {") != std::string::npos; }, 30000));
    const std::string logs = allLogs(data);
    EXPECT_NE(std::string::npos, logs.find("\"accepted\":true")) << logs;
}

// The agent asked to stop during a prompt ends it: the window goes, the agent stops in order.
TEST_F(UIAgentPromptTest, StoppingTheAgentClosesThePrompt) {
    ASSERT_FALSE(openLicence().IsEmpty()) << WxTest::windowNames();
    EXPECT_EQ(0, stopAgent());
    EXPECT_TRUE(WxTest::pump([&] { return windowRect(S_LICENCE_TITLE).IsEmpty(); }, 30000));
    const std::string logs = allLogs(data);
    EXPECT_EQ(std::string::npos, logs.find("Error in waiting for UI Tool to exit.")) << logs;
    EXPECT_FALSE(std::filesystem::exists(data + "/" + AgentTest::S_EULA_FILE));
}

// The delete confirmation of a downloaded file: Escape is "Cancel", and the file stays.
TEST_F(UIAgentPromptTest, EscapeCancelsTheDeleteConfirmation) {
    DWTest::writeFile(www + "/kept.bin", AgentTest::randomBytes(50000));
    const std::string fileUrl = url("kept.bin");
    const std::string path = home + "/kept.bin";
    downloadInto(fileUrl, path);
    ASSERT_EQ("COMPLETE",
              AgentTest::stringMember(waitForStatus(fileUrl, "COMPLETE", 60000), "status"));
    api("function=deleteFileEx&cid=0&url=" + AgentTest::encode(fileUrl), true);
    wxRect rect;
    ASSERT_TRUE(WxTest::pump(
        [&] {
            rect = windowRect("Zorvan Skyloom Interface");
            return !rect.IsEmpty();
        },
        60000))
        << WxTest::windowNames() << allLogs(data);
    ASSERT_TRUE(pointInto(rect)) << WxTest::windowNames();
    wxUIActionSimulator simulator;
    simulator.Char(WXK_ESCAPE);
    EXPECT_TRUE(WxTest::pump(
        [&] {
            return allLogs(data).find("User cancelled deleting '" + path + "'.") !=
                   std::string::npos;
        },
        30000))
        << allLogs(data);
    EXPECT_TRUE(std::filesystem::exists(path));
}

// A download through a proxy that wants Basic credentials: the agent asks, the user types them,
// the file arrives, and the password is in none of the agent's files.
class UIAgentProxyPromptTest : public UIAgentPromptTest {
protected:
    void prepareOrigin(std::string& locations) override {
        UIAgentPromptTest::prepareOrigin(locations);
        if (IsSkipped()) return;
        if (!DWTest::SquidPeer::haveBasicHelper()) GTEST_SKIP() << "squid's Basic helper missing";
        DWTest::writeFile(www + "/film.bin", AgentTest::randomBytes(200000));
        ASSERT_TRUE(squid.start(home,
                                squidAccess() + "http_access allow authed\nhttp_access deny all\n",
                                {{"alice", "s3cret"}}))
            << squid.output();
    }
    // More access lines, before those of the users.
    virtual std::string squidAccess() const { return ""; }
    // The origin is reachable through the proxy alone: the agent, which goes direct when a proxy
    // fails, must get the credentials to have the file. The test's own network namespace keeps
    // the rule to this test.
    void beforeAgentStart() override {
        UIAgentPromptTest::beforeAgentStart();
        if (!DWTest::haveProgram("nft")) GTEST_SKIP() << "nft is needed";
        int status = -1;
        const std::string port = std::to_string(nginx.port());
        for (const std::vector<std::string>& rule :
             {std::vector<std::string>{"nft", "add", "table", "inet", "h71proxy"},
              {"nft", "add", "chain", "inet", "h71proxy", "out",
               "{ type filter hook output priority 0 ; }"},
              {"nft", "add", "rule", "inet", "h71proxy", "out", "tcp", "dport", port, "meta",
               "skuid", "!=", "proxy", "reject"}}) {
            DWTest::runAndCapture(rule, &status);
            if (status != 0) GTEST_SKIP() << "no firewall rule could be set";
        }
    }
    std::vector<std::string> agentCommand() const override {
        return {"http_proxy=http://" + squid.address(), AgentTest::agentPath(), "--client",
                "--verbose"};
    }
    void TearDown() override {
        UIAgentPromptTest::TearDown();
        squid.stop();
        DWTest::runAndCapture({"nft", "delete", "table", "inet", "h71proxy"});
    }
    // Only one downloadFile: the prompt's answer alone lets the file arrive.
    void typeCredentialsAndGetTheFile();
    DWTest::SquidPeer squid;
};

TEST_F(UIAgentProxyPromptTest, CredentialsTypedLetTheDownloadArrive) {
    typeCredentialsAndGetTheFile();
}

// Without CONNECT the download's own request meets the challenge: it waits for the answer and is
// sent again with it, never directly.
class UIAgentPlainProxyPromptTest : public UIAgentProxyPromptTest {
protected:
    std::string squidAccess() const override {
        return "acl tunnel method CONNECT\nhttp_access deny tunnel\n";
    }
};

TEST_F(UIAgentPlainProxyPromptTest, TheChallengedRequestIsRetriedWithTheAnswer) {
    typeCredentialsAndGetTheFile();
    const std::string logs = allLogs(data);
    EXPECT_NE(std::string::npos,
              logs.find("Retrying with new credentials for proxy authentication type 'Basic'"))
        << logs;
    EXPECT_EQ(std::string::npos, logs.find("Could not acquire new credentials")) << logs;
}

void UIAgentProxyPromptTest::typeCredentialsAndGetTheFile() {
    const std::string fileUrl = url("film.bin");
    downloadInto(fileUrl, home + "/film.bin");
    wxRect rect;
    ASSERT_TRUE(WxTest::pump(
        [&] {
            rect = windowRect("Proxy Authentication Required");
            return !rect.IsEmpty();
        },
        60000))
        << WxTest::windowNames() << allLogs(data);
    ASSERT_TRUE(pointInto(rect)) << WxTest::windowNames();
    wxUIActionSimulator simulator;
    // The user name field has the keyboard; then the masked one.
    simulator.Text("alice");
    simulator.Char(WXK_TAB);
    simulator.Text("s3cret");
    WxTest::pumpFor(200);
    simulator.Char(WXK_RETURN);
    const std::string reply = waitForStatus(fileUrl, "COMPLETE", 120000);
    EXPECT_EQ("COMPLETE", AgentTest::stringMember(reply, "status")) << reply << allLogs(data);
    EXPECT_EQ(AgentTest::sha1sum(www + "/film.bin"), AgentTest::sha1sum(home + "/film.bin"));
    // Squid writes a line when its connection ends, and the agent keeps an idle origin
    // connection for the next download: it ends with the agent.
    EXPECT_EQ(0, stopAgent());
    EXPECT_TRUE(AgentTest::waitUntil(
        [&] { return squid.accessLog().find("alice") != std::string::npos; }, 10000))
        << squid.accessLog() << allLogs(data);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(std::string::npos, DWTest::readFile(entry.path()).find("s3cret")) << entry.path();
    }
    EXPECT_EQ(std::string::npos, DWTest::readFile(home + "/agent.out").find("s3cret"));
}

}  // namespace
