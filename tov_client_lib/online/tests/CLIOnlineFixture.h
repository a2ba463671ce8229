// What the control-plane thread's tests share: the manager with the members they read opened and
// its pass run by the test, and a fixture that builds it over a configuration on a test clock.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "DWClock.h"
#include "OnlinePassUntil.h"

class CLIProxyManager;

class TestOnlineManager : public CLIOnlineManager {
public:
    using CLIOnlineManager::CLIOnlineManager;

    using CLIOnlineManager::_createCNSocket;
    using CLIOnlineManager::_goOfflineTimer;
    using CLIOnlineManager::_handleCNSocketClosed;
    using CLIOnlineManager::_inactivityTimer;
    using CLIOnlineManager::_quietWaitUsec;
    using CLIOnlineManager::_sendClientStats;
    using CLIOnlineManager::_utilityCheckTimer;
    using CLIOnlineManager::m_clientBinId;
    using CLIOnlineManager::m_clientIniTimer;
    using CLIOnlineManager::m_clientStatsTimer;
    using CLIOnlineManager::m_cnReconnectTimer;
    using CLIOnlineManager::m_cnSocket;
    using CLIOnlineManager::m_componentVersion;
    using CLIOnlineManager::m_deployId;
    using CLIOnlineManager::m_scheduledCommands;
    using CLIOnlineManager::onThreadShutdown;

    // One pass under the manager's lock, as the thread's loop runs it.
    void pass() {
        DW_SYNCHRONIZED_METHOD();
        _runPass();
    }
    // Whether a client.ini download is under way.
    bool downloading() {
        DW_SYNCHRONIZED_METHOD();
        return m_confDownload != nullptr;
    }
    // The local addresses the manager sees, once set; the machine's until then.
    std::optional<std::list<std::string>> addresses;

protected:
    void _listLocalAddresses(std::list<std::string>& out) override {
        if (addresses)
            out = *addresses;
        else
            CLIOnlineManager::_listLocalAddresses(out);
    }
};

class CLIOnlineFixture : public ::testing::Test {
protected:
    // The configuration of client.ini lines, or (fromFile) of the file at that path, and the
    // global data over it.
    void makeConfig(const std::string& text, bool fromFile = false) {
        config = std::make_unique<CLIConfig>(text, fromFile);
        global = std::make_unique<CLIGlobalData>(*config);
    }
    // The shared data in folder and the manager over them; withFiles gives it the collection.
    void makeManager(const std::string& folder, bool withFiles,
                     CLIProxyManager* proxies = nullptr) {
        shared = std::make_unique<CLISharedData>(folder, "data.dat", config.get());
        if (withFiles) files.setClientData(config.get(), shared.get(), global.get());
        manager = std::make_unique<TestOnlineManager>(
            shared.get(), global.get(), nullptr, config.get(), withFiles ? &files : nullptr,
            nullptr, nullptr, proxies, nullptr, nullptr, clock.clock());
    }
    bool passUntil(const std::function<bool()>& done) {
        return DWTest::passUntil([this] { manager->pass(); }, done);
    }

    DWManualClock clock;
    std::unique_ptr<CLIConfig> config;
    std::unique_ptr<CLIGlobalData> global;
    std::unique_ptr<CLISharedData> shared;
    CLIFileCollection files;
    std::unique_ptr<TestOnlineManager> manager;
};
