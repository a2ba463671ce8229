/*
 * Parses JSON text into a tree of heap-allocated DWJsonData nodes and writes such trees back,
 * compact or indented. Parsing runs by recursive descent: parseValue looks at one character and
 * hands over to the constructor of the matching type, and containers call parseValue again for
 * their contents. All steps share one offset, which moves forward through the text, and one error
 * string, where non-empty means failure. Arrays and objects own their children and delete them.
 * Objects can also compute the difference to a newer object and apply it through mergeUpdates and
 * applyDeletions.
 */
#include "DWJson.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <locale.h>

namespace {

// Texts longer than this cannot be addressed by the 32-bit offsets (with room for the fixed
// four- and five-byte literal steps).
constexpr size_t S_MAX_TEXT = 0xFFFFFF00u;

const char* const S_END_TOKEN = "Reached end of string looking for token at offset ";

// The four whitespace characters JSON allows; isspace would accept more and depends on the locale.
inline bool isWhite(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Sixteen bytes are enough without a check: a 32-bit offset has at most ten digits.
inline void appendOffset(std::string& error, uint32_t offset) {
    char buffer[16];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, offset);
    error.append(buffer, result.ptr);
}

// Parsing reports failure only by making error non-empty; callers test that, not the returned
// pointer, so a failing path must write some text.
inline void fail(std::string& error, const char* message, uint32_t offset) {
    error += message;
    appendOffset(error, offset);
}

// Two spaces per level. Zero and the negative compact mode add nothing, so callers need not test
// the mode first.
inline void appendIndent(std::string& out, int indent) {
    if (indent > 0) out.append(static_cast<size_t>(indent) * 2, ' ');
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Covers code points up to 0xFFFF, the most that four hex digits can give, so three bytes are the
// longest form. Example: 0x20AC takes the last branch and becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Out-of-range conversions (overflow to infinity, underflow to zero) need strtod's answer;
// from_chars leaves the value unset for them. The C locale keeps '.' the decimal point.
double convertOutOfRange(const char* first, const char* last) {
    // Created once on first use and kept for the life of the process; the initialisation of a
    // function-local static is thread-safe.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminating NUL, while the number sits in the middle of a longer text.
    std::string copy(first, last);
    return strtod_l(copy.c_str(), nullptr, cLocale);
}

// Per byte: 0 written as is, 1 a two-byte escape, 2 a \u00XX escape.
struct EscapeTable {
    // Both arrays are indexed by the byte as unsigned char; a plain char may be negative for bytes
    // from 0x80 up.
    unsigned char kind[256];
    char letter[256];
    EscapeTable() {
        std::memset(kind, 0, sizeof kind);
        std::memset(letter, 0, sizeof letter);
        for (int c = 0; c < 0x20; ++c) kind[c] = 2;
        const struct {
            char byte;
            char letter;
        } named[] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                     {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};
        // Must run after the loop above: \b, \t, \n, \f and \r lie below 0x20 and were just marked
        // 2, and this turns them into the short two-byte form.
        for (const auto& n : named) {
            kind[static_cast<unsigned char>(n.byte)] = 1;
            letter[static_cast<unsigned char>(n.byte)] = n.letter;
        }
    }
};

const EscapeTable& escapeTable() {
    static const EscapeTable table;
    return table;
}

}  // namespace

// ---- DWJsonData -------------------------------------------------------------------------------

std::string DWJsonData::serialize(int indent) const {
    std::string out;
    serializeTo(out, indent);
    return out;
}

// Returns the offset of the first non-white character at or after offset, or S_NPOS when none is
// left, which includes an offset at or past the end. Callers must test for S_NPOS before indexing
// the text.
uint32_t DWJsonData::skipWhiteSpace(const std::string& text, uint32_t offset) {
    const size_t n = text.size();
    const char* d = text.data();
    for (size_t i = offset; i < n; ++i) {
        if (!isWhite(d[i])) return static_cast<uint32_t>(i);
    }
    return S_NPOS;
}

// Parses one value and ignores whatever follows it; a caller that wants nothing after the value
// has to check endOffset itself. For "1 x" the result is 1 with endOffset 1. On failure the result
// is null, and the message is appended to *error, not assigned. The caller owns the returned tree.
DWJsonData* DWJsonData::parse(const std::string& text, std::string* error, uint32_t* endOffset) {
    std::string local;
    uint32_t offset = 0;
    DWJsonData* value = nullptr;
    if (text.size() > S_MAX_TEXT)
        fail(local, "Text too long to parse, length limit is ", static_cast<uint32_t>(S_MAX_TEXT));
    else
        value = parseValue(text, offset, local, 0);
    // Set on failure too, where it holds the offset at which parsing stopped.
    if (endOffset != nullptr) *endOffset = offset;
    if (!local.empty()) {
        // A constructor that fails still yields an object, so a partly built tree can come back
        // together with an error. Deleting the root frees what was parsed so far.
        delete value;
        if (error != nullptr) *error += local;
        return nullptr;
    }
    return value;
}

// Starts a fresh depth count. The error string must be empty on entry, since the container
// constructors take any text in it as their own failure and stop after the first element. The
// result may be non-null even when error is set, and the caller must then delete it.
DWJsonData* DWJsonData::parseValue(const std::string& text, uint32_t& offset, std::string& error) {
    return parseValue(text, offset, error, 0);
}

DWJsonData* DWJsonData::parseValue(const std::string& text, uint32_t& offset, std::string& error,
                                   unsigned depth) {
    offset = skipWhiteSpace(text, offset);
    if (offset == S_NPOS) {
        // Here offset already holds S_NPOS, so that is the number the message shows.
        fail(error, S_END_TOKEN, offset);
        return nullptr;
    }
    // The first character alone decides the type. The constructor then starts at that same
    // character and checks the rest of the token itself.
    const char c = text[offset];
    switch (c) {
        case 'n':
            return new DWJsonNull(text, offset, error);
        case '"':
            return new DWJsonString(text, offset, error);
        case 't':
        case 'f':
            return new DWJsonBool(text, offset, error);
        case '[':
        case '{':
            // Bounds the recursion, so deeply nested text ends in an error and not in an exhausted
            // stack. The outermost container is tested at depth 0 and passes depth 1 to its
            // contents; scalars do not count as a level.
            if (depth >= S_MAX_DEPTH) {
                fail(error, "Nesting deeper than 512 levels at offset ", offset);
                return nullptr;
            }
            if (c == '[') return new DWJsonArray(text, offset, error, depth + 1);
            return new DWJsonObject(text, offset, error, depth + 1);
        default:
            // Numbers must begin with '-' or a digit, so "+1" and ".5" are refused here and never
            // reach DWJsonNumber.
            if (c == '-' || isDigit(c)) return new DWJsonNumber(text, offset, error);
            fail(error, "Couldn't decide data type at offset ", offset);
            return nullptr;
    }
}

// Copies runs of plain bytes in one piece and interrupts them only for bytes that need an escape.
// For a"b the quote at index 1 flushes "a", writes \" and sets start to 2; the final append adds
// "b". Bytes from 0x80 up have kind 0, so UTF-8 passes through unchanged.
void DWJsonData::appendQuoted(std::string& out, const std::string& text) {
    static const char* const hex = "0123456789abcdef";
    const EscapeTable& table = escapeTable();
    const char* d = text.data();
    const size_t n = text.size();
    // Exact when nothing needs escaping: the text plus two quotes. Escapes make the string grow
    // beyond it.
    out.reserve(out.size() + n + 2);
    out += '"';
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(d[i]);
        const unsigned char kind = table.kind[b];
        if (kind == 0) continue;
        out.append(d + start, i - start);
        start = i + 1;
        if (kind == 1) {
            out += '\\';
            out += table.letter[b];
        } else {
            // Other control bytes as \u00XX: raw they are no valid JSON, and the reader turns
            // the escape back into the same byte.
            const char escape[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]};
            out.append(escape, sizeof escape);
        }
    }
    out.append(d + start, n - start);
    out += '"';
}

// Chooses a form the parser can read back. Fractions keep 15 significant digits, so a double that
// needs 16 or 17 may come back slightly different: 0.1 + 0.2 is written as 0.3.
void DWJsonData::appendNumber(std::string& out, double value) {
    char buffer[64];
    // Integral values up to 2^53 are exact in a double and are written in full, so 64-bit
    // counters and microsecond times survive the text; "%.15g" would cut them to 15 digits.
    constexpr double S_EXACT_LIMIT = 9007199254740992.0;
    if (std::isnan(value)) {
        // Such a value reads back as a DWJsonNull, no longer as a number.
        out += "null";  // JSON has no NaN
        return;
    }
    if (std::isinf(value)) {
        // JSON has no infinity either, but 1e999 is a valid number that overflows on reading, and
        // convertOutOfRange then returns infinity with the right sign.
        out += value > 0 ? "1e999" : "-1e999";  // reads back as infinity
        return;
    }
    // Negative zero is kept out because the integer cast would drop its sign; the general format
    // below writes "-0". The limit also keeps the cast within int64_t. Example: 1234567890123456
    // is written in full here, whereas 15 digits would give 1.23456789012346e+15.
    if (value == std::trunc(value) && std::fabs(value) <= S_EXACT_LIMIT &&
        !(value == 0 && std::signbit(value))) {
        auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(value));
        out.append(buffer, result.ptr);
        return;
    }
    // to_chars with a precision formats as printf's %.15g in the C locale.
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    out.append(buffer, result.ptr);
}

// ---- DWJsonNull -------------------------------------------------------------------------------

DWJsonNull::DWJsonNull(const std::string& text, uint32_t& offset, std::string& error) {
    offset = skipWhiteSpace(text, offset);
    if (offset == S_NPOS) {
        fail(error, "Reached end of string while trying to parse S_JSON_NULL at offset ", offset);
        return;
    }
    // compare() cuts the range at the end of the text, so a shortened "nul" is a mismatch and
    // nothing is read past the end.
    if (text.compare(offset, 4, "null") != 0)
        fail(error, "Malformed S_JSON_NULL at offset ", offset);
    offset += 4;
}

DWJsonData* DWJsonNull::clone() const {
    return new DWJsonNull();
}

bool DWJsonNull::equals(const DWJsonData* other) const {
    return DWJsonCast<DWJsonNull>(other) != nullptr;
}

void DWJsonNull::serializeTo(std::string& out, int indent) const {
    appendIndent(out, indent);
    out += "null";
}

// ---- DWJsonNumber -----------------------------------------------------------------------------

// The longest prefix of the form -?digits[.digits][(e|E)[+-]digits] (strtod's decimal form,
// without its hexadecimal, infinity and NaN forms); a bare '-' converts nothing.
DWJsonNumber::DWJsonNumber(const std::string& text, uint32_t& offset, std::string& error)
    : m_value(0.0) {
    // Finds the end of the number by hand first, then converts exactly that range, so the offset
    // and the accepted form do not depend on the conversion routine. Leading zeros are accepted:
    // "007" gives 7.
    offset = skipWhiteSpace(text, offset);
    if (offset == S_NPOS) {
        fail(error, "Reached end of string looking for number at offset ", offset);
        return;
    }
    const char* d = text.data();
    const size_t n = text.size();
    size_t p = offset;
    if (d[p] == '-') ++p;
    size_t digits = 0;
    while (p < n && isDigit(d[p])) {
        ++p;
        ++digits;
    }
    // The point is taken only with a digit on at least one side: "5." and "-.5" are numbers, "-."
    // is not.
    if (p < n && d[p] == '.') {
        size_t q = p + 1;
        size_t fraction = 0;
        while (q < n && isDigit(d[q])) {
            ++q;
            ++fraction;
        }
        if (digits + fraction > 0) {
            p = q;
            digits += fraction;
        }
    }
    if (digits == 0) {
        fail(error, "strtod failed trying to parse number at offset ", offset);
        return;
    }
    // An exponent without digits is not part of the number. "12e+" gives 12 and leaves the offset
    // on the 'e', which an enclosing array or object then reports as malformed.
    if (p < n && (d[p] == 'e' || d[p] == 'E')) {
        size_t q = p + 1;
        if (q < n && (d[q] == '+' || d[q] == '-')) ++q;
        if (q < n && isDigit(d[q])) {
            while (q < n && isDigit(d[q])) ++q;
            p = q;
        }
    }
    auto result = std::from_chars(d + offset, d + p, m_value, std::chars_format::general);
    // Reached for text such as 1e999 or 1e-999; without it m_value would stay 0.0 even on
    // overflow.
    if (result.ec == std::errc::result_out_of_range) m_value = convertOutOfRange(d + offset, d + p);
    offset = static_cast<uint32_t>(p);
}

DWJsonData* DWJsonNumber::clone() const {
    return new DWJsonNumber(m_value);
}

// Plain double comparison: 0 equals -0, and NaN equals nothing, not even its own clone, so
// computeDiff reports a NaN member as changed each time.
bool DWJsonNumber::equals(const DWJsonData* other) const {
    const DWJsonNumber* o = DWJsonCast<DWJsonNumber>(other);
    return o != nullptr && o->m_value == m_value;
}

void DWJsonNumber::serializeTo(std::string& out, int indent) const {
    appendIndent(out, indent);
    appendNumber(out, m_value);
}

// ---- DWJsonBool -------------------------------------------------------------------------------

DWJsonBool::DWJsonBool(const std::string& text, uint32_t& offset, std::string& error)
    : m_value(false) {
    offset = skipWhiteSpace(text, offset);
    if (offset == S_NPOS) {
        fail(error, "Reached end of string looking for boolean value at offset ", offset);
        return;
    }
    // Only the prefix is compared. In "truex" the value is true and the offset stops at the 'x',
    // which is left for the caller to judge.
    if (text.compare(offset, 4, "true") == 0) {
        m_value = true;
        offset += 4;
    } else if (text.compare(offset, 5, "false") == 0) {
        offset += 5;
    } else {
        fail(error, "Malformed boolean value at offset ", offset);
    }
}

DWJsonData* DWJsonBool::clone() const {
    return new DWJsonBool(m_value);
}

bool DWJsonBool::equals(const DWJsonData* other) const {
    const DWJsonBool* o = DWJsonCast<DWJsonBool>(other);
    return o != nullptr && o->m_value == m_value;
}

void DWJsonBool::serializeTo(std::string& out, int indent) const {
    appendIndent(out, indent);
    out += m_value ? "true" : "false";
}

// ---- DWJsonString -----------------------------------------------------------------------------

namespace {

// The byte a one-letter escape stands for; 0 for "u" and the unknown ones.
char decodedEscape(char c) {
    switch (c) {
        case '"':
        case '/':
        case '\\':
            return c;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

// The four hex digits after the "u" at p, appended as UTF-8, p moved past them; false (p kept)
// when there are fewer than four. Surrogates are encoded one by one, like any other code point.
bool readUnicodeEscape(const char* d, size_t n, size_t& p, std::string& value) {
    uint32_t cp = 0;
    // The caller guarantees p < n, so the unsigned subtraction cannot wrap. d[p] is the 'u'
    // itself, hence the extra 1.
    bool ok = n - p - 1 >= 4;
    for (size_t i = 1; ok && i <= 4; ++i) {
        const int h = hexValue(d[p + i]);
        ok = h >= 0;
        cp = (cp << 4) | static_cast<uint32_t>(h < 0 ? 0 : h);
    }
    if (!ok) return false;
    appendUtf8(value, cp);
    // The 'u' and its four digits; the backslash was already passed by the caller.
    p += 5;
    return true;
}

}  // namespace

DWJsonString::DWJsonString(const std::string& text, uint32_t& offset, std::string& error) {
    parseInto(text, offset, error, m_value);
}

// Reads a quoted string into value without creating a node, so DWJsonObject can use it for member
// names as well. It appends to value, which should therefore be empty on entry, and on an error
// value keeps what was decoded up to that point.
void DWJsonString::parseInto(const std::string& text, uint32_t& offset, std::string& error,
                             std::string& value) {
    offset = skipWhiteSpace(text, offset);
    if (offset == S_NPOS) {
        fail(error, "Reached end of string looking for S_DELIMITER at offset ", offset);
        return;
    }
    if (text[offset] != '"') {
        fail(error, "String didn't start with S_DELIMITER at offset ", offset);
        return;
    }
    const char* d = text.data();
    const size_t n = text.size();
    size_t p = offset + 1;
    while (p < n) {
        const size_t start = p;
        while (p < n && d[p] != '"' && d[p] != '\\') ++p;
        value.append(d + start, p - start);
        // Both ways out of the scan leave the loop here; the test after the loop tells the closing
        // quote from the end of the text.
        if (p >= n || d[p] == '"') break;
        ++p;  // past the backslash
        // The text ends right after a backslash; this falls through to the unterminated-string
        // error.
        if (p >= n) break;
        const char c = d[p];
        const char decoded = decodedEscape(c);
        if (decoded != 0) {
            value += decoded;
            ++p;
        } else if (c != 'u') {
            // Unknown escapes keep both bytes.
            value += '\\';
            value += c;
            ++p;
        } else if (!readUnicodeEscape(d, n, p, value)) {
            // p still points at the 'u', so the reported offset marks the bad escape and not the
            // start of the string.
            offset = static_cast<uint32_t>(p);
            error +=
                "Couldn't decode unicode escape string in json string, this value is "
                "probably corrupt.";
            return;
        }
    }
    if (p < n && d[p] == '"') {
        offset = static_cast<uint32_t>(p + 1);
        return;
    }
    offset = static_cast<uint32_t>(p);
    fail(error, "Unterminated string at offset ", offset);
}

DWJsonData* DWJsonString::clone() const {
    return new DWJsonString(m_value);
}

bool DWJsonString::equals(const DWJsonData* other) const {
    const DWJsonString* o = DWJsonCast<DWJsonString>(other);
    return o != nullptr && o->m_value == m_value;
}

void DWJsonString::serializeTo(std::string& out, int indent) const {
    appendIndent(out, indent);
    appendQuoted(out, m_value);
}

// ---- DWJsonArray ------------------------------------------------------------------------------

// Grammar: '[' ws ( ']' | value ws ( ',' value ws )* ']' ). Text that ends inside the array is
// an error: the element step then reports the end of the string.
DWJsonArray::DWJsonArray(const std::string& text, uint32_t& offset, std::string& error,
                         unsigned depth) {
    offset = skipWhiteSpace(text, offset);
    if (offset == S_NPOS) {
        fail(error, "Reached end of string looking for S_START at offset ", offset);
        return;
    }
    if (text[offset] != '[') {
        fail(error, "Array doesn't start with S_START at offset ", offset);
        return;
    }
    offset = skipWhiteSpace(text, offset + 1);
    if (offset != S_NPOS && text[offset] == ']') {
        ++offset;
        return;
    }
    for (;;) {
        DWJsonData* element = parseValue(text, offset, error, depth);
        // Stored before the error test on purpose: a partly built element then belongs to this
        // array and is freed along with it.
        if (element != nullptr) m_elements.push_back(element);
        if (!error.empty()) return;
        offset = skipWhiteSpace(text, offset);
        if (offset == S_NPOS) {
            fail(error, "Reached end of string immediately following array value at offset ",
                 offset);
            return;
        }
        const char c = text[offset];
        if (c == ',') {
            // After a comma another element is required. In "[1,]" parseValue meets the ']' and
            // reports that it can't decide the type.
            ++offset;
        } else if (c == ']') {
            ++offset;
            return;
        } else {
            fail(error,
                 "Malformed array, value followed by neither S_SEPARATOR nor S_END at offset ",
                 offset);
            return;
        }
    }
}

DWJsonArray::~DWJsonArray() {
    clear();
}

// Takes ownership of value. Null is stored as a DWJsonNull, which lets the other methods
// dereference each element without a test.
void DWJsonArray::push_back(DWJsonData* value) {
    m_elements.push_back(value != nullptr ? value : new DWJsonNull());
}

void DWJsonArray::clear() {
    for (DWJsonData* element : m_elements) delete element;
    m_elements.clear();
}

// Removes the oldest entries in one shift; a count above the size empties the array.
void DWJsonArray::eraseFront(size_t count) {
    count = std::min(count, m_elements.size());
    for (size_t i = 0; i < count; ++i) delete m_elements[i];
    m_elements.erase(m_elements.begin(), m_elements.begin() + static_cast<std::ptrdiff_t>(count));
}

// Deletes the element and moves later ones down by one index; an index out of range does nothing.
void DWJsonArray::erase(size_t index) {
    if (index >= m_elements.size()) return;
    delete m_elements[index];
    m_elements.erase(m_elements.begin() + static_cast<std::ptrdiff_t>(index));
}

DWJsonData* DWJsonArray::clone() const {
    DWJsonArray* copy = new DWJsonArray();
    copy->m_elements.reserve(m_elements.size());
    for (const DWJsonData* element : m_elements) copy->m_elements.push_back(element->clone());
    return copy;
}

// Order matters: elements are compared pairwise by index, after the type and size checks.
bool DWJsonArray::equals(const DWJsonData* other) const {
    const DWJsonArray* o = DWJsonCast<DWJsonArray>(other);
    if (o == nullptr || o->m_elements.size() != m_elements.size()) return false;
    for (size_t i = 0; i < m_elements.size(); ++i) {
        if (!m_elements[i]->equals(o->m_elements[i])) return false;
    }
    return true;
}

// A negative indent selects the compact form on one line; zero or more puts each element on its
// own line, one level deeper. Empty arrays are handled first because both forms below rely on a
// trailing separator being there to remove.
void DWJsonArray::serializeTo(std::string& out, int indent) const {
    if (m_elements.empty()) {
        appendIndent(out, indent);
        out += "[]";
        return;
    }
    if (indent < 0) {
        out += '[';
        for (const DWJsonData* element : m_elements) {
            element->serializeTo(out, -1);
            out += ',';
        }
        // Overwrites the comma after the last element with the closing bracket.
        out.back() = ']';
        return;
    }
    appendIndent(out, indent);
    out += "[\n";
    for (const DWJsonData* element : m_elements) {
        element->serializeTo(out, indent + 1);
        out += ",\n";
    }
    // Drops the ",\n" after the last element; the line break is then put back without the comma.
    out.resize(out.size() - 2);
    out += '\n';
    appendIndent(out, indent);
    out += ']';
}

// ---- DWJsonObject -----------------------------------------------------------------------------

// Grammar: '{' ws ( '}' | string ws ':' ws value ws ( ',' string ws ':' ws value ws )* '}' ).
// A repeated name keeps the later value.
DWJsonObject::DWJsonObject(const std::string& text, uint32_t& offset, std::string& error,
                           unsigned depth) {
    offset = skipWhiteSpace(text, offset);
    if (offset == S_NPOS) {
        fail(error, "Reached end of string looking for S_START at offset ", offset);
        return;
    }
    if (text[offset] != '{') {
        fail(error, "Object doesn't start with S_START at offset ", offset);
        return;
    }
    offset = skipWhiteSpace(text, offset + 1);
    if (offset != S_NPOS && text[offset] == '}') {
        ++offset;
        return;
    }
    for (;;) {
        std::string name;
        // Skips white space itself, so none is skipped after a comma. A trailing comma as in
        // {"a":1,} fails here, because '}' does not start a string.
        DWJsonString::parseInto(text, offset, error, name);
        if (!error.empty()) return;
        offset = skipWhiteSpace(text, offset);
        if (offset == S_NPOS) {
            fail(error, "Reached end of string looking for OBJ_KV_SEPARATOR at offset ", offset);
            return;
        }
        if (text[offset] != ':') {
            fail(error, "Object key not followed by S_KV_SEPARATOR at offset ", offset);
            return;
        }
        offset = skipWhiteSpace(text, offset + 1);
        if (offset == S_NPOS) {
            fail(error, "Reached end of string looking for object value at offset ", offset);
            return;
        }
        DWJsonData* value = parseValue(text, offset, error, depth);
        // Unlike in the array, the value is not yet stored at this point, so it must be deleted
        // here or it would leak.
        if (!error.empty()) {
            delete value;
            return;
        }
        replace(std::move(name), value);
        offset = skipWhiteSpace(text, offset);
        if (offset == S_NPOS) {
            fail(error, "Reached end of string immediately following object value at offset ",
                 offset);
            return;
        }
        const char c = text[offset];
        if (c == ',') {
            ++offset;
        } else if (c == '}') {
            ++offset;
            return;
        } else {
            fail(error,
                 "Malformed object: value followed by neither S_OBJ_SEPARATOR nor S_END at offset ",
                 offset);
            return;
        }
    }
}

DWJsonObject::~DWJsonObject() {
    clear();
}

// Returns a borrowed pointer that stays owned by the object. Null means the name is absent; a
// member holding JSON null comes back as a DWJsonNull.
DWJsonData* DWJsonObject::get(const std::string& name) const {
    auto it = m_members.find(name);
    return it == m_members.end() ? nullptr : it->second;
}

void DWJsonObject::replace(const std::string& name, DWJsonData* value) {
    replace(std::string(name), value);
}

// Takes ownership of value and frees the one it displaces. For {"a":1,"a":2} the second call finds
// "a" present, deletes the 1 and stores the 2.
void DWJsonObject::replace(std::string&& name, DWJsonData* value) {
    if (value == nullptr) value = new DWJsonNull();
    auto result = m_members.try_emplace(std::move(name), value);
    // Storing the pointer that is already there must do nothing; otherwise the live value would be
    // deleted and left in the map.
    if (!result.second && result.first->second != value) {
        delete result.first->second;
        result.first->second = value;
    }
}

void DWJsonObject::remove(const std::string& name) {
    auto it = m_members.find(name);
    if (it == m_members.end()) return;
    delete it->second;
    m_members.erase(it);
}

// Hands the value over without deleting it; the caller owns it from then on. Use remove() to
// discard it.
DWJsonData* DWJsonObject::take(const std::string& name) {
    auto it = m_members.find(name);
    if (it == m_members.end()) return nullptr;
    DWJsonData* value = it->second;
    m_members.erase(it);
    return value;
}

void DWJsonObject::clear() {
    for (auto& member : m_members) delete member.second;
    m_members.clear();
}

// Replaces the contents with deep copies. The self test must come before clear(), which would wipe
// the source. For the same reason other must not be nested inside this object.
void DWJsonObject::copyFrom(const DWJsonObject& other) {
    if (&other == this) return;
    clear();
    m_members.reserve(other.m_members.size());
    for (const auto& member : other.m_members)
        m_members.emplace(member.first, member.second->clone());
}

// Describes how to get from this object to newer. From {"a":1,"b":{"x":1,"y":2}} to {"b":{"x":3}}
// it gives updates {"b":{"x":3}} and deletions {"a":null,"b":{"y":null}}. Results are added to the
// two output objects, which are not cleared first. Changed arrays are copied whole; only objects
// are compared member by member.
void DWJsonObject::computeDiff(const DWJsonObject* newer, DWJsonObject* updates,
                               DWJsonObject* deletions) const {
    if (newer == nullptr || updates == nullptr || deletions == nullptr) return;
    for (const auto& member : newer->m_members) {
        const DWJsonData* older = get(member.first);
        if (older == nullptr) {
            updates->replace(member.first, member.second->clone());
            continue;
        }
        const DWJsonObject* olderObject = DWJsonCast<DWJsonObject>(older);
        const DWJsonObject* newerObject = DWJsonCast<DWJsonObject>(member.second);
        if (olderObject != nullptr && newerObject != nullptr) {
            DWJsonObject* nestedUpdates = new DWJsonObject();
            DWJsonObject* nestedDeletions = new DWJsonObject();
            olderObject->computeDiff(newerObject, nestedUpdates, nestedDeletions);
            // Empty nested results are dropped, so an unchanged sub-object leaves no trace in
            // either output.
            if (nestedUpdates->empty())
                delete nestedUpdates;
            else
                updates->replace(member.first, nestedUpdates);
            if (nestedDeletions->empty())
                delete nestedDeletions;
            else
                deletions->replace(member.first, nestedDeletions);
        } else if (!older->equals(member.second)) {
            updates->replace(member.first, member.second->clone());
        }
    }
    for (const auto& member : m_members) {
        // Null is the marker applyDeletions looks for. A member whose new value is JSON null is
        // present in newer, so it goes to updates and is not mistaken for a deletion.
        if (!newer->contains(member.first)) deletions->replace(member.first, new DWJsonNull());
    }
}

// Merges objects member by member and replaces everything else with a clone, so updates stays
// independent of this tree. A member that changes between object and another type is replaced
// whole.
void DWJsonObject::mergeUpdates(const DWJsonObject* updates) {
    if (updates == nullptr || updates == this) return;
    for (const auto& member : updates->m_members) {
        // get() gives null for a new name; this relies on DWJsonCast passing null through, and the
        // member is then added by replace().
        DWJsonObject* mine = DWJsonCast<DWJsonObject>(get(member.first));
        const DWJsonObject* theirs = DWJsonCast<DWJsonObject>(member.second);
        if (mine != nullptr && theirs != nullptr)
            mine->mergeUpdates(theirs);
        else
            replace(member.first, member.second->clone());
    }
}

// A null removes the member, a nested object descends into the member of the same name, and other
// value types are ignored. A sub-object emptied this way stays as {}, matching computeDiff, which
// lists only its members as deleted.
void DWJsonObject::applyDeletions(const DWJsonObject* deletions) {
    if (deletions == nullptr || deletions == this) return;
    for (const auto& member : deletions->m_members) {
        if (DWJsonCast<DWJsonNull>(member.second) != nullptr) {
            remove(member.first);
        } else if (const DWJsonObject* nested = DWJsonCast<DWJsonObject>(member.second)) {
            if (DWJsonObject* mine = DWJsonCast<DWJsonObject>(get(member.first)))
                mine->applyDeletions(nested);
        }
    }
}

DWJsonData* DWJsonObject::clone() const {
    DWJsonObject* copy = new DWJsonObject();
    copy->copyFrom(*this);
    return copy;
}

// Independent of member order. With equal sizes and unique names, finding each of our names in the
// other object is enough; no second pass is needed.
bool DWJsonObject::equals(const DWJsonData* other) const {
    const DWJsonObject* o = DWJsonCast<DWJsonObject>(other);
    if (o == nullptr || o->m_members.size() != m_members.size()) return false;
    for (const auto& member : m_members) {
        const DWJsonData* theirs = o->get(member.first);
        if (theirs == nullptr || !member.second->equals(theirs)) return false;
    }
    return true;
}

// Members come out in the iteration order of m_members; nothing here sorts them. The compact and
// indented forms work as in the array, with the same removal of the last separator.
void DWJsonObject::serializeTo(std::string& out, int indent) const {
    if (m_members.empty()) {
        appendIndent(out, indent);
        out += "{}";
        return;
    }
    if (indent < 0) {
        out += '{';
        for (const auto& member : m_members) {
            appendQuoted(out, member.first);
            out += ':';
            member.second->serializeTo(out, -1);
            out += ',';
        }
        out.back() = '}';
        return;
    }
    appendIndent(out, indent);
    out += "{\n";
    for (const auto& member : m_members) {
        appendIndent(out, indent + 1);
        appendQuoted(out, member.first);
        out += ':';
        const DWJsonData* value = member.second;
        // Containers start on a new line at the member's own level. Scalars follow the colon
        // directly, and -1 keeps them from adding an indent there.
        if (DWJsonCast<DWJsonObject>(value) != nullptr ||
            DWJsonCast<DWJsonArray>(value) != nullptr) {
            out += '\n';
            value->serializeTo(out, indent + 1);
        } else {
            value->serializeTo(out, -1);
        }
        out += ",\n";
    }
    out.resize(out.size() - 2);
    out += '\n';
    appendIndent(out, indent);
    out += '}';
}
