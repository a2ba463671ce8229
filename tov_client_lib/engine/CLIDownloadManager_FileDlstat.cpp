// DLSTAT reports and the one INITIATED message of a download. Every report carries the bytes
// since the previous one (the record's "prev" keys, kept across restarts); a full report adds
// the run's totals, timing, source lists and state. Reports go to the global data's online-only
// command list, which the control-plane side sends while online.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIScheduler.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWLog.h"
#include "DWMegaUtilsZuri.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

// Builds each report from two sets of counters: those in the record, which outlive a run, and the
// _dlstat members, which cover this one. _sendDLSTAT takes the deltas, lets _startDlstat identify
// the file, adds the common part and, for a full report, the details. Building a report also
// changes the record: previous values move on, byte counts are zeroed, time and overhead totals
// are stored and one-time texts are removed. Two calls in a row therefore give different messages.
// The INITIATED message shares only the head and the way out.
const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> list;
    DWSplitList(list, text, ",", false, true);
    return list;
}

// A mismatch is only logged; the report still carries the lists as they are.
void checkSameLength(size_t names, size_t other, const char* expression) {
    if (names != other)
        DW_LOG_WARN(S_CH, std::string("Expected condition false. (") + expression + ")");
}

// Rounds to a fixed three places, so 1.5 becomes "1.500". The size limit cuts off a longer text
// instead of overrunning the buffer.
std::string threeDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

}  // namespace

// Writes the part that identifies the file: host and URL for a customer origin, otherwise the
// integrity headers. False means the file could not be identified, but by then the message already
// has its start line and timestamp, so the caller has to decide whether to drop it.
bool CLIDownloadManager::File::addDlstatHead(DWData& message) {
    CLIFileAttributes& r = *m_fileAttr;
    message.setStartLine("DLSTAT");
    message.setInt64("Timestamp", _now());
    if (!r.test(FA::S_USE_CUSTOMER_ORIGIN))
        return CLIDownloadManager::addCnCommandIntegrityHeaders(message, r);
    const std::string url = r.getString(FA::S_URL);
    std::string host;
    if (!DWNet::extractDomainFromUrl(url, host)) return false;
    message.setHeader("AltOriginCustomerId", host);
    message.setHeader("AltOriginResourceId", url);
    return true;
}

// With deltasOnly set, pauseReason is not used. A full report passes it on to _addDlstatReport.
void CLIDownloadManager::File::_sendDLSTAT(bool deltasOnly, const std::string& pauseReason) {
    // A first-generation file reports nothing before its first search result.
    if (!m_fileAttr->test(FA::S_NEW_DOWNLOAD_MECHANISM) && _searchCount == 0) return;
    DWData message;
    // The "prev" keys move on even when the report cannot be sent.
    const DlstatDeltas deltas = _takeDlstatDeltas();
    // The answer is kept until the end instead of returning at once, because the steps in between
    // also update the record: they zero the byte counts and store the totals.
    const bool send = _startDlstat(message);
    _addDlstatDeltas(message, deltas);
    if (deltasOnly)
        message.setInt("DeltasOnly", 1);
    else
        _addDlstatReport(message, pauseReason);
    if (!send) return;
    CLIDownloadManager::logMessageToCn(message);
    // Without global data the message is logged and then dropped, although its deltas are already
    // used up.
    if (_globalData) _globalData->onlineOnlyCommandListPushBack(message.serialize());
}

// Reading a delta also uses it up. With a stored previous value of 600 and a counter at 1000, this
// returns 400 and stores 1000; a second call before more bytes arrive returns 0. Call it once per
// report.
CLIDownloadManager::File::DlstatDeltas CLIDownloadManager::File::_takeDlstatDeltas() {
    CLIFileAttributes& r = *m_fileAttr;
    struct Counter {
        const DWJsonDictionary::NumberKey& now;
        const DWJsonDictionary::NumberKey& previous;
        // A pointer to the field that receives the difference, so one loop serves all rows. A new
        // counter needs a field in DlstatDeltas, a "prev" key and a row in the table.
        int64_t DlstatDeltas::*delta;
    };
    static const Counter counters[] = {
        {FA::S_TOTALRECV, FA::S_PREV_TOTAL_RECV, &DlstatDeltas::total},
        {FA::S_PEERRECV, FA::S_PREV_PEER_RECV, &DlstatDeltas::peer},
        {FA::S_VERIFIED_BYTES, FA::S_PREV_VERIFIED_BYTES, &DlstatDeltas::verified},
        {FA::S_FAILED_BYTES, FA::S_PREV_FAILED_BYTES, &DlstatDeltas::failed},
        {FA::S_HASHLESS_BYTES, FA::S_PREV_HASHLESS_BYTES, &DlstatDeltas::hashless},
    };
    DlstatDeltas deltas;
    for (const Counter& counter : counters) {
        const int64_t value = r.calc64(counter.now);
        deltas.*counter.delta = value - r.calc64(counter.previous);
        r.setInt64(counter.previous, value);
    }
    return deltas;
}

// Returns whether the message may be sent. A first-generation file is identified by Cid and Url
// and can always be reported; a new-mechanism file depends on its head.
bool CLIDownloadManager::File::_startDlstat(DWData& message) {
    CLIFileAttributes& r = *m_fileAttr;
    if (!r.test(FA::S_NEW_DOWNLOAD_MECHANISM)) {
        message.setStartLine(std::string(DWControlPlaneProtocol::S_DWP) +
                             DWControlPlaneProtocol::CliCnDlStat::S_METHOD_V1);
        message.setInt("Cid", _cid);
        message.setHeader("Url", _url);
        return true;
    }
    bool send = addDlstatHead(message);
    const std::string simpleReason = r.getString(FA::S_SIMPLE_DOWNLOAD_REASON);
    if (!simpleReason.empty()) {
        message.setHeader("SimpleDownloadReason", simpleReason);
        // The reason for simple mode is worth reporting by itself, so it overrides a failed head.
        send = true;
    }
    return send;
}

void CLIDownloadManager::File::_addDlstatDeltas(DWData& message, const DlstatDeltas& deltas) {
    CLIFileAttributes& r = *m_fileAttr;
    message.setHeader("ApiVersion", r.getString(FA::S_API_VERSION));
    message.setInt64("TransId", r.calc64(FA::S_TRANS_ID));
    message.setInt64("HashedContentBytesDelta", deltas.verified);
    message.setInt64("HashFailedContentBytesDelta", deltas.failed);
    // Origin bytes have no counter here and are what remains after the peers' share: a total delta
    // of 1000 with 300 from peers gives 700.
    message.setInt64("OriginContentBytesDelta", deltas.total - deltas.peer);
    message.setInt64("PeerContentBytesDelta", deltas.peer);
    message.setInt64("FirstByteCountDelta", r.calc64(FA::S_FIRST_BYTE_COUNT));
    message.setInt64("LastByteCountDelta", r.calc64(FA::S_LAST_BYTE_COUNT));
    message.setHeader("ContentType", r.getString(FA::S_CONTENTTYPE));
    message.setInt64("HashlessBytesDelta", deltas.hashless);
    // These two counts have no "prev" key. They are sent whole and start again from 0, so the
    // reset must come after both were put in the message.
    r.setInt64(FA::S_FIRST_BYTE_COUNT, 0);
    r.setInt64(FA::S_LAST_BYTE_COUNT, 0);
    if (r.test(FA::S_ORIGIN_ONLY)) message.setInt("RequestedEdgeOnly", 1);
    message.setHeader("NumHTTPSources", std::to_string(_httpSourceList.size()));
    // Peers are spread over two source lists, and the report gives one number for both.
    message.setHeader("NumPeerSources",
                      std::to_string(_dwpSourceList.size() + _driftwingSourceList.size()));
}

void CLIDownloadManager::File::_addDlstatReport(DWData& message, const std::string& pauseReason) {
    CLIFileAttributes& r = *m_fileAttr;
    // No scheduler, or one with start time 0, means no elapsed time, so the report adds nothing to
    // the stored time.
    const int64_t started = _contigutronScheduler ? _contigutronScheduler->getStartTime() : 0;
    const int64_t elapsed = started != 0 ? _now() - started : 0;
    const int64_t timeTaken = r.calc64(FA::S_TIME_TAKEN) + elapsed;
    const int64_t withOverhead =
        r.calc64(FA::S_TOTAL_RECV_WITH_OVERHEAD) + _dlstatTotalBytesReceived;
    r.setInt64(FA::S_TIME_TAKEN, timeTaken);
    r.setInt64(FA::S_TOTAL_RECV_WITH_OVERHEAD, withOverhead);

    std::string outer, type, address, natType, natAddress;
    const std::string megaAddress =
        _globalData ? _globalData->getString(CLIGlobalData::megaAddress) : std::string();
    // Only natType is used from the parsed address; a failed parse replaces it with a fixed text
    // so the header always has a value.
    if (!DWMegaUtilsParseAddress(megaAddress, outer, type, address, natType, natAddress))
        natType = "unknown:udp";

    // The source lists are comma-separated texts that belong together by position: entry n of each
    // describes the same source. That is why their lengths are compared with that of the names.
    const std::vector<std::string> names = splitList(_dlstatSourceNameList);
    const std::vector<std::string> contents = splitList(_dlstatSourceContentBytesReceivedList);
    checkSameLength(names.size(), contents.size(),
                    "peerGUIDList.size() == peerContentBytesReceivedList.size()");
    checkSameLength(names.size(), splitList(_dlstatSourceTimeList).size(),
                    "peerGUIDList.size() == peerTimeList.size()");
    checkSameLength(names.size(), splitList(_dlstatSourceStatusList).size(),
                    "peerGUIDList.size() == peerStatusList.size()");
    // Sums the run's bytes over the sources: "300,200" gives 500 for ContentBytes.
    int64_t contentSum = 0;
    for (const std::string& entry : contents) contentSum += DWStringToInt64(entry);

    const DWFileState* state = &r.getFileState();
    // A file in MOVING has finished downloading and only awaits its final place, so it is reported
    // as complete. Only this local pointer changes, not the record, and the checks below see the
    // replaced state.
    if (state == &DWFileState::S_MOVING) state = &DWFileState::S_COMPLETE;
    // The first-generation head holds just Cid and Url, so hash and size are added here.
    if (!r.test(FA::S_NEW_DOWNLOAD_MECHANISM)) {
        message.setHeader("Hash", r.getString(FA::S_HASH));
        message.setInt64("Filesize", r.calc64(FA::S_SIZE));
    }
    message.setHeader("StartTime",
                      threeDecimals(r.getData()->getDouble(FA::S_START_TIME.getName())));
    // Not every state has a status value; its name is the fallback.
    message.setHeader(
        "Status", state->getStatusValue() ? state->getStatusValue()->toString() : state->getName());
    // Where a name exists with and without V2, the plain one covers this run and the V2 one comes
    // from or includes the record's stored totals. The times are whole-number divisions, so 1999
    // is sent as 1.
    const std::pair<const char*, int64_t> numbers[] = {
        {"HashedContentBytes", _dlstatHashedContentBytesReceived},
        {"HashedContentBytesV2", r.calc64(FA::S_VERIFIED_BYTES)},
        {"HashFailedContentBytes", r.calc64(FA::S_FAILED_BYTES)},
        {"HashlessBytes", r.calc64(FA::S_HASHLESS_BYTES)},
        {"ContentBytes", contentSum},
        {"ContentBytesV2", r.calc64(FA::S_TOTALRECV)},
        {"TotalBytes", _dlstatTotalBytesReceived},
        {"TotalBytesV2", withOverhead},
        {"Time", elapsed / 1000},
        {"TimeV2", timeTaken / 1000},
        {"PeerContentBytes", _dlstatPeerContentBytesReceived},
        {"PeerContentBytesV2", r.calc64(FA::S_PEERRECV)},
        {"PeerTotalBytes", _dlstatPeerTotalBytesReceived},
        {"PeerTime", _dlstatPeerTime / 1000},
    };
    for (const auto& [name, value] : numbers) message.setInt64(name, value);
    message.setHeader("PeerGUIDList", _dlstatSourceNameList);
    message.setHeader("PeerContentByteList", _dlstatSourceContentBytesReceivedList);
    message.setHeader("PeerTimeList", _dlstatSourceTimeList);
    message.setHeader("PeerStatusList", _dlstatSourceStatusList);
    message.setHeader("NatType", natType);
    message.setInt("NumHashFailures", _dlstatNumHashFailures);
    if (state == &DWFileState::S_UNKNOWN) DW_LOG_WARN(S_CH, "Got S_UNKNOWN state.");
    if (!pauseReason.empty()) {
        // An unexpected state only gets a warning; the reason is sent anyway.
        if (state != &DWFileState::S_PAUSED && state != &DWFileState::S_DISCONNECTED)
            DW_LOG_WARN(S_CH, "Pause reason set to '" + pauseReason +
                                  "', but state isn't PAUSED or DISCONNECTED.");
        message.setHeader("PauseReason", pauseReason);
    }
    // A resumed run reports the pause that just ended, once; a failed one its details, once.
    if (state == &DWFileState::S_DOWNLOADING) {
        const std::string ended = r.getString(FA::S_PAUSE_REASON);
        if (!ended.empty()) message.setHeader("PauseReason", ended);
        // Removed even if the report is not sent afterwards, because _sendDLSTAT checks that only
        // after this method.
        r.remove(FA::S_PAUSE_REASON);
    } else if (state != &DWFileState::S_COMPLETE) {
        // Covers every state other than downloading and complete, so a waiting file reports its
        // details too. A moving file counts as complete here and keeps them.
        const std::string extra = r.getString(FA::S_EXTRA_FAILURE_INFO);
        if (!extra.empty()) message.setHeader("ExtraInfo", extra);
        r.remove(FA::S_EXTRA_FAILURE_INFO);
    }
}

// The mark lives in the record, not in this object, so a new object for the same download does not
// send the message again.
void CLIDownloadManager::File::sendInitiateMessageIfNeeded() {
    CLIFileAttributes& r = *m_fileAttr;
    if (r.test(FA::S_INITIATED)) return;
    DWData message;
    // Not marked: a later start tries again.
    if (!addDlstatHead(message)) return;
    // Set as soon as the head succeeds, before the message is queued, so it goes out at most once.
    r.setBool(FA::S_INITIATED, true);
    message.setHeader("Status", "INITIATED");
    message.setInt64("TransId", r.calc64(FA::S_TRANS_ID));
    const std::string appName = r.getString(FA::S_APP_NAME);
    if (!appName.empty()) {
        // Sent only together with a name; a download without one carries neither header.
        message.setInt("AppNew", 1);
        message.setHeader("AppName", appName);
    }
    message.setHeader("APIVersion", r.getString(FA::S_API_VERSION));
    CLIDownloadManager::logMessageToCn(message);
    if (_globalData) _globalData->onlineOnlyCommandListPushBack(message.serialize());
}
