// What one download does with the control node's search results and with peers that ask for it:
// the addresses of a result become DWP, Driftwing or Vevedu sources; an inbound CONNECT or
// HELPCONNECT hands over its socket; a MEGAHELPCONNECT names a Zuri peer.
//
// A peer address of a result (lower-cased by the parser):
//
//   outer "(" lan type ":" ip:port [";" nat type ":" ip:port] ")"
//
// "lan:dwp" is a TCP peer, whose source is named outer "(TCP4:" ip:port ")", dialled only at an
// address CLIPeerTargetRefusal allows; every other type is a UDP peer named by the whole address,
// used only when the result allows Zuri, the address is valid, the Zuri port is open, its token
// is 0-65535 and CLIZuriTargetRefusal allows both its hosts. A file starts at most "maxSources"
// peer connections a result and in any 10 s.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadErrors.h"
#include "CLIDownloadManager_ConnectionServices.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityStandIns.h"
#include "CLIMegaPort.h"
#include "CLIPeerText.h"
#include "CLIProtocol.h"
#include "CLIScheduler.h"
#include "DW.h"
#include "DWData.h"
#include "DWLog.h"
#include "DWMegaUtilsZuri.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;
using AuthValue = CLIProtocol::DwpSource::AuthStatus::StatusValue;

bool nameContains(const std::list<CLIDownloadManager::Source*>& sources, const std::string& text) {
    for (const CLIDownloadManager::Source* source : sources)
        if (DWContainsI(source->getName(), text)) return true;
    return false;
}

bool nameEquals(const std::list<CLIDownloadManager::Source*>& sources, const std::string& text) {
    for (const CLIDownloadManager::Source* source : sources)
        if (source->getName() == text) return true;
    return false;
}

// The global "maxSources", never below 1 (40 before it is known).
int64_t maxSourcesOf(CLIGlobalData* global) {
    const int64_t n = global ? global->calc64(CLIGlobalData::maxSources) : 0;
    return n > 0 ? n : CLIGlobalData::S_DEFAULT_MAX_SOURCES;
}

// An address of a result as logged: a head may carry one of kilobytes.
std::string shownAddress(const std::string& address) {
    constexpr size_t S_MOST = 160;
    return address.size() <= S_MOST ? address : address.substr(0, S_MOST) + "...";
}

// The old mechanism's copy of a result header into the record: an empty record value takes
// it, a different one is kept.
struct CopiedHeader {
    const char* header;
    const DWFileAttributes::StringKey& key;
};

}  // namespace

void CLIDownloadManager::File::processSearchResultV2(const DWData& message,
                                                     bool foundByMasterVersion) {
    test();
    if (!m_fileAttr->test(FA::S_NEW_DOWNLOAD_MECHANISM)) {
        DW_LOG_WARN(S_CH, "Got new-style search result for old download mechanism for URL '" +
                              _url + "', ignoring.");
    } else if (_simpleDownloadMode) {
        DW_LOG_INFO(S_CH, "File '" + _url +
                              "' is being downloaded in simple mode, dropping search result.");
    } else {
        ++_searchCount;
        if (message.getBool("IntegrityCheckFailed")) {
            DW_LOG_WARN(S_CH, "Signature integrity check failed for URL '" + _url +
                                  "', declaring empty search.");
            _emptySearchResult = true;
        } else {
            processSearchResultHelper(message, foundByMasterVersion);
        }
    }
    test();
}

void CLIDownloadManager::File::processSearchResultHelper(const DWData& message,
                                                         bool foundByMasterVersion) {
    const std::string addressList = message.getHeader("AddressList");
    if (addressList.empty()) {
        if (!m_fileAttr->test(FA::S_ORIGIN_ONLY))
            DW_LOG_INFO(S_CH, "Received search result with no peers for '" + _url + "'");
        _emptySearchResult = true;
        return;
    }
    const bool vevedu = _config && _config->test(CLIConfig::EnableVevedu);
    if (!vevedu && !_contigutronScheduler) {
        DW_LOG_WARN(S_CH,
                    "Received non-empty search result but have no scheduler, ignoring (got "
                    "peers but no size?)");
        return;
    }
    std::vector<std::string> addresses, tokens;
    DWParseEscapedList(addresses, addressList);
    DWParseEscapedList(tokens, message.getHeader("TokenList"));
    const bool mega = message.getBool("Zuri");
    if (addresses.size() != tokens.size()) {
        DW_LOG_WARN(S_CH, "Address list size '" + std::to_string(addresses.size()) +
                              "' != token list size '" + std::to_string(tokens.size()) + "'.");
        return;
    }
    // A result may name hundreds of addresses, most of them refused: each kind of refusal (the
    // text around the address) is logged once per result, with its first address and a count.
    std::map<std::pair<std::string, std::string>, std::pair<std::string, size_t>> refused;
    const auto refuse = [&](const std::string& before, const std::string& address,
                            const std::string& after) {
        auto& entry = refused[{before, after}];
        if (entry.second++ == 0) entry.first = address;
    };
    const CLIMegaPort* megaPort = getMegaPort();
    const CLIPeerTargetRules rules =
        _globalData
            ? CLIPeerTargetRules::of(*_globalData, megaPort ? megaPort->getLocalAddress() : "")
            : CLIPeerTargetRules();
    const int64_t most = maxSourcesOf(_globalData);
    int64_t started = 0;
    const auto mayStart = [&](const std::string& address) {
        if (started < most && takePeerDial()) return true;
        refuse("Not connecting to peer '", address,
               "' from search result for '" + _url + "': at most " + std::to_string(most) +
                   " new peer connections a result and in " +
                   std::to_string(S_PEER_DIAL_WINDOW_USEC / 1000000) + " s");
        return false;
    };
    bool added = false;
    for (size_t i = 0; i < addresses.size(); ++i) {
        const std::string& address = addresses[i];
        // Range-checked before it is narrowed, so no out-of-range number wraps into a token.
        const int64_t wide = DWStringToInt64(tokens[i]);
        const int token = (wide < INT32_MIN || wide > INT32_MAX) ? -1 : static_cast<int>(wide);
        DW_LOG_TRACE(S_CH, "Considering connecting to peer '" + address + "' (token #" +
                               std::to_string(wide) + ")");
        std::string outer, lanType, lanAddress, natType, natAddress;
        if (!DWMegaUtilsParseAddress(address, outer, lanType, lanAddress, natType, natAddress)) {
            refuse("Ignoring invalid mega address '", address, "'");
            continue;
        }
        if (lanType == "lan:dwp") {
            const std::string why = CLIPeerTargetRefusal(lanAddress, rules);
            if (!why.empty()) {
                refuse("Refusing peer '", address,
                       "' from search result for '" + _url + "': " + why);
                continue;
            }
            const std::string peerText = outer + "(TCP4:" + lanAddress + ")";
            if (nameEquals(_dwpSourceList, peerText)) {
                DW_LOG_INFO(S_CH, "Skipping DWP peer '" + peerText + "' from search result for '" +
                                      _url + "' because already connected.");
            } else if (mayStart(address) && _addDWPSource(nullptr, 0, peerText, false, false)) {
                ++started;
                added = true;
            }
            continue;
        }
        if (!DWEqualsI(lanType, "lan:udp"))
            DW_LOG_WARN(S_CH, "Expected condition false. (DWEqualsI( lanType, \"lan:udp\" ))");
        if (nameEquals(vevedu ? _veveduSourceList : _driftwingSourceList, address)) {
            DW_LOG_TRACE(S_CH, "Skipping peer '" + address + "' (token #" + std::to_string(wide) +
                                   ") from search result for '" + _url +
                                   "' because already connected.");
            continue;
        }
        if (mega && DWMegaUtilsIsValidAddress(address) && megaPort && wide >= 0 && wide <= 65535) {
            const std::string why = CLIZuriTargetRefusal(address, rules);
            if (!why.empty()) {
                refuse("Refusing peer '", address,
                       "' from search result for '" + _url + "': " + why);
                continue;
            }
            if (!mayStart(address)) continue;
            if (vevedu)
                _addVeveduSource(token, address, true, nullptr);
            else
                _addDriftwingSource(nullptr, address, token, foundByMasterVersion, 0);
            ++started;
            added = true;
        } else {
            refuse("Received Driftwing address '", address, "' but ignoring becuase not ready.");
        }
    }
    for (const auto& [text, first] : refused)
        DW_LOG_WARN(S_CH, text.first + shownAddress(first.first) + text.second +
                              (first.second > 1 ? " (and " + std::to_string(first.second - 1) +
                                                      " more in this result)"
                                                : std::string()));
    // A Vevedu download may take peers before it has a scheduler.
    if (added && _contigutronScheduler) _reschedule();
}

bool CLIDownloadManager::File::onSEARCHRESULT(const DWData& message) {
    test();
    CLIFileAttributes& r = *m_fileAttr;
    if (r.test(FA::S_NEW_DOWNLOAD_MECHANISM)) {
        DW_LOG_WARN(S_CH, "Got old-style search result for new download mechanism for URL '" +
                              _url + "', ignoring.");
        return false;
    }
    const DWFileState& state = r.getFileState();
    if (message.getBool("AuthFailure")) {
        if (_searchCount >= 20 && &state != &DWFileState::S_COMPLETE) {
            const bool haveToken = !r.getString(FA::S_AUTH_TOKEN).empty();
            if (haveToken) sendCheckModified(true);
            // The token is a credential: the line tells only whether there is one.
            DW_LOG_WARN(S_CH, "File '" + _url +
                                  "' going to FORBIDDEN state because we got AuthFailure "
                                  "reported from CN too many times. We " +
                                  (haveToken ? "have" : "have no") + " token.");
            CLIErrorForbidden::setAttributes(r,
                                             CLIErrorForbidden::SubError::S_AUTHENTICATION_FAILURE);
            _finishDownload(PauseReason::NONE, DWFileState::S_FORBIDDEN);
            return true;
        }
        if (!_openFile(true)) {
            DW_LOG_INFO(S_CH,
                        "Encountered error in _openFile() when receiving auth failure in "
                        "search result");
            _completePendingStateTransitions();
            return true;
        }
        _searchAgain(0, _searchCount <= 2);
    }
    if (m_integrityFileDownloader)
        m_integrityFileDownloader->setCreationInProgress(message.getBool("DWMDCreationInProgress"));
    const std::string invalid = r.getString(FA::S_INVALID_LAST_MODIFIED);
    const std::string lastModified = message.getHeader("LastModified");
    if (!invalid.empty() && invalid == lastModified) {
        DW_LOG_INFO(S_CH, "'" + lastModified + "' is the same as known bad modified time '" +
                              invalid + "', so discarding this search result");
        sendCheckModified(true);
        _searchAgain(0, false);
        return false;
    }
    int64_t size = r.calc64(FA::S_SIZE);
    const int64_t offered = message.getInt64("FileSize");
    if (offered != 0 && size == 0) {
        size = offered;
        r.setInt64(FA::S_SIZE, size);
        if (!_setUpHashblocks()) {
            _finishDownload(PauseReason::NONE, DWFileState::S_FORBIDDEN);
            return true;
        }
    }
    static const CopiedHeader S_COPIED[] = {
        {"Hash", FA::S_HASH},
        {"MetadataHash", FA::S_METADATA_HASH},
        {"ContentType", FA::S_CONTENTTYPE},
        {"ContentDisposition", FA::S_CONTENT_DISPOSITION},
        {"LastModified", FA::S_LAST_MODIFIED},
    };
    for (const CopiedHeader& copied : S_COPIED) {
        const std::string value = message.getHeader(copied.header);
        if (value.empty()) continue;
        const std::string held = r.getString(copied.key);
        if (held.empty())
            r.setString(copied.key, value);
        else if (held != value)
            DW_LOG_WARN(S_CH, std::string("Warning, ") + copied.header + " has changed from " +
                                  held + " to " + value + ". Not overwriting.");
    }
    ++_searchCount;
    DW_LOG_INFO(S_CH, "Received SEARCHRESULT for '" + _url + "' in state '" + state.getName() +
                          "', DOWNLOADING.");
    if (!setDownloading()) return true;
    if (m_integrityFileDownloader) {
        if (!r.getString(FA::S_METADATA_HASH).empty()) {
            if (!m_integrityChecker ||
                !m_integrityFileDownloader->processIntegrityFile(*m_integrityChecker))
                m_integrityFileDownloader->download();
        } else if (message.getBool("DWMDCreationInProgress")) {
            DW_LOG_WARN(S_CH, "Control Plane still creating metadata for '" + _url + "'");
        } else {
            DW_LOG_INFO(S_CH, "Received search result with no metadata for '" + _url + "'");
        }
    }
    if (size != 0) {
        if (!_openFile(false)) {
            DW_LOG_INFO(S_CH,
                        "Encountered error in _openFile() when determining size from "
                        "search result");
            _completePendingStateTransitions();
            return true;
        }
        if (r.test(FA::S_COMPLETE_WAITING_FOR_DWMD)) {
            _emptySearchResult = true;
            return false;
        }
        if (!_contigutronScheduler) createContigutron();
    }
    processSearchResultHelper(message, false);
    test();
    return false;
}

void CLIDownloadManager::File::_refuseInbound(DWNetTcpSocket* socket, const AuthValue& answer) {
    CLIConnectionServices* services = getConnectionServices();
    if (services)
        services->closeTcpSocket(socket,
                                 CLIProtocol::DwpSource::AuthStatus::createMessageForValue(answer));
    else if (_manager)
        _manager->closeTcpSocket("Refusing inbound peer", socket);
    else
        DWNetTcpSocketClose(socket);
}

void CLIDownloadManager::File::onShare(DWNetTcpSocket* socket, const std::string& guid) {
    test();
    DW_ASSERT(S_CH, socket);
    DW_ASSERT(S_CH, !guid.empty());
    if (_simpleDownloadMode) {
        DW_LOG_INFO(S_CH,
                    "Dropping CONNECT for '" + _url + "' because it is in simple download mode.");
        _refuseInbound(socket, AuthValue::SIMPLE_DOWNLOAD_MODE);
    } else if (isRefusedPeer(guid + "(TCP4:" + DWNetTcpSocketGetRemoteIpAddress(socket) + ":0)")) {
        DW_LOG_INFO(S_CH, "Refusing share request from '" + guid + "' for '" + _url +
                              "': its bytes failed a hash block of this download.");
        _refuseInbound(socket, AuthValue::DECLINED);
    } else if (nameContains(_dwpSourceList, guid)) {
        DW_LOG_INFO(S_CH,
                    "Received share request from '" + guid + "' but already connected, ignoring.");
        _refuseInbound(socket, AuthValue::ALREADY_CONNECTED);
    } else {
        const std::string port =
            _globalData ? std::to_string(_globalData->calc64(CLIGlobalData::dwpPort)) : "0";
        const std::string peerText =
            guid + "(TCP4:" + DWNetTcpSocketGetRemoteIpAddress(socket) + ":" + port + ")";
        DW_LOG_INFO(S_CH, "Adding new peer '" + peerText +
                              "' to handle incoming share request for url: " + _url);
        // A socket no source took is still ours to close.
        if (!_addDWPSource(socket, 0, peerText, true, false) && _manager)
            _manager->closeTcpSocket("No source for inbound peer '" + peerText + "'", socket);
    }
    test();
}

bool CLIDownloadManager::File::onHELPCONNECT(const std::string& address, DWNetTcpSocket* socket,
                                             bool foundByMasterVersion) {
    DW_ASSERT(S_CH, !address.empty());
    if (_simpleDownloadMode) {
        DW_LOG_INFO(
            S_CH, "Dropping HELPCONNECT for '" + _url + "' because it is in simple download mode.");
        return false;
    }
    std::string guid, peerAddress;
    CLIParsePeer(address, guid, peerAddress);
    if (!guid.empty() && nameContains(_dwpSourceList, guid)) {
        if (socket) {
            DW_LOG_WARN(S_CH, "Received HELPCONNECT from '" + guid +
                                  "' but already connected, closing socket.");
            // Deferred: later events of this pass may still name the socket.
            if (_manager) _manager->closeTcpSocket("Already connected to '" + guid + "'", socket);
            return true;
        }
        DW_LOG_INFO(
            S_CH, "Received CN_CLI_HELPCONNECT to '" + guid + "' but already connected, ignoring.");
        return false;
    }
    if (socket) {
        DW_LOG_INFO(S_CH, "Acceptng HELPCONNECT from '" + address + "' to download '" + _url + "'");
        if (!_contigutronScheduler) {
            DW_LOG_WARN(S_CH, "Received HELPCONNECT from '" + address +
                                  "', but we have no zipper so are refusing.");
            return false;
        }
    } else {
        DW_LOG_INFO(S_CH, "Opening HELPCONNECT to '" + address + "' to upload '" + _url + "'");
    }
    const bool made = _addDWPSource(socket, 0, address, !socket, foundByMasterVersion && socket);
    if (socket && !made && _manager) {
        _manager->closeTcpSocket("No source for inbound peer '" + address + "'", socket);
        return true;
    }
    return made;
}

bool CLIDownloadManager::File::takePeerDial() {
    const int64_t now = _now();
    while (!_peerDialTimes.empty() && _peerDialTimes.front() + S_PEER_DIAL_WINDOW_USEC <= now)
        _peerDialTimes.pop_front();
    if (static_cast<int64_t>(_peerDialTimes.size()) >= maxSourcesOf(_globalData)) return false;
    _peerDialTimes.push_back(now);
    return true;
}

void CLIDownloadManager::File::onMEGAHELPCONNECT(const std::string& address, int token) {
    DW_ASSERT(S_CH, !address.empty());
    if (_simpleDownloadMode) {
        DW_LOG_INFO(S_CH, "Dropping MEGAHELPCONNECT for '" + _url +
                              "' because it is in simple download mode.");
        return;
    }
    const bool vevedu = _config && _config->test(CLIConfig::EnableVevedu);
    const std::string number = std::to_string(token);
    if (nameContains(vevedu ? _veveduSourceList : _driftwingSourceList, address)) {
        DW_LOG_TRACE(S_CH, "Received MEGAHELPCONNECT from '" + address + "' (token #" + number +
                               ") but already connected, ignoring.");
        return;
    }
    DW_LOG_TRACE(S_CH, "Received MEGAHELPCONNECT for '" + address + " (#" + number + ")");
    if (!DWMegaUtilsIsValidAddress(address)) {
        DW_LOG_WARN(S_CH,
                    "Ignoring MEGAHELPCONNECT to '" + address + "' because address is invalid");
        return;
    }
    if (token < 0 || token > 65535) {
        DW_LOG_WARN(
            S_CH, "Ignoring MEGAHELPCONNECT to '" + address + "' because invalid token #" + number);
        return;
    }
    if (!vevedu) {
        _addDriftwingSource(nullptr, address, token, false, 0);
    } else if (&m_fileAttr->getFileState() != &DWFileState::S_COMPLETE) {
        DW_LOG_WARN(
            S_CH, "Not processing MEGAHELPCONNECTs for '" + _url + "' as status is not complete.");
    } else {
        _addVeveduSource(token, address, false, nullptr);
    }
}
