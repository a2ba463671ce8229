/*
 * Turns a message head into wire text and back, holding it in between as a start line and a
 * multimap of headers keyed by lower-case name. serialize escapes the start line, names and
 * values, so none of them can put a raw line break into the text. deserialize first looks for the
 * empty line and only then splits, unescapes and stores the lines through addHeader or setHeader.
 * Lookups lower-case the name they are given, so they ignore case, and the list and number helpers
 * work on the same header strings.
 */
#include "DWData.h"

#include <cstdlib>
#include <iterator>
#include <utility>

#include "DW.h"
#include "DWStrUtils.h"

namespace {

const char* const S_HEAD_END = "\r\n\r\n";
const std::string S_LINE_ESCAPES = "\r\n\t";
// Names also escape the colon, because the first unescaped colon on a line ends the name; a value
// may hold colons as they are.
const std::string S_NAME_ESCAPES = "\r\n:\t";

bool _DWIsWhite(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Appends the text as DWEscape(DWTrim(text)) gives it, without the two copies: every message
// the threads hand each other goes through here.
void _DWAppendTrimmedEscaped(std::string& out, const std::string& text,
                             const std::string& escapeSet) {
    // Trimming moves two indexes inward; a text of blanks alone ends with first equal to last and
    // appends nothing.
    size_t first = 0;
    size_t last = text.size();
    while (first < last && _DWIsWhite(text[first])) ++first;
    while (last > first && _DWIsWhite(text[last - 1])) --last;
    for (size_t i = first; i < last; ++i) {
        const char c = text[i];
        if (c == '\\' || escapeSet.find(c) != std::string::npos) {
            out.push_back('\\');
            // Control characters turn into letters, so a line feed leaves as a backslash and 'n'
            // and the line stays one line.
            out.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c);
        } else {
            out.push_back(c);
        }
    }
}

std::string _DWUnescapedTrimmed(const std::string& text) {
    std::string plain = DWUnescape(text);
    DWTrim(plain);
    return plain;
}

}  // namespace

DWData::DWData(const std::string& startLine) : m_startLine(startLine) {}

std::string DWData::serialize() const {
    // The 4 covers the CR LF after the start line and the closing one, the 3 each header's colon
    // and CR LF. The extra eighth is room for escapes; a text that needs more just grows.
    size_t size = m_startLine.size() + 4;
    for (const auto& [name, value] : m_headers) size += name.size() + value.size() + 3;
    std::string out;
    out.reserve(size + size / 8);
    _DWAppendTrimmedEscaped(out, m_startLine, S_LINE_ESCAPES);
    out += "\r\n";
    for (const auto& [name, value] : m_headers) {
        _DWAppendTrimmedEscaped(out, name, S_NAME_ESCAPES);
        out += ':';
        _DWAppendTrimmedEscaped(out, value, S_LINE_ESCAPES);
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

size_t DWData::deserialize(std::string_view text, DWData& message, bool accumulate,
                           ParseState* state) {
    message.clear();
    // Resume three bytes before the end of the last search: the empty line may straddle reads.
    size_t from = 0;
    if (state) {
        state->tooLarge = false;
        // With 100 bytes already searched the search restarts at 97. A count larger than the text
        // cannot belong to this buffer, so the search then starts at 0.
        if (state->scanned <= text.size()) from = state->scanned >= 3 ? state->scanned - 3 : 0;
    }
    size_t limit = std::min(text.size(), S_MAX_HEAD_SIZE);
    size_t end = std::string::npos;
    if (from < limit) {
        end = text.find(S_HEAD_END, from);
        // The find runs over the whole text, so a match may lie past the limit. The four closing
        // bytes must fit as well: an end at 65532 is accepted, one at 65533 is not.
        if (end != std::string::npos && end + 4 > S_MAX_HEAD_SIZE) end = std::string::npos;
    }
    if (end == std::string::npos) {
        if (state) state->scanned = limit;
        // A shorter text only needs more bytes, while at this size no later read can complete an
        // acceptable head. Both cases return 0, and tooLarge tells them apart.
        if (text.size() >= S_MAX_HEAD_SIZE) {
            if (state) state->tooLarge = true;
            DW_LOG_WARN(DWLogCh::DW_DATA, "Message head did not end within " +
                                              std::to_string(S_MAX_HEAD_SIZE) +
                                              " bytes; refusing it.");
        }
        return 0;
    }
    if (state) state->scanned = 0;

    size_t lineStart = 0;
    bool first = true;
    // end is where the last line's own CR LF begins, as that pair is the first half of S_HEAD_END.
    // For "A\r\nb:1\r\n\r\n" end is 6: the lines are bytes 0 to 1 and 3 to 6, then lineStart
    // becomes 8 and the loop stops.
    while (lineStart <= end) {
        size_t lineEnd = text.find("\r\n", lineStart);
        if (lineEnd == std::string::npos || lineEnd > end) lineEnd = end;
        std::string line(text.substr(lineStart, lineEnd - lineStart));
        lineStart = lineEnd + 2;
        if (first) {
            message.m_startLine = _DWUnescapedTrimmed(line);
            first = false;
            continue;
        }
        int64_t colon = DWFindUnescaped(line, ':', 0);
        // A line without an unescaped colon is skipped, and the rest of the head is still read.
        if (colon < 0) continue;
        std::string name = _DWUnescapedTrimmed(line.substr(0, static_cast<size_t>(colon)));
        std::string value = _DWUnescapedTrimmed(line.substr(static_cast<size_t>(colon) + 1));
        if (accumulate)
            message.addHeader(name, value);
        else
            message.setHeader(name, value);
    }
    return end + 4;
}

size_t DWData::deserialize(std::string_view text, bool accumulate, ParseState* state) {
    return deserialize(text, *this, accumulate, state);
}

void DWData::addHeader(const std::string& name, const std::string& value) {
    // A multimap inserts after the entries of an equal key: insertion order is kept per name.
    m_headers.emplace(DWToLower(name), value);
}

void DWData::setHeader(const std::string& name, const std::string& value) {
    std::string key = DWToLower(name);
    // One walk of the tree: a new name goes in where it was looked for, a name held once takes
    // the new value in place, and several go for the one value.
    auto it = m_headers.lower_bound(key);
    if (it != m_headers.end() && it->first == key) {
        auto next = std::next(it);
        if (next == m_headers.end() || next->first != key) {
            it->second = value;
            return;
        }
        // erase returns the entry after the removed run, which is the right hint for putting the
        // key back in its place.
        it = m_headers.erase(it, m_headers.upper_bound(key));
    }
    m_headers.emplace_hint(it, std::move(key), value);
}

std::string DWData::getHeader(const std::string& name) const {
    auto it = m_headers.find(DWToLower(name));
    return it == m_headers.end() ? std::string() : it->second;
}

bool DWData::hasHeader(const std::string& name) const {
    return m_headers.count(DWToLower(name)) > 0;
}

void DWData::getHeaderValues(std::vector<std::string>& values, const std::string& name) const {
    auto range = m_headers.equal_range(DWToLower(name));
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
}

size_t DWData::removeHeader(const std::string& name) {
    return m_headers.erase(DWToLower(name));
}

void DWData::setHeaderList(const std::string& name, const std::vector<std::string>& items) {
    setHeader(name, DWComposeEscapedList(items, ", "));
}

bool DWData::addToHeaderList(const std::string& name, const std::string& item) {
    std::vector<std::string> items;
    // Parsing the list first means that items are compared whole, so "ab" does not count as
    // present because "abc" is.
    DWParseEscapedList(items, getHeader(name));
    for (const std::string& existing : items)
        if (existing == item) return false;
    items.push_back(item);
    setHeaderList(name, items);
    return true;
}

bool DWData::getBool(const std::string& name) const {
    auto it = m_headers.find(DWToLower(name));
    if (it == m_headers.end()) return false;
    if (DWEqualsI(it->second, "true")) return true;
    // The cast keeps the low 32 bits, so 4294967296 counts as false.
    return static_cast<int32_t>(std::strtoll(it->second.c_str(), nullptr, 10)) != 0;
}

int64_t DWData::getInt64(const std::string& name) const {
    auto it = m_headers.find(DWToLower(name));
    return it == m_headers.end()
               ? 0
               : static_cast<int64_t>(std::strtoll(it->second.c_str(), nullptr, 10));
}

void DWData::setInt(const std::string& name, int32_t value) {
    setHeader(name, std::to_string(value));
}

void DWData::setInt64(const std::string& name, int64_t value) {
    setHeader(name, std::to_string(value));
}

void DWData::clear() {
    m_startLine.clear();
    m_headers.clear();
}

std::string DWComposeEscapedList(const std::vector<std::string>& list,
                                 const std::string& separator) {
    DW_ASSERT(DWLogCh::DW_DATA, !separator.empty());
    // Escaping this one byte is enough: no item can then hold an unescaped start of the separator.
    std::string escapeSet(1, separator[0]);
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += separator;
        out += DWEscape(list[i], escapeSet);
    }
    return out;
}
