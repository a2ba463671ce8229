// The window in front, when it is a known browser frame: the X11 active window
// (_NET_ACTIVE_WINDOW of the root) whose WM_CLASS names one of the frame classes. There is none
// without an X server (Wayland) or a window manager that names the active window.
#pragma once

// The X11 window id, or 0.
unsigned long getForegroundBrowser();
