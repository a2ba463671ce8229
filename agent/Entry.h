// The agent's entry: enter the install folder, record and read the agent's program name, and
// hand over to the role its command line asks for.
//
//   --test     print "OK" and exit 0 (proves that the program starts)
//   --admin    one administration command against the running client
//   --verbose  also log to standard output (with the stopper, client and daemon roles)
//   --stop     stop every other agent of this user
//   --client   the long-running client
//   (none)     the daemon, which starts and watches the client
//
// Options are matched byte for byte anywhere after the program name; other words are ignored.
// With several role options the first of --test, --admin, --stop, --client wins.
#pragma once

#include <functional>
#include <string>

namespace Cli {

// True when an argument after the program name equals option exactly.
bool hasOption(int argumentCount, const char* const* arguments, const std::string& option);

// The roles the entry hands over to. Each returns the process exit code.
struct Roles {
    // The argument vector starts with the program name and holds no "--admin".
    std::function<int(int argumentCount, char** arguments)> admin;
    std::function<int(const std::string& executable)> stop;
    std::function<int()> client;
    std::function<int(const std::string& installFolder, const std::string& executable)> daemon;
};

// The roles of this build.
Roles defaultRoles();

// The program's entry: 0 for success, -1 for a failure of the entry or of the role, or the
// administration command's own result. Nothing is written when the install folder cannot be
// entered: no log writer exists yet.
int runEntry(int argumentCount, char** arguments, const Roles& roles);

}  // namespace Cli
