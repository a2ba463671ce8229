/*
 * Runs the local HTTP server on one worker thread. Each pass handles posted commands, advances
 * domain checks, accepts connections, takes back sockets from the download manager, serves the
 * connections and then blocks until something is ready or a time bound expires. The connection map
 * owns every connection by its socket, while the socket list names those served here; a socket
 * lent to the download manager is in the map but not in the list. The start-up callback prepares
 * the ports and signal that the passes use, and the shut-down callback waits a bounded time for
 * lent sockets before freeing connections.
 */
#include "CLILocalhostServer.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "CLIAPIDownloadRequest.h"
#include "CLICacheRequest.h"
#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLILocalKey.h"
#include "CLILocalhostConnection.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "CLISignal.h"
#include "CLIValidDomains.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWNet.h"
#include "zv_common.h"

namespace {

const auto& CH = DWLogCh::CLI_LOCALHOST_MANAGER;

// Binding to this address keeps the ports unreachable from other machines.
std::string loopback(int32_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace

CLILocalhostServer::CLILocalhostServer(CLISharedData* sharedData, CLIGlobalData* globalData,
                                       CLIBrain* brain, CLIConfig* configuration,
                                       CLIFileCollection* fileCollection,
                                       DWSupportResourceCollection* supportResources,
                                       CLIGUIManager* guiManager, CLIProxyManager* proxyManager,
                                       const std::string& installFolder,
                                       CLIAPIDownloadRequestCollection* downloadRequests,
                                       CLICookieJar::CookieCollection* cookieJar, DWClock clock)
    : CLILocalhostManager(sharedData, globalData, brain, configuration, fileCollection,
                          supportResources, guiManager, proxyManager, installFolder),
      _downloadRequests(downloadRequests),
      _cookieJar(cookieJar),
      _clock(std::move(clock)),
      _validDomains(
          std::make_unique<CLIValidDomains>(configuration, globalData, proxyManager, _clock)) {
    DW_ASSERT(CH, _configuration);
    // These values are copied into each connection when it is made. All but the local key are
    // filled in here; the key follows at thread start, before the first port is opened.
    _services.sharedData = sharedData;
    _services.globalData = globalData;
    _services.configuration = configuration;
    _services.fileCollection = fileCollection;
    _services.brain = brain;
    _services.validDomains = _validDomains.get();
    _services.downloadRequests = downloadRequests;
    _services.supportResources = supportResources;
    _services.guiManager = guiManager;
    _services.cookieJar = cookieJar;
    _services.localhostManager = this;
    _services.installFolder = installFolder;
    _services.clock = _clock;
    m_activityStart = _clock();
    // The setting is in seconds and the clock in microseconds, so a setting of 300 gives
    // 300000000.
    m_activityInterval = _configuration->calc64(CLIConfig::UtilityCheckPeriodSec) * 1000000;
}

// The callbacks use the members: the thread must end before they go.
CLILocalhostServer::~CLILocalhostServer() {
    stop(true);
    if (!m_portNumberToPortMap.empty())
        DW_LOG_WARN(CH, "Expected condition false. (m_portNumberToPortMap.empty())");
    if (!m_tcpSocketList.empty())
        DW_LOG_WARN(CH, "Expected condition false. (m_tcpSocketList.empty())");
    if (!m_connectionMap.empty())
        DW_LOG_WARN(CH, "Expected condition false. (m_connectionMap.empty())");
}

bool CLILocalhostServer::anotherClientRunning(std::string& message) {
    const int port = static_cast<int>(_globalData->calc64(CLIGlobalData::proxyPort));
    return DWCheckClientRunning(message, false, port);
}

// The signal is created first because the later steps and the passes use it. If another client
// answers on the proxy port, the exit flag is set, the GUI queue is woken and no port is opened;
// m_exiting then keeps the passes idle until the thread is stopped.
void CLILocalhostServer::onThreadStartup() {
    _signal = std::make_unique<CLISignal>(_globalData, CLIGlobalData::localhostManagerSignalHost);
    std::string message;
    if (anotherClientRunning(message)) {
        DW_LOG_WARN(CH, "A Client appears to already be running, exiting");
        _globalData->setBool(CLIGlobalData::exit, true);
        _sharedData->queueWake(CLISharedData::S_GUI_MANAGER_QUEUE);
        m_exiting = true;
        return;
    }
    if (!_installFolder.empty()) _services.localKey = CLILocalKey::loadOrCreate(_installFolder);
    const int32_t proxyPort = static_cast<int32_t>(_globalData->calc64(CLIGlobalData::proxyPort));
    // Three consecutive ports are served, for example 9000 to 9002. The last is the one on which a
    // connection answers raw policy requests, so this range and that offset of 2 belong together.
    for (int32_t port = proxyPort; port <= proxyPort + 2; ++port)
        m_portNumberToPortMap[port] = nullptr;
    for (auto& entry : m_portNumberToPortMap) {
        entry.second = DWNetTcpPortOpen(loopback(entry.first));
        if (entry.second) continue;
        DW_LOG_WARN(CH, "Could not bind to " + loopback(entry.first) + ". Will retry again in " +
                            std::to_string(S_FIRST_RETRY_USEC / 1000000) + " seconds.");
        // A port that cannot be bound does not stop the others; processPorts tries it again when
        // this timer is due.
        m_portRetryTimers[entry.first] = {_clock(), S_FIRST_RETRY_USEC};
    }
    _signal->checkPort(true);
    // The queue is emptied before the wake event is attached, so the thread begins with commands
    // posted from here on.
    _sharedData->queueClear(CLISharedData::S_LOCALHOST_MANAGER_QUEUE);
    _sharedData->queueSetWakeEvent(CLISharedData::S_LOCALHOST_MANAGER_QUEUE, getWakeEvent());
}

int64_t CLILocalhostServer::onThreadLoop() {
    std::list<DWNetTcpSocket*> writeList;
    if (m_exiting) {
        // Another agent owns the interface: idle until stopped.
        return DWThreadGetWakeEvent() ? S_UNTIL_WOKEN : S_WAIT_USEC;
    }
    processCommandQueue();
    _validDomains->update(false);
    _validDomains->update(true);
    // After a wait that found nothing ready there is nothing to accept; retries are timed.
    if (m_lastWaitReady || !m_portRetryTimers.empty() || !_signal->getPort()) processPorts();
    // Comes before processConnections so that a returned socket is back in the list for this pass,
    // and a pipelined request already waiting on it is answered without another wait.
    transferTcpSockets();
    processConnections(writeList);
    const int64_t now = _clock();
    if (now - m_activityStart >= m_activityInterval) {
        m_activityStart = now;
        // The setting is read again at each turn, so a changed period takes effect from the next
        // one.
        m_activityInterval = _configuration->calc64(CLIConfig::UtilityCheckPeriodSec) * 1000000;
        if (!m_connectionMap.empty())
            CLIOnlineManager::setUserActivity(
                _globalData,
                "Localhost connections exist: " + std::to_string(m_connectionMap.size()), _clock);
    }
    wait(writeList);
    return 0;
}

// Empties the queue in one go; a command that cannot be read or is not known is logged and
// skipped. A connection without an API request, such as one whose socket is lent, is passed over
// by both notifications.
void CLILocalhostServer::processCommandQueue() {
    std::string text;
    while (_sharedData->queuePopFront(CLISharedData::S_LOCALHOST_MANAGER_QUEUE, text)) {
        DWData message;
        if (message.deserialize(text) == 0) {
            DW_LOG_WARN(CH, "Couldn't deserialize command '" + text + "', ignoring.");
            continue;
        }
        const std::string& line = message.getStartLine();
        if (boost::algorithm::iends_with(
                line, DWControlPlaneProtocol::CnCliJsApiInitializeResponse::S_METHOD)) {
            const int64_t customer = message.getInt64("CustomerID");
            for (auto& entry : m_connectionMap) {
                CLIAPIRequest* request = entry.second->getApiRequest();
                if (request && request->getCustomerId() == customer)
                    request->custcodeMetadataArrival();
            }
        } else if (boost::algorithm::iends_with(line, "RUN_PERIODIC_TASKS_DONE")) {
            const bool success = message.getBool("success");
            const int64_t start = message.getInt64("starttime");
            const int64_t end = message.getInt64("endtime");
            DW_LOG_TRACE(CH, "Received RUN_PERIODIC_TASKS_DONE from brain: " +
                                 std::string(success ? "true" : "false") + "; " +
                                 std::to_string(start) + " - " + std::to_string(end));
            for (auto& entry : m_connectionMap) {
                CLIAPIRequest* request = entry.second->getApiRequest();
                // Only requests that have recorded a time for asking are told of the result.
                if (request && request->getPeriodicTasksRequestTime() > 0)
                    request->runPeriodicTasksDone(success, start);
            }
        } else {
            DW_LOG_WARN(CH, "Received invalid message '" + text + "', ignoring.");
        }
    }
}

// Each port is in one of three conditions: alive, where a pending connection is accepted; dead,
// where it is closed and given a retry timer; or not open, where binding is tried again once its
// timer is due.
void CLILocalhostServer::processPorts() {
    _signal->checkPort(false);
    const int64_t now = _clock();
    for (auto& entry : m_portNumberToPortMap) {
        const int32_t port = entry.first;
        if (entry.second && DWNetTcpPortIsAlive(entry.second)) {
            // A port the last wait found nothing pending on has nothing to accept: a pass for
            // the other ready sockets makes no call on it.
            if (!entry.second->pendingAtLastWait) continue;
            // One connection is accepted per port in a pass. Others still pending make the next
            // wait return, which leads back here.
            DWNetTcpSocket* socket = DWNetTcpPortAccept(entry.second);
            if (!socket) continue;
            DW_LOG_INFO(CH, "Received new localhost request");
            // The map entry owns the connection and the list entry has it served; both are needed
            // for a socket handled on this thread.
            m_connectionMap[socket] = new CLILocalhostConnection(socket, port, _services);
            m_tcpSocketList.push_back(socket);
        } else if (entry.second) {
            DW_LOG_WARN(CH, "TCP port #" + std::to_string(port) + " died.");
            DWNetTcpPortClose(entry.second);
            entry.second = nullptr;
            m_portRetryTimers[port] = {now, S_FIRST_RETRY_USEC};
        } else {
            Retry& retry = m_portRetryTimers[port];
            if (now - retry.start < retry.interval) continue;
            retry.start = now;
            DW_LOG_WARN(CH, "Retrying TCP bind after " + std::to_string(retry.interval / 1000000) +
                                " seconds.");
            entry.second = DWNetTcpPortOpen(loopback(port));
            if (entry.second) {
                // Erasing the timer ends the life of the retry reference, so the loop must go on
                // without touching it. An empty timer map is also one of the conditions for the
                // long idle wait.
                m_portRetryTimers.erase(port);
                continue;
            }
            // The pause doubles after each failure: from a first interval t the attempts follow
            // after t, 2t, 4t and so on until the maximum is reached.
            retry.interval = std::min(retry.interval * 2, S_MAX_RETRY_USEC);
            DW_LOG_WARN(CH, "Couldn't bind localhost port on " + loopback(port) +
                                ". Will retry in " + std::to_string(retry.interval / 1000000) +
                                "s");
        }
    }
}

// Completes the hand-over begun in processConnections. A lent socket is still in the map but no
// longer in the list, so closing one touches the map alone.
void CLILocalhostServer::transferTcpSockets() {
    int count = 0;
    for (const ReturnedSocket& returned : takeReturnedSockets()) {
        ++count;
        auto found = m_connectionMap.find(returned.socket);
        DW_ASSERT(CH, found != m_connectionMap.end());
        if (found == m_connectionMap.end()) {
            // No connection owns this socket, so it has to be closed here.
            DWNetTcpSocketClose(returned.socket);
            continue;
        }
        if (!returned.keepAlive) {
            DW_LOG_INFO(CH, "Closing transferred socket!");
            delete found->second;
            m_connectionMap.erase(found);
        } else {
            // The connection now either reads its next request or enters CLOSING. It rejoins the
            // list in both cases, since the shut-down is sent by processRequest in a later step.
            found->second->finishResponse(false);
            m_tcpSocketList.push_back(returned.socket);
        }
    }
    if (count > 0) DW_LOG_INFO(CH, "Transferred " + std::to_string(count) + " socket(s).");
}

void CLILocalhostServer::processConnections(std::list<DWNetTcpSocket*>& writeList) {
    // Sockets to take out are collected and removed after the loop, because erasing them from
    // m_tcpSocketList during the iteration would invalidate its iterator.
    std::vector<DWNetTcpSocket*> removed;
    std::vector<DWNetTcpSocket*> handedOverList;
    bool notifyAfterPass = false;
    // Paired with releaseWakeUps after the loop, which reports whether a wake-up was held back in
    // between.
    holdWakeUps();
    for (DWNetTcpSocket* socket : m_tcpSocketList) {
        auto found = m_connectionMap.find(socket);
        DW_ASSERT(CH, found != m_connectionMap.end());
        if (found == m_connectionMap.end()) continue;
        CLILocalhostConnection& connection = *found->second;
        if (!connection.readRequest()) {
            removed.push_back(socket);
            continue;
        }
        bool wantWrite = false, notify = false, handedOver = false;
        CLILocalhostConnection::processRequest(connection, wantWrite, notify, handedOver);
        if (handedOver)
            handedOverList.push_back(socket);
        else if (wantWrite)
            writeList.push_back(socket);
        notifyAfterPass = notifyAfterPass || notify;
    }
    // One wake-up for every request and hand-over of the pass, after all of them: the download
    // manager takes all it was given, and requests for one record meet its download together.
    if (releaseWakeUps()) notifyAfterPass = true;
    if (notifyAfterPass) notifyDownloadManager();
    for (DWNetTcpSocket* socket : removed) {
        // Deleting the connection closes its socket; afterwards the pointer serves only as a key
        // for the two removals.
        delete m_connectionMap[socket];
        m_connectionMap.erase(socket);
        m_tcpSocketList.remove(socket);
    }
    // The map entry stays, so that transferTcpSockets can find the connection later. The download
    // manager may already have returned a socket by now, but this thread takes returned ones in
    // its next pass, when the list entry is gone.
    for (DWNetTcpSocket* socket : handedOverList) m_tcpSocketList.remove(socket);
}

void CLILocalhostServer::notifyDownloadManager() {
    const std::string host = _globalData->getString(CLIGlobalData::downloadManagerSignalHost);
    if (host.empty()) return;
    DW_LOG_INFO(CH, "Sending a msg to " + host + " to wake up CLIDownloadManager thread.");
    wakeDownloadManager();
    _signal->checkPort(false);
}

// Blocks on the signal port, the listening ports, the readable connections and the pending writes.
// It records in m_lastWaitReady whether anything was ready, which decides if the next pass looks
// at the ports.
void CLILocalhostServer::wait(const std::list<DWNetTcpSocket*>& writeList) {
    std::list<DWNetTcpPort*> ports;
    for (const auto& entry : m_portNumberToPortMap)
        if (entry.second) ports.push_back(entry.second);
    std::list<DWNetUdpPort*> udpPorts;
    if (DWNetUdpPort* port = _signal->getPort()) udpPorts.push_back(port);
    // Domain verifications in progress wake the thread too. A connection holding back its
    // caller is not waited for: its input would wake the thread at once.
    std::list<DWNetTcpSocket*> readList;
    for (DWNetTcpSocket* socket : m_tcpSocketList) {
        auto found = m_connectionMap.find(socket);
        if (found == m_connectionMap.end() || found->second->wantsRead())
            readList.push_back(socket);
    }
    readList.splice(readList.end(), _validDomains->getSockets());
    const bool checking = !readList.empty() || !writeList.empty();
    const int64_t bound = waitUsec(checking);
    // The end is fixed once, so stray datagrams cannot prolong the wait: with a bound of 1 second
    // and a datagram after 0.3, the next round waits 0.7.
    const auto waitEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(bound);
    for (int64_t left = bound;;) {
        m_lastWaitReady = DWNetWait(udpPorts, ports, readList, writeList, left);
        // The loop ends on a timeout, on the thread's own wake event, when there is no signal port
        // that could bring stray datagrams, or when draining that port finds the token.
        if (!m_lastWaitReady || DWNetLastWaitWoken() || udpPorts.empty() || _signal->drain()) break;
        // Datagrams without the wake-up token are no reason for a pass, unless something else
        // is ready too; the thread's own event (a stop, a post) always is.
        if (DWNetWait({}, ports, readList, writeList, 0)) break;
        // The stray datagram does not count as readiness; should the time run out now, the next
        // pass need not look at the ports.
        m_lastWaitReady = false;
        left = std::chrono::duration_cast<std::chrono::microseconds>(
                   waitEnd - std::chrono::steady_clock::now())
                   .count();
        if (left <= 0) break;
    }
}

// Connections, domain checks and port retries are timed in steps of the short bound. Otherwise
// nothing here is due before something arrives: a connection, a post, a hand-over or the stop
// request, each of which ends the wait. Called from outside its worker, which nothing can wake,
// the loop keeps the short bound.
int64_t CLILocalhostServer::waitUsec(bool checking) {
    // Without a signal port the short bound applies, because onThreadLoop then calls processPorts
    // in every pass to check that port again.
    const bool idle =
        !checking && m_connectionMap.empty() && m_portRetryTimers.empty() && _signal->getPort();
    return idle && DWThreadGetWakeEvent() ? S_IDLE_WAIT_USEC : S_WAIT_USEC;
}

void CLILocalhostServer::onThreadShutdown() {
    // Detached first, so that posts to the queue no longer refer to the event of a thread that is
    // ending.
    _sharedData->queueSetWakeEvent(CLISharedData::S_LOCALHOST_MANAGER_QUEUE, nullptr);
    for (auto& entry : m_portNumberToPortMap)
        if (entry.second) DWNetTcpPortClose(entry.second);
    m_portNumberToPortMap.clear();
    m_portRetryTimers.clear();
    if (m_connectionMap.size() != m_tcpSocketList.size())
        DW_LOG_WARN(CH,
                    "Expected condition false. (m_connectionMap.size() == m_tcpSocketList.size())");
    // The threads are asked to stop together, so the download manager may still be serving from
    // sockets it was lent. Requests it has not taken stay ours; the lent ones are waited for
    // until it gives them back (its own shut-down does), and never freed under it.
    std::set<DWNetTcpSocket*> lent;
    // What remains is the set the download manager really holds. With five connections, three of
    // them in the list and one in a request not yet taken, a single socket counts as lent.
    for (const auto& entry : m_connectionMap) lent.insert(entry.first);
    for (DWNetTcpSocket* socket : m_tcpSocketList) lent.erase(socket);
    while (std::shared_ptr<CLICacheRequest> request = popCacheRequest())
        lent.erase(request->getSocket());
    // Measured on the steady clock instead of the server's own clock, so the wait really ends even
    // if the supplied clock stands still.
    const auto deadline = std::chrono::steady_clock::now() + S_LENT_SOCKET_WAIT;
    for (;;) {
        // A returned socket still belongs to its connection, which closes it.
        for (const ReturnedSocket& returned : takeReturnedSockets()) {
            lent.erase(returned.socket);
            if (!m_connectionMap.count(returned.socket)) DWNetTcpSocketClose(returned.socket);
        }
        // Tested after the returned sockets are taken, so they are collected at least once even
        // when nothing is lent.
        if (lent.empty() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!lent.empty())
        DW_LOG_WARN(CH, std::to_string(lent.size()) +
                            " socket(s) lent to the download manager did not come back; "
                            "leaving them open.");
    // Deleting a connection closes its socket, so those still lent are skipped and neither the
    // object nor the socket is freed.
    for (auto& entry : m_connectionMap)
        if (!lent.count(entry.first)) delete entry.second;
    m_connectionMap.clear();
    m_tcpSocketList.clear();
    // The signal is null if the thread never reached onThreadStartup.
    if (_signal) _signal->closePort();
    _signal.reset();
}
