/*
 * Carries one peer connection through handshake, data and close as a state machine driven from two
 * sides: a handler runs for each arriving packet, and onUpdate makes the timed sends. Handlers
 * change the state and answer at once; onUpdate repeats the SYN or FIN until the state moves on
 * and, in ESTAB, empties the send queue. Payloads go from queuedSend to _updateEstablished and
 * from onDATA to recv, while outcomes come back through m_feedback to takeFeedback. The peer's
 * slot is learned only in onSYN, so the handshake cannot complete before the peer's SYN. Nothing
 * here takes a lock, so the calls must not overlap.
 */
#include "CLIMegaSocket.h"

#include <strings.h>

#include <algorithm>

#include "CLIMegaPort.h"
#include "DW.h"
#include "DWLog.h"
#include "DWMegaUtilsZuri.h"
#include "DWNetMonitor.h"
#include "DWStrUtils.h"

namespace {

std::string str(int64_t value) {
    return std::to_string(value);
}

// The wait reported for a host without an address. Callers take the minimum of several waits, so
// it must be long enough not to shorten the others.
constexpr int64_t S_HOUR_USEC = 3'600'000'000;
constexpr int64_t S_KEEPALIVE_USEC = 1'000'000;

// The all-zero address counts as absent too, so nothing is sent to it.
bool isNoHost(const std::string& host) {
    return host.empty() || host == "0.0.0.0:0";
}

}  // namespace

// Tests silence first, then connect time, then state, and reports the first that applies. Silence
// counts from creation until a packet arrives, because m_lastRecvUsec starts there.
std::string CLIMegaSocket::deadReason(int64_t now, int64_t silenceUsec, int64_t connectUsec) const {
    // Until ESTAB the connect time is still running and is measured up to now; afterwards it is
    // the fixed time the handshake took.
    const int64_t established = m_establishedUsec ? m_establishedUsec : now;
    if (now - m_lastRecvUsec > silenceUsec)
        return "': inactive for " + std::to_string((now - m_lastRecvUsec) / 1000) + "ms.";
    if (established - m_createdUsec > connectUsec)
        return "': can't connect after " + std::to_string((established - m_createdUsec) / 1000) +
               "ms.";
    // Relies on the enum order: CLOSING, CLOSED and CLEANUP come after ESTAB. A new state must be
    // placed with this and the other range comparisons in mind.
    if (m_state > ESTAB) return "' died in state '" + getStateName() + "'";
    return "";
}

const char* CLIMegaSocket::stateName(int state) {
    // Indexed by the enum value, so the names must stay in the order of State.
    static const char* const names[] = {"CONNECTING", "SYN_SENT", "SYN_RCVD", "SYN_MATCHED",
                                        "ESTAB",      "CLOSING",  "CLOSED",   "CLEANUP"};
    return state >= CONNECTING && state <= CLEANUP ? names[state] : "UNKNOWN";
}

// Sends as many copies as intervals have passed since the last send. At rate 2 the interval is
// 500000 µs: a call 1700000 µs after the last sends 3 copies and returns 500000, and one after
// 200000 µs sends nothing and returns 300000. The rate must not be 0, as it divides.
int64_t CLIMegaSocket::MegaHost::send(CLIMegaPort* port, int rate, const std::string& packet,
                                      int64_t nowUsec) {
    if (isNoHost(host)) return S_HOUR_USEC;
    const int64_t interval = 1'000'000 / rate;
    const int64_t since = nowUsec - lastSendUsec;
    if (lastSendUsec != 0 && since < interval) return interval - since;
    // A lastSendUsec of 0 means never sent. Without that case the whole clock value would count as
    // lateness and the first call would send the full 10 copies.
    const int64_t count = lastSendUsec == 0 ? 1 : std::min<int64_t>(since / interval, 10);
    DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET,
                 "Sending " + str(count) + "x" + str(packet.size()) + " bytes to '" + host + "'");
    DW_ASSERT(DWLogCh::DW_MEGA_SOCKET, DWMegaUtilsIsValidIpPort(host));
    DW_ASSERT(DWLogCh::DW_MEGA_SOCKET, port);
    for (int64_t i = 0; i < count; ++i)
        port->send(host, packet.data(), static_cast<int>(packet.size()));
    // Set to now rather than to a multiple of the interval, so the remainder of a late call is
    // dropped and not owed to the next one.
    lastSendUsec = nowUsec;
    return interval;
}

// Leaves m_megaPort null, so a double built this way must not reach any method that sends.
CLIMegaSocket::CLIMegaSocket()
    : m_pacer(10, 10), m_sender("", 0, 0), m_keepAliveTimer(0, S_KEEPALIVE_USEC) {}

// Members are initialized in the order the class declares them, not in the order of this list.
// m_createdUsec must therefore use the parameter, since m_clock is declared after it, while
// m_lastRecvUsec and the keepalive timer may read m_createdUsec because it is declared before
// them.
CLIMegaSocket::CLIMegaSocket(int token, CLIMegaPort* megaPort, const std::string& address,
                             bool tryLocal, int64_t minRtoUsec, int64_t minStoUsec, DWClock clock,
                             std::optional<uint16_t> firstSeqNum)
    : m_pacer(10, 10, clock),
      m_address(address),
      m_createdUsec(clock()),
      m_lastRecvUsec(m_createdUsec),
      m_megaPort(megaPort),
      m_logPrefix("(token #" + str(token) + ") "),
      m_token(static_cast<uint16_t>(token)),
      m_clock(clock),
      m_tryLocal(tryLocal),
      m_sender(address, minRtoUsec, minStoUsec, clock, firstSeqNum),
      m_keepAliveTimer(m_createdUsec, S_KEEPALIVE_USEC) {
    DW_ASSERT(DWLogCh::DW_MEGA_SOCKET, DWMegaUtilsIsValidAddress(m_address));
    DW_ASSERT(DWLogCh::DW_MEGA_SOCKET, DWInRange(0, token, 65535));
    DW_ASSERT(DWLogCh::DW_MEGA_SOCKET, megaPort);
    // Numbering starts where the congestion sender starts, as it is later asked about packets by
    // these numbers.
    m_nextSeqNum = m_sender.getNextSeqNum();
    std::string outer, type, lan, natType, nat;
    // Only the local and the public address are kept as targets for SYNs. m_route stays empty
    // until a SYNACK or SYNACKACK picks it.
    DWMegaUtilsParseAddress(m_address, outer, type, lan, natType, nat);
    m_lanHost.host = lan;
    m_natHost.host = nat;
}

CLIMegaSocket::~CLIMegaSocket() = default;

// Held at 65535 instead of wrapping, and rounded down to whole milliseconds. The time a peer
// echoes is thus never later than the true one, so an honest round trip cannot come out negative
// in onSYNACK.
uint16_t CLIMegaSocket::_elapsedMsec() const {
    return static_cast<uint16_t>(std::clamp<int64_t>((_now() - m_createdUsec) / 1000, 0, 65535));
}

void CLIMegaSocket::_received(int headerBytes) {
    m_lastRecvUsec = _now();
    m_headerBytesReceived += headerBytes;
}

// Only the bytes given as headerBytes are counted here: a payload was already counted when
// queuedSend took it, and counting the whole packet would count it twice.
void CLIMegaSocket::_send(const std::string& host, const std::string& packet, int headerBytes) {
    m_headerBytesSent += headerBytes;
    m_megaPort->send(host, packet.data(), static_cast<int>(packet.size()));
}

void CLIMegaSocket::sendHolePunch(const std::string& host) {
    _send(host, CLIMegaMakeHolePunch(), CLIMEGA_DATA_HEADER_SIZE);
}

// m_theirSlot is -1 until the first accepted SYN. Cast to 16 bits it would become 65535 and
// address a slot the peer never named.
void CLIMegaSocket::_checkTheirSlot() {
    DW_CHECK(DWLogCh::DW_MEGA_SOCKET, m_theirSlot != -1);
}

// Gives the packet its number at once but sends nothing; _updateEstablished does that later, in
// queue order. A payload should not be empty: the receiver takes a DATA packet of bare header size
// for a keepalive and does not hand it to its owner.
int CLIMegaSocket::queuedSend(const void* bytes, int length) {
    // The limit starts at 4 and grows in _updateEstablished, so a fifth packet queued before any
    // was sent gets -1 and uses up no number.
    if (m_sendQueue.size() >= m_sendQueueLimit) {
        DW_LOG_INFO(DWLogCh::DW_MEGA_SOCKET,
                    m_logPrefix + "send queue full (size is: " + str(m_sendQueueLimit) +
                        "), not enqueuing new data.");
        return -1;
    }
    const int seqNum = m_nextSeqNum;
    // Slot 0 is a placeholder, since the peer's slot may not be known yet; _updateEstablished
    // writes the real one just before sending.
    std::string packet = CLIMegaMakeKeepalive(0, m_nextSeqNum);
    if (length > 0) packet.append(static_cast<const char*>(bytes), length);
    m_sendQueue.push_back(std::move(packet));
    ++m_nextSeqNum;
    m_payloadBytesQueued += std::max(length, 0);
    return seqNum;
}

// Payloads come out in order of arrival, not of sequence number, and duplicates are not removed.
// An owner that needs order must use `sequence`.
bool CLIMegaSocket::recv(std::string& payload, int& sequence) {
    if (m_recvQueue.empty()) return false;
    Received& oldest = m_recvQueue.front();
    payload = oldest.datagram.substr(CLIMEGA_DATA_HEADER_SIZE);
    sequence = oldest.seqNum;
    m_recvQueue.pop_front();
    if (DWNetMonitor* monitor = DWNetMonitor::getInstance())
        monitor->addBytesReceived(static_cast<int64_t>(payload.size()));
    return true;
}

bool CLIMegaSocket::takeFeedback(std::vector<SendFeedback>& records) {
    if (m_feedback.empty()) return false;
    records.insert(records.end(), m_feedback.begin(), m_feedback.end());
    m_feedback.clear();
    return true;
}

// Winding the counter back works because the queued numbers are consecutive and end just below
// m_nextSeqNum. With 102, 103 and 104 queued and 105 next, three records are added and 102 is next
// again.
void CLIMegaSocket::clearSendQueue() {
    for (const std::string& packet : m_sendQueue)
        m_feedback.push_back({CLIMegaRead16(packet, 4), DWTCPR_CLEARED});
    // Must come before the queue is cleared, as it needs its size. The cast wraps: 3 packets
    // queued and 1 next gives 65534.
    m_nextSeqNum = static_cast<uint16_t>(m_nextSeqNum - m_sendQueue.size());
    m_sendQueue.clear();
}

CLIMegaSocket::Stats CLIMegaSocket::getStats() const {
    Stats stats;
    stats.packetsSent = m_sender.getNumSent();
    stats.packetsAcknowledged = m_sender.getNumACKs();
    stats.dataReceived = m_dataReceived;
    stats.dataOutOfOrder = m_dataOutOfOrder;
    stats.rttUsec = m_sender.getRtt();
    // Payload counts from the moment it is queued, headers from when they are sent, so this figure
    // can run ahead of the network.
    stats.bytesSent = m_payloadBytesQueued + m_headerBytesSent;
    stats.bytesReceived = m_payloadBytesReceived + m_headerBytesReceived;
    return stats;
}

// Records the peer's slot and answers with a SYNACK echoing the peer's own time, from which the
// peer computes its round trip. A repeated SYN, even in ESTAB, is answered again, which makes up
// for a lost SYNACK.
void CLIMegaSocket::onSYN(const std::string& from, const CLIMegaPacket_SYN& syn, bool matched) {
    _received(CLIMEGA_SYN_SIZE);
    const State before = m_state;
    if (before < CONNECTING || before > ESTAB) {
        DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET, "Socket '" + m_address + "' received SYN from '" +
                                                  from + "' while in state '" + getStateName() +
                                                  "', ignoring.");
        return;
    }
    // Only the first SYN moves the state. SYN_RCVD and SYN_MATCHED are handled alike from here on;
    // `matched` only decides which of the two is shown.
    if (before == CONNECTING || before == SYN_SENT) m_state = matched ? SYN_MATCHED : SYN_RCVD;
    // Before ESTAB our own SYN goes back too, straight to where the peer's came from and without
    // waiting for the send clocks of onUpdate.
    if (before <= SYN_MATCHED) {
        DW_CHECK(DWLogCh::DW_MEGA_SOCKET, m_ourSlot != -1);
        _send(from, CLIMegaMakeSYN(static_cast<uint16_t>(m_ourSlot), m_token, _elapsedMsec()),
              CLIMEGA_SYN_SIZE);
    }
    m_theirSlot = syn.slot;
    _send(from, CLIMegaMakeSYNACK(syn.slot, syn.token, syn.elapsedMsec, from), CLIMEGA_SYNACK_SIZE);
    // The address the SYN really came from replaces the one in the peer's Zuri address, so later
    // SYNs from onUpdate go there. The data route is not touched; only SYNACK and SYNACKACK set
    // it.
    if (strcasecmp(from.c_str(), m_natHost.host.c_str()) != 0) {
        DW_LOG_INFO(DWLogCh::DW_MEGA_SOCKET,
                    m_logPrefix + "Received peer '" + m_address +
                        "' response along unexpected route, dropping route '" + m_natHost.host +
                        "' and adopting '" + from + "'");
        m_natHost.host = from;
    }
}

// Completes the handshake and picks the route by round trip. If our SYN left 1200 ms after
// creation and its echo arrives 1260000 µs after creation, the round trip is 60000 µs.
void CLIMegaSocket::onSYNACK(const CLIMegaPacket_SYNACK& synack, const std::string& from) {
    _received(CLIMEGA_SYNACK_SIZE);
    if (synack.token != m_token) {
        DW_LOG_LIMITED(m_refusedSynackLog, DWLogCh::DW_MEGA_SOCKET, DWLog::WARN,
                       "Socket '" + m_address + "' received SYNACK with mismatched token from '" +
                           from + "', ignoring.");
        return;
    }
    const std::string opening =
        "Socket '" + m_address + "' received SYNACK from '" + from + "' while in state '";
    // The echo is our own SYN's time: one from the future was never ours, and its negative
    // round trip would beat every honest route for good.
    const int64_t rtt = (_now() - m_createdUsec) - 1000 * int64_t(synack.echoedMsec);
    // In the other states the switch below ignores the packet anyway, so the time is judged only
    // where it could be used.
    if (rtt < 0 && m_state >= SYN_RCVD && m_state <= ESTAB) {
        DW_LOG_LIMITED(m_refusedSynackLog, DWLogCh::DW_MEGA_SOCKET, DWLog::WARN,
                       "Socket '" + m_address + "' received SYNACK from '" + from +
                           "' echoing a time " + str(-rtt / 1000) + "ms ahead, ignoring.");
        return;
    }
    switch (m_state) {
        case SYN_RCVD:
        case SYN_MATCHED:
            DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET,
                         opening + getStateName() + "', going to ESTAB and responding ACK.");
            m_state = ESTAB;
            m_establishedUsec = _now();
            break;
        // Goes on to the comparison below, so that a quicker path answering late can still take
        // over the route.
        case ESTAB:
            break;
        // Before the peer's SYN its slot is unknown and the SYNACKACK could not be addressed; past
        // ESTAB the connection is ending.
        default:
            DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET, opening + getStateName() + "', ignoring.");
            return;
    }
    // A best of 0 means nothing measured yet. After a first 60 ms, a SYNACK at 12 ms moves the
    // route and one at 80 ms does not; an equal time keeps the current route.
    if (m_bestRtt == 0 || rtt < m_bestRtt) {
        if (from != m_route.host) {
            if (m_bestRtt == 0) {
                DW_LOG_TRACE(
                    DWLogCh::DW_MEGA_SOCKET,
                    "Socket '" + m_address + "' received SYNACK along first route '" + from + "'");
            } else {
                DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET, "Socket '" + m_address +
                                                          "' received SYNACK along faster route '" +
                                                          from + "' (" + str(rtt / 1000) + "ms < " +
                                                          str(m_bestRtt / 1000) + "ms)");
            }
            m_route.host = from;
        }
        m_bestRtt = rtt;
    } else {
        DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET,
                     "Socket '" + m_address + "' received SYNACK along slower route '" + from +
                         "' (" + str(rtt / 1000) + "ms >= " + str(m_bestRtt / 1000) +
                         "ms), keeping '" + m_route.host + "'");
    }
    // Sent for a slower SYNACK as well, over the chosen route, so each accepted SYNACK gives the
    // peer another chance to reach ESTAB.
    _checkTheirSlot();
    _send(m_route.host, CLIMegaMakeHeader(CLIMPT_SYNACKACK, static_cast<uint16_t>(m_theirSlot)),
          CLIMEGA_HEADER_SIZE);
}

// The second way into ESTAB, for when the peer's SYNACK was lost or is late. It too needs the
// peer's SYN first, since without it there is no slot to send data to.
void CLIMegaSocket::onSYNACKACK(const std::string& from) {
    _received(CLIMEGA_HEADER_SIZE);
    switch (m_state) {
        case CONNECTING:
        case SYN_SENT:
            DW_LOG_LIMITED(m_refusedSynackackLog, DWLogCh::DW_MEGA_SOCKET, DWLog::WARN,
                           "Received SYNACKACK in '" + getStateName() + "', ignoring.");
            return;
        case SYN_RCVD:
        case SYN_MATCHED:
            m_state = ESTAB;
            m_establishedUsec = _now();
            // With no round trip measured, the sender's address serves as a provisional route.
            // m_bestRtt stays 0, so the first SYNACK to arrive replaces it whatever its time.
            if (m_bestRtt == 0) {
                m_route.host = from;
                DW_LOG_WARN(DWLogCh::DW_MEGA_SOCKET,
                            "No route selected in SYN_RCVD and received SYNACKACK from '" + from +
                                "' for '" + m_address + "', choosing route.");
            }
            return;
        default:
            DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET, "Received SYNACKACK from '" + from + "' in '" +
                                                      getStateName() + "', ignoring.");
    }
}

// Counts the packet, acknowledges it and queues its payload for recv. The ACK goes to the address
// the packet came from, which need not be m_route.
void CLIMegaSocket::onDATA(const std::string& datagram, const std::string& from,
                           const CLIMegaPacket_Header& header) {
    (void)header;
    _received(CLIMEGA_DATA_HEADER_SIZE);
    ++m_dataReceived;
    m_payloadBytesReceived += static_cast<int64_t>(datagram.size()) - CLIMEGA_DATA_HEADER_SIZE;
    const bool isKeepAlive = datagram.size() == CLIMEGA_DATA_HEADER_SIZE;
    DW_CHECK(DWLogCh::DW_MEGA_SOCKET, m_theirSlot != -1 || isKeepAlive);
    const uint16_t seqNum = CLIMegaRead16(datagram, 4);
    // Blast mode sends no ACKs, not even for keepalives.
    if (!m_blastMode)
        _send(from, CLIMegaMakeACK(static_cast<uint16_t>(m_theirSlot), seqNum), CLIMEGA_ACK_SIZE);
    // The peer's first number may be any value, so the first packet received sets the starting
    // point.
    if (m_highestRecvSeqNum == -1) m_highestRecvSeqNum = seqNum;
    int64_t h = m_highestRecvSeqNum;
    int64_t s = seqNum;
    // Of two numbers more than half the range apart, the smaller is taken to be past the wrap.
    // With 65530 highest, 4 becomes 65540 and is the new highest; with 4 highest, 65530 compares
    // with 65540 and counts as out of order. A repeat of the highest changes neither.
    if (h - s > 32768) s += 65536;
    if (s - h > 32768) h += 65536;
    if (s < h) ++m_dataOutOfOrder;
    if (s > h) m_highestRecvSeqNum = seqNum;
    if (!isKeepAlive) m_recvQueue.push_back({datagram, seqNum});
}

void CLIMegaSocket::onACK(uint16_t seqNum) {
    _received(CLIMEGA_ACK_SIZE);
    m_sender.onACK(seqNum);
    DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET,
                 "Megasocket '" + m_address + "' received ACK for seqNum #" + str(seqNum));
}

void CLIMegaSocket::onFIN(const std::string& from) {
    _received(CLIMEGA_HEADER_SIZE);
    _checkTheirSlot();
    // Answered in every state, since the peer repeats its FIN until it gets a reply, and an
    // earlier FINACK may have been lost.
    _send(from, CLIMegaMakeHeader(CLIMPT_FINACK, static_cast<uint16_t>(m_theirSlot)),
          CLIMEGA_HEADER_SIZE);
    if (m_state != CLOSED) {
        DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET,
                     "Received FIN from '" + m_address + "' in " + getStateName() + ", closing.");
        m_state = CLOSED;
    }
}

void CLIMegaSocket::onFINACK() {
    _received(CLIMEGA_HEADER_SIZE);
    if (m_state != CLEANUP) {
        DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET, "Received FINACK from '" + m_address + "' in " +
                                                  getStateName() + ", cleaning up.");
        m_state = CLEANUP;
    }
}

// Only an established peer needs to be told. Packets still queued are no longer sent, as the queue
// is emptied in ESTAB alone, so an owner that wants them sent must wait before closing.
void CLIMegaSocket::onClose() {
    if (m_state == ESTAB) {
        DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET,
                     "Socket to '" + m_address + "' is ESTAB on close; closing.");
        _checkTheirSlot();
        _send(m_route.host, CLIMegaMakeHeader(CLIMPT_FIN, static_cast<uint16_t>(m_theirSlot)),
              CLIMEGA_HEADER_SIZE);
        m_state = CLOSING;
    } else {
        DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET, "Socket to '" + m_address + "' is " + getStateName() +
                                                  " on close; cleaning up directly.");
        m_state = CLEANUP;
    }
    // Cleared in both branches: the socket can outlive the close, and must not keep a pointer to
    // an owner that may be gone.
    m_owner = nullptr;
}

// waitUsec is only ever lowered, so one variable can be passed through many sockets and end as the
// shortest wait.
void CLIMegaSocket::onUpdate(int64_t& waitUsec, int ourSlot, int64_t& budget) {
    const int64_t now = _now();
    DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET, "Updating '" + m_address + "' in '" + getStateName() +
                                              "': lastRecv=" + str((now - m_lastRecvUsec) / 1000) +
                                              "ms, sent=" + str(m_sender.getNumSent()) +
                                              ", ackd=" + str(m_sender.getNumACKs()));
    switch (m_state) {
        case CONNECTING:
            m_state = SYN_SENT;
            [[fallthrough]];
        case SYN_SENT:
        // SYNs go on after the peer's SYN has come, because that does not show that ours arrived.
        case SYN_RCVD:
        case SYN_MATCHED: {
            // Built anew on each pass because it carries the current elapsed time; an old one
            // would make the round trip look longer.
            const std::string syn =
                CLIMegaMakeSYN(static_cast<uint16_t>(ourSlot), m_token, _elapsedMsec());
            if (m_tryLocal) waitUsec = std::min(waitUsec, m_lanHost.send(m_megaPort, 1, syn, now));
            waitUsec = std::min(waitUsec, m_natHost.send(m_megaPort, 2, syn, now));
            break;
        }
        case ESTAB:
            _updateEstablished(waitUsec, budget);
            break;
        case CLOSING: {
            _checkTheirSlot();
            const std::string fin =
                CLIMegaMakeHeader(CLIMPT_FIN, static_cast<uint16_t>(m_theirSlot));
            // onClose sent its FIN without setting this clock, so the first update in CLOSING
            // sends another at once; after that one goes out per second.
            waitUsec = std::min(waitUsec, m_route.send(m_megaPort, 1, fin, now));
            break;
        }
        case CLOSED:
        case CLEANUP:
            break;
        default:
            DW_LOG_ERROR(DWLogCh::DW_MEGA_SOCKET, "Unknown state #" + str(m_state));
            DWAbort();
    }
}

// Passes on finished packets' outcomes, sends what budget and pacing allow, adapts the queue
// limit, then sends a keepalive if the connection was idle.
void CLIMegaSocket::_updateEstablished(int64_t& waitUsec, int64_t& budget) {
    // At most a second until the next call, the keepalive interval; canSend gets it by reference
    // to report its own wait.
    int64_t localWait = 1'000'000;
    std::vector<CLITcpSender::Feedback> fresh;
    m_sender.takeFeedback(fresh);
    // Keepalives never reach the owner.
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
        if (m_keepAliveSeqNums.erase(it->seqNum)) it->kind = -1;
    }
    for (const CLITcpSender::Feedback& f : fresh)
        if (f.kind != -1) m_feedback.push_back({f.seqNum, f.kind});

    // Taken before sending, to tell afterwards whether a full queue was emptied in one pass.
    const size_t queued = m_sendQueue.size();
    DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET, "Updating '" + m_address + "' in ESTAB, sending " +
                                              str(queued) + " packets, budget=" + str(budget) +
                                              ", throttle=" + (m_throttled ? "true" : "false"));
    bool sentAny = false;
    while (!m_sendQueue.empty()) {
        std::string& packet = m_sendQueue.front();
        const int64_t length = static_cast<int64_t>(packet.size());
        // A packet goes whole or not at all, and the budget covers its header too. The loop stops
        // instead of trying a smaller one further back, which keeps the sequence order.
        if (m_throttled && budget < length) break;
        DW_ASSERT(DWLogCh::DW_MEGA_SOCKET, packet.size() >= CLIMEGA_DATA_HEADER_SIZE);
        const uint16_t seqNum = CLIMegaRead16(packet, 4);
        // Asked last, after the budget, so that every yes is followed by a send. Blast mode asks
        // the fixed-rate pacer and bypasses the congestion sender.
        if (m_blastMode ? !m_pacer.canSend(localWait) : !m_sender.canSend(seqNum, localWait)) break;
        // Fills in the slot that queuedSend left as 0.
        CLIMegaWrite16(packet, 2, static_cast<uint16_t>(m_theirSlot));
        _send(m_route.host, packet, CLIMEGA_DATA_HEADER_SIZE);
        if (DWNetMonitor* monitor = DWNetMonitor::getInstance()) monitor->addBytesSent(length);
        DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET, "Megasocket '" + m_address + "' sent " + str(length) +
                                                  " byte DATA seqNum #" + str(seqNum) + " (" +
                                                  str(m_sendQueue.size() - 1) + " remain to send)");
        if (m_throttled) budget -= length;
        m_sendQueue.pop_front();
        sentAny = true;
    }
    const int64_t now = _now();
    // Data shows the peer we are alive as well as a keepalive does, so the idle second starts
    // over.
    if (sentAny) m_keepAliveTimer.start = now;
    // A full queue emptied in one pass means the owner's refills are the bottleneck. The limit
    // doubles from 4 through 8, 16, 32 and 64 to 128 and stays there.
    if (queued == m_sendQueueLimit && m_sendQueue.empty()) {
        DW_LOG_TRACE(DWLogCh::DW_MEGA_SOCKET,
                     "Sending faster than queue allows, extending queue length from " +
                         str(m_sendQueueLimit) + " to " + str(2 * m_sendQueueLimit));
        if (m_sendQueueLimit < S_SEND_QUEUE_SIZE) {
            m_sendQueueLimit *= 2;
        } else {
            DW_LOG_WARN(DWLogCh::DW_MEGA_SOCKET, "Trying to send longer than 128 queue, ignoring.");
        }
    }
    // The queue must be empty: a keepalive takes the next new number, so it would overtake queued
    // packets with lower ones and break the consecutive run clearSendQueue counts on.
    if (m_keepAliveTimer.checkAndRestart(now) && m_sendQueue.empty()) {
        _checkTheirSlot();
        if (m_blastMode || m_sender.canSend(m_nextSeqNum, localWait)) {
            _send(m_route.host,
                  CLIMegaMakeKeepalive(static_cast<uint16_t>(m_theirSlot), m_nextSeqNum),
                  CLIMEGA_DATA_HEADER_SIZE);
            // Remembered so that the outcome of this number is withheld from the owner, who never
            // queued it.
            m_keepAliveSeqNums.insert(m_nextSeqNum);
            DW_LOG_TRACE(
                DWLogCh::DW_MEGA_SOCKET,
                "Megasocket '" + m_address + "' sent KEEPALIVE seqNum #" + str(m_nextSeqNum));
            ++m_nextSeqNum;
        }
    }
    waitUsec = std::min(waitUsec, localWait);
}
