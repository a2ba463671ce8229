// The File Status dialog's and File Details windows' rules over a state file, with a recording
// xdg-open. The utilities ask the agent on 127.0.0.1:9421 first; this program runs in a network
// namespace of its own, where no "skyloom_agent" answers, and the registry names a program no
// other run has, so no agent counts as running.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "CPFileStatusPresenter.h"
#include "CPUtils.h"
#include "DWRegistry.h"
#include "RecordingOpener.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using Kind = CPFileStatusDlgPresenter::Details::Kind;

// Answers yes to every question and keeps the texts of questions and notices in one list, in
// order. Titles and icons are dropped. Because questions are recorded too, an empty list proves
// that nothing was asked either.
class Boxes : public CPMessages {
public:
    bool confirm(const std::string& text, const std::string&) override {
        shown.push_back(text);
        return true;
    }
    void tell(const std::string& text, const std::string&, Icon) override { shown.push_back(text); }
    std::vector<std::string> shown;
};

// Eleven files of one source; f00.bin has no path, f01.bin is still downloading.
std::string state() {
    std::string files;
    for (int i = 0; i < 11; ++i) {
        // The leading zero makes name order equal number order ("f09" before "f10"), so row i of
        // the sorted table is file i. The tests below index rows on that basis.
        const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i) + ".bin";
        const std::string url = "http://h/" + name;
        // File 0 gets no path member at all, not an empty one, and further down a time of 0, which
        // gives the case where both are unavailable.
        const std::string path = i == 0 ? "" : R"("path": "/d/)" + name + R"(", )";
        files += std::string(i ? "," : "") + "\"0:" + url + "\": {\"cid\": 0, \"url\": \"" + url +
                 "\", " + path + "\"status\": \"" + (i == 1 ? "DOWNLOADING" : "COMPLETE") +
                 "\", \"size\": 2048, \"lastMTime\": " + (i == 0 ? "0" : "1700000000") +
                 ", \"supportResourceKey\": \"g:Game\"}";
    }
    return R"({"updates": {"files": {)" + files +
           R"(}, "supportresources": {"g:Game": {"domainName": "g", "resourceName": "Game",
             "resourceUrl": "http://g/help"}}}})";
}

class CPFileStatusPresenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = DWTest::makeTempDir("status");
        DWTest::writeFile(folder + "/tov_state.json", state());
        // The process id keeps the program name apart from that of any other run on the machine.
        // ASSERT stops the set-up here if the key cannot be written, since the "not running"
        // checks would then rest on whatever was registered.
        ASSERT_TRUE(
            DWRegistry::setRegistryKey(HKEY_CURRENT_USER, S_KEY, "client",
                                       "/opt/absent/skyloom_none_" + std::to_string(getpid())));
        dialog.initDialog(folder);
    }
    // Takes back the value SetUp wrote, so that it does not outlive the test.
    void TearDown() override { DWRegistry::deleteRegistryKey(HKEY_CURRENT_USER, S_KEY, "client"); }

    static constexpr const char* S_KEY = "SOFTWARE\\Zorvan";
    std::string folder;
    CPFileStatusDlgPresenter dialog;
};

TEST_F(CPFileStatusPresenterTest, DetailsWindowsCascadeAndOnePerFile) {
    EXPECT_EQ((std::vector<std::string>{"All", "Game"}), dialog.sources());
    // The result tells whether the selection changed. "All" is already selected after initDialog,
    // so choosing index 0 changes nothing, and neither does choosing "Game" a second time.
    EXPECT_FALSE(dialog.onSourceSelected(0));
    EXPECT_TRUE(dialog.onSourceSelected(1));
    EXPECT_FALSE(dialog.onSourceSelected(1));
    EXPECT_EQ(11u, dialog.table().cells().size());

    // Only the "details" cell of a row opens anything.
    EXPECT_EQ(Kind::NONE, dialog.onFilesTableClicked(0, 0).kind);
    // The eleven rows are 0 to 10, so -1 and 11 are the nearest values outside. Both must be
    // ignored even in the details column.
    EXPECT_EQ(Kind::NONE, dialog.onFilesTableClicked(-1, 4).kind);
    EXPECT_EQ(Kind::NONE, dialog.onFilesTableClicked(11, 4).kind);
    // Each new window is shifted by 10 across and 25 down, starting over after ten: row 9 gets
    // (90, 225) and row 10 is back at (0, 0). The windows are opened in row order and none is
    // closed, so the row number is also the number already open.
    for (int row = 0; row < 11; ++row) {
        SCOPED_TRACE(row);
        const auto details = dialog.onFilesTableClicked(row, 4);
        ASSERT_EQ(Kind::OPEN, details.kind);
        EXPECT_EQ((row < 10 ? "f0" : "f") + std::to_string(row) + ".bin", details.name);
        EXPECT_EQ(row % 10 * 10, details.offsetX);
        EXPECT_EQ(row % 10 * 25, details.offsetY);
    }
    // The window for this file was opened in the loop, so the dialog asks for it to be raised and
    // names it by key instead of opening a second one.
    const auto again = dialog.onFilesTableClicked(3, 4);
    EXPECT_EQ(Kind::RAISE, again.kind);
    EXPECT_EQ("0:http://h/f03.bin", again.key);
    // The dialog learns of a closed window only through this call. Without it the next click would
    // still ask to raise a window that is gone.
    dialog.detailsClosed(again.key);
    EXPECT_EQ(Kind::OPEN, dialog.onFilesTableClicked(3, 4).kind);
}

TEST_F(CPFileStatusPresenterTest, TheDetailsFieldsAndActions) {
    DWTest::RecordingOpener opener;
    Boxes boxes;
    // Row 0 is f00.bin, without path and time. Both actions need a path, so both are disabled,
    // while the URL and size are still shown.
    const auto noPath = CPFileInfoDlgPresenter(dialog.table().getRowAttributes(0), boxes).fields();
    EXPECT_EQ("http://h/f00.bin", noPath.url);
    EXPECT_EQ("Data Unavailable", noPath.path);
    EXPECT_EQ("Data Unavailable", noPath.lastModified);
    EXPECT_FALSE(noPath.openEnabled);
    EXPECT_FALSE(noPath.showEnabled);
    EXPECT_EQ("2.00 KB", noPath.size);

    // Row 1 is still downloading: its folder can be shown, but the unfinished file must not be
    // opened.
    CPFileInfoDlgPresenter incomplete(dialog.table().getRowAttributes(1), boxes);
    EXPECT_FALSE(incomplete.fields().openEnabled);
    EXPECT_TRUE(incomplete.fields().showEnabled);

    CPFileInfoDlgPresenter complete(dialog.table().getRowAttributes(2), boxes);
    const auto fields = complete.fields();
    EXPECT_TRUE(fields.openEnabled);
    EXPECT_EQ("/d/f02.bin", fields.path);
    EXPECT_EQ("COMPLETE", fields.status);
    EXPECT_EQ(CPUtils::formatLocalTime(1700000000), fields.lastModified);

    // Hands over the folder that holds the file, "/d", where openFile passes the file's full path.
    complete.showInExplorer();
    EXPECT_EQ("/d\n", opener.takeArguments());
    complete.openFile();
    EXPECT_EQ("/d/f02.bin\n", opener.takeArguments());
    EXPECT_TRUE(boxes.shown.empty());
    // From here the recording opener exits with 3, which is reported as SE_ERR_NOASSOC in both box
    // and log. Capturing starts before the call so that its log line is seen.
    opener.setStatus(3);
    DWTestLog::captureAll();
    complete.openFile();
    ASSERT_EQ(1u, boxes.shown.size());
    EXPECT_EQ("Launching File Failed: SE_ERR_NOASSOC", boxes.shown[0]);
    EXPECT_TRUE(DWTestLog::loggedText(
        "Could not launch file '/d/f02.bin'; received error code: SE_ERR_NOASSOC"));

    // No agent: nothing is deleted, and the box says so.
    boxes.shown.clear();
    // Boxes would have recorded a confirmation, so the single text below also shows that the
    // running check comes before any question to the user.
    EXPECT_FALSE(complete.deleteFile());
    ASSERT_EQ(1u, boxes.shown.size());
    EXPECT_EQ(
        "The Skyloom client is not running. Please start the client from the 'Preferences' "
        "Tab",
        boxes.shown[0]);
    EXPECT_TRUE(
        DWTestLog::loggedText("Deletion of file 'http://h/f02.bin' failed: Client Not Running"));
}

}  // namespace
