// The drawn controls' rules: second icons, the hover colour, the look of each state, drops.
#include <gtest/gtest.h>

#include "CPDrawnControls.h"

namespace {

TEST(CPDrawnControlsTest, SecondIconsAreGreyOrDarkerCopies) {
    // Four pixels of four bytes each, with alpha last. Alpha must pass through both conversions
    // unchanged, which the values 128 and 0 would reveal. The last pixel, with red 1, tests
    // rounding at the low end.
    const CPPixels icon = {0, 0, 0, 255, 200, 100, 50, 128, 255, 255, 255, 0, 1, 0, 0, 255};
    // 0.299*200 + 0.587*100 + 0.114*50 = 124.2; 255 stays 255; 0.299 gives 0.
    EXPECT_EQ((CPPixels{0, 0, 0, 255, 124, 124, 124, 128, 255, 255, 255, 0, 0, 0, 0, 255}),
              CPCustomButtonLook::grey(icon));
    // Each colour is cut to three quarters and the fraction dropped: 50 gives 37.5 and so 37, 255
    // gives 191.25 and so 191, and 1 gives 0.
    EXPECT_EQ((CPPixels{0, 0, 0, 255, 150, 75, 37, 128, 191, 191, 191, 0, 0, 0, 0, 255}),
              CPCustomButtonLook::darker(icon));
}

// All three channels rise by the same amount, at most 30 and no more than the brightest channel
// has left. For {10, 250, 0} that is 255 - 250 = 5, giving {15, 255, 5}. A colour with a channel
// at 255 therefore stays as it is.
TEST(CPDrawnControlsTest, HoverColourRisesByTheRoomLeft) {
    const struct {
        CPColour before, after;
    } cases[] = {
        {{240, 240, 240}, {255, 255, 255}},
        {{100, 150, 200}, {130, 180, 230}},
        {{10, 250, 0}, {15, 255, 5}},
        {{255, 0, 0}, {255, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.after, CPCustomButtonLook::lighten(c.before));
}

TEST(CPDrawnControlsTest, PressedButtonsLookSunkenAndHoveredOnesRaised) {
    using B = CPCustomButtonLook::Border;
    // Fields not named keep the defaults of State, under which the button is flat with a flat
    // border. Pressed wins over hovered for the border, and only a pressed button shifts its
    // content, by 1. The second icon belongs to the idle button and gives way once it is hovered
    // or pressed.
    const struct {
        CPCustomButtonLook::State state;
        B border;
        bool hoverColours, secondIcon;
        int offset;
    } cases[] = {
        {{}, B::NONE, false, true, 0},
        {{.hovered = true}, B::RAISED, true, false, 0},
        {{.pressed = true, .hovered = true}, B::SUNKEN, true, false, 1},
        {{.pressed = true, .flatBorder = false}, B::NONE, true, false, 1},
        {{.pressed = true, .flat = false}, B::SHADOW_FRAME, true, false, 1},
        {{.flat = false}, B::RAISED_EDGE, false, true, 0},
        {{.hovered = true, .flatBorder = false}, B::NONE, true, false, 0},
    };
    for (const auto& c : cases) {
        const auto look = CPCustomButtonLook::look(c.state, true);
        EXPECT_EQ(c.border, look.border);
        EXPECT_EQ(c.hoverColours, look.hoverColours);
        EXPECT_EQ(c.secondIcon, look.secondIcon);
        EXPECT_EQ(c.offset, look.offset);
    }
    // The same idle state as the first case, but with false as the second argument: then there is
    // no second icon to show.
    EXPECT_FALSE(CPCustomButtonLook::look({}, false).secondIcon);
    // Focus shows as a rectangle on a button that is not flat, while a flat one gets the focus
    // colours instead.
    EXPECT_TRUE(CPCustomButtonLook::look({.focused = true, .flat = false}, false).focusRectangle);
    EXPECT_FALSE(CPCustomButtonLook::look({.focused = true}, false).focusRectangle);
    EXPECT_TRUE(CPCustomButtonLook::look({.focused = true}, false).focusColours);
}

// The name must end in ".bmp" in any letter case, dot included, so "bmp" and "a.bmp.txt" fail.
// None of these files is created here, so the answer rests on the list alone. Two bitmaps are
// refused outright instead of the first being taken.
TEST(CPDrawnControlsTest, OnlyOneBitmapFileIsTaken) {
    const struct {
        std::vector<std::string> files;
        bool taken;
    } cases[] = {
        {{"/tmp/a.bmp"}, true},
        {{"/tmp/A.BMP"}, true},
        {{"/tmp/a.Bmp"}, true},
        {{"/tmp/a.txt"}, false},
        {{"/tmp/bmp"}, false},
        {{".bmp"}, true},
        {{"/tmp/a.bmp", "/tmp/b.bmp"}, false},
        {{}, false},
        {{"/tmp/a.bmp.txt"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.taken, CPxStaticRules::acceptsDrop(c.files));
}

}  // namespace
