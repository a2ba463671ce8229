// The local interface's thread: it serves the local HTTP ports and runs the API functions. This
// build has the thread's life only: it keeps its wake-up port open and published under
// "localhostManagerSignalHost", waits on its event set and empties its command queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DWNetOwners.h"
#include "DWThreadObject.h"

class CLIBrain;
class CLIConfig;
class CLIFileCollection;
class CLIGlobalData;
class CLIGUIManager;
class CLIProxyManager;
class CLISharedData;
class CLISignal;
class DWSupportResourceCollection;
struct DWNetEventSet;

class CLILocalhostManager : public DWThreadObject {
public:
    // Longest wait on the event set per pass, microseconds: also how soon a stop is seen.
    static constexpr int64_t S_WAIT_USEC = 100000;

    // None is owned.
    CLILocalhostManager(CLISharedData* sharedData, CLIGlobalData* globalData, CLIBrain* brain,
                        CLIConfig* configuration, CLIFileCollection* fileCollection,
                        DWSupportResourceCollection* supportResources, CLIGUIManager* guiManager,
                        CLIProxyManager* proxyManager, const std::string& installFolder);
    ~CLILocalhostManager() override;

protected:
    void onThreadStartup() override;
    int64_t onThreadLoop() override;
    void onThreadShutdown() override;

private:
    CLISharedData* _sharedData;
    CLIGlobalData* _globalData;
    CLIBrain* _brain;
    CLIConfig* _configuration;
    CLIFileCollection* _fileCollection;
    DWSupportResourceCollection* _supportResources;
    CLIGUIManager* _guiManager;
    CLIProxyManager* _proxyManager;
    std::string _installFolder;
    // Made and ended on the manager's own thread.
    std::unique_ptr<CLISignal> _signal;
    DWNetEventSetPtr _eventSet;
};
