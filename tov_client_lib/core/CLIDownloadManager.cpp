// The download manager's entry points for any thread: they read and change records and post to
// the named queues, never touching the manager's members, so core code may call them while the
// thread itself (engine/) is absent.
#include "CLIDownloadManager.h"

#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWHttpRequest.h"
#include "DWJsonLocking.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER;
using FA = DWFileAttributes;
using Record = boost::shared_ptr<CLIFileAttributes>;

}  // namespace

// Checks run in a fixed order: null record, then connection, then queue. A null globalData counts
// as offline. An offline file without the offline exemption ends in the record change alone, so
// sharedData is required only on the path that posts a message.
void CLIDownloadManager::downloadFile(CLIGlobalData* globalData, CLISharedData* sharedData,
                                      CLIConfig* configuration,
                                      const boost::shared_ptr<CLIFileAttributes>& file) {
    if (!file) {
        DW_LOG_WARN(DWLogCh::CLI_DOWNLOAD_MANAGER,
                    "downloadFile passed null FileAttributes pointer! Doing nothing.");
        return;
    }
    const std::string url = file->getString(DWFileAttributes::S_URL);
    const bool connected = globalData != nullptr && globalData->test(CLIGlobalData::connectedToCn);
    // Being offline does not stop a file that canDownloadOffline lets through; such a file takes
    // the same queue path as when connected.
    if (!connected && !canDownloadOffline(configuration, file)) {
        DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, "Client is offline, setting '" +
                                                       DWHttpRequest::maskUrlForLog(url) +
                                                       "' to a disconnected state.");
        file->getStateGuard().transition(DWFileState::S_DISCONNECTED);
        return;
    }
    if (!DW_CHECK(DWLogCh::CLI_DOWNLOAD_MANAGER, sharedData != nullptr)) return;
    DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER, "Sending download message to DownloadManager.");
    // The command is text and carries no pointer to the record, so customer id and URL together
    // have to name the file for the reader of the queue. The URL goes in unmasked because a masked
    // one would no longer match the record; masking is for log lines.
    DWData message("DOWNLOAD");
    message.setInt64("CustomerID", file->calc64(DWFileAttributes::S_CID));
    message.setHeader("URL", url);
    message.setHeader("AppName", file->getString(DWFileAttributes::S_APP_NAME));
    sharedData->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, message.serialize());
}

// The steps go from checks that change nothing to the one that does: queue present, headers
// complete, then the "added" flag. If the agent is offline or the record cannot be named, the
// method returns with "added" still set, so a later call can still withdraw the file.
void CLIDownloadManager::sendRemoveFileMessage(CLIFileAttributes& file, CLIGlobalData* globalData,
                                               CLISharedData* sharedData) {
    if (!DW_CHECK(S_CH, sharedData != nullptr)) return;
    DWData message("REMOVEFILE");
    if (!addRemoveFileCommandHeaders(message, file, globalData)) return;
    // With a master version the manager's registry decides, on its own thread.
    if (file.getString(FA::S_INTEGRITY_MASTER_VERSION).empty()) {
        // Test and clear happen under one lock on the record. If two threads remove the same file
        // at once, the first finds the flag set and clears it, and the second finds it clear and
        // returns, so one REMOVEFILE is posted instead of two.
        DWAutoLock guard(file);
        if (!file.test(FA::S_ADDED)) {
            DW_LOG_INFO(S_CH, "Not removing '" + DWMaskUrlForLog(file.getString(FA::S_URL)) +
                                  " since it was not added.");
            return;
        }
        file.setBool(FA::S_ADDED, false);
    }
    logMessageToCn(message);
    sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE, message.serialize());
}

// Picks the naming form by download mechanism: integrity headers for the new one, customer id and
// URL for the other. "TransId" is written last, after either form has succeeded. On false the
// caller must drop the message, as sendRemoveFileMessage does.
bool CLIDownloadManager::addRemoveFileCommandHeaders(DWData& message, CLIFileAttributes& file,
                                                     CLIGlobalData* globalData) {
    const std::string url = file.getString(FA::S_URL);
    if (!globalData || !globalData->test(CLIGlobalData::connectedToCn)) {
        DW_LOG_INFO(S_CH, "Offline, so not removing file with URL '" + DWMaskUrlForLog(url) + "'");
        return false;
    }
    if (file.test(FA::S_NEW_DOWNLOAD_MECHANISM)) {
        if (!addCnCommandIntegrityHeaders(message, file)) return false;
    } else {
        const int64_t cid = file.calc64(FA::S_CID);
        // In this form the customer id is half of the file's name, so zero or a negative number
        // cannot name a file and the message is given up before a header is set.
        if (cid <= 0) {
            DW_LOG_WARN(S_CH, "Wrong cid '" + std::to_string(cid) + "' for file '" +
                                  DWMaskUrlForLog(url) + "'");
            return false;
        }
        message.setInt("Cid", static_cast<int32_t>(cid));
        message.setHeader("Url", url);
    }
    message.setInt64("TransId", file.calc64(FA::S_TRANS_ID));
    return true;
}

// Stops at the first refusal, so one call logs one reason: while offline, neither the licence
// state nor the pause setting is looked at. A null globalData counts as offline.
bool CLIDownloadManager::canAddFiles(CLIGlobalData* globalData) {
    if (!globalData || !globalData->test(CLIGlobalData::connectedToCn)) {
        DW_LOG_INFO(S_CH, "Offline, so not adding files");
        return false;
    }
    if (!globalData->test(CLIGlobalData::eulaAccepted)) {
        DW_LOG_INFO(S_CH, "Not adding files because EULA not accepted.");
        return false;
    }
    // A result other than zero means uploads are paused now.
    if (globalData->checkIfUploadsPausedPerUserSetting() != 0) {
        DW_LOG_INFO(S_CH, "Not adding files because uploading is paused.");
        return false;
    }
    return true;
}

// Refusals on the record come first, then the rule of its mechanism. A file with too little data
// is refused whatever its settings say, and so is one of the simple mechanism even when COMPLETE.
bool CLIDownloadManager::isFileShareable(const Record& file, CLIGlobalData* globalData) {
    if (!file || file->test(FA::S_DONTSHARE) || file->test(FA::S_PEER_RATIO_EXCEEDED)) return false;
    // COMPLETE counts as partially downloaded.
    if (!isFilePartiallyDownloaded(file) || file->test(FA::S_SIMPLE_DOWNLOAD_MECHANISM))
        return false;
    // New-mechanism files are judged by their own record: until their settings have arrived they
    // are not shareable, since the origin-only flag could not be relied on yet. The customer's
    // edge-only value below is not consulted for them.
    if (file->test(FA::S_NEW_DOWNLOAD_MECHANISM))
        return file->test(FA::S_GOT_SETTINGS) && !file->test(FA::S_ORIGIN_ONLY);
    // Without globalData the customer's edge-only value cannot be read, and the file then counts
    // as shareable.
    return !(globalData &&
             globalData->getCustomerBool(file->calc64(FA::S_CID), CLIConstants::S_EDGE_ONLY));
}

namespace {

// Walks the keys and stops at the first record that passes the test. A null collection gives
// false.
template <class Test>
bool anyFile(CLIFileCollection* collection, Test test) {
    if (!collection) return false;
    for (const std::string& key : collection->getItems().getKeys()) {
        // Each record is looked up by key at the moment it is tested; a key whose record is no
        // longer there gives null and is skipped, so the test functions get a real record.
        const Record file = collection->getFile(key);
        if (file && test(file)) return true;
    }
    return false;
}

}  // namespace

bool CLIDownloadManager::isAnyFileShareable(CLIFileCollection* collection,
                                            CLIGlobalData* globalData) {
    return anyFile(collection,
                   [globalData](const Record& file) { return isFileShareable(file, globalData); });
}

bool CLIDownloadManager::isAnyFileDownloading(CLIFileCollection* collection) {
    return anyFile(collection, [](const Record& file) { return isFileDownloading(file); });
}

void CLIDownloadManager::logMessageToCn(const DWData& message) {
    if (!DWLog::isEnabled(DWLogCh::CLI_CN_INVALID_MSG, DWLog::INFO)) return;
    // The edits below go to a copy. The caller still has to send the message with its real "Auth"
    // value and full URLs, so the original must stay as it is.
    DWData shown(message);
    // Headers are replaced only where they exist; setting them regardless would make the log show
    // headers that the message does not have.
    if (shown.hasHeader("Auth")) shown.setHeader("Auth", "");
    for (const char* name : {"Url", "AltOriginResourceId"})
        if (shown.hasHeader(name)) shown.setHeader(name, DWMaskUrlForLog(shown.getHeader(name)));
    DW_LOG_INFO(DWLogCh::CLI_CN_INVALID_MSG, std::string(DWControlPlaneProtocol::S_LOG_TAG) +
                                                 " to be sent:[" + shown.serialize() + "]");
}

// The integrity headers are read here, below the engine, because the any-thread remove names a
// new-mechanism file by them.
bool CLIDownloadManager::addCnCommandIntegrityHeaders(
    DWData& message, const boost::shared_ptr<CLIFileAttributes>& file) {
    DW_ASSERT(S_CH, file != NULL);
    return addCnCommandIntegrityHeaders(message, *file);
}

// All checks come before the first setHeader, so a refused message is left exactly as it was
// passed in. The URL is masked at once because here it is used for log lines only.
bool CLIDownloadManager::addCnCommandIntegrityHeaders(DWData& message, CLIFileAttributes& file) {
    const std::string url = DWHttpRequest::maskUrlForLog(file.getString(FA::S_URL));
    const std::string method = message.getStartLine();
    if (file.test(FA::S_USE_CUSTOMER_ORIGIN)) {
        DW_LOG_INFO(S_CH, "Can't add integrity headers in method '" + method + "' for URL '" + url +
                              " due to using customer origin");
        return false;
    }
    DWJsonLockingData& data = *file.getData();
    // The gaps are collected instead of returning at the first one, so a single line names them
    // all. A record with a version but neither signature nor size logs "missing signature, missing
    // file size".
    std::vector<std::string> missing;
    if (!data.contains(FA::S_INTEGRITY_SIGNATURE)) missing.push_back("missing signature");
    if (!data.contains(FA::S_INTEGRITY_VERSION)) missing.push_back("missing version");
    if (!data.contains(FA::S_SIZE)) missing.push_back("missing file size");
    if (!missing.empty()) {
        // Missing integrity data is not worth a warning for a simple-mechanism file, so that case
        // returns false silently.
        if (!file.test(FA::S_SIMPLE_DOWNLOAD_MECHANISM)) {
            std::string joined;
            for (const std::string& text : missing) joined += (joined.empty() ? "" : ", ") + text;
            DW_LOG_WARN(S_CH, "Can't add integrity headers in method '" + method + "' for URL '" +
                                  url + "' due to " + joined);
        }
        return false;
    }
    const std::string signature = file.getString(FA::S_INTEGRITY_SIGNATURE);
    const std::string version = file.getString(FA::S_INTEGRITY_VERSION);
    const int64_t size = file.calc64(FA::S_SIZE);
    message.setHeader("IntegritySig", signature);
    message.setHeader("FileId", version);
    message.setInt64("FileSize", size);
    DW_LOG_INFO(DWLogCh::CLI_CN_INVALID_MSG, "Adding integrity header for url '" + url + "'\n" +
                                                 "S_HDR_INTEGRITY_SIG=[" + signature + "]\n" +
                                                 "S_HDR_FILE_ID=[" + version + "]\n" +
                                                 "S_HDR_FILE_SIZE=[" + std::to_string(size) + "]");
    // The master version is optional: without it the headers above are enough and the result is
    // still true.
    if (data.contains(FA::S_INTEGRITY_MASTER_VERSION)) {
        const std::string master = file.getString(FA::S_INTEGRITY_MASTER_VERSION);
        message.setHeader("FileSubId", master);
        DW_LOG_INFO(DWLogCh::CLI_CN_INVALID_MSG, "S_HDR_FILE_SUB_ID=[" + master + "]");
    }
    return true;
}

// Follows the same order as downloadFile: offline without the exemption the record is changed here
// and nothing is posted; otherwise the record is left alone and the reason travels in the PAUSE
// message.
void CLIDownloadManager::pauseFile(const PauseReason& reason, CLISharedData* sharedData,
                                   CLIGlobalData* globalData, CLIConfig* configuration,
                                   const Record& file) {
    if (!file) {
        DW_LOG_WARN(S_CH, "pauseFile passed null FileAttributes pointer! Doing nothing.");
        return;
    }
    const std::string url = file->getString(FA::S_URL);
    const bool connected = globalData && globalData->test(CLIGlobalData::connectedToCn);
    if (!connected && !canDownloadOffline(configuration, file)) {
        DW_LOG_INFO(S_CH, "Client is offline, pausing '" + url + "'");
        // The reason is stored only if the state change was accepted. Otherwise a file that did
        // not become PAUSED would carry a pause reason that does not belong to its state.
        if (file->getStateGuard().transition(DWFileState::S_PAUSED))
            file->setString(FA::S_PAUSE_REASON, reason.toString());
        return;
    }
    if (!DW_CHECK(S_CH, sharedData != nullptr)) return;
    DW_LOG_INFO(S_CH, "Sending pause message to DownloadManager.");
    DWData message("PAUSE");
    message.setInt64("CustomerID", file->calc64(FA::S_CID));
    message.setHeader("URL", url);
    message.setHeader("Reason", reason.toString());
    sharedData->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, message.serialize());
}

bool CLIDownloadManager::isFileDownloading(const Record& file) {
    if (!file) {
        DW_LOG_WARN(S_CH, "FileAttributes pointer is NULL");
        return false;
    }
    const DWFileState& state = file->getFileState();
    // States are compared by address, since each is one shared object. DISCONNECTED counts too, so
    // a file that downloadFile has just parked while offline is still reported as downloading.
    return &state == &DWFileState::S_DOWNLOADING || &state == &DWFileState::S_DISCONNECTED ||
           &state == &DWFileState::S_MOVING;
}

bool CLIDownloadManager::isFilePartiallyDownloaded(const Record& file) {
    if (!file) return false;
    if (&file->getFileState() == &DWFileState::S_COMPLETE) return true;
    // The threshold is the file's own hash block size. With 1048576, a progress of 300000 is not
    // enough; with no size set (0), the default 262144 applies and the same progress is.
    int64_t hashBlockSize = file->calc64(FA::S_HASH_BLOCK_SIZE);
    // Zero must be replaced: otherwise a file with no progress would pass the final test, as 0 >=
    // 0. A negative size would let it through as well, so it gets the same default, but with a
    // warning.
    if (hashBlockSize == 0) hashBlockSize = 262144;
    if (hashBlockSize < 0) {
        DW_LOG_WARN(S_CH,
                    "Unexpected negative hash block size " + std::to_string(hashBlockSize) + ".");
        hashBlockSize = 262144;
    }
    return file->calc64(FA::S_PROGRESS) >= hashBlockSize;
}

// Needs both the configuration switch and a new-mechanism file. A null configuration or record
// gives false, which sends downloadFile and pauseFile down their offline branch when there is no
// connection.
bool CLIDownloadManager::canDownloadOffline(CLIConfig* configuration, const Record& file) {
    return configuration && file && configuration->test(CLIConfig::EnableOfflineDownloads) &&
           file->test(FA::S_NEW_DOWNLOAD_MECHANISM);
}
