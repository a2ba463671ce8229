#include "InstanceManager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "DW.h"
#include "DWFile.h"
#include "TestSupport.h"

namespace {

// A daemon that found its mutex taken writes its own file; a second start-up in the same process
// is refused because a file writer exists already.
TEST(InstanceManagerTest, SecondDaemonHasItsOwnFileAndRegistrationIsOnce) {
    const std::string folder = DWTest::makeTempDir("instance");
    ASSERT_EQ(0, chdir(folder.c_str()));
    const int initCount = DWInitCount();
    ASSERT_TRUE(Cli::InstanceManager::init("daemon", true));
    ASSERT_TRUE(DWLog::getFileWriter());
    EXPECT_EQ("Logs/daemon1.debug.log", DWLog::getFileWriter()->getPath());
    EXPECT_TRUE(DWFileExists("Logs/daemon1.debug.log"));
    EXPECT_FALSE(Cli::InstanceManager::init("killer", false));
    EXPECT_EQ("Logs/daemon1.debug.log", DWLog::getFileWriter()->getPath());
    DWShutdown();  // the refused start-up's own DWInit

    Cli::InstanceManager::destroy();
    EXPECT_FALSE(DWLog::getFileWriter());
    EXPECT_EQ(initCount, DWInitCount());
    size_t rotated = 0;
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator("Logs")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("daemon1.debug.log.", 0) == 0 && name.size() > 7 &&
            name.compare(name.size() - 7, 7, ".upload") == 0) {
            ++rotated;
            text = DWTest::readFile(entry.path().string());
        }
    }
    EXPECT_EQ(1u, rotated);
    EXPECT_NE(std::string::npos, text.find("V(7c667e9_1.8.9.2):"));
    EXPECT_NE(std::string::npos, text.find("Starting up pid: "));
    EXPECT_NE(std::string::npos, text.find("Stopping pid: "));
    EXPECT_EQ(std::string::npos, text.find("Built-in BinId"));
}

}  // namespace
