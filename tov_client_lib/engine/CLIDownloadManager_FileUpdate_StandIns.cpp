// Stand-ins until the file's opening and progress, source creation and scheduling, hash-failure
// handling, state reports and cache requests land; the lead drops this file at the merge. Each
// does the least the update pass, the closing decision and finishing need to run.
#include <string>

#include <boost/make_shared.hpp>

#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "DWFile.h"
#include "DWLog.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;

}  // namespace

// stand-ins until source creation and the scheduler hand-off land
void CLIDownloadManager::File::_addHTTPSources() {}
int32_t CLIDownloadManager::File::getTargetHTTPCount() {
    return 0;
}
int32_t CLIDownloadManager::File::getMaxPeerSources() {
    return 0;
}
bool CLIDownloadManager::File::isHttpThrottleAtMaximum() {
    return true;
}
int32_t CLIDownloadManager::File::reusePooledConnections(const std::string&, int32_t) {
    return 0;
}
void CLIDownloadManager::File::_reschedule() {}
void CLIDownloadManager::File::createContigutron() {}
bool CLIDownloadManager::File::noPeersAvailable() {
    const bool connected = _globalData && _globalData->test(CLIGlobalData::connectedToCn);
    return (_searchCount > 0 && _emptySearchResult) ||
           (m_fileAttr->test(FA::S_NEW_DOWNLOAD_MECHANISM) && (_simpleDownloadMode || !connected));
}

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
