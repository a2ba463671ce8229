#include "CLIValidDomains.h"

#include <gtest/gtest.h>

#include <string>

#include "CLIConfig.h"
#include "DWLog.h"
#include "TestLog.h"

namespace {

TEST(CLIValidDomainsTest, ContentHostBaseUrlIsHttpsOrLoopbackHttp) {
    struct {
        const char* value;
        const char* read;
        bool warned;
    } cases[] = {
        {"", "", false},
        {"ftp://h", "", true},
        {"http://127.0.0.1:8000", "http://127.0.0.1:8000", false},
        {"http://localhost:8000", "http://localhost:8000", false},
        {"http://[::1]:8000/base", "http://[::1]:8000/base", false},
        {"http://example.test", "", true},
        {"http://localhost.example.test", "", true},
        {"http://127.0.0.1@example.test/", "", true},
        {"http://127.0.0.1.example.test", "", true},
        {"https://example.test", "https://example.test", false},
        {"https://", "", true},
        {"example.test", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        CLIConfig config(std::string("ContentHostBaseUrl=") + c.value + "\n", false);
        DWTestLog::captureAll("CLI_VALID_DOMAINS,WARN+");
        EXPECT_EQ(c.read, CLIValidDomains::getContentHostBaseUrl(config));
        EXPECT_EQ(c.warned ? 1u : 0u, DWTestLog::capturedWith("Ignoring content host base URL",
                                                              DWLogCh::CLI_VALID_DOMAINS)
                                          .size());
    }
    CLIConfig defaults("", false);
    EXPECT_EQ("", CLIValidDomains::getContentHostBaseUrl(defaults));
    EXPECT_EQ("", CLIValidDomains::getConfigurationHostName(defaults));
    CLIConfig named("ConfigurationHostName=config.example.test\n", false);
    EXPECT_EQ("config.example.test", CLIValidDomains::getConfigurationHostName(named));
    DWLog::s_channelConfig.setFilterFromString("");
}

}  // namespace

static ::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);
