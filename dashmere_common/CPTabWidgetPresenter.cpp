/*
 * Keeps the current page and the largest page size, and turns tab clicks into hide-and-show orders
 * for the view.
 */
#include "CPTabWidgetPresenter.h"

#include <algorithm>

#include "DWLocalizedStrings.h"

const char* const CPTabWidgetPresenter::S_TITLE = "Zorvan Skyloom Interface Console";

std::string CPTabWidgetPresenter::caption(int page) {
    static const int entries[S_PAGES] = {DWText::S_TAB_APPLICATIONS, DWText::S_TAB_PREFERENCES,
                                         DWText::S_TAB_SUPPORT, DWText::S_TAB_ABOUT};
    return page >= 0 && page < S_PAGES ? DWGetLocalizedString(entries[page]) : "";
}

void CPTabWidgetPresenter::pageCreated(int width, int height) {
    m_largestWidth = std::max(m_largestWidth, width);
    m_largestHeight = std::max(m_largestHeight, height);
}

CPTabWidgetPresenter::Change CPTabWidgetPresenter::start() {
    m_current = 0;
    // Built directly, because select(0) would answer no change while page 0 is already current.
    return Change{-1, 0};
}

CPTabWidgetPresenter::Change CPTabWidgetPresenter::select(int page) {
    if (page < 0 || page >= S_PAGES || page == m_current) return Change{};
    const Change change{m_current, page};
    // Updated before the view has acted, so the returned change has to be carried out.
    m_current = page;
    return change;
}
