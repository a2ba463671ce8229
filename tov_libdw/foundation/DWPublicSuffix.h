// DWPublicSuffix: the suffixes under which anyone may register a name ("com", "co.uk", "*.ck"),
// from Debian's list file, read once; a few common suffixes when the file is missing. Cookie
// domains and the search for a proxy configuration host stop there.
#pragma once

#include <string>

namespace DWPublicSuffix {

// domain: lower case, without a leading or trailing dot.
bool isPublicSuffix(const std::string& domain);
// Reads the named list at the next question; "" is the system's list again.
void setListPath(const std::string& path);

}  // namespace DWPublicSuffix
