// The download functions of the API: downloadFile, and downloadUrl, which finds or creates the
// record of one URL, resets it when asked or when its data vanished, copies the request's options
// into it, decides whether the download may start now and hands it to the download manager.
#include "CLIAPIRequest.h"

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIConstants.h"
#include "CLICookieJar.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "DW.h"
#include "DWFile.h"
#include "DWMegaUtils.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

const auto& CH = DWLogCh::CLI_API_REQUEST;
using FA = DWFileAttributes;
using P = CLIAPIRequest::ApiParameter;

constexpr int32_t S_NO_SPEED_LIMIT = 2147483647;

// o * m / 100 + m as 32-bit integers do it (wrapping, the division cut toward zero).
int32_t targetSpeedFromMaxSpeed(int32_t maxSpeed, int32_t overhead) {
    const int32_t product =
        static_cast<int32_t>(static_cast<uint32_t>(overhead) * static_cast<uint32_t>(maxSpeed));
    return static_cast<int32_t>(static_cast<uint32_t>(product / 100) +
                                static_cast<uint32_t>(maxSpeed));
}

// One URL of a downloadFile or serveFile call, as a fixed sequence of steps (run()). Each step
// reads the request and the record and leaves here what the later steps need; a step that ends
// the call has already answered for the URL.
class UrlDownload {
public:
    UrlDownload(CLIAPIRequest& request, const std::string& url, const std::string& path,
                bool multipleUrls, DWJsonObject& reply, bool noCustomerDownload,
                const CLIAPIRequest::CustomerOriginSettings& customerOriginSettings, bool serveMode)
        : m_request(request),
          m_services(request.services()),
          m_url(url),
          m_path(path),
          m_multipleUrls(multipleUrls),
          m_reply(reply),
          m_noCustomerDownload(noCustomerDownload),
          m_customerOriginSettings(customerOriginSettings),
          m_serveMode(serveMode),
          m_cid(request.getCustomerId()) {}

    // False when the URL was refused (its answer says why).
    bool run() {
        if (!_checkUrl()) return false;
        _readOptions();
        if (!_resolveRecord()) return false;
        _copyRecordOptions();
        if (m_alreadyComplete) return _answerAlreadyComplete();
        if (!_checkUnsafeOperation()) return false;
        _decidePath();
        _copyRunOptions();
        _placeFile();
        _copyOriginOptions();
        _settleStateBeforeStart();
        _copyContentHashOptions();
        _copyHandlingOptions();
        _startOrHold();
        return _answerStarted();
    }

private:
    using FilePtr = CLIAPIRequest::FilePtr;

    void _answer(DWJsonData* value) { m_reply.replace(m_url, value); }
    bool _fail(const std::string& message) {
        _answer(new DWJsonString(message));
        return false;
    }

    const std::string& _keyForLog() {
        if (m_keyForLogText.empty())
            m_keyForLogText = FA::makeFileKey(m_cid, DWMaskUrlForLog(m_url));
        return m_keyForLogText;
    }

    bool _checkUrl() {
        if (DWNetIsValidUrl(m_url)) return true;
        DW_LOG_INFO(CH, "Invalid URL: " + DWMaskUrlForLog(m_url));
        return _fail("Invalid URL.");
    }

    // What the request asks for, before the record is touched; the target speed falls back
    // to the existing record's.
    void _readOptions() {
        CLIConfig& configuration = *m_services.configuration;
        m_file = m_services.fileCollection->getFile(FA::makeFileKey(m_cid, m_url));
        m_waitGiven = m_request.hasParameter(P::wait);
        m_reset = m_request.hasParameter(P::resetdownload);
        m_originUrl = m_request.getFirstValue(P::originurl);
        m_peerForSpeed =
            m_request.hasParameter(P::peerboost) || configuration.test(CLIConfig::PeerForSpeed);
        const bool originOnlyGiven = m_request.hasParameter(P::originonly);
        const bool edgeOnly = !originOnlyGiven && m_request.isEdgeOnly(std::to_string(m_cid));
        m_originOnly = originOnlyGiven || edgeOnly;
        if (m_originOnly)
            DW_LOG_INFO(CH, "Downloading '" + _keyForLog() + "' from origin only for the " +
                                "following reasons:" + (edgeOnly ? " edgeOnly" : "") +
                                (originOnlyGiven ? " originOnly" : ""));
        m_sequential = m_request.hasParameter(P::sequential);
        if (m_sequential)
            DW_LOG_INFO(CH, "Downloading '" + _keyForLog() + "' sequentially for streaming.");
        _readTargetSpeed();
        m_useCustomerOrigin = DWEqualsI(m_request.getFirstValue(P::useCustomerOrigin), "true");
    }

    void _readTargetSpeed() {
        CLIConfig& configuration = *m_services.configuration;
        if (m_request.hasParameter(P::targetspeed)) {
            m_targetSpeed = m_request.getFirstIntValue(P::targetspeed);
        } else if (m_request.hasParameter(P::maxspeed) &&
                   !configuration.test(CLIConfig::DisableMaxSpeed)) {
            const int32_t maxSpeed = m_request.getFirstIntValue(P::maxspeed);
            const int32_t overhead =
                static_cast<int32_t>(configuration.calc64(CLIConfig::MaxSpeedPercentOverhead));
            m_targetSpeed = targetSpeedFromMaxSpeed(maxSpeed, overhead);
            DW_LOG_INFO(CH, "Setting 'targetspeed' to '" +
                                DWFormatByteSize(static_cast<int64_t>(m_targetSpeed) * 1024) +
                                "ps' given 'maxspeed' of '" +
                                DWFormatByteSize(static_cast<int64_t>(maxSpeed) * 1024) +
                                "ps' with configured overhead of '" + std::to_string(overhead) +
                                "%' for '" + _keyForLog() + "'");
        } else if (m_file && m_file->getData()->contains(FA::S_TARGET_SPEED)) {
            m_targetSpeed = static_cast<int32_t>(m_file->calc64(FA::S_TARGET_SPEED));
        }
    }

    // Finds, resets or creates the record of the URL.
    bool _resolveRecord() { return m_file ? _reuseRecord() : _createRecord(); }

    bool _createRecord() {
        m_file = _addFile();
        if (!m_file) {
            DW_LOG_WARN(CH, "Couldn't add file!");
            return _fail("Couldn't create file.");
        }
        m_file->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, m_noCustomerDownload);
        return true;
    }

    bool _reuseRecord() {
        _resetOnOriginChange();
        _clearDeleteMark();
        if (m_request.resetIfFileMissing(m_file, m_cid, m_url, m_targetSpeed, m_originOnly,
                                         m_sequential, m_originUrl, m_request.getRequestedCid()) &&
            !m_file) {
            DW_LOG_WARN(CH, "Couldn't re-create previously deleted file!");
            return _fail("Couldn't re-create file.");
        }
        if (m_serveMode && m_file->test(FA::S_NEW_DOWNLOAD_MECHANISM))
            m_file->prepareForRestreaming();
        const bool complete = &m_file->getFileState() == &DWFileState::S_COMPLETE;
        if (m_reset) return _resetRecord(complete);
        m_alreadyComplete = complete;
        return true;
    }

    // A record kept for the other origin than the one asked for is reset when configured so.
    void _resetOnOriginChange() {
        CLIConfig& configuration = *m_services.configuration;
        if (m_file->test(FA::S_USE_CUSTOMER_ORIGIN) == m_useCustomerOrigin ||
            !configuration.test(m_useCustomerOrigin
                                    ? CLIConfig::CustomerOriginResetFileFromZorvanOrigin
                                    : CLIConfig::CustomerOriginResetFileToZorvanOrigin))
            return;
        DW_LOG_WARN(CH, std::string("Request to use ") +
                            (m_useCustomerOrigin ? "customer" : "Zorvan") +
                            " origin does not match existing file setting, so treating as a "
                            "reset");
        m_reset = true;
        m_mustReset = configuration.test(
            m_useCustomerOrigin ? CLIConfig::CustomerOriginResetFileFailureFromZorvanOrigin
                                : CLIConfig::CustomerOriginResetFileFailureToZorvanOrigin);
    }

    void _clearDeleteMark() {
        if (!m_file->test(FA::S_DELETE)) return;
        if (m_services.brain) m_services.brain->getDeleteFile().setDeleteFlag(m_file, false);
        DW_LOG_WARN(CH, "File '" + _keyForLog() +
                            "' was marked for deletion but a new download request came. "
                            "Resetting delete.");
    }

    // A new record in place of the old one; the old data is deleted later (_placeFile) unless
    // the download had completed.
    bool _resetRecord(bool complete) {
        CLIFileCollection& collection = *m_services.fileCollection;
        const std::string oldPath = complete ? std::string() : m_file->getString(FA::S_PATH);
        if (!collection.removeFile(m_file, false)) {
            DW_LOG_WARN(CH,
                        "File '" + _keyForLog() + "' requested for reset but usecount is not 0.");
            if (!m_mustReset) return true;
            DW_LOG_WARN(CH, "Could not reset file, but must reset to continue.");
            return _fail("Couldn't re-create file due to reset failure.");
        }
        m_file = _addFile();
        if (!m_file) {
            DW_LOG_WARN(CH, "Couldn't re-create previously deleted file!");
            return _fail("Couldn't re-create file.");
        }
        if (!oldPath.empty()) m_file->setString(FA::S_OLD_PATH, oldPath);
        return true;
    }

    FilePtr _addFile() {
        return m_request.addFile(m_cid, m_url, m_originUrl, m_targetSpeed, m_originOnly,
                                 m_sequential, m_request.getRequestedCid());
    }

    // The options a complete record takes as well.
    void _copyRecordOptions() {
        if (m_useCustomerOrigin && !m_file->test(FA::S_GOT_SETTINGS))
            m_request.addCustomerOriginSettings(m_file, m_customerOriginSettings);
        if (m_request.hasSingleValue(P::urlSetId))
            m_file->getData()->insertBack(FA::S_URL_SET_IDS.getName(),
                                          new DWJsonNumber(static_cast<double>(DWStringToInt64(
                                              m_request.getSingleValue(P::urlSetId)))));
        const std::string uploadRatio = m_request.getSingleValue(P::uploadratio);
        if (!uploadRatio.empty())
            m_file->setInt64(FA::S_PEERRATIO, DWStringToInt64(uploadRatio));
        else
            m_file->remove(FA::S_PEERRATIO);
        const std::string uploadDisabled = m_request.getSingleValue(P::uploaddisabled);
        if (!uploadDisabled.empty())
            m_file->setBool(FA::S_DONTSHARE, DWStringToInt64(uploadDisabled) != 0);
        else
            m_file->remove(FA::S_DONTSHARE);
        if (m_request.hasParameter(P::maxuploadrate)) {
            const int32_t rate = m_request.getFirstIntValue(P::maxuploadrate);
            DW_LOG_INFO(CH, "Downloading '" + _keyForLog() +
                                "' with max upload speed = " + std::to_string(rate));
            m_file->setInt64(FA::S_MAXUPLOADRATE, rate);
        }
        if (m_request.hasParameter(P::maxdownloadrate)) {
            const int32_t rate = m_request.getFirstIntValue(P::maxdownloadrate);
            DW_LOG_INFO(CH, "Downloading '" + _keyForLog() +
                                "' with max download speed = " + std::to_string(rate));
            m_file->setInt64(FA::S_MAXDOWNLOADRATE, rate);
        }
    }

    bool _answerAlreadyComplete() {
        DW_LOG_INFO(CH, "File '" + _keyForLog() +
                            "' is already COMPLETE, ignoring downloadFile request for this file.");
        _answer(new DWJsonNull());
        return true;
    }

    // A refused token ends the call; a challenge issued (m_challenge) only holds the start.
    bool _checkUnsafeOperation() {
        if (!m_path.empty()) m_file->setBool(FA::S_USE_DOT_PART, true);
        std::string error;
        if (!m_request.validateUnsafeOperation(m_challenge, m_file, m_path,
                                               CLIAPIRequest::ApiFunction::downloadFile,
                                               m_multipleUrls, error))
            return true;
        m_request.dropRefusedDownload(m_file);
        _answer(new DWJsonString(error));
        return false;
    }

    // Only a proved path or the configured legacy exemption makes a caller-named path valid;
    // what the caller says about itself does not.
    void _decidePath() {
        if (m_path.empty() && !m_file->test(FA::S_VALID_PATH) &&
            m_file->getString(FA::S_CHECK_PATH).empty())
            m_file->setBool(FA::S_VALID_PATH, true);
        else if (m_file->test(FA::S_DISABLE_CHALLENGE_RESPONSE))
            m_file->setBool(FA::S_VALID_PATH, true);
        m_validPath = m_file->test(FA::S_VALID_PATH);
        m_startAllowed = m_serveMode || m_challenge.empty();
    }

    void _copyRunOptions() {
        const std::string appName = m_request.getHttpRequest().getHeader("User-Agent");
        if (!appName.empty()) m_file->setString(FA::S_APP_NAME, appName);
        int64_t delayHttp = 0;
        if (m_request.hasParameter(P::delayhttp))
            delayHttp = m_request.getFirstIntValue(P::delayhttp);
        else if (m_file->getData()->contains(FA::S_DELAY_HTTP))
            delayHttp = m_file->calc64(FA::S_DELAY_HTTP);
        if (m_originOnly) delayHttp = 0;
        m_file->setInt64(FA::S_DELAY_HTTP, delayHttp);
        m_file->setBool(FA::S_PEER_FOR_SPEED, m_peerForSpeed);
    }

    // The resume link, the old data of a reset record and the file's place on disk.
    void _placeFile() {
        CLIFileCollection& collection = *m_services.fileCollection;
        if (m_request.hasParameter(P::resumeurl)) _setResumeLink();
        const std::string oldPath = m_file->getString(FA::S_OLD_PATH);
        if (!oldPath.empty()) {
            DW_LOG_INFO(CH, "deleting file " + oldPath);
            DWFileDelete(oldPath);
            m_file->remove(FA::S_OLD_PATH);
        }
        if (!m_file->test(FA::S_NEW_DOWNLOAD_MECHANISM)) collection.setFilePath(m_file);
        if (!m_file->getString(FA::S_RESUME_URL).empty() && m_validPath) {
            DW_LOG_INFO(CH,
                        "Creating an automatic resume link on desktop for '" + _keyForLog() + "'");
            collection.createResumeShortcut(m_file);
        }
    }

    void _setResumeLink() {
        m_services.fileCollection->deleteResumeShortcut(m_file);
        const std::string resumeUrl = m_request.getFirstValue(P::resumeurl);
        DW_LOG_INFO(CH, "Setting resume URL to '" + DWMaskUrlForLog(resumeUrl) + "' for '" +
                            _keyForLog() + "'");
        m_file->setString(FA::S_RESUME_URL, resumeUrl);
        std::string resumeName;
        if (m_request.hasSingleValue(P::resumefilename)) {
            resumeName = CLIAPIRequest::sanitizeResumeFileName(
                m_request.getSingleValue(P::resumefilename), m_url);
            DW_LOG_INFO(
                CH, "Setting resume filename to '" + resumeName + "' for '" + _keyForLog() + "'");
        } else {
            resumeName = DWFileNameFromUrl(m_url);
        }
        m_file->setString(FA::S_RESUME_FILENAME, resumeName);
    }

    // What the origin requests carry: cookies, credentials (never logged; the state file keeps
    // them protected), the page and the pause after serving.
    void _copyOriginOptions() {
        if (m_request.hasParameter(P::cookiestring) && m_services.cookieJar)
            CLICookieJar::setCookies(m_url, *m_services.cookieJar,
                                     m_request.getFirstValue(P::cookiestring), true);
        if (m_request.hasParameter(P::basicauth))
            m_file->setString(FA::S_BASIC_AUTH, m_request.getFirstValue(P::basicauth));
        if (m_request.hasParameter(P::queryauth))
            m_file->setString(FA::S_QUERY_AUTH, m_request.getFirstValue(P::queryauth));
        if (m_request.hasParameter(P::autopause))
            m_file->setInt64(FA::S_AUTO_PAUSE, m_request.getFirstIntValue(P::autopause));
        if (!m_request.getRefererHeader().empty())
            m_file->setString(FA::S_REFERER, m_request.getRefererHeader());
        if (m_serveMode) m_file->setBool(FA::S_STREAMED, true);
    }

    // The start decision reads the state as it is here, before the content options.
    void _settleStateBeforeStart() {
        m_state = &m_file->getFileState();
        if (m_state == &DWFileState::S_INSUFFICIENT_DISK_SPACE)
            m_file->getStateGuard().transition(DWFileState::S_PAUSED);
    }

    void _copyContentHashOptions() {
        bool hashSet = false;
        std::string hashTypeText;
        if (m_request.hasParameter(P::contenthashtype)) {
            hashTypeText = m_request.getFirstValue(P::contenthashtype);
            const std::string expected = m_request.getFirstValue(P::expectedcontenthash);
            const int64_t type =
                DWEqualsI(hashTypeText, "md5") ? 2 : (DWEqualsI(hashTypeText, "sha1") ? 3 : 0);
            if (type == 0) {
                DW_LOG_WARN(CH, "Download request for '" + _keyForLog() + "' contains invalid " +
                                    "contenthashtype" + " value '" + hashTypeText + "'.");
            } else if (!expected.empty()) {
                DW_LOG_INFO(CH, "Downloading '" + _keyForLog() + "' and using provided " +
                                    hashTypeText + " hash.");
                m_file->setInt64(FA::S_CHECK_CONTENT_HASH_TYPE, type);
                m_file->setString(FA::S_CONTENT_HASH, expected);
                hashSet = true;
            } else {
                DW_LOG_WARN(CH, "Download request for '" + _keyForLog() + "' contains " +
                                    "contenthashtype" + "=" + hashTypeText +
                                    ", but has no value for " + "expectedcontenthash" + ".");
            }
        }
        if (!m_request.hasParameter(P::checkcontentmd5)) return;
        if (hashSet) {
            DW_LOG_WARN(CH, "Download request for '" + _keyForLog() + "' includes both " +
                                "contenthashtype" + "=" + hashTypeText + " and " +
                                "checkcontentmd5" + " parameters, ignoring " + "checkcontentmd5");
        } else {
            DW_LOG_INFO(CH, "Downloading '" + _keyForLog() + "' and using " + "Content-MD5" +
                                " header if present.");
            m_file->setInt64(FA::S_CHECK_CONTENT_HASH_TYPE, 1);
        }
    }

    // A flag parameter that is empty or "true" sets the key; any other value removes it.
    void _copyFlag(const CLIAPIRequest::ApiParameter& parameter,
                   const DWJsonDictionary::BoolKey& key, const std::string& logText) {
        if (!m_request.hasParameter(parameter)) return;
        const std::string value = m_request.getFirstValue(parameter);
        if (value.empty() || DWEqualsI(value, "true")) {
            DW_LOG_INFO(CH, "Downloading '" + _keyForLog() + "' " + logText);
            m_file->setBool(key, true);
        } else {
            m_file->remove(key);
        }
    }

    void _copyHandlingOptions() {
        _copyFlag(P::usecontentdisposition, FA::S_USE_CONTENT_DISPOSITION,
                  "and using Content-Disposition header if present.");
        _copyFlag(P::noretry, FA::S_NO_RETRY, "with retries disabled");
        if (m_request.hasParameter(P::apiversion)) {
            const std::string version = m_request.getSingleValue(P::apiversion);
            DW_LOG_INFO(CH,
                        "Downloading '" + _keyForLog() + "' triggered by API version " + version);
            m_file->setString(FA::S_API_VERSION, version);
        }
    }

    void _startOrHold() {
        if (m_state == &DWFileState::S_DOWNLOADING) {
            DW_LOG_INFO(CH, "Already downloading '" + DWMaskUrlForLog(m_url) +
                                "', ignoring DownloadFile call.");
            return;
        }
        const bool paused = m_state == &DWFileState::S_PAUSED;
        if (!m_validPath && paused) m_startAllowed = false;
        if (!paused && !m_serveMode && !m_validPath) return;
        if (!m_startAllowed) {
            DW_LOG_INFO(CH, "Not starting download of '" + _keyForLog() +
                                "' because it requires further action.");
        } else if (!m_waitGiven && !m_file->test(FA::S_RESETDOWNLOAD)) {
            CLIDownloadManager::downloadFile(m_services.globalData, m_services.sharedData,
                                             m_services.configuration, m_file);
        } else if (m_state == &DWFileState::S_WAITING) {
            DW_LOG_INFO(CH, "Setting status of '" + _keyForLog() +
                                "' to PAUSED due to a \"wait\" parameter being set.");
            CLIDownloadManager::pauseFile(CLIDownloadManager::PauseReason::WAIT_IS_SET,
                                          m_services.sharedData, m_services.globalData,
                                          m_services.configuration, m_file);
        }
    }

    bool _answerStarted() {
        if (m_startAllowed)
            _answer(new DWJsonNull());
        else
            _answer(new DWJsonString("Challenge:" + m_challenge));
        return true;
    }

    CLIAPIRequest& m_request;
    const CLIAPIRequest::Services& m_services;
    const std::string& m_url;
    const std::string& m_path;
    const bool m_multipleUrls;
    DWJsonObject& m_reply;
    const bool m_noCustomerDownload;
    const CLIAPIRequest::CustomerOriginSettings& m_customerOriginSettings;
    const bool m_serveMode;
    const int32_t m_cid;
    // Made for the first line that is written: most calls write none.
    std::string m_keyForLogText;

    // _readOptions
    FilePtr m_file;
    bool m_waitGiven = false;
    bool m_reset = false;
    bool m_mustReset = false;
    std::string m_originUrl;
    bool m_peerForSpeed = false;
    bool m_originOnly = false;
    bool m_sequential = false;
    int32_t m_targetSpeed = S_NO_SPEED_LIMIT;
    bool m_useCustomerOrigin = false;
    // _resolveRecord
    bool m_alreadyComplete = false;
    // _checkUnsafeOperation, _decidePath
    std::string m_challenge;
    bool m_validPath = false;
    bool m_startAllowed = false;
    // _settleStateBeforeStart
    const DWFileState* m_state = nullptr;
};

}  // namespace

std::string CLIAPIRequest::sanitizeResumeFileName(const std::string& name, const std::string& url) {
    // The name becomes a desktop link of its own: one file-name component, nothing that climbs
    // out of the desktop folder or hides in control bytes.
    const size_t separator = name.find_last_of("/\\");
    std::string component = separator == std::string::npos ? name : name.substr(separator + 1);
    std::string clean;
    for (char c : component) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte != 127) clean += c;
    }
    if (clean == "." || clean == "..") clean.clear();
    return clean.empty() ? DWFileNameFromUrl(url) : clean;
}

void CLIAPIRequest::downloadFile(ApiCallContext& context) {
    context.notifyDownloadManager = true;
    const std::vector<std::string> urls = getValues(P::url);
    if (urls.empty()) {
        context.reply.replace("error", new DWJsonString("No URLs specified."));
        DW_LOG_INFO(
            CH, "Received downloadFile call for CID " + std::to_string(m_cid) + " with no URLs.");
        return;
    }
    std::string path = getSingleValue(P::path);
    const bool multipleUrls = urls.size() >= 2;
    if (multipleUrls) {
        std::string joined;
        for (const std::string& url : urls)
            joined += (joined.empty() ? "" : ", ") + DWMaskUrlForLog(url);
        DW_LOG_WARN(CH, "Downloading multiple URLs: " + joined);
    }
    if (!path.empty()) {
        DW_LOG_INFO(CH, "User specified a \"path\" parameter: " + path);
        // Callers may send Windows-style paths.
        for (char& c : path)
            if (c == '\\') c = '/';
    }
    for (const std::string& url : urls)
        downloadUrl(url, path, multipleUrls, context.reply, context.noCustomerDownload,
                    context.customerOriginSettings, false);
    // A caller told of a new download must find it after a crash: one append, not a full save.
    if (m_recordAdded && m_services.brain) m_services.brain->saveStateChanges();
}

bool CLIAPIRequest::downloadUrl(const std::string& url, const std::string& path, bool multipleUrls,
                                DWJsonObject& reply, bool noCustomerDownload,
                                const CustomerOriginSettings& customerOriginSettings,
                                bool serveMode) {
    return UrlDownload(*this, url, path, multipleUrls, reply, noCustomerDownload,
                       customerOriginSettings, serveMode)
        .run();
}

bool CLIAPIRequest::resetIfFileMissing(FilePtr& file, int32_t cid, const std::string& url,
                                       int32_t targetSpeed, bool originOnly, bool sequential,
                                       const std::string& originUrl, int64_t cidUpgradedFrom) {
    if (!file || file->test(FA::S_DELETE)) return false;
    const std::string path = file->getString(FA::S_PATH);
    if (path.empty() || DWFileExists(path)) return false;
    const std::string key =
        FA::makeFileKey(static_cast<int32_t>(file->calc64(FA::S_CID)), DWMaskUrlForLog(url));
    if (!m_services.fileCollection->removeFile(file, true)) {
        DW_LOG_WARN(CH, "File '" + key + "' requested to reset but not on disk and use count > 0.");
        return false;
    }
    file = addFile(cid, url, originUrl, targetSpeed, originOnly, sequential, cidUpgradedFrom);
    if (file) {
        DW_LOG_INFO(CH, "Resetting download for URL '" + DWMaskUrlForLog(url) +
                            "' due to missing file on disk at '" + path + "'");
        file->setBool(FA::S_RESETDOWNLOAD, true);
    }
    return true;
}

bool CLIAPIRequest::resetIfFileMissingFromRecord(FilePtr& file) {
    if (!file) return false;
    return resetIfFileMissing(
        file, static_cast<int32_t>(file->calc64(FA::S_CID)), file->getString(FA::S_URL),
        static_cast<int32_t>(file->calc64(FA::S_TARGET_SPEED)), file->test(FA::S_ORIGIN_ONLY),
        file->test(FA::S_SEQUENTIAL), file->getString(FA::S_ORIGINURL),
        file->calc64(FA::S_CID_UPGRADED_FROM));
}
