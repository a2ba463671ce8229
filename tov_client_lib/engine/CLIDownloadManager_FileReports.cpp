// State reports: how a download is going (started, resumed, paused, checked, finished,
// completed, failed), as a DlmState cookie that the housekeeping thread sends in a HEAD request
// to the file's URL. Under the new download mechanism the content server's settings may turn
// them off; until the settings are known the reports are held back in the object.
//
//   DlmState="3+0+<srid>+<seconds>+<name>+<uniquerecv-1>+<totalrecv-1>+<size>+<detail>"
//   detail: TransId=<8 hex>_Guid=<guid>_IP=<ip>[_Reason=...|_Integrity=Pass...|_PeerEff=...]
#include <algorithm>
#include <cstdint>
#include <string>

#include "CLIConfig.h"
#include "CLICookieJar.h"
#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLIObjectFactory.h"
#include "CLIScheduler.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWLog.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;

const char* const S_REPORT_NAMES[] = {"Start",      "Resume",   "Pause", "Integrity",
                                      "DLComplete", "Complete", "Error"};
constexpr size_t S_MAX_QUEUED_REPORTS = 20;

std::string withoutUnderscores(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
    return text;
}

}  // namespace

std::string CLIDownloadManager::File::_stateReportCookie(int code, const std::string& text) {
    CLIFileAttributes& r = *m_fileAttr;
    int64_t usec = 0;
    if (code != 0) usec = r.calc64(FA::S_DOWNLOADING_TIME);
    if (code == 4 && _contigutronScheduler) usec += _now() - _contigutronScheduler->getStartTime();
    const double seconds = static_cast<double>(usec / 1000) / 1000.0;
    const int64_t totalRecv = r.calc64(FA::S_TOTALRECV);
    const int64_t total = std::max<int64_t>(0, totalRecv - 1);
    const int64_t failed = r.calc64(FA::S_FAILED_BYTES);
    const int64_t peerRecv = r.calc64(FA::S_PEERRECV);

    std::string detail =
        "TransId=" + DWHexString(static_cast<uint32_t>(r.calc64(FA::S_TRANS_ID)), 8) +
        "_Guid=" + (_globalData ? _globalData->getString(CLIGlobalData::guid) : std::string()) +
        "_IP=" +
        (_globalData ? _globalData->getString(CLIGlobalData::externalIpAddress) : std::string());
    switch (code) {
        case 1:
        case 2:
        case 6:
            detail += "_Reason=" + withoutUnderscores(text);
            break;
        case 3:
            detail += "_Integrity=Pass";
            if (failed != 0) detail += "_FailedBytes=" + std::to_string(failed);
            break;
        case 5:
            if (failed != 0) detail += "_FailedBytes=" + std::to_string(failed);
            if (total != 0 && peerRecv != 0)
                detail += "_PeerEff=" + std::to_string(peerRecv * 100 / totalRecv);
            break;
        default:
            break;
    }
    return "DlmState=\"3+0+" + r.getString(FA::S_SRID) + "+" + DWDoubleToString(2, seconds) + "+" +
           S_REPORT_NAMES[code] + "+" +
           std::to_string(std::max<int64_t>(0, r.calc64(FA::S_UNIQUERECV) - 1)) + "+" +
           std::to_string(total) + "+" + std::to_string(r.calc64(FA::S_SIZE)) + "+" + detail + "\"";
}

void CLIDownloadManager::File::_sendStateReport(int code, const std::string& text) {
    CLIFileAttributes& r = *m_fileAttr;
    const bool newer = r.test(FA::S_NEW_DOWNLOAD_MECHANISM);
    const bool gotSettings = r.test(FA::S_GOT_SETTINGS);
    const std::string key = DWFileAttributes::makeFileKey(_cid, _url);
    if (newer && gotSettings && r.test(FA::S_DISABLE_STATE_REPORTS)) {
        DW_LOG_INFO(S_CH, "State reports are disabled for object " + key);
        return;
    }
    if (code < 0 || code > 6) {
        DW_LOG_WARN(S_CH, "Invalid State report Code sent: " + std::to_string(code) + ".Ignoring.");
        return;
    }
    const std::string cookie = _stateReportCookie(code, text);
    std::string header = cookie;
    CLICookieJar::CookieCollection* jar =
        _manager ? _manager->getFactory().getCookieJar() : nullptr;
    if (jar) {
        const std::string cookies = CLICookieJar::getCookies(_url, *jar);
        if (!cookies.empty()) header += ";" + cookies;
    }
    DWData message("STATEMSG");
    message.setHeader("cidURL", key);
    message.setHeader("Cookie", header);

    // The log names the report only: the jar's cookies may be a session's credentials.
    if (newer && !gotSettings) {
        if (_queuedStateReports.size() > S_MAX_QUEUED_REPORTS) {
            DW_LOG_WARN(S_CH, "Not enqueuing state reporting message: '" + cookie + "' to URL '" +
                                  _url + "', queue is full.");
            return;
        }
        _queuedStateReports.push_back(message.serialize());
        DW_LOG_INFO(S_CH, "Enqueuing HEAD request state reporting message: '" + cookie +
                              "' to URL '" + _url +
                              "', will be sent only after we know state reporting is enabled for "
                              "this object.");
        return;
    }
    DW_LOG_INFO(S_CH, "Sending HEAD request state reporting message: '" + cookie + "' to URL '" +
                          _url + "'.");
    if (_sharedData) _sharedData->queuePushBack(CLISharedData::S_BRAIN_QUEUE, message.serialize());
}

void CLIDownloadManager::File::_sendInitialStateReport() {
    CLIFileAttributes& r = *m_fileAttr;
    if (&r.getFileState() == &DWFileState::S_COMPLETE) {
        DW_LOG_INFO(S_CH, "No initial state report required for files already in COMPLETE state");
        return;
    }
    if (_initialStateReportSent || r.calc64(FA::S_SIZE) <= 0) return;
    if (!r.test(FA::S_SENT_SRSTART_MSG)) {
        _sendStateReport(0, "");
        r.setBool(FA::S_SENT_SRSTART_MSG, true);
        DW_LOG_INFO(S_CH, "Start state report sent for " + _url);
    } else if (r.test(FA::S_RESUMING)) {
        DW_LOG_INFO(S_CH, "Start state report is sent,so sending resume for " + _url);
        _sendStateReport(1, r.getString(FA::S_PAUSE_REASON));
    }
    _initialStateReportSent = true;
}
