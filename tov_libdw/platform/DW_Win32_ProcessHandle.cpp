/*
 * Refers to another process through a pidfd, so that signals and waits reach the process that was
 * opened even if its pid number is reused, and takes named locks with flock on files in the data
 * folder. The handle's methods share one descriptor, where a negative value means nothing is open.
 * A successful open has to come before any signal can be sent, and opening or moving into a handle
 * first closes what it held. The lock function stands apart: it returns a bare descriptor, and the
 * lock lasts as long as the caller keeps that open.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "DWProcessHandle.h"
#include "DW_Win32.h"

// Through syscall(2): this C library's <sys/pidfd.h> lacks C linkage for C++.
namespace {
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfdSendSignal(int fd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}
}  // namespace

DWProcessHandle& DWProcessHandle::operator=(DWProcessHandle&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

bool DWProcessHandle::open(uint32_t pid, int& error) {
    close();
    m_fd = pidfdOpen(static_cast<pid_t>(pid));
    if (m_fd < 0) {
        error = errno;
        return false;
    }
    fcntl(m_fd, F_SETFD, FD_CLOEXEC);
    return true;
}

bool DWProcessHandle::_signal(int signal, int& error) {
    if (m_fd < 0) {
        error = EBADF;
        return false;
    }
    if (pidfdSendSignal(m_fd, signal) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool DWProcessHandle::requestClose(int& error) {
    return _signal(SIGTERM, error);
}

bool DWProcessHandle::terminate(int& error) {
    return _signal(SIGKILL, error);
}

bool DWProcessHandle::waitForExit(int64_t timeoutMs) {
    if (m_fd < 0) return true;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // Worked out anew on each pass, so an interrupted poll doesn't restart the full timeout:
        // with 5000 ms asked and a signal after 2000, the next poll waits about 3000. The clamp to
        // 0 matters because poll takes a negative timeout as endless.
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{m_fd, POLLIN, 0};
        const int rc = poll(&entry, 1, static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX)));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool DWProcessHandle::close(int* error) {
    if (m_fd < 0) return true;
    const int fd = m_fd;
    // Cleared before the call, so a failed close is never repeated on a number that may by then
    // belong to another file.
    m_fd = -1;
    if (::close(fd) != 0) {
        if (error) *error = errno;
        return false;
    }
    return true;
}

int DWNamedMutexAcquire(const std::string& name, int& error, bool* opened) {
    if (opened) *opened = false;
    const std::string folder = DWGetDataFolder();
    if (folder.empty()) {
        error = ENOENT;
        return -1;
    }
    const std::string path = folder + "/" + name + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // Lets the caller tell a lock held elsewhere (opened is true, error is EWOULDBLOCK) from a
    // lock file that couldn't be opened.
    if (opened) *opened = true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}
