// Inbound peer connections: taking them from the DWP port, and deciding what a peer's share
// request or help connection gets. The DWP port is open to anyone, so every header is outside
// input, and a share request passes the same rules that decide which files are announced.
#include <algorithm>
#include <memory>
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_FileSeam.h"
#include "CLIDownloadManager_Unauthenticated.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIObjectFactory.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIProtocol.h"
#include "DW.h"
#include "DWData.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWStrUtils.h"
#include "DWTime.h"

namespace {

using FA = DWFileAttributes;
using Record = boost::shared_ptr<CLIFileAttributes>;
using SV = CLIProtocol::DwpSource::AuthStatus::StatusValue;
const DWLog::Channel& CH = DWLogCh::CLI_DOWNLOAD_MANAGER;
// Waiting places beyond four per upload share.
constexpr int64_t S_RESERVED_WAITING_PEERS = 16;
constexpr int64_t S_EVICTION_LOG_USEC = 10000000;

// The file key and the peer text of a validated request.
std::string fileKeyOf(const DWData& request) {
    return FA::makeFileKey(static_cast<int32_t>(request.getInt64("CustomerId")),
                           request.getHeader("Url"));
}

std::string peerTextOf(const DWData& request, DWNetTcpSocket* socket) {
    return request.getHeader("User") + "(TCP4:" + DWNetTcpSocketGetRemoteHost(socket) + ")";
}

// The user's pause, read without the setting's own log line: sources ask for every request.
bool uploadsPaused(CLIGlobalData& global) {
    const int64_t until = global.calc64(CLIGlobalData::userSettingUploadsPausedUntilTime);
    return until < 0 || (until > 0 && DWTime::getEpochTimeUsec() / 1000000 <= until);
}

// How a CONNECT for the record would have named it.
std::string describe(const Record& file) {
    return file->test(FA::S_NEW_DOWNLOAD_MECHANISM)
               ? "file id '" + file->getString(FA::S_INTEGRITY_VERSION) + "'"
               : "hash '" + file->getString(FA::S_HASH) + "'";
}

// A helper the node asked on our search connects within seconds; the search timer asks again
// long before this runs out while the download goes on.
constexpr int64_t S_HELP_ANSWER_WAIT_USEC = 30'000'000;

}  // namespace

// ---- the DWP port -------------------------------------------------------------------------

namespace {
// A few dozen of each line per 10 s: enough to follow a handful of real peers connecting.
constexpr uint32_t S_STRANGER_LINES = 32;
}  // namespace

CLIDownloadManager::StrangerLogs::StrangerLogs(const DWClock& clock)
    : accepted(clock, DWLogLimiter::S_DEFAULT_INTERVAL_USEC, S_STRANGER_LINES),
      died(clock, DWLogLimiter::S_DEFAULT_INTERVAL_USEC, S_STRANGER_LINES),
      timedOut(clock, DWLogLimiter::S_DEFAULT_INTERVAL_USEC, S_STRANGER_LINES),
      oversized(clock, DWLogLimiter::S_DEFAULT_INTERVAL_USEC, S_STRANGER_LINES),
      ping(clock, DWLogLimiter::S_DEFAULT_INTERVAL_USEC, S_STRANGER_LINES),
      connect(clock, DWLogLimiter::S_DEFAULT_INTERVAL_USEC, S_STRANGER_LINES),
      connectRefused(clock, DWLogLimiter::S_DEFAULT_INTERVAL_USEC, S_STRANGER_LINES),
      help(clock, DWLogLimiter::S_DEFAULT_INTERVAL_USEC, S_STRANGER_LINES),
      helpRefused(clock, DWLogLimiter::S_DEFAULT_INTERVAL_USEC, S_STRANGER_LINES),
      otherRefused(clock, DWLogLimiter::S_DEFAULT_INTERVAL_USEC, S_STRANGER_LINES) {}

// One connection per call: the loop calls on every readable event and once more on the pass
// after it.
void CLIDownloadManager::_accept() {
    if (!_dwpPort) return;
    if (!DWNetTcpPortIsAlive(_dwpPort.get())) {
        DW_LOG_WARN(CH, "Share port died prematurely, cleaning up.");
        if (_dwpPortEntry) DWNetEventSetRemoveEntry(_eventSet.get(), _dwpPortEntry);
        _dwpPortEntry = nullptr;
        _dwpPort.reset();
        return;
    }
    DWNetTcpSocket* socket = DWNetTcpPortAccept(_dwpPort.get());
    if (!socket) return;
    const std::string remote = DWNetTcpSocketGetRemoteHost(socket);
    DW_LOG_LIMITED(_strangerLogs.accepted, CH, DWLog::INFO,
                   "Accepted incoming connection from '" + remote + "'");
    // Each waiting connection holds a socket and up to 64 KiB for 5 s: strangers get a few
    // times the uploads we would grant, and a share beyond that (also with no uploads at all)
    // for answers to our help requests and the node's probe. Every real peer sends its head at
    // once, so when all are taken the one that has waited longest goes, not the newcomer: slow
    // connections cannot lock the port.
    const int64_t most = 4 * std::max<int64_t>(0, _config->calc64(CLIConfig::maxdwpshares)) +
                         S_RESERVED_WAITING_PEERS;
    // Their destructors tell them why and queue their sockets for closing.
    while (static_cast<int64_t>(_unauthenticatedList.size()) >= most) {
        _unauthenticatedList.pop_front();
        ++_evictionsUnlogged;
    }
    const int64_t now = getFactory().now();
    if (_evictionsUnlogged > 0 &&
        (_evictionLogTime == 0 || now - _evictionLogTime >= S_EVICTION_LOG_USEC)) {
        DW_LOG_WARN(CH, "Closed " + std::to_string(_evictionsUnlogged) +
                            " unauthenticated peer connection(s) that waited longest, to make "
                            "room for '" +
                            remote + "' (" + std::to_string(most) + " may wait at once).");
        _evictionLogTime = now;
        _evictionsUnlogged = 0;
    }
    DWNetTcpSocketDisableNagle(socket);
    auto peer = std::make_unique<UnauthenticatedPeer>(_sharedData, _globalData, this, socket);
    if (peer->update(true, true)) {
        DW_LOG_INFO(CH, "Unauthenticated peer requested destruction on first update, deleting.");
        return;
    }
    _unauthenticatedList.push_back(std::move(peer));
}

// ---- the requests -------------------------------------------------------------------------

bool CLIDownloadManager::validatePeerRequest(const DWData& request, bool& byFileId,
                                             std::string& reason) {
    // The identity names the peer's source everywhere after this; onShare relies on it.
    if (!DWIsLowerHex32(request.getHeader("User"))) {
        reason = SV::MISSING_USER.toString();
        return false;
    }
    if (!request.hasHeader("CustomerId")) {
        reason = SV::MISSING_CUSTOMER_ID.toString();
        return false;
    }
    if (!request.hasHeader("Url")) {
        reason = SV::MISSING_URL.toString();
        return false;
    }
    const bool hash = request.hasHeader("Hash");
    const bool fileId = request.hasHeader("FileId");
    byFileId = !hash;
    if (!hash && !fileId) {
        reason = SV::MISSING_HASH_OR_FILE_ID.toString();
        return false;
    }
    if (hash && fileId) {
        reason = SV::BOTH_HASH_AND_FILE_ID.toString();
        return false;
    }
    return true;
}

bool CLIDownloadManager::_sharesAtLimit(bool driftwing) {
    const int64_t current = _globalData->calc64(driftwing ? CLIGlobalData::currentDriftwingSources
                                                          : CLIGlobalData::currentDwpSources);
    const int64_t most =
        _config->calc64(driftwing ? CLIConfig::MaxDriftwingShares : CLIConfig::maxdwpshares);
    if (current < most) return false;
    DW_LOG_WARN(CH, std::string("Already have max number of ") + (driftwing ? "Driftwing" : "DWP") +
                        " sources: " + std::to_string(current) + " max: " + std::to_string(most));
    return true;
}

// A new connection has the ratio worked out afresh, as the ratio set may have changed.
std::string CLIDownloadManager::_uploadRefusal(const Record& file, const std::string& description) {
    _checkPeerRatioExceeded(file);
    return _recordRefusal(file, description);
}

// The ratio goes first: it is what a busy peer hits, and it is answered without a warning.
std::string CLIDownloadManager::_recordRefusal(const Record& file, const std::string& description) {
    if (file->test(FA::S_PEER_RATIO_EXCEEDED)) return SV::RATIO_EXCEEDED.toString();
    if (file->test(FA::S_DONTSHARE)) return SV::DONT_SHARE.toString();
    if (!_globalData->test(CLIGlobalData::eulaAccepted) || uploadsPaused(*_globalData))
        return SV::UPLOADS_PAUSED.toString();
    // What the node was never told of (origin-only, edge-only, nothing downloaded, simple mode)
    // is not ours to give, whoever asks.
    if (!isFileShareable(file, _globalData)) return SV::NO_SUCH_FILE.toString() + description;
    return "";
}

// Sources ask on every request: the ratio is the flag the sent bytes keep, and a share limit
// is passed only when one more source would exceed it (the asking one is counted already).
std::string CLIDownloadManager::uploadRefusal(const Record& file, bool joining, bool driftwing) {
    if (!file) return SV::NO_SUCH_FILE.toString();
    if (joining) {
        const int64_t current = _globalData->calc64(
            driftwing ? CLIGlobalData::currentDriftwingSources : CLIGlobalData::currentDwpSources);
        const int64_t most =
            _config->calc64(driftwing ? CLIConfig::MaxDriftwingShares : CLIConfig::maxdwpshares);
        if (current > most) return SV::MAX_ACTIVE_SHARES.toString();
    }
    return _recordRefusal(file, describe(file));
}

bool CLIDownloadManager::acceptCONNECT(DWNetTcpSocket* socket, const DWData& request,
                                       std::string& reason) {
    DW_ASSERT(CH, socket);
    DW_ASSERT(CH, !request.isEmpty());
    bool byFileId = false;
    if (!validatePeerRequest(request, byFileId, reason)) return false;
    if (_sharesAtLimit(false)) {
        reason = SV::MAX_ACTIVE_SHARES.toString();
        return false;
    }
    const int64_t current = _globalData->calc64(CLIGlobalData::currentDwpSources);
    const int64_t most = _config->calc64(CLIConfig::maxdwpshares);
    const int32_t cid = static_cast<int32_t>(request.getInt64("CustomerId"));
    const std::string user = request.getHeader("User");
    const std::string key = fileKeyOf(request);
    const std::string peerText = peerTextOf(request, socket);
    const bool wrapped = DWEndsWithI(request.getHeader("FileSize"), "WD");
    DW_LOG_INFO(CH, "Received share request #" + std::to_string(current + 1) + " of " +
                        std::to_string(most) + " from '" + peerText + "' for '" + key + "' from '" +
                        user + "' (wrapped=" + DWBoolToYesNo(wrapped) + ")");

    Record file;
    std::string description;
    if (byFileId) {
        const std::string id = request.getHeader("FileId");
        file = _lookupFileByVersion(id);
        description = "file id '" + id + "'";
    } else {
        const std::string hash = request.getHeader("Hash");
        file = _lookupFileByHash(hash, cid);
        description = "hash '" + hash + "'";
    }
    if (!file) {
        reason = SV::NO_SUCH_FILE.toString() + description;
        return false;
    }
    if (!byFileId && file->calc64(FA::S_CID) != cid) {
        reason = SV::EXPECTED_CID.toString() + std::to_string(cid) + " and got " +
                 std::to_string(file->calc64(FA::S_CID));
        return false;
    }
    reason = _uploadRefusal(file, description);
    if (!reason.empty()) return false;
    File* download = _openFile(file);
    if (!download) {
        reason = SV::COULD_NOT_OPEN_FILE.toString();
        return false;
    }
    DW_LOG_INFO(CH, "Found file '" + file->getKey() + " ' with " + description +
                        " to satisfy request for '" + key + "' from '" + user + "'");
    download->onShare(socket, user);
    return true;
}

bool CLIDownloadManager::acceptHELPCONNECT(const DWData& request, std::string& reason,
                                           DWNetTcpSocket* socket) {
    DW_ASSERT(CH, socket);
    DW_ASSERT(CH, !request.isEmpty());
    bool byFileId = false;
    if (!validatePeerRequest(request, byFileId, reason)) return false;
    const std::string peerText = peerTextOf(request, socket);
    const std::string key = fileKeyOf(request);
    // Anyone may name an open download: only an answer to our own search is taken.
    if (!_takeAwaitedHelpAnswer(key)) {
        reason = SV::NO_HELPCONNECT.toString();
        return false;
    }
    const auto entry = _cidURLFileMap.find(key);
    File* download =
        entry == _cidURLFileMap.end() ? nullptr : dynamic_cast<File*>(entry->second.get());
    const Record file = _fileCollection ? _fileCollection->getFile(key) : Record();

    if (download) {
        if (!file) {
            reason = SV::NO_FILE_ATTRIBUTES.toString() + key;
            return false;
        }
        if (byFileId) {
            const std::string ours = file->getString(FA::S_INTEGRITY_VERSION);
            const std::string theirs = request.getHeader("FileId");
            if (!DWEqualsI(ours, theirs)) {
                reason = SV::FILE_ID_MISMATCH.toString() + "expecting '" + ours + "', supplied '" +
                         theirs + "'";
                return false;
            }
        } else {
            const std::string ours = file->getString(FA::S_HASH);
            const std::string theirs = request.getHeader("Hash");
            if (!DWEqualsI(ours, theirs)) {
                reason = SV::HASH_MISMATCH.toString() + "expecting '" + ours + "', supplied '" +
                         theirs + "'";
                return false;
            }
        }
        DW_LOG_INFO(
            CH, "Received HELPCONNECT from '" + peerText + "', adding to file for '" + key + "'");
        // A file that did not take the socket leaves it to be answered and closed.
        if (download->onHELPCONNECT(peerText, socket, false)) return true;
        reason = SV::NO_HELPCONNECT.toString();
        return false;
    }

    // A late answer: the download it was for has closed.
    const std::string masterVersion =
        file ? file->getString(FA::S_INTEGRITY_MASTER_VERSION) : std::string();
    reason = SV::NO_HELPCONNECT.toString();
    if (_config->test(CLIConfig::DisableLateHelpConnect) || masterVersion.empty()) return false;
    const Record replacement = _lookupDownloadingFileByMasterVersion(masterVersion);
    if (replacement) {
        DW_LOG_INFO(CH, "Received HELPCONNECT from '" + peerText +
                            "', found replacement file for master version '" + masterVersion +
                            "'.");
        File* other = _openDownloadOf(replacement);
        if (!other) {
            DW_LOG_WARN(CH, "Strange - File not found.");
            return false;
        }
        return other->onHELPCONNECT(peerText, socket, true);
    }
    if (!_connectionPool || !_connectionPool->saveDwp(peerText, masterVersion, socket))
        return false;
    DW_LOG_INFO(CH, "Pooled late coming helpconnect DWP connection for master version '" +
                        masterVersion + "'");
    return true;
}

void CLIDownloadManager::_awaitHelpAnswers(const std::string& fileKey, int32_t wanted) {
    const int64_t now = _factory.now();
    for (auto it = _awaitedHelp.begin(); it != _awaitedHelp.end();)
        it = now - it->second.since > S_HELP_ANSWER_WAIT_USEC ? _awaitedHelp.erase(it) : ++it;
    if (wanted > 0) _awaitedHelp[fileKey] = AwaitedHelp{now, wanted};
}

bool CLIDownloadManager::_takeAwaitedHelpAnswer(const std::string& fileKey) {
    const auto found = _awaitedHelp.find(fileKey);
    if (found == _awaitedHelp.end()) return false;
    AwaitedHelp& awaited = found->second;
    if (_factory.now() - awaited.since > S_HELP_ANSWER_WAIT_USEC || awaited.left <= 0) {
        _awaitedHelp.erase(found);
        return false;
    }
    --awaited.left;
    return true;
}
