// One page of the main dialog's tab control, loaded from the resource module by its id. Enter
// and Escape stay on the page: neither closes the dialog. The data exchange runs each time the
// page is shown.
#pragma once

#include <wx/panel.h>

class CPPage : public wxPanel {
public:
    // False when the resource module holds no such page.
    bool create(wxWindow* parent, int id, const wxString& caption);
    // Once, after the page was created: its own set-up (the install folder, its lists).
    virtual void initDialog() {}
    // Moves data between the page's controls and its presenter; save: from the controls.
    virtual void transferData(bool save);
    int exchanges() const { return m_exchanges; }

private:
    void onCharHook(wxKeyEvent& event);
    int m_exchanges = 0;
};
