/*
 * Text helpers built in layers: number formatting goes through the printf wrappers, which retry
 * with a growing buffer; the list parsers rest on the escape and trim helpers; and the UTF-8 and
 * UTF-16 calls share code-point helpers that put U+FFFD in place of malformed input. Case handling
 * covers ASCII letters alone and ignores the locale. Results come back by value, are appended to
 * the caller's string, or fill an out parameter; DWUtf8ToWideArray and DWWideToUtf8Alloc hand over
 * memory that the caller must delete[].
 */
#include "DWStrUtils.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

// The same four characters as isWhite below; a change to one set needs the same change in the
// other, or trimming and its callers disagree.
const char* const DW_WHITESPACE = " \n\r\t";
const wchar_t* const DW_WHITESPACE_W = L" \n\r\t";

namespace {
const char S_BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char S_HEX_DIGITS[] = "0123456789abcdef";
const char32_t S_REPLACEMENT = 0xFFFD;

bool isWhite(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Shared body of the narrow and wide attempts: vsnprintf and vswprintf differ in what they report
// for a cut text (the needed length against -1), and both forms are handled.
template <class Char, class Format>
int tryBufferSize(const Char* format, std::basic_string<Char>* target, int* bufSize, va_list args,
                  Format formatter) {
    // A result of -1 means "call again with the same bufSize variable", which by then holds a
    // larger size; target is untouched until a try succeeds. A 40-character narrow text fails at
    // 32, sets 41 and fits at the second try; a wide one goes from 32 to 64.
    DW_ASSERT(DWLogCh::DW, bufSize);
    if (*bufSize == 0) *bufSize = 32;
    std::unique_ptr<Char[]> buffer(new Char[*bufSize]);
    // The formatter uses up the list it is given, so each try works on a copy and the caller's
    // args stay good for the next one.
    va_list copy;
    va_copy(copy, args);
    int charsWritten = formatter(buffer.get(), static_cast<size_t>(*bufSize), format, copy);
    va_end(copy);
    // A count equal to the buffer size is a cut text too, as the terminator takes one place.
    if (charsWritten < 0 || charsWritten >= *bufSize) {
        if (charsWritten >= 0) {
            *bufSize = charsWritten + 1;
        } else {
            DW_ASSERT(DWLogCh::DW, charsWritten == -1);
            // Returning 0 rather than -1 ends the caller's retry loop with nothing appended; the
            // test also keeps the doubling within int.
            if (*bufSize > INT_MAX / 2) return 0;  // no text of that size can be made
            *bufSize *= 2;
        }
        return -1;
    }
    size_t before = target->size();
    target->append(buffer.get(), static_cast<size_t>(charsWritten));
    return static_cast<int>(target->size() - before);
}

// Decodes one code point of UTF-8 at text[i], advancing i; malformed sequences (overlong forms,
// surrogates, values above U+10FFFF, cut sequences) give U+FFFD and skip one byte.
char32_t decodeUtf8(const unsigned char* text, size_t length, size_t& i) {
    unsigned char c = text[i];
    if (c < 0x80) {
        ++i;
        return c;
    }
    // extra is the number of continuation bytes and minimum the smallest value that needs a
    // sequence of this length, used below to reject overlong forms.
    size_t extra;
    char32_t value, minimum;
    if ((c & 0xE0) == 0xC0) {
        extra = 1, value = c & 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2, value = c & 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3, value = c & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return S_REPLACEMENT;
    }
    for (size_t k = 1; k <= extra; ++k) {
        // Skipping the lead byte alone lets the bytes after it be decoded afresh: E2 82 41 gives
        // U+FFFD for E2, U+FFFD for the stray 82, and then "A".
        if (i + k >= length || (text[i + k] & 0xC0) != 0x80) {
            ++i;
            return S_REPLACEMENT;
        }
        value = (value << 6) | (text[i + k] & 0x3F);
    }
    // C0 AF shows the overlong case: it decodes to 0x2F, which is below the two-byte minimum of
    // 0x80.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++i;
        return S_REPLACEMENT;
    }
    i += extra + 1;
    return value;
}

// Values above U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten
// bits 0x3D give D83D and lower ten bits 0x200 give DE00.
void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

std::u16string utf8ToUtf16(const char* utf8, size_t length) {
    std::u16string out;
    // The byte count is an upper bound for the UTF-16 units: even a four-byte sequence makes just
    // two, so the string does not grow again.
    out.reserve(length);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
    size_t i = 0;
    while (i < length) appendUtf16(out, decodeUtf8(p, length, i));
    return out;
}

// The lead byte carries the length mark and the top bits, and each further byte six bits: U+20AC
// becomes E2 82 AC. It does not check for surrogates itself; utf16ToUtf8 replaces them before
// calling.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Lone surrogates become U+FFFD.
std::string utf16ToUtf8(const char16_t* wide, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t u = wide[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            // Reverses the split in appendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra ++i then steps over the low half, which would otherwise be read
            // again as a lone surrogate.
            u = 0x10000 + ((u - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = S_REPLACEMENT;
        }
        appendUtf8(out, u);
    }
    return out;
}

// The text must be non-null and end in a zero unit; the callers test for null first.
size_t wideLength(const char16_t* wide) {
    size_t n = 0;
    while (wide[n]) ++n;
    return n;
}
}  // namespace

// --- formatting ---

int DWStringPrintfTryBufferSize(const char* format, std::string* target, int* bufSize,
                                va_list args) {
    return tryBufferSize(
        format, target, bufSize, args,
        [](char* b, size_t n, const char* f, va_list a) { return vsnprintf(b, n, f, a); });
}

int DWStringPrintfTryBufferSize(const wchar_t* format, std::wstring* target, int* bufSize,
                                va_list args) {
    return tryBufferSize(
        format, target, bufSize, args,
        [](wchar_t* b, size_t n, const wchar_t* f, va_list a) { return vswprintf(b, n, f, a); });
}

int DWStringPrintf(std::string* target, const char* format, ...) {
    DW_ASSERT(DWLogCh::DW, target);
    // Starting at 0 makes the first try pick the initial size; later tries find the size the
    // failed one left here.
    int bufSize = 0;
    int result;
    va_list args;
    va_start(args, format);
    while ((result = DWStringPrintfTryBufferSize(format, target, &bufSize, args)) == -1) {
    }
    // The result is the number of characters appended, not the length of target, whose earlier
    // text is kept.
    va_end(args);
    return result;
}

int DWStringPrintf(std::wstring* target, const wchar_t* format, ...) {
    DW_ASSERT(DWLogCh::DW, target);
    int bufSize = 0;
    int result;
    va_list args;
    va_start(args, format);
    while ((result = DWStringPrintfTryBufferSize(format, target, &bufSize, args)) == -1) {
    }
    va_end(args);
    return result;
}

std::string DWStringVPrintf(const char* format, va_list args) {
    std::string out;
    int bufSize = 0;
    while (DWStringPrintfTryBufferSize(format, &out, &bufSize, args) == -1) {
    }
    return out;
}

// --- numbers to text ---

std::string& DWStringAppendInt(std::string& text, int32_t value) {
    // The cast is needed because a variadic argument must have exactly the type its conversion
    // names; the other integer appenders widen for the same reason.
    DWStringPrintf(&text, "%lld", static_cast<long long>(value));
    return text;
}
std::string& DWStringAppendUInt(std::string& text, uint32_t value) {
    DWStringPrintf(&text, "%llu", static_cast<unsigned long long>(value));
    return text;
}
std::string& DWStringAppendInt64(std::string& text, int64_t value) {
    DWStringPrintf(&text, "%lld", static_cast<long long>(value));
    return text;
}
std::string& DWStringAppendUInt64(std::string& text, uint64_t value) {
    DWStringPrintf(&text, "%llu", static_cast<unsigned long long>(value));
    return text;
}
std::string& DWStringAppendUInt16(std::string& text, uint16_t value) {
    DWStringPrintf(&text, "%hu", value);
    return text;
}
std::string& DWStringAppendLong(std::string& text, int32_t value) {
    DWStringPrintf(&text, "%lld", static_cast<long long>(value));
    return text;
}
std::string& DWStringAppendDouble(std::string& text, double value) {
    // Fixed at two decimals; DWDoubleToString takes the number of decimals as an argument.
    text += DWDoubleToString(2, value);
    return text;
}
std::string& DWStringAppendPointer(std::string& text, const void* pointer) {
    DWStringPrintf(&text, "%p", pointer);
    return text;
}
std::string DWInt64ToString(int64_t value) {
    std::string s;
    return DWStringAppendInt64(s, value);
}
std::string DWUInt64ToString(uint64_t value) {
    std::string s;
    return DWStringAppendUInt64(s, value);
}
std::string DWUIntToString(uint32_t value) {
    std::string s;
    DWStringPrintf(&s, "%u", value);
    return s;
}
std::string DWUShortToString(uint16_t value) {
    std::string s;
    return DWStringAppendUInt16(s, value);
}
std::string DWIntToString(int32_t value) {
    std::string s;
    DWStringPrintf(&s, "%d", value);
    return s;
}
std::string DWPointerToString(const void* pointer) {
    std::string s;
    return DWStringAppendPointer(s, pointer);
}
std::string DWDoubleToString(int decimals, double value) {
    // The format is itself made by a print: decimals 2 gives "%01.02f", in which the precision
    // "02" reads as 2, so 3.14159 becomes "3.14".
    std::string format;
    DWStringPrintf(&format, "%%01.0%df", decimals);
    std::string s;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    DWStringPrintf(&s, format.c_str(), value);
#pragma GCC diagnostic pop
    return s;
}
std::string DWBoolToYesNo(bool value) {
    return value ? "yes" : "no";
}
std::string DWBoolToString(bool value) {
    return value ? "true" : "false";
}
std::string DWHexString(uint64_t value, int width) {
    std::string s;
    // width is a minimum filled with leading zeros: 255 at width 4 gives "00ff", and a longer
    // number is not cut.
    DWStringPrintf(&s, "%0*llx", width, static_cast<unsigned long long>(value));
    return s;
}

// Units step by 1024 and every unit above bytes shows two decimals: 1536 gives "1.50KB". A
// negative size is below the first limit and prints as plain bytes.
std::string DWFormatByteSize(int64_t n) {
    const int64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;
    if (n < KB) return DWInt64ToString(n) + "B";
    if (n < MB) return DWDoubleToString(2, static_cast<double>(n) / KB) + "KB";
    if (n < GB) return DWDoubleToString(2, static_cast<double>(n) / MB) + "MB";
    return DWDoubleToString(2, static_cast<double>(n) / GB) + "GB";
}

// --- text to numbers ---

int64_t DWStringToInt64(const std::string& text) {
    // strtoll skips leading white space and stops at the first character that does not fit: "12ab"
    // gives 12, text without a number gives 0, and values out of range clamp to the 64-bit limits.
    return strtoll(text.c_str(), nullptr, 10);
}

uint32_t DWStringToUnsigned(const std::string& text) {
    unsigned long v = strtoul(text.c_str(), nullptr, 10);
    // strtoul is 64-bit here; values that need more than 32 bits saturate as on the 32-bit build.
    if (v > UINT32_MAX) {
        // A negative text wraps as strtoul does on 32 bits: "-1" gives 4294967295.
        long long s = strtoll(text.c_str(), nullptr, 10);
        // The lowest text that still wraps is "-4294967295", which gives 1; anything below it,
        // like a positive value that is too large, gives the maximum.
        if (s < 0 && s >= -static_cast<long long>(UINT32_MAX)) return static_cast<uint32_t>(s);
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(v);
}

uint32_t DWHexDigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
    // Lies outside 0 to 15, so a caller can tell a non-digit by testing for more than 15.
    return 0xFF;
}

bool DWHexToUInt64(uint64_t& out, const std::string& text) {
    out = 0;
    // Sixteen digits fill 64 bits exactly, so the multiplication below cannot lose any. Leading
    // zeros count towards the limit as well.
    if (text.size() > 16) return false;
    for (char c : text) {
        uint32_t d = DWHexDigitValue(c);
        // On a bad character out keeps the value of the digits before it, so only the result tells
        // success. An empty text succeeds with 0, and "1f" gives 1 * 16 + 15 = 31.
        if (d > 15) return false;
        out = out * 16 + d;
    }
    return true;
}

// --- hexadecimal and Base64 ---

std::string DWToHex(const void* bytes, size_t count) {
    std::string out;
    out.reserve(count * 2);
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        // The high half comes first, so the byte 0x3A is written as "3a".
        out.push_back(S_HEX_DIGITS[p[i] >> 4]);
        out.push_back(S_HEX_DIGITS[p[i] & 0x0F]);
    }
    return out;
}

std::string DWStringToHex(const std::string& bytes) {
    return DWToHex(bytes.data(), bytes.size());
}

void DWHexToBytes(const std::string& hex, void* buffer, size_t size) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    // Whichever is shorter sets the count: "0a1b2" gives the two bytes 0A 1B, its odd last digit
    // is dropped, and the rest of buffer keeps what it held. The number of bytes written is not
    // reported, so callers must know it from the lengths.
    size_t n = std::min(hex.size() / 2, size);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(((DWHexDigitValue(hex[2 * i]) & 0x0F) << 4) |
                                            (DWHexDigitValue(hex[2 * i + 1]) & 0x0F));
}

std::string DWToBase64(const void* buffer, size_t count) {
    DW_ASSERT(DWLogCh::DW, buffer);
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    std::string out;
    // Every started group of three bytes takes four characters, so 4 bytes reserve 8.
    out.reserve((count + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        // Three bytes make one 24-bit number that is read off as four 6-bit indexes, highest
        // first: "Man" becomes "TWFu".
        uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out.push_back(S_BASE64_ALPHABET[(v >> 18) & 63]);
        out.push_back(S_BASE64_ALPHABET[(v >> 12) & 63]);
        out.push_back(S_BASE64_ALPHABET[(v >> 6) & 63]);
        out.push_back(S_BASE64_ALPHABET[v & 63]);
    }
    // Two bytes left over are 16 bits, which need three characters with the last two bits zero,
    // plus one '=' to fill the quad: "Ma" becomes "TWE=".
    if (count - i == 2) {
        uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
        out.push_back(S_BASE64_ALPHABET[(v >> 18) & 63]);
        out.push_back(S_BASE64_ALPHABET[(v >> 12) & 63]);
        out.push_back(S_BASE64_ALPHABET[(v >> 6) & 63]);
        out.push_back('=');
    } else if (count - i == 1) {
        // One byte left over needs two characters and two '=': "M" becomes "TQ==".
        uint32_t v = p[i] << 16;
        out.push_back(S_BASE64_ALPHABET[(v >> 18) & 63]);
        out.push_back(S_BASE64_ALPHABET[(v >> 12) & 63]);
        out += "==";
    }
    return out;
}

std::string DWStringToBase64(const std::string& bytes) {
    return DWToBase64(bytes.data(), bytes.size());
}

// Decodes in blocks of 1024 characters, each cut to whole quads, straight with EVP_DecodeBlock:
// no filter chain to build per call. The rules are those the callers have always had: padding
// counts only at a block's end, characters short of a quad at the end are left out, and a block
// that does not decode ends the output.
int DWFromBase64(const std::string& text, void* buffer, size_t size) {
    if (text.empty() || size == 0) return 0;
    constexpr size_t block = 1024;
    // Each block is decoded here first and then copied, as the last one may yield more bytes than
    // the caller's buffer has left.
    unsigned char decoded[block / 4 * 3];
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char* out = static_cast<unsigned char*>(buffer);
    // The total is returned as an int, so no more than INT_MAX bytes are produced, however large
    // the buffer.
    const size_t wanted = std::min<size_t>(size, INT_MAX);
    size_t total = 0;
    for (size_t pos = 0; pos < text.size() && total < wanted; pos += block) {
        // Clearing the low two bits rounds down to a multiple of 4: a last block of 10 characters
        // decodes 8. Full blocks lose nothing, as 1024 is itself such a multiple.
        const size_t quads = std::min(block, text.size() - pos) & ~size_t{3};
        int n = EVP_DecodeBlock(decoded, in + pos, static_cast<int>(quads));
        // EVP_DecodeBlock counts padding as zero bytes: "TQ==" reports 3, and the two '=' bring
        // that down to 1.
        if (quads > 2 && in[pos + quads - 1] == '=') {
            --n;
            if (in[pos + quads - 2] == '=') --n;
        }
        // A failed decode returns -1 and the padding correction can only lower it, so the test
        // holds after it too. The bytes of earlier blocks still count in the result.
        if (n < 0) break;
        const size_t take = std::min(static_cast<size_t>(n), wanted - total);
        memcpy(out + total, decoded, take);
        total += take;
    }
    return static_cast<int>(total);
}

// --- escapes ---

std::string DWEscape(const std::string& text, const std::string& escapeSet) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The backslash is escaped even when escapeSet does not name it, or DWUnescape could not
        // tell it from an escape. The set must not hold the letters n, r or t: they would be
        // written as "\n", "\r" or "\t" and read back as control characters.
        if (c == '\\' || escapeSet.find(c) != std::string::npos) {
            out.push_back('\\');
            out.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string DWUnescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash at the very end has nothing to escape and is kept as it is. Any character
        // other than n, r and t after a backslash stands for itself, so "\," gives ",".
        if (c == '\\' && i + 1 < text.size()) {
            char e = text[++i];
            out.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Steps over each backslash together with the character after it: in "a\,b,c" the comma found is
// the one at index 4, not 2. start must not point between a backslash and its character, or an
// escaped one would match. A search for the backslash itself finds nothing.
int64_t DWFindUnescaped(const std::string& text, char c, size_t start) {
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (text[i] == c) return static_cast<int64_t>(i);
    }
    return -1;
}

// Cuts at the unescaped commas first and unescapes each piece afterwards; the other order would
// turn "\," into a separator. The text "a\,b, c,," gives "a,b" and "c", as empty items are dropped
// after trimming. The list is cleared before text is read, so text must not be one of its own
// elements.
template <class Container>
static void parseEscapedList(Container& out, const std::string& text) {
    out.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        int64_t comma = DWFindUnescaped(text, ',', pos);
        size_t end = comma < 0 ? text.size() : static_cast<size_t>(comma);
        std::string item = DWUnescape(text.substr(pos, end - pos));
        DWTrim(item);
        if (!item.empty()) out.push_back(item);
        if (comma < 0) break;
        pos = end + 1;
    }
}

void DWParseEscapedList(std::list<std::string>& out, const std::string& text) {
    parseEscapedList(out, text);
}
void DWParseEscapedList(std::vector<std::string>& out, const std::string& text) {
    parseEscapedList(out, text);
}

// --- splitting, trimming, cutting ---

void DWSplitList(std::vector<std::string>& out, const std::string& text,
                 const std::string& separators, bool keepEmpty, bool trim, bool wholeSeparator,
                 size_t length) {
    DW_ASSERT(DWLogCh::DW, !separators.empty());
    // With one character both modes find the same places, so the single-character search serves
    // for both.
    if (separators.size() == 1) wholeSeparator = false;
    // Limits the split to the first length characters of text; a larger length means the whole
    // text.
    const size_t end = length < text.size() ? length : text.size();
    out.clear();
    size_t pos = 0;
    while (pos < end) {
        size_t match;
        if (wholeSeparator) {
            match = text.find(separators, pos);
            // A separator that runs past the limit counts as not found, so the last item reaches
            // up to the limit.
            if (match == std::string::npos || match + separators.size() > end) match = end;
        } else {
            match = text.find_first_of(separators, pos);
            if (match == std::string::npos || match > end) match = end;
        }
        std::string item = text.substr(pos, match - pos);
        if (trim) DWTrim(item);
        if (keepEmpty || !item.empty()) out.push_back(item);
        // The last item ran up to the end with no separator after it, so the trailing empty item
        // below must not be added.
        if (match == end) return;
        pos = match + (wholeSeparator ? separators.size() : 1);
    }
    // Reached when the range is empty or ends in a separator: with keepEmpty, "a,,b," gives "a",
    // "", "b" and "", and an empty text gives one empty item.
    if (keepEmpty) out.emplace_back();
}

void DWSplitList(std::vector<std::string>& out, const std::string& text, const char* separators,
                 bool keepEmpty, bool trim) {
    // A null pointer must not reach the std::string constructor; it becomes an empty set, which
    // the assertion in the main overload covers.
    DWSplitList(out, text, std::string(separators ? separators : ""), keepEmpty, trim);
}

void DWTrim(std::string& text) {
    size_t first = 0;
    while (first < text.size() && isWhite(text[first])) ++first;
    // Stopping at first keeps the two ends from crossing when the text is all white space, which
    // leaves an empty string.
    size_t last = text.size();
    while (last > first && isWhite(text[last - 1])) --last;
    text = text.substr(first, last - first);
}

void DWTrimLeft(std::string& text) {
    size_t first = 0;
    while (first < text.size() && isWhite(text[first])) ++first;
    text.erase(0, first);
}

std::string DWStrBeforeColon(const std::string& text) {
    size_t colon = text.find(':');
    // Without a colon the result is empty, not the whole text: "host:80" gives "host", while
    // "host" gives "".
    return colon == std::string::npos ? std::string() : text.substr(0, colon);
}

std::string DWStripQueryStr(const std::string& url) {
    // URLs come from pages and peers: a wrong scheme is their fault, not ours, so no assertion.
    if (!DWStartsWithI(url, "http://") && !DWStartsWithI(url, "https://")) {
        DW_LOG_WARN(DWLogCh::DW, "Not an http or https URL, cannot strip its query: '" +
                                     url.substr(0, 64) + "'");
        return std::string();
    }
    // Without a '?' find returns npos and the whole URL is kept, a fragment included.
    return url.substr(0, url.find('?'));
}

void DWReplaceChar(std::string& text, char from, char to) {
    for (char& c : text)
        if (c == from) c = to;
}

std::string DWReplaceCharCopy(const std::string& text, char from, char to) {
    std::string copy = text;
    DWReplaceChar(copy, from, to);
    return copy;
}

std::string DWComposeKey(const std::string& prefix, const std::string& value) {
    return prefix + ":" + value;
}

// Made for every served request and record lookup: no formatted print.
std::string DWComposeKey(int32_t number, const std::string& value) {
    std::string key = std::to_string(number);
    // One reservation for number, colon and value spares the appends below from growing the string
    // step by step.
    key.reserve(key.size() + 1 + value.size());
    key += ':';
    key += value;
    return key;
}

// --- ASCII case ---

char DWCharToLower(char c) {
    // Upper and lower case lie 32 apart in ASCII. Bytes outside A to Z, those of multi-byte UTF-8
    // characters included, pass unchanged.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string DWToLower(const std::string& text) {
    std::string copy = text;
    DWToLowerInPlace(copy);
    return copy;
}

void DWToLowerInPlace(std::string& text) {
    for (char& c : text) c = DWCharToLower(c);
}

std::string DWToUpper(const std::string& text) {
    std::string copy = text;
    for (char& c : copy)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return copy;
}

// Reads n characters from both sides without stopping at a NUL, so callers compare the lengths
// first.
bool DWCharsEqualI(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (DWCharToLower(a[i]) != DWCharToLower(b[i])) return false;
    return true;
}

bool DWStartsWithI(const std::string& text, const std::string& prefix) {
    return prefix.size() <= text.size() && DWCharsEqualI(text.data(), prefix.data(), prefix.size());
}
bool DWStartsWithI(const std::string& text, const char* prefix) {
    size_t n = strlen(prefix);
    return n <= text.size() && DWCharsEqualI(text.data(), prefix, n);
}
bool DWEqualsI(const std::string& a, const std::string& b) {
    return a.size() == b.size() && DWCharsEqualI(a.data(), b.data(), a.size());
}
bool DWEqualsI(const std::string& a, const char* b) {
    size_t n = strlen(b);
    return a.size() == n && DWCharsEqualI(a.data(), b, n);
}
bool DWEndsWithI(const std::string& text, const char* suffix, size_t length) {
    // The length test must come first: with a longer suffix the subtraction below would point
    // before the start of the text.
    return length <= text.size() &&
           DWCharsEqualI(text.data() + text.size() - length, suffix, length);
}
bool DWEndsWithI(const std::string& text, const std::string& suffix) {
    return DWEndsWithI(text, suffix.data(), suffix.size());
}

bool DWContainsI(const std::string& text, const char* needle, size_t count) {
    // An empty needle is found in any text, even an empty one.
    if (count == 0) return true;
    if (count > text.size()) return false;
    // Tries every position in turn, so the work can grow with the product of both lengths; the
    // size test above makes sure that at least one position exists.
    for (size_t start = 0; start + count <= text.size(); ++start)
        if (DWCharsEqualI(text.data() + start, needle, count)) return true;
    return false;
}
bool DWContainsI(const std::string& text, const std::string& needle) {
    return DWContainsI(text, needle.data(), needle.size());
}

// --- case-sensitive tests ---

bool DWStartsWith(const std::string& text, const std::string& prefix) {
    return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}
bool DWEndsWith(const std::string& text, const std::string& suffix) {
    return suffix.size() <= text.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool DWEndsWith(const std::string& text, const char* suffix) {
    return DWEndsWith(text, std::string(suffix));
}
bool DWStringContains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}
bool DWIsLowerHex32(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}
bool DWIsHex40(const std::string& text) {
    return text.size() == 40 &&
           text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}
bool DWStringIsPrintable(const std::string& text) {
    // As unsigned values, bytes from 128 up exceed 126 and fail, so text with non-ASCII UTF-8 does
    // not count as printable.
    for (unsigned char c : text)
        if (c < 32 || c > 126) return false;
    return true;
}
bool DWStringHasControlChars(const std::string& text) {
    // Bytes from 128 up pass here, unlike in DWStringIsPrintable; read as signed char they would
    // be negative and wrongly fall below 32.
    for (unsigned char c : text)
        if (c < 32 || c == 127) return true;
    return false;
}

// --- UTF-8 and UTF-16 ---

bool DWUtf8ToWide(const char* utf8, char16_t* buffer, size_t capacity) {
    if (!utf8 || !buffer) return false;
    std::u16string wide = utf8ToUtf16(utf8, strlen(utf8));
    // capacity counts UTF-16 units with the terminator: "abc" needs 4. A text that does not fit is
    // refused whole and buffer stays as it was.
    if (wide.size() + 1 > capacity) return false;
    std::copy(wide.begin(), wide.end(), buffer);
    buffer[wide.size()] = 0;
    return true;
}

bool DWUtf8ToWideArray(const char* utf8, char16_t*& out) {
    std::u16string wide = utf8 ? utf8ToUtf16(utf8, strlen(utf8)) : std::u16string();
    // Allocated even for a null input, which yields an empty text and false, so the caller has an
    // array to delete[] in either case. The pointer that out held before is overwritten, not
    // freed.
    out = new char16_t[wide.size() + 1];
    std::copy(wide.begin(), wide.end(), out);
    out[wide.size()] = 0;
    return utf8 != nullptr;
}

bool DWUtf8ToWideString(std::u16string& out, const std::string& utf8) {
    char16_t* array = nullptr;
    bool ok = DWUtf8ToWideArray(utf8.c_str(), array);
    // An embedded NUL ends the text, as the system conversion of a C string does.
    if (ok) out = array;
    delete[] array;
    return ok;
}

bool DWWideToUtf8Alloc(const char16_t* wide, char*& out) {
    std::string utf8 = wide ? utf16ToUtf8(wide, wideLength(wide)) : std::string();
    // Follows the same ownership rule as DWUtf8ToWideArray: a null input still allocates an empty
    // string, which the caller must delete[].
    out = new char[utf8.size() + 1];
    memcpy(out, utf8.c_str(), utf8.size() + 1);
    return wide != nullptr;
}

bool DWWideToUtf8String(std::string& target, const char16_t* wide) {
    char* array = nullptr;
    bool ok = DWWideToUtf8Alloc(wide, array);
    // On a null input target keeps its old value, while the temporary array is freed below in both
    // cases.
    if (ok) target = array;
    delete[] array;
    return ok;
}

bool DWWideStringToUtf8(std::string& out, const std::u16string& wide) {
    // Passing a C string means that an embedded zero unit ends the text here.
    return DWWideToUtf8String(out, wide.c_str());
}

bool DWWideToUtf8(const char16_t* wide, char* buffer, size_t size) {
    if (!wide || !buffer) return false;
    std::string utf8 = utf16ToUtf8(wide, wideLength(wide));
    // size counts bytes with the terminator, not characters: a lone U+20AC takes 3 bytes and needs
    // 4.
    if (utf8.size() + 1 > size) return false;
    memcpy(buffer, utf8.c_str(), utf8.size() + 1);
    return true;
}

// --- small arithmetic and randomness ---

uint64_t DWDivideRoundUp(uint64_t a, uint64_t b) {
    // Adding b - 1 lifts any remainder to the next whole number: 10 by 4 is 13 / 4 = 3, and 8 by 4
    // is 11 / 4 = 2. b must not be 0, and a + b - 1 must fit in 64 bits.
    return (a + b - 1) / b;
}

int32_t DWRandom() {
    // Joins the low 15 bits of two rand() calls, as 32767 is the least RAND_MAX the C standard
    // allows. The result lies between 0 and 1073741823, never negative, and the sequence follows
    // srand().
    return ((rand() & 0x7FFF) << 15) | (rand() & 0x7FFF);
}

template bool DWInRange<int64_t>(int64_t, int64_t, int64_t);

// --- logins and stored UTF-16 ---

void DWStrUtils::splitWindowsLogin(const std::string& login, std::string& domain,
                                   std::string& user) {
    // The first backslash divides: "CORP\bob" gives "CORP" and "bob", and any later backslash
    // stays in the user name. domain must not be the same string as login, which is read again
    // after domain is set.
    size_t slash = login.find('\\');
    if (slash == std::string::npos) {
        DW_LOG_INFO(DWLogCh::DW, "No domain found");
        domain.clear();
        user = login;
    } else {
        domain = login.substr(0, slash);
        if (domain.empty()) DW_LOG_INFO(DWLogCh::DW, "Empty domain name in login '" + login + "'");
        user = login.substr(slash + 1);
    }
    if (user.empty()) DW_LOG_INFO(DWLogCh::DW, "Empty username in login '" + login + "'");
}

bool DWStrUtils::convertStringToWstring(const std::string& bytes, std::u16string& out) {
    // Each UTF-16 unit takes two bytes, so an odd length cannot be converted; out is then left as
    // it was.
    if (bytes.size() % 2 != 0) {
        std::string message = "Failed to convert due to improper source length ";
        DWStringAppendUInt64(message, bytes.size());
        message += ", wchar size ";
        DWStringAppendInt(message, 2);
        DW_LOG_WARN(DWLogCh::DW, message);
        return false;
    }
    std::u16string result(bytes.size() / 2, u'\0');
    // The low byte comes first whatever the machine's own order: 41 00 gives "A". The casts to
    // unsigned char keep a byte such as 0x80 from being sign-extended over the other half.
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    out = result;
    return true;
}
