// The desktop of the prompt program on the window toolkit: each UIDesktop call is one modal
// window, owned by the prompt's parent.
#pragma once

#include "UIDesktop.h"

class wxWindow;

class UIWxDesktop : public UIDesktop {
public:
    explicit UIWxDesktop(wxWindow* parent = nullptr) : m_parent(parent) {}

    // A browser frame in front is looked for and logged; the toolkit's dialogs are placed over
    // the screen's centre either way.
    void chooseParent() override;
    std::string saveFileDialog(const std::string& folder, const std::string& suggestedName,
                               const std::string& defaultExtension) override;
    std::string folderDialog(const std::string& folder, const std::string& title) override;
    int messageBox(const std::string& text, const std::string& caption, bool retryCancel) override;
    int32_t taskDialog(const SuperMessage::Description& description, int& pressed) override;
    int licenceDialog(UIPromptEulaDlg& dialog) override;
    Credentials credentialsDialog(const std::string& message, const std::string& caption,
                                  std::string& user, std::string& password) override;

    // The ids of the credentials dialog's fields.
    static constexpr int S_ID_USER = 1101;
    static constexpr int S_ID_PASSWORD = 1102;

private:
    wxWindow* m_parent;
};
