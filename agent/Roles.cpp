// The roles of this build. The daemon, the stopper, the client and the administration console
// are not part of it yet: each says so and ends without doing anything.
#include <string>

#include "DW.h"
#include "Entry.h"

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
    roles.stop = [](const std::string&) { return unavailable("stopper"); };
    roles.client = [] { return unavailable("client"); };
    roles.daemon = [](const std::string&, const std::string&) { return unavailable("daemon"); };
    return roles;
}

}  // namespace Cli
