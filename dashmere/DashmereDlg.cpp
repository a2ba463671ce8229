/*
 * Builds the main dialog from the resource module, or a bare one in code when that load fails, and
 * fits it around the tab control.
 */
#include "DashmereDlg.h"

#include <wx/sizer.h>

#include "CPResources.h"

DashmereDlg::DashmereDlg() {
    if (!CPResources::module().LoadDialog(this, nullptr, "102"))
        Create(nullptr, CPTabWidgetPresenter::S_DIALOG_ID,
               wxString::FromUTF8(CPTabWidgetPresenter::S_TITLE));
    SetName(GetTitle());
    m_tabs = new CPTabWidget(this, ConvertDialogToPixels(wxPoint(7, 6)));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_tabs, 1, wxEXPAND | wxALL, ConvertDialogToPixels(wxSize(7, 0)).x);
    SetSizerAndFit(sizer);
    Centre();
}
