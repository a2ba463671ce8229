// The prompt program's windows on an X server of the test program's own, driven by simulated
// input while their modal loops run: the countdown of the confirmations, the licence dialog and
// the credentials dialog.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <wx/button.h>
#include <wx/html/htmlwin.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "DWJson.h"
#include "TestLog.h"
#include "TestSupport.h"
#include "UIPromptConfirm.h"
#include "UIPromptEula.h"
#include "UIProxyCredentials.h"
#include "UIWxDesktop.h"
#include "WxTestFixture.h"
#include "zv_internal.h"

namespace {

// Runs its steps one after the other from a timer while a modal dialog runs; a step returns
// true when it is done. Whatever is left when the dialog ends counts as not reached.
class ModalDriver : public wxTimer {
public:
    // The timer starts here, but its ticks need a running event loop. So a driver is built first
    // and the blocking prompt is called after it.
    explicit ModalDriver(std::vector<std::function<bool()>> steps) : m_steps(std::move(steps)) {
        Start(20);
    }
    // Runs at most one step per tick. A step that returns false is tried again 20 ms later, which
    // is how steps wait for a window or a state without blocking the dialog's loop.
    void Notify() override {
        if (m_next < m_steps.size() && m_steps[m_next]()) ++m_next;
    }
    size_t done() const { return m_next; }
    size_t total() const { return m_steps.size(); }

private:
    std::vector<std::function<bool()>> m_steps;
    size_t m_next = 0;
};

// Finds a dialog by the name it gave itself, its title. The check for being shown passes over one
// that is built but not yet on the screen.
wxWindow* topWindow(const std::string& name) {
    for (wxWindow* window : wxTopLevelWindows)
        if (window->GetName().utf8_string() == name && window->IsShownOnScreen()) return window;
    return nullptr;
}

// Presses at the window's centre: a button at (100, 200) of size 80 by 30 is clicked at (140,
// 215). The yield lets the move be handled before the press. The click's own effect may come after
// the return, so callers look for it in a later step.
void click(wxWindow* window) {
    wxUIActionSimulator simulator;
    simulator.MouseMove(window->GetScreenPosition() + window->GetSize() / 2);
    wxYield();
    simulator.MouseClick();
}

// Compares parsed values, so spacing plays no part. A text that cannot be parsed equals nothing,
// not even itself.
bool sameJson(const std::string& wanted, const std::string& got) {
    std::unique_ptr<DWJsonData> a(DWJsonData::parse(wanted, nullptr));
    std::unique_ptr<DWJsonData> b(DWJsonData::parse(got, nullptr));
    return a && b && a->equals(b.get());
}

class UIViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!WxTest::startToolkit()) GTEST_SKIP() << "no X server";
    }
};

// The confirm button counts down and cannot be used meanwhile; Escape cancels at any time.
TEST_F(UIViewsTest, ConfirmationsCountDown) {
    // Escape gives a different word for each prompt: FAILED from opening, Cancel from deleting.
    struct Case {
        char letter;
        bool pressConfirm;
        std::string answer, caption;
    } cases[] = {
        {'o', false, "FAILED", "Open"},
        {'k', false, "Cancel", "Delete"},
        {'o', true, "OK", "Open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter) + c.answer);
        const std::string title =
            c.letter == 'o' ? "Open File 'My File.exe'" : "Zorvan Skyloom Interface";
        std::vector<std::string> labels;
        wxButton* confirm = nullptr;
        wxWindow* dialog = nullptr;
        // Stores a label only when it differs from the last one. The ticks see "3 - Open" many
        // times over, yet the list keeps it once and can be compared whole.
        auto record = [&] {
            const std::string label = confirm->GetLabelText().utf8_string();
            if (labels.empty() || labels.back() != label) labels.push_back(label);
        };
        ModalDriver driver({
            [&] {
                dialog = topWindow(title);
                if (!dialog) return false;
                // Until the button exists the cast gives null and the step is repeated, so the
                // later steps can use confirm and dialog unchecked.
                confirm = dynamic_cast<wxButton*>(dialog->FindWindow(SuperMessage::S_BUTTON_FIRST));
                return confirm != nullptr;
            },
            [&] {
                record();
                // A click while it counts does nothing.
                click(confirm);
                return true;
            },
            [&] {
                // Repeated on each tick until the button is enabled, which collects the labels of
                // the countdown on the way.
                record();
                return confirm->IsEnabled();
            },
            [&] {
                record();
                if (c.pressConfirm) {
                    click(confirm);
                } else {
                    wxUIActionSimulator simulator;
                    // Under X's pointer-root focus, keys go to the window beneath the pointer, so
                    // it is moved into the dialog before Escape is sent.
                    simulator.MouseMove(dialog->GetScreenPosition() + wxPoint(20, 20));
                    wxYield();
                    simulator.Char(WXK_ESCAPE);
                }
                return true;
            },
        });
        UIWxDesktop desktop;
        // The path is percent-encoded, while the title looked for above has the decoded name:
        // "My%20File.exe" is shown as "My File.exe".
        const std::string path = "/home/u/Downloads/My%20File.exe";
        // Blocks until the dialog ends; the steps run inside this call and have filled labels by
        // the time it returns.
        const std::string answer =
            c.letter == 'o' ? promptOpenFile(desktop, path) : promptDeleteFile(desktop, path);
        EXPECT_EQ(driver.total(), driver.done());
        EXPECT_EQ(c.answer, answer);
        // For deleting this is "3 - Delete", "2 - Delete", "1 - Delete", "Delete". Had the early
        // click confirmed the prompt, the list would end sooner.
        const std::vector<std::string> expected = {"3 - " + c.caption, "2 - " + c.caption,
                                                   "1 - " + c.caption, c.caption};
        EXPECT_EQ(expected, labels);
    }
}

// Takes a folder with no acceptance and paused uploads through the dialog, then checks the answer
// and both files it leaves behind.
TEST_F(UIViewsTest, LicenceNeedsAChoice) {
    std::string folder;
    ASSERT_TRUE(_zv_installPath(folder));
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::string(PARLORA_LICENCE_DIR) + "/EULA_FILE_ENU.html",
                               folder + "/EULA_FILE_ENU.html",
                               std::filesystem::copy_options::overwrite_existing);
    // An acceptance left by an earlier run would let the check of this file pass without the
    // dialog having written it.
    std::filesystem::remove(folder + "/accepteula.txt");
    DWTest::writeFile(folder + "/user.dat", "UploadsPausedUntil=-1\r\n");
    wxWindow* dialog = nullptr;
    // Both start as the opposite of what is expected, so a step that is never reached fails the
    // checks too.
    bool okAtStart = true, okAfterChoice = false;
    std::string document;
    ModalDriver driver({
        [&] {
            dialog = topWindow("Zorvan Skyloom Extended License Agreement");
            return dialog && dialog->FindWindow(UIPromptEulaDlg::S_ID_OK);
        },
        [&] {
            // Read before Accept is clicked, while neither visible radio is chosen.
            okAtStart = dialog->FindWindow(UIPromptEulaDlg::S_ID_OK)->IsEnabled();
            auto* html =
                dynamic_cast<wxHtmlWindow*>(dialog->FindWindow(UIPromptEulaDlg::S_ID_LICENCE_TEXT));
            if (html) document = html->ToText().utf8_string();
            click(dialog->FindWindow(UIPromptEulaDlg::S_ID_ACCEPT));
            return true;
        },
        [&] {
            // The click on Accept may not have been handled yet; returning false waits for it, and
            // OK is pressed only once it can be used.
            okAfterChoice = dialog->FindWindow(UIPromptEulaDlg::S_ID_OK)->IsEnabled();
            if (!okAfterChoice) return false;
            click(dialog->FindWindow(UIPromptEulaDlg::S_ID_OK));
            return true;
        },
    });
    UIWxDesktop desktop;
    const std::string answer = promptEULA(desktop, folder);
    EXPECT_EQ(driver.total(), driver.done());
    EXPECT_FALSE(okAtStart);
    EXPECT_TRUE(okAfterChoice);
    EXPECT_NE(std::string::npos, document.find("upload feature")) << document;
    EXPECT_TRUE(sameJson(R"({"success":true,"accepted":true,"message":"Success"})", answer))
        << answer;
    EXPECT_EQ("78333_ZorvanPromptEULA20110214\r\n", DWTest::readFile(folder + "/accepteula.txt"));
    // The pause went from -1 to 0 and the rest of the file is compared to the byte, line end
    // included.
    EXPECT_EQ("UploadsPausedUntil=0\r\n", DWTest::readFile(folder + "/user.dat"));
}

// What is typed into the masked field goes into the answer and nowhere else.
TEST_F(UIViewsTest, CredentialsTypedAndCancelled) {
    // Capturing starts before the first round, so the check at the end covers the confirmed and
    // the cancelled dialog alike.
    DWTestLog::captureAll();
    // Both rounds type the same name and password and differ only in the last button, so the
    // cancelled one shows that typed text is dropped.
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        wxWindow* dialog = nullptr;
        bool masked = false;
        ModalDriver driver({
            [&] {
                dialog = topWindow("Proxy Authentication Required");
                return dialog && dialog->FindWindow(UIWxDesktop::S_ID_PASSWORD);
            },
            [&] {
                masked = dialog->FindWindow(UIWxDesktop::S_ID_PASSWORD)->HasFlag(wxTE_PASSWORD);
                click(dialog->FindWindow(UIWxDesktop::S_ID_USER));
                wxUIActionSimulator().Text("alice");
                return true;
            },
            [&] {
                // Typed keys arrive as events. Moving on before the field holds the whole name
                // could send its last letters to the password field.
                if (dynamic_cast<wxTextCtrl*>(dialog->FindWindow(UIWxDesktop::S_ID_USER))
                        ->GetValue() != "alice")
                    return false;
                click(dialog->FindWindow(UIWxDesktop::S_ID_PASSWORD));
                wxUIActionSimulator().Text("s3cret");
                return true;
            },
            [&] {
                // The same wait for the password: a button pressed too early would end the dialog
                // with part of it.
                if (dynamic_cast<wxTextCtrl*>(dialog->FindWindow(UIWxDesktop::S_ID_PASSWORD))
                        ->GetValue() != "s3cret")
                    return false;
                click(dialog->FindWindow(cancel ? wxID_CANCEL : wxID_OK));
                return true;
            },
        });
        UIWxDesktop desktop;
        const std::string answer = promptProxyCredentials(desktop);
        EXPECT_EQ(driver.total(), driver.done());
        EXPECT_TRUE(masked);
        // After a cancel the answer is the status alone, with neither name nor password in it.
        EXPECT_TRUE(sameJson(cancel
                                 ? R"({"StatusCode":"Canceled"})"
                                 : R"({"StatusCode":"Ok","Username":"alice","Password":"s3cret"})",
                             answer))
            << answer;
    }
    EXPECT_FALSE(DWTestLog::loggedText("s3cret"));
}

}  // namespace
