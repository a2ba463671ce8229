#include "DWInstallHelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "CLIConstants.h"
#include "DW.h"
#include "DWJson.h"
#include "DWProcess.h"
#include "DWProcessHandle.h"
#include "DWRegistry.h"
#include "DWStrUtils.h"
#include "zv_common.h"
#include "zv_internal.h"

namespace {

const char* const S_CONTROL_PANEL_CLASS_ID = "{305CA226-D286-468e-B848-2B2E8E697B74}";
const char* const S_UNINSTALL_AGENT = "(force)";
const char* const S_DESKTOP_ENTRY = "applications/zorvan-dashmere.desktop";
// What a kept install folder still holds after the uninstall: the install log and what support
// asks for.
const char* const S_KEEP_LIST[] = {"installer.txt", "guid.ini", "custom-version.txt",
                                   "client.ini.debug"};
constexpr int S_UNINSTALL_POLLS = 10;

std::string localUrl(const std::string& query) {
    return "http://127.0.0.1:" + std::to_string(ZV_AGENT_PORT) + "/api?function=" + query;
}

// Asks the agent to uninstall and waits, at most 10 tries a second apart, until it says the
// uninstall message went out.
void requestUninstall() {
    std::string body;
    if (!_zv_httpGet(S_UNINSTALL_AGENT,
                     localUrl("uninstall&cid=1&removing=true&uninstalltype=singleuser"), body))
        return;
    for (int poll = 0; poll < S_UNINSTALL_POLLS; ++poll) {
        if (!_zv_httpGet(S_UNINSTALL_AGENT, localUrl("getClientAttributes&cid=1&complete"), body))
            return;
        std::string error;
        DWJsonData* value = DWJsonData::parse(body, &error);
        const DWJsonObject* reply = dynamic_cast<const DWJsonObject*>(value);
        const DWJsonBool* sent =
            reply ? dynamic_cast<const DWJsonBool*>(reply->get("uninstallMsgSent")) : nullptr;
        const bool done = sent && sent->getValue();
        delete value;
        if (done) return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

bool kept(const std::string& name) {
    for (const char* keep : S_KEEP_LIST)
        if (name == keep) return true;
    return false;
}

// Removes what lies in the open folder (but for the keep list's files when keep is set), then
// nothing else; 0 when all went.
int removeContents(int folder, bool keep = false) {
    DIR* listing = fdopendir(folder);
    if (!listing) {
        ::close(folder);
        return -1;
    }
    int result = 0;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int fd = dirfd(listing);
    for (const std::string& name : names) {
        struct stat info;
        if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            result = -1;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            // Only files of the top folder are kept.
            const int child =
                openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || removeContents(child) != 0 ||
                unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0)
                result = -1;
        } else if (!(keep && kept(name)) && unlinkat(fd, name.c_str(), 0) != 0) {
            result = -1;
        }
    }
    closedir(listing);
    return result;
}

}  // namespace

bool DWInstallHelper::getInstallPath(std::string& path) {
    if (_zv_installPath(path)) return true;
    DW_LOG_WARN(DWLogCh::DW_INSTALLER,
                std::string("Error getting install path: ") + zv_errorToString(zv_getLastError()));
    return false;
}

bool DWInstallHelper::getLegacyInstallPath(std::string& path) {
    return _zv_getLegacyInstallPath(path);
}

namespace {
// True when the process runs a program file inside the folder (or no folder is given).
bool runsFrom(uint32_t pid, const std::string& folder) {
    if (folder.empty()) return true;
    std::error_code error;
    const std::string program =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    return !error && program.rfind(folder + "/", 0) == 0;
}
}  // namespace

int DWInstallHelper::killUserProcesses(const std::string& name, const std::string& folder) {
    std::string user, domain;
    DWCurrentProcessOwner(user, domain);
    std::vector<DWRunningProcess> processes;
    std::string message;
    if (!DWListProcesses(processes, message)) {
        DW_LOG_WARN(DWLogCh::DW_INSTALLER, "Couldn't list the processes: " + message);
        return 0;
    }
    int killed = 0;
    for (const DWRunningProcess& process : processes) {
        if (process.user != user || process.executable != name || !runsFrom(process.pid, folder))
            continue;
        DWProcessHandle handle;
        int error = 0;
        if (!handle.open(process.pid, error)) continue;
        // The pid may have passed to another process between the listing and the handle: what
        // the handle pins is looked at again.
        DWRunningProcess pinned;
        if (!DWLookupProcess(pinned, process.pid, message) || pinned.user != user ||
            pinned.executable != name || !runsFrom(process.pid, folder))
            continue;
        if (handle.terminate(error))
            ++killed;
        else
            DW_LOG_WARN(DWLogCh::DW_INSTALLER,
                        "Couldn't end " + name + " (" + std::to_string(process.pid) + ")");
    }
    return killed;
}

bool DWInstallHelper::getDesktopEntryPath(std::string& path) {
    char base[260];
    if (!_zv_getLocalAppDataPath(base)) return false;
    path = std::string(base) + "/" + S_DESKTOP_ENTRY;
    return true;
}

bool DWInstallHelper::uninstall(bool keepLogs) {
    std::string folder;
    if (!getInstallPath(folder)) return false;
    if (DWIsClientRunning()) requestUninstall();
    _zv_startClient("--stop", true);
    // Only this installation's prompt program: a program of that name run from elsewhere (another
    // installation's, or anything else) is none of the uninstall's business.
    killUserProcesses(CLIConstants::S_PROMPT_PROGRAM, folder);
    const std::string classId = S_CONTROL_PANEL_CLASS_ID;
    for (const std::string& tree :
         {std::string("Software\\Zorvan"), "Software\\Classes\\CLSID\\" + classId,
          "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Dashmere\\NameSpace\\" + classId,
          "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DashmereWOW64\\NameSpace\\" +
              classId,
          std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zorvan")})
        DWRegistry::deleteRegistryTree(HKEY_CURRENT_USER, tree);
    std::string desktopEntry;
    if (getDesktopEntryPath(desktopEntry)) unlink(desktopEntry.c_str());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    DWRemoveDirectoryKeeping(folder, keepLogs);
    return true;
}

int DWRemoveDirectoryRecursive(const std::string& path) {
    if (path.empty()) return 0;
    const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return -1;
    removeContents(folder);
    return rmdir(path.c_str()) == 0 ? 0 : -1;
}

void DWRemoveDirectoryKeeping(const std::string& path, bool keep) {
    if (!keep) {
        DWRemoveDirectoryRecursive(path);
        return;
    }
    if (path.empty()) return;
    const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) removeContents(folder, true);
}
