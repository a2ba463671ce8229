/*
 * Defines the field keys of a cookie, the key that identifies it and the members treated as
 * credentials. The constants are all built on one shared key map, which getKeyMap and
 * getCookieKeyMap hand out, so the cookie parser can look up attribute names in the same table.
 */
#include "CLICookie.h"

#include <memory>

#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "DWStrUtils.h"

// Built on first use, so the map exists before the first constant below is given it, whatever
// order static objects are initialised in.
DWJsonDictionary::KeyMap& CLICookie::_keyMap() {
    static KeyMap map;
    return map;
}

const DWJsonDictionary::StringKey CLICookie::S_NAME("name", _keyMap(), Key::S_PERSISTENT);
const DWJsonDictionary::StringKey CLICookie::S_VALUE("value", _keyMap(), Key::S_PERSISTENT);
const DWJsonDictionary::StringKey CLICookie::S_DOMAIN("domain", _keyMap(), Key::S_PERSISTENT);
const DWJsonDictionary::StringKey CLICookie::S_PATH("path", _keyMap(), Key::S_PERSISTENT);
const DWJsonDictionary::NumberKey CLICookie::S_VERSION("version", _keyMap(), Key::S_PERSISTENT);
const DWJsonDictionary::NumberKey CLICookie::S_EXPIRES("expires", _keyMap(), Key::S_PERSISTENT);
const DWJsonDictionary::NumberKey CLICookie::S_MAX_AGE("max-age", _keyMap(), Key::S_PERSISTENT);
const DWJsonDictionary::StringKey CLICookie::S_COMMENT("comment", _keyMap(), Key::S_PERSISTENT);
const DWJsonDictionary::BoolKey CLICookie::S_SECURE("secure", _keyMap(), Key::S_PERSISTENT);
const DWJsonDictionary::BoolKey CLICookie::S_EXACT_PATH_MATCH_ONLY("exact-path-match-only",
                                                                   _keyMap(), Key::S_PERSISTENT);

std::string CLICookie::getKey() {
    const std::string text =
        getString(S_NAME) + ";" + getString(S_DOMAIN) + ";" + getString(S_PATH);
    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(&DWMd5HashAlgorithm::instance()));
    // No digest can be made without a hasher; the key is then empty.
    if (!hasher) return std::string();
    return DWStringToBase64(hasher->computeHash(text.data(), text.size()));
}

// Adds the cookie value to the members the base class already counts.
bool CLICookie::isCredentialMember(const std::string& name) const {
    return name == S_VALUE.getName() || DWJsonDictionary::isCredentialMember(name);
}
