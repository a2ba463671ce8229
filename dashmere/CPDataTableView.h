// A data table (CPDataTable) as a report list: rows and cells from the table, alternating grey
// rows, the link column blue and underlined, the table's sort mark on the header. Header clicks
// sort through the table; clicks on cells go to the owner with their row and column.
#pragma once

#include <functional>

#include <wx/listctrl.h>

#include "CPDataTable.h"

class CPDataTableView : public wxListCtrl {
public:
    CPDataTableView(wxWindow* parent, int id, CPDataTable& table, const wxPoint& position,
                    const wxSize& size);

    // Once the table is set up: its columns, then its rows.
    void setup();
    // Shows the table's rows as they are now.
    void refresh();
    // The owner's handler of a click on a row (-1: none) and column (-1: none).
    std::function<void(long row, int column)> onCellClicked;

    // The cell under a point of the rows' window.
    void cellAt(const wxPoint& point, long& row, int& column) const;
    // A screen point inside the cell (tests click there); false when the row is not shown.
    bool cellScreenPoint(long row, int column, wxPoint& point) const;
    // The window holding the rows (the header is another).
    wxWindow* rowsWindow() const { return m_rows; }

protected:
    wxString OnGetItemText(long item, long column) const override;
    wxItemAttr* OnGetItemAttr(long item) const override;
    wxItemAttr* OnGetItemColumnAttr(long item, long column) const override;

private:
    void showSortMark();
    void onHeaderClicked(wxListEvent& event);
    void onRowsClicked(wxMouseEvent& event);

    CPDataTable& m_table;
    wxWindow* m_rows = nullptr;
    mutable wxItemAttr m_plain[2], m_link[2];
};
