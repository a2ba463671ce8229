#include "DW.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "DWBreakpad.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"

namespace {
// Only the main thread changes the count, before other threads start and after they end.
int s_initCount = 0;
// Taken with exchange, so exactly one thread runs the logged abort.
std::atomic<bool> s_aborting{false};

[[noreturn]] void endProcess() {
    // exit(-1) would run static destructors under threads that still log; flush and leave.
    std::cout.flush();
    fflush(nullptr);
    _exit(255);
}
}  // namespace

DWObject::~DWObject() = default;
void DWObject::test() {}

void DWInit(const std::string& name) {
    (void)name;
    if (s_initCount++ != 0) return;
    _DWInitLibrary();
}

void DWShutdown() {
    if (s_initCount-- != 1) {
        // Unmatched shutdowns keep the count at 0.
        if (s_initCount < 0) s_initCount = 0;
        return;
    }
    _DWShutdownLibrary();
}

int DWInitCount() {
    return s_initCount;
}

bool _DWIsAborting() {
    return s_aborting.load();
}
bool _DWTakeAbortFlag() {
    return s_aborting.exchange(true);
}

void DWAbort() {
    if (_DWTakeAbortFlag()) {
        // A fault during the abort (any thread): let the first abort finish logging.
        timespec wait{5, 0};
        while (nanosleep(&wait, &wait) != 0) {
        }
        _exit(255);
    }
    if (DWLog::isEnabled(DWLogCh::DW, DWLog::WARN)) {
        std::string text = "---- ERROR: UNCLEAN SHUTDOWN for pid: ";
        DWStringAppendUInt(text, static_cast<uint32_t>(getpid()));
        text += " ----";
        DWLog::logStatement(DWLogCh::DW, DWLog::WARN, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                            text);
    }
    DWBreakpad::writeMiniDump();
    endProcess();
}

void _DWAssertFailed(const DWLog::Channel& channel, const char* file, const char* function,
                     int line, const char* expression) {
    // Logged on every writer whatever the filter says.
    DWLog::logStatement(channel, DWLog::ERROR, file, function, line,
                        std::string("Assertion failed, aborting. (") + expression + ")");
    DWSimulateAbortSignal();
}

bool _DWCheckFailed(const DWLog::Channel& channel, const char* file, const char* function, int line,
                    const char* expression) {
    if (DWLog::isEnabled(channel, DWLog::WARN))
        DWLog::logStatement(channel, DWLog::WARN, file, function, line,
                            std::string("Expected condition false. (") + expression + ")");
    return false;
}
