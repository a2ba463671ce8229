// The thread half of the platform layer: named threads with a process-wide table, sleeps, file
// pre-allocation, the operating-system description, the working set and the virtual store path.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <string>

#include "DW.h"
#include "DWEvent.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"
#include "zv_common.h"

namespace {

struct DWThreadRecord {
    std::string name;
    uint32_t id = 0;
    pthread_t handle{};
    bool joinable = false;  // false for threads the table did not start ("(main)")
    bool joining = false;   // a DWThreadClose is waiting for it
};

// Ids are handed out by the table rather than taken from the kernel: a kernel id can be reused
// as soon as a thread ends, before it is joined, and would then name two records.
std::atomic<uint32_t> s_nextThreadId{1};
std::atomic<DWMutex> DWThread_threadMutex{nullptr};
std::map<uint32_t, DWThreadRecord> DWThread_threadIDThreadMap;
thread_local uint32_t t_currentThreadId = 0;

struct DWThreadStartRecord {
    DWThreadProc proc;
    void* argument;
    std::string name;
    uint32_t id;
};

bool DWAssocContains(const std::map<uint32_t, DWThreadRecord>& map, uint32_t key) {
    return map.find(key) != map.end();
}

uint32_t _DWNewThreadId() {
    uint32_t id = s_nextThreadId.fetch_add(1);
    while (id == 0) id = s_nextThreadId.fetch_add(1);  // 0 means "no thread"
    return id;
}

// The kernel keeps at most 15 bytes of a thread name; cut on a UTF-8 character boundary.
std::string _DWKernelThreadName(const std::string& name) {
    if (name.size() <= 15) return name;
    size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

void _DWThreadFunc_Inner(DWThreadStartRecord* start) {
    const DWThreadProc proc = start->proc;
    void* const argument = start->argument;
    t_currentThreadId = start->id;
    delete start;
    try {
        proc(argument);
    } catch (const std::exception& e) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    std::string("ERROR Uncaught 'exception' exception in thread, aborting. (") +
                        e.what() + ")");
        DWAbort();
    }
}

void* _DWThreadFunc(void* data) {
    _DWInstallProcessHandlers();
    _DWThreadFunc_Inner(static_cast<DWThreadStartRecord*>(data));
    return nullptr;
}

}  // namespace

void _DWThreadTableOpen() {
    DWMutex mutex = DWMutexOpen();
    DWThread_threadMutex.store(mutex);
    const uint32_t id = _DWNewThreadId();
    t_currentThreadId = id;
    DWMutexLock(mutex);
    DWThreadRecord& record = DWThread_threadIDThreadMap[id];
    record.name = "(main)";
    record.id = id;
    record.handle = pthread_self();
    record.joinable = false;
    DWMutexUnlock(mutex);
}

void _DWThreadTableClose() {
    DWMutex mutex = DWThread_threadMutex.exchange(nullptr);
    if (!mutex) return;
    DWMutexLock(mutex);
    // Threads still running go on by themselves, as a closed handle leaves a thread running.
    for (auto& entry : DWThread_threadIDThreadMap) {
        if (entry.second.joinable && !entry.second.joining) pthread_detach(entry.second.handle);
    }
    DWThread_threadIDThreadMap.clear();
    DWMutexUnlock(mutex);
    DWMutexClose(mutex);
    t_currentThreadId = 0;
}

uint32_t DWThreadOpen(const std::string& name, DWThreadProc threadProc, void* argument) {
    DW_ASSERT(DWLogCh::DW_WIN32, threadProc);
    DWMutex mutex = DWThread_threadMutex.load();
    DWMutexLock(mutex);  // before _DWInitLibrary: the assertion "mutex"
    const uint32_t id = _DWNewThreadId();
    DWThreadStartRecord* start = new DWThreadStartRecord{threadProc, argument, name, id};
    // The record is in the table before the thread runs, so the thread can read its own name.
    DWThreadRecord& record = DWThread_threadIDThreadMap[id];
    record.name = name;
    record.id = id;
    record.joinable = true;
    const int rc = pthread_create(&record.handle, nullptr, _DWThreadFunc, start);
    if (rc != 0) {
        DWThread_threadIDThreadMap.erase(id);
        DWMutexUnlock(mutex);
        delete start;
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Could not create thread '" + name + "' [" + DWIntToString(rc) + "]");
        return 0;
    }
    pthread_setname_np(record.handle, _DWKernelThreadName(name).c_str());
    DWMutexUnlock(mutex);
    return id;
}

void DWThreadClose(uint32_t thread) {
    DW_ASSERT(DWLogCh::DW_WIN32, thread);
    DWMutex mutex = DWThread_threadMutex.load();
    DWMutexLock(mutex);
    const uint32_t threadID = thread;
    // The condition's text is the logged message, spaces and all.
    // clang-format off
    const bool known = DW_CHECK(DWLogCh::DW_WIN32, DWAssocContains( DWThread_threadIDThreadMap, threadID ));
    // clang-format on
    if (!known) {
        DWMutexUnlock(mutex);
        return;
    }
    auto found = DWThread_threadIDThreadMap.find(threadID);
    // A thread cannot wait for itself, the main thread is not ours to join, and only one caller
    // may wait for a thread.
    if (!DW_CHECK(DWLogCh::DW_WIN32, found->second.joinable && !found->second.joining &&
                                         thread != t_currentThreadId)) {
        DWMutexUnlock(mutex);
        return;
    }
    found->second.joining = true;
    const pthread_t handle = found->second.handle;
    DWMutexUnlock(mutex);

    // Wait outside the table mutex, so other threads can start and end meanwhile.
    const int rc = pthread_join(handle, nullptr);
    if (rc != 0)
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Could not join thread " + DWUIntToString(thread) + " [" +
                                           DWIntToString(rc) + "]");

    mutex = DWThread_threadMutex.load();
    if (!mutex) return;  // the table was closed while we waited
    DWMutexLock(mutex);
    DWThread_threadIDThreadMap.erase(thread);
    DWMutexUnlock(mutex);
}

uint32_t DWThreadCurrentId() {
    return t_currentThreadId;
}

std::string DWThreadGetName(uint32_t thread) {
    DWMutex mutex = DWThread_threadMutex.load();
    if (!mutex) return "";
    DWMutexLock(mutex);
    std::string name;
    auto found = DWThread_threadIDThreadMap.find(thread);
    if (found != DWThread_threadIDThreadMap.end()) name = found->second.name;
    DWMutexUnlock(mutex);
    return name;
}

void DWThreadSleep(int64_t duration) {
    DW_ASSERT(DWLogCh::DW_WIN32, duration >= 0);
    const int64_t ms = duration / 1000;
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    // A signal (the shutdown request) interrupts the sleep; sleep out the rest.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// --- wake-up events ---

// An eventfd: its counter is the event, a read clears it. The flag says a write is already
// waiting to be read, so that setting a set event costs no system call (a busy consumer is
// told once per wait, not once per message).
struct DWEventRecord {
    int fd = -1;
    std::atomic<bool> set{false};
};

DWEvent DWEventOpen() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Could not create an event [" + std::to_string(err) + "]");
        return nullptr;
    }
    DWEvent event = new DWEventRecord;
    event->fd = fd;
    return event;
}

void DWEventClose(DWEvent event) {
    if (!event) return;
    ::close(event->fd);
    delete event;
}

void DWEventSet(DWEvent event) {
    if (event->set.exchange(true, std::memory_order_acq_rel)) return;
    const uint64_t one = 1;
    // Only a full counter refuses, and then the event is set already.
    while (write(event->fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

bool DWEventWait(DWEvent event, int64_t durationUsec) {
    if (!event) {
        if (durationUsec > 0) DWThreadSleep(durationUsec);
        return false;
    }
    // Rounded up, so a wait for a timer never ends just before it is due.
    const int64_t ms =
        durationUsec < 0 ? -1 : std::min<int64_t>((durationUsec + 999) / 1000, INT32_MAX);
    pollfd entry{event->fd, POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(ms));
    while (ready < 0 && errno == EINTR) ready = poll(&entry, 1, static_cast<int>(ms));
    if (ready <= 0) return false;
    // Read, then cleared: cleared first, a set between the two wrote a count the read took,
    // and the flag it left stood with nothing to read, so every later set was swallowed. A set
    // between the read and the clear is one this wait answers; one after it writes again.
    uint64_t count = 0;
    const bool taken =
        read(event->fd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count));
    event->set.exchange(false, std::memory_order_acq_rel);
    return taken;
}

namespace {
thread_local DWEvent t_wakeEvent = nullptr;
}  // namespace

void DWThreadSetWakeEvent(DWEvent event) {
    t_wakeEvent = event;
}

DWEvent DWThreadGetWakeEvent() {
    return t_wakeEvent;
}

int DWEventDescriptor(DWEvent event) {
    return event ? event->fd : -1;
}

// --- files, operating system, memory ---

bool DWFileAllocate(const std::string& path, int64_t size, bool* sparse) {
    DW_CHECK(DWLogCh::DW_WIN32, !path.empty());
    DW_LOG_INFO(DWLogCh::DW_WIN32,
                "Allocating file '" + path + "' to size " + DWInt64ToString(size));
    if (sparse) *sparse = false;

    // Made when missing, opened as it is otherwise.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Error opening file '" + path + "' to allocate it, not allocating.");
        return false;
    }

    bool result = true;
    struct stat before {};
    const bool haveBefore = fstat(fd, &before) == 0;
    if (size < 0) {
        errno = EINVAL;
        std::string err;
        DWLog::getSystemErrorMessage(&err);
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Error setting file pointer on file '" + path + "' [" + err + "]");
        result = false;
    } else if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        std::string err;
        DWLog::getSystemErrorMessage(&err);
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "Error setting end of file on file '" + path + "' [" + err + "]");
        result = false;
    }

    // Extending with ftruncate leaves a hole where the file system supports them; it is sparse
    // when fewer blocks are allocated than the size needs.
    bool madeSparse = false;
    struct stat after {};
    if (result && haveBefore && fstat(fd, &after) == 0 && size > before.st_size) {
        const int64_t allocated = static_cast<int64_t>(after.st_blocks) * 512;
        madeSparse = allocated < size;
        const int64_t blockSize = after.st_blksize > 0 ? after.st_blksize : 4096;
        if (!madeSparse && size - static_cast<int64_t>(before.st_blocks) * 512 > 2 * blockSize)
            DW_LOG_INFO(DWLogCh::DW_WIN32, "No sparse file system support for file '" + path + "'");
    }

    if (close(fd) != 0) {
        std::string err;
        DWLog::getSystemErrorMessage(&err);
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Error closing file '" + path + "' [" + err + "]");
        result = false;
    }
    if (result && sparse) *sparse = madeSparse;
    return result;
}

void DWGetOSInfo(bool& isWow64, std::string& osType, std::string& osVersion) {
    char* version = nullptr;
    char* type = nullptr;
    int wow64 = 0;
    const int rc = _zv_getOsInfo(&version, &type, &wow64);
    if (rc == -1) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "GetVersionEx error");
        osType = "unknown";
        osVersion = "unknown";
        isWow64 = false;
    } else {
        osType = type ? type : "unknown";
        osVersion = version ? version : "unknown";
        isWow64 = rc == 0 && wow64 != 0;
        if (rc == -2) {
            std::string err;
            DWLog::getSystemErrorMessage(&err);
            DW_LOG_WARN(DWLogCh::DW_WIN32, "IsWow64Process failed [" + err + "]");
        }
    }
    _zv_free(&version);
    _zv_free(&type);
    DW_LOG_TRACE(DWLogCh::DW_WIN32, "osType = " + osType + ", osVersion = " + osVersion);
}

uint32_t DWGetProcessMemoryUsage() {
    // statm: total program size, then the resident set, both in pages.
    FILE* file = fopen("/proc/self/statm", "re");
    if (!file) return 0;
    unsigned long long totalPages = 0, residentPages = 0;
    const int fields = fscanf(file, "%llu %llu", &totalPages, &residentPages);
    fclose(file);
    if (fields != 2) return 0;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return 0;
    const unsigned long long bytes = residentPages * static_cast<unsigned long long>(pageSize);
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

bool DWIsUserAnAdmin() {
    return ::geteuid() == 0;
}

bool DWComputeVirtualizedPath(const std::string& path, std::string& out) {
    char folder[260] = {0};
    if (!_zv_getLocalAppDataPath(folder)) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Could not get local applications directory");
        return false;
    }
    std::string result = std::string(folder) + "/VirtualStore";
    const size_t drive = path.find(":/");
    std::string rest = drive == std::string::npos ? path : path.substr(drive + 2);
    const size_t first = rest.find_first_not_of('/');
    rest = first == std::string::npos ? "" : rest.substr(first);
    const size_t last = rest.find_last_not_of('/');
    rest = last == std::string::npos ? "" : rest.substr(0, last + 1);
    if (!rest.empty()) result += "/" + rest;
    out = result;
    return true;
}
