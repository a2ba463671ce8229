// The Support page (141): the maker's links, the read-me, the diagnostic report (its button,
// progress and result text, and the links that open and mail it) and the File Status dialog.
// The report is written by ParallelTroubleshoot on a thread of its own, which reaches the page
// only through the page's handle: its posts become events of the page, queued for the user
// interface thread; once the page is gone they fail and are logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <wx/event.h>

#include "CPMessageBoxes.h"
#include "CPPage.h"
#include "CPTroubleshootingTabPresenter.h"

// A worker's message to the page: the message number as the event's int, wParam and lParam as
// its payload.
wxDECLARE_EVENT(CP_EVT_TROUBLESHOOTING, wxThreadEvent);

// The page's window as the worker holds it: valid until the page goes.
class CPPageHandle : public CPPageWindow {
public:
    explicit CPPageHandle(wxEvtHandler* page) : m_page(page) {}
    bool post(unsigned message, int64_t wParam, int64_t lParam) override;
    void detach();

private:
    std::mutex m_lock;
    wxEvtHandler* m_page;
};

class CPTroubleshootingTab : public CPPage {
public:
    CPTroubleshootingTab() : m_boxes(this), m_presenter(m_boxes) {}
    ~CPTroubleshootingTab() override;
    void initDialog() override;
    void transferData(bool save) override;
    CPTroubleshootingTabPresenter& presenter() { return m_presenter; }
    // The result text and the report's links onto the page, each laid out to its whole text
    // (public for the tests, which show the table's longest).
    void showReport(const wxString& result, bool centred, const std::string& view,
                    const std::string& email);

private:
    void onWorkerMessage(wxThreadEvent& event);
    void onTroubleshootButtonClick();
    void onFileStatusClick();
    // The presenter's texts onto the controls.
    void show();

    CPMessageBoxes m_boxes;
    CPTroubleshootingTabPresenter m_presenter;
    std::shared_ptr<CPPageHandle> m_handle;
};
