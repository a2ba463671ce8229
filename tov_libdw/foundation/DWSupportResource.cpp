/*
 * Defines the JSON keys of a support resource and decides which entries the collection accepts. An
 * entry passes when its domain, name and URL are non-empty strings and its collection key is the
 * domain and name joined by a colon, the form getKey() gives. The checks read the raw JSON object,
 * so they need no DWSupportResource from createItem(), and each rejection is logged.
 */
#include "DWSupportResource.h"

#include <boost/make_shared.hpp>

#include "DW.h"
#include "DWLog.h"
#include "DWStrUtils.h"

// The function-local static is constructed on the first call, so the map exists before the key
// definitions below receive it, whatever order translation units initialise in.
DWJsonDictionary::KeyMap& DWSupportResource::_keyMap() {
    static KeyMap map;
    return map;
}

const DWJsonDictionary::StringKey DWSupportResource::S_RESOURCE_URL("resourceUrl",
                                                                    DWSupportResource::_keyMap(),
                                                                    Key::S_PERSISTENT);
const DWJsonDictionary::StringKey DWSupportResource::S_RESOURCE_NAME("resourceName",
                                                                     DWSupportResource::_keyMap(),
                                                                     Key::S_PERSISTENT);
const DWJsonDictionary::StringKey DWSupportResource::S_DOMAIN_NAME("domainName",
                                                                   DWSupportResource::_keyMap(),
                                                                   Key::S_PERSISTENT);
const DWJsonDictionary::NumberKey DWSupportResource::S_LAST_MODIFIED_TIME(
    "lastModifiedTime", DWSupportResource::_keyMap(), Key::S_PERSISTENT);

namespace {

std::string itemText(const DWJsonObject* item) {
    return item != nullptr ? item->serialize(-1) : std::string("null");
}

// The string under the member, or null when it is missing or no string.
const DWJsonString* stringMember(const DWJsonObject* item, const std::string& member) {
    return item != nullptr ? DWJsonCast<DWJsonString>(item->get(member)) : nullptr;
}

}  // namespace

std::string DWSupportResource::getKey() {
    return DWComposeKey(getString(S_DOMAIN_NAME), getString(S_RESOURCE_NAME));
}

// The && chain stops at the first failed check, so a rejected item logs one warning. The emptiness
// checks matter because the key check alone would accept ":" for an empty domain and name.
// lastModifiedTime is not examined, so an item without it can pass.
bool DWSupportResourceCollection::isValidItem(const std::string& key, DWJsonObject* item) {
    return hasValidStringKey(key, item, DWSupportResource::S_DOMAIN_NAME.getName()) &&
           hasValidStringKey(key, item, DWSupportResource::S_RESOURCE_NAME.getName()) &&
           hasValidStringKey(key, item, DWSupportResource::S_RESOURCE_URL.getName()) &&
           hasValidSupportResourceKey(key, item);
}

DWJsonDictionaryCollection::Item DWSupportResourceCollection::createItem(DWJsonObject* json) {
    return boost::make_shared<DWSupportResource>(json);
}

bool DWSupportResourceCollection::hasValidStringKey(const std::string& key,
                                                    const DWJsonObject* item,
                                                    const std::string& member) {
    // A null item, a missing member and a member that is no string all arrive here as null and
    // share one warning.
    const DWJsonString* value = stringMember(item, member);
    if (value == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "Can not find attribute " + member +
                                                     " in the support resource! Key: " + key +
                                                     "! JSON: " + itemText(item));
        return false;
    }
    if (value->getValue().empty()) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "Support Resource has an empty " + member +
                                                     "! Key: " + key + "! JSON: " + itemText(item));
        return false;
    }
    return true;
}

bool DWSupportResourceCollection::hasValidSupportResourceKey(const std::string& key,
                                                             const DWJsonObject* item) {
    const DWJsonString* domain = stringMember(item, DWSupportResource::S_DOMAIN_NAME.getName());
    const DWJsonString* name = stringMember(item, DWSupportResource::S_RESOURCE_NAME.getName());
    // The texts are taken before the null test so that the warning can show whichever of the two
    // is present; a missing one appears as empty.
    const std::string domainText = domain != nullptr ? domain->getValue() : std::string();
    const std::string nameText = name != nullptr ? name->getValue() : std::string();
    if (domain == nullptr || name == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                    "Incorrect domain name(" + domainText + ") or resoure name(" + nameText + ")");
        return false;
    }
    // Domain "example.com" and name "help" need the key "example.com:help"; "Example.com:help"
    // fails because the comparison is case-sensitive.
    if (key != domainText + ":" + nameText) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                    "Support Resource Key: " + key + " does not match the Domain Name " +
                        domainText + " and the Resource Name: " + nameText +
                        ". JSON: " + itemText(item));
        return false;
    }
    return true;
}
