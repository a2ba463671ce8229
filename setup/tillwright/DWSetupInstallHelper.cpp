/*
 * Installs a control panel applet and, on uninstall, removes the manifest's entries that lie
 * outside the install folder. runDashmereInstaller runs a DashmereInstall, whose steps share their
 * state as members: the first step sets the folder and file paths, a later one the two registry
 * keys, and the steps after that register the applet under those keys, so the order can't be
 * changed freely. The tasks file and the desktop entry get their text from cplTasksText and
 * desktopEntryText. uninstall reads the manifest, lets the base class do its work and then deletes
 * what was listed outside.
 */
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

// Part of both registry keys and the application id in the tasks file; one constant keeps the
// three equal.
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

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

std::string oldFolder(const std::string& folder) {
    return folder + "/" + CLIConstants::S_OLD_CONTROL_PANEL;
}

// Looks at the entry itself, so a link whose target is gone still counts as present and is moved
// like the others. An error is not thrown.
bool present(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// A file comes back whole, a folder empty, a link as the same link.
void copyBack(const std::string& from, const std::string& to) {
    // The status doesn't follow links, so a link to a folder is copied as a link and not made into
    // a folder. Failures throw filesystem_error, which moveAndCopyBack catches.
    const fs::file_status status = fs::symlink_status(from);
    if (fs::is_symlink(status))
        fs::copy_symlink(from, to);
    else if (fs::is_directory(status))
        fs::create_directory(to);
    else
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

// One pass over the input, so an "&" that an escape brings in isn't escaped again: "R&D" becomes
// "R&amp;D". The bytes of multi-byte UTF-8 characters match no case and pass unchanged.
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

// writeTasks compares this text byte for byte with the file on disk, so a change here, even in
// spacing, or another localized name makes an existing file count as different and be rewritten.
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

// False means only that the install path is unknown. A removal that fails is logged and still
// gives true, so true doesn't prove that the folder is gone.
bool DWSetupInstallHelper::dashmereTempDirCleanup() {
    std::string folder;
    if (!getInstallPath(folder)) return false;
    const std::string moved = oldFolder(folder);
    try {
        // The unfollowed status keeps remove_all to a real folder; a link or file of that name is
        // left alone.
        if (fs::is_directory(fs::symlink_status(moved))) fs::remove_all(moved);
    } catch (const fs::filesystem_error& error) {
        RH_WARN("Error removing  '" + moved + "' was: " + error.what());
    }
    return true;
}

namespace {

using H = DWSetupInstallHelper;

// The control panel's installation in steps, each naming the next:
//
//   CheckName --> MoveOld --> Launch --> ChooseNamespace --> RegisterClass --> WriteTasks
//     --> RegisterShell --> DesktopEntry --> Done
//
// Any step may end in Failed, having removed what keys of the class it had set. MoveOld moves
// the files of an earlier install aside and copies them back (nothing when there are none).
class DashmereInstall {
public:
    enum class Step {
        CheckName,
        MoveOld,
        Launch,
        ChooseNamespace,
        RegisterClass,
        WriteTasks,
        RegisterShell,
        DesktopEntry,
        Done,
        Failed
    };

    DashmereInstall(const std::string& installerPath, const std::string& executableName,
                    const std::string& mode)
        : m_installerPath(installerPath), m_executableName(executableName), m_mode(mode) {}

    bool run() {
        Step step = Step::CheckName;
        for (;;) {
            // There is no default case. A new step without its own case would leave step unchanged
            // and the loop would never end.
            switch (step) {
                case Step::CheckName:
                    step = checkName();
                    break;
                case Step::MoveOld:
                    step = moveOld();
                    break;
                case Step::Launch:
                    step = launch();
                    break;
                case Step::ChooseNamespace:
                    step = chooseNamespace();
                    break;
                case Step::RegisterClass:
                    step = registerClass();
                    break;
                case Step::WriteTasks:
                    step = writeTasks();
                    break;
                case Step::RegisterShell:
                    step = registerShell();
                    break;
                case Step::DesktopEntry:
                    step = writeDesktopEntry();
                    break;
                case Step::Done:
                    return true;
                case Step::Failed:
                    return false;
            }
        }
    }

private:
    // A key of the registry store the installation sets, and what a failure to set it removes.
    struct Entry {
        std::string key, name, value, message;
        int removes;  // 0 nothing, 1 the item key, 2 both keys
    };

    // Checks the installer's name and fills the paths the later steps use. Only the part after the
    // last slash counts and it must match fully: "/tmp/Dashmere_Installer" passes,
    // "/tmp/Dashmere_Installer.sh" and a path ending in "/" don't.
    Step checkName() {
        const size_t slash = m_installerPath.rfind('/');
        const std::string lastSegment =
            slash == std::string::npos ? m_installerPath : m_installerPath.substr(slash + 1);
        if (lastSegment != H::S_INSTALLER_NAME) {
            RH_WARN("Control panel installer '" + m_installerPath + "' doesn't end with '" +
                    H::S_INSTALLER_NAME + "'");
            return Step::Failed;
        }
        if (!H::getInstallPath(m_folder)) return Step::Failed;
        m_items = {m_executableName, H::S_LANGUAGES, H::S_TASKS_FILE};
        m_executablePath = m_folder + "/" + m_executableName;
        m_tasksPath = m_folder + "/" + H::S_TASKS_FILE;
        return Step::MoveOld;
    }

    bool oldFilesFound() const {
        for (const std::string& item : m_items) {
            const std::string itemPath = m_folder + "/" + item;
            if (present(itemPath)) {
                RH_TRACE("Found control panel file '" + itemPath + "', will try to move.");
                return true;
            }
            RH_TRACE("Didn't find control panel file '" + itemPath +
                     "'. Probably a new installation.");
        }
        return false;
    }

    // Puts a fresh copy at each old path. On Linux a process still running the old executable
    // keeps the renamed file, even once it is deleted, while the path holds another one. Trouble
    // with a single item is logged and doesn't stop the install; failing to create the aside
    // folder does.
    Step moveOld() {
        if (!oldFilesFound()) {
            RH_INFO("Don't see control panel files, assuming new install");
            return Step::Launch;
        }
        const std::string moved = oldFolder(m_folder);
        // Leftovers of an earlier run have to go first: rename can't replace a folder that isn't
        // empty, such as an old Languages.
        if (H::dashmereTempDirCleanup()) {
            try {
                fs::create_directory(moved);
            } catch (const fs::filesystem_error& error) {
                RH_WARN("Error creating '" + moved + "' was: " + error.what());
                return Step::Failed;
            }
        }
        for (const std::string& item : m_items) moveAndCopyBack(item, moved);
        H::dashmereTempDirCleanup();
        return Step::Launch;
    }

    void moveAndCopyBack(const std::string& item, const std::string& moved) const {
        const std::string itemPath = m_folder + "/" + item;
        if (!present(itemPath)) return;
        const std::string movedPath = moved + "/" + item;
        // Names the operation under way, so that the single catch below can tell which of the
        // three failed.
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

    // The quoted path is the whole command, without arguments. No key is set yet, so a failure has
    // nothing to take back.
    Step launch() {
        // The quotes hold the path together; one inside it could not be quoted.
        if (m_installerPath.find('"') != std::string::npos ||
            !DWCreateProcess(inQuotes(m_installerPath), true, false, m_folder)) {
            RH_WARN("Couldn't launch '" + m_installerPath + "' control panel not installed.");
            return Step::Failed;
        }
        return Step::ChooseNamespace;
    }

    Step chooseNamespace() {
        bool wow64 = false;
        std::string type, version;
        DWGetOSInfo(wow64, type, version);
        // The mode replaces only the type, not wow64. On a 64 bit system mode "Win7" leads to the
        // plain namespace; on a 32 bit one the mode changes nothing but the log line.
        if (!m_mode.empty()) type = m_mode;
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
                return Step::Failed;
            }
        }
        // Both keys are empty until here, so removeKeys may be called only by the steps that
        // follow.
        m_itemKey = nameSpace + H::S_CLSID;
        m_classKey = std::string(S_CLASS_KEY) + H::S_CLSID;
        return Step::RegisterClass;
    }

    // Deletes whole trees, so DefaultIcon and Shell below the class key go too, as does anything
    // an earlier install had set there. Results aren't checked; the caller is failing already.
    void removeKeys(bool classToo) const {
        DWRegistry::deleteRegistryTree(HKEY_CURRENT_USER, m_itemKey);
        if (classToo) DWRegistry::deleteRegistryTree(HKEY_CURRENT_USER, m_classKey);
    }

    // Sets the entries in order; at the first that fails, removes what it names.
    template <size_t N>
    bool setEntries(const Entry (&entries)[N]) const {
        for (const Entry& entry : entries) {
            if (DWRegistry::setRegistryKey(HKEY_CURRENT_USER, entry.key, entry.name, entry.value))
                continue;
            RH_WARN(entry.message);
            if (entry.removes > 0) removeKeys(entry.removes > 1);
            return false;
        }
        return true;
    }

    Step registerClass() {
        // The last number follows the order. If the first entry fails nothing is set, if the
        // second fails only the item key is, and from the third on both are. An entry that is
        // added or moved needs the number that fits its place.
        const Entry entries[] = {
            {m_itemKey, "", H::S_APPLET_NAME, "Failed at setting control panel applet name.", 0},
            {m_classKey, "", H::S_APPLET_NAME, "Failed at setting control panel CLSID.", 1},
            {m_classKey, "InfoTip", H::S_INFO_TIP, "Failed at setting control panel InfoTip.", 2},
            {m_classKey, "LocalizedString", DWGetLocalizedString(S_LOCALIZED_NAME),
             "Failed at setting control panel LocalizedString.", 2},
            {m_classKey, "System.ApplicationName", H::S_APPLICATION_NAME,
             "Failed at setting control panel Application Name.", 2},
            {m_classKey, "System.Dashmere.Category", H::S_CATEGORY,
             "Failed at setting control panel System.Dashmere.Category.", 2},
        };
        return setEntries(entries) ? Step::WriteTasks : Step::Failed;
    }

    // Skips the write only when the file on disk already holds the exact text; a file that can't
    // be loaded is written anyway. A failed write ends the install only if a differing file had
    // been read. For a new or unloadable file it is logged and the next step follows.
    Step writeTasks() {
        const std::string text = H::cplTasksText(m_executablePath);
        bool write = true, differed = false;
        if (DWFileExists(m_tasksPath)) {
            std::string existing;
            if (!DWFileLoad(existing, m_tasksPath)) {
                RH_WARN("Error verifying existing " + m_tasksPath + ", assuming valid.");
            } else if (existing == text) {
                RH_INFO("Existing " + m_tasksPath + ", contents verified, skipping update.");
                write = false;
            } else {
                RH_WARN("Existing " + m_tasksPath + ", contents differ: " + existing +
                        ", will try to update");
                differed = true;
            }
        }
        if (write && !DWFileSaveString(m_tasksPath, text)) {
            std::string systemError;
            DWLog::getSystemErrorMessage(&systemError);
            RH_WARN("Unable to write to CplTasks.xml file [" + systemError + "]");
            if (differed) {
                RH_WARN("Existing " + m_tasksPath + ", corrupt, update failed.");
                removeKeys(true);
                return Step::Failed;
            }
        }
        return Step::RegisterShell;
    }

    Step registerShell() {
        // Both keys exist by now, so each failure removes both. The subkeys hang below the class
        // key and go with its tree; the quotes keep a path with spaces together.
        const Entry entries[] = {
            {m_classKey, "System.Software.TasksFileUrl", inQuotes(m_tasksPath),
             "Failed at setting control panel System.Software.TasksFileUrl.", 2},
            {m_classKey + "\\DefaultIcon", "", inQuotes(m_executablePath),
             "Failed at setting control panel DefaultIcon.", 2},
            {m_classKey + "\\Shell\\Open\\Command", "", inQuotes(m_executablePath),
             "Failed at setting control panel Command.", 2},
        };
        return setEntries(entries) ? Step::DesktopEntry : Step::Failed;
    }

    // The desktop's form of the shell registration.
    Step writeDesktopEntry() {
        // The three conditions build on each other from left to right: the path, its folder, then
        // the file. For "/a/b/x.desktop" the folder made is "/a/b".
        std::string desktopEntry;
        if (!H::getDesktopEntryPath(desktopEntry) ||
            !DWDirCreateRecursive(desktopEntry.substr(0, desktopEntry.rfind('/'))) ||
            !DWFileSaveString(desktopEntry, H::desktopEntryText(m_executablePath))) {
            RH_WARN("Unable to write the desktop entry '" + desktopEntry + "'");
            removeKeys(true);
            return Step::Failed;
        }
        return Step::Done;
    }

    // References to the caller's strings, which must outlive this object; runDashmereInstaller
    // uses it within one expression.
    const std::string& m_installerPath;
    const std::string& m_executableName;
    const std::string& m_mode;
    std::string m_folder;
    std::vector<std::string> m_items;  // what an earlier install left: moved aside, copied back
    std::string m_executablePath;
    std::string m_tasksPath;
    // Set by chooseNamespace, like m_classKey; removeKeys depends on both.
    std::string m_itemKey;
    std::string m_classKey;
};

}  // namespace

bool DWSetupInstallHelper::runDashmereInstaller(const std::string& installerPath,
                                                const std::string& executableName,
                                                const std::string& mode) {
    return DashmereInstall(installerPath, executableName, mode).run();
}

// Lists, in the manifest's order, the absolute paths outside the folder. A manifest that can't be
// loaded gives an empty list, so uninstall then deletes nothing outside.
std::vector<std::string> DWSetupInstallHelper::outsideManifestEntries(
    const std::string& installFolder) {
    std::vector<std::string> entries;
    std::string text;
    if (!DWFileLoad(text, installFolder + "/" + S_MANIFEST)) return entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        // The added slash keeps neighbours apart: with folder "/opt/app", "/opt/app/x" is inside
        // and skipped, "/opt/app2/x" is not.
        if (line == installFolder || line.rfind(installFolder + "/", 0) == 0) continue;
        // A relative path would depend on the working directory, and "." or ".." segments could
        // lead somewhere else than the text suggests: "/usr/../opt/x" is refused and logged.
        bool usable = line[0] == '/';
        std::istringstream segments(line);
        std::string segment;
        while (usable && std::getline(segments, segment, '/'))
            usable = segment != "." && segment != "..";
        if (!usable) {
            RH_WARN("Ignoring the manifest's line '" + line + "'");
            continue;
        }
        // A trailing slash is kept, because uninstall reads it as the mark of a folder.
        entries.push_back(line);
    }
    return entries;
}

// Returns the base class's result alone; an outside entry that stays is only logged. The outside
// entries are worked through even if the base class reports failure.
bool DWSetupInstallHelper::uninstall(bool keepLogs) {
    std::string folder;
    if (!getInstallPath(folder)) return false;
    // Read first: the manifest lies in the folder that goes.
    const std::vector<std::string> outside = outsideManifestEntries(folder);
    const bool done = DWInstallHelper::uninstall(keepLogs);
    // Backwards, so that a folder listed before its content is empty when its turn comes: for
    // "/usr/share/x/" and then "/usr/share/x/a", the file goes first.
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
