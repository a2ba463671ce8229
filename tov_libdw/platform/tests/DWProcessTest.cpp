#include "DWProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DWNet.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

class DWProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll("DW_WIN32,*;DW_UNIX,*");
        dir = DWTest::makeTempDir("proc");
    }
    bool logged(const std::string& text) { return !DWTestLog::capturedWith(text).empty(); }
    std::string dir;
};

// Children of this process that have ended and not been waited for.
int zombieChildren() {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    while (struct dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == getpid() &&
            state == 'Z')
            ++count;
    }
    closedir(proc);
    return count;
}

// The state letter of a process whose parent is this process, or 0 when there is none.
char childState(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    long ppid = 0;
    if (sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != getpid())
        return 0;
    return state;
}

bool isChild(long pid) {
    return childState(pid) != 0;
}

// Children of this process that have not ended.
std::set<long> liveChildren() {
    std::set<long> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (struct dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const long pid = atol(entry->d_name);
        const char state = childState(pid);
        if (state != 0 && state != 'Z' && state != 'X') pids.insert(pid);
    }
    closedir(proc);
    return pids;
}

TEST_F(DWProcessTest, SplitCommandLine) {
    struct {
        std::string line;
        std::vector<std::string> expected;
    } cases[] = {
        {"a b\tc", {"a", "b", "c"}},
        {"\"/opt/My Folder/uninstall\" silentRun", {"/opt/My Folder/uninstall", "silentRun"}},
        {"  a\"b c\"d  ", {"ab cd"}},
        {"a\\\\\\\"b", {"a\\\"b"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"a\\b \"\"", {"a\\b", ""}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"x; rm -rf / `id` $(id)", {"x;", "rm", "-rf", "/", "`id`", "$(id)"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> arguments;
        DWSplitCommandLine(c.line, arguments);
        EXPECT_EQ(c.expected, arguments);
    }
}

TEST_F(DWProcessTest, WaitedStartsLogTheirExitCode) {
    struct {
        std::vector<std::string> arguments;
        std::string commandLine;  // used when arguments is empty
        uint32_t code;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 3"}, "", 3},
        {{"sh", "-c", "kill -TERM $$"}, "", 128 + 15},
        {{}, "/bin/sh -c \"exit 7\"", 7},
        {{"true"}, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLine + std::to_string(c.code));
        DWProcessInfo* sentinel = reinterpret_cast<DWProcessInfo*>(0x1);
        DWProcessInfo* out = sentinel;
        bool started = c.arguments.empty() ? DWCreateProcess(c.commandLine, true, false, "", &out)
                                           : DWCreateProcess(c.arguments, true, false, "", &out);
        EXPECT_TRUE(started);
        EXPECT_EQ(sentinel, out);
        EXPECT_TRUE(logged("' exited with exit code " + std::to_string(c.code) + "."));
    }
    EXPECT_TRUE(
        logged("Process executed with path '/bin/sh -c \"exit 3\"' exited with exit code 3."));
}

TEST_F(DWProcessTest, StartFailures) {
    EXPECT_FALSE(
        DWCreateProcess(std::vector<std::string>{dir + "/no-such-program"}, true, false, ""));
    EXPECT_TRUE(logged("Couldn't create process '" + dir + "/no-such-program' ["));
    EXPECT_FALSE(DWCreateProcess("", true, false, ""));
    EXPECT_TRUE(logged("Path conversion error for: ''."));
    EXPECT_FALSE(DWCreateProcess("bad\xff", true, false, ""));
    EXPECT_FALSE(DWCreateProcess("true", true, false, "bad\xff"));
    EXPECT_TRUE(logged("Working directory conversion error for: 'bad"));
    EXPECT_FALSE(DWCreateProcess("true", true, false, dir + "/missing"));
    // No shell reads the command line: its metacharacters are plain arguments.
    EXPECT_TRUE(DWCreateProcess("true ; touch " + dir + "/injected", true, false, ""));
    EXPECT_NE(0, access((dir + "/injected").c_str(), F_OK));
}

TEST_F(DWProcessTest, WorkingDirectoryAndUser) {
    ASSERT_TRUE(DWCreateProcess(
        std::vector<std::string>{"/bin/sh", "-c", "pwd > out; id -u >> out"}, true, true, dir));
    EXPECT_TRUE(logged("' into user session."));
    EXPECT_EQ(dir + "\n" + std::to_string(getuid()) + "\n", DWTest::readFile(dir + "/out"));

    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_TRUE(DWCreateProcess(std::vector<std::string>{"/bin/sh", "-c", "pwd > " + dir + "/here"},
                                true, false, ""));
    EXPECT_EQ(std::string(cwd) + "\n", DWTest::readFile(dir + "/here"));
}

// A started program gets no descriptor of ours: a child holding the listening socket would keep
// the port after the agent exits, so the next agent could not bind it.
TEST_F(DWProcessTest, ChildrenGetOnlyTheStandardStreams) {
    DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(nullptr, port);
    const int held = ::open((dir + "/held").c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
    ASSERT_GE(held, 0);
    const bool started = DWCreateProcess(
        std::vector<std::string>{"/bin/sh", "-c", "ls /proc/self/fd > fds"}, true, false, dir);
    ::close(held);
    DWNetTcpPortClose(port);
    ASSERT_TRUE(started);
    const std::string listing = DWTest::readFile(dir + "/fds");
    std::istringstream lines(listing);
    std::vector<std::string> others;
    for (std::string fd; std::getline(lines, fd);)
        if (fd != "0" && fd != "1" && fd != "2") others.push_back(fd);
    // The one left over is the directory ls reads.
    EXPECT_EQ(1u, others.size()) << listing;
}

TEST_F(DWProcessTest, RecordOfARunningProcess) {
    DWProcessInfo* info = nullptr;
    ASSERT_TRUE(DWCreateProcess(std::vector<std::string>{"sh", "-c", "read x; exit 5"}, false,
                                false, "", &info));
    ASSERT_NE(nullptr, info);
    EXPECT_GT(info->getPid(), 0);
    // Standard input is /dev/null, so the child ends by itself.
    EXPECT_TRUE(DWWaitForProcessToExit(*info));
    uint32_t code = 0;
    EXPECT_TRUE(info->getExitCode(code));
    EXPECT_EQ(5u, code);
    delete info;

    ASSERT_TRUE(DWCreateProcess(std::vector<std::string>{"sleep", "5"}, false, false, "", &info));
    EXPECT_TRUE(info->getExitCode(code));
    EXPECT_EQ(DW_STILL_ACTIVE, code);
    kill(info->getPid(), SIGKILL);
    EXPECT_TRUE(DWWaitForProcessToExit(*info));
    EXPECT_TRUE(info->getExitCode(code));
    EXPECT_EQ(128u + SIGKILL, code);
    delete info;
}

// The one added variable replaces an inherited one of the same name rather than adding a second
// entry (which programs resolve differently); a malformed entry starts nothing.
TEST_F(DWProcessTest, OneAddedEnvironmentVariable) {
    setenv("DW_TEST_VAR", "old", 1);
    ASSERT_TRUE(DWCreateProcess(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "env | grep -c '^DW_TEST_VAR=' > out; printf %s \"$DW_TEST_VAR\" "
                                 ">> out; printf %s \"$DW_TEST_VAR2\" >> out"},
        true, false, dir, nullptr, "DW_TEST_VAR=new value"));
    EXPECT_EQ("1\nnew value", DWTest::readFile(dir + "/out"));
    unsetenv("DW_TEST_VAR");
    for (const char* bad : {"=x", "NO_EQUALS", "X=bad\xff"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(
            DWCreateProcess(std::vector<std::string>{"true"}, true, false, "", nullptr, bad));
    }
    EXPECT_TRUE(logged("Environment entry conversion error for: 'true'."));
}

// The bounded wait gives up at its bound and leaves the process running; the stops only reach
// a process not yet reaped, so a reused pid is never signalled.
TEST_F(DWProcessTest, BoundedWaitAndStops) {
    DWProcessInfo* info = nullptr;
    ASSERT_TRUE(DWCreateProcess(std::vector<std::string>{"sleep", "30"}, false, false, "", &info));
    std::unique_ptr<DWProcessInfo> child(info);
    EXPECT_GE(child->endedDescriptor(), 0);
    EXPECT_FALSE(child->waitForExit(50));
    uint32_t code = 0;
    EXPECT_TRUE(child->getExitCode(code));
    EXPECT_EQ(DW_STILL_ACTIVE, code);
    EXPECT_TRUE(child->requestStop());
    EXPECT_TRUE(child->waitForExit(10000));
    EXPECT_TRUE(logged("Process executed with path 'sleep 30' exited with exit code 143."));
    EXPECT_FALSE(child->requestStop());
    EXPECT_FALSE(child->forceStop());
    EXPECT_TRUE(child->waitForExit(0));
}

// Fresh abstract names per channel, and none left behind: once closed, the name refuses.
TEST_F(DWProcessTest, ChildChannelNames) {
    DWChildChannel first, second;
    ASSERT_TRUE(first.listen());
    ASSERT_TRUE(second.listen());
    EXPECT_EQ(0u, first.address().rfind("@zorvan-ui-", 0));
    EXPECT_EQ(11u + 32u, first.address().size());
    EXPECT_NE(first.address(), second.address());
    const auto connects = [](const std::string& address) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        memcpy(un.sun_path + 1, address.data() + 1, address.size() - 1);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&un),
                                offsetof(sockaddr_un, sun_path) + address.size()) == 0;
        close(fd);
        return ok;
    };
    EXPECT_TRUE(connects(first.address()));
    const std::string name = first.address();
    first.close();
    EXPECT_FALSE(connects(name));
}

// Started and forgotten children (no record, or a record deleted early) must not stay zombies.
// The children wait for a file (30 s at most), so that they are all seen alive first; once they
// have ended, their /proc entries must go away (a zombie keeps its entry until it is waited for).
TEST_F(DWProcessTest, ForgottenChildrenAreReaped) {
    const std::set<long> before = liveChildren();
    const std::vector<std::string> waiter = {
        "/bin/sh", "-c",
        "i=0; while [ ! -e '" + dir + "/go' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done"};
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(DWCreateProcess(waiter, false, false, ""));
    for (int i = 0; i < 5; ++i) {
        DWProcessInfo* info = nullptr;
        ASSERT_TRUE(DWCreateProcess(waiter, false, false, "", &info));
        delete info;
    }
    std::set<long> started;
    for (long pid : liveChildren())
        if (!before.count(pid)) started.insert(pid);
    DWTest::writeFile(dir + "/go", "");
    EXPECT_EQ(25u, started.size());
    // Every started child ends and is reaped: its entry is gone (or, after reuse of the number,
    // no longer a child of this process). 10 s at most.
    std::set<long> left = started;
    for (int attempt = 0; attempt < 200 && !left.empty(); ++attempt) {
        for (auto it = left.begin(); it != left.end();)
            it = isChild(*it) ? std::next(it) : left.erase(it);
        if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(left.empty()) << left.size() << " started children were not reaped";
    int zombies = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        zombies = zombieChildren();
        if (zombies == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(0, zombies);
    if (DWTest::haveProgram("ps")) {
        std::string out =
            DWTest::runAndCapture({"ps", "--ppid", std::to_string(getpid()), "-o", "stat="});
        EXPECT_EQ(std::string::npos, out.find('Z')) << out;
    }
}

// The sequence starts once its caller has ended: first and then run after the caller's last act,
// never beside it. The caller is a child of the test that ends when told to.
TEST_F(DWProcessTest, SequenceStartsOnceTheCallerEnded) {
    const std::string order = dir + "/order";
    const std::vector<std::string> first = {"/bin/sh", "-c", "echo first >> '" + order + "'"};
    const std::vector<std::string> then = {"/bin/sh", "-c", "echo then >> '" + order + "'"};
    int go[2];
    ASSERT_EQ(0, pipe(go));
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        close(go[1]);
        const bool started = DWCreateProcessThen(first, then);
        char byte;
        while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        const int fd = ::open(order.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0 || write(fd, "caller\n", 7) != 7) _exit(2);
        _exit(started ? 0 : 1);
    }
    close(go[0]);
    // A sequence that did not wait would have run by then; one that waits cannot fail this.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(std::filesystem::exists(order));
    close(go[1]);
    int status = -1;
    while (waitpid(caller, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(60000));
    while (DWTest::readFile(order) != "caller\nfirst\nthen\n" &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ("caller\nfirst\nthen\n", DWTest::readFile(order));
}

TEST_F(DWProcessTest, AccountsAndFileOwners) {
    std::string user = "x", domain = "x";
    DWCurrentProcessOwner(user, domain);
    struct passwd* me = getpwuid(getuid());
    ASSERT_NE(nullptr, me);
    EXPECT_EQ(me->pw_name, user);
    EXPECT_EQ("", domain);
    EXPECT_EQ(static_cast<DWToken>(getuid()), _DWGetAccessToken(static_cast<uint32_t>(getpid())));
    EXPECT_EQ(static_cast<DWToken>(getuid()), DWGetCurrentUserAccessToken());
    // A session led from outside our PID namespace reads as 0, as in some containers.
    pid_t session = getsid(0);
    EXPECT_EQ(session > 0 ? static_cast<uint32_t>(session) : 0u, _DWGetCurrentSessionId());

    EXPECT_EQ(DW_NO_TOKEN, _DWGetAccessToken(0x7ffffff0));
    EXPECT_TRUE(logged("Error opening token"));
    struct {
        DWToken token;
        std::string text;
    } failures[] = {{DW_NO_TOKEN, "didn't find token user"}, {3999999999, "didn't find SID"}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.text);
        EXPECT_FALSE(DWGetTokenUsernameAndDomain(f.token, user, domain));
        EXPECT_EQ(f.text, user);
        EXPECT_EQ("", domain);
    }

    DWTest::writeFile(dir + "/f", "x");
    DWFileSecurity security;
    ASSERT_TRUE(_DWGetFileSd(dir + "/f", security));
    EXPECT_EQ(geteuid(), security.owner);
    EXPECT_FALSE(_DWGetFileSd(dir + "/missing", security));
    EXPECT_TRUE(logged("Error getting file security descriptor: ["));
}

// A helper on pipes: what it is given arrives whole (more than a pipe holds), its output comes
// back, the limits are in force by the time it reads its input, and a helper that runs too
// long, writes too much or never reads is ended without harm to this process.
TEST_F(DWProcessTest, HelperOnPipes) {
    const std::string sh = DWTest::resolveProgram("sh");
    const std::string big(1 << 20, 'x');
    DWHelperRun run;
    run.maxOutputBytes = 2 << 20;
    DWHelperResult result = DWRunHelperProcess({DWTest::resolveProgram("cat")}, big, run);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(0u, result.exitCode);
    EXPECT_EQ(big, result.output);

    run.maxAddressSpaceBytes = 512ull << 20;
    run.maxCpuSeconds = 7;
    result =
        DWRunHelperProcess({sh, "-c", "read line; echo $line; ulimit -v; ulimit -t"}, "go\n", run);
    EXPECT_EQ("go\n524288\n7\n", result.output);

    struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        bool timedOut;
        bool tooLarge;
        uint32_t exitCode;
        int64_t deadlineMs;
    } cases[] = {
        {"endless", {sh, "-c", "while :; do :; done"}, "", true, false, 128 + 9, 300},
        // Not about the deadline: a loaded machine may take long to start them.
        {"chatty", {DWTest::resolveProgram("yes")}, "", false, true, 128 + 9, 60000},
        {"never reads", {sh, "-c", "exit 3"}, big, false, false, 3, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWHelperRun limited;
        limited.deadlineMs = c.deadlineMs;
        result = DWRunHelperProcess(c.arguments, c.input, limited);
        EXPECT_TRUE(result.started);
        EXPECT_EQ(c.timedOut, result.timedOut);
        EXPECT_EQ(c.tooLarge, result.outputTooLarge);
        EXPECT_EQ(c.exitCode, result.exitCode);
    }
    EXPECT_FALSE(DWRunHelperProcess({dir + "/missing"}, "", run).started);
    EXPECT_TRUE(logged("Couldn't create process '" + dir + "/missing'"));
    EXPECT_EQ(0, zombieChildren());
}

}  // namespace
