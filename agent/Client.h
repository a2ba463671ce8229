// The client object: CliLib::Client is the state root that the client library shares
// (configuration, command queues, collections, global data, the state file and the proxy,
// housekeeping and main-thread managers); Cli::Client adds the agent's own threads (local
// interface, upgrader, control plane). Every part lives exactly as long as the object; the
// workers get raw pointers and own nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CLIAPIDownloadRequest.h"
#include "CLIConfig.h"
#include "CLICookieJar.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLIPersistentData.h"
#include "CLISharedData.h"
#include "DWSupportResource.h"

class CLIBrain;
class CLICookieJar;
class CLIDefaultObjectFactory;
class CLIObjectFactory;
class CLIGUIManager;
class CLILocalhostManager;
class CLIProxyManager;

namespace CliLib {

class Upgrader;

class Client {
public:
    // Builds the whole state root over installFolder + "/client.ini" and the state file there.
    Client(const std::string& installFolder, int64_t upgradeDelay);
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    CLIConfig& getConfig() { return _config; }
    CLISharedData& getSharedData() { return _sharedData; }
    CLIGlobalData& getGlobalData() { return _globalData; }
    CLIFileCollection& getFileCollection() { return _fileCollection; }
    CLIPersistentData& getPersistentData() { return _persistentData; }
    CLIGUIManager* getGUIManager() { return _guiManager.get(); }
    CLIBrain* getBrain() { return _brain.get(); }
    CLICookieJar::CookieCollection& getCookieJar() { return _cookieJar; }
    CLIAPIDownloadRequestCollection& getDownloadRequests() { return _apiDownloadRequests; }

protected:
    CLIConfig _config;
    CLISharedData _sharedData;
    CLIAPIDownloadRequestCollection _apiDownloadRequests;
    DWSupportResourceCollection _supportResources;
    CLIGlobalData _globalData;
    CLICookieJar::CookieCollection _cookieJar{&_config};
    CLIFileCollection _fileCollection;
    DWPersistentData::PersistableMap _labels;
    CLIPersistentData _persistentData;
    // Made last and so gone first, the main-thread manager before the brain before the proxies.
    std::unique_ptr<CLIProxyManager> _proxyManager;
    std::unique_ptr<CLIBrain> _brain;
    std::unique_ptr<CLIGUIManager> _guiManager;

private:
    static DWPersistentData::PersistableMap _makeLabels(Client& client);
};

}  // namespace CliLib

namespace Cli {

class Client;

// The agent's control-plane thread, which knows the client object and the upgrader.
class OnlineManager : public CLIOnlineManager {
public:
    OnlineManager(CLISharedData* sharedData, CLIGlobalData* globalData, CLIBrain* brain,
                  CLIConfig* configuration, CLIFileCollection* fileCollection,
                  DWSupportResourceCollection* supportResources,
                  CLILocalhostManager* localhostManager, CLIProxyManager* proxyManager,
                  CLICookieJar* cookieJar, CLIObjectFactory* factory, Client* client);
    void setUpgrader(CliLib::Upgrader* upgrader) { _upgrader = upgrader; }

protected:
    // The upgrader checks again against the new configuration.
    void _onClientIniRefreshed() override;

private:
    Client* _client;
    CliLib::Upgrader* _upgrader = nullptr;
};

class Client : public CliLib::Client {
public:
    Client(const std::string& installFolder, int64_t upgradeDelay);
    ~Client() override;

    // Runs the client on the calling (main) thread until it is to stop, then stops the threads
    // in order and saves the state.
    void runClient();

private:
    std::string _installFolder;
    int64_t _upgradeDelay;
    std::unique_ptr<CLILocalhostManager> _localhostManager;
    // The download manager's cookie store and object factory; they outlive the control plane,
    // which deletes the manager.
    std::unique_ptr<CLICookieJar> _cookies;
    std::unique_ptr<CLIDefaultObjectFactory> _objectFactory;
    std::unique_ptr<CliLib::Upgrader> _upgrader;
    std::unique_ptr<OnlineManager> _onlineManager;
};

// The fixed text of readme.txt (CRLF line ends).
std::string buildReadmeText();

// The client role between the role's start-up and shut-down: the pre-run upgrade check, then
// the client object's whole run. True when the client ran or an upgrade was started.
bool startClientHelper();

}  // namespace Cli
