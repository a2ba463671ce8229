// The daemon, the stopper and the start-up and shut-down of their roles (library, the role's own
// log file, line prefix and filter from client.ini, and the banner).
//
// The daemon holds a named mutex so no second one runs in the data folder, stops older
// instances, starts the client ("--client") and watches it once a second, relaunching it after
// a crash unless it crashed ten times in the last 30 minutes. The stopper asks every other
// instance of the same user and program to end (SIGTERM, which sets the shutdown request their
// loops take), waits up to 10 s in total and kills what is left. Everything runs on the main
// thread of the role.
//
// Only the instances of this install are stopped: another install's agents of the same user
// (another data folder, a development run beside an installed agent) run a program file of
// their own path, and the stopper's caller (the administration console) is never reached.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DWClock.h"
#include "DWProcess.h"
#include "zv_common.h"

namespace Cli {

class InstanceManager {
public:
    // role: "daemon" or "killer"; secondInstance (a daemon that found its mutex taken) writes
    // "daemon1.debug.log". False when a file writer is registered already.
    static bool init(const std::string& role, bool secondInstance);
    // Rotates the log file for upload, removes every writer and stops the library.
    static void destroy();

    // --- stopper ---
    // Ends every other process of this user running the program file of that path (compared by
    // resolved path, DWInstanceIdentity), never an ancestor of this process. False when the
    // process table or this user could not be read or a kill failed.
    static bool stop(const std::string& executableName);
    // Close request, shared grace budget of 10,000 ms, then kill. Each process is checked again
    // (user and program file) once a handle pins it, so a reused pid is never signalled.
    static bool terminateProcesses(const std::vector<DWRunningProcess>& processes);

    // --- daemon ---
    static bool startDaemon(void* instance, const std::string& installFolder,
                            const std::string& executableName);
    // Nothing to create: SIGTERM, SIGINT and SIGHUP set the shutdown request the watch takes.
    static bool createHiddenWindow(void* instance);
    static bool startDaemonHelper(const std::string& installFolder,
                                  const std::string& executableName);
    // Starts {executableName, "--client"} in the install folder.
    static bool launchClient(const std::string& installFolder, const std::string& executableName,
                             std::unique_ptr<DWProcessInfo>& process);
    // Takes the shutdown request; true (and the client forgotten, left running) when there was one.
    static bool checkForWmQuit(std::unique_ptr<DWProcessInfo>& client);

    // For tests: the process table, the clock, the pause and the launcher of the watch.
    struct Hooks {
        std::function<bool(std::vector<DWRunningProcess>&, std::string&)> listProcesses;
        std::function<bool(DWRunningProcess&, uint32_t, std::string&)> lookupProcess;
        DWClock clock;
        std::function<void(int64_t usec)> sleep;
        std::function<bool(const std::string&, const std::string&, std::unique_ptr<DWProcessInfo>&)>
            launch;
    };
    static void setHooks(const Hooks& hooks);  // empty members keep the real ones
    static void resetHooks();

    static const std::string S_DAEMON_MUTEX_NAME;
};

}  // namespace Cli
