// The C interface as another maker's program uses it: libzv.so.1 and zv.h installed with
// cmake --install, a C program built with pkg-config against them, run (under valgrind when it
// is installed) against the real agent and an nginx origin.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AgentFixture.h"

namespace {

using namespace AgentTest;

// The test runs in stages that feed each other: the fixture puts random content behind the origin,
// install() fills a prefix, the library's dynamic symbols are compared with a fixed list, and a C
// program is compiled with the flags pkg-config reports for that prefix. The program then
// downloads the content, and its printed lines are matched against the expected results. words()
// splits both the symbol listing and the flags on whitespace, so no single flag may contain a
// space.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

class AgentCapiTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        if (!DWTest::haveProgram("cc") || !DWTest::haveProgram("pkg-config"))
            GTEST_SKIP() << "cc and pkg-config are needed";
        // 3 << 20 is 3145728 bytes, the size the program must print once the download completes.
        origin = randomBytes(3 << 20);
        DWTest::writeFile(www + "/capi.bin", origin);
    }
    // Installs the interface into a folder of the test's own; its prefix.
    std::string install() {
        const std::string prefix = home + "/prefix";
        int status = -1;
        const std::string out = DWTest::runAndCapture(
            {"cmake", "--install", SKYLOOM_BUILD_DIR, "--component", "zv", "--prefix", prefix},
            &status);
        // A fatal assertion cannot be used in a function that returns a value, so a failed install
        // is only recorded here; the caller's check for the library then ends the test.
        EXPECT_EQ(0, status) << out;
        return prefix;
    }
    std::string origin;
};

TEST_F(AgentCapiTest, AProgramBuiltAgainstTheInstalledInterfaceDownloads) {
    const std::string prefix = install();
    const std::string library = prefix + "/lib/libzv.so.1";
    ASSERT_TRUE(std::filesystem::exists(library));
    ASSERT_TRUE(std::filesystem::exists(prefix + "/include/zv.h"));

    // Exactly the fifteen functions, nothing of the layers below them.
    const std::set<std::string> expected = {
        "zv_initialize",          "zv_uninitialize",      "zv_downloadFile",
        "zv_pauseFile",           "zv_deleteFile",        "zv_getAttributes",
        "zv_cleanAttributes",     "zv_getFileAttributes", "zv_cleanFileAttributes",
        "zv_setFileAttributeInt", "zv_acceptEULA",        "zv_install",
        "zv_getLastError",        "zv_errorToString",     "zv_fileStatusToString"};
    std::set<std::string> exported;
    std::istringstream symbols(DWTest::runAndCapture({"nm", "-D", "--defined-only", library}));
    for (std::string line; std::getline(symbols, line);) {
        const std::vector<std::string> fields = words(line);
        // The name is the last field, cut before any symbol version: "zv_install@@V1" gives
        // "zv_install". Without an '@', find returns npos and the whole field is kept.
        if (!fields.empty()) exported.insert(fields.back().substr(0, fields.back().find('@')));
    }
    // Comparing whole sets fails on a missing function as well as on an extra export.
    EXPECT_EQ(expected, exported);

    std::vector<std::string> compile = {
        "cc",
        "-std=c99",
        "-Wall",
        "-Werror",
        std::string(SKYLOOM_SOURCE_ROOT) + "/agent/tests/data/zv_download.c",
        "-o",
        home + "/zv_download"};
    int status = -1;
    const std::string flags =
        DWTest::runAndCapture({"/usr/bin/env", "PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig",
                               "pkg-config", "--cflags", "--libs", "zv"},
                              &status);
    ASSERT_EQ(0, status) << flags;
    // The flags follow the source file because a linker may drop a library named before the code
    // that needs it.
    for (const std::string& flag : words(flags)) compile.push_back(flag);
    // The prefix is outside the loader's usual search path, so the program needs this entry to
    // find the library at run time.
    compile.push_back("-Wl,-rpath," + prefix + "/lib");
    const std::string compiled = DWTest::runAndCapture(compile, &status);
    ASSERT_EQ(0, status) << compiled;

    std::vector<std::string> run = {"/usr/bin/env", "XDG_DATA_HOME=" + home};
    const bool valgrind = DWTest::haveProgram("valgrind");
    // Exit code 99 makes a memory error or a listed kind of leak fail the status check, even when
    // the program itself returns 0.
    if (valgrind)
        run.insert(run.end(), {"valgrind", "--quiet", "--leak-check=full",
                               "--errors-for-leak-kinds=definite,indirect,possible",
                               "--error-exitcode=99", "--log-file=" + home + "/valgrind.txt"});
    run.insert(run.end(), {home + "/zv_download", url("capi.bin")});
    const std::string output = DWTest::runAndCapture(run, &status);
    EXPECT_EQ(0, status) << output << DWTest::readFile(home + "/valgrind.txt");
    if (valgrind) {
        // With --quiet the log stays empty unless valgrind has something to report.
        EXPECT_EQ("", DWTest::readFile(home + "/valgrind.txt"));
    }
    // Each line is searched for separately, so their order is not checked; the closing newline
    // stops a longer number from matching.
    EXPECT_NE(std::string::npos, output.find("download 0 0\n")) << output;
    EXPECT_NE(std::string::npos,
              output.find("status 5 Complete size " + std::to_string(origin.size()) + "\n"))
        << output;
    // A complete file cannot be paused: "File already downloaded".
    EXPECT_NE(std::string::npos, output.find("pause -1 13\n")) << output;
    EXPECT_NE(std::string::npos, output.find("delete 0 0\n")) << output;
    EXPECT_NE(std::string::npos, output.find("uninitialize 0\n")) << output;
    // The agent refused nothing for a missing key: every request carried it.
    const std::string logs = allLogs(data);
    EXPECT_EQ(std::string::npos, logs.find("without the local key"));
}

}  // namespace
