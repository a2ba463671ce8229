/*
 * Installs a payload folder into the user's install folder and returns one result for the whole
 * run. Control passes from the command-line parser to the install sequence, which calls the custom
 * actions of a single Tillwright one after another and copies the payload in two passes around the
 * registration. The list of what was put down grows through those steps and is saved twice, so
 * that a run that fails halfway still leaves the uninstaller something to follow. Failures after
 * the checks on the payload end in a rollback made by a second Tillwright.
 */
#include "TillwrightInstall.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "CLIConstants.h"
#include "DW.h"
#include "DWFile.h"
#include "DWInstallHelper.h"
#include "DWRegistry.h"
#include "DWSetupInstallHelper.h"

namespace {

namespace fs = std::filesystem;

#define TI_INFO(text) DW_LOG_INFO(DWLogCh::DW_INSTALLER, text)
#define TI_WARN(text) DW_LOG_WARN(DWLogCh::DW_INSTALLER, text)

// Splits the payload's top entries by exact name, so that an entry belongs to just one of
// copyPayload's two passes.
bool controlPanelItem(const std::string& name) {
    return name == Tillwright::S_DASHMERE_PROGRAM || name == DWSetupInstallHelper::S_LANGUAGES;
}

// Copies one entry of the payload (a file keeps its mode, a folder its contents; links are not
// followed out of the payload) and lists what it put down.
bool copyEntry(const fs::path& from, const fs::path& to, std::vector<std::string>& manifest) {
    std::error_code error;
    // symlink_status looks at the link itself: a link in the payload is neither a folder nor a
    // regular file here, so it ends at the warning below, is not copied or listed, and does not
    // fail the install.
    const fs::file_status status = fs::symlink_status(from, error);
    if (fs::is_directory(status)) {
        // create_directory returns false for a folder that is already there, so a reinstall has to
        // be let through by the is_directory check first.
        if (!fs::is_directory(fs::symlink_status(to, error)) && !fs::create_directory(to, error)) {
            TI_WARN("Couldn't create '" + to.string() + "': " + error.message());
            return false;
        }
        // A folder is listed before its contents, with a trailing slash to tell it from a file;
        // the uninstaller works from the last line up and so meets the contents first.
        manifest.push_back(to.string() + "/");
        bool ok = true;
        // The recursive call stands left of && so that one failed entry doesn't keep its siblings
        // from being copied and listed.
        for (const fs::directory_entry& entry : fs::directory_iterator(from, error))
            ok = copyEntry(entry.path(), to / entry.path().filename(), manifest) && ok;
        return ok && !error;
    }
    if (!fs::is_regular_file(status)) {
        TI_WARN("Skipping '" + from.string() + "', neither a file nor a folder");
        return true;
    }
    if (!DWFileCopy(from.string(), to.string())) {
        TI_WARN("Couldn't copy '" + from.string() + "' to '" + to.string() + "'");
        return false;
    }
    fs::permissions(to, status.permissions(), error);
    manifest.push_back(to.string());
    return true;
}

// The payload's top entries, the control panel's or the others.
bool copyPayload(const std::string& payload, const std::string& folder, bool controlPanel,
                 std::vector<std::string>& manifest) {
    std::error_code error;
    bool ok = true;
    for (const fs::directory_entry& entry : fs::directory_iterator(payload, error)) {
        const std::string name = entry.path().filename().string();
        if (controlPanelItem(name) == controlPanel)
            ok = copyEntry(entry.path(), fs::path(folder) / name, manifest) && ok;
    }
    if (error) {
        TI_WARN("Couldn't read the payload '" + payload + "': " + error.message());
        return false;
    }
    return ok;
}

// Writes the full list, not just what is new, so the second call's text stands in for the first's.
// A failed write is logged and the install goes on.
void saveManifest(const std::string& folder, const std::vector<std::string>& manifest) {
    std::string text;
    for (const std::string& line : manifest) text += line + "\n";
    if (!DWFileSaveString(folder + "/" + DWSetupInstallHelper::S_MANIFEST, text))
        TI_WARN(std::string("Couldn't write the manifest ") + DWSetupInstallHelper::S_MANIFEST);
}

// The version and build id this install carries, in client.ini where the configuration host
// has not given them: the control panel's About shows them from there. Lines end in CR LF, as
// its reader expects.
void addBuildVersion(const std::string& folder, std::vector<std::string>& manifest) {
    const std::string path = folder + "/" + CLIConstants::S_CLIENT_INI;
    const bool existed = DWFileExists(path);
    std::string text;
    if (existed && !DWFileLoad(text, path)) {
        TI_WARN("Couldn't read '" + path + "'; the version is not added");
        return;
    }
    std::string added;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"VersionForUserDisplay",
                                              CLIConstants::S_COMPONENT_VERSION},
          {"ClientBinId", CLIConstants::S_BIN_ID}}) {
        // A key counts only at the start of a line, so "OldClientBinId=" doesn't pass for
        // "ClientBinId="; a key with an empty value counts as given.
        const bool given =
            text.rfind(key + "=", 0) == 0 || text.find("\n" + key + "=") != std::string::npos;
        if (!given) added += key + "=" + value + "\r\n";
    }
    if (added.empty()) return;
    // Ends an unfinished last line first: "ClientBinId=5" without a line end becomes
    // "ClientBinId=5", CR LF, then the VersionForUserDisplay line, instead of both running
    // together.
    if (!text.empty() && text.back() != '\n') added = "\r\n" + added;
    if (!DWFileSaveString(path, text + added)) {
        TI_WARN("Couldn't write the version to '" + path + "'");
        return;
    }
    // A client.ini that came with the payload was listed when it was copied; this adds just one
    // that was created here.
    if (!existed) manifest.push_back(path);
    TI_INFO("Added the build's version " + CLIConstants::S_COMPONENT_VERSION + " (" +
            CLIConstants::S_BIN_ID + ") to " + CLIConstants::S_CLIENT_INI);
}

int rollBack(InstallerSession& session, const Tillwright::Options& options) {
    // A fresh set-up, as the installer runs rollback in a process of its own: it has to see
    // the newinstall.txt that preInstallCheck wrote.
    Tillwright actions(session, options);
    actions.rollback();
    return ZV_INSTALL_FAILURE;
}

}  // namespace

int tillwrightInstall(InstallerSession& session, const std::string& payloadFolder,
                      const std::string& agentName, const Tillwright::Options& options) {
    std::string folder;
    if (!DWInstallHelper::getInstallPath(folder)) return ZV_INSTALL_FAILURE;
    std::error_code error;
    fs::create_directories(folder, error);
    fs::permissions(folder, fs::perms::owner_all, error);
    // Checked before the first action runs, so a mistyped payload doesn't stop a running agent and
    // needs no rollback. A name with '/' is refused because the agent has to be a top entry of the
    // payload.
    if (!fs::is_directory(payloadFolder) || agentName.empty() ||
        agentName.find('/') != std::string::npos ||
        !DWFileExists(payloadFolder + "/" + agentName)) {
        std::fprintf(stderr, "No agent '%s' in the payload '%s'.\n", agentName.c_str(),
                     payloadFolder.c_str());
        return ZV_INSTALL_FAILURE;
    }

    std::vector<std::string> manifest;
    // Read now, because the first saveManifest below overwrites the earlier installation's list.
    const std::vector<std::string> earlierOutside =
        DWSetupInstallHelper::outsideManifestEntries(folder);
    int result = ZV_INSTALL_FAILURE;
    {
        Tillwright actions(session, options);
        result = actions.preInstallCheck();
        if (result != ZV_INSTALL_SUCCESS) return rollBack(session, options);

        TI_INFO("Copying the payload from '" + payloadFolder + "'");
        if (!copyPayload(payloadFolder, folder, false, manifest)) {
            saveManifest(folder, manifest);
            return rollBack(session, options);
        }
        saveManifest(folder, manifest);
        if (!DWRegistry::setRegistryKey(HKEY_CURRENT_USER, CLIConstants::S_REGISTRY_KEY,
                                        CLIConstants::S_REGISTRY_CLIENT_VALUE, agentName)) {
            TI_WARN("Couldn't write the registry value " + CLIConstants::S_REGISTRY_CLIENT_VALUE);
            return rollBack(session, options);
        }

        // The folders the desktop entry's registration will make, outermost first, after those
        // an earlier installation made: the uninstaller removes them again.
        std::string desktopEntry;
        std::vector<std::string> madeFolders, fresh;
        for (const std::string& earlier : earlierOutside)
            if (earlier.back() == '/') madeFolders.push_back(earlier);
        if (DWInstallHelper::getDesktopEntryPath(desktopEntry)) {
            // Has to run before the registration, after which these folders exist and no longer
            // count as new. It climbs to the first folder that exists: with /home/u/.local there
            // and the entry in /home/u/.local/share/applications, fresh becomes ".../share/",
            // ".../share/applications/".
            for (fs::path above = fs::path(desktopEntry).parent_path();
                 !above.empty() && above != above.root_path() &&
                 !fs::exists(fs::symlink_status(above, error));
                 above = above.parent_path())
                fresh.insert(fresh.begin(), above.string() + "/");
        }
        madeFolders.insert(madeFolders.end(), fresh.begin(), fresh.end());
        result = actions.registerDashmereXP();
        if (result == ZV_INSTALL_SUCCESS) {
            manifest.push_back(folder + "/" + DWSetupInstallHelper::S_TASKS_FILE);
            if (!desktopEntry.empty()) {
                // Only folders that are really there are listed, ahead of the entry they hold, so
                // that the uninstaller, going backwards, empties them before it removes them.
                for (const std::string& made : madeFolders)
                    if (fs::is_directory(made, error)) manifest.push_back(made);
                manifest.push_back(desktopEntry);
            }
            // The second pass waits for the registration because that leaves Languages empty. A
            // failed copy still goes on to saveManifest, so the files that did arrive are listed.
            if (!copyPayload(payloadFolder, folder, true, manifest)) result = ZV_INSTALL_FAILURE;
            addBuildVersion(folder, manifest);
            saveManifest(folder, manifest);
        }
        // The first result other than 0 skips the remaining actions and is kept.
        if (result == ZV_INSTALL_SUCCESS) result = actions.startClient();
        if (result == ZV_INSTALL_SUCCESS) result = actions.initializePingProgress();
        if (result == ZV_INSTALL_SUCCESS) result = actions.postInstallSteps();
    }
    // The block above has ended, so its Tillwright is destroyed before rollback sets up its own. A
    // cancellation (1602) from the later actions is returned without a rollback.
    if (result == ZV_INSTALL_FAILURE) return rollBack(session, options);
    return result;
}

int tillwrightMain(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string agent = TW_DEFAULT_AGENT;
    // The option is taken only as the last two words; cutting them off leaves the plain two-word
    // form for the check below, which also turns away three words or an unknown option.
    if (words.size() == 4 && words[2] == "--agent") {
        agent = words[3];
        words.resize(2);
    }
    if (words.size() != 2 || words[0] != "install") {
        std::fprintf(stderr, "Usage: tillwright install <payload folder> [--agent <name>]\n");
        return 2;
    }
    DWInit("tillwright");
    TerminalInstallerSession session(STDIN_FILENO, stdout);
    const int result = tillwrightInstall(session, words[1], agent);
    std::printf("\n%s (%d)\n",
                result == ZV_INSTALL_SUCCESS    ? "Installed."
                : result == ZV_INSTALL_USEREXIT ? "Installation cancelled."
                                                : "Installation failed.",
                result);
    DWShutdown();
    // An exit code holds 8 bits: 0, 1602 as 66, 1603 as 67.
    return result & 0xFF;
}
