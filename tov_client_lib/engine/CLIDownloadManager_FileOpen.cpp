// Initialisation and the local file of a download: the size probe when the record has no size,
// the path, the space check, the file sized to content + block map, the open for sharing ("rb")
// or downloading ("rb+", else "wb+"), and the open history. The size probe is a HEAD, or a GET
// of bytes=0-0 for streaming fragments; _openFile draws its steps.
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "CLIConfig.h"
#include "CLIContentHashChecker.h"
#include "CLIDownloadErrors.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityStandIns.h"
#include "CLILocalhostConnection.h"
#include "CLIObjectFactory.h"
#include "CLIOnlineManager.h"
#include "CLIProxyManager.h"
#include "DW.h"
#include "DWFile.h"
#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWHttpResponse.h"
#include "DWJson.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DW_Win32.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;
constexpr size_t S_OPEN_HISTORY_LIMIT = 50;
const char* const S_NO_REFERENCE = "No reference # in HEAD requests, it's part of the body.";

// Bytes of the block map after the content: one bit per 1024-byte block, rounded up.
int64_t blockMapBytes(int64_t size) {
    // Both divisions round up, so a partly filled last block and a partly used last byte still
    // count. With 10000 bytes, 11023 / 1024 gives 10 blocks and 17 / 8 gives 2 bytes; 8192 bytes
    // need 1 byte, 8193 need 2, and size 0 gives 0.
    const int64_t blocks = (size + 1023) / 1024;
    return (blocks + 7) / 8;
}

}  // namespace

// True does not promise an open file: _openFile() also returns true while the size is still
// unknown. When hash blocks cannot be built the method ends with false before _openFile() is
// reached, so the local file is not touched.
bool CLIDownloadManager::File::init() {
    CLIFileAttributes& r = *m_fileAttr;
    // Hash blocks can only be laid out for a known size. A record without one skips this step and
    // gets them in _evaluateSizeProbe(), once the probe has delivered the size.
    if (r.calc64(FA::S_SIZE) != 0 && !r.test(FA::S_SIMPLE_DOWNLOAD_MECHANISM)) {
        bool tooMany = false;
        if (createHashblockVector(tooMany)) {
            _sendInitialStateReport();
        } else {
            if (tooMany)
                CLIErrorForbidden::setAttributes(
                    r, CLIErrorForbidden::SubError::S_EXCESSIVE_HASH_BLOCKS);
            DW_LOG_WARN(S_CH, "Excessive hash blocks during initialization");
            // The new mechanism can carry on without hash blocks, so it falls back to simple mode;
            // otherwise the download ends here as forbidden.
            if (r.test(FA::S_NEW_DOWNLOAD_MECHANISM)) {
                requestSimpleDownloadMode(SimpleDownloadReason::EXCESSIVE_HASHBLOCKS);
                switchToSimpleDownloadMode();
            } else {
                _finishDownload(PauseReason::NONE, DWFileState::S_FORBIDDEN);
            }
            return false;
        }
    }
    // The argument decides whether a missing size may be probed for: a record with the new
    // mechanism sends no probe of its own from here.
    if (_openFile(!r.test(FA::S_NEW_DOWNLOAD_MECHANISM))) return true;
    DW_LOG_WARN(S_CH, "Error occurred in _openFile() during initialization");
    // The open steps leave disk, permission and hash block failures in _pending flags instead of
    // finishing the download themselves, so this call has to follow a failed open.
    _completePendingStateTransitions();
    return false;
}

// One call of _openFile: what its steps learn on the way.
struct CLIDownloadManager::File::OpenRun {
    bool headRequestAllowed = false;
    // Copied from the record when the call starts; _openSize() has to refresh it after a probe,
    // since the record changes underneath it.
    int64_t size = 0;
    int64_t progress = 0;
    std::string path;
    // Set by _openLength() and decides between sharing and writing.
    bool complete = false;
};

// The steps of one call; WAITING and OPENED end it with true, FAILED with false:
//
//   SIZE --(size 0: probe, wait for it, evaluate)--> PATH --> LENGTH --+-- complete --> SHARE
//                                                                      +-- otherwise -> WRITE
//   SIZE: the probe still running -> WAITING     SHARE, WRITE: opened -> OPENED
//   every step: an error -> FAILED
bool CLIDownloadManager::File::_openFile(bool headRequestAllowed) {
    OpenRun run;
    run.headRequestAllowed = headRequestAllowed;
    run.size = m_fileAttr->calc64(FA::S_SIZE);
    run.progress = m_fileAttr->calc64(FA::S_PROGRESS);
    if (!m_fileHandlePtr) m_fileHandlePtr = boost::make_shared<CLIFileHandle>();
    // A repeated call on an open file ends here, so neither the length check nor the history entry
    // is done twice.
    if (m_fileHandlePtr->isOpenForDownload()) return true;
    OpenStep step = OpenStep::SIZE;
    // The loop ends because each step returns a later one or a final one; none leads back to an
    // earlier step.
    for (;;) {
        switch (step) {
            case OpenStep::SIZE:
                step = _openSize(run);
                break;
            case OpenStep::PATH:
                step = _openPath(run);
                break;
            case OpenStep::LENGTH:
                step = _openLength(run);
                break;
            case OpenStep::SHARE:
                step = _openForSharing(run);
                break;
            case OpenStep::WRITE:
                step = _openForWriting(run);
                break;
            case OpenStep::OPENED:
            case OpenStep::WAITING:
                return true;
            case OpenStep::FAILED:
                return false;
        }
    }
}

// Gets the size over several calls if need be. The first call sends the probe and normally ends in
// WAITING; a later _openFile() finds the broker still in m_httpSizeBroker and goes on from there.
CLIDownloadManager::File::OpenStep CLIDownloadManager::File::_openSize(OpenRun& run) {
    // Simple mode may go on with size 0, so the later steps have to cope with an unknown size.
    if (run.size != 0 || _simpleDownloadMode) return OpenStep::PATH;
    // A broker that is already set means a probe is under way or its answer is unread, so no
    // second request is sent.
    if (!m_httpSizeBroker && run.headRequestAllowed) {
        DW_LOG_INFO(S_CH, "No filesize for '" + _url + "', making head request to learn size.");
        _startSizeProbe();
    }
    // Without a broker, when no probe was allowed, the call also waits: the size must then reach
    // the record some other way before a later call gets past this step.
    if (!m_httpSizeBroker || !m_httpSizeBroker->isFinished(0)) return OpenStep::WAITING;
    // This uses up the broker and, on failure, has already set the error and finished the
    // download, so no pending flag is needed here.
    if (!_evaluateSizeProbe()) return OpenStep::FAILED;
    run.size = m_fileAttr->calc64(FA::S_SIZE);
    return OpenStep::PATH;
}

CLIDownloadManager::File::OpenStep CLIDownloadManager::File::_openPath(OpenRun& run) {
    CLIFileAttributes& r = *m_fileAttr;
    if (!r.getData()->contains(FA::S_PATH) || r.getString(FA::S_PATH).empty()) {
        CLIFileCollection* files = _manager ? _manager->getFileCollection() : nullptr;
        // Cleared first so that a nonzero value afterwards comes from the attempt to set the path
        // and not from some older call. If it is still 0, the failure is reported as a name that
        // is too long.
        errno = 0;
        if (files) files->setFilePath(m_fileAttr);
        if (r.getString(FA::S_PATH).empty()) {
            // The URL gives no name the cache folder can hold (too deep, a folder not made).
            DW_LOG_WARN(S_CH, "No cache file could be made for '" + _url + "'");
            CLIErrorDiskError::setFromSystemError(errno != 0 ? errno : ENAMETOOLONG, r);
            _pendingInsufficientDiskSpace = true;
            return OpenStep::FAILED;
        }
    }
    run.path = r.getString(FA::S_PATH);
    return OpenStep::LENGTH;
}

// The space check, and the file brought to content + block map unless the download is complete.
CLIDownloadManager::File::OpenStep CLIDownloadManager::File::_openLength(OpenRun& run) {
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t size = run.size;
    const std::string& path = run.path;
    // One measure serves the space check and the length check below.
    const int64_t onDisk = size == 0 ? 0 : static_cast<int64_t>(DWFileSize(path));
    if (!_checkSpace(onDisk)) return OpenStep::FAILED;

    // States are compared by address: DWFileState::S_COMPLETE is one shared object, and the record
    // refers to it.
    run.complete = &r.getFileState() == &DWFileState::S_COMPLETE;
    // Simple mode keeps no block map. Otherwise a 10000 byte download needs a file of 10002 bytes,
    // the map taking the last two.
    const int64_t length = size + (_simpleDownloadMode ? 0 : blockMapBytes(size));
    // The modification time read after an allocation; the check below needs no second look.
    int64_t measured = 0;
    // Both a shorter and a longer file count as a mismatch. A complete file is left at the length
    // it has. For size 0 the wanted length is 0 and onDisk was never measured, so the file is
    // measured here instead.
    if (!run.complete && (size == 0 ? static_cast<int64_t>(DWFileSize(path)) : onDisk) != length) {
        // Earlier verification results describe the file as it was and must not outlive a change
        // of its length.
        _resetVerification();
        if (size != 0) {
            bool sparse = false;
            errno = 0;
            bool ok = DWFileAllocate(path, length, &sparse);
            // The map must start as zeros, or leftover bytes would be read as block bits. In a
            // sparse file the unwritten range already reads as zero; otherwise it is written,
            // bytes 10000 and 10001 in the example above.
            if (ok && !sparse && length > size) ok = DWFileZeroBytes(path, size, length - size);
            if (!ok) {
                CLIErrorDiskError::setFromSystemError(errno, r);
                _pendingInsufficientDiskSpace = true;
                return OpenStep::FAILED;
            }
            // The allocation changed the file: remember its new modification time.
            measured = _setLastMTime(false);
        }
        // Files have no hidden mark here: the call only looks for the file, which a file just
        // measured is known to be.
        if (measured == 0 && !DWFileSetHidden(path, true))
            DW_LOG_WARN(S_CH, "Expected condition false. (DWFileSetHidden(path, true))");
    }
    // Comes after the allocation and is handed the time read there, so that the change just made
    // here is not mistaken for one made from outside. A value of 0 says nothing was allocated.
    _checkLastMTime(run.complete, measured);
    return run.complete ? OpenStep::SHARE : OpenStep::WRITE;
}

// Gives the integrity checker the final size while keeping its block size and algorithm. With the
// new mechanism, or without a checker, there is nothing to set and the answer is true. A refusal
// is recorded as too many hash blocks and left pending for init().
bool CLIDownloadManager::File::_sizeIntegrityChecker(int64_t size) {
    CLIFileAttributes& r = *m_fileAttr;
    if (r.test(FA::S_NEW_DOWNLOAD_MECHANISM) || !m_integrityChecker) return true;
    if (m_integrityChecker->establishSize(size, m_integrityChecker->getHashBlockSize(),
                                          m_integrityChecker->getHashAlgorithm()))
        return true;
    CLIErrorForbidden::setAttributes(r, CLIErrorForbidden::SubError::S_EXCESSIVE_HASH_BLOCKS);
    _pendingForbidden = true;
    return false;
}

// A complete download is opened for reading only, to share it.
CLIDownloadManager::File::OpenStep CLIDownloadManager::File::_openForSharing(OpenRun& run) {
    // Only logged: the file state, not the progress value, decides that the download is complete.
    if (run.progress < run.size)
        DW_LOG_WARN(S_CH, "Progress (" + std::to_string(run.progress) + ") < fileSize (" +
                              std::to_string(run.size) + ") file '" + _url + "'");
    // The "rb" mode never creates a file, so a complete download whose file has vanished fails
    // here instead of being shared as an empty one.
    if (!m_fileHandlePtr->openForDownload(run.path, "rb")) {
        DW_LOG_WARN(S_CH, "Unable to open '" + run.path + "' for reading, aborting sharing.");
        return OpenStep::FAILED;
    }
    DW_LOG_INFO(S_CH, "Opening existing file '" + run.path + "' for reading.");
    if (!_sizeIntegrityChecker(run.size)) return OpenStep::FAILED;
    // The full check is switched on by configuration for this _cid. It reads through the handle,
    // so it has to come after the open and after the checker knows the size.
    if (_config && _config->cidTest(_cid, CLIConfig::ReverifyOnShare) && !_reverifyOnShare())
        return OpenStep::FAILED;
    _recordOpenFile("rb");
    return OpenStep::OPENED;
}

// Returns false only when the check itself did not succeed. If the integrity file cannot be
// processed, there are no hashes to compare with, and sharing goes on with just a warning.
bool CLIDownloadManager::File::_reverifyOnShare() {
    CLIFileAttributes& r = *m_fileAttr;
    if (m_integrityFileDownloader &&
        (!m_integrityChecker ||
         !m_integrityFileDownloader->processIntegrityFile(*m_integrityChecker))) {
        DW_LOG_WARN(S_CH,
                    "WARNING: Unable to open DWMD, can't reverify hash blocks for '" + _url + "'");
        return true;
    }
    uint32_t total = 0;
    int32_t bad = 0;
    int64_t badBytes = 0;
    std::string list;
    const bool ok = m_integrityChecker &&
                    m_integrityChecker->verifyAll(total, *m_fileHandlePtr, bad, badBytes, list);
    if (ok) {
        DW_LOG_INFO(S_CH, "Full hash block re-verification for '" + _url + "' succeeded.");
        return true;
    }
    DW_LOG_WARN(S_CH, "WARNING: Full hash block re-verification for '" + _url +
                          "' failed (on share) badBlocks: " + std::to_string(bad) +
                          ", totalBlocks: " + std::to_string(total) + ", badBlockList: " + list +
                          "opens: " + _getOpenFileHistory());
    // A file that failed is marked as not to be shared and a remove message is sent for it; the
    // false result then makes _openForSharing() end in FAILED.
    r.getData()->setBool(FA::S_DONTSHARE.getName(), true);
    CLIDownloadManager::sendRemoveFileMessage(r, _globalData, _sharedData);
    return false;
}

// An unfinished download is opened for reading and writing, made anew when it cannot be opened.
CLIDownloadManager::File::OpenStep CLIDownloadManager::File::_openForWriting(OpenRun& run) {
    // The order of the modes matters: "rb+" keeps the bytes already downloaded but needs an
    // existing file, while "wb+" creates the file or empties an existing one. Trying "wb+" first
    // would throw away all progress.
    std::string mode = "rb+";
    if (m_fileHandlePtr->openForDownload(run.path, mode)) {
        DW_LOG_INFO(S_CH, "Opening existing file '" + run.path + "' for reading and writing.");
    } else {
        mode = "wb+";
        errno = 0;
        if (!m_fileHandlePtr->openForDownload(run.path, mode)) {
            // Copied at once, because building and writing the log line may change errno.
            const int error = errno;
            DW_LOG_WARN(S_CH, "Unable to open '" + run.path +
                                  "' for read/write, aborting download" + " [" +
                                  std::strerror(error) + "]");
            CLIErrorDiskError::setAttributes(*m_fileAttr,
                                             CLIErrorDiskError::SubError::S_PERMISSION_DENIED);
            _pendingNoPermissions = true;
            return OpenStep::FAILED;
        }
        DW_LOG_INFO(S_CH, "Opening new file '" + run.path + "' for reading and writing.");
        // The file opened with "wb+" is empty, so blocks verified earlier are no longer in it.
        _resetVerification();
    }
    if (!_sizeIntegrityChecker(run.size)) return OpenStep::FAILED;
    _recordOpenFile(mode);
    return OpenStep::OPENED;
}

// Builds the request and hands it to a broker without waiting for the answer; _openSize() polls
// the broker and _evaluateSizeProbe() reads the result.
void CLIDownloadManager::File::_startSizeProbe() {
    CLIFileAttributes& r = *m_fileAttr;
    std::string url = _url;
    const std::string queryAuth = r.getString(FA::S_QUERY_AUTH);
    // A query already in the URL is extended with "&", otherwise "?" starts one: "k=v" turns "/a"
    // into "/a?k=v" and "/a?x=1" into "/a?x=1&k=v". Only the local copy changes; _url stays
    // without the authorisation.
    if (!queryAuth.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + queryAuth;

    auto request = std::make_unique<DWHttpRequest>();
    // The streaming test reads the path, as the local interface sees it.
    const std::string path = _url.substr(DWNet::extractSchemeAndHost(_url).size());
    // Without a configuration the ranged GET stays possible, as only an explicit DisableGetHead
    // turns it off.
    const bool ranged = !(_config && _config->test(CLIConfig::DisableGetHead)) &&
                        CLILocalhostConnection::isAdaptiveStreamingUrl(path, true);
    const std::string userAgent =
        _globalData ? _globalData->getString(CLIGlobalData::userAgent) : "";
    request->setCommonAttributes(
        url, ranged ? DWHttpRequest::HttpMethod::GET : DWHttpRequest::HttpMethod::HEAD, userAgent,
        DWHttpRequest::HttpVersion::V1_0);
    if (ranged) request->addHeader(DWHttpRequest::Header::RANGE.toString(), "bytes=0-0");

    RequestHeaders tracking;
    CLIDownloadManager::addRequestTrackingHeaders(_config, tracking, r);
    for (const auto& [name, value] : tracking) request->addHeader(name, value);
    request->addHeader(DWHttpRequest::Header::X_SKYLOOM_CLIENT_GUID.toString(),
                       _globalData ? _globalData->getString(CLIGlobalData::guid) : "");
    CLICookieJar::CookieCollection* jar =
        _manager ? _manager->getFactory().getCookieJar() : nullptr;
    if (jar) {
        const std::string cookies = CLICookieJar::getCookies(url, *jar);
        if (!cookies.empty()) request->addHeader(DWHttpRequest::Header::COOKIE.toString(), cookies);
    }
    const std::string referer = r.getString(FA::S_REFERER);
    if (!referer.empty()) request->addHeader(DWHttpRequest::Header::REFERER.toString(), referer);
    const std::string basicAuth = r.getString(FA::S_BASIC_AUTH);
    if (!basicAuth.empty())
        request->addHeader(DWHttpRequest::Header::AUTHORIZATION.toString(), "Basic " + basicAuth);

    CLIProxyManager* proxies = _manager ? _manager->getProxyManager() : nullptr;
    // The broker is stored in the member before sending, and its presence there is what marks the
    // probe as started. Both certificate options default to true without a configuration.
    m_httpSizeBroker = std::make_unique<DWHttpBroker>(
        proxies, true, "", _config ? _config->test(CLIConfig::SslEnableSanCerts) : true,
        _config ? _config->test(CLIConfig::SslEnableExtraRootCa) : true);
    m_httpSizeBroker->send(url, proxies ? proxies->getProxyServer() : "", std::move(request));
}

// Turns the answer into a size on the record, or into an error and a final or paused state. Each
// false return has already called _finishDownload(), so callers must not finish the download
// again.
bool CLIDownloadManager::File::_evaluateSizeProbe() {
    CLIFileAttributes& r = *m_fileAttr;
    // Taking the broker out of the member lets a later open start a new probe, while the local
    // keeps it alive as long as the response is being read.
    std::unique_ptr<DWHttpBroker> broker = std::move(m_httpSizeBroker);
    const DWHttpResponse* response = broker->isComplete() ? broker->getResponse() : nullptr;
    if (!response) {
        CLIErrorUnexpectedResponse::setAttributes(
            r, CLIErrorUnexpectedResponse::SubError::S_UNEXPECTED_RESPONSE);
        DW_LOG_WARN(
            S_CH, "We have no file size and the HEAD request failed for '" + _url + "'.  Pausing.");
        _finishDownload(PauseReason::UNEXPECTED_HEAD_RESPONSE, DWFileState::S_PAUSED);
        return false;
    }
    const DWData& head = response->getHeaders();
    // Done before the status is looked at, so the tracking headers of refused requests are kept as
    // well.
    CLIDownloadManager::storeRequestTrackingHeadersResponse(_config, head, r);
    const int status = response->getStatusCode();
    const std::string statusText = std::to_string(status);
    // A plain HEAD is answered with 200 and the ranged GET with 206; a server that ignores the
    // range answers the GET with 200.
    if (status == 200 || status == 206) {
        // The total is wanted, not the length of this answer: for bytes=0-0 the body is one byte,
        // and the full size stands after the slash, as in "bytes 0-0/10000".
        const int64_t total = response->extractTotalFileSizeFromHeaders();
        if (total <= 0) {
            DW_LOG_WARN(S_CH, "HEAD request for size returned a size of " + std::to_string(total) +
                                  " for '" + _url + "'. Marking FORBIDDEN.  " + S_NO_REFERENCE);
            CLIErrorForbidden::setAttributes(r, CLIErrorForbidden::SubError::S_ZERO_FILE_SIZE);
            _finishDownload(PauseReason::NONE, DWFileState::S_FORBIDDEN);
            return false;
        }
        processContentDispositionHeader(head);
        DW_LOG_INFO(S_CH, "HEAD request for size returned size of " + std::to_string(total) +
                              " for '" + _url + "'.");
        // Must be stored before _setUpHashblocks() runs, and _openSize() reads it back from the
        // record afterwards.
        r.setInt64(FA::S_SIZE, total);
        const std::string token = head.getHeader("X-Skyloom-Auth");
        if (!token.empty()) r.setString(FA::S_AUTH_TOKEN, token);
        CLICookieJar::CookieCollection* jar =
            _manager ? _manager->getFactory().getCookieJar() : nullptr;
        if (jar) {
            std::vector<std::string> cookies;
            head.getHeaderValues(cookies, "Set-Cookie");
            if (!cookies.empty()) CLICookieJar::setCookieHeaders(cookies, *jar, _url);
        }
        // Only a failure that left the forbidden code on the record stops the download. After any
        // other failure to set up hash blocks the size still counts and the open goes on.
        if (!_setUpHashblocks() && r.calc64(FA::S_ERROR) == CLIErrorForbidden::S_CODE) {
            DW_LOG_WARN(S_CH, "HEAD request for size resulted in excessive hash blocks for '" +
                                  _url + "'; marking FORBIDDEN.");
            _finishDownload(PauseReason::NONE, DWFileState::S_FORBIDDEN);
            return false;
        }
        return true;
    }
    if (status == 401 || status == 403) {
        DW_LOG_WARN(S_CH, "HEAD request for size returned a " + statusText + " for '" + _url +
                              "'. Marking FORBIDDEN. " + S_NO_REFERENCE);
        const std::string xcache = head.getHeader("X-Cache");
        // Tests for the header itself, so one that is present but empty is still recorded.
        if (head.hasHeader("X-Cache")) {
            r.setString(FA::S_EXTRA_FAILURE_INFO, "X-Cache: " + xcache);
            DW_LOG_WARN(S_CH, statusText + " response, Brimnel X-Cache header: " + xcache);
        }
        CLIErrorForbidden::setAttributes(r, CLIErrorForbidden::SubError::S_ACCESS_DENIED);
        _finishDownload(PauseReason::NONE, DWFileState::S_FORBIDDEN);
        return false;
    }
    if (status == 404) {
        DW_LOG_INFO(S_CH, "HEAD request for size returned a 404 for '" + _url +
                              "'. Marking NOTFOUND. " + S_NO_REFERENCE);
        CLIErrorNotFound::setAttributes(r);
        _finishDownload(PauseReason::NONE, DWFileState::S_NOT_FOUND);
        return false;
    }
    // What remains, a 500 for example, says nothing final about the file, so the download is
    // paused rather than marked forbidden or not found.
    CLIErrorUnexpectedResponse::setAttributes(
        r, CLIErrorUnexpectedResponse::SubError::S_UNEXPECTED_RESPONSE);
    DW_LOG_WARN(S_CH, "We have no file size and the HEAD request failed for '" + _url +
                          "' with status code " + statusText + ".  Pausing. " + S_NO_REFERENCE +
                          " Error: " + response->getBody());
    _finishDownload(PauseReason::UNEXPECTED_HEAD_RESPONSE, DWFileState::S_PAUSED);
    return false;
}

// Appends one entry for each successful open while RecordOpenFile is enabled for this _cid, and
// stops growing after a closing mark.
void CLIDownloadManager::File::_recordOpenFile(const std::string& mode) {
    if (!_config || !_config->cidTest(_cid, CLIConfig::RecordOpenFile)) {
        DW_LOG_INFO(S_CH, "RecordOpenFile not enabled for " + std::to_string(_cid));
        return;
    }
    CLIFileAttributes& r = *m_fileAttr;
    size_t n = 0;
    {
        DWJsonLockingData& data = *r.getData();
        std::lock_guard<DWJsonLockingData> lock(data);
        // A missing or null history counts as 0 entries, and the first pushBack follows from that.
        if (data.contains(FA::S_OPEN_HISTORY)) {
            const DWJsonArray* history = data.getArray(FA::S_OPEN_HISTORY.getName());
            if (history) n = history->size();
        }
    }
    // Entries 1 to 50 are real ones. The next open finds exactly 50 and adds "capped" as the 51st;
    // from then on the count is above the limit and nothing more is added, so the mark appears
    // once.
    if (n == S_OPEN_HISTORY_LIMIT) {
        DW_LOG_WARN(S_CH, "History limit hit (" + std::to_string(S_OPEN_HISTORY_LIMIT) +
                              ") not recording any more history for '" + _url + "'");
        r.getData()->pushBack(FA::S_OPEN_HISTORY.getName(), new DWJsonString("capped"));
    } else if (n > S_OPEN_HISTORY_LIMIT) {
        DW_LOG_INFO(S_CH, "Over the history limit (" + std::to_string(S_OPEN_HISTORY_LIMIT) +
                              ") not recording.");
    } else {
        const std::string version = CLIOnlineManager::getConfigurationVersion(*_config, true);
        // An entry joins configuration version and open mode, so version "7" opened with "rb+"
        // gives "7_rb+".
        r.getData()->pushBack(FA::S_OPEN_HISTORY.getName(), new DWJsonString(version + "_" + mode));
    }
}

// Gives the history as text for the log line of a failed re-verification, with fixed words when
// recording is off or nothing was recorded.
std::string CLIDownloadManager::File::_getOpenFileHistory() {
    if (!_config || !_config->cidTest(_cid, CLIConfig::RecordOpenFile)) {
        DW_LOG_INFO(S_CH, "RecordOpenFile not enabled for " + std::to_string(_cid));
        return "not enabled";
    }
    DWJsonLockingData& data = *m_fileAttr->getData();
    // Held until the text is built, so the array cannot change under serialize() through others
    // who take the same lock; the caller gets its own string.
    std::lock_guard<DWJsonLockingData> lock(data);
    if (!data.contains(FA::S_OPEN_HISTORY)) return "no history";
    const DWJsonArray* history = data.getArray(FA::S_OPEN_HISTORY.getName());
    return history ? history->serialize() : "no history";
}
