// The DWP listening port and the Zuri UDP port: each is open while the configuration allows it,
// the agent has an address, and the agent is online or still has files.
//
//   DWP:  closed --(retry timer expired, IP known, not disabled)--> open
//         open --(disabled | offline with no file | shut-down)--> closed
//   Zuri: closed --(enabled, online or with files, IP known)--> open; closed for the same
//         reasons as DWP.
//
// "upnpFinished" and "megaFinished" gate the announcement of every file after a login: the
// control-plane thread sets the first when its port mapping ends, this side sets the second
// once the Zuri address is reported; whichever comes second announces.
#include <algorithm>
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIFirewallManager.h"
#include "CLIGlobalData.h"
#include "CLIMegaPort.h"
#include "CLIObjectFactory.h"
#include "CLISharedData.h"
#include "CLIStun.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWLog.h"
#include "DWNet.h"

namespace {

bool haveAddress(const std::string& ip) {
    return !ip.empty() && ip != "0.0.0.0";
}

}  // namespace

void CLIDownloadManager::handleDwpPort() {
    const bool disabled = _config->test(CLIConfig::disabledwpport);
    if (!disabled) {
        const bool online = _globalData->test(CLIGlobalData::connectedToCn);
        if (online || (_dwpPort && !_cidURLFileMap.empty())) {
            if (!_dwpPort) {
                if (_dwpPortRetryTimer.checkAndRestart(_factory.now())) openDwpPort();
            } else if (_firewallManager && !_firewallManager->isFinished()) {
                _firewallManager->setPorts(
                    static_cast<int>(_globalData->calc64(CLIGlobalData::dwpPort)));
            }
            return;
        }
        // Offline: a closed port stays closed; an open one closes once no file is left.
    }
    if (_dwpPort) {
        DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, disabled
                                                       ? "Closing DWP port due to configuration"
                                                       : "Closing DWP port due to being offline");
        closeDwpPort();
    }
    _globalData->setBool(CLIGlobalData::upnpFinished, true);
}

void CLIDownloadManager::openDwpPort() {
    if (_dwpPort) return;
    if (!haveAddress(_globalData->getString(CLIGlobalData::ipAddress))) return;
    _dwpPort.reset(_openDwpListener());
    if (_dwpPort) {
        const std::string localHost = DWNetTcpPortGetLocalHost(_dwpPort.get());
        _dwpPortEntry = DWNetEventSetAddTCPPortEntry(_eventSet.get(), _dwpPort.get());
        if (!_dwpPortEntry)
            _DWAssertFailed(DWLogCh::CLI_DOWNLOAD_MANAGER, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                            "_dwpPortEntry = DWNetEventSetAddTCPPortEntry(_eventSet, "
                            "_dwpPort)");
        _globalData->setInt64(CLIGlobalData::dwpPort, DWGetPort(localHost));
        if (_firewallManager)
            _firewallManager->setPorts(
                static_cast<int>(_globalData->calc64(CLIGlobalData::dwpPort)));
        DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, "Opened DWP port '" + localHost + "'");
        return;
    }
    // The grown interval stays after a later success, so a port closed again starts from it.
    _dwpPortRetryTimer.interval = std::min(2 * _dwpPortRetryTimer.interval, S_DWP_RETRY_MAX_USEC);
    DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER,
                "Unable to open DWP port, will try again in " +
                    std::to_string(_dwpPortRetryTimer.getRemainingUsec(_factory.now()) / 1000000) +
                    "s.");
}

DWNetTcpPort* CLIDownloadManager::_openDwpListener() {
    return DWNetTcpPortOpen("0.0.0.0:0");
}

void CLIDownloadManager::closeDwpPort() {
    if (!_dwpPort) return;
    DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, "Closing DWP port...");
    if (_firewallManager) _firewallManager->clearPorts();
    if (_dwpPortEntry) DWNetEventSetRemoveEntry(_eventSet.get(), _dwpPortEntry);
    _dwpPortEntry = nullptr;
    _dwpPort.reset();
    _globalData->remove(CLIGlobalData::dwpPort);
    if (_globalData->test(CLIGlobalData::connectedToCn)) {
        DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER,
                    "Notifying the CN that we've closed our DWP port.");
        _sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE,
                                   DWControlPlaneProtocol::startLineOf(
                                       DWControlPlaneProtocol::CliCnFirewallStatus::S_METHOD) +
                                       "\r\nPort4:0\r\nFW4:true\r\n\r\n");
    } else {
        DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER,
                    "Offline, so not notifying CN about closing DWP port");
    }
    DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, "Closed DWP port");
}

void CLIDownloadManager::handleMegaPort() {
    const bool enabled = _config->test(CLIConfig::enablemega);
    if (enabled) {
        const bool online = _globalData->test(CLIGlobalData::connectedToCn);
        if (online || (m_megaPort && !_cidURLFileMap.empty())) {
            // The port object retries its own socket: no timer here.
            if (!m_megaPort) openMegaPort();
            return;
        }
    }
    if (m_megaPort) {
        DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, enabled
                                                       ? "Closing Zuri port due to being offline"
                                                       : "Closing Zuri port due to configuration");
        closeMegaPort();
    }
    _globalData->setBool(CLIGlobalData::megaFinished, true);
}

void CLIDownloadManager::openMegaPort() {
    DW_ASSERT(DWLogCh::CLI_DOWNLOAD_MANAGER, m_megaPort == NULL);
    const std::string ip = _globalData->getString(CLIGlobalData::ipAddress);
    if (!haveAddress(ip)) {
        DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER,
                    "Global IP address not set, so not opening Zuri port");
        return;
    }
    // A build without a Zuri transport creates none (the factory says so): stay closed.
    m_megaPort = _factory.createMegaPort();
    if (!m_megaPort) return;
    _stun->start(m_megaPort.get());
    DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, "Enabled Zuri on '" + ip + "'");
}

void CLIDownloadManager::closeMegaPort() {
    if (!m_megaPort) return;
    DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, "Closing Zuri port...");
    m_megaPort->updateEventSet(_eventSet.get(), true);
    m_megaPort.reset();
    _stun->stop();
    _globalData->remove(CLIGlobalData::megaAddress);
    DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, "Closed Zuri port");
}

void CLIDownloadManager::sendMegaAddressToCn() {
    if (!_globalData->test(CLIGlobalData::connectedToCn)) {
        _globalData->setBool(CLIGlobalData::megaFinished, true);
        return;
    }
    const std::string address = _stun->getAddress();
    if (address.empty()) {
        DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER, "Zuri address not set");
        _globalData->setBool(CLIGlobalData::megaFinished, true);
        return;
    }
    DWData report(
        DWControlPlaneProtocol::startLineOf(DWControlPlaneProtocol::CliCnSetAddress::S_METHOD));
    report.setHeader("Address", address);
    _sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE, report.serialize());
    _globalData->setBool(CLIGlobalData::megaFinished, true);
    if (_globalData->test(CLIGlobalData::upnpFinished)) _addFiles("SET_ADDRESS", "", 0, -1);
}

void CLIDownloadManager::closeMegaSocket(CLIMegaSocket* socket) {
    DW_ASSERT(DWLogCh::CLI_DOWNLOAD_MANAGER, socket);
    if (!m_megaPort) {
        DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER, "No megaport, can't close mega socket");
        return;
    }
    // A later connection of the same pass over the port's list may still be read.
    if (_inEventPhase) {
        _deferredMegaCloses.push_back(socket);
        return;
    }
    m_megaPort->closeSocket(socket);
}

void CLIDownloadManager::signalLocalhostManager() {
    const std::string host = _globalData->getString(CLIGlobalData::localhostManagerSignalHost);
    if (host.empty()) return;
    DW_LOG_TRACE(DWLogCh::CLI_DOWNLOAD_MANAGER,
                 "Sending a msg to " + host + " to wake up CLILocalhostManager thread.");
    // The local interface's own event ends its wait without a datagram to send and receive.
    if (_sharedData && _sharedData->queueWake(CLISharedData::S_LOCALHOST_MANAGER_QUEUE)) return;
    _signal.signal(host);
    _signal.checkPort(false);
}
