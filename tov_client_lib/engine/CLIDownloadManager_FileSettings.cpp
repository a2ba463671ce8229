// What a content server of this system says in its response head about how a file may be
// downloaded and shown: the settings words, the content disposition, and the support resource
// (a named link of the file's domain, kept in the support-resource collection).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWNet.h"
#include "DWStrUtils.h"
#include "DWSupportResource.h"
#include "DWTime.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;
constexpr uint64_t S_MAX_HTTP_ONLY_BYTES = 1048576;

// The number of a "<prefix>_<n>" word; false unless it splits into exactly two parts.
bool prefixedNumber(const std::string& word, const std::string& prefix, uint64_t& n) {
    // The prefix carries its own underscore, as in "maxpeer_", so a word such as "maxpeer5" is
    // already refused here.
    if (word.size() < prefix.size() || !DWEqualsI(word.substr(0, prefix.size()), prefix))
        return false;
    std::vector<std::string> parts;
    DWSplitList(parts, word, "_", true, false);
    // "maxpeer_4" splits into "maxpeer" and "4" and passes; "maxpeer_4_5" gives three parts and is
    // refused. On every false return n keeps the value it came with.
    if (parts.size() != 2) return false;
    n = DWStringToUnsigned(parts[1]);
    return true;
}

// Only an absolute web address is kept: the control panel opens it.
bool isWebUrl(const std::string& url) {
    const std::string lower = DWToLower(url);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test and other schemes such as ftp fail it. The validity check gets the URL in its own
    // spelling, not the lowered copy.
    return (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) &&
           DWNetIsValidUrl(url);
}

}  // namespace

// Turns the settings words into attributes of the file. The two endgame flags are set from the
// configuration before the text is looked at, so an empty text still resets them, while
// S_GOT_SETTINGS, S_ORIGIN_ONLY and the queued reports stay as they were.
void CLIDownloadManager::File::processSettingsHeader(const std::string& text) {
    CLIFileAttributes& r = *m_fileAttr;
    // Without a configuration the two defaults differ: endgame for HTTP is on, the second version
    // is off. Both must be set before the loop, where "nohttpendgame" and "endgamev2" override
    // them.
    r.setBool(FA::S_ENABLE_ENDGAME_FOR_HTTP,
              _config ? _config->test(CLIConfig::EnableEndgameForHttp) : true);
    r.setBool(FA::S_ENABLE_ENDGAMEV2, _config && _config->test(CLIConfig::UseEndgameV2));
    if (text.empty()) return;

    std::vector<std::string> words;
    DWSplitList(words, text, " ", false, true);
    bool peerAllowed = false;
    // Words that match no branch are ignored, and a repeated number word overwrites the earlier
    // one. A flag whose word is absent keeps its former value. The number for "httponly_" is
    // capped before the cast: 5000000 is stored as 1048576, 4096 stays 4096.
    for (const std::string& word : words) {
        uint64_t n = 0;
        if (DWEqualsI(word, "open"))
            r.setBool(FA::S_ENABLE_OPEN_FILE, true);
        else if (DWEqualsI(word, "del"))
            r.setBool(FA::S_ENABLE_CUSTOM_DELETE, true);
        else if (DWEqualsI(word, "nohttpendgame"))
            r.setBool(FA::S_ENABLE_ENDGAME_FOR_HTTP, false);
        else if (DWEqualsI(word, "endgamev2"))
            r.setBool(FA::S_ENABLE_ENDGAMEV2, true);
        else if (DWEqualsI(word, "peerfromrear"))
            r.setBool(FA::S_PEER_FROM_REAR, true);
        else if (DWEqualsI(word, "strictminsize"))
            r.setBool(FA::S_STRICT_MIN_SIZE, true);
        else if (DWEqualsI(word, "nopeer4speed"))
            r.setBool(FA::S_PEER_FOR_SPEED, false);
        else if (DWEqualsI(word, "nosr"))
            r.setBool(FA::S_DISABLE_STATE_REPORTS, true);
        else if (DWEqualsI(word, "peer"))
            peerAllowed = !r.test(FA::S_ORIGIN_ONLY);
        else if (prefixedNumber(word, "httponly_", n))
            r.setInt64(FA::S_HTTP_ONLY_BYTES,
                       static_cast<int64_t>(std::min(n, S_MAX_HTTP_ONLY_BYTES)));
        else if (prefixedNumber(word, "maxpeer_", n))
            r.setInt64(FA::S_MAX_PEER_SOURCES, static_cast<int64_t>(n));
        else if (prefixedNumber(word, "maxhttp_", n))
            r.setInt64(FA::S_MAX_HTTP_SOURCES, static_cast<int64_t>(n));
    }
    // A text without "peer" makes the file origin only. "peer" was judged against the
    // S_ORIGIN_ONLY value from before this call, so it does not by itself lift a restriction that
    // was already set.
    r.setBool(FA::S_ORIGIN_ONLY, !peerAllowed);
    // getTargetHTTPCount reads this flag: with S_NEW_DOWNLOAD_MECHANISM set, a file without
    // settings takes the full HTTP allowance instead of comparing peer speed.
    r.setBool(FA::S_GOT_SETTINGS, true);

    // Tested after the words are applied, so "nosr" in this same text already holds the waiting
    // reports back. The queue is emptied either way, so a later call cannot send them again.
    if (!r.test(FA::S_DISABLE_STATE_REPORTS)) {
        for (const std::string& report : _queuedStateReports) {
            DW_LOG_INFO(S_CH, "Sending queued state reporting message for '" + _url + "'.");
            if (_sharedData) _sharedData->queuePushBack(CLISharedData::S_BRAIN_QUEUE, report);
        }
    }
    _queuedStateReports.clear();
}

void CLIDownloadManager::File::processContentDispositionHeader(const DWData& head) {
    CLIFileAttributes& r = *m_fileAttr;
    if (!r.test(FA::S_USE_CONTENT_DISPOSITION)) return;
    const std::string value = head.getHeader("Content-Disposition");
    // A missing header leaves any disposition stored earlier in place.
    if (value.empty()) {
        DW_LOG_WARN(S_CH, "Downloading '" + _url + "', " + "Content-Disposition" +
                              " header missing or empty.");
        return;
    }
    DW_LOG_TRACE(S_CH, "Downloading '" + _url + "' with " + "Content-Disposition" + " header : '" +
                           value + "'");
    r.setString(FA::S_CONTENT_DISPOSITION, value);
}

// Files the link under the domain of the record's own URL, not that of the link. Downloads from
// one domain thus share a resource of the same name, and two domains using that name get one each.
void CLIDownloadManager::File::addOrUpdateSupportResource(
    const std::string& resourceName, const std::string& resourceUrl,
    DWSupportResourceCollection* collection, const boost::shared_ptr<CLIFileAttributes>& record) {
    if (resourceName.empty() || resourceUrl.empty()) return;
    if (!record) {
        DW_LOG_WARN(S_CH, "File is NULL");
        return;
    }
    std::string domain;
    if (!DWNet::extractDomainFromUrl(record->getString(FA::S_URL), domain)) return;
    // Decoding comes before trimming so that encoded blanks go too: "%20Help%20" becomes "Help".
    // The URL is likewise checked only after decoding, in the form in which it will be stored.
    std::string name = DWUrlDecode(resourceName);
    DWTrim(name);
    std::string url = DWUrlDecode(resourceUrl);
    DWTrim(url);
    if (!isWebUrl(url)) {
        DW_LOG_WARN(S_CH, "Ignoring support resource '" + name + "' of '" + domain +
                              "': not an http or https URL");
        return;
    }
    if (!collection) return;
    const std::string key = DWComposeKey(domain, name);
    DWJsonDictionaryCollection::Item resource = collection->getOrCreate(key);
    if (!resource) {
        DW_LOG_WARN(S_CH, "Can't create a Support Resource object for key - " + key);
        return;
    }
    // An empty stored URL marks an item that was just created, and only then are name and domain
    // written. The new URL must therefore be stored after this test.
    if (resource->getString(DWSupportResource::S_RESOURCE_URL).empty()) {
        resource->setString(DWSupportResource::S_RESOURCE_NAME, name);
        resource->setString(DWSupportResource::S_DOMAIN_NAME, domain);
        DW_LOG_TRACE(S_CH, "Created a new Support Resource object for key - " + key +
                               ", resource name = " + name + ", resource url = " + url +
                               ", domain name = " + domain);
    } else {
        DW_LOG_TRACE(
            S_CH, "Updated the resource URL for existing Support Resource object for key - " + key);
    }
    // The clock counts microseconds; the attribute holds whole seconds.
    resource->setInt64(DWSupportResource::S_LAST_MODIFIED_TIME,
                       DWTime::getEpochTimeUsec() / 1000000);
    resource->setString(DWSupportResource::S_RESOURCE_URL, url);
    // Written last, so the record gets the key only once the collection has given an item for it.
    record->setString(FA::S_SUPPORT_RESOURCE_KEY, key);
}
