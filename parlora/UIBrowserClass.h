// The browser frames a prompt may be owned by, known by their window class.
#pragma once

#include <string>

// Exactly, case-sensitively, one of the four frame classes.
bool UIIsBrowserFrameClass(const std::string& windowClass);
