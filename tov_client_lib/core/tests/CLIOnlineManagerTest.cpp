#include "CLIOnlineManager.h"

#include <gtest/gtest.h>

#include <string>

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "CLITestEscapeHatch.h"
#include "DWClock.h"
#include "TestSupport.h"

namespace {

TEST(CLIOnlineManagerTest, ConfigurationVersionIsTheEscapeHatchText) {
    CLITest::TestEscapeHatch hatch;
    struct {
        const char* ini;
        const char* withoutBuild;
    } cases[] = {
        {"ClientBinId=abc123\nComponentVersion=2.0.1\nDeployId=77\nClientIniKey=key9\n",
         "win_abc123_2.0.1-77"},
        {"ClientIniKey=key9\n", "key9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        CLIConfig config(c.ini, false);
        EXPECT_EQ(CliLib::EscapeHatch::getVersionStringFromIni(c.ini, hatch.getVersionTag()),
                  CLIOnlineManager::getConfigurationVersion(config, true));
        EXPECT_EQ(c.withoutBuild, CLIOnlineManager::getConfigurationVersion(config, false));
    }
    CLIConfig deployed("ClientBinId=abc123\nDeployId=77\n", false);
    EXPECT_EQ("win_abc123_" + CLIConstants::S_COMPONENT_VERSION + "-77(" + CLIConstants::S_BIN_ID +
                  "_" + CLIConstants::S_COMPONENT_VERSION + ")",
              CLIOnlineManager::getConfigurationVersion(deployed, true));
}

TEST(CLIOnlineManagerTest, UserActivityStoresTextAndClockTime) {
    CLIConfig config("", false);
    CLIGlobalData global(config);
    DWManualClock clock(1'800'000'123'456'789);
    CLIOnlineManager::setUserActivity(&global, "Admin download activity", clock.clock());
    EXPECT_EQ("Admin download activity", global.getString(CLIGlobalData::userActivity));
    EXPECT_EQ(1'800'000'123, global.calc64(CLIGlobalData::userActivityTime));
}

TEST(CLIOnlineManagerTest, NetworkCountsAsConnectedUntilATestSaysOtherwise) {
    CLIConfig config("", false);
    CLIGlobalData global(config);
    CLISharedData shared(DWTest::makeTempDir("online"), "data.dat", &config);
    CLIOnlineManager manager(&shared, &global, nullptr, &config, nullptr, nullptr, nullptr,
                             nullptr);
    EXPECT_FALSE(manager.isNetworkDisconnected());
    manager.setNetworkDisconnected(true);
    EXPECT_TRUE(manager.isNetworkDisconnected());
    CLIOnlineManager::setNetworkDisconnected(false);
}

}  // namespace
