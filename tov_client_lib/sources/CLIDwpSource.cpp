/*
 * Exchanges one file with one peer over a TCP connection, as downloader or uploader, and can swap
 * the roles midway. The constructor picks the starting state; update then runs passes that check
 * liveness and time-outs, act on a message, move file data and ask for more. _response holds the
 * message in progress, and the next one is read only after it is cleared. State changes go through
 * _changeState, which keeps peer counts, transfer records and the scheduler state in step. On
 * destruction an idle connection may pass to another file version or the pool; otherwise it is
 * shut down.
 */
#include "CLIDwpSource.h"

#include <algorithm>

#include "CLIConnectionServices.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIPeerText.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIProtocol.h"
#include "DW.h"
#include "DWHttpRequest.h"
#include "DWJsonLocking.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {
const auto& CH = DWLogCh::CLI_DOWNLOAD_MANAGER_DWP;
using FA = DWFileAttributes;
namespace P = CLIProtocol::DwpSource;
using SV = P::AuthStatus::StatusValue;

// Log text only. The second number is the length, not the end of the range.
std::string range(int64_t offset, int64_t length) {
    return "(" + std::to_string(offset) + ", " + std::to_string(length) + ")";
}

// A refusal received, as the transfer status it ends the source with.
CLIDwpTransferStatus statusOfRefusal(const std::string& status) {
    using S = CLIDwpSource::Status;
    // The texts are matched as parts of the peer's message, ignoring case, because a refusal may
    // carry offsets or other details around them. The first match wins, so an entry contained in
    // another one would have to come after it.
    const struct {
        const char* text;
        S code;
    } known[] = {{"have max number of active shares already", S::S_MAX_SHARES},
                 {"failed hash verify", S::S_HASH_FAILED},
                 {"DWMD file", S::S_NO_DWMD},
                 {"neck and neck", S::S_NECK_AND_NECK},
                 {"incomplete hash block", S::S_INCOMPLETE_HASH_BLOCK},
                 {"reverse declined", S::S_REVERSE_DECLINED}};
    for (const auto& k : known)
        if (DWContainsI(status, k.text)) return k.code;
    // A refusal with unknown wording still ends the source, under the general status.
    return S::S_REFUSED;
}
}  // namespace

const char* CLIDwpSource::getStateName(State state) {
    switch (state) {
        case CLINDLM_INVALID:
            return "INVALID";
        case CLINDLM_OPENINGCONNECT:
            return "OPENINGCONNECT";
        case CLINDLM_OPENINGHELPCONNECT:
            return "OPENINGHELPCONNECT";
        case CLINDLM_DOWNLOADING:
            return "DOWNLOADING";
        case CLINDLM_UPLOADING:
            return "UPLOADING";
        case CLINDLM_SWITCHING:
            return "SWITCHING";
    }
    // Reached by a value that none of the cases names, so a log line gets a text even then.
    return "?";
}

// Without a socket the source opens the connection itself, with CONNECT to download or HELPCONNECT
// to upload. With one it takes over an accepted or existing connection, and switching then tells a
// change of file from a fresh start. A failed opening is not reported to the caller: the source is
// reset, and a pass that finds no socket ends it.
CLIDwpSource::CLIDwpSource(CLIGlobalData* globalData, CLIDwpSourceFile* file,
                           const std::string& peer, DWNetTcpSocket* socket,
                           DWJsonLockingData* configuration, bool uploader, bool switching,
                           int32_t initialSpeed, const boost::shared_ptr<CLIFileAttributes>& record,
                           DWClock clock)
    : DWPSource(globalData, file, configuration, initialSpeed, record, std::move(clock)),
      _dwpFile(file),
      _peer(peer),
      _createTime(_now()) {
    DW_ASSERT(CH, !switching || socket);
    if (_globalData) _globalData->increment(CLIGlobalData::currentDwpSources, 1);
    _activityTimer.interval = S_TIMEOUT_USEC;
    std::string guid, address;
    CLIParsePeer(_peer, guid, address);
    _dwpFile->addPerformanceLogEntry(getName(), 0);

    const std::string url = _url();
    if (!socket && !uploader) {
        _changeState(CLINDLM_OPENINGCONNECT);
        if (!_openSocket(false, address)) {
            DW_LOG_WARN(CH, "Unable CONNECT to '" + _peer + "' to download '" + url +
                                "', aborting source.");
        } else {
            DW_LOG_INFO(CH, "Opening CONNECT to '" + _peer + "' to download '" + url + "'");
            // The flag and the value must agree: true goes with the integrity version, false with
            // the hash. Both are therefore chosen by the same test.
            const bool byFileId = m_fileAttr->test(FA::S_NEW_DOWNLOAD_MECHANISM);
            _sendBuffer += P::CliCliConnect::createMessage(
                _globalData ? _globalData->getString(CLIGlobalData::guid) : std::string(),
                _dwpFile->getCustomerId(), _file->getUrl(), byFileId,
                m_fileAttr->getString(byFileId ? FA::S_INTEGRITY_VERSION : FA::S_HASH),
                m_fileAttr->calc64(FA::S_SIZE));
        }
    } else if (!socket) {
        _changeState(CLINDLM_OPENINGHELPCONNECT);
        if (!_openSocket(false, address)) {
            DW_LOG_WARN(CH, "Unable HELPCONNECT to '" + _peer + "' to upload '" + url +
                                "', aborting source.");
        } else {
            DW_LOG_INFO(CH, "Opening HELPCONNECT to '" + _peer + "' to upload '" + url + "'");
            // The uploader speaks first on a HELPCONNECT. The side that accepts it starts in
            // DOWNLOADING and can send its GETDATA without a CONNECT of its own.
            _sendAuthorization(false);
        }
    } else {
        // From here on the source owns the socket; _handOver is the place that can give it away
        // again.
        _s.reset(socket);
        if (!uploader && !switching) {
            DW_LOG_INFO(CH, "Accepted HELPCONNECT from '" + _peer + "' to download '" + url + "'");
            _changeState(CLINDLM_DOWNLOADING);
        } else if (!uploader) {
            _changeState(CLINDLM_SWITCHING);
        } else {
            DW_LOG_INFO(CH, std::string("Accepted ") + (switching ? "SWITCH" : "CONNECT") +
                                " from '" + _peer + "' to upload '" + url + "'");
            _changeState(CLINDLM_UPLOADING);
        }
        // A peer text without an address cannot name the connection: it is closed.
        if (_openSocket(false, address)) {
            // A downloader that accepted a HELPCONNECT queues nothing here, since its first
            // GETDATA comes from a pass. An uploader sends its authorization for an accepted
            // SWITCH as well as for a CONNECT; that message moves the other side from SWITCHING to
            // DOWNLOADING.
            if (_state == CLINDLM_SWITCHING) {
                DW_LOG_INFO(
                    CH, "Sending DWP SWITCH request to '" + _peer + "' to download '" + url + "'");
                _sendBuffer +=
                    P::CliCliSwitch::createMessage(m_fileAttr->getString(FA::S_INTEGRITY_VERSION));
            } else if (_state == CLINDLM_UPLOADING) {
                _sendAuthorization(false);
            }
        }
    }
    // Whatever was queued above goes out at once instead of waiting for the first pass.
    if (!_s || !m_connector)
        _reset();
    else
        _send();
}

CLIDwpSource::~CLIDwpSource() {
    if (_globalData) _globalData->increment(CLIGlobalData::currentDwpSources, -1);
    _dwpFile->addPerformanceLogEntry(getName(), 0);
    // The status has to be set before the calls below. _handOver may give the socket away, and
    // _changeState, reached through _reset, would then record S_NO_SOCKET for a download that
    // merely ended.
    if (_s && _transferStatus == TransferStatus::S_NONE) {
        if (_state == CLINDLM_OPENINGCONNECT) _transferStatus = Status::S_CONNECT_TIMEOUT;
        if (_state == CLINDLM_DOWNLOADING) _transferStatus = Status::S_DISCONNECTED;
    }
    // Must come before _reset, which shuts down a socket still held here. After a successful
    // handover _s is null and _reset leaves the connection alone.
    _handOver();
    _reset();
}

// Gives the socket to a source of the requested version or to the pool, if the connection is idle
// and the master version known. Otherwise _s stays set, and the caller's _reset disposes of it.
void CLIDwpSource::_handOver() {
    const std::string master = m_fileAttr->getString(FA::S_INTEGRITY_MASTER_VERSION);
    const bool idleState = _state == CLINDLM_OPENINGHELPCONNECT || _state == CLINDLM_DOWNLOADING ||
                           _state == CLINDLM_UPLOADING;
    // Both buffers and _response must be empty. Leftover bytes belong to this file's exchange and
    // would otherwise be lost or taken for part of the next one.
    if (_s && (!_switchVersion.empty() || _reuse) && !master.empty() && _recvBuffer.empty() &&
        _response.isEmpty() && _sendBuffer.empty() && idleState) {
        // The socket is detached from this source's event entry and user data before it is
        // offered, so that the next holder does not inherit ties to an object being destroyed.
        if (_eventSetEntry) m_manager->removeTCPSocketEntry(_eventSetEntry);
        _eventSetEntry = nullptr;
        DWNetTcpSocketSetData(_s.get(), nullptr);
        if (_sourceState) _sourceState->updateSpeed();
        // A requested switch rules out the pool: if the manager does not take the socket, it is
        // not offered for reuse afterwards but closed.
        if (!_switchVersion.empty()) {
            if (m_manager->switchDwpSource(_switchVersion, _peer, master, _s.get())) {
                DW_LOG_INFO(CH, "Switched DWP connection to a file version '" + _switchVersion +
                                    "' and master version '" + master + "' with peer '" + _peer +
                                    "'");
                // The taker was given the bare pointer, and ownership is dropped only once it has
                // accepted. Releasing earlier would leak the socket on a refusal; not releasing
                // would close it under its new owner.
                _s.release();
            }
        } else if (CLIPersistentConnectionPool* pool = _dwpFile->getConnectionPool()) {
            const int32_t speed = getRecvSpeed();
            if (pool->saveDwp(_peer, master, _s.get(), speed)) {
                DW_LOG_INFO(CH, "Saved DWP connection into a pool for master version '" + master +
                                    "' and peer '" + _peer + "' with speed '" +
                                    DWFormatByteSize(speed) + "ps'");
                _s.release();
            }
        }
    }
    // A socket still held at this point found no taker. Only the outcome is logged here; the
    // closing is left to _reset.
    if (!_s) return;
    const auto& pool = DWLogCh::DW_CONNECTION_POOL;
    DW_LOG_INFO(pool, "DWP connection for master version '" + master + "' and peer '" + _peer +
                          "' destroyed.");
    if (!_switchVersion.empty())
        DW_LOG_INFO(pool, "Did not switch DWP connection for master version '" + master +
                              "' and peer '" + _peer + "'.");
    else if (_reuse)
        DW_LOG_INFO(pool, "Did not reuse DWP connection for master version '" + master +
                              "' and peer '" + _peer + "'.");
}

void CLIDwpSource::test() {
    TCPSource::test();
    // The check relies on the order of the enumerators, with CLINDLM_INVALID lowest and
    // CLINDLM_SWITCHING highest.
    DW_ASSERT(CH, _state >= CLINDLM_INVALID && _state <= CLINDLM_SWITCHING);
}

// For log lines only. Messages to the peer carry the unmasked URL from _file.
std::string CLIDwpSource::_url() const {
    return DWHttpRequest::maskUrlForLog(_file->getUrl());
}

std::unique_ptr<DWProxyConnector> CLIDwpSource::createConnector(bool) {
    // Peer connections never go through a proxy.
    return std::make_unique<DWProxyConnector>("", _host, nullptr, nullptr, false, _s != nullptr);
}

// Sets a wish, not a fact: _handOver still checks on destruction that the connection is idle and
// that the pool takes it.
void CLIDwpSource::setForReuse() {
    DW_LOG_INFO(CH, "DWPSource " + getName() + " set for reuse.");
    _reuse = true;
}

void CLIDwpSource::setForSwitch(const std::string& version) {
    DW_ASSERT(CH, !version.empty());
    _switchVersion = version;
}

// An empty string means the upload may go on; anything else is the reason to give to the peer or
// the log. With joining set, the manager is asked with the DWP share kind, otherwise with none.
std::string CLIDwpSource::_uploadRefusal(bool joining) const {
    using Shares = CLIConnectionServices::Shares;
    // Without the manager nothing may be sent.
    if (!m_manager) return SV::UPLOADS_PAUSED.toString();
    return m_manager->uploadRefusal(m_fileAttr, joining ? Shares::DWP : Shares::NONE);
}

// Only appends to _sendBuffer; the caller has to send. The declined form names no file, while the
// authorized one identifies it the same way as CONNECT does.
void CLIDwpSource::_sendAuthorization(bool declined) {
    if (declined) {
        _sendBuffer += P::AuthStatus::createDeclinedMessage();
        return;
    }
    const bool byFileId = m_fileAttr->test(FA::S_NEW_DOWNLOAD_MECHANISM);
    _sendBuffer += P::AuthStatus::createAuthorizedMessage(
        _globalData ? _globalData->getString(CLIGlobalData::guid) : std::string(),
        _dwpFile->getCustomerId(), _file->getUrl(), byFileId,
        m_fileAttr->getString(byFileId ? FA::S_INTEGRITY_VERSION : FA::S_HASH));
}

// Moves the source between states and does the bookkeeping for what is left and what is entered.
// Counts change only when old and new differ, so setting the current state again alters none of
// them.
void CLIDwpSource::_changeState(State newState) {
    const State old = _state;
    DW_LOG_TRACE(CH, std::string("Changing state from '") + getStateName(old) + "' to '" +
                         getStateName(newState) + "'");
    // Connecting and downloading count as one transfer. Going from OPENINGCONNECT to DOWNLOADING
    // therefore records nothing; leaving the pair records it once.
    const auto requesting = [](State s) {
        return s == CLINDLM_OPENINGCONNECT || s == CLINDLM_DOWNLOADING;
    };
    if (requesting(old) && !requesting(newState)) {
        // A general reason, used only if the caller has not set a more exact one, such as
        // S_REVERSED.
        if (_transferStatus == TransferStatus::S_NONE)
            _transferStatus = _s ? Status::S_DISCONNECTED : Status::S_NO_SOCKET;
        uint64_t sent = 0, received = 0;
        if (_s) DWNetTcpSocketGetStats(_s.get(), sent, received);
        std::string guid, address;
        CLIParsePeer(_peer, guid, address);
        recordTransfer(guid, static_cast<int64_t>(sent), static_cast<int64_t>(received), false,
                       false);
        // Requests are cancelled while the scheduler state is still open, since it is closed
        // further down. The status is cleared only after the transfer is recorded, so a later
        // download on this source starts without the old reason.
        _cancelRequests();
        _transferStatus = TransferStatus::S_NONE;
        if (_sourceState && _s)
            _sourceState->logPerformance(static_cast<int64_t>(sent),
                                         static_cast<int64_t>(received));
    }
    // Entering adds one and leaving takes one away, for downloads and uploads alike. The change to
    // CLINDLM_INVALID in _reset takes back the last count.
    if (newState == CLINDLM_DOWNLOADING && old != CLINDLM_DOWNLOADING)
        _dwpFile->incrementDLPeerCount();
    if (old == CLINDLM_DOWNLOADING && newState != CLINDLM_DOWNLOADING)
        _dwpFile->decrementDLPeerCount();
    if (newState == CLINDLM_UPLOADING && old != CLINDLM_UPLOADING) _dwpFile->incrementULPeerCount();
    if (old == CLINDLM_UPLOADING && newState != CLINDLM_UPLOADING) _dwpFile->decrementULPeerCount();
    // A scheduler state is held only while DOWNLOADING: one already open is kept, and any other
    // state closes it.
    if (newState == CLINDLM_DOWNLOADING) {
        if (!_sourceState) _sourceState = _dwpFile->openSchedulerSourceState(this);
        // Without one the pass ends the source (a file without its scheduler cannot download).
        DW_CHECK(CH, _sourceState != NULL);
    } else if (_sourceState) {
        _file->closeSchedulerSourceState(_sourceState);
        _sourceState = nullptr;
    }
    // Set last, so that the calls above still see the state being left.
    _state = newState;
}

void CLIDwpSource::_reset() {
    // Kept because _changeState overwrites it, while the disconnect message below names the state
    // the source was in.
    const State old = _state;
    DW_LOG_INFO(CH, "Resetting DWP source '" + getName() + "' in " + getStateName(old) +
                        " state (downloading from " + std::to_string(_file->getNumDLPeers()) +
                        " DWP sources)");
    // Done while the socket still exists, because the transfer record reads its byte counts from
    // it.
    _changeState(CLINDLM_INVALID);
    if (_s && DWNetTcpSocketIsAlive(_s.get())) {
        // A GETDATA being answered has its body cut short: no message may follow it.
        const bool answering = P::isMethod(_response.getStartLine(), P::S_GETDATA);
        _shutdownSocket(answering ? std::string()
                                  : P::CliCliDisconnect::createMessage(std::string("reset in '") +
                                                                       getStateName(old) + "'"));
    }
    TCPSource::_reset(ResetType::FULL);
}

// ---- the update pass ----------------------------------------------------------------------

bool CLIDwpSource::update(bool, bool) {
    test();
    bool end = _pass();
    // A peer's GETDATAs may come in one read: the ones behind the answered one wait in the
    // receive buffer, where no wait reports them, until the once-a-second pass. Once an answer
    // is done, the next buffered request is taken at once.
    for (int more = 0;
         !end && _answerDone && !getRecvBuffer().empty() && more < S_MAX_BUFFERED_PASSES; ++more) {
        // Cleared before the pass, so that only an answer finished in that pass earns another one.
        // S_MAX_BUFFERED_PASSES bounds the work done in a single update.
        _answerDone = false;
        end = _pass();
    }
    _answerDone = false;
    test();
    return end;
}

// Returns true when the source has to end. For a connect or a download it first sets the status
// that the transfer record will carry.
bool CLIDwpSource::_checkTimeouts(int64_t now) {
    const int64_t sinceUpdate = now - _lastUpdateTime;
    // The check is only put off: _pass then sets _lastUpdateTime, so the next pass tests the timer
    // as usual.
    if (sinceUpdate > _activityTimer.interval) {
        // The agent itself did not run: that does not count against the peer.
        DW_LOG_WARN(CH, "DWP source '" + getName() + "' not updated in " +
                            std::to_string(sinceUpdate / 1000000) + "s, ignoring timeout timer.");
        return false;
    }
    // The time-out strikes as soon as the full interval has passed: with a start of 100 and an
    // interval of 50, 149 is still in time and 150 is not.
    if (_activityTimer.start + _activityTimer.interval > now) return false;
    // Idle for want of ranges to ask for is no time-out.
    if (_state == CLINDLM_DOWNLOADING && _requestList.empty()) return false;
    const std::string url = _url();
    if (_state == CLINDLM_OPENINGCONNECT) {
        DW_LOG_WARN(CH, "DWP source timed out during CLINDLM_OPENINGCONNECT for file " + url);
        _transferStatus = Status::S_CONNECT_TIMEOUT;
    } else if (_state == CLINDLM_DOWNLOADING) {
        DW_LOG_WARN(CH, "DWP source timed out CLINDLMSTAT_DATATIMEOUT for file " + url);
        _transferStatus = Status::S_DATA_TIMEOUT;
    } else {
        // No download is under way in these states, so there is no status to set for a transfer
        // record.
        DW_LOG_WARN(CH, std::string("DWP source timed out in ") + getStateName(_state) +
                            " state for file " + url);
    }
    return true;
}

// One round of work; true ends the source. Checks that can end it come first, then one message is
// read and acted on, file data moves, new ranges are requested, and last the buffer is sent and
// the event interest set to match what is left.
bool CLIDwpSource::_pass() {
    if (!_s) {
        DW_LOG_WARN(CH, "No socket, closing DWP Source.");
        return true;
    }
    if (_dwpFile->refusesPeer(getName())) {
        DW_LOG_INFO(CH, "DWP source '" + getName() + "' is refused for '" + _url() + "', closing.");
        return true;
    }
    if (!DWNetTcpSocketIsAlive(_s.get())) {
        DW_LOG_INFO(CH, "Connection to '" + getName() + "' for '" + _url() +
                            "' died while processing '" + _response.getStartLine() +
                            "', aborting source.");
        // The status tells how far things had got: no authorization yet, authorized but with
        // nothing asked for, or lost with requests still open.
        if (_state == CLINDLM_OPENINGCONNECT || _state == CLINDLM_SWITCHING)
            _transferStatus = Status::S_DIED_UNAUTHORIZED;
        else if (_state == CLINDLM_DOWNLOADING)
            _transferStatus =
                _requestList.empty() ? Status::S_DIED_IDLE : Status::S_DIED_REQUESTING;
        return true;
    }
    const int64_t now = _now();
    // Switching has a limit of its own, counted from the creation of the source and not from the
    // last activity, so other traffic from the peer cannot prolong it.
    if (_state == CLINDLM_SWITCHING &&
        _createTime + _configInt("DwpSwitchTimeoutMS", S_DEFAULT_SWITCH_TIMEOUT_MS) * 1000 <= now) {
        DW_LOG_INFO(CH,
                    "DWP source switch for peer '" + _peer + "' and file " + _url() + " timed out");
        return true;
    }
    if (_checkTimeouts(now)) return true;
    DW_LOG_TRACE(CH, "Updating '" + getName() + "' after " +
                         std::to_string((now - _lastUpdateTime) / 1000) + "ms");
    // Must follow _checkTimeouts, which measures the gap since the previous pass with the old
    // value.
    _lastUpdateTime = now;

    std::string refusal;
    // A new message is read only when none is in progress. _act can end the source outright, or
    // return false with a refusal filled in, which is then sent to the peer before the end.
    if (_response.isEmpty() && _gotResponse() && _act(refusal)) return true;
    if (!refusal.empty()) {
        DW_LOG_WARN(CH,
                    "Refusing '" + _url() + "' for peer '" + _peer + "' because '" + refusal + "'");
        if (_s) _shutdownSocket(P::AuthStatus::createMessage(refusal));
        // Keeps a more exact status already set while acting on the message, such as
        // S_NECK_AND_NECK.
        if (_transferStatus == TransferStatus::S_NONE) _transferStatus = Status::S_REFUSED;
        return true;
    }
    // Tested again because reading and acting since the first check may have cost the source its
    // socket.
    if (!_s || !m_connector) {
        DW_LOG_WARN(CH, "No socket after looking for a response, closing DWP source.");
        return true;
    }
    if (!_response.isEmpty()) {
        if (P::isMethod(_response.getStartLine(), P::S_DATA)) {
            // Body bytes belong to the request at the front of the list; without an open request
            // there is nowhere to write them.
            if (DW_CHECK(CH, !_requestList.empty())) _writeFileData(true);
        } else if (P::isMethod(_response.getStartLine(), P::S_GETDATA)) {
            // This and the gate below are asked on each pass with a body under way, not just when
            // the request arrives, so a limit reached in the middle of an upload stops it.
            if (m_fileAttr->test(FA::S_PEER_RATIO_EXCEEDED)) {
                DW_LOG_INFO(CH,
                            "DWP peer requesting blocks but we've exceeded our UL/DL ratio, "
                            "closing source '" +
                                getName() + "'");
                return true;
            }
            // A body cut short is the only answer possible now: no message may follow it.
            const std::string refusal = _uploadRefusal(false);
            if (!refusal.empty()) {
                DW_LOG_INFO(CH, "Stopping upload of '" + _url() + "' to '" + getName() +
                                    "' because '" + refusal + "', closing source.");
                return true;
            }
            _sendBody();
        }
    }
    if (_state == CLINDLM_DOWNLOADING) {
        // Entering DOWNLOADING may have yielded no scheduler state, and _requestRanges uses it
        // without a check.
        if (!_sourceState) {
            DW_LOG_WARN(CH, "No scheduler for DWP source '" + getName() + "' of '" + _url() +
                                "', closing.");
            return true;
        }
        _requestRanges(now);
    }
    _send();
    // While a body is going out, nothing more is read, so further requests wait their turn.
    // Writability is wanted even with an empty _sendBuffer, because the body comes from the file.
    // A budget of 0 turns off its direction.
    const bool answering =
        !_response.isEmpty() && P::isMethod(_response.getStartLine(), P::S_GETDATA);
    _updateEventSet(_recvBudget != 0 && !answering,
                    _sendBudget != 0 && (!_sendBuffer.empty() || answering));
    return false;
}

// Hands the message to its handler. True ends the source; false with a refusal set makes _pass
// send the reason and end it. GETDATA and DATA stay in _response when accepted, because their
// bodies take further passes.
bool CLIDwpSource::_act(std::string& refusal) {
    const std::string start = _response.getStartLine();
    const bool authStatus = P::isMethod(start, P::S_AUTH_STATUS);
    const bool disconnect = P::isMethod(start, P::S_DISCONNECT);
    // During a switch only the peer's verdict or a disconnect counts. Anything else is dropped
    // without ending the source.
    if (_state == CLINDLM_SWITCHING && !authStatus && !disconnect) {
        DW_LOG_INFO(CH,
                    "Clearing unexpected '" + start + "' message because switching in progress.");
        _response.clear();
        return false;
    }
    if (authStatus) return _onAuthStatus();
    if (P::isMethod(start, P::S_GETDATA)) return _onGetData(refusal);
    if (P::isMethod(start, P::S_DATA)) {
        _onData(refusal);
        return false;
    }
    if (disconnect) {
        DW_LOG_INFO(CH, "DWP source '" + getName() + "' has DISCONNECTED from '" + _url() + "'.");
        _transferStatus = Status::S_DISCONNECTED;
        return true;
    }
    if (P::isMethod(start, P::S_SWITCH)) return _onSwitch();
    DW_LOG_WARN(CH, "Received unexpected response '" + start + "' from '" + getName() +
                        "' while downloading '" + _url() + "', ignoring.");
    _response.clear();
    return false;
}

bool CLIDwpSource::_onAuthStatus() {
    // Copied because _response is cleared before the status is used for the last time, and because
    // it may be replaced below.
    std::string status = _response.getHeader("Status");
    const std::string& authorized = SV::AUTHORIZED.toString();
    if (_state == CLINDLM_SWITCHING) {
        _response.clear();
        if (status == authorized) {
            _changeState(CLINDLM_DOWNLOADING);
            _dwpFile->rescheduleSoon();
            return false;
        }
        if (status == SV::DECLINED.toString()) {
            setForReuse();
            return true;
        }
        DW_LOG_WARN(CH, "Unexpected switch reply Status '" + status + "'");
        return true;
    }
    // An authorization without wrapped data is treated as a refusal. The text put in matches none
    // of the known ones, so statusOfRefusal turns it into S_REFUSED.
    if (status == authorized && !_response.getBool("WrappedData")) status = "no wrapped data";
    if (status == authorized) {
        DW_LOG_INFO(CH, "Connected to '" + _peer + "' for '" + _url() + "', downloading.");
        _response.clear();
        DW_CHECK(CH, _state == CLINDLM_OPENINGCONNECT);
        _changeState(CLINDLM_DOWNLOADING);
        _dwpFile->rescheduleSoon();
        return false;
    }
    DW_LOG_WARN(CH, "Failed to download '" + _url() + "' from peer '" + _peer + "' because '" +
                        status + "', aborting source.");
    _transferStatus = statusOfRefusal(status);
    return true;
}

// Decides whether a request is served, refused, ignored or answered by swapping roles. When it is
// served, only the DATA header is queued here; the GETDATA stays in _response, and _sendBody works
// through its range.
bool CLIDwpSource::_onGetData(std::string& refusal) {
    // Absent numbers read as 0, as they always did; a malformed one is refused, not half read.
    const int64_t offset = P::decimalHeader(_response, "Offset", 0);
    const int64_t length = P::decimalHeader(_response, "Length", 0);
    const int64_t shareable = P::decimalHeader(_response, "ShareableProgress", 0);
    const int64_t size = m_fileAttr->calc64(FA::S_SIZE);
    const int64_t progress = m_fileAttr->calc64(FA::S_PROGRESS);
    const std::string url = _url();
    if (shareable < 0 || !P::isRangeInFile(offset, length, size)) {
        refusal = P::Refusal::invalidRange(offset, length);
        return false;
    }
    const int64_t end = offset + length;  // inside the file, so no overflow
    if (_state == CLINDLM_OPENINGHELPCONNECT)
        DW_LOG_INFO(CH,
                    "HELPCONNECT to '" + getName() + "' for '" + url + "' succeeded, uploading.");
    if (_state == CLINDLM_DOWNLOADING) {
        // We lack these bytes and are already downloading, so the request is dropped without an
        // answer and our own requests go on.
        if (end > progress) {
            DW_LOG_WARN(CH, "Received reversable request from '" + getName() + "' for '" + url +
                                "' of " + range(offset, length) + " with progress " +
                                std::to_string(progress) + " but already DOWNLOADING (" +
                                std::to_string(_requestList.size()) + " requests), ignoring.");
            _response.clear();
            return false;
        }
    }
    // Whatever made this source, it serves only what the upload gate lets through; becoming an
    // uploader it joins the share limit.
    if (end <= progress) {
        // Asked only when we hold the whole range. A request reaching past our progress cannot be
        // served anyway; further down it ends in a reversal or a refusal.
        refusal = _uploadRefusal(_state != CLINDLM_UPLOADING);
        if (!refusal.empty()) return false;
    }
    if (_state == CLINDLM_DOWNLOADING) {
        DW_LOG_WARN(CH, "Received non-reversable request from '" + getName() + "' for '" + url +
                            "' of " + range(offset, length) + " with progress " +
                            std::to_string(progress) +
                            " while DOWNLOADING, must've been reversed -- cancelling our "
                            "download requests and UPLOADING.");
        DW_ASSERT(CH, _sourceState);
        _cancelRequests();
        // Set before the state changes, so that the transfer record shows a reversal and not a
        // plain disconnection.
        _transferStatus = Status::S_REVERSED;
    }
    _changeState(CLINDLM_UPLOADING);

    const int64_t hashBlockSize = std::max<int64_t>(_dwpFile->getHashBlockSize(), 0);
    if (end > progress) {
        // The peer must be more than one hash block ahead. With a progress of 1000 and blocks of
        // 256, a shareable progress of 1256 is not enough and 1280 is. The margin keeps two peers
        // at about the same point from swapping roles.
        if (shareable > progress + hashBlockSize) {
            const DWFileState& fileState = m_fileAttr->getFileState();
            // States are compared by address, so nothing but the shared S_DOWNLOADING object
            // allows the reversal.
            if (&fileState == &DWFileState::S_DOWNLOADING) {
                DW_LOG_INFO(CH, "Source '" + getName() + "' for '" + url +
                                    "' requested ahead of us (shareableProgress=" +
                                    std::to_string(shareable) +
                                    ", ourProgress=" + std::to_string(progress) + "), reversing.");
                // The GETDATA gets no reply. With the state now DOWNLOADING, the same pass goes on
                // to _requestRanges, and our own GETDATA shows the peer that the roles have
                // changed.
                _changeState(CLINDLM_DOWNLOADING);
                _response.clear();
                return false;
            }
            refusal = P::Refusal::reverseDeclined(end, progress, fileState.toString());
            _transferStatus = Status::S_REVERSE_DECLINED;
            return false;
        }
        // We lack part of the range, and the peer is not far enough ahead to serve us instead, so
        // neither side can help the other.
        refusal = P::Refusal::neckAndNeck(end, progress);
        _transferStatus = Status::S_NECK_AND_NECK;
        return false;
    }
    // Without a block size nothing can be verified before sending, and the divisions below would
    // be by zero.
    if (hashBlockSize == 0) {
        refusal = P::Refusal::noIntegrityData();
        return false;
    }
    // The blocks touched run from first up to but not including last. With blocks of 100, offset
    // 150 and length 200, the end is 350, first is 1 and last is 4, so blocks 1, 2 and 3 are
    // checked.
    const int64_t first = offset / hashBlockSize;
    const int64_t last = end / hashBlockSize + (end % hashBlockSize != 0 ? 1 : 0);
    // A block can be verified only when it is complete. With blocks of 100, a range ending at 350
    // needs a progress of 400, and 380 is refused. The file size caps this for a short final
    // block: blocks of 300 in a file of 1000 need 1000, not 1200.
    if (std::min(last * hashBlockSize, size) > progress) {
        refusal = P::Refusal::incompleteHashBlock(end, progress, last * hashBlockSize);
        return false;
    }
    // The loop does not stop at the first failure, so the refusal names each block that failed.
    for (int64_t block = first; block < last; ++block)
        if (!_dwpFile->verifyHashblock(static_cast<int32_t>(block)))
            refusal += P::Refusal::hashBlockFailed(block);
    if (!refusal.empty()) return false;
    DW_LOG_TRACE(CH, "Received request for " + range(offset, length) + " of '" + url + "' from '" +
                         getName() + "'");
    _sendBuffer += P::CliCliData::createMessage(offset, length);
    _send();
    // Each request that is served restarts the idle time-out.
    _activityTimer.start = _now();
    return false;
}

// Both parts are needed: _response is also filled while a GETDATA is being answered, and a DATA
// message may turn up in a state where its body is not wanted.
bool CLIDwpSource::_bodyGoesToFile() const {
    return _state == CLINDLM_DOWNLOADING && !_response.isEmpty() &&
           P::isMethod(_response.getStartLine(), P::S_DATA);
}

void CLIDwpSource::_onData(std::string& refusal) {
    const int64_t offset = _response.getInt64("Offset");
    const int64_t length = _response.getInt64("Length");
    if (!P::isRangeInFile(offset, length, m_fileAttr->calc64(FA::S_SIZE))) {
        refusal = P::Refusal::invalidRange(offset, length);
        return;
    }
    // Answers must come in the order of the requests and match them exactly. With (0, 100) and
    // (100, 100) open, a DATA for (100, 100) is refused until the first is done. On a match
    // _response is kept, and _pass writes the body.
    if (!_requestList.empty() && _requestList.front().range.offset == offset &&
        _requestList.front().range.length == length) {
        DW_LOG_TRACE(CH, "DWP source '" + getName() + "' has STARTED downloading " +
                             range(offset, length) + " of '" + _url() + "' (now downloading from " +
                             std::to_string(_file->getNumDLPeers()) + " DWP sources)");
        return;
    }
    refusal = P::Refusal::unexpectedRange(offset, length);
}

// Handles the peer's wish to use this connection for another file version. An empty FileId is
// dropped and the source stays; otherwise the source ends, set either for the switch or for reuse.
bool CLIDwpSource::_onSwitch() {
    const std::string fileId = _response.getHeader("FileId");
    _response.clear();
    if (fileId.empty()) {
        DW_LOG_WARN(CH, "SWITCH from peer " + _peer + " contained empty FileId");
        return false;
    }
    DW_LOG_INFO(CH, "Remote peer " + _peer +
                        " requested this DWP source to switch to a new file '" + fileId + "'");
    if (m_manager->validateSourceSwitch(fileId, false,
                                        m_fileAttr->getString(FA::S_INTEGRITY_MASTER_VERSION))) {
        DW_LOG_INFO(CH, "Received SWITCH for DWP source for peer " + _peer +
                            ". Switching to version '" + fileId + "'");
        // No answer is sent from here. The authorization comes from the constructor of an uploader
        // source that takes over the socket with switching set. _response was cleared above, as
        // _handOver requires.
        setForSwitch(fileId);
        return true;
    }
    DW_LOG_INFO(
        CH, "Rejected SWITCH for DWP source from peer " + _peer + " for version '" + fileId + "'");
    _sendAuthorization(true);
    // Sent at once because _handOver passes on only a connection with an empty _sendBuffer.
    _send();
    setForReuse();
    return true;
}

// Sends at most S_MAX_SEND_STEP bytes per call and keeps its place in the request's own headers.
// From Offset 1000 and Length 500, 200 bytes sent leave 1200 and 300 for the next pass.
void CLIDwpSource::_sendBody() {
    int64_t offset = _response.getInt64("Offset");
    int64_t length = _response.getInt64("Length");
    const int64_t sent = _sendFileData(offset, std::min(length, S_MAX_SEND_STEP), _tcpFile);
    offset += sent;
    length -= sent;
    DW_ASSERT(CH, length >= 0);
    _response.setInt64("Offset", offset);
    _response.setInt64("Length", length);
    if (length == 0) {
        DW_LOG_INFO(CH, "Finished sending DATA response to '" + getName() + "', waiting for next.");
        // Clearing the request lets the next one be read, and the flag tells update to look for it
        // in the receive buffer right away.
        _response.clear();
        _answerDone = true;
    }
}

// Keeps up to S_MAX_IN_FLIGHT requests open, so that the peer has the next range at hand when it
// finishes one.
void CLIDwpSource::_requestRanges(int64_t now) {
    const int64_t size = m_fileAttr->calc64(FA::S_SIZE);
    const int64_t hashBlockSize = _dwpFile->getHashBlockSize();
    // A holder serves whole proved hash blocks: a range of at least one keeps the pipe full from
    // the first request on, where ranges sized by a speed not yet measured would take one round
    // trip per few kilobytes.
    const auto least = static_cast<int32_t>(std::clamp<int64_t>(hashBlockSize, 0, S_MAX_LEAST));
    while (_requestList.size() < S_MAX_IN_FLIGHT) {
        Request request;
        request.requestTime = now;
        request.file = _tcpFile;
        // The scheduler has no range for this source at the moment. If the list stays empty,
        // _checkTimeouts does not count the waiting as a time-out.
        if (!_sourceState->getRangeRequest(request.range, true, least)) break;
        int64_t shareable = 0;
        // Our progress rounded down to whole hash blocks, since only those can be served: 1050
        // with blocks of 256 gives 1024. The peer compares it with its own progress to decide on a
        // reversal; without a block size the value stays 0 and cannot cause one.
        if (hashBlockSize > 0) {
            const int64_t progress = m_fileAttr->calc64(FA::S_PROGRESS);
            shareable = std::clamp<int64_t>(progress / hashBlockSize * hashBlockSize, 0, size);
        }
        _sendBuffer +=
            P::CliCliGetData::createMessage(request.range.offset, request.range.length, shareable);
        _send();
        // Each new request gives the peer a full time-out interval again.
        _activityTimer.start = now;
        DW_LOG_TRACE(CH, "Requesting range '" + std::to_string(request.range.offset) + "-" +
                             std::to_string(request.range.offset + request.range.length - 1) +
                             "' from '" + getName() + "' for '" + _url() + "'.");
        // The list keeps the order of sending, on which _onData relies when it matches an answer
        // against the front entry.
        _requestList.push_back(request);
    }
}
