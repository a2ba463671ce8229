// The main dialog's four pages and the rules of switching between them. The view reports each
// page it could create with its size, and does what select() answers; the pages' data exchange
// runs on the page shown, on start and on every change of tab.
#pragma once

#include <array>
#include <string>

#include "CPControlIds.h"

class CPTabWidgetPresenter {
public:
    static constexpr int S_PAGES = 4;
    // Window ids of the dialog, the tab control and the pages, in page order: Applications,
    // Preferences, Support, About.
    static constexpr int S_DIALOG_ID = CPControlId::MAIN_DIALOG;
    static constexpr int S_TAB_ID = CPControlId::TAB_WIDGET;
    static constexpr std::array<int, S_PAGES> S_PAGE_IDS = {
        CPControlId::Applications::PAGE, CPControlId::Advanced::PAGE, CPControlId::Support::PAGE,
        CPControlId::About::PAGE};

    // The tab's caption (entries 69, 70, 71, 68 of the text table).
    static std::string caption(int page);
    // The main dialog's title when the resources give none.
    static const char* const S_TITLE;  // "Zorvan Skyloom Interface Console"

    // A page that was created, in pixels; the tab control is sized to the largest.
    void pageCreated(int width, int height);
    int largestWidth() const { return m_largestWidth; }
    int largestHeight() const { return m_largestHeight; }

    // What the view does when a tab is chosen: hide and disable hide (-1: nothing), then enable
    // and show show, and run its data exchange with saving true.
    struct Change {
        int hide = -1;
        int show = -1;
        bool changed() const { return show >= 0; }
    };
    // The first page, shown on start.
    Change start();
    // A click on a tab: a change only when it is not the current page.
    Change select(int page);
    int current() const { return m_current; }

private:
    int m_current = 0;
    int m_largestWidth = 0;
    int m_largestHeight = 0;
};
