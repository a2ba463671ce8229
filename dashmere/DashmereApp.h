// The control panel program: start-up, the language resource, then the main dialog, run
// modally; the program ends when it closes. It takes no command line.
#pragma once

#include <memory>

#include <wx/app.h>

#include "CPStartup.h"

class DashmereDlg;

class DashmereApp : public wxApp {
public:
    // Everything up to the main dialog: null when the start failed (the permissions message was
    // shown). Messages about the language resource are shown here too.
    static std::unique_ptr<DashmereDlg> prepare(CPStartup& startup);
    // Runs the program and returns false, so that no main loop follows.
    bool OnInit() override;
};
