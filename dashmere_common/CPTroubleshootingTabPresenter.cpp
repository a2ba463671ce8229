/*
 * Drives one diagnostic run from the button click to the finished report and opens the page's
 * links. The click handler packs a parameter, the view starts a thread on ParallelTroubleshoot
 * with it, and the posted messages come back to the three on... handlers, which change the texts
 * the view shows. Worker and presenter share no presenter fields: the worker has its own copies of
 * the folder and the set-up function, and reaches the window and the agent through the parameter.
 * The link handlers build a target and judge the desktop opener by its status.
 */
#include "CPTroubleshootingTabPresenter.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "CPDiagnosticReport.h"
#include "CPTroubleshootingManager.h"
#include "CPUtils.h"
#include "DWLocalizedStrings.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWShell.h"
#include "DWStrUtils.h"
#include "zv_common.h"

const char* const CPTroubleshootingTabPresenter::S_REPORT_FILE = "/diagnostic_report.txt";
const char* const CPTroubleshootingTabPresenter::S_FAQ_URL = SKYLOOM_FAQ_URL;
const char* const CPTroubleshootingTabPresenter::S_FEEDBACK_URL = SKYLOOM_FEEDBACK_URL;
const char* const CPTroubleshootingTabPresenter::S_SUPPORT_ADDRESS = SKYLOOM_SUPPORT_ADDRESS;

namespace {

// Entries of the text table. The arguments a call passes to format must fit that entry's
// placeholders in number, order and type, since the pattern is known only at run time.
constexpr int S_HEADER = 40;
constexpr int S_PROGRESS = 59;
constexpr int S_EMAIL_REPORT = 13;
constexpr int S_VIEW_REPORT = 14;
constexpr int S_MAIL_BODY = 29;
constexpr int S_MAIL_SUBJECT = 30;
constexpr int S_NO_MAIL_PROGRAM = 37;

// An entry of the text table with its printf placeholders filled.
template <typename... Args>
std::string format(int entry, Args... args) {
    const char* pattern = DWGetLocalizedString(entry);
    // The first pass only measures. The buffer has one more byte for the terminating null, which
    // the returned string leaves out.
    const int length = std::snprintf(nullptr, 0, pattern, args...);
    if (length < 0) return "";
    std::vector<char> out(static_cast<size_t>(length) + 1);
    std::snprintf(out.data(), out.size(), pattern, args...);
    return std::string(out.data(), static_cast<size_t>(length));
}

// A started program that has not ended yet counts as opened, so a viewer that stays open is no
// failure.
bool openedWell(int status) {
    return status == 0 || status == DW_SHELL_STILL_RUNNING;
}

}  // namespace

void CPTroubleshootingBridge::postMessage(CPPageWindow& window, unsigned message, int64_t wParam,
                                          int64_t lParam) {
    if (!window.post(message, wParam, lParam))
        DW_LOG_WARN(DWLogCh::CP_TROUBLESHOOTING_TAB, "Can't post " + std::to_string(message) + ".");
}

// Code 3 and any unknown code share entry 62, so a newly added failure code still shows a text.
int CPResultTextEntry(int failureCode) {
    switch (failureCode) {
        case 0:
            return 63;
        case 1:
            return 60;
        case 2:
            return 61;
        default:
            return 62;
    }
}

unsigned ParallelTroubleshoot(CPTroubleshootParameter* parameter) {
    // Taken over first, so the parameter is freed on every way out. It is destroyed last, which
    // keeps the raw pointer valid throughout the function.
    const std::unique_ptr<CPTroubleshootParameter> owned(parameter);
    // Without an install folder no report is made (every write fails and is logged), rather than
    // one in the root folder.
    const std::string reportPath =
        parameter->installFolder.empty()
            ? std::string()
            : parameter->installFolder + CPTroubleshootingTabPresenter::S_REPORT_FILE;
    {
        CPDiagnosticReport report(reportPath);
        report.write(
            format(S_HEADER, CPUtils::formatLocalTime(std::time(nullptr)).c_str(), "\r\n\r\n"));
        report.writeSeparator();
        CPAgent& agent = *parameter->agent;
        CPTroubleshootingManager manager(report, agent);
        if (parameter->setUpTests)
            parameter->setUpTests(manager);
        else
            manager.init(parameter->installFolder);
        manager.writeOsVersion();
        // Counted once after the set-up, so the total shown to the user stays the same during the
        // run.
        const size_t count = manager.size();
        while (manager.getNext() < count) {
            const size_t next = manager.getNext();
            // Stops before a progress message is posted for a test that would not run. With groups
            // 1, 1, 2 and a failure in the first test, next = 1 is in the same group and runs,
            // while next = 2 differs from its predecessor and ends the loop. The check next > 0
            // keeps next - 1 a valid index.
            if (!manager.getAllPassed() && next > 0 &&
                manager.entry(next).group != manager.entry(next - 1).group)
                break;
            CPTroubleshootingBridge::postMessage(*parameter->window, CP_MSG_TEST_PROGRESS,
                                                 static_cast<int64_t>(next + 1),
                                                 static_cast<int64_t>(count));
            manager.runNext();
        }
        // Posted before the remaining sections are gathered, so the verdict shows while the report
        // is still being written. The button stays off until the done message.
        CPTroubleshootingBridge::postMessage(*parameter->window, CP_MSG_TROUBLESHOOT_RESULT,
                                             CPResultTextEntry(manager.getFailureCode()), 0);
        report.writeEmptyLine();
        report.writeSeparator();
        agent.copyAttributes(report);
        agent.addConnectivityState(report, parameter->installFolder);
        manager.copyDebugFiles(parameter->installFolder);
        DW_LOG_INFO(DWLogCh::CP_TROUBLESHOOTING_TAB,
                    "Troubleshooting process completed. Report saved at: " + reportPath + ".");
        // This message brings back the button and the report links, so it follows the last section
        // written.
        CPTroubleshootingBridge::postMessage(*parameter->window, CP_MSG_TROUBLESHOOT_DONE, 0, 0);
        // The manager goes first: its tests delete their test downloads.
    }
    return 0;
}

void CPTroubleshootingTabPresenter::initDialog() {
    char folder[4096] = "";
    // A failed lookup goes on as an empty folder, which the overload below handles like one that
    // is too long.
    initDialog(_zv_getInstallPath(folder) ? folder : "");
}

void CPTroubleshootingTabPresenter::initDialog(const std::string& installFolder) {
    // A folder of 2047 bytes is still accepted, one of 2048 is not. Both members are cleared
    // together, so no read-me target of an earlier folder remains.
    if (installFolder.empty() || installFolder.size() > 2047) {
        m_installFolder.clear();
        m_readmeTarget.clear();
        return;
    }
    m_installFolder = installFolder;
    m_readmeTarget = "file:///" + m_installFolder + "/readme.txt";
}

bool CPTroubleshootingTabPresenter::firstExchange() {
    const bool first = m_firstExchange;
    m_firstExchange = false;
    return first;
}

std::unique_ptr<CPTroubleshootParameter> CPTroubleshootingTabPresenter::onTroubleshootButtonClick(
    std::shared_ptr<CPPageWindow> window) {
    // Comes back on in onTroubleshootDone. As long as the view follows buttonEnabled, no second
    // worker writes to the same report file.
    m_buttonEnabled = false;
    m_viewLink.clear();
    m_emailLink.clear();
    m_result.clear();
    m_centred = true;
    DW_LOG_INFO(DWLogCh::CP_TROUBLESHOOTING_TAB, "Starting troubleshooting thread.");
    auto parameter = std::make_unique<CPTroubleshootParameter>();
    parameter->window = std::move(window);
    // Folder and set-up function are copied because the run can outlast the page. The agent goes
    // by address.
    parameter->installFolder = m_installFolder;
    parameter->agent = &m_agent;
    parameter->setUpTests = m_setUpTests;
    return parameter;
}

void CPTroubleshootingTabPresenter::onTestProgress(int64_t wParam, int64_t lParam) {
    m_result = format(S_PROGRESS, static_cast<int>(wParam), static_cast<int>(lParam));
}

void CPTroubleshootingTabPresenter::onTroubleshootResult(int64_t wParam) {
    // The number arrives in a window message, so it is checked before it indexes the text table. A
    // value out of range leaves the shown text as it is.
    if (wParam < 0 || wParam >= DWLocalized::S_ENTRIES) return;
    m_result = DWGetLocalizedString(static_cast<int>(wParam));
}

// Leaves m_result alone: the verdict stays on show, now no longer centred, beside the two links.
void CPTroubleshootingTabPresenter::onTroubleshootDone() {
    m_viewLink = DWGetLocalizedString(S_VIEW_REPORT);
    // The e-mail link is labelled too, so that the report can be sent from the page.
    m_emailLink = DWGetLocalizedString(S_EMAIL_REPORT);
    m_buttonEnabled = true;
    m_centred = false;
}

bool CPTroubleshootingTabPresenter::onViewReportClick() {
    return shellExecuteAndForget(reportPath());
}

bool CPTroubleshootingTabPresenter::onReadmeClick() {
    return shellExecuteAndForget(m_readmeTarget);
}

bool CPTroubleshootingTabPresenter::onFaqClick() {
    return shellExecuteAndForget(S_FAQ_URL);
}

bool CPTroubleshootingTabPresenter::onFeedbackClick() {
    return shellExecuteAndForget(S_FEEDBACK_URL);
}

// A valid UTF-8 target goes to the opener unchanged; the wide text then serves only as the check.
// The byte-wise form is built when the round trip does not give back the same bytes.
bool CPTroubleshootingTabPresenter::shellExecuteAndForget(const std::string& target) {
    std::u16string wide;
    std::string opened = target;
    // The conversion replaces what is not UTF-8: only a round trip tells.
    std::string back;
    if (!DWUtf8ToWideString(wide, target) || !DWWideStringToUtf8(back, wide) || back != target) {
        DW_LOG_WARN(DWLogCh::CP_TROUBLESHOOTING_TAB,
                    "Can't widen '" + target + "' normally, using brute force.");
        // Each byte one unit, sign-extended (0x80-0xFF become 0xFF80-0xFFFF): the opener gets
        // that text's UTF-8.
        wide.clear();
        // The cast to int8_t gives the same result whether char is signed or not. Byte 0xE9
        // becomes unit 0xFFE9, which is EF BF A9 in UTF-8.
        for (const char byte : target)
            wide.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(byte))));
        if (!DWWideStringToUtf8(opened, wide)) opened.clear();
    }
    const int status = DWShellOpen(opened);
    if (openedWell(status)) return true;
    DW_LOG_WARN(DWLogCh::CP_TROUBLESHOOTING_TAB,
                "Can't open '" + target + "', got " + std::to_string(status) + ".");
    return false;
}

std::string CPTroubleshootingTabPresenter::mailtoLink(const std::string& supportAddress,
                                                      const std::string& reportPath,
                                                      const std::string& guid) {
    // The %0A marks are passed as arguments, not written in the pattern, so printf does not read
    // their percent signs as placeholders.
    const std::string body = format(S_MAIL_BODY, "%0A%0A", reportPath.c_str(), "%0A%0A", "%0A");
    const std::string subject = format(S_MAIL_SUBJECT, guid.c_str());
    std::string encodedBody = DWUrlEncode(body);
    // The body's own line breaks stay line breaks.
    const std::string marker = DWUrlEncode("%0A");
    // Encoding also escapes the percent sign of the marks: with the usual percent-encoding %0A
    // turns into %250A, and this loop turns it back. The search resumes 3 characters on, just past
    // the %0A it put in.
    for (size_t at = encodedBody.find(marker); at != std::string::npos;
         at = encodedBody.find(marker, at + 3))
        encodedBody.replace(at, marker.size(), "%0A");
    return "mailto:" + supportAddress + "?subject=" + DWUrlEncode(subject) + "&body=" + encodedBody;
}

void CPTroubleshootingTabPresenter::onSendReportClick() {
    std::string guid;
    // A missing GUID does not stop the mail; the subject is then filled with an empty one.
    if (!m_agent.getGuid(m_installFolder, guid)) guid.clear();
    const std::string path = reportPath();
    if (openedWell(DWShellOpen(mailtoLink(S_SUPPORT_ADDRESS, path, guid)))) return;
    // Without a mail program the user gets the support address and the report's path, enough to
    // send the file by hand.
    m_messages.tell(
        format(S_NO_MAIL_PROGRAM, "\r\n\r\n", S_SUPPORT_ADDRESS, "\r\n\r\n", path.c_str()),
        DWGetLocalizedString(DWText::S_PRODUCT));
    DW_LOG_WARN(DWLogCh::CP_TROUBLESHOOTING_TAB, "Error opening the default mail editor.");
}
