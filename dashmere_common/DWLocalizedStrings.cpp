/*
 * Finds the user's language in the environment and serves texts from one flat table built into the
 * program. A locale name becomes a numeric identifier, the identifier becomes a row, and the row
 * is kept in a function-local static that the lookups share. UTF-16 texts are converted from the
 * UTF-8 ones on demand and cached under a lock.
 */
#include "DWLocalizedStrings.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <boost/locale/encoding_utf.hpp>

namespace {

#include "DWTextTable.inc"

// Stops the build when the included table and the header's constants disagree, since lookups
// compute offsets from these sizes.
static_assert(S_TEXT_ROWS == DWLocalized::S_ROWS && S_TEXT_ENTRIES == DWLocalized::S_ENTRIES &&
              S_TEXT_DEFAULT_ROW == DWLocalized::S_ENGLISH_ROW);

// Windows identifiers of the locales whose country changes the row or that the table's exact
// column names; every other locale goes by its language alone.
struct LocaleId {
    const char* locale;
    uint16_t identifier;
};
const LocaleId S_LOCALE_IDS[] = {
    {"cs_CZ", 0x0405}, {"da_DK", 0x0406}, {"nl_NL", 0x0413}, {"nl_BE", 0x0813}, {"en_US", 0x0409},
    {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"fi_FI", 0x040B}, {"fr_FR", 0x040C},
    {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"de_DE", 0x0407}, {"de_CH", 0x0807},
    {"de_AT", 0x0C07}, {"de_LU", 0x1007}, {"de_LI", 0x1407}, {"el_GR", 0x0408}, {"it_IT", 0x0410},
    {"it_CH", 0x0810}, {"ja_JP", 0x0411}, {"ko_KR", 0x0412}, {"nb_NO", 0x0414}, {"nn_NO", 0x0814},
    {"pl_PL", 0x0415}, {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"ru_RU", 0x0419}, {"zh_TW", 0x0404},
    {"zh_CN", 0x0804}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004}, {"zh_MO", 0x1404}, {"es_ES", 0x0C0A},
    {"es_MX", 0x080A}, {"sv_SE", 0x041D}, {"sv_FI", 0x081D}, {"tr_TR", 0x041F},
};

// Primary language values of the bare language names.
struct LanguageId {
    const char* language;
    uint16_t primary;
};
const LanguageId S_LANGUAGE_IDS[] = {
    {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07}, {"el", 0x08}, {"en", 0x09},
    {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12},
    {"nl", 0x13}, {"no", 0x14}, {"nb", 0x14}, {"nn", 0x14}, {"pl", 0x15}, {"pt", 0x16},
    {"ru", 0x19}, {"sv", 0x1D}, {"tr", 0x1F},
};

int chosenRow() {
    // Initialized once, even with several threads calling, so later changes to the environment
    // have no effect.
    static const int row = DWLocalized::rowForLanguageId(DWLocalized::userLanguageId());
    return row;
}

}  // namespace

uint16_t DWLocalized::languageIdForLocale(const std::string& locale) {
    // language[_territory][.codeset][@modifier]
    const std::string name = locale.substr(0, locale.find_first_of(".@"));
    for (const LocaleId& entry : S_LOCALE_IDS)
        if (name == entry.locale) return entry.identifier;
    // "de_CH.UTF-8" has already matched as 0x0807; "es_AR" is not listed, so it is cut to "es" and
    // gives 0x0A.
    const std::string language = name.substr(0, name.find('_'));
    for (const LanguageId& entry : S_LANGUAGE_IDS)
        if (language == entry.language) return entry.primary;
    return 0;
}

uint16_t DWLocalized::userLanguageId() {
    // The first variable with a usable name decides, even if its language is unknown: LANGUAGE=xx
    // with LANG=de_DE gives 0, not German. An empty first name, as in ":de", moves on to the next
    // variable.
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        std::string locale = value;
        if (std::strcmp(variable, "LANGUAGE") == 0) locale = locale.substr(0, locale.find(':'));
        if (!locale.empty()) return languageIdForLocale(locale);
    }
    return 0;
}

int DWLocalized::rowForLanguageId(uint16_t identifier) {
    for (int row = 0; row < S_TEXT_ROWS; ++row)
        if (S_TEXT_ROW_IDS[row].identifier == identifier) return row;
    // Runs only after every row failed the exact test, so a country's own row wins over a general
    // one. Without its own row, 0x0C07 takes the first row whose primary is 0x07.
    for (int row = 0; row < S_TEXT_ROWS; ++row)
        if (S_TEXT_ROW_IDS[row].primary == (identifier & 0xFF)) return row;
    return S_TEXT_DEFAULT_ROW;
}

int DWLocalized::currentRow() {
    return chosenRow();
}

const char* DWLocalized::text(int row, int index) {
    // Rows lie one after another: row 3, entry 44 is at 3 * 161 + 44 = 527. Neither argument is
    // checked.
    return S_TEXTS[row * S_TEXT_ENTRIES + index];
}

const char* DWGetLocalizedString(int index) {
    return DWLocalized::text(chosenRow(), index);
}

const char16_t* DWGetLocalizedStringW(int index) {
    static std::mutex lock;
    static std::unique_ptr<std::u16string> cache[S_TEXT_ENTRIES];
    std::lock_guard<std::mutex> guard(lock);
    std::unique_ptr<std::u16string>& copy = cache[index];
    // A filled slot is not replaced, so the returned pointer stays valid after the lock is
    // released.
    if (!copy)
        copy = std::make_unique<std::u16string>(
            boost::locale::conv::utf_to_utf<char16_t>(DWGetLocalizedString(index)));
    return copy->c_str();
}
