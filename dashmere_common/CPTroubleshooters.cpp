/*
 * Runs the single tests of the diagnostic report, from reading their settings to writing the
 * outcome. troubleshoot() frames a test's run(): the agent tests pass one answer on, while a
 * download test clears an earlier record, starts its transfer and polls the agent until an outcome
 * is clear. m_downloadStarted links run() with the destructor, which deletes the download only if
 * the agent accepted it. Each download test owns its options, because the record handed to the
 * agent points into their strings.
 */
#include "CPTroubleshooters.h"

#include <sstream>

#include "CPDiagnosticReport.h"
#include "CPUtils.h"
#include "DWFile.h"
#include "DWLog.h"
#include "DW_Win32.h"

const char* const CPTroubleshootingSettings::S_FILE = "/troubleshooting.ini";

CPTroubleshootingSettings::CPTroubleshootingSettings() : testHost(SKYLOOM_TROUBLESHOOTING_HOST) {}

CPTroubleshootingSettings CPTroubleshootingSettings::load(const std::string& installFolder) {
    CPTroubleshootingSettings settings;
    std::string text;
    if (!DWFileLoad(text, installFolder + S_FILE)) return settings;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // getline() leaves the carriage return of a Windows line end, which would otherwise become
        // part of the value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only the first equals sign splits, so "TestCookie=a=b" gives the value "a=b". Spaces are
        // kept, an empty value replaces the default, and the last of several equal keys wins.
        // Lines without an equals sign are skipped.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "TestHost")
            settings.testHost = value;
        else if (key == "TestUserName")
            settings.userName = value;
        else if (key == "TestPassword")
            settings.password = value;
        else if (key == "TestCookie")
            settings.cookie = value;
        else if (key == "TestQueryToken")
            settings.queryToken = value;
    }
    return settings;
}

bool CPTroubleshooter::troubleshoot() {
    m_report.writeEmptyLine();
    log(m_name);
    bool passed = run();
    std::string status = "PASSED";
    if (!passed) {
        status = "FAILED";
        // The answer of fix() is taken as the outcome; run() is not repeated after it. With the
        // base class's canFix() a failure goes straight to the status line.
        if (canFix()) {
            log("Failed, but attempting to fix the problem");
            passed = fix();
            if (passed) status = "PASSED";
        }
    }
    log("Status: " + status);
    return passed;
}

void CPTroubleshooter::log(const std::string& text) {
    DW_LOG_INFO(DWLogCh::CP_TROUBLESHOOTER, text);
    m_report.write(text);
}

// The agent's message is dropped here; only its yes or no decides the outcome.
bool CPInterfaceStatusTroubleshooter::run() {
    std::string message;
    return agent().isClientRunning(message);
}

bool CPInterfacePortTroubleshooter::run() {
    std::string message;
    return agent().isClientListening(message);
}

bool CPInterfaceConnectionTroubleshooter::run() {
    return agent().isClientOnline();
}

// The record holds bare pointers into this object's own strings, so they are set after the strings
// have their final values. Moving the unique_ptr leaves the object in place and the pointers
// valid; a copy of the struct would still point into the original, and changing a string later
// could leave its pointer dangling.
std::unique_ptr<CPDownloadOptions> CPDownloadOptions::basicAuth(const std::string& user,
                                                                const std::string& password) {
    auto options = std::make_unique<CPDownloadOptions>();
    options->user = user;
    options->password = password;
    options->record.basicAuthUser = options->user.c_str();
    options->record.basicAuthPassword = options->password.c_str();
    return options;
}

std::unique_ptr<CPDownloadOptions> CPDownloadOptions::cookieAuth(const std::string& cookieValue) {
    auto options = std::make_unique<CPDownloadOptions>();
    // The record takes the whole cookie text, name included: a value of "abc" gives
    // "cookietoken=abc".
    options->cookie = "cookietoken=" + cookieValue;
    options->record.cookieString = options->cookie.c_str();
    return options;
}

std::unique_ptr<CPDownloadOptions> CPDownloadOptions::queryAuth(const std::string& token) {
    auto options = std::make_unique<CPDownloadOptions>();
    // The token is appended as it is, with no leading question mark and no URL escaping.
    options->query = "token=" + token;
    options->record.queryAuth = options->query.c_str();
    return options;
}

namespace {

std::string lastErrorText() {
    return zv_errorToString(zv_getLastError());
}

// Building a std::string from a null pointer is undefined behaviour, so a missing C text becomes
// an empty one.
std::string orEmpty(const char* text) {
    return text ? text : "";
}

// The agent's error for a download, as the report tells it.
std::string errorOf(const zv_fileAttributes& attributes) {
    // With the error string "timeout", error 5 and sub-error 0 the result is: , error "timeout"
    // (code 5, sub-code 0). With no error string and both codes 0 it is empty, so callers can
    // append it without a check.
    std::string text;
    if (attributes.errorString && *attributes.errorString)
        text += ", error \"" + std::string(attributes.errorString) + "\"";
    if (attributes.error != 0 || attributes.subError != 0)
        text += " (code " + std::to_string(attributes.error) + ", sub-code " +
                std::to_string(attributes.subError) + ")";
    return text;
}

}  // namespace

CPDownloadTroubleshooter::CPDownloadTroubleshooter(const std::string& url,
                                                   std::unique_ptr<CPDownloadOptions> options,
                                                   const std::string& name,
                                                   CPDiagnosticReport& report, Timing timing)
    : CPTroubleshooter(name, report),
      m_url(url),
      m_options(std::move(options)),
      m_timing(std::move(timing)) {
    // Filled in here so that the polling loops can call it unchecked; calling an empty
    // std::function throws.
    if (!m_timing.sleep) m_timing.sleep = [](int64_t usec) { DWThreadSleep(usec); };
}

// Opens a handle of its own, since downloadTest() has closed the one it worked with. The wait for
// the agent makes this destructor block, for around half a minute at worst if the agent's calls
// return promptly. Failures only go to the log.
CPDownloadTroubleshooter::~CPDownloadTroubleshooter() {
    if (!m_downloadStarted) return;
    zv_handle* handle = nullptr;
    if (zv_initialize(CPUtils::S_CALLER_NAME, &handle) != 0) {
        DW_LOG_WARN(DWLogCh::CP_DOWNLOAD_TROOUBLESHOOTER,
                    "zv_initialize() failed: " + lastErrorText());
        return;
    }
    if (zv_deleteFile(handle, m_cid, m_url.c_str(), nullptr) != 0)
        DW_LOG_WARN(DWLogCh::CP_DOWNLOAD_TROOUBLESHOOTER,
                    "zv_deleteFile() failed: " + lastErrorText());
    else
        waitUntilGone(handle);
    zv_uninitialize(handle, 0);
}

bool CPDownloadTroubleshooter::waitUntilGone(zv_handle* handle) {
    // The agent drops a deleted record on a round of its own; until then a new request for the
    // same URL would take the old record (and its file) back instead of starting afresh.
    const int64_t start = m_timing.clock();
    for (;;) {
        zv_fileAttributes attributes{};
        const bool found =
            zv_getFileAttributes(handle, m_cid, m_url.c_str(), &attributes, nullptr) == 0;
        // Read before the clean-up call, which could replace the last error.
        const int32_t error = zv_getLastError();
        zv_cleanFileAttributes(handle, &attributes, 0);
        // A failed query ends the wait either way, but only the not-found error proves that the
        // record is gone.
        if (!found) return error == S_FILE_NOT_FOUND;
        // The clock counts microseconds, so the limit is 30,000,000. It is checked after a query,
        // so the agent is asked at least once.
        if (m_timing.clock() - start > S_GONE_WAIT_SECONDS * 1000000) {
            DW_LOG_WARN(DWLogCh::CP_DOWNLOAD_TROOUBLESHOOTER,
                        "Test download still held by the agent after " +
                            std::to_string(S_GONE_WAIT_SECONDS) + " s: " + m_url);
            return false;
        }
        m_timing.sleep(S_POLL_USEC);
    }
}

bool CPDownloadTroubleshooter::run() {
    return downloadTest(m_url, m_options ? &m_options->record : nullptr, *this, m_cid);
}

// Once zv_initialize() has succeeded, every way out has to pass zv_uninitialize(); a new early
// return needs its own call.
bool CPDownloadTroubleshooter::downloadTest(const std::string& url, const zv_fileOptions* options,
                                            CPDownloadTroubleshooter& troubleshooter, int32_t cid) {
    // The test's progress is timed from here, the clean-up of an earlier run's download with it.
    const int64_t started = troubleshooter.seconds();
    zv_handle* handle = nullptr;
    if (zv_initialize(CPUtils::S_CALLER_NAME, &handle) != 0) {
        troubleshooter.reason("zv_initialize() failed: " + lastErrorText());
        return false;
    }
    if (!troubleshooter.clearLeftOver(handle, url, cid)) {
        zv_uninitialize(handle, 0);
        return false;
    }
    if (zv_downloadFile(handle, cid, url.c_str(), options) != 0) {
        troubleshooter.reason("zv_downloadFile() failed: " + lastErrorText());
        zv_uninitialize(handle, 0);
        return false;
    }
    // Set before the watch begins, so that the destructor also removes a download that later fails
    // or stalls.
    troubleshooter.m_downloadStarted = true;
    const bool result = troubleshooter.watchDownload(handle, url, started);
    zv_uninitialize(handle, 0);
    return result;
}

int64_t CPDownloadTroubleshooter::seconds() {
    // Integer division drops the fraction: 30,900,000 microseconds count as 30 s.
    return m_timing.clock() / 1000000;
}

// Why a test failed goes into the report with it.
void CPDownloadTroubleshooter::reason(const std::string& text) {
    log("Reason: " + text);
}

// A finished test download left by an earlier run (whose panel ended before it could delete it)
// would answer from its old record, complete at once or with its old error and file; the test
// measures a download of its own. One in progress is simply watched.
bool CPDownloadTroubleshooter::clearLeftOver(zv_handle* handle, const std::string& url,
                                             int32_t cid) {
    zv_fileAttributes leftOver{};
    const bool settled = zv_getFileAttributes(handle, cid, url.c_str(), &leftOver, nullptr) == 0 &&
                         leftOver.status != ZV_STATUS_DOWNLOADING &&
                         leftOver.status != ZV_STATUS_WAITING;
    zv_cleanFileAttributes(handle, &leftOver, 0);
    // No record, or one still waiting or running, leaves nothing to remove, and the caller goes on
    // to request the download.
    if (!settled) return true;
    DW_LOG_INFO(DWLogCh::CP_DOWNLOAD_TROOUBLESHOOTER,
                "Removing the test download left by an earlier run: " + url);
    if (zv_deleteFile(handle, cid, url.c_str(), nullptr) == 0 && waitUntilGone(handle)) return true;
    reason("the agent still holds an earlier test download: " + lastErrorText());
    return false;
}

bool CPDownloadTroubleshooter::watchDownload(zv_handle* handle, const std::string& url,
                                             int64_t lastChange) {
    int32_t lastStatus = 0;
    int64_t lastTotal = 0;
    bool result = false;
    zv_fileAttributes attributes{};
    for (;;) {
        if (zv_getFileAttributes(handle, 0, url.c_str(), &attributes, nullptr) != 0) {
            DW_LOG_WARN(DWLogCh::CP_DOWNLOAD_TROOUBLESHOOTER,
                        "zv_getFileAttributes() failed : " + lastErrorText());
            reason("zv_getFileAttributes() failed: " + lastErrorText());
            break;
        }
        const int64_t current = seconds();
        // A new status or a new byte total restarts the limit. Times are whole seconds and the
        // comparison is strict: a download unchanged since second 100 is still watched at second
        // 130 and reported stuck from second 131.
        if (attributes.status != lastStatus || attributes.totalRecv != lastTotal) {
            lastStatus = attributes.status;
            lastTotal = attributes.totalRecv;
            lastChange = current;
        } else if (current - lastChange > S_STUCK_SECONDS) {
            reportStuck(attributes);
            break;
        }
        if (attributes.status == ZV_STATUS_COMPLETE) {
            result = true;
            break;
        }
        m_timing.sleep(S_POLL_USEC);
        // Completion has already left the loop above, so a status other than these two means that
        // the download ended without success. The status is the one queried before the sleep.
        if (attributes.status != ZV_STATUS_DOWNLOADING && attributes.status != ZV_STATUS_WAITING) {
            reason("status " + orEmpty(zv_fileStatusToString(attributes.status)) +
                   errorOf(attributes));
            break;
        }
    }
    zv_cleanFileAttributes(handle, &attributes, 0);
    return result;
}

// The log gets the full figures over several lines, the report a single one that begins "Reason:
// no progress for 30 s".
void CPDownloadTroubleshooter::reportStuck(const zv_fileAttributes& attributes) {
    DW_LOG_WARN(DWLogCh::CP_DOWNLOAD_TROOUBLESHOOTER,
                "Download stuck at: \n       UniqueRecv: " + std::to_string(attributes.uniqueRecv) +
                    "\n        TotalRecv: " + std::to_string(attributes.totalRecv) +
                    "\n           Status: " + orEmpty(zv_fileStatusToString(attributes.status)) +
                    "\n        ErrorCode: " + std::to_string(attributes.error) +
                    "\n     SubErrorCode: " + std::to_string(attributes.subError) +
                    "\n      ErrorString: " + orEmpty(attributes.errorString) + "\n");
    reason("no progress for " + std::to_string(S_STUCK_SECONDS) + " s, status " +
           orEmpty(zv_fileStatusToString(attributes.status)) + errorOf(attributes));
}
