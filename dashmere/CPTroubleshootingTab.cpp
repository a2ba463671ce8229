/*
 * Runs the report in a worker thread and shows its progress on the page. The button starts the
 * worker with a shared CPPageHandle; the worker posts numbered messages through it, which arrive
 * as events on the main thread, update the presenter and end in show(). The page detaches the
 * handle when destroyed, so a worker that runs longer finds no page to post to. showReport() lays
 * out the result and its two links by the length of their texts.
 */
#include "CPTroubleshootingTab.h"

#include <algorithm>
#include <thread>
#include <tuple>
#include <utility>

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "CPControlIds.h"
#include "CPFileStatusDlg.h"
#include "DWLocalizedStrings.h"

wxDEFINE_EVENT(CP_EVT_TROUBLESHOOTING, wxThreadEvent);

namespace {

namespace Id = CPControlId::Support;

constexpr int S_FILE_STATUS_INFO = 58;
using Parameters = std::tuple<int64_t, int64_t>;

}  // namespace

bool CPPageHandle::post(unsigned message, int64_t wParam, int64_t lParam) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The lock is held from this check until the event is queued, so detach() in the page's
    // destructor waits and the page cannot vanish in between. False tells the worker that the page
    // is gone.
    if (!m_page) return false;
    auto* event = new wxThreadEvent(CP_EVT_TROUBLESHOOTING);
    event->SetInt(static_cast<int>(message));
    // GetPayload() has to name this same tuple type; the order is wParam, then lParam.
    event->SetPayload(Parameters(wParam, lParam));
    wxQueueEvent(m_page, event);
    return true;
}

void CPPageHandle::detach() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_page = nullptr;
}

CPTroubleshootingTab::~CPTroubleshootingTab() {
    // Null when initDialog() never ran.
    if (m_handle) m_handle->detach();
}

void CPTroubleshootingTab::initDialog() {
    m_presenter.initDialog();
    m_handle = std::make_shared<CPPageHandle>(this);
    Bind(CP_EVT_TROUBLESHOOTING, &CPTroubleshootingTab::onWorkerMessage, this);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onTroubleshootButtonClick(); },
        Id::GENERATE_REPORT);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onFileStatusClick(); }, Id::FILE_STATUS);
    // Takes a presenter method as handler and calls it on this page's presenter.
    const auto link = [this](int id, auto handler) {
        Bind(
            wxEVT_HYPERLINK, [this, handler](wxHyperlinkEvent&) { (m_presenter.*handler)(); }, id);
    };
    link(Id::VIEW_REPORT, &CPTroubleshootingTabPresenter::onViewReportClick);
    link(Id::EMAIL_REPORT, &CPTroubleshootingTabPresenter::onSendReportClick);
    link(Id::FAQ, &CPTroubleshootingTabPresenter::onFaqClick);
    link(Id::README, &CPTroubleshootingTabPresenter::onReadmeClick);
    link(Id::FEEDBACK, &CPTroubleshootingTabPresenter::onFeedbackClick);
    show();
}

void CPTroubleshootingTab::transferData(bool save) {
    CPPage::transferData(save);
    if (!m_presenter.firstExchange()) return;
    if (auto* info = dynamic_cast<wxTextCtrl*>(FindWindow(Id::FILES_EXPLANATION)))
        info->ChangeValue(CPMessageBoxes::display(DWGetLocalizedString(S_FILE_STATUS_INFO)));
}

void CPTroubleshootingTab::onTroubleshootButtonClick() {
    auto parameter = m_presenter.onTroubleshootButtonClick(m_handle);
    // Shown before the worker starts, so the page already has the presenter's new state when the
    // first message comes.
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
            // An unknown number changes nothing, so the page is not laid out again.
            return;
    }
    show();
}

void CPTroubleshootingTab::onFileStatusClick() {
    // Lives on the stack: runModal() returns after the dialog is closed, and its destructor then
    // lets go of any details windows still open.
    CPFileStatusDlg dialog(this);
    dialog.runModal();
}

void CPTroubleshootingTab::show() {
    if (wxWindow* button = FindWindow(Id::GENERATE_REPORT))
        button->Enable(m_presenter.buttonEnabled());
    showReport(CPMessageBoxes::display(m_presenter.resultText()), m_presenter.resultCentred(),
               m_presenter.viewLink(), m_presenter.emailLink());
}

void CPTroubleshootingTab::showReport(const wxString& result, bool centred, const std::string& view,
                                      const std::string& email) {
    // The resource's places (dialog units), for texts of any length: the result is wrapped to
    // its width and grows as its lines need; the links take their whole text, in the row below
    // it, or beside the button when the result takes that row.
    const wxPoint linksRow = ConvertDialogToPixels(wxPoint(16, 177));
    const wxPoint besideButton = ConvertDialogToPixels(wxPoint(92, 124));
    const int reportBottom = ConvertDialogToPixels(wxPoint(0, 190)).y;
    const int gap = ConvertDialogToPixels(wxPoint(6, 3)).x;
    wxPoint links = linksRow;
    if (auto* text = dynamic_cast<wxStaticText*>(FindWindow(Id::REPORT_RESULT))) {
        long style = text->GetWindowStyleFlag() & ~(wxALIGN_CENTRE_HORIZONTAL | wxALIGN_LEFT);
        text->SetWindowStyleFlag(style | (centred ? wxALIGN_CENTRE_HORIZONTAL : 0));
        const wxSize resource = ConvertDialogToPixels(wxSize(292, 34));
        text->SetLabel(result);
        // Wrap() breaks the label that is set, so it follows SetLabel(); the best size is then
        // measured anew, as the toolkit caches it.
        text->Wrap(resource.x);
        text->InvalidateBestSize();
        const int height = std::max(resource.y, text->GetBestSize().y);
        text->SetSize(resource.x, height);
        const int bottom = text->GetPosition().y + height;
        const int linkHeight =
            FindWindow(Id::VIEW_REPORT) ? FindWindow(Id::VIEW_REPORT)->GetBestSize().y : 0;
        // At 2 pixels a unit the row is at 354, the lower limit at 380 and the gap 12. With links
        // 20 high, a text ending at 340 needs 360, so the links move to 346 and end at 366. A text
        // ending at 370 would put their end at 396, past the limit, so they go beside the button.
        if (bottom + linkHeight > linksRow.y) links = wxPoint(linksRow.x, bottom + gap / 2);
        if (links.y + linkHeight > reportBottom) links = besideButton;
        text->Refresh();
    }
    int left = links.x;
    for (const auto& [id, label] :
         {std::pair<int, std::string>{Id::VIEW_REPORT, view}, {Id::EMAIL_REPORT, email}}) {
        auto* control = dynamic_cast<wxHyperlinkCtrl*>(FindWindow(id));
        if (!control) continue;
        control->SetLabel(wxString::FromUTF8(label));
        control->InvalidateBestSize();
        const wxSize size = control->GetBestSize();
        // The second keeps its resource's column unless the first reaches into it.
        if (id == Id::EMAIL_REPORT && links == linksRow)
            left = std::max(left, ConvertDialogToPixels(wxPoint(100, 0)).x);
        control->SetSize(left, links.y, size.x, size.y);
        left += size.x + gap;
        // A link without text is hidden.
        control->Show(!label.empty());
    }
}
