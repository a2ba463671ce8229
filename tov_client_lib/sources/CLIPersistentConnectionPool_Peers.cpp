// The three kinds of pooled connection and what each does with the events of an idle connection.
#include "CLIConnectionServices.h"
#include "CLIMegaPort.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIProtocol.h"
#include "DW.h"
#include "DWData.h"
#include "DWHttpBroker.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {
const auto& CH = DWLogCh::CLI_PERSISTENT_CONNECTION_POOL;
using Pool = CLIPersistentConnectionPool;

// The peer must call this last in its constructor: from here on the manager can reach it through
// the socket's user pointer. Entry and flag are the peer's own fields, passed by reference so that
// _unregisterSocket() can undo exactly this.
void _registerForRead(CLIConnectionServices* manager, DWNetTcpSocket* socket,
                      CLIDownloadManager::Peer* peer, DWNetEventSetEntry*& entry,
                      bool& registered) {
    // Set even when no event set entry is obtained, because the user pointer must still be cleared
    // later.
    registered = true;
    DWNetTcpSocketSetData(socket, peer);
    entry = manager->addTCPSocketEntry(socket);
    if (entry) DWNetEventSetUpdateEntry(entry, 1);
}

// Once only: after a hand-over or a close the socket is no longer this peer's to touch.
void _unregisterSocket(CLIConnectionServices* manager, DWNetTcpSocket* socket,
                       DWNetEventSetEntry*& entry, bool& registered) {
    if (!registered) return;
    registered = false;
    if (socket) DWNetTcpSocketSetData(socket, nullptr);
    if (entry) manager->removeTCPSocketEntry(entry);
    entry = nullptr;
}

// The version text of a Vevedu packet: its length byte at lengthAt, its bytes from textAt. A
// packet too short for the length it names yields false.
bool _veveduVersion(const std::string& payload, size_t lengthAt, size_t textAt,
                    std::string& version) {
    // Also covers the read of the length byte, since callers pass a lengthAt below textAt. Example
    // for START (1, 6): with n = 3 the packet needs 9 bytes, so 8 fail and 10 pass, the surplus
    // being ignored.
    if (payload.size() < textAt) return false;
    // Without the cast, a length of 128 or more could turn negative where char is signed, and then
    // into a huge size_t.
    const size_t length = static_cast<uint8_t>(payload[lengthAt]);
    if (payload.size() < textAt + length) return false;
    version = payload.substr(textAt, length);
    return true;
}
}  // namespace

// ---- PconnPeer --------------------------------------------------------------------------------

Pool::PconnPeer::PconnPeer(const std::string& key, CLIConnectionServices* manager, Pool* pool,
                           int32_t speed)
    : m_key(key), m_manager(manager), m_pool(pool), m_speed(speed) {
    DW_ASSERT(CH, m_manager);
    DW_ASSERT(CH, m_pool);
    // Needs the pool pointer, hence after the assertions. The clock counts microseconds, as the
    // division in getIdleAge() shows.
    m_parkedTime = m_pool->now();
}

Pool::PconnPeer::~PconnPeer() {
    // Reads the pool's clock, so a peer must not outlive it. The pool declares m_clock before its
    // maps, which therefore destroy their peers while the clock still exists.
    DW_LOG_INFO(CH, "PconnPeer '" + m_key + "' destroyed after " + std::to_string(getIdleAge()) +
                        " seconds");
}

int64_t Pool::PconnPeer::getIdleAge() const {
    // Integer division: 59,999,999 microseconds give 59, so an age limit of 60 is reached only at
    // the full 60 seconds.
    return (m_pool->now() - m_parkedTime) / 1000000;
}

// ---- HTTP -------------------------------------------------------------------------------------

Pool::PconnHttpPeer::PconnHttpPeer(const std::string& key, CLIConnectionServices* manager,
                                   Pool* pool, int32_t speed, DWProxyConnector* connector,
                                   DWNetTcpSocket* socket)
    : PconnPeer(key, manager, pool, speed), m_connector(connector), m_s(socket) {
    DW_ASSERT(CH, m_connector);
    DW_ASSERT(CH, m_s);
    _registerForRead(m_manager, m_s, this, m_eventSetEntry, m_registered);
}

// Neither connector nor socket is closed here: the pool or the new user does that.
Pool::PconnHttpPeer::~PconnHttpPeer() {
    // Whoever takes the socket must leave m_s set. Unless _unregister() has already run, the
    // socket must also still exist, because its user pointer is written below.
    DW_ASSERT(CH, m_s && m_manager);
    _unregister();
}

void Pool::PconnHttpPeer::_unregister() {
    _unregisterSocket(m_manager, m_s, m_eventSetEntry, m_registered);
}

bool Pool::PconnHttpPeer::update(bool readable, bool writable) {
    // Only an event with neither flag on a live socket keeps the connection parked. Pending data
    // is not read.
    if (!readable && !writable && DWNetTcpSocketIsAlive(m_s)) return false;
    // Deletes this peer, so no member may be touched afterwards; the true result tells the manager
    // so.
    m_pool->onClose(this);
    return true;
}

// ---- Zuri -------------------------------------------------------------------------------------

Pool::PconnMegaPeer::PconnMegaPeer(const std::string& key, CLIConnectionServices* manager,
                                   Pool* pool, int32_t speed, CLIMegaSocket* socket, bool driftwing)
    : PconnPeer(key, manager, pool, speed), m_socket(socket), m_driftwing(driftwing) {
    DW_ASSERT(CH, m_socket);
    m_socket->setOwner(this);
}

Pool::PconnMegaPeer::~PconnMegaPeer() {
    DW_ASSERT(CH, m_manager);
}

// Both flags are ignored. Queued packets are handled before the state is checked, so a switch
// request that arrived just ahead of a close is still seen.
bool Pool::PconnMegaPeer::update(bool, bool) {
    std::string payload;
    int sequence = 0;
    while (m_socket->recv(payload, sequence)) {
        if (m_driftwing) {
            // A true result means this peer is deleted; the loop must return at once, without
            // asking m_socket for another packet.
            if (payload.size() >= 7 && updateDriftwing(payload)) return true;
        } else if (updateVevedu(payload)) {
            return true;
        }
    }
    std::vector<CLIMegaSocket::SendFeedback> feedback;
    // Taken from the socket and dropped; nothing reads it while the connection is parked.
    m_socket->takeFeedback(feedback);
    // Relies on the order of the state enumeration: CLOSING and every state after it count as
    // finished.
    if (m_socket->getState() >= CLIMegaSocket::CLOSING) {
        m_pool->onClose(this);
        return true;
    }
    return false;
}

//   byte 0     255
//   bytes 1-4  0x99 each
//   byte 5     kind: 0 request, 1 accept, 2 rejection
//   byte 6     n, the version's length (at least 1)
//   bytes 7-   the version; the packet is exactly n + 7 bytes
bool Pool::PconnMegaPeer::updateDriftwing(const std::string& payload) {
    // Where char is signed, a raw 0xFF byte would compare as -1 and never equal 255.
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(payload[i]); };
    // The size test comes first, so the short-circuit keeps the byte reads in range.
    if (payload.size() < 7 || byte(0) != 255 || byte(1) != 0x99 || byte(2) != 0x99 ||
        byte(3) != 0x99 || byte(4) != 0x99)
        return false;
    const size_t length = byte(6);
    // Exact, unlike the Vevedu check: a four-byte version needs 11 bytes in total, and 12 are
    // refused.
    if (length < 1 || payload.size() != length + 7) return false;
    const std::string version = payload.substr(7, length);
    const int kind = byte(5);
    if (kind == 0) {
        if (m_manager->validateSourceSwitch(version, true, m_key)) {
            DW_LOG_INFO(CH, "Switching pooled Driftwing connection to version '" + version +
                                "' (master version '" + m_key + "')");
            // onClose() receives only the peer, so the accepted version has to be stored in it
            // beforehand.
            m_switchVersion = version;
            m_pool->onClose(this);
            return true;
        }
        DW_LOG_INFO(CH, "Not switching pooled Driftwing connection to version '" + version +
                            "' (master version '" + m_key + "').");
        // 2 is the rejection kind of byte 5. The connection stays parked and can still be looked
        // up or switched later.
        m_manager->sendDriftwingSWITCH(m_socket, version, 2);
    } else if (kind == 1) {
        // A parked connection has no switch of its own under way that could be accepted, so the
        // accept is answered with a rejection. Rejections and unknown kinds fall through without a
        // reply.
        DW_LOG_INFO(CH, "Pooled connection received a SWITCH accept with version '" + version +
                            "', sending rejection (master version '" + m_key + "').");
        m_manager->sendDriftwingSWITCH(m_socket, version, 2);
    }
    return false;
}

//   START (0), STOP (1): byte 1 n, the version from byte 6; at least 6 + n bytes
//   BLOCK (2):           byte 9 n, the version from byte 10; at least 10 + n bytes
bool Pool::PconnMegaPeer::updateVevedu(const std::string& payload) {
    if (payload.empty()) return false;
    const std::string remote = m_socket->getRemoteAddress();
    const int type = static_cast<uint8_t>(payload[0]);
    std::string version;
    switch (type) {
        case 0:
            if (!_veveduVersion(payload, 1, 6, version)) {
                DW_LOG_WARN(CH, "Received malformed start packet from '" + remote + "', ignoring.");
                return false;
            }
            DW_LOG_INFO(CH, "Received start for '" + version + "'");
            // Stored before onClose(), which deletes the peer and with it this field.
            m_switchVersion = version;
            m_pool->onClose(this);
            return true;
        case 1:
            if (!_veveduVersion(payload, 1, 6, version)) {
                DW_LOG_WARN(CH, "Received malformed stop from '" + remote + "', ignoring.");
                return false;
            }
            // Nothing is being sent from a parked connection, so there is nothing to stop.
            DW_LOG_TRACE(CH, "Received stop for '" + version + "' while in the pool, ignoring.");
            return false;
        case 2:
            if (!_veveduVersion(payload, 9, 10, version)) {
                DW_LOG_WARN(CH, "Received malformed BLOCK from '" + remote + "', ignoring.");
                return false;
            }
            DW_LOG_TRACE(CH, "Received a block for '" + version + "' while pooled, sending stop.");
            // No source is there to consume the block, so its content is dropped and the sender
            // told to stop; the connection stays parked.
            m_manager->sendVeveduStopForVersion(version, m_socket, -1);
            return false;
        default:
            DW_LOG_WARN(CH, "Received unrecognized packet type #" + std::to_string(type) +
                                " from '" + remote + "', ignoring.");
            return false;
    }
}

// ---- DWP --------------------------------------------------------------------------------------

Pool::PconnDwpPeer::PconnDwpPeer(const std::string& key, CLIConnectionServices* manager, Pool* pool,
                                 int32_t speed, DWNetTcpSocket* socket,
                                 const std::string& peerAddress)
    : PconnPeer(key, manager, pool, speed), m_s(socket), m_peerAddress(peerAddress) {
    DW_ASSERT(CH, m_s);
    DW_ASSERT(CH, !peerAddress.empty());
    _registerForRead(m_manager, m_s, this, m_eventSetEntry, m_registered);
}

Pool::PconnDwpPeer::~PconnDwpPeer() {
    DW_ASSERT(CH, m_s && m_manager);
    _unregister();
}

void Pool::PconnDwpPeer::_unregister() {
    _unregisterSocket(m_manager, m_s, m_eventSetEntry, m_registered);
}

bool Pool::PconnDwpPeer::update(bool, bool) {
    DWNetTcpSocketRecvAppend(m_s, m_recvBuffer, S_MAX_RECV);
    // Tested after the receive, and before parsing: on a dead socket, whatever the buffer holds is
    // discarded with the peer.
    if (!DWNetTcpSocketIsAlive(m_s)) {
        m_pool->onClose(this);
        return true;
    }
    DWData message;
    const size_t consumed = DWData::deserialize(m_recvBuffer, message, true);
    // Zero means no complete message yet. The bytes stay buffered, isBusy() turns true, and
    // lookupDwp() will not hand the connection out in the middle of a message.
    if (consumed == 0) return false;
    // Has to precede the handling below, where onClose() may delete the peer together with its
    // buffer.
    m_recvBuffer.erase(0, consumed);
    DW_LOG_TRACE(
        CH, "Received msg while pooled DWP: \n" + DWHttpBroker::maskForLog(message.serialize()));
    const std::string& startLine = message.getStartLine();
    // Compares only the end of the start line, ignoring case, so whatever precedes the method name
    // does not matter.
    if (DWEndsWithI(startLine, CLIProtocol::DwpSource::S_SWITCH)) {
        const std::string version = message.getHeader("FileId");
        // A refused version leaves the connection parked, and no reply is sent from here.
        if (!m_manager->validateSourceSwitch(version, false, m_key)) return false;
        DW_LOG_INFO(CH, "Switching pooled DWP connection to version '" + version +
                            "' (master version '" + m_key + "')");
        m_switchVersion = version;
        m_pool->onClose(this);
        return true;
    }
    if (DWEndsWithI(startLine, CLIProtocol::DwpSource::S_DATA)) {
        DW_LOG_INFO(CH, "Peer '" + m_peerAddress +
                            "' is sending us data while the DWP connection for master version '" +
                            m_key + "' is in the pool, closing connection.");
        // m_switchVersion is still empty on this path, as it is set only just before a hand-over,
        // so this is a plain close.
        m_pool->onClose(this);
        return true;
    }
    // Any other message is consumed and dropped, and the connection stays parked.
    return false;
}
