/*
 * Carries out the prompts' requests as modal windows over m_parent and turns the toolkit's results
 * into the values UIDesktop's callers expect. Text goes in and comes out as UTF-8. Each call
 * blocks until its window is closed; the file and folder dialogs answer a cancel with an empty
 * string, the others with an id or a status. The task and licence dialogs are handed on to their
 * own views.
 */
#include "UIWxDesktop.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "SuperMessageDialog.h"
#include "UIForegroundBrowser.h"
#include "UIPromptEulaView.h"

void UIWxDesktop::chooseParent() {
    // The id found is dropped: m_parent stays what the constructor was given.
    getForegroundBrowser();
}

std::string UIWxDesktop::saveFileDialog(const std::string& folder, const std::string& suggestedName,
                                        const std::string& defaultExtension) {
    // The name field holds the suggestion; one too long for it is left out.
    const std::string name = suggestedName.size() < 260 ? suggestedName : std::string();
    wxFileDialog dialog(m_parent, wxFileSelectorPromptStr, wxString::FromUTF8(folder),
                        wxString::FromUTF8(name), "All Files (*.*)|*",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return std::string();
    std::string path = dialog.GetPath().utf8_string();
    // The dot is looked for from the last slash on, so one in a folder's name does not count:
    // "/home/u/v1.2/film" with "bin" becomes "/home/u/v1.2/film.bin". A name such as ".film"
    // counts as having an extension and stays as it is.
    const size_t slash = path.rfind('/');
    // A typed name without an extension gets the suggestion's, unless that would replace a
    // file the overwrite question did not name.
    if (!defaultExtension.empty() &&
        path.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos &&
        !wxFileExists(wxString::FromUTF8(path + "." + defaultExtension)))
        path += "." + defaultExtension;
    return path;
}

std::string UIWxDesktop::folderDialog(const std::string& folder, const std::string& title) {
    wxDirDialog dialog(m_parent, wxString::FromUTF8(title), wxString::FromUTF8(folder),
                       wxDD_DEFAULT_STYLE | wxDD_NEW_DIR_BUTTON);
    if (dialog.ShowModal() != wxID_OK) return std::string();
    return dialog.GetPath().utf8_string();
}

int UIWxDesktop::messageBox(const std::string& text, const std::string& caption, bool retryCancel) {
    wxMessageDialog box(m_parent, wxString::FromUTF8(text), wxString::FromUTF8(caption),
                        (retryCancel ? wxOK | wxCANCEL : wxOK) | wxICON_EXCLAMATION);
    // Only the label changes, not the id: a press on Retry still comes back as wxID_OK and is
    // translated below.
    if (retryCancel) box.SetOKCancelLabels("&Retry", "Cancel");
    const int result = box.ShowModal();
    // With one button there is nothing to tell apart, so closing the box by other means gives
    // S_ID_OK too.
    if (!retryCancel) return S_ID_OK;
    return result == wxID_OK ? S_ID_RETRY : S_ID_CANCEL;
}

int32_t UIWxDesktop::taskDialog(const SuperMessage::Description& description, int& pressed) {
    return SuperMessageDialog::show(description, pressed, m_parent);
}

int UIWxDesktop::licenceDialog(UIPromptEulaDlg& dialog) {
    return UIPromptEulaView::show(dialog, m_parent);
}

// Writes user and password only when the dialog is confirmed; after a cancel both keep what the
// caller had in them.
UIDesktop::Credentials UIWxDesktop::credentialsDialog(const std::string& message,
                                                      const std::string& caption, std::string& user,
                                                      std::string& password) {
    wxDialog dialog(m_parent, wxID_ANY, wxString::FromUTF8(caption));
    // The name lets a window be found by its caption among the toolkit's top-level windows.
    dialog.SetName(wxString::FromUTF8(caption));
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* text = new wxStaticText(&dialog, wxID_ANY, wxString::FromUTF8(message));
    text->Wrap(360);
    top->Add(text, 0, wxALL, 10);
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    // Column 1 holds the fields, so they take the spare width and the labels keep theirs.
    grid->AddGrowableCol(1);
    grid->Add(new wxStaticText(&dialog, wxID_ANY, "User name:"), 0, wxALIGN_CENTER_VERTICAL);
    auto* userField = new wxTextCtrl(&dialog, S_ID_USER);
    userField->SetMaxLength(512);
    grid->Add(userField, 1, wxEXPAND);
    grid->Add(new wxStaticText(&dialog, wxID_ANY, "Password:"), 0, wxALIGN_CENTER_VERTICAL);
    auto* passwordField =
        new wxTextCtrl(&dialog, S_ID_PASSWORD, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    passwordField->SetMaxLength(255);
    grid->Add(passwordField, 1, wxEXPAND);
    top->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    // The standard ids need no handlers here: wxDialog itself ends the modal loop for wxID_OK and
    // wxID_CANCEL.
    top->Add(dialog.CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 10);
    dialog.SetSizerAndFit(top);
    dialog.Centre();
    userField->SetFocus();
    if (dialog.ShowModal() != wxID_OK) return Credentials::CANCELED;
    // The fields can still be read after the modal loop, as the dialog and its children live until
    // this function returns.
    user = userField->GetValue().utf8_string();
    password = passwordField->GetValue().utf8_string();
    return Credentials::OK;
}
