// The agent's escape hatch: the built-in identity of this build, its install folder and program
// name, and the start-up and shut-down of the client role (library, TLS, log file, line prefix,
// filter, banner, NTLM). The daemon and the stopper use InstanceManager instead.
#pragma once

#include <string>

#include "CLIEscapeHatch.h"

namespace Cli {

class EscapeHatch : public CliLib::EscapeHatch {
public:
    void getConfigUrl(CLIConfig& configuration, std::string& url, std::string& stagingKey) override;
    std::string getBinId() override;
    std::string getComponentVersion() override;
    const std::string& getVersionTag() override;
    std::string getClientPath(bool directory) override;
    bool launchInUserSession() override;

    // Client role start-up and shut-down, on the main thread, once each per process.
    static void start();
    static void stop();

    // The role log file "Logs/<name>" for a role name ("" for the client).
    static std::string logFilePath(const std::string& role);
    // Reads client.ini (with its overlay) and sets every writer's line prefix and the filter.
    static void applyClientIni(const std::string& tag, std::string& iniText);
    // The file writer's size cap from client.ini's MaxLogFileSize.
    static void applyLogFileCap(const std::string& iniText);
    // "Starting up pid: ..." / "Stopping pid: ..." with the User-Agent and program identity.
    static std::string banner(const std::string& opening, bool withBinId,
                              const std::string* buildTime);
};

}  // namespace Cli
