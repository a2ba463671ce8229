/*
 * Loads a page into an already constructed panel and keeps the closing keys and buttons from
 * reaching the dialog around it.
 */
#include "CPPage.h"

#include "CPResources.h"

bool CPPage::create(wxWindow* parent, int id, const wxString& caption) {
    if (!CPResources::module().LoadPanel(this, parent, wxString::Format("%d", id))) return false;
    SetName(caption);
    // A handler that does not skip its event ends it, so OK and Cancel stop at the page. Other
    // keys are skipped and go on to the controls.
    Bind(wxEVT_CHAR_HOOK, &CPPage::onCharHook, this);
    // The dialog's default buttons would close it.
    Bind(
        wxEVT_BUTTON, [](wxCommandEvent&) {}, wxID_OK);
    Bind(
        wxEVT_BUTTON, [](wxCommandEvent&) {}, wxID_CANCEL);
    return true;
}

void CPPage::transferData(bool save) {
    (void)save;
    ++m_exchanges;
}

void CPPage::onCharHook(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    if (key == WXK_ESCAPE || key == WXK_RETURN || key == WXK_NUMPAD_ENTER) return;
    event.Skip();
}
