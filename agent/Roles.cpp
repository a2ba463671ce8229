// The roles of this build. The administration console is not part of it yet: it says so and
// ends without doing anything.
#include <string>

#include "CLIConstants.h"
#include "Client.h"
#include "DW.h"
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
    roles.stop = [](const std::string& executable) {
        if (!InstanceManager::init(CLIConstants::S_ROLE_STOPPER, false)) return -1;
        const int result = InstanceManager::stop(executable) ? 0 : -1;
        InstanceManager::destroy();
        return result;
    };
    roles.client = [] {
        EscapeHatch::start();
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
