// The desktop of a run that shows no window: a letter without a prompt, or no display to be had.
// Every dialog counts as one that could not be shown, which gives each prompt its negative
// answer.
#pragma once

#include "UIDesktop.h"

class UIHeadlessDesktop : public UIDesktop {
public:
    std::string saveFileDialog(const std::string&, const std::string&,
                               const std::string&) override {
        return std::string();
    }
    std::string folderDialog(const std::string&, const std::string&) override {
        return std::string();
    }
    int messageBox(const std::string&, const std::string&, bool) override { return S_ID_CANCEL; }
    int32_t taskDialog(const SuperMessage::Description&, int&) override {
        return SuperMessage::S_FAILED;
    }
    int licenceDialog(UIPromptEulaDlg&) override { return -1; }
    Credentials credentialsDialog(const std::string&, const std::string&, std::string&,
                                  std::string&) override {
        return Credentials::ERROR;
    }
};
