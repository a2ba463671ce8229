// What the presenters ask of the agent. The program's is system(): the client utilities over
// the C interface and the install folder's files (CPUtils); it keeps nothing, so the report and
// service workers use it from their own threads. A test may give a fake instead.
#pragma once

#include <cstdint>
#include <string>

class CPDiagnosticReport;
class DWFileCollection;
class DWSupportResourceCollection;

class CPAgent {
public:
    virtual ~CPAgent() = default;

    // As the CPUtils functions of the same names.
    virtual bool isClientRunning(std::string& message) = 0;
    virtual bool isClientListening(std::string& message) = 0;
    virtual bool isClientOnline() = 0;
    virtual bool dumpPersistentStateFileNow() = 0;
    virtual bool isEulaAccepted(const std::string& installFolder) = 0;
    virtual bool getGuid(const std::string& installFolder, std::string& guid) = 0;
    virtual void getFileCollection(DWFileCollection* collection,
                                   const std::string& installFolder) = 0;
    virtual void getSupportResources(DWSupportResourceCollection* collection,
                                     const std::string& installFolder) = 0;
    virtual bool getInterfaceVersion(const std::string& installFolder, std::string& version) = 0;
    virtual bool updateUploadSettings(const std::string& installFolder, int64_t until) = 0;
    virtual bool copyAttributes(CPDiagnosticReport& report) = 0;
    virtual void addConnectivityState(CPDiagnosticReport& report,
                                      const std::string& installFolder) = 0;

    static CPAgent& system();
};
