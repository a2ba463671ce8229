/*
 * Connects the page's controls to m_presenter: most handlers call one of its methods and then
 * show(), which copies its whole state back onto the controls. Controls are found by id through
 * FindWindow, and a missing one is skipped. Switching the service takes three steps:
 * beginToggleService on the window's thread, runToggleService on a detached thread, and
 * endToggleService once the result arrives in onWorkerMessage. initDialog must come before a
 * switch, because it creates the handle through which the worker posts.
 */
#include "CPAdvancedTab.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>

#include <thread>
#include <tuple>

#include "CPControlIds.h"
#include "CPCustomButton.h"

namespace {

namespace Id = CPControlId::Advanced;

// The uploads section's controls, hidden together.
const int S_UPLOAD_CONTROLS[] = {Id::UPLOADS_GROUP,   Id::ALLOW_UPLOADS_LABEL, Id::ENABLE_UPLOADS,
                                 Id::DISABLE_UPLOADS, Id::PAUSE_HOURS,         Id::PAUSE,
                                 Id::RESUME,          Id::PAUSE_LABEL,         Id::PAUSED_UNTIL,
                                 Id::UPLOADS_INFO};
// The service and cache sections, moved up in place of the uploads section.
const int S_LOWER_CONTROLS[] = {
    Id::SERVICE_GROUP,        Id::SERVICE_STATUS_LABEL, Id::SERVICE_STATUS,   Id::SERVICE_TOGGLE,
    Id::CACHE_GROUP,          Id::CACHE_SIZE,           Id::CACHE_SIZE_LABEL, Id::CACHE_LOCATION,
    Id::CACHE_LOCATION_LABEL, Id::CLEAR_CACHE};

// The worker's end: wParam whether it started the agent, lParam whether the agent runs now.
constexpr unsigned S_SERVICE_TOGGLED = 0x510;

}  // namespace

CPAdvancedTab::~CPAdvancedTab() {
    // A detached worker may still hold the handle after the page is gone, so the link back to the
    // page is cut here. The handle is null if initDialog was never called.
    if (m_handle) m_handle->detach();
}

void CPAdvancedTab::initDialog() {
    m_presenter.initDialog();
    m_handle = std::make_shared<CPPageHandle>(this);
    Bind(CP_EVT_TROUBLESHOOTING, &CPAdvancedTab::onWorkerMessage, this);
    // The information button sits at the right of the uploads section.
    m_info = new CPCustomButton(this, Id::UPLOADS_INFO, "");
    // The constructor named the button after its label, which is empty here, so the name is
    // replaced by the id in decimal.
    m_info->SetName(wxString::Format("%d", Id::UPLOADS_INFO));
    m_info->setIcon(wxArtProvider::GetBitmap(wxART_INFORMATION, wxART_BUTTON));
    // Dialog units scale with the dialog's font, which keeps the button in line with the other
    // controls at different font sizes.
    m_info->SetPosition(ConvertDialogToPixels(wxPoint(292, 16)));
    m_info->SetSize(m_info->GetBestSize());
    // A handler of the presenter, then its state onto the controls.
    const auto button = [this](int id, void (CPAdvancedTabPresenter::*handler)()) {
        // Button events are command events and climb from the child to its parents, so binding on
        // the page with an id is enough and the control need not be looked up.
        Bind(
            wxEVT_BUTTON,
            [this, handler](wxCommandEvent&) {
                (m_presenter.*handler)();
                show();
            },
            id);
    };
    const auto radio = [this](int id, void (CPAdvancedTabPresenter::*handler)(bool)) {
        Bind(
            wxEVT_RADIOBUTTON,
            [this, handler](wxCommandEvent& event) {
                (m_presenter.*handler)(event.IsChecked());
                show();
            },
            id);
    };
    // Does not use the button helper, because that would run the handler and show() in one go on
    // the window's thread, while this action needs a worker.
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onToggleService(); }, Id::SERVICE_TOGGLE);
    button(Id::CLEAR_CACHE, &CPAdvancedTabPresenter::onClearCacheClicked);
    button(Id::RESUME, &CPAdvancedTabPresenter::onUploadResumed);
    button(Id::UPLOADS_INFO, &CPAdvancedTabPresenter::onUploadsInfoClicked);
    radio(Id::ENABLE_UPLOADS, &CPAdvancedTabPresenter::onUploadEnabled);
    radio(Id::DISABLE_UPLOADS, &CPAdvancedTabPresenter::onUploadDisabled);
    // The event is not skipped, so wxWidgets counts it as handled and does not open the link's URL
    // itself; the presenter decides what happens.
    Bind(
        wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) { m_presenter.onCacheLocationClicked(); },
        Id::CACHE_LOCATION);
    Bind(
        wxEVT_CHOICE,
        [this](wxCommandEvent& event) { m_presenter.selectHours(event.GetSelection()); },
        Id::PAUSE_HOURS);
    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            // Read again because setting a selection from code sends no choice event. The
            // presenter thus pauses for the entry the control displays at this moment.
            if (auto* hours = dynamic_cast<wxChoice*>(FindWindow(Id::PAUSE_HOURS)))
                m_presenter.selectHours(hours->GetSelection());
            m_presenter.onUploadPaused();
            show();
        },
        Id::PAUSE);
}

void CPAdvancedTab::transferData(bool save) {
    // Only the base class looks at save; the presenter's exchange and the redraw run in both
    // directions.
    CPPage::transferData(save);
    m_presenter.exchange();
    show();
}

void CPAdvancedTab::onToggleService() {
    bool start = false;
    // A refusal ends here, before any thread exists. Otherwise start now tells which way to
    // switch.
    if (!m_presenter.beginToggleService(start)) return;
    // Comes before the thread starts, so whatever state beginToggleService set is visible while
    // the worker runs.
    show();
    // The worker holds the handle and its own copy of the pause; either may outlive the page.
    std::thread([handle = m_handle, sleep = m_presenter.sleeper(), agent = &m_presenter.agent(),
                 start] {
        const bool running = CPAdvancedTabPresenter::runToggleService(start, sleep, *agent);
        // The two flags travel as a pair of integers: a start after which the agent does not run
        // arrives in onWorkerMessage as (1, 0).
        handle->post(S_SERVICE_TOGGLED, start, running);
    }).detach();
}

void CPAdvancedTab::onWorkerMessage(wxThreadEvent& event) {
    // Messages with another number on the same event type are ignored, and the payload is only
    // unpacked after this test.
    if (static_cast<unsigned>(event.GetInt()) != S_SERVICE_TOGGLED) return;
    const auto [start, running] = event.GetPayload<std::tuple<int64_t, int64_t>>();
    m_presenter.endToggleService(start != 0, running != 0);
    show();
}

void CPAdvancedTab::hideUploadsSection() {
    for (int id : S_UPLOAD_CONTROLS)
        if (wxWindow* control = FindWindow(id)) control->Hide();
}

void CPAdvancedTab::moveSectionsUp() {
    wxWindow* group = FindWindow(Id::UPLOADS_GROUP);
    if (!group) return;
    // The move is relative: with a group 120 pixels high, a control at y 200 goes to 80. A second
    // call would shift everything again, so show() guards it with m_hidden.
    const int height = group->GetSize().y;
    for (int id : S_LOWER_CONTROLS)
        if (wxWindow* control = FindWindow(id))
            control->Move(control->GetPosition() - wxPoint(0, height));
    Refresh();
}

void CPAdvancedTab::show() {
    const auto label = [this](int id, const std::string& text) {
        if (wxWindow* control = FindWindow(id)) control->SetLabel(wxString::FromUTF8(text));
    };
    // m_hidden is set once and not cleared, so the sections move a single time although show()
    // runs after nearly every event.
    if (!m_presenter.uploadsSectionShown() && !m_hidden) {
        m_hidden = true;
        hideUploadsSection();
        moveSectionsUp();
    }
    auto* hours = dynamic_cast<wxChoice*>(FindWindow(Id::PAUSE_HOURS));
    const auto& items = m_presenter.hourItems();
    // Refilled only when the counts differ, since Clear() also drops the selection and closes no
    // gap on an unchanged list.
    if (hours && hours->GetCount() != items.size()) {
        hours->Clear();
        for (size_t i = 0; i < items.size(); ++i)
            hours->Insert(wxString::FromUTF8(items[i]), static_cast<unsigned>(i));
    }
    // Runs after a refill to restore the selection. The cast keeps the comparison signed; without
    // it, an index of -1 would turn into a huge unsigned number.
    if (hours && m_presenter.selectedHours() < static_cast<int>(hours->GetCount()))
        hours->SetSelection(m_presenter.selectedHours());
    // A null look leaves the upload controls as they are; the labels further down are set
    // regardless.
    if (const CPAdvancedTabPresenter::UploadLook* look = m_presenter.look()) {
        auto* enable = dynamic_cast<wxRadioButton*>(FindWindow(Id::ENABLE_UPLOADS));
        auto* disable = dynamic_cast<wxRadioButton*>(FindWindow(Id::DISABLE_UPLOADS));
        // SetValue sends no radio button event, so this does not call back into the presenter.
        if (enable) enable->SetValue(look->enableChecked);
        if (disable) disable->SetValue(look->disableChecked);
        if (hours) hours->Enable(look->hoursEnabled);
        if (wxWindow* pause = FindWindow(Id::PAUSE)) pause->Show(look->pauseShown);
        if (wxWindow* resume = FindWindow(Id::RESUME)) resume->Show(look->resumeShown);
        label(Id::PAUSE_LABEL, look->label);
        if (hours) hours->Show(look->hoursShown);
        if (wxWindow* until = FindWindow(Id::PAUSED_UNTIL)) until->Show(look->untilShown);
    }
    label(Id::PAUSED_UNTIL, m_presenter.pausedUntil());
    label(Id::SERVICE_STATUS, m_presenter.statusText());
    label(Id::SERVICE_TOGGLE, m_presenter.toggleText());
    if (wxWindow* toggle = FindWindow(Id::SERVICE_TOGGLE))
        toggle->Enable(m_presenter.toggleEnabled());
    label(Id::CACHE_SIZE, m_presenter.cacheSize());
    if (auto* link = dynamic_cast<wxHyperlinkCtrl*>(FindWindow(Id::CACHE_LOCATION))) {
        link->SetLabel(wxString::FromUTF8(m_presenter.cacheDisplay()));
        link->SetURL(wxString::FromUTF8("file://" + m_presenter.cacheDisplay()));
    }
}
