// The administration console (skyloom_agent --admin): one command against the running client,
// from outside it like any application (client detection, the C interface, the state file, the
// uninstall helper), reported on standard output.
#pragma once

#include <cstdint>
#include <string>

namespace Cli {

// What the words ask for, read before anything is touched.
struct AdminRequest {
    enum class Action {
        Status,
        Help,
        Info,
        Download,
        Pause,
        Delete,
        Install,
        Uninstall,
        Start,
        Stop,
        ClearCache,
        Unknown
    };
    Action action = Action::Status;
    std::string name;  // the command word
    // info, download, pause and delete
    bool missingUrl = false;
    std::string subject;  // the first word after the command, as download announces it
    int32_t cid = 0;
    std::string url;
    std::string path;
    // uninstall
    bool hasOption = false;
    std::string option;
};

// arguments[0] is the program name, arguments[1] the command and the rest its words.
AdminRequest parseAdminWords(int argumentCount, char** arguments);

// The exit code: 0, or -1 when the command failed (an unknown command and wrong usage are not
// failures, except a missing URL).
int runAdminCommand(int argumentCount, char** arguments);

}  // namespace Cli
