// The custom actions in a data folder of the test's own, against nothing, a stand-in agent
// (python3 on 127.0.0.1:9421, under a name of its own so that it counts as the agent's process)
// and stand-in programs for the log uploader and the agent.
// skyloom-test: own-pid-namespace
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "CLIConstants.h"
#include "DWRegistry.h"
#include "FakeAgentPeer.h"
#include "TestLog.h"
#include "TestSupport.h"
#include "Tillwright.h"

namespace {

namespace fs = std::filesystem;

// Starts the entries of the install log. Text appended from other files does not carry it, as
// FailedPingTest shows.
const char* const S_PREFIX = "Vwin_installer_7c667e9_1.8.9.2:";

size_t count(const std::string& text, const std::string& needle) {
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
    return found;
}

class TillwrightTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        home = DWTest::makeTempDir("tw");
        folder = home + "/Zorvan";
        fs::create_directories(folder);
        // Has to precede the first action of a test, because the actions find the install folder
        // through this variable.
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        // Three steps keep a whole ping run at nine messages: three opening records and two for
        // each step.
        options.pingSteps = 3;
        // Counts the pauses instead of sleeping, so that thirty rounds of waiting take no time and
        // can still be checked.
        options.pause = [this](int64_t) { ++pauses; };
    }
    void TearDown() override {
        // The environment belongs to the whole process, so the old value is put back for whatever
        // runs next.
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
        agent.stop();
        second.stop();
    }
    // A program of the install folder that appends its arguments to <name>.runs.
    void standIn(const std::string& name, const std::string& path = "") {
        // Without a path the program goes into the install folder. The record of its runs goes
        // there in either case.
        const std::string program = path.empty() ? folder + "/" + name : path;
        DWTest::writeFile(program,
                          "#!/bin/sh\necho \"run $*\" >> '" + folder + "/" + name + ".runs'\n");
        chmod(program.c_str(), 0755);
    }
    // Gives an empty string for a program that never ran, which NostartSkipsTheStartAndThePing
    // relies on.
    std::string runs(const std::string& name) {
        return DWTest::readFile(folder + "/" + name + ".runs");
    }
    void setClient(const std::string& program) {
        ASSERT_TRUE(DWRegistry::setRegistryKey(HKEY_CURRENT_USER, CLIConstants::S_REGISTRY_KEY,
                                               CLIConstants::S_REGISTRY_CLIENT_VALUE, program));
    }
    // The stand-in agent answering ping, run by a copy of python3 (named in the registry), and a
    // second process of that copy: the daemon and the client.
    void startAgent(const std::string& pingAnswer = R"({"body": "pong"})") {
        const std::string python = "/usr/bin/python3";
        // A skip or failed assertion in here leaves just this helper, so callers must test
        // IsSkipped() and HasFatalFailure() themselves and return.
        if (!fs::exists(python)) GTEST_SKIP() << "no " << python;
        const std::string copy = DWTest::copyProgram(python, "skyloom_tw");
        ASSERT_TRUE(agent.start(home,
                                std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/fake_agent.py",
                                R"({"ping": [)" + pingAnswer + "]}", 9421, copy))
            << agent.output();
        // Sleeps far longer than a test takes; TearDown ends it.
        ASSERT_TRUE(second.start({copy, "-c", "import time; time.sleep(600)"}));
        setClient(copy);
    }
    std::string log() { return DWTest::readFile(folder + "/installer.txt"); }

    // Member initialisers run before SetUp, so this holds the value from before the test changed
    // it.
    const std::string saved = std::getenv("XDG_DATA_HOME");
    std::string home, folder;
    Tillwright::Options options;
    int pauses = 0;
    RecordingInstallerSession session;
    DWTest::FakeAgentPeer agent;
    DWTest::ChildProcess second;
};

TEST_F(TillwrightTest, NewInstallationWithoutAnAgent) {
    DWTest::writeFile(folder + "/user.dat", "settings");
    {
        Tillwright actions(session, options);
        EXPECT_EQ(0, actions.preInstallCheck());
    }
    EXPECT_EQ("first time install", DWTest::readFile(folder + "/newinstall.txt"));
    EXPECT_EQ("settings", DWTest::readFile(folder + "/user.dat"));
    // The backup is a copy: the original stays in place beside the .bak file.
    EXPECT_EQ("settings", DWTest::readFile(folder + "/user.dat.bak"));
    // The first check finds nobody listening, so there is one pause and no second check.
    EXPECT_EQ(1, pauses);
    const std::string text = log();
    for (const char* line : {"Performing pre-installation checks on ",
                             "Don't see client registry entry, assuming new installation",
                             "Any client listening check #1 returned: 0", "Backing up existing '"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    EXPECT_EQ(std::string::npos, text.find("check #2"));
    // Position 0, not merely present: the log has to begin with the prefix.
    EXPECT_EQ(0u, text.find(S_PREFIX)) << text;
    // Shows that all lines carry the prefix and the last one is ended. Three lines have three
    // newlines, two of them followed by a prefix, and 2 + 1 = 3.
    EXPECT_EQ(count(text, "\n"), count(text, std::string("\n") + S_PREFIX) + 1);
    EXPECT_TRUE(session.messages().empty());
}

TEST_F(TillwrightTest, InstallLogRotation) {
    // Exactly 1 MiB rotates and one byte less does not, so the limit itself is included.
    for (size_t size : {1048576u, 1048575u}) {
        SCOPED_TRACE(size);
        // Otherwise the file rotated in the first round would still be there when the second
        // expects none.
        fs::remove(folder + "/installer.txt.old");
        // This byte does not occur in log text, so finding it later means the old content is still
        // in the current log.
        DWTest::writeFile(folder + "/installer.txt", std::string(size, '\x01'));
        // A new object for each round, since rotation happens just in the first action of an
        // object.
        Tillwright actions(session, options);
        EXPECT_EQ(0, actions.preInstallCheck());
        const bool rotated = size == 1048576u;
        EXPECT_EQ(rotated, fs::exists(folder + "/installer.txt.old"));
        if (rotated) {
            EXPECT_EQ(size, fs::file_size(folder + "/installer.txt.old"));
        }
        EXPECT_EQ(rotated, log().find('\x01') == std::string::npos);
    }
}

TEST_F(TillwrightTest, AnAgentThatIgnoresTheStopFailsTheCheck) {
    startAgent();
    if (IsSkipped() || HasFatalFailure()) return;
    // A marker left by an earlier attempt; the check must remove it once the registry shows an
    // existing client.
    DWTest::writeFile(folder + "/newinstall.txt", "first time install");
    standIn("logferry");
    Tillwright actions(session, options);
    EXPECT_EQ(1603, actions.preInstallCheck());
    const std::string text = log();
    EXPECT_EQ(30u, count(text, "Looks like our client running"));
    EXPECT_NE(std::string::npos, text.find("Any client listening check #30 returned: 1"));
    EXPECT_NE(std::string::npos, text.find("Failure stopping our client"));
    EXPECT_NE(std::string::npos, text.find("Found client registry entry, NOT a new installation"));
    EXPECT_FALSE(fs::exists(folder + "/newinstall.txt"));
    // 30 pauses between the pings, one before the uploader's executable is deleted.
    EXPECT_EQ(31, pauses);
    // One run without arguments. The space before the newline comes from the script's "run $*"
    // with nothing to expand.
    EXPECT_EQ("run \n", runs("logferry"));
    EXPECT_FALSE(fs::exists(folder + "/logferry"));
    ASSERT_EQ(1u, session.messages().size());
    EXPECT_EQ(INSTALLMESSAGE_USER, session.messages()[0].kind);
    EXPECT_EQ("Failed to install client: Platform-specific Failure.\r\nAborting installation.",
              session.messages()[0].fields[0]);
    // The stop reached the agent's program 30 times: python3 refuses "--stop" and goes on.
    EXPECT_EQ(30u, count(DWTestLog::capturedText(), " --stop' exited with exit code"));
}

TEST_F(TillwrightTest, NostartSkipsTheStartAndThePing) {
    // The file is empty because its presence alone counts.
    DWTest::writeFile(folder + "/nostart.txt", "");
    DWTest::writeFile(folder + "/guid.ini", "0123456789abcdef0123456789abcdef\n");
    standIn("agent");
    setClient("agent");
    standIn("logferry");
    Tillwright actions(session, options);
    EXPECT_EQ(0, actions.preInstallCheck());
    // Plays the package overwriting a user's file between the two actions. startClient must bring
    // back the copy saved by preInstallCheck and remove the .bak, even though it starts nothing.
    DWTest::writeFile(folder + "/guid.ini", "changed by the package");
    EXPECT_EQ(0, actions.startClient());
    EXPECT_EQ("0123456789abcdef0123456789abcdef\n", DWTest::readFile(folder + "/guid.ini"));
    EXPECT_FALSE(fs::exists(folder + "/guid.ini.bak"));
    EXPECT_EQ(0, actions.postInstallSteps());
    EXPECT_EQ("", runs("agent"));
    EXPECT_TRUE(session.messages().empty());
    const std::string text = log();
    EXPECT_NE(std::string::npos, text.find("', client will not be started"));
    EXPECT_EQ(std::string::npos, text.find("Waiting for a response from client"));
    EXPECT_NE(std::string::npos, text.find("Successfully installed the client"));
    // One upload over the three actions together.
    EXPECT_EQ("run \n", runs("logferry"));
}

TEST_F(TillwrightTest, FailedPingTest) {
    // No process of that name runs, whatever agents other tests run.
    setClient("skyloom_none_" + std::to_string(getpid()));
    fs::create_directories(folder + "/Logs");
    DWTest::writeFile(folder + "/Logs/debug.log", "agent line one\n");
    // Lies beside the log to show that the *.log pattern leaves other files out.
    DWTest::writeFile(folder + "/Logs/note.txt", "not a log\n");
    struct Case {
        bool nofail, forcefail;
        int result;
    } cases[] = {{false, false, 1603}, {true, false, 0}, {true, true, 1603}};
    // nofail.txt turns the failure into 0, but forcefail.txt wins when both are present.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nofail << c.forcefail);
        // Clears the previous round's log and markers; old log lines could otherwise satisfy the
        // searches below.
        fs::remove(folder + "/installer.txt");
        fs::remove(folder + "/nofail.txt");
        fs::remove(folder + "/forcefail.txt");
        if (c.forcefail) DWTest::writeFile(folder + "/forcefail.txt", "");
        if (c.nofail) DWTest::writeFile(folder + "/nofail.txt", "");
        // A session for each round keeps its count to one run: three opening records, 3 x 2 for
        // the failed steps and the error message make ten.
        RecordingInstallerSession failing;
        Tillwright actions(failing, options);
        EXPECT_EQ(c.result, actions.postInstallSteps());
        const std::string text = log();
        for (const std::string& line : std::vector<std::string>{
                 "Waited enough for client; no response, exiting. Error returned: 'Couldn't "
                 "connect "
                 "to client on port 9421, connection refused.'",
                 "executing: 'append " + folder + "/Logs/*.log'\n",
                 "Contents of Logs/*.log follow\n", "Client Port Info:\n", "tasklist:\n"})
            EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
        // The file's text follows a rule of 128 dashes without a prefix, and the next entry starts
        // on a line of its own.
        EXPECT_NE(std::string::npos,
                  text.find(std::string(128, '-') + "\nagent line one\n" + S_PREFIX))
            << text;
        EXPECT_EQ(std::string::npos, text.find("not a log"));
        // The process list puts the pid first on the line; this test's own process is sure to be
        // in it.
        EXPECT_NE(std::string::npos, text.find("\n" + std::to_string(getpid()) + "    "));
        EXPECT_EQ(c.result == 0,
                  text.find("Successfully installed the client") != std::string::npos);
        EXPECT_EQ(c.forcefail, text.find("' - forcing install failure") != std::string::npos);
        // Three pings, then the error message of an agent that does not run.
        ASSERT_EQ(3u + 6 + 1, failing.messages().size());
        // The user is told of the error in all three cases, so nofail.txt changes the result and
        // not the message.
        EXPECT_EQ("Failed to install client: Error Starting Client.\r\nAborting installation.",
                  failing.messages().back().fields[0]);
    }
}

TEST_F(TillwrightTest, TheFirstActionSetsUpForAllOthers) {
    Tillwright actions(session, options);
    // No set-up, no log.
    EXPECT_EQ(0, actions.initializePingProgress());
    ASSERT_EQ(1u, session.messages().size());
    EXPECT_EQ(INSTALLMESSAGE_PROGRESS, session.messages()[0].kind);
    // The 299 does not follow options.pingSteps, which is 3 here.
    EXPECT_EQ((std::vector<std::string>{"", "3", "299"}), session.messages()[0].fields);
    EXPECT_FALSE(fs::exists(folder + "/installer.txt"));
    // Refusing the very first message yields 1602, the result for a cancelled installation.
    RecordingInstallerSession cancelling(1);
    EXPECT_EQ(1602, Tillwright(cancelling, options).initializePingProgress());

    // Only preInstallCheck rotates, and only as the first action.
    DWTest::writeFile(folder + "/installer.txt", std::string(1048576, 'x'));
    standIn("agent");
    setClient("agent");
    // This is the action that does the set-up, as initializePingProgress did none. The full-sized
    // log therefore stays unrotated, and the later preInstallCheck comes too late to rotate it.
    EXPECT_EQ(0, actions.startClient());
    // Written after the set-up on purpose: the object has already looked for its markers.
    DWTest::writeFile(folder + "/forcefail.txt", "");
    DWTest::writeFile(folder + "/nostart.txt", "");
    EXPECT_EQ(0, actions.preInstallCheck());
    EXPECT_FALSE(fs::exists(folder + "/installer.txt.old"));
    EXPECT_EQ(std::string::npos, log().find("client will not be started"));
    // Markers found after the set-up change nothing: the ping runs, the installation succeeds.
    startAgent();
    if (IsSkipped() || HasFatalFailure()) return;
    // Assigned in place, because actions goes on reporting to this same object; the earlier
    // messages are dropped.
    session = RecordingInstallerSession();
    EXPECT_EQ(0, actions.postInstallSteps());
    // Reset, action start and progress information, then two messages for each of three steps. The
    // first ping succeeds, and the remaining two pairs fill up the bar.
    EXPECT_EQ(1u + 2 + 2 * 3, session.messages().size());
    EXPECT_NE(std::string::npos, log().find("Successfully installed the client"));
}

TEST_F(TillwrightTest, RollbackOfANewInstallationKeepsTheLogs) {
    {
        Tillwright actions(session, options);
        // Leaves newinstall.txt behind. The rollback below runs in a second object, so what it
        // knows of this step has to come from outside the first.
        EXPECT_EQ(0, actions.preInstallCheck());
    }
    // The first three names survive a rollback and the others do not. sub/guid.ini shows that a
    // kept name counts at the top level of the folder alone. Each file holds its own name as
    // content.
    for (const char* name : {"guid.ini", "custom-version.txt", "client.ini.debug", "user.dat",
                             "client.ini", "Logs/debug.log", "sub/guid.ini"}) {
        fs::create_directories(fs::path(folder + "/" + name).parent_path());
        DWTest::writeFile(folder + "/" + name, name);
    }
    setClient("agent");
    standIn("agent");
    Tillwright actions(session, options);
    EXPECT_EQ(0, actions.rollback());
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        left.insert(entry.path().filename().string());
    EXPECT_EQ((std::set<std::string>{"installer.txt", "guid.ini", "custom-version.txt",
                                     "client.ini.debug"}),
              left);
    EXPECT_NE(std::string::npos, log().find("Rolling back new install"));
    // A kept file must also keep its content, not just its name.
    EXPECT_EQ("client.ini.debug", DWTest::readFile(folder + "/client.ini.debug"));
}

}  // namespace
