/*
 * Hands the requests of the connection pool and the TCP sources on to the download manager, with
 * no state beyond the reference to it. The manager's results come back unchanged, so a refusal is
 * for the caller to handle. Most calls pass their arguments as they are; closing a TCP socket may
 * send a last message first, the DWP switch reorders its arguments and the Vevedu stop converts
 * its token.
 */
#include "CLIDownloadManager_ConnectionServices.h"

#include "DWLog.h"
#include "DWNet.h"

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
    // Has to come before the close, which ends the connection. The result of the send is not
    // looked at, so the socket is closed whether or not the peer got the message.
    if (!farewell.empty())
        DWNetTcpSocketSend(socket, farewell.data(), static_cast<int>(farewell.size()));
    m_manager.closeTcpSocket("Closing pooled or source connection", socket);
}

void CLIDownloadManager::ConnectionServices::closeMegaSocket(CLIMegaSocket* socket) {
    m_manager.closeMegaSocket(socket);
}

bool CLIDownloadManager::ConnectionServices::validateSourceSwitch(
    const std::string& version, bool isDriftwing, const std::string& masterVersion) {
    return m_manager.validateSourceSwitch(version, isDriftwing, masterVersion);
}

bool CLIDownloadManager::ConnectionServices::switchDriftwingSource(const std::string& version,
                                                                   const std::string& masterVersion,
                                                                   CLIMegaSocket* socket) {
    return m_manager.switchDriftwingSource(version, masterVersion, socket);
}

bool CLIDownloadManager::ConnectionServices::switchDwpSource(const std::string& version,
                                                             const std::string& peerAddress,
                                                             const std::string& masterVersion,
                                                             DWNetTcpSocket* socket) {
    // The manager takes the master version before the peer address, the reverse of this interface.
    // All three are strings, so the compiler would not notice a swap.
    return m_manager.switchDwpSource(version, masterVersion, peerAddress, socket);
}

int32_t CLIDownloadManager::ConnectionServices::sendDriftwingSWITCH(CLIMegaSocket* socket,
                                                                    const std::string& version,
                                                                    int kind) {
    return m_manager.sendDriftwingSWITCH(socket, version, kind);
}

// -1 (none) goes out as 0xffffffff.
bool CLIDownloadManager::ConnectionServices::sendVeveduStopForVersion(const std::string& version,
                                                                      CLIMegaSocket* socket,
                                                                      int chunkToken) {
    return m_manager.sendVeveduStopForVersion(version, socket, static_cast<uint32_t>(chunkToken));
}
