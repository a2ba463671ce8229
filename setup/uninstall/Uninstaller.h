// The uninstall program's rules, without the window toolkit: its words, the lock that keeps a
// second uninstaller out, the confirmation, the stub-removal stage and the run around the setup
// copy of the uninstall helper. What it shows goes through UninstallDesktop (ui/ shows it with
// the toolkit; tests script it).
//
//   uninstall [silentRun] [keepLogs]   asks, shows progress, uninstalls, reports, deletes itself
//   uninstall runInStubRemovalMode [keepLogs]
//                                      runs the installed copy with "silentRun" and, without
//                                      keepLogs, removes the install folder; exit code 0 or 255
//
// Every word is compared whole and case-sensitively; other words are ignored. A normal run
// ends with 0 whatever happened.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DWJsonDictionaryComparator.h"
#include "SuperMessage.h"

class DWSupportResourceCollection;

// Support resources by "lastModifiedTime" (signed 64-bit), earlier first.
class DWSupportResourceComparatorWithLastModifiedTime : public DWJsonDictionaryComparator {
public:
    bool compare(const Item& a, const Item& b) const override;
};

struct UninstallOptions {
    bool silentRun = false;
    bool stubRemoval = false;
    bool keepLogs = false;
};
UninstallOptions uninstallOptions(const std::vector<std::string>& words);

// "uninstallDone": set once by the worker that uninstalls, with the work's result; the
// progress window closes when it sees it.
class UninstallDone {
public:
    void set(bool succeeded);
    // Waits at most timeoutMs (0: a look); true once set.
    bool wait(int timeoutMs);
    bool succeeded();

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
    bool m_succeeded = false;
};

// What the program shows.
class UninstallDesktop {
public:
    virtual ~UninstallDesktop() = default;
    // SuperMessage's result and the pressed id.
    virtual int32_t taskDialog(const SuperMessage::Description& description, int& pressed) = 0;
    // Shows the progress window with the caption and text, then runs work on a worker thread
    // and returns once work has set done and the window is gone. False when the window could
    // not be shown (work was not run). Closing the window ends the process with 0.
    virtual bool runWithProgress(const std::string& caption, const std::string& text,
                                 const std::function<void()>& work, UninstallDone& done) = 0;
    // A plain message box with an OK button.
    virtual void messageBox(const std::string& text, const std::string& caption) = 0;
};

// The lock of one uninstaller at a time: an flock on a file of the runtime folder
// ($XDG_RUNTIME_DIR), never the data folder that the run removes.
class UninstallLock {
public:
    static const char* const S_NAME;
    UninstallLock() = default;
    ~UninstallLock() { release(); }
    UninstallLock(const UninstallLock&) = delete;
    UninstallLock& operator=(const UninstallLock&) = delete;
    // False when another uninstaller holds it or the file cannot be had.
    bool acquire();
    void release();
    static std::string path();

private:
    int m_fd = -1;
};

namespace Uninstaller {

// The confirmation's content: entry 150, a blank line, then the list head (entry 155) and the
// three resources used last ("•  <name>\n" each), or entry 156 when there is none.
std::string confirmationContent(DWSupportResourceCollection& resources);
// The confirmation of the install folder's state file; true only for "Uninstall".
bool showUninstallConfirmation(UninstallDesktop& desktop, const std::string& installFolder);

// The stub-removal stage; the exit code.
int stubRemoval(bool keepLogs);
// The installed copy: the install folder and "/uninstall"; false when there is no folder.
bool getInstalledUninstallerPath(std::string& path);
bool uninstallerExists();
// Starts this program's own file again with "runInStubRemovalMode" (and "keepLogs") and waits;
// true when it ended with 0.
bool relaunchForStubRemoval(bool keepLogs);
// After the work: the program's own file goes and, without keepLogs, the install folder.
void removeSelf(bool keepLogs);

// The program's run after the words: lock, confirmation, progress, uninstall, final message,
// removal of itself. desktop may be null for a silent run. The exit code.
int run(const UninstallOptions& options, UninstallDesktop* desktop);

}  // namespace Uninstaller
