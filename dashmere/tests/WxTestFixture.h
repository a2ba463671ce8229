// The windows of the control panel on a virtual X server of the test program's own (one per
// program, started by the first test), the toolkit started without a main loop: tests pump its
// events themselves. Modal dialogs are caught by a hook and answered OK unseen.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "TestSupport.h"
#include "XvfbPeer.h"

// The desktop libraries under the toolkit keep caches for the life of the process (fonts, type
// registries, the display connection), which the leak checker reports at exit. Our own and the
// toolkit's allocations stay checked. Each test program has one source that includes this.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libcairo.so\n"
           "leak:libX11.so\n";
}

namespace WxTest {

// Every modal dialog the program opens, answered OK without showing it.
class ModalRecorder : public wxModalDialogHook {
public:
    struct Shown {
        std::string caption;
        std::string message;
    };
    ModalRecorder() { Register(); }
    std::vector<Shown> shown;

protected:
    int Enter(wxDialog* dialog) override {
        Shown entry{dialog->GetTitle().utf8_string(), ""};
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog))
            entry.message = box->GetMessage().utf8_string();
        shown.push_back(entry);
        return wxID_OK;
    }
};

inline DWTest::XvfbPeer& server() {
    static DWTest::XvfbPeer peer;
    return peer;
}

// Starts the server and the toolkit once; false when there is no X server to be had.
inline bool startToolkit() {
    static bool ready = [] {
        DWTest::XvfbPeer& server = WxTest::server();
        if (!server.start(DWTest::makeTempDir("x"))) return false;
        setenv("DISPLAY", server.display().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GDK_BACKEND", "x11", 1);
        static int argc = 1;
        static char name[] = "wxtest";
        static char* argv[] = {name, nullptr};
        wxApp::SetInstance(new wxApp());
        return wxEntryStart(argc, argv) && wxTheApp->CallOnInit();
    }();
    return ready;
}

// Runs the event loop until the condition holds or ms have passed; its last answer.
// Without a toolkit (a test that skipped for want of an X server) there is nothing to run.
inline bool pumpWithin(const std::function<bool()>& condition, int ms) {
    if (!wxTheApp) return condition();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        wxTheApp->Yield(true);
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The same for a wait on something to happen: the bound grows with the test time scale, so a
// loaded machine's slower window or agent is no failure.
inline bool pump(const std::function<bool()>& condition, int timeoutMs = 10000) {
    return pumpWithin(condition, DWTest::scaledMs(timeoutMs));
}

// Runs the event loop for ms, whatever happens.
inline void pumpFor(int ms) {
    pumpWithin([] { return false; }, ms);
}

// A text as given before a static text wrapped it to its width at blanks (the given texts'
// own line ends come in pairs).
inline std::string unwrapped(std::string text) {
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\n') continue;
        if (at + 1 < text.size() && text[at + 1] == '\n')
            ++at;
        else
            text[at] = ' ';
    }
    return text;
}

// A simulated click at a point of the screen.
inline void clickAt(const wxPoint& point) {
    wxUIActionSimulator simulator;
    simulator.MouseMove(point);
    pumpFor(50);
    simulator.MouseClick();
    pumpFor(100);
}

// A simulated click in the middle of the window.
inline void click(wxWindow* window) {
    ASSERT_NE(nullptr, window);
    const wxRect rect = window->GetScreenRect();
    clickAt(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
}

// The top-left corner and size of the named window (another program's too) once it is on the
// screen (mapped and viewable: GTK names a window before it maps it, and a key sent before
// then goes to the window behind), as xwininfo tells them; empty when there is none. Every
// window of that name is looked at, shown or not.
inline wxRect windowRect(const std::string& title) {
    const std::string display = server().display();
    std::istringstream tree(
        DWTest::runAndCapture({"xwininfo", "-display", display, "-root", "-tree"}));
    for (std::string line; std::getline(tree, line);) {
        const size_t name = line.find(" \"" + title + "\":");
        if (name == std::string::npos) continue;
        const size_t id = line.find("0x");
        if (id == std::string::npos || id > name) continue;
        int status = -1;
        const std::string info = DWTest::runAndCapture(
            {"xwininfo", "-display", display, "-id", line.substr(id, name - id)}, &status);
        if (status != 0 || info.find("Map State: IsViewable") == std::string::npos) continue;
        auto value = [&](const std::string& label) {
            const size_t at = info.find(label);
            return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
        };
        return wxRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"),
                      value("Width:"), value("Height:"));
    }
    return wxRect();
}

// Without a window manager the keyboard goes where the pointer is: moves the pointer into the
// window and waits until the server has it there, so that the keys that follow reach it.
inline bool pointInto(const wxRect& rect) {
    wxUIActionSimulator simulator;
    simulator.MouseMove(rect.GetPosition() + wxPoint(10, 10));
    return pump([&] { return rect.Contains(wxGetMousePosition()); }, 30000);
}

// The names of the server's windows, as xwininfo lists them ("" when it cannot be run).
inline std::string windowNames() {
    return DWTest::runAndCapture({"xwininfo", "-display", server().display(), "-root", "-tree"});
}

}  // namespace WxTest
