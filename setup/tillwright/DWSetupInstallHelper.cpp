#include "DWSetupInstallHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <system_error>

#include "CLIConstants.h"
#include "DW.h"
#include "DWDesktopEntry.h"
#include "DWFile.h"
#include "DWLocalizedStrings.h"
#include "DWProcess.h"
#include "DWRegistry.h"
#include "DW_Win32.h"

const char* const DWSetupInstallHelper::S_CLSID = "{305CA226-D286-468e-B848-2B2E8E697B74}";
const char* const DWSetupInstallHelper::S_TASK_ID = "{AF48EEE8-22D8-47F2-B288-E6253CAC3187}";
const char* const DWSetupInstallHelper::S_APPLET_NAME = "Zorvan Skyloom Interface";
const char* const DWSetupInstallHelper::S_INFO_TIP =
    "Configure your Zorvan Skyloom Interface settings.";
const char* const DWSetupInstallHelper::S_APPLICATION_NAME = "Zorvan.Skyloom";
const char* const DWSetupInstallHelper::S_CATEGORY = "3";
const char* const DWSetupInstallHelper::S_TASKS_FILE = "CplTasks.xml";
const char* const DWSetupInstallHelper::S_LANGUAGES = "Languages";
const char* const DWSetupInstallHelper::S_INSTALLER_NAME = "Dashmere_Installer";
const char* const DWSetupInstallHelper::S_MANIFEST = "install_manifest.txt";

namespace {

namespace fs = std::filesystem;

constexpr int S_TASK_NAME = 74;
constexpr int S_LOCALIZED_NAME = 75;
const char* const S_NAMESPACE_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Dashmere\\NameSpace\\";
const char* const S_NAMESPACE_KEY_WOW64 =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DashmereWOW64\\NameSpace\\";
const char* const S_CLASS_KEY = "Software\\Classes\\CLSID\\";
// Windows' published identifiers of the two task schemas the file is written in.
const char* const S_CPLTASKS_SCHEMA = "http://schemas.microsoft.com/windows/cpltasks/v1";
const char* const S_TASKS_SCHEMA = "http://schemas.microsoft.com/windows/tasks/v1";

#define RH_INFO(text) DW_LOG_INFO(DWLogCh::DW_INSTALLER, text)
#define RH_WARN(text) DW_LOG_WARN(DWLogCh::DW_INSTALLER, text)
#define RH_TRACE(text) DW_LOG_TRACE(DWLogCh::DW_INSTALLER, text)

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string oldFolder(const std::string& folder) {
    return folder + "/" + CLIConstants::S_OLD_CONTROL_PANEL;
}

bool present(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// A file comes back whole, a folder empty, a link as the same link.
void copyBack(const std::string& from, const std::string& to) {
    const fs::file_status status = fs::symlink_status(from);
    if (fs::is_symlink(status))
        fs::copy_symlink(from, to);
    else if (fs::is_directory(status))
        fs::create_directory(to);
    else
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

std::string DWSetupInstallHelper::xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string DWSetupInstallHelper::cplTasksText(const std::string& executablePath) {
    const std::string task = S_TASK_ID;
    return std::string("<?xml version=\"1.0\" ?>\n") + "  <applications xmlns=\"" +
           S_CPLTASKS_SCHEMA + "\" xmlns:sh=\"" + S_TASKS_SCHEMA + "\">\n" +
           "  <application id=\"" + S_CLSID + "\">\n" + "    <sh:task id=\"" + task + "\">\n" +
           "      <sh:name>" + xmlEscape(DWGetLocalizedString(S_TASK_NAME)) + "</sh:name>\n" +
           "      <sh:keywords>zorvan</sh:keywords>\n" + "      <sh:command>\"" +
           xmlEscape(executablePath) + "\"</sh:command>\n" + "    </sh:task>\n" +
           "    <category id=\"" + S_CATEGORY + "\">\n" + "      <sh:task idref=\"" + task +
           "\"/>\n" + "    </category>\n" + "  </application>\n" + "</applications>\n";
}

std::string DWSetupInstallHelper::desktopEntryText(const std::string& executablePath) {
    return std::string("[Desktop Entry]\nType=Application\n") +
           "Name=" + DWDesktopEntryEscapeString(DWGetLocalizedString(S_LOCALIZED_NAME)) + "\n" +
           "Comment=" + DWDesktopEntryEscapeString(S_INFO_TIP) + "\n" +
           "Exec=" + DWDesktopEntryExec(executablePath, {}) + "\n";
}

bool DWSetupInstallHelper::dashmereTempDirCleanup() {
    std::string folder;
    if (!getInstallPath(folder)) return false;
    const std::string moved = oldFolder(folder);
    try {
        if (fs::is_directory(fs::symlink_status(moved))) fs::remove_all(moved);
    } catch (const fs::filesystem_error& error) {
        RH_WARN("Error removing  '" + moved + "' was: " + error.what());
    }
    return true;
}

bool DWSetupInstallHelper::runDashmereInstaller(const std::string& installerPath,
                                                const std::string& executableName,
                                                const std::string& mode) {
    const size_t slash = installerPath.rfind('/');
    const std::string lastSegment =
        slash == std::string::npos ? installerPath : installerPath.substr(slash + 1);
    if (lastSegment != S_INSTALLER_NAME) {
        RH_WARN("Control panel installer '" + installerPath + "' doesn't end with '" +
                S_INSTALLER_NAME + "'");
        return false;
    }
    std::string folder;
    if (!getInstallPath(folder)) return false;
    const std::string items[] = {executableName, S_LANGUAGES, S_TASKS_FILE};

    bool found = false;
    for (const std::string& item : items) {
        const std::string itemPath = folder + "/" + item;
        if (present(itemPath)) {
            RH_TRACE("Found control panel file '" + itemPath + "', will try to move.");
            found = true;
            break;
        }
        RH_TRACE("Didn't find control panel file '" + itemPath + "'. Probably a new installation.");
    }
    if (!found) {
        RH_INFO("Don't see control panel files, assuming new install");
    } else {
        const std::string moved = oldFolder(folder);
        if (dashmereTempDirCleanup()) {
            try {
                fs::create_directory(moved);
            } catch (const fs::filesystem_error& error) {
                RH_WARN("Error creating '" + moved + "' was: " + error.what());
                return false;
            }
        }
        for (const std::string& item : items) {
            const std::string itemPath = folder + "/" + item;
            if (!present(itemPath)) continue;
            const std::string movedPath = moved + "/" + item;
            std::string step;
            try {
                step = "moving '" + itemPath + "' to '" + movedPath + "'";
                RH_INFO(step);
                fs::rename(itemPath, movedPath);
                step = "copying '" + movedPath + "' to '" + itemPath + "'";
                RH_INFO(step);
                copyBack(movedPath, itemPath);
                step = "deleting '" + movedPath + "'";
                RH_INFO(step);
                fs::remove_all(movedPath);
            } catch (const fs::filesystem_error& error) {
                RH_WARN("Error " + step + " was: " + error.what());
            }
        }
        dashmereTempDirCleanup();
    }

    // The quotes hold the path together; one inside it could not be quoted.
    if (installerPath.find('"') != std::string::npos ||
        !DWCreateProcess(quoted(installerPath), true, false, folder)) {
        RH_WARN("Couldn't launch '" + installerPath + "' control panel not installed.");
        return false;
    }

    bool wow64 = false;
    std::string type, version;
    DWGetOSInfo(wow64, type, version);
    if (!mode.empty()) type = mode;
    RH_INFO("OS Type: " + type);
    std::string nameSpace;
    if (!wow64 || type == "Win7") {
        RH_INFO("This is either a 32 bit system or 64 bit Win7.");
        nameSpace = S_NAMESPACE_KEY;
    } else {
        RH_INFO("This is a 64 bit system.");
        nameSpace = S_NAMESPACE_KEY_WOW64;
        if (!DWRegistry::setRegistryKey(HKEY_CURRENT_USER, nameSpace, "", "")) {
            RH_WARN("Unable to create 64 bit registry key.");
            return false;
        }
    }
    const std::string itemKey = nameSpace + S_CLSID;
    const std::string classKey = std::string(S_CLASS_KEY) + S_CLSID;
    const auto removeKeys = [&](bool classToo) {
        DWRegistry::deleteRegistryTree(HKEY_CURRENT_USER, itemKey);
        if (classToo) DWRegistry::deleteRegistryTree(HKEY_CURRENT_USER, classKey);
    };

    const std::string executablePath = folder + "/" + executableName;
    const std::string tasksPath = folder + "/" + S_TASKS_FILE;
    struct Entry {
        std::string key, name, value, message;
        int removes;  // 0 nothing, 1 the item key, 2 both keys
    };
    const Entry first[] = {
        {itemKey, "", S_APPLET_NAME, "Failed at setting control panel applet name.", 0},
        {classKey, "", S_APPLET_NAME, "Failed at setting control panel CLSID.", 1},
        {classKey, "InfoTip", S_INFO_TIP, "Failed at setting control panel InfoTip.", 2},
        {classKey, "LocalizedString", DWGetLocalizedString(S_LOCALIZED_NAME),
         "Failed at setting control panel LocalizedString.", 2},
        {classKey, "System.ApplicationName", S_APPLICATION_NAME,
         "Failed at setting control panel Application Name.", 2},
        {classKey, "System.Dashmere.Category", S_CATEGORY,
         "Failed at setting control panel System.Dashmere.Category.", 2},
    };
    for (const Entry& entry : first) {
        if (DWRegistry::setRegistryKey(HKEY_CURRENT_USER, entry.key, entry.name, entry.value))
            continue;
        RH_WARN(entry.message);
        if (entry.removes > 0) removeKeys(entry.removes > 1);
        return false;
    }

    const std::string text = cplTasksText(executablePath);
    bool write = true, differed = false;
    if (DWFileExists(tasksPath)) {
        std::string existing;
        if (!DWFileLoad(existing, tasksPath)) {
            RH_WARN("Error verifying existing " + tasksPath + ", assuming valid.");
        } else if (existing == text) {
            RH_INFO("Existing " + tasksPath + ", contents verified, skipping update.");
            write = false;
        } else {
            RH_WARN("Existing " + tasksPath + ", contents differ: " + existing +
                    ", will try to update");
            differed = true;
        }
    }
    if (write && !DWFileSaveString(tasksPath, text)) {
        std::string systemError;
        DWLog::getSystemErrorMessage(&systemError);
        RH_WARN("Unable to write to CplTasks.xml file [" + systemError + "]");
        if (differed) {
            RH_WARN("Existing " + tasksPath + ", corrupt, update failed.");
            removeKeys(true);
            return false;
        }
    }

    const Entry last[] = {
        {classKey, "System.Software.TasksFileUrl", quoted(tasksPath),
         "Failed at setting control panel System.Software.TasksFileUrl.", 2},
        {classKey + "\\DefaultIcon", "", quoted(executablePath),
         "Failed at setting control panel DefaultIcon.", 2},
        {classKey + "\\Shell\\Open\\Command", "", quoted(executablePath),
         "Failed at setting control panel Command.", 2},
    };
    for (const Entry& entry : last) {
        if (DWRegistry::setRegistryKey(HKEY_CURRENT_USER, entry.key, entry.name, entry.value))
            continue;
        RH_WARN(entry.message);
        removeKeys(true);
        return false;
    }

    // The desktop's form of the shell registration.
    std::string desktopEntry;
    if (!getDesktopEntryPath(desktopEntry) ||
        !DWDirCreateRecursive(desktopEntry.substr(0, desktopEntry.rfind('/'))) ||
        !DWFileSaveString(desktopEntry, desktopEntryText(executablePath))) {
        RH_WARN("Unable to write the desktop entry '" + desktopEntry + "'");
        removeKeys(true);
        return false;
    }
    return true;
}

std::vector<std::string> DWSetupInstallHelper::outsideManifestEntries(
    const std::string& installFolder) {
    std::vector<std::string> entries;
    std::string text;
    if (!DWFileLoad(text, installFolder + "/" + S_MANIFEST)) return entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line == installFolder || line.rfind(installFolder + "/", 0) == 0) continue;
        bool usable = line[0] == '/';
        std::istringstream segments(line);
        std::string segment;
        while (usable && std::getline(segments, segment, '/'))
            usable = segment != "." && segment != "..";
        if (!usable) {
            RH_WARN("Ignoring the manifest's line '" + line + "'");
            continue;
        }
        entries.push_back(line);
    }
    return entries;
}

bool DWSetupInstallHelper::uninstall(bool keepLogs) {
    std::string folder;
    if (!getInstallPath(folder)) return false;
    // Read first: the manifest lies in the folder that goes.
    const std::vector<std::string> outside = outsideManifestEntries(folder);
    const bool done = DWInstallHelper::uninstall(keepLogs);
    for (auto entry = outside.rbegin(); entry != outside.rend(); ++entry) {
        const bool isFolder = entry->back() == '/';
        struct stat info;
        if (lstat(entry->c_str(), &info) != 0) continue;
        // A folder goes only when it is empty and was listed as one; nothing is followed.
        const bool gone = isFolder ? S_ISDIR(info.st_mode) && rmdir(entry->c_str()) == 0
                                   : !S_ISDIR(info.st_mode) && unlink(entry->c_str()) == 0;
        RH_INFO((gone ? "Removed '" : "Left '") + *entry + "'");
    }
    return done;
}
