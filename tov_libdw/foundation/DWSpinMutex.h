// A recursive mutex that tries for a short while before it sleeps. The record and map locks are
// taken for every attribute read by the local interface and the download manager at once, and
// each holds them for well under a microsecond: a waiter that sleeps pays a futex wait and the
// holder a futex wake, many times the hold. Mutual exclusion, recursion and the sleep are the
// standard mutex's; only the wait before it differs.
#pragma once

#include <mutex>

class DWSpinRecursiveMutex {
public:
    // Failed tries before the waiter sleeps: about the length of a few attribute reads.
    static constexpr int S_SPIN_TRIES = 100;

    DWSpinRecursiveMutex() = default;
    DWSpinRecursiveMutex(const DWSpinRecursiveMutex&) = delete;
    DWSpinRecursiveMutex& operator=(const DWSpinRecursiveMutex&) = delete;

    void lock();
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};
