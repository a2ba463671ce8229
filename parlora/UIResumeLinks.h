// Resume links: launchers on the user's desktop that start the prompt program with "l" and a
// download's resume URL ("c" creates one, "d" deletes them by their display names), and "r",
// which opens a URL with the desktop.
//
//   <desktop>/Resume Download - <name>.desktop     (text 144 with the name)
//   <desktop>/Resume Download <name>.desktop       (an older form, deleted too)
//
// The name comes from a web page: one that could leave the desktop folder ("/", ".", "..",
// control characters) is refused, and the URL must be http or https.
#pragma once

#include <string>

struct UIPromptRun;

// False (logged "Invalid file name: " / "Invalid target: " ...) when the link was not written.
bool createResumeLink(const std::string& displayName, const std::string& resumeUrl);
// True when the last delete tried succeeded.
bool deleteResumeLink(const std::string& displayName);
// Opens the http or https URL with the desktop (xdg-open); false when refused or it failed.
bool resumeDownload(const std::string& url);

// The program a resume link starts: the running prompt program itself.
std::string resumeLinkTarget();
// True for a name that stays one file name in the desktop folder (and has 3 bytes at least).
bool isUsableDisplayName(const std::string& displayName);

std::string promptCreateResumeLink(UIPromptRun& run);
std::string promptDeleteResumeLinks(UIPromptRun& run);
