/*
 * Runs the start-up in order: log target, application name, the checks in prepare, then the modal
 * dialog. Only a failed start ends the program early; a language resource that fails to load is
 * logged and shown in a warning, and the dialog is still built.
 */
#include "DashmereApp.h"

#include <wx/log.h>
#include <wx/msgdlg.h>

#include "CPResources.h"
#include "DWLog.h"
#include "DashmereDlg.h"

namespace {

void warn(const std::string& text) {
    wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(CPStartup::warningCaption()),
                 wxOK | wxICON_EXCLAMATION);
}

}  // namespace

std::unique_ptr<DashmereDlg> DashmereApp::prepare(CPStartup& startup) {
    if (!startup.start()) {
        warn(CPStartup::permissionsText());
        return nullptr;
    }
    int error = 0;
    const std::string path = startup.languageResourcePath();
    switch (CPResources::loadLanguage(path, error)) {
        case CPStartup::Language::LOADED:
            DW_LOG_INFO(DWLogCh::CP_DASHMERE_WIN, "Loaded the language resource " + path);
            break;
        // Not an error: it passes without a log line or a message.
        case CPStartup::Language::MISSING:
            break;
        case CPStartup::Language::FAILED:
            DW_LOG_WARN(DWLogCh::CP_DASHMERE_WIN, "Couldn't load the language resource " + path);
            warn(CPStartup::loadFailedText(error));
            break;
    }
    return std::make_unique<DashmereDlg>();
}

bool DashmereApp::OnInit() {
    // The toolkit's own errors go to the log, not to boxes of their own.
    delete wxLog::SetActiveTarget(new wxLogStderr());
    SetAppName(wxString::FromUTF8(CPStartup::S_REGISTRY_KEY));
    CPStartup startup;
    std::unique_ptr<DashmereDlg> dialog = prepare(startup);
    if (!dialog) return false;
    SetTopWindow(dialog.get());
    dialog->ShowModal();
    dialog->Destroy();
    // Destroy has already arranged the window's deletion, so the pointer is given up to keep it
    // from being deleted twice.
    dialog.release();
    return false;
}
