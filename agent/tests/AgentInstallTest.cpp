// zv_install beside the real agent (daemon and client, a copy of the program of the test's own):
// while the agent runs nothing is fetched; an installer that starts it makes the install a
// success. nginx over TLS (a CA of the test's own) is the configuration host.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AgentFixture.h"
#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "DWStrUtils.h"
#include "DWSystemFetcher.h"
#include "TestCertificates.h"
#include "zv.h"
#include "zv_common.h"

namespace {

using namespace AgentTest;
namespace fs = std::filesystem;

std::vector<int> s_progress;
void recordProgress(int32_t percent, int32_t) {
    s_progress.push_back(percent);
}

class AgentInstallTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        if (!DWTest::haveProgram("openssl")) GTEST_SKIP() << "openssl is needed";
        program = DWTest::copyProgram(agentPath(), "skyloom_agent");
        certs = home + "/certs";
        fs::create_directories(certs);
        ASSERT_TRUE(DWTest::makeTestCertificates(certs));
    }
    // The daemon, which starts its client.
    std::vector<std::string> agentCommand() const override { return {program}; }
    void SetUp() override {
        AgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The interface finds the install folder, the registry and the agent's program as the
        // agent's own user does.
        const char* previous = std::getenv("XDG_DATA_HOME");
        savedDataHome = previous ? previous : "";
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        DWSystemFetcher::setTrustFile(certs + "/ca.pem");
        s_progress.clear();
    }
    void TearDown() override {
        DWSystemFetcher::setTrustFile("");
        if (!savedDataHome.empty()) setenv("XDG_DATA_HOME", savedDataHome.c_str(), 1);
        // A client the daemon or the installer started is no child of ours.
        for (pid_t pid : pids()) kill(pid, SIGKILL);
        if (agent.pid() > 0) agent.wait(30000);
        AgentFixture::TearDown();
    }
    std::set<pid_t> pids() const { return DWTest::processesOf(program); }
    // nginx over TLS answering the installer's path with the script and its Content-MD5; the
    // install folder's client.ini names it.
    void startConfigurationHost(const std::string& script) {
        const std::string root = home + "/conf_www";
        fs::create_directories(root + "/conf");
        DWTest::writeFile(root + "/conf/install.html", script);
        std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(&DWMd5HashAlgorithm::instance()));
        const std::string digest =
            DWStringToBase64(hasher->computeHash(script.data(), script.size()));
        configHost.useTls(certs + "/server.pem", certs + "/server.key");
        ASSERT_TRUE(
            configHost.start(home, root,
                             "  access_log " + home +
                                 "/install.log ranges;\n"
                                 "  location = /conf/install.html { add_header Content-MD5 \"" +
                                 digest + "\"; }\n"))
            << configHost.output();
        DWTest::writeFile(data + "/client.ini", commonIni + "ConfigurationHostName=localhost:" +
                                                    std::to_string(configHost.port()) + "\n");
    }

    std::string program, certs, savedDataHome;
    DWTest::NginxPeer configHost;
};

TEST_F(AgentInstallTest, ARunningAgentIsLeftAsItIs) {
    startConfigurationHost("#!/bin/sh\necho ran >> ran.txt\n");
    zv_installStatus status{recordProgress, nullptr};
    EXPECT_EQ(0, zv_install("AgentInstallTest", 0, nullptr, &status));
    EXPECT_EQ(0, zv_getLastError());
    EXPECT_EQ((std::vector<int>{5, 10, 95}), s_progress);
    // The agent itself may ask the same host for its configuration, never for an installer.
    EXPECT_EQ(std::string::npos,
              DWTest::readFile(home + "/install.log").find("/conf/install.html"));
    EXPECT_FALSE(fs::exists(data + "/skyloom_installer"));
    EXPECT_NE(std::string::npos,
              DWTest::readFile(data + "/installer.txt").find("Successfully installed the client"));
}

TEST_F(AgentInstallTest, AnInstallerThatStartsTheAgentMakesTheInstallASuccess) {
    // The installer starts the daemon in the background and returns once its client answers.
    startConfigurationHost("#!/bin/sh\nXDG_DATA_HOME='" + home + "' '" + program +
                           "' >/dev/null 2>&1 &\n"
                           "i=0\nwhile [ $i -lt 1200 ]; do\n"
                           "  curl -s -m 1 'http://127.0.0.1:9421/api?function=ping' | "
                           "grep -q pong && exit 0\n"
                           "  sleep 0.1; i=$((i+1))\ndone\nexit 1\n");
    for (pid_t pid : pids()) kill(pid, SIGKILL);
    agent.wait(30000);
    ASSERT_TRUE(waitUntil([] { return !DWIsClientRunning(); }, 30000));

    zv_installStatus status{recordProgress, nullptr};
    EXPECT_EQ(0, zv_install("AgentInstallTest", 0, nullptr, &status)) << zv_getLastError();
    EXPECT_EQ(0, zv_getLastError());
    ASSERT_GE(s_progress.size(), 4u);
    EXPECT_EQ((std::vector<int>{5, 10, 15}),
              std::vector<int>(s_progress.begin(), s_progress.begin() + 3));
    EXPECT_EQ(95, s_progress.back());
    EXPECT_TRUE(DWIsClientRunning());
    EXPECT_NE(std::string::npos,
              DWTest::readFile(home + "/install.log")
                  .find("/conf/install.html?file=installer&upload=false&silent=true"));
    const std::string log = DWTest::readFile(data + "/installer.txt");
    EXPECT_NE(std::string::npos, log.find("Starting Installation")) << log;
    EXPECT_NE(std::string::npos, log.find("Successfully installed the client")) << log;
    EXPECT_EQ(std::string::npos, log.find("[eror]")) << log;
}

}  // namespace
