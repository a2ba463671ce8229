#include "DWBreakpad.h"

#include <atomic>

#include "DWLog.h"

namespace {
std::atomic<bool> s_handlerInstalled{false};
}

bool DWBreakpad::isInitialized() {
    return s_handlerInstalled.load();
}

bool DWBreakpad::writeMiniDump() {
    if (!s_handlerInstalled.load()) {
        DW_LOG_WARN(DWLogCh::DW_BREAKPAD, "miniDump requested before breakpad was initialized");
        return false;
    }
    return false;
}
