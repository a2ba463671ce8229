// The brain's walks over the file records, its automatic pause and deferred deletion tables,
// and the state reports.
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWHttpResponse.h"
#include "DWLog.h"
#include "DWStrUtils.h"

namespace {
using FilePtr = CLIBrain::FilePtr;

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
}

void CLIBrain::scheduleAutoPause(const FilePtr& file) {
    if (!file) return;
    int64_t seconds = file->calc64(DWFileAttributes::S_AUTO_PAUSE);
    if (seconds > 0) _autoPause.setPauseTime(file, addSecondsSaturated(now(), seconds));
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
        DWData search("DWP/1.0 CLI_CN_SEARCH");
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

void CLIBrain::AutoPause::setPauseTime(const FilePtr& file, int64_t timeUsec) {
    DW_SYNCHRONIZED_METHOD();
    if (!file || file->test(DWFileAttributes::S_DELETE)) return;
    if (timeUsec == -1) {
        _pauseTimes.erase(file->getKey());
    } else {
        _pauseTimes[file->getKey()] = timeUsec;
    }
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
    const std::string basicAuth = file->getString(DWFileAttributes::S_BASIC_AUTH);
    const std::string queryAuth = file->getString(DWFileAttributes::S_QUERY_AUTH);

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
