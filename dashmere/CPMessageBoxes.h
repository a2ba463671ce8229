// The presenters' message boxes as the toolkit's, over a window of the page or dialog.
#pragma once

#include <wx/window.h>

#include "CPMessages.h"

class CPMessageBoxes : public CPMessages {
public:
    explicit CPMessageBoxes(wxWindow* parent) : m_parent(parent) {}
    bool confirm(const std::string& text, const std::string& caption) override;
    void tell(const std::string& text, const std::string& caption, Icon icon) override;
    // The system's CR LF line ends as the toolkit shows them.
    static wxString display(const std::string& text);

private:
    wxWindow* m_parent;
};
