// The message boxes of the control panel's pages and dialogs, as their presenters ask for them:
// the view shows them (a test answers them). Texts keep the system's own line breaks.
#pragma once

#include <string>

class CPMessages {
public:
    enum class Icon { NONE, EXCLAMATION };
    virtual ~CPMessages() = default;
    // OK and Cancel; true for OK.
    virtual bool confirm(const std::string& text, const std::string& caption) = 0;
    // OK only.
    virtual void tell(const std::string& text, const std::string& caption,
                      Icon icon = Icon::NONE) = 0;
};
