// The Support page without its toolkit, and the report worker it starts. The worker writes
// diagnostic_report.txt on a thread of its own and tells the page about its progress only by
// posting the three messages below to the page's window handle, which outlives the page: once
// the page is gone the posts fail and are logged, and the run goes on to its end. The page
// keeps nothing of a run but the texts it shows. Logs on CP_TROUBLESHOOTING_TAB.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CPAgent.h"
#include "CPMessages.h"

class CPTroubleshootingManager;

// wParam: the test about to run (from 1); lParam: the number of tests.
constexpr unsigned CP_MSG_TEST_PROGRESS = 0x501;
// wParam: the entry of the result text (60 to 63).
constexpr unsigned CP_MSG_TROUBLESHOOT_RESULT = 0x502;
constexpr unsigned CP_MSG_TROUBLESHOOT_DONE = 0x503;

// The page's window as the worker sees it: posting may fail (no window any more).
class CPPageWindow {
public:
    virtual ~CPPageWindow() = default;
    virtual bool post(unsigned message, int64_t wParam, int64_t lParam) = 0;
};

class CPTroubleshootingBridge {
public:
    // Posts; a failure is logged ("Can't post <message>.") and the caller goes on.
    static void postMessage(CPPageWindow& window, unsigned message, int64_t wParam, int64_t lParam);
};

// Handed to the worker, which frees it.
struct CPTroubleshootParameter {
    std::shared_ptr<CPPageWindow> window;
    std::string installFolder;
    // Asked by the default tests and for the report's agent sections; lives longer than the run.
    CPAgent* agent = &CPAgent::system();
    // Sets up the manager's tests in place of the default ones (tests of the page).
    std::function<void(CPTroubleshootingManager&)> setUpTests;
};

// The worker: header, tests, results, attributes, connectivity and debug files; always 0.
unsigned ParallelTroubleshoot(CPTroubleshootParameter* parameter);
// The text entry shown for the manager's failure code.
int CPResultTextEntry(int failureCode);

class CPTroubleshootingTabPresenter {
public:
    static const char* const S_REPORT_FILE;  // "/diagnostic_report.txt"
    static const char* const S_FAQ_URL;      // build settings
    static const char* const S_FEEDBACK_URL;
    static const char* const S_SUPPORT_ADDRESS;

    explicit CPTroubleshootingTabPresenter(CPMessages& messages, CPAgent& agent = CPAgent::system())
        : m_messages(messages), m_agent(agent) {}

    // The install folder (empty when it cannot be had or is too long) and the read-me target.
    void initDialog();
    void initDialog(const std::string& installFolder);
    // True on the first exchange only: the view then sets the explanation of FILES_EXPLANATION.
    bool firstExchange();

    // The button: disables itself, clears the result area and hands out the worker's
    // parameter (the view starts the thread).
    std::unique_ptr<CPTroubleshootParameter> onTroubleshootButtonClick(
        std::shared_ptr<CPPageWindow> window);
    void onTestProgress(int64_t wParam, int64_t lParam);
    void onTroubleshootResult(int64_t wParam);
    void onTroubleshootDone();

    bool onViewReportClick();
    bool onReadmeClick();
    bool onFaqClick();
    bool onFeedbackClick();
    // A mailto: link with the report's path in its body; a failing open shows entry 37.
    void onSendReportClick();

    // Opens a file path or URL with the desktop; false (logged) when that failed.
    static bool shellExecuteAndForget(const std::string& target);
    static std::string mailtoLink(const std::string& supportAddress, const std::string& reportPath,
                                  const std::string& guid);

    void setTestSetUp(std::function<void(CPTroubleshootingManager&)> setUp) {
        m_setUpTests = std::move(setUp);
    }

    const std::string& installFolder() const { return m_installFolder; }
    const std::string& readmeTarget() const { return m_readmeTarget; }
    std::string reportPath() const { return m_installFolder + S_REPORT_FILE; }
    bool buttonEnabled() const { return m_buttonEnabled; }      // GENERATE_REPORT
    const std::string& resultText() const { return m_result; }  // REPORT_RESULT
    bool resultCentred() const { return m_centred; }
    const std::string& viewLink() const { return m_viewLink; }    // VIEW_REPORT
    const std::string& emailLink() const { return m_emailLink; }  // EMAIL_REPORT

private:
    CPMessages& m_messages;
    CPAgent& m_agent;
    std::string m_installFolder, m_readmeTarget;
    bool m_firstExchange = true;
    bool m_buttonEnabled = true;
    bool m_centred = false;
    std::string m_result, m_viewLink, m_emailLink;
    std::function<void(CPTroubleshootingManager&)> m_setUpTests;
};
