/*
 * Builds the agent's state, runs its threads around the main-thread loop and takes them down
 * again. CliLib::Client loads the configuration and the state file into its members, then makes
 * the managers that work on them through raw pointers; Cli::Client adds the local interface, the
 * upgrader and the control plane. startClientHelper first checks for an upgrade with a small state
 * of its own and builds the full client only if no upgrade was started. runClient saves the state
 * after the last thread has been joined and before an upgrade is performed, and that order must be
 * kept.
 */
#include "Client.h"

#include <malloc.h>

#include "CLIBrain.h"
#include "CLIConstants.h"
#include "CLICookieJar.h"
#include "CLIEscapeHatch.h"
#include "CLIGUIManager.h"
#include "CLILegacySharedData.h"
#include "CLILocalhostServer.h"
#include "CLILogUploadManager.h"
#include "CLIObjectFactory.h"
#include "CLIProxyManager.h"
#include "CLIUpgrader.h"
#include "DW.h"
#include "DWFile.h"

namespace CliLib {

namespace {

// Used by the client and by startClientHelper alike, so both work on the same file.
std::string iniPath(const std::string& installFolder) {
    return installFolder + "/" + CLIConstants::S_CLIENT_INI;
}

const char* const S_DATA_FILE = "data.dat";

}  // namespace

// ---- CliLib::Client ---------------------------------------------------------------------------

DWPersistentData::PersistableMap Client::_makeLabels(Client& client) {
    // The keys name the sections of the state file, so renaming one would separate it from data
    // already saved. "globalData" must also match the key in startClientHelper. The members
    // pointed to are declared before _labels in the class and are therefore already built when the
    // constructor calls this.
    DWPersistentData::PersistableMap labels;
    labels["files"] = &client._fileCollection;
    labels["downloadrequests"] = &client._apiDownloadRequests;
    labels["supportresources"] = &client._supportResources;
    labels["globalData"] = &client._globalData;
    labels["cookieJar"] = &client._cookieJar;
    return labels;
}

// Members are built in the order of their declaration in the class, not of this list. The
// configuration comes first because other members take it while they are built.
Client::Client(const std::string& installFolder, int64_t upgradeDelay)
    : _config(iniPath(installFolder), true),
      _sharedData(installFolder, S_DATA_FILE, &_config),
      _globalData(_config),
      _labels(_makeLabels(*this)),
      _persistentData(installFolder, _labels, _config) {
    // The collection gets its pointers before the import below fills it.
    _fileCollection.setClientData(&_config, &_sharedData, &_globalData);
    _persistentData.setPersistableMap(_labels);
    _persistentData.jsonImport();
    // The run starts from a compacted file.
    _persistentData.saveFull();
    // The import's text and trees are freed by now; give their pages back rather than hold them
    // for the whole run.
    malloc_trim(0);
    // After the rewrite: the import's changes reach the file with the next incremental save.
    CLILegacySharedData::load(_sharedData, _globalData);
    // Runs after the import and the legacy load, so it works on the loaded values and not on
    // defaults.
    _globalData.postInitialize(_config, installFolder, upgradeDelay);

    // The order follows the constructor arguments: the brain takes the proxy manager, and the
    // main-thread manager takes both.
    _proxyManager = std::make_unique<CLIProxyManager>(_config, _globalData);
    _brain = std::make_unique<CLIBrain>(&_sharedData, &_globalData, &_config, &_persistentData,
                                        &_fileCollection, _proxyManager.get());
    // Ownership passes to the brain; the upload manager itself only borrows the proxy manager and
    // the global data.
    _brain->setLogUploadManager(
        std::make_unique<CLILogUploadManager>(_proxyManager.get(), &_globalData));
    _guiManager = std::make_unique<CLIGUIManager>(&_sharedData, &_globalData, _brain.get(),
                                                  &_fileCollection, _proxyManager.get());
}

// Defined here and not in the header, where the managers are only forward-declared: a unique_ptr
// needs the complete type to delete its object.
Client::~Client() = default;

}  // namespace CliLib

namespace Cli {

OnlineManager::OnlineManager(CLISharedData* sharedData, CLIGlobalData* globalData, CLIBrain* brain,
                             CLIConfig* configuration, CLIFileCollection* fileCollection,
                             DWSupportResourceCollection* supportResources,
                             CLILocalhostManager* localhostManager, CLIProxyManager* proxyManager,
                             CLICookieJar* cookieJar, CLIObjectFactory* factory, Client* client)
    : CLIOnlineManager(sharedData, globalData, brain, configuration, fileCollection,
                       supportResources, localhostManager, proxyManager, cookieJar, factory),
      _client(client) {}

void OnlineManager::_onClientIniRefreshed() {
    // The pointer is null until setUpgrader has been called.
    if (_upgrader) _upgrader->wakeUp();
}

Client::Client(const std::string& installFolder, int64_t upgradeDelay)
    : CliLib::Client(installFolder, upgradeDelay),
      _installFolder(installFolder),
      _upgradeDelay(upgradeDelay) {
    // Takes the managers made by the base class, whose constructor has finished by now.
    _localhostManager = std::make_unique<CLILocalhostServer>(
        &_sharedData, &_globalData, _brain.get(), &_config, &_fileCollection, &_supportResources,
        _guiManager.get(), _proxyManager.get(), _installFolder, &_apiDownloadRequests, &_cookieJar);
    // Not the same as the inherited _cookieJar: this store goes to the control plane, while the
    // factory below is given the inherited collection.
    _cookies = std::make_unique<CLICookieJar>();
    _objectFactory = std::make_unique<CLIDefaultObjectFactory>(&_globalData, &_config, DWClock());
    _objectFactory->setCookieJar(&_cookieJar);
    _upgrader = std::make_unique<CliLib::Upgrader>(&_config, &_globalData, _proxyManager.get(),
                                                   &_fileCollection);
    // Made last because it takes the interface, cookie store and factory made above. Being
    // declared last as well, it is destroyed before them.
    _onlineManager = std::make_unique<OnlineManager>(
        &_sharedData, &_globalData, _brain.get(), &_config, &_fileCollection, &_supportResources,
        _localhostManager.get(), _proxyManager.get(), _cookies.get(), _objectFactory.get(), this);
    // Set before runClient starts the thread, so the pointer doesn't change while the control
    // plane is running.
    _onlineManager->setUpgrader(_upgrader.get());
}

// The members go in reverse order: control plane, upgrader, factory and cookies, local interface.
Client::~Client() = default;

void Client::runClient() {
    const std::string cacheFolder = _globalData.getString(CLIGlobalData::cachePath);
    // Neither a missing setting nor a folder that can't be created stops the run; both only leave
    // a warning.
    if (cacheFolder.empty())
        DW_LOG_WARN(DWLogCh::CLI_STARTUP,
                    "Can't check cacheFolder existence because no value set!");
    else if (!DWDirCreateRecursive(cacheFolder))
        DW_LOG_WARN(DWLogCh::CLI_STARTUP, "Could not create " + cacheFolder);

    // Written anew on each run, so edits made to the file by hand don't last.
    DWFileSaveString(_installFolder + "/readme.txt", buildReadmeText());

    // Done on this thread before the upgrader starts its own work.
    _upgrader->checkForLegacyRollback();
    _upgrader->start(_upgradeDelay);

    // The threads start only now, when each object they point to has been built and connected.
    _brain->start("CLIBrain");
    _localhostManager->start("CLILocalhostManager");
    _onlineManager->start("CLIOnlineManager");

    // Holds the main thread until the client is to stop; everything below is the shutdown.
    _guiManager->run();

    // All are asked first, so that they wind down together; then each is joined.
    _brain->stop(false);
    _onlineManager->stop(false);
    _localhostManager->stop(false);
    _brain->stop(true);
    _onlineManager->stop(true);
    _localhostManager->stop(true);

    // Ended after the control plane has been joined, since that thread wakes the upgrader when the
    // configuration is refreshed.
    _upgrader->exit();
    _upgrader->join();
    if (_upgrader->isInstallerReady())
        _globalData.recordInstallationAttempt(_upgrader->getInstallerUrl());
    // With the threads joined, nothing they changed can miss this save.
    _persistentData.saveChanges();
    _upgrader->performUpgrade();
}

bool startClientHelper() {
    const std::string installFolder = CliLib::EscapeHatch::getInstallPath();
    int64_t delay = 0;
    {
        CLIConfig config(CliLib::iniPath(installFolder), true);
        // Read once, and used three times: for the global data, to decide on an immediate upgrade,
        // and as the client's own upgrade delay. A configuration downloaded below doesn't change
        // it for this start.
        delay = config.calc64(CLIConfig::DelayUpgradeAtStartupSec);

        // A reduced state file: only the global data. Its saves leave the other sections alone.
        CLIGlobalData globalData(config);
        DWPersistentData::PersistableMap labels{{"globalData", &globalData}};
        CLIPersistentData stateFile(installFolder, labels, config);
        stateFile.jsonImport();
        globalData.postInitialize(config, installFolder, delay);

        // Declared last, so it goes first, before the state file it saves through.
        CliLib::Upgrader upgrader(&config, &globalData, nullptr, nullptr);
        const int checkResult = upgrader.checkForUpgradeUntilDone();
        // Keeps what the check changed in the global data, whichever way the start goes on.
        stateFile.saveChanges();

        const std::string downloadedConfig = upgrader.getDownloadedConfig();
        // An empty text means there is no new configuration and leaves the file alone. Otherwise
        // the file is written first and then read back, so memory follows the file.
        if (!downloadedConfig.empty()) {
            DWFileSaveString(CliLib::iniPath(installFolder), downloadedConfig);
            config.importFile(CliLib::iniPath(installFolder), true);
        }

        // Only a delay of 0 lets a ready installer run at once. With a delay of 600 this block is
        // skipped, and the client below hands the 600 to its own upgrader.
        if (delay == 0 && checkResult == CliLib::Upgrader::S_INSTALLER_READY) {
            const int prepareResult = upgrader.prepareUpgrade();
            stateFile.saveChanges();
            if (prepareResult == CliLib::Upgrader::S_INSTALLER_READY) {
                if (upgrader.isInstallerReady()) {
                    // Recorded and saved before the upgrade is performed, because a successful
                    // start of it leaves the function at once.
                    globalData.recordInstallationAttempt(upgrader.getInstallerUrl());
                    stateFile.saveChanges();
                }
                // Success means that no client is run here. A failure falls through to the client
                // below, so a broken upgrade doesn't keep the agent from running.
                if (upgrader.performUpgrade()) return true;
                DW_LOG_WARN(
                    DWLogCh::CLI_ESCAPE_HATCH,
                    "Failed to perform upgrade, so continuing by running existing Client binary");
            }
        }
    }

    // No hidden window on this platform: SIGTERM, SIGINT and SIGHUP end the main-thread loop.
    Client client(installFolder, delay);
    client.runClient();
    return true;
}

}  // namespace Cli

namespace Cli {

namespace {

// One entry per line of the file, without line ends; an empty entry becomes a blank line.
const char* const S_README_LINES[] = {
    "Zorvan Skyloom Interface",
    "========================",
    "",
    "This folder holds the Skyloom agent of Zorvan: a background program that downloads and",
    "delivers files for the applications of this computer's user, keeps its download cache here,",
    "and shares finished parts of those files with other agents to speed up the downloads.",
    "",
    "Files in this folder:",
    "  client.ini        the agent's configuration, refreshed from the configuration host",
    "  tov_state.json    the agent's saved state: downloads, settings and installation data",
    "  Cache             the download cache",
    "  Logs              the agent's log files",
    "",
    "The agent is stopped with \"skyloom_agent --stop\" or by the signal TERM.",
    "",
    "Open-source components",
    "----------------------",
    "",
    "This product includes software developed by the OpenSSL Project for use in the OpenSSL",
    "Toolkit (https://www.openssl.org/), licensed under the Apache License, Version 2.0.",
    "",
    "This product uses the Boost C++ Libraries (https://www.boost.org/), distributed under the",
    "Boost Software License, Version 1.0:",
    "",
    "  Permission is hereby granted, free of charge, to any person or organization obtaining a",
    "  copy of the software and accompanying documentation covered by this license (the",
    "  \"Software\") to use, reproduce, display, distribute, execute, and transmit the Software,",
    "  and to prepare derivative works of the Software, and to permit third-parties to whom the",
    "  Software is furnished to do so, all subject to the following: The copyright notices in the",
    "  Software and this entire statement, including the above license grant, this restriction",
    "  and the following disclaimer, must be included in all copies of the Software, in whole or",
    "  in part, and all derivative works of the Software, unless such copies or derivative works",
    "  are solely in the form of machine-executable object code generated by a source language",
    "  processor. THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND.",
    "",
    "This product uses zlib (https://zlib.net/), Copyright (C) 1995-2022 Jean-loup Gailly and",
    "Mark Adler, under the zlib license: This software is provided 'as-is', without any express",
    "or implied warranty. Permission is granted to anyone to use this software for any purpose,",
    "including commercial applications, and to alter it and redistribute it freely, subject to",
    "the restrictions that its origin must not be misrepresented, that altered versions must be",
    "plainly marked as such, and that this notice may not be removed from any distribution.",
};

}  // namespace

std::string buildReadmeText() {
    std::string text;
    for (const char* line : S_README_LINES) {
        text += line;
        // Added after each entry, the last included, so the text always ends with a line end.
        text += "\r\n";
    }
    return text;
}

}  // namespace Cli
