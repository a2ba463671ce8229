// skyloom-test: own-pid-namespace
// Wardlever runs from a folder of its own beside stand-ins of the agent and the uninstaller
// (python3 scripts that print what they were given and write to standard error), then beside
// the real agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AgentFixture.h"
#include "Wardlever.h"

namespace {

namespace fs = std::filesystem;

// Prints its name, its words joined by "|", its working folder and whether it has a standard
// input; "zero" writes 300 bytes with a zero byte at 100 in one write, "fail" ends with 3 after
// an error report.
const char* const S_STAND_IN = R"(#!/usr/bin/env python3
import os, sys
words = sys.argv[1:]
if words == ["--admin", "zero"]:
    os.write(1, b"A" * 100 + b"\0" + b"B" * 199)
    sys.exit(0)
try:
    os.fstat(0)
    stdin = "open"
except OSError:
    stdin = "none"
sys.stderr.write("to standard error\n")
sys.stderr.flush()
print("%s [%s] in %s, stdin %s" % (os.path.basename(sys.argv[0]), "|".join(words), os.getcwd(),
                                    stdin))
sys.stdout.flush()
if "fail" in words:
    print("error (Internal Failure), aborting.")
    sys.exit(3)
)";

std::string copyInto(const std::string& folder) {
    const std::string path = folder + "/wardlever";
    fs::copy_file(SKYLOOM_WARDLEVER_PATH, path);
    return path;
}

TEST(WardleverCommandTest, WordsGiveTheChildsArguments) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> command;
    } cases[] = {
        {{"uninstall", "-force"}, {"/d/uninstall", "silentRun"}},
        {{"uninstall", "-Force"}, {"/d/skyloom_agent", "--admin", "uninstall", "-Force"}},
        {{"uninstall", "-force", "now"},
         {"/d/skyloom_agent", "--admin", "uninstall", "-force", "now"}},
        {{"uninstall"}, {"/d/skyloom_agent", "--admin", "uninstall"}},
        {{}, {"/d/skyloom_agent", "--admin"}},
        {{"info", "a b"}, {"/d/skyloom_agent", "--admin", "info", "a", "b"}},
        {{"  a\t b  ", ""}, {"/d/skyloom_agent", "--admin", "a", "b"}},
        {{"uninstall -force"}, {"/d/skyloom_agent", "--admin", "uninstall", "-force"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(c.command, wardleverCommand("/d", c.words));
    }
    EXPECT_EQ("skyloom_agent", wardleverCommand("", {}).front());
}

class WardleverStandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
        folder = DWTest::makeTempDir("wardlever");
        program = copyInto(folder);
        for (const char* name : {"skyloom_agent", "uninstall"}) {
            DWTest::writeFile(folder + "/" + name, S_STAND_IN);
            chmod((folder + "/" + name).c_str(), 0755);
        }
    }
    std::string run(const std::vector<std::string>& words, int& status) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), words.begin(), words.end());
        return DWTest::runAndCapture(argv, &status);
    }
    std::string folder, program;
};

TEST_F(WardleverStandInTest, RunsTheConsoleOrTheUninstaller) {
    struct Case {
        std::vector<std::string> words;
        std::string child;
        int status = 0;
    } cases[] = {
        {{"uninstall", "-force"}, "uninstall [silentRun]"},
        {{"uninstall", "-Force"}, "skyloom_agent [--admin|uninstall|-Force]"},
        {{"uninstall", "-force", "now"}, "skyloom_agent [--admin|uninstall|-force|now]"},
        {{}, "skyloom_agent [--admin]"},
        {{"info", "a b"}, "skyloom_agent [--admin|info|a|b]"},
        // The console's failure is Wardlever's: its exit status.
        {{"fail"}, "skyloom_agent [--admin|fail]", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child);
        int status = -1;
        const std::string output = run(c.words, status);
        EXPECT_EQ(c.status, status);
        // Both streams of the child arrive, in the order written; it runs in Wardlever's folder
        // without a standard input.
        std::string expected = "to standard error\n" + c.child + " in " + folder + ", stdin none\n";
        if (c.words == std::vector<std::string>{"fail"})
            expected += "error (Internal Failure), aborting.\n";
        EXPECT_EQ(expected, output);
    }
}

TEST_F(WardleverStandInTest, AZeroByteEndsWhatIsShownOfItsChunk) {
    int status = -1;
    // One write of 300 bytes: the first read takes 255 of them, the zero byte at 100 hides the
    // rest of that read; the next read's 45 bytes show whole.
    EXPECT_EQ(std::string(100, 'A') + std::string(45, 'B'), run({"zero"}, status));
    EXPECT_EQ(0, status);
}

TEST_F(WardleverStandInTest, AMissingProgramIsReportedAsItsStart) {
    fs::remove(folder + "/skyloom_agent");
    const std::string report =
        "ERROR: API    = CreateProcess.\n   error code = 2.\n   message    = No such file or "
        "directory.\n";
    int status = -1;
    EXPECT_EQ(report, run({"status"}, status));
    EXPECT_EQ(255, status);
    fs::remove(folder + "/uninstall");
    EXPECT_EQ(report, run({"uninstall", "-force"}, status));
    EXPECT_EQ(255, status);
    // A program that cannot be run at all is no different.
    DWTest::writeFile(folder + "/skyloom_agent", S_STAND_IN);
    chmod((folder + "/skyloom_agent").c_str(), 0644);
    EXPECT_EQ(0u, run({}, status).find("ERROR: API    = CreateProcess.\n   error code = 13.\n"));
    EXPECT_EQ(255, status);
}

// Beside the real agent (a copy of the build's program, under the console's name in Wardlever's
// folder), run as daemon and client: the status report of the running client is relayed.
class WardleverAgentTest : public AgentTest::AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        folder = home + "/bin";
        fs::create_directories(folder);
        program = copyInto(folder);
        agentCopy = DWTest::copyProgram(AgentTest::agentPath(), "skyloom_wardlever");
        fs::create_symlink(agentCopy, folder + "/skyloom_agent");
    }
    std::vector<std::string> agentCommand() const override { return {agentCopy}; }
    void TearDown() override {
        // The client is the daemon's child, not ours.
        for (pid_t pid : DWTest::processesOf(agentCopy)) kill(pid, SIGKILL);
        if (agent.pid() > 0) agent.wait(30000);
        AgentTest::AgentFixture::TearDown();
    }
    std::string folder, program, agentCopy;
};

TEST_F(WardleverAgentTest, RelaysTheStatusReport) {
    int status = -1;
    const std::string output =
        DWTest::runAndCapture({"/usr/bin/env", "XDG_DATA_HOME=" + home, program}, &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(0u, output.find("Checking for Zorvan client... installed.\n")) << output;
    EXPECT_NE(std::string::npos, output.find("\nRun 'Wardlever help' for more options.\n"))
        << output;
}

// Two installs of one user, a Wardlever in each: the console it runs is its install's agent
// program, so the stop it asks for ends that install's agent and not the console, and the start
// sees the other install's agent as none of its own. The exit status is the command's.
TEST(WardleverInstallsTest, StopAndStartReachTheirOwnInstall) {
    AgentTest::Install first("first", "skyloom_agent", 9421);
    AgentTest::Install second("second", "skyloom_agent", 9431);
    for (AgentTest::Install* install : {&first, &second})
        ASSERT_TRUE(install->start()) << DWTest::readFile(install->home + "/daemon.out");
    const std::string firstTool = copyInto(first.data);
    const std::string secondTool = copyInto(second.data);

    int status = -1;
    EXPECT_EQ("Stopping Zorvan Skyloom Interface... ok.\n", first.run({"stop"}, status, firstTool));
    EXPECT_EQ(0, status);
    EXPECT_TRUE(AgentTest::waitUntil([&] { return first.pids().empty(); }, 30000));
    EXPECT_EQ(2u, second.pids().size());

    EXPECT_EQ("Zorvan Skyloom Interface is already running\n",
              second.run({"start"}, status, secondTool));
    EXPECT_EQ(0, status);
    EXPECT_EQ("Starting Zorvan Skyloom Interface... ok.\n",
              first.run({"start"}, status, firstTool));
    EXPECT_EQ(0, status);
    EXPECT_TRUE(AgentTest::waitUntil([&] { return first.pids().size() == 2; }, 120000));

    // A command that failed fails Wardlever too; a wrong usage the console takes as none is 0.
    EXPECT_EQ("Missing URL.  Run 'Wardlever help' for help.\n",
              first.run({"info"}, status, firstTool));
    EXPECT_EQ(255, status);
    first.run({"help"}, status, firstTool);
    EXPECT_EQ(0, status);
}

}  // namespace
