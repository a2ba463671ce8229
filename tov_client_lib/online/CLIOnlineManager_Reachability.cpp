// Whether peers can reach the agent's TCP peer port from outside, run on every connected pass:
//
//   m_upnpTimer due, port set -> CLIUPnPRequest on the next hop towards the node (one attempt)
//   attempt over              -> CLI_STUN_FIREWALLCHECK to a STUN host, 10 s wait armed
//   STUN host's ping arrives  -> the download engine sets "dwpOpen"
//   ping or 10 s              -> verdict: "dwpWasOpen", "upnpFinished", and with the UDP
//                                set-up done, ADDALLFILES (DWP_GATEWAY) to the download engine
//
// A new connection to the node makes the mapping due at once (_createCNSocket).
#include <cstddef>
#include <iterator>
#include <string>

#include "CLIControlPlaneConnection.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadVocabulary.h"
#include "CLIGlobalData.h"
#include "CLIIterativeHostResolver.h"
#include "CLIOnlineManager.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "CLIUPnPRequest.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_ONLINE_MANAGER;
namespace P = DWControlPlaneProtocol;
using G = CLIGlobalData;

}  // namespace

void CLIOnlineManager::_handleUPnP() {
    const int64_t now = _clock();
    const int64_t port = _globalData->calc64(G::dwpPort);
    const std::string host = m_cnSocket ? m_cnSocket->getHost() : std::string();
    if (!_upnpRequest && m_upnpTimer.isExpired(now) && port != 0 && !host.empty()) {
        std::string gateway;
        DWNetGetGatewayIp(gateway, host);
        DW_LOG_INFO(CH, "Updating port mapping for gateway '" + gateway + "', share port #" +
                            std::to_string(port));
        const std::string local = m_cnSocket->getSocket()
                                      ? DWNetTcpSocketGetLocalIpAddress(m_cnSocket->getSocket())
                                      : std::string();
        _upnpRequest = std::make_unique<CLIUPnPRequest>(_globalData, local, gateway,
                                                        static_cast<uint16_t>(port), _clock);
        _globalData->setBool(G::upnpAvailable, false);
        _globalData->setBool(G::upnpSucceeded, false);
        m_upnpTimer.start = now;
    }
    if (_upnpRequest && _upnpRequest->update()) {
        _upnpRequest.reset();
        if (port != 0) {
            DW_LOG_INFO(CH, "Sending STUN server a CLI_STUN_FIREWALLCHECK message.");
            _requestFirewallCheck();
            m_firewallCheckTimer = DWTimer(_clock(), S_FIREWALL_CHECK_WAIT_USEC);
        } else {
            DW_LOG_INFO(CH,
                        "Not sending STUN server a CLI_STUN_FIREWALLCHECK message because the port "
                        "has been closed.");
        }
        _globalData->setBool(G::dwpOpen, false);
    }
    if (m_firewallCheckTimer.interval == 0 || _upnpRequest ||
        !(m_firewallCheckTimer.isExpired(_clock()) || _globalData->test(G::dwpOpen)))
        return;
    const bool open = _globalData->test(G::dwpOpen);
    if (_globalData->test(G::dwpWasOpen) && !open)
        DW_LOG_INFO(CH, "Connectivity changed from accessable to non-accessable!");
    if (!open) _globalData->setBool(G::dwpWasOpen, false);
    const std::string proxy = _proxyManager ? _proxyManager->getProxyServer() : std::string();
    if (m_cnSocket && m_cnSocket->usesProxy())
        DW_LOG_INFO(CH, "Successfully connected to CN through proxy '" +
                            m_cnSocket->getConnectionAddress() + "'.");
    else if (!proxy.empty())
        DW_LOG_INFO(CH, "Successfully connected to CN, NOT through proxy '" + proxy + "'.");
    m_firewallCheckTimer.interval = 0;
    _globalData->setBool(G::upnpFinished, true);
    if (_globalData->test(G::megaFinished)) {
        DWData addAll("ADDALLFILES");
        addAll.setHeader("AddReason", CLIDownloadManager::AddReason::DWP_GATEWAY.toString());
        _sharedData->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, addAll.serialize());
    }
}

void CLIOnlineManager::_requestFirewallCheck() {
    const CLIIterativeHostResolver::Set& hosts = m_hostResolver->getResolved();
    if (hosts.empty()) return;
    auto pick = hosts.begin();
    std::advance(pick, static_cast<ptrdiff_t>(DWRandom() % hosts.size()));
    const std::string host = *pick;
    if (host.empty()) {
        std::string all;
        for (const std::string& entry : hosts) all += (all.empty() ? "" : ", ") + entry;
        DW_LOG_WARN(CH, "Host is empty.  Full STUN host list: [" + all + "].");
        return;
    }
    DW_LOG_INFO(CH, "Connecting to STUN server at '" + host + "'");
    _globalData->remove(G::dwpWasOpen);
    m_stunSocket.reset();
    m_stunSocket = std::make_unique<CLIControlPlaneConnection>(nullptr, host, nullptr);
    if (m_stunSocket->getSocket()) DWNetTcpSocketDisableNagle(m_stunSocket->getSocket());
    using F = P::CliStunFirewallCheck;
    m_stunSocket->send(std::string(P::S_DWP) + F::S_METHOD + "\r\n" + F::S_GUID + ":" +
                       _globalData->getGuid() + "\r\n" + F::S_PORT4 + ":" +
                       std::to_string(_globalData->calc64(G::dwpPort)) + "\r\n\r\n");
    if (!m_stunSocket->update()) m_stunSocket.reset();
}
