// The prompt program's application object: no main window and no main loop; the one prompt of
// the command line (UIPrompt::run) runs its modal dialogs. SIGTERM, which the agent sends when it
// stops during a prompt, ends the program at once, its dialog with it.
#pragma once

#include <wx/app.h>

class UIPromptApp : public wxApp {
public:
    // The command line as the program received it (the toolkit sees only the program's name,
    // so that a parameter is never read as one of its options).
    void runPrompt(int argc, char** argv);
};
