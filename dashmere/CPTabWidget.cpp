/*
 * Creates the pages, adds those that load as tabs and sizes the control for the largest. Page
 * indexes are fixed, tab numbers are not, so m_tabOfPage maps one to the other. A tab change is
 * first put to the presenter, and apply() then disables the page left and enables and fills the
 * one shown.
 */
#include "CPTabWidget.h"

#include <algorithm>

#include "CPAdvancedTab.h"
#include "CPInfoPages.h"
#include "CPTroubleshootingTab.h"

namespace {

// The page object of each tab: Applications, Preferences, Support, About.
CPPage* makePage(int index) {
    switch (index) {
        case 0:
            return new CPApplicationsTab();
        case 1:
            return new CPAdvancedTab();
        case 2:
            return new CPTroubleshootingTab();
        case 3:
            return new CPAboutTab();
        default:
            return new CPPage();
    }
}

}  // namespace

CPTabWidget::CPTabWidget(wxWindow* parent, const wxPoint& position)
    : wxNotebook(parent, CPTabWidgetPresenter::S_TAB_ID, position) {
    SetName(wxString::Format("%d", CPTabWidgetPresenter::S_TAB_ID));
    // -1 marks a page without a tab. If page 1 fails to load, pages 0, 2 and 3 get tabs 0, 1 and
    // 2, so a click on tab 1 means page 2.
    m_tabOfPage.fill(-1);
    for (int index = 0; index < CPTabWidgetPresenter::S_PAGES; ++index) {
        const wxString caption = wxString::FromUTF8(CPTabWidgetPresenter::caption(index));
        CPPage* page = makePage(index);
        if (!page->create(this, CPTabWidgetPresenter::S_PAGE_IDS[index], caption)) {
            delete page;
            continue;
        }
        page->initDialog();
        const wxSize size = page->GetSize();
        m_presenter.pageCreated(size.x, size.y);
        m_tabOfPage[index] = static_cast<int>(GetPageCount());
        AddPage(page, caption);
        m_pages[index] = page;
    }
    SetClientSize(
        CalcSizeFromPage(wxSize(m_presenter.largestWidth(), m_presenter.largestHeight())));
    // Bound after the pages are added, so that AddPage() cannot reach the presenter before start()
    // has chosen the first page.
    Bind(wxEVT_NOTEBOOK_PAGE_CHANGING, &CPTabWidget::onPageChanging, this);
    apply(m_presenter.start());
}

void CPTabWidget::onPageChanging(wxBookCtrlEvent& event) {
    const int tab = event.GetSelection();
    const auto found = std::find(m_tabOfPage.begin(), m_tabOfPage.end(), tab);
    if (found == m_tabOfPage.end()) return;
    const CPTabWidgetPresenter::Change change =
        m_presenter.select(static_cast<int>(found - m_tabOfPage.begin()));
    // Without a change for the presenter the notebook is held on its tab too, which keeps both in
    // step.
    if (!change.changed()) {
        event.Veto();
        return;
    }
    apply(change);
}

void CPTabWidget::apply(const CPTabWidgetPresenter::Change& change) {
    // A negative index means no page; a null entry is one that failed to load.
    if (change.hide >= 0 && m_pages[change.hide]) m_pages[change.hide]->Enable(false);
    if (change.show < 0 || !m_pages[change.show]) return;
    m_pages[change.show]->Enable(true);
    m_pages[change.show]->transferData(true);
}
