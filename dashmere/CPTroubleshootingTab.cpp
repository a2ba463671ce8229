#include "CPTroubleshootingTab.h"

#include <thread>
#include <tuple>

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "CPFileStatusDlg.h"
#include "DWLocalizedStrings.h"

wxDEFINE_EVENT(CP_EVT_TROUBLESHOOTING, wxThreadEvent);

namespace {

constexpr int S_FILE_STATUS_INFO = 58;
using Parameters = std::tuple<int64_t, int64_t>;

}  // namespace

bool CPPageHandle::post(unsigned message, int64_t wParam, int64_t lParam) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_page) return false;
    auto* event = new wxThreadEvent(CP_EVT_TROUBLESHOOTING);
    event->SetInt(static_cast<int>(message));
    event->SetPayload(Parameters(wParam, lParam));
    wxQueueEvent(m_page, event);
    return true;
}

void CPPageHandle::detach() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_page = nullptr;
}

CPTroubleshootingTab::~CPTroubleshootingTab() {
    if (m_handle) m_handle->detach();
}

void CPTroubleshootingTab::initDialog() {
    m_presenter.initDialog();
    m_handle = std::make_shared<CPPageHandle>(this);
    Bind(CP_EVT_TROUBLESHOOTING, &CPTroubleshootingTab::onWorkerMessage, this);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onTroubleshootButtonClick(); }, 1053);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onFileStatusClick(); }, 1028);
    const auto link = [this](int id, auto handler) {
        Bind(
            wxEVT_HYPERLINK, [this, handler](wxHyperlinkEvent&) { (m_presenter.*handler)(); }, id);
    };
    link(1015, &CPTroubleshootingTabPresenter::onViewReportClick);
    link(1016, &CPTroubleshootingTabPresenter::onSendReportClick);
    link(1035, &CPTroubleshootingTabPresenter::onFaqClick);
    link(1008, &CPTroubleshootingTabPresenter::onReadmeClick);
    link(1038, &CPTroubleshootingTabPresenter::onFeedbackClick);
    show();
}

void CPTroubleshootingTab::transferData(bool save) {
    CPPage::transferData(save);
    if (!m_presenter.firstExchange()) return;
    if (auto* info = dynamic_cast<wxTextCtrl*>(FindWindow(1017)))
        info->ChangeValue(CPMessageBoxes::display(DWGetLocalizedString(S_FILE_STATUS_INFO)));
}

void CPTroubleshootingTab::onTroubleshootButtonClick() {
    auto parameter = m_presenter.onTroubleshootButtonClick(m_handle);
    show();
    // The worker owns its parameter; it may outlive the page.
    std::thread(ParallelTroubleshoot, parameter.release()).detach();
}

void CPTroubleshootingTab::onWorkerMessage(wxThreadEvent& event) {
    const auto [wParam, lParam] = event.GetPayload<Parameters>();
    switch (static_cast<unsigned>(event.GetInt())) {
        case CP_MSG_TEST_PROGRESS:
            m_presenter.onTestProgress(wParam, lParam);
            break;
        case CP_MSG_TROUBLESHOOT_RESULT:
            m_presenter.onTroubleshootResult(wParam);
            break;
        case CP_MSG_TROUBLESHOOT_DONE:
            m_presenter.onTroubleshootDone();
            break;
        default:
            return;
    }
    show();
}

void CPTroubleshootingTab::onFileStatusClick() {
    CPFileStatusDlg dialog(this);
    dialog.runModal();
}

void CPTroubleshootingTab::show() {
    if (wxWindow* button = FindWindow(1053)) button->Enable(m_presenter.buttonEnabled());
    if (auto* result = dynamic_cast<wxStaticText*>(FindWindow(1056))) {
        long style = result->GetWindowStyleFlag() & ~(wxALIGN_CENTRE_HORIZONTAL | wxALIGN_LEFT);
        result->SetWindowStyleFlag(style |
                                   (m_presenter.resultCentred() ? wxALIGN_CENTRE_HORIZONTAL : 0));
        result->SetLabel(CPMessageBoxes::display(m_presenter.resultText()));
        result->Refresh();
    }
    const auto link = [this](int id, const std::string& text) {
        if (auto* control = dynamic_cast<wxHyperlinkCtrl*>(FindWindow(id))) {
            control->SetLabel(wxString::FromUTF8(text));
            control->Show(!text.empty());
        }
    };
    link(1015, m_presenter.viewLink());
    link(1016, m_presenter.emailLink());
}
