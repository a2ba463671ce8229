// The brain's walks over the file records, its automatic pause and deferred deletion tables,
// the state reports, and the cache purge with the known-good and obsolete file clean-ups.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <queue>
#include <unordered_set>
#include <vector>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWHttpResponse.h"
#include "DWJsonLocking.h"
#include "DWLog.h"
#include "DWStrUtils.h"

namespace {
using FilePtr = CLIBrain::FilePtr;

// The purge's limits: the cache may use a quarter of what the volume offers it (its free bytes
// and its own), hold 1,000 records unless MaxCacheFiles says otherwise, and delete at most 300
// files a minute; a download younger than a day goes only for the record count.
constexpr int64_t S_CACHE_SHARE_DIVISOR = 4;
constexpr int64_t S_DEFAULT_MAX_CACHE_FILES = 1000;
constexpr int S_MAX_DELETIONS_PER_PURGE = 300;
constexpr int64_t S_MIN_AGE_FOR_SIZE_SEC = 86400;
// Seconds since a known-good marker was last read before it may go.
constexpr int64_t S_KNOWN_GOOD_GRACE_SEC = 3600;
const char* const S_METADATA_EXTENSION = ".dwmd";
const char* const S_KNOWN_GOOD_EXTENSION = ".known_good";

// Every walk takes the keys once and fetches each record by key, so a record removed meanwhile
// is skipped rather than held.
template <class Visit>
void forEachFile(CLIFileCollection* collection, Visit visit) {
    if (collection == nullptr) return;
    for (const std::string& key : collection->getItems().getKeys()) {
        FilePtr file = collection->getFile(key);
        if (file) visit(file);
    }
}

// now + seconds, saturated: autoPause comes from a web page's request.
int64_t addSecondsSaturated(int64_t nowUsec, int64_t seconds) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    if (seconds > (max - nowUsec) / 1000000) return max;
    return nowUsec + seconds * 1000000;
}
}  // namespace

// ---- entry points ----

void CLIBrain::markFileForDeletion(const FilePtr& file, bool mark) {
    // One table at a time: the pause table's mutex is released before the deletion queue's.
    if (mark) _autoPause.setPauseTime(file, -1);
    _deleteFile.setDeleteFlag(file, mark);
    // The brain may sleep until its next timer: the deletion is polled from the next pass.
    wake();
}

void CLIBrain::scheduleAutoPause(const FilePtr& file) {
    if (!file) return;
    int64_t seconds = file->calc64(DWFileAttributes::S_AUTO_PAUSE);
    // The next pass is planned no later than the earliest time already held (or polls each
    // second): a later time is seen then, and only one due before the planned pass wakes the
    // brain to plan again. A page that serves a file in a loop, or serves a new file while the
    // brain polls each second, would otherwise wake it on every request.
    if (seconds > 0 && _autoPause.setPauseTime(file, addSecondsSaturated(now(), seconds))) wake();
}

// ---- walks over the records ----

void CLIBrain::verifyGlobalFileList() {
    forEachFile(_fileCollection, [this](const FilePtr& file) {
        std::string path = file->getString(DWFileAttributes::S_PATH);
        int error = 0;
        if (path.empty() || DWFileExists(path, error)) return;
        // Only a missing file ends the record; one that cannot be looked at now keeps it.
        if (error != 0 && error != ENOENT && error != ENOTDIR) {
            DW_LOG_WARN(DWLogCh::CLI_BRAIN, "Keeping file at '" + path +
                                                "': it could not be looked at (" +
                                                std::string(strerror(error)) + ").");
            return;
        }
        DW_LOG_WARN(DWLogCh::CLI_BRAIN, "Marking file at '" + path + "' for deletion.");
        markFileForDeletion(file, true);
    });
}

void CLIBrain::deleteAdminDownloads() {
    forEachFile(_fileCollection, [this](const FilePtr& file) {
        if (!file->test(DWFileAttributes::S_ADMIN_DOWNLOAD)) return;
        DW_LOG_WARN(DWLogCh::CLI_BRAIN,
                    "Deleting admin download '" +
                        DWHttpRequest::maskUrlForLog(file->getString(DWFileAttributes::S_URL)) +
                        "'.");
        markFileForDeletion(file, true);
    });
}

void CLIBrain::startFilesBlockedOnHTTP503() {
    const int64_t nowSec = now() / 1000000;
    forEachFile(_fileCollection, [this, nowSec](const FilePtr& file) {
        int64_t blockedUntil = file->calc64(DWFileAttributes::S_HTTP_BLOCKED_UNTIL);
        if (blockedUntil <= 0 || blockedUntil >= nowSec) return;
        file->remove(DWFileAttributes::S_HTTP_BLOCKED_UNTIL);
        _setUserActivity("Retrying download of HTTP 503 blocked file");
        DW_LOG_INFO(DWLogCh::CLI_BRAIN,
                    "Retrying download of HTTP 503 blocked file '" +
                        DWHttpRequest::maskUrlForLog(file->getString(DWFileAttributes::S_URL)) +
                        "'.");
        CLIDownloadManager::downloadFile(_globalData, _sharedData, _configuration, file);
    });
}

void CLIBrain::sendSearchesForCompleteFiles() {
    forEachFile(_fileCollection, [this](const FilePtr& file) {
        if (file->test(DWFileAttributes::S_NEW_DOWNLOAD_MECHANISM)) return;
        if (!file->getString(DWFileAttributes::S_METADATA_HASH).empty()) return;
        int64_t size = file->calc64(DWFileAttributes::S_SIZE);
        if (size == 0 || size != file->calc64(DWFileAttributes::S_PROGRESS)) return;
        DWData search(DWControlPlaneProtocol::startLineOf(
            DWControlPlaneProtocol::CliCnSearchV2::S_METHOD_V1));
        search.setInt64("CustomerID", file->calc64(DWFileAttributes::S_CID));
        search.setHeader("Url", file->getString(DWFileAttributes::S_URL));
        std::string auth = file->getString(DWFileAttributes::S_AUTH_TOKEN);
        if (!auth.empty()) search.setHeader("Auth", auth);
        search.setInt64("NumResults", 0);
        search.setInt64("TransId", file->calc64(DWFileAttributes::S_TRANS_ID));
        _sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE, search.serialize());
    });
}

void CLIBrain::_handleStateMsg(const std::string& fileKey, const std::string& cookie) {
    if (_fileCollection == nullptr) return;
    FilePtr file = _fileCollection->getFile(fileKey);
    if (file) _sendStateReport.addStateMsg(file, cookie);
}

// ---- AutoPause ----

CLIBrain::AutoPause::AutoPause(CLISharedData* sharedData, CLIFileCollection* fileCollection,
                               const DWClock& clock)
    : _sharedData(sharedData), _fileCollection(fileCollection), _clock(clock) {}

CLIBrain::AutoPause::~AutoPause() = default;

bool CLIBrain::AutoPause::setPauseTime(const FilePtr& file, int64_t timeUsec) {
    DW_SYNCHRONIZED_METHOD();
    if (!file || file->test(DWFileAttributes::S_DELETE)) return false;
    if (timeUsec == -1) {
        _pauseTimes.erase(file->getKey());
        return false;
    }
    const int64_t earliest = earliestPauseTime();  // the mutex is recursive
    _pauseTimes[file->getKey()] = timeUsec;
    // A pass planned no later than this time's own pass sees it and plans for it.
    return timeUsec < earliest && timeUsec < _plannedPassUsec - S_PASS_SLACK_USEC;
}

int64_t CLIBrain::AutoPause::earliestPauseTime() {
    DW_SYNCHRONIZED_METHOD();
    int64_t earliest = INT64_MAX;
    for (const auto& entry : _pauseTimes) earliest = std::min(earliest, entry.second);
    return earliest;
}

void CLIBrain::AutoPause::autoPauseFiles() {
    DW_SYNCHRONIZED_METHOD();
    if (_pauseTimes.empty() || _fileCollection == nullptr) return;
    const int64_t nowUsec = _clock();
    for (auto it = _pauseTimes.begin(); it != _pauseTimes.end();) {
        if (it->second >= nowUsec) {
            ++it;
            continue;
        }
        FilePtr file = _fileCollection->getFile(it->first);
        bool drop = true;
        if (file && &file->getFileState() == &DWFileState::S_DOWNLOADING) {
            if (file->calc64(DWFileAttributes::S_ACTIVE_STREAM_COUNT) > 0) {
                drop = false;
            } else {
                std::string url = file->getString(DWFileAttributes::S_URL);
                DW_LOG_INFO(DWLogCh::CLI_BRAIN,
                            "Auto-pausing '" + DWHttpRequest::maskUrlForLog(url) + "'.");
                DWData pause("PAUSE");
                pause.setInt64("CustomerID", file->calc64(DWFileAttributes::S_CID));
                pause.setHeader("URL", url);
                pause.setHeader("Reason", "autopause");
                _sharedData->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE,
                                           pause.serialize());
            }
        }
        it = drop ? _pauseTimes.erase(it) : std::next(it);
    }
}

size_t CLIBrain::AutoPause::size() {
    DW_SYNCHRONIZED_METHOD();
    return _pauseTimes.size();
}

bool CLIBrain::AutoPause::hasEntry(const std::string& fileKey) {
    DW_SYNCHRONIZED_METHOD();
    return _pauseTimes.count(fileKey) != 0;
}

// ---- DeleteFile ----

CLIBrain::DeleteFile::DeleteFile(CLIFileCollection* fileCollection)
    : _fileCollection(fileCollection) {
    // Marks survive a restart in the records' persisted delete attribute.
    forEachFile(_fileCollection, [this](const FilePtr& file) {
        if (file->test(DWFileAttributes::S_DELETE)) setDeleteFlag(file, true);
    });
}

CLIBrain::DeleteFile::~DeleteFile() = default;

void CLIBrain::DeleteFile::setDeleteFlag(const FilePtr& file, bool flag) {
    DW_SYNCHRONIZED_METHOD();
    if (!file) return;
    file->setBool(DWFileAttributes::S_DELETE, flag);
    // An unmarked key stays queued; the next pass drops it.
    if (flag) _queue.push_back(file->getKey());
}

void CLIBrain::DeleteFile::deleteMarkedFiles() {
    DW_SYNCHRONIZED_METHOD();
    if (_queue.empty() || _fileCollection == nullptr) return;
    std::list<std::string> kept;
    for (const std::string& key : _queue) {
        FilePtr file = _fileCollection->getFile(key);
        if (file && file->test(DWFileAttributes::S_DELETE) &&
            !_fileCollection->removeFile(file, true)) {
            kept.push_back(key);
        }
    }
    _queue.swap(kept);
}

size_t CLIBrain::DeleteFile::size() {
    DW_SYNCHRONIZED_METHOD();
    return _queue.size();
}

// ---- SendStateReport ----

CLIBrain::SendStateReport::SendStateReport(CLIGlobalData* globalData, CLIConfig* configuration,
                                           CLIProxyManager* proxyManager)
    : _globalData(globalData), _configuration(configuration), _proxyManager(proxyManager) {}

CLIBrain::SendStateReport::~SendStateReport() = default;

void CLIBrain::SendStateReport::addStateMsg(const FilePtr& file, const std::string& cookie) {
    if (!file) return;
    const std::string url = file->getString(DWFileAttributes::S_URL);
    const std::string referer = file->getString(DWFileAttributes::S_REFERER);
    const std::string basicAuth = file->getCredential(DWFileAttributes::S_BASIC_AUTH);
    const std::string queryAuth = file->getCredential(DWFileAttributes::S_QUERY_AUTH);

    std::string requestUrl = url;
    if (!queryAuth.empty()) {
        requestUrl += url.find('?') == std::string::npos ? "?" : "&";
        requestUrl += queryAuth;
    }

    auto request = std::make_unique<DWHttpRequest>();
    if (!request->setCommonAttributes(requestUrl, DWHttpRequest::HttpMethod::HEAD,
                                      _globalData->getString(CLIGlobalData::userAgent),
                                      DWHttpRequest::HttpVersion::V1_0)) {
        // Without its query: it may carry credentials.
        DW_LOG_WARN(DWLogCh::CLI_BRAIN,
                    "Not sending state report for unusable Url: " +
                        DWHttpRequest::maskUrlForLog(url.substr(0, url.find('?'))));
        return;
    }
    if (!cookie.empty()) request->setHeader("Cookie", cookie);
    if (!referer.empty()) request->setHeader("Referer", referer);
    if (!basicAuth.empty()) request->setHeader("Authorization", "Basic " + basicAuth);

    auto broker = std::make_unique<DWHttpBroker>(
        _proxyManager, true, "", _configuration->test(CLIConfig::SslEnableSanCerts),
        _configuration->test(CLIConfig::SslEnableExtraRootCa), false);
    std::string proxy = _proxyManager != nullptr ? _proxyManager->getProxyServer() : "";
    // A failed start leaves the broker in Error: the next poll reports it.
    broker->send(requestUrl, proxy, std::move(request));
    _brokers.push_back(std::move(broker));
    sendPendingStateMsgs();
}

void CLIBrain::SendStateReport::sendPendingStateMsgs() {
    for (auto it = _brokers.begin(); it != _brokers.end();) {
        DWHttpBroker* broker = it->get();
        if (!broker->isFinished(0)) {
            ++it;
            continue;
        }
        std::string reason;
        const DWHttpResponse* response = broker->getResponse();
        if (broker->isError() || response == nullptr) {
            reason = "Error occurred.";
        } else if (response->getStatusCode() != 200) {
            reason = "Response Code returned is " + DWIntToString(response->getStatusCode()) + ".";
        }
        if (!reason.empty()) {
            DW_LOG_WARN(DWLogCh::CLI_BRAIN,
                        "Unsuccessful in Sending state report message for Url: " +
                            DWHttpRequest::maskUrlForLog(broker->getSchemeAndHost()) + ".  " +
                            reason);
        }
        it = _brokers.erase(it);
    }
}

// ---- cache purge and file clean-up ----

namespace {

// Absolute (against base when relative) and lexically normal: "//", "." and ".." folded, no
// trailing "/". Records and the disk walk are compared in this form only, so a record whose path
// is spelled otherwise still owns its file.
std::string normalisedPath(const std::string& path, const std::string& base) {
    std::filesystem::path full(path);
    if (full.is_relative()) full = std::filesystem::path(base) / full;
    std::string text = full.lexically_normal().generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// A file key ("<cid>:<url>") fit for the log.
std::string keyForLog(const std::string& key) {
    const size_t colon = key.find(':');
    if (colon == std::string::npos) return key;
    return key.substr(0, colon + 1) + DWHttpRequest::maskUrlForLog(key.substr(colon + 1));
}

// The oldest cacheTimestamp on top; equal times in key order, so a purge is repeatable.
struct PurgeCandidate {
    int64_t cacheTimestamp;
    size_t order;
    FilePtr file;
};
struct YoungerFirst {
    bool operator()(const PurgeCandidate& a, const PurgeCandidate& b) const {
        return a.cacheTimestamp != b.cacheTimestamp ? a.cacheTimestamp > b.cacheTimestamp
                                                    : a.order > b.order;
    }
};

// DWFileDelete counts a path without a regular file as deleted; a folder there is not.
bool deleteObsoleteFile(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    return DWFileDelete(path);
}

int64_t clampToInt64(uint64_t value) {
    const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(value > max ? max : value);
}

// What one purge has measured and freed so far, against its limits.
struct PurgeBudget {
    int64_t used = 0;        // bytes the cache holds
    int64_t freeSpace = 0;   // bytes the volume still offers
    int64_t countLimit = 0;  // MaxCacheFiles; 0 or less: no limit
    int64_t candidates = 0;  // records in the cache still counted against countLimit
    int deletions = 0;

    int64_t limit() const { return (freeSpace + used) / S_CACHE_SHARE_DIVISOR; }
    bool overCount() const { return countLimit > 0 && candidates > countLimit; }
    bool capped() const { return deletions >= S_MAX_DELETIONS_PER_PURGE; }
    void release(int64_t bytes) {
        used -= bytes;
        freeSpace += bytes;
        ++deletions;
    }
};
using PurgeHeap = std::priority_queue<PurgeCandidate, std::vector<PurgeCandidate>, YoungerFirst>;

// Logs where the cache stands; true when it holds more bytes or records than it may.
bool purgeNeeded(const PurgeBudget& budget, int64_t recordCount) {
    const DWLog::Channel& ch = DWLogCh::CLI_BRAIN;
    const int64_t limit = budget.limit();
    if (budget.used < limit) {
        DW_LOG_INFO(ch,
                    "No cleanup neccesary based on size. used: " + DWFormatByteSize(budget.used) +
                        ", free: " + DWFormatByteSize(budget.freeSpace) +
                        ", fraction: " + DWInt64ToString(S_CACHE_SHARE_DIVISOR));
    } else {
        DW_LOG_INFO(ch, "Using " + DWFormatByteSize(budget.used) + " when max should be " +
                            DWFormatByteSize(limit) + ", trying cache cleanup.");
    }
    const bool tooManyRecords = budget.countLimit > 0 && recordCount > budget.countLimit;
    if (tooManyRecords) {
        DW_LOG_INFO(ch, "We have " + DWInt64ToString(recordCount) +
                            " files and a MaxCacheFiles is set to " +
                            DWInt64ToString(budget.countLimit) + ", continuing with cleanup.");
    }
    return budget.used >= limit || tooManyRecords;
}

// The normalised paths of the records. One set per purge: each walked path is looked up once
// instead of against every record.
std::unordered_set<std::string> recordedPaths(CLIFileCollection& collection,
                                              const std::vector<std::string>& keys,
                                              const std::string& base) {
    std::unordered_set<std::string> recorded;
    recorded.reserve(keys.size());
    for (const std::string& key : keys) {
        FilePtr file = collection.getFile(key);
        if (!file) continue;
        const std::string path = file->getString(DWFileAttributes::S_PATH);
        if (!path.empty()) recorded.insert(normalisedPath(path, base));
    }
    return recorded;
}

// Files on disk that no record owns go first, in path order, while the cache is over its size.
void deleteStrayFiles(const CLIBrain::OnDiskMap& onDisk,
                      const std::unordered_set<std::string>& recorded, PurgeBudget& budget) {
    const DWLog::Channel& ch = DWLogCh::CLI_BRAIN;
    const int64_t limit = budget.limit();
    for (const auto& [path, size] : onDisk) {
        if (budget.used < limit || budget.capped()) {
            DW_LOG_INFO(ch,
                        "Under disk space limit or hit deletion cap while examining stray files.");
            break;
        }
        if (DWEndsWithI(path, S_METADATA_EXTENSION) || recorded.count(path) != 0) continue;
        // A failed delete still counts: the file is found again next minute.
        DWFileDelete(path);
        budget.release(clampToInt64(size));
        DW_LOG_INFO(ch, "Deleting stray file '" + path + "' (" +
                            DWFormatByteSize(clampToInt64(size)) + ") to clean up cache.");
    }
}

// The records whose files lie in the cache, oldest first.
PurgeHeap purgeCandidates(CLIFileCollection& collection, const std::vector<std::string>& keys) {
    const DWLog::Channel& ch = DWLogCh::CLI_BRAIN;
    PurgeHeap heap;
    for (size_t i = 0; i < keys.size(); ++i) {
        FilePtr file = collection.getFile(keys[i]);
        if (!file) {
            DW_LOG_INFO(ch, keyForLog(keys[i]) + " already deleted, skipping.");
        } else if (!collection.isInCache(file)) {
            DW_LOG_INFO(ch, keyForLog(keys[i]) + " not in cache, skipping.");
        } else {
            heap.push({file->calc64(DWFileAttributes::S_CACHE_TIMESTAMP), i, file});
        }
    }
    return heap;
}

// Marks the candidate's record for deletion unless it is in use or, with the record count within
// its limit, younger than a day.
void considerCandidate(CLIBrain& brain, const PurgeCandidate& candidate, int64_t nowSec,
                       PurgeBudget& budget) {
    const DWLog::Channel& ch = DWLogCh::CLI_BRAIN;
    const FilePtr& file = candidate.file;
    const std::string url = DWHttpRequest::maskUrlForLog(file->getString(DWFileAttributes::S_URL));
    DW_LOG_INFO(ch, "Considering " + url + " for deletion. Cache timestamp is : " +
                        DWInt64ToString(candidate.cacheTimestamp));
    const DWFileState& state = file->getFileState();
    if (file->test(DWFileAttributes::S_DELETE)) {
        DW_LOG_INFO(ch, url + " already marked for deletion. Skipping.");
    } else if (&state == &DWFileState::S_WAITING || &state == &DWFileState::S_DOWNLOADING ||
               &state == &DWFileState::S_MOVING) {
        DW_LOG_INFO(ch, "File " + url + " is in state " + state.getName() + ", not deleting.");
    } else if (nowSec - candidate.cacheTimestamp >= S_MIN_AGE_FOR_SIZE_SEC || budget.overCount()) {
        const int64_t size = file->calc64(DWFileAttributes::S_SIZE);
        DW_LOG_INFO(
            ch, "Removing file '" + url + "' (" + DWFormatByteSize(size) + ") to clean up cache.");
        budget.release(size);
        brain.markFileForDeletion(file, true);
        --budget.candidates;
    } else {
        DW_LOG_INFO(ch, "File " + url +
                            " not old enough to delete unless file limit hit (it's not), not "
                            "deleting.");
    }
}

// Then the oldest records go until the cache is within its limits; false (logged) when the
// candidates ran out first.
bool deleteOldestRecords(CLIBrain& brain, PurgeHeap& heap, PurgeBudget& budget) {
    const int64_t nowSec = brain.now() / 1000000;
    for (;;) {
        const bool over = budget.used > budget.limit() || budget.overCount();
        if (!over || budget.capped()) return true;
        if (heap.empty()) {
            DW_LOG_INFO(DWLogCh::CLI_BRAIN, "No more files in consideration for deletion.");
            return false;
        }
        const PurgeCandidate top = heap.top();
        heap.pop();
        considerCandidate(brain, top, nowSec, budget);
    }
}

void logPurgeEnd(const PurgeBudget& budget) {
    const DWLog::Channel& ch = DWLogCh::CLI_BRAIN;
    if (budget.deletions == S_MAX_DELETIONS_PER_PURGE) {
        DW_LOG_INFO(ch, "Hit file deletion cap at " + DWInt64ToString(S_MAX_DELETIONS_PER_PURGE) +
                            " files.");
    } else {
        DW_LOG_INFO(
            ch, "No longer exceeding cache limits. disk used: " + DWFormatByteSize(budget.used) +
                    ". Total Files: " + DWInt64ToString(budget.candidates) + ".");
    }
}

}  // namespace

uint64_t CLIBrain::getDirectorySize(const std::string& folder, OnDiskMap& onDisk) {
    if (folder.empty()) return 0;
    std::map<std::string, bool> entries;
    DWDirListRecursive(folder, entries);
    // The listing never descends through a link and its names hold no "." or ".." parts, so the
    // normal root and a relative name make a normal path.
    std::string root = normalisedPath(folder, DWGetCurrentDirectory());
    if (root != "/") root += "/";
    uint64_t total = 0;
    for (const auto& [relative, isDirectory] : entries) {
        if (isDirectory) continue;
        const std::string path = root + relative;
        // Links are not ours to count or delete: the file behind one may lie outside the cache.
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        total += size;
        onDisk[path] = size;
    }
    return total;
}

//   size check -> count check -> stray files (path order) -> oldest in-cache records
// One purge deletes at most S_MAX_DELETIONS_PER_PURGE files and records together.
void CLIBrain::purgeCache() {
    DW_LOG_INFO(DWLogCh::CLI_BRAIN, "Running cache purge check.");
    if (_fileCollection == nullptr) return;
    std::string base = _globalData->getString(CLIGlobalData::installPath);
    if (base.empty()) base = DWGetCurrentDirectory();
    PurgeBudget budget;
    OnDiskMap onDisk;
    if (!_measureCache(base, onDisk, budget.used, budget.freeSpace)) return;
    budget.countLimit = _configuration->contains(CLIConfig::MaxCacheFiles)
                            ? _configuration->calc64(CLIConfig::MaxCacheFiles)
                            : S_DEFAULT_MAX_CACHE_FILES;
    const std::vector<std::string> keys = _fileCollection->getItems().getKeys();
    if (!purgeNeeded(budget, static_cast<int64_t>(keys.size()))) return;

    deleteStrayFiles(onDisk, recordedPaths(*_fileCollection, keys, base), budget);
    PurgeHeap heap = purgeCandidates(*_fileCollection, keys);
    budget.candidates = static_cast<int64_t>(heap.size());
    DW_LOG_INFO(DWLogCh::CLI_BRAIN, "Now have " + DWInt64ToString(budget.candidates) +
                                        " files in consideration for deletion.");
    if (deleteOldestRecords(*this, heap, budget)) logPurgeEnd(budget);
}

bool CLIBrain::_measureCache(const std::string& base, OnDiskMap& onDisk, int64_t& used,
                             int64_t& freeSpace) {
    const std::string cachePath = _globalData->getString(CLIGlobalData::cachePath);
    const std::string legacyCachePath = _globalData->getString(CLIGlobalData::legacyCachePath);
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0;
    if (cachePath.empty() || !DWFileGetFreeSpace(cachePath, totalBytes, freeBytes)) {
        DW_LOG_WARN(DWLogCh::CLI_BRAIN,
                    "Failed to get free space from the OS. Aborting cache cleanup.");
        return false;
    }
    getDirectorySize(normalisedPath(cachePath, base), onDisk);
    if (!legacyCachePath.empty() && DWDirExists(legacyCachePath))
        getDirectorySize(normalisedPath(legacyCachePath, base), onDisk);
    // The sum of the map: a legacy folder inside the cache (or the same one) counts once.
    used = 0;
    for (const auto& entry : onDisk) used += clampToInt64(entry.second);
    freeSpace = clampToInt64(freeBytes);
    return true;
}

void CLIBrain::deleteKnownGoodFiles() {
    const DWLog::Channel& ch = DWLogCh::CLI_BRAIN;
    std::vector<std::string> doomed;
    {
        DWAutoLock guard(*_globalData);
        if (!_globalData->contains(CLIGlobalData::knownGoodFiles)) return;
        const DWJsonArray* list =
            _globalData->getData()->getArray(CLIGlobalData::knownGoodFiles.getName());
        if (list == nullptr) return;
        const int64_t nowSec = now() / 1000000;
        DWJsonArray* kept = new DWJsonArray();
        for (const DWJsonData* element : *list) {
            const DWJsonString* text = DWJsonCast<DWJsonString>(element);
            if (text == nullptr) {
                DW_LOG_WARN(
                    ch, "Known good file of non-string type. Weird: " + DWJsonMaskedText(element));
                continue;
            }
            const std::string& path = text->getValue();
            // The list also comes from the legacy data file: only marker files are ours to delete.
            if (!DWEndsWithI(path, S_KNOWN_GOOD_EXTENSION)) {
                DW_LOG_WARN(ch, "Known good file '" + path +
                                    "' is no marker file, dropping it from the list unharmed.");
                continue;
            }
            const int64_t accessed = path.empty() ? 0 : DWFileATime(path);
            if (accessed != 0 && nowSec - accessed < S_KNOWN_GOOD_GRACE_SEC) {
                kept->push_back(element->clone());
                continue;
            }
            DW_LOG_INFO(
                ch, "Deleting '" + path + "', delta " + DWInt64ToString(nowSec - accessed) + "s");
            doomed.push_back(path);
        }
        _globalData->getData()->replace(CLIGlobalData::knownGoodFiles.getName(), kept);
    }
    // Not retried: the entry is gone whether or not the delete works.
    for (const std::string& path : doomed) DWFileDelete(path);
}

void CLIBrain::removeObsoleteFiles() {
    const DWLog::Channel& ch = DWLogCh::CLI_BRAIN;
    DWAutoLock guard(*_globalData);
    if (!_globalData->contains(CLIGlobalData::filesToDelete)) return;
    const DWJsonArray* list =
        _globalData->getData()->getArray(CLIGlobalData::filesToDelete.getName());
    if (list == nullptr) return;
    DWJsonArray* kept = new DWJsonArray();
    for (const DWJsonData* element : *list) {
        const DWJsonString* text = DWJsonCast<DWJsonString>(element);
        if (text == nullptr || text->getValue().empty()) {
            DW_LOG_WARN(ch, "Couldn't delete file '" + DWJsonMaskedText(element) +
                                "', as not a string, dropping entry.");
            continue;
        }
        const std::string& path = text->getValue();
        if (deleteObsoleteFile(path)) {
            DW_LOG_INFO(ch, "Removing obsolete file '" + path + "'");
            continue;
        }
        DW_LOG_WARN(ch, "Couldn't remove obsolete file '" + path + "', will try again next time.");
        kept->push_back(element->clone());
    }
    _globalData->getData()->replace(CLIGlobalData::filesToDelete.getName(), kept);
}
