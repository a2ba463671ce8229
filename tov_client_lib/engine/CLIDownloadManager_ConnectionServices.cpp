#include "CLIDownloadManager_ConnectionServices.h"

#include "DWLog.h"
#include "DWNet.h"

namespace {
const DWLog::Channel& CH = DWLogCh::CLI_DOWNLOAD_MANAGER;
}  // namespace

DWNetEventSetEntry* CLIDownloadManager::ConnectionServices::addTCPSocketEntry(
    DWNetTcpSocket* socket) {
    return m_manager.addTCPSocketEntry(socket);
}

void CLIDownloadManager::ConnectionServices::removeTCPSocketEntry(DWNetEventSetEntry* entry) {
    m_manager.removeTCPSocketEntry(entry);
}

void CLIDownloadManager::ConnectionServices::closeTcpSocket(DWNetTcpSocket* socket,
                                                            const std::string& farewell) {
    if (!socket) return;
    if (!farewell.empty())
        DWNetTcpSocketSend(socket, farewell.data(), static_cast<int>(farewell.size()));
    m_manager.closeTcpSocket("Closing pooled or source connection", socket);
}

void CLIDownloadManager::ConnectionServices::closeMegaSocket(CLIMegaSocket* socket) {
    m_manager.closeMegaSocket(socket);
}

bool CLIDownloadManager::ConnectionServices::validateSourceSwitch(const std::string& version, bool,
                                                                  const std::string&) {
    DW_LOG_INFO(CH, "No peer sources in this build, refusing the switch to '" + version + "'");
    return false;
}

bool CLIDownloadManager::ConnectionServices::switchDriftwingSource(const std::string& version,
                                                                   const std::string&,
                                                                   CLIMegaSocket*) {
    return validateSourceSwitch(version, true, "");
}

bool CLIDownloadManager::ConnectionServices::switchDwpSource(const std::string& version,
                                                             const std::string&, const std::string&,
                                                             DWNetTcpSocket*) {
    return validateSourceSwitch(version, false, "");
}

void CLIDownloadManager::ConnectionServices::sendDriftwingSWITCH(CLIMegaSocket*,
                                                                 const std::string& version,
                                                                 int kind) {
    DW_LOG_INFO(CH, "No Driftwing transport in this build, dropping SWITCH " +
                        std::to_string(kind) + " for '" + version + "'");
}

void CLIDownloadManager::ConnectionServices::sendVeveduStopForVersion(const std::string& version,
                                                                      CLIMegaSocket*, int) {
    DW_LOG_INFO(CH, "No Vevedu transport in this build, dropping STOP for '" + version + "'");
}
