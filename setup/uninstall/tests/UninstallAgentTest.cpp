// The uninstaller after a real installation: tillwright installs the build's payload (the agent
// under a name of its own, which logs in to a development control node) into a fresh data home
// and home; the installed uninstaller then runs silently. What the installation put down goes,
// the running agent is asked, reports and is stopped; with keepLogs the keep list stays.
// skyloom-test: own-pid-namespace
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ControlNodePeer.h"
#include "TestSupport.h"
#include "Uninstaller.h"

namespace {

namespace fs = std::filesystem;

class UninstallAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
        root = DWTest::makeTempDir("uninstall");
        data = root + "/data";
        home = root + "/home";
        runtime = root + "/runtime";
        payload = root + "/payload";
        folder = data + "/Zorvan";
        for (const std::string& made : {data, home, runtime, payload + "/Languages"})
            fs::create_directories(made);
        ASSERT_TRUE(
            node.start(root, std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/control_node.py"))
            << node.output();
        const std::string agent = DWTest::copyProgram(SKYLOOM_AGENT_PATH, "skyloom_un");
        agentName = fs::path(agent).filename().string();
        // Moved, not copied: the program is large.
        fs::rename(agent, payload + "/" + agentName);
        fs::copy_file(SKYLOOM_LOGFERRY_PATH, payload + "/logferry");
        fs::copy_file(SKYLOOM_UNINSTALL_PATH, payload + "/uninstall");
        DWTest::writeFile(payload + "/client.ini", "CNHostList=" + node.address() + "\n");
        DWTest::writeFile(payload + "/Languages/deu.xrc", "<resource/>\n");
        DWTest::writeFile(payload + "/dashmere", "#!/bin/sh\n");
        DWTest::writeFile(payload + "/Dashmere_Installer", "#!/bin/sh\nexit 0\n");
        for (const char* name : {"dashmere", "Dashmere_Installer"})
            chmod((payload + "/" + name).c_str(), 0755);
        installed = folder + "/" + agentName;
    }
    void TearDown() override {
        // Whatever is left of the copy (the client is no child of ours).
        for (pid_t pid : agentProcesses()) kill(pid, SIGKILL);
        node.stop();
    }
    std::string run(const std::vector<std::string>& words, int& status) {
        std::vector<std::string> argv = {"/usr/bin/env", "-u",
                                         "DISPLAY",      "XDG_DATA_HOME=" + data,
                                         "HOME=" + home, "XDG_RUNTIME_DIR=" + runtime};
        argv.insert(argv.end(), words.begin(), words.end());
        return DWTest::runAndCapture(argv, &status);
    }
    // Installs and waits until the agent has logged in to the node.
    void install() {
        int status = -1;
        const std::string output =
            run({SKYLOOM_TILLWRIGHT_PATH, "install", payload, "--agent", agentName}, status);
        ASSERT_EQ(0, status) << output;
        ASSERT_TRUE(fs::exists(folder + "/uninstall"));
        std::string state;
        for (int waited = 0; waited < DWTest::scaledMs(60000); waited += 100) {
            state = node.state();
            if (state.find("\"guid\"") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_NE(std::string::npos, state.find("\"guid\"")) << state;
    }
    // The running copies of the agent, also those whose file is gone.
    std::set<pid_t> agentProcesses() const {
        std::set<pid_t> found = DWTest::processesOf(installed);
        for (pid_t pid : DWTest::processesOf(installed + " (deleted)")) found.insert(pid);
        return found;
    }
    // Every path below the folder with its kind, as find lists them.
    static std::string listing(const std::string& top) {
        return DWTest::runAndCapture(
            {"sh", "-c", "cd \"$1\" && find . -printf '%p %y\\n' | LC_ALL=C sort", "listing", top});
    }
    std::string root, data, home, runtime, payload, folder, agentName, installed;
    DWTest::ControlNodePeer node;
};

TEST_F(UninstallAgentTest, ASilentRunLeavesTheTreesAsBefore) {
    const std::string dataBefore = listing(data), homeBefore = listing(home);
    // Twice: the second installation lists what the first made outside the folder too.
    ASSERT_NO_FATAL_FAILURE(install());
    ASSERT_NO_FATAL_FAILURE(install());
    EXPECT_EQ(2u, agentProcesses().size());
    EXPECT_TRUE(fs::exists(data + "/applications/zorvan-dashmere.desktop"));

    int status = -1;
    const std::string output = run({folder + "/uninstall", "silentRun"}, status);
    EXPECT_EQ(0, status) << output;
    // Silent: not a line of the agent's programs either.
    EXPECT_EQ("", output);
    // The agent sent its uninstall message, which is what it reports as "uninstallMsgSent".
    EXPECT_NE(std::string::npos, node.state().find("\"CLI_CN_UNINSTALL\"")) << node.state();
    EXPECT_TRUE(agentProcesses().empty());
    EXPECT_EQ(dataBefore, listing(data));
    EXPECT_EQ(homeBefore, listing(home));
}

TEST_F(UninstallAgentTest, KeepLogsLeavesOnlyTheKeepList) {
    ASSERT_NO_FATAL_FAILURE(install());
    for (const char* name : {"guid.ini", "custom-version.txt", "client.ini.debug"})
        if (!fs::exists(folder + "/" + name)) DWTest::writeFile(folder + "/" + name, "kept\n");
    ASSERT_TRUE(fs::exists(folder + "/Logs"));
    ASSERT_TRUE(fs::exists(folder + "/installer.txt"));

    int status = -1;
    const std::string output = run({folder + "/uninstall", "silentRun", "keepLogs"}, status);
    EXPECT_EQ(0, status) << output;
    EXPECT_TRUE(agentProcesses().empty());
    EXPECT_EQ(
        ". d\n./client.ini.debug f\n./custom-version.txt f\n./guid.ini f\n./installer.txt f\n",
        listing(folder));
    // The desktop entry and the folder made for it, the registry store, Logs and the
    // executables are gone.
    EXPECT_FALSE(fs::exists(data + "/applications"));
}

// The stub-removal stage of a normal run, which holds the lock: the installed copy leaves at
// once, and the folder of an agent that still runs stays for the uninstall that stops it first
// (its program could be deleted while it runs, and the stop runs that program).
TEST_F(UninstallAgentTest, TheStubStageLeavesARunningAgentsFolder) {
    ASSERT_NO_FATAL_FAILURE(install());
    const std::string lockPath = runtime + "/" + UninstallLock::S_NAME;
    const int held = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
    int status = -1;
    std::string output = run({folder + "/uninstall", "runInStubRemovalMode"}, status);
    EXPECT_EQ(0, status) << output;
    EXPECT_TRUE(fs::exists(installed));
    EXPECT_EQ(2u, agentProcesses().size());
    close(held);

    output = run({folder + "/uninstall", "silentRun"}, status);
    EXPECT_EQ(0, status) << output;
    EXPECT_TRUE(agentProcesses().empty());
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
