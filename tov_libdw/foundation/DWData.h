// DWData: the text message head of the system (command queues, control plane, peer protocols,
// STUN datagrams, HTTP heads). A start line, headers and an empty line:
//
//   start line\r\n            escaped: CR LF tab and backslash
//   name:value\r\n            name lower-case, escaped also ':'; no blank after the colon
//   ...                       names in byte order, equal names in insertion order
//   \r\n
//
// A body, where a protocol has one, follows the empty line; deserialize says where it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class DWData {
public:
    typedef std::multimap<std::string, std::string> Headers;

    // A head that has not ended within this many bytes is refused: a peer that never sends the
    // empty line must not make the reader's buffer grow without bound.
    static constexpr size_t S_MAX_HEAD_SIZE = 65536;

    // Kept by a stream reader between calls on a growing buffer, so that the search for the
    // empty line resumes where the last call stopped. Reset it when the buffer's front is dropped.
    struct ParseState {
        size_t scanned = 0;
        bool tooLarge = false;
    };

    DWData() = default;
    explicit DWData(const std::string& startLine);
    virtual ~DWData() = default;
    DWData(const DWData&) = default;
    DWData& operator=(const DWData&) = default;
    DWData(DWData&&) = default;
    DWData& operator=(DWData&&) = default;

    const std::string& getStartLine() const { return m_startLine; }
    void setStartLine(const std::string& startLine) { m_startLine = startLine; }
    const Headers& getHeaders() const { return m_headers; }

    std::string serialize() const;
    // Clears the message, then parses one head from the front of the text. The bytes the head
    // took (the body starts there), or 0 when the text holds no complete head yet, or when the
    // head is over S_MAX_HEAD_SIZE (state->tooLarge is then set). With accumulate every value of
    // a repeated name stays; without it the last one wins. A view lets a stream reader parse at
    // an offset into its buffer without erasing the front for every message.
    static size_t deserialize(std::string_view text, DWData& message, bool accumulate,
                              ParseState* state = nullptr);
    size_t deserialize(std::string_view text, bool accumulate = false, ParseState* state = nullptr);

    void addHeader(const std::string& name, const std::string& value);
    // Replaces every value of the name with this one.
    void setHeader(const std::string& name, const std::string& value);
    // The first value, or an empty text.
    std::string getHeader(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    // Appends every value of the name in stored order.
    void getHeaderValues(std::vector<std::string>& values, const std::string& name) const;
    // Removes every value of the name; how many there were.
    size_t removeHeader(const std::string& name);

    // Sets the header to the escaped list of the items ("a\,b, c" for "a,b" and "c").
    void setHeaderList(const std::string& name, const std::vector<std::string>& items);
    // Adds the item unless the list holds an equal one; true when added.
    bool addToHeaderList(const std::string& name, const std::string& item);

    // "true" (any case) or a leading non-zero 32-bit decimal number; false when absent.
    bool getBool(const std::string& name) const;
    // The leading decimal number of the value (strtoll); 0 when absent or not numeric.
    int64_t getInt64(const std::string& name) const;
    void setInt(const std::string& name, int32_t value);
    void setInt64(const std::string& name, int64_t value);

    void clear();
    bool isEmpty() const { return m_startLine.empty() && m_headers.empty(); }

private:
    std::string m_startLine;
    Headers m_headers;
};

// The items, each escaped with the separator's first byte, joined by the separator (", ").
std::string DWComposeEscapedList(const std::vector<std::string>& list,
                                 const std::string& separator);
