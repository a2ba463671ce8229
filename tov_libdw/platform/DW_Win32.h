// The platform layer: the one place where the library meets the operating system's process,
// signal, thread and mutex services. Everything else calls these names.
#pragma once

#include <cstdint>
#include <string>

// --- process handlers, signals and the shutdown request ---
void _DWInitLibrary();
void _DWShutdownLibrary();
void _DWInstallProcessHandlers();
void _DWOnSignal(int signal);
void DWSimulateShutdownSignal();
[[noreturn]] void DWSimulateAbortSignal();
// Returns the shutdown-requested flag (set by SIGTERM, SIGINT, SIGHUP) and clears it.
bool DWConsumeShutdownRequest();
// Whether a shutdown has been requested, leaving the request for the loop that consumes it.
bool DWPeekShutdownRequest();
[[noreturn]] void _DWMemoryDepletionHandler(size_t size);
[[noreturn]] void _DWPureCallHandler();
// One Warn line "<stamp>: [warn] <where><text>[<pid>]<tail>" to the crash descriptors of the log
// layer (write(2), no filter); async-signal-safe, for the fatal-signal and crash-report paths.
void _DWWriteCrashLine(const char* where, const char* text, bool withPid, const char* tail);

// --- recursive mutexes ---
struct DWMutexRecord;
typedef DWMutexRecord* DWMutex;
DWMutex DWMutexOpen();
void DWMutexLock(DWMutex mutex);
void DWMutexUnlock(DWMutex mutex);
void DWMutexClose(DWMutex mutex);

// --- threads ---
// The thread table: opened by _DWInitLibrary (which registers the calling thread as "(main)")
// and closed by _DWShutdownLibrary.
void _DWThreadTableOpen();
void _DWThreadTableClose();
typedef void (*DWThreadProc)(void* argument);
// Starts a named thread running proc(argument); its id, or 0 when no thread could be made.
uint32_t DWThreadOpen(const std::string& name, DWThreadProc threadProc, void* argument);
// Waits for the thread to end, then forgets it.
void DWThreadClose(uint32_t thread);
// The calling thread's id as the thread table knows it.
uint32_t DWThreadCurrentId();
// The name under which the thread is registered; empty when it is not.
std::string DWThreadGetName(uint32_t thread);
// Sleeps duration/1000 milliseconds (truncated; 0 yields the processor).
void DWThreadSleep(int64_t durationUsec);

// --- files, operating system, memory ---
bool DWFileAllocate(const std::string& path, int64_t size, bool* sparse = nullptr);
void DWGetOSInfo(bool& isWow64, std::string& osType, std::string& osVersion);
uint32_t DWGetProcessMemoryUsage();
bool DWComputeVirtualizedPath(const std::string& path, std::string& out);
// The administrator test: the effective user is root.
bool DWIsUserAnAdmin();

// The data folder (also the install folder): ${XDG_DATA_HOME:-$HOME/.local/share}/Zorvan,
// created with mode 0700 when missing. Empty when it cannot be had.
std::string DWGetDataFolder();
// The same; when it cannot be had, reason says why (the text of the Error line, if one).
std::string DWGetDataFolder(std::string* reason);
// Takes an exclusive lock on the data folder, held until the process ends, so that one client
// at a time keeps its journal there. False, with the reason, when another process holds it.
bool DWLockDataFolder(const std::string& folder, std::string& reason);
// The folder the data folder goes in (XDG_DATA_HOME when absolute, else the home's
// .local/share; an absolute HOME, else the account's), without making anything.
std::string _DWDataFolderBase();
