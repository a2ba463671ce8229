// The control-plane thread's life and its pass: connect with back-off, log in, keep alive, watch
// for silence, pass queued messages on to the node. The pass, in order:
//
//   1. a due round of the STUN host resolver; the firewall-check connection, dropped when gone
//   2. queued commands and messages for the node            _handlePendingCommands
//   3. shouldConnectToCn, by the connection's state (CnState):
//        NO_SOCKET    -> _createCNSocket
//        SOCKET_OPEN  -> login, then as LOGIN_SENT
//        LOGIN_SENT   -> node messages
//        CONNECTED    -> node messages, silence watchdog, STAT keepalive, UPnP and the
//                        reachability check, statistics, the online policy
//        gone (update false) -> _handleCNSocketClosed (back-off), NO_SOCKET
//      otherwise: drop the connection, the offline policy, back online without a reason
//   4. remember the pass's time (a stalled loop is not silence of the node); without a
//      connection, drop the UPnP attempt and the firewall check
//   then wait up to 250 ms on the sockets with the lock released.
#include <algorithm>
#include <vector>

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "CLIControlPlaneConnection.h"
#include "CLIDownloadManager.h"
#include "CLIGlobalData.h"
#include "CLIIterativeHostResolver.h"
#include "CLIOnlineManager.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "CLIUPnPRequest.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWHttpBroker.h"
#include "DWJson.h"
#include "DWMegaUtils.h"
#include "DWNet.h"
#include "DWNetSSL.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_ONLINE_MANAGER;
namespace P = DWControlPlaneProtocol;
using G = CLIGlobalData;

std::string seconds(int64_t usec) {
    return std::to_string(usec / 1000000);
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

}  // namespace

CLIOnlineManager::CLIOnlineManager(CLISharedData* sharedData, CLIGlobalData* globalData,
                                   CLIBrain* brain, CLIConfig* configuration,
                                   CLIFileCollection* fileCollection,
                                   DWSupportResourceCollection* supportResources,
                                   CLILocalhostManager* localhostManager,
                                   CLIProxyManager* proxyManager, CLICookieJar* cookieJar,
                                   CLIObjectFactory* factory, const DWClock& clock)
    : _sharedData(sharedData),
      _globalData(globalData),
      _brain(brain),
      _configuration(configuration),
      _fileCollection(fileCollection),
      _supportResources(supportResources),
      _localhostManager(localhostManager),
      _proxyManager(proxyManager),
      _cookieJar(cookieJar),
      _factory(factory),
      _clock(clock ? clock : DWSystemClock()) {
    DW_ASSERT(CH, _sharedData && _globalData && _configuration);
    const int64_t now = _clock();
    m_offlineLogTimer = DWTimer(now, S_OFFLINE_LOG_PERIOD_USEC);
    m_cnReconnectTimer = DWTimer(0, S_RECONNECT_START_USEC);
    m_localAddressCheckTimer = DWTimer(0, S_LOCAL_ADDRESS_CHECK_USEC);
    m_cnStatTimer = DWTimer(0, S_STAT_PERIOD_USEC);
    m_clientIniTimer = DWTimer(0, 0);
    setIntervalWithJitter(m_clientIniTimer, _clientIniRefreshUsec(*_configuration));
    m_clientStatsTimer = DWTimer(0, 0);
    m_upnpTimer = DWTimer(0, S_UPNP_PERIOD_USEC);
    m_firewallCheckTimer = DWTimer(0, 0);
    m_lastLoopTime = now;
    _globalData->setBool(G::connectedToCn, false);
    _globalData->remove(G::externalIpAddress);
    _globalData->remove(G::cnIpAddress);
    m_hostResolver = std::make_unique<CLIIterativeHostResolver>(_clock);
    applyConfiguration();
    m_sslContext = DWNetSslCreateContext(
        "", "",
        DWHttpBroker::sslContextFlags(_configuration->test(CLIConfig::SslEnableSanCerts),
                                      _configuration->test(CLIConfig::SslEnableExtraRootCa)),
        "");
}

CLIOnlineManager::~CLIOnlineManager() {
    stop(true);
    DW_CHECK(CH, !m_cnSocket);
    DW_CHECK(CH, !m_stunSocket);
    DW_CHECK(CH, !_upnpRequest);
    m_cnSocket.reset();
    m_stunSocket.reset();
    _upnpRequest.reset();
    m_confDownload.reset();
    DWNetSslDestroyContext(m_sslContext);
}

void CLIOnlineManager::onThreadStartup() {
    _sharedData->queueClear(CLISharedData::S_ONLINE_MANAGER_QUEUE);
    // A post ends the socket wait at once, instead of at the next 250 ms.
    _sharedData->queueSetWakeEvent(CLISharedData::S_ONLINE_MANAGER_QUEUE, getWakeEvent());
    if (!_factory) return;
    DW_LOG_INFO(CH, "Creating and starting download manager...");
    DW_ASSERT(CH, _downloadManager == nullptr);
    _downloadManager = std::make_unique<CLIDownloadManager>(
        _sharedData, _globalData, _brain, _configuration, _fileCollection, _supportResources,
        _localhostManager, _proxyManager, _cookieJar, *_factory);
    _downloadManager->start("CLIDownloadManager");
}

int64_t CLIOnlineManager::onThreadLoop() {
    const bool wasConnected = _globalData->test(G::connectedToCn);
    _runPass();
    // The download manager may wait long while offline: being online gives it ports to open,
    // being offline ports to close.
    if (_globalData->test(G::connectedToCn) != wasConnected && _downloadManager)
        _downloadManager->wake();
    _waitForSockets(_loopWaitUsec());
    return 0;
}

// The short wait is for a connection being made, bytes waiting to go and requests in flight.
// Otherwise every timer served here runs in seconds, and what the pass must answer at once (a
// read on the control node's connection, a post, a stop) ends the wait early. A caller other
// than the worker thread, which nothing can wake, keeps the short wait.
int64_t CLIOnlineManager::_loopWaitUsec() const {
    if (!DWThreadGetWakeEvent() || m_stunSocket || _upnpRequest) return S_LOOP_WAIT_USEC;
    switch (_cnState()) {
        case CnState::NO_SOCKET:
            break;
        case CnState::SOCKET_OPEN:
        case CnState::LOGIN_SENT:
            return S_LOOP_WAIT_USEC;
        case CnState::CONNECTED: {
            bool wantsWrite = false, wantsRead = false;
            m_cnSocket->getSocketEvents(wantsWrite, wantsRead);
            const bool settled = m_cnSocket->getSocket() && !wantsWrite;
            return settled ? _quietWaitUsec() : S_LOOP_WAIT_USEC;
        }
    }
    if (!_globalData->test(G::shouldConnectToCn)) return S_IDLE_WAIT_USEC;
    // Waiting to connect: the reconnect timer's back-off starts under a second.
    std::vector<std::string> hosts;
    _configuration->stringVectorFromJsonArray(CLIConfig::CNHostList, hosts);
    if (hosts.empty()) return _quietWaitUsec();
    const int64_t left = m_cnReconnectTimer.getRemainingUsec(_clock());
    return std::clamp<int64_t>(left + 1000, S_LOOP_WAIT_USEC, S_IDLE_WAIT_USEC);
}

int64_t CLIOnlineManager::_quietWaitUsec() const {
    const int64_t now = _clock();
    const bool connected = _cnState() == CnState::CONNECTED;
    // A download under way is advanced by the pass; a mapping waits for the share port, a
    // firewall check for the port to be reached, and queued messages for the node go out with
    // the next pass.
    if (m_confDownload ||
        (connected &&
         ((m_upnpTimer.isExpired(now) && _globalData->calc64(G::dwpPort) == 0) ||
          m_firewallCheckTimer.interval != 0 || _globalData->onlineOnlyCommandListSize() > 0)))
        return S_IDLE_WAIT_USEC;
    int64_t wait = std::min(S_QUIET_WAIT_USEC, m_hostResolver->usecUntilRoundDue());
    // A timer is expired once now is past its deadline.
    const auto until = [now, &wait](const DWTimer& timer) {
        if (timer.interval <= 0 || timer.start > INT64_MAX - timer.interval - 1) return;
        wait = std::min(wait, timer.start + timer.interval + 1 - now);
    };
    if (!_configuration->test(CLIConfig::DisableClientIniDownload)) until(m_clientIniTimer);
    if (connected) {
        // Scheduled commands run on connected passes only.
        if (!m_scheduledCommands.empty())
            wait = std::min(wait, m_scheduledCommands.begin()->first + 1 - now);
        // The go-offline timer is looked at only when the utility check runs.
        for (const DWTimer* timer : {&m_cnActivityTimer, &m_cnStatTimer, &m_clientStatsTimer,
                                     &m_upnpTimer, &_utilityCheckTimer})
            until(*timer);
    } else {
        until(m_offlineLogTimer);  // the warning that no control node is listed
    }
    // A timer the pass left expired waits for something else: polled as before, not spun on.
    if (wait <= 0) return S_IDLE_WAIT_USEC;
    // A millisecond of slack: a wake-up a little early would only make an empty pass.
    return std::min(wait + 1000, S_QUIET_WAIT_USEC);
}

void CLIOnlineManager::onThreadShutdown() {
    _sharedData->queueSetWakeEvent(CLISharedData::S_ONLINE_MANAGER_QUEUE, nullptr);
    setShuttingDown(true);
    if (_downloadManager) {
        _downloadManager->stop(false);
        _downloadManager->stop(true);
        _downloadManager.reset();
    }
    // After the download manager: its last messages are gone by now, the log-off goes last.
    _clean();
}

void CLIOnlineManager::_clean() {
    _upnpRequest.reset();
    if (m_cnSocket) {
        DW_LOG_INFO(CH, "Logging off CN");
        m_cnSocket->send(std::string(P::S_DWP) + P::CliCnLogoff::S_METHOD + "\r\n\r\n");
        _disconnectFromCn();
    }
    if (m_stunSocket) {
        DW_LOG_INFO(CH, "Disconnecting from STUN server");
        m_stunSocket.reset();
    }
}

void CLIOnlineManager::_configureHostResolver() {
    std::vector<std::string> hosts;
    _configuration->stringVectorFromJsonArray(CLIConfig::STUNHostList, hosts);
    const auto count = [this](const CLIConfig::NumberKey& key) {
        return static_cast<uint32_t>(
            std::clamp<int64_t>(_configuration->calc64(key), 0, UINT32_MAX));
    };
    if (m_hostResolver->updateConfig(CLIIterativeHostResolver::Set(hosts.begin(), hosts.end()),
                                     _configuration->calc64(CLIConfig::STUNHostResolutionPeriodSec),
                                     count(CLIConfig::STUNHostMaxResolutionsPerRound),
                                     count(CLIConfig::STUNHostNominalNumResolvedHosts)))
        _publishStunHosts();
}

void CLIOnlineManager::_publishStunHosts() {
    DWAutoLock guard(*_globalData);
    auto* array = new DWJsonArray();
    for (const std::string& host : m_hostResolver->getResolved())
        array->push_back(new DWJsonString(host));
    _globalData->getData()->replace(G::stunHostList.getName(), array);
}

void CLIOnlineManager::_runPass() {
    const int64_t now = _clock();
    if (m_hostResolver->isRoundDue() && m_hostResolver->resolve()) _publishStunHosts();
    _refreshClientIni(now);
    if (m_stunSocket && !m_stunSocket->update()) m_stunSocket.reset();
    _handlePendingCommands();
    if (_globalData->test(G::shouldConnectToCn))
        _passOnline(now);
    else
        _passOffline(now);
    m_lastLoopTime = now;
    if (!m_cnSocket) _clean();
}

CLIOnlineManager::CnState CLIOnlineManager::_cnState() const {
    if (!m_cnSocket) return CnState::NO_SOCKET;
    if (!m_loginSent) return CnState::SOCKET_OPEN;
    return _globalData->test(G::connectedToCn) ? CnState::CONNECTED : CnState::LOGIN_SENT;
}

// A connection that is gone ends the pass in the back-off; the login goes out once.
void CLIOnlineManager::_passOnline(int64_t now) {
    switch (_cnState()) {
        case CnState::NO_SOCKET:
            _createCNSocket();
            return;
        case CnState::SOCKET_OPEN:
            if (!m_cnSocket->update()) break;
            _loginToCN();
            _serveNode(now);
            return;
        case CnState::LOGIN_SENT:
        case CnState::CONNECTED:
            if (!m_cnSocket->update()) break;
            _serveNode(now);
            return;
    }
    _handleCNSocketClosed();
}

// The node's messages may move the state on: an AUTH_STATUS read here is served at once.
void CLIOnlineManager::_serveNode(int64_t now) {
    _handleCNMessages();
    // A message that failed its check has reset the connection: nothing more now.
    if (_cnState() != CnState::CONNECTED || !m_cnSocket->getSocket()) return;
    _watchActivity(now);
    if (m_cnStatTimer.checkAndRestart(now))
        m_cnSocket->send(std::string(P::S_DWP) + P::Stat::S_METHOD + "\r\n\r\n");
    _handleUPnP();
    if (m_clientStatsTimer.checkAndRestart(now)) _sendClientStats();
    handleUtilityOnline();
    if (_globalData->calc64(G::offlineReasons) != 0)
        _globalData->setBool(G::shouldConnectToCn, false);
}

void CLIOnlineManager::_passOffline(int64_t now) {
    if (m_cnSocket) {
        DW_LOG_INFO(CH, "Going offline as 'shouldConnectToCn' is false");
        _disconnectFromCn();
    }
    handleUtilityOffline();
    if (_globalData->calc64(G::offlineReasons) == 0) {
        DW_LOG_INFO(CH, "Going online as there are no offline reasons");
        _globalData->setBool(G::shouldConnectToCn, true);
    } else if (m_offlineLogTimer.checkAndRestart(now)) {
        printOfflineReasons();
    }
}

void CLIOnlineManager::_waitForSockets(int64_t timeoutUsec) {
    std::list<DWNetTcpSocket*> reads, writes;
    for (const auto* connection : {m_cnSocket.get(), m_stunSocket.get()}) {
        if (!connection || !connection->getSocket()) continue;
        bool wantsWrite = false, wantsRead = false;
        connection->getSocketEvents(wantsWrite, wantsRead);
        if (!connection->isReceiveFull()) reads.push_back(connection->getSocket());
        if (wantsWrite) writes.push_back(connection->getSocket());
    }
    // An answer to the client.ini download ends the wait too; the pass advances it.
    if (m_confDownload && m_confDownload->getSocket())
        reads.push_back(const_cast<DWNetTcpSocket*>(m_confDownload->getSocket()));
    // Nothing else takes this object's lock; it is released only so that the wait holds none.
    DWMutexUnlock(_mutex);
    DWNetWait({}, {}, reads, writes, timeoutUsec);
    DWMutexLock(_mutex);
}

// ----- connecting ------------------------------------------------------------------------------

void CLIOnlineManager::_checkLocalAddresses(int64_t now) {
    if (!m_localAddressCheckTimer.checkAndRestart(now)) return;
    std::list<std::string> addresses;
    _listLocalAddresses(addresses);
    if (addresses == m_localAddresses) return;
    if (_proxyManager && _proxyManager->refreshProxyServer()) m_cnConnectAttempts = 0;
    DW_LOG_INFO(CH,
                "A local IP address changed, resetting CN reconnection stopwatch to attempt "
                "reconnect to the CN.");
    m_cnReconnectTimer = DWTimer(0, S_RECONNECT_START_USEC);
    m_localAddresses = addresses;
}

void CLIOnlineManager::_listLocalAddresses(std::list<std::string>& addresses) {
    DWNetListIps(addresses);
}

void CLIOnlineManager::_createCNSocket() {
    const int64_t now = _clock();
    ++m_cnConnectAttempts;
    std::vector<std::string> hosts;
    _configuration->stringVectorFromJsonArray(CLIConfig::CNHostList, hosts);
    if (hosts.empty()) {
        if (m_offlineLogTimer.checkAndRestart(now))
            DW_LOG_WARN(CH, "Not connecting to the CN because CNHostList is empty.");
        return;
    }
    _checkLocalAddresses(now);
    const bool reachable =
        hosts.front().find("127.0.0.1") != std::string::npos || !m_localAddresses.empty();
    if (!reachable || !m_cnReconnectTimer.isExpired(now)) return;
    if (m_cnConnectAttempts % 4 == 0 && _proxyManager) _proxyManager->refreshProxyServer();
    const std::string host = hosts[static_cast<size_t>(DWRandom()) % hosts.size()];
    // The list comes from client.ini: an empty entry is refused, not a reason to stop.
    if (host.empty()) {
        DW_LOG_WARN(CH, "CNHostList holds an empty entry; not connecting to it.");
        m_cnReconnectTimer.start = now;
        return;
    }
    _globalData->remove(G::dwpWasOpen);
    m_cnSocket = std::make_unique<CLIControlPlaneConnection>(_proxyManager, host, m_sslContext);
    if (m_cnSocket->getSocket()) DWNetTcpSocketDisableNagle(m_cnSocket->getSocket());
    m_loginSent = false;
    _globalData->setBool(G::megaFinished, false);
    _globalData->setBool(G::upnpFinished, false);
    m_upnpTimer.start = 0;
}

void CLIOnlineManager::_handleCNSocketClosed() {
    const int64_t now = _clock();
    int64_t interval =
        m_cnReconnectTimer.interval * 3 / 2 + static_cast<int64_t>(DWRandom() % 1000) * 1000;
    // A cap under the start would stop every attempt: an interval of 0 never expires.
    const int64_t cap = std::max<int64_t>(
        _configuration->calc64(CLIConfig::MaxCnReconSec) * 1000000, S_RECONNECT_START_USEC);
    interval = std::min(interval, cap);
    m_cnReconnectTimer = DWTimer(now, interval);
    if (_cnState() == CnState::CONNECTED)
        DW_LOG_INFO(
            CH, "Was online and connected to " + m_cnSocket->getHost() + ", but lost connection.");
    _disconnectFromCn();
}

void CLIOnlineManager::_disconnectFromCn() {
    _globalData->setBool(G::connectedToCn, false);
    _globalData->remove(G::externalIpAddress);
    _globalData->remove(G::cnIpAddress);
    m_cnSocket.reset();
}

// ----- login -----------------------------------------------------------------------------------

void CLIOnlineManager::_loginToCN() {
    DW_ASSERT(CH, m_cnSocket);
    DWNetTcpSocket* socket = m_cnSocket->getSocket();
    if (!socket) return;
    const std::string local = DWNetTcpSocketGetLocalIpAddress(socket);
    if (local.empty() || local == "0.0.0.0") return;
    _globalData->setString(G::ipAddress, local);
    m_deployId = _configuration->getString(CLIConfig::DeployId);
    m_clientBinId = _configuration->getString(CLIConfig::ClientBinId);
    m_componentVersion = _configuration->getString(CLIConfig::ComponentVersion);
    const DWData login = _buildLogin();
    m_cnSocket->send(login);
    DW_LOG_INFO(CH, "Sending LOGIN message:" + login.serialize());
    m_loginSent = true;
    m_cnActivityTimer = DWTimer(_clock(), S_ACTIVITY_TIMEOUT_USEC);
}

DWData CLIOnlineManager::_buildLogin() {
    using L = P::CliCnLogin;
    DWData login(std::string(P::S_DWP) + L::S_METHOD);
    login.setHeader(L::S_GUID, _globalData->getGuid());
    login.setHeader(L::S_CLIENT_TYPE,
                    std::string(L::S_CLIENT_TYPE_PREFIX) + CLIConstants::S_BIN_ID);
    login.setHeader(L::S_CLIENT_OS, DWGetOSDescription());
    login.setHeader(L::S_DEPLOY_ID, m_deployId);
    login.setHeader(L::S_CLIENT_BIN_ID, m_clientBinId);
    login.setHeader(L::S_COMPONENT_VERSION, m_componentVersion);
    login.setHeader(L::S_RUNNING_CLIENT_BIN_ID, CLIConstants::S_BIN_ID);
    login.setHeader(L::S_RUNNING_COMPONENT_VERSION, CLIConstants::S_COMPONENT_VERSION);
    login.setHeader(L::S_PLATFORM, L::S_PLATFORM_VALUE);
    login.setInt(L::S_UPLOAD_STATUS, isSharingAllowed() ? 1 : 0);
    {
        DWAutoLock guard(*_globalData);
        if (_globalData->contains(G::installCustCode) &&
            _globalData->contains(G::installTimeStampSec)) {
            login.setInt64(L::S_INSTALL_CUST_CODE, _globalData->calc64(G::installCustCode));
            login.setHeader(L::S_INSTALL_TIME_STAMP_SEC,
                            _globalData->getString(G::installTimeStampSec));
        }
    }
    login.setHeader(L::S_CLIENT_GUID_HISTORY, joined(_recordLoginGuid(), ","));
    return login;
}

std::vector<std::string> CLIOnlineManager::_recordLoginGuid() {
    DWAutoLock guard(*_globalData);
    std::vector<std::string> recent;
    _globalData->getStringsInArray(G::recentGuids, recent);
    const std::string fresh = DWGenerateGUID();
    if (std::find(recent.begin(), recent.end(), fresh) == recent.end()) recent.push_back(fresh);
    while (recent.size() > P::CliCnLogin::S_GUID_HISTORY_LENGTH) recent.erase(recent.begin());
    auto* array = new DWJsonArray();
    for (const std::string& guid : recent) array->push_back(new DWJsonString(guid));
    _globalData->getData()->replace(G::recentGuids.getName(), array);
    return recent;
}

// ----- messages --------------------------------------------------------------------------------

bool CLIOnlineManager::isConnectedToCn() {
    return m_cnSocket && m_cnSocket->update() && _cnState() == CnState::CONNECTED;
}

void CLIOnlineManager::_watchActivity(int64_t now) {
    // Disarmed once it has fired, until the next login or message.
    if (m_cnActivityTimer.interval == 0) return;
    const int64_t away = now - m_lastLoopTime;
    if (away > m_cnActivityTimer.interval) {
        DW_LOG_WARN(CH, "CN loop not updated in " + seconds(away) + ", ignoring timeout timer.");
        return;
    }
    if (!m_cnActivityTimer.isExpired(now)) return;
    DW_LOG_INFO(CH, "Disconnect/reconnect to CN as no activity has been seen from the CN in '" +
                        seconds(now - m_cnActivityTimer.start) + "' seconds. ");
    _sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE,
                               DWData("RECONNECT").serialize());
    m_cnActivityTimer.interval = 0;
}
