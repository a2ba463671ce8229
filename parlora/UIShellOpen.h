// Opening a file or URL with the desktop's handler for it (xdg-open, started from an argument
// vector, never a shell).
#pragma once

#include <string>

// True when the handler took it; false with the failure's name: "ERROR_FILE_NOT_FOUND" (exit
// status 2), "SE_ERR_NOASSOC" (3: no handler), "SE_ERR_ASSOCINCOMPLETE" (any other failure).
bool UIShellOpen(const std::string& target, std::string& errorName);
