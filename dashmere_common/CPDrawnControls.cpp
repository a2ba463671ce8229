/*
 * Computes pixel copies, colours and drawing choices for the drawn controls as pure functions:
 * each works on its arguments alone and returns a new value, so no order of calls is needed.
 */
#include "CPDrawnControls.h"

#include <algorithm>
#include <cctype>

CPPixels CPCustomButtonLook::grey(const CPPixels& pixels) {
    CPPixels out = pixels;
    for (size_t i = 0; i + 3 < out.size(); i += 4) {
        const int r = out[i], g = out[i + 1], b = out[i + 2];
        if (r == 0 && g == 0 && b == 0) continue;
        // Pure red (255, 0, 0) gives 76.245, cut to 76 in all three channels.
        const int value = std::min(255, static_cast<int>(0.299 * r + 0.587 * g + 0.114 * b));
        out[i] = out[i + 1] = out[i + 2] = static_cast<uint8_t>(value);
    }
    return out;
}

CPPixels CPCustomButtonLook::darker(const CPPixels& pixels) {
    CPPixels out = pixels;
    // Multiplies before dividing to keep precision: 255 becomes 765 / 4 = 191. The fourth byte,
    // alpha, is not touched.
    for (size_t i = 0; i + 3 < out.size(); i += 4)
        for (size_t c = 0; c < 3; ++c) out[i + c] = static_cast<uint8_t>(out[i + c] * 3 / 4);
    return out;
}

CPColour CPCustomButtonLook::lighten(const CPColour& colour) {
    // One shared amount keeps the differences between channels: (240, 100, 50) has room 15 and
    // becomes (255, 115, 65).
    const int room = 255 - std::max({colour.red, colour.green, colour.blue});
    const int amount = std::min(30, room);
    return CPColour{static_cast<uint8_t>(colour.red + amount),
                    static_cast<uint8_t>(colour.green + amount),
                    static_cast<uint8_t>(colour.blue + amount)};
}

CPCustomButtonLook::Look CPCustomButtonLook::look(const State& state, bool haveSecondIcon) {
    Look look;
    look.hoverColours = state.hovered || state.pressed;
    look.focusColours = !look.hoverColours && state.focused;
    // Pressed outranks hovered, so a button that is both gets the pressed border.
    if (state.pressed)
        look.border =
            state.flat ? (state.flatBorder ? Border::SUNKEN : Border::NONE) : Border::SHADOW_FRAME;
    else if (!state.flat)
        look.border = Border::RAISED_EDGE;
    else if (state.hovered && state.flatBorder)
        look.border = Border::RAISED;
    look.secondIcon = haveSecondIcon && !state.pressed && !state.hovered;
    look.offset = state.pressed ? 1 : 0;
    look.focusRectangle = state.focused && !state.flat;
    return look;
}

bool CPxStaticRules::acceptsDrop(const std::vector<std::string>& files) {
    if (files.size() != 1) return false;
    const std::string& name = files.front();
    if (name.size() < 4) return false;
    std::string ending = name.substr(name.size() - 4);
    // tolower is undefined for negative values, so each character is taken as unsigned.
    std::transform(ending.begin(), ending.end(), ending.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ending == ".bmp";
}
