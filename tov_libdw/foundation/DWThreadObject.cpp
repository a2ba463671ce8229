#include "DWThreadObject.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "DWStrUtils.h"
#include "DWTime.h"

DWThreadObject::DWThreadObject() : m_wake(DWEventOpen()) {
    DW_SYNCHRONIZED_METHOD();
    _thread = 0;
    m_stopRequested = false;
}

DWThreadObject::~DWThreadObject() {
    bool running = false;
    {
        DW_SYNCHRONIZED_METHOD();
        running = !DW_CHECK(DWLogCh::DW_THREAD_OBJECT, !_thread);
    }
    // Owners should have joined; a thread left running would work on a freed object, so it is
    // stopped and joined here.
    if (running) stop(true);
    DWEventClose(m_wake);
}

void DWThreadObject::test() {
    DWSynchronizedObject::test();
}

void DWThreadObject::start(const std::string& name) {
    DW_SYNCHRONIZED_METHOD();
    DW_LOG_INFO(DWLogCh::DW_THREAD_OBJECT, "Creating thread '" + name + "'");
    // A second thread would replace the first, which then runs unjoined.
    if (!DW_CHECK(DWLogCh::DW_THREAD_OBJECT, !_thread)) return;
    {
        std::lock_guard<std::mutex> naming(m_nameLock);
        m_threadName = name;
    }
    m_stopRequested = false;
    // The mutex is held until start returns, so the worker cannot begin before _thread is set.
    _thread = DWThreadOpen(name, DWThreadObject_ThreadProc, this);
    DW_ASSERT(DWLogCh::DW_THREAD_OBJECT, _thread);
}

void DWThreadObject::stop(bool wait) {
    // Logged before the request: once woken, the thread's own shutdown may log at once.
    DW_LOG_INFO(DWLogCh::DW_THREAD_OBJECT, "Stopping thread '" + getName() + "'");
    m_stopRequested = true;
    wake();
    if (wait) join();
}

void DWThreadObject::wake() {
    if (m_wake) DWEventSet(m_wake);
}

void DWThreadObject::join() {
    DW_LOG_INFO(DWLogCh::DW_THREAD_OBJECT, "Joining thread '" + getName() + "'");
    std::lock_guard<std::mutex> joining(m_joinLock);
    uint32_t thread = 0;
    {
        DW_SYNCHRONIZED_METHOD();
        thread = _thread;
    }
    if (thread == 0) return;
    DWThreadClose(thread);
    DW_SYNCHRONIZED_METHOD();
    if (_thread == thread) _thread = 0;
}

std::string DWThreadObject::getName() const {
    std::lock_guard<std::mutex> naming(m_nameLock);
    return m_threadName;
}

void DWThreadObject_ThreadProc(void* data) {
    DW_ASSERT(DWLogCh::DW_THREAD_OBJECT, data);
    DWThreadObject* object = static_cast<DWThreadObject*>(data);
    DWMutexLock(object->_mutex);
    {
        std::string scope = "thread '" + object->getName() + "' (";
        DWStringAppendPointer(
            scope, reinterpret_cast<const void*>(static_cast<uintptr_t>(object->_thread)));
        scope += ")";
        DWAutoInfo info(scope);
        DWThreadSetWakeEvent(object->m_wake);
        object->onThreadStartup();
        while (!object->m_stopRequested) {
            const int64_t sleepUsec = object->onThreadLoop();
            if (sleepUsec < 0) break;
            DWMutexUnlock(object->_mutex);
            // A loop that paces itself in its own waits goes on at once.
            if (sleepUsec > 0 && !object->m_stopRequested)
                DWEventWait(object->m_wake,
                            sleepUsec == DWThreadObject::S_UNTIL_WOKEN ? -1 : sleepUsec);
            DWMutexLock(object->_mutex);
        }
        object->onThreadShutdown();
        DWThreadSetWakeEvent(nullptr);
    }
    DWMutexUnlock(object->_mutex);
}

DWAutoInfo::DWAutoInfo(const std::string& name)
    : m_name(name), m_startUsec(DWTime::getEpochTimeUsec()) {
    DW_LOG_INFO(DWLogCh::DW, "Starting [" + m_name + "].");
}

DWAutoInfo::~DWAutoInfo() {
    DW_LOG_INFO(DWLogCh::DW,
                "Finished [" + m_name + "] (" +
                    DWTime::formatDurationUsec(DWTime::getEpochTimeUsec() - m_startUsec) + ").");
}

int DWThreadUsableCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return count;
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}
