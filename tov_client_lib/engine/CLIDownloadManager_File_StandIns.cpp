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

// stand-in until source creation and the scheduler hand-off land
bool CLIDownloadManager::File::createHashblockVector(bool& tooMany) {
    tooMany = false;
    if (m_hashBlockSize <= 0 || !m_integrityChecker) return false;
    CLIFileAttributes& r = *m_fileAttr;
    const DWHashAlgorithm* algorithm = m_integrityChecker->getHashAlgorithm();
    int64_t hashBlockSize = m_integrityChecker->getHashBlockSize();
    if (r.test(FA::S_NEW_DOWNLOAD_MECHANISM)) {
        algorithm = DWHashAlgorithm::getInstance(r.getString(FA::S_INTEGRITY_HASH_ALGORITHM));
        if (!algorithm) return false;
        hashBlockSize = m_hashBlockSize;
    }
    const bool complete = &r.getFileState() == &DWFileState::S_COMPLETE;
    const bool ok = m_integrityChecker->initializeVerificationState(
        r.calc64(FA::S_SIZE), hashBlockSize, algorithm, complete, r.calc64(FA::S_PROGRESS));
    tooMany = !ok;
    return ok;
}

// stand-in until source creation and the scheduler hand-off land
bool CLIDownloadManager::File::_setUpHashblocks() {
    bool tooMany = false;
    if (createHashblockVector(tooMany)) {
        _sendInitialStateReport();
        return true;
    }
    if (tooMany) {
        CLIErrorForbidden::setAttributes(*m_fileAttr,
                                         CLIErrorForbidden::SubError::S_EXCESSIVE_HASH_BLOCKS);
        return false;
    }
    return true;
}

// stand-in until the scheduler hand-off lands
bool CLIDownloadManager::File::_rangeContainsVerifiedBytes(int64_t, int64_t, Source&) {
    return false;
}

// stand-in until source creation lands
int32_t CLIDownloadManager::File::addHttpSourcesNoChecks() {
    return 0;
}

// stand-in until source creation lands
void CLIDownloadManager::File::_addIntegritySource() {}

// stand-in until transfer recording lands
void CLIDownloadManager::File::updatePeerSent(int32_t bytes) {
    m_fileAttr->increment(FA::S_PEERSENT, bytes);
}

// stand-in until transfer recording lands
bool CLIDownloadManager::File::addPerformanceLogEntry(const std::string& key, int64_t value) {
    if (!_config || !_config->test(CLIConfig::EnablePerformanceLog)) return false;
    _performanceLog[key].emplace_back(_now(), value);
    return true;
}

// stand-in until the response-head headers land
void CLIDownloadManager::File::processContentDispositionHeader(const DWData&) {}

// stand-in until the state reports land
void CLIDownloadManager::File::_sendInitialStateReport() {
    _initialStateReportSent = true;
}

// stand-in until the cache-request hand-over lands
void CLIDownloadManager::File::_updateCacheRequests() {}
