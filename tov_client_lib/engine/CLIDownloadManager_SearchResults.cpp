// Search results from the control node, routed to the per-file download they belong to.
//
// A CN_CLI_SEARCHRESULT2 reaches at most one download: the open file of its exact version while
// that file is not COMPLETE, else the first downloading file (in the collection's key order) of
// its master version, else the late-result store, from which the next search of that master
// version takes it. A SEARCHRESULT of the first generation names its file by customer id and
// URL and opens the download when none is open.
//
// Late results live for "StoredLateSearchResultTimeoutMsec" (read at each use) on the factory's
// clock; every store and cleanup drops the expired ones, a lookup changes nothing.
#include <memory>
#include <string>
#include <vector>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "CLIObjectFactory.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWJson.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWSaturating.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER;
using FA = DWFileAttributes;
using Record = boost::shared_ptr<CLIFileAttributes>;
const char* const S_V2 = DWControlPlaneProtocol::CnCliSearchResultV2::S_METHOD;

// "StartTime" as JSON text: a number gives its value, anything else 0.0 (logged).
double parseStartTime(const std::string& text) {
    std::unique_ptr<DWJsonData> value(DWJsonData::parse(text));
    if (const auto* number = dynamic_cast<const DWJsonNumber*>(value.get()))
        return number->getValue();
    DW_LOG_WARN(S_CH, "Couldn't deserialize StartTime as a double.");
    return 0.0;
}

}  // namespace

// ---- lookups -------------------------------------------------------------------------------

// The collection is a hash map: "first" is the smallest key among the matches, so the answer
// does not depend on its internal order. The key list is a snapshot: a record removed
// meanwhile is skipped.
Record CLIDownloadManager::_firstFileInKeyOrder(const std::function<bool(const Record&)>& test) {
    Record first;
    std::string firstKey;
    if (!_fileCollection) return first;
    for (const std::string& key : _fileCollection->getItems().getKeys()) {
        if (first && key >= firstKey) continue;
        const Record file = _fileCollection->getFile(key);
        if (file && file->getKey() == key && test(file)) {
            first = file;
            firstKey = key;
        }
    }
    return first;
}

Record CLIDownloadManager::_lookupFileByVersion(const std::string& version) {
    return _firstFileInKeyOrder(
        [&](const Record& file) { return file->getString(FA::S_INTEGRITY_VERSION) == version; });
}

Record CLIDownloadManager::_lookupDownloadingFileByMasterVersion(const std::string& masterVersion) {
    return _firstFileInKeyOrder([&](const Record& file) {
        return file->getString(FA::S_INTEGRITY_MASTER_VERSION) == masterVersion &&
               isFileDownloading(file);
    });
}

CLIDownloadManager::File* CLIDownloadManager::_openDownloadOf(const Record& file) {
    const auto found = _cidURLFileMap.find(
        FA::makeFileKey(static_cast<int32_t>(file->calc64(FA::S_CID)), file->getString(FA::S_URL)));
    return found == _cidURLFileMap.end() ? nullptr : dynamic_cast<File*>(found->second.get());
}

// ---- the new form --------------------------------------------------------------------------

void CLIDownloadManager::processSearchResultV2(const DWData& message) {
    const std::string version = message.getHeader("FileId");
    if (version.empty()) {
        DW_LOG_LIMITED(_searchResultLog, S_CH, DWLog::WARN,
                       "No version found in response, ignoring");
        return;
    }
    const Record record = _lookupFileByVersion(version);
    if (!record) {
        DW_LOG_LIMITED(_searchResultLog, S_CH, DWLog::WARN,
                       "No file attributes found for version '" + version +
                           "', trying to find other files for the same master version");
        processSearchResultV2SubId(message);
        return;
    }
    const std::string url = record->getString(FA::S_URL);
    if (&record->getFileState() == &DWFileState::S_COMPLETE) {
        DW_LOG_INFO(S_CH, "File already COMPLETE for URL '" + url + "', version hash '" +
                              record->getString(FA::S_INTEGRITY_VERSION) +
                              "', looking for other files with same master version");
        processSearchResultV2SubId(message);
        return;
    }
    File* file = _openDownloadOf(record);
    if (!file) {
        DW_LOG_WARN(S_CH, "Could not find file for URL '" + url + ", ignoring");
        processSearchResultV2SubId(message);
        return;
    }
    DW_LOG_INFO(S_CH, "Got file for URL '" + url + "' in " + S_V2);
    file->processSearchResultV2(message, false);
}

void CLIDownloadManager::processSearchResultV2SubId(const DWData& message) {
    const std::string masterVersion = message.getHeader("FileSubId");
    if (masterVersion.empty()) {
        DW_LOG_LIMITED(_searchResultLog, S_CH, DWLog::INFO, "No master version found, ignoring");
        return;
    }
    if (_config->test(CLIConfig::DisableLateSearchResult)) {
        DW_LOG_INFO(S_CH, "Not trying to use late search result for master version '" +
                              masterVersion + "'.");
        return;
    }
    const Record record = _lookupDownloadingFileByMasterVersion(masterVersion);
    if (!record) {
        DW_LOG_INFO(S_CH, "No downloading file found for master version '" + masterVersion + "'.");
        if (_config->test(CLIConfig::DisableStoredLateSearchResults))
            DW_LOG_INFO(S_CH, "Not trying to store late search result for master version '" +
                                  masterVersion + "'.");
        else
            storeLateSearchResult(message);
        return;
    }
    File* file = _openDownloadOf(record);
    if (!file) {
        DW_LOG_WARN(S_CH, "Could not find file, ignoring");
        return;
    }
    DW_LOG_INFO(S_CH,
                "Got downloading file with master version '" + masterVersion + "' in " + S_V2);
    file->processSearchResultV2(message, true);
}

// ---- the first generation's form ------------------------------------------------------------

void CLIDownloadManager::_onSEARCHRESULT(const DWData& message) {
    const std::string url = message.getHeader("Url");
    const int64_t cid = message.getInt64("CustomerID");
    const std::string about = "Received SEARCHRESULT for '" + url + "'";
    if (!DWNetIsValidUrl(url)) {
        DW_LOG_WARN(S_CH, about + " but invalid URL '" + url + "', ignoring.");
        return;
    }
    if (cid <= 0 || cid > INT32_MAX) {
        DW_LOG_WARN(S_CH, about + " but CID '" + std::to_string(cid) + "' out of range, ignoring.");
        return;
    }
    const std::string hash = message.getHeader("MetadataHash");
    const bool hasHash = !hash.empty();
    if (hasHash && !DWIsHex40(hash)) {
        DW_LOG_WARN(S_CH, about + " with invalid MetadataHash '" + hash + "'");
        return;
    }
    const int64_t size = message.getInt64("FileSize");
    if (hasHash && size <= 0) {
        DW_LOG_WARN(S_CH, about + " with valid MetadataHash, but invalid file size '" +
                              std::to_string(size) + "', ignoring.");
        return;
    }
    if (!hasHash && size > 0) {
        DW_LOG_WARN(S_CH, about + " with valid file size but missing MetadataHash, ignoring.");
        return;
    }
    const std::string key = FA::makeFileKey(static_cast<int32_t>(cid), url);
    const Record record = _fileCollection ? _fileCollection->getFile(key) : Record();
    if (!record) {
        DW_LOG_WARN(S_CH, about + " but no CLIFileAttributes, ignoring.");
        return;
    }
    if (&record->getFileState() == &DWFileState::S_COMPLETE) {
        DW_LOG_INFO(S_CH, about + " but already COMPLETE; ignoring.");
        return;
    }
    if (message.getBool("InvalidDomain")) {
        DW_LOG_WARN(S_CH, about +
                              " with InvalidDomain set. This should never happen. Deleting "
                              "the file.");
        if (_brain) _brain->markFileForDeletion(record, true);
        return;
    }
    if (record->getString(FA::S_PATH).empty()) {
        DW_LOG_WARN(S_CH, about + " when there is no path set");
        return;
    }
    const std::string startTime = message.getHeader("StartTime");
    if (!startTime.empty())
        record->getData()->setDouble(FA::S_START_TIME.getName(), parseStartTime(startTime));
    if (record->test(FA::S_SEARCH_BLACKOUT)) {
        DW_LOG_WARN(S_CH, about + " in search blackout.");
        return;
    }
    if (message.getBool("AuthFailure"))
        DW_LOG_INFO(S_CH, about +
                              " with AuthFailure set. We provided invalid or no Auth token. "
                              "Creating a new File to make a HEAD request to obtain an Auth "
                              "token and re-issue SEARCH.");
    File* file = _openFile(record);
    if (!file) {
        DW_LOG_WARN(S_CH, "Unable to create DOWNLOAD for '" + url + ", ignoring SEARCHRESULT.");
        return;
    }
    DW_LOG_INFO(S_CH, "Got file for '" + url + "' in SEARCHRESULT.");
    if (file->onSEARCHRESULT(message)) _closeFile(record->getKey());
}

// ---- late results --------------------------------------------------------------------------

bool CLIDownloadManager::_isLateSearchResultLive(const LateSearchResult& entry) const {
    const int64_t lifeUsec =
        DWSaturatingMultiply(_config->calc64(CLIConfig::StoredLateSearchResultTimeoutMsec), 1000);
    int64_t until = 0;
    if (__builtin_add_overflow(entry.storedAtUsec, lifeUsec, &until))
        until = lifeUsec < 0 ? INT64_MIN : INT64_MAX;
    return _factory.now() <= until;
}

void CLIDownloadManager::storeLateSearchResult(const DWData& message) {
    DW_ASSERT(S_CH, DWEndsWithI(message.getStartLine(), S_V2));
    const std::string masterVersion = message.getHeader("FileSubId");
    DW_ASSERT(S_CH, !masterVersion.empty());
    cleanupStoredLateSearchResult("");
    if (message.getHeader("AddressList").empty()) {
        DW_LOG_INFO(S_CH, "Not storing late search result for master version '" + masterVersion +
                              "' because it is empty.");
        return;
    }
    _lateSearchResults.emplace(masterVersion,
                               LateSearchResult{_factory.now(), std::make_shared<DWData>(message)});
    DW_LOG_INFO(S_CH, "Stored late search result for master version '" + masterVersion + "'");
}

bool CLIDownloadManager::lookupStoredLateSearchResult(const std::string& masterVersion,
                                                      std::vector<DWData>& results) {
    DW_ASSERT(S_CH, !masterVersion.empty());
    results.clear();
    const auto range = _lateSearchResults.equal_range(masterVersion);
    for (auto it = range.first; it != range.second; ++it)
        if (_isLateSearchResultLive(it->second)) results.push_back(*it->second.message);
    DW_LOG_INFO(S_CH, "Found " + std::to_string(results.size()) +
                          " stored search result(s) for master version '" + masterVersion + "'.");
    return !results.empty();
}

void CLIDownloadManager::cleanupStoredLateSearchResult(const std::string& masterVersion) {
    for (auto it = _lateSearchResults.begin(); it != _lateSearchResults.end();) {
        if (it->first == masterVersion || !_isLateSearchResultLive(it->second)) {
            DW_LOG_INFO(S_CH,
                        "Removed stored search result for master version '" + it->first + "'");
            it = _lateSearchResults.erase(it);
        } else {
            ++it;
        }
    }
}
