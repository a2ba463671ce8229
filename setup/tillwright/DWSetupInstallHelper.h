// The control panel's part of the installation: earlier control panel files moved aside so that
// those in use can be replaced, the control panel's installer run, its registration written
// (the registry store's name-space and class keys, the task file CplTasks.xml and the desktop
// entry that shows it in the desktop's menus). Logs on "DW_INSTALLER".
#pragma once

#include <string>
#include <vector>

#include "DWInstallHelper.h"

class DWSetupInstallHelper : public DWInstallHelper {
public:
    static const char* const S_CLSID;    // "{305CA226-D286-468e-B848-2B2E8E697B74}"
    static const char* const S_TASK_ID;  // "{AF48EEE8-22D8-47F2-B288-E6253CAC3187}"
    static const char* const S_APPLET_NAME;
    static const char* const S_INFO_TIP;
    static const char* const S_APPLICATION_NAME;
    static const char* const S_CATEGORY;
    static const char* const S_TASKS_FILE;      // "CplTasks.xml"
    static const char* const S_LANGUAGES;       // "Languages"
    static const char* const S_INSTALLER_NAME;  // "Dashmere_Installer"

    // installerPath's last segment must be exactly "Dashmere_Installer"; executableName is the
    // control panel's program in the install folder; mode "Win7" or empty.
    static bool runDashmereInstaller(const std::string& installerPath,
                                     const std::string& executableName, const std::string& mode);
    // Removes the folder of moved items with everything in it when it is a folder; true.
    static bool dashmereTempDirCleanup();

    // The 13 lines of CplTasks.xml for the control panel's program (the texts XML-escaped).
    static std::string cplTasksText(const std::string& executablePath);
    // The desktop entry that starts the control panel's program.
    static std::string desktopEntryText(const std::string& executablePath);
    // & < > " and ' as XML entities.
    static std::string xmlEscape(const std::string& text);

    // The install program's list of what it put down: one absolute path a line, a folder
    // ending in "/", a folder before what it holds.
    static const char* const S_MANIFEST;  // "install_manifest.txt"
    // The setup programs' uninstall: DWInstallHelper::uninstall (the keep list with keepLogs),
    // then every entry of the install folder's manifest that lies outside the folder, last
    // first (files, links and empty folders; a folder that still holds something stays).
    // Nothing else outside the folder is touched. False only without an install folder.
    static bool uninstall(bool keepLogs);
    // The manifest's entries outside the install folder, in the manifest's order; lines that
    // are not absolute or hold a "." or ".." segment are left out (logged).
    static std::vector<std::string> outsideManifestEntries(const std::string& installFolder);
};
