// What the file does with what its sources and its checks report: the outcome of an HTTP
// source's pass, the verification of hash blocks after data arrived, the wait for a missing
// .dwmd file at completion, and the limits on hash failures and content hash failures at which
// a download goes to the origin only or is paused. Also the content-change check sent to the
// control node and the manager's NOTFOUND.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadErrors.h"
#include "CLIDownloadManager_ConnectionServices.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadManager_UdpSources.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFecBlame.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIHashBlockBlame.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityStandIns.h"
#include "CLIScheduler.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWLog.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;
using R = CLIDownloadManager::HttpUpdateResult;
using RetryResult = CLIIntegrityFileDownloader::RetryResult;

// What a peer is known by for a file: the guid and the IP address of a DWP peer text (whatever
// port it came from), or a Driftwing address as it is.
std::vector<std::string> peerKeys(const std::string& peerText) {
    const size_t open = peerText.find("(TCP4:");
    const size_t close = peerText.find(')', open);
    if (open == std::string::npos || close == std::string::npos) return {peerText};
    const std::string address = peerText.substr(open + 6, close - open - 6);
    std::vector<std::string> keys;
    if (open > 0) keys.push_back("guid:" + peerText.substr(0, open));
    const std::string host = address.substr(0, address.rfind(':'));
    if (!host.empty()) keys.push_back("ip:" + host);
    return keys;
}

}  // namespace

bool CLIDownloadManager::File::handleHttpUpdateResult(Source* source,
                                                      const HttpUpdateResult& result) {
    if (&result == &R::OK) return true;
    if (&result == &R::CONTENT_CHANGED) {
        sendCheckModified(false);
    } else if (&result == &R::HTTP_FORBIDDEN) {
        CLIErrorForbidden::setAttributes(*m_fileAttr, CLIErrorForbidden::SubError::S_ACCESS_DENIED);
        _pendingForbidden = true;
    } else if (&result == &R::HTTP_NOT_FOUND) {
        DWData message("NOTFOUND");
        message.setHeader("CIDURL", DWFileAttributes::makeFileKey(_cid, _url));
        if (_sharedData)
            _sharedData->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE,
                                       message.serialize());
    } else if (&result != &R::NOT_NEEDED && m_fileAttr->test(FA::S_NO_RETRY)) {
        _postDownloadAbort();
    } else if (!_simpleDownloadMode && source && source->isIntegritySource() &&
               (&result == &R::REDIRECT_ERROR || &result == &R::INVALID_RESPONSE ||
                &result == &R::NO_SCHEDULER_SOURCE)) {
        DW_LOG_WARN(S_CH,
                    "Transitioning to simple download mode because integrity source returned '" +
                        result.toString() + "' on update for '" + _url + "'");
        requestSimpleDownloadMode(SimpleDownloadReason::BAD_INTEGRITY_SOURCE_RESPONSE);
    }
    return false;
}

void CLIDownloadManager::File::sendCheckModified(bool force) {
    ++_contentChangedCount;
    if (!force && _contentChangedCount != 1) return;
    const std::string text =
        DWControlPlaneProtocol::startLineOf(DWControlPlaneProtocol::CliCnCheckModified::S_METHOD) +
        "\r\nCID:" + std::to_string(_cid) + "\r\nURL:" + _url + "\r\n\r\n";
    if (_sharedData) _sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE, text);
    m_fileAttr->setString(FA::S_INVALID_LAST_MODIFIED, m_fileAttr->getString(FA::S_LAST_MODIFIED));
}

bool CLIDownloadManager::File::_attemptVerifyAllHashblocks() {
    if (_simpleDownloadMode) return true;
    if (!_contigutronScheduler) {
        DW_LOG_INFO(S_CH, "No scheduler for '" + _url + "', returning.");
        return false;
    }
    // Without a checker nothing can be proved or refuted.
    if (!m_integrityChecker) return true;
    if (!m_fileHandlePtr || !m_fileHandlePtr->isOpenForDownload()) return false;
    CLIFileAttributes& r = *m_fileAttr;
    int32_t failedBlocks = 0;
    int64_t failedBytes = 0;
    int64_t verifiedBytes = 0;
    int64_t hashlessBytes = 0;
    std::vector<uint32_t> failed;
    const bool allVerified =
        m_integrityChecker->verify(*m_fileHandlePtr, failedBlocks, failedBytes, verifiedBytes,
                                   hashlessBytes, r.test(FA::S_STREAMED), &failed);
    // A hash block with a peer's bytes in it is the peer's failure: the origin's connections
    // stay, and the failure does not count towards the pause.
    int32_t charged = 0;
    std::vector<std::string> newlyCharged;
    for (const uint32_t hashBlock : failed) {
        _failedHashBlocks.insert(hashBlock);
        if (_chargeHashBlockFailure(hashBlock, newlyCharged)) ++charged;
    }
    // Once per peer and file: it is not asked again.
    for (const std::string& peer : newlyCharged)
        DW_LOG_WARN(S_CH, "Closing peer '" + peer + "' of '" + _url +
                              "': " + std::to_string(_chargedPeers[peer]) +
                              " failed hash block(s) held its bytes; its guid and address are "
                              "refused for the rest of the download.");
    if (!failed.empty()) _capServableProgress();
    if (_fecBlame) {
        const CLIIntegrityChecker& checker = *m_integrityChecker;
        _fecBlame->settle([&checker](uint32_t h) { return checker.isVerified(h); });
    }
    if (failedBlocks > charged) _removeAllHttpConnections();
    _dlstatHashedContentBytesReceived += verifiedBytes;
    _dlstatNumHashFailures += failedBlocks;
    _peerChargedHashFailures += charged;

    r.increment(FA::S_FAILED_BYTES, failedBytes);
    r.increment(FA::S_UNIQUERECV, -failedBytes);
    const int64_t size = r.calc64(FA::S_SIZE);
    const int64_t unique = r.calc64(FA::S_UNIQUERECV);
    if (unique > size || unique < 0)
        DW_LOG_WARN(S_CH, "unique_recv out of range: " + std::to_string(unique));
    r.setInt64(FA::S_VERIFIED_BYTES,
               std::min(size, r.calc64(FA::S_VERIFIED_BYTES) + verifiedBytes));
    r.setInt64(FA::S_HASHLESS_BYTES,
               std::min(size, r.calc64(FA::S_HASHLESS_BYTES) + hashlessBytes));

    if (verifiedBytes > 0) {
        _advanceServableProgress(true);
        std::vector<std::string> vectors;
        if (!_driftwingSourceList.empty() && createHASVectors(vectors))
            for (Source* source : _driftwingSourceList)
                static_cast<DriftwingSource*>(source)->sendHASVectors(vectors);
    }
    // Hash blocks still being proved are not failures: the rescan waits for their proofs.
    if (!allVerified && !m_integrityChecker->isProving() &&
        _contigutronScheduler->getProgress() >= size &&
        (r.test(FA::S_NEW_DOWNLOAD_MECHANISM) || m_integrityChecker->hasHashes())) {
        DW_LOG_INFO(S_CH, "At least one hash block is not verified in file '" + _url +
                              "', going over the file again.");
        const int64_t block = m_integrityChecker->getFirstUndownloadedBlock();
        DW_LOG_INFO(S_CH, "Resetting scheduler offset to block #" + std::to_string(block));
        // The block map of the rescan is the checker's: no stored map is handed over.
        _contigutronScheduler->reset(static_cast<int32_t>(std::clamp<int64_t>(block, 0, INT32_MAX)),
                                     std::string());
    }
    return allVerified;
}

bool CLIDownloadManager::File::_chargeHashBlockFailure(uint32_t hashBlock,
                                                       std::vector<std::string>& newlyCharged) {
    std::vector<std::string> writers;
    if (_blame) {
        CLIFileHandle* handle = m_fileHandlePtr.get();
        writers =
            _blame->failed(hashBlock, [handle](int64_t offset, int64_t length, std::string& bytes) {
                bytes.resize(static_cast<size_t>(length));
                return handle && handle->read(CLIFileHandle::DOWNLOAD_SIDE, offset, bytes.data(),
                                              static_cast<int32_t>(length)) == length;
            });
    }
    // Rebuilt from seeders' symbols: their failure, even while none of them is charged yet.
    bool seeded = false;
    if (_fecBlame && _fecBlame->fedInto(hashBlock)) {
        seeded = true;
        std::vector<std::string> seeders = _fecBlame->failed(hashBlock);
        if (seeders.empty())
            DW_LOG_INFO(S_CH, "Hash block #" + std::to_string(hashBlock) + " of '" + _url +
                                  "' was rebuilt from the symbols of several seeders; each is "
                                  "trusted less.");
        for (std::string& seeder : seeders)
            if (std::find(writers.begin(), writers.end(), seeder) == writers.end())
                writers.push_back(std::move(seeder));
    }
    for (const std::string& writer : writers) {
        const bool first = _chargedPeers[writer]++ == 0;
        if (!first) continue;
        for (const std::string& key : peerKeys(writer)) _refusedPeers.insert(key);
        _sourcesToClose.insert(writer);
        newlyCharged.push_back(writer);
    }
    return !writers.empty() || seeded;
}

bool CLIDownloadManager::File::isRefusedPeer(const std::string& peerText) const {
    if (_refusedPeers.empty()) return false;
    if (_chargedPeers.count(peerText)) return true;
    for (const std::string& key : peerKeys(peerText))
        if (_refusedPeers.count(key)) return true;
    return false;
}

void CLIDownloadManager::File::_closeChargedSources() {
    if (_sourcesToClose.empty()) return;
    for (auto it = _allSourcesList.begin(); it != _allSourcesList.end();) {
        Source* source = *it++;  // the source may go now
        if (source->isPeer() && _sourcesToClose.count(source->getName()))
            closeSource(source, false);
    }
    _sourcesToClose.clear();
}

bool CLIDownloadManager::File::_reverifyAllHashblocks(int64_t& badBlocks, int64_t& totalBlocks,
                                                      std::string& badBlockList) {
    badBlocks = 0;
    totalBlocks = 0;
    badBlockList.clear();
    if (!m_integrityChecker || !m_fileHandlePtr) return false;
    uint32_t count = 0;
    int32_t failed = 0;
    int64_t failedBytes = 0;
    const bool ok =
        m_integrityChecker->verifyAll(count, *m_fileHandlePtr, failed, failedBytes, badBlockList);
    badBlocks = failed;
    totalBlocks = count;
    m_fileAttr->increment(FA::S_UNIQUERECV, -failedBytes);
    if (!ok) {
        DW_LOG_WARN(S_CH,
                    "WARNING: One or more hash blocks failed re-verification for '" + _url + "'");
        _removeAllHttpConnections();
        if (_contigutronScheduler) {
            const int64_t block = m_integrityChecker->getFirstUndownloadedBlock();
            DW_LOG_INFO(S_CH, "Resetting scheduler offset to block: " + std::to_string(block));
            _contigutronScheduler->reset(
                static_cast<int32_t>(std::clamp<int64_t>(block, 0, INT32_MAX)), std::string());
        }
    }
    return ok;
}

bool CLIDownloadManager::File::_handleCompleteNoDwmd() {
    DW_ASSERT(S_CH, m_integrityFileDownloader != NULL);
    CLIFileAttributes& r = *m_fileAttr;
    r.setBool(FA::S_COMPLETE_WAITING_FOR_DWMD, true);
    const RetryResult& outcome = m_integrityFileDownloader->retry();
    if (&outcome != &RetryResult::S_RETRY_LIMIT_REACHED) {
        if (&outcome == &RetryResult::S_NO_HASH) _searchAgain(0, true);
        return false;
    }
    DW_LOG_WARN(S_CH, "Completed file download, but failing retrieval of integrity file for '" +
                          _url + "' after " +
                          std::to_string(m_integrityFileDownloader->getRetryCount()) +
                          " retries, pausing");
    CLIErrorContentVerificationError::setAttributes(
        r, CLIErrorContentVerificationError::SubError::S_UNABLE_TO_DETERMINE_CORRECTNESS);
    _finishDownload(PauseReason::NODWMD, DWFileState::S_PAUSED);
    return true;
}

void CLIDownloadManager::File::_setPrevNumHashFailures() {
    if (!m_integrityChecker || !m_fileAttr) return;
    CLIFileAttributes& r = *m_fileAttr;
    // A complete file holds no bad block (the table of a restream given its complete state back
    // has read none of it).
    const DWFileState& state = r.getFileState();
    const bool complete = &state == &DWFileState::S_COMPLETE || &state == &DWFileState::S_MOVING;
    const int32_t n = complete ? 0 : m_integrityChecker->getNumBadBlocks(r.calc64(FA::S_PROGRESS));
    r.setInt64(FA::S_PREV_NUM_HASH_FAILURES, n);
    if (n > 0)
        DW_LOG_WARN(S_CH, "Total " + std::to_string(n) +
                              " bad blocks are saved on disk upon closing the file '" + _url +
                              "',   _dlstatNumHashFailures = " +
                              std::to_string(_dlstatNumHashFailures) + ".");
}

bool CLIDownloadManager::File::_pauseDueToNumHashFailures() {
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t limit = _config ? _config->calc64(CLIConfig::MaxHashFailuresBeforePause) : 12;
    const int64_t failures =
        _dlstatNumHashFailures - _peerChargedHashFailures - r.calc64(FA::S_PREV_NUM_HASH_FAILURES);
    if (limit <= 0 || failures < limit) return false;
    DW_LOG_WARN(S_CH, "Pause downloading of '" + _url + "' due to hash failures(" +
                          std::to_string(failures) + ") exceeds max-allowed hash failures.");
    CLIErrorContentVerificationError::setAttributes(
        r, CLIErrorContentVerificationError::SubError::S_CONTENT_INVALID);
    _finishDownload(PauseReason::CONTENT_HASH_FAILURES, DWFileState::S_PAUSED);
    return true;
}

bool CLIDownloadManager::File::_handleHashFailures() {
    CLIFileAttributes& r = *m_fileAttr;
    r.setBool(FA::S_CONTENT_HASH_FAILURE, true);
    r.increment(FA::S_CONTENT_HASH_FAILED_TIMES, 1);
    if (_switchToOriginOnlyIfNeeded()) {
        DW_LOG_INFO(S_CH,
                    "Received enough bytes or content hash check failed enough times to switch "
                    "to originOnly, closing file for '" +
                        _url + "' now.");
        return true;
    }
    if (_pauseIfContentHashFailures()) {
        DW_LOG_INFO(S_CH,
                    "Content hash check failed enough times to pause download, closing file for '" +
                        _url + "' now.");
        return true;
    }
    return false;
}

// ---- the manager's NOTFOUND --------------------------------------------------------------------

void CLIDownloadManager::_onNOTFOUND(const DWData& message) {
    const std::string key = message.getHeader("CIDURL");
    // Outside the protocol: nothing names the file.
    if (key.empty()) return;
    auto it = _cidURLFileMap.find(key);
    if (it == _cidURLFileMap.end()) return;
    DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, "Received NOTFOUND for '" + key + "'.");
    auto* file = dynamic_cast<File*>(it->second.get());
    if (!file) return;
    CLIErrorNotFound::setAttributes(*file->getRecord());
    if (file->_finishDownload(PauseReason::NONE, DWFileState::S_NOT_FOUND)) _closeFile(key);
}

// ---- what the file's TCP and HTTP sources ask of it ----

CLIConnectionServices* CLIDownloadManager::File::getConnectionServices() const {
    return _manager ? _manager->getConnectionServices() : nullptr;
}

CLIPersistentConnectionPool* CLIDownloadManager::File::getConnectionPool() const {
    return _manager ? _manager->getConnectionPool() : nullptr;
}

CLIMegaPort* CLIDownloadManager::File::getMegaPort() const {
    return _manager ? _manager->getMegaPort() : nullptr;
}

void CLIDownloadManager::File::countMegaConnection(const std::string& peerAddress, bool succeeded) {
    if (_manager) _manager->countMegaConnection(peerAddress, succeeded);
}

bool CLIDownloadManager::File::hasZeroSize() const {
    return m_fileAttr->getData()->contains(FA::S_SIZE.getName()) &&
           m_fileAttr->calc64(FA::S_SIZE) == 0;
}

void CLIDownloadManager::File::setUnexpectedResponseError(int subError) {
    for (const CLIDownloadSubError* value : CLIErrorUnexpectedResponse::SubError::getValues())
        if (value->getId() == static_cast<unsigned int>(subError))
            CLIErrorUnexpectedResponse::setAttributes(
                *m_fileAttr, static_cast<const CLIErrorUnexpectedResponse::SubError&>(*value));
}

void CLIDownloadManager::File::setConnectivityError(int subError) {
    CLIErrorConnectivityError::setAttributes(
        *m_fileAttr, subError == 1 ? CLIErrorConnectivityError::SubError::S_REQUEST_TIMEOUT
                                   : CLIErrorConnectivityError::SubError::S_SERVER_UNREACHABLE);
}

std::vector<std::pair<std::string, std::string>>
CLIDownloadManager::File::getRequestTrackingHeaders() {
    RequestHeaders headers;
    addRequestTrackingHeaders(_config, headers, *m_fileAttr);
    return headers;
}

void CLIDownloadManager::File::storeRequestTrackingHeadersResponse(const DWData& head) {
    CLIDownloadManager::storeRequestTrackingHeadersResponse(_config, head, *m_fileAttr);
}
