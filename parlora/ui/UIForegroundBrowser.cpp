/*
 * Asks the X server which window is active and returns its id only when the class or the instance
 * name in its WM_CLASS passes UIIsBrowserFrameClass(). Each call opens a display connection of its
 * own and closes it again; each way of finding nothing logs a warning and gives 0.
 */
#include "UIForegroundBrowser.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

#include "DWLog.h"
#include "UIBrowserClass.h"

namespace {

Window activeWindow(Display* display) {
    // True looks the atom up without creating it, so None means that no client has named this
    // property on the server.
    const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    if (property == None) return 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window window = 0;
    // Xlib hands back format 32 items as longs, which is why the cast to Window* reads a whole id
    // on 64-bit too.
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success &&
        data && type == XA_WINDOW && format == 32 && count == 1)
        window = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return window;
}

}  // namespace

unsigned long getForegroundBrowser() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        DW_LOG_WARN(DWLogCh::DW, "No foreground window.");
        return 0;
    }
    const Window window = activeWindow(display);
    unsigned long found = 0;
    XClassHint hint{nullptr, nullptr};
    if (!window) {
        DW_LOG_WARN(DWLogCh::DW, "No foreground window.");
    } else if (!XGetClassHint(display, window, &hint)) {
        DW_LOG_WARN(DWLogCh::DW, "Foreground window has odd classname.");
    } else if (UIIsBrowserFrameClass(hint.res_class ? hint.res_class : "") ||
               UIIsBrowserFrameClass(hint.res_name ? hint.res_name : "")) {
        found = window;
    } else {
        DW_LOG_WARN(DWLogCh::DW, "Unknown foreground window.");
    }
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    XCloseDisplay(display);
    return found;
}
