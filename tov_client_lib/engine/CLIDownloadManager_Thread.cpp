// The download manager's life and its loop pass; the order of the steps is drawn in the header.
#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_ConnectionServices.h"
#include "CLIDownloadManager_FileSeam.h"
#include "CLIDownloadManager_Peer.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadManager_TCPSource.h"
#include "CLIFileAttributes.h"
#include "CLIFirewallManager.h"
#include "CLIGlobalData.h"
#include "CLIMegaPort.h"
#include "CLIObjectFactory.h"
#include "CLIPersistentConnectionPool.h"
#include "CLISharedData.h"
#include "CLIStun.h"
#include "DW.h"
#include "DWHttpRequest.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWNetMonitor.h"
#include "DWStrUtils.h"
#include "DWThreadObject.h"

CLIDownloadManager::CLIDownloadManager(CLISharedData* sharedData, CLIGlobalData* globalData,
                                       CLIBrain* brain, CLIConfig* configuration,
                                       CLIFileCollection* fileCollection,
                                       DWSupportResourceCollection* supportResources,
                                       CLILocalhostManager* localhostManager,
                                       CLIProxyManager* proxyManager, CLICookieJar* cookieJar,
                                       CLIObjectFactory& factory)
    : _sharedData(sharedData),
      _globalData(globalData),
      _brain(brain),
      _config(configuration),
      _fileCollection(fileCollection),
      _supportResources(supportResources),
      _updateTimer(0, S_UPDATE_INTERVAL_USEC),
      _dwpPortRetryTimer(0, S_DWP_RETRY_START_USEC),
      _readdTimer(0, 0),
      _signal(globalData, CLIGlobalData::downloadManagerSignalHost),
      _localhostManager(localhostManager),
      _proxyManager(proxyManager),
      _stun(factory.createStun()),
      _cookieJar(cookieJar),
      _factory(factory),
      _firewallManager(factory.createFirewallManager()),
      _messageThrottler(sharedData, globalData, CLISharedData::S_ONLINE_MANAGER_QUEUE,
                        factory.getClock()),
      _masterVersionSearchTimes(true, factory.getClock()),
      _searchResultLog(factory.getClock()),
      _helpConnectLog(factory.getClock()),
      _strangerLogs(factory.getClock()) {
    DW_ASSERT(DWLogCh::CLI_DOWNLOAD_MANAGER, _sharedData && _globalData && _config);
}

CLIDownloadManager::~CLIDownloadManager() {
    // The callbacks use this class's members, which are gone by the base's destructor.
    stop(true);
    const auto& ch = DWLogCh::CLI_DOWNLOAD_MANAGER;
    DW_CHECK(ch, !_dwpPort);
    DW_CHECK(ch, !_dwpPortEntry);
    DW_CHECK(ch, _unauthenticatedList.empty());
    DW_CHECK(ch, m_cacheRequestList.empty());
    DW_CHECK(ch, !_eventSet);
    DW_CHECK(ch, _cidURLFileMap.empty());
    DW_CHECK(ch, !m_megaPort);
    DW_CHECK(ch, _shutdownSocketList.empty());
}

void CLIDownloadManager::test() {
    DWThreadObject::test();
    if (_numberOfConnectingTCPConnections < 0)
        DW_LOG_WARN(DWLogCh::DW, std::string("CLIDownloadManager::test") + " invariant failed; (" +
                                     "_numberOfConnectingTCPConnections >= 0" + ") is not true.");
}

bool CLIDownloadManager::isProductionInstall(CLIGlobalData* globalData) {
    const std::string path = DWToLower(globalData->getString(CLIGlobalData::installPath));
    for (const char* word : {"testclient", "debug", "release"})
        if (path.find(word) != std::string::npos) return false;
    return true;
}

// ---- socket services ----------------------------------------------------------------------

DWNetEventSetEntry* CLIDownloadManager::addTCPSocketEntry(DWNetTcpSocket* socket) {
    DW_ASSERT(DWLogCh::CLI_DOWNLOAD_MANAGER, _onOwnerThread());
    if (!DW_CHECK(DWLogCh::CLI_DOWNLOAD_MANAGER, _eventSet && socket)) return nullptr;
    return DWNetEventSetAddTCPSocketEntry(_eventSet.get(), socket);
}

void CLIDownloadManager::removeTCPSocketEntry(DWNetEventSetEntry* entry) {
    DW_ASSERT(DWLogCh::CLI_DOWNLOAD_MANAGER, _onOwnerThread());
    if (!DW_CHECK(DWLogCh::CLI_DOWNLOAD_MANAGER, _eventSet && entry)) return;
    DWNetEventSetRemoveEntry(_eventSet.get(), entry);
}

void CLIDownloadManager::closeTcpSocket(const std::string& reason, DWNetTcpSocket* socket) {
    DW_ASSERT(DWLogCh::CLI_DOWNLOAD_MANAGER, _onOwnerThread());
    if (!socket) return;
    // A later event of this wait may still name the socket: it must stay readable until then.
    DWNetTcpSocketSetData(socket, nullptr);
    _shutdownSocketList.emplace_back(DWNetTcpSocketPtr(socket), reason);
}

void CLIDownloadManager::_closeQueuedSockets() {
    _shutdownSocketList.clear();
}

// ---- start-up and shut-down ---------------------------------------------------------------

void CLIDownloadManager::onThreadStartup() {
    test();
    _ownerThread = std::this_thread::get_id();
    _eventSet.reset(DWNetEventSetOpen());
    _connectionServices = std::make_unique<ConnectionServices>(*this);
    if (!_hashProver)
        _hashProver = std::make_unique<CLIHashProver>(CLIHashProver::defaultThreadCount(),
                                                      [this] { wake(); });
    // With this thread, two to four read at once.
    if (!_receivers)
        _receivers = std::make_unique<DWForkJoin>(std::clamp(DWThreadUsableCores() / 2 - 1, 1, 3),
                                                  "CLIReceiver");
    _connectionPool = _factory.createConnectionPool(_connectionServices.get());
    _useNetworkBudgets = isProductionInstall(_globalData);
    _signal.checkPort(true);
    if (_sharedData)
        _sharedData->queueSetWakeEvent(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, getWakeEvent());
    test();
}

void CLIDownloadManager::onThreadShutdown() {
    test();
    if (_sharedData)
        _sharedData->queueSetWakeEvent(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, nullptr);
    _cidURLFileMap.clear();
    _unauthenticatedList.clear();
    while (!m_cacheRequestList.empty()) {
        const std::shared_ptr<CLICacheRequest> request = m_cacheRequestList.front();
        closeCacheRequest(request, false);
        // A hook that left it in place would loop for ever.
        if (!m_cacheRequestList.empty() && m_cacheRequestList.front() == request)
            m_cacheRequestList.pop_front();
    }
    _closeQueuedSockets();
    _connectionPool.reset();
    closeMegaPort();
    closeDwpPort();
    _signal.closePort();
    _signal.updateEventSet(_eventSet.get());
    _eventSet.reset();
    _globalData->setInt64(CLIGlobalData::recvCurrentBytesSec, 0);
    _globalData->setInt64(CLIGlobalData::sendCurrentBytesSec, 0);
    test();
}

// ---- one pass -----------------------------------------------------------------------------

int64_t CLIDownloadManager::onThreadLoop() {
    test();
    _signal.checkPort(false);
    if (_readdTimer.checkAndRestart(_factory.now())) _processReaddQueue();
    transferCacheRequests();
    _processCommands();
    // After the commands: a file paused by one takes no proof for its download.
    if (_hashProver) _hashProver->deliver();
    if (_globalData->test(CLIGlobalData::connectedToCn)) _updateMessageThrottler();
    if (_updateTimer.checkAndRestart(_factory.now())) _periodicPass();

    if (_progressSavePending) saveDownloadProgress();
    int64_t wait = _idleWaitUsec();
    if (_progressSavePending) {
        const auto due = _lastProgressSave + S_PROGRESS_SAVE_GAP - std::chrono::steady_clock::now();
        wait = std::clamp<int64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(due).count() + 1000, 0, wait);
    }
    if (m_megaPort) {
        // A negative answer would make the wait endless.
        wait = std::max<int64_t>(0, std::min(wait, m_megaPort->update()));
        if (_stun->periodicUpdate()) {
            clearAdded();
            sendMegaAddressToCn();
        }
    }
    // Work for waiting sources that came outside an event phase (the periodic pass, a command)
    // is handed out after a wait that returns at once, not after the next event.
    if (_sourcesToWake) wait = 0;
    _lastWaitUsec = wait;
    // The port is asked again only after a wait found it readable: that takes a second
    // connection that came with the first, and a further one makes the next wait return at once.
    // The check of a failed port stays on every pass.
    if (_dwpPortReadable || (_dwpPort && !DWNetTcpPortIsAlive(_dwpPort.get()))) _accept();
    _dwpPortReadable = false;
    _closeQueuedSockets();
    _publishSpeeds();
    _signal.updateEventSet(_eventSet.get());
    if (m_megaPort) m_megaPort->updateEventSet(_eventSet.get(), false);

    std::list<DWNetEvent> events;
    DWMutexUnlock(_mutex);
    bool haveEvents = false;
    // Datagrams without the wake-up token end the wait but are no reason for a pass; the
    // thread's own event (a stop, a post) always is.
    const auto waitEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(wait);
    for (int64_t left = wait;;) {
        haveEvents = DWNetEventSetWait(_eventSet.get(), left, events);
        if (!haveEvents || DWNetLastWaitWoken() || !_signal.spurious(events)) break;
        events.clear();
        haveEvents = false;
        left = std::chrono::duration_cast<std::chrono::microseconds>(
                   waitEnd - std::chrono::steady_clock::now())
                   .count();
        if (left <= 0) break;
    }
    DWMutexLock(_mutex);
    _lastWaitEvents = events.size();

    _destroyedSockets.clear();
    _destroyedPeers.clear();
    _activeMegaSockets.clear();
    // A reader handed over during the wait joins its download before the events are served: the
    // first bytes they bring go to it in the pass that writes them, not a pass later.
    transferCacheRequests();
    _inEventPhase = true;
    if (haveEvents) _handleEvents(events);
    _updateMegaConnections();
    if (_sourcesToWake) {
        _sourcesToWake = false;
        for (auto& entry : _cidURLFileMap) entry.second->wakeWaitingSources();
    }
    _inEventPhase = false;
    // Closes asked for while the events were served: no event of this wait is left to name them.
    _closeQueuedSockets();
    for (CLIMegaSocket* socket : _deferredMegaCloses) closeMegaSocket(socket);
    _deferredMegaCloses.clear();
    test();
    return 0;
}

// With nothing in flight only the periodic pass is timed here: the wait lasts until it is due.
// When that pass has nothing to do either (offline, so no port to open or keep; no pooled
// connection to expire; no read-ahead memory to give back; no delayed READD; the speeds shown
// are 0) nothing is due at all. Posts, hand-overs, going online and stop requests end the wait
// early; a caller other than the worker thread, which nothing can wake, keeps the short bound.
int64_t CLIDownloadManager::_idleWaitUsec() {
    const bool idle = _cidURLFileMap.empty() && m_cacheRequestList.empty() &&
                      _unauthenticatedList.empty() && _shutdownSocketList.empty() && !m_megaPort &&
                      _messageThrottler.pendingCount() == 0 && _signal.getPort();
    if (!idle || !DWThreadGetWakeEvent()) return S_MAX_WAIT_USEC;
    const int64_t pooled = _connectionPool
                               ? _connectionPool->getHttpCount() + _connectionPool->getMegaCount() +
                                     _connectionPool->getDwpCount()
                               : 0;
    const bool quiet = !_globalData->test(CLIGlobalData::connectedToCn) && !_dwpPort && !pooled &&
                       !_aheadArena && _readdQueue.empty() &&
                       _globalData->calc64(CLIGlobalData::recvCurrentBytesSec) == 0 &&
                       _globalData->calc64(CLIGlobalData::sendCurrentBytesSec) == 0;
    if (quiet) return S_QUIET_WAIT_USEC;
    // Past the deadline, since a timer is expired only after it.
    return std::min(_updateTimer.getRemainingUsec(_factory.now()), _updateTimer.interval) + 1000;
}

void CLIDownloadManager::_periodicPass() {
    if (!std::exchange(_aheadArenaUsed, false)) {
        _aheadArena.reset();
        _aheadArenaSize = 0;
    }
    handleMegaPort();
    handleDwpPort();
    if (_connectionPool) _connectionPool->pruneExpired();

    _updateUnauthenticatedTopDown();
    _updateCacheRequestsTopDown();
    if (!_cidURLFileMap.empty()) _updateFiles();
}

void CLIDownloadManager::_updateUnauthenticatedTopDown() {
    for (auto it = _unauthenticatedList.begin(); it != _unauthenticatedList.end();) {
        auto current = it++;
        if ((*current)->update(true, true)) {
            DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER,
                        "Unauthenticated peer requested destruction when updating top-down, "
                        "closing.");
            _unauthenticatedList.erase(current);
        }
    }
}

void CLIDownloadManager::_updateFiles() {
    const bool production = isProductionInstall(_globalData);
    // Cleared on production installs after the first pass, so from then on no budget is
    // divided; kept as it stands since it may be switched off on purpose.
    if (production) _useNetworkBudgets = false;
    int64_t recvBudget = 0;
    int64_t sendBudget = 0;
    if (_useNetworkBudgets) {
        DWNetMonitor::getInstance()->getBudgets(sendBudget, recvBudget);
        const int64_t files = static_cast<int64_t>(_cidURLFileMap.size());
        recvBudget /= files;
        sendBudget /= files;
        DW_LOG_TRACE(DWLogCh::DW_NET_MONITOR,
                     "Updating, fileRecvSpeed=" + std::to_string(recvBudget) + "ps");
        DW_LOG_TRACE(DWLogCh::DW_NET_MONITOR,
                     "Updating, fileSendSpeed=" + std::to_string(sendBudget) + "ps");
    }
    for (auto it = _cidURLFileMap.begin(); it != _cidURLFileMap.end();) {
        auto current = it++;
        FileSeam& file = *current->second;
        file.test();
        const boost::shared_ptr<CLIFileAttributes> record = file.getRecord();
        const bool v2 =
            record && record->getData()->test(DWFileAttributes::S_NEW_DOWNLOAD_MECHANISM.getName());
        const bool destroy = v2 ? file.onUpdateV2(sendBudget) : file.onUpdate(sendBudget);
        file.test();
        if (destroy) {
            DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER,
                        "File '" + current->first +
                            "' requested destruction when updating top-down, closing.");
            _cidURLFileMap.erase(current);
        }
    }
    if (production && m_megaPort)
        m_megaPort->setRateLimit(
            _useNetworkBudgets ? static_cast<int64_t>(static_cast<int32_t>(sendBudget)) : 0);
}

void CLIDownloadManager::_publishSpeeds() {
    int64_t sendSpeed = 0;
    int64_t recvSpeed = 0;
    DWNetMonitor::getInstance()->getProcessSpeeds(sendSpeed, recvSpeed);
    _globalData->setInt64(CLIGlobalData::recvCurrentBytesSec, recvSpeed);
    _globalData->setInt64(CLIGlobalData::sendCurrentBytesSec, sendSpeed);
}

void CLIDownloadManager::_handleEvent(const DWNetEvent& netEvent) {
    DW_ASSERT(DWLogCh::CLI_DOWNLOAD_MANAGER, netEvent.entry);
    switch (netEvent.type) {
        case 0:
            _onSocketEvent(netEvent);
            break;
        case 1:
            DW_ASSERT(DWLogCh::CLI_DOWNLOAD_MANAGER, _dwpPort);
            DW_ASSERT(DWLogCh::CLI_DOWNLOAD_MANAGER, netEvent.tcpP == _dwpPort.get());
            _accept();
            _dwpPortReadable = true;
            break;
        case 2:
            if (m_megaPort) m_megaPort->processPackets(_activeMegaSockets);
            break;
        default:
            DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER,
                        "Invalid event type #" + std::to_string(netEvent.type) + ", ignoring.");
    }
}

// The sources read ahead are updated once their bytes are in (_takeLeftAheadReceives, with the
// events their sockets had): before that their updates would only wait for the workers. Every
// other event is served at once, and so are those that come while the workers read: the answers
// of an origin (a hash block's integrity data, say) are not held up behind a peer's megabytes.
void CLIDownloadManager::_handleEvents(const std::list<DWNetEvent>& events) {
    _signal.drain();
    _receiveAhead(events);
    if (!_aheadBatch) {
        for (const DWNetEvent& netEvent : events) _handleEvent(netEvent);
        _takeLeftAheadReceives();
        return;
    }
    _handleOtherEvents(events);
    _serveWhileReceiving();
    _finishReceiveAhead();
    _takeLeftAheadReceives();
}

bool CLIDownloadManager::_isReceivingAhead(const DWNetEvent& netEvent) const {
    if (!_aheadBatch || netEvent.type != 0 || !netEvent.tcpS) return false;
    const Peer* peer = static_cast<Peer*>(DWNetTcpSocketGetData(netEvent.tcpS));
    return peer &&
           std::find(_aheadSources.begin(), _aheadSources.end(), peer) != _aheadSources.end();
}

// The receives of one wait share an arena of S_AHEAD_ARENA bytes (more only when each would get
// under S_AHEAD_LEAST): a pass reads up to a full body pass per source as long as the sources
// are few, and many sources do not hold a megabyte each. Pages no share reached stay untouched.
void CLIDownloadManager::_receiveAhead(const std::list<DWNetEvent>& events) {
    _aheadSources.clear();
    _aheadEvents.clear();
    if (!_receivers) return;
    std::vector<TCPSource::ReceiveAhead*> jobs;
    for (const DWNetEvent& netEvent : events) {
        if (netEvent.type != 0 || !netEvent.tcpS || !(netEvent.flags & DW_NET_EVENT_READ)) continue;
        auto* source =
            dynamic_cast<TCPSource*>(static_cast<Peer*>(DWNetTcpSocketGetData(netEvent.tcpS)));
        if (!source) continue;
        if (TCPSource::ReceiveAhead* job = source->prepareReceiveAhead()) {
            jobs.push_back(job);
            _aheadSources.push_back(source);
            _aheadEvents.push_back(netEvent.flags);
        }
    }
    if (jobs.empty()) return;
    const size_t page = 4096;
    const size_t share = std::clamp(S_AHEAD_ARENA / jobs.size() / page * page, S_AHEAD_LEAST,
                                    static_cast<size_t>(TCPSource::S_AHEAD_PASS));
    if (_aheadArenaSize < share * jobs.size()) {
        _aheadArenaSize = std::max(S_AHEAD_ARENA, share * jobs.size());
        _aheadArena = std::make_unique_for_overwrite<char[]>(_aheadArenaSize);
    }
    _aheadArenaUsed = true;
    int64_t total = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i]->target = _aheadArena.get() + i * share;
        jobs[i]->length = std::min(jobs[i]->length, static_cast<int64_t>(share));
        total += jobs[i]->length;
    }
    // A small batch (a short answer of an origin) is over sooner than the workers' hand-over
    // back to this thread would be: it runs here, with workers beside it, as the wait's first
    // work.
    if (total <= S_AHEAD_INLINE) {
        TCPSource::receiveAhead(jobs, *_receivers);
        return;
    }
    // Their sockets' reads are the workers' now, and their updates wait for the bytes: a wait
    // meanwhile must not end for them (a socket that can take more would end every one).
    _aheadHeldFlags.clear();
    for (TCPSource* source : _aheadSources) {
        DWNetEventSetEntry* entry = source->getEventSetEntry();
        _aheadHeldFlags.push_back(entry ? DWNetEventSetGetFlags(entry) : 0);
        if (entry) DWNetEventSetUpdateEntry(entry, 0);
    }
    _aheadBatch =
        std::make_unique<CLIReceiveAheadBatch>(std::move(jobs), *_receivers, [this] { wake(); });
}

void CLIDownloadManager::_serveWhileReceiving() {
    while (_aheadBatch && !_aheadBatch->finished()) {
        std::list<DWNetEvent> events;
        // The last worker's wake-up ends the wait; the bound only covers one that came early.
        if (!DWNetEventSetWait(_eventSet.get(), S_RECEIVING_WAIT_USEC, events)) continue;
        _signal.drain();
        _handleOtherEvents(events);
    }
}

// The sources read ahead are updated once the bytes are in, whatever else their sockets have to
// say (a socket that died included). Told apart before any event is served: serving one may
// close another's socket.
void CLIDownloadManager::_handleOtherEvents(const std::list<DWNetEvent>& events) {
    std::vector<bool> receiving;
    receiving.reserve(events.size());
    for (const DWNetEvent& netEvent : events) receiving.push_back(_isReceivingAhead(netEvent));
    size_t i = 0;
    for (const DWNetEvent& netEvent : events)
        if (!receiving[i++]) _handleEvent(netEvent);
}

void CLIDownloadManager::_finishReceiveAhead() {
    if (!_aheadBatch) return;
    _aheadBatch->finish();
    // A source that went meanwhile has cleared its entry in the list.
    for (size_t i = 0; i < _aheadSources.size(); ++i) {
        DWNetEventSetEntry* entry =
            _aheadSources[i] ? _aheadSources[i]->getEventSetEntry() : nullptr;
        if (entry) DWNetEventSetUpdateEntry(entry, _aheadHeldFlags[i]);
    }
    _aheadBatch.reset();
}

void CLIDownloadManager::_takeLeftAheadReceives() {
    for (size_t i = 0; i < _aheadSources.size(); ++i) {
        // Still listed: the source lives (one that went has cleared its entry).
        TCPSource* const source = _aheadSources[i];
        if (!source || !source->hasReceivedAhead()) continue;
        Peer* const peer = source;
        DWNetTcpSocket* socket = source->getSocket();
        std::string remoteHost = socket ? _closedPeerName(socket) : "";
        _aheadSources[i] = nullptr;
        if (!_updatePeer(peer, _aheadEvents[i])) {
            // An update that did not read: the bytes wait in the source's own buffer.
            if (source->hasReceivedAhead()) {
                DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER,
                            "Source '" + source->getName() +
                                "' left bytes received ahead; keeping them as buffered bytes.");
                source->bufferReceivedAhead();
            }
        } else if (socket) {
            _destroyedSockets.emplace(socket, std::move(remoteHost));
            _destroyedPeers.insert(peer);
        }
    }
    _aheadSources.clear();
}

// The name only goes into the line of an event that comes after the close: a system call for
// every event of every socket is not paid for a line the filter would drop.
std::string CLIDownloadManager::_closedPeerName(const DWNetTcpSocket* socket) {
    if (!DWLog::isEnabled(DWLogCh::CLI_DOWNLOAD_MANAGER, DWLog::INFO)) return "";
    return DWNetTcpSocketGetRemoteHost(socket);
}

void CLIDownloadManager::_onSocketEvent(const DWNetEvent& netEvent) {
    DW_ASSERT(DWLogCh::CLI_DOWNLOAD_MANAGER, netEvent.tcpS);
    const auto destroyed = _destroyedSockets.find(netEvent.tcpS);
    if (destroyed != _destroyedSockets.end()) {
        DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, "Received a TCP event for a closed peer '" +
                                                       destroyed->second + "', ignoring.");
        return;
    }
    Peer* peer = static_cast<Peer*>(DWNetTcpSocketGetData(netEvent.tcpS));
    if (!peer) {
        DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER, "Activity on null TCP peer, ignoring.");
        return;
    }
    // Read before the update: a peer that goes may hand its socket to the close list.
    std::string remoteHost = _closedPeerName(netEvent.tcpS);
    if (_updatePeer(peer, netEvent.flags)) {
        _destroyedSockets.emplace(netEvent.tcpS, std::move(remoteHost));
        _destroyedPeers.insert(peer);
    }
}

void CLIDownloadManager::_updateMegaConnections() {
    if (!m_megaPort) return;
    for (CLIMegaSocket* socket : m_megaPort->getSockets()) {
        Peer* peer = socket->getOwner();
        if (!peer || _destroyedPeers.count(peer)) continue;
        Source* source = dynamic_cast<Source*>(peer);
        if (!_activeMegaSockets.count(socket) && !(source && source->needsUpdate())) continue;
        if (_updatePeer(peer, 0)) _destroyedPeers.insert(peer);
    }
}

// The peer's kind is read before its update: a pooled connection that ends has removed and
// deleted itself by the time its update returns, so nothing of it may be read after a true answer.
bool CLIDownloadManager::_updatePeer(Peer* peer, int events) {
    Source* const source = dynamic_cast<Source*>(peer);
    const bool pooled = !source && dynamic_cast<CLIPersistentConnectionPool::PconnPeer*>(peer);
    if (!peer->update((events & 1) != 0, (events & 2) != 0)) return false;
    if (pooled) return true;
    if (source) {
        CLISourceFile* file = source->getFile();
        DW_ASSERT(DWLogCh::CLI_DOWNLOAD_MANAGER, file);
        DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER,
                    "Source '" + source->getName() + "' requested destruction when updating for '" +
                        DWHttpRequest::maskUrlForLog(file->getUrl()) + "', closing.");
        file->closeSource(source, false);
        return true;
    }
    const auto unauthenticated =
        std::find_if(_unauthenticatedList.begin(), _unauthenticatedList.end(),
                     [peer](const std::unique_ptr<Peer>& entry) { return entry.get() == peer; });
    if (unauthenticated != _unauthenticatedList.end()) {
        DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER,
                    "Unauthenticated peer requested destruction when updating from event, "
                    "closing.");
        _unauthenticatedList.remove_if(
            [peer](const std::unique_ptr<Peer>& entry) { return entry.get() == peer; });
        return true;
    }
    if (_destroyOtherPeer(peer)) return true;
    DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER,
                "Unrecognized peer type requested destruction when updating from event, "
                "ignoring.");
    return false;
}

void CLIDownloadManager::saveDownloadProgress() {
    if (!_brain) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - _lastProgressSave < S_PROGRESS_SAVE_GAP) {
        _progressSavePending = true;
        return;
    }
    _progressSavePending = false;
    _lastProgressSave = now;
    _brain->saveStateChanges();
}
