/*
 * Turns the presenters' UTF-8 texts into toolkit message boxes over the parent window.
 */
#include "CPMessageBoxes.h"

#include <wx/msgdlg.h>

wxString CPMessageBoxes::display(const std::string& text) {
    wxString shown = wxString::FromUTF8(text);
    // "a\r\nb" becomes "a\nb"; a lone CR stays.
    shown.Replace("\r\n", "\n");
    return shown;
}

bool CPMessageBoxes::confirm(const std::string& text, const std::string& caption) {
    // Closing the box without a choice counts as Cancel, so false.
    return wxMessageBox(display(text), wxString::FromUTF8(caption), wxOK | wxCANCEL, m_parent) ==
           wxOK;
}

void CPMessageBoxes::tell(const std::string& text, const std::string& caption, Icon icon) {
    wxMessageBox(display(text), wxString::FromUTF8(caption),
                 wxOK | (icon == Icon::EXCLAMATION ? wxICON_EXCLAMATION : 0), m_parent);
}
