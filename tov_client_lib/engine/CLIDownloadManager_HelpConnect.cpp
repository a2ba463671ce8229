// The control node's help-connect requests: connect out to a peer that wants a file we hold, over
// TCP (CN_CLI_HELPCONNECT, the peer's GUID and address) or as a Driftwing upload over Zuri
// (CN_CLI_MEGAHELPCONNECT, its address and token). A request names the file by customer id and
// content hash, or with "NoDwmdMode" by its version; it is served only while the file has
// something to share and the upload gate lets it through (ratio, "dontshare", the user's
// pause, the licence, a file that may be announced).
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIPeerText.h"
#include "DW.h"
#include "DWData.h"
#include "DWLog.h"
#include "DWMegaUtilsZuri.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER;
using FA = DWFileAttributes;
using Record = boost::shared_ptr<CLIFileAttributes>;
constexpr int64_t S_MAX_CID = 0x40000000;

}  // namespace

Record CLIDownloadManager::_lookupFileByHash(const std::string& hash, int64_t cid) {
    const Record found = _firstFileInKeyOrder(
        [&](const Record& file) { return DWEqualsI(file->getString(FA::S_HASH), hash); });
    if (!found)
        DW_LOG_INFO(S_CH, "File not found with hash: " + hash + " cid: " + std::to_string(cid));
    return found;
}

Record CLIDownloadManager::validateHelpConnect(const DWData& message, const std::string& method) {
    const std::string received = "Received " + method;
    // Built only for a line that is written.
    const auto request = [&] { return "', ignoring: " + message.serialize(); };
    std::string description;
    Record record;
    if (message.getBool("NoDwmdMode")) {
        std::string version = message.getHeader("FragmentId");
        if (version.empty()) version = message.getHeader("Hash");
        description = "version '" + version;
        record = _lookupFileByVersion(version);
    } else {
        const int64_t cid = message.getInt64("CustomerId");
        if (cid < 1 || cid > S_MAX_CID) {
            DW_LOG_LIMITED(_helpConnectLog, S_CH, DWLog::WARN,
                           received + " with invalid CID '" + std::to_string(cid) + request());
            return Record();
        }
        const std::string hash = message.getHeader("Hash");
        description = "hash '" + hash;
        if (!DWIsHex40(hash)) {
            DW_LOG_LIMITED(_helpConnectLog, S_CH, DWLog::WARN,
                           received + " with invalid " + description + request());
            return Record();
        }
        record = _lookupFileByHash(hash, cid);
    }
    if (!record) {
        DW_LOG_INFO(S_CH, received + " for " + description +
                              "', for which we have no CLIFileAttributes, ignoring.");
        return Record();
    }
    const std::string about = received + " for '" + record->getString(FA::S_URL) + "'";
    if (!isFilePartiallyDownloaded(record)) {
        DW_LOG_WARN(
            S_CH, about + " but we don't have anything to share, ignoring: " + message.serialize());
        return Record();
    }
    if (_checkPeerRatioExceeded(record)) {
        DW_LOG_INFO(S_CH, about + " but our peer UL/DL ratio is currently exceeded.");
        return Record();
    }
    if (record->test(FA::S_DONTSHARE)) {
        DW_LOG_INFO(S_CH, about + " but 'dontshare' is set.");
        return Record();
    }
    if (_globalData->checkIfUploadsPausedPerUserSetting() != 0) {
        DW_LOG_INFO(S_CH, about + " but uploads are paused per the user.");
        return Record();
    }
    // The rest of the upload gate: the licence, and what was never announced.
    const std::string refusal = _recordRefusal(record, description + "'");
    if (!refusal.empty()) {
        DW_LOG_INFO(S_CH, about + " but '" + refusal + "', ignoring.");
        return Record();
    }
    return record;
}

void CLIDownloadManager::_onHELPCONNECT(const DWData& message) {
    static const std::string S_METHOD = "CN_CLI_HELPCONNECT";
    const Record record = validateHelpConnect(message, S_METHOD);
    if (!record) return;
    const std::string request = "', ignoring: " + message.serialize();
    const std::string user = message.getHeader("User");
    if (!DWIsLowerHex32(user)) {
        DW_LOG_WARN(S_CH, "Received " + S_METHOD + " with invalid user '" + user + "', ignoring.");
        return;
    }
    // Only the first address inside the parentheses counts; without them it is empty.
    std::string outer, type, address, natType, natAddress;
    DWMegaUtilsParseAddress(message.getHeader("Address"), outer, type, address, natType,
                            natAddress);
    const int port = DWGetPort(address);
    if (port < 1 || port > 65535) {
        DW_LOG_WARN(
            S_CH, "Received " + S_METHOD + " with invalid port '" + std::to_string(port) + request);
        return;
    }
    const std::string ip = DWGetIP(address);
    if (DWNetIpToString(DWNetStringToIp(ip)) != ip) {
        DW_LOG_WARN(S_CH, "Received " + S_METHOD + " with invalid IP '" + ip + request);
        return;
    }
    const std::string refusal = CLIPeerTargetRefusal(address, CLIPeerTargetRules::of(*_globalData));
    if (!refusal.empty()) {
        DW_LOG_WARN(S_CH, "Received " + S_METHOD + " to refused address '" +
                              address.substr(0, 160) + "' (" + refusal + "), ignoring.");
        return;
    }
    const std::string url = record->getString(FA::S_URL);
    File* file = _openFile(record);
    if (!file) {
        DW_LOG_WARN(S_CH, "Received " + S_METHOD + " for '" + url +
                              "' can't open file, ignoring: " + message.serialize());
        return;
    }
    if (!file->takePeerDial()) {
        DW_LOG_WARN(S_CH, "Received " + S_METHOD + " for '" + url +
                              "' beyond its new peer connections in " +
                              std::to_string(File::S_PEER_DIAL_WINDOW_USEC / 1000000) +
                              " s, ignoring.");
        return;
    }
    const std::string peerText = user + "(TCP4:" + ip + ":" + std::to_string(port) + ")";
    DW_LOG_INFO(
        S_CH, "Successfully processed " + S_METHOD + " for '" + url + "' from '" + peerText + "'.");
    file->onHELPCONNECT(peerText, nullptr, false);
}

void CLIDownloadManager::_onMEGAHELPCONNECT(const DWData& message) {
    static const std::string S_METHOD = "CN_CLI_MEGAHELPCONNECT";
    const Record record = validateHelpConnect(message, S_METHOD);
    if (!record) return;
    const std::string request = "', ignoring: " + message.serialize();
    const std::string address = message.getHeader("Address");
    if (!DWMegaUtilsIsValidAddress(address)) {
        DW_LOG_WARN(S_CH, "Received " + S_METHOD + " with invalid address '" + address + request);
        return;
    }
    const int64_t token = message.getInt64("Token");
    if (token < 0 || token > 65535) {
        DW_LOG_WARN(S_CH, "Received " + S_METHOD + " with invalid token '" + std::to_string(token) +
                              request);
        return;
    }
    const int64_t current = _globalData->calc64(CLIGlobalData::currentDriftwingSources);
    const int64_t most = _config->calc64(CLIConfig::MaxDriftwingShares);
    if (current >= most) {
        DW_LOG_WARN(S_CH,
                    "Already have max number of Driftwing sources: " + std::to_string(current) +
                        " max: " + std::to_string(most) + ". Ignoring.");
        return;
    }
    const std::string url = record->getString(FA::S_URL);
    File* file = _openFile(record);
    if (!file) {
        DW_LOG_WARN(S_CH, "Received " + S_METHOD + " for '" + url +
                              "' can't open file, ignoring: " + message.serialize());
        return;
    }
    DW_LOG_INFO(S_CH, "Processed " + S_METHOD + " for '" + url + "' from '" + address +
                          "' with token#" + std::to_string(token) + " OK");
    file->onMEGAHELPCONNECT(address, static_cast<int>(token));
}
