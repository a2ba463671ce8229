// String helpers of the foundation library: number/text conversions, printf-style formatting,
// splitting and trimming, ASCII case handling, UTF-8/UTF-16, hexadecimal and Base64 codecs and the
// backslash escapes of the text message form.
//
// Narrow strings hold UTF-8 or raw bytes; UTF-16 text is std::u16string / char16_t. Case handling
// is ASCII only: A-Z against a-z; bytes of 0x80 and above never fold.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "DW.h"

// The white-space set of DWTrim, DWTrimLeft and the message readers: space, LF, CR, tab.
extern const char* const DW_WHITESPACE;
extern const wchar_t* const DW_WHITESPACE_W;

// --- formatting ---

// Appends the formatted text to *target (which is not cleared); returns the number of characters
// appended. A null target is an assertion failure.
int DWStringPrintf(std::string* target, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int DWStringPrintf(std::wstring* target, const wchar_t* format, ...);
// One formatting attempt into a buffer of *bufSize characters (0 becomes 32): the number of
// characters appended, or -1 after updating *bufSize for another attempt.
int DWStringPrintfTryBufferSize(const char* format, std::string* target, int* bufSize,
                                va_list args);
int DWStringPrintfTryBufferSize(const wchar_t* format, std::wstring* target, int* bufSize,
                                va_list args);
std::string DWStringVPrintf(const char* format, va_list args);

// --- numbers to text ---
std::string& DWStringAppendInt(std::string& text, int32_t value);
std::string& DWStringAppendUInt(std::string& text, uint32_t value);
std::string& DWStringAppendInt64(std::string& text, int64_t value);
std::string& DWStringAppendUInt64(std::string& text, uint64_t value);
std::string& DWStringAppendUInt16(std::string& text, uint16_t value);
// The Windows 32-bit long: takes a 32-bit value so that texts match on every platform.
std::string& DWStringAppendLong(std::string& text, int32_t value);
std::string& DWStringAppendDouble(std::string& text, double value);
std::string& DWStringAppendPointer(std::string& text, const void* pointer);
std::string DWInt64ToString(int64_t value);
std::string DWUInt64ToString(uint64_t value);
std::string DWUIntToString(uint32_t value);
std::string DWUShortToString(uint16_t value);
std::string DWIntToString(int32_t value);
std::string DWPointerToString(const void* pointer);
// Fixed-point with exactly `decimals` digits after the point ("%01.0<n>f").
std::string DWDoubleToString(int decimals, double value);
std::string DWBoolToYesNo(bool value);   // "yes" / "no"
std::string DWBoolToString(bool value);  // "true" / "false"
// Lower-case hexadecimal of the number, zero-padded to at least `width` digits.
std::string DWHexString(uint64_t value, int width);
// 1024-based: "1023B", "1.50KB", "1024.00KB" (for 1048575), "1.00GB"; negative sizes "-5B".
std::string DWFormatByteSize(int64_t bytes);

// --- text to numbers ---
// strtoll in base 10: leading white space and a sign allowed; 0 when no digit leads.
int64_t DWStringToInt64(const std::string& text);
// strtoul in base 10, clamped to 32 bits (overflow gives 4294967295).
uint32_t DWStringToUnsigned(const std::string& text);
// 0-15 for a hexadecimal digit of either case, a value above 15 for anything else.
uint32_t DWHexDigitValue(char c);
// Up to 16 hexadecimal digits; an empty text gives 0 and true.
bool DWHexToUInt64(uint64_t& out, const std::string& text);

// --- hexadecimal and Base64 ---
std::string DWToHex(const void* bytes, size_t count);
std::string DWStringToHex(const std::string& bytes);
// Writes min(text length / 2, size) bytes; an odd last digit is ignored.
void DWHexToBytes(const std::string& hex, void* buffer, size_t size);
// Standard alphabet, "=" padding, no line breaks. A null buffer is an assertion failure.
std::string DWToBase64(const void* buffer, size_t count);
std::string DWStringToBase64(const std::string& bytes);
// Decodes one line of Base64 into the buffer (at most size bytes); the number of bytes decoded,
// 0 or negative when nothing could be decoded.
int DWFromBase64(const std::string& text, void* buffer, size_t size);

// --- escapes ---
// Backslash-escapes the backslash and every character of `escapeSet` (tab, LF, CR as \t \n \r).
std::string DWEscape(const std::string& text, const std::string& escapeSet);
std::string DWUnescape(const std::string& text);
// Index of the first unescaped c at or after start; -1 when none.
int64_t DWFindUnescaped(const std::string& text, char c, size_t start);
// Items of a comma-separated escaped list, unescaped and trimmed; empty items dropped.
void DWParseEscapedList(std::list<std::string>& out, const std::string& text);
void DWParseEscapedList(std::vector<std::string>& out, const std::string& text);

// --- splitting, trimming, cutting ---
void DWSplitList(std::vector<std::string>& out, const std::string& text,
                 const std::string& separators, bool keepEmpty, bool trim,
                 bool wholeSeparator = false, size_t length = std::string::npos);
void DWSplitList(std::vector<std::string>& out, const std::string& text, const char* separators,
                 bool keepEmpty, bool trim);
void DWTrim(std::string& text);
void DWTrimLeft(std::string& text);
std::string DWStrBeforeColon(const std::string& text);
// The URL before its first '?'; empty (and a warning) when it is not an http:// or https:// URL.
std::string DWStripQueryStr(const std::string& url);
void DWReplaceChar(std::string& text, char from, char to);
std::string DWReplaceCharCopy(const std::string& text, char from, char to);
std::string DWComposeKey(const std::string& prefix, const std::string& value);
std::string DWComposeKey(int32_t number, const std::string& value);

// --- ASCII case ---
char DWCharToLower(char c);
std::string DWToLower(const std::string& text);
void DWToLowerInPlace(std::string& text);
std::string DWToUpper(const std::string& text);
bool DWCharsEqualI(const char* a, const char* b, size_t n);
bool DWStartsWithI(const std::string& text, const std::string& prefix);
bool DWStartsWithI(const std::string& text, const char* prefix);
bool DWEqualsI(const std::string& a, const std::string& b);
bool DWEqualsI(const std::string& a, const char* b);
bool DWEndsWithI(const std::string& text, const std::string& suffix);
bool DWEndsWithI(const std::string& text, const char* suffix, size_t length);
bool DWContainsI(const std::string& text, const char* needle, size_t count);
bool DWContainsI(const std::string& text, const std::string& needle);

// --- case-sensitive tests ---
bool DWStartsWith(const std::string& text, const std::string& prefix);
bool DWEndsWith(const std::string& text, const std::string& suffix);
bool DWEndsWith(const std::string& text, const char* suffix);
bool DWStringContains(const std::string& text, const char* needle);
bool DWIsLowerHex32(const std::string& text);
bool DWIsHex40(const std::string& text);
// True when every byte is printable in the classic C locale (32..126); true for "".
bool DWStringIsPrintable(const std::string& text);
// True when a byte is below 32 or equal to 127.
bool DWStringHasControlChars(const std::string& text);

// --- UTF-8 and UTF-16 (invalid input becomes U+FFFD) ---
// Converts the NUL-terminated text with its terminator into buffer[capacity]; false when nothing
// could be written (buffer too small).
bool DWUtf8ToWide(const char* utf8, char16_t* buffer, size_t capacity);
// Allocates (array new, also on failure) the UTF-16 copy with terminator; the caller delete[]s it.
bool DWUtf8ToWideArray(const char* utf8, char16_t*& out);
bool DWUtf8ToWideString(std::u16string& out, const std::string& utf8);
// Allocates (array new, also on failure) the UTF-8 copy with terminator; the caller delete[]s it.
bool DWWideToUtf8Alloc(const char16_t* wide, char*& out);
bool DWWideToUtf8String(std::string& target, const char16_t* wide);
bool DWWideStringToUtf8(std::string& out, const std::u16string& wide);
// Into buffer[size] bytes with terminator; false when it does not fit.
bool DWWideToUtf8(const char16_t* wide, char* buffer, size_t size);

// --- small arithmetic and randomness ---
uint64_t DWDivideRoundUp(uint64_t a, uint64_t b);
template <class T>
bool DWInRange(T min, T value, T max) {
    return min <= value && value <= max;
}
// A pseudo-random number in [0, 2^30) from two rand() calls.
int32_t DWRandom();

// Converts every element of in into *out (resized to in's length first).
template <class From, class To>
struct DWTransformTraits;
template <>
struct DWTransformTraits<int64_t, std::string> {
    static std::string convert(int64_t v) { return DWInt64ToString(v); }
};
template <>
struct DWTransformTraits<int, std::string> {
    static std::string convert(int v) { return DWIntToString(v); }
};
template <>
struct DWTransformTraits<std::string, unsigned> {
    static unsigned convert(const std::string& v) { return DWStringToUnsigned(v); }
};
template <class From, class To>
void DWTransformSequence(const std::vector<From>& in, std::vector<To>* out) {
    DW_ASSERT(DWLogCh::DW, out);
    out->resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) (*out)[i] = DWTransformTraits<From, To>::convert(in[i]);
}

namespace DWStrUtils {
// Splits "DOMAIN\user" at its first backslash; without one the domain is empty (logged at Info).
void splitWindowsLogin(const std::string& login, std::string& domain, std::string& user);
// Reads the bytes as UTF-16 code units, low byte first; false (logged) for an odd count.
bool convertStringToWstring(const std::string& bytes, std::u16string& out);
}  // namespace DWStrUtils
