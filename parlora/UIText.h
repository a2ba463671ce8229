// The prompt program's texts: entries of the localized text table, and an entry with its one
// "%s" filled (the value taken as it is, never as a format).
#pragma once

#include <string>

std::string UIText(int entry);
std::string UITextWith(int entry, const std::string& value);
