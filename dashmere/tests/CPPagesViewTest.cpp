// The pages and the file dialogs in windows, over the install folder's files and without an
// agent: driven by simulated clicks, message boxes answered unseen, a recording xdg-open first
// on PATH. The registry names a program no other run has, so no agent counts as running.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "CPAdvancedTab.h"
#include "CPFileStatusDlg.h"
#include "CPInfoPages.h"
#include "CPResources.h"
#include "CPUtils.h"
#include "ConsoleFixture.h"
#include "DWRegistry.h"
#include "DashmereApp.h"
#include "DashmereDlg.h"
#include "RecordingOpener.h"
#include "TestSupport.h"
#include "WxTestFixture.h"
#include "XvfbPeer.h"

namespace {

// Two support resources, one whose link is not a web address; eleven files of the first, the
// first without a path, the second still downloading.
std::string state() {
    std::string files;
    for (int i = 0; i < 11; ++i) {
        // Two digits in each name keep the order by name equal to the loop's order: 3 gives
        // "f03.bin" and 10 gives "f10.bin".
        const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i) + ".bin";
        const std::string url = "http://h/" + name;
        // For the first file the whole member is left out, not written as an empty string.
        const std::string path = i == 0 ? "" : "\"path\": \"/d/" + name + "\", ";
        files += std::string(i ? "," : "") + "\"0:" + url + "\": {\"cid\": 0, \"url\": \"" + url +
                 "\", " + path + "\"status\": \"" + (i == 1 ? "DOWNLOADING" : "COMPLETE") +
                 "\", \"size\": 2048, \"uniquerecv\": 2048, \"lastMTime\": 1700000000, "
                 "\"supportResourceKey\": \"g:Game\"}";
    }
    return R"({"updates": {"globalData": {"eulaAccepted": true,
      "guid": "0123456789abcdef0123456789abcdef"}, "files": {)" +
           files + R"(}, "supportresources": {
      "g:Game": {"domainName": "g", "resourceName": "Game", "resourceUrl": "https://g.test/help"},
      "z:Zed": {"domainName": "z", "resourceName": "Zed", "resourceUrl": "file:///etc/passwd"}}}})";
}

// Writes the data folder afresh for each test, so the pages start from known files. The tests open
// the dialogs themselves, after any change to those files, and TearDown destroys whichever were
// opened.
class CPPagesViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!WxTest::startToolkit()) GTEST_SKIP() << "no X server (Xvfb) for the windows";
        // XDG_DATA_HOME has to be set by now, and to a folder whose contents may be lost: the next
        // line removes everything under its Zorvan folder.
        install = std::string(std::getenv("XDG_DATA_HOME")) + "/Zorvan";
        std::filesystem::remove_all(install);
        std::filesystem::create_directories(install);
        DWTest::writeFile(install + "/tov_state.json", state());
        DWTest::writeFile(install + "/client.ini",
                          "VersionForUserDisplay=2.4.1\r\nClientBinId=77\r\n");
        ASSERT_TRUE(
            DWRegistry::setRegistryKey(HKEY_CURRENT_USER, "SOFTWARE\\Zorvan", "client",
                                       "/opt/absent/skyloom_none_" + std::to_string(getpid())));
        CPResources::reset();
    }
    void TearDown() override {
        // The file dialog goes first because the main dialog is its parent. After a skip both
        // pointers are null and nothing is destroyed.
        if (status) status->Destroy();
        if (dialog) dialog->Destroy();
        dialog.release();
        WxTest::pumpFor(100);
    }
    void showDialog() { WxTest::showConsole(dialog); }
    void showTab(int tab) {
        auto* book = dynamic_cast<wxNotebook*>(wxWindow::FindWindowById(1014, dialog.get()));
        book->SetSelection(tab);
        WxTest::pumpFor(100);
    }
    // Gives null when the id is absent and also when the control is of another type, so a check on
    // the result covers both.
    template <typename Control = wxWindow>
    Control* control(wxWindow* parent, int id) {
        return dynamic_cast<Control*>(parent->FindWindow(id));
    }
    // The details windows open over the dialog: it comes forward first.
    static void clickCell(CPDataTableView* table, long row, int column) {
        wxGetTopLevelParent(table)->Raise();
        WxTest::pumpFor(50);
        wxPoint point;
        // The assertion leaves only this helper when the cell has no point on the screen; the row
        // in the message tells which click was lost.
        ASSERT_TRUE(table->cellScreenPoint(row, column, point)) << row;
        WxTest::clickAt(point);
    }
    static std::string text(wxWindow* window) {
        return window ? window->GetLabel().utf8_string() : std::string("<none>");
    }
    // The details windows open now, by their captions.
    static std::vector<wxWindow*> detailsWindows() {
        // The toolkit's list also holds hidden windows, hence the test for being shown. The result
        // is a copy, so a caller may destroy windows while going through it.
        std::vector<wxWindow*> out;
        for (wxWindow* window : wxTopLevelWindows)
            if (window->IsShown() && window->GetName().StartsWith("File Details: "))
                out.push_back(window);
        return out;
    }
    void openFileStatus() {
        status = new CPFileStatusDlg(dialog.get());
        status->Move(100, 60);
        // Shown without a modal loop, so the test goes on running and can click in it.
        status->Show();
        ASSERT_TRUE(WxTest::pump([&] { return status->IsShownOnScreen(); }));
    }

    std::string install;
    std::unique_ptr<DashmereDlg> dialog;
    CPFileStatusDlg* status = nullptr;
};

TEST_F(CPPagesViewTest, ApplicationsOpenOnlyWebLinksAndAboutShowsItsFields) {
    DWTest::RecordingOpener opener;
    WxTest::ModalRecorder boxes;
    showDialog();
    CPPage* applications = dialog->tabs()->page(0);
    auto* table = control<CPDataTableView>(applications, 1053);
    ASSERT_NE(nullptr, table);
    ASSERT_EQ(2, table->GetItemCount());
    EXPECT_EQ("Game", table->GetItemText(0, 0).utf8_string());
    EXPECT_EQ("https://g.test/help", table->GetItemText(0, 1).utf8_string());
    // The heading has no id to be found by, so the page's static texts are searched. GetLabelText
    // drops mnemonic markers: a single ampersand in the label would be missing here, and only a
    // doubled one reads back as "&".
    bool found = false;
    for (wxWindow* child : applications->GetChildren())
        if (auto* label = dynamic_cast<wxStaticText*>(child))
            found = found ||
                    label->GetLabelText().utf8_string() == "Applications & Websites Using Skyloom";
    EXPECT_TRUE(found);
    // Either column of a row opens its link; a link that is no web address is not opened.
    clickCell(table, 0, 0);
    clickCell(table, 0, 1);
    clickCell(table, 1, 1);
    // Three clicks but two lines: the second row's link is a file address, so it never reaches the
    // opener. The check at the end shows that it brought no message box either.
    EXPECT_EQ("https://g.test/help\nhttps://g.test/help\n", opener.takeArguments());

    showTab(3);
    CPPage* about = dialog->tabs()->page(3);
    const std::string description = control<wxTextCtrl>(about, 1018)->GetValue().utf8_string();
    // A position of 0 means that the description starts with this sentence; the next check looks
    // for a paragraph break, with a blank line, further on.
    EXPECT_EQ(0u, description.find("The Zorvan Skyloom Interface is secure")) << description;
    EXPECT_NE(std::string::npos, description.find("\n\nTo make downloads faster")) << description;
    EXPECT_EQ("0123456789abcdef0123456789abcdef", control<wxTextCtrl>(about, 1039)->GetValue());
    EXPECT_EQ("2.4.1", control<wxTextCtrl>(about, 1040)->GetValue());
    WxTest::click(control(about, 1036));
    // The opener is a program of its own and may write its record after the click has returned, so
    // the file is read until it matches.
    EXPECT_TRUE(WxTest::pump([&] {
        return DWTest::readFile(opener.folder() + "/args") ==
               std::string(CPAboutTabPresenter::S_EXTENDED_LICENSE_URL) + "\n";
    }));
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(CPPagesViewTest, PreferencesWithoutAnAgent) {
    DWTest::RecordingOpener opener;
    WxTest::ModalRecorder boxes;
    std::filesystem::create_directories(install + "/Cache");
    // 2048 bytes are 2 times 1024, which the page shows as "2.00 KB" below.
    DWTest::writeFile(install + "/Cache/a.bin", std::string(2048, 'a'));
    showDialog();
    showTab(1);
    CPPage* page = dialog->tabs()->page(1);
    EXPECT_EQ("Not Running", text(control(page, 1049)));
    EXPECT_EQ("Start", text(control(page, 1048)));
    EXPECT_EQ("2.00 KB", text(control(page, 1051)));
    EXPECT_TRUE(control<wxRadioButton>(page, 1041)->GetValue());
    // Of these two buttons one is shown at a time: 1044 pauses the uploads and 1045 resumes them,
    // and the clicks below swap them.
    EXPECT_TRUE(control(page, 1044)->IsShown());
    EXPECT_FALSE(control(page, 1045)->IsShown());
    EXPECT_EQ(24u, control<wxChoice>(page, 1043)->GetCount());
    // Index 2 is the third of the 24 items and is selected from the start; the pause message
    // further down names it as "3 Hours".
    EXPECT_EQ(2, control<wxChoice>(page, 1043)->GetSelection());

    // The cache link hands the folder's address to the opener as one argument.
    WxTest::click(control(page, 1050));
    EXPECT_TRUE(WxTest::pump([&] {
        return DWTest::readFile(opener.folder() + "/args") == "file://" + install + "/Cache\n";
    }));

    WxTest::click(control(page, 1052));
    ASSERT_EQ(1u, boxes.shown.size());
    EXPECT_EQ(0u, boxes.shown[0].message.find("Skyloom Interface is not running."))
        << boxes.shown[0].message;
    // Without an agent the click on Clear brings a message and nothing else: the cached file must
    // still be there.
    EXPECT_TRUE(std::filesystem::exists(install + "/Cache/a.bin"));

    // Pause with the default item, then resume.
    WxTest::click(control(page, 1044));
    ASSERT_EQ(2u, boxes.shown.size());
    EXPECT_NE(std::string::npos, boxes.shown[1].message.find("for 3 Hours."));
    EXPECT_TRUE(control(page, 1045)->IsShown());
    EXPECT_FALSE(control(page, 1044)->IsShown());
    EXPECT_EQ("Paused Until:", text(control(page, 1046)));
    EXPECT_FALSE(text(control(page, 1047)).empty());
    WxTest::click(control(page, 1045));
    EXPECT_TRUE(control(page, 1044)->IsShown());
    // Resuming leaves 0 as the end of the pause, and that is the file's only line.
    EXPECT_EQ("UploadsPausedUntil=0\n", DWTest::readFile(install + "/user.dat"));
}

TEST_F(CPPagesViewTest, WithoutAnAcceptedLicenceTheUploadsSectionMakesRoom) {
    // Replaces the state written by SetUp, which had the licence accepted, and does so before the
    // dialog is built.
    DWTest::writeFile(install + "/tov_state.json", R"({"updates": {"globalData": {}}})");
    showDialog();
    showTab(1);
    CPPage* page = dialog->tabs()->page(1);
    // The list has both the pause and the resume button with their texts, so the section must be
    // gone whichever of the two states it would show.
    for (int id : {1061, 1062, 1041, 1042, 1043, 1044, 1045, 1046, 1047, 1028})
        EXPECT_FALSE(control(page, id)->IsShown()) << id;
    // The service group, at 138 dialog units in the resource, moved up by the uploads group.
    const int height = control(page, 1061)->GetSize().y;
    // Both sides are in pixels, so the check doesn't depend on the font. If 138 units came to 276
    // pixels and the uploads group were 100 high, the service group would be expected at 176.
    EXPECT_EQ(page->ConvertDialogToPixels(wxPoint(7, 138)).y - height,
              control(page, 1021)->GetPosition().y);
    EXPECT_TRUE(control(page, 1048)->IsShown());
    // Opening the page without touching a control must not write the settings file.
    EXPECT_FALSE(std::filesystem::exists(install + "/user.dat"));
}

TEST_F(CPPagesViewTest, FileStatusOpensOneCascadedDetailsWindowPerFile) {
    DWTest::RecordingOpener opener;
    WxTest::ModalRecorder boxes;
    showDialog();
    openFileStatus();
    CPDataTableView* table = status->table();
    ASSERT_EQ(11, table->GetItemCount());
    // "All" and the one resource that has files: each of the eleven records names "g:Game", so
    // "Zed" isn't offered.
    ASSERT_EQ(2u, status->sources()->GetCount());
    EXPECT_EQ("All", status->sources()->GetString(0));
    EXPECT_EQ("Game", status->sources()->GetString(1));
    EXPECT_EQ("f00.bin", table->GetItemText(0, 0).utf8_string());
    EXPECT_EQ("details", table->GetItemText(0, 4).utf8_string());

    // Outside the "details" column nothing opens.
    clickCell(table, 2, 0);
    EXPECT_TRUE(detailsWindows().empty());
    wxPoint first;
    for (int row = 0; row < 11; ++row) {
        // Adds the row to any failure inside the loop, where the same checks run eleven times.
        SCOPED_TRACE(row);
        clickCell(table, row, 4);
        // Each click must add exactly one window: after row 4, five are open.
        ASSERT_TRUE(WxTest::pump([&] { return detailsWindows().size() == size_t(row) + 1; }));
        const std::string name = (row < 10 ? "f0" : "f") + std::to_string(row) + ".bin";
        CPFileInfoDlg* window = status->details("0:http://h/" + name);
        ASSERT_NE(nullptr, window);
        EXPECT_EQ("File Details: " + name, window->GetTitle().utf8_string());
        if (row == 0) first = window->GetPosition();
        // The cascade starts over after ten windows, so the eleventh stands where the first does.
        if (row == 10) {
            EXPECT_EQ(first, window->GetPosition());
        }
    }
    // The window of an open file is brought forward, not opened again.
    clickCell(table, 3, 4);
    // Here no change is expected that could be waited for, so the loop runs for a while before the
    // windows are counted.
    WxTest::pumpFor(200);
    EXPECT_EQ(11u, detailsWindows().size());

    // The three files cover the button states: without a path neither 1035 nor 1036 works, a
    // download under way with a path has only 1036, and a complete file with a path has both.
    CPFileInfoDlg* noPath = status->details("0:http://h/f00.bin");
    EXPECT_EQ("Data Unavailable", text(control(noPath, 1030)));
    EXPECT_FALSE(control(noPath, 1035)->IsEnabled());
    EXPECT_FALSE(control(noPath, 1036)->IsEnabled());
    CPFileInfoDlg* downloading = status->details("0:http://h/f01.bin");
    EXPECT_FALSE(control(downloading, 1035)->IsEnabled());
    EXPECT_TRUE(control(downloading, 1036)->IsEnabled());
    CPFileInfoDlg* complete = status->details("0:http://h/f02.bin");
    EXPECT_EQ("http://h/f02.bin", text(control(complete, 1034)));
    EXPECT_EQ("/d/f02.bin", text(control(complete, 1030)));
    EXPECT_EQ("COMPLETE", text(control(complete, 1031)));
    EXPECT_EQ("2.00 KB", text(control(complete, 1032)));
    ASSERT_TRUE(control(complete, 1035)->IsEnabled());

    // A simulated click lands on whatever window is on top at that point, and the open details
    // windows may overlap, so this one is raised first.
    complete->Raise();
    WxTest::pumpFor(100);
    WxTest::click(control(complete, 1036));
    // Button 1036 hands over the folder, not the file: "/d" for "/d/f02.bin".
    EXPECT_EQ("/d\n", opener.takeArguments());
    // From here on the recording opener reports a failure, which the window must turn into the
    // message checked below.
    opener.setStatus(3);
    WxTest::click(control(complete, 1035));
    ASSERT_EQ(1u, boxes.shown.size());
    EXPECT_EQ("Launching File Failed: SE_ERR_NOASSOC", boxes.shown[0].message);
    EXPECT_EQ("Zorvan Skyloom Interface", boxes.shown[0].caption);
    // No agent: entry 35, and the row stays.
    WxTest::click(control(complete, 1037));
    ASSERT_EQ(2u, boxes.shown.size());
    EXPECT_EQ(0u, boxes.shown[1].message.find("The Skyloom client is not running."));
    EXPECT_EQ(11, table->GetItemCount());

    // Closed, the file's next "details" opens a new window.
    complete->Close();
    ASSERT_TRUE(WxTest::pump([&] { return detailsWindows().size() == 10; }));
    // Once closed, the file no longer counts as open, which is what lets the click on row 2 create
    // a window and bring the count from 10 back to 11.
    EXPECT_EQ(nullptr, status->details("0:http://h/f02.bin"));
    clickCell(table, 2, 4);
    EXPECT_TRUE(WxTest::pump([&] { return detailsWindows().size() == 11; }));
    for (wxWindow* window : detailsWindows()) window->Destroy();
    // Lets the queued deletions take place before TearDown destroys the dialogs.
    WxTest::pumpFor(100);
}

}  // namespace
