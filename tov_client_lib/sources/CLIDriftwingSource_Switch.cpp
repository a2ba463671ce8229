// The version switch of a Driftwing source on a connection it did not open, and its end: the
// connection goes to a source of the switched-to version, into the pool, or is closed.
//
//   SWITCH received   its version is ours   result
//   request           yes                   accept it, stay
//   request           no, switch valid      end; the destructor hands the connection over
//   request           no, refused           reject it, end and pool
//   accept            yes                   switch done, stay
//   accept            no                    reject it, end and pool
//   reject            yes                   end and pool
//   reject            no                    ignore
//   bad magic, short, no version, other kind: end and close
#include <algorithm>

#include "CLIBlockSender.h"
#include "CLIConnectionServices.h"
#include "CLIDriftwingSource.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIMegaSocket.h"
#include "CLISharedData.h"
#include "CLIZuriPayloads.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWData.h"
#include "DWLog.h"
#include "DWMegaUtilsZuri.h"
#include "DWStrUtils.h"

namespace {
const auto& CH = DWLogCh::CLI_DOWNLOAD_MANAGER_DRIFTWING_SOURCE;
using FA = DWFileAttributes;
namespace P = CLIDriftwing;

std::string str(int64_t value) {
    return std::to_string(value);
}

// Only the NAT type is returned. The host and the addresses parsed along with it do not reach the
// connectivity report.
std::string natTypeOf(const std::string& address) {
    std::string outer, type, host, natType, natAddress;
    DWMegaUtilsParseAddress(address, outer, type, host, natType, natAddress);
    return DWStrBeforeColon(natType);
}
}  // namespace

void CLIDriftwingSource::setForReuse() {
    DW_LOG_INFO(CH, "DriftwingSource " + getName() + " set for reuse.");
    _reuseRequested = true;
}

// The version is only remembered here; the handover happens in _release, when the source is
// destroyed. An empty string stands for "no switch" there, hence the assertion.
void CLIDriftwingSource::setForSwitch(const std::string& version) {
    DW_ASSERT(CH, !version.empty());
    _switchVersion = version;
}

// Returns the sequence number of the queued packet, negative when nothing was queued, for instance
// without connection services. The number is filed under its low 16 bits, so that later feedback
// can be matched to a SWITCH.
int32_t CLIDriftwingSource::_sendSWITCH(const std::string& version, int kind) {
    CLIConnectionServices* services = _zuriFile->getConnectionServices();
    if (!services) return -1;
    const int32_t sequence = services->sendDriftwingSWITCH(_s, version, kind);
    if (sequence >= 0) _sequences[static_cast<uint16_t>(sequence)] = P::S_SEQ_SWITCH;
    return sequence;
}

// Runs one pass of the handshake. False means the switch is done and normal transfer may go on;
// true means the pass ends here, and only then is destroy written, telling whether the source ends
// too.
bool CLIDriftwingSource::_switchPhase(bool& destroy) {
    const std::string version = m_fileAttr->getString(FA::S_INTEGRITY_VERSION);
    if (_processRecv(true)) {
        destroy = true;
        return true;
    }
    // Packets are taken before this test, so an accept read in this very pass ends the phase
    // before another SWITCH is queued.
    if (_switchDone) return false;
    // The setting is in milliseconds and the clock in microseconds: the default of 5000 becomes
    // 5,000,000.
    const int64_t timeout =
        _configInt("DriftwingSwitchTimeoutMS", S_DEFAULT_SWITCH_TIMEOUT_MS) * 1000;
    if (_now() - _switchStart < timeout) {
        // The asking side repeats its request on each pass until an answer or the time-out. The
        // answering side is done as soon as one accept is queued; a negative sequence leaves
        // _switchDone false, so the next pass tries again.
        const int32_t sequence =
            _sendSWITCH(version, _initiate ? P::SWITCH_REQUEST : P::SWITCH_ACCEPT);
        if (!_initiate && sequence >= 0) _switchDone = true;
        destroy = _connectionDead(S_SILENCE_USEC, S_CONNECT_USEC);
        return true;
    }
    DW_LOG_INFO(CH, "Driftwing source switch for peer '" + getName() + "' and version " + version +
                        " timed out");
    // A time-out does not by itself condemn the connection. With _switchDone still false, _release
    // counts it as one more failed switch and decides from the count whether it may be pooled.
    setForReuse();
    destroy = true;
    return true;
}

// The result says only whether the source ends. What becomes of the connection is set beforehand
// through setForReuse or setForSwitch; returning true with neither set makes _release close it.
bool CLIDriftwingSource::_processSWITCH(const std::string& packet, int sequence) {
    const P::Switch s = P::readSwitch(packet);
    switch (s.parse) {
        case P::Switch::BAD_MAGIC:
            DW_LOG_INFO(CH, "Received CLIDPT_IGNORE packet with invalid magic number '" +
                                str(s.magic) + "' from '" + getName() + "', closing.");
            return true;
        case P::Switch::SHORT:
            DW_LOG_WARN(CH, "Received malformed SWITCH packet from '" + getName() +
                                "', expected size " + str(static_cast<int64_t>(s.expected)) +
                                ", actual size " + str(static_cast<int64_t>(packet.size())) +
                                ", closing.");
            return true;
        case P::Switch::NO_VERSION:
            DW_LOG_WARN(CH, "Driftwing file SWITCH from '" + getName() +
                                "' is missing an object version, closing.");
            return true;
        case P::Switch::OK:
            break;
    }
    const std::string& v = s.version;
    const std::string ours = m_fileAttr->getString(FA::S_INTEGRITY_VERSION);
    const std::string master = m_fileAttr->getString(FA::S_INTEGRITY_MASTER_VERSION);
    const bool same = v == ours;
    CLIConnectionServices* services = _zuriFile->getConnectionServices();
    switch (s.kind) {
        case P::SWITCH_REQUEST:
            // The peer may ask several times before it sees an answer, so each matching request
            // gets its own accept. _switchDone is left alone here; _switchPhase sets it.
            if (same) {
                DW_LOG_INFO(CH, "Driftwing source peer " + getName() +
                                    " requested switch to version '" + v +
                                    "' but we have version '" + ours +
                                    "' open already, sending accept.");
                _sendSWITCH(v, P::SWITCH_ACCEPT);
                return false;
            }
            // Without connection services no version can be checked, so the request takes the
            // rejection path, where _sendSWITCH has nothing to queue with.
            if (services && services->validateSourceSwitch(v, true, master)) {
                DW_LOG_INFO(CH, "Received SWITCH for Driftwing source for peer " + getName() +
                                    ". Switching to version '" + v + "'");
                setForSwitch(v);
                return true;
            }
            DW_LOG_INFO(CH, "Rejected SWITCH for Driftwing source from peer " + getName() +
                                " for version '" + v + "', pooling.");
            _sendSWITCH(v, P::SWITCH_REJECT);
            setForReuse();
            return true;
        case P::SWITCH_ACCEPT:
            if (same) {
                DW_LOG_INFO(CH, "Driftwing source peer " + getName() +
                                    " accepted switch to version '" + v + "'");
                // The first accept fixes the point from which the old-packet filter measures;
                // repeated accepts must not move it. The cast keeps the stored value at 0 or
                // above, so a negative one still means "not set".
                if (_switchSequence < 0) _switchSequence = static_cast<uint16_t>(sequence);
                _switchDone = true;
                return false;
            }
            DW_LOG_INFO(CH, "Driftwing source peer " + getName() + " accepted switch to version '" +
                                v + "' but we have version '" + ours + "' open, pooling.");
            _sendSWITCH(v, P::SWITCH_REJECT);
            setForReuse();
            return true;
        case P::SWITCH_REJECT:
            if (same) {
                DW_LOG_INFO(CH, "Driftwing source peer " + getName() +
                                    " rejected switch to version '" + v + "', pooling.");
                setForReuse();
                return true;
            }
            DW_LOG_INFO(CH, "Driftwing source peer " + getName() + " rejected switch to version '" +
                                v + "' but we have version '" + ours + "' open, ignoring.");
            return false;
        default:
            DW_LOG_WARN(CH, "Received invalid SWITCH from '" + getName() +
                                "' with unknown type2 '" + str(s.kind) + "', closing");
            return true;
    }
}

// Success needs something received after the connection was established, not just the
// establishment. The comparison is strict: a last receive time equal to the established time still
// counts as a failure.
void CLIDriftwingSource::_reportConnectivity() {
    const bool success =
        _s->getEstablishedUsec() != 0 && _s->getLastRecvUsec() > _s->getEstablishedUsec();
    namespace C = DWControlPlaneProtocol;
    DWData message(std::string(C::S_DWP) + C::CliCnPeerConnectivity::S_METHOD);
    message.setHeader(C::CliCnPeerConnectivity::S_FROM_NAT_TYPE,
                      natTypeOf(_globalData ? _globalData->getString(CLIGlobalData::megaAddress)
                                            : std::string()));
    message.setHeader(C::CliCnPeerConnectivity::S_TO_NAT_TYPE, natTypeOf(_address));
    message.setInt(C::CliCnPeerConnectivity::S_SUCCESS, success ? 1 : 0);
    const std::string text = message.serialize();
    // The message needs the shared data, but the outcome is counted on the file below with or
    // without it.
    if (_sharedData) _sharedData->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE, text);
    DW_LOG_TRACE(DWLogCh::CLI_DOWNLOAD_MANAGER, "Reporting peer connectivity results: " + text);
    _zuriFile->countMegaConnection(_address, success);
}

// The order matters. Both directions stop first, so that _release finds neither a scheduler state
// nor a sender. Statistics, report and last feedback all need _s, which _release sets to null, so
// they come before it.
CLIDriftwingSource::~CLIDriftwingSource() {
    if (_sourceState || _downloadStarted) {
        DW_LOG_INFO(CH, "Downloading on destruction from '" + getName() + "', stopping.");
        _stopDownloading();
    }
    if (_sender) {
        DW_LOG_INFO(CH, "Uploading on destruction to '" + getName() + "', stopping.");
        _stopUploading();
    }
    if (_globalData) _globalData->increment(CLIGlobalData::currentDriftwingSources, -1);
    _zuriFile->addPerformanceLogEntry(getName(), 0);

    const CLIMegaSocket::Stats stats = _s->getStats();
    // Loss in whole percent, 0 when nothing was sent, which also avoids dividing by zero. With 200
    // packets sent and 190 acknowledged, 100 - 19000 / 200 gives 5.
    const int64_t loss =
        stats.packetsSent ? 100 - 100 * stats.packetsAcknowledged / stats.packetsSent : 0;
    DW_LOG_INFO(CH, std::string(_reused ? "Reused" : "Attempted") + " connection" +
                        _connectionTimes() + "ms, loss=" + str(loss) + "%");
    if (!_reused) _reportConnectivity();
    // The queue is emptied and the remaining feedback taken before the connection can change
    // hands, so that nothing of this file is left queued for the next user.
    _s->clearSendQueue();
    _processFeedback();
    _release();
}

// Tries the handover first, then the pool, and closes the connection if neither takes it.
// Whichever way it goes, _s is null afterwards and the source must not touch the connection again.
void CLIDriftwingSource::_release() {
    CLIConnectionServices* services = _zuriFile->getConnectionServices();
    const std::string master = m_fileAttr->getString(FA::S_INTEGRITY_MASTER_VERSION);
    CLIMegaSocket* s = _s;
    // Whoever takes the connection next sets itself as its owner.
    s->m_owner = nullptr;
    // A handover that fails falls through. The connection is then pooled only if reuse was
    // requested as well, otherwise closed.
    if (!_switchVersion.empty() && services &&
        services->switchDriftwingSource(_switchVersion, master, s)) {
        DW_LOG_INFO(CH, "Switched Zuri connection to a file version '" + _switchVersion +
                            "' and master version '" + master + "' with peer '" + getName() + "'");
        _s = nullptr;
        return;
    }
    bool reuse = _reuseRequested;
    // Only a connection that came from elsewhere had a switch to win or lose. The failure count
    // lives on the connection, not on this source, so it adds up across the sources that use it in
    // turn.
    if (reuse && _reused) {
        if (_switchDone) {
            s->m_consecutiveSwitchFailures = 0;
        } else {
            ++s->m_consecutiveSwitchFailures;
            const int64_t most =
                _configInt("MaxConsecutiveDriftwingSwitchFailures", S_DEFAULT_MAX_SWITCH_FAILURES);
            const int64_t count = s->m_consecutiveSwitchFailures;
            // With the default limit of 6, a connection may be pooled after its first to fifth
            // failure in a row; the sixth closes it. One completed switch sets the count back to
            // 0.
            if (count >= most) {
                DW_LOG_INFO(CH, "Zuri connection to '" + getName() + "' failed switching " +
                                    str(count) + " times in a row, (max: " + str(most) +
                                    "), not attempting to reuse.");
                reuse = false;
            } else {
                DW_LOG_TRACE(CH, "Failed consecutive SWITCH count for '" + getName() + "' is " +
                                     str(count) + ", max: " + str(most));
            }
        }
    }
    // A pool that does not take the connection leads to the same close as no reuse at all, so it
    // cannot be left without an owner.
    if (reuse && _parkConnection(master, _lastRecvSpeed, true)) {
        DW_LOG_INFO(CH, "Saved Zuri connection into a pool for master version '" + master +
                            "' and peer '" + getName() + "' with speed '" +
                            DWFormatByteSize(_lastRecvSpeed) + "ps'");
    } else {
        _closeConnection();
        DW_LOG_INFO(CH, "Closed Zuri connection to '" + getName() + "'");
    }
    _s = nullptr;
    // These two only log. They check that the destructor stopped both directions before calling
    // here.
    if (_sender) DW_LOG_WARN(CH, "Expected condition false. (!_sender)");
    if (_sourceState) DW_LOG_WARN(CH, "Expected condition false. (!_sourceState)");
}
