// The Support page on an X server of the test's own, driven with simulated clicks, its report
// run over tests of the test's own that wait until the page has shown their progress (so that
// every text is seen); no agent runs in the test's network namespace.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "CPDiagnosticReport.h"
#include "CPFileStatusDlg.h"
#include "CPResources.h"
#include "CPTroubleshooters.h"
#include "CPTroubleshootingManager.h"
#include "CPTroubleshootingTab.h"
#include "ConsoleFixture.h"
#include "DWLocalizedStrings.h"
#include "DWRegistry.h"
#include "DashmereDlg.h"
#include "TestLog.h"
#include "TestSupport.h"
#include "WxTestFixture.h"
#include "XvfbPeer.h"

namespace {

// The texts the result static showed, in order, as the user interface thread saw them.
class ShownTexts {
public:
    // Called at every step of watchRun, so the same text comes many times: only a change from the
    // last entry is stored (A, A, B gives A, B). The notify wakes a test waiting on the worker.
    void see(const std::string& text) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_texts.empty() && m_texts.back() == text) return;
        m_texts.push_back(text);
        m_changed.notify_all();
    }
    // On the worker: until the text was shown (or 20 s, scaled, passed).
    bool waitFor(const std::string& text) {
        // The whole list is searched, not just its end, and the condition is checked before
        // sleeping, so a text noted before the wait began is found at once.
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(DWTest::scaledMs(20000)), [&] {
            return std::find(m_texts.begin(), m_texts.end(), text) != m_texts.end();
        });
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_texts;
    }
    // Needed between two runs on one page: with the first run's texts still listed, waitFor would
    // return at once and the second run would no longer be paced.
    void clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_texts.clear();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    // Guarded by m_lock, as the user interface thread appends while the worker searches.
    std::vector<std::string> m_texts;
};

// Passes or fails once the page shows its progress text, or, in a run with a hold, once the
// hold (of the first test) is released.
class PacedTest : public CPTroubleshooter {
public:
    // The number counts from 1 to match the progress text. Both shown and hold are kept by
    // address, so they must outlive the run; hold may be null.
    PacedTest(CPDiagnosticReport& report, int number, bool passes, ShownTexts& shown,
              std::atomic<bool>* hold, bool paced)
        : CPTroubleshooter("Test " + std::to_string(number), report),
          m_number(number),
          m_passes(passes),
          m_shown(shown),
          m_hold(hold),
          m_paced(paced) {}
    bool run() override {
        // A hold takes the place of pacing: the worker looks at it every 10 ms until the test
        // thread sets it to false.
        if (m_hold) {
            while (m_hold->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (m_paced) {
            // Without this wait the tests could finish inside the 100 ms that click pumps without
            // noting texts. The answer is not used: after a timeout the run goes on, and a text
            // that was missed shows up in the comparison of the lists.
            m_shown.waitFor("Running test: " + std::to_string(m_number) + "/8");
        }
        return m_passes;
    }

private:
    int m_number;
    bool m_passes;
    ShownTexts& m_shown;
    std::atomic<bool>* m_hold;
    bool m_paced;
};

// Both tables are read by index in useTests: index i belongs to "Test i + 1", so index 2 gives
// Test 3 the group 2 and the code 2.
const int S_GROUPS[] = {0, 1, 2, 3, 3, 4, 4, 4};
const int S_CODES[] = {1, 3, 2, 3, 3, 3, 3, 3};

// Each test gets an emptied install folder, a client path that names no agent, and the console
// open on its Support page. A run then goes in a circle: the page shows a progress text, watchRun
// notes it in shown, and that lets the waiting PacedTest on the worker return.
class CPSupportPageViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!WxTest::startToolkit()) GTEST_SKIP() << "no X server (Xvfb) for the windows";
        install = std::string(std::getenv("XDG_DATA_HOME")) + "/Zorvan";
        // Clears what an earlier test left, so a report found later was written by this test.
        std::filesystem::remove_all(install);
        std::filesystem::create_directories(install);
        ASSERT_TRUE(
            DWRegistry::setRegistryKey(HKEY_CURRENT_USER, "SOFTWARE\\Zorvan", "client",
                                       "/opt/absent/skyloom_none_" + std::to_string(getpid())));
        CPResources::reset();
        DWTestLog::captureAll();
        WxTest::showConsole(dialog);
        auto* book = dynamic_cast<wxNotebook*>(wxWindow::FindWindowById(1014, dialog.get()));
        ASSERT_NE(nullptr, book);
        // Pages are addressed by index, and 2 is Support. The events pumped next let the switch
        // finish before the page is used.
        book->SetSelection(2);
        WxTest::pumpFor(100);
        page = dynamic_cast<CPTroubleshootingTab*>(dialog->tabs()->page(2));
        ASSERT_NE(nullptr, page);
    }
    void TearDown() override {
        // The toolkit deletes a destroyed top-level window itself, later, from its event loop. The
        // pointer therefore gives it up instead of deleting it a second time, and the pumping lets
        // the deletion happen. A skipped test comes here with no dialog.
        if (dialog) dialog->Destroy();
        dialog.release();
        WxTest::pumpFor(100);
        DWRegistry::deleteRegistryKey(HKEY_CURRENT_USER, "SOFTWARE\\Zorvan", "client");
    }
    // The run's tests: the one at failing fails; with hold, the first waits for its release.
    void useTests(int failing, std::atomic<bool>* hold = nullptr) {
        // The function is stored for the page's runs, so failing and hold are captured by value. A
        // failing of -1 matches no index and lets all eight pass. Pacing is off when there is a
        // hold, because nobody notes texts once the window is closed: seven tests waiting 20 s
        // each would take 140 s, more than the 60 s allowed there.
        page->presenter().setTestSetUp([this, failing, hold](CPTroubleshootingManager& manager) {
            // Pauses the manager asks for take no time here; the pace comes from PacedTest alone.
            manager.setSleeper([](int64_t) {});
            for (int i = 0; i < 8; ++i)
                manager.addTroubleshooter(
                    std::make_unique<PacedTest>(manager.report(), i + 1, i != failing, shown,
                                                i == 0 ? hold : nullptr, hold == nullptr),
                    S_GROUPS[i], S_CODES[i], i >= 3);
        });
    }
    // Null both when the page has no such id and when the control is of another type.
    template <typename Control = wxWindow>
    Control* control(int id) {
        return dynamic_cast<Control*>(page->FindWindow(id));
    }
    std::string label(int id) {
        wxWindow* window = control(id);
        return window ? window->GetLabel().utf8_string() : std::string("<none>");
    }
    std::string resultText() { return WxTest::unwrapped(label(1056)); }
    // Runs the event loop, noting every text of 1056, until the run is over.
    bool watchRun() {
        // The enabled button marks the end of the run. The text is noted before the button is
        // looked at, so the result text of the last step is in the list too.
        return WxTest::pump(
            [&] {
                shown.see(resultText());
                return control(1053)->IsEnabled();
            },
            60000);
    }
    // For example, (3, 61) gives "Running test: 1/8" to "Running test: 3/8" and then entry 61, in
    // the form the page displays it.
    std::vector<std::string> expectedTexts(int progress, int resultEntry) {
        std::vector<std::string> texts;
        for (int i = 1; i <= progress; ++i)
            texts.push_back("Running test: " + std::to_string(i) + "/8");
        texts.push_back(CPMessageBoxes::display(DWGetLocalizedString(resultEntry)).utf8_string());
        return texts;
    }

    std::string install;
    std::unique_ptr<DashmereDlg> dialog;
    CPTroubleshootingTab* page = nullptr;
    ShownTexts shown;
};

TEST_F(CPSupportPageViewTest, PageShowsItsResourcesAndNoReportLinksAtFirst) {
    EXPECT_EQ("Zorvan Skyloom Interface FAQ", label(1035));
    EXPECT_EQ("View README file", label(1008));
    EXPECT_EQ("Offer feedback", label(1038));
    EXPECT_EQ("Generate Report", label(1053));
    EXPECT_EQ("File Status", label(1028));
    // The links exist from the start and are merely hidden, so control finds them before any
    // report.
    EXPECT_FALSE(control(1015)->IsShown());
    EXPECT_FALSE(control(1016)->IsShown());
    EXPECT_EQ(DWGetLocalizedString(58), control<wxTextCtrl>(1017)->GetValue().utf8_string());
}

// Every result text of the table (the longest among them) and the report's links show whole:
// the widgets' texts hold every word, and their sizes hold the texts; nothing overlaps.
TEST_F(CPSupportPageViewTest, ReportTextsAndLinksShowTheirWholeText) {
    // Wrapping may turn blanks into line ends, so both are dropped and only the remaining
    // characters are compared.
    const auto words = [](const wxString& text) {
        wxString out;
        for (const wxUniChar c : text)
            if (c != ' ' && c != '\n' && c != '\r') out += c;
        return out;
    };
    const std::string view = DWGetLocalizedString(14), email = DWGetLocalizedString(13);
    for (const int entry : {59, 60, 61, 62, 63}) {
        SCOPED_TRACE(entry);
        const wxString result = CPMessageBoxes::display(DWGetLocalizedString(entry));
        page->showReport(result, entry == 59, view, email);
        WxTest::pumpFor(20);
        auto* text = control<wxStaticText>(1056);
        EXPECT_EQ(words(result), words(text->GetLabel()));
        // The toolkit caches a control's best size; dropping it makes the next call measure the
        // text now shown.
        text->InvalidateBestSize();
        const wxSize needed = text->GetBestSize();
        EXPECT_LE(needed.x, text->GetSize().x);
        EXPECT_LE(needed.y, text->GetSize().y);
        const wxRect viewRect = control(1015)->GetRect(), emailRect = control(1016)->GetRect();
        EXPECT_EQ(view, label(1015));
        EXPECT_EQ(email, label(1016));
        for (const int id : {1015, 1016}) {
            EXPECT_TRUE(control(id)->IsShown());
            EXPECT_GE(control(id)->GetSize().x, control(id)->GetBestSize().x) << id;
            EXPECT_FALSE(control(id)->GetRect().Intersects(text->GetRect())) << id;
            EXPECT_FALSE(control(id)->GetRect().Intersects(control(1053)->GetRect())) << id;
            // A child's rectangle is relative to its parent, so its right edge can be held against
            // the page's client width.
            EXPECT_LE(control(id)->GetRect().GetRight(), page->GetClientSize().x) << id;
            EXPECT_LE(control(id)->GetRect().GetBottom(), control(1017)->GetRect().GetTop()) << id;
        }
        EXPECT_FALSE(viewRect.Intersects(emailRect));
        EXPECT_LE(text->GetRect().GetBottom(), control(1028)->GetRect().GetTop());
    }
}

TEST_F(CPSupportPageViewTest, AFailedStatusTestShowsOneProgressTextThenTheNotRunningText) {
    // Index 0 is Test 1: its failure ends the run after one progress text, and a report is still
    // written.
    useTests(0);
    WxTest::click(control(1053));
    // Certain to be seen, since Test 1 cannot return before watchRun has noted its text.
    EXPECT_FALSE(control(1053)->IsEnabled());
    ASSERT_TRUE(watchRun());
    EXPECT_EQ(expectedTexts(1, 60), shown.texts());
    EXPECT_EQ("View Report", label(1015));
    EXPECT_EQ("Email Report", label(1016));
    EXPECT_TRUE(control(1015)->IsShown());
    EXPECT_TRUE(std::filesystem::exists(install + "/diagnostic_report.txt"));
}

TEST_F(CPSupportPageViewTest, PassingTestsShowEightProgressTextsThenNoProblems) {
    useTests(-1);
    WxTest::click(control(1053));
    EXPECT_FALSE(control(1053)->IsEnabled());
    ASSERT_TRUE(watchRun());
    EXPECT_EQ(expectedTexts(8, 63), shown.texts());
    const std::string report = DWTest::readFile(install + "/diagnostic_report.txt");
    EXPECT_NE(std::string::npos, report.find("\r\nTest 8\r\nStatus: PASSED\r\n"));

    // A second run starts over: links cleared, then shown again.
    shown.clear();
    // Index 2 makes Test 3 fail, so three progress texts and entry 61 are expected.
    useTests(2);
    WxTest::click(control(1053));
    // Test 1 is still waiting for its text here, so the links cannot have come back yet.
    EXPECT_FALSE(control(1015)->IsShown());
    ASSERT_TRUE(watchRun());
    EXPECT_EQ(expectedTexts(3, 61), shown.texts());
    EXPECT_EQ("View Report", label(1015));
}

TEST_F(CPSupportPageViewTest, ClosingTheWindowDuringARunLeavesTheWorkerToEnd) {
    // The worker reads this local through a pointer, so the test has to see the run end before it
    // returns.
    std::atomic<bool> hold{true};
    useTests(-1, &hold);
    WxTest::click(control(1053));
    // Test 1's progress has reached the page before the window goes, which fixes the counts below.
    ASSERT_TRUE(WxTest::pump([&] { return label(1056) == "Running test: 1/8"; }));
    dialog->Destroy();
    dialog.release();
    WxTest::pumpFor(200);
    // Only lines logged after the window is gone shall count.
    DWTestLog::clearCaptured();
    hold = false;
    ASSERT_TRUE(WxTest::pump(
        [] {
            return DWTestLog::loggedText("Troubleshooting process completed. Report saved at: ");
        },
        60000));
    // The worker logs this on its own time, so it is waited for before the counts are taken.
    ASSERT_TRUE(WxTest::pump([] { return DWTestLog::loggedText("Can't post 1283."); }, 10000));
    WxTest::pumpFor(100);
    // Eight progress messages less the one shown before closing leaves seven.
    EXPECT_EQ(7u, DWTestLog::countLogged("Can't post 1281."));
    EXPECT_EQ(1u, DWTestLog::countLogged("Can't post 1282."));
    // Warnings other than the failed posts on this channel would mean the worker stumbled over the
    // closed window.
    for (const auto& line : DWTestLog::capturedOn(DWLogCh::CP_TROUBLESHOOTING_TAB)) {
        if (line.severity == DWLog::WARN.toString()) {
            EXPECT_NE(std::string::npos, line.message.find("Can't post ")) << line.message;
        }
    }
}

TEST_F(CPSupportPageViewTest, FileStatusButtonOpensTheFileStatusDialog) {
    std::string seen;
    // The timer fires in whichever event loop is running, so it can close the dialog even if the
    // click does not return until the dialog ends.
    wxTimer closer;
    closer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        for (wxWindow* window : wxTopLevelWindows) {
            auto* status = dynamic_cast<CPFileStatusDlg*>(window);
            if (status && status->IsShown()) {
                seen = status->GetTitle().utf8_string();
                status->Close();
            }
        }
    });
    closer.Start(100);
    WxTest::click(control(1028));
    ASSERT_TRUE(WxTest::pump([&] { return !seen.empty(); }));
    closer.Stop();
    EXPECT_EQ("File Status", seen);
}

}  // namespace
