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
    // There is no legacy install folder here: always false.
    static bool getLegacyInstallPath(std::string& path);
    // False only when the install folder cannot be had; every later step carries on past its
    // failure.
    static bool uninstall();
    // Ends every process of this user whose program is named name, each through a handle that
    // pins it (never a pid another process took over). The number signalled.
    static int killUserProcesses(const std::string& name);
};

// Deletes the folder with everything in it, depth first, never following a symbolic link (a
// link is removed, its target stays). The result of removing the folder itself: 0, or -1.
int DWRemoveDirectoryRecursive(const std::string& path);
