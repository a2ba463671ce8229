#include "DWShell.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "DWLog.h"
#include "DWProcess.h"

int DWShellOpen(const std::string& target, const std::string& workingFolder, int waitMs) {
    DWProcessInfo* started = nullptr;
    if (!DWCreateProcess(std::vector<std::string>{"xdg-open", target}, false, false, workingFolder,
                         &started) ||
        !started) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Couldn't run xdg-open for '" + target + "'");
        return -1;
    }
    // An opener that outlives the bound is left to the reaper.
    const std::unique_ptr<DWProcessInfo> process(started);
    if (!process->waitForExit(waitMs)) return DW_SHELL_STILL_RUNNING;
    uint32_t code = 0;
    if (!process->getExitCode(code)) return -1;
    return static_cast<int>(code);
}

bool DWShellOpenFile(std::string& errorName, const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // A folder that is gone must not stop the opener: it reports the missing file itself.
    std::error_code error;
    if (!folder.empty() && !std::filesystem::is_directory(folder, error)) folder.clear();
    const int status = DWShellOpen(path, folder);
    switch (status) {
        case 0:
        case DW_SHELL_STILL_RUNNING:
            errorName.clear();
            return true;
        case 2:
            errorName = "ERROR_FILE_NOT_FOUND";
            return false;
        case 3:
        case -1:
            // No program for the file; the system offers no chooser to fall back on.
            errorName = "SE_ERR_NOASSOC";
            return false;
        default:
            errorName = "SE_ERR_ASSOCINCOMPLETE";
            return false;
    }
}
