#include "CLILocalhostManager.h"

#include <chrono>
#include <list>

#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "CLISignal.h"
#include "DW.h"
#include "DWNet.h"

CLILocalhostManager::CLILocalhostManager(CLISharedData* sharedData, CLIGlobalData* globalData,
                                         CLIBrain* brain, CLIConfig* configuration,
                                         CLIFileCollection* fileCollection,
                                         DWSupportResourceCollection* supportResources,
                                         CLIGUIManager* guiManager, CLIProxyManager* proxyManager,
                                         const std::string& installFolder)
    : _sharedData(sharedData),
      _globalData(globalData),
      _brain(brain),
      _configuration(configuration),
      _fileCollection(fileCollection),
      _supportResources(supportResources),
      _guiManager(guiManager),
      _proxyManager(proxyManager),
      _installFolder(installFolder) {
    DW_ASSERT(DWLogCh::CLI_LOCALHOST_MANAGER, _sharedData && _globalData);
}

// The callbacks use the members: the thread must end before they go.
CLILocalhostManager::~CLILocalhostManager() {
    stop(true);
    for (const ReturnedSocket& returned : takeReturnedSockets()) {
        DW_LOG_TRACE(DWLogCh::CLI_LOCALHOST_MANAGER, "Closing returned socket at shut-down");
        DWNetTcpSocketClose(returned.socket);
    }
}

void CLILocalhostManager::pushCacheRequest(std::shared_ptr<CLICacheRequest> request) {
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(_handOverLock);
        first = _cacheRequests.empty();
        _cacheRequests.push_back(std::move(request));
    }
    // The wake-up for the first one still waiting covers the rest.
    if (!first) return;
    if (_wakeUpsHeld) {
        _wakeUpOwed = true;
        return;
    }
    if (!_signal) return;  // the thread is not running: the download manager polls anyway
    wakeDownloadManager();
}

// The download manager's own event ends its wait without a datagram to send, receive and check;
// its wake-up port remains for when it waits on no event.
void CLILocalhostManager::wakeDownloadManager() {
    if (_sharedData && _sharedData->queueWake(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE)) return;
    const std::string host = _globalData->getString(CLIGlobalData::downloadManagerSignalHost);
    if (!host.empty() && _signal) _signal->signal(host);
}

bool CLILocalhostManager::releaseWakeUps() {
    const bool owed = _wakeUpOwed;
    _wakeUpsHeld = _wakeUpOwed = false;
    return owed;
}

std::shared_ptr<CLICacheRequest> CLILocalhostManager::popCacheRequest() {
    std::lock_guard<std::mutex> guard(_handOverLock);
    if (_cacheRequests.empty()) return nullptr;
    std::shared_ptr<CLICacheRequest> request = std::move(_cacheRequests.front());
    _cacheRequests.pop_front();
    return request;
}

bool CLILocalhostManager::transferTcpSocket(DWNetTcpSocket* socket, bool keepAlive) {
    if (!socket) return false;
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(_handOverLock);
        first = _returnedSockets.empty();
        _returnedSockets.push_back({socket, keepAlive});
    }
    return first;
}

std::vector<CLILocalhostManager::ReturnedSocket> CLILocalhostManager::takeReturnedSockets() {
    std::lock_guard<std::mutex> guard(_handOverLock);
    std::vector<ReturnedSocket> sockets;
    sockets.swap(_returnedSockets);
    return sockets;
}

void CLILocalhostManager::onThreadStartup() {
    _sharedData->queueClear(CLISharedData::S_LOCALHOST_MANAGER_QUEUE);
    _eventSet.reset(DWNetEventSetOpen());
    _signal = std::make_unique<CLISignal>(_globalData, CLIGlobalData::localhostManagerSignalHost);
    _signal->checkPort(true);
}

int64_t CLILocalhostManager::onThreadLoop() {
    _signal->checkPort(false);
    _signal->updateEventSet(_eventSet.get());
    std::list<DWNetEvent> events;
    // Datagrams without the wake-up token end the wait but are no reason for a pass; the
    // thread's own event (a stop, a post) always is.
    const auto waitEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(S_WAIT_USEC);
    for (int64_t left = S_WAIT_USEC; left > 0;) {
        if (!DWNetEventSetWait(_eventSet.get(), left, events) || DWNetLastWaitWoken() ||
            !_signal->spurious(events))
            break;
        events.clear();
        left = std::chrono::duration_cast<std::chrono::microseconds>(
                   waitEnd - std::chrono::steady_clock::now())
                   .count();
    }
    _signal->drain();
    std::string message;
    while (_sharedData->queuePopFront(CLISharedData::S_LOCALHOST_MANAGER_QUEUE, message))
        DW_LOG_TRACE(DWLogCh::CLI_LOCALHOST_MANAGER, "Dropping command '" + message + "'");
    return 0;
}

void CLILocalhostManager::onThreadShutdown() {
    _signal->closePort();
    _signal->updateEventSet(_eventSet.get());
    // The signal's entry has left the set: the set may close.
    _signal.reset();
    _eventSet.reset();
}
