// The rules of the control panel's drawn controls, apart from their drawing: the second icon of
// a custom button, its hover colour and the look of each state, and which dropped files a static
// field takes as its picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A colour as its three channels.
struct CPColour {
    uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const CPColour& other) const = default;
};

// Icon pixels, 4 bytes each (red, green, blue, alpha), row after row.
using CPPixels = std::vector<uint8_t>;

class CPCustomButtonLook {
public:
    // The second icon's kind: setIcon's values for a grey or a darker copy of the icon.
    static constexpr int S_GREY = -2;
    static constexpr int S_DARKER = -3;

    // Each pixel 0.299 R + 0.587 G + 0.114 B in all three channels, black kept black, alpha kept.
    static CPPixels grey(const CPPixels& pixels);
    // Each channel reduced by a quarter, alpha kept.
    static CPPixels darker(const CPPixels& pixels);
    // Every channel raised by the same amount: min(30, the least room left to 255).
    static CPColour lighten(const CPColour& colour);

    enum class Border { NONE, SUNKEN, SHADOW_FRAME, RAISED_EDGE, RAISED };
    struct State {
        bool pressed = false, hovered = false, focused = false, disabled = false;
        bool flat = true, flatBorder = true;
    };
    struct Look {
        Border border = Border::NONE;
        bool hoverColours = false;  // the hovered-or-pressed colour pair, else focused or normal
        bool focusColours = false;
        bool secondIcon = false;  // the normal (not hovered, not pressed) look's icon
        int offset = 0;           // pixels the icon and text move while pressed
        bool focusRectangle = false;
    };
    // How the button draws in a state; offset is the pressed text offset (1).
    static Look look(const State& state, bool haveSecondIcon);
};

class CPxStaticRules {
public:
    // A drop the field takes as its picture: exactly one file whose name ends in ".bmp", any case.
    static bool acceptsDrop(const std::vector<std::string>& files);
};
