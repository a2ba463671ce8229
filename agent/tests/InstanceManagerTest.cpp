// skyloom-test: own-pid-namespace
#include "InstanceManager.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "AgentFixture.h"
#include "DW.h"
#include "DWFile.h"
#include "TestSupport.h"
#include "zv_common.h"

namespace {

// A daemon that found its mutex taken writes its own file; a second start-up in the same process
// is refused because a file writer exists already.
TEST(InstanceManagerTest, SecondDaemonHasItsOwnFileAndRegistrationIsOnce) {
    const std::string folder = DWTest::makeTempDir("instance");
    ASSERT_EQ(0, chdir(folder.c_str()));
    const int initCount = DWInitCount();
    ASSERT_TRUE(Cli::InstanceManager::init("daemon", true));
    ASSERT_TRUE(DWLog::getFileWriter());
    EXPECT_EQ("Logs/daemon1.debug.log", DWLog::getFileWriter()->getPath());
    EXPECT_TRUE(DWFileExists("Logs/daemon1.debug.log"));
    EXPECT_FALSE(Cli::InstanceManager::init("killer", false));
    EXPECT_EQ("Logs/daemon1.debug.log", DWLog::getFileWriter()->getPath());
    DWShutdown();  // the refused start-up's own DWInit

    Cli::InstanceManager::destroy();
    EXPECT_FALSE(DWLog::getFileWriter());
    EXPECT_EQ(initCount, DWInitCount());
    size_t rotated = 0;
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator("Logs")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("daemon1.debug.log.", 0) == 0 && name.size() > 7 &&
            name.compare(name.size() - 7, 7, ".upload") == 0) {
            ++rotated;
            text = DWTest::readFile(entry.path().string());
        }
    }
    EXPECT_EQ(1u, rotated);
    EXPECT_NE(std::string::npos, text.find("V(7c667e9_1.8.9.2):"));
    EXPECT_NE(std::string::npos, text.find("Starting up pid: "));
    EXPECT_NE(std::string::npos, text.find("Stopping pid: "));
    EXPECT_EQ(std::string::npos, text.find("Built-in BinId"));
}

// Three agents of this user: two installs of one program name in two data folders and one
// under another name. The first one's stop ends its daemon and client alone, and the process
// check of each install answers for that install.
TEST(InstanceStopTest, StopsAndDetectsOnlyItsOwnInstall) {
    AgentTest::Install first("first", "skyloom_agent", 9421);
    AgentTest::Install second("second", "skyloom_agent", 9431);
    AgentTest::Install other("other", "skyloom_other", 9441);
    for (AgentTest::Install* install : {&first, &second, &other})
        ASSERT_TRUE(install->start()) << DWTest::readFile(install->home + "/daemon.out");
    // Each daemon stopped the earlier instances of its own install only.
    EXPECT_EQ(2u, first.pids().size());

    int status = -1;
    first.run({"--stop"}, status);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(AgentTest::waitUntil([&] { return first.pids().empty(); }, 30000));
    EXPECT_EQ(0, first.daemon.wait(30000));
    EXPECT_EQ(2u, second.pids().size());
    EXPECT_EQ(2u, other.pids().size());
    const std::string log = AgentTest::allLogs(first.data);
    EXPECT_NE(std::string::npos, log.find("running '" + first.program + "'")) << log;
    EXPECT_NE(std::string::npos, log.find("terminating 2 instances of skyloom.")) << log;

    // The check reads the install's registry in its data folder.
    const char* const saved = getenv("XDG_DATA_HOME");
    const std::string restore = saved ? saved : "";
    std::string message;
    ASSERT_EQ(0, setenv("XDG_DATA_HOME", first.home.c_str(), 1));
    EXPECT_FALSE(DWIsClientProcessRunning(message));
    EXPECT_EQ(0u, message.find("process not running for user: ")) << message;
    ASSERT_EQ(0, setenv("XDG_DATA_HOME", second.home.c_str(), 1));
    EXPECT_TRUE(DWIsClientProcessRunning(message)) << message;
    setenv("XDG_DATA_HOME", restore.c_str(), 1);

    // A program file replaced under a running install (as an upgrade does) is still that
    // install's: its new program stops the instances of the old.
    const std::string replacement = second.program + ".new";
    std::filesystem::copy_file(second.program, replacement);
    std::filesystem::rename(replacement, second.program);
    second.run({"--stop"}, status);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(AgentTest::waitUntil([&] { return second.pids().empty(); }, 30000))
        << AgentTest::allLogs(second.data);
    EXPECT_EQ(2u, other.pids().size());
}

}  // namespace
