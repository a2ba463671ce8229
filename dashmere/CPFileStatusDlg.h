// The File Status dialog (142): the files table (1017) filtered by the source list (1038), and
// the File Details windows (143) its "details" cells open, one per file, cascaded. A details
// window can open, show or delete its file; a delete takes the row out of the table.
#pragma once

#include <map>
#include <string>

#include <wx/dialog.h>
#include <wx/evtloop.h>

#include "CPDataTableView.h"
#include "CPFileStatusPresenter.h"
#include "CPMessageBoxes.h"

class CPFileInfoDlg;
class wxChoice;

class CPFileStatusDlg : public wxDialog {
public:
    explicit CPFileStatusDlg(wxWindow* parent);
    ~CPFileStatusDlg() override;
    // Shows the dialog and returns when it is closed, the other windows disabled meanwhile.
    void runModal();

    CPFileStatusDlgPresenter& presenter() { return m_presenter; }
    CPDataTableView* table() const { return m_table; }
    wxChoice* sources() const { return m_sources; }
    // The open details window of the file, or null.
    CPFileInfoDlg* details(const std::string& key) const;

    // From a details window: it went away; its file was deleted.
    void detailsClosed(const std::string& key);
    void fileDeleted(const std::string& key);

private:
    void onCellClicked(long row, int column);
    void endRun();

    CPFileStatusDlgPresenter m_presenter;
    CPDataTableView* m_table = nullptr;
    wxChoice* m_sources = nullptr;
    std::map<std::string, CPFileInfoDlg*> m_details;
    wxEventLoopBase* m_loop = nullptr;
};

class CPFileInfoDlg : public wxDialog {
public:
    CPFileInfoDlg(CPFileStatusDlg* owner, const std::string& key,
                  boost::shared_ptr<DWFileAttributes> record);
    ~CPFileInfoDlg() override;
    // Fills the fields from the record again.
    void fillFields();
    // The File Status dialog went away first.
    void ownerGone() { m_owner = nullptr; }
    CPFileInfoDlgPresenter& presenter() { return m_presenter; }

private:
    CPFileStatusDlg* m_owner;
    std::string m_key;
    CPMessageBoxes m_boxes;
    CPFileInfoDlgPresenter m_presenter;
};
