// Start-up and shut-down of the daemon and stopper roles: library, the role's own log file,
// line prefix and filter from client.ini, and the banner.
#pragma once

#include <string>

namespace Cli {

class InstanceManager {
public:
    // role: "daemon" or "killer"; secondInstance (a daemon that found its mutex taken) writes
    // "daemon1.debug.log". False when a file writer is registered already.
    static bool init(const std::string& role, bool secondInstance);
    // Rotates the log file for upload, removes every writer and stops the library.
    static void destroy();
};

}  // namespace Cli
