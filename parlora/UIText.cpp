/*
 * Looks up a localized text and fills its first "%s"; a text without one comes back unchanged.
 */
#include "UIText.h"

#include "DWLocalizedStrings.h"

std::string UIText(int entry) {
    return DWGetLocalizedString(entry);
}

std::string UITextWith(int entry, const std::string& value) {
    std::string text = UIText(entry);
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}
