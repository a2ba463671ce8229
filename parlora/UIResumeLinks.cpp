/*
 * Checks names and URLs taken from a request, then writes, deletes or opens what they stand for.
 * Creating and deleting share linkFolder, which refuses an unusable name before a path is built
 * from it, and linkPath, which forms the file name. The prompts at the end read their values from
 * the request headers, log failures and return an empty answer, which is sent all the same.
 */
#include "UIResumeLinks.h"

#include <vector>

#include "CLIConstants.h"
#include "DWDesktopEntry.h"
#include "DWFile.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWProcess.h"
#include "DWShell.h"
#include "DWStrUtils.h"
#include "UIPromptProgram.h"
#include "UIPromptRun.h"
#include "UIText.h"

namespace {

constexpr int S_RESUME_LINK_NAME = 144;
const char* const S_LINK_ENDING = ".desktop";
const char* const S_LEGACY_PREFIX = "Resume Download ";

// Reads the bytes as unsigned: as signed ones, the bytes of a UTF-8 name from 0x80 up would be
// negative, fall below 0x20 and have the name refused.
bool hasControl(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A URL a link may carry: http or https, no blanks or control characters to split or end it.
bool isUsableUrl(const std::string& url) {
    return url.size() >= 4 && DWIsHttpUrl(url) && !hasControl(url) &&
           url.find(' ') == std::string::npos;
}

std::string linkPath(const std::string& desktop, const std::string& displayName) {
    return desktop + "/" + UITextWith(S_RESUME_LINK_NAME, displayName) + S_LINK_ENDING;
}

}  // namespace

// The name becomes part of a path, so "a/b" is refused, while a space, as in "my file.zip", is
// allowed here though not in a URL.
bool isUsableDisplayName(const std::string& displayName) {
    return displayName.size() >= 3 && displayName != "." && displayName != ".." &&
           displayName.find('/') == std::string::npos && !hasControl(displayName);
}

std::string resumeLinkTarget() {
    const std::string folder = DWGetProgramFolder();
    return folder.empty() ? std::string() : folder + "/" + CLIConstants::S_PROMPT_PROGRAM;
}

namespace {

// The desktop folder the links of a usable display name live in; empty (logged) otherwise.
std::string linkFolder(const std::string& displayName) {
    if (!isUsableDisplayName(displayName)) {
        DW_LOG_WARN(DWLogCh::DW, "Invalid file name: " + displayName);
        return std::string();
    }
    const std::string desktop = DWGetMyDesktopPath();
    if (desktop.empty()) DW_LOG_WARN(DWLogCh::DW, "Couldn't find the desktop.");
    return desktop;
}

}  // namespace

// The name, the desktop folder, the URL and the target are checked in that order, and nothing is
// written until they have passed.
bool createResumeLink(const std::string& displayName, const std::string& resumeUrl) {
    const std::string desktop = linkFolder(displayName);
    if (desktop.empty()) return false;
    const std::string path = linkPath(desktop, displayName);
    if (!isUsableUrl(resumeUrl)) {
        DW_LOG_WARN(DWLogCh::DW, "Invalid target: " + resumeUrl);
        return false;
    }
    const std::string target = resumeLinkTarget();
    if (target.empty()) {
        DW_LOG_WARN(DWLogCh::DW, "Couldn't find current directory.");
        return false;
    }
    DW_LOG_INFO(DWLogCh::DW, "Path: " + path + " UITool: " + target + " URL: " + resumeUrl);
    // The link's arguments are the letter "l" and the URL, the two that parseCommandLine requires
    // after the program's name. The name shown on the link is built from the same text 144 as its
    // file name.
    return DWCreateShortcut(target, {"l", resumeUrl}, UITextWith(S_RESUME_LINK_NAME, displayName),
                            path);
}

bool deleteResumeLink(const std::string& displayName) {
    const std::string desktop = linkFolder(displayName);
    if (desktop.empty()) return false;
    const std::string path = linkPath(desktop, displayName);
    bool result = DWFileExists(path) && DWFileDelete(path);
    const std::string legacy = desktop + "/" + S_LEGACY_PREFIX + displayName + S_LINK_ENDING;
    // When the older form exists, its delete decides the result, even if the newer one failed or
    // was absent. With neither file present the result stays false.
    if (DWFileExists(legacy)) result = DWFileDelete(legacy);
    return result;
}

bool resumeDownload(const std::string& url) {
    if (!isUsableUrl(url)) {
        DW_LOG_WARN(DWLogCh::DW, "Invalid target: " + url);
        return false;
    }
    const int status = DWShellOpen(url);
    // A status of DW_SHELL_STILL_RUNNING counts as opened, just as 0 does.
    return status == 0 || status == DW_SHELL_STILL_RUNNING;
}

std::string promptCreateResumeLink(UIPromptRun& run) {
    // The names may be written in mixed case here, since header() lower-cases them before it looks
    // them up.
    if (!createResumeLink(run.request.header("resumeFileName"), run.request.header("resumeUrl")))
        DW_LOG_WARN(DWLogCh::DW, "createResumeLink failed.");
    return std::string();
}

std::string promptDeleteResumeLinks(UIPromptRun& run) {
    std::vector<std::string> names;
    DWParseEscapedList(names, run.request.header("resumeFileNames"));
    // A name that fails is logged and the rest are still tried; a name listed twice finds no file
    // the second time and is logged as failed.
    for (const std::string& name : names)
        if (!deleteResumeLink(name))
            DW_LOG_WARN(DWLogCh::DW, "deleteResumeLink failed for :" + name);
    return std::string();
}
