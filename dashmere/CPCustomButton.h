// An owner-drawn push button with an icon (the information button of the Preferences page):
// flat, a lighter background while hovered, sunken while pressed. Main thread only.
#pragma once

#include <wx/bitmap.h>
#include <wx/control.h>

#include "CPDrawnControls.h"

class CPCustomButton : public wxControl {
public:
    CPCustomButton(wxWindow* parent, int id, const wxString& label);

    // Keeps the icon; second is none (0), CPCustomButtonLook::S_GREY or S_DARKER, the copy drawn
    // while neither hovered nor pressed. 1 when the icon cannot be used (the button then holds
    // none), else 0.
    int setIcon(const wxBitmap& icon, int second = 0);
    // Raises the hovered-or-pressed background colour (min(30, the room left) per channel).
    void lightenHoverColor();

    bool isHovered() const { return m_hovered; }
    bool isPressed() const { return m_pressed; }
    CPColour hoverColour() const { return m_hoverBackground; }
    // Draws the button as it looks now.
    void draw(wxDC& dc);

protected:
    wxSize DoGetBestSize() const override;

private:
    void resetColours();
    void onPaint(wxPaintEvent& event);
    void onMouse(wxMouseEvent& event);

    wxBitmap m_icon, m_second;
    bool m_hovered = false, m_pressed = false;
    CPColour m_hoverBackground, m_normalBackground, m_focusBackground, m_text;
};
