/*
 * Shows the licence with an Accept and a Decline choice and runs it as a modal dialog. The texts,
 * the document's path and the rule for the OK button come from the model; the dialog passes each
 * change of the radios to it and reads back whether OK may be used. A confirmed choice is stored
 * in the model before the dialog ends, so the caller reads the return value first and the choice
 * from the model after it.
 */
#include "UIPromptEulaView.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/html/htmlwin.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "DWLog.h"
#include "UIDesktop.h"
#include "UIPromptEula.h"

namespace {

using Model = UIPromptEulaDlg;

// The document's own links are not followed: the window shows the licence and nothing else.
class LicenceText : public wxHtmlWindow {
public:
    LicenceText(wxWindow* parent, const wxSize& size)
        : wxHtmlWindow(parent, Model::S_ID_LICENCE_TEXT, wxDefaultPosition, size,
                       wxHW_SCROLLBAR_AUTO | wxBORDER_SUNKEN) {}
    void OnLinkClicked(const wxHtmlLinkInfo&) override {}
};

class Dialog : public wxDialog {
public:
    Dialog(wxWindow* parent, Model& model)
        : wxDialog(parent, wxID_ANY, wxString::FromUTF8(model.caption())), m_model(model) {
        SetName(wxString::FromUTF8(model.caption()));
        // Dialog units follow the font: a quarter of the average character width across, an eighth
        // of its height down. With characters of 8 by 16 pixels this gives 704 by 234.
        const wxSize size = ConvertDialogToPixels(wxSize(352, 117));
        auto* top = new wxBoxSizer(wxVERTICAL);
        auto* heading =
            new wxStaticText(this, Model::S_ID_HEADING, wxString::FromUTF8(model.heading()));
        heading->SetFont(wxFont(wxFontInfo(10).Bold().FaceName("Arial")));
        top->Add(heading, 0, wxALL, 7);
        auto* message =
            new wxStaticText(this, Model::S_ID_MESSAGE, wxString::FromUTF8(model.message()));
        // Wrapped to the licence window's width, as a long message on one line would widen the
        // whole dialog when the sizer fits it.
        message->Wrap(size.GetWidth());
        top->Add(message, 0, wxLEFT | wxRIGHT | wxBOTTOM, 7);
        auto* licence = new LicenceText(this, size);
        {
            // A missing document leaves the window empty; the toolkit's own box is not shown.
            wxLogNull quiet;
            if (!licence->LoadFile(wxFileName(wxString::FromUTF8(model.documentPath()))))
                DW_LOG_WARN(DWLogCh::DW, "Unable to load the licence " + model.documentPath());
        }
        top->Add(licence, 1, wxEXPAND | wxLEFT | wxRIGHT, 7);
        auto* radios = new wxBoxSizer(wxHORIZONTAL);
        // Neither is chosen at the start, which a group of radios shows only with a third one
        // chosen: hidden, never placed.
        auto* none =
            new wxRadioButton(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
        m_accept =
            new wxRadioButton(this, Model::S_ID_ACCEPT, wxString::FromUTF8(model.acceptText()));
        m_decline =
            new wxRadioButton(this, Model::S_ID_DECLINE, wxString::FromUTF8(model.declineText()));
        none->SetValue(true);
        none->Hide();
        radios->Add(m_accept, 1, wxALL, 7);
        radios->Add(m_decline, 1, wxALL, 7);
        top->Add(radios, 0, wxEXPAND);
        m_ok = new wxButton(this, Model::S_ID_OK, wxString::FromUTF8(model.okText()));
        m_ok->SetDefault();
        top->Add(m_ok, 0, wxALIGN_RIGHT | wxALL, 7);
        SetSizerAndFit(top);
        Centre();
        // The keyboard starts at the choice.
        m_accept->SetFocus();
        // Setting a radio from code sends no event, so OK gets its first state from this call.
        update();
        Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { update(); });
        Bind(wxEVT_BUTTON, &Dialog::onOk, this, Model::S_ID_OK);
        // The hook sees a key before the focused control does. Skip() passes the others on;
        // without it Tab and Space would not reach the radios and buttons.
        Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
            if (event.GetKeyCode() == WXK_ESCAPE)
                EndModal(UIDesktop::S_ID_CANCEL);
            else
                event.Skip();
        });
        // Closing the window counts as Escape does: onOkClicked() is not called.
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndModal(UIDesktop::S_ID_CANCEL); });
    }

private:
    void update() {
        m_model.updateOkButton(m_accept->GetValue(), m_decline->GetValue());
        m_ok->Enable(m_model.okEnabled());
    }
    // Accept's value alone is enough: the radios exclude each other, so false with a choice made
    // means Decline.
    void onOk(wxCommandEvent&) {
        if (!m_model.okEnabled()) return;
        m_model.onOkClicked(m_accept->GetValue());
        EndModal(UIDesktop::S_ID_OK);
    }

    // Held by reference: the model must outlive the dialog, and show() keeps to that by ending the
    // dialog before it returns.
    Model& m_model;
    wxRadioButton* m_accept;
    wxRadioButton* m_decline;
    wxButton* m_ok;
};

}  // namespace

int UIPromptEulaView::show(UIPromptEulaDlg& model, wxWindow* parent) {
    Dialog dialog(parent, model);
    return dialog.ShowModal();
}
