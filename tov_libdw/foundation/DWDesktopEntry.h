// The user's desktop: the folders the desktop names (user-dirs.dirs) and the launchers that
// stand on it, Desktop Entry files:
//
//   [Desktop Entry]
//   Type=Application
//   Name=<name: "\\", LF, CR and tab escaped as \\ \n \r \t>
//   Exec="<target>" "<argument>" ...   each quoted, '"', '`', '$' and '\' escaped inside the
//                                      quotes, then '\' escaped again as every value's is, and
//                                      '%' doubled (a lone '%' starts a field code)
//   Path=<the target's folder>
//   Terminal=false
#pragma once

#include <string>
#include <vector>

// The user's folder of that kind ("DESKTOP", "DOCUMENTS", ...) from user-dirs.dirs in
// XDG_CONFIG_HOME (or ~/.config), "$HOME" expanded; without an entry $HOME/Desktop for the
// desktop and $HOME for the others. Empty when HOME is unset.
std::string DWGetUserDirectory(const std::string& kind);
// The desktop folder; empty (logged "Unable to find the current user's desktop") when unknown.
std::string DWGetMyDesktopPath();

// The two escapes of the format, on their own for tests.
std::string DWDesktopEntryEscapeString(const std::string& value);
std::string DWDesktopEntryExec(const std::string& target,
                               const std::vector<std::string>& arguments);

// Writes the launcher of target with its arguments at linkPath (replacing the file as a whole).
// False (logged) for a relative target, a value holding a control character the format cannot
// carry, or a failed write.
bool DWCreateShortcut(const std::string& target, const std::vector<std::string>& arguments,
                      const std::string& name, const std::string& linkPath);
