// Lockables (the lock interface of shared data holders) and the scope guards that hold a
// lockable, a shared lockable or a DWMutex for one scope.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "DW_Win32.h"

// The methods carry the standard names, so std::lock_guard works on a lockable just as DWAutoLock
// does.
class DWLockable {
public:
    virtual ~DWLockable() = default;
    virtual void lock() = 0;
    virtual bool try_lock() = 0;
    virtual void unlock() = 0;
};

// A lockable over a mutex type (recursive by default: the owner may lock again and must unlock
// as often as it locked).
template <class Mutex = std::recursive_mutex>
class DWSimpleLockable : public DWLockable {
public:
    DWSimpleLockable() = default;
    DWSimpleLockable(const DWSimpleLockable&) = delete;
    DWSimpleLockable& operator=(const DWSimpleLockable&) = delete;
    void lock() override { m_mutex.lock(); }
    bool try_lock() override { return m_mutex.try_lock(); }
    void unlock() override { m_mutex.unlock(); }
    // The same mutex that lock() takes: locking it directly also excludes the users of lock().
    Mutex& getMutex() { return m_mutex; }

private:
    Mutex m_mutex;
};

class DWSharedLockable : public DWLockable {
public:
    virtual void lock_shared() = 0;
    virtual bool try_lock_shared() = 0;
    virtual void unlock_shared() = 0;
};

// std::shared_mutex is not recursive: a thread holding either kind of lock must not lock again,
// unlike with the default of DWSimpleLockable.
template <class Mutex = std::shared_mutex>
class DWSimpleSharedLockable : public DWSharedLockable {
public:
    DWSimpleSharedLockable() = default;
    DWSimpleSharedLockable(const DWSimpleSharedLockable&) = delete;
    DWSimpleSharedLockable& operator=(const DWSimpleSharedLockable&) = delete;
    void lock() override { m_mutex.lock(); }
    bool try_lock() override { return m_mutex.try_lock(); }
    void unlock() override { m_mutex.unlock(); }
    void lock_shared() override { m_mutex.lock_shared(); }
    bool try_lock_shared() override { return m_mutex.try_lock_shared(); }
    void unlock_shared() override { m_mutex.unlock_shared(); }
    Mutex& getMutex() { return m_mutex; }

private:
    Mutex m_mutex;
};

// Keeps only a reference, so the lockable must outlive the guard. The destructor unlocks on each
// way out of the scope, exceptions included.
class DWAutoLock {
public:
    explicit DWAutoLock(DWLockable& lockable) : m_lockable(lockable) { m_lockable.lock(); }
    ~DWAutoLock() { m_lockable.unlock(); }
    DWAutoLock(const DWAutoLock&) = delete;
    DWAutoLock& operator=(const DWAutoLock&) = delete;

private:
    DWLockable& m_lockable;
};

// Holders of the shared lock may overlap with one another but not with a holder of lock(). Don't
// take a DWAutoLock on the same lockable inside this scope; the thread would wait for itself.
class DWAutoSharedLock {
public:
    explicit DWAutoSharedLock(DWSharedLockable& lockable) : m_lockable(lockable) {
        m_lockable.lock_shared();
    }
    ~DWAutoSharedLock() { m_lockable.unlock_shared(); }
    DWAutoSharedLock(const DWAutoSharedLock&) = delete;
    DWAutoSharedLock& operator=(const DWAutoSharedLock&) = delete;

private:
    DWSharedLockable& m_lockable;
};

// Keeps its own copy of the DWMutex value and neither creates nor destroys the mutex, which must
// stay valid until the guard is gone.
class DWAutoMutex {
public:
    explicit DWAutoMutex(DWMutex mutex) : m_mutex(mutex) { DWMutexLock(m_mutex); }
    ~DWAutoMutex() { DWMutexUnlock(m_mutex); }
    DWAutoMutex(const DWAutoMutex&) = delete;
    DWAutoMutex& operator=(const DWAutoMutex&) = delete;

private:
    DWMutex m_mutex;
};
