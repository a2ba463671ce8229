// CLIOnlineManager: the control-plane thread. One pass of its loop drives the connection to a
// control node: it connects (a host picked at random from CNHostList, with a growing back-off
// after each loss), logs in, answers the node's STAT, sends what other threads queue for the
// node, keeps the link alive with STAT and watches it for silence, and decides between online
// and offline (the utility policy); then it waits up to 250 ms on its socket.
//
//   no socket --(back-off timer expired)--> socket open --(local address known)--> login sent
//     --(AUTH_STATUS)--> connected --(update false)--> lost: back-off, no socket
//                                  --(offline reason)--> offline: disconnected, policy decides
//
// The header lives with the core because the core's any-thread helpers are statics of this class
// (user activity, the install report, the network check); the thread's code and the connection
// live in online/. Other threads reach the thread only through "CLIOnlineManager_commandQueue",
// global data keys and these statics. Every member is used by the thread alone, under the thread
// object's lock, which the pass releases only during its socket wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DWClock.h"
#include "DWData.h"
#include "DWLogLimiter.h"
#include "DWThreadObject.h"
#include "DWTime.h"

class CLIBrain;
class CLIConfig;
class CLIControlPlaneConnection;
class CLICookieJar;
class CLIDownloadManager;
class CLIFileCollection;
class CLIGlobalData;
class CLIIterativeHostResolver;
class CLILocalhostManager;
class CLIObjectFactory;
class CLIOnlineMode;
class CLIProxyManager;
class CLISharedData;
class CLIUPnPRequest;
class DWHttpBroker;
class DWSupportResourceCollection;
struct DWNetSslContext;

class CLIOnlineManager : public DWThreadObject {
public:
    // None is owned. Without a factory no download manager is made (tests of this thread).
    CLIOnlineManager(CLISharedData* sharedData, CLIGlobalData* globalData, CLIBrain* brain,
                     CLIConfig* configuration, CLIFileCollection* fileCollection,
                     DWSupportResourceCollection* supportResources,
                     CLILocalhostManager* localhostManager, CLIProxyManager* proxyManager,
                     CLICookieJar* cookieJar = nullptr, CLIObjectFactory* factory = nullptr,
                     const DWClock& clock = DWSystemClock());
    ~CLIOnlineManager() override;

    // ----- any thread ------------------------------------------------------------------------

    // The client's configuration version from client.ini "ClientBinId", "ComponentVersion",
    // "DeployId" and "ClientIniKey"; appendRunningBuild adds the running build in parentheses.
    static std::string getConfigurationVersion(CLIConfig& configuration, bool appendRunningBuild);
    // Logs the activity and stores the text and the time (seconds) in the global data.
    static void setUserActivity(CLIGlobalData* globalData, const std::string& text,
                                const DWClock& clock = DWSystemClock());
    // Queues the install message (CLI_CN_INSTALL with "InstallCustCode") for the control node,
    // once: only while an install customer code is known and no install time is recorded.
    static void queueInstallMessage(CLIGlobalData* globalData);

    // Whether the machine has lost its network: every adapter down for longer than
    // NetworkDisconnectThresholdSec, asked at most every MinNetworkDisconnectCheckIntervalSec
    // (null configuration: the defaults). Process-wide state, so the download engine asks it
    // without the thread object.
    static bool isNetworkDisconnected(CLIConfig* configuration);
    // Replaces the adapters' check (null restores DWNet::isNetworkDisconnected) and the clock of
    // the process-wide state, and forgets that state; for tests.
    using NetworkCheck = bool (*)();
    static void setNetworkCheck(NetworkCheck check, const DWClock& clock = DWSystemClock());
    // Process-wide: set as the first step of the thread's shut-down, and never cleared by it, so
    // that records may go DISCONNECTED while the control node still counts as connected.
    static bool isShuttingDown() { return _shuttingDown.load(); }
    static void setShuttingDown(bool value) { _shuttingDown.store(value); }

    // ----- the control-plane thread ----------------------------------------------------------

    // Sends a parsed message's text to the node when connected (true), else logs and drops it.
    bool sendMessageToCn(const DWData& message, const std::string& text);

    // Reports to the node. A DLSTAT command from the engine goes out as CLI_CN_DLSTAT2 with the
    // age of the report; a changed client.ini version is announced once; the licence-agreement
    // versions the user accepted; the periodic statistics.
    void sendDlstatToCn(DWData& command);
    void sendNewConfigToCnIfNeeded();
    void sendEulaStatus();
    void _sendClientStats();
    // While connected: renews the peer port's UPnP mapping (at once after a new connection, then
    // every three hours), then asks a STUN host to ping the port, and gives the verdict at the
    // ping or 10 s later; the verdict lets the download engine announce every file again.
    void _handleUPnP();
    // Sends CLI_STUN_FIREWALLCHECK to a resolved STUN host over a direct plain connection.
    void _requestFirewallCheck();

    // The client.ini refresh: a download from the configuration host every ClientINIRefreshRate
    // seconds (within 10 %), at the first pass and whenever m_clientIniTimer's start is set to 0;
    // none at all with DisableClientIniDownload or without a configuration host. An accepted
    // file replaces client.ini and the configuration pass applies it.
    void _downloadClientINI();
    // Called once m_confDownload has finished; deletes it.
    virtual void updateClientIni();
    // Reloads client.ini of the install folder and applies it: log filter and line prefix, the
    // STUN hosts, a changed version to the node.
    void applyConfiguration();
    void applyLogFilter(const std::string& filter);
    // The interval a plus or minus up to 10 % of a, at random.
    static void setIntervalWithJitter(DWTimer& timer, int64_t intervalUsec);

    // Fills the answer to a CN_CLI_CHALLENGE: for every name, DnsInfoRuns resolutions, their
    // addresses and their shortest and longest times.
    void getDnsInfo(DWData& message, const std::vector<std::string>& names);
    // A connection exists, its update passes, and the login was answered.
    bool isConnectedToCn();

    // The online and offline policy (bit 0 of offlineReasons, the utility reason).
    void handleUtilityOnline();
    void handleUtilityOffline();
    // True when the agent is useful enough to stay online.
    bool checkUtility();
    // True when the mode or user activity makes the utility computation unnecessary.
    bool checkUtilityHelper(const CLIOnlineMode& mode);
    void printOfflineReasons();
    // Consumes the recorded user activity; an active download or queued download-manager work
    // count as activity too.
    bool hasUserActivity(std::string& activity);
    // The login's UploadStatus rule: the licence agreement accepted and uploads not paused by
    // the user.
    bool isSharingAllowed();
    bool hasUtilityOfflineReason();

    static constexpr int64_t S_LOOP_WAIT_USEC = 250'000;
    // The wait while nothing is in flight but something is polled (the offline policy's user
    // activity, a client.ini download, a mapping waiting for the share port).
    static constexpr int64_t S_IDLE_WAIT_USEC = 1'000'000;
    // The longest wait until the nearest timer when nothing is polled.
    static constexpr int64_t S_QUIET_WAIT_USEC = 10'000'000;
    static constexpr int64_t S_ACTIVITY_TIMEOUT_USEC = 200'000'000;
    static constexpr int64_t S_STAT_PERIOD_USEC = 60'000'000;
    static constexpr int64_t S_RECONNECT_START_USEC = 250'000;
    static constexpr int64_t S_DISCONNECT_WAIT_USEC = 2'500'000;
    static constexpr int64_t S_OFFLINE_LOG_PERIOD_USEC = 10'000'000;
    static constexpr int64_t S_LOCAL_ADDRESS_CHECK_USEC = 10'000'000;
    static constexpr uint64_t S_UTILITY_OFFLINE_REASON = 1;
    static constexpr int64_t S_UPNP_PERIOD_USEC = 10'800'000'000;
    static constexpr int64_t S_FIREWALL_CHECK_WAIT_USEC = 10'000'000;
    // What the node's messages may hold in memory: the messages forwarded to a thread's queue
    // and not yet taken, our bytes the node has not read, the administrative commands waiting.
    static constexpr unsigned S_MAX_FORWARDED_WAITING = 64;
    static constexpr size_t S_MAX_UNREAD_SEND_BYTES = 1 << 20;
    static constexpr size_t S_MAX_SCHEDULED_COMMANDS = 64;
    // Lines per message of the node: this many per 10 s, then counted.
    static constexpr uint32_t S_MESSAGE_LOG_BURST = 50;

protected:
    void onThreadStartup() override;
    // One pass; returns 0, the pass itself waits on the socket.
    int64_t onThreadLoop() override;
    void onThreadShutdown() override;

    // The pass without its socket wait, for a caller holding the lock (the loop and tests).
    void _runPass();
    void _waitForSockets(int64_t timeoutUsec);
    int64_t _loopWaitUsec() const;
    // Microseconds until the nearest timer of a settled pass is due (connected and logged in,
    // or with no control node to connect to), at most S_QUIET_WAIT_USEC; S_IDLE_WAIT_USEC at
    // most while the pass polls something.
    int64_t _quietWaitUsec() const;
    // Where the connection to the control node stands. Read from the connection, the login and
    // "connectedToCn" (set by the node's AUTH_STATUS), so that it never disagrees with them:
    //   NO_SOCKET    none: waiting for the reconnect timer, or offline
    //   SOCKET_OPEN  made; the login waits for the socket's local address
    //   LOGIN_SENT   the login is out, the silence watchdog runs
    //   CONNECTED    the node answered the login
    enum class CnState : uint8_t { NO_SOCKET, SOCKET_OPEN, LOGIN_SENT, CONNECTED };
    CnState _cnState() const;
    // The pass's step for the connection's state, while the policy wants it online.
    void _passOnline(int64_t now);
    // The node's messages; then, while connected, the watchdog, the keepalive, UPnP and
    // statistics, the online policy.
    void _serveNode(int64_t now);
    void _passOffline(int64_t now);
    void _handlePendingCommands();
    void _handleCNMessages();
    // The dispatch tables (CLIOnlineManager_Dispatch.cpp, in the form of CLIMessageTable.h):
    // one row per method, its match rule and its handler; the first matching row wins.
    struct CommandRow;
    struct NodeMessageRow;
    static const CommandRow S_COMMAND_ROWS[];
    static const CommandRow S_ADMIN_COMMAND_ROWS[];
    static const NodeMessageRow S_NODE_MESSAGE_ROWS[];
    void _forwardNodeMessage(const std::string& queue, const DWData& message);
    void _passToBrain(const DWData& message, const char* method);
    void _onSearchResult(const DWData& message);
    // True while the node's next message would add to what it holds already: its messages then
    // wait in the socket, and TCP holds the node back.
    bool _nodeInputHeld() const;
    void _onAUTH_STATUS(const DWData& message);
    void _onCN_CLI_SETTINGSOVERRIDE(const DWData& message);
    void _onCN_CLI_EULAACK(const DWData& message);
    void _onCN_CLI_TIME_STAMP(const DWData& message);
    void _onJsapiInitializeResponse(const DWData& message);
    void _onChallenge(const DWData& message);
    void _onForcedReconnect();
    void _scheduleAdminCommand(const DWData& message);
    void _sendScheduledCommands();
    // Starts a due client.ini download or finishes the one that is done.
    void _refreshClientIni(int64_t now);
    // ClientINIRefreshRate in microseconds; an hour when it is 0 or less.
    static int64_t _clientIniRefreshUsec(CLIConfig& configuration);
    // After an accepted refresh; the agent wakes its upgrader here.
    virtual void _onClientIniRefreshed() {}
    void _logData();
    // Whether a queued CLI_CN_INSTALL may go on to the node (false: dropped here).
    bool _mayPassInstallMessage();
    void _createCNSocket();
    void _handleCNSocketClosed();
    void _loginToCN();
    void _disconnectFromCn();
    void _clean();
    void _checkLocalAddresses(int64_t now);
    // The machine's IPv4 addresses (DWNetListIps); tests stand in their own.
    virtual void _listLocalAddresses(std::list<std::string>& addresses);
    DWData _buildLogin();
    // Adds a fresh random GUID to recentGuids, keeps the last five; the list, oldest first.
    std::vector<std::string> _recordLoginGuid();
    void _watchActivity(int64_t now);
    // Gives the resolver the configuration's STUN hosts; publishes a changed set.
    void _configureHostResolver();
    // The resolved STUN hosts into the global array stunHostList.
    void _publishStunHosts();
    // B seconds plus a random 0..J seconds (none for J of 0 or -1), as microseconds.
    int64_t _jitteredUsec(int64_t baseSec, int64_t jitterSec);

    CLISharedData* _sharedData;
    CLIGlobalData* _globalData;
    CLIBrain* _brain;
    CLIConfig* _configuration;
    CLIFileCollection* _fileCollection;
    DWSupportResourceCollection* _supportResources;
    CLILocalhostManager* _localhostManager;
    CLIProxyManager* _proxyManager;
    CLICookieJar* _cookieJar;
    CLIObjectFactory* _factory;
    DWClock _clock;
    // Made and started at start-up, stopped and deleted at shut-down.
    std::unique_ptr<CLIDownloadManager> _downloadManager;

    std::unique_ptr<CLIControlPlaneConnection> m_cnSocket;
    std::unique_ptr<CLIIterativeHostResolver> m_hostResolver;  // the STUN hosts
    std::unique_ptr<CLIControlPlaneConnection> m_stunSocket;   // the firewall check
    std::unique_ptr<CLIUPnPRequest> _upnpRequest;              // the mapping in progress
    std::unique_ptr<DWHttpBroker> m_confDownload;              // the client.ini download
    DWNetSslContext* m_sslContext = nullptr;  // owned; for control nodes on port 443
    bool m_loginSent = false;
    bool m_installMessageSent = false;  // sent, or given up for an unwritable state file
    // Administrative commands by due time (microseconds), run one per connected pass.
    std::multimap<int64_t, std::string> m_scheduledCommands;
    uint32_t m_cnConnectAttempts = 0;
    std::list<std::string> m_localAddresses;
    std::string m_deployId, m_clientBinId, m_componentVersion;  // reported at login

    DWTimer m_clientIniTimer;  // start 0: the next refresh is due
    DWTimer m_clientStatsTimer;
    DWTimer m_offlineLogTimer;
    DWTimer m_cnReconnectTimer;
    DWTimer m_localAddressCheckTimer;
    DWTimer m_cnActivityTimer;
    int64_t m_lastLoopTime = 0;
    DWTimer m_cnStatTimer;
    DWTimer _utilityCheckTimer;
    DWTimer _goOfflineTimer;
    DWTimer _inactivityTimer;
    DWTimer m_upnpTimer;           // start 0: a mapping is due
    DWTimer m_firewallCheckTimer;  // interval 0: no check waits for its verdict
    // The node can send as many messages as it likes: their lines are limited.
    DWLogLimiter m_receivedLog{_clock, DWLogLimiter::S_DEFAULT_INTERVAL_USEC, S_MESSAGE_LOG_BURST};
    DWLogLimiter m_forwardedLog{_clock, DWLogLimiter::S_DEFAULT_INTERVAL_USEC, S_MESSAGE_LOG_BURST};
    DWLogLimiter m_unknownLog{_clock};
    DWLogLimiter m_scheduledLog{_clock};
    DWLogLimiter m_commandLog{_clock, DWLogLimiter::S_DEFAULT_INTERVAL_USEC, S_MESSAGE_LOG_BURST};
    DWLogLimiter m_sendingLog{_clock, DWLogLimiter::S_DEFAULT_INTERVAL_USEC, S_MESSAGE_LOG_BURST};

private:
    static std::atomic<bool> _shuttingDown;
};
