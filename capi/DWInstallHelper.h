// The install folders and the agent's own uninstall, done from outside the agent: the running
// client is asked to uninstall and stopped, the prompt program is ended, the product's
// registry keys and the install folder are removed. Logs on "DW_INSTALLER".
#pragma once

#include <string>

class DWInstallHelper {
public:
    // The per-user install folder (local application data and "/Zorvan"); false (logged) when
    // it cannot be had.
    static bool getInstallPath(std::string& path);
    // The legacy product's install folder (_zv_getLegacyInstallPath: the data home's
    // "Common/Zorvan"); false when it does not exist.
    static bool getLegacyInstallPath(std::string& path);
    // False only when the install folder cannot be had; every later step carries on past its
    // failure. keepLogs leaves the install folder with the files of the keep list
    // (DWRemoveDirectoryKeeping).
    static bool uninstall(bool keepLogs = false);
    // The control panel's desktop entry: the data home's "applications/zorvan-dashmere.desktop".
    static bool getDesktopEntryPath(std::string& path);
    // Ends every process of this user whose program is named name (with a folder, only those
    // whose program file lies inside it), each through a handle that pins it (never a pid
    // another process took over). The number signalled.
    static int killUserProcesses(const std::string& name, const std::string& folder = "");
};

// Deletes the folder with everything in it, depth first, never following a symbolic link (a
// link is removed, its target stays). The result of removing the folder itself: 0, or -1.
int DWRemoveDirectoryRecursive(const std::string& path);
// With keep, empties the folder but for its files "installer.txt", "guid.ini",
// "custom-version.txt" and "client.ini.debug" (subfolders go in every case) and leaves the
// folder; without, DWRemoveDirectoryRecursive. Failures of single deletions are not reported.
void DWRemoveDirectoryKeeping(const std::string& path, bool keep);
