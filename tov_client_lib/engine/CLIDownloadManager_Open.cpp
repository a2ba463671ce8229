// Opening and starting downloads: the DOWNLOAD command and the administrator's download test,
// the one creator of per-file downloads, the copy of a finished file and a file's share of the
// HTTP connections.
//
//   DOWNLOAD -> checks -> by state: COMPLETE (copy, or go on when streamed), PAUSED -> WAITING
//            -> startDownload: new mechanism -> _openFile + setDownloading; else sendSearch
#include <algorithm>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLIObjectFactory.h"
#include "CLIOnlineManager.h"
#include "DW.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWHttpRequest.h"
#include "DWJsonLocking.h"
#include "DWLog.h"
#include "DWNet.h"

namespace {

// Joins two tables through one key, built from customer ID and URL: the records in
// _fileCollection, which describe files, and the File objects in _cidURLFileMap, which carry out
// new-mechanism downloads. A DOWNLOAD needs an existing record, while the administrator's test
// adds the record itself and then starts it. From the record, _openFile finds or builds the File,
// and a File that cannot start leaves the map again. The connection share is worked out on demand
// from the same map and the records' states.
const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER;
using FA = DWFileAttributes;
using Record = boost::shared_ptr<CLIFileAttributes>;

std::string masked(const std::string& url) {
    return DWHttpRequest::maskUrlForLog(url);
}

}  // namespace

// The checks go from message to record: URL, customer ID, then the lookup. A failed one logs and
// returns before anything has changed.
void CLIDownloadManager::_onDOWNLOAD(const DWData& message) {
    const auto cid = static_cast<int32_t>(message.getInt64("CustomerID"));
    const std::string url = message.getHeader("URL");
    const std::string key = FA::makeFileKey(cid, url);
    if (!DWNetIsValidUrl(url)) {
        DW_LOG_WARN(S_CH,
                    "Received DOWNLOAD for '" + key + "' but invalid URL '" + url + "', ignoring.");
        return;
    }
    if (cid < 0) {
        DW_LOG_WARN(S_CH, "Received DOWNLOAD for '" + key + "' but CID '" + std::to_string(cid) +
                              "' out of range, ignoring.");
        return;
    }
    Record file = _fileCollection ? _fileCollection->getFile(key) : Record();
    if (!file) {
        DW_LOG_WARN(S_CH, "Received DOWNLOAD for '" + key +
                              "' but no CLIFileAttributes (file already deleted?), ignoring.");
        return;
    }
    // States are shared objects compared by address. The reference is taken before the switch to
    // WAITING below, so the last log line still names the state the command found, such as PAUSED.
    const DWFileState& state = file->getFileState();
    if (&state == &DWFileState::S_COMPLETE) {
        // A serve restreams a complete record of the new mechanism from WAITING; a DOWNLOAD that
        // finds it COMPLETE again came for a restream that is over. Started now, it would move
        // the complete record to DOWNLOADING with nothing to fetch and hold every later serve.
        if (file->test(FA::S_STREAMED) && file->test(FA::S_NEW_DOWNLOAD_MECHANISM)) {
            DW_LOG_INFO(S_CH, "Received DOWNLOAD for '" + key +
                                  "' already COMPLETE after its restream, ignoring.");
            return;
        }
        // Of the COMPLETE records, only a streamed one without the new mechanism passes both
        // checks and goes on to startDownload, which sends a search for it.
        if (!file->test(FA::S_STREAMED)) {
            DW_LOG_INFO(S_CH, "Received DOWNLOAD for '" + key +
                                  "' but already COMPLETE, checking to see if we need to copy.");
            _copyIfNeeded(file);
            return;
        }
        DW_LOG_INFO(S_CH, "Received DOWNLOAD for '" + key +
                              "' already COMPLETE but intended for streaming, continuing.");
    } else if (&state == &DWFileState::S_PAUSED) {
        // A paused download restarts from WAITING, marked as resuming and without the error fields
        // of its earlier attempt.
        file->getStateGuard().transition(DWFileState::S_WAITING);
        file->getData()->setBool(FA::S_RESUMING.getName(), true);
        file->setInt64(FA::S_ERROR, 0);
        file->setInt64(FA::S_SUBERROR, 0);
        file->remove(FA::S_ERRORSTRING);
    }
    file->remove(FA::S_SEARCH_BLACKOUT);
    DW_LOG_INFO(S_CH, "Received DOWNLOAD for '" + key + "' in state '" + state.toString() +
                          (file->test(FA::S_NEW_DOWNLOAD_MECHANISM) ? "', starting download."
                                                                    : "', sending SEARCH."));
    startDownload(message.getHeader("AppName"), file);
}

// The record decides how to start. With the new mechanism, a File that refuses setDownloading() is
// erased from the map, so that a later start builds a new one instead of finding it; the pointer
// must not be used after that. If _openFile gives null, the map is left alone. Other records only
// send a search.
void CLIDownloadManager::startDownload(const std::string& appName, const Record& file) {
    DW_ASSERT(S_CH, file != NULL);
    if (file->test(FA::S_NEW_DOWNLOAD_MECHANISM)) {
        File* download = _openFile(file);
        if (download && !download->setDownloading())
            _cidURLFileMap.erase(FA::makeFileKey(static_cast<int32_t>(file->calc64(FA::S_CID)),
                                                 file->getString(FA::S_URL)));
        return;
    }
    // Keeps the low 32 bits of the setting before narrowing: 4294967301 (2^32 + 5) becomes 5.
    const auto wanted =
        static_cast<int32_t>(_globalData->calc64(CLIGlobalData::maxSources) & 0xffffffff);
    sendSearch(wanted, appName, false, file);
}

// The map owns the returned File, so the pointer is valid only while its entry stays. A second
// call with the same customer and URL returns the first File. Null means that init() failed or
// that the entry is of another type.
CLIDownloadManager::File* CLIDownloadManager::_openFile(const Record& attr) {
    DW_ASSERT(S_CH, attr);
    const std::string url = attr->getString(FA::S_URL);
    const std::string key = FA::makeFileKey(static_cast<int32_t>(attr->calc64(FA::S_CID)), url);
    auto it = _cidURLFileMap.find(key);
    if (it != _cidURLFileMap.end()) {
        DW_LOG_INFO(S_CH, "Found existing file for '" + masked(url) + "', using this.");
        return dynamic_cast<File*>(it->second.get());
    }
    // Stays in a local pointer until init() succeeds, so a File that fails to initialise is
    // destroyed on return and never found in the map.
    auto file = std::make_unique<File>(_config, _sharedData, _globalData, this, attr);
    DW_LOG_INFO(S_CH, "Opened file for '" + masked(url) + "'.");
    if (attr->test(FA::S_STREAMED)) _attachWaitingCacheRequests(*file);
    if (!file->init()) return nullptr;
    File* opened = file.get();
    _cidURLFileMap[key] = std::move(file);
    return opened;
}

// Finds without creating, and accepts a null record, which _openFile asserts against.
CLIDownloadManager::File* CLIDownloadManager::_lookupFile(const Record& attr) {
    if (!attr) return nullptr;
    auto it = _cidURLFileMap.find(
        FA::makeFileKey(static_cast<int32_t>(attr->calc64(FA::S_CID)), attr->getString(FA::S_URL)));
    return it == _cidURLFileMap.end() ? nullptr : dynamic_cast<File*>(it->second.get());
}

// True only when a copy was made; false covers both no need for one and a failed one. The record's
// own path is not changed, so it still names the working file afterwards.
bool CLIDownloadManager::_copyIfNeeded(const Record& file) {
    const std::string url = masked(file->getString(FA::S_URL));
    const std::string copyPath = file->getString(FA::S_COPY_PATH);
    // Forgotten first, so that a later DOWNLOAD never copies again.
    file->remove(FA::S_COPY_PATH);
    if (copyPath.empty()) {
        DW_LOG_INFO(S_CH, "No copy path specified, leaving download of '" + url +
                              "' in the working directory.");
        return false;
    }
    const std::string path = file->getString(FA::S_PATH);
    if (path.empty()) {
        DW_LOG_WARN(S_CH, "Existing path is blank! This shouldn't happen.");
        return false;
    }
    if (path == copyPath) {
        DW_LOG_INFO(S_CH, "File '" + url + "' is already in the target location.");
        return false;
    }
    DW_LOG_INFO(S_CH, "Copying download '" + url + "' from '" + path + "' to '" + copyPath + "'");
    if (DWFileCopy(path, copyPath)) return true;
    DW_LOG_WARN(S_CH,
                "Couldn't copy file '" + url + "' from '" + path + "' to '" + copyPath + "'.");
    return false;
}

// Demands the opposite of DOWNLOAD: no record may exist for the key yet. Credentials and cookies
// are stored before downloadFile() is called, so that they are in place when the download begins.
void CLIDownloadManager::_onADMINDOWNLOAD(const DWData& message) {
    const auto cid = static_cast<int32_t>(message.getInt64("CID"));
    const std::string url = message.getHeader("URL");
    const std::string key = FA::makeFileKey(cid, url);
    if (!_config->test(CLIConfig::EnableAdminCmd)) {
        DW_LOG_WARN(S_CH, "Skipping download test of '" + key + "' because " +
                              std::string("EnableAdminCmd") + " client.ini value is off.");
        return;
    }
    // A null collection leaves here too, so the calls below can use it without a check.
    if (!_fileCollection || _fileCollection->getFile(key)) {
        DW_LOG_WARN(S_CH, "Skipping download test of '" + key + "'. Download already started.");
        return;
    }
    if (!_fileCollection->addFile(
            "", url, cid, static_cast<int32_t>(message.getInt64("TargetSpeed")),
            message.getBool("OriginOnly"), message.getBool("Sequential"), 0)) {
        DW_LOG_WARN(S_CH, "Skipping download test of '" + key + "'. addFile() failed.");
        return;
    }
    // Only the success of addFile() is used, so the record is looked up by key and may be gone
    // again by then.
    Record file = _fileCollection->getFile(key);
    if (!file) {
        DW_LOG_WARN(S_CH,
                    "Someone deleted this file immediately after we added it. Not bothering.");
        return;
    }
    file->setString(FA::S_QUERY_AUTH, message.getHeader("QueryAuth"));
    file->setString(FA::S_REFERER, message.getHeader("Referer"));
    file->setString(FA::S_BASIC_AUTH, message.getHeader("BasicAuth"));
    file->setInt64(FA::S_DELAY_HTTP, message.getInt64("DelayHttp"));
    file->getData()->setBool(FA::S_ADMIN_DOWNLOAD.getName(), true);
    file->remove(FA::S_SEARCH_BLACKOUT);
    const std::string cookies = message.getHeader("CookieString");
    CLICookieJar::CookieCollection* jar = _factory.getCookieJar();
    if (!cookies.empty() && jar) CLICookieJar::setCookies(url, *jar, cookies, false);

    // The command carries the origin's credentials: they never reach the log.
    DWData logged(message);
    // Works on a copy, so the message stays intact, and masks only headers that were sent, so the
    // log shows which ones the command carried.
    for (const char* name : {"BasicAuth", "QueryAuth", "CookieString", "Auth"})
        if (logged.hasHeader(name)) logged.setHeader(name, DW_JSON_CREDENTIAL_MASK);
    logged.setHeader("URL", masked(url));
    DW_LOG_WARN(S_CH, "Running download test of '" + key + "'. Command: " + logged.serialize());
    CLIOnlineManager::setUserActivity(_globalData, "Admin download activity", _factory.getClock());
    downloadFile(_globalData, _sharedData, _config, file);
}

// Divides HttpLimit among the files in DOWNLOADING, caps the share at FileHttpLimit and lifts it
// to at least MinFileHttpSources. With 20, 8 and 2 for these: three files get 20 / 3 = 6 each, one
// file gets 8, and fifteen get 20 / 15 = 1, raised to 2, so the shares together can pass
// HttpLimit. With no file downloading, the undivided limit is capped the same way.
int32_t CLIDownloadManager::totalAvailableHttpSourcesPerFile() {
    int32_t n = 0;
    for (const auto& [key, file] : _cidURLFileMap) {
        Record record = _fileCollection ? _fileCollection->getFile(key) : Record();
        if (!record) {
            DW_LOG_WARN(S_CH, "Found file in CIDURL map but not in File Collection!");
            continue;
        }
        if (&record->getFileState() != &DWFileState::S_DOWNLOADING) continue;
        ++n;
        DW_LOG_TRACE(S_CH, "File (" + key + ") #" + std::to_string(n) + " uses " +
                               std::to_string(file->getHttpSourceCount()) + " HTTP sources.");
    }
    auto limit = static_cast<int32_t>(_config->calc64(CLIConfig::HttpLimit));
    if (n > 0) limit /= n;
    return std::max(
        static_cast<int32_t>(_config->calc64(CLIConfig::MinFileHttpSources)),
        std::min(static_cast<int32_t>(_config->calc64(CLIConfig::FileHttpLimit)), limit));
}
