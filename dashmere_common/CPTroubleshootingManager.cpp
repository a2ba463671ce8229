/*
 * Builds the fixed list of tests, runs one per call and copies the state file and logs into the
 * report. init() fills m_entries and resets the run; runNext() then advances m_next and keeps the
 * code of the first failure. copyDebugFiles() belongs after the tests, because m_ranDownload tells
 * it whether the agent's state has to be saved first.
 */
#include "CPTroubleshootingManager.h"

#include <map>

#include "CPDiagnosticReport.h"
#include "CPUtils.h"
#include "DWFile.h"
#include "DWLog.h"
#include "DW_Win32.h"

CPTroubleshootingManager::CPTroubleshootingManager(CPDiagnosticReport& report, CPAgent& agent)
    : m_report(report), m_agent(agent), m_sleep([](int64_t usec) { DWThreadSleep(usec); }) {}

CPTroubleshootingManager::~CPTroubleshootingManager() {
    clear();
}

// Each reset runs a test's destructor, which can block while the agent drops a started download.
void CPTroubleshootingManager::clear() {
    // In order: the test downloads go in the order they were made.
    for (Entry& entry : m_entries) entry.test.reset();
    m_entries.clear();
}

// Goes back to the first test and forgets the earlier results; the tests themselves stay, along
// with any download they started.
void CPTroubleshootingManager::reset() {
    m_next = 0;
    m_failureCode = 0;
    m_ranDownload = false;
    m_allPassed = true;
}

// The old tests go first, so that their downloads are deleted before new tests ask for the same
// URLs. The two numbers given with each test are its group, which decides what still runs after a
// failure, and the code kept if it is the first to fail.
void CPTroubleshootingManager::init(const std::string& installFolder) {
    clear();
    const CPTroubleshootingSettings settings = CPTroubleshootingSettings::load(installFolder);
    const std::string http = "http://" + settings.testHost + "/misc/dev/test-objects/";
    const std::string https = "https://" + settings.testHost + "/misc/dev/test-objects/";
    const auto download = [this](const std::string& url, std::unique_ptr<CPDownloadOptions> options,
                                 const std::string& name) {
        return std::make_unique<CPDownloadTroubleshooter>(url, std::move(options), name, m_report);
    };
    addTroubleshooter(std::make_unique<CPInterfaceStatusTroubleshooter>(m_report, m_agent), 0, 1,
                      false);
    addTroubleshooter(std::make_unique<CPInterfacePortTroubleshooter>(m_report, m_agent), 1, 3,
                      false);
    addTroubleshooter(std::make_unique<CPInterfaceConnectionTroubleshooter>(m_report, m_agent), 2,
                      2, false);
    addTroubleshooter(download(http + "no-auth/rand-1MB.bin", nullptr, "Basic HTTP Download Test"),
                      3, 3, true);
    addTroubleshooter(
        download(https + "no-auth/rand-1MB.bin", nullptr, "Basic HTTPS Download Test"), 3, 3, true);
    addTroubleshooter(download(http + "basic-auth/rand-1MB.bin",
                               CPDownloadOptions::basicAuth(settings.userName, settings.password),
                               "Basic Auth Download Test"),
                      4, 3, true);
    addTroubleshooter(
        download(http + "cookie-auth/rand-1MB.bin", CPDownloadOptions::cookieAuth(settings.cookie),
                 "Cookie Auth Download Test"),
        4, 3, true);
    addTroubleshooter(
        download(http + "query-auth/rand-1MB.bin",
                 CPDownloadOptions::queryAuth(settings.queryToken), "Query Auth Download Test"),
        4, 3, true);
    DW_LOG_INFO(DWLogCh::CP_TROUBLESHOOTER, "Created set of default troubleshooters");
    reset();
}

void CPTroubleshootingManager::addTroubleshooter(std::unique_ptr<CPTroubleshooter> troubleshooter,
                                                 int group, int failureCode, bool startsDownload) {
    m_entries.push_back(Entry{std::move(troubleshooter), group, failureCode, startsDownload});
}

void CPTroubleshootingManager::writeOsVersion() {
    bool wow64 = false;
    std::string type, version;
    DWGetOSInfo(wow64, type, version);
    m_report.write("OS version: " + type + " " + version + (wow64 ? " (64-bit)" : ""));
}

void CPTroubleshootingManager::runNext() {
    if (m_next >= m_entries.size()) return;
    // A failure lets the rest of its group run, but no later group. If the HTTP test of group 3
    // fails, the HTTPS test still runs and group 4 is not started. m_next stays where it is, so
    // further calls stop here too.
    if (!m_allPassed && m_next > 0 && m_entries[m_next].group != m_entries[m_next - 1].group)
        return;
    Entry& entry = m_entries[m_next];
    const bool passed = entry.test->troubleshoot();
    // m_allPassed still holds the result of the earlier tests here, so only the first failure sets
    // the code; updating it first would lose that code.
    if (m_allPassed && !passed) m_failureCode = entry.failureCode;
    m_allPassed = m_allPassed && passed;
    if (entry.startsDownload) m_ranDownload = true;
    ++m_next;
}

bool CPTroubleshootingManager::copyDebugFiles(const std::string& installFolder) {
    if (m_ranDownload) {
        if (m_agent.dumpPersistentStateFileNow()) {
            DW_LOG_INFO(DWLogCh::CP_TROUBLESHOOTER,
                        "Successfully dumped persistent state immediately.");
        } else {
            DW_LOG_INFO(DWLogCh::CP_TROUBLESHOOTER,
                        "Failed to dump persistent state immediately; instead waiting for client "
                        "to serialize...");
            // Gives the agent time to save its state by itself, as the file copied below could
            // otherwise predate the download tests.
            m_sleep(S_STATE_SAVE_WAIT_USEC);
        }
    }
    DW_LOG_INFO(DWLogCh::CP_TROUBLESHOOTER, "Copying diagnostic files...");
    const bool filesOk =
        m_report.copyFiles({installFolder + CPUtils::S_STATE_FILE, installFolder + "/installer.txt",
                            installFolder + "/dashmere.txt"});
    // Runs whatever filesOk says, so a file that cannot be copied does not keep the logs out of
    // the report.
    const bool logsOk = copyLogs(installFolder + "/Logs");
    return filesOk && logsOk;
}

bool CPTroubleshootingManager::copyLogs(const std::string& folder) {
    const bool ok = copyFolder(folder);
    if (!ok) {
        DW_LOG_WARN(DWLogCh::CP_TROUBLESHOOTER, "Error copying folder: " + folder);
        m_report.write("Error copying folder: " + folder);
    }
    // The separator is written after a failed copy too, and failing to write it is enough to
    // answer false.
    if (!m_report.writeSeparator()) return false;
    return ok;
}

bool CPTroubleshootingManager::isDumpFile(const std::string& relativePath) {
    // At least one character has to follow the slash: "dump/a" counts, while "dump/" and
    // "old/dump/a" do not.
    return relativePath.size() > 5 && relativePath.compare(0, 5, "dump/") == 0;
}

bool CPTroubleshootingManager::copyFolder(const std::string& folder) {
    bool result = m_report.write(folder);
    // The call stands left of && so that it runs even after an earlier failure; the other order
    // would skip it.
    result = m_report.writeEmptyLine() && result;
    std::map<std::string, bool> entries;
    if (!DWDirExists(folder) || !DWDirListRecursive(folder, entries)) return false;
    // The map is sorted by relative path, which fixes the order of the files in the report.
    for (const auto& [relative, isDirectory] : entries) {
        if (isDirectory) continue;
        result = m_report.writeSeparator() && result;
        const std::string path = folder + "/" + relative;
        // Dump files are entered by their file info only, others with their whole content. If the
        // path line cannot be written, that file's content is skipped, but the loop still goes on
        // to the next file.
        if (isDumpFile(relative))
            result = m_report.writeFileInfo(path) && result;
        else
            result = m_report.write(path) && m_report.copyEntireFile(path) && result;
        result = m_report.writeEmptyLine() && result;
    }
    return result;
}
