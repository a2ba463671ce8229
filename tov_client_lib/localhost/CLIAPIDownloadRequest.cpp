/*
 * Turns stored download requests into live objects and back, and guards their removal. On the way
 * in, isValidItem() rejects JSON without a usable URL set and adjustJsonForImport() turns
 * protected credentials into clear text; adjustJsonForExport() protects them again on the way out.
 * Both adjusters share one walk over request, "urls" and URL. Lookups hand out shared pointers,
 * and removeDownloadRequest() reads their use count to tell whether somebody still works with the
 * request.
 */
#include "CLIAPIDownloadRequest.h"

#include <memory>

#include "DW.h"
#include "DWJson.h"
#include "DWProtect.h"

namespace {

const auto& CH = DWLogCh::DW_JSON_DICTIONARY;

// Calls visit(urlName, registration) for every registered URL object of every request.
template <class Visit>
void forEachRegistration(DWJsonObject* json, Visit visit) {
    // Members of another JSON type are skipped at each level, so a malformed request does not stop
    // the walk over the others.
    if (!json) return;
    for (const auto& requestMember : *json) {
        auto* request = DWJsonCast<DWJsonObject>(requestMember.second);
        if (!request) continue;
        auto* urls = DWJsonCast<DWJsonObject>(request->get("urls"));
        if (!urls) continue;
        for (const auto& urlMember : *urls) {
            auto* registration = DWJsonCast<DWJsonObject>(urlMember.second);
            if (registration) visit(urlMember.first, *registration);
        }
    }
}

}  // namespace

// A local static, so the map exists by the time the key constants below are constructed with it,
// whatever the order of static initialisation.
DWJsonDictionary::KeyMap& CLIAPIDownloadRequest::_keyMap() {
    static KeyMap map;
    return map;
}

const DWJsonDictionary::StringKey CLIAPIDownloadRequest::S_URLSETID("urlsetid", _keyMap(),
                                                                    Key::S_BOTH);
const DWJsonDictionary::ObjectKey CLIAPIDownloadRequest::S_URLS("urls", _keyMap(), Key::S_BOTH);

bool CLIAPIDownloadRequestCollection::isProtectedMember(const std::string& name) {
    return name == "basicauth" || name == "queryauth" || name == "cookiestring";
}

// The key plays no part in the decision. An empty "urls" object passes, but a single URL member
// that is not an object rejects the whole request.
bool CLIAPIDownloadRequestCollection::isValidItem(const std::string& key, DWJsonObject* item) {
    (void)key;
    if (!item || !item->get("urlsetid")) {
        DW_LOG_WARN(CH, "Not importing request. \"urlsetid\" not found.");
        return false;
    }
    DWJsonData* urls = item->get("urls");
    if (!urls) {
        DW_LOG_WARN(CH, "Not importing request. \"urls\" object not found.");
        return false;
    }
    auto* object = DWJsonCast<DWJsonObject>(urls);
    bool valid = object != nullptr;
    if (valid)
        for (const auto& member : *object)
            if (!DWJsonCast<DWJsonObject>(member.second)) valid = false;
    if (!valid) DW_LOG_WARN(CH, "Not importing request. Not a valid DWJsonObject.");
    return valid;
}

DWJsonDictionaryCollection::Item CLIAPIDownloadRequestCollection::createItem(DWJsonObject* json) {
    // A null argument becomes a new empty object, so the request always starts with JSON to work
    // on.
    return Item(new CLIAPIDownloadRequest(json ? json : new DWJsonObject()));
}

// A credential that does not unprotect (another user's key, a damaged file) is dropped: the page
// registers it again, and the text is never taken for the secret itself.
void CLIAPIDownloadRequestCollection::adjustJsonForImport(DWJsonObject* json) {
    forEachRegistration(json, [](const std::string& url, DWJsonObject& registration) {
        // Names are collected first and removed after the loop, because removing a member while
        // iterating over the registration would disturb the iteration.
        std::vector<std::string> dropped;
        for (const auto& member : registration) {
            if (!isProtectedMember(member.first)) continue;
            auto* text = DWJsonCast<DWJsonString>(member.second);
            // Text not in protected form is left as it is, which is how clear values from older
            // runs get through.
            if (!text || !DWIsProtectedText(text->getValue())) continue;
            std::string clear;
            if (DWUnprotectData(text->getValue(), clear))
                text->setValue(clear);
            else
                dropped.push_back(member.first);
        }
        for (const std::string& name : dropped) {
            DW_LOG_WARN(
                CH, "Dropping stored '" + name + "' of '" + url + "': it could not be unprotected");
            registration.remove(name);
        }
    });
}

// A credential that cannot be protected is not saved.
void CLIAPIDownloadRequestCollection::adjustJsonForExport(DWJsonObject* json) {
    forEachRegistration(json, [](const std::string& url, DWJsonObject& registration) {
        std::vector<std::string> dropped;
        for (const auto& member : registration) {
            if (!isProtectedMember(member.first)) continue;
            auto* text = DWJsonCast<DWJsonString>(member.second);
            if (!text) continue;
            std::string blob;
            if (DWProtectData(text->getValue(), blob))
                text->setValue(blob);
            else
                dropped.push_back(member.first);
        }
        for (const std::string& name : dropped) {
            DW_LOG_WARN(CH,
                        "Not saving '" + name + "' of '" + url + "': it could not be protected");
            registration.remove(name);
        }
    });
}

CLIAPIDownloadRequestCollection::Request CLIAPIDownloadRequestCollection::getRequest(
    const std::string& key) {
    return boost::dynamic_pointer_cast<CLIAPIDownloadRequest>(get(key));
}

CLIAPIDownloadRequestCollection::Request CLIAPIDownloadRequestCollection::getOrCreateRequest(
    const std::string& key) {
    return boost::dynamic_pointer_cast<CLIAPIDownloadRequest>(getOrCreate(key));
}

// A null request counts as removed. The result is false only when somebody else still holds the
// request.
bool CLIAPIDownloadRequestCollection::removeDownloadRequest(Request& request) {
    if (!request) return true;
    // Held from the lookup to the removal, so that code taking the same lock cannot change the
    // collection between the count check and remove().
    DWAutoLock guard(getItems());
    const std::string key = request->getKey();
    Item stored = get(key);
    // The key may by now lead to another object or to none. That entry is not the caller's, so it
    // stays and only the caller's reference is dropped.
    if (stored.get() != request.get()) {
        DW_LOG_WARN(CH, "Unknown race, request with key " + key + " not available for deletion.");
        request.reset();
        return true;
    }
    // This local reference would otherwise count too: an unused request would show 3 instead of 2
    // and could not be removed.
    stored.reset();
    // The collection's, the caller's and any further holder's.
    const long count = request.use_count();
    if (count > 2) {
        DW_LOG_INFO(CH, "Unable to delete request with key " + key +
                            ", use count = " + std::to_string(count));
        return false;
    }
    DW_LOG_TRACE(
        CH, "Able to delete request with key " + key + ", use count = " + std::to_string(count));
    remove(key);
    request.reset();
    return true;
}
