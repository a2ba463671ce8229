// The control panel's start-up and main dialog: windows found by their ids and names, driven by
// simulated mouse and keys, message boxes caught unseen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/uiaction.h>

#include "CPResources.h"
#include "ConsoleFixture.h"
#include "DWLocalizedStrings.h"
#include "DashmereApp.h"
#include "DashmereDlg.h"
#include "TestSupport.h"
#include "WxTestFixture.h"
#include "XvfbPeer.h"

namespace {

// The fixture empties the install folder but leaves opening the console to each test, since some
// first put a log folder or language files there that start-up is to meet.
class DashmereDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!WxTest::startToolkit()) GTEST_SKIP() << "no X server (Xvfb) for the windows";
        install = std::string(std::getenv("XDG_DATA_HOME")) + "/Zorvan";
        std::filesystem::remove_all(install);
        std::filesystem::create_directories(install);
        CPResources::reset();
    }
    void TearDown() override {
        if (dialog) dialog->Destroy();
        // The toolkit deletes the destroyed window from its event loop, so the pointer must let go
        // of it before the events are pumped.
        dialog.release();
        WxTest::pumpFor(50);
    }
    void showDialog() { WxTest::showConsole(dialog); }
    wxNotebook* notebook() const {
        return dynamic_cast<wxNotebook*>(wxWindow::FindWindowById(1014, dialog.get()));
    }
    // Clicks the tab: the strip is searched for a point over it.
    bool clickTab(int tab) {
        // Works by the toolkit's own hit test and not by fixed positions, as tab widths depend on
        // font and captions. False means that no point of the strip belongs to the tab.
        wxNotebook* book = notebook();
        const wxSize size = book->GetSize();
        // Steps of 3 pixels are finer than a tab, and the strip is looked for in the top 60 pixels
        // only.
        for (int y = 2; y < 60 && y < size.y; y += 3)
            for (int x = 2; x < size.x; x += 3) {
                long flags = 0;
                if (book->HitTest(wxPoint(x, y), &flags) != tab) continue;
                wxUIActionSimulator simulator;
                // The first hit lies at the tab's edge, so the click goes a little further in: a
                // hit at (2, 2) is clicked at (10, 6), turned into screen coordinates for the
                // simulator.
                simulator.MouseMove(book->ClientToScreen(wxPoint(x + 8, y + 4)));
                // Gives the pointer's move time to arrive before the button is pressed.
                WxTest::pumpFor(50);
                simulator.MouseClick();
                return true;
            }
        return false;
    }

    std::string install;
    std::unique_ptr<DashmereDlg> dialog;
};

TEST_F(DashmereDlgTest, TheConsoleShowsFourTabsAndSwitchesBetweenThem) {
    // Registered before start-up, so that a message box opened there is recorded and answered
    // instead of blocking the test.
    WxTest::ModalRecorder boxes;
    showDialog();
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(102, dialog->GetId());
    EXPECT_EQ("Zorvan Skyloom Interface Console", dialog->GetTitle().utf8_string());
    wxNotebook* book = notebook();
    ASSERT_NE(nullptr, book);
    ASSERT_EQ(4u, book->GetPageCount());
    const char* const captions[] = {"Applications", "Preferences", "Support", "About"};
    const int ids[] = {133, 139, 141, 140};
    for (int tab = 0; tab < 4; ++tab) {
        EXPECT_EQ(captions[tab], book->GetPageText(tab).utf8_string());
        // Each page must be found by its id and by its name, and both must lead to the same
        // window.
        EXPECT_EQ(book->GetPage(tab), wxWindow::FindWindowById(ids[tab], dialog.get()));
        EXPECT_EQ(book->GetPage(tab), wxWindow::FindWindowByName(captions[tab], dialog.get()));
    }
    CPTabWidget* tabs = dialog->tabs();
    // The first page has had its one exchange just by being shown at start-up.
    EXPECT_EQ(1, tabs->page(0)->exchanges());
    EXPECT_TRUE(tabs->page(0)->IsShown());

    // Starting from tab 0, each tab in this order differs from the one before, so every click is a
    // real change; the last returns to tab 0.
    for (int tab : {2, 1, 3, 0}) {
        SCOPED_TRACE(tab);
        const int before = tabs->page(tab)->exchanges();
        ASSERT_TRUE(clickTab(tab));
        ASSERT_TRUE(WxTest::pump([&] { return book->GetSelection() == tab; }));
        for (int other = 0; other < 4; ++other)
            EXPECT_EQ(other == tab, tabs->page(other)->IsShown()) << other;
        // One switch makes exactly one exchange on the page that is entered.
        EXPECT_EQ(before + 1, tabs->page(tab)->exchanges());
        EXPECT_EQ(tab, tabs->presenter().current());
    }
    // The selected tab again: nothing changes.
    ASSERT_TRUE(clickTab(0));
    // Nothing is expected to happen, so there is no condition to wait for, only a fixed time.
    WxTest::pumpFor(300);
    EXPECT_EQ(0, book->GetSelection());
    // One exchange at start-up and one on the return in the loop make 2; the click on the selected
    // tab added none.
    EXPECT_EQ(2, tabs->page(0)->exchanges());

    // Escape and Enter on a page leave the dialog open.
    tabs->page(0)->SetFocus();
    wxUIActionSimulator simulator;
    simulator.Char(WXK_ESCAPE);
    simulator.Char(WXK_RETURN);
    WxTest::pumpFor(300);
    EXPECT_TRUE(dialog->IsShown());
}

TEST_F(DashmereDlgTest, AnUnwritableInstallFolderShowsOnlyThePermissionsMessage) {
    // A log that cannot be opened for appending: a folder of its name stops root too.
    std::filesystem::create_directories(install + "/dashmere.txt");
    WxTest::ModalRecorder boxes;
    CPStartup startup;
    // A null dialog is how prepare tells that the console is not to be shown.
    EXPECT_FALSE(DashmereApp::prepare(startup));
    ASSERT_EQ(1u, boxes.shown.size());
    EXPECT_EQ("Warning", boxes.shown[0].caption);
    EXPECT_EQ(
        "Insufficient permissions to run the application. Please run the program as an "
        "Administrator to use Skyloom Interface.",
        boxes.shown[0].message);
    // Looked for among all windows, so a dialog built and then left behind would be found.
    EXPECT_EQ(nullptr, wxWindow::FindWindowById(102));
}

TEST_F(DashmereDlgTest, ALanguageResourceThatDoesNotParseLeavesEnglish) {
    std::filesystem::create_directories(install + "/Languages");
    // The file takes the name of the language this process has settled on, so that start-up does
    // try to load it.
    DWTest::writeFile(
        install + "/Languages/" + DWGetLocalizedString(DWText::S_LANGUAGE_CODE) + ".xrc",
        "MZ\x90\x00 not a resource");
    WxTest::ModalRecorder boxes;
    showDialog();
    ASSERT_EQ(1u, boxes.shown.size());
    EXPECT_EQ("Warning", boxes.shown[0].caption);
    // Found at 0 means the message begins with these words; what follows them is left open.
    EXPECT_EQ(0u, boxes.shown[0].message.find("LoadLibrary failed: ")) << boxes.shown[0].message;
    EXPECT_EQ("Zorvan Skyloom Interface Console", dialog->GetTitle().utf8_string());
    EXPECT_EQ(4u, notebook()->GetPageCount());
}

TEST_F(DashmereDlgTest, TheUsersLanguageResourceIsUsed) {
    setenv("LANG", "de_DE.UTF-8", 1);
    // These three variables take precedence over LANG in the choice of message language, so they
    // must be gone for German to be picked.
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    // The language is chosen once per process, so the new LANG has no effect if another test asked
    // for a text earlier.
    if (std::string(DWGetLocalizedString(DWText::S_LANGUAGE_CODE)) != "deu")
        GTEST_SKIP() << "an earlier test of this process chose the language";
    std::filesystem::create_directories(install + "/Languages");
    // The dialog here has a title and no notebook, yet four pages are expected below: the resource
    // supplies the title and the panels, the program the tabs.
    DWTest::writeFile(install + "/Languages/deu.xrc", R"(<?xml version="1.0" encoding="UTF-8"?>
<resource xmlns="http://www.wxwidgets.org/wxxrc" version="2.5.3.0">
  <object class="wxDialog" name="102"><title>Skyloom-Konsole für Deutsch</title></object>
  <object class="wxPanel" name="133"><size>300,200d</size></object>
  <object class="wxPanel" name="139"><size>300,200d</size></object>
  <object class="wxPanel" name="141"><size>300,200d</size></object>
  <object class="wxPanel" name="140"><size>300,200d</size></object>
</resource>
)");
    // Another language's resource is never looked at.
    DWTest::writeFile(install + "/Languages/enu.xrc", "broken");
    // Had the broken enu.xrc been loaded, its warning would be recorded here.
    WxTest::ModalRecorder boxes;
    showDialog();
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ("Skyloom-Konsole für Deutsch", dialog->GetTitle().utf8_string());
    EXPECT_EQ(4u, notebook()->GetPageCount());
}

// The program itself: it runs the dialog modally, and with an unusable log shows only the
// warning box.
TEST_F(DashmereDlgTest, TheProgramShowsTheConsoleOrOnlyTheWarning) {
    if (!DWTest::haveProgram("xwininfo")) GTEST_SKIP() << "xwininfo is needed";
    const std::string home = std::string(std::getenv("XDG_DATA_HOME"));
    // Starts the program on the test's X server and waits for a window titled expected; absent is
    // then looked for in the same listing.
    const auto run = [&](const std::string& expected, const std::string& absent) {
        DWTest::ChildProcess program;
        // LANG=C and the removed variables undo what the German test may have set in this process,
        // so the titles are the English ones. The same XDG_DATA_HOME makes the program use this
        // test's install folder.
        ASSERT_TRUE(
            program.start({"/usr/bin/env", "-u", "LANGUAGE", "-u", "LC_ALL", "-u", "LC_MESSAGES",
                           "DISPLAY=" + WxTest::server().display(), "NO_AT_BRIDGE=1",
                           "GDK_BACKEND=x11", "XDG_DATA_HOME=" + home, "LANG=C", DASHMERE_PATH}));
        std::string names;
        EXPECT_TRUE(WxTest::pump(
            [&] {
                names = WxTest::windowNames();
                // With the quotes around it, only a whole title matches, not a part of a longer
                // one.
                return names.find("\"" + expected + "\"") != std::string::npos;
            },
            60000))
            << names;
        EXPECT_EQ(std::string::npos, names.find("\"" + absent + "\"")) << names;
        // The first program must be gone before the second run, or its console would still be in
        // the listing.
        program.stop();
    };
    run("Zorvan Skyloom Interface Console", "Warning");
    EXPECT_TRUE(std::filesystem::is_regular_file(install + "/dashmere.txt"));
    // The first run left a regular file, and a folder cannot be made while a file holds its name.
    // The folder then keeps the log from being opened, so the second run shows the warning alone.
    std::filesystem::remove(install + "/dashmere.txt");
    std::filesystem::create_directories(install + "/dashmere.txt");
    run("Warning", "Zorvan Skyloom Interface Console");
}

}  // namespace
