/*
 * Runs the daemon and stopper roles. startDaemon() takes the mutex, opens the role's log through
 * init() and enters startDaemonHelper(), which stops other instances, launches the client and
 * polls its exit code until the client ends normally, a shutdown request arrives or the
 * relaunching is given up. stop() lists the processes, selects those matching this user and
 * program, and passes them to terminateProcesses(), which pins, asks, waits and kills. Process
 * table, clock, sleep and launcher go through one shared set of hooks. init() must precede the
 * logging, and destroy() ends the role.
 */
#include "InstanceManager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "DW.h"
#include "DWProcessHandle.h"
#include "DWStrUtils.h"
#include "DWTime.h"
#include "DW_Win32.h"
#include "EscapeHatch.h"

namespace Cli {

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_ESCAPE_HATCH;

// Shared by every process of one stop.
const int64_t S_GRACE_BUDGET_MS = 10000;

// The watch.
const int64_t S_POLL_PERIOD_USEC = 1000000;
// 1,800,000,000 microseconds are 30 minutes; a crash older than this no longer counts.
const int64_t S_CRASH_WINDOW_USEC = 1800000000;
// Compared with the number of earlier crashes, the current one not included: ten relaunches are
// allowed within the window and the eleventh crash ends the daemon.
const size_t S_CRASH_LIMIT = 10;
const int64_t S_RELAUNCH_PAUSE_USEC = 1000000;
// With one read a second, this warns about every 30 seconds while the reads keep failing.
const int S_FAILED_READS_BEFORE_WARNING = 30;
// One hour, after which the watch loop reopens the log file.
const int64_t S_LOG_ROTATION_USEC = 3600000000;

// The one set of hooks for the process; an empty member makes the wrappers below use the real
// function.
InstanceManager::Hooks& hooks() {
    static InstanceManager::Hooks h;
    return h;
}

bool listProcesses(std::vector<DWRunningProcess>& processes, std::string& message) {
    return hooks().listProcesses ? hooks().listProcesses(processes, message)
                                 : DWListProcesses(processes, message);
}

bool lookupProcess(DWRunningProcess& record, uint32_t pid, std::string& message) {
    return hooks().lookupProcess ? hooks().lookupProcess(record, pid, message)
                                 : DWLookupProcess(record, pid, message);
}

// Microseconds, as in the constants of the watch; terminateProcesses() divides by 1000 where it
// needs milliseconds.
int64_t now() {
    return hooks().clock ? hooks().clock() : DWTime::getEpochTimeUsec();
}

void pause(int64_t usec) {
    if (hooks().sleep)
        hooks().sleep(usec);
    else
        DWThreadSleep(usec);
}

std::string errorText(int error) {
    std::string text;
    DWLog::formatSystemError(static_cast<uint32_t>(error), &text);
    return " [" + text + "]";
}

std::string ownPid() {
    return DWUIntToString(static_cast<uint32_t>(getpid()));
}

std::string account(const DWRunningProcess& p) {
    return p.domain + "\\\\" + p.user;
}

}  // namespace

const std::string InstanceManager::S_DAEMON_MUTEX_NAME =
    "zorvan-skyloom-daemon-mutex-{09011656-28BF-436F-BD65-E0CD5F5B9622}";

void InstanceManager::setHooks(const Hooks& h) {
    hooks() = h;
}

void InstanceManager::resetHooks() {
    hooks() = Hooks();
}

// DWInit() runs before anything can fail, so the library is already up when this returns false;
// startDaemon() therefore calls destroy() in that case too.
bool InstanceManager::init(const std::string& role, bool secondInstance) {
    DWInit(CLIConstants::S_MAKER_NAME_LOWER);
    const std::string fileRole = secondInstance ? role + "1" : role;
    // The writer is registered before client.ini is applied, because the size cap is set on the
    // registered writer.
    if (!DWLog::registerWriter(new DWLog::FileWriter(EscapeHatch::logFilePath(fileRole))))
        return false;
    std::string iniText;
    // Takes the plain role, not fileRole: a second daemon differs in its log file name but uses
    // the same version tag.
    EscapeHatch::applyClientIni(role, iniText);
    if (DWLog::isEnabled(DWLogCh::KEY_EVENTS, DWLog::INFO)) {
        const std::string buildTime =
            CLIConfig::getStringFromText(iniText, CLIConfig::BuildTimeString);
        DW_LOG_INFO(DWLogCh::KEY_EVENTS,
                    EscapeHatch::banner("Starting up pid: ", false, &buildTime));
    }
    return true;
}

void InstanceManager::destroy() {
    // Logged first, while there is still a writer to take the line.
    if (DWLog::isEnabled(DWLogCh::KEY_EVENTS, DWLog::INFO))
        DW_LOG_INFO(DWLogCh::KEY_EVENTS, EscapeHatch::banner("Stopping pid: ", false, nullptr));
    if (std::shared_ptr<DWLog::FileWriter> writer = DWLog::getFileWriter()) writer->reopen();
    DWLog::unregisterAllWriters();
    DWShutdown();
}

// ----- stopper ---------------------------------------------------------------------------------

bool InstanceManager::stop(const std::string& executableName) {
    // The list is a snapshot. Processes may end or start after it, which is why
    // terminateProcesses() looks each one up again before it sends anything.
    std::vector<DWRunningProcess> processes;
    std::string message;
    if (!listProcesses(processes, message)) {
        DW_LOG_WARN(CH, "Pid: " + ownPid() + " - " + message);
        return false;
    }
    DWInstanceIdentity identity;
    if (!identity.init(executableName, message)) {
        DW_LOG_WARN(CH, "Pid: " + ownPid() + " - " + message);
        return false;
    }
    DW_LOG_INFO(CH, "looking for user '" + identity.domain() + "\\\\" + identity.user() +
                        "' running '" + identity.image() + "'");

    const uint32_t own = static_cast<uint32_t>(getpid());
    std::vector<DWRunningProcess> selected;
    for (const DWRunningProcess& p : processes) {
        // This process runs the same program for the same user, so without this line it could
        // select itself.
        if (p.pid == own) continue;
        DW_LOG_INFO(CH, "comparing pid: " + DWUIntToString(p.pid) + ", user '" + account(p) +
                            "' running '" + (p.image.empty() ? p.executable : p.image) + "'");
        if (identity.matches(p)) {
            DW_LOG_INFO(CH, "Adding process id: " + DWUIntToString(p.pid) + " to kill list");
            selected.push_back(p);
        }
    }
    // With nothing selected, this logs a count of 0 and returns true: having nothing to stop is a
    // success.
    return terminateProcesses(selected);
}

bool InstanceManager::terminateProcesses(const std::vector<DWRunningProcess>& processes) {
    // The budget runs from here, so the time spent on pinning and on the close requests counts
    // against it.
    const int64_t start = now();
    int64_t budgetMs = S_GRACE_BUDGET_MS;
    bool result = true;
    DW_LOG_INFO(CH, "Pid: " + ownPid() + " - terminating " + DWUIntToString(processes.size()) +
                        " instances of skyloom.");

    // Pin each process first; one that ended, or whose pid now names another program or user,
    // is left alone.
    std::vector<DWProcessHandle> handles(processes.size());
    for (size_t i = 0; i < processes.size(); ++i) {
        const DWRunningProcess& wanted = processes[i];
        int error = 0;
        // A handle that does not open stays closed, and the loops below skip it; this does not
        // make the result false.
        if (!handles[i].open(wanted.pid, error)) continue;
        DWRunningProcess current;
        std::string message;
        // Looked up after the handle is open: the pid can no longer pass to another process
        // unnoticed between this check and the signals below. User, domain and image must all
        // equal the listed values.
        if (!lookupProcess(current, wanted.pid, message) || current.user != wanted.user ||
            current.domain != wanted.domain || current.image != wanted.image) {
            DW_LOG_INFO(CH, "Process id " + DWUIntToString(wanted.pid) +
                                " no longer runs the listed program, leaving it alone");
            handles[i].close();
        }
    }

    // The polite close. A failed request ends the round, and no grace time is left.
    for (size_t i = 0; i < processes.size(); ++i) {
        if (!handles[i].isOpen()) continue;
        const std::string id = DWUIntToString(processes[i].pid);
        DW_LOG_INFO(CH, "Instructing process id " + id + " to exit gracefully");
        int error = 0;
        // ESRCH means that the process has already ended, which is what was wanted, so it does not
        // count as a failed request.
        if (!handles[i].requestClose(error) && error != ESRCH) {
            DW_LOG_WARN(CH, "Could not post close event to window, process id " + id + "." +
                                errorText(error));
            DW_LOG_WARN(CH, "Could not enumerate windows." + errorText(error));
            // Processes later in the list are then never asked. With a budget of 0 the next loop
            // gives each open handle no waiting time and kills those still running.
            budgetMs = 0;
            break;
        }
    }

    for (size_t i = 0; i < processes.size(); ++i) {
        if (!handles[i].isOpen()) continue;
        const std::string id = DWUIntToString(processes[i].pid);
        // All waits draw on the same budget: if the first process takes 7,000 ms to end, the
        // second gets at most 3,000 ms. Once the budget is used up, leftMs stays at 0 instead of
        // going negative.
        const int64_t elapsedMs = (now() - start) / 1000;
        const int64_t leftMs = budgetMs - elapsedMs > 0 ? budgetMs - elapsedMs : 0;
        if (!handles[i].waitForExit(leftMs)) {
            DW_LOG_WARN(CH, "Pid: " + ownPid() + " - process " + id +
                                " did not terminate before timeout; forcing termination");
            int error = 0;
            // A process that ended between the timeout and the kill reports ESRCH and is no
            // failure. Another error makes the result false, but the loop goes on to the remaining
            // processes.
            if (!handles[i].terminate(error) && error != ESRCH) {
                DW_LOG_WARN(CH, "Unable to shutdown the process." + errorText(error));
                result = false;
            }
        }
        // A failed close is logged and leaves the result unchanged.
        int error = 0;
        if (!handles[i].close(&error))
            DW_LOG_WARN(CH, "Could not close handle when terminating process, process id " + id +
                                "." + errorText(error));
    }
    return result;
}

// ----- daemon ----------------------------------------------------------------------------------

bool InstanceManager::startDaemon(void* instance, const std::string& installFolder,
                                  const std::string& executableName) {
    // The descriptor stays open until the process ends: that is the mutex.
    int error = 0;
    // Tells two failures apart for the message: the mutex could not be opened at all, or it was
    // opened and then failed for a reason other than being held.
    bool opened = false;
    const int mutex = DWNamedMutexAcquire(S_DAEMON_MUTEX_NAME, error, &opened);
    std::string message;
    if (mutex < 0) {
        if (error == EWOULDBLOCK)
            message = "Another instance of skyloom is running; exiting";
        else if (!opened)
            message = "Unable to create Mutex due to Windows error code " + DWIntToString(error) +
                      "; exiting";
        else
            message = "Unexpected error occurred when creating Mutex due to Windows error code " +
                      DWIntToString(error) + "; exiting";
    }
    if (!message.empty()) {
        // Logs under the second-instance name, so that this process does not write into the log
        // file of the daemon that holds the mutex.
        if (!init(CLIConstants::S_ROLE_DAEMON, true)) {
            std::fputs(
                ("Could not initialize, exiting; original error: '" + message + "'\n").c_str(),
                stdout);
            std::fflush(stdout);
        } else {
            DW_LOG_WARN(CH, message);
        }
        destroy();
        return false;
    }
    // Reached with the mutex held, so the normal daemon log has a single daemon writing to it.
    if (!init(CLIConstants::S_ROLE_DAEMON, false)) {
        std::fputs("Could not initialize, exiting\n", stdout);
        std::fflush(stdout);
        destroy();
        return false;
    }
    // The whole life of the daemon passes inside this expression; the result is kept so that
    // destroy() can run before the return.
    const bool result =
        createHiddenWindow(instance) && startDaemonHelper(installFolder, executableName);
    destroy();
    return result;
}

bool InstanceManager::createHiddenWindow(void*) {
    return true;
}

bool InstanceManager::launchClient(const std::string& installFolder,
                                   const std::string& executableName,
                                   std::unique_ptr<DWProcessInfo>& process) {
    if (hooks().launch) return hooks().launch(installFolder, executableName, process);
    DWProcessInfo* started = nullptr;
    // A reported success without a process record is treated as a failure too, since the watch
    // would have nothing to poll.
    if (!DWCreateProcess(std::vector<std::string>{executableName, "--client"}, false, false,
                         installFolder, &started) ||
        !started) {
        delete started;
        DW_LOG_WARN(CH, "Unable to launch client. Exiting...");
        return false;
    }
    // The caller's pointer takes ownership; on the failure path above it is left untouched.
    process.reset(started);
    DW_LOG_INFO(CH, "The client has been successfully launched.");
    return true;
}

// The request is consumed, so a later call does not see it again. A caller that gets true has to
// leave the watch at once, as each one here does.
bool InstanceManager::checkForWmQuit(std::unique_ptr<DWProcessInfo>& client) {
    if (!DWConsumeShutdownRequest()) return false;
    DW_LOG_INFO(DWLogCh::KEY_EVENTS, "WM_QUIT message received. Daemon will exit normally.");
    // Forgetting the record leaves the client running; the reaper collects it if it ends.
    client.reset();
    return true;
}

bool InstanceManager::startDaemonHelper(const std::string& installFolder,
                                        const std::string& executableName) {
    // The result is ignored: an instance that could not be stopped does not keep the new client
    // from being launched.
    stop(executableName);
    std::unique_ptr<DWProcessInfo> client;
    if (!launchClient(installFolder, executableName, client)) {
        DW_LOG_WARN(CH, "Could not launch initial Client");
        return false;
    }
    // Catches a request that arrived while the old instances were being stopped, before the first
    // poll.
    if (checkForWmQuit(client)) return true;

    std::deque<int64_t> crashes;  // oldest first
    int failedReads = 0;
    DWTimer rotation(0, S_LOG_ROTATION_USEC);
    for (;;) {
        if (rotation.checkAndRestart(now())) {
            if (std::shared_ptr<DWLog::FileWriter> writer = DWLog::getFileWriter())
                writer->reopen();
        }
        uint32_t exitCode = 0;
        if (!client || !client->getExitCode(exitCode)) {
            // Saved before the logging and string building below can overwrite errno.
            const int error = errno;
            if (++failedReads >= S_FAILED_READS_BEFORE_WARNING) {
                DW_LOG_WARN(CH, "Failed getting the exit code (" +
                                    DWIntToString(S_FAILED_READS_BEFORE_WARNING) +
                                    " times in a row) for the Client." + errorText(error));
                // Starts a new count, so a lasting failure is logged once per 30 reads and not on
                // every pass.
                failedReads = 0;
            }
        } else {
            failedReads = 0;
            // Exit code 0 is a deliberate end. The daemon ends as well, with success, and does not
            // relaunch the client.
            if (exitCode == 0) {
                DW_LOG_INFO(CH, "Client has exited normally, so daemon will exit normally.");
                client.reset();
                return true;
            }
            if (exitCode != DW_STILL_ACTIVE) {
                // A client that went down during a requested shutdown is not counted as a crash
                // and not started again.
                if (checkForWmQuit(client)) return true;
                client.reset();
                const int64_t crashTime = now();
                // The queue is sorted by time, so dropping from the front is enough. A crash
                // exactly 30 minutes old still counts.
                while (!crashes.empty() && crashes.front() < crashTime - S_CRASH_WINDOW_USEC)
                    crashes.pop_front();
                char minutes[32];
                // 1,800,000,000 / 60,000,000 gives "30.00".
                std::snprintf(minutes, sizeof(minutes), "%.2f",
                              static_cast<double>(S_CRASH_WINDOW_USEC) / 60000000.0);
                DW_LOG_WARN(CH, "Client crash detected, exit code: " + DWUIntToString(exitCode) +
                                    ". " + DWUIntToString(crashes.size()) +
                                    " crashes previously occurred in the past " + minutes +
                                    " minutes");
                // The current crash is not in the queue yet. With ten entries, this is the
                // eleventh crash within the window.
                if (crashes.size() >= S_CRASH_LIMIT) {
                    DW_LOG_WARN(CH, "Number of crashes " + DWUIntToString(crashes.size()) +
                                        " exceeds the maximum retries " +
                                        DWUIntToString(S_CRASH_LIMIT) +
                                        " allowed; giving up and exiting");
                    return false;
                }
                // Keeps a client that fails at once from being restarted in a tight loop; the poll
                // pause below adds another second before its first check.
                pause(S_RELAUNCH_PAUSE_USEC);
                if (!launchClient(installFolder, executableName, client)) {
                    DW_LOG_WARN(CH, "Could not relaunch Client");
                    return false;
                }
                // Recorded once the relaunch has worked, with the time of detection and not that
                // of the relaunch.
                crashes.push_back(crashTime);
            }
        }
        pause(S_POLL_PERIOD_USEC);
        // Checked after each pause, so a request is noticed after about a second at the latest
        // while the client runs.
        if (checkForWmQuit(client)) return true;
    }
}

}  // namespace Cli
