// The diagnostic report, its manager and worker with tests of the test's own, the masked copy of
// the state file, and the Support page's links; the agent is a scripted python3 stand-in on
// 127.0.0.1:9421 or absent (each test program runs in a network namespace of its own).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "CPDiagnosticReport.h"
#include "CPFakeAgent.h"
#include "CPTroubleshooters.h"
#include "CPTroubleshootingManager.h"
#include "CPTroubleshootingTabPresenter.h"
#include "CPUtils.h"
#include "DWJson.h"
#include "DWJsonLocking.h"
#include "DWLocalizedStrings.h"
#include "DWRegistry.h"
#include "FakeAgentPeer.h"
#include "RecordingOpener.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// The report writes 52 '#' characters between its sections. testSection() looks for this string to
// find where the test results end, so its length must match what the report writes.
const std::string S_SEPARATOR(52, '#');

// Passes or fails as told and counts its runs.
class FakeTest : public CPTroubleshooter {
public:
    // The counter belongs to the caller and is written through the pointer in run(), so it must
    // outlive the manager that owns this test.
    FakeTest(const std::string& name, CPDiagnosticReport& report, bool passes, int* runs)
        : CPTroubleshooter(name, report), m_passes(passes), m_runs(runs) {}
    bool run() override {
        // Counted before the verdict is returned, so a failing run counts like a passing one, and
        // a count of 0 means the manager never called this test.
        ++*m_runs;
        return m_passes;
    }

private:
    bool m_passes;
    int* m_runs;
};

// The posts of a worker, in order.
class RecordingWindow : public CPPageWindow {
public:
    // A post is recorded whether or not the page is open. The return value alone tells the worker
    // that the page is gone, so a test can still see what was attempted.
    bool post(unsigned message, int64_t wParam, int64_t lParam) override {
        std::lock_guard<std::mutex> guard(m_lock);
        posts.emplace_back(message, wParam, lParam);
        return open;
    }
    std::vector<std::tuple<unsigned, int64_t, int64_t>> posts;
    bool open = true;

private:
    // Guards posts inside post() only. The tests read and clear posts directly, which they do once
    // ParallelTroubleshoot() has returned and no worker is posting.
    std::mutex m_lock;
};

// This table and the two below it are parallel: one index gives a test's name, its group and its
// failure code, in the order the manager runs them. A test inserted in one must be inserted in all
// three, and the loops over 8 and the progress total must follow.
const char* const S_NAMES[] = {"Interface Status Test",     "Interface Port Test",
                               "Interface Connection Test", "Basic HTTP Download Test",
                               "Basic HTTPS Download Test", "Basic Auth Download Test",
                               "Cookie Auth Download Test", "Query Auth Download Test"};
// A failure lets the rest of its own group finish but keeps later groups from starting. Indexes 3
// and 4 share group 3, so a failed HTTP download is still followed by the HTTPS one, while indexes
// 5 to 7 in group 4 are skipped.
const int S_GROUPS[] = {0, 1, 2, 3, 3, 4, 4, 4};
// The code a failing test hands to the manager, which decides the result text: code 1 leads to
// entry 60, code 2 to entry 61 and code 3 to entry 62. A run without a failure ends with entry 63.
const int S_CODES[] = {1, 3, 2, 3, 3, 3, 3, 3};

class CPTroubleshootingTest : public ::testing::Test {
protected:
    // The install folder is emptied first because a state file or log left by an earlier test
    // would show up in the next report. XDG_DATA_HOME must be set, as its value goes straight into
    // a std::string.
    void SetUp() override {
        folder = std::string(std::getenv("XDG_DATA_HOME")) + "/Zorvan";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // Scratch files go here and not in the install folder, so they can't get into a report
        // made from that folder.
        home = DWTest::makeTempDir("cpt");
        DWTestLog::captureAll();
        // Other runs' agents are visible across network namespaces: none of them is ours.
        DWRegistry::setRegistryKey(HKEY_CURRENT_USER, "SOFTWARE\\Zorvan", "client",
                                   home + "/no-such-agent");
    }
    // Runs after tests that started no agent too, so stop() has to cope with that. The registry
    // value is removed so that it doesn't reach the next test.
    void TearDown() override {
        agent.stop();
        DWRegistry::deleteRegistryKey(HKEY_CURRENT_USER, "SOFTWARE\\Zorvan", "client");
    }

    // Runs the worker over the eight tests of the default table, the one at failing (if any)
    // failing; the manager's waits are counted, not made.
    void runWorker(int failing) {
        auto parameter = std::make_unique<CPTroubleshootParameter>();
        parameter->window = window;
        parameter->installFolder = folder;
        // Replaces the default tests with fakes. The manager is created inside the worker, so this
        // callback is the place to reach it before the run. It captures failing by value and the
        // fixture by pointer, and the fixture outlives the call.
        parameter->setUpTests = [this, failing](CPTroubleshootingManager& manager) {
            // Keeps the length of each wait in microseconds and returns at once, so the 12 s wait
            // for the state file costs the test no time.
            manager.setSleeper([this](int64_t usec) { waits.push_back(usec); });
            for (int i = 0; i < 8; ++i)
                manager.addTroubleshooter(std::make_unique<FakeTest>(S_NAMES[i], manager.report(),
                                                                     i != failing, &runs[i]),
                                          S_GROUPS[i], S_CODES[i], i >= 3);
        };
        // release() gives the parameter away, so it must not be touched after this call. The
        // worker runs on the calling thread here, which means that the posts and the report file
        // are complete when it returns.
        EXPECT_EQ(0u, ParallelTroubleshoot(parameter.release()));
        report = DWTest::readFile(folder + "/diagnostic_report.txt");
    }
    // ASSERT_TRUE leaves only this helper when the agent does not start. The calling test goes on
    // and fails at its own checks.
    void startAgent(const std::string& answers) {
        ASSERT_TRUE(agent.start(
            home, std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/fake_agent.py", answers))
            << agent.output();
    }
    // Numbers start at 1 and the total stays 8 even when the run stops early: progress(2) gives
    // the pairs 1 of 8 and 2 of 8.
    std::vector<std::tuple<unsigned, int64_t, int64_t>> progress(int upTo) const {
        std::vector<std::tuple<unsigned, int64_t, int64_t>> out;
        for (int i = 1; i <= upTo; ++i) out.emplace_back(CP_MSG_TEST_PROGRESS, i, 8);
        return out;
    }
    // The report's test section: between the OS line and the separator after it.
    std::string testSection() const {
        const size_t os = report.find("OS version: ");
        // Adding 2 steps over the line break that ends the OS line. The section then starts with
        // the blank line before the first test and ends with the one before the separator.
        const size_t start = report.find("\r\n", os) + 2;
        return report.substr(start, report.find(S_SEPARATOR, start) - start);
    }

    std::string folder, home, report;
    // Shared with the worker's parameter. The fixture keeps its own reference, so the posts can
    // still be read when the parameter is gone.
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
    // Not reset by runWorker(), and neither are waits or the window's posts. A test that runs the
    // worker more than once must clear them between runs.
    int runs[8] = {};
    std::vector<int64_t> waits;
    DWTest::FakeAgentPeer agent;
};

TEST_F(CPTroubleshootingTest, AFailureStopsTheLaterGroupsAndPicksTheResultText) {
    struct Case {
        // Index into S_NAMES of the one test that fails, or -1 for a run in which all pass.
        int failing;
        int ran;  // tests run, from the first
        int resultEntry;
        // True as soon as one download test has run, whether it passed or failed. In these cases
        // that means ran is greater than 3.
        bool waitedForState;
    };
    // The status test, the port test, the HTTP download (its group's HTTPS test still runs),
    // the query test (last of its group), none.
    for (const Case& c : {Case{0, 1, 60, false}, Case{1, 2, 62, false}, Case{3, 5, 62, true},
                          Case{7, 8, 62, true}, Case{-1, 8, 63, true}}) {
        SCOPED_TRACE(c.failing);
        std::fill(std::begin(runs), std::end(runs), 0);
        window->posts.clear();
        waits.clear();
        // Without this, the state save message logged in one case would still be found in the next
        // and upset the check that it appears only when a wait was made.
        DWTestLog::clearCaptured();
        runWorker(c.failing);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(i < c.ran ? 1 : 0, runs[i]) << S_NAMES[i];
        auto expected = progress(c.ran);
        expected.emplace_back(CP_MSG_TROUBLESHOOT_RESULT, c.resultEntry, 0);
        expected.emplace_back(CP_MSG_TROUBLESHOOT_DONE, 0, 0);
        EXPECT_EQ(expected, window->posts);
        // No agent: no state save, so a run with downloads waits the 12 s once.
        EXPECT_EQ(c.waitedForState ? std::vector<int64_t>{12000000} : std::vector<int64_t>{},
                  waits);
        // Compared with the flag and not just expected, so the message must also be absent when no
        // download ran.
        EXPECT_EQ(c.waitedForState, DWTestLog::loggedText("Failed to dump persistent state "
                                                          "immediately; instead waiting for "
                                                          "client to serialize..."));
        std::string section;
        for (int i = 0; i < c.ran; ++i)
            section += std::string("\r\n") + S_NAMES[i] +
                       "\r\nStatus: " + (i == c.failing ? "FAILED" : "PASSED") + "\r\n";
        // The whole section is compared, so a test that was skipped must leave no heading or
        // status line behind.
        EXPECT_EQ(section + "\r\n", testSection());
        EXPECT_TRUE(DWTestLog::loggedText("Troubleshooting process completed. Report saved at: " +
                                          folder + "/diagnostic_report.txt."));
    }
}

// The default tests over a fake agent: the first of the process, port and online questions that
// fails ends the run and picks its text; the report's agent sections are the agent's.
TEST_F(CPTroubleshootingTest, TheDefaultTestsAskTheAgentTheyAreGiven) {
    struct Case {
        bool running, listening, online;
        int ran, resultEntry;
    };
    // Each case turns off one answer. With no process the run ends after test 1 with entry 60,
    // with no listening port after test 2 with entry 62, and when offline after test 3 with entry
    // 61.
    for (const Case& c : {Case{false, true, true, 1, 60}, Case{true, false, true, 2, 62},
                          Case{true, true, false, 3, 61}}) {
        SCOPED_TRACE(c.ran);
        // A new fake for each case, so that its counters start afresh. The worker gets a plain
        // pointer to it, which is fine because the call returns before the fake goes out of scope.
        CPFakeAgent fake;
        fake.running = c.running;
        fake.listening = c.listening;
        fake.online = c.online;
        window->posts.clear();
        // setUpTests is left unset, which makes the worker build its default tests on the agent
        // given below.
        auto parameter = std::make_unique<CPTroubleshootParameter>();
        parameter->window = window;
        parameter->installFolder = folder;
        parameter->agent = &fake;
        EXPECT_EQ(0u, ParallelTroubleshoot(parameter.release()));
        report = DWTest::readFile(folder + "/diagnostic_report.txt");
        auto expected = progress(c.ran);
        expected.emplace_back(CP_MSG_TROUBLESHOOT_RESULT, c.resultEntry, 0);
        expected.emplace_back(CP_MSG_TROUBLESHOOT_DONE, 0, 0);
        EXPECT_EQ(expected, window->posts);
        std::string section;
        for (int i = 0; i < c.ran; ++i)
            section += std::string("\r\n") + S_NAMES[i] +
                       "\r\nStatus: " + (i == c.ran - 1 ? "FAILED" : "PASSED") + "\r\n";
        EXPECT_EQ(section + "\r\n", testSection());
        // The agent's own sections are written even when a test failed, including the case where
        // the agent is reported as not running.
        EXPECT_NE(std::string::npos, report.find("fake attributes\r\nfake connectivity\r\n"));
        // No download ran: no state save is asked for.
        EXPECT_EQ(0, fake.stateSaves);
        EXPECT_EQ(std::vector<std::string>{folder}, fake.folders);
    }
}

TEST_F(CPTroubleshootingTest, ManagerRunsNothingPastTheFailedGroup) {
    // Declared before the manager so that it is destroyed after it: the manager and its tests were
    // both built on this report.
    CPDiagnosticReport file(home + "/r.txt");
    CPTroubleshootingManager manager(file);
    for (int i = 0; i < 8; ++i)
        manager.addTroubleshooter(std::make_unique<FakeTest>(S_NAMES[i], file, i != 2, &runs[i]),
                                  S_GROUPS[i], S_CODES[i], i >= 3);
    // Called once per test on purpose, although the failure comes at index 2. The five calls after
    // it must do nothing.
    for (int i = 0; i < 8; ++i) manager.runNext();
    // The position stops just past the failed test: indexes 0, 1 and 2 ran, so it is 3. The
    // failure code is that of index 2, and no download test was reached.
    EXPECT_EQ(3u, manager.getNext());
    EXPECT_EQ(2, manager.getFailureCode());
    EXPECT_FALSE(manager.getAllPassed());
    EXPECT_FALSE(manager.getRanDownload());
    EXPECT_EQ(0, runs[3]);
}

TEST_F(CPTroubleshootingTest, PostsToAPageThatIsGoneAreLoggedAndTheRunEnds) {
    window->open = false;
    // Failing at the first test keeps the run to three posts: one progress, one result and one
    // done. Each refused post must be logged once and must not stop the ones after it.
    runWorker(0);
    for (const char* line : {"Can't post 1281.", "Can't post 1282.", "Can't post 1283."})
        EXPECT_EQ(1u, DWTestLog::countLogged(line)) << line;
    EXPECT_NE(std::string::npos, report.find("Interface Status Test\r\nStatus: FAILED"));
}

// Values of the state file that the copy must not carry, and members it keeps.
const char* const S_STATE_JOURNAL =
    R"({"updates": {"globalData": {"eulaAccepted": true, "guid": "0123456789abcdef0123456789abcdef"},
 "files": {"0:http://origin.test/one.bin": {"cid": 0, "url": "http://origin.test/one.bin",
   "basicAuth": "c2k3tW5btVuhQFAtA03hTP==", "queryAuth": "token=83917", "authToken": "tok-secret",
   "status": "COMPLETE"}},
 "cookieJar": {"k1": {"name": "cookietoken", "value": "zink", "domain": "origin.test", "path": "/"},
   "k2": {"name": "session", "value": "s3ss10n", "domain": "other.test", "path": "/"}}}}
{"updates": {"files": {"0:http://origin.test/two.bin": {"url": "http://origin.test/two.bin",
  "queryAuth": "token=44444"}}, "cookieJar": {"k3": {"name": "late", "value": "l4t3"}}},
 "deletions": {"files": {"0:http://origin.test/zero.bin": null}}})";

TEST_F(CPTroubleshootingTest, TheStateCopyMasksCredentialsAndCookieValues) {
    std::string text;
    ASSERT_TRUE(CPDiagnosticReport::maskStateJournal(S_STATE_JOURNAL, text));
    for (const char* secret :
         {"c2k3tW5btVuhQFAtA03hTP==", "83917", "tok-secret", "zink", "s3ss10n", "44444", "l4t3"})
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    // Two records still, everything else as it was.
    std::string error;
    // Receives the offset at which the first record ended. The journal is a row of JSON records
    // with no array around them, so the second parse has to start from there.
    uint32_t end = 0;
    std::unique_ptr<DWJsonData> first(DWJsonData::parse(text, &error, &end));
    ASSERT_TRUE(first) << error;
    std::unique_ptr<DWJsonData> second(DWJsonData::parse(text.substr(end), &error));
    ASSERT_TRUE(second) << error;
    const std::string mask = std::string("\"") + DW_JSON_CREDENTIAL_MASK + "\"";
    // Masking is by value, not by removal: cookie names, domains, paths and statuses stay
    // readable, and a deletion keeps its null.
    for (const char* kept : {"\"cookietoken\"", "\"session\"", "\"domain\":\"origin.test\"",
                             "\"cid\":0", "\"guid\":\"0123456789abcdef0123456789abcdef\"",
                             "\"status\":\"COMPLETE\"", "\"0:http://origin.test/zero.bin\":null"})
        EXPECT_NE(std::string::npos, text.find(kept)) << kept << "\n" << text;
    for (const char* member : {"basicAuth", "authToken"})
        EXPECT_NE(std::string::npos, text.find(std::string("\"") + member + "\":" + mask))
            << member;

    // A torn last record: the ones before it are copied, nothing of it.
    const std::string torn = std::string(S_STATE_JOURNAL) +
                             "\n{\"updates\": {\"files\": {\"x\": "
                             "{\"basicAuth\": \"cut-off-secret";
    // The result is false because the last record is cut off, yet the output still has the
    // complete records. A caller can therefore report the error and keep what was copied.
    EXPECT_FALSE(CPDiagnosticReport::maskStateJournal(torn, text));
    EXPECT_EQ(std::string::npos, text.find("cut-off-secret"));
    EXPECT_NE(std::string::npos, text.find("two.bin"));
}

TEST_F(CPTroubleshootingTest, SettingsFileOverridesTheDefaultsKeyByKey) {
    // No settings file exists yet, so these are the built-in values.
    const CPTroubleshootingSettings defaults = CPTroubleshootingSettings::load(folder);
    EXPECT_FALSE(defaults.testHost.empty());
    EXPECT_EQ("skyloom", defaults.userName);
    EXPECT_EQ("marigold", defaults.password);
    EXPECT_EQ("zink", defaults.cookie);
    EXPECT_EQ("83917", defaults.queryToken);
    // One line for each parsing rule: a CRLF ending, a value that contains '=', a line with no '='
    // at all, and a key with an empty value.
    DWTest::writeFile(folder + CPTroubleshootingSettings::S_FILE,
                      "TestHost=localhost:8080\r\nTestPassword=a=b\nnonsense\nTestCookie=\n");
    const CPTroubleshootingSettings read = CPTroubleshootingSettings::load(folder);
    // The carriage return is not part of the value. The next check shows that only the first '='
    // splits a line, so later ones belong to the value.
    EXPECT_EQ("localhost:8080", read.testHost);
    EXPECT_EQ("a=b", read.password);
    // An empty value is still a value and replaces the default. Only keys missing from the file
    // keep theirs.
    EXPECT_EQ("", read.cookie);
    EXPECT_EQ("skyloom", read.userName);
    EXPECT_EQ("83917", read.queryToken);
}

// The report of a run whose tests all pass, against an agent that answers, compared with the
// golden file once the run's own values (time, OS, folder, dump time) are replaced.
TEST_F(CPTroubleshootingTest, ReportLayoutMatchesTheGoldenFile) {
    // The files from here to the dumps give each file section of the report something to copy, so
    // the golden file covers the normal layout and not the error lines.
    DWTest::writeFile(folder + "/tov_state.json", S_STATE_JOURNAL);
    DWTest::writeFile(folder + "/dashmere.txt", "panel line 1\r\npanel line 2\n");
    std::filesystem::create_directories(folder + "/Logs/dump");
    DWTest::writeFile(folder + "/Logs/debug.log", "agent line\n");
    DWTest::writeFile(folder + "/Logs/dump/core.1", "x");
    DWTest::writeFile(folder + "/Logs/dump/core.2", "xy");
    startAgent(R"({"ping": [{"body": "pong"}],
        "getClientAttributes": [{"body": {"isonline": true, "acceptedeula": false,
            "downloadrate": 7, "executableversion": "1.0", "runningexecutable": "skyloom_agent",
            "guid": "0123456789abcdef0123456789abcdef"}}],
        "runPeriodicTasks": [{"body": {"result": null}}],
        "control": [{"body": "{\"result\": null}"}]})");
    runWorker(-1);
    // The agent saved its state when asked, so the worker skips the 12 s wait that runs without an
    // agent make.
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(DWTestLog::loggedText("Successfully dumped persistent state immediately."));
    std::string text = report;
    // The patterns use [^\r]* to stop at the end of the line, which keeps a replacement from
    // swallowing the text after it.
    text = std::regex_replace(text, std::regex("This report was created on [^\r]* by"),
                              "This report was created on <time> by");
    text = std::regex_replace(text, std::regex("OS version: [^\r]*"), "OS version: <os>");
    text = std::regex_replace(text, std::regex("mtime=[^\r]*"), "mtime=<time>");
    // Searches from the start each time until the folder is no longer found. This ends because the
    // replacement does not contain the folder's path.
    for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder))
        text.replace(at, folder.size(), "<install>");
    const std::string golden =
        std::string(SKYLOOM_SOURCE_ROOT) + "/dashmere_common/tests/data/diagnostic_report.golden";
    // With this variable set the golden file is overwritten first, so the comparison below passes
    // by itself. Set it only after an intended change of layout, and read the resulting
    // difference.
    if (std::getenv("SKYLOOM_WRITE_GOLDEN")) DWTest::writeFile(golden, text);
    EXPECT_EQ(DWTest::readFile(golden), text);
    // Looks in the report as written, not in the text with replacements, so nothing can be hidden
    // by the substitutions above.
    for (const char* secret : {"c2k3tW5btVuhQFAtA03hTP==", "83917", "zink", "s3ss10n"})
        EXPECT_EQ(std::string::npos, report.find(secret)) << secret;
}

TEST_F(CPTroubleshootingTest, WithoutAgentOrLogsTheReportSaysSo) {
    runWorker(0);
    // The error text for each part that can't be had, in the order of the report. The parts join
    // up with the separators so that the order of the sections is checked as well.
    const std::vector<std::string> inOrder = {
        "\r\n" + S_SEPARATOR +
            "\r\nError:: Could not copy client attributes. Client is either not installed "
            "correctly or inaccessible\r\n\r\n" +
            S_SEPARATOR + "\r\n" + folder + "/tov_state.json\r\n",
        "Could not open file: " + folder + "/tov_state.json\r\nError copying file: " + folder +
            "/tov_state.json\r\n\r\n" + S_SEPARATOR + "\r\n",
        folder + "/Logs\r\n\r\nError copying folder: " + folder + "/Logs\r\n" + S_SEPARATOR +
            "\r\n"};
    size_t at = 0;
    for (const std::string& part : inOrder) {
        // Each search starts where the last match ended, so a part that comes too early in the
        // report counts as missing.
        const size_t found = report.find(part, at);
        ASSERT_NE(std::string::npos, found) << part << "\n---\n" << report;
        at = found + part.size();
    }
    // The last part must reach the end of the file, which shows that nothing is written after the
    // failed log folder.
    EXPECT_EQ(report.size(), at);
    EXPECT_EQ(std::string::npos, report.find("PROXY EXCEPTIONS"));
    EXPECT_EQ(std::string::npos, report.find("CLIENT CONNECTIVITY"));
}

TEST_F(CPTroubleshootingTest, FilesAreCopiedLineByLine) {
    const std::string path = home + "/copy.txt";
    DWTest::writeFile(home + "/lf.txt", "a\nb\n");
    DWTest::writeFile(home + "/crlf.txt", "a\r\nb");
    DWTest::writeFile(home + "/empty.txt", "");
    {
        // In a block of its own so that the report is destroyed, and its file finished, before the
        // text is read back.
        CPDiagnosticReport copy(path);
        EXPECT_TRUE(copy.copyEntireFile(home + "/lf.txt"));
        EXPECT_TRUE(copy.copyEntireFile(home + "/crlf.txt"));
        EXPECT_TRUE(copy.copyEntireFile(home + "/empty.txt"));
        EXPECT_FALSE(copy.copyEntireFile(home + "/missing.txt"));
        EXPECT_FALSE(copy.copyFiles({}));
    }
    // Both kinds of line ending come out as \r\n, and the final line of crlf.txt gets one although
    // its file ends without it. The missing file leaves its error line in the report, while the
    // empty list adds no text.
    EXPECT_EQ("a\r\nb\r\n\r\na\r\nb\r\n\r\nCould not open file: " + home + "/missing.txt\r\n",
              DWTest::readFile(path));
    EXPECT_TRUE(DWTestLog::loggedText("Could not open file: " + home + "/missing.txt ["));
    // A dump file is a relative path that starts with "dump/" and has a name after it. The folder
    // itself, a folder whose name merely begins with dump, and a dump folder further down don't
    // count.
    EXPECT_TRUE(CPTroubleshootingManager::isDumpFile("dump/x"));
    EXPECT_FALSE(CPTroubleshootingManager::isDumpFile("dump/"));
    EXPECT_FALSE(CPTroubleshootingManager::isDumpFile("dumpx/y"));
    EXPECT_FALSE(CPTroubleshootingManager::isDumpFile("a/dump/y"));
}

TEST_F(CPTroubleshootingTest, AReportThatCannotBeCreatedFailsEveryWriteAndIsLogged) {
    // The parent folder does not exist. The constructor reports nothing; the problem shows in the
    // result of each write. This local hides the fixture's string of the same name.
    CPDiagnosticReport report(home + "/no/such/folder/report.txt");
    EXPECT_FALSE(report.write("line"));
    EXPECT_TRUE(DWTestLog::loggedText("Error writing string: line\r\n to the diagnostic report"));
}

// The Support page's links through a recording opener.
class CPSupportLinksTest : public CPTroubleshootingTest, public CPMessages {
protected:
    bool confirm(const std::string&, const std::string&) override { return true; }
    // Stored as caption, bar, text, so one comparison covers both. The icon is not recorded.
    void tell(const std::string& text, const std::string& caption, Icon) override {
        told.push_back(caption + "|" + text);
    }
    std::vector<std::string> told;
    // Stands in for the desktop's opener: it records the targets, one per line, and setStatus()
    // makes later opens fail. takeArguments() also empties the record, so each check sees only
    // what was opened since the last one.
    DWTest::RecordingOpener opener;
};

TEST_F(CPSupportLinksTest, MailSubjectCarriesTheGuidAndTheBodyItsLineBreaks) {
    DWTest::writeFile(folder + "/tov_state.json", S_STATE_JOURNAL);
    CPTroubleshootingTabPresenter page(*this);
    page.initDialog(folder);
    page.onSendReportClick();
    // The page escapes with lower-case hex digits, as in %2f and %3a, while the line breaks of the
    // body are written as %0A. The comparison is exact, so the case matters.
    const std::string encodedPath = std::regex_replace(folder, std::regex("/"), "%2f");
    EXPECT_EQ(std::string("mailto:") + CPTroubleshootingTabPresenter::S_SUPPORT_ADDRESS +
                  "?subject=Error%20report%3a%200123456789abcdef0123456789abcdef"
                  "&body=Please%20attach%20your%20troubleshooting%20report%20to%20help%20us%20"
                  "diagnose%20your%20problem.%20The%20report%20file%20can%20be%20found%20at%20"
                  "this%20folder%20location%3a%20%0A%0A" +
                  encodedPath +
                  "%2fdiagnostic_report.txt%0A%0ADescribe%20your%20problem%20%28optional%29%3a%0A"
                  "\n",
              opener.takeArguments());
    EXPECT_TRUE(told.empty());

    // No GUID to be had: an empty one. A failing open: entry 37 and the log line.
    std::filesystem::remove(folder + "/tov_state.json");
    // A nonzero status makes the open fail, which sends the page to its message box.
    opener.setStatus(3);
    page.onSendReportClick();
    EXPECT_NE(std::string::npos,
              opener.takeArguments().find("?subject=Error%20report%3a%20&body="));
    // Still only one message in total: the click that succeeded told the user nothing.
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(std::string(DWGetLocalizedString(2)) +
                  "|No e-mail program could be opened.\r\n\r\nPlease e-mail your "
                  "troubleshooting report to " +
                  CPTroubleshootingTabPresenter::S_SUPPORT_ADDRESS +
                  ", attaching this file:\r\n\r\n" + folder + "/diagnostic_report.txt",
              told[0]);
    EXPECT_TRUE(DWTestLog::loggedText("Error opening the default mail editor."));
}

TEST_F(CPSupportLinksTest, OtherLinksOpenTheirTargetsAsOneArgument) {
    CPTroubleshootingTabPresenter page(*this);
    page.initDialog(folder);
    EXPECT_TRUE(page.onViewReportClick());
    EXPECT_TRUE(page.onReadmeClick());
    EXPECT_TRUE(page.onFaqClick());
    EXPECT_TRUE(page.onFeedbackClick());
    // The line break after each target comes from the recorder. A target split into several
    // arguments would not match this text.
    EXPECT_EQ(folder + "/diagnostic_report.txt\nfile:///" + folder + "/readme.txt\n" +
                  CPTroubleshootingTabPresenter::S_FAQ_URL + "\n" +
                  CPTroubleshootingTabPresenter::S_FEEDBACK_URL + "\n",
              opener.takeArguments());
    opener.setStatus(4);
    // Both the normal way and the fallback fail here, so the result is false and each attempt
    // leaves its own log line.
    EXPECT_FALSE(CPTroubleshootingTabPresenter::shellExecuteAndForget("bad\xff name"));
    EXPECT_TRUE(DWTestLog::loggedText(" name' normally, using brute force."));
    EXPECT_TRUE(DWTestLog::loggedText(" name', got 4."));
    // 0xFF became U+FFFF.
    EXPECT_EQ("bad\xef\xbf\xbf name\n", opener.takeArguments());

    // Too long an install folder: no read-me target and no report path of its own.
    page.initDialog(std::string(2048, 'a'));
    // A path of 2048 characters is refused as a whole, not shortened. It also clears the folder
    // set by the earlier initDialog() call, so no old path stays in use.
    EXPECT_EQ("", page.installFolder());
    EXPECT_EQ("", page.readmeTarget());
}

TEST_F(CPSupportLinksTest, PageTextsFollowTheRun) {
    CPTroubleshootingTabPresenter page(*this);
    page.initDialog(folder);
    // True on the first call only, which lets the page do its one-time setup once.
    EXPECT_TRUE(page.firstExchange());
    EXPECT_FALSE(page.firstExchange());
    // Only prepares the parameter and puts the page in its running state. No worker is started, so
    // the test calls the handlers itself in the order in which a worker posts: progress, result,
    // done.
    auto parameter = page.onTroubleshootButtonClick(window);
    EXPECT_FALSE(page.buttonEnabled());
    EXPECT_TRUE(page.resultCentred());
    EXPECT_EQ(folder, parameter->installFolder);
    page.onTestProgress(1, 8);
    EXPECT_EQ("Running test: 1/8", page.resultText());
    page.onTroubleshootResult(60);
    EXPECT_EQ(DWGetLocalizedString(60), page.resultText());
    // The result text is shown before the run is over. The links wait for the done message, since
    // the report may not be finished until then.
    EXPECT_EQ("", page.viewLink());
    page.onTroubleshootDone();
    EXPECT_TRUE(page.buttonEnabled());
    EXPECT_FALSE(page.resultCentred());
    EXPECT_EQ("View Report", page.viewLink());
    EXPECT_EQ("Email Report", page.emailLink());
    // The done message brings back the button and the links but leaves the result text alone.
    EXPECT_EQ(DWGetLocalizedString(60), page.resultText());
}

}  // namespace
