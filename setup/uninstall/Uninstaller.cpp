/*
 * Runs an uninstall from the parsed words to the removal of the program's own file. A normal run
 * takes a per-user lock, asks for confirmation unless silent, lets the setup helper uninstall and
 * finally deletes itself. With windows, a worker first starts this same program again for the stub
 * stage, which in turn runs the installed copy silently; the worker then calls the helper and
 * hands its result over through UninstallDone. The stub stage is chosen before the lock is taken,
 * because the run that started it still holds that lock.
 */
#include "Uninstaller.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "CLIConstants.h"
#include "DW.h"
#include "DWFile.h"
#include "DWInstallHelper.h"
#include "DWLocalizedStrings.h"
#include "DWPersistentData.h"
#include "DWProcess.h"
#include "DWSetupInstallHelper.h"
#include "DWSupportResource.h"
#include "zv_common.h"

namespace {

namespace fs = std::filesystem;

#define UN_INFO(text) DW_LOG_INFO(DWLogCh::DW_INSTALLER, text)
#define UN_WARN(text) DW_LOG_WARN(DWLogCh::DW_INSTALLER, text)

const char* const S_SILENT_RUN = "silentRun";
const char* const S_STUB_REMOVAL = "runInStubRemovalMode";
const char* const S_KEEP_LOGS = "keepLogs";
const char* const S_SUPPORT_RESOURCES = "supportresources";
// How many of the resources used last the confirmation names.
constexpr size_t S_LISTED_RESOURCES = 3;
// The stub stage's one code for every failure; relaunchForStubRemoval only tells 0 from the rest.
constexpr int S_STUB_FAILED = 255;

// The entries of the text table the program shows.
constexpr int S_PRODUCT_NAME = 2;
constexpr int S_CANCEL = 8;
constexpr int S_OK = 135;
constexpr int S_UNINSTALL = 147;
constexpr int S_UNINSTALLING = 148;
constexpr int S_WARNING_TEXT = 150;
constexpr int S_INTERNAL_ERROR = 153;
constexpr int S_ERROR_CAPTION = 154;
constexpr int S_LIST_HEAD = 155;
constexpr int S_CONFIRM_TAIL = 156;
constexpr int S_UNINSTALLED = 157;
const char* const S_PROGRESS_CAPTION = "Zorvan Skyloom Interface";

std::string text(int entry) {
    return DWGetLocalizedString(entry);
}

// The program's own file, taken at the start: the path a removal of itself unlinks, when it is
// still the file that runs.
std::string ownPath() {
    std::error_code error;
    // Once the running file has been unlinked, Linux appends " (deleted)" to this link's target,
    // so the result need not name an existing file.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.string();
}

void showError(UninstallDesktop& desktop) {
    desktop.messageBox(text(S_INTERNAL_ERROR), text(S_ERROR_CAPTION));
}

}  // namespace

// A null item counts as time 0, so it sorts after an item with time -5 and before one with time
// 100. The strict "<" gives the ordering std::stable_sort requires; "<=" would break it.
bool DWSupportResourceComparatorWithLastModifiedTime::compare(const Item& a, const Item& b) const {
    const auto time = [](const Item& item) {
        return item ? item->calc64(DWSupportResource::S_LAST_MODIFIED_TIME) : int64_t(0);
    };
    return time(a) < time(b);
}

UninstallOptions uninstallOptions(const std::vector<std::string>& words) {
    UninstallOptions options;
    for (const std::string& word : words) {
        if (word == S_SILENT_RUN) options.silentRun = true;
        if (word == S_STUB_REMOVAL) options.stubRemoval = true;
        if (word == S_KEEP_LOGS) options.keepLogs = true;
    }
    return options;
}

// Both fields change under one lock, so a waiter that sees m_done also sees the matching result.
void UninstallDone::set(bool succeeded) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_done = true;
        m_succeeded = succeeded;
    }
    m_changed.notify_all();
}

bool UninstallDone::wait(int timeoutMs) {
    std::unique_lock<std::mutex> guard(m_lock);
    // The predicate is tested before sleeping and after each wakeup: a set that came before the
    // wait is not missed, and a spurious wakeup does not count as done.
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [this] { return m_done; });
}

// False also means "not finished yet", so the answer is final only after set has run.
bool UninstallDone::succeeded() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_done && m_succeeded;
}

const char* const UninstallLock::S_NAME =
    "zorvan-skyloom-uninstaller-mutex-{04709574-B8B9-11E0-A5E6-BBD34724019B}";

// An unset, empty or relative XDG_RUNTIME_DIR leads to the fallback. With TMPDIR unset too and
// user id 1000, the path is "/tmp/", S_NAME and "-1000"; the id keeps users of a shared folder
// from blocking each other.
std::string UninstallLock::path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Without a runtime folder the temporary one, under a name of this user's.
    if (!runtime || runtime[0] != '/') {
        const char* temporary = std::getenv("TMPDIR");
        return std::string(temporary && temporary[0] == '/' ? temporary : "/tmp") + "/" + S_NAME +
               "-" + std::to_string(getuid());
    }
    return std::string(runtime) + "/" + S_NAME;
}

bool UninstallLock::acquire() {
    // Drops a lock from an earlier call, whose descriptor would otherwise leak.
    release();
    const std::string file = path();
    // O_CLOEXEC matters because an flock belongs to the open file description: a started program
    // that inherited the descriptor would keep the lock after this one closed it. O_NOFOLLOW
    // refuses a symbolic link at the lock's name.
    m_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        UN_WARN("Couldn't open the lock '" + file + "'");
        return false;
    }
    struct stat info;
    // The file must belong to this user, and LOCK_NB makes a held lock fail at once instead of
    // waiting for the other uninstaller.
    if (fstat(m_fd, &info) != 0 || info.st_uid != geteuid() ||
        flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        release();
        return false;
    }
    return true;
}

// Closing the descriptor gives up the flock. The file itself stays: if it were unlinked, two
// processes could each lock a different file under the same name.
void UninstallLock::release() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

std::string Uninstaller::confirmationContent(DWSupportResourceCollection& resources) {
    std::vector<std::string> keys = resources.getKeys();
    const DWSupportResourceComparatorWithLastModifiedTime earlier;
    // Ascending by time: 100, 5000000000, 2000, -5, 3000 become -5, 100, 2000, 3000, 5000000000,
    // and the backward walk below lists 5000000000, 3000, 2000.
    std::stable_sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
        return earlier.compare(resources.get(a), resources.get(b));
    });
    // The resources used last: the end of that order, the latest first.
    std::string list = text(S_LIST_HEAD);
    size_t listed = 0;
    for (auto key = keys.rbegin(); key != keys.rend() && listed < S_LISTED_RESOURCES; ++key) {
        auto resource = resources.get(*key);
        // A key without a resource does not use up one of the listed places.
        if (!resource) continue;
        list += "\xE2\x80\xA2  " + resource->getString(DWSupportResource::S_RESOURCE_NAME) + "\n";
        ++listed;
    }
    return text(S_WARNING_TEXT) + "\n\n" + (listed > 0 ? list : text(S_CONFIRM_TAIL));
}

bool Uninstaller::showUninstallConfirmation(UninstallDesktop& desktop,
                                            const std::string& installFolder) {
    DWSupportResourceCollection resources;
    {
        // The store fills resources through the pointer and is gone before they are read. If the
        // collection stays empty, the text ends with S_CONFIRM_TAIL instead of a list.
        DWPersistentData store({{S_SUPPORT_RESOURCES, &resources}},
                               installFolder + CLIConstants::S_STATE_FILE_SUFFIX);
        store.jsonImport();
    }
    SuperMessage::Description description;
    description.windowTitle = text(DWText::S_WARNING);
    description.mainIcon = SuperMessage::S_ICON_WARNING;
    description.content = confirmationContent(resources);
    description.allowCancellation = true;
    description.buttons = {{SuperMessage::S_BUTTON_FIRST, "&" + text(S_UNINSTALL)},
                           {SuperMessage::S_BUTTON_SECOND, "&" + text(S_CANCEL)}};
    int pressed = 0;
    // The button counts only when the dialog itself returned 0; && ensures pressed is read after
    // the call has filled it.
    return desktop.taskDialog(description, pressed) == 0 && pressed == SuperMessage::S_BUTTON_FIRST;
}

bool Uninstaller::getInstalledUninstallerPath(std::string& path) {
    std::string folder;
    if (!DWInstallHelper::getInstallPath(folder)) return false;
    path = folder + "/" + CLIConstants::S_UNINSTALL_PROGRAM;
    return true;
}

bool Uninstaller::uninstallerExists() {
    std::string path;
    return getInstalledUninstallerPath(path) && DWFileExists(path);
}

namespace {

// Runs the program by its argument vector and waits for it; false when it could not start,
// else its exit code.
bool runAndWait(const std::vector<std::string>& arguments, uint32_t& exitCode) {
    DWProcessInfo* started = nullptr;
    if (!DWCreateProcess(arguments, false, false, "", &started) || !started) return false;
    // Takes over the process info, so it is freed on each way out.
    std::unique_ptr<DWProcessInfo> child(started);
    return child->waitForExit(-1) && child->getExitCode(exitCode);
}

}  // namespace

int Uninstaller::stubRemoval(bool keepLogs) {
    std::string installed;
    if (!getInstalledUninstallerPath(installed)) return S_STUB_FAILED;
    uint32_t exitCode = 0;
    // Within a windowed run the parent holds the lock, so the installed copy fails to acquire it
    // and ends with 0 at once. Started on its own, this stage lets the copy do a full silent
    // uninstall.
    if (!runAndWait({installed, S_SILENT_RUN}, exitCode) || exitCode != 0) {
        UN_WARN("The installed uninstaller '" + installed + "' did not run through");
        return S_STUB_FAILED;
    }
    if (keepLogs) return 0;
    std::string folder;
    if (!DWInstallHelper::getInstallPath(folder)) return S_STUB_FAILED;
    // A running agent's files go only once the uninstall has stopped it: a running program's
    // file can be deleted here, and the stop runs the agent's own program.
    if (DWIsClientRunning()) {
        UN_INFO("The agent still runs; the uninstall removes '" + folder + "' after stopping it");
        return 0;
    }
    return DWRemoveDirectoryRecursive(folder) == 0 ? 0 : S_STUB_FAILED;
}

bool Uninstaller::relaunchForStubRemoval(bool keepLogs) {
    const std::string self = ownPath();
    if (self.empty()) return false;
    std::vector<std::string> arguments = {self, S_STUB_REMOVAL};
    if (keepLogs) arguments.push_back(S_KEEP_LOGS);
    uint32_t exitCode = 0;
    return runAndWait(arguments, exitCode) && exitCode == 0;
}

void Uninstaller::removeSelf(bool keepLogs) {
    // The file that runs, unless another took its place meanwhile.
    const std::string self = ownPath();
    struct stat running, named;
    if (!self.empty() && stat("/proc/self/exe", &running) == 0 &&
        lstat(self.c_str(), &named) == 0 && running.st_dev == named.st_dev &&
        running.st_ino == named.st_ino && unlink(self.c_str()) != 0)
        UN_WARN("Couldn't delete '" + self + "'");
    if (keepLogs) return;
    std::string folder;
    // The uninstall may already have removed the folder.
    if (DWInstallHelper::getInstallPath(folder) && DWFileExists(folder))
        DWRemoveDirectoryRecursive(folder);
}

int Uninstaller::run(const UninstallOptions& options, UninstallDesktop* desktop) {
    if (options.stubRemoval) return stubRemoval(options.keepLogs);
    UninstallLock lock;
    // Held until run returns, so it also covers removeSelf.
    if (!lock.acquire()) return 0;
    const bool windows = !options.silentRun && desktop;
    // Without a desktop nobody can confirm, so nothing is removed.
    if (!options.silentRun && !desktop) return 0;

    bool succeeded = false;
    if (windows) {
        std::string folder;
        DWInstallHelper::getInstallPath(folder);
        if (!showUninstallConfirmation(*desktop, folder)) return 0;
        UninstallDone done;
        // Capturing by reference works because runWithProgress returns only after work has set
        // done, or without running it. That call therefore has to stay the last step.
        const auto work = [&] {
            // The stub stage's result is not used: the helper runs either way, and it is the one
            // that stops an agent still running.
            if (uninstallerExists()) relaunchForStubRemoval(options.keepLogs);
            done.set(DWSetupInstallHelper::uninstall(options.keepLogs));
        };
        if (!desktop->runWithProgress(S_PROGRESS_CAPTION, "&" + text(S_UNINSTALLING), work, done)) {
            showError(*desktop);
            return 0;
        }
        succeeded = done.succeeded();
    } else {
        // A silent run never relaunches, which ends the chain of program, stub stage and installed
        // copy.
        succeeded = DWSetupInstallHelper::uninstall(options.keepLogs);
    }
    // Returning here skips removeSelf, so after a failure the program is still there to be run
    // again.
    if (!succeeded) {
        if (windows) showError(*desktop);
        return 0;
    }
    if (windows) {
        SuperMessage::Description description;
        description.windowTitle = text(S_PRODUCT_NAME);
        description.content = text(S_UNINSTALLED);
        description.mainIcon = SuperMessage::S_ICON_INFORMATION;
        description.allowCancellation = true;
        description.buttons = {{SuperMessage::S_BUTTON_THIRD, "&" + text(S_OK)}};
        int pressed = 0;
        desktop->taskDialog(description, pressed);
    }
    removeSelf(options.keepLogs);
    return 0;
}
