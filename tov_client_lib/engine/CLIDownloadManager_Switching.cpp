// A live peer connection going on for another version of the same stream, and the two Zuri
// packets the manager writes for its sources and pooled connections:
//
//   SWITCH (Driftwing)                      STOP (Vevedu)
//   byte 0     255                          byte 0     1
//   bytes 1-4  0x99 each                    byte 1     n, the version's length
//   byte 5     type: 0 request, 1 accept,   bytes 2-5  chunk token, most significant first
//              2 rejection                  bytes 6-   the version (n bytes)
//   byte 6     n, 1 to 255
//   bytes 7-   the version (n bytes)
#include <string>
#include <utility>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "CLIMegaSocket.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIZuriPayloads.h"
#include "DW.h"
#include "DWLog.h"
#include "DWNet.h"

namespace {

using FA = DWFileAttributes;
using Record = boost::shared_ptr<CLIFileAttributes>;
const DWLog::Channel& CH = DWLogCh::CLI_DOWNLOAD_MANAGER;
const DWLog::Channel& DRIFTWING_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_DRIFTWING_SOURCE;
constexpr size_t S_MAX_VERSION_BYTES = 255;

}  // namespace

bool CLIDownloadManager::validateSourceSwitch(const std::string& version, bool isDriftwing,
                                              const std::string& masterVersion) {
    const std::string label = std::string(isDriftwing ? "Driftwing" : "DWP") + " source switch ";
    if (version.empty() || masterVersion.empty()) {
        DW_LOG_INFO(CH, label + "rejected due to invalid hashes '" + version + "', '" +
                            masterVersion + "'");
        return false;
    }
    if (_config->test(isDriftwing ? CLIConfig::DisableDriftwingSourceSwitch
                                  : CLIConfig::DisableDwpSourceSwitch)) {
        DW_LOG_INFO(CH, label + "is disabled.");
        return false;
    }
    const Record file = _lookupFileByVersion(version);
    if (!file) {
        DW_LOG_INFO(CH, label + "rejected because no file found for version '" + version + "'.");
        return false;
    }
    if (file->test(FA::S_SIMPLE_DOWNLOAD_MECHANISM)) {
        DW_LOG_INFO(CH, label + "rejected because file '" + version +
                            "' is using simple download mechanism");
        return false;
    }
    const std::string ours = file->getString(FA::S_INTEGRITY_MASTER_VERSION);
    if (ours != masterVersion) {
        DW_LOG_WARN(CH, label +
                            "rejected because master version hashes do NOT match for file "
                            "version '" +
                            version + "', master versions '" + ours + "', '" + masterVersion + "'");
        return false;
    }
    // The peer asks for this version over a connection it already has: it gets what a share
    // request would get, no more.
    if (_sharesAtLimit(isDriftwing)) {
        DW_LOG_INFO(CH, label + "rejected: no more uploads now.");
        return false;
    }
    const std::string refusal = _uploadRefusal(file, "file id '" + version + "'");
    if (!refusal.empty()) {
        DW_LOG_INFO(CH, label + "rejected for version '" + version + "': " + refusal);
        return false;
    }
    return true;
}

bool CLIDownloadManager::switchDriftwingSource(const std::string& version,
                                               const std::string& masterVersion,
                                               CLIMegaSocket* socket) {
    if (!validateSourceSwitch(version, true, masterVersion)) return false;
    DW_ASSERT(CH, socket);
    if (socket->getState() >= CLIMegaSocket::CLOSING) {
        DW_LOG_INFO(CH, "Not switching Driftwing source due to a broken Zuri connection.");
        return false;
    }
    const Record file = _lookupFileByVersion(version);
    if (!file) {
        DW_LOG_WARN(CH, "DriftwingSource switch failed because no file found for version '" +
                            version + "'.");
        return false;
    }
    File* download = _openFile(file);
    if (!download) {
        DW_LOG_WARN(CH,
                    "DriftwingSource switch failed because file couldn't be opened for version '" +
                        version + "'.");
        return false;
    }
    return download->switchDriftwingSource(socket);
}

bool CLIDownloadManager::switchDwpSource(const std::string& version,
                                         const std::string& masterVersion,
                                         const std::string& peerText, DWNetTcpSocket* socket) {
    if (!validateSourceSwitch(version, false, masterVersion)) return false;
    DW_ASSERT(CH, socket);
    if (!DWNetTcpSocketIsAlive(socket)) {
        DW_LOG_INFO(CH, "Not switching DWP source due to a broken TCP connection.");
        return false;
    }
    const Record file = _lookupFileByVersion(version);
    if (!file) {
        DW_LOG_WARN(
            CH, "DWP source switch failed because no file found for version '" + version + "'.");
        return false;
    }
    File* download = _openFile(file);
    if (!download) {
        DW_LOG_WARN(CH, "DWP source switch failed because file couldn't be opened for version '" +
                            version + "'.");
        return false;
    }
    return download->switchDwpSource(socket, peerText);
}

int32_t CLIDownloadManager::sendDriftwingSWITCH(CLIMegaSocket* socket, const std::string& version,
                                                int type) {
    DW_ASSERT(CH, socket);
    const std::string remote = socket->getRemoteAddress();
    if (socket->getState() != CLIMegaSocket::ESTAB) {
        DW_LOG_TRACE(DRIFTWING_CH,
                     "Not sending a SWITCH to '" + remote + "' for '" + version + "'");
        return -1;
    }
    if (version.empty()) {
        DW_LOG_WARN(CH, "Can't send a SWITCH packet to '" + remote + "' with no version.");
        return -1;
    }
    if (version.size() > S_MAX_VERSION_BYTES) {
        DW_LOG_WARN(CH, "Version hash too long '" + version + "' to send to '" + remote + "'");
        return -1;
    }
    const std::string packet = CLIDriftwing::makeSwitch(version, static_cast<uint8_t>(type));
    const int32_t sequence = socket->queuedSend(packet.data(), static_cast<int>(packet.size()));
    if (sequence < -1)
        DW_LOG_WARN(CH, "CLIMegaSocket - Send returned negative sequence number other than -1. (" +
                            std::to_string(sequence) + ")");
    else if (sequence >= 0)
        DW_LOG_TRACE(DRIFTWING_CH, "Sent SWITCH (type " + std::to_string(type) + ") seqNum #" +
                                       std::to_string(sequence) + " to '" + remote +
                                       "', version '" + version + "'");
    return sequence;
}

bool CLIDownloadManager::sendVeveduStopForVersion(const std::string& version, CLIMegaSocket* socket,
                                                  uint32_t chunkToken) {
    DW_ASSERT(CH, socket);
    // The length is one byte: a longer version would be cut and misread by the peer.
    if (version.size() > S_MAX_VERSION_BYTES) {
        DW_LOG_WARN(CH, "Version hash too long '" + version + "' to send a stop to '" +
                            socket->getRemoteAddress() + "'");
        return false;
    }
    const std::string packet = CLIVevedu::makeControl(CLIVevedu::STOP, chunkToken, version);
    const int32_t sequence = socket->queuedSend(packet.data(), static_cast<int>(packet.size()));
    DW_LOG_TRACE(
        CH, "Sending stop; version " + version + "; chunk token " + std::to_string(chunkToken));
    return sequence >= 0;
}

std::pair<std::string, DWNetTcpSocket*> CLIDownloadManager::lookupPooledDwpConnection(
    const std::string& masterVersion, int32_t& speed) {
    if (!_connectionPool) return {"", nullptr};
    return _connectionPool->lookupDwp(masterVersion, speed);
}
