/*
 * Connects to a local socket, checks who listens there, then reads a request and sends an answer
 * as whole messages. The descriptor in m_socket is the only state: connect sets it once every
 * check has passed, and reading or sending without it returns false. Failed system calls are
 * logged, while calls interrupted by a signal are repeated.
 */
#include "UIPromptChannel.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DWLog.h"

namespace {

std::string errorText(int error) {
    return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")";
}

}  // namespace

UIPromptChannel::~UIPromptChannel() {
    close();
}

bool UIPromptChannel::connect(const std::string& address) {
    close();
    // Zeroed so that sun_path[0] stays NUL, which is what marks the name as abstract.
    sockaddr_un name{};
    // The name after "@" must fit beside the leading NUL.
    if (address.size() < 2 || address[0] != '@' || address.size() > sizeof(name.sun_path)) {
        DW_LOG_WARN(DWLogCh::DW, "Unusable prompt socket address: '" + address + "'");
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DW_LOG_WARN(DWLogCh::DW, "socket failed: " + errorText(errno));
        return false;
    }
    name.sun_family = AF_UNIX;
    std::memcpy(name.sun_path + 1, address.data() + 1, address.size() - 1);
    // Counts the bytes in use, since in an abstract name trailing NULs would belong to the name:
    // "@ab" gives the offset plus 3.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&name), length) != 0) {
        DW_LOG_WARN(DWLogCh::DW, "Unable to connect to the client: " + errorText(errno));
        ::close(fd);
        return false;
    }
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
        DW_LOG_WARN(DWLogCh::DW, "Refused the prompt socket of uid " + std::to_string(peer.uid) +
                                     " (pid " + std::to_string(peer.pid) + "): not this user.");
        ::close(fd);
        return false;
    }
    // A request that never comes must not hold the prompt forever.
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    m_socket = fd;
    return true;
}

bool UIPromptChannel::readRequest(std::string& request) {
    // Cleared first, so that a false return never leaves an older request behind.
    request.clear();
    if (m_socket < 0) return false;
    ssize_t length;
    do {
        char probe;
        // Takes no bytes and leaves the message queued, yet returns its full length. After 30
        // seconds without a message it fails, which ends the wait.
        length = ::recv(m_socket, &probe, 0, MSG_PEEK | MSG_TRUNC);
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
        DW_LOG_WARN(DWLogCh::DW, "Unable to read the request: " + errorText(errno));
        return false;
    }
    request.resize(std::min(static_cast<size_t>(length), S_MAX_REQUEST_BYTES));
    ssize_t got;
    do {
        // A zero-length buffer still takes a zero-length message off the queue.
        got = ::recv(m_socket, request.data(), request.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        DW_LOG_WARN(DWLogCh::DW, "Unable to read the request: " + errorText(errno));
        request.clear();
        return false;
    }
    request.resize(static_cast<size_t>(got));
    return true;
}

bool UIPromptChannel::sendAnswer(const std::string& answer) {
    if (m_socket < 0) return false;
    ssize_t sent;
    do {
        // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the
        // process.
        sent = ::send(m_socket, answer.data(), answer.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(answer.size())) {
        DW_LOG_WARN(DWLogCh::DW,
                    "WriteFile failed for pipe write: " + errorText(sent < 0 ? errno : EMSGSIZE));
        return false;
    }
    return true;
}

void UIPromptChannel::close() {
    if (m_socket >= 0) ::close(m_socket);
    // Makes a second close harmless; connect and the destructor both call it.
    m_socket = -1;
}
