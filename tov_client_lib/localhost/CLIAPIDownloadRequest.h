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

// Every stored download request, keyed by URL-set id. The registered credentials of a URL
// ("basicauth", "queryauth", "cookiestring") are protected in the state file; clear values
// written by older runs are read as they are and protected at the next save.
class CLIAPIDownloadRequestCollection : public DWJsonDictionaryCollection {
public:
    using Request = boost::shared_ptr<CLIAPIDownloadRequest>;

    const KeyMap& getItemKeyMap() const override {
        return CLIAPIDownloadRequest::getRequestKeyMap();
    }
    bool isValidItem(const std::string& key, DWJsonObject* item) override;
    Item createItem(DWJsonObject* json) override;
    void adjustJsonForImport(DWJsonObject* json) override;
    void adjustJsonForExport(DWJsonObject* json) override;

    Request getRequest(const std::string& key);
    Request getOrCreateRequest(const std::string& key);
    // Removes the request unless a third holder still uses it (then false, the caller keeps its
    // reference); true drops the caller's reference.
    bool removeDownloadRequest(Request& request);

    // The members of a registered URL that hold credentials.
    static bool isProtectedMember(const std::string& name);
};
