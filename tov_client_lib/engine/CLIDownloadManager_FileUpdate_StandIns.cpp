// Stand-ins until response heads, hash-failure handling and state reports land; the lead drops
// this file at the merge. Each does the least the update pass, the closing decision and finishing
// need to run.
#include <string>

#include <boost/make_shared.hpp>

#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWLog.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;

}  // namespace

// stand-ins until hash-failure handling lands
bool CLIDownloadManager::File::_handleCompleteNoDwmd() {
    return false;
}
bool CLIDownloadManager::File::_handleHashFailures() {
    return false;
}
bool CLIDownloadManager::File::_reverifyAllHashblocks(int64_t& badBlocks, int64_t& totalBlocks,
                                                      std::string& badBlockList) {
    badBlocks = totalBlocks = 0;
    badBlockList.clear();
    return true;
}
bool CLIDownloadManager::File::_pauseDueToNumHashFailures() {
    return false;
}
void CLIDownloadManager::File::_setPrevNumHashFailures() {}

// stand-in until state reports land: records the report in the log only
void CLIDownloadManager::File::_sendStateReport(int code, const std::string& text) {
    DW_LOG_INFO(S_CH,
                "State report " + std::to_string(code) + " '" + text + "' for '" + _url + "'");
}

// stand-in until response head processing lands: the size of the answer and, for a file not in
// simple download mode, the fall-back of a head without the integrity version header.
bool CLIDownloadManager::File::onHTTPSuccess(const DWData& head, bool, bool, bool) {
    CLIFileAttributes& r = *m_fileAttr;
    if (!r.test(DWFileAttributes::S_NEW_DOWNLOAD_MECHANISM)) return true;
    if (!_simpleDownloadMode && r.test(DWFileAttributes::S_SIMPLE_DOWNLOAD_MECHANISM)) return false;
    if (!_simpleDownloadMode && head.getHeader("X-Zorvan-Integrity-Data-Version").empty()) {
        DW_LOG_WARN(S_CH, "No valid version header found in response for '" + _url +
                              "', downloading with a single GET request.");
        requestSimpleDownloadMode(SimpleDownloadReason::NO_VALID_VERSION_HEADER);
        return false;
    }
    int64_t size = -1;
    const std::string range = head.getHeader("Content-Range");
    const size_t slash = range.rfind('/');
    if (slash != std::string::npos)
        size = DWStringToInt64(range.substr(slash + 1));
    else if (head.getStartLine().find(" 200 ") != std::string::npos &&
             head.hasHeader("Content-Length"))
        size = head.getInt64("Content-Length");
    if (size >= 0) r.setInt64(DWFileAttributes::S_SIZE, size);
    return true;
}
