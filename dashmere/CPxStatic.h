// An owner-drawn static text (the URL and path fields of the File Details window): its own text,
// colours and font, a solid, gradient or picture background, long text wrapped to its width.
// Dropping one ".bmp" file on it makes that file its background. Main thread only.
#pragma once

#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/dcbuffer.h>

// The off-screen context the field paints through, against flicker.
using CPMemDC = wxBufferedPaintDC;

class CPxStatic : public wxControl {
public:
    CPxStatic(wxWindow* parent, int id, const wxString& text, long style = 0);

    // Keeps the text and redraws.
    void setText(const wxString& text);
    const wxString& text() const { return m_text; }
    // Text set from outside replaces the kept text.
    void SetLabel(const wxString& label) override;
    // 0: solid; otherwise a gradient of the two colours (left to right).
    void setGradient(int mode, const wxColour& from, const wxColour& to);
    // The files of a drop; true when one became the picture background.
    bool dropFiles(const std::vector<std::string>& files);
    bool hasPicture() const { return m_picture.IsOk(); }
    // Draws the field as it looks now, over its client area.
    void draw(wxDC& dc);

protected:
    wxSize DoGetBestSize() const override;

private:
    void onPaint(wxPaintEvent& event);

    wxString m_text;
    wxColour m_textColour, m_background, m_gradientFrom, m_gradientTo;
    int m_gradient = 0;
    wxBitmap m_picture;
};
