// The library frame: start-up and shut-down, the abort path, assertions and checks, the checked
// delete and the root object.
#pragma once

#include <string>

#include "DWLog.h"

class DWObject {
public:
    virtual ~DWObject();
    // The invariant check; subclasses put their invariants here.
    virtual void test();
};

// Reference-counted start and stop of the library; only the first DWInit and the DWShutdown that
// brings the count back to 0 do any work.
void DWInit(const std::string& name);
void DWShutdown();
// The current initialisation count; shutdowns without a matching init keep it at 0.
int DWInitCount();

// The one way out after an unrecoverable fault: logs the unclean-shutdown line, asks for a crash
// dump and exits with 255. A second abort (from any thread) sleeps 5 s and exits without logging.
[[noreturn]] void DWAbort();
// Sets the aborting flag; true when it was set already (async-signal-safe).
bool _DWTakeAbortFlag();
bool _DWIsAborting();

// Called by DW_ASSERT / DW_CHECK when their condition fails.
[[noreturn]] void _DWAssertFailed(const DWLog::Channel& channel, const char* file,
                                  const char* function, int line, const char* expression);
bool _DWCheckFailed(const DWLog::Channel& channel, const char* file, const char* function, int line,
                    const char* expression);

// Assertion: for programming errors only, never for outside input. Logs at Error on every writer
// (whatever the filter says) and aborts the process.
#define DW_ASSERT(channel, condition) \
    ((condition)                      \
         ? (void)0                    \
         : _DWAssertFailed((channel), __FILE__, __PRETTY_FUNCTION__, __LINE__, #condition))

// Check: yields whether the condition held; a failure logs at Warn when Warn is enabled.
#define DW_CHECK(channel, condition) \
    ((condition) ? true              \
                 : _DWCheckFailed((channel), __FILE__, __PRETTY_FUNCTION__, __LINE__, #condition))

// Deletes the object and clears the pointer; a null pointer is an assertion failure ("ptr").
template <class T>
void DWDeleteOrDie(T*& ptr) {
    DW_ASSERT(DWLogCh::DW, ptr);
    delete ptr;
    ptr = nullptr;
}
