// The opener against a recording xdg-open put first on PATH: its arguments, its working folder
// and how its exit status becomes an error name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "DWShell.h"
#include "RecordingOpener.h"
#include "TestSupport.h"

namespace {

TEST(DWShellTest, TheTargetIsOneArgumentAndTheStatusNamesTheError) {
    DWTest::RecordingOpener opener;
    const std::string folder = DWTest::makeTempDir("shell");
    const std::string file = folder + "/my file; $(touch x).bin";
    DWTest::writeFile(file, "x");
    struct Case {
        int status;
        bool opened;
        const char* name;
    } cases[] = {
        {0, true, ""},
        {2, false, "ERROR_FILE_NOT_FOUND"},
        {3, false, "SE_ERR_NOASSOC"},
        {4, false, "SE_ERR_ASSOCINCOMPLETE"},
        {1, false, "SE_ERR_ASSOCINCOMPLETE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        opener.setStatus(c.status);
        std::string name = "before";
        EXPECT_EQ(c.opened, DWShellOpenFile(name, file));
        EXPECT_EQ(c.name, name);
        EXPECT_EQ(file + "\n", opener.takeArguments());
        EXPECT_EQ(folder + "\n", opener.lastFolder());
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/x"));

    opener.setStatus(0);
    EXPECT_EQ(0, DWShellOpen("https://example.test/a?b=1&c=2"));
    EXPECT_EQ("https://example.test/a?b=1&c=2\n", opener.takeArguments());

    // No opener at all: nothing opens the file.
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    setenv("PATH", "/nonexistent", 1);
    std::string name;
    EXPECT_EQ(-1, DWShellOpen(file));
    EXPECT_FALSE(DWShellOpenFile(name, file));
    EXPECT_EQ("SE_ERR_NOASSOC", name);
    setenv("PATH", saved.c_str(), 1);
}

}  // namespace
