// skyloom-test: own-pid-namespace

#include "Entry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CLIConstants.h"
#include "DWFile.h"
#include "DWRegistry.h"
#include "DW_Win32.h"
#include "TestSupport.h"

namespace {

// Every row is asked about "--test". The match is exact in case, dashes and length, so "--test="
// and "--tes" both fail, and the search covers every position after the first, as the "x --test y"
// row shows.
TEST(AgentEntryTest, OptionsMatchWholeArgumentsOnly) {
    struct {
        std::vector<const char*> arguments;
        bool expected;
    } cases[] = {
        {{"agent", "--test"}, true},
        {{"agent", "x", "--test", "y"}, true},
        {{"agent", "--TEST"}, false},
        {{"agent", "-test"}, false},
        {{"agent", "--test="}, false},
        {{"agent", "--tes"}, false},
        {{"--test"}, false},  // the program name is no option
        {{"agent"}, false},
    };
    for (const auto& testCase : cases) {
        // Each row holds at least the program name, so back() always has an element to return.
        SCOPED_TRACE(testCase.arguments.back());
        EXPECT_EQ(testCase.expected, Cli::hasOption(static_cast<int>(testCase.arguments.size()),
                                                    testCase.arguments.data(), "--test"));
    }
}

// Which role a command line reaches, with the roles replaced by recorders.
TEST(AgentEntryTest, CommandLineChoosesTheRole) {
    // The rows leave out the program name, which the loop puts in front, while adminArguments
    // includes it because the admin role receives a whole argument list. The rows also fix the
    // precedence: --test wins over --stop, --stop over --client in either order, and --admin over
    // --client. Each --admin word is taken out wherever it stands and the rest keep their order;
    // unknown words fall through to the daemon.
    struct {
        std::vector<std::string> arguments;
        std::string role;  // "" for --test, which reaches no role
        std::vector<std::string> adminArguments;
    } cases[] = {
        {{"--test"}, "", {}},
        {{"--stop", "--test"}, "", {}},
        {{"--TEST"}, "daemon", {}},
        {{"-test"}, "daemon", {}},
        {{}, "daemon", {}},
        {{"--verbose"}, "daemon", {}},
        {{"--client"}, "client", {}},
        {{"--client", "--stop"}, "stop", {}},
        {{"--stop", "--client", "--verbose"}, "stop", {}},
        {{"--admin", "status"}, "admin", {"agent", "status"}},
        {{"files", "--admin", "list"}, "admin", {"agent", "files", "list"}},
        {{"--admin", "--verbose", "--admin"}, "admin", {"agent", "--verbose"}},
        {{"--client", "--admin"}, "admin", {"agent", "--client"}},
    };
    const std::string installFolder = DWGetDataFolder();
    for (const auto& testCase : cases) {
        std::string trace;
        for (const std::string& argument : testCase.arguments) trace += argument + " ";
        SCOPED_TRACE(trace);

        std::string called, executableSeen;
        std::vector<std::string> adminSeen;
        Cli::Roles roles;
        // The result carries the count back through runEntry: "agent status" gives 40 + 2 = 42, so
        // a lost or altered return value shows up below.
        roles.admin = [&](int count, char** arguments) {
            called = "admin";
            for (int i = 0; i < count; ++i) adminSeen.push_back(arguments[i]);
            // The shortened list must still end in a null pointer. With "--admin --verbose
            // --admin" four arguments shrink to two, so arguments[2] has to be null.
            EXPECT_EQ(nullptr, arguments[count]);
            return 40 + count;
        };
        roles.stop = [&](const std::string& executable) {
            called = "stop";
            executableSeen = executable;
            return -1;
        };
        roles.client = [&] {
            called = "client";
            return 0;
        };
        roles.daemon = [&](const std::string& folder, const std::string& executable) {
            called = "daemon";
            executableSeen = executable;
            EXPECT_EQ(installFolder, folder);
            // By the time the daemon role is entered, the working directory must already be the
            // data folder.
            EXPECT_EQ(installFolder, DWGetCurrentDirectory());
            return 5;
        };

        // The strings are all in place before their pointers are collected; growing storage
        // afterwards could move them and leave argv dangling.
        std::vector<std::string> storage{"agent"};
        storage.insert(storage.end(), testCase.arguments.begin(), testCase.arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : storage) argv.push_back(argument.data());
        // As in main, the terminator is not counted: runEntry gets storage.size(), which is one
        // less than argv.size().
        argv.push_back(nullptr);

        testing::internal::CaptureStdout();
        const int result = Cli::runEntry(static_cast<int>(storage.size()), argv.data(), roles);
        const std::string output = testing::internal::GetCapturedStdout();

        // With no recorder run, called stays empty, so for the --test rows this also proves that
        // no role was reached.
        EXPECT_EQ(testCase.role, called);
        if (testCase.role.empty()) {
            EXPECT_EQ(0, result);
            EXPECT_EQ("OK\n", output);
        } else if (testCase.role == "admin") {
            EXPECT_EQ(testCase.adminArguments, adminSeen);
            EXPECT_EQ(40 + static_cast<int>(testCase.adminArguments.size()), result);
        } else {
            EXPECT_EQ(testCase.role == "stop" ? -1 : testCase.role == "daemon" ? 5 : 0, result);
        }
        if (testCase.role == "stop" || testCase.role == "daemon") {
            // The agent records its own program file and hands that name on.
            char self[4096] = {};
            // readlink writes no terminator; the zeroed buffer and the one byte held back keep
            // self a valid string.
            ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
            EXPECT_EQ(self, executableSeen);
            std::string stored;
            // The status is compared by address: the call must return the SUCCESS object itself.
            EXPECT_EQ(
                &DWRegistry::SUCCESS,
                &DWRegistry::getRegistryKey(HKEY_CURRENT_USER, CLIConstants::S_REGISTRY_KEY,
                                            CLIConstants::S_REGISTRY_CLIENT_VALUE, stored, true));
            EXPECT_EQ(self, stored);
        }
    }
}

// Unlike the tests above, this one runs the built program, so the real roles and the process exit
// status are in play.
TEST(AgentEntryTest, ProgramSelfTest) {
    const std::string agent = SKYLOOM_AGENT_PATH;
    int status = -1;
    EXPECT_EQ("OK\n", DWTest::runAndCapture({agent, "--test"}, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ("OK\n", DWTest::runAndCapture({agent, "--test", "--client"}, &status));
    EXPECT_EQ(0, status);

    // A data folder that cannot be made: exit code -1, nothing on standard output.
    const std::string blocker = DWTest::makeTempDir("entry") + "/file";
    // A regular file where a folder is needed makes creation fail with "Not a directory", even for
    // root, whom permission bits would not stop.
    DWTest::writeFile(blocker, "not a folder");
    EXPECT_EQ("", DWTest::runAndCapture(
                      {"/usr/bin/env", "XDG_DATA_HOME=" + blocker, agent, "--test"}, &status));
    // A process exit status keeps only the low eight bits, so -1 arrives as 255.
    EXPECT_EQ(255, status);
    // Standard error says why (no log writer exists yet): both streams go to one file here.
    const std::string output = DWTest::makeTempDir("entry") + "/output";
    {
        DWTest::ChildProcess child;
        ASSERT_TRUE(
            child.start({"/usr/bin/env", "XDG_DATA_HOME=" + blocker, agent, "--test"}, output));
        // The child has to end before its output file is read, or the message could still be
        // incomplete.
        EXPECT_EQ(255, child.wait(30000));
    }
    EXPECT_EQ("Couldn't create the folder " + blocker + " for the data folder: Not a directory.\n",
              DWTest::readFile(output));
}

// A copy of the agent whose path cannot be recorded (not UTF-8) must not go on with the path
// another copy recorded before it.
TEST(AgentEntryTest, UnrecordableProgramNameEndsTheEntry) {
    // A copy under its own name, so its stopper reaches no agent of another test.
    const std::string agent = DWTest::copyProgram(SKYLOOM_AGENT_PATH, "skyloom_entry");
    int status = -1;
    // This run records the good copy's path, the value the last check expects to find untouched.
    DWTest::runAndCapture({agent, "--stop"}, &status);
    ASSERT_EQ(0, status);

    // The byte 0xE9 opens a three-byte sequence in UTF-8, but a slash follows it in the full path,
    // so the path is invalid UTF-8 while still a legal Linux file name.
    const std::string folder = DWTest::makeTempDir("entry") + "/caf\xe9";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    const std::string copy = folder + "/skyloom_entry";
    std::filesystem::copy_file(agent, copy);
    ASSERT_EQ(0, chmod(copy.c_str(), 0755));

    const std::string output = DWTest::runAndCapture({copy, "--stop", "--verbose"}, &status);
    EXPECT_EQ(255, status);
    EXPECT_NE(std::string::npos, output.find("Couldn't record the agent's program name " + copy))
        << output;
    EXPECT_EQ(std::string::npos, output.find("looking for user")) << output;  // no role was reached
    std::string stored;
    EXPECT_EQ(&DWRegistry::SUCCESS,
              &DWRegistry::getRegistryKey(HKEY_CURRENT_USER, CLIConstants::S_REGISTRY_KEY,
                                          CLIConstants::S_REGISTRY_CLIENT_VALUE, stored, true));
    // The recorded name is the one /proc/self/exe gives, with links resolved, so the expected path
    // is made canonical first.
    EXPECT_EQ(std::filesystem::canonical(agent).string(), stored);
}

}  // namespace
