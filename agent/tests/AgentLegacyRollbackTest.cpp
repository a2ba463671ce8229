// The real agent beside a legacy install (the data home's "Common/Zorvan") that asks for a
// rollback: the client runs this install's uninstaller with "silentRun" when it starts, and the
// local interface's checkForLegacyRollback runs it again and answers null. The uninstaller is a
// script that records each run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "AgentFixture.h"

namespace {

using namespace AgentTest;

class AgentLegacyRollbackTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {}
    void beforeAgentStart() override {
        std::filesystem::create_directories(home + "/Common/Zorvan");
        DWTest::writeFile(home + "/Common/Zorvan/rollback", "");
        record = home + "/uninstalled.txt";
        const std::string uninstaller = data + "/uninstall";
        DWTest::writeFile(uninstaller, "#!/bin/sh\necho \"$@\" >> " + record + "\n");
        ASSERT_EQ(0, chmod(uninstaller.c_str(), 0755));
    }
    // The number of runs recorded once there are at least `runs`.
    size_t waitForRuns(size_t runs) {
        size_t seen = 0;
        waitUntil(
            [&] {
                const std::string text = DWTest::readFile(record);
                seen = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
                return seen >= runs;
            },
            60000);
        return seen;
    }
    std::string record;
};

TEST_F(AgentLegacyRollbackTest, TheMarkerRunsTheUninstallerSilently) {
    EXPECT_EQ(1u, waitForRuns(1));
    EXPECT_EQ("silentRun\n", DWTest::readFile(record));
    EXPECT_EQ("{\"result\":null}", api("function=checkForLegacyRollback&cid=0", true));
    EXPECT_EQ(2u, waitForRuns(2));
    EXPECT_NE(
        std::string::npos,
        allLogs(data).find("Launching single-user uninstaller to rollback: \"" +
                           std::filesystem::canonical(data).string() + "/uninstall\" silentRun"));

    // Without the legacy folder the check fails and nothing runs.
    std::filesystem::remove_all(home + "/Common");
    EXPECT_EQ("{\"result\":\"Error while checking for legacy rollback\"}",
              api("function=checkForLegacyRollback&cid=0", true));
    EXPECT_NE(std::string::npos,
              allLogs(data).find("Failed to get legacy install path when checking for rollback"));
    EXPECT_EQ(2u, waitForRuns(2));
}

}  // namespace
