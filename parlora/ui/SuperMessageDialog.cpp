/*
 * Shows a modal message dialog built from a SuperMessage::Description and hands back the id that
 * closed it. The constructor lays out icon, texts and buttons, binds the events and then reports
 * S_CREATED, so the callback can already change buttons through the Window interface. Clicks,
 * links and timer ticks go through notify to that callback, which can keep the dialog open by
 * answering a click with a nonzero value. Buttons, Escape and closing the window all end in
 * finish, and show reads the stored id once the modal loop has returned.
 */
#include "SuperMessageDialog.h"

#include <map>

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/stopwatch.h>
#include <wx/timer.h>
#include <wx/wrapsizer.h>

namespace {

constexpr int S_TIMER_MS = 200;
// Width in pixels at which the instruction and plain content wrap.
constexpr int S_CONTENT_WIDTH = 420;

class Dialog : public wxDialog, public SuperMessage::Window {
public:
    Dialog(wxWindow* parent, const SuperMessage::Description& description)
        : wxDialog(parent, wxID_ANY, wxString::FromUTF8(description.windowTitle), wxDefaultPosition,
                   wxDefaultSize, wxDEFAULT_DIALOG_STYLE),
          m_description(description),
          m_timer(this) {
        SetName(wxString::FromUTF8(description.windowTitle));
        auto* top = new wxBoxSizer(wxVERTICAL);
        auto* body = new wxBoxSizer(wxHORIZONTAL);
        // Any icon other than none or the warning is shown as the information icon.
        if (description.mainIcon != SuperMessage::S_ICON_NONE) {
            const wxArtID art = description.mainIcon == SuperMessage::S_ICON_WARNING
                                    ? wxART_WARNING
                                    : wxART_INFORMATION;
            body->Add(new wxStaticBitmap(this, wxID_ANY,
                                         wxArtProvider::GetBitmap(art, wxART_MESSAGE_BOX)),
                      0, wxALL, 10);
        }
        auto* texts = new wxBoxSizer(wxVERTICAL);
        if (!description.mainInstruction.empty()) {
            auto* instruction =
                new wxStaticText(this, wxID_ANY, wxString::FromUTF8(description.mainInstruction));
            wxFont font = instruction->GetFont();
            font.MakeBold().MakeLarger();
            instruction->SetFont(font);
            instruction->Wrap(S_CONTENT_WIDTH);
            texts->Add(instruction, 0, wxBOTTOM, 8);
        }
        addContent(texts);
        body->Add(texts, 1, wxALL | wxEXPAND, 10);
        top->Add(body, 1, wxEXPAND);

        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->AddStretchSpacer();
        for (const SuperMessage::Button& entry : description.buttons) {
            // The button takes the description's id as its window id, so the id in a click event
            // can be passed to the callback unchanged.
            auto* button = new wxButton(this, entry.id, wxString::FromUTF8(entry.text));
            m_buttons[entry.id] = button;
            row->Add(button, 0, wxALL, 5);
            Bind(wxEVT_BUTTON, &Dialog::onButton, this, entry.id);
        }
        // A default of 0 means the first button: with ids 5 and 6 and no default given, 5 is used.
        // An id that no button has leaves the dialog without a default.
        const int defaultId = description.defaultButton != 0 || description.buttons.empty()
                                  ? description.defaultButton
                                  : description.buttons.front().id;
        if (wxButton* button = find(defaultId)) {
            button->SetDefault();
            button->SetFocus();
        }
        top->Add(row, 0, wxEXPAND | wxALL, 5);
        SetSizerAndFit(top);
        Centre();

        // The hook sees a key before the focused control does, so Escape is handled wherever the
        // focus is.
        Bind(wxEVT_CHAR_HOOK, &Dialog::onKey, this);
        Bind(wxEVT_CLOSE_WINDOW, &Dialog::onClose, this);
        Bind(wxEVT_TIMER, &Dialog::onTimer, this);
        // Must come after the buttons are mapped and the sizer is set, because the callback may
        // call setButtonText, which uses both.
        notify(SuperMessage::S_CREATED, 0, "");
        if (description.callbackTimer) {
            // Started after the S_CREATED callback, so time spent there isn't part of the elapsed
            // time reported.
            m_clock.Start();
            m_timer.Start(S_TIMER_MS);
        }
    }

    int pressed() const { return m_pressed; }

    void enableButton(int id, bool enabled) override {
        if (wxButton* button = find(id)) button->Enable(enabled);
    }
    void setButtonText(int id, const std::string& text) override {
        wxButton* button = find(id);
        if (!button) return;
        button->SetLabel(wxString::FromUTF8(text));
        // A longer caption must not be cut: the row grows with it.
        button->SetMinSize(button->GetBestSize());
        // The row is laid out again, then the window is fitted to its new minimum size.
        Layout();
        GetSizer()->SetSizeHints(this);
    }

private:
    wxButton* find(int id) {
        auto it = m_buttons.find(id);
        return it == m_buttons.end() ? nullptr : it->second;
    }

    void addContent(wxSizer* texts) {
        if (m_description.content.empty()) return;
        const auto pieces = SuperMessage::splitLinks(m_description.content);
        bool links = false;
        for (const auto& piece : pieces) links = links || !piece.link.empty();
        // Without usable links the pieces are joined into one text, which drops the link targets
        // but keeps their captions, and wraps as a single control.
        if (!links || !m_description.enableHyperlinks) {
            std::string plain;
            for (const auto& piece : pieces) plain += piece.text;
            auto* text = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(plain));
            text->Wrap(S_CONTENT_WIDTH);
            texts->Add(text, 0, wxEXPAND);
            return;
        }
        // Texts and links are separate controls here, so the sizer breaks the line between them.
        auto* flow = new wxWrapSizer(wxHORIZONTAL);
        for (const auto& piece : pieces) {
            if (piece.link.empty()) {
                flow->Add(new wxStaticText(this, wxID_ANY, wxString::FromUTF8(piece.text)));
                continue;
            }
            auto* link = new wxHyperlinkCtrl(this, wxID_ANY, wxString::FromUTF8(piece.text),
                                             wxString::FromUTF8(piece.link));
            link->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent& event) {
                // Handled here: the toolkit's own opening is not wanted.
                notify(SuperMessage::S_HYPERLINK_CLICKED, 0, event.GetURL().utf8_string());
            });
            flow->Add(link);
        }
        texts->Add(flow, 0, wxEXPAND);
    }

    // Without a callback the answer is 0, which lets a clicked button close the dialog.
    int notify(SuperMessage::Notification notification, uint64_t wParam, const std::string& link) {
        return m_description.callback ? m_description.callback(*this, notification, wParam, link)
                                      : 0;
    }

    void finish(int id) {
        // Stopped first, so no further tick reaches the callback while the dialog is closing.
        m_timer.Stop();
        m_pressed = id;
        EndModal(id);
    }

    void onButton(wxCommandEvent& event) {
        wxButton* button = find(event.GetId());
        if (!button || !button->IsEnabled()) return;
        // A nonzero answer means the callback has dealt with the click, and the dialog stays open.
        if (notify(SuperMessage::S_BUTTON_CLICKED, static_cast<uint64_t>(event.GetId()), "") != 0)
            return;
        finish(event.GetId());
    }

    void onKey(wxKeyEvent& event) {
        if (event.GetKeyCode() == WXK_ESCAPE) {
            // Escape closes without asking the callback. When cancelling isn't allowed the key is
            // swallowed, since passing it on would let the toolkit's own Escape handling act.
            if (m_description.allowCancellation) finish(SuperMessage::S_ID_CANCEL);
            return;
        }
        event.Skip();
    }

    void onClose(wxCloseEvent& event) {
        // A close that can't be vetoed has to be obeyed even when cancelling isn't allowed.
        if (m_description.allowCancellation || !event.CanVeto()) {
            finish(SuperMessage::S_ID_CANCEL);
            return;
        }
        event.Veto();
    }

    void onTimer(wxTimerEvent&) {
        // Sends the milliseconds since the timer was started, not the number of ticks, so late
        // ticks don't distort the time.
        notify(SuperMessage::S_TIMER, static_cast<uint64_t>(m_clock.Time()), "");
    }

    // Held by reference: the description must outlive the dialog, as it does in show, where the
    // dialog is a local.
    const SuperMessage::Description& m_description;
    // The buttons belong to the dialog window, which destroys them; the map only finds them by id.
    std::map<int, wxButton*> m_buttons;
    wxTimer m_timer;
    wxStopWatch m_clock;
    int m_pressed = SuperMessage::S_ID_CANCEL;
};

}  // namespace

int32_t SuperMessageDialog::show(const SuperMessage::Description& description, int& pressed,
                                 wxWindow* parent) {
    // A dialog without buttons might offer no way out, so it is refused and pressed is left
    // untouched.
    if (description.buttons.empty()) return SuperMessage::S_FAILED;
    Dialog dialog(parent, description);
    dialog.ShowModal();
    pressed = dialog.pressed();
    // 0 means the dialog was shown, even if the user cancelled; that shows only in pressed.
    return 0;
}
