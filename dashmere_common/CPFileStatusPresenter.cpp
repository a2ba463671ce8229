/*
 * Turns clicks and records into decisions and texts that a view can show, without drawing anything
 * itself. The dialog's presenter filters its table by source and remembers the keys of open
 * details windows, so a click either opens a window or raises the existing one; the view must
 * report each closing through detailsClosed(). The details presenter formats one shared record and
 * runs its actions, telling the user the outcome through the message interface. Deleting leaves
 * the table alone, so the caller has to act on the returned true.
 */
#include "CPFileStatusPresenter.h"

#include <cstdio>

#include "CPUtils.h"
#include "DWFileState.h"
#include "DWLocalizedStrings.h"
#include "DWLog.h"
#include "DWShell.h"
#include "zv.h"
#include "zv_common.h"

namespace {

std::string text(int entry) {
    return DWGetLocalizedString(entry);
}

// The localized entry serves as the format and receives the name as its one argument. Results
// longer than 2047 bytes are cut.
std::string withName(int entry, const std::string& name) {
    char out[2048];
    std::snprintf(out, sizeof out, DWGetLocalizedString(entry), name.c_str());
    return out;
}

}  // namespace

void CPFileStatusDlgPresenter::initDialog() {
    char folder[4096] = "";
    initDialog(_zv_getInstallPath(folder) ? folder : "");
}

void CPFileStatusDlgPresenter::initDialog(const std::string& installFolder) {
    m_table.setupTable(installFolder);
    m_lastSelection = 0;
}

bool CPFileStatusDlgPresenter::onSourceSelected(int position) {
    // Selecting the current source again keeps the rows and the cells as they are.
    if (position == m_lastSelection) return false;
    m_lastSelection = position;
    const auto& names = m_table.groupNames();
    // A position outside the list becomes an empty name instead of an index past the end.
    m_table.setFilter(position >= 0 && position < static_cast<int>(names.size()) ? names[position]
                                                                                 : "");
    // The filter only chooses the rows; this sorts them and fills the cells, so it has to follow.
    m_table.displayData();
    return true;
}

CPFileStatusDlgPresenter::Details CPFileStatusDlgPresenter::onFilesTableClicked(long row,
                                                                                int column) {
    Details details;
    if (row < 0 || column != CPFilesTable::S_DETAILS_COLUMN) return details;
    details.record = m_table.getRowAttributes(static_cast<int>(row));
    if (!details.record) return details;
    // The table's own key: the record's cid may differ from the one the agent files it under.
    details.key = m_table.rowKeys()[row];
    details.name = DWFileAttributes::getDisplayName(*details.record);
    // An open window is only raised, which does not advance the cascade.
    if (m_open.count(details.key)) {
        details.kind = Details::Kind::RAISE;
        return details;
    }
    details.kind = Details::Kind::OPEN;
    // The first window gets (0, 0), the second (10, 25), the tenth (90, 225), and the eleventh
    // starts again at (0, 0).
    details.offsetX = m_cascade * S_CASCADE_X;
    details.offsetY = m_cascade * S_CASCADE_Y;
    m_cascade = (m_cascade + 1) % S_CASCADE_STEPS;
    // The key stays until detailsClosed() removes it; while it is there, clicks on this file give
    // RAISE.
    m_open.insert(details.key);
    return details;
}

CPFileInfoDlgPresenter::CPFileInfoDlgPresenter(boost::shared_ptr<DWFileAttributes> record,
                                               CPMessages& messages, CPAgent& agent)
    : m_record(std::move(record)), m_messages(messages), m_agent(agent) {}

CPFileInfoDlgPresenter::Fields CPFileInfoDlgPresenter::fields() const {
    Fields out;
    if (!m_record) return out;
    out.url = m_record->getString(DWFileAttributes::S_URL);
    // Paths keep their "/" here.
    out.path = m_record->getString(DWFileAttributes::S_PATH);
    if (out.path.empty()) {
        out.path = text(DWText::S_DATA_UNAVAILABLE);
        out.openEnabled = out.showEnabled = false;
    }
    out.status = m_record->getString(DWFileAttributes::S_STATUS);
    // Only opening needs a complete file; the folder of an unfinished one can still be shown if
    // the path is known.
    if (out.status != DWFileState::S_COMPLETE.getName()) out.openEnabled = false;
    out.size = CPUtils::formatSizeUtf8(m_record->calc64(DWFileAttributes::S_SIZE));
    const int64_t modified = m_record->calc64(DWFileAttributes::S_LAST_MTIME);
    // Zero or a negative time counts as unknown and is not formatted as a date.
    out.lastModified =
        modified > 0 ? CPUtils::formatLocalTime(modified) : text(DWText::S_DATA_UNAVAILABLE);
    return out;
}

void CPFileInfoDlgPresenter::openFile() {
    const std::string path = m_record ? m_record->getString(DWFileAttributes::S_PATH) : "";
    std::string error;
    if (DWShellOpenFile(error, path)) return;
    DW_LOG_WARN(DWLogCh::S_CP_FILES,
                "Could not launch file '" + path + "'; received error code: " + error);
    m_messages.tell(text(DWText::S_LAUNCH_FAILED) + ": " + error, text(DWText::S_PRODUCT));
}

void CPFileInfoDlgPresenter::showInExplorer() {
    const std::string path = m_record ? m_record->getString(DWFileAttributes::S_PATH) : "";
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) return;
    // The folder is the part before the last slash; for a file directly under the root that part
    // is empty, so "/" is used.
    DWShellOpen(slash == 0 ? "/" : path.substr(0, slash));
}

bool CPFileInfoDlgPresenter::deleteFile() {
    if (!m_record) return false;
    const std::string url = m_record->getString(DWFileAttributes::S_URL);
    const size_t slash = url.rfind('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    std::string message;
    // Checked before the question, so the user is not asked to confirm a deletion that cannot be
    // carried out.
    if (!m_agent.isClientRunning(message)) {
        DW_LOG_WARN(DWLogCh::S_CP_FILES,
                    "Deletion of file '" + url + "' failed: Client Not Running");
        m_messages.tell(text(DWText::S_DELETE_NOT_RUNNING), text(DWText::S_PRODUCT));
        return false;
    }
    if (!m_messages.confirm(withName(DWText::S_CONFIRM_DELETE, name), text(DWText::S_PRODUCT)))
        return false;
    zv_handle* handle = nullptr;
    bool deleted = false;
    // If this fails, deleted stays false and there is no handle to close; the failure branch below
    // then reports the last error.
    if (zv_initialize(CPUtils::S_CALLER_NAME, &handle) == 0) {
        deleted =
            zv_deleteFile(handle, static_cast<int32_t>(m_record->calc64(DWFileAttributes::S_CID)),
                          url.c_str(), nullptr) == 0;
        // The delete's error, not the close's, is the one to report.
        const int error = zv_getLastError();
        zv_uninitialize(handle, 0);
        _zv_setLastError(error);
    }
    if (!deleted) {
        DW_LOG_WARN(DWLogCh::S_CP_FILES, "Deletion of file '" + url +
                                             "' failed: " + zv_errorToString(zv_getLastError()));
        m_messages.tell(withName(DWText::S_DELETE_FAILED, name), text(DWText::S_PRODUCT));
        return false;
    }
    DW_LOG_INFO(DWLogCh::S_CP_FILES, "Deletion of file '" + url + "' successful");
    m_messages.tell(withName(DWText::S_DELETED, name), text(DWText::S_PRODUCT));
    return true;
}
