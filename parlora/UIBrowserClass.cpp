/*
 * Tells whether a window class is one of a fixed list of browser frame classes, comparing whole
 * strings.
 */
#include "UIBrowserClass.h"

namespace {
const char* const S_BROWSER_CLASSES[] = {"IEFrame", "MozillaWindowClass", "Chrome_WidgetWin_1",
                                         "{1C03B488-D53B-4a81-97F8-754559640193}"};
}

bool UIIsBrowserFrameClass(const std::string& windowClass) {
    for (const char* name : S_BROWSER_CLASSES)
        if (windowClass == name) return true;
    return false;
}
