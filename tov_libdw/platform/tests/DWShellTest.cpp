// The opener against a recording xdg-open put first on PATH: its arguments, its working folder
// and how its exit status becomes an error name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "DWShell.h"
#include "TestSupport.h"

namespace {

class DWShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = DWTest::makeTempDir("shell");
        const std::string bin = folder + "/bin";
        std::filesystem::create_directories(bin);
        // Each argument on a line of its own, then the working folder; exits with the status
        // held in the file "status" (0 when there is none).
        DWTest::writeFile(bin + "/xdg-open",
                          "#!/bin/sh\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                              folder +
                              "/args'\n"
                              "pwd > '" +
                              folder +
                              "/cwd'\n"
                              "exit $(cat '" +
                              folder + "/status' 2>/dev/null || echo 0)\n");
        std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        savedPath = path ? path : "";
        setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", savedPath.c_str(), 1); }

    std::string folder, savedPath;
};

TEST_F(DWShellTest, TheTargetIsOneArgumentAndTheStatusNamesTheError) {
    const std::string file = folder + "/my file; $(touch x).bin";
    DWTest::writeFile(file, "x");
    struct Case {
        const char* status;
        bool opened;
        const char* name;
    } cases[] = {
        {"0", true, ""},
        {"2", false, "ERROR_FILE_NOT_FOUND"},
        {"3", false, "SE_ERR_NOASSOC"},
        {"4", false, "SE_ERR_ASSOCINCOMPLETE"},
        {"1", false, "SE_ERR_ASSOCINCOMPLETE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        DWTest::writeFile(folder + "/status", c.status);
        std::string name = "before";
        EXPECT_EQ(c.opened, DWShellOpenFile(name, file));
        EXPECT_EQ(c.name, name);
        EXPECT_EQ(file + "\n", DWTest::readFile(folder + "/args"));
        EXPECT_EQ(folder + "\n", DWTest::readFile(folder + "/cwd"));
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/x"));

    DWTest::writeFile(folder + "/status", "0");
    EXPECT_EQ(0, DWShellOpen("https://example.test/a?b=1&c=2"));
    EXPECT_EQ("https://example.test/a?b=1&c=2\n", DWTest::readFile(folder + "/args"));

    // No opener at all: nothing opens the file.
    setenv("PATH", "/nonexistent", 1);
    std::string name;
    EXPECT_EQ(-1, DWShellOpen(file));
    EXPECT_FALSE(DWShellOpenFile(name, file));
    EXPECT_EQ("SE_ERR_NOASSOC", name);
}

}  // namespace
