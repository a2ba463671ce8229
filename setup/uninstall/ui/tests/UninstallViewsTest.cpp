// The real uninstaller on an X server of the test program's own, driven with the keyboard: the
// confirmation's "Cancel" removes nothing; "Uninstall" shows the progress window, then the final
// message, whose "OK" ends the program with the install folder gone.
// skyloom-test: own-pid-namespace
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <wx/uiaction.h>

#include "TestSupport.h"
#include "WxTestFixture.h"

namespace {

namespace fs = std::filesystem;

const char* const S_FINAL_TITLE = "Zorvan Skyloom Interface";

using WxTest::windowRect;

class UninstallViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!WxTest::startToolkit()) GTEST_SKIP() << "no X server";
        if (!DWTest::haveProgram("xwininfo")) GTEST_SKIP() << "xwininfo is needed";
        home = DWTest::makeTempDir("home");
        folder = home + "/Zorvan";
        fs::create_directories(folder + "/Logs");
        DWTest::writeFile(folder + "/client.ini", "x=1\n");
        DWTest::writeFile(folder + "/Logs/debug.log", "log\n");
        program = DWTest::makeTempDir("bin") + "/uninstall";
        fs::copy_file(UNINSTALL_PATH, program);
        // The program's exit code is checked: the desktop libraries' caches, which the leak
        // checker reports at exit, are left out as they are for the test program.
        const std::string suppressions = home + "/lsan.supp";
        DWTest::writeFile(suppressions,
                          "leak:libfontconfig.so\nleak:libglib-2.0.so\n"
                          "leak:libgobject-2.0.so\nleak:libgtk-3.so\n"
                          "leak:libgdk-3.so\nleak:libpango-1.0.so\n"
                          "leak:libpangoft2-1.0.so\nleak:libcairo.so\n"
                          "leak:libX11.so\n");
        ASSERT_TRUE(child.start(
            {"/usr/bin/env", "LSAN_OPTIONS=suppressions=" + suppressions, "XDG_DATA_HOME=" + home,
             "XDG_RUNTIME_DIR=" + DWTest::makeTempDir("runtime"), program},
            home + "/uninstall.out"));
    }
    // Waits for the named window and puts the pointer in it, so it has the keyboard (there is
    // no window manager).
    bool focus(const std::string& title, wxRect& rect) {
        const bool shown = WxTest::pump(
            [&] {
                rect = windowRect(title);
                return !rect.IsEmpty();
            },
            60000);
        if (!shown || !WxTest::pointInto(rect)) return false;
        // A dialog just shown may not have put the keyboard on its default button yet.
        WxTest::pumpFor(300);
        return true;
    }
    std::string home, folder, program;
    DWTest::ChildProcess child;
};

TEST_F(UninstallViewsTest, CancelRemovesNothing) {
    wxRect rect;
    ASSERT_TRUE(focus("Warning", rect)) << WxTest::windowNames();
    // "Uninstall" has the keyboard; "Cancel" is the next button.
    wxUIActionSimulator simulator;
    simulator.Char(WXK_TAB);
    WxTest::pumpFor(200);
    simulator.Char(' ');
    EXPECT_EQ(0, child.wait(30000)) << DWTest::readFile(home + "/uninstall.out");
    EXPECT_TRUE(fs::exists(folder + "/client.ini"));
    EXPECT_TRUE(fs::exists(folder + "/Logs/debug.log"));
    EXPECT_TRUE(fs::exists(program));
}

TEST_F(UninstallViewsTest, UninstallShowsProgressThenTheFinalMessage) {
    wxRect rect;
    ASSERT_TRUE(focus("Warning", rect)) << WxTest::windowNames();
    wxUIActionSimulator simulator;
    simulator.Char(' ');
    // The progress window while the folder is still there (the uninstall waits a second before
    // it removes the folder).
    bool progress = false;
    WxTest::pump(
        [&] {
            progress = !windowRect(S_FINAL_TITLE).IsEmpty() && fs::exists(folder);
            return progress || !fs::exists(folder);
        },
        60000);
    EXPECT_TRUE(progress) << WxTest::windowNames() << DWTest::readFile(home + "/uninstall.out");
    EXPECT_TRUE(WxTest::pump([&] { return !fs::exists(folder); }, 60000));
    // Then the final message, which the program waits on.
    ASSERT_TRUE(focus(S_FINAL_TITLE, rect)) << WxTest::windowNames();
    EXPECT_EQ(-1, child.wait(0));
    simulator.Char(' ');
    EXPECT_EQ(0, child.wait(30000)) << DWTest::readFile(home + "/uninstall.out");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(program));
}

}  // namespace
