// Searches for peers through the control node, and when a file may search again. Each file's
// own searches back off from "DefaultResearchDuration" up to "MaxResearchDuration"; with
// "EnableResearchDurationGrouping" the fragments of one master version share one back-off in
// `_masterVersionSearchTimes`, which every search of the group doubles, so a stream of many
// fragments asks the node no more often than one file would.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIMegaPort.h"
#include "CLIObjectFactory.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWMegaUtilsZuri.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER;
using FA = DWFileAttributes;
using Record = boost::shared_ptr<CLIFileAttributes>;

// The durations come from the configuration, unbounded: doubling saturates.
int64_t twice(int64_t usec) {
    return usec > INT64_MAX / 2 ? INT64_MAX : 2 * usec;
}

std::string seconds(int64_t usec) {
    return std::to_string(usec / 1000000);
}

}  // namespace

void CLIDownloadManager::sendSearch(int32_t wanted, const std::string& appName, bool resetBackoff,
                                    const Record& file) {
    if (!DW_CHECK(S_CH, file != nullptr)) return;
    CLIFileAttributes& r = *file;
    const std::string url = DWMaskUrlForLog(r.getString(FA::S_URL));
    const bool newMechanism = r.test(FA::S_NEW_DOWNLOAD_MECHANISM);
    DWData message;
    if (newMechanism) {
        message.setStartLine(
            DWControlPlaneProtocol::startLineOf(DWControlPlaneProtocol::CliCnSearchV2::S_METHOD));
        if (!addCnCommandIntegrityHeaders(message, r)) return;
    } else {
        message.setStartLine(DWControlPlaneProtocol::startLineOf(
            DWControlPlaneProtocol::CliCnSearchV2::S_METHOD_V1));
        message.setInt64("CustomerID", r.calc64(FA::S_CID));
        message.setHeader("Url", r.getString(FA::S_URL));
        const std::string auth = r.getCredential(FA::S_AUTH_TOKEN);
        if (!auth.empty()) message.setHeader("Auth", auth);
        if (r.calc64(FA::S_SEARCHES) == 0) message.setInt("Initial", 1);
        r.increment(FA::S_SEARCHES, 1);
        if (!appName.empty()) r.setString(FA::S_APP_NAME, appName);
    }
    if (r.test(FA::S_ORIGIN_ONLY)) {
        wanted = 0;
        if (newMechanism)
            DW_LOG_WARN(S_CH, "Search performed using new mechanism for URL '" + url +
                                  "', but looking for 0 results due to origin only");
    }
    message.setInt("NumResults", wanted);
    if (m_megaPort && _config->test(CLIConfig::enabledriftwing) &&
        !DWMegaUtilsIsFirewalled(_globalData->getString(CLIGlobalData::megaAddress)))
        message.setInt("Zuri", 1);
    message.setInt64("TransId", r.calc64(FA::S_TRANS_ID));
    message.setHeader("ApiVersion", r.getString(FA::S_API_VERSION));
    logMessageToCn(message);
    _sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE, message.serialize());
    DW_LOG_INFO(S_CH, "Queued SEARCH for '" + url + "', version hash '" +
                          r.getString(FA::S_INTEGRITY_VERSION) + "'");
    _awaitHelpAnswers(r.getKey(), wanted);

    const std::string masterVersion = r.getString(FA::S_INTEGRITY_MASTER_VERSION);
    if (!newMechanism || masterVersion.empty()) return;
    if (_config->test(CLIConfig::EnableResearchDurationGrouping)) {
        const int64_t initial = _config->calc64(CLIConfig::DefaultResearchDuration);
        const auto found = _masterVersionSearchTimes.find(masterVersion);
        if (found != _masterVersionSearchTimes.end()) {
            const int64_t old = found->second;
            found->second = resetBackoff ? initial
                                         : std::min(_config->calc64(CLIConfig::MaxResearchDuration),
                                                    twice(old));
            _masterVersionSearchTimes.touch(masterVersion);
            DW_LOG_TRACE(S_CH, "Update master version search timestamp for '" + masterVersion +
                                   "', backoff changed from: " + std::to_string(old) +
                                   " to: " + std::to_string(found->second));
        } else {
            _masterVersionSearchTimes.insert(masterVersion, initial);
            DW_LOG_TRACE(
                S_CH, "Added master version search timestamp for '" + masterVersion +
                          "', table size now: " + std::to_string(_masterVersionSearchTimes.size()));
            const int64_t excess = static_cast<int64_t>(_masterVersionSearchTimes.size()) -
                                   _config->calc64(CLIConfig::MaxResearchElements);
            for (int64_t i = 0; i < excess && !_masterVersionSearchTimes.empty(); ++i) {
                DW_LOG_TRACE(S_CH, "Removing master version search timestamp for '" +
                                       _masterVersionSearchTimes.oldestKey() + "'");
                _masterVersionSearchTimes.eraseOldest();
            }
        }
    }
    // Results that came before this search, each delivered once.
    std::vector<DWData> late;
    if (lookupStoredLateSearchResult(masterVersion, late)) {
        for (const DWData& result : late)
            if (File* open = _openFile(file)) open->processSearchResultV2(result, true);
    }
    cleanupStoredLateSearchResult(masterVersion);
}

bool CLIDownloadManager::isTimeToSearch(DWTimer& searchTimer, bool force, const Record& file) {
    const int64_t initial = _config->calc64(CLIConfig::DefaultResearchDuration);
    const int64_t cap = _config->calc64(CLIConfig::MaxResearchDuration);
    if (force) {
        searchTimer.interval = initial;
        return true;
    }
    const bool hadStarted = searchTimer.start != 0;
    if (!searchTimer.checkAndRestart(_factory.now())) return false;
    const std::string masterVersion = file ? file->getString(FA::S_INTEGRITY_MASTER_VERSION) : "";
    if (_config->test(CLIConfig::EnableResearchDurationGrouping) && !masterVersion.empty()) {
        const auto found = _masterVersionSearchTimes.find(masterVersion);
        if (found != _masterVersionSearchTimes.end()) {
            const int64_t idle = _masterVersionSearchTimes.idleTimeUsec(masterVersion);
            const int64_t backoff = found->second;
            if (idle < backoff) {
                DW_LOG_TRACE(S_CH, "Skipping master version '" + masterVersion +
                                       "' search, last search run " + seconds(idle) +
                                       " seconds ago, backoff is " + seconds(backoff) +
                                       " seconds.");
                return false;
            }
            const int64_t next = std::min(cap, twice(backoff) - idle);
            if (next > 0 && idle <= twice(cap)) {
                searchTimer.interval = next;
                return true;
            }
            DW_LOG_TRACE(S_CH, "Discarding master version '" + masterVersion +
                                   "', time stamp run " + seconds(idle) + " seconds ago.");
            _masterVersionSearchTimes.erase(found);
            searchTimer.interval = initial;
            return true;
        }
    }
    searchTimer.interval = hadStarted ? std::min(cap, twice(searchTimer.interval)) : initial;
    return true;
}
