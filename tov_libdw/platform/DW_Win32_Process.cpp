// The platform layer's processes and users: posix_spawn from an argument vector, waitpid, a
// reaper for children nobody waits for, and the account look-ups.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "DW.h"
#include "DWProcess.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"

extern char** environ;

namespace {

std::string _DWLibCError(int code) {
    std::string text;
    DWLog::formatLibCError(code, &text);
    return text;
}

uint32_t _DWExitCodeOf(int status) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
    return 255u;
}

// A child that nobody will wait for gets a thread that waits for it, so it leaves no zombie.
void _DWReapLater(pid_t pid) {
    try {
        std::thread([pid] {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error& e) {
        DW_LOG_WARN(DWLogCh::DW_UNIX, "Couldn't start the reaper of process " +
                                          std::to_string(pid) + ": " + e.what());
    }
}

bool _DWIsUtf8(const std::string& text) {
    std::u16string wide;
    std::string back;
    return text.find('\0') == std::string::npos && DWUtf8ToWideString(wide, text) &&
           DWWideStringToUtf8(back, wide) && back == text;
}

std::string _DWJoinForLog(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        if (!text.empty()) text += ' ';
        bool quote = argument.empty() || argument.find_first_of(" \t\"") != std::string::npos;
        text += quote ? "\"" + argument + "\"" : argument;
    }
    return text;
}

// The caller's environment with entry ("NAME=value") set in it; the pointers live as long as
// entry and environ do.
std::vector<char*> _DWEnvironmentWith(const std::string& entry) {
    std::vector<char*> environment;
    const size_t nameEnd = entry.find('=');
    for (char** e = environ; e && *e; ++e) {
        if (!entry.empty() && std::strncmp(*e, entry.c_str(), nameEnd + 1) == 0) continue;
        environment.push_back(*e);
    }
    if (!entry.empty()) environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);
    return environment;
}

// What every child of ours starts with: a session of its own, no signal blocked and each at its
// default, as a fresh program expects them. The caller adds its standard streams (and a working
// directory) to actions before spawn().
struct SpawnPlan {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnPlan() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnPlan() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;

    // posix_spawn's result. With search, a first argument without a slash is looked up on PATH.
    int spawn(const std::vector<std::string>& arguments, bool search, char* const* environment,
              pid_t& pid) {
        // Whatever the agent has open (listening ports, connections, files) stays with the
        // agent: a child holding a listening socket would keep its port after the agent exits.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (search && arguments[0].find('/') == std::string::npos)
            return posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environment);
        return posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environment);
    }
};

// Every text handed to the child is UTF-8 without a NUL, and an environment entry is NAME=value.
bool _DWSpawnTextsValid(const std::string& command, const std::vector<std::string>& arguments,
                        const std::string& workingDirectory, const std::string& environmentEntry) {
    if (arguments.empty() || arguments[0].empty()) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Path conversion error for: '" + command + "'.");
        return false;
    }
    for (const std::string& argument : arguments) {
        if (!_DWIsUtf8(argument)) {
            DW_LOG_WARN(DWLogCh::DW_WIN32, "Path conversion error for: '" + command + "'.");
            return false;
        }
    }
    const size_t nameEnd = environmentEntry.find('=');
    if (!environmentEntry.empty() &&
        (nameEnd == 0 || nameEnd == std::string::npos || !_DWIsUtf8(environmentEntry))) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Environment entry conversion error for: '" + command + "'.");
        return false;
    }
    if (!workingDirectory.empty() && !_DWIsUtf8(workingDirectory)) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Working directory conversion error for: '" + workingDirectory + "'.");
        return false;
    }
    return true;
}

bool _DWSpawn(const std::string& command, const std::vector<std::string>& arguments, bool wait,
              bool asLoggedOnUser, const std::string& workingDirectory, DWProcessInfo** out,
              const std::string& environmentEntry = "") {
    if (!_DWSpawnTextsValid(command, arguments, workingDirectory, environmentEntry)) return false;
    // The agent runs as the logged-on user already; the child gets exactly our rights.
    if (asLoggedOnUser)
        DW_LOG_INFO(DWLogCh::DW_WIN32, "Launching '" + command + "' into user session.");

    SpawnPlan plan;
    // Detached: no terminal, no inherited streams.
    posix_spawn_file_actions_addopen(&plan.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&plan.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&plan.actions, 2, "/dev/null", O_WRONLY, 0);
    if (!workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&plan.actions, workingDirectory.c_str());
    std::vector<char*> environment = _DWEnvironmentWith(environmentEntry);
    pid_t pid = -1;
    const int rc = plan.spawn(arguments, true, environment.data(), pid);
    if (rc != 0) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Couldn't create process '" + command + "' [" + _DWLibCError(rc) + "]");
        return false;
    }
    if (wait) {
        DWProcessInfo info(command, pid);
        DWWaitForProcessToExit(info);
    } else if (out) {
        *out = new DWProcessInfo(command, pid);
    } else {
        _DWReapLater(pid);
    }
    return true;
}

}  // namespace

DWProcessInfo::DWProcessInfo(const std::string& commandLine, pid_t pid)
    : m_commandLine(commandLine), m_pid(pid) {}

DWProcessInfo::~DWProcessInfo() {
    if (m_pidfd >= 0) ::close(m_pidfd);
    if (m_pid > 0 && !m_ended) _DWReapLater(m_pid);
}

int DWProcessInfo::endedDescriptor() {
    if (m_pidfd < 0 && m_pid > 0 && !m_ended)
        m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    return m_pidfd;
}

bool DWProcessInfo::_signal(int signalNumber) {
    if (m_pid <= 0 || m_ended) return false;
    return ::kill(m_pid, signalNumber) == 0;
}

bool DWProcessInfo::requestStop() {
    m_stopSent = true;
    return _signal(SIGTERM);
}

bool DWProcessInfo::forceStop() {
    return _signal(SIGKILL);
}

// True once the process is reaped (now or before).
bool DWProcessInfo::_reap(bool block) {
    if (m_ended) return true;
    int status;
    pid_t rc;
    while ((rc = ::waitpid(m_pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (rc <= 0) return false;
    m_ended = true;
    m_exitCode = _DWExitCodeOf(status);
    return true;
}

bool DWProcessInfo::waitForExit(int64_t timeoutMs, bool stopOnShutdownRequest) {
    if (m_pid <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const int pidfd = endedDescriptor();
    while (!_reap(false)) {
        if (stopOnShutdownRequest && !m_stopSent && DWPeekShutdownRequest()) requestStop();
        int64_t sliceMs = 100;  // the shutdown flag is set by a handler on any thread
        if (timeoutMs >= 0) {
            const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count();
            if (left <= 0) return false;
            sliceMs = std::min(sliceMs, left);
        }
        if (pidfd >= 0) {
            pollfd ended = {pidfd, POLLIN, 0};
            ::poll(&ended, 1, static_cast<int>(sliceMs));
        } else {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    return DWWaitForProcessToExit(*this);
}

bool DWProcessInfo::getExitCode(uint32_t& exitCode) {
    if (m_pid <= 0) return false;
    if (!m_ended) {
        int status;
        pid_t rc;
        while ((rc = ::waitpid(m_pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (rc < 0) return false;
        if (rc == 0) {
            exitCode = DW_STILL_ACTIVE;
            return true;
        }
        m_ended = true;
        m_exitCode = _DWExitCodeOf(status);
    }
    exitCode = m_exitCode;
    return true;
}

void DWSplitCommandLine(const std::string& commandLine, std::vector<std::string>& arguments) {
    arguments.clear();
    size_t i = 0, n = commandLine.size();
    for (;;) {
        while (i < n && (commandLine[i] == ' ' || commandLine[i] == '\t')) ++i;
        if (i >= n) return;
        std::string argument;
        bool quoted = false;
        while (i < n) {
            char c = commandLine[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                size_t slashes = 0;
                while (i < n && commandLine[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && commandLine[i] == '"') {
                    argument.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    argument.append(slashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && commandLine[i + 1] == '"') {
                    argument += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            argument += c;
            ++i;
        }
        arguments.push_back(argument);
    }
}

bool DWCreateProcess(const std::string& commandLine, bool wait, bool asLoggedOnUser,
                     const std::string& workingDirectory, DWProcessInfo** out) {
    std::vector<std::string> arguments;
    if (_DWIsUtf8(commandLine)) DWSplitCommandLine(commandLine, arguments);
    return _DWSpawn(commandLine, arguments, wait, asLoggedOnUser, workingDirectory, out);
}

bool DWCreateProcess(const std::vector<std::string>& arguments, bool wait, bool asLoggedOnUser,
                     const std::string& workingDirectory, DWProcessInfo** out,
                     const std::string& environmentEntry) {
    return _DWSpawn(_DWJoinForLog(arguments), arguments, wait, asLoggedOnUser, workingDirectory,
                    out, environmentEntry);
}

namespace {

// Only async-signal-safe calls between fork and exec: the caller may have other threads.
[[noreturn]] void _DWExecDetached(char* const* argv) {
    execv(argv[0], argv);
    _exit(127);
}

// keep: one more descriptor (above 2) that stays open; -1 for none.
void _DWDetachChild(int keep = -1) {
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) sigaction(number, &standard, nullptr);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    if (keep > 3) syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U);
    syscall(SYS_close_range, keep >= 3 ? static_cast<unsigned>(keep + 1) : 3U, ~0U, 0U);
}

std::vector<char*> _DWArgv(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

bool DWCreateProcessThen(const std::vector<std::string>& first,
                         const std::vector<std::string>& then) {
    const std::string command = _DWJoinForLog(first) + " then " + _DWJoinForLog(then);
    for (const auto* arguments : {&first, &then}) {
        if (arguments->empty() || arguments->front().empty() || arguments->front()[0] != '/' ||
            !std::all_of(arguments->begin(), arguments->end(), _DWIsUtf8)) {
            DW_LOG_WARN(DWLogCh::DW_WIN32, "Path conversion error for: '" + command + "'.");
            return false;
        }
    }
    const std::vector<char*> firstArgv = _DWArgv(first);
    const std::vector<char*> thenArgv = _DWArgv(then);
    // The sequence waits for the end of the pipe whose writing end only this process holds (it
    // is closed on exec, so no program started from here keeps it): it closes when this process
    // ends, however it ends.
    int ended[2];
    if (pipe2(ended, O_CLOEXEC) != 0) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Couldn't create process '" + command + "' [" + _DWLibCError(errno) + "]");
        return false;
    }
    // Two forks: the middle one ends at once, so the sequence is nobody's child and no zombie.
    const pid_t middle = fork();
    if (middle < 0) {
        const int error = errno;
        close(ended[0]);
        close(ended[1]);
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Couldn't create process '" + command + "' [" + _DWLibCError(error) + "]");
        return false;
    }
    if (middle == 0) {
        // Above the standard streams, which the detach replaces.
        const int waitEnd = fcntl(ended[0], F_DUPFD, 3);
        if (waitEnd < 0) _exit(1);
        _DWDetachChild(waitEnd);
        const pid_t sequence = fork();
        if (sequence != 0) _exit(sequence < 0 ? 1 : 0);
        char byte;
        while (read(waitEnd, &byte, 1) != 0 && errno == EINTR) {
        }
        close(waitEnd);
        const pid_t child = fork();
        if (child == 0) _DWExecDetached(firstArgv.data());
        if (child > 0) {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
        _DWExecDetached(thenArgv.data());
    }
    close(ended[0]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        close(ended[1]);
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Couldn't create process '" + command + "'.");
        return false;
    }
    // Held until this process ends: that is the sequence's signal to start.
    return true;
}

bool DWWaitForProcessToExit(DWProcessInfo& info) {
    if (info.m_pid <= 0) return false;
    if (!info.m_ended) {
        int status;
        pid_t rc;
        while ((rc = ::waitpid(info.m_pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (rc < 0) {
            int error = errno;
            DW_LOG_INFO(DWLogCh::DW_WIN32, "Error " + std::to_string(rc) +
                                               " while waiting for the process with path " +
                                               info.m_commandLine + " to exit. [" +
                                               _DWLibCError(error) + "]");
            return false;
        }
        info.m_ended = true;
        info.m_exitCode = _DWExitCodeOf(status);
    }
    DW_LOG_INFO(DWLogCh::DW_WIN32, "Process executed with path '" + info.m_commandLine +
                                       "' exited with exit code " +
                                       std::to_string(info.m_exitCode) + ".");
    return true;
}

DWToken _DWGetAccessToken(uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 4, "Uid:") != 0) continue;
        std::istringstream fields(line.substr(4));
        int64_t uid = -1;
        if (fields >> uid && uid >= 0) return uid;
        break;
    }
    DW_LOG_WARN(DWLogCh::DW_WIN32, "Error opening token");
    return DW_NO_TOKEN;
}

bool DWGetTokenUsernameAndDomain(DWToken token, std::string& user, std::string& domain) {
    user.clear();
    domain.clear();
    if (token < 0) {
        user = "didn't find token user";
        return false;
    }
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    struct passwd entry;
    struct passwd* result = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(static_cast<uid_t>(token), &entry, buffer.data(), buffer.size(),
                              &result)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || !result || !result->pw_name) {
        user = "didn't find SID";
        return false;
    }
    user = result->pw_name;
    if (!_DWIsUtf8(user)) {
        user = "username Unicode conversion failed";
        return false;
    }
    return true;
}

// Our own real user id, as the status file's first Uid field gives it, without reading the file:
// every new download record asks, on the local interface's thread. The name found is kept for
// that user id, so the user database is read once and not for every record.
void DWCurrentProcessOwner(std::string& user, std::string& domain) {
    struct Known {
        DWToken uid = DW_NO_TOKEN;
        std::string user;
        std::string domain;
    };
    thread_local Known known;
    const DWToken uid = DWGetCurrentUserAccessToken();
    if (uid != DW_NO_TOKEN && uid == known.uid) {
        user = known.user;
        domain = known.domain;
        return;
    }
    if (!DWGetTokenUsernameAndDomain(uid, user, domain)) {
        domain.clear();
        return;
    }
    known.uid = uid;
    known.user = user;
    known.domain = domain;
}

uint32_t _DWGetCurrentSessionId() {
    pid_t session = ::getsid(0);
    return session > 0 ? static_cast<uint32_t>(session) : 0;
}

DWToken DWGetCurrentUserAccessToken() {
    return static_cast<DWToken>(::getuid());
}

bool _DWGetFileSd(const std::string& path, DWFileSecurity& security) {
    if (!_DWIsUtf8(path)) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Unicode conversion failed");
        return false;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Error getting file security descriptor: [" + _DWLibCError(errno) + "]");
        return false;
    }
    security.owner = st.st_uid;
    security.group = st.st_gid;
    security.mode = st.st_mode;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Helpers on pipes
// ---------------------------------------------------------------------------------------------

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int& f : fd)
            if (f >= 0) ::close(f);
    }
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void close(int end) {
        if (fd[end] >= 0) ::close(fd[end]);
        fd[end] = -1;
    }
};

bool setLimit(pid_t pid, int resource, uint64_t value) {
    if (value == 0) return true;
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(value);
    return ::prlimit(pid, static_cast<__rlimit_resource>(resource), &limit, nullptr) == 0;
}

// Writes on a pipe whose reader may be gone: SIGPIPE is held back for this thread and any
// pending one taken away again, so the write just fails with EPIPE.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n = ::write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

using Deadline = std::chrono::steady_clock::time_point;

int64_t millisecondsLeft(Deadline deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
}

// The helper's pid with its standard input and output on the pipes; -1 (logged) when it could
// not be started.
pid_t startHelper(const std::vector<std::string>& arguments, const std::string& command,
                  Pipe& toChild, Pipe& fromChild) {
    if (arguments.empty() || arguments[0].empty()) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Path conversion error for: '" + command + "'.");
        return -1;
    }
    if (!toChild.open() || !fromChild.open()) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Couldn't create the pipes of '" + command + "' [" + _DWLibCError(errno) + "]");
        return -1;
    }
    SpawnPlan plan;
    posix_spawn_file_actions_adddup2(&plan.actions, toChild.fd[0], 0);
    posix_spawn_file_actions_adddup2(&plan.actions, fromChild.fd[1], 1);
    posix_spawn_file_actions_addopen(&plan.actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = plan.spawn(arguments, false, environ, pid);
    if (rc != 0) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Couldn't create process '" + command + "' [" + _DWLibCError(rc) + "]");
        return -1;
    }
    return pid;
}

// Writes the next piece of input; closes the pipe once all is written or the helper stopped
// reading.
void feedHelper(Pipe& toChild, const std::string& input, size_t& written) {
    const ssize_t w =
        writeWithoutSigpipe(toChild.fd[1], input.data() + written, input.size() - written);
    if (w > 0) written += static_cast<size_t>(w);
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) toChild.close(1);
}

// Takes what the helper wrote, closing the pipe at its end; false when the output grew too large.
bool drainHelper(Pipe& fromChild, const DWHelperRun& run, DWHelperResult& result) {
    char buffer[16384];
    const ssize_t r = ::read(fromChild.fd[0], buffer, sizeof(buffer));
    if (r > 0) {
        result.output.append(buffer, static_cast<size_t>(r));
        if (result.output.size() > run.maxOutputBytes) {
            result.outputTooLarge = true;
            return false;
        }
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fromChild.close(0);
    }
    return true;
}

// Feeds the input and collects the output until the output ends, the deadline passes or the
// output grows too large.
void exchangeWithHelper(Pipe& toChild, Pipe& fromChild, const std::string& input, Deadline deadline,
                        const DWHelperRun& run, DWHelperResult& result) {
    size_t written = 0;
    if (input.empty()) toChild.close(1);
    while (fromChild.fd[0] >= 0) {
        const int64_t left = millisecondsLeft(deadline);
        if (left <= 0) {
            result.timedOut = true;
            return;
        }
        pollfd fds[2] = {{fromChild.fd[0], POLLIN, 0}, {toChild.fd[1], POLLOUT, 0}};
        const int n = ::poll(fds, toChild.fd[1] >= 0 ? 2 : 1, static_cast<int>(left));
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        if (toChild.fd[1] >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)))
            feedHelper(toChild, input, written);
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) && !drainHelper(fromChild, run, result))
            return;
    }
}

// The output ended; the helper is ending. Waits for it, but not past the deadline (then it is
// killed and timedOut set): a pidfd becomes readable when the process ends. Its wait status; 0
// when it could not be waited for.
int reapHelper(pid_t pid, Deadline deadline, bool& timedOut) {
    int status = 0;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {
            status = 0;
            break;
        }
        const int64_t left = millisecondsLeft(deadline);
        if (left <= 0 && !timedOut) {
            timedOut = true;
            ::kill(pid, SIGKILL);
        }
        if (timedOut) {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (pidfd >= 0) {
            pollfd ended = {pidfd, POLLIN, 0};
            ::poll(&ended, 1, static_cast<int>(left));
        } else {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return status;
}

}  // namespace

DWHelperResult DWRunHelperProcess(const std::vector<std::string>& arguments,
                                  const std::string& input, const DWHelperRun& run) {
    DWHelperResult result;
    const std::string command = _DWJoinForLog(arguments);
    Pipe toChild, fromChild;
    const pid_t pid = startHelper(arguments, command, toChild, fromChild);
    if (pid < 0) return result;
    result.started = true;
    toChild.close(0);
    fromChild.close(1);
    // Before any input: the helper does its work under the limits.
    if (!setLimit(pid, RLIMIT_AS, run.maxAddressSpaceBytes) ||
        !setLimit(pid, RLIMIT_CPU, run.maxCpuSeconds)) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Couldn't limit process '" + command + "' [" + _DWLibCError(errno) + "]");
        ::kill(pid, SIGKILL);
        toChild.close(1);
    }
    ::fcntl(toChild.fd[1], F_SETFL, O_NONBLOCK);
    const Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(run.deadlineMs);
    exchangeWithHelper(toChild, fromChild, input, deadline, run, result);
    if (result.timedOut || result.outputTooLarge) {
        // Not yet waited for, so the pid is still ours.
        ::kill(pid, SIGKILL);
    }
    toChild.close(1);
    fromChild.close(0);
    result.exitCode = _DWExitCodeOf(reapHelper(pid, deadline, result.timedOut));
    return result;
}

std::string DWGetProgramFolder() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

// ---------------------------------------------------------------------------------------------
// The channel to a child started for one exchange
// ---------------------------------------------------------------------------------------------

namespace {
bool _DWChannelFailed(const std::string& step) {
    DW_LOG_WARN(DWLogCh::DW_WIN32, "Couldn't open the child channel: " + step);
    return false;
}
}  // namespace

DWChildChannel::~DWChildChannel() {
    close();
}

void DWChildChannel::close() {
    if (m_connection >= 0) ::close(m_connection);
    if (m_listener >= 0) ::close(m_listener);
    m_connection = m_listener = -1;
}

bool DWChildChannel::listen() {
    std::string error;
    close();
    unsigned char random[16];
    if (::getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
        error = "getrandom [" + _DWLibCError(errno) + "]";
        return _DWChannelFailed(error);
    }
    std::string name = "zorvan-ui-";
    for (unsigned char byte : random) {
        name += "0123456789abcdef"[byte >> 4];
        name += "0123456789abcdef"[byte & 15];
    }
    m_listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (m_listener < 0) {
        error = "socket [" + _DWLibCError(errno) + "]";
        return _DWChannelFailed(error);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract: the first byte of the path is NUL and the length counts only the name.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        error = "bind [" + _DWLibCError(errno) + "]";
        close();
        return _DWChannelFailed(error);
    }
    if (::listen(m_listener, 4) != 0) {
        error = "listen [" + _DWLibCError(errno) + "]";
        close();
        return _DWChannelFailed(error);
    }
    m_address = "@" + name;
    return true;
}

// Readable fd first: a child that connected or answered and then ended still delivers.
DWChildChannel::WaitResult DWChildChannel::_wait(int fd, DWProcessInfo& child, int64_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const int pidfd = child.endedDescriptor();
    for (;;) {
        // What was already there when the shutdown came (an answer given) is still taken.
        if (DWPeekShutdownRequest()) {
            pollfd ready = {fd, POLLIN, 0};
            return ::poll(&ready, 1, 0) > 0 ? READY : SHUTDOWN;
        }
        // The shutdown flag is set by a handler that may run on any thread: wake to look.
        int64_t sliceMs = 100;
        if (timeoutMs >= 0) {
            const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count();
            if (left <= 0) return TIMED_OUT;
            sliceMs = std::min(sliceMs, left);
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int n = ::poll(fds, pidfd >= 0 ? 2 : 1, static_cast<int>(sliceMs));
        if (n < 0 && errno != EINTR) {
            DW_LOG_WARN(DWLogCh::DW_WIN32, "poll failed [" + _DWLibCError(errno) + "]");
            return FAILED;
        }
        if (n <= 0) {
            uint32_t code;
            // Without a pidfd the end is found by asking.
            if (pidfd < 0 && child.getExitCode(code) && code != DW_STILL_ACTIVE) return CHILD_ENDED;
            continue;
        }
        if (fds[0].revents) return READY;
        if (fds[1].revents) return CHILD_ENDED;
    }
}

DWChildChannel::WaitResult DWChildChannel::accept(DWProcessInfo& child, int64_t timeoutMs) {
    if (m_listener < 0) return FAILED;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int64_t left = -1;
        if (timeoutMs >= 0)
            left = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
        const WaitResult result = _wait(m_listener, child, left);
        if (result != READY) return result;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            DW_LOG_WARN(DWLogCh::DW_WIN32, "accept failed [" + _DWLibCError(errno) + "]");
            return FAILED;
        }
        ucred peer{};
        socklen_t size = sizeof(peer);
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != ::geteuid()) {
            DW_LOG_WARN(DWLogCh::DW_WIN32, "Refused a connection from uid " +
                                               std::to_string(peer.uid) + " (pid " +
                                               std::to_string(peer.pid) + "): not this user.");
            ::close(connection);
            continue;
        }
        m_connection = connection;
        return READY;
    }
}

bool DWChildChannel::send(const std::string& message) {
    if (m_connection < 0) return false;
    // The peer's queue is empty: the one message goes at once or not at all.
    const ssize_t n =
        ::send(m_connection, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(message.size())) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Couldn't send " + std::to_string(message.size()) + " bytes to the child [" +
                        (n < 0 ? _DWLibCError(errno) : std::string("short send")) + "]");
        return false;
    }
    return true;
}

DWChildChannel::WaitResult DWChildChannel::receive(DWProcessInfo& child, size_t maxBytes,
                                                   std::string& message) {
    message.clear();
    if (m_connection < 0) return FAILED;
    for (;;) {
        const WaitResult result = _wait(m_connection, child, -1);
        if (result != READY) return result;
        std::string buffer(maxBytes, '\0');
        const ssize_t n = ::recv(m_connection, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            DW_LOG_WARN(DWLogCh::DW_WIN32, "recv failed [" + _DWLibCError(errno) + "]");
            return FAILED;
        }
        message.assign(buffer.data(), static_cast<size_t>(n));
        return READY;
    }
}
