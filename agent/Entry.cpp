#include "Entry.h"

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "CLIConstants.h"
#include "DW.h"
#include "DWRegistry.h"
#include "DW_Win32.h"
#include "zv_common.h"

namespace Cli {

namespace {

const int S_INTERNAL_FAILURE = 3;  // C interface error "Internal Failure"

// The agent records its own program file so that the stopper, the control panel and the C
// interface find it. False when it could not: the value read back would then be another copy's.
bool recordExecutableName() {
    std::vector<char> buffer(4096);
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        DW_LOG_WARN(DWLogCh::CLI_STARTUP, "Couldn't read the agent's program path.");
        return false;
    }
    const std::string path(buffer.data(), static_cast<size_t>(length));
    if (!DWRegistry::setRegistryKey(HKEY_CURRENT_USER, CLIConstants::S_REGISTRY_KEY,
                                    CLIConstants::S_REGISTRY_CLIENT_VALUE, path)) {
        DW_LOG_ERROR(DWLogCh::CLI_STARTUP,
                     "Couldn't record the agent's program name " + path + " in the registry.");
        return false;
    }
    return true;
}

bool readExecutableName(std::string& name) {
    std::string value;
    if (&DWRegistry::getRegistryKey(HKEY_CURRENT_USER, CLIConstants::S_REGISTRY_KEY,
                                    CLIConstants::S_REGISTRY_CLIENT_VALUE, value,
                                    false) != &DWRegistry::SUCCESS ||
        value.empty())
        return false;
    name = value;
    return true;
}

void registerStdWriter() {
    DWLog::StdWriter* writer = new DWLog::StdWriter();
    writer->setShowPrefix(true);
    writer->setShowTimestamp(true);
    DWLog::registerWriter(writer);
}

}  // namespace

bool hasOption(int argumentCount, const char* const* arguments, const std::string& option) {
    for (int i = 1; i < argumentCount; ++i) {
        if (arguments[i] && option == arguments[i]) return true;
    }
    return false;
}

int runEntry(int argumentCount, char** arguments, const Roles& roles) {
    std::string reason;
    const std::string installFolder = DWGetDataFolder(&reason);
    if (installFolder.empty() || chdir(installFolder.c_str()) != 0) {
        // No log writer exists yet: standard error is the only place the reason can go.
        if (reason.empty()) reason = "Couldn't enter the data folder " + installFolder + ".";
        std::fprintf(stderr, "%s\n", reason.c_str());
        return -1;
    }

    if (hasOption(argumentCount, arguments, "--test")) {
        std::fputs("OK\n", stdout);
        std::fflush(stdout);
        return 0;
    }

    if (hasOption(argumentCount, arguments, "--admin")) {
        // The console sees the program name and the words around the option, wherever it stood.
        std::vector<char*> adminArguments;
        for (int i = 0; i < argumentCount; ++i) {
            if (i == 0 || std::string(arguments[i]) != "--admin")
                adminArguments.push_back(arguments[i]);
        }
        const int count = static_cast<int>(adminArguments.size());
        adminArguments.push_back(nullptr);
        return roles.admin(count, adminArguments.data());
    }

    if (hasOption(argumentCount, arguments, "--verbose")) registerStdWriter();

    if (!recordExecutableName()) {
        _zv_setLastError(S_INTERNAL_FAILURE);
        return -1;
    }
    std::string executable;
    if (!readExecutableName(executable)) {
        DW_LOG_ERROR(DWLogCh::CLI_STARTUP,
                     "Couldn't read the agent's program name from the registry.");
        _zv_setLastError(S_INTERNAL_FAILURE);
        return -1;
    }

    if (hasOption(argumentCount, arguments, "--stop")) return roles.stop(executable);
    if (hasOption(argumentCount, arguments, "--client")) return roles.client();
    return roles.daemon(installFolder, executable);
}

}  // namespace Cli
