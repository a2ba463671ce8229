/*
 * Connects the two information pages to their presenters. Each initDialog() first lets the
 * presenter prepare its data, then builds the table or binds the links; web addresses go out
 * through DWShellOpen(). The About texts are filled later, in the data exchange when the page is
 * shown.
 */
#include "CPInfoPages.h"

#include <wx/hyperlink.h>
#include <wx/textctrl.h>

#include "CPControlIds.h"
#include "CPMessageBoxes.h"
#include "DWShell.h"

void CPApplicationsTab::initDialog() {
    m_presenter.initDialog();
    m_table = new CPDataTableView(this, CPControlId::Applications::TABLE, m_presenter.table(),
                                  ConvertDialogToPixels(wxPoint(7, 22)),
                                  ConvertDialogToPixels(wxSize(310, 230)));
    m_table->setup();
    // Any column of a row counts as a click on its link; an empty answer from the presenter opens
    // nothing.
    m_table->onCellClicked = [this](long row, int) {
        const std::string link = m_presenter.linkToOpen(row);
        if (!link.empty()) DWShellOpen(link);
    };
}

void CPAboutTab::initDialog() {
    m_presenter.initDialog();
    // The handler keeps just the pointer, so the address has to live as long as the page.
    const auto link = [this](int id, const char* address) {
        Bind(
            wxEVT_HYPERLINK, [address](wxHyperlinkEvent&) { DWShellOpen(address); }, id);
    };
    link(CPControlId::About::HOME_PAGE, CPAboutTabPresenter::S_HOME_PAGE_URL);
    link(CPControlId::About::COMPANY, CPAboutTabPresenter::S_COMPANY_URL);
    // Asked for at the click rather than at set-up, unlike the two fixed addresses.
    Bind(
        wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) { DWShellOpen(m_presenter.licenseUrl()); },
        CPControlId::About::LICENCE);
}

void CPAboutTab::transferData(bool save) {
    CPPage::transferData(save);
    // The fields keep their text when the presenter has nothing to exchange.
    if (!m_presenter.exchange()) return;
    const auto field = [this](int id, const std::string& text) {
        // ChangeValue() sets the text without sending a text event.
        if (auto* control = dynamic_cast<wxTextCtrl*>(FindWindow(id)))
            control->ChangeValue(CPMessageBoxes::display(text));
    };
    field(CPControlId::About::DESCRIPTION, m_presenter.description());
    field(CPControlId::About::GUID, m_presenter.guid());
    field(CPControlId::About::VERSION, m_presenter.version());
}
