#include "CLIConstants.h"

#include <gtest/gtest.h>

namespace {

// The NTLM signature carries its zero byte: a plain literal would lose it.
TEST(CLIConstantsTest, NtlmSignatureIsEightBytesWithItsZero) {
    ASSERT_EQ(8u, CLIConstants::S_NTLM_SIGNATURE.size());
    EXPECT_EQ('\0', CLIConstants::S_NTLM_SIGNATURE[7]);
    EXPECT_EQ(0, CLIConstants::S_NTLM_SIGNATURE.compare(0, 7, "NTLMSSP"));
    EXPECT_EQ(12u, CLIConstants::S_NTLM_HEADER_LENGTH);
}

TEST(CLIConstantsTest, ProgramNamesAreLinuxNames) {
    for (const std::string* name :
         {&CLIConstants::S_CLIENT_EXECUTABLE_FILE, &CLIConstants::S_CLIENT_EXECUTABLE_BASE_NAME,
          &CLIConstants::S_PROMPT_PROGRAM, &CLIConstants::S_DEFAULT_INSTALLER,
          &CLIConstants::S_UNINSTALL_PROGRAM}) {
        SCOPED_TRACE(*name);
        EXPECT_EQ(std::string::npos, name->find(".exe"));
        EXPECT_EQ(std::string::npos, name->find('/'));
    }
    // Protocol texts stay as the peers expect them.
    EXPECT_EQ("win", CLIConstants::S_PLATFORM);
    EXPECT_EQ(CLIConstants::S_CLIENT_INI + CLIConstants::S_DEBUG_SUFFIX, "client.ini.debug");
    EXPECT_EQ("/" + CLIConstants::S_STATE_FILE, CLIConstants::S_STATE_FILE_SUFFIX);
}

}  // namespace
