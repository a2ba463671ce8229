// What the prompts ask of the user's desktop: the dialogs and the message boxes. The views
// (ui/UIWxDesktop) show real windows; tests answer from a script. Every text is UTF-8; the
// dialogs are modal and owned by the prompt's parent, when there is one.
#pragma once

#include <string>

#include "SuperMessage.h"

class UIPromptEulaDlg;

class UIDesktop {
public:
    // Message box and dialog results, as the system numbers them.
    static constexpr int S_ID_OK = 1;
    static constexpr int S_ID_CANCEL = 2;
    static constexpr int S_ID_ABORT = 3;
    static constexpr int S_ID_RETRY = 4;

    // Results of the credentials dialog.
    enum class Credentials { OK, ERROR, CANCELED };

    virtual ~UIDesktop() = default;

    // Picks the prompts' parent, once the run has started.
    virtual void chooseParent() {}

    // The save-file dialog in the folder, holding the suggested name, with the overwrite prompt
    // and the filter "All Files" (*.*); defaultExtension (without ".") is added to a typed name
    // without one. The chosen path, or empty when cancelled.
    virtual std::string saveFileDialog(const std::string& folder, const std::string& suggestedName,
                                       const std::string& defaultExtension) = 0;
    // The folder browser opened in the folder, with the title line; the chosen folder, or empty.
    virtual std::string folderDialog(const std::string& folder, const std::string& title) = 0;
    // An exclamation box with Retry and Cancel (retryCancel) or OK alone; the button's id.
    virtual int messageBox(const std::string& text, const std::string& caption,
                           bool retryCancel) = 0;
    // SuperMessage's contract.
    virtual int32_t taskDialog(const SuperMessage::Description& description, int& pressed) = 0;
    // The licence dialog over its model (texts, document, the choice); S_ID_OK, S_ID_CANCEL, or
    // -1 when it could not be shown.
    virtual int licenceDialog(UIPromptEulaDlg& dialog) = 0;
    // The proxy credentials dialog: the user name in clear, the password masked. Neither value
    // may reach a log.
    virtual Credentials credentialsDialog(const std::string& message, const std::string& caption,
                                          std::string& user, std::string& password) = 0;
};
