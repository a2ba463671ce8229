/*
 * Puts the uninstaller's dialogs on wxWidgets. The long job runs on a worker thread while the
 * calling thread runs a private event loop for the progress window, and the shared UninstallDone
 * flag is the only signal that ends that loop. The work must therefore lead to the flag being set,
 * or runWithProgress never returns.
 */
#include "UninstallWxDesktop.h"

#include <unistd.h>

#include <thread>

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include "SuperMessageDialog.h"

namespace {

constexpr int S_LOOK_MS = 100;

// Modeless, as the work goes on beside it; closing it ends the program at once.
class ProgressWindow : public wxDialog {
public:
    ProgressWindow(const std::string& caption, const std::string& text, UninstallDone& done)
        : wxDialog(nullptr, wxID_ANY, wxString::FromUTF8(caption), wxDefaultPosition, wxDefaultSize,
                   wxCAPTION | wxCLOSE_BOX),
          m_done(done),
          m_timer(this) {
        SetName(wxString::FromUTF8(caption));
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(new wxStaticBitmap(this, wxID_ANY,
                                    wxArtProvider::GetBitmap(wxART_INFORMATION, wxART_MESSAGE_BOX)),
                 0, wxALL | wxALIGN_CENTER_VERTICAL, 12);
        // The text's "&" marks a mnemonic, as the label reads it.
        row->Add(new wxStaticText(this, wxID_ANY, wxString::FromUTF8(text)), 1,
                 wxALL | wxALIGN_CENTER_VERTICAL, 12);
        SetSizerAndFit(row);
        // Set after SetSizerAndFit, which installs a minimum size of its own; the second Fit then
        // applies the width of 420.
        SetMinSize(wxSize(420, -1));
        Fit();
        Centre();
        // _exit runs no destructors or exit handlers, so the process ends without joining the
        // worker, wherever its work stands.
        Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent&) { _exit(0); });
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            // wait(0) only looks at the flag, so the window keeps handling events between ticks.
            if (m_done.wait(0)) m_loop.Exit();
        });
    }

    // Shows the window and runs its loop until the flag is set.
    void runUntilDone() {
        Show();
        m_timer.Start(S_LOOK_MS);
        m_loop.Run();
        m_timer.Stop();
    }

private:
    UninstallDone& m_done;
    wxTimer m_timer;
    wxGUIEventLoop m_loop;
};

}  // namespace

int32_t UninstallWxDesktop::taskDialog(const SuperMessage::Description& description, int& pressed) {
    return SuperMessageDialog::show(description, pressed);
}

// Returns false only when the work was never started: there is no application object, or the
// thread could not be created. After true the work has run to its end.
bool UninstallWxDesktop::runWithProgress(const std::string& caption, const std::string& text,
                                         const std::function<void()>& work, UninstallDone& done) {
    if (!wxTheApp) return false;
    auto* window = new ProgressWindow(caption, text, done);
    std::thread worker;
    try {
        worker = std::thread(work);
    } catch (const std::system_error&) {
        window->Destroy();
        return false;
    }
    window->runUntilDone();
    // The flag may be set shortly before the work returns, so the thread is joined before the
    // window goes.
    worker.join();
    window->Destroy();
    // Destroy only queues a top-level window for deletion; the idle pass deletes it now, since no
    // loop may be running here to do so.
    wxTheApp->ProcessIdle();
    return true;
}

void UninstallWxDesktop::messageBox(const std::string& text, const std::string& caption) {
    wxMessageDialog box(nullptr, wxString::FromUTF8(text), wxString::FromUTF8(caption),
                        wxOK | wxICON_ERROR);
    box.ShowModal();
}
