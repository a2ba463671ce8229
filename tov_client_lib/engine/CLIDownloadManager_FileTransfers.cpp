// What a download keeps of its sources' transfers: the DLSTAT lists and totals, the HTTP error
// count toward simple download mode, the bytes uploaded to peers against the upload ratio, the
// peers' receive speed and the optional performance log; and the drop of every HTTP connection
// after a hash failure.
#include <algorithm>

#include "CLIConfig.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Sources.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIPersistentConnectionPool.h"
#include "DW.h"
#include "DWLog.h"
#include "DWSaturating.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;

using HttpStatus = CLIHttpTransferStatus;

// A peer's GUID: 32 lower-case hexadecimal digits.
bool isPeerName(const std::string& name) {
    return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The separator goes in front of an item only when the list already holds text, so "a" followed by
// "b" gives "a, b" with nothing trailing.
void appendItem(std::string& list, const std::string& item) {
    if (!list.empty()) list += ", ";
    list += item;
}

}  // namespace

// The report codes come from the status's family (CLITransferStatus.h); the udp flag says no
// more than that family.
void CLIDownloadManager::File::recordTransfer(const std::string& name, int64_t contentBytes,
                                              int64_t bytesReceived, int64_t bytesSent,
                                              int64_t durationUsec, CLITransferStatus status,
                                              bool /*udp*/, bool http) {
    // An unrecognized status only adds this warning: the transfer still goes into the lists and
    // totals below under its report code.
    if (!status.isRecognized())
        DW_LOG_WARN(S_CH, "Source '" + name + "' recording trasfer with unrecognized status #" +
                              std::to_string(status.getNumber()) + ", ignoring.");
    const int32_t code = status.getReportCode();
    DW_LOG_INFO(S_CH,
                "Source '" + name + "' finished transfer with '" + std::to_string(code) + "'");
    // In simple mode an abnormal end marks the mode as failed, except while _simpleStartingOver is
    // set, so that a transfer ending during a start-over is not held against it.
    if (_simpleDownloadMode && !status.endedNormally() && !_simpleStartingOver)
        _simpleModeFailed = true;
    // Statuses other than these two leave the count alone, so it means unsuccessful responses
    // since the last S_OK, not bad transfers in a row: two bad responses, some other ending and
    // one more bad response make three.
    if (http) {
        if (status == HttpStatus::S_UNSUCCESSFUL_RESPONSE) handleNonFatalHttpError();
        if (status == HttpStatus::S_OK) _httpErrorCount = 0;
    }
    // The four lists must grow together, one item for each transfer, because an entry is matched
    // with its status or time only by its position.
    appendItem(_dlstatSourceNameList, name);
    appendItem(_dlstatSourceContentBytesReceivedList, std::to_string(contentBytes));
    // Microseconds become whole milliseconds, rounded down: 1999 is listed as 1.
    appendItem(_dlstatSourceTimeList, std::to_string(durationUsec / 1000));
    appendItem(_dlstatSourceStatusList, std::to_string(code));
    _dlstatTotalBytesReceived += bytesReceived;
    _dlstatTotalBytesSent += bytesSent;
    // Peer figures are a part of the totals above, not an addition to them. The time is summed in
    // microseconds here, unlike the milliseconds of the list.
    if (isPeerName(name)) {
        _dlstatPeerTime += durationUsec;
        _dlstatPeerContentBytesReceived += contentBytes;
        _dlstatPeerTotalBytesReceived += bytesReceived;
    }
}

// The sum is kept in 64 bits and capped before the cast, so several fast peers give INT32_MAX
// rather than a wrapped, negative speed.
int32_t CLIDownloadManager::File::getPeerRecvSpeed() const {
    int64_t speed = 0;
    for (const auto* list : {&_dwpSourceList, &_driftwingSourceList})
        for (const Source* source : *list) speed += source->getRecvSpeed();
    return static_cast<int32_t>(std::min<int64_t>(speed, INT32_MAX));
}

void CLIDownloadManager::File::updatePeerSent(int32_t bytes) {
    CLIFileAttributes& r = *m_fileAttr;
    // Counting comes before any return, so S_PEERSENT keeps growing without a ratio and after the
    // ratio has been exceeded.
    r.getData()->increment(FA::S_PEERSENT.getName(), bytes);
    if (_maxPeerUploadRatio == 0) {
        DW_LOG_TRACE(S_CH, "No peer UL/DL ratio set for this download, file '" + _url + "'");
        return;
    }
    // Once set, the flag ends the work here, so the log lines and the remove message below are not
    // repeated with each further block sent.
    if (r.test(FA::S_PEER_RATIO_EXCEEDED)) return;
    // With a ratio of 3 and a size of 1000 the allowance is 3000: 2999 bytes sent returns below,
    // 3000 counts as exceeded.
    const int64_t sent = r.calc64(FA::S_PEERSENT);
    int64_t size = r.calc64(FA::S_SIZE);
    // "peerratio" comes from any page: the allowance saturates instead of overflowing.
    if (sent < DWSaturatingMultiply(_maxPeerUploadRatio, size)) {
        DW_LOG_TRACE(S_CH, "Under peer UL/DL ratio for '" + _url + "'");
        return;
    }
    r.getData()->setBool(FA::S_PEER_RATIO_EXCEEDED.getName(), true);
    // A size of 0 makes the allowance 0, so the ratio counts as exceeded at once. Setting 1 keeps
    // the division in the log line from dividing by zero.
    if (size == 0) {
        DW_LOG_WARN(S_CH, "How are we sending but don't have the file size?, file '" + _url + "'");
        size = 1;
    }
    DW_LOG_INFO(S_CH, std::string(_peerRatioFromUserSetting ? "User's" : "Global") +
                          " peer UL/DL ratio (" + std::to_string(_maxPeerUploadRatio) +
                          ") exceeded for '" + _url + "', current: " + std::to_string(sent / size) +
                          ", disabling peer uploads for this file.");
    DW_LOG_INFO(S_CH, "Removing '" + _url + "' because peer UL/DL ratio is exceeded.");
    CLIDownloadManager::sendRemoveFileMessage(r, _globalData, _sharedData);
}

// Returns whether the entry was kept; without a configuration nothing is. The first value for a
// key creates its list, and later ones are appended with their time.
bool CLIDownloadManager::File::addPerformanceLogEntry(const std::string& key, int64_t value) {
    if (!_config || !_config->test(CLIConfig::EnablePerformanceLog)) return false;
    _performanceLog[key].emplace_back(_now(), value);
    return true;
}

void CLIDownloadManager::File::handleNonFatalHttpError() {
    // Only a new-mechanism download that is neither in simple mode nor already marked for it is
    // counted, as the others have nothing to switch to.
    CLIFileAttributes& r = *m_fileAttr;
    if (!r.test(FA::S_NEW_DOWNLOAD_MECHANISM) || _simpleDownloadMode ||
        r.test(FA::S_SIMPLE_DOWNLOAD_MECHANISM))
        return;
    const int32_t limit =
        static_cast<int32_t>(_config ? _config->calc64(CLIConfig::HttpErrorLimit) : 12);
    ++_httpErrorCount;
    // The limit itself is still allowed: with the default of 12, the 13th counted error asks for
    // the switch.
    if (_httpErrorCount > limit) {
        DW_LOG_WARN(S_CH, "Allowable HTTP source error count exceeded for '" + _url +
                              "', (limit: " + std::to_string(limit) +
                              "), switching to simple download mode.");
        requestSimpleDownloadMode(SimpleDownloadReason::HTTP_ERROR_LIMIT_EXCEEDED);
        return;
    }
    DW_LOG_INFO(S_CH, "Current HTTP source error count for '" + _url + "' is " +
                          std::to_string(_httpErrorCount) + ", limit: " + std::to_string(limit));
}

void CLIDownloadManager::File::_removeAllHttpConnections() {
    // A missing configuration does not stop the drop; only the setting turned off does.
    if (_config && !_config->test(CLIConfig::DisconnectHttpPconnOnHashFailure)) return;
    CLIPersistentConnectionPool* pool = _manager ? _manager->getConnectionPool() : nullptr;
    // The count is read once, before closing starts, and bounds the loop. It is 0 without a
    // manager or pool, so the null pool is not used.
    const int64_t pruned = pool ? pool->getHttpCount() : 0;
    // The pool serves every file of the manager: all its HTTP connections go.
    for (int64_t i = 0; i < pruned; ++i) pool->onClose(pool->getLeastRecentlyUsedHttp());
    int64_t closed = 0;
    // The cast relies on this list holding nothing but HTTPSource objects, and the loop on
    // forceClose leaving the list itself unchanged.
    for (Source* source : _httpSourceList) {
        static_cast<HTTPSource*>(source)->forceClose();
        ++closed;
    }
    if (pruned > 0 || closed > 0)
        DW_LOG_WARN(S_CH, "Prune " + std::to_string(pruned) +
                              " persistent http connection(s) and close " + std::to_string(closed) +
                              " active http connection(s) on hash failures.");
    // Reached even when no connection was closed, since only the setting returns early.
    _httpThrottleTimer.start = 0;
}
