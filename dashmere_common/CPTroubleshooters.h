// The tests of the diagnostic report: each checks one thing about the agent, writes its name and
// "Status: PASSED" or "Status: FAILED" into the report and says whether it passed. Three ask the
// agent they are given (process, local port, online); the download tests make the agent fetch a
// test object of the test host and watch it until it completes or stalls for more than 30 s.
// All run on the report worker thread, one after the other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CPAgent.h"
#include "DWClock.h"
#include "zv.h"

class CPDiagnosticReport;

// The test host and the test credentials: install folder + "/troubleshooting.ini", "key=value"
// lines; a key that is missing (or the whole file) keeps its default.
struct CPTroubleshootingSettings {
    static const char* const S_FILE;  // "/troubleshooting.ini"

    std::string testHost;               // "TestHost", the build's default
    std::string userName = "skyloom";   // "TestUserName"
    std::string password = "marigold";  // "TestPassword"
    std::string cookie = "zink";        // "TestCookie"
    std::string queryToken = "83917";   // "TestQueryToken"

    CPTroubleshootingSettings();
    static CPTroubleshootingSettings load(const std::string& installFolder);
};

class CPTroubleshooter {
public:
    CPTroubleshooter(const std::string& name, CPDiagnosticReport& report)
        : m_name(name), m_report(report) {}
    virtual ~CPTroubleshooter() = default;
    CPTroubleshooter(const CPTroubleshooter&) = delete;
    CPTroubleshooter& operator=(const CPTroubleshooter&) = delete;

    virtual bool run() = 0;
    virtual bool canFix() { return false; }
    virtual bool fix() { return false; }

    // An empty line, the name, the outcome; a test that can repair itself tries once.
    bool troubleshoot();
    // Info on CP_TROUBLESHOOTER and a line of the report.
    void log(const std::string& text);

    const std::string& getName() const { return m_name; }

protected:
    CPDiagnosticReport& report() { return m_report; }

private:
    std::string m_name;
    CPDiagnosticReport& m_report;
};

// A test that asks the agent one question.
class CPAgentTroubleshooter : public CPTroubleshooter {
public:
    CPAgentTroubleshooter(const std::string& name, CPDiagnosticReport& report, CPAgent& agent)
        : CPTroubleshooter(name, report), m_agent(agent) {}

protected:
    CPAgent& agent() { return m_agent; }

private:
    CPAgent& m_agent;
};

class CPInterfaceStatusTroubleshooter : public CPAgentTroubleshooter {
public:
    CPInterfaceStatusTroubleshooter(CPDiagnosticReport& report, CPAgent& agent)
        : CPAgentTroubleshooter("Interface Status Test", report, agent) {}
    bool run() override;
};

class CPInterfacePortTroubleshooter : public CPAgentTroubleshooter {
public:
    CPInterfacePortTroubleshooter(CPDiagnosticReport& report, CPAgent& agent)
        : CPAgentTroubleshooter("Interface Port Test", report, agent) {}
    bool run() override;
};

class CPInterfaceConnectionTroubleshooter : public CPAgentTroubleshooter {
public:
    CPInterfaceConnectionTroubleshooter(CPDiagnosticReport& report, CPAgent& agent)
        : CPAgentTroubleshooter("Interface Connection Test", report, agent) {}
    bool run() override;
};

// The download options of one test, with the texts the record points into.
struct CPDownloadOptions {
    zv_fileOptions record{};
    std::string cookie, query, user, password;

    static std::unique_ptr<CPDownloadOptions> basicAuth(const std::string& user,
                                                        const std::string& password);
    static std::unique_ptr<CPDownloadOptions> cookieAuth(const std::string& cookieValue);
    static std::unique_ptr<CPDownloadOptions> queryAuth(const std::string& token);
};

// The download tests' clock (the 30-s limit is read on it) and their wait between polls
// (microseconds; DWThreadSleep when empty); a test hands in its own.
struct CPDownloadTiming {
    DWClock clock = DWSystemClock();
    std::function<void(int64_t usec)> sleep;
};

class CPDownloadTroubleshooter : public CPTroubleshooter {
public:
    using Timing = CPDownloadTiming;
    static constexpr int64_t S_STUCK_SECONDS = 30;
    static constexpr int64_t S_POLL_USEC = 250000;
    // How long a deleted test download may stay in the agent's records.
    static constexpr int64_t S_GONE_WAIT_SECONDS = 30;

    // options may be null; owned from here on.
    CPDownloadTroubleshooter(const std::string& url, std::unique_ptr<CPDownloadOptions> options,
                             const std::string& name, CPDiagnosticReport& report,
                             Timing timing = Timing());
    // Removes the test download when the agent accepted it, and waits (a bounded time) until
    // the agent has dropped its record, so that the next run's download starts afresh.
    ~CPDownloadTroubleshooter() override;

    // The download test; a failure's reason goes into the report.
    bool run() override;
    // Starts the download and polls it until it completes (true), leaves the Waiting and
    // Downloading states, cannot be asked for, or stays unchanged for more than 30 s.
    static bool downloadTest(const std::string& url, const zv_fileOptions* options,
                             CPDownloadTroubleshooter& troubleshooter, int32_t cid);

    const std::string& getUrl() const { return m_url; }
    bool downloadStarted() const { return m_downloadStarted; }

private:
    static constexpr int32_t S_FILE_NOT_FOUND = 10;  // the C interface's last error
    // True once the agent answers "File not found." for the test's URL.
    bool waitUntilGone(zv_handle* handle);
    // The timing's clock in seconds.
    int64_t seconds();
    // "Reason: " and text, a line of the report.
    void reason(const std::string& text);
    // The steps of downloadTest; a false one has written its reason into the report.
    bool clearLeftOver(zv_handle* handle, const std::string& url, int32_t cid);
    // Polls the download until it ends; lastChange: when the watch counts progress from.
    bool watchDownload(zv_handle* handle, const std::string& url, int64_t lastChange);
    void reportStuck(const zv_fileAttributes& attributes);

    std::string m_url;
    std::unique_ptr<CPDownloadOptions> m_options;
    int32_t m_cid = 0;
    bool m_downloadStarted = false;
    Timing m_timing;
};
