// Progress of a download: what the schedulers report becomes "progress" (bytes contiguous from
// the start), "servableProgress" (bytes the local interface may serve) and hash block states;
// once everything is present and verified the file asks the manager for TRY_COMPLETE. Also the
// start of a run (setDownloading).
//
//   scheduler --onContiguousBlockDownloaded--> _advanceProgress --> _advanceServableProgress
//             --onHashBlockDownloaded--------> checker.downloaded --> _tryCompleteIfDone
//   write (simple mode) --------------------> _advanceProgress, _tryCompleteIfDone
//   FEC decoder (a decoded chunk) -----------> "progress", checker.downloaded, _tryCompleteIfDone
#include <algorithm>
#include <cstdint>
#include <set>

#include "CLIContentHashChecker.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFecBlame.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLIHashBlockBlame.h"
#include "CLIIntegrityChecker.h"
#include "CLIObjectFactory.h"
#include "CLIScheduler.h"
#include "DW.h"
#include "DWLog.h"
#include "FECController.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;

}  // namespace

bool CLIDownloadManager::File::isBlockDownloaded(int32_t block, bool verified) {
    DW_ASSERT(S_CH, block >= 0);
    if (!m_integrityChecker || m_integrityChecker->getHashBlockSize() <= 0) return false;
    const auto hb = static_cast<uint32_t>(int64_t(block) * S_BLOCK_SIZE /
                                          m_integrityChecker->getHashBlockSize());
    return verified ? m_integrityChecker->isVerified(hb) : m_integrityChecker->isDownloaded(hb);
}

bool CLIDownloadManager::File::hasHashForHashblock(int32_t hashBlock) {
    DW_ASSERT(S_CH, hashBlock >= 0);
    if (m_fileAttr->test(FA::S_NEW_DOWNLOAD_MECHANISM))
        return m_integrityChecker && m_integrityChecker->hasHash(static_cast<uint32_t>(hashBlock));
    return true;
}

bool CLIDownloadManager::File::isHashblockUnverifiable(int32_t hashBlock) {
    DW_ASSERT(S_CH, hashBlock >= 0);
    const auto hb = static_cast<uint32_t>(hashBlock);
    return m_fileAttr->test(FA::S_NEW_DOWNLOAD_MECHANISM) && m_integrityChecker &&
           hb < m_integrityChecker->getHashBlockCount() && m_integrityChecker->isUnverifiable(hb);
}

void CLIDownloadManager::File::onContiguousBlockDownloaded(int32_t block) {
    DW_ASSERT(S_CH, block >= 0);
    const int64_t end = (int64_t(block) + 1) * S_BLOCK_SIZE;
    if (_collectingProgress) {
        _collectedProgress = std::max(_collectedProgress, end);
        return;
    }
    _advanceProgress(std::min(m_fileAttr->calc64(FA::S_SIZE), end));
}

void CLIDownloadManager::File::_applyCollectedProgress() {
    if (_collectedProgress <= 0) return;
    const int64_t end = _collectedProgress;
    _collectedProgress = 0;
    _advanceProgress(std::min(m_fileAttr->calc64(FA::S_SIZE), end));
}

void CLIDownloadManager::File::onHashBlockDownloaded(int32_t hashBlock, bool noCompleteCheck) {
    // The completion check and the saved state read the progress of the blocks before it.
    _applyCollectedProgress();
    if (!m_integrityChecker) return;
    const auto hb = static_cast<uint32_t>(hashBlock);
    if (hb < m_integrityChecker->getHashBlockCount() && m_integrityChecker->isDownloaded(hb))
        return;
    // The first hash block of this object makes the file a partial source for peers.
    if (!m_integrityChecker->isAnyHashBlockDownloaded()) _announcePartialSource();
    m_integrityChecker->downloaded(hb);
    if (m_fileAttr->test(FA::S_NEW_DOWNLOAD_MECHANISM) && !noCompleteCheck) _tryCompleteIfDone();
    if (_manager) _manager->saveDownloadProgress();
}

void CLIDownloadManager::File::_advanceProgress(int64_t progress) {
    CLIFileAttributes& r = *m_fileAttr;
    if (progress <= r.calc64(FA::S_PROGRESS)) return;
    DW_LOG_TRACE(S_CH, "Advancing progress of '" + _url + "' to " + std::to_string(progress));
    r.setInt64(FA::S_PROGRESS, progress);
    _advanceServableProgress(false);
    if (r.test(FA::S_RESTREAMING) && progress >= _restreamTarget()) {
        r.restorePreRestreamingState();
        DW_LOG_INFO(S_CH, "Integrity check for re-streamed file " + r.getString(FA::S_URL) +
                              " is OK and memory buffer bytes acquired, restoring "
                              "pre-restreaming state.");
        _postTryComplete();
    }
}

void CLIDownloadManager::File::_advanceServableProgress(bool afterVerification) {
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t progress = r.calc64(FA::S_PROGRESS);
    const int64_t peerRecv = r.calc64(FA::S_PEERRECV);
    const int64_t old = r.calc64(FA::S_SERVABLE_PROGRESS);
    DW_CHECK(S_CH, (peerRecv == 0) || (m_integrityChecker != NULL));
    // Bytes from peers are served only once proved; origin bytes as they arrive.
    const int64_t candidate = m_integrityChecker && (peerRecv != 0 || afterVerification)
                                  ? m_integrityChecker->getVerifiedRangeLength()
                                  : progress;
    if (candidate > progress)
        DW_LOG_WARN(S_CH, "Expected condition false. (servableProgress <= progress)");
    _servableHigh = std::max({_servableHigh, old, candidate});
    const int64_t servable = std::min(_servableHigh, _unservableFrom());
    r.setInt64(FA::S_SERVABLE_PROGRESS, servable);
    bool advanced = servable > old;
    if (_disableServableProgress) advanced = !afterVerification;
    if (r.test(FA::S_STREAMED) && advanced) _updateCacheRequests();
}

int64_t CLIDownloadManager::File::_unservableFrom() {
    if (!m_integrityChecker || m_integrityChecker->getHashBlockSize() <= 0) return INT64_MAX;
    CLIIntegrityChecker& checker = *m_integrityChecker;
    const auto proved = [&checker](uint32_t h) { return checker.isVerified(h); };
    std::erase_if(_failedHashBlocks, proved);
    int64_t first = _failedHashBlocks.empty() ? INT64_MAX : *_failedHashBlocks.begin();
    if (_blame) {
        _blame->forgetWhere(proved);
        const int64_t written = _blame->firstPeerWritten();
        if (written >= 0) first = std::min(first, written);
    }
    return first == INT64_MAX ? INT64_MAX : first * checker.getHashBlockSize();
}

void CLIDownloadManager::File::_capServableProgress() {
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t servable = r.calc64(FA::S_SERVABLE_PROGRESS);
    const int64_t limit = _unservableFrom();
    if (servable <= limit) return;
    _servableHigh = std::max(_servableHigh, servable);
    DW_LOG_INFO(S_CH, "Servable progress of '" + _url + "' back from " + std::to_string(servable) +
                          " to " + std::to_string(limit) + ": a hash block there is not proved.");
    r.setInt64(FA::S_SERVABLE_PROGRESS, limit);
}

int64_t CLIDownloadManager::File::_restreamTarget() const {
    return std::max(m_fileAttr->calc64(FA::S_HTTP_ONLY_BYTES),
                    m_fileAttr->calc64(FA::S_HASH_OFFSET));
}

// A proof taken aside has arrived: verify compares it as it would have its own. The older
// mechanism completes on its periodic pass, the newer one here, as after a hash block's download.
void CLIDownloadManager::File::_onHashProof() {
    if (&m_fileAttr->getFileState() != &DWFileState::S_DOWNLOADING) return;
    if (m_fileAttr->test(FA::S_NEW_DOWNLOAD_MECHANISM))
        _tryCompleteIfDone();
    else
        _attemptVerifyAllHashblocks();
    if (_manager) _manager->saveDownloadProgress();
}

bool CLIDownloadManager::File::_tryCompleteIfDone() {
    const bool allVerified = _attemptVerifyAllHashblocks();
    if (_contentHashChecker && m_fileHandlePtr) _contentHashChecker->update(*m_fileHandlePtr);
    const int64_t size = m_fileAttr->calc64(FA::S_SIZE);
    if (size != 0 && m_fileAttr->calc64(FA::S_PROGRESS) == size && allVerified) {
        _postTryComplete();
        return true;
    }
    return false;
}

bool CLIDownloadManager::File::getBlockFromFecEncoder(uint32_t& blockNumber, uint32_t& chunkNumber,
                                                      void* buffer, size_t length) {
    blockNumber = 0;
    chunkNumber = 0;
    if (!_fec.encoder) {
        DW_LOG_WARN(S_CH, "No FEC encoder for '" + _url + "', no block to send.");
        return false;
    }
    if (!buffer || length < _fec.encoder->getBlockSize()) {
        DW_LOG_WARN(S_CH, "A buffer of " + std::to_string(length) + " bytes cannot take an FEC " +
                              "block of '" + _url + "'.");
        return false;
    }
    return _fec.encoder->getBlock(chunkNumber, buffer, blockNumber);
}

// The decoder writes chunks in file order, so the decoded bytes are always a prefix of the file:
// a chunk completes the hash blocks that end within it. Those are verified as any source's are
// (a failure goes back to the checker's undownloaded state and counts as a hash failure); the
// seeders whose symbols rebuilt a failed one are charged by trust (CLIFecBlame.h).
bool CLIDownloadManager::File::sendBlockToFecDecoder(uint32_t blockNumber, const void* data,
                                                     size_t length, const std::string& seeder) {
    if (!_fec.decoder) {
        DW_LOG_WARN(S_CH, "No FEC decoder for '" + _url + "', refusing block " +
                              std::to_string(blockNumber) + ".");
        return false;
    }
    // Closed at the next pass; its symbols would spoil the chunk again meanwhile.
    if (_chargedPeers.count(seeder)) return false;
    const int64_t hashBlockSize = m_integrityChecker ? m_integrityChecker->getHashBlockSize() : 0;
    if (hashBlockSize > 0 && (!_fecBlame || _fecBlame->getHashBlockSize() != hashBlockSize))
        _fecBlame = std::make_unique<CLIFecBlame>(hashBlockSize);
    if (_fecBlame) _fecBlame->fed(seeder);
    if (!_fec.decoder->addBlock(blockNumber, data, length)) return false;
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t size = r.calc64(FA::S_SIZE);
    const int64_t chunkSize = _fec.decoder->getChunkSize();
    const bool done = _fec.decoder->allChunksDone();
    const int64_t decoded =
        done ? _fec.decoder->getTotalChunks() : _fec.decoder->getCurrentChunkIndex();
    const int64_t end = std::min(size, decoded * chunkSize);
    const int64_t start = std::min(size, (decoded - 1) * chunkSize);
    if (_fecBlame) {
        CLIIntegrityChecker* checker = m_integrityChecker.get();
        _fecBlame->decoded(start, end - start,
                           [checker](uint32_t h) { return checker->isVerified(h); });
    }
    if (done) {
        r.setInt64(FA::S_UNIQUERECV, size);
        r.setInt64(FA::S_PROGRESS, size);
    } else {
        r.setInt64(FA::S_PROGRESS, std::min(size, r.calc64(FA::S_PROGRESS) + chunkSize));
    }
    if (hashBlockSize > 0) {
        for (int64_t h = start / hashBlockSize;
             std::min(size, (h + 1) * hashBlockSize) <= end && h * hashBlockSize < end; ++h)
            onHashBlockDownloaded(static_cast<int32_t>(h), true);
    } else {
        DW_LOG_WARN(S_CH, "Decoded bytes " + std::to_string(start) + " to " + std::to_string(end) +
                              " of '" + _url + "' before its hash block size is known.");
    }
    _tryCompleteIfDone();
    return done;
}

bool CLIDownloadManager::File::setDownloading() {
    CLIFileAttributes& r = *m_fileAttr;
    const bool wasDownloading = &r.getFileState() == &DWFileState::S_DOWNLOADING;
    const bool resuming = r.test(FA::S_RESUMING);
    r.remove(FA::S_RESUMING);
    r.getStateGuard().transition(DWFileState::S_DOWNLOADING);
    r.setInt64(FA::S_ERROR, 0);
    r.setInt64(FA::S_SUBERROR, 0);
    r.remove(FA::S_ERRORSTRING);
    if (wasDownloading) return true;

    if (resuming &&
        (!r.test(FA::S_NEW_DOWNLOAD_MECHANISM) || r.getData()->contains(FA::S_INTEGRITY_VERSION) ||
         r.test(FA::S_USE_CUSTOMER_ORIGIN)))
        _sendDLSTAT(false, "");

    const int64_t seconds =
        _globalData ? _globalData->calc64(CLIGlobalData::onlineOnlyCommandListIntervalSecs) : 0;
    if (seconds > 0) {
        DW_LOG_INFO(S_CH,
                    "Starting periodic DLSTAT timer to " + std::to_string(seconds) + " seconds");
        _dlstatTimer = DWTimer(_now(), seconds * 1000000);
    } else {
        DW_LOG_INFO(S_CH, "Disabling periodic DLSTAT timer. Set value is '" +
                              std::to_string(seconds) + "'");
        _dlstatTimer.interval = 0;
    }

    CLIObjectFactory* factory = _manager ? &_manager->getFactory() : nullptr;
    if (_simpleDownloadMode) {
        if (!_simpleScheduler) {
            CLIScheduler::Params params;
            params.kind = CLIScheduler::Kind::Simple;
            params.controller = this;
            params.fileSize = 0;
            params.url = _url;
            if (factory) _simpleScheduler = factory->createScheduler(params);
            if (!_openFile(false)) {
                _completePendingStateTransitions();
                return false;
            }
            _httpThrottleTimer.start = 0;
            addHttpSourcesNoChecks();
        }
    } else if (!_integrityScheduler && r.test(FA::S_NEW_DOWNLOAD_MECHANISM)) {
        CLIScheduler::Params params;
        params.kind = CLIScheduler::Kind::Integrity;
        params.controller = this;
        params.url = _url;
        if (factory) _integrityScheduler = factory->createScheduler(params);
        _httpThrottleTimer.start = 0;
        _addIntegritySource();
    }
    return true;
}

// The file becomes a partial source for peers; the manager's announcement decides what is sent.
bool CLIDownloadManager::File::_announcePartialSource() {
    return _manager && _manager->_addFile(AddReason::DOWNLOADING, 0, -1, m_fileAttr);
}
