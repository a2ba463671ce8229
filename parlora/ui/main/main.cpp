// The toolkit is started only for a letter whose prompt shows a window, and a display that
// cannot be had still ends the run as the contract says: every prompt answers as one whose
// dialog could not be shown, and the exit code is 0.
#include <wx/app.h>
#include <wx/init.h>

#include "UIHeadlessDesktop.h"
#include "UIPromptApp.h"
#include "UIPromptProgram.h"

int main(int argc, char** argv) {
    UIPrompt::CommandLine line;
    if (!UIPrompt::parseCommandLine(argc, argv, line)) return 0;
    if (UIPrompt::showsWindows(line.letter)) {
        wxApp::SetInstance(new UIPromptApp());
        int toolkitArgc = 1;
        char* toolkitArgv[] = {argv[0], nullptr};
        if (wxEntryStart(toolkitArgc, toolkitArgv)) {
            static_cast<UIPromptApp*>(wxTheApp)->runPrompt(argc, argv);
            wxEntryCleanup();
            return 0;
        }
    }
    UIHeadlessDesktop desktop;
    UIPrompt::run(argc, argv, desktop);
    return 0;
}
