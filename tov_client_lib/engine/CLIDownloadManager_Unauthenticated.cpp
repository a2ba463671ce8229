#include "CLIDownloadManager_Unauthenticated.h"

#include <utility>

#include "CLIGlobalData.h"
#include "CLIMessageTable.h"
#include "CLIObjectFactory.h"
#include "CLIProtocol.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED;
using AuthStatus = CLIProtocol::DwpSource::AuthStatus;
using CliCliDisconnect = CLIProtocol::DwpSource::CliCliDisconnect;

}  // namespace

CLIDownloadManager::UnauthenticatedPeer::UnauthenticatedPeer(CLISharedData* sharedData,
                                                             CLIGlobalData* globalData,
                                                             CLIDownloadManager* manager,
                                                             DWNetTcpSocket* socket)
    : _sharedData(sharedData),
      _globalData(globalData),
      _manager(manager),
      _s(socket),
      _timeoutTimer(manager->getFactory().now(), S_HEAD_DEADLINE_USEC),
      _remoteHost(DWNetTcpSocketGetRemoteHost(socket)) {
    DWNetTcpSocketSetData(_s, this);
    _entry = _manager->addTCPSocketEntry(_s);
    DW_ASSERT(CH, _entry);
}

CLIDownloadManager::UnauthenticatedPeer::~UnauthenticatedPeer() {
    _close(true);
}

void CLIDownloadManager::UnauthenticatedPeer::_close(bool notify) {
    if (_entry) _manager->removeTCPSocketEntry(_entry);
    _entry = nullptr;
    if (!_s) return;
    std::string notice;
    if (notify) {
        const int64_t now = _manager->getFactory().now();
        notice = CliCliDisconnect::createMessage(
            "live on destruction (emptyrecv=" + DWBoolToYesNo(_recvBuffer.empty()) +
            ", sockAlive=" + DWBoolToYesNo(DWNetTcpSocketIsAlive(_s)) +
            ", timeoutringing=" + DWBoolToYesNo(_timeoutTimer.isExpired(now)) + ")");
        std::string unsent = notice;
        DWNetTcpSocketSendString(_s, unsent);
    }
    _manager->closeTcpSocket(notice, _s);
    _s = nullptr;
}

// A peer's first message: the node's firewall probe, a share request, or a help connection's
// answer to our AUTH_STATUS.
struct CLIDownloadManager::UnauthenticatedPeer::HandshakeRow {
    const char* method;
    CLIMessageMatch match;
    void (*handle)(UnauthenticatedPeer& self, const DWData& message);
};

const CLIDownloadManager::UnauthenticatedPeer::HandshakeRow
    CLIDownloadManager::UnauthenticatedPeer::S_HANDSHAKE_ROWS[] = {
        {DWControlPlaneProtocol::StunCliFirewallPing::S_METHOD, CLIMessageMatch::EndsI,
         [](UnauthenticatedPeer& self, const DWData& message) { self._onFirewallPing(message); }},
        {CLIProtocol::DwpSource::S_CONNECT, CLIMessageMatch::EndsI,
         [](UnauthenticatedPeer& self, const DWData& message) { self._onConnect(message); }},
        {CLIProtocol::DwpSource::S_AUTH_STATUS, CLIMessageMatch::EndsI,
         [](UnauthenticatedPeer& self, const DWData& message) { self._onHelpConnect(message); }},
};

bool CLIDownloadManager::UnauthenticatedPeer::update(bool, bool) {
    DW_ASSERT(CH, _s);
    if (!DWNetTcpSocketIsAlive(_s)) {
        DW_LOG_LIMITED(_manager->_strangerLogs.died, CH, DWLog::WARN,
                       "Unauthenticated peer connection from '" + _remoteHost +
                           "' died prematurely, closing.");
        return true;
    }
    const int64_t now = _manager->getFactory().now();
    if (_timeoutTimer.isExpired(now)) {
        DW_LOG_LIMITED(_manager->_strangerLogs.timedOut, CH, DWLog::WARN,
                       "Unauthenticated peer connection from '" + _remoteHost +
                           "' timed out after " +
                           std::to_string((now - _timeoutTimer.start) / 1000000) + "s, closing.");
        return true;
    }
    DWNetTcpSocketRecvAppend(_s, _recvBuffer, S_MAX_RECV_PER_UPDATE);

    DWData message;
    const size_t used = DWData::deserialize(_recvBuffer, message, false, &_parseState);
    if (used == 0) {
        if (_recvBuffer.size() <= S_MAX_BUFFER) {
            DWNetEventSetUpdateEntry(_entry, 1);
            DWNetTcpSocketSetData(_s, this);
            return false;
        }
        DW_LOG_LIMITED(_manager->_strangerLogs.oversized, CH, DWLog::WARN,
                       "Receive buffer is too big and we haven't parsed a message, bufsz: " +
                           std::to_string(_recvBuffer.size()) + ", closing.");
        _close(true);
        return true;
    }
    _recvBuffer.erase(0, used);
    _parseState = DWData::ParseState();

    if (const HandshakeRow* row = CLIFirstMatch(S_HANDSHAKE_ROWS, message.getStartLine()))
        row->handle(*this, message);
    else
        _onOther(message);
    return true;
}

// The node reaches our DWP port: we are reachable from outside, so every file is announced
// anew with the news. Each reachability check clears "dwpOpen" before it asks for the probe, so
// only the first probe of a check counts: anyone who knows our GUID can send one, and must not
// be able to make us announce every file again and again.
void CLIDownloadManager::UnauthenticatedPeer::_onFirewallPing(const DWData& message) {
    const std::string guid = message.getHeader("guid");
    const std::string ours = _globalData->getString(CLIGlobalData::guid);
    if (guid.empty()) {
        DW_LOG_LIMITED(
            _manager->_strangerLogs.ping, CH, DWLog::INFO,
            "Received STUN_CLI_FIREWALLPING on DWP port but no GUID specified, ignoring.");
    } else if (!DWEqualsI(guid, ours)) {
        DW_LOG_LIMITED(_manager->_strangerLogs.ping, CH, DWLog::INFO,
                       "Received STUN_CLI_FIREWALLPING on DWP port but GUIDs differ; mine is '" +
                           ours + "', but PING message was, ignoring: '" + message.serialize() +
                           "'.");
    } else if (_globalData->test(CLIGlobalData::dwpOpen)) {
        DW_LOG_LIMITED(_manager->_strangerLogs.ping, CH, DWLog::INFO,
                       "Received STUN_CLI_FIREWALLPING on our DWP port but the port is known "
                       "open and no check awaits it, ignoring.");
    } else {
        if (_globalData->contains(CLIGlobalData::dwpWasOpen) &&
            !_globalData->test(CLIGlobalData::dwpWasOpen))
            DW_LOG_INFO(CH, "Connectivity changed from non-accessable to accessable.");
        _globalData->setBool(CLIGlobalData::dwpOpen, true);
        _globalData->setBool(CLIGlobalData::dwpWasOpen, true);
        DW_LOG_INFO(CH, "Received STUN_CLI_FIREWALLPING on our DWP port, notifying the CN.");
        const std::string status =
            DWControlPlaneProtocol::startLineOf(
                DWControlPlaneProtocol::CliCnFirewallStatus::S_METHOD) +
            "\r\nPort4:" + std::to_string(_globalData->calc64(CLIGlobalData::dwpPort)) +
            "\r\nFW4:false\r\n\r\n";
        if (_sharedData) _sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE, status);
        _globalData->setBool(CLIGlobalData::upnpFinished, false);
        _manager->clearAdded();
    }
    _close(false);
}

DWNetTcpSocket* CLIDownloadManager::UnauthenticatedPeer::_handOver() {
    DW_ASSERT(CH, _entry);
    _manager->removeTCPSocketEntry(_entry);
    DWNetTcpSocketSetData(_s, nullptr);
    DWNetTcpSocket* socket = _s;
    DWNetTcpSocketUnread(socket, _recvBuffer);
    _recvBuffer.clear();
    _entry = nullptr;
    _s = nullptr;
    return socket;
}

void CLIDownloadManager::UnauthenticatedPeer::_answerAndClose(DWNetTcpSocket* socket,
                                                              std::string answer) {
    std::string unsent = answer;
    DWNetTcpSocketSendString(socket, unsent);
    _manager->closeTcpSocket(answer, socket);
}

void CLIDownloadManager::UnauthenticatedPeer::_onConnect(const DWData& message) {
    DWNetTcpSocket* socket = _handOver();
    DW_LOG_LIMITED(_manager->_strangerLogs.connect, CH, DWLog::INFO,
                   "Received CONNECT request from '" + _remoteHost + "'");
    std::string reason;
    if (_manager->acceptCONNECT(socket, message, reason)) return;
    // A peer over its ratio asks again and again: not worth a warning each time.
    if (reason != AuthStatus::StatusValue::RATIO_EXCEEDED.toString())
        DW_LOG_LIMITED(_manager->_strangerLogs.connectRefused, CH, DWLog::WARN,
                       "Refusing incoming CONNECT from '" + _remoteHost + "' because '" + reason +
                           "', responding and closing:\n" + message.serialize());
    _answerAndClose(socket, AuthStatus::createMessage(reason));
}

void CLIDownloadManager::UnauthenticatedPeer::_onHelpConnect(const DWData& message) {
    DWNetTcpSocket* socket = _handOver();
    DW_LOG_LIMITED(_manager->_strangerLogs.help, CH, DWLog::INFO,
                   "Received HELPCONNECT request from '" + _remoteHost + "'");
    std::string reason;
    if (_manager->acceptHELPCONNECT(message, reason, socket)) return;
    DW_LOG_LIMITED(_manager->_strangerLogs.helpRefused, CH, DWLog::WARN,
                   "Refusing incoming HELPCONNECT from '" + _remoteHost + "' because '" + reason +
                       "', responding and closing:\n" + message.serialize());
    _answerAndClose(socket, CliCliDisconnect::createMessage(reason));
}

void CLIDownloadManager::UnauthenticatedPeer::_onOther(const DWData& message) {
    const std::string& startLine = message.getStartLine();
    const std::string reason = DWEndsWithI(startLine, CLIProtocol::DwpSource::S_DISCONNECT)
                                   ? "premature disconnect (" + message.getHeader("Reason") + ")"
                                   : "unrecognized request (" + startLine + ")";
    DW_LOG_LIMITED(
        _manager->_strangerLogs.otherRefused, CH, DWLog::INFO,
        "Refusing incoming connection from '" + _remoteHost + "' because '" + reason + "'");
    _answerAndClose(_handOver(), AuthStatus::createMessage(reason));
}
