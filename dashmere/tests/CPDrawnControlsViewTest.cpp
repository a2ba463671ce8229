// The drawn controls in a window: the information button's hover and pressed looks, and a
// details field that takes a dropped bitmap as its background.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <wx/dcmemory.h>
#include <wx/dnd.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/uiaction.h>

#include "CPCustomButton.h"
#include "CPxStatic.h"
#include "TestSupport.h"
#include "WxTestFixture.h"
#include "XvfbPeer.h"

namespace {

// Gives each test a hidden frame with a panel for its controls, and a temporary folder. The test
// calls show once its controls are in place. TearDown also runs after a skip, when frame is still
// null.
class CPDrawnControlsViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!WxTest::startToolkit()) GTEST_SKIP() << "no X server (Xvfb) for the windows";
        wxInitAllImageHandlers();
        frame = new wxFrame(nullptr, wxID_ANY, "drawn controls", wxPoint(50, 50), wxSize(400, 300));
        // A frame sizes a lone child to its whole area: the controls sit on a panel.
        panel = new wxPanel(frame);
        folder = DWTest::makeTempDir("drop");
    }
    void TearDown() override {
        if (frame) frame->Destroy();
        // Destroy only queues a top-level window for deletion; running the loop lets that happen
        // before the next test.
        WxTest::pumpFor(50);
    }
    // The control drawn off-screen; the colour of one pixel.
    template <typename Control>
    static std::string pixel(Control* control, int x, int y) {
        return colourAt(control, x, y).GetAsString(wxC2S_HTML_SYNTAX).utf8_string();
    }
    template <typename Control>
    static wxColour colourAt(Control* control, int x, int y) {
        wxBitmap bitmap(control->GetClientSize());
        {
            // The inner block ends the context before the bitmap is read, since the bitmap stays
            // selected into it until then.
            wxMemoryDC dc(bitmap);
            control->draw(dc);
        }
        const wxImage image = bitmap.ConvertToImage();
        return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
    }
    void show() {
        frame->Show();
        ASSERT_TRUE(WxTest::pump([&] { return frame->IsShownOnScreen(); }));
        WxTest::pumpFor(100);
    }

    wxFrame* frame = nullptr;
    wxPanel* panel = nullptr;
    std::string folder;
};

TEST_F(CPDrawnControlsViewTest, TheButtonIsLighterWhileHoveredAndSunkenWhilePressed) {
    auto* button = new CPCustomButton(panel, 1201, "i");
    button->SetSize(10, 10, 80, 30);
    wxImage icon(8, 8);
    // One even colour, so any pixel of the icon will do: 200, 40, 40 is C8, 28, 28 in hexadecimal,
    // the "#C82828" looked for below.
    icon.SetRGB(wxRect(0, 0, 8, 8), 200, 40, 40);
    EXPECT_EQ(0, button->setIcon(wxBitmap(icon), CPCustomButtonLook::S_DARKER));
    // An empty bitmap is reported with 1, a usable one with 0; the call after this sets the icon
    // that the drawing checks look for.
    EXPECT_EQ(1, button->setIcon(wxBitmap()));
    EXPECT_EQ(0, button->setIcon(wxBitmap(icon)));
    const CPColour face = button->hoverColour();
    button->lightenHoverColor();
    EXPECT_EQ(CPCustomButtonLook::lighten(face), button->hoverColour());
    int clicks = 0;
    button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
    show();
    EXPECT_EQ(button, wxWindow::FindWindowById(1201, panel));
    EXPECT_EQ(button, wxWindow::FindWindowByName("i", panel));
    // Taken at mid-width near the top edge, above the icon's row, so that the same spot of the
    // face can be compared once the pointer is over the button.
    const wxColour normal = colourAt(button, 40, 2);
    // The icon is drawn at its place.
    EXPECT_EQ("#C82828", pixel(button, 5, 15));

    wxUIActionSimulator simulator;
    // Simulated input travels through the X server and comes back as events, so each step waits
    // for the button's own state to change before a colour is read.
    simulator.MouseMove(button->ClientToScreen(wxPoint(40, 15)));
    ASSERT_TRUE(WxTest::pump([&] { return button->isHovered(); }));
    const wxColour hovered = colourAt(button, 40, 2);
    EXPECT_GT(hovered.Red() + hovered.Green() + hovered.Blue(),
              normal.Red() + normal.Green() + normal.Blue());

    simulator.MouseDown();
    ASSERT_TRUE(WxTest::pump([&] { return button->isPressed(); }));
    // Sunken: the top edge is the shadow colour, and the icon moved by one pixel.
    EXPECT_EQ(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW)
                  .GetAsString(wxC2S_HTML_SYNTAX)
                  .utf8_string(),
              pixel(button, 40, 0));
    EXPECT_EQ("#C82828", pixel(button, 11, 16));
    simulator.MouseUp();
    // The click is counted on the release, not on the press, and the pressed state has ended by
    // then.
    ASSERT_TRUE(WxTest::pump([&] { return clicks == 1; }));
    EXPECT_FALSE(button->isPressed());
}

TEST_F(CPDrawnControlsViewTest, ADroppedBitmapBecomesTheBackgroundAndOtherDropsAreIgnored) {
    auto* field = new CPxStatic(panel, 1202, "http://origin.test/a/long/path/to/a/file.bin");
    field->SetSize(10, 60, 200, 40);
    show();
    // Two pixels in from the bottom right corner of the 200 by 40 field. The address has no spaces
    // to break at, so it stays one line at the top and this pixel shows the background alone.
    const std::string face = pixel(field, 198, 38);
    wxImage picture(4, 4);
    picture.SetRGB(wxRect(0, 0, 4, 4), 10, 200, 30);
    // The upper-case extension checks that the name is matched without regard to case.
    const std::string bitmap = folder + "/back.BMP";
    ASSERT_TRUE(picture.SaveFile(wxString::FromUTF8(bitmap), wxBITMAP_TYPE_BMP));
    const std::string text = folder + "/notes.txt";
    DWTest::writeFile(text, "not a picture");
    // The right extension over the wrong content: the name alone must not be enough.
    DWTest::writeFile(folder + "/fake.bmp", "not a picture either");

    // The target is called directly, which follows the path of a real drop into dropFiles without
    // needing a drag source.
    auto* target = dynamic_cast<wxFileDropTarget*>(field->GetDropTarget());
    ASSERT_NE(nullptr, target);
    wxArrayString files;
    files.Add(wxString::FromUTF8(text));
    EXPECT_FALSE(target->OnDropFiles(5, 5, files));
    EXPECT_FALSE(field->hasPicture());
    EXPECT_EQ(face, pixel(field, 198, 38));
    files[0] = wxString::FromUTF8(folder + "/fake.bmp");
    EXPECT_FALSE(target->OnDropFiles(5, 5, files));
    files[0] = wxString::FromUTF8(bitmap);
    // The same good bitmap twice is refused because there are two names; with the second removed,
    // it is accepted.
    files.Add(wxString::FromUTF8(bitmap));
    EXPECT_FALSE(target->OnDropFiles(5, 5, files));

    files.RemoveAt(1);
    EXPECT_TRUE(target->OnDropFiles(5, 5, files));
    EXPECT_TRUE(field->hasPicture());
    // The 4 by 4 picture is stretched over the whole field, so its colour reaches this corner: 10,
    // 200, 30 is 0A, C8, 1E.
    EXPECT_EQ("#0AC81E", pixel(field, 198, 38));

    // The text set from outside is the one kept and drawn.
    field->SetLabel("other text");
    EXPECT_EQ("other text", field->text());
}

}  // namespace
