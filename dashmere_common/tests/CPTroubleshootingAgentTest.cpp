// The report's tests against the real agent (a copy run as daemon and client, online through a
// development control node) and nginx as the test host on 127.0.0.1:80 and :443 ("localhost",
// with a test CA the agent trusts): no authentication, auth_basic, a cookie check and a query
// check, each on a 1 MB object at the test host's paths.
// skyloom-test: own-pid-namespace
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "AgentFixture.h"
#include "CPDiagnosticReport.h"
#include "CPTestHostFixture.h"
#include "CPTroubleshooters.h"
#include "CPTroubleshootingManager.h"
#include "CPTroubleshootingTabPresenter.h"
#include "CPUtils.h"
#include "DWClock.h"
#include "TestCertificates.h"
#include "TestListener.h"
#include "TestLog.h"
#include "zv_internal.h"

namespace {

using namespace AgentTest;

class RecordingWindow : public CPPageWindow {
public:
    bool post(unsigned message, int64_t wParam, int64_t lParam) override {
        std::lock_guard<std::mutex> guard(m_lock);
        posts.emplace_back(message, wParam, lParam);
        return true;
    }
    std::vector<std::tuple<unsigned, int64_t, int64_t>> posts;

private:
    std::mutex m_lock;
};

class CPTroubleshootingAgentTest : public CPTestHostFixture {
protected:
    void runWorker() {
        auto parameter = std::make_unique<CPTroubleshootParameter>();
        parameter->window = window;
        parameter->installFolder = data;
        EXPECT_EQ(0u, ParallelTroubleshoot(parameter.release()));
        report = DWTest::readFile(data + "/diagnostic_report.txt");
    }

    std::string report;
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
};

TEST_F(CPTroubleshootingAgentTest, EveryTestPassesAndTheTestDownloadsGoWithTheManager) {
    runWorker();
    std::vector<std::tuple<unsigned, int64_t, int64_t>> expected;
    for (int i = 1; i <= 8; ++i) expected.emplace_back(CP_MSG_TEST_PROGRESS, i, 8);
    expected.emplace_back(CP_MSG_TROUBLESHOOT_RESULT, 63, 0);
    expected.emplace_back(CP_MSG_TROUBLESHOOT_DONE, 0, 0);
    EXPECT_EQ(expected, window->posts) << report.substr(0, 3000);
    for (const char* name :
         {"Basic HTTP Download Test", "Basic HTTPS Download Test", "Basic Auth Download Test",
          "Cookie Auth Download Test", "Query Auth Download Test"})
        EXPECT_NE(std::string::npos, report.find(std::string("\r\n") + name + "\r\nStatus: PASSED"))
            << name;

    // The copied state holds the test downloads, none of their credentials.
    const size_t start = report.find(data + "/tov_state.json\r\n");
    ASSERT_NE(std::string::npos, start);
    const std::string state =
        report.substr(start, report.find(std::string(52, '#'), start) - start);
    EXPECT_NE(std::string::npos, state.find(objectUrl("http", "basic-auth"))) << state;
    for (const char* secret :
         {"marigold", "c2t5bG9vbTptYXJpZ29sZA", "cookietoken=zink", "token=83917", "\"zink\""})
        EXPECT_EQ(std::string::npos, state.find(secret)) << secret;
    EXPECT_FALSE(
        std::regex_search(state, std::regex("\"(basicAuth|queryAuth|authToken)\":\"[^*]")));

    // The manager is gone: so are the five test downloads (the agent removes a deleted record
    // on its next round).
    for (const std::string& url :
         {objectUrl("http", "no-auth"), objectUrl("https", "no-auth"),
          objectUrl("http", "basic-auth"), objectUrl("http", "cookie-auth"),
          objectUrl("http", "query-auth")})
        EXPECT_TRUE(waitUntil([&] { return gone(url); }, 60000)) << attributes(url);
    EXPECT_TRUE(DWTestLog::capturedOn(DWLogCh::CP_DOWNLOAD_TROOUBLESHOOTER).empty());
}

// A download that never moves, on a clock of the test's own: unchanged for exactly 30 s it is
// polled again, for 31 s it is stuck.
TEST_F(CPTroubleshootingAgentTest, ADownloadUnchangedForMoreThanThirtySecondsIsStuck) {
    DWTest::Listener silent;
    const std::string url = "http://" + silent.host() + "/stalled.bin";
    api("function=downloadFile&cid=0&url=" + encode(url));
    // Settled: the same state twice, a second apart.
    std::string last;
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string reply = attributes(url);
            const std::string now = stringMember(reply, "status") + "/" +
                                    std::to_string(reply.find("\"totalrecv\":0") != reply.npos);
            const bool same =
                now == last && (now.rfind("DOWNLOADING", 0) == 0 || now.rfind("WAITING", 0) == 0);
            last = now;
            if (!same) std::this_thread::sleep_for(std::chrono::seconds(1));
            return same;
        },
        60000))
        << last;

    DWManualClock clock;
    int sleeps = 0;
    bool stuckBeforeSecondWait = false;
    CPDownloadTiming timing;
    timing.clock = clock.clock();
    bool polling = true;
    timing.sleep = [&](int64_t usec) {
        EXPECT_EQ(250000, usec);
        if (!polling) {  // the wait for the agent to drop the deleted record
            std::this_thread::sleep_for(std::chrono::microseconds(usec));
            clock.advance(usec);
            return;
        }
        ++sleeps;
        if (sleeps == 2) stuckBeforeSecondWait = DWTestLog::loggedText("Download stuck at: ");
        clock.advance(sleeps == 1 ? 30000000 : 1000000);
    };
    CPDiagnosticReport file(home + "/stuck.txt");
    {
        CPDownloadTroubleshooter test(url, nullptr, "Stalled", file, timing);
        EXPECT_FALSE(test.troubleshoot());
        EXPECT_TRUE(test.downloadStarted());
        polling = false;
    }
    // Gone once its test is, though its origin never answered the first request: the agent
    // lets go of a download that is still waiting for that answer when it is deleted.
    EXPECT_TRUE(gone(url)) << attributes(url);
    EXPECT_EQ(2, sleeps);
    EXPECT_FALSE(stuckBeforeSecondWait);
    const auto lines = DWTestLog::capturedWith("Download stuck at: ");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("CP_DOWNLOAD_TROOUBLESHOOTER", lines[0].channel);
    for (const char* label :
         {"\n       UniqueRecv: ", "\n        TotalRecv: 0\n", "\n           Status: ",
          "\n        ErrorCode: ", "\n     SubErrorCode: ", "\n      ErrorString: "})
        EXPECT_NE(std::string::npos, lines[0].message.find(label)) << label;
    // The report tells why, as the agent had it.
    const std::string written = DWTest::readFile(home + "/stuck.txt");
    EXPECT_TRUE(std::regex_match(written, std::regex("\r\nStalled\r\nReason: no progress for 30 "
                                                     "s, status (Downloading|Waiting)\r\n"
                                                     "Status: FAILED\r\n")))
        << written;
}

// Two test downloads of one object one after the other, the object changed between them, and a
// finished download of it left before the first (as a panel that ended mid-run leaves it): each
// test fetches the object afresh, and the agent has dropped each record when its test is gone.
TEST_F(CPTroubleshootingAgentTest, EachTestDownloadStartsCleanAndIsGoneWithItsTest) {
    const std::string url = objectUrl("https", "no-auth");
    const std::string object = www + S_TEST_OBJECTS + "no-auth/rand-1MB.bin";
    api("function=downloadFile&cid=0&url=" + encode(url));
    ASSERT_TRUE(
        waitUntil([&] { return stringMember(attributes(url), "status") == "COMPLETE"; }, 60000))
        << attributes(url);
    CPDiagnosticReport file(home + "/twice.txt");
    for (int round = 1; round <= 2; ++round) {
        const std::string content = AgentTest::randomBytes(1 << 20);
        DWTest::writeFile(object, content);
        {
            CPDownloadTroubleshooter test(url, nullptr, "Round", file);
            EXPECT_TRUE(test.troubleshoot()) << round << DWTest::readFile(home + "/twice.txt");
            const std::string path = stringMember(attributes(url), "path");
            ASSERT_FALSE(path.empty()) << attributes(url);
            EXPECT_TRUE(DWTest::readFile(path) == content) << "round " << round << ": " << path;
        }
        EXPECT_TRUE(gone(url)) << "round " << round << ": " << attributes(url);
    }
    // The left-over was removed before the first round, and nothing failed.
    const auto lines = DWTestLog::capturedOn(DWLogCh::CP_DOWNLOAD_TROOUBLESHOOTER);
    ASSERT_EQ(1u, lines.size()) << DWTestLog::capturedText();
    EXPECT_NE(std::string::npos,
              lines[0].message.find("Removing the test download left by an earlier run: " + url))
        << lines[0].message;
}

TEST_F(CPTroubleshootingAgentTest, AStoppedAgentGivesTheNotRunningText) {
    _zv_startClient("--stop", true);
    ASSERT_TRUE(waitUntil([&] { return !copyRuns(); }, 60000));
    DWTestLog::clearCaptured();
    runWorker();
    const std::vector<std::tuple<unsigned, int64_t, int64_t>> expected = {
        {CP_MSG_TEST_PROGRESS, 1, 8},
        {CP_MSG_TROUBLESHOOT_RESULT, 60, 0},
        {CP_MSG_TROUBLESHOOT_DONE, 0, 0}};
    EXPECT_EQ(expected, window->posts);
    EXPECT_NE(std::string::npos, report.find("\r\nInterface Status Test\r\nStatus: FAILED\r\n\r\n" +
                                             std::string(52, '#')));

    // A download test without the agent: false, nothing logged, nothing to delete.
    CPDiagnosticReport file(home + "/none.txt");
    {
        CPDownloadTroubleshooter test(objectUrl("http", "no-auth"), nullptr, "None", file);
        EXPECT_FALSE(test.run());
        EXPECT_FALSE(test.downloadStarted());
    }
    // Its reason, a line of the report, says which call failed.
    const auto reasons = DWTestLog::capturedWith("Reason: zv_", DWLogCh::CP_TROUBLESHOOTER);
    ASSERT_EQ(1u, reasons.size()) << DWTestLog::capturedText();
    EXPECT_NE(std::string::npos, reasons[0].message.find("() failed: ")) << reasons[0].message;
    EXPECT_TRUE(DWTestLog::capturedOn(DWLogCh::CP_DOWNLOAD_TROOUBLESHOOTER).empty());
}

}  // namespace
