// Zuri connectivity: how many of the Driftwing sources' UDP connections failed, per NAT type of
// the peer, and the diagnostic dump written when the success rate of a whole sample stays below
// the configured threshold. The counters live only for the run and restart after each dump.
#include <cstdint>
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIObjectFactory.h"
#include "DWLog.h"
#include "DWMegaUtilsZuri.h"
#include "DWNetMonitor.h"
#include "DWSystemMonitor.h"
#include "DWTime.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER;

// The success percentage, truncated. Whole numbers keep exact quotients exact: in floating point
// 4 failures of 5 come out as 19 %.
int64_t connectivityPercent(int64_t attempts, int64_t failures) {
    // Multiplying before dividing keeps the fraction: 5 attempts with 4 failures give 1 * 100 / 5
    // = 20, where 1 / 5 first would give 0. No attempts count as 0 %, which also avoids a division
    // by zero.
    return attempts > 0 ? (attempts - failures) * 100 / attempts : 0;
}

}  // namespace

// Adds one connection result to the totals and to its NAT type, then decides whether the sample is
// large and bad enough for the dump. Each call logs the current rate, dump or not.
void CLIDownloadManager::countMegaConnection(const std::string& address, bool succeeded) {
    std::string outer, type, hostPort, natType, natAddress;
    // An address that does not split counts under what was found of its NAT type (mostly none).
    DWMegaUtilsParseAddress(address, outer, type, hostPort, natType, natAddress);
    ++_megaConnectAttempts;
    // Counted for failures and successes alike, so each type in the failure map is also in this
    // one and getNatConnectivityText can walk this map alone.
    ++_megaAttemptsByNatType[natType];
    if (!succeeded) {
        ++_megaConnectFailures;
        ++_megaFailuresByNatType[natType];
    }
    const int64_t attempts = _megaConnectAttempts;
    const int64_t failures = _megaConnectFailures;
    const int64_t connectivity = connectivityPercent(attempts, failures);
    DW_LOG_INFO(S_CH, "Current Zuri connectivity, attempts: " + std::to_string(attempts) +
                          " failures: " + std::to_string(failures) +
                          " connectivity: " + std::to_string(connectivity) + "%");

    // Without a configuration the threshold is 0, which turns the dump off whatever the sample
    // size.
    const int64_t threshold = _config ? _config->calc64(CLIConfig::connectivitywarnthreshold) : 0;
    const int64_t sample = _config ? _config->calc64(CLIConfig::connectivitysamplesize) : 200;
    // The sample must be exceeded, not just reached: with a size of 200 the first possible dump is
    // at attempt 201. At 201 attempts and 150 failures the rate is 5100 / 201 = 25 %, so a
    // threshold of 30 dumps and one of 25 does not.
    if (threshold == 0 || attempts <= sample || connectivity >= threshold) return;

    DW_LOG_WARN(S_CH, "Zuri connectivity " + std::to_string(connectivity) +
                          "% is below threshold (" + std::to_string(threshold) + "%)," +
                          " attempts: " + std::to_string(attempts) +
                          " failures: " + std::to_string(failures));
    const int64_t now = _factory.now();
    // Zero means there was no earlier dump in this run, so there is no interval to report.
    if (_lastConnectivityWarnTime != 0)
        DW_LOG_WARN(S_CH, "Last connectivity warn " +
                              DWTime::formatDurationUsec(now - _lastConnectivityWarnTime) +
                              " ago.");
    _lastConnectivityWarnTime = now;
    DW_LOG_WARN(S_CH, getNatConnectivityText());
    DW_LOG_WARN(S_CH, getFilesStatusText());
    DW_LOG_INFO(DWLogCh::DW_SYSTEM_MONITOR, DWSystemMonitor::getInstance().toString());
    DW_LOG_WARN(S_CH, DWNetMonitor::getInstance()->toString());
    if (_globalData && _globalData->test(CLIGlobalData::connectedToCn))
        DW_LOG_WARN(S_CH, "Online for: " + DWTime::formatDurationUsec(now - _onlineSince));
    else
        DW_LOG_WARN(S_CH, "Not currently online");
    DW_LOG_WARN(S_CH, "My Zuri address: " +
                          (_globalData ? _globalData->getString(CLIGlobalData::megaAddress) : ""));

    // Cleared after the texts above have read them, and all four together, so that the totals and
    // the per-type counts describe the same sample. The time of the last dump is kept for the next
    // one's interval.
    _megaAttemptsByNatType.clear();
    _megaFailuresByNatType.clear();
    _megaConnectAttempts = 0;
    _megaConnectFailures = 0;
}

std::string CLIDownloadManager::getNatConnectivityText() {
    std::string text = "\nConnectivity per NAT type\n" + std::string(34, '-') + "\n";
    for (const auto& [natType, attempts] : _megaAttemptsByNatType) {
        // Looked up with find, as a type without failures has no entry: it counts as 0 failures
        // and the map is not changed by reading it.
        const auto found = _megaFailuresByNatType.find(natType);
        const int32_t failures = found == _megaFailuresByNatType.end() ? 0 : found->second;
        text += "  " + natType + ": " + std::to_string(connectivityPercent(attempts, failures)) +
                "%, attempts: " + std::to_string(attempts) +
                ", failures: " + std::to_string(failures) + "\n";
    }
    return text;
}

std::string CLIDownloadManager::getFilesStatusText() {
    std::string text = "\nTotal number of active Files: " + std::to_string(_cidURLFileMap.size()) +
                       "\n" + std::string(44, '-') + "\n";
    int number = 0;
    for (const auto& [key, seam] : _cidURLFileMap) {
        const boost::shared_ptr<CLIFileAttributes> record = seam ? seam->getRecord() : nullptr;
        // Entries without a record are left out and get no number, so the list can be shorter than
        // the total in the heading, which is the size of the whole map.
        if (!record) continue;
        // Every open download is a File; another seam shows no sources.
        const auto* file = dynamic_cast<const File*>(seam.get());
        text += "#" + std::to_string(++number) + " '" + key +
                "' status: " + record->getFileState().getName() + "\n";
        text += "  Source counts by direction: [up: " +
                std::to_string(file ? file->getNumULPeers() : 0) +
                ", down: " + std::to_string(file ? file->getNumDLPeers() : 0) + "]\n";
        text += "  Source counts by transport: [dwp: " +
                std::to_string(file ? file->getDwpSourceCount() : 0) +
                ", driftwing: " + std::to_string(file ? file->getDriftwingSourceCount() : 0) +
                ", all: " + std::to_string(file ? file->getAllSources().size() : 0) + "]\n";
    }
    return text;
}
