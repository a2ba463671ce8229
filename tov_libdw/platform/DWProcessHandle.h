// A handle that pins one process (a pidfd): signals sent through it can reach no other process,
// even after the pid has been reused. Used to stop other instances of the agent.
#pragma once

#include <cstdint>
#include <string>

class DWProcessHandle {
public:
    DWProcessHandle() = default;
    ~DWProcessHandle() { close(); }
    DWProcessHandle(const DWProcessHandle&) = delete;
    DWProcessHandle& operator=(const DWProcessHandle&) = delete;
    DWProcessHandle(DWProcessHandle&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    DWProcessHandle& operator=(DWProcessHandle&& other) noexcept;

    // False (error set) when the process does not exist (ESRCH) or cannot be opened.
    bool open(uint32_t pid, int& error);
    bool isOpen() const { return m_fd >= 0; }
    // Asks for an orderly end (the shutdown request the agent's loops take). False with the
    // error when it could not be sent; ESRCH means the process has ended already.
    bool requestClose(int& error);
    // Ends the process at once. False with the error when that could not be sent.
    bool terminate(int& error);
    // Waits up to timeoutMs (0: only looks) for the end; true when it has ended.
    bool waitForExit(int64_t timeoutMs);
    // False (error set) when closing the descriptor failed; a closed handle closes as true.
    bool close(int* error = nullptr);

private:
    bool _signal(int signal, int& error);
    int m_fd = -1;
};

// A named mutex: an exclusive flock on "<data folder>/<name>.lock", held until the process ends
// (the descriptor is close-on-exec, so children do not keep it). Returns the descriptor, or -1
// with error: EWOULDBLOCK when another process holds it, else the reason it could not be taken;
// *opened tells whether the lock file itself could be opened.
int DWNamedMutexAcquire(const std::string& name, int& error, bool* opened = nullptr);
