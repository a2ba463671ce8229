// The C interface's reach into the system: the install folder, its files and the agent's
// program, started from an argument vector (never a shell).
#include <cstdio>

#include "DWFile.h"
#include "DWProcess.h"
#include "zv_common.h"
#include "zv_internal.h"

bool _zv_installPath(std::string& folder) {
    char buffer[260];
    if (!_zv_getInstallPath(buffer)) return false;
    folder = buffer;
    return true;
}

bool _zv_runProcess(const std::string& workingFolder, const std::string& commandLine, bool wait) {
    if (!DWCreateProcess(commandLine, wait, false, workingFolder.empty() ? "/" : workingFolder)) {
        _zv_setLastError(3);
        return false;
    }
    return true;
}

bool _zv_startClient(const char* arguments, bool wait) {
    std::string folder, executable;
    if (!_zv_installPath(folder) || !_zv_getClientExecutableName(executable) ||
        executable.empty()) {
        _zv_setLastError(8);
        return false;
    }
    // The agent records its program's full path; a bare name lies in the install folder.
    const std::string program = executable[0] == '/' ? executable : folder + "/" + executable;
    // The quotes hold the program path together; one inside it could not be quoted.
    if (program.find('"') != std::string::npos) {
        _zv_setLastError(8);
        return false;
    }
    std::string commandLine = "\"" + program + "\"";
    if (arguments) commandLine += std::string(" ") + arguments;
    if (!_zv_runProcess(folder, commandLine, wait)) {
        _zv_setLastError(8);
        return false;
    }
    return true;
}

void _zv_setHidden(const std::string& path, bool hidden) {
    DWFileSetHidden(path, hidden);
}

bool _zv_readFile(const std::string& path, std::string& bytes, size_t count) {
    bytes.clear();
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        _zv_setLastError(6);
        return false;
    }
    bytes.resize(count);
    bytes.resize(std::fread(bytes.data(), 1, count, file));
    std::fclose(file);
    return true;
}

bool _zv_writeFile(const std::string& path, const char* mode, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), mode);
    if (!file) {
        _zv_setLastError(6);
        return false;
    }
    const bool whole = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool closed = std::fclose(file) == 0;
    if (!whole || !closed) {
        _zv_setLastError(6);
        return false;
    }
    return true;
}
