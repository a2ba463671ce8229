// A synchronized object that owns one worker thread running a loop of virtual callbacks, and
// DWAutoInfo, which logs the start and end of a scope with its duration.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "DWEvent.h"
#include "DWSynchronizedObject.h"

// The worker holds the object's mutex during onThreadStartup, every onThreadLoop and
// onThreadShutdown, and releases it only while it sleeps between passes; a stop request is
// noticed at the top of the next pass. The worker's own event ends its sleep between passes and
// its socket waits (DWThreadGetWakeEvent): stop and wake set it.
//
// The destructor stops and joins a thread still running, but by then a subclass's own members are
// gone: subclasses whose callbacks use their members call stop(true) in their own destructor.
class DWThreadObject : public DWSynchronizedObject {
public:
    DWThreadObject();
    ~DWThreadObject() override;

    void test() override;

    // Starts the worker under the name. Refused (a failed check) while a thread of this object
    // has not been joined.
    void start(const std::string& name);
    // Asks the loop to end, without taking the mutex; with wait also joins. Must not be called
    // from the worker with wait, nor while holding the object's mutex.
    void stop(bool wait);
    // Waits until the worker has ended and releases it. Does not ask it to stop. Callers on
    // several threads all wait for the end.
    void join();
    std::string getName() const;
    // Set by stop; read without the mutex.
    bool isStopRequested() const { return m_stopRequested; }
    // Ends the worker's current sleep or socket wait, or the next one; from any thread, without
    // the mutex.
    void wake();
    // The worker's event, for producers that wake it when they hand it work (not owned).
    DWEvent getWakeEvent() const { return m_wake; }

    // What onThreadLoop returns to sleep until woken.
    static constexpr int64_t S_UNTIL_WOKEN = INT64_MAX;

protected:
    virtual void onThreadStartup() {}
    // One pass of work: microseconds to sleep before the next pass (0 none, S_UNTIL_WOKEN until
    // woken); negative ends the loop.
    virtual int64_t onThreadLoop() { return -1; }
    virtual void onThreadShutdown() {}

private:
    friend void DWThreadObject_ThreadProc(void* data);

    // Its own lock: stop logs the name without the object's mutex, which a loop may hold while
    // it blocks in its own wait.
    mutable std::mutex m_nameLock;
    std::string m_threadName;
    std::atomic<bool> m_stopRequested;
    DWEvent m_wake;
    uint32_t _thread;
    // Held across a whole join: a thread can be joined once, and a second joiner must not return
    // while the worker still runs on the object.
    std::mutex m_joinLock;
};

void DWThreadObject_ThreadProc(void* data);

// The processors the calling thread may run on (its affinity, as taskset or a container's cpuset
// leave it), at least 1: what sizes a pool of workers, where the machine's count would
// oversubscribe the few cores a process was given.
int DWThreadUsableCores();

// Logs "Starting [name]." when made and "Finished [name] (duration)." when it goes (Info, "DW").
class DWAutoInfo {
public:
    explicit DWAutoInfo(const std::string& name);
    ~DWAutoInfo();
    DWAutoInfo(const DWAutoInfo&) = delete;
    DWAutoInfo& operator=(const DWAutoInfo&) = delete;

private:
    const std::string m_name;
    const int64_t m_startUsec;
};
