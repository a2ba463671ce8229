// The install helper: folders, the recursive removal that never follows a link, and the
// uninstall with no client running (the stop, the prompt program's end, the folder's removal).
// skyloom-test: own-pid-namespace
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "DWInstallHelper.h"
#include "DWProcess.h"
#include "DWRegistry.h"
#include "TestSupport.h"
#include "zv_common.h"

namespace {

namespace fs = std::filesystem;

std::string installFolder() {
    return std::string(std::getenv("XDG_DATA_HOME")) + "/Zorvan";
}

// Owner and program name must both match, so that a program of the same name run by another user
// is told apart.
bool runningAs(const std::string& user, const std::string& name) {
    std::vector<DWRunningProcess> processes;
    std::string message;
    DWListProcesses(processes, message);
    for (const DWRunningProcess& process : processes)
        if (process.user == user && process.executable == name) return true;
    return false;
}

TEST(DWInstallHelperTest, Folders) {
    std::string path;
    ASSERT_TRUE(DWInstallHelper::getInstallPath(path));
    EXPECT_EQ(installFolder(), path);
    EXPECT_FALSE(DWInstallHelper::getLegacyInstallPath(path));
    // The legacy folder is the data home's "Common/Zorvan", known once it exists.
    const std::string legacy = std::string(std::getenv("XDG_DATA_HOME")) + "/Common/Zorvan";
    fs::create_directories(legacy);
    ASSERT_TRUE(DWInstallHelper::getLegacyInstallPath(path));
    EXPECT_EQ(legacy, path);
    // The folder's mere existence makes the lookup succeed, so it must not stay behind for other
    // tests.
    fs::remove_all(legacy);
}

TEST(DWInstallHelperTest, RemovalGoesDepthFirstAndNeverThroughALink) {
    const std::string base = DWTest::makeTempDir("remove");
    const std::string outside = base + "/outside";
    fs::create_directories(outside + "/inner");
    DWTest::writeFile(outside + "/keep.txt", "keep");
    const std::string top = base + "/top";
    fs::create_directories(top + "/a/b/c");
    DWTest::writeFile(top + "/a/b/c/deep.txt", "x");
    DWTest::writeFile(top + "/a/file.txt", "x");
    // The directory link sits deep in the tree, where the recursion meets it: it has to be
    // unlinked as an entry, not entered. The dangling link checks that an entry is examined
    // without following it, since its target can't be found.
    fs::create_directory_symlink(outside, top + "/a/b/dirlink");
    fs::create_symlink(outside + "/keep.txt", top + "/filelink");
    fs::create_symlink(base + "/nowhere", top + "/dangling");
    EXPECT_EQ(0, DWRemoveDirectoryRecursive(top));
    // symlink_status looks at the entry itself, so even a dangling link left under this name would
    // count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    EXPECT_EQ("keep", DWTest::readFile(outside + "/keep.txt"));
    EXPECT_TRUE(fs::is_directory(outside + "/inner"));

    EXPECT_EQ(-1, DWRemoveDirectoryRecursive(base + "/missing"));
    // A folder that is itself a link is not entered.
    fs::create_directory_symlink(outside, base + "/toplink");
    // The open refuses a link, so the call fails before anything behind it is touched.
    EXPECT_EQ(-1, DWRemoveDirectoryRecursive(base + "/toplink"));
    EXPECT_EQ("keep", DWTest::readFile(outside + "/keep.txt"));
}

// A copy of sleep under the prompt program's name, in a folder anyone may run it from.
std::string promptStandIn() {
    // mkdtemp writes the final name into this array, so it must be writable. It makes the folder
    // for its owner only; the chmod lets the user "nobody" reach the program too.
    char folder[] = "/tmp/zvprompt.XXXXXX";
    if (!mkdtemp(folder)) return "";
    chmod(folder, 0755);
    const std::string program = std::string(folder) + "/parlora";
    fs::copy_file(DWTest::resolveProgram("sleep"), program);
    chmod(program.c_str(), 0755);
    return program;
}

// Sets up an install folder with links leading out of it, a recording agent program and running
// prompt programs, then checks what uninstall ended, removed and left alone. With otherUser, which
// needs root, a further prompt program runs as "nobody".
void uninstallsWithoutAClient(bool otherUser) {
    const std::string folder = installFolder();
    fs::remove_all(folder);
    fs::create_directories(folder + "/Cache/sub");
    DWTest::writeFile(folder + "/Cache/sub/file.bin", "data");
    const std::string outside = DWTest::makeTempDir("outside");
    DWTest::writeFile(outside + "/planted.txt", "planted");
    fs::create_symlink(outside + "/planted.txt", folder + "/planted");
    fs::create_directory_symlink(outside, folder + "/Cache/outside");

    // The agent's program as the registry names it: records how it was run.
    const std::string record = outside + "/stopped.txt";
    const std::string agent = outside + "/agent.sh";
    // The script writes its arguments to the record file, and echo adds the newline that the check
    // for "--stop\n" expects.
    DWTest::writeFile(agent, "#!/bin/sh\necho \"$@\" > '" + record + "'\n");
    chmod(agent.c_str(), 0755);
    ASSERT_TRUE(DWRegistry::setRegistryKey(HKEY_CURRENT_USER, "SOFTWARE\\Zorvan", "client", agent));

    // The installation's prompt program, and one of the same name elsewhere.
    const std::string prompt = promptStandIn();
    ASSERT_FALSE(prompt.empty());
    const std::string installed = folder + "/parlora";
    // The running program's own file must lie in the install folder for uninstall to end it, so a
    // real copy is placed there.
    fs::copy_file(prompt, installed);
    DWTest::ChildProcess mine, elsewhere, theirs;
    // The 300 seconds of sleep far outlast the test, so a program that is gone was ended by
    // something else.
    ASSERT_TRUE(mine.start({installed, "300"}));
    ASSERT_TRUE(elsewhere.start({prompt, "300"}));
    if (otherUser) {
        ASSERT_TRUE(theirs.start({"runuser", "-u", "nobody", "--", prompt, "300"}));
    }
    std::string user, domain;
    DWCurrentProcessOwner(user, domain);
    // A started child shows the expected name only once its program has been loaded. The wait is
    // at most 500 rounds of 20 ms, about 10 seconds, and running out is not itself a failure.
    for (int i = 0;
         i < 500 && !(runningAs(user, "parlora") && (!otherUser || runningAs("nobody", "parlora")));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    EXPECT_TRUE(DWInstallHelper::uninstall());
    // 128 + 9 is the usual way to write an end by signal 9, SIGKILL.
    EXPECT_EQ(128 + 9, mine.wait(10000));
    // With no time to wait, -1 means the program is still running; this has to be checked before
    // stop ends it.
    EXPECT_EQ(-1, elsewhere.wait(0));
    elsewhere.stop();
    EXPECT_EQ("--stop\n", DWTest::readFile(record));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    // The links in the install folder are gone, but the file they led to must be intact.
    EXPECT_EQ("planted", DWTest::readFile(outside + "/planted.txt"));
    if (otherUser) {
        EXPECT_TRUE(runningAs("nobody", "parlora"));
        theirs.stop();
    }
    fs::remove_all(fs::path(prompt).parent_path());
}

TEST(DWInstallHelperTest, UninstallWithoutAClientStillCleansUp) {
    uninstallsWithoutAClient(false);
}

TEST(DWInstallHelperTest, AsRootUninstallEndsOnlyThisUsersPromptProgram) {
    // Only root can start a program as another user through runuser.
    if (geteuid() != 0 || !DWTest::haveProgram("runuser")) GTEST_SKIP() << "needs root";
    uninstallsWithoutAClient(true);
}

}  // namespace
