// The closing decision at the end of each update pass: pending state changes found earlier, the
// give-up rules (no sources, no network, HTTP 503, inactivity) and the keep-or-close checks. A
// true answer makes the manager delete the object; the record keeps what the decision gave it.
#include <string>

#include "CLIDownloadErrors.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityStandIns.h"
#include "CLIObjectFactory.h"
#include "CLIOnlineManager.h"
#include "DWLog.h"

namespace {

// The close decision is one ordered list of checks, and the first that applies settles the pass,
// so its order is a priority order. Where a running download has to stop, the branch goes through
// _finishDownload, which puts the new state and pause reason in the record before true is
// returned. A file that is no longer downloading, such as one open only to share, mostly closes
// without touching its state. Flags raised earlier are consumed here, so each causes one
// transition.
const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;

}  // namespace

// A file without an integrity downloader counts as not busy, so nothing holds it open on that
// account.
bool CLIDownloadManager::File::_integrityDownloaderBusy() const {
    return m_integrityFileDownloader && !m_integrityFileDownloader->isIdle();
}

// Handles at most one flag per call, in order of the chain. If _pendingForbidden and
// _pendingNoPermissions are both set, the file goes to FORBIDDEN and the second flag stays set.
// Each flag is cleared before _finishDownload, and true is returned whatever that call answers.
bool CLIDownloadManager::File::_completePendingStateTransitions() {
    const std::string paused = DWFileState::S_PAUSED.getName();
    if (_pendingForbidden) {
        _pendingForbidden = false;
        DW_LOG_WARN(S_CH, "Moving file " + _url + " to FORBIDDEN state.");
        _finishDownload(PauseReason::NONE, DWFileState::S_FORBIDDEN);
    } else if (_pendingInsufficientDiskSpace) {
        _pendingInsufficientDiskSpace = false;
        DW_LOG_WARN(S_CH, "Moving file " + _url + " to INSUFFICIENTDISKSPACE state.");
        _finishDownload(PauseReason::NONE, DWFileState::S_INSUFFICIENT_DISK_SPACE);
    } else if (_pendingNoPermissions) {
        _pendingNoPermissions = false;
        DW_LOG_WARN(S_CH, "Moving file " + _url + " to " + paused +
                              " state due to lack of read and/or write file permissions.");
        // This case and the simple mode failure both end in PAUSED, so the pause reason is what
        // tells them apart. The two cases above have states of their own and pass NONE.
        _finishDownload(PauseReason::NO_FILE_PERMISSIONS, DWFileState::S_PAUSED);
    } else if (_simpleModeFailed) {
        _simpleModeFailed = false;
        DW_LOG_WARN(S_CH, "Moving file " + _url + " to " + paused +
                              " state due to simple download mode failure.");
        _finishDownload(PauseReason::SIMPLE_MODE_FAILURE, DWFileState::S_PAUSED);
    } else {
        return false;
    }
    return true;
}

bool CLIDownloadManager::File::_closeIfDeleteRequested() {
    CLIFileAttributes& r = *m_fileAttr;
    if (!r.test(FA::S_CLOSE_FOR_DELETE) && !r.test(FA::S_DELETE)) return false;
    DW_LOG_INFO(S_CH, "User requested a delete, closing file for '" + _url + "' now.");
    // Only the close request is used up; S_DELETE stays in the record.
    r.remove(FA::S_CLOSE_FOR_DELETE);
    // States are compared by address throughout, as shared instances. A file that is not
    // downloading has nothing to pause and closes with its state unchanged.
    if (&r.getFileState() != &DWFileState::S_DOWNLOADING) return true;
    DW_LOG_INFO(S_CH, "Pausing download of '" + _url + "' due to delete request.");
    CLIErrorDeletionInProgress::setAttributes(r);
    _finishDownload(PauseReason::DELETE_REQUESTED, DWFileState::S_PAUSED);
    return true;
}

// The state is read once at the top. That holds because each _finishDownload call in this method
// is followed by a return, so no later check sees a stale value.
bool CLIDownloadManager::File::_checkIfCloseRequired(size_t active) {
    CLIFileAttributes& r = *m_fileAttr;
    const DWFileState& state = r.getFileState();
    const bool notDownloading = &state != &DWFileState::S_DOWNLOADING;

    if (_switchIfSimpleRequested()) return true;
    if (_completePendingStateTransitions()) return true;
    if (r.test(FA::S_INTEGRITY_INFO_MISMATCH)) {
        DW_LOG_WARN(S_CH,
                    "Pausing download of '" + _url + "' due to integrity information mismatch");
        _finishDownload(PauseReason::INTEGRITY_INFO_MISMATCH, DWFileState::S_PAUSED);
        // Removed once acted on; left in place, it would pause the download again as soon as it
        // was resumed.
        r.remove(FA::S_INTEGRITY_INFO_MISMATCH);
        return true;
    }

    // The origin counts as used up only with the HTTP throttle at its maximum. Then either no HTTP
    // source is left, or a new-mechanism download outside simple mode still lacks hashes and has
    // no integrity source to get them from.
    bool httpDone = false;
    if (isHttpThrottleAtMaximum()) {
        const bool base = r.test(FA::S_NEW_DOWNLOAD_MECHANISM) && !_simpleDownloadMode;
        httpDone = _httpSourceList.empty() || (base && !_integritySource && m_integrityChecker &&
                                               m_integrityChecker->isMissingHashes());
    }
    // Any active source keeps this false. With active at 0, no peers available but the throttle
    // below its maximum, httpDone is false and a running download stays open.
    bool closeReady = false;
    if (active == 0) {
        if (notDownloading)
            closeReady = !_integrityDownloaderBusy();
        else
            closeReady = noPeersAvailable() && httpDone && !_integrityDownloaderBusy();
    }

    // Does not look at the active count: uploads in progress are cut off too. A running download
    // is not affected by this setting.
    if (notDownloading && _globalData && _globalData->checkIfUploadsPausedPerUserSetting() != 0) {
        DW_LOG_INFO(S_CH, "Closing file '" + _url +
                              "' as user settings have requested to pause all uploads.");
        return true;
    }
    if (closeReady && notDownloading) {
        DW_LOG_INFO(S_CH, "Closing file because " + std::to_string(active) +
                              " active sources and status is '" + state.getName() + "'");
        return true;
    }

    const bool disconnected = CLIOnlineManager::isNetworkDisconnected(_config);
    // A lost connection gives up even with active sources, but a running HTTP delay holds off both
    // causes until it has expired. If closeReady is true here, the file is still downloading,
    // since the check above returned for the others.
    if ((disconnected || closeReady) && _delayHttpAlarm.getRemainingUsec(_now()) == 0) {
        // Must be set before the object goes away: _detachCacheRequest reads it to decide whether
        // a waiting cache request gets a last update and is closed.
        _noRetry = r.test(FA::S_NO_RETRY);
        const std::string searches = std::to_string(_searchCount);
        // Tests that the key is present, not whether its time has passed. It comes first, so a
        // blocked origin is reported as HTTP_503 even when the network is also down.
        if (r.getData()->contains(FA::S_HTTP_BLOCKED_UNTIL.getName())) {
            DW_LOG_WARN(S_CH, "Gave up on download of '" + _url +
                                  "' due to HTTP 503 responses and no peers. Will retry later.");
            CLIErrorUnexpectedResponse::setAttributes(
                r, CLIErrorUnexpectedResponse::SubError::S_SERVICE_UNAVAILABLE);
            _finishDownload(PauseReason::HTTP_503, DWFileState::S_PAUSED);
        } else if (disconnected) {
            DW_LOG_WARN(S_CH, "Gave up on download of '" + _url + "' because we're disconnected");
            _finishDownload(PauseReason::DISCONNECTED, DWFileState::S_PAUSED);
        } else if (_isInactivityLimitReached()) {
            DW_LOG_WARN(S_CH, "Gave up on download of '" + _url +
                                  "' because zero search results and broken origin after " +
                                  searches +
                                  " searches and max inactivity before pause count exceeded.");
            // An error recorded earlier is kept, as it says more than the general connectivity
            // error; 0 means none was recorded.
            if (r.calc64(FA::S_ERROR) == 0)
                CLIErrorConnectivityError::setAttributes(
                    r, CLIErrorConnectivityError::SubError::S_SERVER_UNREACHABLE);
            _finishDownload(PauseReason::NO_SOURCES, DWFileState::S_PAUSED);
        } else {
            DW_LOG_WARN(S_CH, "Closing file for '" + _url +
                                  "' because zero search results and broken origin after " +
                                  searches + " searches; will tear-down and re-try.");
            // Under the inactivity limit the file goes to WAITING without a pause reason, not to
            // PAUSED.
            _finishDownload(PauseReason::NONE, DWFileState::S_WAITING);
        }
        return true;
    }

    // Reached with sources still active, since an idle file was closed above; the move does not
    // wait for them.
    if (&state == &DWFileState::S_MOVING) {
        DW_LOG_INFO(S_CH, "Closing file because we need to move it to a new location.");
        return true;
    }
    if (notDownloading && r.test(FA::S_PEER_RATIO_EXCEEDED)) {
        DW_LOG_INFO(S_CH, "Stopping upload of '" + _url +
                              "' because the peer UL/DL ratio has been exceeded.");
        return true;
    }
    // A pass that gave up above never gets here, so the delete flags then stay in the record.
    if (_closeIfDeleteRequested()) return true;
    if (_switchToOriginOnlyIfNeeded()) {
        DW_LOG_INFO(S_CH,
                    "Received enough bytes or content hash check failed enough times to switch to "
                    "originOnly, closing file for '" +
                        _url + "' now.");
        return true;
    }
    if (_pauseIfTotalRecvTooLarge()) {
        DW_LOG_INFO(
            S_CH, "Received enough bytes to pause download, closing file for '" + _url + "' now.");
        return true;
    }
    // The last check gives the answer; false keeps the object for another pass.
    return _pauseDueToNumHashFailures();
}
