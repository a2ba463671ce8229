// What the presenters ask of the agent. The program's is system(): the client utilities over
// the C interface and the install folder's files (CPUtils); a test may give a fake instead.
#pragma once

#include <cstdint>
#include <string>

class CPAgent {
public:
    virtual ~CPAgent() = default;

    // As the CPUtils functions of the same names.
    virtual bool isClientRunning(std::string& message) = 0;
    virtual bool isEulaAccepted(const std::string& installFolder) = 0;
    virtual bool getGuid(const std::string& installFolder, std::string& guid) = 0;
    virtual bool getInterfaceVersion(const std::string& installFolder, std::string& version) = 0;
    virtual bool updateUploadSettings(const std::string& installFolder, int64_t until) = 0;

    static CPAgent& system();
};
