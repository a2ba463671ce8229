/*
 * Paints a static text from state the control keeps itself: the text, its colours and an optional
 * gradient or picture. The setters and an accepted drop change that state and ask for a repaint.
 * Each paint then goes through draw, which lays down one background, a picture before a gradient
 * before the plain colour, and puts the wrapped text over it. Dropped files come in through a drop
 * target that passes their names to dropFiles as UTF-8.
 */
#include "CPxStatic.h"

#include <wx/dnd.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/textwrapper.h>

#include "CPDrawnControls.h"

namespace {

// The window owns its drop target once SetDropTarget has it, so the pointer back to the field
// stays valid for this object's life.
class FileDrop : public wxFileDropTarget {
public:
    explicit FileDrop(CPxStatic* field) : m_field(field) {}
    bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& names) override {
        std::vector<std::string> files;
        for (const wxString& name : names) files.push_back(name.utf8_string());
        return m_field->dropFiles(files);
    }

private:
    CPxStatic* m_field;
};

// The text broken at spaces and line breaks to the width.
class Wrapper : public wxTextWrapper {
public:
    // Wrap calls the two overrides below from inside the constructor; m_text is already built by
    // then.
    Wrapper(wxWindow* window, const wxString& text, int width) { Wrap(window, text, width); }
    wxString lines() const { return m_text; }

protected:
    void OnOutputLine(const wxString& line) override { m_text += line; }
    void OnNewLine() override { m_text += '\n'; }

private:
    wxString m_text;
};

}  // namespace

CPxStatic::CPxStatic(wxWindow* parent, int id, const wxString& text, long style)
    : wxControl(parent, id, wxDefaultPosition, wxDefaultSize, style | wxBORDER_NONE),
      m_text(text),
      m_textColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT)),
      m_background(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE)) {
    wxControl::SetLabel(text);
    // Stops the background from being erased before a paint, as the buffered context requires;
    // draw covers the whole area itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetDropTarget(new FileDrop(this));
    Bind(wxEVT_PAINT, &CPxStatic::onPaint, this);
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        Refresh();
        event.Skip();
    });
}

void CPxStatic::setText(const wxString& text) {
    m_text = text;
    // Named as the base version, since the field's own SetLabel calls setText and the two would
    // recurse without end.
    wxControl::SetLabel(text);
    Refresh();
}

void CPxStatic::SetLabel(const wxString& label) {
    setText(label);
}

void CPxStatic::setGradient(int mode, const wxColour& from, const wxColour& to) {
    m_gradient = mode;
    m_gradientFrom = from;
    m_gradientTo = to;
    Refresh();
}

bool CPxStatic::dropFiles(const std::vector<std::string>& files) {
    if (!CPxStaticRules::acceptsDrop(files)) return false;
    wxBitmap picture;
    // Loaded into a local bitmap first, so a file that fails to load leaves the present background
    // alone.
    if (!picture.LoadFile(wxString::FromUTF8(files.front()), wxBITMAP_TYPE_BMP)) return false;
    m_picture = picture;
    Refresh();
    return true;
}

wxSize CPxStatic::DoGetBestSize() const {
    return GetTextExtent(m_text) + wxSize(4, 4);
}

void CPxStatic::draw(wxDC& dc) {
    const wxRect area(GetClientSize());
    if (m_picture.IsOk()) {
        wxImage image = m_picture.ConvertToImage();
        // Rescale needs both sides above zero. The picture is stretched to the field without
        // keeping its proportions.
        if (area.width > 0 && area.height > 0) image.Rescale(area.width, area.height);
        dc.DrawBitmap(wxBitmap(image), 0, 0);
    } else if (m_gradient != 0) {
        dc.GradientFillLinear(area, m_gradientFrom, m_gradientTo, wxRIGHT);
    } else {
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(m_background));
        dc.DrawRectangle(area);
    }
    dc.SetFont(GetFont());
    dc.SetTextForeground(m_textColour);
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    const long style = GetWindowStyle();
    int alignment = wxALIGN_LEFT;
    if (style & wxALIGN_CENTER_HORIZONTAL) alignment = wxALIGN_CENTER_HORIZONTAL;
    if (style & wxALIGN_RIGHT) alignment = wxALIGN_RIGHT;
    const wxString shown = Wrapper(this, m_text, area.width).lines();
    dc.DrawLabel(shown, area, alignment | wxALIGN_TOP);
}

void CPxStatic::onPaint(wxPaintEvent&) {
    CPMemDC dc(this);
    draw(dc);
}
