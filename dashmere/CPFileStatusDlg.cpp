/*
 * Runs the file table dialog in an event loop of its own and keeps track of the details windows
 * opened from it. The presenters decide what a click, a source choice or a delete means; the
 * windows here carry it out and redraw. Details windows have no parent window, only a pointer to
 * the dialog, and the dialog holds plain pointers back in m_details. Each side therefore tells the
 * other when it goes: detailsClosed() from the details window, ownerGone() from the dialog.
 */
#include "CPFileStatusDlg.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "CPControlIds.h"
#include "CPResources.h"
#include "CPxStatic.h"

CPFileStatusDlg::CPFileStatusDlg(wxWindow* parent) {
    if (!CPResources::module().LoadDialog(this, parent, "142"))
        Create(parent, 142, "File Status", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    SetName(GetTitle());
    // Before the table view is made, since setup() reads the columns and rows from the presenter's
    // table.
    m_presenter.initDialog();
    m_table = new CPDataTableView(this, CPControlId::FileStatus::TABLE, m_presenter.table(),
                                  ConvertDialogToPixels(wxPoint(7, 26)),
                                  ConvertDialogToPixels(wxSize(307, 192)));
    m_table->setup();
    m_table->onCellClicked = [this](long row, int column) { onCellClicked(row, column); };
    m_sources = dynamic_cast<wxChoice*>(FindWindow(CPControlId::FileStatus::SOURCES));
    // Null when the dialog came from the plain Create() above, which has no controls of the
    // resource.
    if (m_sources) {
        const auto& names = m_presenter.sources();
        // Inserted at their own indexes, so the selection number can go to the presenter as the
        // source's index.
        for (size_t i = 0; i < names.size(); ++i)
            m_sources->Insert(wxString::FromUTF8(names[i]), static_cast<unsigned>(i));
        m_sources->SetSelection(0);
        m_sources->Bind(wxEVT_CHOICE, [this](wxCommandEvent& event) {
            if (m_presenter.onSourceSelected(event.GetSelection())) m_table->refresh();
        });
    }
    // Enter does not close the dialog; Escape and the close box do.
    Bind(
        wxEVT_BUTTON, [](wxCommandEvent&) {}, wxID_OK);
    // The toolkit's default for this button knows nothing of m_loop, so the loop has to be ended
    // here.
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { endRun(); }, wxID_CANCEL);
    // While the loop runs, closing only hides the dialog and ends the loop; the object belongs to
    // the caller of runModal() and is not destroyed here.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        if (m_loop)
            endRun();
        else
            event.Skip();
    });
}

void CPFileStatusDlg::runModal() {
    // Every window open now waits, as for a modal dialog; the details windows opened while it
    // runs are not held back (a modal window of the toolkit would take their input too).
    wxWindowDisabler others(this);
    Show();
    Raise();
    wxGUIEventLoop loop;
    m_loop = &loop;
    loop.Run();
    m_loop = nullptr;
}

// Only asks the loop to stop: runModal() returns once the current handler is done.
void CPFileStatusDlg::endRun() {
    Hide();
    if (m_loop) m_loop->Exit();
}

CPFileStatusDlg::~CPFileStatusDlg() {
    // The details windows stay open after the dialog; without this their destructors would call
    // into a dead object.
    for (auto& [key, window] : m_details) window->ownerGone();
}

CPFileInfoDlg* CPFileStatusDlg::details(const std::string& key) const {
    const auto found = m_details.find(key);
    return found == m_details.end() ? nullptr : found->second;
}

void CPFileStatusDlg::onCellClicked(long row, int column) {
    // The presenter chooses between a new window and the one already open for the key, and
    // m_details has to agree with it: an entry is added on OPEN and goes in detailsClosed().
    const CPFileStatusDlgPresenter::Details details = m_presenter.onFilesTableClicked(row, column);
    CPFileInfoDlg* window = nullptr;
    switch (details.kind) {
        case CPFileStatusDlgPresenter::Details::Kind::NONE:
            return;
        case CPFileStatusDlgPresenter::Details::Kind::RAISE:
            window = this->details(details.key);
            if (window) window->Raise();
            break;
        case CPFileStatusDlgPresenter::Details::Kind::OPEN:
            // Not deleted here: the window destroys itself when closed, and the map entry does not
            // own it.
            window = new CPFileInfoDlg(this, details.key, details.record);
            window->SetTitle(window->GetTitle() + wxString::FromUTF8(details.name));
            window->SetName(window->GetTitle());
            window->Move(GetScreenPosition() + wxPoint(details.offsetX, details.offsetY));
            window->Show();
            m_details[details.key] = window;
            break;
    }
    // A raised window is filled again too, so it shows the record as it is now.
    if (window) window->fillFields();
    Refresh();
}

// Called from the details window's destructor. The key is that window's own member, still alive
// while the destructor's body runs.
void CPFileStatusDlg::detailsClosed(const std::string& key) {
    m_details.erase(key);
    m_presenter.detailsClosed(key);
    Raise();
    Refresh();
}

// Takes out the row only; the map entry stays until the details window is destroyed.
void CPFileStatusDlg::fileDeleted(const std::string& key) {
    m_presenter.table().removeFile(key);
    m_table->refresh();
}

// m_boxes is declared before m_presenter, which is constructed with it, so the order of these
// members matters.
CPFileInfoDlg::CPFileInfoDlg(CPFileStatusDlg* owner, const std::string& key,
                             boost::shared_ptr<DWFileAttributes> record)
    : m_owner(owner), m_key(key), m_boxes(this), m_presenter(std::move(record), m_boxes) {
    if (!CPResources::module().LoadDialog(this, nullptr, "143"))
        Create(nullptr, 143, "File Details: ");
    // The URL and path fields are drawn statics in place of the resource's placeholders.
    for (const int id : {CPControlId::FileInfo::URL, CPControlId::FileInfo::PATH}) {
        // The rectangle is read before the placeholder is destroyed. The new field takes over its
        // id, by which fillFields() finds it.
        wxWindow* placeholder = FindWindow(id);
        const wxRect place = placeholder ? placeholder->GetRect()
                                         : wxRect(ConvertDialogToPixels(wxPoint(60, 7)),
                                                  ConvertDialogToPixels(wxSize(230, 16)));
        if (placeholder) placeholder->Destroy();
        auto* field = new CPxStatic(this, id, "");
        field->SetName(wxString::Format("%d", id));
        field->SetSize(place);
    }
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { m_presenter.openFile(); },
        CPControlId::FileInfo::OPEN);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { m_presenter.showInExplorer(); },
        CPControlId::FileInfo::SHOW_IN_FOLDER);
    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            // When nothing was deleted the window and the row stay. Otherwise the owner, if still
            // there, drops the row before this window closes.
            if (!m_presenter.deleteFile()) return;
            if (m_owner) m_owner->fileDeleted(m_key);
            Close();
        },
        CPControlId::FileInfo::DELETE);
    // Modeless: Escape and the close box destroy the window.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Destroy(); });
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { Destroy(); }, wxID_CANCEL);
}

CPFileInfoDlg::~CPFileInfoDlg() {
    if (m_owner) m_owner->detailsClosed(m_key);
}

void CPFileInfoDlg::fillFields() {
    const CPFileInfoDlgPresenter::Fields fields = m_presenter.fields();
    const auto set = [this](int id, const std::string& text) {
        if (wxWindow* control = FindWindow(id)) control->SetLabel(wxString::FromUTF8(text));
    };
    set(CPControlId::FileInfo::URL, fields.url);
    set(CPControlId::FileInfo::PATH, fields.path);
    set(CPControlId::FileInfo::STATUS, fields.status);
    set(CPControlId::FileInfo::SIZE, fields.size);
    set(CPControlId::FileInfo::LAST_MODIFIED, fields.lastModified);
    if (wxWindow* open = FindWindow(CPControlId::FileInfo::OPEN)) open->Enable(fields.openEnabled);
    if (wxWindow* show = FindWindow(CPControlId::FileInfo::SHOW_IN_FOLDER))
        show->Enable(fields.showEnabled);
}
