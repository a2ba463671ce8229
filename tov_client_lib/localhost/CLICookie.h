// One stored cookie, as the cookie jar keeps it in the state file's "cookieJar" section (the jar
// names it CLICookieJar::Cookie). Nothing of a cookie is exported to pages.
#pragma once

#include <string>

#include "DWJsonDictionary.h"

class CLICookie : public DWJsonDictionary {
public:
    static const StringKey S_NAME;
    static const StringKey S_VALUE;
    static const StringKey S_DOMAIN;
    static const StringKey S_PATH;
    static const NumberKey S_VERSION;
    static const NumberKey S_EXPIRES;  // read when collecting for a request and when saving
    static const NumberKey S_MAX_AGE;
    static const StringKey S_COMMENT;
    static const BoolKey S_SECURE;
    static const BoolKey S_EXACT_PATH_MATCH_ONLY;  // how "path" is matched when collecting

    explicit CLICookie(DWJsonObject* json = nullptr) : DWJsonDictionary(json) {}

    static const KeyMap& getCookieKeyMap() { return _keyMap(); }

    // Base64 of the MD5 digest of name ";" domain ";" path: a newer cookie of the same three
    // replaces the older.
    std::string getKey() override;
    const KeyMap& getKeyMap() const override { return _keyMap(); }
    // The value is what a site uses to recognise the user: masked in dumps.
    bool isCredentialMember(const std::string& name) const override;

private:
    static KeyMap& _keyMap();
};
