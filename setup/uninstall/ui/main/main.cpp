// A silent run and the stub-removal stage show no window and never start the toolkit; a run
// that would show windows without a display cannot ask, so it removes nothing.
#include <wx/app.h>
#include <wx/init.h>

#include <string>
#include <vector>

#include "DW.h"
#include "DWLog.h"
#include "UninstallWxDesktop.h"
#include "Uninstaller.h"

namespace {

class UninstallApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    const UninstallOptions options =
        uninstallOptions(std::vector<std::string>(argv + 1, argv + argc));
    DWInit("uninstall");
    DWLog::registerWriter(new DWLog::StdWriter());
    // A silent run is run by scripts and by Wardlever: only an error of its own is theirs to see,
    // not the notes of the helpers it shares with the agent.
    if (options.silentRun) DWLog::s_channelConfig.setFilterFromString("*,ERROR+");
    int result = 0;
    if (options.stubRemoval || options.silentRun) {
        result = Uninstaller::run(options, nullptr);
    } else {
        wxApp::SetInstance(new UninstallApp());
        // The toolkit sees only the program's name: a word is never read as its option.
        int toolkitArgc = 1;
        char* toolkitArgv[] = {argv[0], nullptr};
        if (wxEntryStart(toolkitArgc, toolkitArgv) && wxTheApp->CallOnInit()) {
            UninstallWxDesktop desktop;
            result = Uninstaller::run(options, &desktop);
            wxEntryCleanup();
        } else {
            result = Uninstaller::run(options, nullptr);
        }
    }
    DWShutdown();
    return result;
}
