// The escape hatch of the client library's tests: the agent's built-in identity, with an install
// folder the test chooses (a temporary folder of its own).
#pragma once

#include <string>

#include "CLIConstants.h"
#include "CLIEscapeHatch.h"
#include "CLIUpgrader.h"

namespace CLITest {

class TestEscapeHatch : public CliLib::EscapeHatch {
public:
    void getConfigUrl(CLIConfig& configuration, std::string& url,
                      std::string& stagingKey) override {
        url = CliLib::Upgrader::getConfigUrl(configuration, stagingKey);
    }
    std::string getBinId() override { return CLIConstants::S_BIN_ID; }
    std::string getComponentVersion() override { return CLIConstants::S_COMPONENT_VERSION; }
    const std::string& getVersionTag() override {
        static const std::string tag;
        return tag;
    }
    std::string getClientPath(bool directory) override {
        return directory ? installFolder : CLIConstants::S_CLIENT_EXECUTABLE_FILE;
    }
    bool launchInUserSession() override { return false; }

    std::string installFolder;
};

}  // namespace CLITest
