// skyloom-test: own-pid-namespace
// The administration console (skyloom_agent --admin) against the real agent: a copy of the
// agent under a name of its own runs as daemon and client (the registry value "client" names
// the copy, so the console's process checks and its stop reach only it), nginx is the origin.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "AgentFixture.h"

namespace {

using namespace AgentTest;
namespace fs = std::filesystem;

// Result of one console run. An exit code of -1 arrives as 255, because an exit status keeps the
// low eight bits.
struct AdminRun {
    int status;
    std::string output;
};

// Runs the agent itself, not the renamed copy, as a console on the given data home. env sets the
// variable for this child alone and then becomes the agent, so the status is the agent's own.
AdminRun admin(const std::string& home, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {"/usr/bin/env", "XDG_DATA_HOME=" + home, agentPath(),
                                     "--admin"};
    argv.insert(argv.end(), words.begin(), words.end());
    // -1 is no possible exit status, so a status that was never filled in fails the comparison.
    AdminRun run{-1, ""};
    run.output = DWTest::runAndCapture(argv, &run.status);
    return run;
}

const char* const S_NOT_RUNNING_HINT =
    "\n\nRun 'Wardlever start' to start the client.\nRun 'Wardlever help' for more options.\n";

// The console without a running client: usage and its texts.
TEST(AdminUsageTest, UsageAndTheStoppedClient) {
    const std::string home = DWTest::makeTempDir("admin");
    fs::create_directories(home + "/Zorvan");
    // Each row is one console call. The rows "Help" and "-Force" pin down that commands and
    // options are case-sensitive.
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string output;  // the whole output, or its start when it ends in "..."
    } cases[] = {
        {{"foo"}, 0, "Unrecognized command 'foo', aborting.  Run 'Wardlever help' for help.\n"},
        {{"Help"}, 0, "Unrecognized command 'Help', aborting.  Run 'Wardlever help' for help.\n"},
        {{"uninstall"},
         0,
         "Executing the uninstall command with Wardlever could cause applications using\n"
         "Zorvan Skyloom Interface to stop functioning properly. If you are sure you want to\n"
         "do this, rerun the command with -force at the end.\n"},
        {{"uninstall", "force"},
         0,
         "Unrecognized option 'force', aborting; nothing was removed.  Rerun the command with "
         "-force at the end.\n"},
        {{"uninstall", "-Force"},
         0,
         "Unrecognized option '-Force', aborting; nothing was removed.  Rerun the command with "
         "-force at the end.\n"},
        {{"info"}, 255, "Missing URL.  Run 'Wardlever help' for help.\n"},
        {{"pause"}, 255, "Missing URL.  Run 'Wardlever help' for help.\n"},
        {{"clearcache"}, 255, "Clearing Cache... ..."},
        {{"info", "http://h/x"}, 255, "Querying 'http://h/x'... ..."},
        {{}, 0, "Checking for Zorvan client... ..."},
        {{"help"},
         0,
         "Wardlever                                 Returns the status of the Zorvan client on "
         "this system\nWardlever help                            This help message\n..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "(none)" : c.words[0]);
        const AdminRun result = admin(home, c.words);
        EXPECT_EQ(c.status, result.status) << result.output;
        // The size test comes first because size() - 3 would wrap around for a shorter text and
        // make substr throw. Just the last three dots are the marker: "Clearing Cache... ..."
        // requires the output to start with "Clearing Cache... ".
        const bool prefix = c.output.size() >= 3 && c.output.substr(c.output.size() - 3) == "...";
        if (prefix)
            EXPECT_EQ(c.output.substr(0, c.output.size() - 3),
                      result.output.substr(0, c.output.size() - 3));
        else
            EXPECT_EQ(c.output, result.output);
        // Selects the two rows that fail for want of a client, clearcache and info with a URL. The
        // "Missing URL" rows also return 255, but they are compared in full and carry no hint.
        if (c.status == 255 && prefix) {
            EXPECT_NE(std::string::npos, result.output.find(S_NOT_RUNNING_HINT)) << result.output;
        }
        // This is the word the status command prints when it finds a client; here it would mean
        // that the console reached one.
        EXPECT_EQ(std::string::npos, result.output.find("installed.")) << result.output;
    }
    // The table checks just the start of the help text, so this looks for a line further down.
    EXPECT_NE(std::string::npos,
              admin(home, {"help"}).output.find("\nArguments in brackets [] are optional.\n"));
}

// Starts the copy as the agent under test and drives it with console runs on the same data home.
class AdminCommandTest : public AgentFixture {
protected:
    // Sets program, which agentCommand() and pids() depend on. The sizes come back in the test: 1
    // << 20 is the 1048576 shown by info, and 300000 is the length of the saved file.
    void prepareOrigin(std::string&) override {
        program = DWTest::copyProgram(agentPath(), "skyloom_admin");
        DWTest::writeFile(www + "/one.bin", randomBytes(1 << 20));
        DWTest::writeFile(www + "/two.bin", randomBytes(300000));
    }
    // The copy, without options: the daemon, which starts its client.
    std::vector<std::string> agentCommand() const override { return {program}; }
    void TearDown() override {
        // A client the console started is no child of ours.
        for (pid_t pid : pids()) kill(pid, SIGKILL);
        // The daemon is our own child and has to be reaped; by now it has been killed or has
        // already ended.
        if (agent.pid() > 0) agent.wait(30000);
        AgentFixture::TearDown();
    }
    // Looked up afresh on each call by program file, so it also finds clients that are not
    // children of the test.
    std::set<pid_t> pids() const { return DWTest::processesOf(program); }
    AdminRun run(const std::vector<std::string>& words) { return admin(home, words); }
    // Polls info until the status line shows; the last output.
    std::string waitForInfo(const std::vector<std::string>& words, const std::string& status) {
        std::string output;
        // A timeout does not fail by itself: the result is dropped, and the last output goes to
        // the caller, whose checks then print it.
        waitUntil(
            [&] {
                output = run(words).output;
                // The line break closes the match, so a longer status that merely begins with the
                // wanted word does not pass.
                return output.find("         Status: " + status + "\n") != std::string::npos;
            },
            60000);
        return output;
    }

    std::string program;
};

// One long scenario on a single agent, in which each step builds on the state left by the one
// before: status, two downloads, listing, clearing, stop, and a restart through the console.
TEST_F(AdminCommandTest, CommandsAgainstTheRunningClient) {
    AdminRun status = run({});
    EXPECT_EQ(0, status.status);
    // Position 0 means that the output starts with this text; the same form is used below wherever
    // the rest may vary.
    EXPECT_EQ(0u, status.output.find("Checking for Zorvan client... installed.\n"))
        << status.output;
    EXPECT_NE(std::string::npos, status.output.find("               My version/ID: "))
        << status.output;
    EXPECT_NE(std::string::npos, status.output.find("No files found.\n")) << status.output;
    EXPECT_NE(std::string::npos, status.output.find("\nRun 'Wardlever help' for more options.\n"));

    // Starting a running client is no error and leaves it alone.
    AdminRun start = run({"start"});
    EXPECT_EQ(0, start.status);
    EXPECT_EQ("Zorvan Skyloom Interface is already running\n", start.output);

    // download <url>: customer 0, into the cache.
    const std::string one = url("one.bin");
    AdminRun download = run({"download", one});
    // Stops the test here, since the later steps need this download to exist.
    ASSERT_EQ(0, download.status) << download.output;
    EXPECT_EQ("Downloading '" + one + "'... ok.\n", download.output);
    std::string info = waitForInfo({"info", one}, "Complete");
    EXPECT_EQ(0u, info.find("Querying '" + one + "'... ok.\n            URL: " + one + "\n"))
        << info;
    EXPECT_NE(std::string::npos, info.find("           Size: 1048576\n")) << info;

    // download 42 <url> <path>: customer 42, into a file of ours.
    const std::string two = url("two.bin");
    const std::string saved = home + "/saved/two.bin";
    // The target folder is created by the test, outside the agent's data, so that clearing the
    // cache can be shown to spare the file.
    fs::create_directories(home + "/saved");
    download = run({"download", "42", two, saved});
    EXPECT_EQ(0, download.status) << download.output;
    // The console quotes its first argument, which is the customer number here and was the URL in
    // the call above.
    EXPECT_EQ("Downloading '42'... \nUsing target path '" + saved + "'\nok.\n", download.output);
    info = waitForInfo({"info", "42", two}, "Complete");
    EXPECT_NE(std::string::npos, info.find("           Path: " + saved + "\n")) << info;
    // The agent's record answers for any customer; the requests name the one asked for.
    EXPECT_EQ(0, run({"info", two}).status);
    const std::string logs = allLogs(data);
    // The closing & makes the number match whole: cid=42& does not accept 420. Calls without a
    // customer number are sent as cid=0.
    EXPECT_NE(std::string::npos, logs.find("GET /api?function=getFileAttributes&cid=42&"));
    EXPECT_NE(std::string::npos, logs.find("GET /api?function=getFileAttributes&cid=0&"));
    EXPECT_NE(std::string::npos, logs.find("GET /api?function=downloadFile&cid=42&"));

    // Only the beginning is fixed; neither the result after the dots nor the exit status is
    // checked.
    AdminRun pause = run({"pause", one});
    EXPECT_EQ(0u, pause.output.find("Pausing '" + one + "'... ")) << pause.output;

    // The status lists both files once the agent saved its state.
    std::string listed;
    waitUntil(
        [&] {
            // Repeated in each round ahead of the listing, so the wait does not depend on when the
            // agent would run these tasks by itself.
            api("function=runPeriodicTasks&cid=0", true);
            listed = run({}).output;
            return listed.find("CID#42  " + saved + "\n") != std::string::npos;
        },
        60000);
    // For two.bin the state, customer and path are checked as one block. The state of one.bin is
    // left open, because it has been sent a pause.
    EXPECT_NE(std::string::npos, listed.find(two + " [Complete]\nCID#42  " + saved + "\n\n"))
        << listed;
    EXPECT_NE(std::string::npos, listed.find(one + " [")) << listed;

    AdminRun clear = run({"clearcache"});
    EXPECT_EQ(0, clear.status) << clear.output;
    // Both downloads are counted, including the one whose file lies outside the cache.
    EXPECT_EQ(0u, clear.output.find("Clearing Cache... \nDeleting 2 files.\n")) << clear.output;
    EXPECT_NE(std::string::npos,
              clear.output.find("Done. (Note that we might have missed some recently downloaded "
                                "files.)\n"))
        << clear.output;
    // The file saved outside the cache keeps its data.
    EXPECT_EQ(300000u, DWTest::readFile(saved).size());
    // Declared outside the lambda so that the failure message and the status check below see the
    // last attempt.
    AdminRun gone;
    EXPECT_TRUE(waitUntil(
        [&] {
            // Repeated until the agent no longer knows the file; an attempt that still finds it
            // simply leads to another round.
            gone = run({"delete", one});
            return gone.output.find("error (File Not Found), aborting.\n") != std::string::npos;
        },
        30000))
        << gone.output;
    EXPECT_EQ(255, gone.status);

    AdminRun stop = run({"stop"});
    EXPECT_EQ(0, stop.status);
    EXPECT_EQ("Stopping Zorvan Skyloom Interface... ok.\n", stop.output);
    EXPECT_TRUE(waitUntil([&] { return pids().empty(); }, 30000));
    // The daemon's exit code: a requested shutdown is a normal end, for which startDaemonHelper()
    // returns true and the role returns 0.
    EXPECT_EQ(0, agent.wait(30000));

    // Confirms through the console that no client answers any more, before it is started again.
    AdminRun stopped = run({"clearcache"});
    EXPECT_EQ(255, stopped.status) << stopped.output;
    start = run({"start"});
    EXPECT_EQ(0, start.status) << start.output;
    EXPECT_EQ("Starting Zorvan Skyloom Interface... ok.\n", start.output);
    // An "ok" from start does not prove that the client answers yet, so the status is polled for
    // up to 60 seconds.
    EXPECT_TRUE(waitUntil(
        [&] { return run({}).output.find("client... installed.\n") != std::string::npos; }, 60000));
    stop = run({"stop"});
    // This agent was launched by the console and is not our child, so its end is seen in the
    // process list and not through agent.wait().
    EXPECT_TRUE(waitUntil([&] { return pids().empty(); }, 30000));
}

}  // namespace
