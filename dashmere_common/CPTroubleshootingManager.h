// The tests of a diagnostic report in their order and groups: after the first failure only the
// rest of the failed test's group runs, and the first failure's code tells the Support page
// what to show (0 none, 1 the agent is not running, 2 it cannot reach the server, 3 other).
// At the end it gathers the agent's state file, the logs and the control panel's log into the
// report. The agent it is given serves the first three tests and the state save. Used by the
// report worker alone; logs on CP_TROUBLESHOOTER.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CPAgent.h"
#include "CPTroubleshooters.h"

class CPDiagnosticReport;

class CPTroubleshootingManager {
public:
    struct Entry {
        std::unique_ptr<CPTroubleshooter> test;
        int group;
        int failureCode;
        bool startsDownload;
    };
    using Sleeper = std::function<void(int64_t usec)>;
    static constexpr int64_t S_STATE_SAVE_WAIT_USEC = 12000000;

    explicit CPTroubleshootingManager(CPDiagnosticReport& report,
                                      CPAgent& agent = CPAgent::system());
    virtual ~CPTroubleshootingManager();
    CPTroubleshootingManager(const CPTroubleshootingManager&) = delete;
    CPTroubleshootingManager& operator=(const CPTroubleshootingManager&) = delete;

    // The eight default tests over the test host and credentials of the install folder's
    // settings; the run starts over.
    void init(const std::string& installFolder);
    void addTroubleshooter(std::unique_ptr<CPTroubleshooter> troubleshooter, int group,
                           int failureCode, bool startsDownload);
    void clear();
    // "OS version: <name> <version>" (+ " (64-bit)" under a 32-bit layer).
    void writeOsVersion();
    // Runs the next test unless an earlier group failed.
    void runNext();

    bool copyDebugFiles(const std::string& installFolder);
    bool copyLogs(const std::string& folder);
    bool copyFolder(const std::string& folder);
    // "dump/..." below the Logs folder: crash dumps, summarised, never copied.
    static bool isDumpFile(const std::string& relativePath);

    size_t getNext() const { return m_next; }
    size_t size() const { return m_entries.size(); }
    const Entry& entry(size_t index) const { return m_entries[index]; }
    bool getAllPassed() const { return m_allPassed; }
    int getFailureCode() const { return m_failureCode; }
    bool getRanDownload() const { return m_ranDownload; }
    // The wait for the agent's own state save (a test hands in its own).
    void setSleeper(Sleeper sleeper) { m_sleep = std::move(sleeper); }
    CPDiagnosticReport& report() { return m_report; }

private:
    void reset();

    CPDiagnosticReport& m_report;
    CPAgent& m_agent;
    std::vector<Entry> m_entries;
    bool m_ranDownload = false;
    size_t m_next = 0;
    int m_failureCode = 0;
    bool m_allPassed = true;
    Sleeper m_sleep;
};
