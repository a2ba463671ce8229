// The uninstaller's windows on the toolkit: the task dialogs through SuperMessageDialog, the
// progress window (its caption as its name, the text centred under an icon) and the message
// box. Windows stay on the main thread: the work runs on a worker thread while the progress
// window's timer looks for the done flag every 100 ms.
#pragma once

#include "Uninstaller.h"

class UninstallWxDesktop : public UninstallDesktop {
public:
    int32_t taskDialog(const SuperMessage::Description& description, int& pressed) override;
    bool runWithProgress(const std::string& caption, const std::string& text,
                         const std::function<void()>& work, UninstallDone& done) override;
    void messageBox(const std::string& text, const std::string& caption) override;
};
