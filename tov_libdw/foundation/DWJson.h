// JSON values and their text codec.
//
// Values are trees of owned pointers: a container owns what it holds, putting a value into a
// container passes ownership, and nothing is shared or reference-counted. Values are not
// thread-safe; share them through DWJsonLockingData.
//
// The codec reads byte strings (UTF-8 by convention, never validated), reports the first error
// as text with a byte offset, and never throws or logs.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class DWJsonData {
public:
    // Offsets are 32-bit; the all-ones value is "not found" and ends every "Reached end of
    // string" message.
    static constexpr uint32_t S_NPOS = 0xFFFFFFFFu;
    // Containers nested deeper than this are a parse error: input comes from peers, the control
    // plane and files, and unbounded recursion would overflow the stack.
    static constexpr unsigned S_MAX_DEPTH = 512;

    DWJsonData() = default;
    DWJsonData(const DWJsonData&) = delete;
    DWJsonData& operator=(const DWJsonData&) = delete;
    virtual ~DWJsonData() = default;

    // The value as text: indent < 0 is the compact form, otherwise the indented form at that
    // level (two spaces per level, LF line breaks).
    std::string serialize(int indent = -1) const;
    // A new, independent deep copy; the caller owns it.
    virtual DWJsonData* clone() const = 0;
    // True when other is of exactly the same kind and holds an equal value.
    virtual bool equals(const DWJsonData* other) const = 0;
    // Appends serialize(indent) to out (the serializers build one text, never copies).
    virtual void serializeTo(std::string& out, int indent) const = 0;

    // Parses the one value that starts at offset 0 (leading white space skipped). Returns a new
    // value owned by the caller, or null with the message in *error (which must be empty on
    // entry). *endOffset receives the offset just past the value. Text after the value is not
    // examined, so a caller can read several values by calling again on the rest.
    static DWJsonData* parse(const std::string& text, std::string* error = nullptr,
                             uint32_t* endOffset = nullptr);
    // The recursive step: parses the value at offset and leaves offset just past it. On failure
    // it appends exactly one message to error and returns null or a partly built value, which
    // the caller must discard.
    static DWJsonData* parseValue(const std::string& text, uint32_t& offset, std::string& error);
    static DWJsonData* parseValue(const std::string& text, uint32_t& offset, std::string& error,
                                  unsigned depth);

    // The codec's white space: space, LF, CR, tab. Returns the first offset at or after offset
    // that is not white space, or S_NPOS.
    static uint32_t skipWhiteSpace(const std::string& text, uint32_t offset);
    // Appends the text quoted, with the escapes the reader understands.
    static void appendQuoted(std::string& out, const std::string& text);
    // Appends a number: integral values up to 2^53 exactly, others "%.15g" in the C locale.
    static void appendNumber(std::string& out, double value);
};

class DWJsonNull final : public DWJsonData {
public:
    DWJsonNull() = default;
    DWJsonNull(const std::string& text, uint32_t& offset, std::string& error);
    DWJsonData* clone() const override;
    bool equals(const DWJsonData* other) const override;
    void serializeTo(std::string& out, int indent) const override;
};

// Every JSON number, integral or not, is held as a double.
class DWJsonNumber final : public DWJsonData {
public:
    explicit DWJsonNumber(double value = 0.0) : m_value(value) {}
    DWJsonNumber(const std::string& text, uint32_t& offset, std::string& error);
    double getValue() const { return m_value; }
    void setValue(double value) { m_value = value; }
    DWJsonData* clone() const override;
    bool equals(const DWJsonData* other) const override;
    void serializeTo(std::string& out, int indent) const override;

private:
    double m_value;
};

class DWJsonBool final : public DWJsonData {
public:
    explicit DWJsonBool(bool value = false) : m_value(value) {}
    DWJsonBool(const std::string& text, uint32_t& offset, std::string& error);
    bool getValue() const { return m_value; }
    void setValue(bool value) { m_value = value; }
    DWJsonData* clone() const override;
    bool equals(const DWJsonData* other) const override;
    void serializeTo(std::string& out, int indent) const override;

private:
    bool m_value;
};

// Bytes as read, after escape decoding; may hold any byte including 0.
class DWJsonString final : public DWJsonData {
public:
    DWJsonString() = default;
    explicit DWJsonString(const std::string& value) : m_value(value) {}
    explicit DWJsonString(std::string&& value) : m_value(std::move(value)) {}
    DWJsonString(const std::string& text, uint32_t& offset, std::string& error);
    const std::string& getValue() const { return m_value; }
    void setValue(const std::string& value) { m_value = value; }
    DWJsonData* clone() const override;
    bool equals(const DWJsonData* other) const override;
    void serializeTo(std::string& out, int indent) const override;

    // The string algorithm (also used for member names): appends the decoded bytes to value.
    static void parseInto(const std::string& text, uint32_t& offset, std::string& error,
                          std::string& value);

private:
    std::string m_value;
};

class DWJsonArray final : public DWJsonData {
public:
    using Elements = std::vector<DWJsonData*>;
    using const_iterator = Elements::const_iterator;

    DWJsonArray() = default;
    DWJsonArray(const std::string& text, uint32_t& offset, std::string& error, unsigned depth = 0);
    ~DWJsonArray() override;

    size_t size() const { return m_elements.size(); }
    bool empty() const { return m_elements.empty(); }
    DWJsonData* at(size_t index) const { return m_elements.at(index); }
    DWJsonData* operator[](size_t index) const { return m_elements[index]; }
    const_iterator begin() const { return m_elements.begin(); }
    const_iterator end() const { return m_elements.end(); }
    // Appends the value; the array owns it from now on (null is stored as a JSON null).
    void push_back(DWJsonData* value);
    // Destroys every element.
    void clear();
    // Destroys the first `count` elements (all of them when there are fewer).
    void eraseFront(size_t count);
    // Destroys the element at `index` and closes the gap; nothing when there is none.
    void erase(size_t index);

    DWJsonData* clone() const override;
    bool equals(const DWJsonData* other) const override;
    void serializeTo(std::string& out, int indent) const override;

private:
    Elements m_elements;
};

class DWJsonObject final : public DWJsonData {
public:
    // The member table: names are unique, order is the hash table's.
    using Members = std::unordered_map<std::string, DWJsonData*>;
    using const_iterator = Members::const_iterator;

    DWJsonObject() = default;
    DWJsonObject(const std::string& text, uint32_t& offset, std::string& error, unsigned depth = 0);
    ~DWJsonObject() override;

    size_t size() const { return m_members.size(); }
    bool empty() const { return m_members.empty(); }
    const_iterator begin() const { return m_members.begin(); }
    const_iterator end() const { return m_members.end(); }
    const_iterator find(const std::string& name) const { return m_members.find(name); }
    // The member's value, still owned by the object, or null.
    DWJsonData* get(const std::string& name) const;
    bool contains(const std::string& name) const { return m_members.count(name) != 0; }

    // Stores the value under the name, destroying the value that was there; takes ownership
    // (null is stored as a JSON null).
    void replace(const std::string& name, DWJsonData* value);
    void replace(std::string&& name, DWJsonData* value);
    // Removes the member and destroys its value; no effect when absent.
    void remove(const std::string& name);
    // Removes the member and hands its value to the caller (null when absent).
    DWJsonData* take(const std::string& name);
    // Destroys every member.
    void clear();
    // Makes this object a deep copy of other (its members destroyed first); onto itself: nothing.
    void copyFrom(const DWJsonObject& other);

    // What changed from this (older) object to newer: changed and new members into updates,
    // members gone from newer as null into deletions; nested objects are diffed recursively.
    void computeDiff(const DWJsonObject* newer, DWJsonObject* updates,
                     DWJsonObject* deletions) const;
    void mergeUpdates(const DWJsonObject* updates);
    void applyDeletions(const DWJsonObject* deletions);

    DWJsonData* clone() const override;
    bool equals(const DWJsonData* other) const override;
    void serializeTo(std::string& out, int indent) const override;

private:
    Members m_members;
};

// Exact kind test: the value as T, or null when it is of another kind (or null itself).
template <class T>
inline T* DWJsonCast(DWJsonData* value) {
    return dynamic_cast<T*>(value);
}
template <class T>
inline const T* DWJsonCast(const DWJsonData* value) {
    return dynamic_cast<const T*>(value);
}
