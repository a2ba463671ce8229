// The control-plane thread: the control-node connection, login, message dispatch and statistics.
// This build has the thread's life only: it empties its command queue once per pass.
#pragma once

#include <atomic>
#include <cstdint>

#include "DWThreadObject.h"

class CLIBrain;
class CLIConfig;
class CLIFileCollection;
class CLIGlobalData;
class CLILocalhostManager;
class CLIProxyManager;
class CLISharedData;
class DWSupportResourceCollection;

class CLIOnlineManager : public DWThreadObject {
public:
    static constexpr int64_t S_LOOP_USEC = 100000;  // also how soon a stop is seen

    // None is owned.
    CLIOnlineManager(CLISharedData* sharedData, CLIGlobalData* globalData, CLIBrain* brain,
                     CLIConfig* configuration, CLIFileCollection* fileCollection,
                     DWSupportResourceCollection* supportResources,
                     CLILocalhostManager* localhostManager, CLIProxyManager* proxyManager);
    ~CLIOnlineManager() override;

    // Process-wide: set as the first step of the thread's shut-down, and never cleared by it, so
    // that records may go DISCONNECTED while the control node still counts as connected.
    static bool isShuttingDown() { return _shuttingDown.load(); }
    static void setShuttingDown(bool value) { _shuttingDown.store(value); }

protected:
    void onThreadStartup() override;
    int64_t onThreadLoop() override;
    void onThreadShutdown() override;

    CLISharedData* _sharedData;
    CLIGlobalData* _globalData;
    CLIBrain* _brain;
    CLIConfig* _configuration;
    CLIFileCollection* _fileCollection;
    DWSupportResourceCollection* _supportResources;
    CLILocalhostManager* _localhostManager;
    CLIProxyManager* _proxyManager;

private:
    static std::atomic<bool> _shuttingDown;
};
