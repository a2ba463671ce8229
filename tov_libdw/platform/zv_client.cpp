// Client detection: a ping on the local interface, and the agent's processes of this account.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DWRegistry.h"
#include "zv_common.h"

// Sent as the apiversion parameter of the ping.
const char* const DW_CAPI_VERSION = "capi_1.8.8";

namespace {

// Used when the registry gives no name. It has no slash, so DWInstanceIdentity::init() looks for
// it in the install folder.
const char* const S_DEFAULT_EXECUTABLE = "skyloom_agent";
const char* const S_REGISTRY_PATH = "SOFTWARE\\Zorvan";
// Limits the rounds in which poll() reports the socket ready while the connect is still in
// progress.
constexpr int S_MAX_CONNECT_WAITS = 100;
// The limit for one poll, in milliseconds. It applies to each wait and not to the whole ping.
constexpr int S_WAIT_MSEC = 1000;

std::string systemError(int code) {
    std::string text;
    DWFormatSystemError(text, code);
    return text;
}

// 1 ready, 0 timed out, -1 failed (errno set).
int waitFor(int fd, short events) {
    pollfd entry{fd, events, 0};
    for (;;) {
        // A signal restarts the full wait. A result of 1 can also mean an error or a hang-up on
        // the socket, so callers learn the real state from SO_ERROR or recv().
        const int result = poll(&entry, 1, S_WAIT_MSEC);
        if (result < 0 && errno == EINTR) continue;
        return result;
    }
}

// Shared because a refusal can show up at once in startConnect() or later in awaitConnected().
std::string refusedMessage(const std::string& portText) {
    return "Couldn't connect to client on port " + portText + ", connection refused.";
}

// A non-blocking connect to the loopback port, begun.
bool startConnect(int fd, int port, std::string& message) {
    // The flags are read first so that adding O_NONBLOCK keeps the others.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        message = "Couldn't make socket non-blocking.";
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the usual answer of a non-blocking connect. It counts as begun, and
    // awaitConnected() finds out how it ended.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
        errno == EINPROGRESS || errno == EWOULDBLOCK)
        return true;
    if (errno == ECONNREFUSED)
        message = refusedMessage(std::to_string(port));
    else
        message = "Error Connecting to client: " + systemError(errno);
    return false;
}

// Waits until the socket is writable and then asks for the outcome, repeating while the connect is
// still in progress.
bool awaitConnected(int fd, const std::string& portText, bool checkProcess, std::string& message) {
    for (int waits = 0;; ++waits) {
        const int ready = waitFor(fd, POLLOUT);
        if (ready < 0) {
            message = "Select failed: " + systemError(errno);
            return false;
        }
        if (ready == 0) {
            // The text depends on what is known. A timeout after an earlier ready round is a plain
            // one. In the first round nothing has answered on the port, and with checkProcess the
            // caller has already found the client's processes, so the message can say that it
            // runs.
            if (waits > 0)
                message = "Timeout trying to connect to TOV client. ";
            else if (checkProcess)
                message = "TOV client running, but port " + portText +
                          " not listening for connections. Check your firewall settings";
            else
                message = "port " + portText + " not listening for connections";
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // A failed connect also makes the socket writable, so SO_ERROR has to tell success from
        // failure.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            message = "getsockopt() failed: " + systemError(errno);
            return false;
        }
        if (error == 0) return true;
        if (error != EINPROGRESS) {
            message = error == ECONNREFUSED ? refusedMessage(portText)
                                            : "Error connecting: " + systemError(error);
            return false;
        }
        // waits counts from 0, so with a limit of 100 the loop gives up at waits = 99, after the
        // hundredth ready round.
        if (waits + 1 >= S_MAX_CONNECT_WAITS) {
            message = "Connection stuck INPROGRESS for too long, giving up.";
            return false;
        }
    }
}

bool sendPing(int fd, const std::string& portText, std::string& message) {
    const std::string request = std::string("GET /api?function=ping&apiversion=") +
                                DW_CAPI_VERSION +
                                "&cid=0&installcustcode=-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Without MSG_NOSIGNAL, a peer that has closed the connection would raise SIGPIPE, which ends
    // the process by default. With it the call fails with EPIPE.
    const ssize_t sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno == ENOTCONN || errno == EPIPE || errno == ECONNRESET)
            message = "Couldn't connect to client on port " + portText + ", connection closed.";
        else
            message = "Couldn't send to TOV client: " + systemError(errno);
        return false;
    }
    // A non-blocking send may take just part of the data. The request is short, so a partial send
    // counts as failure and is not continued.
    if (static_cast<size_t>(sent) != request.size()) {
        message = "Couldn't send entire message to TOV client, aborting.";
        return false;
    }
    return true;
}

// Reads until the answer holds "pong", ends or fills the buffer.
bool readPong(int fd, const std::string& portText, std::string& message) {
    std::string answer;
    char buffer[1024];
    // The search covers everything received so far, so "po" in one read and "ng" in the next are
    // still found.
    while (answer.size() < sizeof buffer - 1 && answer.find("pong") == std::string::npos) {
        const int ready = waitFor(fd, POLLIN);
        if (ready < 0) {
            message = "Select failed to read: " + systemError(errno);
            return false;
        }
        if (ready == 0) {
            message = "Timeout getting response from TOV client, try restarting.";
            return false;
        }
        // Asks for no more than the space left below 1023 bytes. With 1000 bytes held, at most 23
        // are read.
        const ssize_t got = recv(fd, buffer, sizeof buffer - 1 - answer.size(), 0);
        if (got < 0) {
            // The socket is non-blocking and may have nothing to give even after poll(), so the
            // loop goes back to waiting.
            if (errno == EINTR || errno == EAGAIN) continue;
            message = "Error reading from TOV client: " + systemError(errno);
            return false;
        }
        // The peer has closed the connection. What arrived before that is still judged below.
        if (got == 0) break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    // Checked again because the loop also ends on a closed connection or a full answer. The HTTP
    // status plays no part.
    if (answer.find("pong") != std::string::npos) return true;
    message = "Unrecognized response from port " + portText + ": '" + answer +
              "', is another service using this port?";
    return false;
}

// Pings the agent's local interface on port over fd; message says why not when false.
bool checkOnSocket(int fd, std::string& message, bool checkProcess, int port) {
    // The steps depend on each other in this order. The first that fails has set message and stops
    // the chain. The descriptor stays with the caller, which closes it.
    const std::string portText = std::to_string(port);
    return startConnect(fd, port, message) && awaitConnected(fd, portText, checkProcess, message) &&
           sendPing(fd, portText, message) && readPong(fd, portText, message);
}

}  // namespace

void DWFormatSystemError(std::string& out, int code) {
    if (code == 0) {
        out = "[0] <No error.>";
        return;
    }
    char buffer[256];
    // This is the GNU form of strerror_r(), which may return a fixed string and leave buffer
    // unused, so the returned pointer is the one to read. Code 2 gives "[2] No such file or
    // directory" in the C locale.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    out = "[" + std::to_string(code) + "] " +
          (text && *text ? std::string(text)
                         : std::string("<FormatMessage() failed. No error string available.>"));
}

// The process check comes first and needs no socket. On success message keeps what it held before.
bool DWCheckClientRunning(std::string& message, bool checkProcess, int port) {
    if (checkProcess && !DWIsClientProcessRunning(message)) return false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        message = "Couldn't create socket: " + systemError(errno);
        return false;
    }
    // The result is kept so that the descriptor is closed whichever way the ping ends.
    const bool running = checkOnSocket(fd, message, checkProcess, port);
    close(fd);
    return running;
}

// Uses the declared default port and drops the reason for a failure.
bool DWIsClientRunning() {
    std::string message;
    return DWCheckClientRunning(message, true);
}

bool DWIsClientProcessRunning(std::string& message) {
    std::string executable;
    // A failed lookup and an empty name both lead to the default.
    if (!_zv_getClientExecutableName(executable) || executable.empty())
        executable = S_DEFAULT_EXECUTABLE;
    DWInstanceIdentity identity;
    if (!identity.init(executable, message)) return false;
    std::vector<DWRunningProcess> processes;
    if (!DWListProcesses(processes, message)) return false;
    int count = 0;
    // Two matching processes are needed, and the search stops at the second. A single match counts
    // as not running. The calling process and its ancestors never match, so they do not add to the
    // count.
    for (const DWRunningProcess& process : processes)
        if (identity.matches(process) && ++count >= 2) return true;
    message = "process not running for user: " + identity.user();
    return false;
}

// The caller's buffer must hold 260 bytes. The folder is neither created nor checked for
// existence.
int _zv_getInstallPath(char* buffer) {
    char base[260];
    if (!_zv_getLocalAppDataPath(base)) return 0;
    const std::string path = std::string(base) + "/Zorvan";
    // "/Zorvan" adds 7 characters, so a base of 252 gives 259 and fits with its terminator, while
    // 253 is refused with last error 3.
    if (path.size() >= 260) {
        _zv_setLastError(3);
        return 0;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 1;
}

bool _zv_getLegacyInstallPath(std::string& path) {
    char base[260];
    if (!_zv_getLocalAppDataPath(base)) return false;
    const std::string legacy = std::string(base) + "/Common/Zorvan";
    struct stat info {};
    // stat() follows links, so a link to a folder counts. When there is no such folder, path stays
    // unchanged and no last error is set.
    if (::stat(legacy.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    path = legacy;
    return true;
}

bool _zv_getClientExecutableName(std::string& name) {
    std::string value;
    // Status values are told apart by address, so the returned reference must be SUCCESS itself.
    if (&DWRegistry::getRegistryKey(HKEY_CURRENT_USER, S_REGISTRY_PATH, "client", value, true) !=
        &DWRegistry::SUCCESS) {
        _zv_setLastError(3);
        return false;
    }
    // Assigned on success only. The value may be empty, which DWIsClientProcessRunning() checks
    // for.
    name = value;
    return true;
}
