// Stand-ins for per-file operations that other changes build; each is the least that lets the
// opening, progress and block input and output run. Drop this file when they land.
#include "CLIConfig.h"
#include "CLIContentHashChecker.h"
#include "CLIDownloadErrors.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIFileStateGuard.h"
#include "CLIIntegrityChecker.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWHashAlgorithm.h"
#include "DWLog.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;

}  // namespace

// stand-in until the completion requests land
void CLIDownloadManager::File::_postTryComplete() {
    DWData message("TRY_COMPLETE");
    message.setInt("cid", _cid);
    message.setHeader("url", _url);
    if (_sharedData)
        _sharedData->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, message.serialize());
}

// stand-in until the completion requests land
void CLIDownloadManager::File::_postDownloadAbort() {
    DWData message("DOWNLOAD_ABORT");
    message.setInt("cid", _cid);
    message.setHeader("url", _url);
    if (_sharedData)
        _sharedData->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, message.serialize());
}

// stand-in until the pending state transitions land: the pending flags in their order
bool CLIDownloadManager::File::_completePendingStateTransitions() {
    if (_pendingForbidden) {
        _pendingForbidden = false;
        _finishDownload(PauseReason::NONE, DWFileState::S_FORBIDDEN);
        return true;
    }
    if (_pendingInsufficientDiskSpace) {
        _pendingInsufficientDiskSpace = false;
        _finishDownload(PauseReason::NONE, DWFileState::S_INSUFFICIENT_DISK_SPACE);
        return true;
    }
    if (_pendingNoPermissions) {
        _pendingNoPermissions = false;
        _finishDownload(PauseReason::NO_FILE_PERMISSIONS, DWFileState::S_PAUSED);
        return true;
    }
    return false;
}

// stand-in until simple download mode lands: the record's marks and GO_SIMPLE
void CLIDownloadManager::File::requestSimpleDownloadMode(const SimpleDownloadReason& reason) {
    m_fileAttr->getData()->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM.getName(), true);
    m_fileAttr->getData()->setBool(FA::S_UNPAUSABLE.getName(), true);
    m_fileAttr->setString(FA::S_SIMPLE_DOWNLOAD_REASON, reason.toString());
    DWData message("GO_SIMPLE");
    message.setInt("cid", _cid);
    message.setHeader("url", _url);
    if (_sharedData)
        _sharedData->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, message.serialize());
}

// stand-in until simple download mode lands
bool CLIDownloadManager::File::switchToSimpleDownloadMode() {
    return false;
}

// stand-in until the update pass lands
void CLIDownloadManager::File::_resetVerification() {
    if (m_integrityChecker) m_integrityChecker->clearVerificationState();
    if (_contentHashChecker) _contentHashChecker->reset();
}

// stand-in until the response-head headers land
void CLIDownloadManager::File::processContentDispositionHeader(const DWData&) {}

// stand-in until the state reports land
void CLIDownloadManager::File::_sendInitialStateReport() {
    _initialStateReportSent = true;
}

// stand-in until the cache-request hand-over lands
void CLIDownloadManager::File::_updateCacheRequests() {}

// stand-in until response head processing lands: every head is accepted.
bool CLIDownloadManager::File::onHTTPSuccess(const DWData&, bool, bool, bool) {
    return true;
}
