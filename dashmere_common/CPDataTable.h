// The control panel's two lists, without their toolkit: the downloaded files (File Status
// dialog) and the support resources (Applications page). Each table holds private copies of the
// agent's records, read once through the agent it is given, and decides the columns, the order of
// the rows, the text of every cell, which column is drawn as a link and the header's sort mark; the
// view only shows them. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "CPAgent.h"
#include "DWFileAttributes.h"
#include "DWSupportResource.h"

class CPDataTable {
public:
    // Row colours as the view paints them (0xRRGGBB; both greys read the same either way).
    static constexpr uint32_t S_ODD_ROW = 0xE8E8E8;
    static constexpr uint32_t S_EVEN_ROW = 0xF8F8F8;
    // The link column's text colour (blue).
    static constexpr uint32_t S_LINK_TEXT = 0x0000FF;

    struct Column {
        std::string header;
        int width = -1;  // pixels; -1: as wide as its header
        bool centred = false;
    };
    // The header's mark of a column.
    enum class SortMark { NONE, DOWN, UP };

    explicit CPDataTable(CPAgent& agent = CPAgent::system()) : m_agent(agent) {}
    virtual ~CPDataTable() = default;

    // Once, from the owner's set-up: the columns, the records, the first fill.
    void setupTable(const std::string& installFolder);
    // Sorts the rows and fills the cells.
    virtual void displayData() = 0;
    virtual void setupColumns(const std::string& installFolder) = 0;
    virtual int getSortColumn() const { return 0; }
    // Whether a click on the column sorts, and in which direction.
    virtual bool onSortColumn(int column, bool& ascending);
    // The column whose cells are drawn as links (blue, underlined).
    virtual int linkColumn() const = 0;
    // The standard hand over the list instead of the arrow.
    virtual bool handCursor() const { return false; }
    // True once, after the first fill that produced rows: the view sizes columns 1 to 3 to
    // their content (never narrower than before) and the last one to its header.
    virtual bool takeContentSizing() { return false; }

    // A click on a header: true when the table was sorted and filled again.
    bool headerClicked(int column);

    const std::vector<Column>& columns() const { return m_columns; }
    const std::vector<std::vector<std::string>>& cells() const { return m_cells; }
    SortMark sortMark(int column) const;
    bool ascending() const { return m_ascending; }
    // The odd and even colours of row i.
    static uint32_t rowColour(int row) { return row % 2 ? S_ODD_ROW : S_EVEN_ROW; }

protected:
    // Clears the previous column's mark, then marks the column: DOWN while ascending, UP while
    // descending.
    void setSortMark(int column, int previous);

    CPAgent& m_agent;
    bool m_ascending = true;
    std::vector<Column> m_columns;
    std::vector<std::vector<std::string>> m_cells;
    std::vector<SortMark> m_marks;
};

class CPFilesTable : public CPDataTable {
public:
    using Group = std::shared_ptr<std::vector<std::string>>;
    static constexpr int S_DETAILS_COLUMN = 4;
    static constexpr int S_LAST_MODIFIED_COLUMN = 3;

    using CPDataTable::CPDataTable;

    void displayData() override;
    void setupColumns(const std::string& installFolder) override;
    int getSortColumn() const override { return m_sortColumn; }
    // "details" sorts nothing; another column starts ascending, "Last Modified" descending;
    // the sorted column again flips the direction.
    bool onSortColumn(int column, bool& ascending) override;
    int linkColumn() const override { return S_DETAILS_COLUMN; }

    // The rows become the group of that name (none when there is no such group).
    void setFilter(const std::string& name);
    // The record of a row; empty when there is none.
    boost::shared_ptr<DWFileAttributes> getRowAttributes(int row);
    // Takes the file out of the current group and out of "All" or its source's group (the one
    // not shown); the list position it had, -1 when it was not listed.
    int removeFile(const std::string& fileKey);

    const std::vector<std::string>& groupNames() const { return m_groupNames; }
    const std::string& allName() const { return m_allName; }
    // The rows' file keys in their order.
    std::vector<std::string> rowKeys() const;
    bool takeContentSizing() override;

private:
    std::string m_installFolder, m_allName, m_filter;
    DWFileCollection m_files;
    DWSupportResourceCollection m_resources;
    std::vector<std::string> m_groupNames;
    std::map<std::string, Group> m_groups;
    Group m_rows;
    int m_sortColumn = 0, m_previousSortColumn = 0;
    bool m_firstFill = true, m_sizeToContent = false;
};

class CPSupportResourceTable : public CPDataTable {
public:
    using CPDataTable::CPDataTable;

    void displayData() override;
    void setupColumns(const std::string& installFolder) override;
    // Only the name column sorts, flipping each time.
    bool onSortColumn(int column, bool& ascending) override;
    int linkColumn() const override { return 1; }
    bool handCursor() const override { return true; }

private:
    std::string m_installFolder;
    DWSupportResourceCollection m_resources;
    std::vector<std::string> m_keys;
};
