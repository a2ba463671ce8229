// The daemon and the stopper: real copies of the agent under names of their own (the stopper
// finds its targets by program name, so it never reaches the agents of tests running beside
// these), and the watch and the stopper's checks driven in-process through their hooks.
// skyloom-test: own-pid-namespace
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AgentFixture.h"
#include "DWClock.h"
#include "DWProcess.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"
#include "InstanceManager.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using AgentTest::agentPath;
using AgentTest::waitUntil;

using Cli::InstanceManager;
namespace fs = std::filesystem;

std::string readLink(const std::string& path) {
    std::error_code error;
    return fs::read_symlink(path, error).string();
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// One data folder and one copy of the agent; every process of the copy is killed at the end.
class AgentCopy {
public:
    AgentCopy() {
        m_home = DWTest::makeTempDir("daemon");
        m_folder = m_home + "/Zorvan";
        fs::create_directories(m_folder);
        m_program = DWTest::copyProgram(agentPath(), "skyloom_daemon");
        // The lines the tests wait for are Info lines of the escape hatch.
        DWTest::writeFile(m_folder + "/client.ini", "LogFilterString=*,INFO+\n");
    }
    ~AgentCopy() {
        for (pid_t pid : pids()) kill(pid, SIGKILL);
    }

    bool start(DWTest::ChildProcess& child, const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {"/usr/bin/env", "XDG_DATA_HOME=" + m_home, m_program};
        argv.insert(argv.end(), options.begin(), options.end());
        return child.start(argv);
    }
    int run(const std::vector<std::string>& options) {
        DWTest::ChildProcess child;
        if (!start(child, options)) return -1;
        return child.wait(30000);
    }

    // Every live process of the copy, and those started with "--client".
    std::set<pid_t> pids(bool clientsOnly = false) const {
        std::set<pid_t> found = DWTest::processesOf(m_program);
        if (clientsOnly)
            std::erase_if(found, [](pid_t pid) {
                return cmdline(pid).find("--client") == std::string::npos;
            });
        return found;
    }
    std::set<pid_t> clients() const { return pids(true); }
    pid_t waitForClient(pid_t other, int timeoutMs = 20000) const {
        pid_t client = -1;
        waitUntil(
            [&] {
                for (pid_t pid : clients())
                    if (pid != other) client = pid;
                return client > 0;
            },
            timeoutMs);
        return client;
    }
    static std::string cmdline(pid_t pid) {
        return DWTest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    }

    // Every log file of the folder, in name order.
    std::string logs(const std::string& prefix = "") const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(m_folder + "/Logs", error))
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        std::string text;
        for (const std::string& name : names) text += DWTest::readFile(name);
        return text;
    }
    bool waitForLog(const std::string& text, int timeoutMs = 20000,
                    const std::string& prefix = "") const {
        return waitUntil([&] { return logs(prefix).find(text) != std::string::npos; }, timeoutMs);
    }

    std::string m_home, m_folder, m_program;
};

// Start, second daemon, crash and relaunch, orderly end.
TEST(DaemonProcessTest, SupervisesItsClient) {
    AgentCopy agent;
    DWTest::ChildProcess daemon;
    ASSERT_TRUE(agent.start(daemon));
    ASSERT_TRUE(agent.waitForLog("The client has been successfully launched.", 20000, "daemon"));
    const pid_t client = agent.waitForClient(-1);
    ASSERT_GT(client, 0);

    // Its first pass rotated the daemon's file already.
    bool rotated = false;
    for (const auto& entry : fs::directory_iterator(agent.m_folder + "/Logs")) {
        const std::string name = entry.path().filename().string();
        rotated |= name.rfind("daemon.debug.log.", 0) == 0 && DWEndsWith(name, ".upload");
    }
    EXPECT_TRUE(rotated);
    EXPECT_EQ(agent.m_program + std::string("\0--client\0", 10), AgentCopy::cmdline(client));
    EXPECT_EQ(agent.m_folder, readLink("/proc/" + std::to_string(client) + "/cwd"));
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(client) + "/fd"))
        EXPECT_EQ(std::string::npos, readLink(fd.path().string()).find("daemon-mutex"));

    // A second daemon leaves at once, in its own file.
    EXPECT_EQ(255, agent.run({}));
    EXPECT_NE(std::string::npos,
              agent.logs("daemon1").find("Another instance of skyloom is running; exiting"));
    EXPECT_TRUE(alive(daemon.pid()));
    EXPECT_TRUE(alive(client));

    kill(client, SIGKILL);
    EXPECT_TRUE(
        agent.waitForLog("Client crash detected, exit code: 137. 0 crashes previously "
                         "occurred in the past 30.00 minutes"));
    const pid_t second = agent.waitForClient(client);
    ASSERT_GT(second, 0);

    // Once the relaunched client is up, an orderly end of it ends the daemon.
    ASSERT_TRUE(agent.waitForLog("Starting up pid: " + std::to_string(second), 20000, "debug"));
    kill(second, SIGTERM);
    EXPECT_EQ(0, daemon.wait(30000));
    EXPECT_NE(std::string::npos, agent.logs("daemon").find(
                                     "Client has exited normally, so daemon will exit normally."));
}

// A daemon killed outright: the next one takes the mutex, ends the orphan and starts its own
// client; the stopper then ends both; with nothing running it ends none.
TEST(DaemonProcessTest, NextDaemonAndStopperEndOlderInstances) {
    AgentCopy agent;
    DWTest::ChildProcess first;
    ASSERT_TRUE(agent.start(first));
    const pid_t orphan = agent.waitForClient(-1);
    ASSERT_GT(orphan, 0);
    first.signal(SIGKILL);
    first.wait(10000);

    DWTest::ChildProcess second;
    ASSERT_TRUE(agent.start(second));
    EXPECT_TRUE(agent.waitForLog("Pid: " + std::to_string(second.pid()) +
                                 " - terminating 1 instances of skyloom."));
    EXPECT_TRUE(waitUntil([&] { return !alive(orphan); }, 15000));
    const pid_t client = agent.waitForClient(orphan);
    ASSERT_GT(client, 0);

    EXPECT_EQ(0, agent.run({"--stop"}));
    EXPECT_NE(std::string::npos,
              agent.logs("killer").find(" - terminating 2 instances of skyloom."));
    EXPECT_EQ(0, second.wait(15000));
    EXPECT_TRUE(waitUntil([&] { return !alive(client); }, 15000));

    EXPECT_EQ(0, agent.run({"--stop"}));
    EXPECT_NE(std::string::npos,
              agent.logs("killer").find(" - terminating 0 instances of skyloom."));
}

// A stop request to the daemon ends it and leaves the client running.
TEST(DaemonProcessTest, TermEndsTheDaemonOnly) {
    AgentCopy agent;
    DWTest::ChildProcess daemon;
    ASSERT_TRUE(agent.start(daemon));
    const pid_t client = agent.waitForClient(-1);
    ASSERT_GT(client, 0);
    daemon.signal(SIGTERM);
    EXPECT_EQ(0, daemon.wait(5000));
    EXPECT_TRUE(
        agent.waitForLog("WM_QUIT message received. Daemon will exit normally.", 5000, "daemon"));
    EXPECT_TRUE(alive(client));
}

// ----- in-process, through the hooks -----------------------------------------------------------

class InstanceManagerHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        DWConsumeShutdownRequest();
    }
    void TearDown() override {
        InstanceManager::resetHooks();
        DWConsumeShutdownRequest();
    }
    // A process of this user running /opt/x/<executable>.
    static DWRunningProcess own(uint32_t pid, const std::string& executable) {
        DWRunningProcess p;
        p.pid = pid;
        DWCurrentProcessOwner(p.user, p.domain);
        p.executable = executable;
        p.image = "/opt/x/" + executable;
        return p;
    }
};

// Selection is exact (own user, program file by its path with its case), never the stopper
// itself nor its parent, and a process whose pid names another program once it is pinned gets
// no signal.
TEST_F(InstanceManagerHooksTest, StopperSelectsExactlyAndChecksAgainBeforeSignalling) {
    DWTest::ChildProcess target, otherCase, otherUser;
    ASSERT_TRUE(target.start({"sleep", "30"}));
    ASSERT_TRUE(otherCase.start({"sleep", "30"}));
    ASSERT_TRUE(otherUser.start({"sleep", "30"}));
    const uint32_t self = static_cast<uint32_t>(getpid());
    DWRunningProcess stranger = own(otherUser.pid(), "skyloom_fake");
    stranger.user += "x";

    InstanceManager::Hooks hooks;
    hooks.listProcesses = [&](std::vector<DWRunningProcess>& list, std::string&) {
        DWRunningProcess elsewhere = own(otherCase.pid(), "skyloom_fake");
        elsewhere.image = "/opt/y/skyloom_fake";
        list = {own(static_cast<uint32_t>(getppid()), "skyloom_fake"),
                own(self, "skyloom_fake"),
                own(target.pid(), "skyloom_fake"),
                own(otherCase.pid(), "Skyloom_fake"),
                elsewhere,
                stranger};
        return true;
    };
    // Between the listing and the pinning the pid came to run another program.
    hooks.lookupProcess = [&](DWRunningProcess& record, uint32_t pid, std::string&) {
        record = own(pid, "sleep");
        return true;
    };
    InstanceManager::setHooks(hooks);
    EXPECT_TRUE(InstanceManager::stop("/opt/x/skyloom_fake"));

    EXPECT_EQ(1u, DWTestLog::countText("Adding process id: "));
    EXPECT_TRUE(DWTestLog::loggedText("Adding process id: " + std::to_string(target.pid()) +
                                      " to kill list"));
    EXPECT_TRUE(DWTestLog::loggedText(" - terminating 1 instances of skyloom."));
    EXPECT_FALSE(DWTestLog::loggedText("Instructing process id"));
    EXPECT_FALSE(DWTestLog::loggedText("comparing pid: " + std::to_string(self)));
    EXPECT_TRUE(DWTestLog::loggedText("looking for user '") &&
                DWTestLog::loggedText("' running '/opt/x/skyloom_fake'"));
    for (pid_t pid : {target.pid(), otherCase.pid(), otherUser.pid()}) EXPECT_TRUE(alive(pid));
}

// A process that ignores the close request is killed once the shared budget is spent (the
// clock is moved past it rather than waited for).
TEST_F(InstanceManagerHooksTest, StopperKillsWhatIgnoresTheCloseRequest) {
    // Debian's interpreter itself (a program on PATH may be a script that starts it).
    const std::string python = "/usr/bin/python3";
    if (!fs::exists(python)) GTEST_SKIP() << "no " << python;
    const std::string stubborn = DWTest::copyProgram(python, "skyloom_stubborn");
    DWTest::ChildProcess child;
    ASSERT_TRUE(child.start({stubborn, "-c",
                             "import signal, time\n"
                             "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                             "open('" +
                                 stubborn +
                                 ".ready', 'w').close()\n"
                                 "time.sleep(60)\n"},
                            stubborn + ".out"));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(stubborn + ".ready"); }, 10000))
        << DWTest::readFile(stubborn + ".out");

    DWManualClock clock;
    int reads = 0;
    InstanceManager::Hooks hooks;
    hooks.clock = [&] {
        // The first reading starts the budget; every later one finds it spent.
        return reads++ == 0 ? clock.now() : clock.now() + 10000001;
    };
    InstanceManager::setHooks(hooks);
    EXPECT_TRUE(InstanceManager::stop(stubborn));
    EXPECT_TRUE(DWTestLog::loggedText("Instructing process id " + std::to_string(child.pid()) +
                                      " to exit gracefully"));
    EXPECT_TRUE(DWTestLog::loggedText(" - process " + std::to_string(child.pid()) +
                                      " did not terminate before timeout; forcing termination"));
    EXPECT_EQ(128 + SIGKILL, child.wait(10000));
}

// The watch on virtual time, with clients that end at once with the given code.
struct WatchRun {
    int launches = 0;
    bool result = false;
};

WatchRun watch(int exitCode, int64_t usecPerPause, int stopAfterLaunches) {
    DWManualClock clock;
    WatchRun run;
    InstanceManager::Hooks hooks;
    hooks.listProcesses = [](std::vector<DWRunningProcess>& list, std::string&) {
        list.clear();
        return true;
    };
    hooks.clock = clock.clock();
    hooks.sleep = [&](int64_t usec) { clock.advance(usec * usecPerPause / 1000000); };
    hooks.launch = [&](const std::string&, const std::string&,
                       std::unique_ptr<DWProcessInfo>& process) {
        DWProcessInfo* info = nullptr;
        if (!DWCreateProcess(
                std::vector<std::string>{"/bin/sh", "-c", "exit " + std::to_string(exitCode)},
                false, false, "", &info))
            return false;
        process.reset(info);
        DWWaitForProcessToExit(*process);
        if (++run.launches == stopAfterLaunches) DWSimulateShutdownSignal();
        return true;
    };
    InstanceManager::setHooks(hooks);
    run.result = InstanceManager::startDaemonHelper("/tmp", "/opt/x/skyloom_fake");
    return run;
}

TEST_F(InstanceManagerHooksTest, TenCrashesInHalfAnHourEndTheWatch) {
    const WatchRun run = watch(1, 1000000, -1);
    EXPECT_FALSE(run.result);
    EXPECT_EQ(11, run.launches);
    EXPECT_EQ(11u, DWTestLog::countText("Client crash detected, exit code: 1. "));
    EXPECT_TRUE(
        DWTestLog::loggedText("Client crash detected, exit code: 1. 10 crashes "
                              "previously occurred in the past 30.00 minutes"));
    EXPECT_TRUE(DWTestLog::loggedText(
        "Number of crashes 10 exceeds the maximum retries 10 allowed; giving up and exiting"));
}

// Crashes four minutes apart never fill the window; 255 counts as a crash.
TEST_F(InstanceManagerHooksTest, SparseCrashesAreRelaunchedWithoutEnd) {
    const WatchRun run = watch(255, 120000000, 25);
    EXPECT_TRUE(run.result);
    EXPECT_EQ(25, run.launches);
    EXPECT_FALSE(DWTestLog::loggedText("giving up"));
    EXPECT_TRUE(
        DWTestLog::loggedText("Client crash detected, exit code: 255. 7 crashes "
                              "previously occurred in the past 30.00 minutes"));
    EXPECT_TRUE(DWTestLog::loggedText("WM_QUIT message received. Daemon will exit normally."));
}

}  // namespace
