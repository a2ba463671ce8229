// A stored download request of the local interface: the URLs a page registered under one URL-set
// id before asking where to save them, kept in the state file's "downloadrequests" section.
#pragma once

#include <string>

#include "DWJsonDictionary.h"

class CLIAPIDownloadRequest : public DWJsonDictionary {
public:
    static const StringKey S_URLSETID;  // the request's key in its collection
    static const ObjectKey S_URLS;      // one member per URL: the URL and what was registered

    explicit CLIAPIDownloadRequest(DWJsonObject* json = nullptr) : DWJsonDictionary(json) {}

    static const KeyMap& getRequestKeyMap() { return _keyMap(); }

    // The "urlsetid" text.
    std::string getKey() override { return getString(S_URLSETID); }
    const KeyMap& getKeyMap() const override { return _keyMap(); }

private:
    static KeyMap& _keyMap();
};
