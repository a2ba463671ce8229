// CLIFileStateGuard: the one way a download record's state changes. Each record owns one guard,
// made by the record itself, holding the record, the client configuration and the global data.
#pragma once

#include "DWFileState.h"

class CLIFileAttributes;
class CLIGlobalData;
class DWJsonLockingData;

class CLIFileStateGuard {
public:
    // None of the three is owned; the record outlives its guard.
    CLIFileStateGuard(CLIFileAttributes& attributes, DWJsonLockingData* configuration,
                      CLIGlobalData* globalData);
    CLIFileStateGuard(const CLIFileStateGuard&) = delete;
    CLIFileStateGuard& operator=(const CLIFileStateGuard&) = delete;

    // Writes the state's name into the record's "status"; true when the record now holds it.
    bool transition(const DWFileState& to);

    CLIFileAttributes& getAttributes() { return _attributes; }

private:
    CLIFileAttributes& _attributes;
    DWJsonLockingData* _configuration;
    CLIGlobalData* _globalData;
};
