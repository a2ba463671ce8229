/*
 * Implements a download record and the collection that holds such records, plus the user's answer
 * to a proxy credentials request, all kept as JSON dictionaries with declared keys. On import the
 * collection renames the keys of upgraded records to CID 0 and turns protected credentials into
 * clear text; on export it reverses both, so the stored form and the form in memory differ.
 * Validation rejects records whose status is missing or unknown. Look-ups depend on the same key
 * format, digits, a colon and the rest, that the renaming rewrites.
 */
#include "DWFileAttributes.h"

#include <cctype>
#include <cmath>
#include <vector>

#include <boost/make_shared.hpp>

#include "DW.h"
#include "DWFileState.h"
#include "DWLog.h"
#include "DWProtect.h"
#include "DWStrUtils.h"

// The map is a function-local static so that it is constructed on first use. The static keys
// defined below pass it to their constructors during static initialisation, and a namespace-scope
// map in another source file might not exist yet at that point.
DWJsonDictionary::KeyMap& DWFileAttributes::_keyMap() {
    static KeyMap map;
    return map;
}

// Turns each entry of the key list into the definition of one static member: kind is the key
// class, name the JSON member name, and flags is looked up inside Key.
#define DW_FILE_ATTRIBUTE_DEFINE(kind, ident, name, flags)                                  \
    const DWJsonDictionary::kind DWFileAttributes::ident(name, DWFileAttributes::_keyMap(), \
                                                         Key::flags);
DW_FILE_ATTRIBUTE_KEYS(DW_FILE_ATTRIBUTE_DEFINE)
#undef DW_FILE_ATTRIBUTE_DEFINE

namespace {

// Shared by the log masking and by the conversion at import and export, so a name added here gets
// both treatments.
const char* const S_PROTECTED_MEMBERS[] = {"basicAuth", "queryAuth", "authToken"};

// The record's text for log lines, credentials masked.
std::string maskedText(const DWJsonData* item) {
    return DWJsonMaskedText(item, -1, [](const std::string& name) {
        return DWJsonIsCredentialMember(name) || DWFileAttributes::isProtectedMember(name);
    });
}

}  // namespace

// Derives the name from the path and falls back to the URL only when the path is empty:
// "/d/a.zip.part" gives "a.zip". A path without "/" gives an empty name, not the URL's. Query text
// after the URL's last "/" is kept.
std::string DWFileAttributes::getDisplayName(DWFileAttributes& record) {
    const auto lastPart = [](const std::string& text) {
        const size_t slash = text.rfind('/');
        return slash == std::string::npos ? std::string() : text.substr(slash + 1);
    };
    const std::string path = record.getString(S_PATH);
    if (!path.empty()) {
        std::string name = lastPart(path);
        // The size test comes first because size() - 5 would wrap around for a shorter name and
        // compare would throw.
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".part") == 0)
            name.resize(name.size() - 5);
        return name;
    }
    const std::string url = record.getString(S_URL);
    return url.empty() ? std::string() : lastPart(url);
}

std::string DWFileAttributes::makeFileKey(int32_t cid, const std::string& url) {
    return DWComposeKey(cid, url);
}

std::string DWFileAttributes::fileKeySwapCid(const std::string& key, int64_t cid) {
    if (key.empty() || !isdigit(static_cast<unsigned char>(key[0]))) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                    "fileKey '" + key + "' does not begin with a number.");
        return key;
    }
    size_t pos = 0;
    while (pos < key.size() && isdigit(static_cast<unsigned char>(key[pos]))) ++pos;
    if (pos == key.size() || key[pos] != ':') {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                    "fileKey '" + key + "' does not begin with a number followed by a ':'.");
        return key;
    }
    return std::to_string(static_cast<long long>(cid)) + key.substr(pos);
}

bool DWFileAttributes::isProtectedMember(const std::string& name) {
    for (const char* member : S_PROTECTED_MEMBERS) {
        if (name == member) return true;
    }
    return false;
}

// A value still in protected form, as left by a failed unprotect at import, is reported as empty
// so that callers don't use the protected text as the credential itself.
std::string DWFileAttributes::getCredential(const StringKey& key) {
    const std::string value = getString(key);
    return DWIsProtectedText(value) ? std::string() : value;
}

std::string DWFileAttributes::getKey() {
    const int64_t cid = calc64(S_CID);
    // Keeps the low 32 bits of the CID, so 4294967301 yields 5 in the key.
    return makeFileKey(static_cast<int32_t>(static_cast<uint32_t>(cid)), getString(S_URL));
}

// Takes over value for the status member: it is deleted and a new string with the external state's
// name is returned. The state has to be looked up before the delete, because text points into
// value. Other members pass through untouched.
DWJsonData* DWFileAttributes::exportValue(const std::string& name, DWJsonData* value) {
    if (name != S_STATUS.getName()) return value;
    const DWJsonString* text = DWJsonCast<DWJsonString>(value);
    const DWFileState& state = DWFileState::getInstance(text != nullptr ? text->getValue() : "");
    delete value;
    return new DWJsonString(state.getExternalState().getName());
}

boost::shared_ptr<DWFileAttributes> DWFileCollection::getFile(const std::string& key) {
    // Held across both look-ups, so the two tries see the same set of items.
    DWAutoLock guard(getItems());
    Item item = get(key);
    // Import moves upgraded records to CID 0, so a caller that asks for "7:u" can still find the
    // record stored as "0:u".
    if (!item) item = get(DWFileAttributes::fileKeySwapCid(key, 0));
    return boost::dynamic_pointer_cast<DWFileAttributes>(item);
}

bool DWFileCollection::isValidItem(const std::string& key, DWJsonObject* item) {
    const DWJsonData* status =
        item != nullptr ? item->get(DWFileAttributes::S_STATUS.getName()) : nullptr;
    if (status == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "Importing file with no status! URL: " + key +
                                                     ", value: " + maskedText(item) +
                                                     ". Deleting this file.");
        return false;
    }
    const DWJsonString* text = DWJsonCast<DWJsonString>(status);
    // States are compared by address, which works because getInstance returns a reference to the
    // S_UNKNOWN object itself for a status it maps there. A status that isn't a string is looked
    // up as empty text.
    if (&DWFileState::getInstance(text != nullptr ? text->getValue() : "") ==
        &DWFileState::S_UNKNOWN) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                    "Importing file with S_UNKNOWN status! URL: " + key +
                        ", value: " + maskedText(item) + ". Deleting this file.");
        return false;
    }
    return true;
}

DWJsonDictionaryCollection::Item DWFileCollection::createItem(DWJsonObject* json) {
    return boost::make_shared<DWFileAttributes>(json);
}

void DWFileCollection::adjustJsonForImport(DWJsonObject* json) {
    mangleCids(json, true);
    protectCredentials(json, true);
}

void DWFileCollection::adjustJsonForExport(DWJsonObject* json) {
    mangleCids(json, false);
    protectCredentials(json, false);
}

// Moves each record that carries an upgraded-from number. With the number 5, import turns "5:u"
// into "0:u" and sets the CID to 0; export turns it back into "5:u" with CID 5. The upgraded-from
// member stays in the record, which is what makes the way back possible.
void DWFileCollection::mangleCids(DWJsonObject* json, bool import) {
    if (json == nullptr) return;
    const std::string& upgradedName = DWFileAttributes::S_CID_UPGRADED_FROM.getName();
    // The moves are collected first, since adding and removing members while iterating over json
    // could invalidate the loop.
    std::vector<std::pair<std::string, int64_t>> upgraded;
    for (const auto& member : *json) {
        const DWJsonObject* record = DWJsonCast<DWJsonObject>(member.second);
        const DWJsonNumber* from =
            record != nullptr ? DWJsonCast<DWJsonNumber>(record->get(upgradedName)) : nullptr;
        // A number outside the 64-bit range has no CID; such a record stays where it is.
        if (from == nullptr || !std::isfinite(from->getValue()) ||
            std::fabs(from->getValue()) >= 9.2e18)
            continue;
        // The limit of 9.2e18 lies just below 2^63 (about 9.223e18), so this cast is always
        // defined; a fraction is cut off.
        upgraded.emplace_back(member.first, static_cast<int64_t>(from->getValue()));
    }
    for (const auto& entry : upgraded) {
        const std::string& key = entry.first;
        const int64_t cid = import ? 0 : entry.second;
        const std::string newKey = DWFileAttributes::fileKeySwapCid(key, cid);
        // Covers keys already in the wanted form and malformed ones. Without it, the next test
        // would find the record itself and report a collision.
        if (newKey == key) continue;
        if (json->contains(newKey)) {
            DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                        "Collision detected. Downloaded the same URL twice with different CIDs. (" +
                            key + ", " + newKey + "). This shouldn't happen. Skipping remap.");
            continue;
        }
        // The new key gets a copy of its own, so removing the old key afterwards doesn't affect
        // it.
        DWJsonObject* record = DWJsonCast<DWJsonObject>(json->get(key)->clone());
        record->replace(DWFileAttributes::S_CID.getName(),
                        new DWJsonNumber(static_cast<double>(cid)));
        json->replace(newKey, record);
        json->remove(key);
    }
}

// Converts in place: import unprotects protected values and export protects clear ones, while
// empty or non-string values are skipped. A failed import keeps the stored text, but a failed
// export drops the member.
void DWFileCollection::protectCredentials(DWJsonObject* json, bool import) {
    if (json == nullptr) return;
    for (const auto& member : *json) {
        DWJsonObject* record = DWJsonCast<DWJsonObject>(member.second);
        if (record == nullptr) continue;
        for (const char* name : S_PROTECTED_MEMBERS) {
            DWJsonString* value = DWJsonCast<DWJsonString>(record->get(name));
            if (value == nullptr || value->getValue().empty()) continue;
            std::string converted;
            bool ok = true;
            if (DWIsProtectedText(value->getValue())) {
                // Still protected when exported: the value did not unprotect at import (a lost or
                // damaged key). It stays as stored, so that the original key opens it again.
                if (!import) continue;
                ok = DWUnprotectData(value->getValue(), converted);
            } else if (!import) {
                ok = DWProtectData(value->getValue(), converted);
            } else {
                // A clear value of an older state file: taken as it is, protected at the next save.
                continue;
            }
            if (ok) {
                value->setValue(converted);
                continue;
            }
            if (import) {
                DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, std::string("Couldn't unprotect ") + name +
                                                             " of file " + member.first +
                                                             "; keeping it as stored.");
                continue;
            }
            DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, std::string("Couldn't protect ") + name +
                                                         " of file " + member.first +
                                                         "; leaving it out.");
            // Leaving the member would export it in clear text. The removal changes the record,
            // not json, so the outer loop stays valid; value must not be used after it.
            record->remove(name);
        }
    }
}

// Separate from the file record's map, so the keys of the two classes don't mix; it is a local
// static for the same reason as there.
DWJsonDictionary::KeyMap& DWProxyCredentialsUserResult::_keyMap() {
    static KeyMap map;
    return map;
}

const DWJsonDictionary::StringKey DWProxyCredentialsUserResult::S_STATUS_CODE(
    "StatusCode", DWProxyCredentialsUserResult::_keyMap(), Key::S_PERSISTENT);
const DWJsonDictionary::StringKey DWProxyCredentialsUserResult::S_USERNAME(
    "Username", DWProxyCredentialsUserResult::_keyMap(), Key::S_PERSISTENT);
const DWJsonDictionary::StringKey DWProxyCredentialsUserResult::S_PASSWORD(
    "Password", DWProxyCredentialsUserResult::_keyMap(), Key::S_PERSISTENT);

// The status is stored as text: setStatusCode writes toString() and this looks that text up again,
// so the two must agree on the spelling.
const DWNet::RequestProxyCredentialsResult* DWProxyCredentialsUserResult::getStatusCode() {
    return DWNet::RequestProxyCredentialsResult::lookup(getString(S_STATUS_CODE));
}

void DWProxyCredentialsUserResult::setStatusCode(
    const DWNet::RequestProxyCredentialsResult& status) {
    setString(S_STATUS_CODE, status.toString());
}

// Adds the user name to the members counted as credentials; every other name, the password
// included, is left to the base class.
bool DWProxyCredentialsUserResult::isCredentialMember(const std::string& name) const {
    return name == S_USERNAME.getName() || DWJsonDictionary::isCredentialMember(name);
}
