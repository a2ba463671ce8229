// The upgrade with the real agent under a copy of its own name: nginx over TLS (a CA of the
// test's own) is the configuration host and offers a signed installer script; the client
// downloads it, checks its signature, ends, and the installer runs only then, followed by the
// agent again. The program is the agent built with the tests that trusts the test's authority and
// publisher in addition to its own (a shipped agent trusts neither).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "AgentFixture.h"
#include "TestCertificates.h"

namespace {

using namespace AgentTest;
namespace fs = std::filesystem;

const char* const S_CONFIG_PAGE = "/conf/client_single_user_conf.html";

std::string trustingAgentPath() {
    return (fs::path(agentPath()).parent_path() / "skyloom_agent_trusting").string();
}

class AgentUpgradeTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        if (!DWTest::haveProgram("openssl")) GTEST_SKIP() << "openssl is needed";
        ASSERT_TRUE(fs::exists(trustingAgentPath())) << trustingAgentPath();
        program = DWTest::copyProgram(trustingAgentPath(), "skyloom_agent");
        certs = home + "/certs";
        trust = home + "/trust";
        fs::create_directories(certs);
        fs::create_directories(trust);
        ASSERT_TRUE(DWTest::makeTestCertificates(certs));
        ASSERT_TRUE(DWTest::makeTestSigner(certs, "publisher"));
        fs::copy_file(certs + "/ca.pem", trust + "/ca.pem");
        fs::copy_file(certs + "/publisher.pem", trust + "/publisher.pem");
        confRoot = home + "/conf_www";
        fs::create_directories(confRoot + "/conf");
        fs::create_directories(confRoot + "/dl");
        configHost.useTls(certs + "/server.pem", certs + "/server.key");
        ASSERT_TRUE(configHost.start(home, confRoot, "  access_log " + home + "/conf.log;\n"))
            << configHost.output();
        hostName = "localhost:" + std::to_string(configHost.port());
    }
    std::string moreIni() const override { return "ConfigurationHostName=" + hostName + "\n"; }
    // The configuration host serves the whole client.ini: at first with nothing to install.
    void beforeAgentStart() override {
        baseIni = DWTest::readFile(data + "/client.ini") + "ClientBinId=next\n";
        DWTest::writeFile(confRoot + S_CONFIG_PAGE, baseIni);
    }
    std::vector<std::string> agentCommand() const override {
        return {"SKYLOOM_TEST_TRUST=" + trust, program, "--client", "--verbose"};
    }
    void TearDown() override {
        // The agent the installer's sequence started is no child of ours.
        for (pid_t pid : pids()) kill(pid, SIGKILL);
        if (agent.pid() > 0) agent.wait(30000);
        AgentFixture::TearDown();
        configHost.stop();
    }
    std::set<pid_t> pids() const { return DWTest::processesOf(program); }

    std::string program, certs, trust, confRoot, hostName, baseIni;
    DWTest::NginxPeer configHost;
};

// The running agent is stopped; the host then offers the installer, and the next start upgrades.
// The installer records whether a process of the program other than its own starter still ran
// (the client, had it not ended yet), and takes the offer back so that the next agent stays.
TEST_F(AgentUpgradeTest, SignedInstallerRunsAfterTheClientEndedAndTheAgentRunsAgain) {
    ASSERT_EQ(0, stopAgent());
    const std::string marker = home + "/installed.txt";
    const std::string script =
        "#!/bin/sh\n"
        "state=ended\n"
        "for p in /proc/[0-9]*; do\n"
        "  [ \"${p#/proc/}\" = \"$PPID\" ] && continue\n"
        "  [ \"$(readlink \"$p/exe\")\" = '" +
        program +
        "' ] && state=running\n"
        "done\n"
        "cp '" +
        home + "/base.ini' '" + confRoot + S_CONFIG_PAGE +
        "'\n"
        "echo \"$state\" >> '" +
        marker +
        "'\n"
        "exit 0\n";
    DWTest::writeFile(home + "/base.ini", baseIni);
    const std::string installer = DWTest::signInstaller(certs, script, "publisher");
    ASSERT_FALSE(installer.empty()) << "openssl cms failed";
    DWTest::writeFile(confRoot + "/dl/upgrade.sh", installer);
    DWTest::writeFile(confRoot + S_CONFIG_PAGE,
                      baseIni + "InstallerUrl=https://" + hostName + "/dl/upgrade.sh\n");

    std::vector<std::string> argv = {"/usr/bin/env", "XDG_DATA_HOME=" + home};
    for (const std::string& word : agentCommand()) argv.push_back(word);
    ASSERT_TRUE(agent.start(argv, home + "/upgrading.out"));
    // The client ends by itself once the installer is saved and nothing blocks the upgrade.
    ASSERT_EQ(0, agent.wait(180000)) << DWTest::readFile(home + "/upgrading.out");
    EXPECT_FALSE(fs::exists(marker)) << "the installer ran before the client had ended";
    const std::string log = allLogs(data);
    EXPECT_NE(std::string::npos,
              log.find("Successfully saved installer binary from 'https://" + hostName +
                       "/dl/upgrade.sh' to '" + data + "/upgrade.sh'."))
        << log;
    EXPECT_NE(std::string::npos,
              log.find("Upgrade ready and nothing is blocking it, so telling the client to "
                       "shutdown."));
    EXPECT_NE(std::string::npos,
              log.find("Started install using '" + data + "/upgrade.sh then " + program + "'."));
    EXPECT_NE(std::string::npos, DWTest::readFile(home + "/conf.log").find("GET /dl/upgrade.sh"));

    // Once, after the client.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(marker); }, 120000));
    EXPECT_EQ("ended\n", DWTest::readFile(marker));
    // Then the agent again (the program without options: the daemon and its client), whose
    // local interface answers.
    EXPECT_TRUE(waitUntil(
        [] { return call(S_API, "", "function=ping").find("pong") != std::string::npos; }, 120000));
    EXPECT_FALSE(pids().empty());
    EXPECT_EQ("ended\n", DWTest::readFile(marker));
}

}  // namespace
