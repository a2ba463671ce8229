// The uninstaller's rules without a display: its words, the confirmation (a scripted desktop),
// and runs of the real program (a copy, which removes itself) in data folders of their own: words
// that differ from "silentRun", a second instance, the stub-removal stage.
// skyloom-test: own-pid-namespace
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DWLocalizedStrings.h"
#include "DWPersistentData.h"
#include "DWSupportResource.h"
#include "TestSupport.h"
#include "Uninstaller.h"

namespace {

namespace fs = std::filesystem;

TEST(UninstallerWordsTest, WordsAreWholeAndCaseSensitive) {
    struct Case {
        std::vector<std::string> words;
        bool silentRun, stubRemoval, keepLogs;
    } cases[] = {
        {{}, false, false, false},
        {{"silentRun"}, true, false, false},
        {{"SilentRun"}, false, false, false},
        {{"-silentRun"}, false, false, false},
        {{"silentRun keepLogs"}, false, false, false},
        {{"keepLogs", "other", "silentRun"}, true, false, true},
        {{"runInStubRemovalMode", ""}, false, true, false},
        {{"runInStubRemovalMode", "keepLogs"}, false, true, true},
        {{"keeplogs", "runinstubremovalmode"}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const UninstallOptions options = uninstallOptions(c.words);
        EXPECT_EQ(c.silentRun, options.silentRun);
        EXPECT_EQ(c.stubRemoval, options.stubRemoval);
        EXPECT_EQ(c.keepLogs, options.keepLogs);
    }
}

// Answers each task dialog with the next result and button, and keeps what it was shown.
class ScriptedDesktop : public UninstallDesktop {
public:
    struct Answer {
        int32_t result;
        int pressed;
    };
    std::vector<Answer> answers;
    std::vector<SuperMessage::Description> shown;
    int32_t taskDialog(const SuperMessage::Description& description, int& pressed) override {
        shown.push_back(description);
        const Answer answer = answers.at(shown.size() - 1);
        if (answer.result == 0) pressed = answer.pressed;
        return answer.result;
    }
    bool runWithProgress(const std::string&, const std::string&, const std::function<void()>&,
                         UninstallDone&) override {
        return false;
    }
    void messageBox(const std::string&, const std::string&) override {}
};

class UninstallConfirmationTest : public ::testing::Test {
protected:
    void SetUp() override { folder = DWTest::makeTempDir("confirm"); }
    // A resource named name, used at time.
    void add(const std::string& name, int64_t time) {
        auto item = resources.createAndAdd("site.test:" + name);
        item->setString(DWSupportResource::S_DOMAIN_NAME, "site.test");
        item->setString(DWSupportResource::S_RESOURCE_NAME, name);
        item->setString(DWSupportResource::S_RESOURCE_URL, "http://site.test/" + name);
        item->setInt64(DWSupportResource::S_LAST_MODIFIED_TIME, time);
    }
    void save() {
        DWPersistentData store({{"supportresources", &resources}}, folder + "/tov_state.json");
        ASSERT_TRUE(store.saveFull());
    }
    std::string folder;
    DWSupportResourceCollection resources;
};

TEST_F(UninstallConfirmationTest, TheTextNamesTheThreeUsedLast) {
    const std::string warning = DWGetLocalizedString(150);
    EXPECT_EQ(warning + "\n\n" + DWGetLocalizedString(156),
              Uninstaller::confirmationContent(resources));
    // Five, out of order, one time beyond 32 bits and one before 1970: the latest three, the
    // latest first.
    add("Old", 100);
    add("Newest", 5000000000LL);
    add("Middle", 2000);
    add("Negative", -5);
    add("Recent", 3000);
    const std::string bullet = "\xE2\x80\xA2  ";
    EXPECT_EQ(warning + "\n\n" + DWGetLocalizedString(155) + bullet + "Newest\n" + bullet +
                  "Recent\n" + bullet + "Middle\n",
              Uninstaller::confirmationContent(resources));
    resources.clear();
    add("Only", 1);
    EXPECT_EQ(warning + "\n\n" + DWGetLocalizedString(155) + bullet + "Only\n",
              Uninstaller::confirmationContent(resources));
}

TEST_F(UninstallConfirmationTest, OnlyUninstallConfirms) {
    add("Game", 10);
    add("Player", 20);
    save();
    ScriptedDesktop desktop;
    desktop.answers = {{0, SuperMessage::S_BUTTON_FIRST},
                       {0, SuperMessage::S_BUTTON_SECOND},
                       {0, SuperMessage::S_ID_CANCEL},
                       {SuperMessage::S_FAILED, SuperMessage::S_BUTTON_FIRST}};
    EXPECT_TRUE(Uninstaller::showUninstallConfirmation(desktop, folder));
    EXPECT_FALSE(Uninstaller::showUninstallConfirmation(desktop, folder));
    EXPECT_FALSE(Uninstaller::showUninstallConfirmation(desktop, folder));
    EXPECT_FALSE(Uninstaller::showUninstallConfirmation(desktop, folder));
    const SuperMessage::Description& shown = desktop.shown.front();
    EXPECT_EQ("Warning", shown.windowTitle);
    EXPECT_EQ(SuperMessage::S_ICON_WARNING, shown.mainIcon);
    EXPECT_TRUE(shown.allowCancellation);
    ASSERT_EQ(2u, shown.buttons.size());
    EXPECT_EQ(SuperMessage::S_BUTTON_FIRST, shown.buttons[0].id);
    EXPECT_EQ("&Uninstall", shown.buttons[0].text);
    EXPECT_EQ(SuperMessage::S_BUTTON_SECOND, shown.buttons[1].id);
    EXPECT_EQ("&Cancel", shown.buttons[1].text);
    // Read from the state file: both, the later first.
    EXPECT_NE(std::string::npos, shown.content.find("\xE2\x80\xA2  Player\n\xE2\x80\xA2  Game\n"))
        << shown.content;
}

#ifdef SKYLOOM_UNINSTALL_PATH

// The real program, copied into a folder of its own, run in a data home and a runtime folder of
// the test's own, without a display.
class UninstallProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = DWTest::makeTempDir("home");
        runtime = DWTest::makeTempDir("runtime");
        folder = home + "/Zorvan";
        fs::create_directories(folder + "/Logs");
        DWTest::writeFile(folder + "/client.ini", "x=1\n");
        DWTest::writeFile(folder + "/installer.txt", "log\n");
        DWTest::writeFile(folder + "/Logs/debug.log", "log\n");
        program = DWTest::makeTempDir("bin") + "/uninstall";
        fs::copy_file(SKYLOOM_UNINSTALL_PATH, program);
    }
    int run(const std::string& path, const std::vector<std::string>& words,
            std::string* output = nullptr) {
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "-u",
                                         "DISPLAY",
                                         "-u",
                                         "WAYLAND_DISPLAY",
                                         "XDG_DATA_HOME=" + home,
                                         "XDG_RUNTIME_DIR=" + runtime,
                                         path};
        argv.insert(argv.end(), words.begin(), words.end());
        int status = -1;
        const std::string out = DWTest::runAndCapture(argv, &status);
        if (output) *output = out;
        return status;
    }
    // An installed copy that records its words beside the data home and ends with code.
    void installStandIn(int code) {
        DWTest::writeFile(
            folder + "/uninstall",
            "#!/bin/sh\necho \"$@\" >> '" + home + "/words'\nexit " + std::to_string(code) + "\n");
        chmod((folder + "/uninstall").c_str(), 0755);
    }
    std::string home, runtime, folder, program;
};

TEST_F(UninstallProgramTest, OnlyTheExactWordRunsSilently) {
    // Not silent, and no display to ask on: nothing is removed, the program stays.
    for (const char* word : {"SilentRun", "-silentRun", "silentrun"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(0, run(program, {word}));
        EXPECT_TRUE(fs::exists(folder + "/client.ini"));
        EXPECT_TRUE(fs::exists(program));
    }
    // A second uninstaller, while the lock is held, leaves at once.
    const std::string lockPath = runtime + "/" + UninstallLock::S_NAME;
    const int held = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
    EXPECT_EQ(0, run(program, {"silentRun"}));
    EXPECT_TRUE(fs::exists(folder + "/client.ini"));
    EXPECT_TRUE(fs::exists(program));
    close(held);

    std::string output;
    EXPECT_EQ(0, run(program, {"silentRun"}, &output));
    EXPECT_FALSE(fs::exists(folder)) << output;
    EXPECT_FALSE(fs::exists(program));
    // The lock lies in the runtime folder, not in the removed data folder.
    EXPECT_TRUE(fs::exists(lockPath));
}

TEST_F(UninstallProgramTest, TheStubStageRunsTheInstalledCopy) {
    // No installed copy: 255, nothing removed.
    EXPECT_EQ(255, run(program, {"runInStubRemovalMode"}));
    EXPECT_TRUE(fs::exists(folder + "/client.ini"));

    // With keepLogs the folder stays; the copy hears only "silentRun".
    installStandIn(0);
    EXPECT_EQ(0, run(program, {"runInStubRemovalMode", "keepLogs", "silentRun"}));
    EXPECT_EQ("silentRun\n", DWTest::readFile(home + "/words"));
    EXPECT_TRUE(fs::exists(folder + "/client.ini"));
    // The stage never removes its own program.
    EXPECT_TRUE(fs::exists(program));

    // A copy that fails: 255, the folder stays.
    installStandIn(3);
    EXPECT_EQ(255, run(program, {"runInStubRemovalMode"}));
    EXPECT_TRUE(fs::exists(folder + "/client.ini"));

    // Without keepLogs the folder goes with everything in it.
    installStandIn(0);
    EXPECT_EQ(0, run(program, {"runInStubRemovalMode"}));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ("silentRun\nsilentRun\nsilentRun\n", DWTest::readFile(home + "/words"));
}

#endif

}  // namespace
