// Stand-ins for what other issues build on the per-file download; each goes when its issue lands.
#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "CLIIntegrityChecker.h"
#include "DWLog.h"

namespace {
using FA = DWFileAttributes;
}

// stand-in until response head processing lands: every head is accepted.
bool CLIDownloadManager::File::onHTTPSuccess(const DWData&, bool, bool, bool) {
    return true;
}

// stand-in until simple download mode lands: only the record's mark (GO_SIMPLE is posted there).
void CLIDownloadManager::File::requestSimpleDownloadMode(const std::string& reason) {
    m_fileAttr->getData()->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM.getName(), true);
    DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER_FILE,
                "Requesting simple download mode for '" + _url + "': " + reason);
}

// stand-in until the state reports land.
void CLIDownloadManager::File::_sendInitialStateReport() {}

// stand-ins until progress and contiguous blocks land: the checker's marks.
bool CLIDownloadManager::File::isBlockDownloaded(int32_t block, bool verifiedOnly) {
    if (!m_integrityChecker || m_integrityChecker->getHashBlockSize() <= 0) return false;
    const uint32_t hb = static_cast<uint32_t>(int64_t(block) * S_BLOCK_SIZE /
                                              m_integrityChecker->getHashBlockSize());
    return verifiedOnly ? m_integrityChecker->isVerified(hb) : m_integrityChecker->isDownloaded(hb);
}

bool CLIDownloadManager::File::hasHashForHashblock(int32_t hashBlock) {
    if (!m_fileAttr->test(FA::S_NEW_DOWNLOAD_MECHANISM) || !m_integrityChecker) return true;
    return m_integrityChecker->hasHash(static_cast<uint32_t>(hashBlock));
}

bool CLIDownloadManager::File::isHashblockUnverifiable(int32_t hashBlock) {
    return m_integrityChecker &&
           m_integrityChecker->isUnverifiable(static_cast<uint32_t>(hashBlock));
}

void CLIDownloadManager::File::onContiguousBlockDownloaded(int32_t) {}

void CLIDownloadManager::File::onHashBlockDownloaded(int32_t hashBlock, bool) {
    if (m_integrityChecker) m_integrityChecker->downloaded(static_cast<uint32_t>(hashBlock));
}
