// Every end of a download run: the sources stop, a complete file is settled on disk, the record
// moves to its new state through the state guard, the run is reported and its accumulators and
// schedulers are cleared. Also the four checks that end a run for reasons of their own and the
// announcement once the .dwmd file has arrived.
#include <cstdint>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadErrors.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityStandIns.h"
#include "CLIObjectFactory.h"
#include "CLIScheduler.h"
#include "DW.h"
#include "DWFile.h"
#include "DWLog.h"
#include "DWSaturating.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;

bool isOneOf(const DWFileState& state, std::initializer_list<const DWFileState*> states) {
    for (const DWFileState* s : states)
        if (&state == s) return true;
    return false;
}

}  // namespace

// One end of a run, phase by phase; every phase runs, whatever the transition answers:
//
//   end restreaming (the target may become COMPLETE again) -> stop the sources -> settle a
//   complete file on disk -> state guard transition -> resume link, pause reason -> DLSTAT and
//   state reports -> clear the run's totals -> close the run (schedulers; WAITING: queued again)
bool CLIDownloadManager::File::_finishDownload(const PauseReason& reason,
                                               const DWFileState& requested) {
    DW_ASSERT(S_CH, &requested != &DWFileState::S_DOWNLOADING);
    const DWFileState& target = _endRestreaming(requested);
    _stopSourcesForFinish();
    _settleCompleteFile(target);
    const bool ok = m_fileAttr->getStateGuard().transition(target);
    const DWFileState& newState = m_fileAttr->getFileState();
    _afterTransition(reason, newState);
    _reportFinish(reason, target, newState);
    _clearRunTotals();
    _closeRun(reason, newState);
    return ok;
}

const DWFileState& CLIDownloadManager::File::_endRestreaming(const DWFileState& requested) {
    CLIFileAttributes& r = *m_fileAttr;
    const DWFileState* wanted = &requested;
    if (r.test(FA::S_RESTREAMING) && &requested != &DWFileState::S_WAITING &&
        &r.getFileState() == &DWFileState::S_DOWNLOADING && r.hasPreRestreamingState()) {
        // Nothing of the complete file was replaced: the record gets its state back.
        DW_LOG_WARN(S_CH, "Restream of " + _url + " ended (" + requested.getName() +
                              " requested) before the origin answered; it stays " +
                              DWFileState::S_COMPLETE.getName() + ".");
        r.restorePreRestreamingState();
        wanted = &DWFileState::S_COMPLETE;
    }
    const DWFileState& target = *wanted;
    if (r.test(FA::S_RESTREAMING) && &target != &DWFileState::S_WAITING) {
        DW_LOG_WARN(S_CH, "Finishing file: " + _url +
                              " with RESTREAMING set. Requested state change " +
                              r.getFileState().getName() + "->" + target.getName() +
                              ". clearing stored state and size for this file (stream count is " +
                              std::to_string(r.calc64(FA::S_STREAM_COUNT)) + ").");
        r.remove(FA::S_SIZE);
    }
    r.discardPreRestreamingState();
    r.remove(FA::S_RESTREAMING);
    return target;
}

void CLIDownloadManager::File::_stopSourcesForFinish() {
    CLIFileAttributes& r = *m_fileAttr;
    const bool reuse = !(r.test(FA::S_STREAMED) && r.calc64(FA::S_FAILED_BYTES) > 0);
    for (auto it = _allSourcesList.begin(); it != _allSourcesList.end();) {
        Source* source = *it++;  // closing removes it from the list
        source->stopDownloading();
        if (!source->isUploading()) closeSource(source, reuse);
    }
    DW_LOG_INFO(S_CH, "Finished closing sources");
    DW_ASSERT(S_CH, !_numDLPeers);
    if (_contigutronScheduler)
        _contigutronScheduler->logPerformance(_dlstatTotalBytesSent, _dlstatTotalBytesReceived);
}

// A complete download loses its block map and shows its file; its totals are made to agree.
void CLIDownloadManager::File::_settleCompleteFile(const DWFileState& target) {
    CLIFileAttributes& r = *m_fileAttr;
    const bool completing =
        &target == &DWFileState::S_COMPLETE || &target == &DWFileState::S_MOVING;
    if (completing && r.getStateGuard().isValidTransition(target, true)) {
        const std::string path = r.getString(FA::S_PATH);
        const bool open = m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload();
        if (open) m_fileHandlePtr->flushToDisk();
        // The block map behind the content goes with the cut.
        const bool cut = DWFileSetLength(path, r.calc64(FA::S_SIZE));
        if (!cut)
            DW_LOG_WARN(S_CH,
                        "Expected condition false. (DWFileSetLength(m_fileAttr->getString("
                        "CLIFileAttributes::S_PATH), m_fileAttr->getInt64(CLIFileAttributes::S_"
                        "SIZE)))");
        if (_manager) _manager->_addFile(AddReason::DOWNLOADING, 1, -1, m_fileAttr);
        // Files have no hidden mark here: the call only looks for the file, which the cut
        // opened (never through a link) and so is known to be there.
        if (!cut && !DWFileSetHidden(path, false))
            DW_LOG_WARN(S_CH,
                        "Expected condition false. (DWFileSetHidden(m_fileAttr->getString("
                        "CLIFileAttributes::S_PATH), false))");
        const int64_t unique = r.calc64(FA::S_UNIQUERECV);
        const int64_t progress = r.calc64(FA::S_PROGRESS);
        if (unique < progress) {
            DW_LOG_WARN(S_CH, "File '" + _url +
                                  "' COMPLETE but dw_uniquerecv =" + std::to_string(unique) +
                                  " and dw_progress=" + std::to_string(progress) + ", fixing.");
            r.setInt64(FA::S_UNIQUERECV, progress);
        }
        if (open) {
            // Bytes received ahead on the workers may still be going to the descriptor.
            if (_manager) _manager->_finishReceiveAhead();
            m_fileHandlePtr->closeForDownload();
        }
    }
}

void CLIDownloadManager::File::_afterTransition(const PauseReason& reason,
                                                const DWFileState& newState) {
    CLIFileAttributes& r = *m_fileAttr;
    DW_LOG_INFO(S_CH, "Finishing download of '" + _url + "' because '" + newState.getName() + "'");
    _setPrevNumHashFailures();
    if (!isOneOf(newState, {&DWFileState::S_PAUSED, &DWFileState::S_DISCONNECTED,
                            &DWFileState::S_WAITING, &DWFileState::S_INSUFFICIENT_DISK_SPACE})) {
        DW_LOG_INFO(S_CH, "Removing any automatic resume link on desktop for '" + _url + "'");
        if (_manager && _manager->_fileCollection)
            _manager->_fileCollection->deleteResumeShortcut(m_fileAttr);
    }
    if (&reason != &PauseReason::NONE) r.setString(FA::S_PAUSE_REASON, reason.toString());
}

void CLIDownloadManager::File::_reportFinish(const PauseReason& reason, const DWFileState& target,
                                             const DWFileState& newState) {
    CLIFileAttributes& r = *m_fileAttr;
    if (&newState != &DWFileState::S_WAITING)
        _sendDLSTAT(false, reason.toString());
    else
        _sendDLSTAT(r.getString(FA::S_SIMPLE_DOWNLOAD_REASON).empty(), "");

    if (!isOneOf(target, {&DWFileState::S_PAUSED, &DWFileState::S_COMPLETE, &DWFileState::S_MOVING,
                          &DWFileState::S_WAITING, &DWFileState::S_DISCONNECTED})) {
        _sendStateReport(6, target.getName());
        if (&target != &DWFileState::S_INSUFFICIENT_DISK_SPACE)
            r.setBool(FA::S_SENT_SRSTART_MSG, false);
    }
    if (m_integrityFileDownloader) m_integrityFileDownloader->setRetryCount(0);
}

void CLIDownloadManager::File::_clearRunTotals() {
    _dlstatHashedContentBytesReceived = 0;
    _dlstatTotalBytesReceived = 0;
    _dlstatPeerContentBytesReceived = 0;
    _dlstatPeerTotalBytesReceived = 0;
    _dlstatTotalBytesSent = 0;
    _dlstatPeerTime = 0;
    _dlstatNumHashFailures = 0;
    _peerChargedHashFailures = 0;
    _dlstatSourceNameList.clear();
    _dlstatSourceContentBytesReceivedList.clear();
    _dlstatSourceTimeList.clear();
    _dlstatSourceStatusList.clear();
    _searchCount = 0;
    _emptySearchResult = false;
}

void CLIDownloadManager::File::_closeRun(const PauseReason& reason, const DWFileState& newState) {
    CLIFileAttributes& r = *m_fileAttr;
    if (_contigutronScheduler)
        r.getData()->increment(FA::S_DOWNLOADING_TIME.getName(),
                               _now() - _contigutronScheduler->getStartTime());
    if (&newState == &DWFileState::S_COMPLETE || &newState == &DWFileState::S_MOVING) {
        _sendStateReport(3, "");
        _sendStateReport(5, "");
        r.remove(FA::S_VERIFIED_BITMASK);
    } else if (&newState == &DWFileState::S_PAUSED || &newState == &DWFileState::S_DISCONNECTED) {
        _sendStateReport(2, reason.toString());
    }
    _contigutronScheduler.reset();
    _integrityScheduler.reset();

    if (&newState == &DWFileState::S_WAITING) {
        CLIDownloadManager::downloadFile(_globalData, _sharedData, _config, m_fileAttr);
    } else {
        r.remove(FA::S_INVALID_LAST_MODIFIED);
        r.remove(FA::S_INACTIVITY_COUNT);
        r.setBool(FA::S_SEARCH_BLACKOUT, true);
    }
    r.setInt64(FA::S_CACHE_TIMESTAMP, _now() / 1000000);
}

bool CLIDownloadManager::File::_switchToOriginOnlyIfNeeded() {
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t size = r.calc64(FA::S_SIZE);
    if (r.test(FA::S_ORIGIN_ONLY) || size <= 0) return false;
    const int64_t ratio = _config ? _config->calc64(CLIConfig::originOnlyRatio) : 5;
    // ratio x size saturates: a large ratio from client.ini must not wrap to a small limit.
    if (r.calc64(FA::S_TOTALRECV) < DWSaturatingMultiply(ratio, size) &&
        r.calc64(FA::S_CONTENT_HASH_FAILED_TIMES) <= ratio)
        return false;
    r.setBool(FA::S_ORIGIN_ONLY, true);
    _finishDownload(PauseReason::NONE, DWFileState::S_WAITING);
    return true;
}

bool CLIDownloadManager::File::_pauseIfTotalRecvTooLarge() {
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t size = r.calc64(FA::S_SIZE);
    if (size <= 0) return false;
    const int64_t ratio = _config ? _config->calc64(CLIConfig::pauseRatio) : 10;
    const int64_t total = r.calc64(FA::S_TOTALRECV);
    if (total - r.calc64(FA::S_PAUSE_TOTAL_RECV) < DWSaturatingMultiply(ratio, size)) return false;
    CLIErrorContentVerificationError::setAttributes(
        r, CLIErrorContentVerificationError::SubError::S_CONTENT_INVALID);
    _finishDownload(PauseReason::TOTALRECV_TOO_LARGE, DWFileState::S_PAUSED);
    // A resumed download gets another ratio x size bytes.
    r.setInt64(FA::S_PAUSE_TOTAL_RECV, total);
    return true;
}

bool CLIDownloadManager::File::_pauseIfContentHashFailures() {
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t limit = _config ? _config->calc64(CLIConfig::pauseRatio) : 10;
    if (r.calc64(FA::S_CONTENT_HASH_FAILED_TIMES) <= limit) return false;
    CLIErrorContentVerificationError::setAttributes(
        r, CLIErrorContentVerificationError::SubError::S_CONTENT_INVALID);
    _finishDownload(PauseReason::CONTENT_HASH_FAILURES, DWFileState::S_PAUSED);
    r.remove(FA::S_CONTENT_HASH_FAILED_TIMES);
    return true;
}

bool CLIDownloadManager::File::_isInactivityLimitReached() {
    CLIFileAttributes& r = *m_fileAttr;
    r.increment(FA::S_INACTIVITY_COUNT, 1);
    int64_t limit = _config ? _config->cidCalc64(_cid, CLIConfig::maxInactivityBeforePause) : 0;
    if (limit <= 0) limit = r.test(FA::S_NEW_DOWNLOAD_MECHANISM) ? 1 : 2;
    return r.calc64(FA::S_INACTIVITY_COUNT) >= limit;
}

void CLIDownloadManager::File::checkIntegrityFileDownload() {
    if (!m_integrityFileDownloader || !m_integrityChecker ||
        !m_integrityFileDownloader->processDownload(*m_integrityChecker))
        return;
    if (m_fileAttr->calc64(FA::S_PROGRESS) < m_hashBlockSize) {
        DW_LOG_INFO(S_CH,
                    "Downloaded DWMD but not enough progress, not adding '" + _url + "' to DN.");
        return;
    }
    DW_LOG_INFO(S_CH,
                "Downloaded DWMD and have at least partial progress, adding '" + _url + "' to DN.");
    if (_manager) _manager->_addFile(AddReason::DOWNLOADING, 0, -1, m_fileAttr);
}
