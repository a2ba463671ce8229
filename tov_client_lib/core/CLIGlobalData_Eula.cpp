// The licence-agreement bookkeeping: one entry per accepted version under eulaVersions, and the
// versions still to be reported to the control node in recentEulaVersions. Every operation holds
// the dictionary's lock for its whole read-modify-write, so a count and the list change together.
#include "CLIGlobalData.h"
#include "DW.h"
#include "DWJsonLocking.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& CH = DWLogCh::DW_JSON_DICTIONARY;

const std::string S_TIME = "time";
const std::string S_LAST_ACK_TIME = "lastAckTime";
const std::string S_ACK_COUNT = "ackCount";

}  // namespace

// The lock is recursive, so a caller that already holds it, such as _setEulaMember, can come in
// here and go on using the returned entry afterwards. A caller without it loses the protection of
// the entry as soon as this returns.
DWJsonObject* CLIGlobalData::getEulaVersionData(const std::string& version) {
    DWAutoLock guard(*this);
    DWJsonLockingData& data = *getData();
    const std::string& key = eulaVersions.getName();
    // A missing key and a value that is no object both end as null here, so one replacement below
    // serves both cases.
    DWJsonObject* versions = contains(eulaVersions) ? data.getObject(key) : nullptr;
    if (versions == nullptr) {
        data.replace(key, new DWJsonObject());
        versions = data.getObject(key);
        if (!DW_CHECK(CH, versions != nullptr)) return nullptr;
    }
    // The cast gives null for a missing entry as well as for one of another kind; only the second
    // is worth the warning below.
    DWJsonObject* entry = DWJsonCast<DWJsonObject>(versions->get(version));
    if (entry == nullptr) {
        // Only a damaged state file holds another kind here.
        if (versions->contains(version))
            DW_LOG_WARN(CH, "EULA entry for '" + version + "' was no object, starting it afresh.");
        entry = new DWJsonObject();
        versions->replace(version, entry);
    }
    return entry;
}

// getEulaTime reads through this lookup, so asking about an unknown version leaves no empty entry
// behind in eulaVersions.
DWJsonObject* CLIGlobalData::findEulaVersionData(const std::string& version) {
    DWAutoLock guard(*this);
    if (!contains(eulaVersions)) return nullptr;
    const DWJsonObject* versions = getData()->getObject(eulaVersions.getName());
    if (versions == nullptr) return nullptr;
    return DWJsonCast<DWJsonObject>(versions->get(version));
}

// Takes over value on every path: replace() hands it to the entry, and the failure path deletes
// it. Callers pass a fresh object and must not use or free it afterwards.
void CLIGlobalData::_setEulaMember(const std::string& version, const std::string& member,
                                   DWJsonData* value) {
    DWAutoLock guard(*this);
    DWJsonObject* entry = getEulaVersionData(version);
    if (entry == nullptr) {
        delete value;
        return;
    }
    entry->replace(member, value);
}

void CLIGlobalData::setEulaTime(const std::string& version, const std::string& text) {
    _setEulaMember(version, S_TIME, new DWJsonString(text));
}

std::string CLIGlobalData::getEulaTime(const std::string& version) {
    DWAutoLock guard(*this);
    const DWJsonObject* entry = findEulaVersionData(version);
    if (entry == nullptr) return std::string();
    // A "time" of another JSON kind reads like a missing one, as does the time of a version whose
    // entry was emptied at the maximum count.
    const DWJsonString* text = DWJsonCast<DWJsonString>(entry->get(S_TIME));
    return text != nullptr ? text->getValue() : std::string();
}

void CLIGlobalData::setEulaLastAckTime(const std::string& version, int64_t timeSec) {
    _setEulaMember(version, S_LAST_ACK_TIME, new DWJsonNumber(static_cast<double>(timeSec)));
}

void CLIGlobalData::setEulaAckCount(const std::string& version, int64_t count) {
    _setEulaMember(version, S_ACK_COUNT, new DWJsonNumber(static_cast<double>(count)));
}

// With a maximum of 3 and a stored count of 1, the first call stores 2 and returns; the next
// reaches 3, which is no longer below the maximum, so the entry is emptied and the list rebuilt. A
// maximum of 1 or less does this on the first call.
void CLIGlobalData::incEulaAckCountAndRemoveFromRecentListIfMaxExceeded(const std::string& version,
                                                                        int64_t maximum) {
    DWAutoLock guard(*this);
    DWJsonObject* entry = getEulaVersionData(version);
    if (entry == nullptr) return;
    // A missing or non-number count stays 0 here and so becomes 1 by the increment.
    int64_t count = 0;
    if (const DWJsonData* stored = entry->get(S_ACK_COUNT)) {
        if (const DWJsonNumber* number = DWJsonCast<DWJsonNumber>(stored)) {
            count = DWJsonToInt64(number->getValue());
        } else {
            DW_LOG_WARN(CH, "EULA Ack count for eula '" + version +
                                "' was a non-number JSON type! Will be reset to 1.");
        }
    }
    // A stored count comes from the state file: it must not overflow here.
    if (count < INT64_MAX) ++count;
    entry->replace(S_ACK_COUNT, new DWJsonNumber(static_cast<double>(count)));
    if (count < maximum) {
        DW_LOG_INFO(CH,
                    "EULA '" + version + "' has been ACK'ed " + DWInt64ToString(count) + " times.");
        return;
    }
    DW_LOG_INFO(CH, "Max ACK count (" + DWInt64ToString(maximum) + ") reached for '" + version +
                        "', no longer sending to the CN.");
    // The emptied entry itself stays in eulaVersions. Another acknowledgement of the same version
    // would find no count and start again at 1.
    entry->remove(S_ACK_COUNT);
    entry->remove(S_LAST_ACK_TIME);
    entry->remove(S_TIME);
    const DWJsonArray* recent = _getArray(recentEulaVersions);
    if (recent == nullptr) {
        DW_LOG_WARN(
            CH, "Couldn't find recentEulaVersionList or wrong JSON type. Will not remove eula '" +
                    version + ".");
        return;
    }
    // Kept elements are cloned, so the new list shares nothing with the old one it replaces. Every
    // occurrence of the version goes, and elements that are no strings stay: "5", "6", "5" without
    // version "5" leaves "6".
    DWJsonArray* kept = new DWJsonArray();
    for (const DWJsonData* element : *recent) {
        const DWJsonString* text = DWJsonCast<DWJsonString>(element);
        if (text == nullptr || text->getValue() != version) kept->push_back(element->clone());
    }
    getData()->replace(recentEulaVersions.getName(), kept);
}
