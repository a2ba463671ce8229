// What a per-file download posts to its own manager (TRY_COMPLETE, DOWNLOAD_ABORT, GO_SIMPLE)
// and what it does when the manager hands such a command or a PAUSE back: an object cannot close
// or replace itself while the manager updates it, so the change waits for a later pass.
#include <string>

#include "CLIConfig.h"
#include "CLIContentHashChecker.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWLog.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;

void postSelfCommand(CLISharedData* sharedData, const char* command, int32_t cid,
                     const std::string& url) {
    if (!DW_CHECK(S_CH, sharedData != nullptr)) return;
    DWData message(command);
    message.setInt64("cid", cid);
    message.setHeader("url", url);
    sharedData->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, message.serialize());
}

}  // namespace

void CLIDownloadManager::File::_postTryComplete() {
    postSelfCommand(_sharedData, "TRY_COMPLETE", _cid, _url);
}

void CLIDownloadManager::File::_postDownloadAbort() {
    postSelfCommand(_sharedData, "DOWNLOAD_ABORT", _cid, _url);
}

bool CLIDownloadManager::File::onTRYCOMPLETE() {
    CLIFileAttributes& r = *m_fileAttr;
    if (!r.test(FA::S_SENT_SR_DL_COMPLETE)) {
        _sendStateReport(4, "");
        r.setBool(FA::S_SENT_SR_DL_COMPLETE, true);
    }
    if (_contentHashChecker && !_contentHashChecker->verify()) {
        if (!_handleHashFailures()) _finishDownload(PauseReason::NONE, DWFileState::S_WAITING);
        return true;
    }
    const bool reverify = _config && _config->cidTest(_cid, CLIConfig::ReverifyOnComplete);
    int64_t bad = 0;
    int64_t total = 0;
    std::string list;
    if (!reverify || _reverifyAllHashblocks(bad, total, list)) {
        const DWFileState& target =
            r.test(FA::S_USE_DOT_PART) ? DWFileState::S_MOVING : DWFileState::S_COMPLETE;
        const bool finished = _finishDownload(PauseReason::NONE, target);
        if (finished && r.test(FA::S_STREAMED)) _updateCacheRequests();
        return !(finished && &target == &DWFileState::S_COMPLETE && _keepServing());
    }
    DW_LOG_WARN(S_CH, "WARNING: Full hash block re-verification for '" + _url +
                          "' failed (on complete) badBlocks: " + std::to_string(bad) +
                          ", totalBlocks: " + std::to_string(total) + ", badBlockList: " + list +
                          "opens: " + _getOpenFileHistory());
    return false;
}

// Finishing leaves the sources that upload open so that their peers keep receiving; closing the
// object now would cut them off, and each would wait for its next search to find this copy
// again, taking from the origin meanwhile. The object stays as one opened to share the complete
// file, its file open for reading, and the closing decision ends it with the last of them.
bool CLIDownloadManager::File::_keepServing() {
    size_t serving = 0;
    for (const Source* source : _allSourcesList)
        if (source->isUploading()) ++serving;
    if (serving == 0 || !m_fileHandlePtr) return false;
    const std::string path = m_fileAttr->getString(FA::S_PATH);
    if (!m_fileHandlePtr->isOpenForDownload() && !m_fileHandlePtr->openForDownload(path, "rb")) {
        DW_LOG_WARN(S_CH, "Unable to open '" + path + "' for reading, aborting sharing.");
        return false;
    }
    DW_LOG_INFO(S_CH, "Keeping '" + _url + "' open for the " + std::to_string(serving) +
                          " peers it is serving.");
    return true;
}

bool CLIDownloadManager::File::onPAUSE(const PauseReason& reason) {
    test();
    CLIFileAttributes& r = *m_fileAttr;
    const DWFileState& state = DWFileState::getInstance(r.getString(FA::S_STATUS));
    if (&state != &DWFileState::S_DOWNLOADING && &state != &DWFileState::S_WAITING) {
        DW_LOG_WARN(
            S_CH, "Received PAUSE for '" + _url + "' in state '" + state.getName() + ", ignoring.");
        test();
        return false;
    }
    DW_LOG_INFO(S_CH,
                "Received PAUSE for '" + _url + "' in state '" + state.getName() + ", pausing.");
    if (&reason == &PauseReason::USER) {
        r.remove(FA::S_ERROR);
        r.remove(FA::S_SUBERROR);
        r.remove(FA::S_ERRORSTRING);
    }
    _finishDownload(reason, DWFileState::S_PAUSED);
    test();
    return true;
}

void CLIDownloadManager::File::requestSimpleDownloadMode(const SimpleDownloadReason& reason) {
    CLIFileAttributes& r = *m_fileAttr;
    r.setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, true);
    r.setBool(FA::S_UNPAUSABLE, true);
    r.setString(FA::S_SIMPLE_DOWNLOAD_REASON, reason.toString());
    postSelfCommand(_sharedData, "GO_SIMPLE", _cid, _url);
}

bool CLIDownloadManager::File::switchToSimpleDownloadMode() {
    if (!_finishDownload(PauseReason::NONE, DWFileState::S_WAITING)) {
        DW_LOG_WARN(S_CH, "Unable to finish and redownload for '" + _url + "'");
        return false;
    }
    DW_LOG_INFO(S_CH, "Removing '" + _url + "' because it is being downloaded in simple mode.");
    // A file in simple download mode is not offered to peers.
    CLIDownloadManager::sendRemoveFileMessage(*m_fileAttr, _globalData, _sharedData);
    CLIFileAttributes& r = *m_fileAttr;
    r.remove(FA::S_INTEGRITY_HASH_ALGORITHM);
    r.remove(FA::S_INTEGRITY_VERSION);
    r.remove(FA::S_HASH_BLOCK_SIZE);
    m_hashBlockSize = -1;
    return true;
}
