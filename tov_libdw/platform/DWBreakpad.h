// Crash reports. breakpadInit installs the handler: from then on a fatal signal, a pure virtual
// call or DWAbort leaves a report "<folder>/<id>.dmp" (folder: the working folder's
// "Logs/dump"; id: 32 lower-case hex digits) holding the signal, the faulting address, the
// registers, the backtrace and a copy of /proc/self/maps; no memory image. Until then (and
// after breakpadUninstall) a requested dump is only logged and nothing is written.
//
// The report and its log lines are written with async-signal-safe calls only, on what
// breakpadInit prepared (folder text, descriptors, buffers): a crashed process may hold the
// log's locks or the allocator's. The lines go with write(2) to the crash descriptors of the
// log layer (the open log files), whatever the filter says.
#pragma once

class DWBreakpad {
public:
    // Installs the handler on the first call and logs "breakpad initialized!" on every call;
    // later calls keep the first folder. Always true.
    static bool breakpadInit();
    // A report of the calling thread's current state; false without a handler or when the
    // report could not be written.
    static bool writeMiniDump();
    static bool isInitialized();
    // The client's shut-down: later faults write no report.
    static void breakpadUninstall();

    // Before a fault's report: logs "Exception" and answers true (every fault is reported).
    static bool filterCallback(void* context, void* exceptionInfo, void* assertionInfo);
    // After a report: logs where it went (or that it failed) and returns succeeded.
    static bool minidumpCallback(const char* dumpPath, const char* minidumpId, void* context,
                                 void* exceptionInfo, void* assertionInfo, bool succeeded);

    // The fatal-signal path: signalInfo and machineContext are the handler's siginfo_t and
    // ucontext_t. Async-signal-safe; does nothing without a handler.
    static void _reportFatalSignal(int signal, const void* signalInfo, const void* machineContext);
    // The installed folder ("" without a handler).
    static const char* getDumpFolder();
};
