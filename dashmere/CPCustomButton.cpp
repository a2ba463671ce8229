/*
 * Implements a push button that paints itself. Mouse and focus events change m_pressed and
 * m_hovered and call Refresh, and the repaint that follows reaches draw, which asks
 * CPCustomButtonLook::look for the colours, border, icon and offset of the current state. A press
 * followed by a release inside the client area is sent as wxEVT_BUTTON with the control's id, so a
 * parent binds it like a native button. The icon counts towards the best size, so setIcon belongs
 * before any sizing by GetBestSize.
 */
#include "CPCustomButton.h"

#include <wx/dcbuffer.h>
#include <wx/image.h>
#include <wx/renderer.h>
#include <wx/settings.h>

namespace {

CPColour toColour(const wxColour& colour) {
    return CPColour{colour.Red(), colour.Green(), colour.Blue()};
}

wxColour toWx(const CPColour& colour) {
    return wxColour(colour.red, colour.green, colour.blue);
}

// The image's pixels as CPPixels and back.
CPPixels pixelsOf(const wxImage& image) {
    const int count = image.GetWidth() * image.GetHeight();
    // Four bytes a pixel, while wxImage keeps three colour bytes and a separate alpha plane. Pixel
    // 2 is read from bytes 6 to 8 and lands in 8 to 10, with its alpha in 11.
    CPPixels pixels(static_cast<size_t>(count) * 4);
    const unsigned char* rgb = image.GetData();
    for (int i = 0; i < count; ++i) {
        pixels[i * 4] = rgb[i * 3];
        pixels[i * 4 + 1] = rgb[i * 3 + 1];
        pixels[i * 4 + 2] = rgb[i * 3 + 2];
        // An image without an alpha plane counts as fully opaque.
        pixels[i * 4 + 3] = image.HasAlpha() ? image.GetAlpha()[i] : 255;
    }
    return pixels;
}

wxBitmap bitmapOf(const CPPixels& pixels, const wxImage& shape) {
    // wxImage shares its data between plain copies, so a deep Copy() is needed before writing
    // through GetData(). Size and transparency come from shape; the fourth byte of each pixel is
    // not used. The pixels must therefore hold four bytes for each pixel of shape.
    wxImage image = shape.Copy();
    unsigned char* rgb = image.GetData();
    for (int i = 0; i < image.GetWidth() * image.GetHeight(); ++i)
        for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = pixels[i * 4 + c];
    return wxBitmap(image);
}

}  // namespace

CPCustomButton::CPCustomButton(wxWindow* parent, int id, const wxString& label)
    : wxControl(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE) {
    SetLabel(label);
    SetName(label);
    // wxAutoBufferedPaintDC in onPaint requires this style, which also stops the system from
    // erasing the background first and causing flicker.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    resetColours();
    Bind(wxEVT_PAINT, &CPCustomButton::onPaint, this);
    for (auto type : {wxEVT_ENTER_WINDOW, wxEVT_LEAVE_WINDOW, wxEVT_MOTION, wxEVT_LEFT_DOWN,
                      wxEVT_LEFT_DCLICK, wxEVT_LEFT_UP})
        Bind(type, &CPCustomButton::onMouse, this);
    // wxWidgets expects a window that captures the mouse to handle this event. The capture is
    // already gone, so nothing is released here, and with m_pressed cleared a later button release
    // makes no click.
    Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) {
        m_pressed = m_hovered = false;
        Refresh();
    });
    Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& event) {
        m_hovered = false;
        Refresh();
        event.Skip();
    });
    Bind(wxEVT_SYS_COLOUR_CHANGED, [this](wxSysColourChangedEvent& event) {
        resetColours();
        Refresh();
        event.Skip();
    });
}

// The three backgrounds start out equal, so hovering changes the fill only after
// lightenHoverColor. Each call goes back to the system's button face, a lightened hover colour
// included.
void CPCustomButton::resetColours() {
    m_hoverBackground = m_normalBackground = m_focusBackground =
        toColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    m_text = toColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT));
}

int CPCustomButton::setIcon(const wxBitmap& icon, int second) {
    // Both icons are cleared first, so an invalid bitmap removes the old ones and returns 1. A
    // value of second that is neither grey nor darker leaves m_second empty.
    m_icon = m_second = wxBitmap();
    int result = 0;
    if (icon.IsOk()) {
        m_icon = icon;
        const wxImage image = icon.ConvertToImage();
        if (second == CPCustomButtonLook::S_GREY)
            m_second = bitmapOf(CPCustomButtonLook::grey(pixelsOf(image)), image);
        else if (second == CPCustomButtonLook::S_DARKER)
            m_second = bitmapOf(CPCustomButtonLook::darker(pixelsOf(image)), image);
    } else {
        result = 1;
    }
    // The best size is cached by wxWidgets; without this, GetBestSize() would go on answering for
    // the previous icon.
    InvalidateBestSize();
    Refresh();
    return result;
}

void CPCustomButton::lightenHoverColor() {
    // Works on the current hover colour, so repeated calls add up.
    m_hoverBackground = CPCustomButtonLook::lighten(m_hoverBackground);
    Refresh();
}

wxSize CPCustomButton::DoGetBestSize() const {
    wxSize size = GetTextExtent(GetLabel());
    if (m_icon.IsOk()) {
        size.x += m_icon.GetWidth() + 3;
        size.y = std::max(size.y, m_icon.GetHeight());
    }
    // The margins are added last. A text of 40 by 13 with a 16 by 16 icon gives 40 + 16 + 3 + 12 =
    // 71 by 16 + 8 = 24. The 3 matches the gap draw leaves after the icon.
    return size + wxSize(12, 8);
}

void CPCustomButton::draw(wxDC& dc) {
    CPCustomButtonLook::State state;
    state.pressed = m_pressed;
    state.hovered = m_hovered;
    state.focused = HasFocus();
    state.disabled = !IsEnabled();
    const CPCustomButtonLook::Look look = CPCustomButtonLook::look(state, m_second.IsOk());
    const wxRect area(GetClientSize());
    // Hover colours take precedence over focus colours when the look asks for both.
    const CPColour background = look.hoverColours   ? m_hoverBackground
                                : look.focusColours ? m_focusBackground
                                                    : m_normalBackground;
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(toWx(background)));
    dc.DrawRectangle(area);
    const wxColour light = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNHIGHLIGHT);
    const wxColour shadow = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW);
    const auto frame = [&](const wxColour& topLeft, const wxColour& bottomRight) {
        dc.SetPen(wxPen(topLeft));
        dc.DrawLine(area.GetLeft(), area.GetBottom(), area.GetLeft(), area.GetTop());
        dc.DrawLine(area.GetLeft(), area.GetTop(), area.GetRight(), area.GetTop());
        dc.SetPen(wxPen(bottomRight));
        dc.DrawLine(area.GetRight(), area.GetTop(), area.GetRight(), area.GetBottom());
        // DrawLine leaves out its end point, so the line runs to one pixel left of the area;
        // otherwise the bottom left corner would keep the other colour.
        dc.DrawLine(area.GetRight(), area.GetBottom(), area.GetLeft() - 1, area.GetBottom());
    };
    switch (look.border) {
        case CPCustomButtonLook::Border::SUNKEN:
            // Same lines as the raised border with the two colours exchanged, which makes the
            // button look pressed in.
            frame(shadow, light);
            break;
        case CPCustomButtonLook::Border::SHADOW_FRAME:
            frame(shadow, shadow);
            break;
        case CPCustomButtonLook::Border::RAISED_EDGE:
        case CPCustomButtonLook::Border::RAISED:
            frame(light, shadow);
            break;
        case CPCustomButtonLook::Border::NONE:
            break;
    }
    int x = 3 + look.offset;
    const wxBitmap& icon = look.secondIcon ? m_second : m_icon;
    if (icon.IsOk()) {
        const wxBitmap shown = state.disabled ? icon.ConvertToDisabled() : icon;
        // Centred vertically, then shifted by the look's offset: a 16 pixel icon in a height of 24
        // sits at 4, or at 5 with an offset of 1.
        dc.DrawBitmap(shown, x, (area.height - icon.GetHeight()) / 2 + look.offset, true);
        x += icon.GetWidth() + 3;
    }
    const wxSize text = dc.GetTextExtent(GetLabel());
    // Centres the label in the space right of the icon. With a width of 71, a 16 pixel icon and no
    // offset, x is 22, so a text of 40 starts at 22 + 9 / 2 = 26.
    const int textX = x + (area.width - x - text.x) / 2;
    const int textY = (area.height - text.y) / 2 + look.offset;
    if (state.disabled) {
        // Embossed: the highlight one pixel off, then the shadow.
        dc.SetTextForeground(light);
        dc.DrawText(GetLabel(), textX + 1, textY + 1);
        dc.SetTextForeground(shadow);
    } else {
        dc.SetTextForeground(toWx(m_text));
    }
    dc.DrawText(GetLabel(), textX, textY);
    if (look.focusRectangle)
        wxRendererNative::Get().DrawFocusRect(this, dc, wxRect(area).Deflate(3));
}

void CPCustomButton::onPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    draw(dc);
}

void CPCustomButton::onMouse(wxMouseEvent& event) {
    const wxEventType type = event.GetEventType();
    if (type == wxEVT_LEAVE_WINDOW) {
        m_hovered = false;
    } else if (type == wxEVT_ENTER_WINDOW || type == wxEVT_MOTION) {
        // While the mouse is captured, motion events also arrive from outside the button, so the
        // position decides; dragging out ends the hover and dragging back restores it.
        m_hovered = GetClientRect().Contains(event.GetPosition());
    } else if (type == wxEVT_LEFT_DOWN || type == wxEVT_LEFT_DCLICK) {
        // A double click is a second click.
        m_pressed = true;
        // Capturing brings the release here even when it happens outside the button. The test
        // avoids a second capture on top of one still held.
        if (!HasCapture()) CaptureMouse();
    } else if (type == wxEVT_LEFT_UP && m_pressed) {
        // The press is ended and the capture released before the click is sent, so a handler that
        // opens a dialog does not find the mouse still captured.
        m_pressed = false;
        if (HasCapture()) ReleaseMouse();
        if (GetClientRect().Contains(event.GetPosition())) {
            wxCommandEvent click(wxEVT_BUTTON, GetId());
            click.SetEventObject(this);
            // The handler runs to its end inside this call, and Refresh() below still uses the
            // button, so a handler must not delete it directly.
            ProcessWindowEvent(click);
        }
    }
    Refresh();
    // Skipping lets the default handling go on.
    event.Skip();
}
