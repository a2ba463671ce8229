// The roles of this build: the client, the daemon that supervises it, the stopper and the
// administration console.
#include <cstdio>
#include <string>

#include "AdminCommand.h"
#include "CLIConstants.h"
#include "Client.h"
#include "DW.h"
#include "DWFile.h"
#include "DW_Win32.h"
#include "Entry.h"
#include "EscapeHatch.h"
#include "InstanceManager.h"

namespace Cli {

Roles defaultRoles() {
    Roles roles;
    roles.admin = runAdminCommand;
    roles.stop = [](const std::string& executable) {
        if (!InstanceManager::init(CLIConstants::S_ROLE_STOPPER, false)) return -1;
        const int result = InstanceManager::stop(executable) ? 0 : -1;
        InstanceManager::destroy();
        return result;
    };
    roles.client = [] {
        // One client per data folder: a second one would overwrite the first's saves.
        const std::string folder = DWGetDataFolder();
        std::string reason;
        if (!DWLockDataFolder(folder, reason)) {
            DW_LOG_ERROR(DWLogCh::CLI_STARTUP, reason);
            std::fprintf(stderr, "%s\n", reason.c_str());
            return -1;
        }
        EscapeHatch::start();
        DWFileRemoveLeftoverTemps(folder);
        const int result = startClientHelper() ? 0 : -1;
        EscapeHatch::stop();
        return result;
    };
    roles.daemon = [](const std::string& installFolder, const std::string& executable) {
        return InstanceManager::startDaemon(nullptr, installFolder, executable) ? 0 : -1;
    };
    return roles;
}

}  // namespace Cli
