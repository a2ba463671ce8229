// Support resources: named links (help or application pages) that a customer's web domain
// offers with its downloads, filed under "<domain>:<name>", and their collection in the state file.
#pragma once

#include <string>

#include "DWJsonDictionary.h"

class DWSupportResource : public DWJsonDictionary {
public:
    static const StringKey S_RESOURCE_URL;
    static const StringKey S_RESOURCE_NAME;
    static const StringKey S_DOMAIN_NAME;
    static const NumberKey S_LAST_MODIFIED_TIME;  // seconds since 1970

    explicit DWSupportResource(DWJsonObject* json = nullptr) : DWJsonDictionary(json) {}

    static const KeyMap& getResourceKeyMap() { return _keyMap(); }

    // "<domainName>:<resourceName>".
    std::string getKey() override;
    const KeyMap& getKeyMap() const override { return _keyMap(); }

private:
    static KeyMap& _keyMap();
};

class DWSupportResourceCollection : public DWJsonDictionaryCollection {
public:
    const KeyMap& getItemKeyMap() const override { return DWSupportResource::getResourceKeyMap(); }
    // Domain, name and URL non-empty strings, and the key made of domain and name.
    bool isValidItem(const std::string& key, DWJsonObject* item) override;
    Item createItem(DWJsonObject* json) override;

    // The item holds a non-empty string under the member.
    static bool hasValidStringKey(const std::string& key, const DWJsonObject* item,
                                  const std::string& member);
    // The key equals "<domainName>:<resourceName>" byte for byte.
    static bool hasValidSupportResourceKey(const std::string& key, const DWJsonObject* item);
};
