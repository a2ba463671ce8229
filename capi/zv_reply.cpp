// The agent's JSON replies as the C interface reads them, and the answer to a write challenge.
#include <cmath>
#include <cstring>
#include <deque>

#include "DWJson.h"
#include "DWStrUtils.h"
#include "zv_common.h"
#include "zv_internal.h"

namespace {

// Ten characters long; _zv_answerChallenge compares and strips exactly that many, so this text and
// both 10s there must change together.
const char* const S_CHALLENGE = "Challenge:";

bool equalsIgnoringCase(const std::string& a, const char* b) {
    const size_t length = std::strlen(b);
    return a.size() == length && DWCharsEqualI(a.c_str(), b, length);
}

}  // namespace

// The parsed value is owned here: an object is kept in m_object and anything else is deleted,
// after which every lookup finds nothing.
ZVReply::ZVReply(const std::string& text) {
    std::string error;
    DWJsonData* value = DWJsonData::parse(text, &error);
    if (DWJsonObject* object = dynamic_cast<DWJsonObject*>(value))
        m_object.reset(object);
    else
        delete value;
}

// Defined here because unique_ptr needs the complete DWJsonObject to delete it, and the header
// only forward-declares that class.
ZVReply::~ZVReply() = default;

// Searches breadth first through a queue, so the shallowest match wins whatever its type: in
// {"a":{"k":1},"k":null} the key "k" finds the null. Arrays are not entered. The returned pointer
// belongs to m_object.
const DWJsonData* ZVReply::find(const std::string& key) const {
    std::deque<const DWJsonObject*> level;
    if (m_object) level.push_back(m_object.get());
    while (!level.empty()) {
        const DWJsonObject* object = level.front();
        level.pop_front();
        const auto member = object->find(key);
        if (member != object->end()) return member->second;
        for (const auto& entry : *object)
            if (const DWJsonObject* inner = dynamic_cast<const DWJsonObject*>(entry.second))
                level.push_back(inner);
    }
    return nullptr;
}

bool ZVReply::text(const std::string& key, std::string& value) const {
    const DWJsonString* member = dynamic_cast<const DWJsonString*>(find(key));
    if (!member) return false;
    value = member->getValue();
    return true;
}

bool ZVReply::hasText(const std::string& key) const {
    std::string ignored;
    return text(key, ignored);
}

bool ZVReply::isNull(const std::string& key) const {
    return dynamic_cast<const DWJsonNull*>(find(key)) != nullptr;
}

int64_t ZVReply::number(const std::string& key) const {
    const DWJsonNumber* member = dynamic_cast<const DWJsonNumber*>(find(key));
    if (!member) return 0;
    // Truncation is toward zero, so -2.7 gives -2. NaN and values beyond int64_t are dealt with
    // before the cast, which would be undefined for them.
    const double value = std::trunc(member->getValue());
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return INT64_MAX;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}

bool ZVReply::boolean(const std::string& key) const {
    const DWJsonBool* member = dynamic_cast<const DWJsonBool*>(find(key));
    return member && member->getValue();
}

int ZVReply::error(const std::string& key) const {
    if (hasText("error")) return 1;
    std::string value;
    if (!text(key, value)) return 3;
    // A prefix test, so "File not found: a.txt" also gives 10; the texts below must match in full,
    // apart from case.
    if (value.size() >= 14 && DWCharsEqualI(value.c_str(), "file not found", 14)) return 10;
    if (equalsIgnoringCase(value, "Invalid URL.")) return 1;
    if (equalsIgnoringCase(value, "cannot pause file already completed")) return 13;
    for (const char* denied : {"Permission denied. Can't validate token (no file)",
                               "Permission denied. Can't validate token (invalid file size)",
                               "Permission denied, Can't validate token (invalid token)"})
        if (equalsIgnoringCase(value, denied)) return 15;
    return 3;
}

bool _zv_answerChallenge(zv_handle* handle, const std::string& key, const std::string& request,
                         std::string& reply, const std::string& tokenPath) {
    std::string value;
    // "Challenge:ab12" yields the token "ab12"; a reply without a text for the key, or with
    // another text, is left as it is.
    if (!ZVReply(reply).text(key, value) || value.compare(0, 10, S_CHALLENGE) != 0) return true;
    const std::string token = value.substr(10);
    if (token.empty()) return false;
    _zv_setHidden(tokenPath, false);
    const bool written = _zv_writeFile(tokenPath, "w", token);
    // Runs before the check of written, so the file is hidden again after a failed write too.
    _zv_setHidden(tokenPath, true);
    if (!written) return false;
    return _zv_apiRequest(handle, request, reply);
}
