// The control node's help-connect requests: connect out to a peer that wants a file we hold, over
// TCP (CN_CLI_HELPCONNECT, the peer's GUID and address) or as a Driftwing upload over Zuri
// (CN_CLI_MEGAHELPCONNECT, its address and token). A request names the file by customer id and
// content hash, or with "NoDwmdMode" by its version; it is served only while the file has
// something to share and the upload gate lets it through (ratio, "dontshare", the user's
// pause, the licence, a file that may be announced), to a target CLIPeerTargetRefusal or
// CLIZuriTargetRefusal allows, and within the file's window of new peer connections.
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIMegaPort.h"
#include "CLIPeerText.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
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

// A target CLIPeerTargetRefusal or CLIZuriTargetRefusal refused (why not empty), logged.
bool refusedTarget(const std::string& method, const std::string& address, const std::string& why) {
    if (why.empty()) return false;
    DW_LOG_WARN(S_CH, "Received " + method + " to refused address '" + address.substr(0, 160) +
                          "' (" + why + "), ignoring.");
    return true;
}

// A request counts against its file's new peer connections, as its search results do.
bool takeDial(CLIDownloadManager::File& file, const std::string& method, const std::string& url) {
    if (file.takePeerDial()) return true;
    DW_LOG_WARN(S_CH,
                "Received " + method + " for '" + url + "' beyond its new peer connections in " +
                    std::to_string(CLIDownloadManager::File::S_PEER_DIAL_WINDOW_USEC / 1000000) +
                    " s, ignoring.");
    return false;
}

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
    static const std::string S_METHOD = DWControlPlaneProtocol::CnCliHelpConnect::S_METHOD;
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
    if (refusedTarget(S_METHOD, address,
                      CLIPeerTargetRefusal(address, CLIPeerTargetRules::of(*_globalData))))
        return;
    const std::string url = record->getString(FA::S_URL);
    File* file = _openFile(record);
    if (!file) {
        DW_LOG_WARN(S_CH, "Received " + S_METHOD + " for '" + url +
                              "' can't open file, ignoring: " + message.serialize());
        return;
    }
    if (!takeDial(*file, S_METHOD, url)) return;
    const std::string peerText = user + "(TCP4:" + ip + ":" + std::to_string(port) + ")";
    DW_LOG_INFO(
        S_CH, "Successfully processed " + S_METHOD + " for '" + url + "' from '" + peerText + "'.");
    file->onHELPCONNECT(peerText, nullptr, false);
}

void CLIDownloadManager::_onMEGAHELPCONNECT(const DWData& message) {
    static const std::string S_METHOD = DWControlPlaneProtocol::CnCliMegaHelpConnect::S_METHOD;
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
    const CLIPeerTargetRules rules =
        CLIPeerTargetRules::of(*_globalData, m_megaPort ? m_megaPort->getLocalAddress() : "");
    if (refusedTarget(S_METHOD, address, CLIZuriTargetRefusal(address, rules))) return;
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
    if (!takeDial(*file, S_METHOD, url)) return;
    DW_LOG_INFO(S_CH, "Processed " + S_METHOD + " for '" + url + "' from '" + address +
                          "' with token#" + std::to_string(token) + " OK");
    file->onMEGAHELPCONNECT(address, static_cast<int>(token));
}
