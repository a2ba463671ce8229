// Helpers shared by every test program: a private data folder, free ports and real helper
// programs (servers, proxies) started and stopped by pid.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace DWTest {

// A file or folder of this build or of its sources, named relative to the build's root (the
// folder of CMakeCache.txt, found above this program): the build gives the tests such relative
// names, so their compile commands hold no absolute path and a compiler cache serves a build of
// the same sources in another folder.
const char* buildPath(const char* relative);

// The source tree this build was made from, read when the program runs (from the build's
// CMakeCache.txt), so that no compile command holds it.
const char* sourceRoot();
#define SKYLOOM_SOURCE_ROOT (DWTest::sourceRoot())

// How much slower than an idle machine this run may be (SKYLOOM_TEST_TIME_SCALE, at least 1;
// ./dev test sets it from the load). The bounds that only end a wait for what hangs are scaled
// by it, so that a loaded machine meets them.
double timeScale();
// The bound in milliseconds times timeScale().
int scaledMs(int milliseconds);

// The private folder made for this test program; XDG_DATA_HOME points at it.
const std::string& tempRoot();

// A fresh empty folder below tempRoot().
std::string makeTempDir(const std::string& tag = "t");

// A copy of the program (mode 0755) in a fresh folder, under a name of its own: "<name>_<pid>_<n>".
// Tests of programs that find their own instances by name run such a copy, so they never reach
// the programs of tests running beside them.
std::string copyProgram(const std::string& program, const std::string& name);

// A TCP (or UDP) port on 127.0.0.1 that was free when asked.
uint16_t freeTcpPort();
uint16_t freeUdpPort();

// True when something accepts TCP connections on 127.0.0.1:port within the time (scaled).
bool waitForTcpPort(uint16_t port, int timeoutMs = 15000);

// True when a UDP socket is bound to 127.0.0.1:port (or any address) within the time (scaled): a
// datagram sent before the peer binds is lost.
bool waitForUdpPort(uint16_t port, int timeoutMs = 15000);

// The full path of a program on PATH or in sbin; empty when there is none.
std::string resolveProgram(const std::string& name);

// True when the program is on PATH (tests of real peers skip when it is not).
bool haveProgram(const std::string& name);

// The live processes (zombies left out) running this program file: clients and daemons that a
// test's program started are no children of the test, and are found, and killed, by this.
std::set<pid_t> processesOf(const std::string& program);

// A child program, stopped (SIGTERM, then SIGKILL) when the object goes.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (looked up on PATH) with output to the given file (or /dev/null).
    bool start(const std::vector<std::string>& argv, const std::string& outputPath = "");
    void stop();
    // Waits for the child to end; returns its exit status (128+signal for a signal), -1 when it
    // still runs after the time (scaled) or never started. Once reaped, every later call returns
    // the same status, so a poll with 0 followed by a waiting call agree.
    int wait(int timeoutMs = 10000);
    pid_t pid() const { return m_pid; }
    // Signals the child; false once it was reaped (a pid of -1 would reach every process).
    bool signal(int signalNumber) const;

private:
    pid_t m_pid = -1;
    int m_exitStatus = -1;
};

// Runs a command line through argv (no shell) and returns its standard output.
std::string runAndCapture(const std::vector<std::string>& argv, int* exitStatus = nullptr);

// Reads a whole file; empty when it does not exist.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// Runs body in a child process that mode 000 keeps from reading a file: as root (whom it does not
// stop) the child becomes nobody, otherwise it stays the owner. The child works in folder, its
// working directory, as nobody may not reach the folders above. Returns body's result, -1 when
// the child could still read a mode-000 file, -2 when the child could not be run.
int runUnableToRead(const std::string& folder, const std::function<int()>& body);

}  // namespace DWTest
