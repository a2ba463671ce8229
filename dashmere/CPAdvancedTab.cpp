#include "CPAdvancedTab.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>

#include <thread>
#include <tuple>

#include "CPCustomButton.h"

namespace {

// The uploads section's controls, hidden together.
const int S_UPLOAD_CONTROLS[] = {1061, 1062, 1041, 1042, 1043, 1044, 1045, 1046, 1047, 1028};
// The service and cache sections, moved up in place of the uploads section.
const int S_LOWER_CONTROLS[] = {1021, 1024, 1049, 1048, 1034, 1051, 1022, 1050, 1023, 1052};

// The worker's end: wParam whether it started the agent, lParam whether the agent runs now.
constexpr unsigned S_SERVICE_TOGGLED = 0x510;

}  // namespace

CPAdvancedTab::~CPAdvancedTab() {
    if (m_handle) m_handle->detach();
}

void CPAdvancedTab::initDialog() {
    m_presenter.initDialog();
    m_handle = std::make_shared<CPPageHandle>(this);
    Bind(CP_EVT_TROUBLESHOOTING, &CPAdvancedTab::onWorkerMessage, this);
    // The information button sits at the right of the uploads section.
    m_info = new CPCustomButton(this, 1028, "");
    m_info->SetName("1028");
    m_info->setIcon(wxArtProvider::GetBitmap(wxART_INFORMATION, wxART_BUTTON));
    m_info->SetPosition(ConvertDialogToPixels(wxPoint(292, 16)));
    m_info->SetSize(m_info->GetBestSize());
    // A handler of the presenter, then its state onto the controls.
    const auto button = [this](int id, void (CPAdvancedTabPresenter::*handler)()) {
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
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onToggleService(); }, 1048);
    button(1052, &CPAdvancedTabPresenter::onClearCacheClicked);
    button(1045, &CPAdvancedTabPresenter::onUploadResumed);
    button(1028, &CPAdvancedTabPresenter::onUploadsInfoClicked);
    radio(1041, &CPAdvancedTabPresenter::onUploadEnabled);
    radio(1042, &CPAdvancedTabPresenter::onUploadDisabled);
    Bind(
        wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) { m_presenter.onCacheLocationClicked(); }, 1050);
    Bind(
        wxEVT_CHOICE,
        [this](wxCommandEvent& event) { m_presenter.selectHours(event.GetSelection()); }, 1043);
    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            if (auto* hours = dynamic_cast<wxChoice*>(FindWindow(1043)))
                m_presenter.selectHours(hours->GetSelection());
            m_presenter.onUploadPaused();
            show();
        },
        1044);
}

void CPAdvancedTab::transferData(bool save) {
    CPPage::transferData(save);
    m_presenter.exchange();
    show();
}

void CPAdvancedTab::onToggleService() {
    bool start = false;
    if (!m_presenter.beginToggleService(start)) return;
    show();
    // The worker holds the handle and its own copy of the pause; either may outlive the page.
    std::thread([handle = m_handle, sleep = m_presenter.sleeper(), start] {
        const bool running = CPAdvancedTabPresenter::runToggleService(start, sleep);
        handle->post(S_SERVICE_TOGGLED, start, running);
    }).detach();
}

void CPAdvancedTab::onWorkerMessage(wxThreadEvent& event) {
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
    wxWindow* group = FindWindow(1061);
    if (!group) return;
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
    if (!m_presenter.uploadsSectionShown() && !m_hidden) {
        m_hidden = true;
        hideUploadsSection();
        moveSectionsUp();
    }
    auto* hours = dynamic_cast<wxChoice*>(FindWindow(1043));
    const auto& items = m_presenter.hourItems();
    if (hours && hours->GetCount() != items.size()) {
        hours->Clear();
        for (size_t i = 0; i < items.size(); ++i)
            hours->Insert(wxString::FromUTF8(items[i]), static_cast<unsigned>(i));
    }
    if (hours && m_presenter.selectedHours() < static_cast<int>(hours->GetCount()))
        hours->SetSelection(m_presenter.selectedHours());
    if (const CPAdvancedTabPresenter::UploadLook* look = m_presenter.look()) {
        auto* enable = dynamic_cast<wxRadioButton*>(FindWindow(1041));
        auto* disable = dynamic_cast<wxRadioButton*>(FindWindow(1042));
        if (enable) enable->SetValue(look->enableChecked);
        if (disable) disable->SetValue(look->disableChecked);
        if (hours) hours->Enable(look->hoursEnabled);
        if (wxWindow* pause = FindWindow(1044)) pause->Show(look->pauseShown);
        if (wxWindow* resume = FindWindow(1045)) resume->Show(look->resumeShown);
        label(1046, look->label);
        if (hours) hours->Show(look->hoursShown);
        if (wxWindow* until = FindWindow(1047)) until->Show(look->untilShown);
    }
    label(1047, m_presenter.pausedUntil());
    label(1049, m_presenter.statusText());
    label(1048, m_presenter.toggleText());
    if (wxWindow* toggle = FindWindow(1048)) toggle->Enable(m_presenter.toggleEnabled());
    label(1051, m_presenter.cacheSize());
    if (auto* link = dynamic_cast<wxHyperlinkCtrl*>(FindWindow(1050))) {
        link->SetLabel(wxString::FromUTF8(m_presenter.cacheDisplay()));
        link->SetURL(wxString::FromUTF8("file://" + m_presenter.cacheDisplay()));
    }
}
