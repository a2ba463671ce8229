// Announcing files to the control node and withdrawing them. Fragments of one stream share a
// master version, which the node learns of with the first fragment announced and forgets with
// the last one withdrawn; `_addedMasterVersions` holds the announced fragments. Add and remove
// messages leave through the throttler, never straight to "CLIOnlineManager_commandQueue".
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER;
using FA = DWFileAttributes;
using Record = boost::shared_ptr<CLIFileAttributes>;

}  // namespace

// Returns true only when a message was queued. Checks that can refuse the file come before the
// added state is changed, so a refused file is not remembered as announced.
bool CLIDownloadManager::_addFile(const AddReason& reason, int32_t completed, int64_t region,
                                  const Record& file) {
    if (!file) return false;
    CLIFileAttributes& r = *file;
    // Masked for the log only; the message itself carries the full URL.
    const std::string url = DWMaskUrlForLog(r.getString(FA::S_URL));
    const bool dwpWithoutZuri =
        _config->test(CLIConfig::disabledwpport) && !_config->test(CLIConfig::enablemega);
    const bool veveduLeecher =
        _config->test(CLIConfig::EnableVevedu) && !_config->test(CLIConfig::VeveduSeeder);
    if (!canAddFiles(_globalData) || !isFileShareable(file, _globalData) || dwpWithoutZuri ||
        veveduLeecher) {
        DW_LOG_INFO(S_CH, "Not adding file for url '" + url + "'");
        return false;
    }
    const int64_t progress = r.calc64(FA::S_PROGRESS);
    DWData message;
    // The two mechanisms identify a file differently: the new one by integrity headers, the old
    // one by Cid and Url with an optional Auth header.
    if (r.test(FA::S_NEW_DOWNLOAD_MECHANISM)) {
        if (r.test(FA::S_SIMPLE_DOWNLOAD_MECHANISM)) {
            DW_LOG_INFO(S_CH,
                        "Not adding '" + url + "' with progress " + DWFormatByteSize(progress) +
                            ", because it was downloaded with the simple download mechanism.");
            return false;
        }
        message.setStartLine(
            DWControlPlaneProtocol::startLineOf(DWControlPlaneProtocol::CliCnAddV2::S_METHOD));
        if (!addCnCommandIntegrityHeaders(message, r)) return false;
    } else {
        const int64_t cid = r.calc64(FA::S_CID);
        // The older message needs a positive Cid, so zero and negative values end here.
        if (cid <= 0) {
            DW_LOG_WARN(S_CH, "Not Adding '" + url + "' with progress " + std::to_string(progress) +
                                  "B and wrong cid '" + std::to_string(cid) + "!");
            return false;
        }
        message.setStartLine(
            DWControlPlaneProtocol::startLineOf(DWControlPlaneProtocol::CliCnAddV2::S_METHOD_V1));
        message.setInt("Cid", static_cast<int32_t>(cid));
        message.setHeader("Url", r.getString(FA::S_URL));
        const std::string auth = r.getCredential(FA::S_AUTH_TOKEN);
        if (!auth.empty()) message.setHeader("Auth", auth);
    }
    // Compared by address, so callers must pass the AddReason::READD object itself; a copy would
    // count as an ordinary add.
    const bool readd = &reason == &AddReason::READD;
    const std::string masterVersion = r.getString(FA::S_INTEGRITY_MASTER_VERSION);
    // A file without a master version stands alone, and the flag on its own record tells whether
    // it was announced.
    if (masterVersion.empty()) {
        if (r.test(FA::S_ADDED) && !readd) {
            DW_LOG_INFO(S_CH, "Not adding '" + url + "' with progress " +
                                  DWFormatByteSize(progress) + " since it is added already");
            return false;
        }
        r.setBool(FA::S_ADDED, true);
    } else {
        // Must be read before the next line, whose operator[] creates the entry and would make
        // every master version look known.
        const bool known = _addedMasterVersions.count(masterVersion) != 0;
        // The fragment is recorded even if no message follows. With A announced and B added later,
        // B sends nothing, yet removing A must not withdraw the stream while B remains.
        _addedMasterVersions[masterVersion].insert(r.getString(FA::S_INTEGRITY_VERSION));
        if (known && !readd) {
            DW_LOG_INFO(S_CH, "Not adding '" + url + " since its master version was added already");
            return false;
        }
    }
    message.setInt("Completed", completed != 0 ? 1 : 0);
    message.setInt64("TransId", r.calc64(FA::S_TRANS_ID));
    message.setHeader("AddReason", reason.toString());
    // A negative region means none is given; region 0 is sent.
    if (region >= 0) message.setInt64("Region", region);
    logMessageToCn(message);
    DW_LOG_INFO(S_CH, "Adding '" + url + "' with progress " + std::to_string(progress) + "B");
    _messageThrottler.enqueue(message.serialize());
    return true;
}

// Undoes _addFile and picks the start line by the same mechanism flag. The file must have been
// recorded as added, otherwise nothing is sent.
void CLIDownloadManager::_removeFile(const Record& file) {
    if (!file) return;
    CLIFileAttributes& r = *file;
    DWData message(DWControlPlaneProtocol::startLineOf(
        r.test(FA::S_NEW_DOWNLOAD_MECHANISM) ? DWControlPlaneProtocol::CliCnRemoveV2::S_METHOD
                                             : DWControlPlaneProtocol::CliCnRemoveV2::S_METHOD_V1));
    // Leaves before the added state is touched, so a file whose headers cannot be built stays
    // recorded.
    if (!addRemoveFileCommandHeaders(message, r, _globalData)) return;
    const std::string masterVersion = r.getString(FA::S_INTEGRITY_MASTER_VERSION);
    if (!masterVersion.empty()) {
        if (!eraseMasterVersion(masterVersion, r.getString(FA::S_INTEGRITY_VERSION))) return;
    } else if (r.test(FA::S_ADDED)) {
        // Clearing the flag lets a later _addFile announce the file again.
        r.setBool(FA::S_ADDED, false);
    } else {
        DW_LOG_INFO(S_CH, "Not removing '" + DWMaskUrlForLog(r.getString(FA::S_URL)) +
                              " since it is not added.");
        return;
    }
    sendRemoveFileCommandToCn(message, r.getString(FA::S_URL));
}

// Turns a received remove into the node's form and sends it on, working from headers alone without
// a file record.
void CLIDownloadManager::_onREMOVEFILE(const DWData& received) {
    // Only the agent's own removes carry what names a file; anything else goes nowhere.
    if (!received.hasHeader("FileId") && received.getHeader("Url").empty()) {
        DW_LOG_WARN(S_CH,
                    "Received '" + received.getStartLine() + "' that names no file, ignoring.");
        return;
    }
    // FileSubId holds the master version and FileId the fragment's version. Without a FileSubId
    // the set of announced fragments is not consulted.
    const std::string masterVersion = received.getHeader("FileSubId");
    if (!masterVersion.empty() && !eraseMasterVersion(masterVersion, received.getHeader("FileId")))
        return;
    DWData message(received);
    // Read before the header is removed below, since the log line still needs it.
    const std::string url = message.getHeader("Url");
    // A FileId selects the newer message, which goes out without Cid and Url; otherwise the older
    // one keeps them.
    if (message.hasHeader("FileId")) {
        message.setStartLine(
            DWControlPlaneProtocol::startLineOf(DWControlPlaneProtocol::CliCnRemoveV2::S_METHOD));
        message.removeHeader("Cid");
        message.removeHeader("Url");
    } else {
        message.setStartLine(DWControlPlaneProtocol::startLineOf(
            DWControlPlaneProtocol::CliCnRemoveV2::S_METHOD_V1));
    }
    sendRemoveFileCommandToCn(message, url);
}

// Returns true only when the last fragment of the stream has gone, which is the caller's signal to
// send the remove. For a set {A, B}, erasing A returns false and leaves {B}; erasing B then
// returns true.
bool CLIDownloadManager::eraseMasterVersion(const std::string& masterVersion,
                                            const std::string& version) {
    const auto found = _addedMasterVersions.find(masterVersion);
    if (found == _addedMasterVersions.end()) {
        DW_LOG_INFO(S_CH,
                    "Not removing '" + masterVersion + ":" + version + "  since it is not added.");
        return false;
    }
    // Erasing a version that is not in the set changes nothing.
    found->second.erase(version);
    if (found->second.empty()) {
        // An empty set must not stay behind: _addFile takes the mere presence of the key as
        // already announced and would suppress the next add.
        _addedMasterVersions.erase(found);
        return true;
    }
    DW_LOG_INFO(S_CH, "Not REMOVE '" + masterVersion + ":" + version + "' since other " +
                          std::to_string(found->second.size()) +
                          " fragments in the same stream are shareable.");
    return false;
}

// The url serves only the log line; the message must already be complete.
void CLIDownloadManager::sendRemoveFileCommandToCn(const DWData& message, const std::string& url) {
    logMessageToCn(message);
    DW_LOG_INFO(S_CH, "Removing URL '" + DWMaskUrlForLog(url) + "'");
    _messageThrottler.enqueue(message.serialize());
}

void CLIDownloadManager::_updateMessageThrottler() {
    _messageThrottler.update();
}
