/*
 * Shows a CPDataTable in a virtual wxListCtrl that stores no cell text: the list asks back for
 * text and attributes as it paints. Construction prepares fonts, row attributes and mouse
 * handling; setup() then adds the columns, and refresh() has to follow when the table's rows or
 * their order change. A click on the rows goes through cellAt() to the owner's callback, a click
 * on the header through the table and back into refresh().
 */
#include "CPDataTableView.h"

namespace {

// Splits 0xRRGGBB into its channels: 0x102030 gives red 0x10, green 0x20 and blue 0x30.
wxColour colour(uint32_t rgb) {
    return wxColour((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

}  // namespace

CPDataTableView::CPDataTableView(wxWindow* parent, int id, CPDataTable& table,
                                 const wxPoint& position, const wxSize& size)
    : wxListCtrl(parent, id, position, size,
                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL | wxLC_HRULES | wxLC_VRULES |
                     wxBORDER_SUNKEN),
      m_table(table) {
    SetName(wxString::Format("%d", id));
    const wxFont normal(wxFontInfo(wxSize(0, 16)).FaceName("Tahoma").Weight(500));
    const wxFont link(wxFontInfo(wxSize(0, 16)).FaceName("Tahoma").Weight(500).Underlined());
    SetFont(normal);
    wxItemAttr header;
    header.SetFont(normal);
    SetHeaderAttr(header);
    // Built once and kept as members, because the attribute overrides hand out pointers to them
    // and the list does not free what it gets.
    for (int odd = 0; odd < 2; ++odd) {
        const wxColour background = colour(CPDataTable::rowColour(odd));
        m_plain[odd] = wxItemAttr(*wxBLACK, background, normal);
        m_link[odd] = wxItemAttr(colour(CPDataTable::S_LINK_TEXT), background, link);
    }
    SetBackgroundColour(colour(CPDataTable::S_EVEN_ROW));
    // The rows' own window gets the mouse; the header is the other child. The list keeps it
    // under a type of its own, found among the children by address.
    for (wxWindow* child : GetChildren())
        if (static_cast<void*>(child) == static_cast<void*>(m_mainWin)) m_rows = child;
    if (m_rows) {
        m_rows->Bind(wxEVT_LEFT_UP, &CPDataTableView::onRowsClicked, this);
        m_rows->SetCursor(wxCursor(m_table.handCursor() ? wxCURSOR_HAND : wxCURSOR_ARROW));
    }
    Bind(wxEVT_LIST_COL_CLICK, &CPDataTableView::onHeaderClicked, this);
}

void CPDataTableView::setup() {
    const auto& columns = m_table.columns();
    for (size_t i = 0; i < columns.size(); ++i) {
        const CPDataTable::Column& column = columns[i];
        // A negative width stands for one taken from the header. The columns are inserted, not
        // replaced, so setup() is for one call per list.
        InsertColumn(static_cast<long>(i), wxString::FromUTF8(column.header),
                     column.centred ? wxLIST_FORMAT_CENTRE : wxLIST_FORMAT_LEFT,
                     column.width >= 0 ? column.width : wxLIST_AUTOSIZE_USEHEADER);
    }
    refresh();
}

void CPDataTableView::refresh() {
    // The count comes first: the list asks for text by row number below it, and the content sizing
    // measures those rows.
    SetItemCount(static_cast<long>(m_table.cells().size()));
    const int count = GetColumnCount();
    if (m_table.takeContentSizing() && count > 1) {
        // Column 0 keeps its width and the last is sized by its header; with 5 columns the loop
        // fits 1, 2 and 3. Where the content needs less than the column had, the header decides
        // the width instead.
        for (int column = 1; column < count - 1; ++column) {
            const int before = GetColumnWidth(column);
            SetColumnWidth(column, wxLIST_AUTOSIZE);
            if (GetColumnWidth(column) < before) SetColumnWidth(column, wxLIST_AUTOSIZE_USEHEADER);
        }
        SetColumnWidth(count - 1, wxLIST_AUTOSIZE_USEHEADER);
    }
    showSortMark();
    Refresh();
}

// The first marked column gets the indicator and ends the search; without a mark an indicator left
// from an earlier sort is taken away.
void CPDataTableView::showSortMark() {
    for (int column = 0; column < GetColumnCount(); ++column) {
        // wx draws its "ascending" indicator as the up mark.
        switch (m_table.sortMark(column)) {
            case CPDataTable::SortMark::UP:
                ShowSortIndicator(column, true);
                return;
            case CPDataTable::SortMark::DOWN:
                ShowSortIndicator(column, false);
                return;
            case CPDataTable::SortMark::NONE:
                break;
        }
    }
    RemoveSortIndicator();
}

wxString CPDataTableView::OnGetItemText(long item, long column) const {
    const auto& cells = m_table.cells();
    // A row may hold fewer cells than the list has columns; such places show as empty.
    if (item < 0 || item >= static_cast<long>(cells.size()) || column < 0 ||
        column >= static_cast<long>(cells[item].size()))
        return wxString();
    return wxString::FromUTF8(cells[item][column]);
}

wxItemAttr* CPDataTableView::OnGetItemAttr(long item) const {
    return &m_plain[item % 2];
}

wxItemAttr* CPDataTableView::OnGetItemColumnAttr(long item, long column) const {
    return column == m_table.linkColumn() ? &m_link[item % 2] : &m_plain[item % 2];
}

void CPDataTableView::onHeaderClicked(wxListEvent& event) {
    if (m_table.headerClicked(event.GetColumn())) refresh();
}

void CPDataTableView::cellAt(const wxPoint& point, long& row, int& column) const {
    int flags = 0;
    long subItem = -1;
    row = HitTest(point, flags, &subItem);
    column = static_cast<int>(subItem);
    if (row < 0 || column >= 0) return;
    // Columns from the row's left edge (which moves left as the list scrolls), when the list
    // does not tell.
    wxRect rect;
    if (!GetItemRect(row, rect)) return;
    // With the row's left edge at -40 and widths 100 and 80, x = 110 lies 150 into the row: less
    // 100 leaves 50, less 80 falls below 0, so column 1. Past the last column the result stays -1.
    // Only x counts here, so the header's height in the rectangle does not matter.
    int x = point.x - rect.x;
    for (int c = 0; c < GetColumnCount(); ++c) {
        x -= GetColumnWidth(c);
        if (x < 0) {
            column = c;
            return;
        }
    }
}

bool CPDataTableView::cellScreenPoint(long row, int column, wxPoint& point) const {
    // The rectangle is in the list's own coordinates, the header included.
    wxRect rect;
    if (!GetItemRect(row, rect)) return false;
    int left = 0;
    for (int c = 0; c < column; ++c) left += GetColumnWidth(c);
    // The middle of the cell: with widths 100 and 80, column 1 is met 100 + 40 pixels from the
    // row's left edge.
    point = ClientToScreen(
        wxPoint(rect.x + left + GetColumnWidth(column) / 2, rect.y + rect.height / 2));
    return true;
}

void CPDataTableView::onRowsClicked(wxMouseEvent& event) {
    // Skipped so that the list's own mouse handling still runs. The owner also hears of clicks
    // that hit no row.
    event.Skip();
    long row = -1;
    int column = -1;
    cellAt(event.GetPosition(), row, column);
    if (onCellClicked) onCellClicked(row, column);
}
