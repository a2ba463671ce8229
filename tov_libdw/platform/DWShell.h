// Handing files, folders and web addresses to the user's desktop programs: xdg-open, started
// from an argument vector (never through a shell) with the target as its one argument, so no
// text of the target can change what is run.
#pragma once

#include <string>

// DWShellOpen's answer when xdg-open was still running at the bound: a desktop without its own
// opener runs the program inside xdg-open, so that the open is under way.
constexpr int DW_SHELL_STILL_RUNNING = -2;

// Runs xdg-open on the target in the working folder (empty: the caller's) and waits at most
// waitMs for it. Its exit status (0 opened, 1 bad arguments, 2 no such file, 3 no program for
// it, 4 failed), DW_SHELL_STILL_RUNNING, or -1 when it could not be started.
int DWShellOpen(const std::string& target, const std::string& workingFolder = "",
                int waitMs = 5000);

// Opens the file in its program. False with the error name set: "ERROR_FILE_NOT_FOUND" when the
// file is missing, "SE_ERR_NOASSOC" when no program opens it (or there is no opener at all),
// "SE_ERR_ASSOCINCOMPLETE" for any other failure. On success the name is cleared.
bool DWShellOpenFile(std::string& errorName, const std::string& path);
