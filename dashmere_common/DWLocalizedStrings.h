// The user-visible texts of the control panel, the prompt program and the setup programs: 161
// entries in 20 languages, built into the program from the text files of texts/ (one per
// language; an entry a language does not list is its English text). The language is the user's,
// chosen on the first lookup and kept for the life of the process.
//
// The user's language: the first set of LANGUAGE (its first name), LC_ALL, LC_MESSAGES and LANG,
// a POSIX locale name ("de_CH.UTF-8"), turned into a Windows language identifier by a table
// (0x0807); a language the table does not know with its country gives its primary value (0x07).
// The identifier picks the row that names it exactly, else the row of its low 8 bits, else
// English.
//
// Thread safety: make the first lookup before other threads start; the wide cache is guarded.
#pragma once

#include <cstdint>
#include <string>

// Entries the programs name. Callers pass constants; an index is not range-checked.
namespace DWText {
constexpr int S_WARNING = 158;
constexpr int S_LANGUAGE_CODE = 159;
constexpr int S_INSUFFICIENT_PERMISSIONS = 36;
constexpr int S_TAB_ABOUT = 68;
constexpr int S_TAB_APPLICATIONS = 69;
constexpr int S_TAB_PREFERENCES = 70;
constexpr int S_TAB_SUPPORT = 71;
constexpr int S_ALL = 43;
constexpr int S_BYTES = 44;
constexpr int S_GIGABYTES = 45;
constexpr int S_KILOBYTES = 46;
constexpr int S_MEGABYTES = 47;
constexpr int S_DECIMAL_MARK = 143;
constexpr int S_PRODUCT = 2;  // the control panel's message caption
constexpr int S_START = 11;
constexpr int S_STOP = 12;
constexpr int S_LAST_MODIFIED = 15;
constexpr int S_FILE_NAME = 16;
constexpr int S_SIZE = 17;
constexpr int S_STATUS = 18;
constexpr int S_NAME = 19;
constexpr int S_SUPPORT_LINK = 20;
constexpr int S_CLEAR_CACHE_CAUTION = 21;
constexpr int S_CONTINUE = 22;
constexpr int S_CONFIRM_DELETE = 23;
constexpr int S_STOP_SERVICE_CAUTION = 24;
constexpr int S_CONFIRM_DISABLE_UPLOADS = 25;
constexpr int S_CONFIRM_PAUSE_UPLOADS = 26;
constexpr int S_DESCRIPTION = 27;
constexpr int S_DESCRIPTION_UPLOADS = 28;
constexpr int S_CLEAR_CACHE_FAILED = 32;
constexpr int S_CLEAR_NOT_RUNNING = 33;
constexpr int S_DELETE_FAILED = 34;
constexpr int S_DELETE_NOT_RUNNING = 35;
constexpr int S_UPLOADS_INFO = 41;
constexpr int S_HOURS = 42;
constexpr int S_DATA_UNAVAILABLE = 48;
constexpr int S_DETAILS = 49;
constexpr int S_HOUR = 50;
constexpr int S_NOT_RUNNING = 51;
constexpr int S_RUNNING = 52;
constexpr int S_PAUSE_UPLOADS = 53;
constexpr int S_PAUSED_UNTIL = 54;
constexpr int S_DELETED = 57;
constexpr int S_SETTINGS_NOT_SAVED = 66;
constexpr int S_CLEAR_CACHE_WARNING = 72;
constexpr int S_STOP_SERVICE_WARNING = 73;
constexpr int S_LAUNCH_FAILED = 94;
}  // namespace DWText

// The entry (0 to 160) in the user's language; constant data, never freed.
const char* DWGetLocalizedString(int index);
// The same entry in UTF-16, converted on its first use and kept until the process ends: the same
// pointer every time.
const char16_t* DWGetLocalizedStringW(int index);

namespace DWLocalized {
constexpr int S_ROWS = 20;
constexpr int S_ENTRIES = 161;
constexpr int S_ENGLISH_ROW = 3;

// The user's language identifier from the environment; 0 when none is set or known.
uint16_t userLanguageId();
// The identifier of a POSIX locale name ("pt_PT.UTF-8@euro", "el", "C"); 0 when unknown.
uint16_t languageIdForLocale(const std::string& locale);
// The row an identifier picks.
int rowForLanguageId(uint16_t identifier);
// The row the first lookup chose.
int currentRow();
// An entry of a row.
const char* text(int row, int index);
}  // namespace DWLocalized
