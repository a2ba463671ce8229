// The platform layer's processes and users: posix_spawn from an argument vector, waitpid, a
// reaper for children nobody waits for, and the account look-ups.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "DW.h"
#include "DWProcess.h"
#include "DWStrUtils.h"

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

bool _DWSpawn(const std::string& command, const std::vector<std::string>& arguments, bool wait,
              bool asLoggedOnUser, const std::string& workingDirectory, DWProcessInfo** out) {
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
    if (!workingDirectory.empty() && !_DWIsUtf8(workingDirectory)) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Working directory conversion error for: '" + workingDirectory + "'.");
        return false;
    }
    // The agent runs as the logged-on user already; the child gets exactly our rights.
    if (asLoggedOnUser)
        DW_LOG_INFO(DWLogCh::DW_WIN32, "Launching '" + command + "' into user session.");

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Detached: no terminal, no inherited streams, signals as a fresh program expects them.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Whatever the agent has open (listening ports, connections, files) stays with the agent:
    // a child holding a listening socket would keep its port after the agent exits.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = arguments[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                 : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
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
    if (m_pid > 0 && !m_ended) _DWReapLater(m_pid);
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
                     const std::string& workingDirectory, DWProcessInfo** out) {
    return _DWSpawn(_DWJoinForLog(arguments), arguments, wait, asLoggedOnUser, workingDirectory,
                    out);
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

void DWCurrentProcessOwner(std::string& user, std::string& domain) {
    DWToken token = _DWGetAccessToken(static_cast<uint32_t>(::getpid()));
    if (token == DW_NO_TOKEN) {
        user = "Error opening token";
        domain.clear();
        return;
    }
    if (!DWGetTokenUsernameAndDomain(token, user, domain)) domain.clear();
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

}  // namespace

DWHelperResult DWRunHelperProcess(const std::vector<std::string>& arguments,
                                  const std::string& input, const DWHelperRun& run) {
    DWHelperResult result;
    const std::string command = _DWJoinForLog(arguments);
    if (arguments.empty() || arguments[0].empty()) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Path conversion error for: '" + command + "'.");
        return result;
    }
    Pipe toChild, fromChild;
    if (!toChild.open() || !fromChild.open()) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Couldn't create the pipes of '" + command + "' [" + _DWLibCError(errno) + "]");
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, toChild.fd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild.fd[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Couldn't create process '" + command + "' [" + _DWLibCError(rc) + "]");
        return result;
    }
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
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(run.deadlineMs);
    size_t written = 0;
    if (input.empty()) toChild.close(1);
    while (fromChild.fd[0] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd fds[2] = {{fromChild.fd[0], POLLIN, 0}, {toChild.fd[1], POLLOUT, 0}};
        const int n = ::poll(fds, toChild.fd[1] >= 0 ? 2 : 1, static_cast<int>(left));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (toChild.fd[1] >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w =
                writeWithoutSigpipe(toChild.fd[1], input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                toChild.close(1);
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            char buffer[16384];
            const ssize_t r = ::read(fromChild.fd[0], buffer, sizeof(buffer));
            if (r > 0) {
                result.output.append(buffer, static_cast<size_t>(r));
                if (result.output.size() > run.maxOutputBytes) {
                    result.outputTooLarge = true;
                    break;
                }
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                fromChild.close(0);
            }
        }
    }
    if (result.timedOut || result.outputTooLarge) {
        // Not yet waited for, so the pid is still ours.
        ::kill(pid, SIGKILL);
    }
    toChild.close(1);
    fromChild.close(0);
    // The output ended; the helper is ending. Wait for it, but not past the deadline: a pidfd
    // becomes readable when the process ends.
    int status = 0;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {
            status = 0;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 && !result.timedOut) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
        }
        if (result.timedOut) {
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
    result.exitCode = _DWExitCodeOf(status);
    return result;
}

std::string DWGetProgramFolder() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}
