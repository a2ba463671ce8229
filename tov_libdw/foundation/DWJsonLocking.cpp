/*
 * Typed access by member name to one JSON value that several threads share. Each accessor takes
 * the holder's recursive lock, checks that the held value is an object, finds the member and casts
 * it to the wanted kind; on a mismatch it warns with masked text and returns a default or does
 * nothing. Writers move the version on under the same lock, with numbers drawn from one
 * process-wide counter, so that a reader can notice a possible change cheaply. Pointers handed out
 * stay owned by the holder and are good only while the caller keeps the lock.
 */
#include "DWJsonLocking.h"

#include <cctype>
#include <cmath>
#include <mutex>

#include "DW.h"
#include "DWLog.h"

const char* const DW_JSON_CREDENTIAL_MASK = "********";

namespace {

using Guard = std::lock_guard<DWJsonLockingData>;

// Case-insensitive search in which only text is folded, so word must be given in lower case.
// "X-Auth-Key" with "auth" matches at i = 2.
bool containsI(const std::string& text, const char* word) {
    const size_t n = std::char_traits<char>::length(word);
    if (text.size() < n) return false;
    for (size_t i = 0; i + n <= text.size(); ++i) {
        size_t j = 0;
        while (j < n && std::tolower(static_cast<unsigned char>(text[i + j])) == word[j]) ++j;
        if (j == n) return true;
    }
    return false;
}

// Decides whether a setter may skip its write. Plain equality is enough for bool and string
// values; double has its own rule below.
template <typename Value>
bool sameValue(const Value& a, const Value& b) {
    return a == b;
}

// 0.0 and -0.0 compare equal but are written differently; NaN never equals itself.
template <>
bool sameValue<double>(const double& a, const double& b) {
    return a == b && std::signbit(a) == std::signbit(b);
}

// Sets a member that already has the JSON type in place; any other member is replaced. False
// when the member already held the value: nothing was written.
template <typename Member, typename Value>
bool setMember(DWJsonObject* object, const std::string& key, const Value& value) {
    // Writing into the existing member keeps its node; only a member of another kind, or none,
    // leads to a new one, which the object then owns.
    if (Member* member = DWJsonCast<Member>(object->get(key))) {
        // Must come before the write: the false result is what lets the setters leave the version
        // alone. Setting true over true returns here.
        if (sameValue(member->getValue(), value)) return false;
        member->setValue(value);
    } else {
        object->replace(key, new Member(value));
    }
    return true;
}

}  // namespace

int64_t DWJsonToInt64(double value) {
    // First, because NaN fails both range comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(value)) return 0;
    // The literal is not representable as a double and rounds up to 2^63, the first value out of
    // range. The next smaller double is 2^63 - 1024, which the cast takes exactly.
    if (value >= 9223372036854775807.0) return INT64_MAX;
    // -2^63 is exact as a double, so the boundary itself gives the same result here as the cast
    // would.
    if (value <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}

// A substring test, so "proxyAuthorization" and "access_token" match, and so does a harmless
// "author" through "auth". The words must stay in lower case for containsI.
bool DWJsonIsCredentialMember(const std::string& name) {
    // Broad on purpose: a masked harmless member costs nothing, a leaked credential a lot.
    static const char* const words[] = {"auth",   "password",   "token",
                                        "secret", "credential", "cookie"};
    for (const char* word : words) {
        if (containsI(name, word)) return true;
    }
    return false;
}

// Works in place and recursively, so hand it a copy when the real values are still needed. A value
// that is neither array nor object is left as it is, since only a member name can mark a
// credential.
void DWJsonMaskCredentials(DWJsonData* value, const DWJsonCredentialTest& isCredential) {
    if (DWJsonArray* array = DWJsonCast<DWJsonArray>(value)) {
        for (DWJsonData* element : *array) DWJsonMaskCredentials(element, isCredential);
        return;
    }
    DWJsonObject* object = DWJsonCast<DWJsonObject>(value);
    if (object == nullptr) return;
    // Names are collected first and replaced after the loop, because replacing members while
    // iterating over the same object could disturb the iteration.
    std::vector<std::string> masked;
    for (const auto& member : *object) {
        // A credential member is masked whole, without a look inside: {"user":"x","auth":{"k":1}}
        // becomes {"user":"x","auth":"********"}.
        if (isCredential(member.first))
            masked.push_back(member.first);
        else
            DWJsonMaskCredentials(member.second, isCredential);
    }
    for (const std::string& name : masked)
        object->replace(name, new DWJsonString(DW_JSON_CREDENTIAL_MASK));
}

// Null gives an empty text. The mask is applied to a clone, so the live value keeps its
// credentials, at the price of a full copy on each call.
std::string DWJsonMaskedText(const DWJsonData* value, int indent,
                             const DWJsonCredentialTest& isCredential) {
    if (value == nullptr) return std::string();
    DWJsonData* copy = value->clone();
    DWJsonMaskCredentials(copy, isCredential);
    std::string text = copy->serialize(indent);
    delete copy;
    return text;
}

namespace {

// The source of every holder's versions.
std::atomic<uint64_t> g_versions{0};

// The first version is 1, so no holder shows 0 at the start. Relaxed order is enough, as the
// atomic addition alone makes the numbers distinct.
uint64_t nextVersion() {
    return g_versions.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// The holder is never without a value, which lets the other methods use m_data unchecked. m_object
// is derived from m_data and so relies on m_data being declared, and thus initialized, before it.
DWJsonLockingData::DWJsonLockingData(DWJsonData* value)
    : m_data(value != nullptr ? value : new DWJsonObject()),
      m_object(DWJsonCast<DWJsonObject>(m_data)),
      m_version(nextVersion()) {}

// Called with the lock held. The relaxed store publishes only the number and orders no data: a
// thread that sees a new version must still take the lock to read the value.
void DWJsonLockingData::_changed() {
    m_version.store(nextVersion(), std::memory_order_relaxed);
}

DWJsonLockingData::~DWJsonLockingData() {
    // m_object points to the same value or is null, so this one delete releases everything.
    delete m_data;
}

// Locks again although the accessors that call it already hold the lock; this works only because
// the mutex is recursive.
std::string DWJsonLockingData::_heldText() {
    Guard guard(*this);
    return DWJsonMaskedText(m_data);
}

// The key has to be checked here, since DWJsonMaskedText sees only the value and not the name it
// is stored under. Under other keys, nested credential members are still masked.
std::string DWJsonLockingData::_valueText(const std::string& key, const DWJsonData* value) {
    if (DWJsonIsCredentialMember(key)) return DW_JSON_CREDENTIAL_MASK;
    return DWJsonMaskedText(value);
}

// Only a JSON boolean counts: the number 1 or the string "true" gives a warning and false. A
// missing member gives false without a warning.
bool DWJsonLockingData::test(const std::string& key) {
    Guard guard(*this);
    if (m_object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::test on non-DWJsonObject data '" + _heldText() +
                        "', returning false.");
        return false;
    }
    const DWJsonData* value = m_object->get(key);
    if (value == nullptr) return false;
    const DWJsonBool* b = DWJsonCast<DWJsonBool>(value);
    if (b == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::test() on non-boolean value '" +
                        _valueText(key, value) + "' at key '" + key + "', returning false.");
        return false;
    }
    return b->getValue();
}

// The conversion goes through DWJsonToInt64, so a huge number comes back as INT64_MAX or
// INT64_MIN. 0 can mean a missing member, a wrong kind or a real 0; contains() tells the first
// from the others.
int64_t DWJsonLockingData::calc64(const std::string& key) {
    Guard guard(*this);
    if (m_object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::calc64() on non-DWJsonObject object '" +
                        _heldText() + "', returning 0.");
        return 0;
    }
    const DWJsonData* value = m_object->get(key);
    if (value == nullptr) return 0;
    const DWJsonNumber* number = DWJsonCast<DWJsonNumber>(value);
    if (number == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::calc64() on non-numeric value '" +
                        _valueText(key, value) + "' at key '" + key + "', returning 0.");
        return 0;
    }
    return DWJsonToInt64(number->getValue());
}

// Returns the stored number unchanged, with none of the saturation that calc64 applies.
double DWJsonLockingData::getDouble(const std::string& key) {
    Guard guard(*this);
    if (m_object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::getDouble on non-DWJsonObject object '" +
                        _heldText() + "', returning 0.0.");
        return 0.0;
    }
    const DWJsonData* value = m_object->get(key);
    if (value == nullptr) return 0.0;
    const DWJsonNumber* number = DWJsonCast<DWJsonNumber>(value);
    if (number == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::getDouble() on non-numeric value '" +
                        _valueText(key, value) + "' at key '" + key + "', returning 0.0.");
        return 0.0;
    }
    return number->getValue();
}

// The text is returned by value, so it stays usable after the lock is released. Numbers are not
// turned into text; they count as the wrong kind.
std::string DWJsonLockingData::getString(const std::string& key) {
    Guard guard(*this);
    if (m_object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::getString on non-DWJsonObject data '" + _heldText() +
                        "', returning \"\".");
        return std::string();
    }
    const DWJsonData* value = m_object->get(key);
    if (value == nullptr) return std::string();
    const DWJsonString* text = DWJsonCast<DWJsonString>(value);
    if (text == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::getString() on non-string value '" +
                        _valueText(key, value) + "' at key '" + key + "', returning (\"\").");
        return std::string();
    }
    return text->getValue();
}

// The caller can write through the result, so the version moves on at the hand-out, before the
// lookup and even when null is returned. A later write through a kept pointer does not move it
// again. Take the holder's lock before the call and keep it while using the pointer, because the
// guard here ends with the method.
DWJsonObject* DWJsonLockingData::getObject(const std::string& key) {
    Guard guard(*this);
    _changed();
    if (m_object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::getObject on non-DWJsonObject data '" + _heldText() +
                        "', returning NULL.");
        return nullptr;
    }
    DWJsonData* value = m_object->get(key);
    if (value == nullptr) return nullptr;
    DWJsonObject* object = DWJsonCast<DWJsonObject>(value);
    if (object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::getObject() on non-DWJsonObject value '" +
                        _valueText(key, value) + "' at key '" + key + "', returning NULL.");
    }
    return object;
}

// Same contract as getObject: the version moves on with each call, and the array is good only
// under a lock that the caller holds around the call.
DWJsonArray* DWJsonLockingData::getArray(const std::string& key) {
    Guard guard(*this);
    _changed();
    if (m_object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::getArray on non-DWJsonObject data '" + _heldText() +
                        "', returning NULL.");
        return nullptr;
    }
    DWJsonData* value = m_object->get(key);
    if (value == nullptr) return nullptr;
    DWJsonArray* array = DWJsonCast<DWJsonArray>(value);
    if (array == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::getArray() on non-DWJsonArray value '" +
                        _valueText(key, value) + "' at key '" + key + "', returning NULL.");
    }
    return array;
}

// A member holding the wrong kind, or a JSON null, still counts as present, so true does not
// promise that a typed getter succeeds.
bool DWJsonLockingData::contains(const std::string& key) {
    Guard guard(*this);
    if (m_object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING, "Called 'contains' on non-object JSON data '" +
                                                  _heldText() + "'. Returning false.");
        return false;
    }
    return m_object->contains(key);
}

bool DWJsonLockingData::contains(const DWEnumeration& key) {
    Guard guard(*this);
    // A holder without an object simply gives false here, while the string overload warns as well.
    return m_object != nullptr && m_object->contains(key.toString());
}

// The version stays when the member already holds this boolean. On a holder without an object it
// moves on although nothing is stored.
void DWJsonLockingData::setBool(const std::string& key, bool value) {
    Guard guard(*this);
    if (m_object == nullptr) {
        _changed();
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::setBool on non-DWJsonObject object '" + _heldText() +
                        "', doing nothing.");
        return;
    }
    if (setMember<DWJsonBool>(m_object, key, value)) _changed();
}

void DWJsonLockingData::setInt64(const std::string& key, int64_t value) {
    Guard guard(*this);
    if (m_object == nullptr) {
        _changed();
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::setInt64 on non-DWJsonObject object '" +
                        _heldText() + "', doing nothing.");
        return;
    }
    // The cast makes setMember use the double comparison, so equality is judged after rounding:
    // 9007199254740993 becomes 9007199254740992, and setting it over that value counts as no
    // change.
    if (setMember<DWJsonNumber>(m_object, key, static_cast<double>(value))) _changed();
}

void DWJsonLockingData::setDouble(const std::string& key, double value) {
    Guard guard(*this);
    if (m_object == nullptr) {
        _changed();
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::setDouble on non-DWJsonObject data '" + _heldText() +
                        "', doing nothing.");
        return;
    }
    // Setting NaN moves the version on each time, as NaN never compares equal to the held value.
    if (setMember<DWJsonNumber>(m_object, key, value)) _changed();
}

void DWJsonLockingData::setString(const std::string& key, const std::string& value) {
    Guard guard(*this);
    if (m_object == nullptr) {
        _changed();
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::setString on non-DWJsonObject data '" + _heldText() +
                        "', doing nothing.");
        return;
    }
    if (setMember<DWJsonString>(m_object, key, value)) _changed();
}

// A missing member counts as 0, so the first increment by 5 stores 5. The sum is formed in double:
// at 2^53, adding 1 leaves the number as it is. The version moves on in every case, also for
// amount 0 or a non-numeric member.
void DWJsonLockingData::increment(const std::string& key, int64_t amount) {
    Guard guard(*this);
    _changed();
    if (m_object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::increment on non-DWJsonObject data '" + _heldText() +
                        "', doing nothing.");
        return;
    }
    DWJsonData* value = m_object->get(key);
    if (value == nullptr) {
        m_object->replace(key, new DWJsonNumber(static_cast<double>(amount)));
        return;
    }
    DWJsonNumber* number = DWJsonCast<DWJsonNumber>(value);
    if (number == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING, "Can't increment non-numeric JSON value!");
        return;
    }
    number->setValue(number->getValue() + static_cast<double>(amount));
}

void DWJsonLockingData::replace(const std::string& key, DWJsonData* value) {
    Guard guard(*this);
    _changed();
    if (m_object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::replace on object with non-DWJsonObject data type, "
                    "doing nothing.");
        // Ownership came with the call, so a refused value must be destroyed here or it would
        // leak. The other refusing branches of replace, pushBack and insertBack do the same.
        delete value;
        return;
    }
    m_object->replace(key, value);
}

// On an empty object, replace("a", "b", v) gives {"a":{"b":v}}. An existing member under key that
// is not an object is kept, and the new value is refused.
void DWJsonLockingData::replace(const std::string& key, const std::string& subKey,
                                DWJsonData* value) {
    Guard guard(*this);
    _changed();
    if (m_object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called DWJsonLockingData::replace on non-DWJsonObject data '" + _heldText() +
                        "', doing nothing.");
        delete value;
        return;
    }
    DWJsonData* member = m_object->get(key);
    if (member == nullptr) {
        member = new DWJsonObject();
        // From here m_object owns the new object; member goes on as a plain pointer to it for the
        // steps below.
        m_object->replace(key, member);
    }
    DWJsonObject* object = DWJsonCast<DWJsonObject>(member);
    if (object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Tried to replace() onto a non-DWJsonOject. Doing nothing.");
        delete value;
        return;
    }
    object->replace(subKey, value);
}

// Creates the array on first use: on an empty object, pushing v under "list" gives {"list":[v]}.
// Duplicates are kept, unlike in insertBack.
void DWJsonLockingData::pushBack(const std::string& key, DWJsonData* value) {
    Guard guard(*this);
    _changed();
    if (m_object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called 'pushBack' on non-object JSON data. Doing nothing.");
        delete value;
        return;
    }
    DWJsonData* member = m_object->get(key);
    if (member == nullptr) {
        DWJsonArray* array = new DWJsonArray();
        array->push_back(value);
        m_object->replace(key, array);
        return;
    }
    DWJsonArray* array = DWJsonCast<DWJsonArray>(member);
    if (array == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Tried to pushBack() onto a non-array JSON object. Doing nothing.");
        delete value;
        return;
    }
    array->push_back(value);
}

// Compares with one element after another, so the cost grows with the array. With [1,2] held,
// inserting 2 destroys the new value and leaves the array alone, yet the version has already moved
// on.
void DWJsonLockingData::insertBack(const std::string& key, DWJsonData* value) {
    Guard guard(*this);
    _changed();
    if (m_object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Called 'insertBack' on non-object JSON data. Doing nothing.");
        delete value;
        return;
    }
    // Null becomes a JSON null element up front, so that the comparison below and the array always
    // get a real value.
    if (value == nullptr) value = new DWJsonNull();
    DWJsonData* member = m_object->get(key);
    if (member == nullptr) {
        DWJsonArray* array = new DWJsonArray();
        array->push_back(value);
        m_object->replace(key, array);
        return;
    }
    DWJsonArray* array = DWJsonCast<DWJsonArray>(member);
    if (array == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                    "Tried to insertBack() onto a non-array JSON object. Doing nothing.");
        delete value;
        return;
    }
    for (const DWJsonData* element : *array) {
        if (element->equals(value)) {
            delete value;
            return;
        }
    }
    array->push_back(value);
}

// Does nothing, without a warning, when the holder has no object. The version moves on even then.
void DWJsonLockingData::remove(const std::string& key) {
    Guard guard(*this);
    _changed();
    if (m_object != nullptr) m_object->remove(key);
}

// The held container is emptied but not exchanged, so m_data and m_object stay valid. Pointers
// handed out earlier to its members do not.
void DWJsonLockingData::clear() {
    Guard guard(*this);
    _changed();
    if (m_object != nullptr) {
        m_object->clear();
        return;
    }
    if (DWJsonArray* array = DWJsonCast<DWJsonArray>(m_data)) {
        array->clear();
        return;
    }
    DW_LOG_WARN(DWLogCh::DW_JSON_LOCKING,
                "Called 'clear' on non-object and non-array JSON type. Has no effect.");
}

// Unlike the warning texts this is the full value with credential members unmasked, so use
// DWJsonMaskedText for anything that goes to a log.
std::string DWJsonLockingData::toString() {
    Guard guard(*this);
    return m_data->serialize(-1);
}

// Counts as a possible write and moves the version on, also when it returns null.
DWJsonObject* DWJsonLockingData::getJsonObject() {
    Guard guard(*this);
    _changed();
    return m_object;
}

// A caller that caches by version should read through this one: getJsonObject would make its own
// cache look outdated on every call.
const DWJsonObject* DWJsonLockingData::viewJsonObject() {
    Guard guard(*this);
    return m_object;
}
