// The report's tests against the real agent (a copy run as daemon and client, online through a
// development control node) and nginx as the test host on 127.0.0.1:80 and :443 ("localhost",
// with a test CA the agent trusts): no authentication, auth_basic, a cookie check and a query
// check, each on a 1 MB object at the test host's paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "AgentFixture.h"
#include "CPDiagnosticReport.h"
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

const char* const S_OBJECTS = "/misc/dev/test-objects/";
const char* const S_KINDS[] = {"no-auth", "basic-auth", "cookie-auth", "query-auth"};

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

class CPTroubleshootingAgentTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        if (!DWTest::haveProgram("openssl")) GTEST_SKIP() << "openssl is needed";
        program = DWTest::copyProgram(agentPath(), "skyloom_trbl");
        const std::string object = randomBytes(1 << 20);
        for (const char* kind : S_KINDS) {
            std::filesystem::create_directories(www + S_OBJECTS + kind);
            DWTest::writeFile(www + S_OBJECTS + kind + "/rand-1MB.bin", object);
        }
        certs = home + "/certs";
        std::filesystem::create_directories(certs);
        ASSERT_TRUE(DWTest::makeTestCertificates(certs, "DNS:localhost"));
        const std::string hash = DWTest::runAndCapture({"openssl", "passwd", "-apr1", "marigold"});
        ASSERT_FALSE(hash.empty());
        DWTest::writeFile(home + "/htpasswd", "skyloom:" + hash);
        const std::string objects = std::string("  location ") + S_OBJECTS;
        ASSERT_TRUE(testHost.start(
            home, www, "",
            " server {\n  listen 127.0.0.1:80;\n  listen 127.0.0.1:443 ssl;\n"
            "  server_name localhost;\n  ssl_certificate " +
                certs + "/server.pem;\n  ssl_certificate_key " + certs + "/server.key;\n  root " +
                www + ";\n" + objects + "basic-auth/ { auth_basic \"test\"; auth_basic_user_file " +
                home + "/htpasswd; }\n" + objects +
                "cookie-auth/ { if ($cookie_cookietoken != \"zink\") { return 403; } }\n" +
                objects + "query-auth/ { if ($arg_token != \"83917\") { return 403; } }\n }\n"))
            << testHost.output();
        ASSERT_TRUE(DWTest::waitForTcpPort(443, 30000));
        const char* previous = std::getenv("XDG_DATA_HOME");
        savedHome = previous ? previous : "";
        setenv("XDG_DATA_HOME", home.c_str(), 1);
    }
    bool withControlNode() const override { return true; }
    std::vector<std::string> agentCommand() const override { return {program}; }
    void beforeAgentStart() override {
        DWTest::writeFile(data + CPTroubleshootingSettings::S_FILE, "TestHost=localhost\n");
    }
    void SetUp() override {
        AgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The agent writes its trust files when it starts; the test CA joins the extra roots.
        DWTest::writeFile(data + "/extraroot.pem", DWTest::readFile(data + "/extraroot.pem") +
                                                       DWTest::readFile(certs + "/ca.pem"));
        ASSERT_TRUE(waitUntil([] { return CPUtils::isClientOnline(); }, 120000))
            << allLogs(data).substr(0, 4000);
        DWTestLog::captureAll();
    }
    void TearDown() override {
        // The client the daemon started is no child of the fixture's.
        if (!program.empty() && copyRuns()) _zv_startClient("--stop", true);
        AgentFixture::TearDown();
        // Both gone, so that the next test's copy may start.
        EXPECT_TRUE(waitUntil([&] { return !copyRuns(); }, 60000));
        testHost.stop();
        if (!savedHome.empty()) setenv("XDG_DATA_HOME", savedHome.c_str(), 1);
    }
    void runWorker() {
        auto parameter = std::make_unique<CPTroubleshootParameter>();
        parameter->window = window;
        parameter->installFolder = data;
        EXPECT_EQ(0u, ParallelTroubleshoot(parameter.release()));
        report = DWTest::readFile(data + "/diagnostic_report.txt");
    }
    bool copyRuns() const {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(entry.path() / "exe", linkError).string() == program)
                return true;
        }
        return false;
    }
    bool gone(const std::string& url) {
        return stringMember(attributes(url), url) == "File not found.";
    }
    std::string objectUrl(const std::string& scheme, const char* kind) {
        return scheme + "://localhost" + S_OBJECTS + kind + "/rand-1MB.bin";
    }

    std::string program, savedHome, certs, report;
    DWTest::NginxPeer testHost;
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
    timing.sleep = [&](int64_t usec) {
        EXPECT_EQ(250000, usec);
        ++sleeps;
        if (sleeps == 2) stuckBeforeSecondWait = DWTestLog::loggedText("Download stuck at: ");
        clock.advance(sleeps == 1 ? 30000000 : 1000000);
    };
    CPDiagnosticReport file(home + "/stuck.txt");
    {
        CPDownloadTroubleshooter test(url, nullptr, "Stalled", file, timing);
        EXPECT_FALSE(test.troubleshoot());
        EXPECT_TRUE(test.downloadStarted());
    }
    EXPECT_EQ(2, sleeps);
    EXPECT_FALSE(stuckBeforeSecondWait);
    const auto lines = DWTestLog::capturedWith("Download stuck at: ");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("CP_DOWNLOAD_TROOUBLESHOOTER", lines[0].channel);
    for (const char* label :
         {"\n       UniqueRecv: ", "\n        TotalRecv: 0\n", "\n           Status: ",
          "\n        ErrorCode: ", "\n     SubErrorCode: ", "\n      ErrorString: "})
        EXPECT_NE(std::string::npos, lines[0].message.find(label)) << label;
    EXPECT_EQ("\r\nStalled\r\nStatus: FAILED\r\n", DWTest::readFile(home + "/stuck.txt"));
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
    EXPECT_TRUE(DWTestLog::capturedOn(DWLogCh::CP_DOWNLOAD_TROOUBLESHOOTER).empty());
}

}  // namespace
