// The real agent's log folder: its log-upload thread deletes stale files on a run of the
// periodic tasks, and a crash report it leaves in Logs/dump goes to the log host with the next
// run's first pass.
#include <utime.h>

#include <regex>

#include "AgentFixture.h"
#include "LogHostPeer.h"

namespace {

using namespace AgentTest;
namespace fs = std::filesystem;

size_t countEnding(const std::string& folder, const std::string& ending) {
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= ending.size() &&
            name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            ++count;
    }
    return count;
}

size_t countIn(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

const char* const S_PASS_DONE = "Completed dump file processing";

// No log host: the passes find no CL list and only clean up.
class AgentLogRetentionTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {}
    std::string moreIni() const override {
        return "MaxLogFiles=10\nMaxLogFileAgeSec=60\nGetClListRetryIntervalSec=0\n";
    }
};

TEST_F(AgentLogRetentionTest, ARunOfThePeriodicTasksDeletesFilesPastTheirAge) {
    // The first pass of the run comes with the housekeeping thread's first step.
    ASSERT_TRUE(waitUntil([&] { return countIn(allLogs(data), S_PASS_DONE) == 1; }, 120000))
        << allLogs(data);
    const time_t old = 1577836800;  // 2020
    for (int i = 0; i < 300; ++i) {
        const std::string path =
            data + "/Logs/debug.log.2001" + std::to_string(1000 + i) + ".upload";
        DWTest::writeFile(path, "old lines\n");
        const utimbuf times{old + i, old + i};
        ASSERT_EQ(0, utime(path.c_str(), &times));
    }
    EXPECT_EQ("{\"result\":null}", api("function=runPeriodicTasks", true));
    ASSERT_TRUE(waitUntil([&] { return countIn(allLogs(data), S_PASS_DONE) == 2; }, 120000))
        << allLogs(data);
    for (int i = 0; i < 300; ++i)
        EXPECT_FALSE(
            fs::exists(data + "/Logs/debug.log.2001" + std::to_string(1000 + i) + ".upload"))
            << i;
    const std::string logs = allLogs(data);
    EXPECT_NE(std::string::npos,
              logs.find("max file age 60s exceeded; deleting the remaining 300 files"))
        << logs;
}

// A log host whose CL list names itself.
class AgentCrashReportTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        ASSERT_TRUE(logHost.start(home,
                                  std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/log_host.py", 0,
                                  {"--cl-list", "127.0.0.1:{port}"}));
    }
    std::string moreIni() const override {
        return "LogfileUploadURL=http://" + logHost.address() +
               "/logs/\nLegacyLogfileUploads=false\n";
    }
    void TearDown() override {
        AgentFixture::TearDown();
        logHost.stop();
    }
    DWTest::LogHostPeer logHost;
};

TEST_F(AgentCrashReportTest, AReportOfACrashGoesUpWithTheNextRunsFirstPass) {
    // The crash handler is installed by a pass that had a CL list.
    ASSERT_TRUE(waitUntil(
        [&] { return allLogs(data).find("breakpad initialized!") != std::string::npos; }, 120000))
        << allLogs(data);
    ASSERT_TRUE(agent.signal(SIGSEGV));
    EXPECT_EQ(255, agent.wait(30000));
    const std::string dumps = data + "/Logs/dump";
    ASSERT_EQ(1u, countEnding(dumps, ".dmp")) << allLogs(data);
    std::string report;
    for (const auto& entry : fs::directory_iterator(dumps)) report = DWTest::readFile(entry.path());
    EXPECT_NE(std::string::npos, report.find("\nsignal: 11 SIGSEGV\n")) << report;

    startAgent();
    ASSERT_TRUE(waitUntil([&] { return countEnding(dumps, "_0.dmp.sent") == 1; }, 120000))
        << allLogs(data);
    EXPECT_EQ(0u, countEnding(dumps, ".dmp"));
    std::string path, body;
    for (const DWTest::LogHostPeer::Request& request : logHost.requests())
        if (request.method == "PUT" && request.path.find(".dmp.upload") != std::string::npos) {
            path = request.path;
            body = request.body;
        }
    // The report whole, under the installation's GUID and the time stamp of the pass.
    EXPECT_TRUE(
        std::regex_match(path, std::regex("/logs/[0-9a-f]{32}/[0-9]{6}_[0-9]{6}_0\\.dmp\\.upload")))
        << path;
    EXPECT_EQ(report, body);
}

}  // namespace
