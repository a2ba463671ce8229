// skyloom-test: own-pid-namespace
// The Preferences page and the File Status dialog against the real agent: a copy of it under a
// name of its own, run as daemon and client in a data folder of the test's own, which the
// registry value "client" then names; nginx serves its downloads.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <wx/choice.h>
#include <wx/notebook.h>
#include <wx/uiaction.h>

#include "AgentFixture.h"
#include "CPFileStatusDlg.h"
#include "CPResources.h"
#include "CPUtils.h"
#include "ConsoleFixture.h"
#include "DWJson.h"
#include "DWPersistentData.h"
#include "DashmereApp.h"
#include "DashmereDlg.h"
#include "TestLog.h"
#include "WxTestFixture.h"
#include "XvfbPeer.h"
#include "zv_internal.h"

namespace {

using namespace AgentTest;

class CPPagesAgentViewTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        if (!WxTest::startToolkit()) GTEST_SKIP() << "no X server (Xvfb) for the windows";
        program = DWTest::copyProgram(agentPath(), "skyloom_pages");
        DWTest::writeFile(www + "/one.bin", randomBytes(300000));
        // The pages find the agent through the data folder the copy uses.
        const char* previous = std::getenv("XDG_DATA_HOME");
        savedHome = previous ? previous : "";
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        CPResources::reset();
    }
    std::vector<std::string> agentCommand() const override { return {program}; }
    void TearDown() override {
        if (status) status->Destroy();
        if (dialog) dialog->Destroy();
        dialog.release();
        WxTest::pumpFor(100);
        // An agent the page started is no child of the fixture's.
        std::string message;
        if (!program.empty() && CPUtils::isClientRunning(message) && agent.pid() <= 0)
            _zv_startClient("--stop", true);
        AgentFixture::TearDown();
        // The per-user program the agent started outlives it: it is this test's to end.
        if (!program.empty())
            for (pid_t pid : DWTest::processesOf(program)) kill(pid, SIGKILL);
        if (!savedHome.empty()) setenv("XDG_DATA_HOME", savedHome.c_str(), 1);
    }
    void showDialog() { WxTest::showConsole(dialog); }
    // Until the page's status reads the text, which it shows once the start or stop has ended
    // (the page is not shown again for it).
    static bool statusBecomes(CPPage* page, const std::string& status) {
        return WxTest::pump([&] { return text(page->FindWindow(1049)) == status; }, 120000);
    }
    static std::string text(wxWindow* window) {
        return window ? window->GetLabel().utf8_string() : std::string("<none>");
    }
    // The record's saved status, read as the agent reads its journal (every record merged in
    // order); "" while the record is not there or an append is half written. The text alone
    // does not tell: a full rewrite lists a record's members in any order.
    std::string savedStatus(const std::string& fileUrl) {
        DWJsonObject merged;
        std::string error;
        if (!DWPersistentData::mergeJournalFile(&merged, error, data + "/tov_state.json"))
            return "";
        const DWJsonObject* files = DWJsonCast<DWJsonObject>(merged.get("files"));
        const DWJsonObject* record =
            files ? DWJsonCast<DWJsonObject>(files->get("0:" + fileUrl)) : nullptr;
        const DWJsonString* status =
            record ? DWJsonCast<DWJsonString>(record->get("status")) : nullptr;
        return status ? status->getValue() : "";
    }
    // A completed download, once the agent's saved state holds it complete (the pages read that
    // file).
    void download(const std::string& name) {
        const std::string fileUrl = url(name);
        api("function=downloadFile&cid=0&url=" + encode(fileUrl));
        ASSERT_EQ("COMPLETE", stringMember(waitForStatus(fileUrl, "COMPLETE", 120000), "status"));
        ASSERT_TRUE(waitUntil([&] { return savedStatus(fileUrl) == "COMPLETE"; }, 120000))
            << DWTest::readFile(data + "/tov_state.json");
    }

    std::string program, savedHome;
    std::unique_ptr<DashmereDlg> dialog;
    CPFileStatusDlg* status = nullptr;
};

TEST_F(CPPagesAgentViewTest, PreferencesStopAndStartTheAgentAndClearItsCache) {
    std::string message;
    ASSERT_TRUE(waitUntil([&] { return CPUtils::isClientRunning(message); }, 60000)) << message;
    download("one.bin");
    ASSERT_GT(CPUtils::computeRecursiveFolderSize(data + "/Cache"), 0u);
    WxTest::ModalRecorder boxes;
    showDialog();
    auto* book = dynamic_cast<wxNotebook*>(wxWindow::FindWindowById(1014, dialog.get()));
    book->SetSelection(1);
    WxTest::pumpFor(100);
    CPPage* page = dialog->tabs()->page(1);
    EXPECT_EQ("Running", text(page->FindWindow(1049)));
    EXPECT_EQ("Stop", text(page->FindWindow(1048)));
    EXPECT_NE("0 B", text(page->FindWindow(1051)));

    // Clear, OK in "Clear Cache Warning": the cache is empty.
    WxTest::click(page->FindWindow(1052));
    ASSERT_EQ(1u, boxes.shown.size());
    EXPECT_EQ("Clear Cache Warning", boxes.shown[0].caption);
    EXPECT_TRUE(waitUntil([&] { return CPUtils::computeRecursiveFolderSize(data + "/Cache") == 0; },
                          60000));
    page->transferData(true);
    EXPECT_EQ("0 B", text(page->FindWindow(1051)));

    // Stop, OK in "Stop Service Warning".
    WxTest::click(page->FindWindow(1048));
    ASSERT_EQ(2u, boxes.shown.size());
    EXPECT_EQ("Stop Service Warning", boxes.shown[1].caption);
    // The stop runs on a worker: the click came back while the agent still ran, and the button
    // waits for the stop's end.
    EXPECT_EQ(-1, agent.wait(0));
    EXPECT_FALSE(page->FindWindow(1048)->IsEnabled());
    EXPECT_TRUE(statusBecomes(page, "Not Running"));
    EXPECT_EQ(0, agent.wait(60000));
    EXPECT_EQ("Start", text(page->FindWindow(1048)));
    EXPECT_TRUE(page->FindWindow(1048)->IsEnabled());

    // Stopped, Clear shows entry 33 only.
    WxTest::click(page->FindWindow(1052));
    ASSERT_EQ(3u, boxes.shown.size());
    EXPECT_EQ(0u, boxes.shown[2].message.find("Skyloom Interface is not running."));

    // Start brings it back.
    WxTest::click(page->FindWindow(1048));
    EXPECT_TRUE(statusBecomes(page, "Running"));
    EXPECT_EQ("Stop", text(page->FindWindow(1048)));
    EXPECT_EQ(3u, boxes.shown.size());
}

TEST_F(CPPagesAgentViewTest, AFileDeletedFromItsDetailsLeavesTheTableAndTheAgent) {
    download("one.bin");
    WxTest::ModalRecorder boxes;
    showDialog();
    status = new CPFileStatusDlg(dialog.get());
    status->Move(100, 60);
    status->Show();
    ASSERT_TRUE(WxTest::pump([&] { return status->IsShownOnScreen(); }));
    CPDataTableView* table = status->table();
    ASSERT_EQ(1, table->GetItemCount());
    EXPECT_EQ("one.bin", table->GetItemText(0, 0).utf8_string());
    EXPECT_EQ("All", status->sources()->GetString(0));

    status->Raise();
    WxTest::pumpFor(100);
    wxPoint point;
    ASSERT_TRUE(table->cellScreenPoint(0, 4, point));
    WxTest::clickAt(point);
    const std::string key = "0:" + url("one.bin");
    ASSERT_TRUE(WxTest::pump([&] { return status->details(key) != nullptr; }));
    CPFileInfoDlg* details = status->details(key);
    EXPECT_EQ("File Details: one.bin", details->GetTitle().utf8_string());
    EXPECT_TRUE(details->FindWindow(1035)->IsEnabled());
    ASSERT_TRUE(WxTest::pump([&] { return details->IsShownOnScreen(); }));

    WxTest::click(details->FindWindow(1037));
    ASSERT_EQ(2u, boxes.shown.size());
    EXPECT_EQ("Are you sure you want to delete the file \"one.bin\"? This cannot be undone.",
              boxes.shown[0].message);
    EXPECT_EQ("File \"one.bin\" was successfully deleted.", boxes.shown[1].message);
    EXPECT_EQ(0, table->GetItemCount());
    EXPECT_TRUE(WxTest::pump([&] { return status->details(key) == nullptr; }));
    // The agent takes the file out on its own thread.
    EXPECT_TRUE(waitUntil(
        [&] { return stringMember(attributes(url("one.bin")), "status") != "COMPLETE"; }, 60000))
        << attributes(url("one.bin"));
}

}  // namespace
