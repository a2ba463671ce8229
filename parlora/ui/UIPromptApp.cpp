#include "UIPromptApp.h"

#include <unistd.h>

#include <wx/timer.h>

#include "DWLog.h"
#include "DW_Win32.h"
#include "UIPromptProgram.h"
#include "UIWxDesktop.h"

namespace {

// The agent's SIGTERM reaches the foundation library's handler, which records a stop request:
// looked at here, as every modal loop runs the toolkit's timers.
class StopWatcher : public wxTimer {
public:
    void Notify() override {
        if (!DWPeekShutdownRequest()) return;
        DW_LOG_WARN(DWLogCh::DW, "Asked to stop: the prompt ends unanswered.");
        // Nobody reads an answer now; what the prompts write is replaced whole, never cut.
        _exit(0);
    }
};

}  // namespace

void UIPromptApp::runPrompt(int argc, char** argv) {
    StopWatcher watcher;
    watcher.Start(100);
    UIWxDesktop desktop;
    UIPrompt::run(argc, argv, desktop);
    watcher.Stop();
}
