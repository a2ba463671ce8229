/*
 * Runs xdg-open on the target and turns its exit status into true or a failure name; errorName is
 * left empty on success.
 */
#include "UIShellOpen.h"

#include <memory>

#include "DWLog.h"
#include "DWProcess.h"

namespace {
constexpr int64_t S_WAIT_MS = 5000;
}

bool UIShellOpen(const std::string& target, std::string& errorName) {
    errorName.clear();
    DWProcessInfo* started = nullptr;
    // A start reported as successful but without a process counts as a failure too.
    if (!DWCreateProcess({"xdg-open", target}, false, false, "", &started) || !started) {
        delete started;
        errorName = "SE_ERR_ASSOCINCOMPLETE";
        return false;
    }
    std::unique_ptr<DWProcessInfo> process(started);
    // Some handlers run the viewer in the foreground: one still running after a while has
    // taken the target.
    if (!process->waitForExit(S_WAIT_MS)) return true;
    uint32_t code = 0;
    // An unreadable status becomes 1, which ends as SE_ERR_ASSOCINCOMPLETE instead of passing for
    // success.
    if (!process->getExitCode(code)) code = 1;
    if (code == 0) return true;
    errorName = code == 2   ? "ERROR_FILE_NOT_FOUND"
                : code == 3 ? "SE_ERR_NOASSOC"
                            : "SE_ERR_ASSOCINCOMPLETE";
    DW_LOG_WARN(DWLogCh::DW, "xdg-open failed for '" + target + "': " + errorName);
    return false;
}
