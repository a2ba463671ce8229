// The legacy rollback: a "rollback" marker in the legacy product's folder (the data home's
// "Common/Zorvan") runs this install's uninstaller with "silentRun"; the uninstaller of the test
// is a script that records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "CLIUpgrader.h"
#include "TestLog.h"
#include "TestSupport.h"
#include "zv_common.h"

namespace {

namespace fs = std::filesystem;
using CliLib::Upgrader;

class CLILegacyRollbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        // A data home of this test's own: the install folder and the legacy folder lie in it.
        home = DWTest::makeTempDir("home");
        saved = getenv("XDG_DATA_HOME");
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        install = home + "/Zorvan";
        legacy = home + "/Common/Zorvan";
        record = home + "/ran.txt";
        fs::create_directories(install);
    }
    void TearDown() override {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
        DWTestLog::clearCaptured();
    }

    void writeUninstaller(const std::string& path) {
        DWTest::writeFile(path, "#!/bin/sh\necho \"$@\" > " + record + ".part && mv " + record +
                                    ".part " + record + "\n");
        ASSERT_EQ(0, chmod(path.c_str(), 0755));
    }
    // The uninstaller runs detached: its record is waited for (the bound only guards a hang).
    std::string waitForRecord() {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(20000));
        while (!fs::exists(record) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return fs::exists(record) ? DWTest::readFile(record) : "";
    }

    std::string home, saved, install, legacy, record;
};

TEST_F(CLILegacyRollbackTest, WithoutALegacyFolderTheCheckFails) {
    std::string path;
    EXPECT_FALSE(_zv_getLegacyInstallPath(path));
    EXPECT_FALSE(Upgrader::checkForLegacyRollback());
    EXPECT_TRUE(DWTestLog::loggedText("Checking for rollback"));
    EXPECT_TRUE(
        DWTestLog::loggedText("Failed to get legacy install path when checking for rollback"));

    // A file of that name is no folder.
    fs::create_directories(home + "/Common");
    DWTest::writeFile(legacy, "");
    EXPECT_FALSE(_zv_getLegacyInstallPath(path));
}

TEST_F(CLILegacyRollbackTest, ALegacyFolderWithoutMarkerRunsNothing) {
    fs::create_directories(legacy);
    writeUninstaller(install + "/uninstall");
    std::string path;
    ASSERT_TRUE(_zv_getLegacyInstallPath(path));
    EXPECT_EQ(legacy, path);
    EXPECT_TRUE(Upgrader::checkForLegacyRollback());
    EXPECT_TRUE(DWTestLog::loggedText("Checked for rollback: false"));
    EXPECT_FALSE(DWTestLog::loggedText("Launching single-user uninstaller"));
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(CLILegacyRollbackTest, TheMarkerRunsTheInstalledUninstallerSilently) {
    fs::create_directories(legacy);
    DWTest::writeFile(legacy + "/rollback", "");
    writeUninstaller(install + "/uninstall");
    EXPECT_TRUE(Upgrader::checkForLegacyRollback());
    EXPECT_TRUE(DWTestLog::loggedText("Checked for rollback: true"));
    EXPECT_TRUE(DWTestLog::loggedText("Launching single-user uninstaller to rollback: \"" +
                                      fs::canonical(install).string() + "/uninstall\" silentRun"));
    EXPECT_EQ("silentRun\n", waitForRecord());
}

// Only a program file of the install folder itself is run: none, a link that leads out of the
// folder, or a folder of that name fail the check and start nothing.
TEST_F(CLILegacyRollbackTest, AnUninstallerOutsideTheInstallFolderIsNeverRun) {
    fs::create_directories(legacy);
    DWTest::writeFile(legacy + "/rollback", "");
    const std::string outside = home + "/elsewhere";
    writeUninstaller(outside);
    for (int step = 0; step < 3; ++step) {
        fs::remove_all(install + "/uninstall");
        if (step == 1) fs::create_symlink(outside, install + "/uninstall");
        if (step == 2) fs::create_directories(install + "/uninstall");
        DWTestLog::clearCaptured();
        EXPECT_FALSE(Upgrader::checkForLegacyRollback()) << step;
        EXPECT_TRUE(DWTestLog::loggedText("cannot rollback")) << step;
        EXPECT_FALSE(DWTestLog::loggedText("Launching single-user uninstaller")) << step;
    }
    EXPECT_FALSE(fs::exists(record));
}

}  // namespace
