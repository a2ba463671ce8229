// Crash dumps. Until breakpadInit has installed the crash handler, a requested dump is only
// logged and nothing is written.
#pragma once

class DWBreakpad {
public:
    // True when a dump of the calling thread's state was written; false without a handler.
    static bool writeMiniDump();
    // Whether the crash handler is installed.
    static bool isInitialized();
};
