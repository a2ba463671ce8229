// The Support page's report run against the real agent and the test host (nginx on loopback),
// on an X server of the test's own, driven with simulated clicks.
// skyloom-test: own-pid-namespace
#include <gtest/gtest.h>

#include <wx/notebook.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AgentFixture.h"
#include "CPMessageBoxes.h"
#include "CPResources.h"
#include "CPTestHostFixture.h"
#include "CPTroubleshootingTab.h"
#include "ConsoleFixture.h"
#include "DWLocalizedStrings.h"
#include "DashmereDlg.h"
#include "WxTestFixture.h"
#include "XvfbPeer.h"

namespace {

class CPSupportPageAgentViewTest : public CPTestHostFixture {
protected:
    void prepareMore() override {
        if (!WxTest::startToolkit()) GTEST_SKIP() << "no X server (Xvfb) for the windows";
        CPResources::reset();
    }
    void TearDown() override {
        if (dialog) dialog->Destroy();
        dialog.release();
        WxTest::pumpFor(100);
        CPTestHostFixture::TearDown();
    }
    std::string label(int id) {
        wxWindow* window = page->FindWindow(id);
        return window ? window->GetLabel().utf8_string() : std::string("<none>");
    }

    std::unique_ptr<DashmereDlg> dialog;
    CPTroubleshootingTab* page = nullptr;
};

TEST_F(CPSupportPageAgentViewTest, GenerateReportShowsEveryTestThenNoProblems) {
    WxTest::showConsole(dialog);
    auto* book = dynamic_cast<wxNotebook*>(wxWindow::FindWindowById(1014, dialog.get()));
    ASSERT_NE(nullptr, book);
    book->SetSelection(2);
    WxTest::pumpFor(100);
    page = dynamic_cast<CPTroubleshootingTab*>(dialog->tabs()->page(2));
    ASSERT_NE(nullptr, page);
    // Bound after the page's own handler, this one runs first: the text it finds is the one the
    // message before showed.
    std::vector<std::string> shown;
    page->Bind(CP_EVT_TROUBLESHOOTING, [&](wxThreadEvent& event) {
        shown.push_back(WxTest::unwrapped(label(1056)));
        event.Skip();
    });
    wxWindow* button = page->FindWindow(1053);
    WxTest::click(button);
    EXPECT_FALSE(button->IsEnabled());
    ASSERT_TRUE(WxTest::pump([&] { return button->IsEnabled(); }, 240000));
    shown.push_back(WxTest::unwrapped(label(1056)));
    std::vector<std::string> expected = {""};
    for (int i = 1; i <= 8; ++i) expected.push_back("Running test: " + std::to_string(i) + "/8");
    const std::string noProblems = CPMessageBoxes::display(DWGetLocalizedString(63)).utf8_string();
    expected.push_back(noProblems);
    expected.push_back(noProblems);
    EXPECT_EQ(expected, shown);
    EXPECT_EQ("View Report", label(1015));
    EXPECT_EQ("Email Report", label(1016));
    const std::string report = DWTest::readFile(data + "/diagnostic_report.txt");
    EXPECT_NE(std::string::npos, report.find("\r\nQuery Auth Download Test\r\nStatus: PASSED\r\n"))
        << report.substr(0, 2000);
}

}  // namespace
