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
    CLIConfig& configuration = *m_services.configuration;
    CLIGlobalData& globalData = *m_services.globalData;
    CLIFileCollection& collection = *m_services.fileCollection;
    auto answer = [&](DWJsonData* value) { reply.replace(url, value); };

    if (!DWNetIsValidUrl(url)) {
        answer(new DWJsonString("Invalid URL."));
        DW_LOG_INFO(CH, "Invalid URL: " + DWMaskUrlForLog(url));
        return false;
    }
    const std::string key = FA::makeFileKey(m_cid, url);
    const std::string keyForLog = FA::makeFileKey(m_cid, DWMaskUrlForLog(url));
    FilePtr file = collection.getFile(key);

    const bool waitGiven = hasParameter(P::wait);
    bool reset = hasParameter(P::resetdownload);
    bool mustReset = false;
    const std::string originUrl = getFirstValue(P::originurl);
    const bool peerForSpeed =
        hasParameter(P::peerboost) || configuration.test(CLIConfig::PeerForSpeed);
    const bool originOnlyGiven = hasParameter(P::originonly);
    const bool edgeOnly = !originOnlyGiven && isEdgeOnly(std::to_string(m_cid));
    const bool originOnly = originOnlyGiven || edgeOnly;
    if (originOnly)
        DW_LOG_INFO(CH, "Downloading '" + keyForLog + "' from origin only for the " +
                            "following reasons:" + (edgeOnly ? " edgeOnly" : "") +
                            (originOnlyGiven ? " originOnly" : ""));
    const bool sequential = hasParameter(P::sequential);
    if (sequential) DW_LOG_INFO(CH, "Downloading '" + keyForLog + "' sequentially for streaming.");
    int32_t targetSpeed = S_NO_SPEED_LIMIT;
    if (hasParameter(P::targetspeed)) {
        targetSpeed = getFirstIntValue(P::targetspeed);
    } else if (hasParameter(P::maxspeed) && !configuration.test(CLIConfig::DisableMaxSpeed)) {
        const int32_t maxSpeed = getFirstIntValue(P::maxspeed);
        const int32_t overhead =
            static_cast<int32_t>(configuration.calc64(CLIConfig::MaxSpeedPercentOverhead));
        targetSpeed = targetSpeedFromMaxSpeed(maxSpeed, overhead);
        DW_LOG_INFO(CH, "Setting 'targetspeed' to '" +
                            DWFormatByteSize(static_cast<int64_t>(targetSpeed) * 1024) +
                            "ps' given 'maxspeed' of '" +
                            DWFormatByteSize(static_cast<int64_t>(maxSpeed) * 1024) +
                            "ps' with configured overhead of '" + std::to_string(overhead) +
                            "%' for '" + keyForLog + "'");
    } else if (file && file->getData()->contains(FA::S_TARGET_SPEED)) {
        targetSpeed = static_cast<int32_t>(file->calc64(FA::S_TARGET_SPEED));
    }
    const bool useCustomerOrigin = DWEqualsI(getFirstValue(P::useCustomerOrigin), "true");
    bool alreadyComplete = false;

    if (file) {
        if (file->test(FA::S_USE_CUSTOMER_ORIGIN) != useCustomerOrigin &&
            configuration.test(useCustomerOrigin
                                   ? CLIConfig::CustomerOriginResetFileFromZorvanOrigin
                                   : CLIConfig::CustomerOriginResetFileToZorvanOrigin)) {
            DW_LOG_WARN(CH, std::string("Request to use ") +
                                (useCustomerOrigin ? "customer" : "Zorvan") +
                                " origin does not match existing file setting, so treating as a "
                                "reset");
            reset = true;
            mustReset = configuration.test(
                useCustomerOrigin ? CLIConfig::CustomerOriginResetFileFailureFromZorvanOrigin
                                  : CLIConfig::CustomerOriginResetFileFailureToZorvanOrigin);
        }
        if (file->test(FA::S_DELETE)) {
            if (m_services.brain) m_services.brain->getDeleteFile().setDeleteFlag(file, false);
            DW_LOG_WARN(CH, "File '" + keyForLog +
                                "' was marked for deletion but a new download request came. "
                                "Resetting delete.");
        }
        if (resetIfFileMissing(file, m_cid, url, targetSpeed, originOnly, sequential, originUrl,
                               m_requestedCid) &&
            !file) {
            DW_LOG_WARN(CH, "Couldn't re-create previously deleted file!");
            answer(new DWJsonString("Couldn't re-create file."));
            return false;
        }
        if (serveMode && file->test(FA::S_NEW_DOWNLOAD_MECHANISM)) file->prepareForRestreaming();
        const DWFileState& state0 = file->getFileState();
        if (reset) {
            const std::string oldPath =
                &state0 == &DWFileState::S_COMPLETE ? std::string() : file->getString(FA::S_PATH);
            if (collection.removeFile(file, false)) {
                file = addFile(m_cid, url, originUrl, targetSpeed, originOnly, sequential,
                               m_requestedCid);
                if (!file) {
                    DW_LOG_WARN(CH, "Couldn't re-create previously deleted file!");
                    answer(new DWJsonString("Couldn't re-create file."));
                    return false;
                }
                if (!oldPath.empty()) file->setString(FA::S_OLD_PATH, oldPath);
            } else {
                DW_LOG_WARN(CH,
                            "File '" + keyForLog + "' requested for reset but usecount is not 0.");
                if (mustReset) {
                    DW_LOG_WARN(CH, "Could not reset file, but must reset to continue.");
                    answer(new DWJsonString("Couldn't re-create file due to reset failure."));
                    return false;
                }
            }
        } else if (&state0 == &DWFileState::S_COMPLETE) {
            alreadyComplete = true;
        }
    } else {
        file = addFile(m_cid, url, originUrl, targetSpeed, originOnly, sequential, m_requestedCid);
        if (!file) {
            DW_LOG_WARN(CH, "Couldn't add file!");
            answer(new DWJsonString("Couldn't create file."));
            return false;
        }
        file->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, noCustomerDownload);
    }

    // The request's options.
    if (useCustomerOrigin && !file->test(FA::S_GOT_SETTINGS))
        addCustomerOriginSettings(file, customerOriginSettings);
    if (hasSingleValue(P::urlSetId))
        file->getData()->insertBack(
            FA::S_URL_SET_IDS.getName(),
            new DWJsonNumber(static_cast<double>(DWStringToInt64(getSingleValue(P::urlSetId)))));
    const std::string uploadRatio = getSingleValue(P::uploadratio);
    if (!uploadRatio.empty())
        file->setInt64(FA::S_PEERRATIO, DWStringToInt64(uploadRatio));
    else
        file->remove(FA::S_PEERRATIO);
    const std::string uploadDisabled = getSingleValue(P::uploaddisabled);
    if (!uploadDisabled.empty())
        file->setBool(FA::S_DONTSHARE, DWStringToInt64(uploadDisabled) != 0);
    else
        file->remove(FA::S_DONTSHARE);
    if (hasParameter(P::maxuploadrate)) {
        const int32_t rate = getFirstIntValue(P::maxuploadrate);
        DW_LOG_INFO(
            CH, "Downloading '" + keyForLog + "' with max upload speed = " + std::to_string(rate));
        file->setInt64(FA::S_MAXUPLOADRATE, rate);
    }
    if (hasParameter(P::maxdownloadrate)) {
        const int32_t rate = getFirstIntValue(P::maxdownloadrate);
        DW_LOG_INFO(CH, "Downloading '" + keyForLog +
                            "' with max download speed = " + std::to_string(rate));
        file->setInt64(FA::S_MAXDOWNLOADRATE, rate);
    }

    if (alreadyComplete) {
        DW_LOG_INFO(CH, "File '" + keyForLog +
                            "' is already COMPLETE, ignoring downloadFile request for this file.");
        answer(new DWJsonNull());
        return true;
    }
    if (!path.empty()) file->setBool(FA::S_USE_DOT_PART, true);

    std::string challenge, error;
    if (validateUnsafeOperation(challenge, file, path, ApiFunction::downloadFile, multipleUrls,
                                error)) {
        answer(new DWJsonString(error));
        return false;
    }

    // The path decision. Only a proved path or the configured legacy exemption makes a
    // caller-named path valid; what the caller says about itself does not.
    if (path.empty() && !file->test(FA::S_VALID_PATH) && file->getString(FA::S_CHECK_PATH).empty())
        file->setBool(FA::S_VALID_PATH, true);
    else if (file->test(FA::S_DISABLE_CHALLENGE_RESPONSE))
        file->setBool(FA::S_VALID_PATH, true);
    const bool validPath = file->test(FA::S_VALID_PATH);
    bool startAllowed = serveMode || challenge.empty();

    const std::string appName = m_httpRequest.getHeader("User-Agent");
    if (!appName.empty()) file->setString(FA::S_APP_NAME, appName);
    int64_t delayHttp = 0;
    if (hasParameter(P::delayhttp))
        delayHttp = getFirstIntValue(P::delayhttp);
    else if (file->getData()->contains(FA::S_DELAY_HTTP))
        delayHttp = file->calc64(FA::S_DELAY_HTTP);
    if (originOnly) delayHttp = 0;
    file->setInt64(FA::S_DELAY_HTTP, delayHttp);
    file->setBool(FA::S_PEER_FOR_SPEED, peerForSpeed);

    if (hasParameter(P::resumeurl)) {
        collection.deleteResumeShortcut(file);
        const std::string resumeUrl = getFirstValue(P::resumeurl);
        DW_LOG_INFO(CH, "Setting resume URL to '" + DWMaskUrlForLog(resumeUrl) + "' for '" +
                            keyForLog + "'");
        file->setString(FA::S_RESUME_URL, resumeUrl);
        std::string resumeName;
        if (hasSingleValue(P::resumefilename)) {
            resumeName = sanitizeResumeFileName(getSingleValue(P::resumefilename), url);
            DW_LOG_INFO(CH,
                        "Setting resume filename to '" + resumeName + "' for '" + keyForLog + "'");
        } else {
            resumeName = DWFileNameFromUrl(url);
        }
        file->setString(FA::S_RESUME_FILENAME, resumeName);
    }
    const std::string oldPath = file->getString(FA::S_OLD_PATH);
    if (!oldPath.empty()) {
        DW_LOG_INFO(CH, "deleting file " + oldPath);
        DWFileDelete(oldPath);
        file->remove(FA::S_OLD_PATH);
    }
    if (!file->test(FA::S_NEW_DOWNLOAD_MECHANISM)) collection.setFilePath(file);
    if (!file->getString(FA::S_RESUME_URL).empty() && validPath) {
        DW_LOG_INFO(CH, "Creating an automatic resume link on desktop for '" + keyForLog + "'");
        collection.createResumeShortcut(file);
    }
    if (hasParameter(P::cookiestring) && m_services.cookieJar)
        CLICookieJar::setCookies(url, *m_services.cookieJar, getFirstValue(P::cookiestring), true);
    // Origin credentials: never logged; the state file keeps them protected.
    if (hasParameter(P::basicauth)) file->setString(FA::S_BASIC_AUTH, getFirstValue(P::basicauth));
    if (hasParameter(P::queryauth)) file->setString(FA::S_QUERY_AUTH, getFirstValue(P::queryauth));
    if (hasParameter(P::autopause))
        file->setInt64(FA::S_AUTO_PAUSE, getFirstIntValue(P::autopause));
    if (!m_referer.empty()) file->setString(FA::S_REFERER, m_referer);
    if (serveMode) file->setBool(FA::S_STREAMED, true);

    const DWFileState& state = file->getFileState();
    if (&state == &DWFileState::S_INSUFFICIENT_DISK_SPACE)
        file->getStateGuard().transition(DWFileState::S_PAUSED);

    bool hashSet = false;
    std::string hashTypeText;
    if (hasParameter(P::contenthashtype)) {
        hashTypeText = getFirstValue(P::contenthashtype);
        const std::string expected = getFirstValue(P::expectedcontenthash);
        const int64_t type =
            DWEqualsI(hashTypeText, "md5") ? 2 : (DWEqualsI(hashTypeText, "sha1") ? 3 : 0);
        if (type == 0) {
            DW_LOG_WARN(CH, "Download request for '" + keyForLog + "' contains invalid " +
                                "contenthashtype" + " value '" + hashTypeText + "'.");
        } else if (!expected.empty()) {
            DW_LOG_INFO(CH, "Downloading '" + keyForLog + "' and using provided " + hashTypeText +
                                " hash.");
            file->setInt64(FA::S_CHECK_CONTENT_HASH_TYPE, type);
            file->setString(FA::S_CONTENT_HASH, expected);
            hashSet = true;
        } else {
            DW_LOG_WARN(CH, "Download request for '" + keyForLog + "' contains " +
                                "contenthashtype" + "=" + hashTypeText + ", but has no value for " +
                                "expectedcontenthash" + ".");
        }
    }
    if (hasParameter(P::checkcontentmd5)) {
        if (hashSet) {
            DW_LOG_WARN(CH, "Download request for '" + keyForLog + "' includes both " +
                                "contenthashtype" + "=" + hashTypeText + " and " +
                                "checkcontentmd5" + " parameters, ignoring " + "checkcontentmd5");
        } else {
            DW_LOG_INFO(CH, "Downloading '" + keyForLog + "' and using " + "Content-MD5" +
                                " header if present.");
            file->setInt64(FA::S_CHECK_CONTENT_HASH_TYPE, 1);
        }
    }
    if (hasParameter(P::usecontentdisposition)) {
        const std::string value = getFirstValue(P::usecontentdisposition);
        if (value.empty() || DWEqualsI(value, "true")) {
            DW_LOG_INFO(CH, "Downloading '" + keyForLog + "' and using " + "Content-Disposition" +
                                " header if present.");
            file->setBool(FA::S_USE_CONTENT_DISPOSITION, true);
        } else {
            file->remove(FA::S_USE_CONTENT_DISPOSITION);
        }
    }
    if (hasParameter(P::noretry)) {
        const std::string value = getFirstValue(P::noretry);
        if (value.empty() || DWEqualsI(value, "true")) {
            DW_LOG_INFO(CH, "Downloading '" + keyForLog + "' with retries disabled");
            file->setBool(FA::S_NO_RETRY, true);
        } else {
            file->remove(FA::S_NO_RETRY);
        }
    }
    if (hasParameter(P::apiversion)) {
        const std::string version = getSingleValue(P::apiversion);
        DW_LOG_INFO(CH, "Downloading '" + keyForLog + "' triggered by API version " + version);
        file->setString(FA::S_API_VERSION, version);
    }

    // The start decision, on the state read before the options.
    if (&state == &DWFileState::S_DOWNLOADING) {
        DW_LOG_INFO(
            CH, "Already downloading '" + DWMaskUrlForLog(url) + "', ignoring DownloadFile call.");
    } else {
        const bool paused = &state == &DWFileState::S_PAUSED;
        if (!validPath && paused) startAllowed = false;
        if (paused || serveMode || validPath) {
            if (!startAllowed) {
                DW_LOG_INFO(CH, "Not starting download of '" + keyForLog +
                                    "' because it requires further action.");
            } else if (!waitGiven && !file->test(FA::S_RESETDOWNLOAD)) {
                CLIDownloadManager::downloadFile(&globalData, m_services.sharedData, &configuration,
                                                 file);
            } else if (&state == &DWFileState::S_WAITING) {
                DW_LOG_INFO(CH, "Setting status of '" + keyForLog +
                                    "' to PAUSED due to a \"wait\" parameter being set.");
                CLIDownloadManager::pauseFile(CLIDownloadManager::PauseReason::WAIT_IS_SET,
                                              m_services.sharedData, &globalData, &configuration,
                                              file);
            }
        }
    }
    if (startAllowed)
        answer(new DWJsonNull());
    else
        answer(new DWJsonString("Challenge:" + challenge));
    return true;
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
