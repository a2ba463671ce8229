// One JSON value shared between threads behind a recursive lock, with typed accessors by member
// name that never fail loudly: a missing member gives a neutral default, a member of the wrong
// kind (or a holder that holds no object) the same default and a Warn line on DW_JSON_LOCKING.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "DWEnumeration.h"
#include "DWJson.h"
#include "DWLockable.h"
#include "DWSpinMutex.h"

// The text that stands in a log line for the value of a credential member.
extern const char* const DW_JSON_CREDENTIAL_MASK;

// Member names whose values are credentials (origin and proxy authorization, tokens, passwords,
// cookies): never written to a log line in clear.
bool DWJsonIsCredentialMember(const std::string& name);

using DWJsonCredentialTest = std::function<bool(const std::string&)>;

// Replaces, at any depth, the value of every member that isCredential names by the mask text.
void DWJsonMaskCredentials(DWJsonData* value,
                           const DWJsonCredentialTest& isCredential = DWJsonIsCredentialMember);

// The value's text with credential members masked (indent as for DWJsonData::serialize).
std::string DWJsonMaskedText(const DWJsonData* value, int indent = -1,
                             const DWJsonCredentialTest& isCredential = DWJsonIsCredentialMember);

// A JSON number as a signed 64-bit integer, cut toward zero. Numbers come from files and servers:
// out-of-range values (1e400 is infinity) saturate instead of the undefined conversion; NaN is 0.
int64_t DWJsonToInt64(double value);

class DWJsonLockingData : public DWSimpleLockable<DWSpinRecursiveMutex>,
                          private boost::noncopyable {
public:
    // Holds the value (ownership passes), or a new empty object when null.
    explicit DWJsonLockingData(DWJsonData* value = nullptr);
    ~DWJsonLockingData() override;

    bool test(const std::string& key);
    // The number with its fraction cut off toward zero (2.9 gives 2, -2.9 gives -2).
    int64_t calc64(const std::string& key);
    double getDouble(const std::string& key);
    std::string getString(const std::string& key);
    // The member itself, still owned by the holder: use it only while holding the lock.
    DWJsonObject* getObject(const std::string& key);
    DWJsonArray* getArray(const std::string& key);
    // True for a member of any kind.
    bool contains(const std::string& key);
    // The same for a dictionary key, without a warning.
    bool contains(const DWEnumeration& key);

    void setBool(const std::string& key, bool value);
    // Stored as a double: exact up to 2^53.
    void setInt64(const std::string& key, int64_t value);
    void setDouble(const std::string& key, double value);
    void setString(const std::string& key, const std::string& value);
    void increment(const std::string& key, int64_t amount);

    // Values handed in pass their ownership in every case: stored, or destroyed when refused.
    void replace(const std::string& key, DWJsonData* value);
    // Replaces member subKey of the object under key (made empty first when absent).
    void replace(const std::string& key, const std::string& subKey, DWJsonData* value);
    void pushBack(const std::string& key, DWJsonData* value);
    // Appends unless an equal element is already there.
    void insertBack(const std::string& key, DWJsonData* value);
    void remove(const std::string& key);
    // Empties the held object or array.
    void clear();

    // The held value's compact text.
    std::string toString();
    // The held value when it is an object, else null; for callers that lock the holder.
    DWJsonObject* getJsonObject();
    // The same for callers that only read it: it leaves the version as it is.
    const DWJsonObject* viewJsonObject();

    // Changes whenever the held value may have: every setter that stores a new value (one that
    // stores the value already held leaves it) and every hand-out of a member that can be
    // written through moves it on. Versions are unique across all holders, so a
    // new holder never shows an older one's. Read without the lock.
    uint64_t getVersion() const { return m_version.load(std::memory_order_relaxed); }

private:
    // The texts of warnings, credential members masked.
    std::string _heldText();
    static std::string _valueText(const std::string& key, const DWJsonData* value);

    void _changed();

    DWJsonData* m_data;
    // m_data as an object, or null; the held value never changes kind.
    DWJsonObject* m_object;
    std::atomic<uint64_t> m_version;
};
