// The main dialog's tab control (id 1014): the four pages, sized to the largest of them, and
// the switch between them as CPTabWidgetPresenter decides.
#pragma once

#include <array>

#include <wx/notebook.h>

#include "CPPage.h"
#include "CPTabWidgetPresenter.h"

class CPTabWidget : public wxNotebook {
public:
    CPTabWidget(wxWindow* parent, const wxPoint& position);
    // Null for a page that could not be created.
    CPPage* page(int index) const { return m_pages[index]; }
    const CPTabWidgetPresenter& presenter() const { return m_presenter; }

private:
    void onPageChanging(wxBookCtrlEvent& event);
    void apply(const CPTabWidgetPresenter::Change& change);

    CPTabWidgetPresenter m_presenter;
    std::array<CPPage*, CPTabWidgetPresenter::S_PAGES> m_pages{};
    std::array<int, CPTabWidgetPresenter::S_PAGES> m_tabOfPage{};
};
