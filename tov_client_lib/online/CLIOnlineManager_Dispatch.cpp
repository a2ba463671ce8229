// The two streams the control-plane thread dispatches: texts other threads post on
// "CLIOnlineManager_commandQueue" (messages for the node, passed on unchanged, and a few local
// commands), and the node's messages, recognised by the end of their start line, handled here or
// forwarded to the queue of the thread that owns the matter. Start lines are compared ignoring
// case; the first matching row wins, so CN_CLI_EULAACK is tested before the plain ACK.
#include <algorithm>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "CLIControlPlaneConnection.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIMessageTable.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_ONLINE_MANAGER;
namespace P = DWControlPlaneProtocol;
using G = CLIGlobalData;
using Q = CLISharedData;

using Self = CLIOnlineManager;  // in the tables' rows
using M = DWData;
using Match = CLIMessageMatch;

// Five minutes in microseconds, the least time between two accepted reconnect orders from the
// node.
constexpr int64_t S_FORCED_RECONNECT_GAP_USEC = 300'000'000;

bool containsI(const std::string& text, const std::string& part) {
    return DWToLower(text).find(DWToLower(part)) != std::string::npos;
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}

// Wraps a bare command word in the serialized message form. _handlePendingCommands deserializes
// whatever it takes from the queue and drops what does not parse, so commands have to be posted in
// this form.
std::string head(const std::string& startLine) {
    return DWData(startLine).serialize();
}

}  // namespace

// A queued text: the rows of the command queue and of the due administrative commands.
struct CLIOnlineManager::CommandRow {
    // The pattern that the row's match mode compares with the start line. Rows are tried from the
    // top, so a broad pattern placed early hides the narrower ones after it.
    const char* method;
    Match match;
    // The text is the queued string itself, handed over beside the parsed message so that a row
    // can pass it on without serializing it again. The handlers capture nothing, which lets them
    // convert to plain function pointers; the object therefore comes in as self.
    void (*handle)(CLIOnlineManager& self, DWData& message, const std::string& text);
};

// A message of the node. An instructed one is recorded as the user's activity after its
// handler, under the row's method.
struct CLIOnlineManager::NodeMessageRow {
    const char* method;
    Match match;
    // When true, _handleCNMessages records user activity once the handler has returned, with the
    // method text above as part of the reason.
    bool instructed;
    void (*handle)(CLIOnlineManager& self, const DWData& message);
};

// ----- the command queue -----------------------------------------------------------------------

bool CLIOnlineManager::sendMessageToCn(const DWData& message, const std::string& text) {
    // The start line serves the log; what goes on the wire is the text, so the caller must pass
    // two that belong together. Without a connection the message is dropped rather than kept, and
    // the false result is how a caller learns of it.
    const std::string& line = message.getStartLine();
    if (!isConnectedToCn()) {
        DW_LOG_INFO(CH, "Unable to send '" + line + "' to CN because not connected, ignoring.");
        return false;
    }
    DW_LOG_LIMITED(m_sendingLog, CH, DWLog::INFO, "Sending '" + line + "' to CN");
    m_cnSocket->send(text);
    return true;
}

// Lets an INSTALL message through until one has gone out in this run, or until the node's time
// stamp is known. _onCN_CLI_TIME_STAMP stores that stamp.
bool CLIOnlineManager::_mayPassInstallMessage() {
    if (m_installMessageSent || _globalData->contains(G::installTimeStampSec)) return false;
    const std::string stateFile =
        _globalData->getString(G::installPath) + CLIConstants::S_STATE_FILE_SUFFIX;
    if (!DWFileCanWrite(stateFile)) {
        DW_LOG_WARN(CH, "Not sending INSTALL message to CN as state file is not writable.");
        // Set although nothing was sent: later INSTALL messages of this run then stop at the first
        // test, without another file check or warning.
        m_installMessageSent = true;
        return false;
    }
    // Offline the flag stays clear. This message is still let through and then dropped by
    // sendMessageToCn, but a later INSTALL gets another chance.
    if (isConnectedToCn()) m_installMessageSent = true;
    return true;
}

// Messages for the node carry its protocol in the start line; the rest are local commands.
const CLIOnlineManager::CommandRow CLIOnlineManager::S_COMMAND_ROWS[] = {
    {P::S_DWP, Match::ContainsI,
     [](Self& self, DWData& message, const std::string& text) {
         const bool sent = self.sendMessageToCn(message, text);
         // Only a message handed to a connected socket counts as sent.
         if (sent && containsI(message.getStartLine(), P::CliCnUninstall::S_METHOD))
             self._globalData->setBool(G::uninstallMessageSent, true);
     }},
    {CLIConstants::S_DLSTAT, Match::EqualsI,
     [](Self& self, DWData& message, const std::string&) { self.sendDlstatToCn(message); }},
    {"DISCONNECT", Match::EqualsI,
     [](Self& self, DWData&, const std::string&) {
         // The reconnect wait counts from now and the attempt counter starts over, so earlier
         // failures do not weigh on the next connection. The log line tests m_cnSocket and
         // therefore stands before the disconnect.
         self.m_cnReconnectTimer = DWTimer(self._clock(), S_DISCONNECT_WAIT_USEC);
         self.m_cnConnectAttempts = 0;
         DW_LOG_INFO(CH, self.m_cnSocket
                             ? "Received DISCONNECT message, going offline."
                             : "Received DISCONNECT message but already offline, ignoring.");
         self._disconnectFromCn();
     }},
    {"RECONNECT", Match::EqualsI,
     [](Self& self, DWData&, const std::string&) {
         // A start of 0 lies far in the past, so the wait is over at once; DISCONNECT differs by
         // starting its wait at the present time.
         self.m_cnReconnectTimer = DWTimer(0, S_RECONNECT_START_USEC);
         self.m_cnConnectAttempts = 0;
         DW_LOG_INFO(CH, self.m_cnSocket ? "Received RECONNECT message, disconnecting from and "
                                           "reconnecting to CN."
                                         : "Received RECONNECT message but not connected, "
                                           "triggering immediate connection.");
         self._disconnectFromCn();
     }},
    {"REMOVEFILE", Match::Equals,
     [](Self& self, DWData& message, const std::string& text) {
         // Tests the flag set at login, not the socket, so a connection that has not yet passed
         // AUTH_STATUS counts as offline. The command is then dropped, not kept for later. Unlike
         // its neighbours, this row compares the start line with regard to case.
         if (self._globalData->test(G::connectedToCn))
             self._sharedData->queuePushBack(Q::S_DOWNLOAD_MANAGER_QUEUE, text);
         else
             DW_LOG_INFO(CH,
                         "Received " + message.getStartLine() + " command when offline, ignoring.");
     }},
    {"EULASTATUS", Match::EqualsI,
     [](Self& self, DWData&, const std::string&) { self.sendEulaStatus(); }},
    {"DOWNLOADCLIENTINI", Match::EqualsI,
     [](Self& self, DWData&, const std::string&) { self.m_clientIniTimer.start = 0; }},
};

// Works in three steps. While connected, the waiting online-only texts are moved to the command
// queue and one due administrative command is run; then the queue is drained, connected or not.
// Because the online-only texts are moved first, they go through the same table in this very call.
void CLIOnlineManager::_handlePendingCommands() {
    if (isConnectedToCn()) {
        const size_t waiting = _globalData->onlineOnlyCommandListSize();
        if (waiting > 0) {
            DW_LOG_INFO(CH, "Sending " + std::to_string(waiting) + " online-only messages to CN");
            // An empty string marks the end of the list, so the loop also stops at an empty entry.
            for (std::string text = _globalData->onlineOnlyCommandListPopFront(); !text.empty();
                 text = _globalData->onlineOnlyCommandListPopFront())
                _sharedData->queuePushBack(Q::S_ONLINE_MANAGER_QUEUE, text);
        }
        // Stands inside the connected branch: administrative commands that fall due while offline
        // wait until the connection is back.
        _sendScheduledCommands();
    }
    std::string text;
    // Runs until the queue is empty, so texts posted during the loop, by a handler or by another
    // thread, are taken in the same call.
    while (_sharedData->queuePopFront(Q::S_ONLINE_MANAGER_QUEUE, text)) {
        DWData message;
        // A result of 0 means the text did not parse. It has already left the queue, so skipping
        // it here loses it for good.
        if (DWData::deserialize(text, message, false) == 0) {
            DW_LOG_WARN(CH, "Couldn't deserialize command '" +
                                CLIControlPlaneConnection::textForLog(text) + "', ignoring.");
            continue;
        }
        const std::string line = message.getStartLine();
        DW_LOG_LIMITED(m_commandLog, CH, DWLog::INFO,
                       "Message received by Online Manager: " + line);
        // Has to come before the table, whose first row takes anything that carries the protocol
        // name and would send a repeated INSTALL to the node. A refused one is dropped here.
        if (containsI(line, P::CliCnInstall::S_METHOD) && !_mayPassInstallMessage()) continue;
        if (const CommandRow* row = CLIFirstMatch(S_COMMAND_ROWS, line))
            row->handle(*this, message, text);
        else
            DW_LOG_WARN(CH, "Received invalid command '" + line + "', ignoring.");
    }
}

// ----- administrative commands -----------------------------------------------------------------

void CLIOnlineManager::_scheduleAdminCommand(const DWData& message) {
    // The roll is a remainder of 100, and the command is kept when it is below the probability.
    // With 30, rolls 0 to 29 keep it and 30 to 99 skip it; with 100 it is always kept. The node
    // can thus reach a share of the installations with one message.
    const int64_t roll = DWRandom() % 100;
    const int64_t probability = message.getInt64(P::AdminCli::S_PROBABILITY);
    if (roll >= probability) {
        DW_LOG_LIMITED(m_scheduledLog, CH, DWLog::INFO,
                       "Rolled the dice. Skipping command '" + message.getStartLine() + "'.");
        return;
    }
    // Each waits its due time, which the node chooses: without a bound it could hold any number.
    if (m_scheduledCommands.size() >= S_MAX_SCHEDULED_COMMANDS) {
        DW_LOG_LIMITED(m_scheduledLog, CH, DWLog::WARN,
                       "Already " + std::to_string(m_scheduledCommands.size()) +
                           " administrative commands waiting, dropping '" + message.getStartLine() +
                           "'.");
        return;
    }
    // The ramp is a span of seconds over which installations spread their work. A ramp of 60 gives
    // a delay of 0 to 59 seconds. Values below 1 are raised to 1, which means no delay and also
    // keeps the remainder from dividing by zero.
    const int64_t ramp = std::max<int64_t>(message.getInt64(P::AdminCli::S_LINEAR_RAMP), 1);
    const int64_t delaySec = ramp == 1 ? 0 : DWRandom() % ramp;
    // The key is the due time in microseconds, so a delay of 5 seconds adds 5,000,000 to the
    // clock. _sendScheduledCommands relies on this key when it takes the first entry as the
    // earliest. The message is stored serialized and parsed again when due.
    m_scheduledCommands.emplace(_clock() + delaySec * 1'000'000, message.serialize());
}

const CLIOnlineManager::CommandRow CLIOnlineManager::S_ADMIN_COMMAND_ROWS[] = {
    {P::AdminCli::S_DOWNLOAD, Match::EndsI,
     [](Self&, DWData&, const std::string&) {
         DW_LOG_WARN(CH, "ADMIN download functionality deprecated, message received and ignored.");
     }},
    {P::AdminCli::S_UPLOAD_LOG_FILES, Match::EndsI,
     [](Self& self, DWData&, const std::string& text) {
         self._sharedData->queuePushBack(Q::S_BRAIN_QUEUE, text);
     }},
    {P::AdminCli::S_DOWNLOAD_CLIENT_INI, Match::EndsI,
     [](Self& self, DWData&, const std::string&) { self.m_clientIniTimer.start = 0; }},
};

// Runs at most one command per call, the one with the earliest due time; others that are due wait
// for the following calls.
void CLIOnlineManager::_sendScheduledCommands() {
    const int64_t now = _clock();
    auto due = m_scheduledCommands.begin();
    // A command due exactly now is not yet taken, since its time must be strictly past. One
    // without delay therefore waits until the clock has moved on.
    if (due == m_scheduledCommands.end() || due->first >= now) return;
    // Copied before the erase, which invalidates the iterator and destroys the string it refers
    // to.
    const std::string text = due->second;
    m_scheduledCommands.erase(due);
    DWData message;
    // The result is not tested because the text was made by serialize in _scheduleAdminCommand.
    DWData::deserialize(text, message, false);
    const std::string& line = message.getStartLine();
    if (const CommandRow* row = CLIFirstMatch(S_ADMIN_COMMAND_ROWS, line))
        row->handle(*this, message, text);
    else
        DW_LOG_WARN(CH, "Unknown scheduled message type '" + line + "'.");
}

// ----- the node's messages ---------------------------------------------------------------------

bool CLIOnlineManager::_nodeInputHeld() const {
    // Tells _handleCNMessages to stop reading from the node for now. The first bound covers our
    // own answers piling up unsent, the second the threads that take forwarded messages falling
    // behind. Without them a node that sends faster than its messages are handled could make these
    // buffers grow without limit.
    if (m_cnSocket && m_cnSocket->pendingSendBytes() > S_MAX_UNREAD_SEND_BYTES) return true;
    // These are the queues that node messages are forwarded to. A new row that forwards to another
    // queue needs that queue added here, or its length goes unchecked.
    for (const std::string* queue :
         {&Q::S_DOWNLOAD_MANAGER_QUEUE, &Q::S_LOCALHOST_MANAGER_QUEUE, &Q::S_BRAIN_QUEUE})
        if (_sharedData->queueSize(*queue) >= S_MAX_FORWARDED_WAITING) return true;
    return false;
}

// The receiving thread gets text, not the DWData object, so nothing of the message is shared
// between threads.
void CLIOnlineManager::_forwardNodeMessage(const std::string& queue, const DWData& message) {
    _sharedData->queuePushBack(queue, message.serialize());
}

void CLIOnlineManager::_passToBrain(const DWData& message, const char* method) {
    _forwardNodeMessage(Q::S_BRAIN_QUEUE, message);
    DW_LOG_INFO(CH, std::string("Received ") + method + " and passed it to CLIBrain.");
}

// Serves both versions of the search result. The message is forwarded with its start line, by
// which the receiver can tell them apart.
void CLIOnlineManager::_onSearchResult(const DWData& message) {
    DW_LOG_LIMITED(m_forwardedLog, CH, DWLog::INFO,
                   "Received " + message.getStartLine() + ", forwarding to CLIDownloadManager");
    _forwardNodeMessage(Q::S_DOWNLOAD_MANAGER_QUEUE, message);
}

// In test order, the first match wins (CN_CLI_EULAACK before the plain ACK).
// clang-format off
const CLIOnlineManager::NodeMessageRow CLIOnlineManager::S_NODE_MESSAGE_ROWS[] = {
    {P::CnCliChallenge::S_METHOD, Match::EndsI, false,
     [](Self& self, const M& m) { self._onChallenge(m); }},
    {P::AuthStatus::S_METHOD, Match::EndsI, false,
     [](Self& self, const M& m) { self._onAUTH_STATUS(m); }},
    {P::CnCliSearchResultV2::S_METHOD, Match::EndsI, false,
     [](Self& self, const M& m) { self._onSearchResult(m); }},
    {P::CnCliSearchResultV2::S_METHOD_V1, Match::EndsI, false,
     [](Self& self, const M& m) { self._onSearchResult(m); }},
    {P::CnCliJsApiInitializeResponse::S_METHOD, Match::EndsI, false, [](Self& self, const M& m) {
        // Handled here before it is forwarded, so the customer's domains and switches are already
        // in the global data when the localhost manager takes the message from its queue.
        self._onJsapiInitializeResponse(m);
        self._forwardNodeMessage(Q::S_LOCALHOST_MANAGER_QUEUE, m);
    }},
    {P::AdminCli::S_PREFIX, Match::StartsAfterDwpI, false,
     [](Self& self, const M& m) { self._scheduleAdminCommand(m); }},
    {P::CnCliUploadLogFiles::S_METHOD, Match::EndsI, true,
     [](Self& self, const M& m) { self._passToBrain(m, P::CnCliUploadLogFiles::S_METHOD); }},
    {P::CnCliResendLogFiles::S_METHOD, Match::EndsI, true,
     [](Self& self, const M& m) { self._passToBrain(m, P::CnCliResendLogFiles::S_METHOD); }},
    {P::CnCliLogData::S_METHOD, Match::EndsI, true,
     [](Self& self, const M&) { self._logData(); }},
    {P::CnCliAdminDownload::S_METHOD, Match::EndsI, true,
     [](Self& self, const M& m) { self._forwardNodeMessage(Q::S_DOWNLOAD_MANAGER_QUEUE, m); }},
    {P::CnCliDownloadClientIni::S_METHOD, Match::EndsI, true,
     [](Self& self, const M&) { self.m_clientIniTimer.start = 0; }},
    {P::CnCliReconnect::S_METHOD, Match::EndsI, true,
     [](Self& self, const M&) { self._onForcedReconnect(); }},
    {P::CnCliSettingsOverride::S_METHOD, Match::EndsI, true,
     [](Self& self, const M& m) { self._onCN_CLI_SETTINGSOVERRIDE(m); }},
    {P::CnCliHelpConnect::S_METHOD, Match::EndsI, false,
     [](Self& self, const M& m) { self._forwardNodeMessage(Q::S_DOWNLOAD_MANAGER_QUEUE, m); }},
    {P::CnCliReadd::S_METHOD, Match::EndsI, false,
     [](Self& self, const M& m) { self._forwardNodeMessage(Q::S_DOWNLOAD_MANAGER_QUEUE, m); }},
    {P::CnCliMegaHelpConnect::S_METHOD, Match::EndsI, false,
     [](Self& self, const M& m) { self._forwardNodeMessage(Q::S_DOWNLOAD_MANAGER_QUEUE, m); }},
    {P::Stat::S_METHOD, Match::EndsI, false, [](Self& self, const M&) {
        // The ACK is not sent from here but posted on this thread's own queue. It begins with the
        // protocol name, so the first command row passes it to the node when
        // _handlePendingCommands next runs. The two line ends close the message head.
        self._sharedData->queuePushBack(Q::S_ONLINE_MANAGER_QUEUE,
                                        std::string(P::S_DWP) + P::Ack::S_METHOD + "\r\n\r\n");
    }},
    {P::CnCliEulaAck::S_METHOD, Match::EndsI, false,
     [](Self& self, const M& m) { self._onCN_CLI_EULAACK(m); }},
    // The node's answer to our STAT.
    {P::Ack::S_METHOD, Match::EndsI, false, [](Self&, const M&) {}},
    {P::CnCliTimeStamp::S_METHOD, Match::EndsI, false,
     [](Self& self, const M& m) { self._onCN_CLI_TIME_STAMP(m); }},
};
// clang-format on

void CLIOnlineManager::_handleCNMessages() {
    DWData message;
    // The conditions are tested anew for each message, and their order matters: receive takes a
    // message out of the connection, so the hold test must come before it. A message taken and
    // then held back would be lost.
    while (m_cnSocket && !_nodeInputHeld() && m_cnSocket->receive(message)) {
        // Restarted before the row is looked up, so an unknown message also counts as a sign of
        // life.
        m_cnActivityTimer = DWTimer(_clock(), S_ACTIVITY_TIMEOUT_USEC);
        const std::string line = message.getStartLine();
        DW_LOG_LIMITED(m_receivedLog, CH, DWLog::INFO, "Received message from CN: " + line);
        const NodeMessageRow* row = CLIFirstMatch(S_NODE_MESSAGE_ROWS, line);
        if (!row) {
            DW_LOG_LIMITED(m_unknownLog, CH, DWLog::WARN,
                           "Received unknown message '" + line + "' from CN, ignoring.");
            continue;
        }
        row->handle(*this, message);
        // Comes after the handler, so whatever the handler does still sees the earlier activity
        // time.
        if (row->instructed)
            setUserActivity(_globalData, std::string("CN instructed command: ") + row->method,
                            _clock);
    }
}

// Completes the login: addresses and the connected flag are stored first, then the configuration
// and EULA status are sent and the periodic timers restarted. The download manager is told last,
// when the throttle and interval values from this message are already in the global data.
void CLIOnlineManager::_onAUTH_STATUS(const DWData& message) {
    using A = P::AuthStatus;
    DW_LOG_INFO(CH, "Successful login");
    const std::string externalIP = message.getHeader(A::S_IP);
    DW_CHECK(CH, !externalIP.empty());
    _globalData->setString(G::externalIpAddress, externalIP);
    // Commands such as REMOVEFILE and the configuration pass in applyConfiguration test this flag,
    // so from here on they treat the node as reachable.
    _globalData->setBool(G::connectedToCn, true);
    DWNetTcpSocket* socket = m_cnSocket->getSocket();
    // Without a socket the address is stored as an empty string, which replaces the address of an
    // earlier connection.
    const std::string remote = socket ? DWNetTcpSocketGetRemoteIpAddress(socket) : std::string();
    _globalData->setString(G::cnIpAddress, remote);
    sendNewConfigToCnIfNeeded();
    _utilityCheckTimer =
        DWTimer(_clock(), _configuration->calc64(CLIConfig::UtilityCheckPeriodSec) * 1000000);
    // A message without headers clears both overrides, so those of an earlier connection end here
    // and client.ini applies again. The node has to send its overrides after each login if they
    // are to hold.
    _onCN_CLI_SETTINGSOVERRIDE(DWData(P::CnCliSettingsOverride::S_METHOD));
    std::string text = "GUID " + _globalData->getGuid() +
                       " connected to CN (CN IP: " + message.getHeader(A::S_CN) +
                       " Remote IP: " + remote + " CN thinks my IP is: " + externalIP;
    if (m_cnSocket->usesProxy()) text += " proxy '" + m_cnSocket->getConnectionAddress() + "'";
    DW_LOG_INFO(DWLogCh::KEY_EVENTS, text + ").");
    _globalData->setInt64(G::onlineOnlyCommandListIntervalSecs,
                          message.getInt64(A::S_DL_STAT_INTERVAL));
    _globalData->setInt64(G::messageThrottleRateUsec,
                          message.getInt64(A::S_THROTTLING_ADD_REMOVE_USEC));
    sendEulaStatus();
    m_clientStatsTimer =
        DWTimer(_clock(), _configuration->calc64(CLIConfig::ClientStatPeriod) * 1000000);
    // A whole message head: the download manager drops a queue entry it cannot parse, and with
    // it the resumption of the files left waiting.
    _sharedData->queuePushBack(Q::S_DOWNLOAD_MANAGER_QUEUE, DWData("CONNECTED").serialize());
}

// Each message states the whole set of overrides: a header that is absent removes its override.
// One that carries a log filter alone therefore also puts the upload period back to its default.
void CLIOnlineManager::_onCN_CLI_SETTINGSOVERRIDE(const DWData& message) {
    using S = P::CnCliSettingsOverride;
    std::string text = "Received CN_CLI_SETTINGSOVERRIDE message.";
    if (message.hasHeader(S::S_LOG_FILTER)) {
        const std::string filter = message.getHeader(S::S_LOG_FILTER);
        text += " LogFilter '" + filter + "'.";
        _globalData->setString(G::overrideLogFilter, filter);
    } else {
        text += " LogFilter default.";
        _globalData->remove(G::overrideLogFilter);
    }
    // Read back after the change above, with the same precedence as in applyConfiguration, so a
    // removed override brings the client.ini filter into force at once.
    const std::string filter = _globalData->contains(G::overrideLogFilter)
                                   ? _globalData->getString(G::overrideLogFilter)
                                   : _configuration->getString(CLIConfig::LogFilterString);
    if (!DWLog::s_channelConfig.setFilterFromString(filter))
        DW_LOG_WARN(CH, "Log filter '" + filter + "' does not parse, keeping the current one.");
    if (message.hasHeader(S::S_LOGFILE_UPLOAD_PERIOD)) {
        const int64_t period = message.getInt64(S::S_LOGFILE_UPLOAD_PERIOD);
        text += " LogfileUploadPeriod '" + std::to_string(period) + "'.";
        // A value of 0 is stored like any other; what returns the period to its default is the
        // missing header.
        _globalData->setInt64(G::overrideLogFileUploadPeriodSec, period);
    } else {
        text += " LogfileUploadPeriod default.";
        _globalData->remove(G::overrideLogFileUploadPeriodSec);
    }
    DW_LOG_INFO(CH, text);
}

// The acknowledgement passes four tests before anything is stored: a version, a positive time
// stamp, a well-formed version and a version on the recent list. Failing any of them leaves the
// global data as it was.
void CLIOnlineManager::_onCN_CLI_EULAACK(const DWData& message) {
    using E = P::CnCliEulaAck;
    const std::string version = message.getHeader(E::S_VERSION);
    const std::string stamp = message.getHeader(E::S_TIMESTAMP);
    if (version.empty()) {
        DW_LOG_WARN(CH, "Received CN_CLI_EULAACK with an empty version.");
        return;
    }
    DW_LOG_INFO(CH, "Received CN_CLI_EULAACK for EULA '" + version + "'");
    if (!(message.getInt64(E::S_TIMESTAMP) > 0)) {
        DW_LOG_WARN(CH, "Received CN_CLI_EULAACK for '" + version + "' with invalid timestamp '" +
                            stamp + "' ignoring.");
        return;
    }
    std::vector<std::string> parts;
    DWSplitList(parts, version, "_", true, false);
    // The version needs at least two parts joined by an underscore, the first a number other than
    // 0. So "12_en" goes on, while "12" and "0_en" are refused.
    if (parts.size() < 2 || DWStringToInt64(parts[0]) == 0) {
        DW_LOG_WARN(CH, "Message contained invalid EULA version '" + version + "' ignoring.");
        return;
    }
    // Held to the end of the method, so the list lookup and the three updates are one step for
    // other threads that take this lock. Otherwise the version could leave the recent list between
    // the test and the updates.
    DWAutoLock guard(*_globalData);
    std::vector<std::string> recent;
    _globalData->getStringsInArray(G::recentEulaVersions, recent);
    if (std::find(recent.begin(), recent.end(), version) == recent.end()) {
        DW_LOG_WARN(CH, "Received a CN_CLI_EULAACK for an unexpected EULA version '" + version +
                            "' ignoring.");
        return;
    }
    // Two different times are kept: this one is the local clock in whole seconds, the next is the
    // node's stamp, stored as the text received.
    _globalData->setEulaLastAckTime(version, _clock() / 1000000);
    _globalData->setEulaTime(version, stamp);
    _globalData->incEulaAckCountAndRemoveFromRecentListIfMaxExceeded(
        version, _configuration->calc64(CLIConfig::EULAMaxAck));
}

void CLIOnlineManager::_onCN_CLI_TIME_STAMP(const DWData& message) {
    const std::string stamp = message.getHeader(P::CnCliTimeStamp::S_TIME_STAMP_SEC);
    if (stamp.empty()) return;
    // The test and the write share one lock, so the first stamp wins and later ones are ignored.
    // Once stored, it makes _mayPassInstallMessage refuse further INSTALL messages.
    DWAutoLock guard(*_globalData);
    if (!_globalData->contains(G::installTimeStampSec))
        _globalData->setString(G::installTimeStampSec, stamp);
}

void CLIOnlineManager::_onJsapiInitializeResponse(const DWData& message) {
    using J = P::CnCliJsApiInitializeResponse;
    DW_LOG_INFO(CH, "Received: " + message.serialize());
    const std::string cidText = message.getHeader(J::S_CUSTOMER_ID);
    const int64_t cid = message.getInt64(J::S_CUSTOMER_ID);
    // Recorded before the success test, so a refused authorization updates the time as well. The
    // customer's other settings stay as they were in that case.
    _globalData->setLastDomainAuthTime(cid, _clock());
    if (!DWEqualsI(message.getHeader(J::S_SUCCESS), "true")) {
        DW_LOG_WARN(CH, "JSAPI authorization failed for customerID '" + cidText + "'");
        return;
    }
    const std::string domainsText = message.getHeader(J::S_AUTHORIZED_JSAPI_DOMAINS);
    const bool edgeOnly = message.getBool(J::S_EDGE_ONLY);
    const std::string validText = message.getHeader(J::S_VALID_DOMAINS);
    const bool openFile = message.getBool(J::S_ENABLE_OPEN_FILE);
    // The header says disable and the stored setting says enable, hence the negation: "true" in
    // the message stores false.
    const bool challenge = !message.getBool(J::S_DISABLE_CHALLENGE);
    std::vector<std::string> domains, valid;
    DWSplitList(domains, domainsText, ",", false, true);
    DWSplitList(valid, validText, ",", false, true);
    DW_LOG_INFO(CH, "Setting customerID '" + cidText + "', edgeOnly to '" + boolText(edgeOnly) +
                        "', validDomains to '" + validText + "', and enableOpenFile to '" +
                        boolText(openFile) + "', and enableChallenge to '" + boolText(challenge) +
                        "'");
    _globalData->setEdgeOnly(cid, edgeOnly);
    _globalData->setValidDomains(cid, valid);
    _globalData->setOpenFileEnabled(cid, openFile);
    _globalData->setChallengeEnabled(cid, challenge);
    // An empty domain list is stored as the single entry "ANY". The valid domains get no such
    // entry and may be stored empty.
    if (domains.empty()) domains.push_back("ANY");
    DW_LOG_INFO(CH, "Setting authorized domains of customerID '" + cidText + "' to '" +
                        (domainsText.empty() ? std::string("ANY") : domainsText) + "'");
    _globalData->setAuthorizedDomains(cid, domains);
}

// Limits how often the node can order a reconnect. With the last accepted order 240 seconds ago
// the new one is ignored, and at exactly 300 seconds it still is; beyond that it goes through.
void CLIOnlineManager::_onForcedReconnect() {
    const int64_t now = _clock();
    if (_globalData->contains(G::lastForcedCnReconnectTime)) {
        const int64_t last = _globalData->calc64(G::lastForcedCnReconnectTime);
        if (now - last <= S_FORCED_RECONNECT_GAP_USEC) {
            DW_LOG_INFO(CH,
                        "Received CN_CLI_RECONNECT but previous RECONNECT command received "
                        "only " +
                            std::to_string((now - last) / 1000000) + " seconds ago, ignoring.");
            return;
        }
    }
    // Posted on the queue instead of disconnecting here, because this runs inside the receive loop
    // of _handleCNMessages, which is using the connection. The RECONNECT row does the work later.
    _sharedData->queuePushBack(Q::S_ONLINE_MANAGER_QUEUE, head("RECONNECT"));
    DW_LOG_INFO(CH, "Received CN_CLI_RECONNECT and enqueued RECONNECT command.");
    // Written for accepted orders alone. An ignored one does not extend the wait, so a node that
    // keeps repeating the order still gets a reconnect after the gap.
    _globalData->setInt64(G::lastForcedCnReconnectTime, now);
}

// The node names hosts, separated by commas, and getDnsInfo puts what it finds into the answer.
// The answer goes straight to the connection rather than through the command queue, so it is on
// its way before the next message is read.
void CLIOnlineManager::_onChallenge(const DWData& message) {
    std::vector<std::string> names;
    DWSplitList(names, message.getHeader(P::CnCliChallenge::S_DNS_HOST_NAME), ",", false, true);
    DWData answer(std::string(P::S_DWP) + P::CliCnChallenge::S_METHOD);
    getDnsInfo(answer, names);
    sendMessageToCn(answer, answer.serialize());
}

void CLIOnlineManager::_logData() {
    _sharedData->logData();
    DWJsonDictionary::logData(*_globalData);
    // The file collection may be absent, and its part of the dump is then left out.
    if (_fileCollection) _fileCollection->logData();
    _configuration->logData();
}
