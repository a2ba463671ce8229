/*
 * Builds the confirmation dialogs for opening a file, deleting a file and enabling uploads, shows
 * them through UIDesktop and turns the pressed button into the answer text. The open and delete
 * dialogs share a countdown: their callback keeps the first button disabled for three seconds and
 * writes the remaining time into its label, with CountdownState carrying the progress between
 * calls. The overloads taking a UIPromptRun pass its desktop, and where needed its parameter, to
 * the ones that do the work. Opening a target through the shell asks no question and shows a box
 * only when the launch fails.
 */
#include "UIPromptConfirm.h"

#include <cinttypes>
#include <cstdio>

#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWShell.h"
#include "UIDesktop.h"
#include "UIPromptEula.h"
#include "UIPromptProgram.h"
#include "UIPromptRun.h"
#include "UIText.h"
#include "zv.h"
#include "zv_internal.h"

namespace {

enum Text {
    S_CANCEL = 8,
    S_DELETE_QUESTION = 23,
    S_DELETE = 80,
    S_OPEN_QUESTION = 86,
    S_ENABLE_UPLOADS = 87,
    S_LAUNCH_FAILED = 94,
    S_NO = 134,
    S_OPEN = 136,
    S_OPEN_TITLE = 137,
    S_PRODUCT = 139,
    S_ENABLE_UPLOADS_QUESTION = 140,
    S_YES = 160,
};

constexpr int64_t S_COUNTDOWN_SECONDS = 3;
// The room the countdown's "3 - " takes before the caption.
const char* const S_COUNTDOWN_ROOM = "    ";

// The description's callback keeps a reference to state, so the caller's state must outlive the
// dialog. Both callers of this helper therefore take it from the prompt function, where it is a
// local declared before the dialog is shown.
SuperMessage::Description confirmation(const std::string& title, const std::string& instruction,
                                       const std::string& content, const std::string& caption,
                                       CountdownState& state) {
    state = CountdownState{0, false, caption};
    SuperMessage::Description description;
    description.windowTitle = title;
    description.mainInstruction = instruction;
    description.content = content;
    description.mainIcon = SuperMessage::S_ICON_INFORMATION;
    description.allowCancellation = true;
    description.callbackTimer = true;
    description.buttons = {{SuperMessage::S_BUTTON_FIRST, S_COUNTDOWN_ROOM + caption},
                           {SuperMessage::S_BUTTON_SECOND, "&" + UIText(S_CANCEL)}};
    // Enter cancels, even after the countdown has enabled the first button.
    description.defaultButton = SuperMessage::S_BUTTON_SECOND;
    description.callback = [&state](SuperMessage::Window& window,
                                    SuperMessage::Notification notification, uint64_t wParam,
                                    const std::string&) {
        return countdownCallback(window, notification, wParam, state);
    };
    return description;
}

// The cast to unsigned prints a negative code as its bit pattern: SuperMessage::S_FAILED gives "hr
// = 0x80004005".
std::string hexResult(int32_t result) {
    char text[32];
    std::snprintf(text, sizeof text, "hr = 0x%" PRIx32, static_cast<uint32_t>(result));
    return text;
}

}  // namespace

// S_CREATED must come first, as it disables the button that the timer later enables. Button clicks
// fall to the default case, whose 0 lets the dialog close.
int countdownCallback(SuperMessage::Window& window, SuperMessage::Notification notification,
                      uint64_t wParam, CountdownState& state) {
    switch (notification) {
        case SuperMessage::S_CREATED:
            state.second = 0;
            state.enabled = false;
            window.enableButton(SuperMessage::S_BUTTON_FIRST, false);
            updateCountdownLabel(state, window);
            return 1;
        case SuperMessage::S_TIMER: {
            // wParam is the time since the dialog appeared, in milliseconds: 1200 gives second 1
            // and the label "2 - " before the caption, 3000 enables the button.
            const int64_t seconds = static_cast<int64_t>(wParam / 1000);
            // Ticks arrive several times a second; the label is rewritten only when the whole
            // second changes.
            if (seconds == state.second) return 0;
            state.second = seconds;
            // Compared with >= because a late tick may skip the third second, say from 2 to 4.
            if (seconds >= S_COUNTDOWN_SECONDS) {
                // Later seconds still get here, so the flag keeps the button from being enabled
                // and relabelled again.
                if (!state.enabled) {
                    window.enableButton(SuperMessage::S_BUTTON_FIRST, true);
                    window.setButtonText(SuperMessage::S_BUTTON_FIRST, state.caption);
                    state.enabled = true;
                }
            } else {
                updateCountdownLabel(state, window);
            }
            return 0;
        }
        default:
            return 0;
    }
}

// Callers keep state.second below S_COUNTDOWN_SECONDS, so the number shown runs from 3 down to 1.
void updateCountdownLabel(const CountdownState& state, SuperMessage::Window& window) {
    window.setButtonText(
        SuperMessage::S_BUTTON_FIRST,
        std::to_string(S_COUNTDOWN_SECONDS - state.second) + " - " + state.caption);
}

int hyperlinkCallback(SuperMessage::Window&, SuperMessage::Notification notification, uint64_t,
                      const std::string& link) {
    // Only web pages: a translation's link must not start anything else.
    if (notification == SuperMessage::S_HYPERLINK_CLICKED && DWIsHttpUrl(link)) {
        DWShellOpen(link);
    }
    return 0;
}

SuperMessage::Description openFileDescription(const std::string& path, CountdownState& state) {
    const std::string name = fileNameFromPath(path);
    const std::string title = UITextWith(S_OPEN_TITLE, name);
    return confirmation(title, title, UITextWith(S_OPEN_QUESTION, name), "&" + UIText(S_OPEN),
                        state);
}

SuperMessage::Description deleteFileDescription(const std::string& path, CountdownState& state) {
    const std::string name = fileNameFromPath(path);
    return confirmation(UIText(S_PRODUCT), UIText(S_PRODUCT), UITextWith(S_DELETE_QUESTION, name),
                        "&" + UIText(S_DELETE), state);
}

// Has no countdown and leaves allowCancellation off, so it closes only through one of its two
// buttons. With defaultButton left at 0, Enter presses the first one, Yes.
SuperMessage::Description enableUploadsDescription() {
    SuperMessage::Description description;
    description.windowTitle = UIText(S_PRODUCT);
    description.mainInstruction = UIText(S_ENABLE_UPLOADS);
    description.content = UIText(S_ENABLE_UPLOADS_QUESTION);
    description.mainIcon = SuperMessage::S_ICON_INFORMATION;
    description.enableHyperlinks = true;
    description.buttons = {{SuperMessage::S_BUTTON_FIRST, "&" + UIText(S_YES)},
                           {SuperMessage::S_BUTTON_SECOND, "&" + UIText(S_NO)}};
    description.callback = &hyperlinkCallback;
    return description;
}

std::string promptOpenFile(UIDesktop& desktop, const std::string& path) {
    CountdownState state;
    int pressed = 0;
    const int32_t result = desktop.taskDialog(openFileDescription(path, state), pressed);
    // A dialog that could not be shown, a cancelled one and the second button all give "FAILED".
    return result >= 0 && pressed == SuperMessage::S_BUTTON_FIRST ? "OK" : "FAILED";
}

std::string promptDeleteFile(UIDesktop& desktop, const std::string& path) {
    CountdownState state;
    int pressed = 0;
    const int32_t result = desktop.taskDialog(deleteFileDescription(path, state), pressed);
    // Unlike the open prompt, a dialog that could not be shown is told apart from a refusal by its
    // code.
    if (result < 0) return hexResult(result);
    return pressed == SuperMessage::S_BUTTON_FIRST ? "OK" : "Cancel";
}

std::string promptEnableUploads(UIDesktop& desktop) {
    int pressed = 0;
    const int32_t result = desktop.taskDialog(enableUploadsDescription(), pressed);
    bool failed = result < 0;
    std::string message =
        failed ? "Internal error opening prompt dialog (SuperMessage() dialog failed)" : "Success";
    // Pressing No is not a failure: the answer then carries success, accepted false and the
    // message "Success".
    const bool accepted = !failed && pressed == SuperMessage::S_BUTTON_FIRST;
    // Uploads are enabled only after a Yes. If that fails, accepted stays true while the success
    // flag turns false and the message becomes the library's error text.
    if (accepted && zv_enableUploads() != 0) {
        failed = true;
        message = zv_errorToString(zv_getLastError());
        DW_LOG_WARN(DWLogCh::DW,
                    "Failed to write user settings file to enable uploads: " + message);
    }
    return UIPromptAnswer(!failed, accepted, message);
}

std::string promptOpenFile(UIPromptRun& run) {
    return promptOpenFile(run.desktop, run.parameter);
}

std::string promptDeleteFile(UIPromptRun& run) {
    return promptDeleteFile(run.desktop, run.parameter);
}

std::string promptEnableUploads(UIPromptRun& run) {
    return promptEnableUploads(run.desktop);
}

// Answers "OK" once the launch succeeds and an empty string otherwise. A refused target is only
// logged, while a failed launch is also shown to the user.
std::string promptShellOpen(UIPromptRun& run) {
    // The agent hands over absolute paths, a resume link a URL: only web pages are opened that
    // way, and nothing the handler could read as an option.
    if (run.parameter[0] != '/' && !DWIsHttpUrl(run.parameter)) {
        DW_LOG_WARN(DWLogCh::DW, "Invalid target: " + run.parameter);
        return std::string();
    }
    std::string error;
    if (DWShellOpenFile(error, run.parameter)) return "OK";
    DW_LOG_WARN(DWLogCh::DW, "xdg-open failed for '" + run.parameter + "': " + error);
    // With false the box has OK alone, so its result holds no choice and is dropped.
    run.desktop.messageBox(UIText(S_LAUNCH_FAILED) + ": " + error, UIText(S_LAUNCH_FAILED), false);
    return std::string();
}
