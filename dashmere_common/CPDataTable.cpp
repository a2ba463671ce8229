/*
 * Prepares sortable tables as rows of text cells, with a sort mark for each column. setupTable and
 * headerClicked fix the order of the work, and the derived tables supply the columns, the sorting
 * rules and the cells. A header click passes through onSortColumn, which may refuse it, and then
 * displayData, which sorts the keys and rebuilds the cells from them. In the files table the shown
 * keys are one of the groups held in m_groups, so sorting and removing act on that group itself.
 */
#include "CPDataTable.h"

#include <algorithm>

#include "CPUtils.h"
#include "DWLocalizedStrings.h"
#include "DWLog.h"

void CPDataTable::setupTable(const std::string& installFolder) {
    // The columns must exist first, because the marks are sized from them and displayData() sets a
    // mark.
    setupColumns(installFolder);
    m_marks.assign(m_columns.size(), SortMark::NONE);
    displayData();
}

// By default each column may be clicked and a click only reverses the direction; a derived table
// overrides this to choose or refuse columns.
bool CPDataTable::onSortColumn(int column, bool& ascending) {
    (void)column;
    ascending = !m_ascending;
    return true;
}

bool CPDataTable::headerClicked(int column) {
    bool ascending = m_ascending;
    if (!onSortColumn(column, ascending)) return false;
    // Stored only once the click is accepted, and before displayData(), which sorts by it.
    m_ascending = ascending;
    displayData();
    return true;
}

CPDataTable::SortMark CPDataTable::sortMark(int column) const {
    return column >= 0 && column < static_cast<int>(m_marks.size()) ? m_marks[column]
                                                                    : SortMark::NONE;
}

// The old mark is cleared before the new one is set, so passing the same column twice still leaves
// it marked. Indexes outside the columns are ignored.
void CPDataTable::setSortMark(int column, int previous) {
    if (m_marks.size() < m_columns.size()) m_marks.resize(m_columns.size(), SortMark::NONE);
    if (previous >= 0 && previous < static_cast<int>(m_marks.size()))
        m_marks[previous] = SortMark::NONE;
    if (column >= 0 && column < static_cast<int>(m_marks.size()))
        m_marks[column] = m_ascending ? SortMark::DOWN : SortMark::UP;
}

// ---- files ----

void CPFilesTable::setupColumns(const std::string& installFolder) {
    m_installFolder = installFolder;
    // This translated text is also the key of the group with all files, so setFilter() and
    // removeFile() must use this same string.
    m_allName = DWGetLocalizedString(DWText::S_ALL);
    m_columns = {{DWGetLocalizedString(DWText::S_FILE_NAME), 160, false},
                 {DWGetLocalizedString(DWText::S_SIZE), -1, false},
                 {DWGetLocalizedString(DWText::S_STATUS), -1, false},
                 {DWGetLocalizedString(DWText::S_LAST_MODIFIED), -1, false},
                 {"", -1, true}};
    m_ascending = true;
    m_sortColumn = m_previousSortColumn = 0;
    m_agent.getFileCollection(&m_files, installFolder);
    m_agent.getSupportResources(&m_resources, installFolder);
    // Grouping needs both collections filled, and setFilter() needs the groups, so these steps
    // can't change places.
    CPUtils::groupFilesBySupportResource(m_files.getKeys(), m_resources, m_files, m_groupNames,
                                         m_groups, m_allName);
    setFilter(m_allName);
}

// Only picks the rows; the cells change at the next displayData(). An unknown name leaves no rows
// picked.
void CPFilesTable::setFilter(const std::string& name) {
    m_filter = name;
    const auto found = m_groups.find(name);
    m_rows = found == m_groups.end() ? nullptr : found->second;
}

bool CPFilesTable::onSortColumn(int column, bool& ascending) {
    if (column == S_DETAILS_COLUMN) return false;
    // Remembered even when the column stays the same, so setSortMark() knows which mark to clear.
    m_previousSortColumn = m_sortColumn;
    if (column == m_sortColumn) {
        ascending = !m_ascending;
    } else {
        m_sortColumn = column;
        // A newly chosen column starts ascending, except the modification time, which starts with
        // the newest. From name ascending, a click on size gives ascending, a second one
        // descending, and a click on the time then descending.
        ascending = column != S_LAST_MODIFIED_COLUMN;
    }
    return true;
}

// Sorts the keys in place and builds one row of cells for each key, in the same order.
// getRowAttributes() and removeFile() depend on row n of the cells belonging to key n.
void CPFilesTable::displayData() {
    if (!m_rows) return;
    std::vector<std::string>& keys = *m_rows;
    switch (m_sortColumn) {
        case 0:
            CPUtils::sortFilesByName(keys, m_files, m_ascending);
            break;
        case 1:
            CPUtils::sortFilesBySize(keys, m_files, m_ascending);
            break;
        case 2:
            CPUtils::sortFilesByStatus(keys, m_files, m_ascending);
            break;
        case S_LAST_MODIFIED_COLUMN:
            CPUtils::sortFilesByLastModified(keys, m_files, m_ascending);
            break;
        // An unexpected column keeps the keys in their present order, and the table is still
        // filled.
        default:
            DW_LOG_WARN(DWLogCh::S_CP_FILES, "Didn't expect the table sorted on column# " +
                                                 std::to_string(m_sortColumn));
    }
    const std::string unavailable = DWGetLocalizedString(DWText::S_DATA_UNAVAILABLE);
    m_cells.clear();
    for (const std::string& key : keys) {
        const boost::shared_ptr<DWFileAttributes> file = m_files.getFile(key);
        if (!file) {
            // A listed key without its record: every cell says so.
            m_cells.push_back(std::vector<std::string>(m_columns.size(), unavailable));
            continue;
        }
        const std::string name = DWFileAttributes::getDisplayName(*file);
        // A time of zero or less counts as unknown.
        const int64_t modified = file->calc64(DWFileAttributes::S_LAST_MTIME);
        m_cells.push_back({name.empty() ? unavailable : name,
                           CPUtils::formatSizeUtf8(file->calc64(DWFileAttributes::S_UNIQUERECV)),
                           file->getString(DWFileAttributes::S_STATUS),
                           modified > 0 ? CPUtils::formatLocalTime(modified) : unavailable,
                           DWGetLocalizedString(DWText::S_DETAILS)});
    }
    // Only the first fill can ask for the columns to be sized to their content, and only if it has
    // rows; later sorts leave the widths alone.
    if (m_firstFill) {
        m_firstFill = false;
        m_sizeToContent = !m_cells.empty();
    }
    setSortMark(m_sortColumn, m_previousSortColumn);
}

// The row is a position in the current sort order, so it is valid only until the next sort or
// removal. A row out of range gives null, and so may a key without a record.
boost::shared_ptr<DWFileAttributes> CPFilesTable::getRowAttributes(int row) {
    if (!m_rows || row < 0 || row >= static_cast<int>(m_rows->size())) return nullptr;
    return m_files.getFile((*m_rows)[row]);
}

// Returns a copy, which later sorting and removing don't disturb.
std::vector<std::string> CPFilesTable::rowKeys() const {
    return m_rows ? *m_rows : std::vector<std::string>();
}

// Answers true at most once for each request, as reading it clears it.
bool CPFilesTable::takeContentSizing() {
    const bool size = m_sizeToContent;
    m_sizeToContent = false;
    return size;
}

// Takes the key out of the shown group and one related group, and returns its former row, or -1 if
// it wasn't shown. With a, b and c shown under "All", removing b also takes it from its source's
// group, erases cell row 1 and returns 1. The record in m_files is not removed here.
int CPFilesTable::removeFile(const std::string& fileKey) {
    const auto takeOut = [&](const Group& group) {
        if (!group) return -1;
        const auto found = std::find(group->begin(), group->end(), fileKey);
        if (found == group->end()) return -1;
        const int position = static_cast<int>(found - group->begin());
        group->erase(found);
        return position;
    };
    const int position = takeOut(m_rows);
    std::string other = m_allName;
    if (m_filter == m_allName) {
        // Under "All", the file also leaves the group of its source.
        other.clear();
        const boost::shared_ptr<DWFileAttributes> file = m_files.getFile(fileKey);
        const auto resource =
            file ? m_resources.get(file->getString(DWFileAttributes::S_SUPPORT_RESOURCE_KEY))
                 : nullptr;
        if (resource) other = resource->getString(DWSupportResource::S_RESOURCE_NAME);
    }
    const auto group = m_groups.find(other);
    // When both names lead to the same group, the key has already been taken out, so a second pass
    // is skipped.
    if (group != m_groups.end() && group->second != m_rows) takeOut(group->second);
    // The cells may be fewer than the keys if the table hasn't been filled since the filter
    // changed, hence the range check.
    if (position >= 0 && position < static_cast<int>(m_cells.size()))
        m_cells.erase(m_cells.begin() + position);
    return position;
}

// ---- support resources ----

void CPSupportResourceTable::setupColumns(const std::string& installFolder) {
    m_installFolder = installFolder;
    m_agent.getSupportResources(&m_resources, installFolder);
    m_columns = {{DWGetLocalizedString(DWText::S_NAME), 125, false},
                 {DWGetLocalizedString(DWText::S_SUPPORT_LINK), 375, false}};
    m_keys = m_resources.getKeys();
    m_ascending = true;
}

bool CPSupportResourceTable::onSortColumn(int column, bool& ascending) {
    // Only the name column sorts; a click on the link column is refused and changes nothing.
    if (column != 0) return false;
    ascending = !m_ascending;
    return true;
}

void CPSupportResourceTable::displayData() {
    CPUtils::sortSupportResourcesByName(m_keys, m_resources, m_ascending);
    m_cells.clear();
    for (const std::string& key : m_keys) {
        const auto resource = m_resources.get(key);
        // A key without its resource still gets a row, with empty cells, so that rows and keys
        // stay in step.
        m_cells.push_back({resource ? resource->getString(DWSupportResource::S_RESOURCE_NAME) : "",
                           resource ? resource->getString(DWSupportResource::S_RESOURCE_URL) : ""});
    }
    // Column 0 is both the old and the new sort column, so this just refreshes its direction.
    setSortMark(0, 0);
}
