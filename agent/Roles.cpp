// The roles of this build. The daemon, the stopper and the administration console are not part
// of it yet: each says so and ends without doing anything. The daemon and stopper still start and
// stop as they will (library, role log file, banner), so their log files and version texts are
// there already.
#include <cstdio>
#include <string>

#include "CLIConstants.h"
#include "Client.h"
#include "DW.h"
#include "DWFile.h"
#include "DW_Win32.h"
#include "Entry.h"
#include "EscapeHatch.h"
#include "InstanceManager.h"

namespace Cli {

namespace {

int unavailable(const std::string& role) {
    DW_LOG_WARN(DWLogCh::CLI_STARTUP, "The " + role + " role is not available in this build.");
    return 0;
}

}  // namespace

Roles defaultRoles() {
    Roles roles;
    roles.admin = [](int, char**) { return unavailable("administration"); };
    roles.stop = [](const std::string&) {
        if (!InstanceManager::init(CLIConstants::S_ROLE_STOPPER, false)) return -1;
        const int result = unavailable("stopper");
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
    roles.daemon = [](const std::string&, const std::string&) {
        if (!InstanceManager::init(CLIConstants::S_ROLE_DAEMON, false)) return -1;
        const int result = unavailable("daemon");
        InstanceManager::destroy();
        return result;
    };
    return roles;
}

}  // namespace Cli
