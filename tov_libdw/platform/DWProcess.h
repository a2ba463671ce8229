// Starting programs and the questions about users: who owns a process, which user is logged on,
// who owns a file. Programs are started from an argument vector (never through a shell); a
// command line is split into one with the quoting rules of the command lines the system builds
// ("\"folder/program\" silentRun"). Children nobody waits for are reaped, so none is left as a
// zombie. Everything logs on DW_WIN32.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The exit code read while the process still runs.
const uint32_t DW_STILL_ACTIVE = 259;

class DWProcessInfo {
public:
    DWProcessInfo(const std::string& commandLine, pid_t pid);
    // A process not yet waited for is handed to the reaper; the process itself goes on.
    ~DWProcessInfo();
    DWProcessInfo(const DWProcessInfo&) = delete;
    DWProcessInfo& operator=(const DWProcessInfo&) = delete;

    const std::string& getCommandLine() const { return m_commandLine; }
    pid_t getPid() const { return m_pid; }
    // DW_STILL_ACTIVE while it runs, else its exit code (128 + signal after a signal). False
    // when it cannot be read.
    bool getExitCode(uint32_t& exitCode);

    // Waits at most timeoutMs (< 0: without bound) for the end, woken by the process's pidfd,
    // then reaps it and logs as DWWaitForProcessToExit does. With stopOnShutdownRequest a
    // shutdown request seen during the wait (not consumed) sends SIGTERM, unless requestStop
    // already did. False when it still runs at the bound or cannot be waited for.
    bool waitForExit(int64_t timeoutMs, bool stopOnShutdownRequest = false);
    // SIGTERM and SIGKILL, sent only while the process is not yet reaped, so the pid is still
    // this child's and never a stranger that reused it.
    bool requestStop();
    bool forceStop();
    // Readable once the process has ended (-1 when no pidfd could be opened). Owned here.
    int endedDescriptor();

private:
    friend bool DWWaitForProcessToExit(DWProcessInfo& info);
    bool _signal(int signalNumber);
    bool _reap(bool block);
    std::string m_commandLine;
    pid_t m_pid;
    bool m_ended = false;
    uint32_t m_exitCode = 0;
    int m_pidfd = -1;
    bool m_stopSent = false;
};

// Splits a command line into arguments: blanks separate them outside double quotes, 2n
// backslashes before a quote give n backslashes and the quote toggles quoting, 2n+1 give n
// and a literal quote, "" inside quotes is a literal quote, other backslashes are literal.
void DWSplitCommandLine(const std::string& commandLine, std::vector<std::string>& arguments);

// Starts the program (argv[0], looked up on PATH when it holds no "/") detached: its own session,
// standard streams on /dev/null, default signal dispositions, the caller's environment and user.
// asLoggedOnUser starts it as this process's user too (the agent runs as its user and never
// raises a child's privileges). An empty working directory keeps the caller's. With wait the
// call waits for the end and logs the exit code, and out is left alone; without wait and with
// out, *out receives a new record the caller deletes. True when the process was started.
bool DWCreateProcess(const std::string& commandLine, bool wait, bool asLoggedOnUser,
                     const std::string& workingDirectory, DWProcessInfo** out = nullptr);
// environmentEntry ("NAME=value", empty for none) is set in the child's environment, replacing
// an inherited value of that name.
bool DWCreateProcess(const std::vector<std::string>& arguments, bool wait, bool asLoggedOnUser,
                     const std::string& workingDirectory, DWProcessInfo** out = nullptr,
                     const std::string& environmentEntry = "");

// Runs first and then then, each by its argument vector (absolute program paths, no shell), in
// a detached child of its own session (streams on /dev/null, no inherited descriptors, default
// signals, the caller's environment): once the calling process has ended (or replaced itself by
// an exec), the child starts first, waits for its end whatever its exit code, then becomes then.
// So first never runs beside the caller, and then finds what the caller held (its locks, its
// ports) released. True when the child was started.
bool DWCreateProcessThen(const std::vector<std::string>& first,
                         const std::vector<std::string>& then);

// Waits without limit and logs how the process ended; false when there is no process to wait for.
bool DWWaitForProcessToExit(DWProcessInfo& info);

// A helper program that works on text handed to it: started from an argument vector as above
// (own session, no inherited descriptors), its standard input and output on pipes, standard
// error on /dev/null, and run under resource limits (0: the inherited one).
struct DWHelperRun {
    uint64_t maxAddressSpaceBytes = 0;  // RLIMIT_AS
    uint64_t maxCpuSeconds = 0;         // RLIMIT_CPU
    int64_t deadlineMs = 5000;          // killed (SIGKILL) when it has not ended by then
    size_t maxOutputBytes = 65536;      // more output kills it too
};

struct DWHelperResult {
    bool started = false;
    bool timedOut = false;        // killed at the deadline
    bool outputTooLarge = false;  // killed for writing more than allowed
    uint32_t exitCode = 0;        // 128 + signal after a signal (RLIMIT_CPU: SIGXCPU or SIGKILL)
    std::string output;
};

// Runs the helper to its end: writes input to its standard input (then closes it) while
// collecting its standard output. The limits are in place before the first byte of input is
// written, so a helper that reads its work from standard input does all of it under them. Blocks
// the calling thread until the helper ended or was killed and reaped. Never raises SIGPIPE.
DWHelperResult DWRunHelperProcess(const std::vector<std::string>& arguments,
                                  const std::string& input, const DWHelperRun& run);

// One exchange with a program started to take part in it. A SOCK_SEQPACKET socket (messages
// keep their boundaries) listens in the abstract namespace under a fresh random name, so nothing
// lies on disk and the name is gone with the descriptor. Only a peer whose SO_PEERCRED uid is
// this process's effective uid is accepted; any other is closed with a warning and the wait goes
// on. Every wait also ends when the child ends (its pidfd) or a shutdown is requested (peeked,
// left for the main loop); what had already arrived by then is still taken. Never raises
// SIGPIPE. One thread uses it. Logs on DW_WIN32.
class DWChildChannel {
public:
    enum WaitResult { READY, CHILD_ENDED, TIMED_OUT, SHUTDOWN, FAILED };

    DWChildChannel() = default;
    ~DWChildChannel();
    DWChildChannel(const DWChildChannel&) = delete;
    DWChildChannel& operator=(const DWChildChannel&) = delete;

    // socket, bind and listen; false (the failed step logged) when one failed.
    bool listen();
    // The name to hand to the child: "@" standing for the abstract namespace's leading NUL,
    // then the name.
    const std::string& address() const { return m_address; }
    // Waits for an accepted connection of this user. timeoutMs < 0 waits without bound. A child
    // that connected and then ended still counts as connected.
    WaitResult accept(DWProcessInfo& child, int64_t timeoutMs);
    // One message of the request's length (an empty one is a zero-length message); false when
    // it could not be sent (logged).
    bool send(const std::string& message);
    // One message of at most maxBytes; a longer one is cut there (the socket drops the rest).
    // READY with an empty message when the peer closed without sending.
    WaitResult receive(DWProcessInfo& child, size_t maxBytes, std::string& message);
    // Closes the connection and the listening socket (the name is then free).
    void close();

private:
    WaitResult _wait(int fd, DWProcessInfo& child, int64_t timeoutMs);
    int m_listener = -1;
    int m_connection = -1;
    std::string m_address;
};

// The folder of the running program's executable ("" when it cannot be read).
std::string DWGetProgramFolder();

// A token is the user id a process runs as; DW_NO_TOKEN when there is none. Tokens need no closing.
typedef int64_t DWToken;
const DWToken DW_NO_TOKEN = -1;

// The user (real uid) of the process; DW_NO_TOKEN after "Error opening token".
DWToken _DWGetAccessToken(uint32_t pid);
// The account name of the token's user; the domain is always empty. On failure the user output
// holds the error text.
bool DWGetTokenUsernameAndDomain(DWToken token, std::string& user, std::string& domain);
void DWCurrentProcessOwner(std::string& user, std::string& domain);
// The session of this process (there is no console session to pick).
uint32_t _DWGetCurrentSessionId();
// The logged-on user is the agent's own user.
DWToken DWGetCurrentUserAccessToken();

// What a file's security descriptor told: owner, group and permission bits.
struct DWFileSecurity {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
};
bool _DWGetFileSd(const std::string& path, DWFileSecurity& security);
