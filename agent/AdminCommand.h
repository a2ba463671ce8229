// The administration console (skyloom_agent --admin): one command against the running client,
// from outside it like any application (client detection, the C interface, the state file, the
// uninstall helper), reported on standard output.
#pragma once

namespace Cli {

// arguments[0] is the program name, arguments[1] the command and the rest its words. The exit
// code: 0, or -1 when the command failed (an unknown command and wrong usage are not failures,
// except a missing URL).
int runAdminCommand(int argumentCount, char** arguments);

}  // namespace Cli
