// The log-upload thread's requests: a request during a pass is dropped, a resend during one
// makes one more pass (which first turns the sent files back), and a stop ends the CL list
// retries. The passes run in an install folder of the test's own, without a usable log host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../../core/tests/CLITestEscapeHatch.h"
#include "CLILogUploadManager.h"
#include "DW.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { DWInit("zorvan"); }
    void TearDown() override { DWShutdown(); }
};
::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// Polls every 20 ms; the condition's last answer. The bound only ends the wait for a pass that
// hangs: a loaded machine may be slow.
template <typename Condition>
bool waitUntil(Condition condition) {
    for (int waited = 0, bound = DWTest::scaledMs(120000); waited < bound; waited += 20) {
        if (condition()) return true;
        usleep(20000);
    }
    return condition();
}

class CLILogUploadManagerTest : public ::testing::Test {
protected:
    // An unparsable URL: every CL list attempt fails at once, then waits retrySec.
    void SetUp() override {
        install = DWTest::makeTempDir("install");
        hatch.installFolder = install;
        fs::create_directories(install + "/Logs");
        ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
        ASSERT_EQ(0, chdir(install.c_str()));
        DWTestLog::captureAll();
    }
    void TearDown() override { ASSERT_EQ(0, chdir(previous)); }
    void writeIni(int retrySec) {
        DWTest::writeFile(install + "/client.ini",
                          "LogfileUploadURL=http://127.0.0.1:9\nLegacyLogfileUploads=false\n"
                          "GetClListRetryIntervalSec=" +
                              std::to_string(retrySec) + "\n");
    }

    CLITest::TestEscapeHatch hatch;
    std::string install;
    char previous[4096];
};

TEST_F(CLILogUploadManagerTest, ARequestDuringAPassIsDroppedAResendMakesOneMore) {
    writeIni(1);
    DWTest::writeFile(install + "/Logs/debug.log.1.sent", "sent before");
    CLILogUploadManager manager(nullptr, nullptr);
    manager.start("CLILogUploadManager");
    manager.requestUpload(false);
    // The pass is under way once its first CL list attempt failed; four take about 4 s.
    ASSERT_TRUE(waitUntil([] { return DWTestLog::countLogged("Could not parse log upload URL"); }));
    manager.requestUpload(false);
    manager.requestUpload(true);
    EXPECT_EQ(2u, DWTestLog::countLogged("There is a log uploading session on going, new "
                                         "uploading request is ignored"));
    ASSERT_TRUE(
        waitUntil([] { return DWTestLog::countLogged("Completed dump file processing") == 2; }));
    EXPECT_EQ(1u, DWTestLog::countLogged("Resending log and dump files"));
    // The resend came before the second pass's CL list.
    const std::string text = DWTestLog::capturedText();
    EXPECT_LT(text.find("Resending log and dump files"),
              text.rfind("Starting log file processing"));
    EXPECT_TRUE(fs::exists(install + "/Logs/debug.log.1.upload"));
    EXPECT_FALSE(fs::exists(install + "/Logs/debug.log.1.sent"));
    // Nothing asks for a third pass: the flag is clear and the thread sleeps until woken.
    usleep(2500000);
    EXPECT_EQ(2u, DWTestLog::countLogged("Starting log file processing"));
    manager.stop(true);
}

// Idle, the thread makes no pass of its own; a request wakes it at once.
TEST_F(CLILogUploadManagerTest, AnIdleThreadSleepsUntilARequestWakesIt) {
    writeIni(1);
    CLILogUploadManager manager(nullptr, nullptr);
    manager.start("CLILogUploadManager");
    usleep(1500000);
    EXPECT_EQ(0u, DWTestLog::countLogged("Starting log file processing"));
    manager.requestUpload(false);
    ASSERT_TRUE(waitUntil([] { return DWTestLog::countLogged("Completed dump file processing"); }));
    manager.stop(true);
}

TEST_F(CLILogUploadManagerTest, AStopEndsTheRetriesOfAPass) {
    writeIni(600);
    CLILogUploadManager manager(nullptr, nullptr);
    manager.start("CLILogUploadManager");
    manager.requestUpload(false);
    ASSERT_TRUE(waitUntil([] { return DWTestLog::countLogged("Could not parse log upload URL"); }));
    manager.stop(true);
    // One attempt only; the rest of the pass (no files) logs no further parse failure.
    EXPECT_EQ(1u, DWTestLog::countLogged("Could not parse log upload URL"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Completed dump file processing"));
}

// A prune (after the log file was rotated at its cap) deletes what the retention keys leave out,
// oldest first, and uploads nothing.
TEST_F(CLILogUploadManagerTest, APruneDeletesOldFilesWithoutAnUpload) {
    DWTest::writeFile(install + "/client.ini",
                      "LogfileUploadURL=http://127.0.0.1:9\nMaxTotalLogFileSize=2500\n");
    const int64_t now = static_cast<int64_t>(time(nullptr));
    for (int i = 0; i < 4; ++i) {
        const std::string path = install + "/Logs/debug.log." + std::to_string(i) + ".upload";
        DWTest::writeFile(path, std::string(1000, 'x'));
        fs::last_write_time(path,
                            fs::file_time_type::clock::now() - std::chrono::seconds(100 * (4 - i)));
    }
    (void)now;
    CLILogUploadManager manager(nullptr, nullptr);
    manager.start("CLILogUploadManager");
    manager.requestPrune();
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(install + "/Logs/debug.log.1.upload"); }));
    EXPECT_FALSE(fs::exists(install + "/Logs/debug.log.0.upload"));
    EXPECT_TRUE(fs::exists(install + "/Logs/debug.log.2.upload"));
    EXPECT_TRUE(fs::exists(install + "/Logs/debug.log.3.upload"));
    manager.stop(true);
    EXPECT_EQ(0u, DWTestLog::countLogged("Starting log file processing"));
    EXPECT_EQ(0u, DWTestLog::countLogged("Could not parse log upload URL"));
}

}  // namespace
