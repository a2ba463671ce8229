// The confirmations: "o" (may the downloaded file be opened), "k" (may it be deleted), "u" (may
// uploads be switched on), and "l", which opens a file or URL with the desktop.
//
// "o" and "k" keep their confirm button (200) disabled for three seconds, counting down on it:
//   "3 - Open", "2 - Open", "1 - Open", then "Open", usable.
#pragma once

#include <cstdint>
#include <string>

#include "SuperMessage.h"

class UIDesktop;
struct UIPromptRun;

struct CountdownState {
    int64_t second = 0;
    bool enabled = false;
    std::string caption;
};

// The task dialog callback of "o" and "k".
int countdownCallback(SuperMessage::Window& window, SuperMessage::Notification notification,
                      uint64_t wParam, CountdownState& state);
void updateCountdownLabel(const CountdownState& state, SuperMessage::Window& window);
// The callback of "u": a link of the content opens with the desktop; the dialog stays.
int hyperlinkCallback(SuperMessage::Window& window, SuperMessage::Notification notification,
                      uint64_t wParam, const std::string& link);

// The dialogs' descriptions (the callbacks bound to state, which must outlive the dialog).
SuperMessage::Description openFileDescription(const std::string& path, CountdownState& state);
SuperMessage::Description deleteFileDescription(const std::string& path, CountdownState& state);
SuperMessage::Description enableUploadsDescription();

std::string promptOpenFile(UIDesktop& desktop, const std::string& path);
std::string promptDeleteFile(UIDesktop& desktop, const std::string& path);
std::string promptEnableUploads(UIDesktop& desktop);

std::string promptOpenFile(UIPromptRun& run);
std::string promptDeleteFile(UIPromptRun& run);
std::string promptEnableUploads(UIPromptRun& run);
std::string promptShellOpen(UIPromptRun& run);
