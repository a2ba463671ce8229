// The main dialog (id 102, "Zorvan Skyloom Interface Console"): the tab control with the four
// pages, from the resource module.
#pragma once

#include <wx/dialog.h>

#include "CPTabWidget.h"

class DashmereDlg : public wxDialog {
public:
    DashmereDlg();
    CPTabWidget* tabs() const { return m_tabs; }

private:
    CPTabWidget* m_tabs = nullptr;
};
