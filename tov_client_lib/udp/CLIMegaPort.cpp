/*
 * Runs the single UDP port that carries the Zuri connections. Datagrams enter through _readBatch,
 * on a reader thread or else inside processPackets; _settle finishes text messages, malformed
 * packets, SYNs with unknown tokens and packets for unknown slots, and the rest go to _dispatch,
 * which calls the CLIMegaSocket. The reader and the manager share the queues, m_liveSlots and
 * m_liveTokens under m_lock, while the slot table and the sockets are left to the manager. update
 * opens or reopens the port, gives connections their turns and deletes closed ones, so it must be
 * called repeatedly. The reader must be joined before its socket is closed.
 */
#include "CLIMegaPort.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "CLIConfig.h"
#include "DW.h"
#include "DWLog.h"
#include "DWMegaUtilsZuri.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

// A Vevedu seeder blasts some 20,000 datagrams a second; the system's default receive buffer
// holds fewer than a hundred of them, so a download thread kept off the processor for a few
// milliseconds would lose whole bursts. The system caps the request at its own maximum.
constexpr int S_RECEIVE_BUFFER_BYTES = 4 << 20;

std::string str(int64_t value) {
    return std::to_string(value);
}

bool isPrivateIp(const std::string& ip) {
    // Network order: the first octet first in memory.
    const uint32_t address = DWNetStringToIp(ip);
    const auto* o = reinterpret_cast<const uint8_t*>(&address);
    return o[0] == 10 || (o[0] == 169 && o[1] == 254) || (o[0] == 192 && o[1] == 168) ||
           (o[0] == 172 && o[1] >= 16 && o[1] <= 31);
}

void appendNumber(std::string& out, unsigned value) {
    // Ten digits hold the largest 32-bit value, 4294967295. The digits come out lowest first and
    // are pushed in reverse: 105 is stored as 5, 0, 1 and appended as "105".
    char digits[10];
    int n = 0;
    // The test comes last so that 0 still yields one digit; an octet of 0 must not vanish from the
    // address.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) out.push_back(digits[--n]);
}

// ip:port of a sender, as DWNetInAddrToHostPort writes it, without its formatting calls: a
// flood's every datagram names its sender.
std::string senderText(const sockaddr_in& from) {
    std::string text;
    text.reserve(21);
    const auto* o = reinterpret_cast<const uint8_t*>(&from.sin_addr.s_addr);
    for (int i = 0; i < 4; ++i) {
        appendNumber(text, o[i]);
        text.push_back(i < 3 ? '.' : ':');
    }
    // The port is in network order in the sockaddr and has to be swapped; the address octets are
    // already in reading order in memory.
    appendNumber(text, ntohs(from.sin_port));
    return text;
}

}  // namespace

// Slots are handed out upwards from a random start, so a new run is unlikely to begin with the
// numbers of the previous one. The batch buffer has one full-size place for each datagram of a
// batch.
CLIMegaPort::CLIMegaPort(CLIConfig* config, DWClock clock, bool ownReader)
    : m_config(config),
      m_reopenTimer(0, S_REOPEN_USEC),
      m_lastLoopUsec(clock()),
      m_lastSlot(DWRandom() % 65535),
      m_clock(std::move(clock)),
      m_ownReader(ownReader),
      m_batchBytes(S_READ_BATCH * DW_NET_UDP_MAX_DATAGRAM) {}

CLIMegaPort::~CLIMegaPort() {
    DW_LOG_INFO(DWLogCh::DW_MEGA_PORT, "Shutting down megaport");
    // The reader polls and reads the port's descriptor, so it has to be joined before the port
    // closes.
    _stopReader();
    if (m_udpPort) DWNetUdpPortClose(m_udpPort);
    m_udpPort = nullptr;
    // _stopReader drops the entry only if a reader was running; without one, the caller must
    // already have taken the port out of its event set.
    DW_CHECK(DWLogCh::DW_MEGA_PORT, !m_eventSetEntry);
    // Closed sockets and those nobody owns go; an owner still points at the others.
    std::set<CLIMegaSocket*> gone(m_closingSockets.begin(), m_closingSockets.end());
    // A closing connection usually still has its slot, so it can turn up in both places; the set
    // keeps it from being deleted twice.
    for (const auto& [slot, socket] : m_slotTable)
        if (!socket->getOwner()) gone.insert(socket);
    for (CLIMegaSocket* socket : gone) delete socket;
    // The events go last, because the reader waits on one and sets the other until it is joined.
    DWEventClose(m_signal);
    DWEventClose(m_stopReader);
}

bool CLIMegaPort::openPort() {
    DW_CHECK(DWLogCh::DW_MEGA_PORT, !m_udpPort);
    m_udpPort = DWNetUdpPortOpen("0.0.0.0:0", false);
    if (!m_udpPort) {
        DW_LOG_WARN(DWLogCh::DW_MEGA_PORT, "Unable to open UDP port, retrying later.");
        return false;
    }
    m_localAddress = DWNetUdpPortGetLocalHost(m_udpPort);
    // A refused buffer size is only logged: the port works with the system's default, but loses
    // more in a burst.
    const int bytes = S_RECEIVE_BUFFER_BYTES;
    if (::setsockopt(m_udpPort->socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        DW_LOG_WARN(DWLogCh::DW_MEGA_PORT,
                    "Could not enlarge the receive buffer of '" + m_localAddress + "'");
    DW_LOG_INFO(DWLogCh::DW_MEGA_PORT, "Opened UDP MegaPort '" + m_localAddress + "'");
    // Cleared before the reader starts, since _readBatch returns at once while the flag is set and
    // checkAlive would close the new port.
    m_receiveFailed = false;
    if (m_ownReader) _startReader();
    return true;
}

// Tells whether the port can be used, and tears it down if it has died. The order matters: the
// event set entry refers to the port or the reader's signal, and the reader uses the descriptor,
// so both are gone before the close. Connections stay in the slot table and carry on once update
// has reopened the port.
bool CLIMegaPort::checkAlive() {
    if (m_udpPort && DWNetUdpPortIsAlive(m_udpPort) && !m_receiveFailed) return true;
    if (!m_udpPort) return false;
    DW_LOG_WARN(DWLogCh::DW_MEGA_PORT, "Zuri port died for '" + m_localAddress + "', reopening.");
    removeEventSetEntry();
    _stopReader();
    DWNetUdpPortClose(m_udpPort);
    m_udpPort = nullptr;
    // The next attempt comes one interval from now.
    m_reopenTimer = DWTimer(_now(), S_REOPEN_USEC);
    return false;
}

void CLIMegaPort::updateLoopTimer(int64_t now) {
    if (now - m_lastLoopUsec > 5'000'000)
        DW_LOG_WARN(DWLogCh::DW_MEGA_PORT,
                    "Loop took " + str((now - m_lastLoopUsec) / 1'000'000) + "s.");
    m_lastLoopUsec = now;
}

int64_t CLIMegaPort::update() {
    const int64_t now = _now();
    updateLoopTimer(now);
    if (!m_udpPort) {
        // Each failed open doubles the interval up to S_MAX_REOPEN_USEC. A port that dies later
        // gets a new timer in checkAlive, which starts again from the short interval.
        if (m_reopenTimer.checkAndRestart(now) && !openPort())
            m_reopenTimer.interval = std::min(m_reopenTimer.interval * 2, S_MAX_REOPEN_USEC);
        // Without a port there is nothing to do before the next attempt, so the caller is told to
        // wait at least half a second.
        if (!m_udpPort) return std::max<int64_t>(m_reopenTimer.getRemainingUsec(now), 500'000);
    }
    if (!checkAlive()) return std::max<int64_t>(m_reopenTimer.getRemainingUsec(now), 1);
    // Capped at 250 ms, however long the connections would be content to wait.
    return std::min<int64_t>(updateSockets(now), 250'000);
}

// Finds the next free slot after the last one given out, wrapping from 65535 to 0, or gives -1. It
// reserves nothing: the caller has to enter the slot in the table. Refusing at 65535 entries
// leaves at least one of the 65536 numbers free, so the search below ends.
int CLIMegaPort::generateNextSlot() {
    if (m_slotTable.size() > 65534) {
        DW_LOG_WARN(DWLogCh::DW_MEGA_PORT,
                    "Cannot add socket to slot table as slot table is full, ignoring.");
        return -1;
    }
    const auto next = [](int slot) { return slot == 65535 ? 0 : slot + 1; };
    int candidate = next(m_lastSlot);
    while (m_slotTable.count(candidate)) {
        DW_LOG_WARN(DWLogCh::DW_MEGA_PORT,
                    "Following slot #" + str(candidate) +
                        " already occupied - increased chance for collisions.");
        candidate = next(candidate);
    }
    return candidate;
}

// Creates a connection, gives it a slot and hands it a SYN that arrived before it existed. If no
// slot is free the connection is still returned, with slot -1 and absent from the slot table.
CLIMegaSocket* CLIMegaPort::openSocket(const std::string& address, int token) {
    std::string outer, type, lan, natType, peerNat;
    DWMegaUtilsParseAddress(address, outer, type, lan, natType, peerNat);
    const std::string ourPublicIp = DWGetIP(m_externalAddress);
    const std::string peerPublicIp = DWGetIP(peerNat);
    // Equal public IPs suggest that both ends sit behind the same NAT, where the direct local
    // route may work.
    const bool tryLocal = ourPublicIp == peerPublicIp;
    DW_LOG_TRACE(DWLogCh::DW_MEGA_PORT, "Opening megasocket to '" + address + "' (token #" +
                                            str(token) + ")" +
                                            (tryLocal ? ", trying local connection" : ""));
    // The config holds milliseconds and the socket takes microseconds: 200 becomes 200000. Without
    // a config both minimums are 0.
    const int64_t minRto = m_config ? m_config->calc64(CLIConfig::MinRtoMsec) * 1000 : 0;
    const int64_t minSto = m_config ? m_config->calc64(CLIConfig::MinStoMsec) * 1000 : 0;
    auto* s = new CLIMegaSocket(token, this, address, tryLocal, minRto, minSto, m_clock);
    if (m_udpPort && !peerPublicIp.empty() && peerNat != "0.0.0.0:0") s->sendHolePunch(peerNat);
    DW_CHECK(DWLogCh::DW_MEGA_PORT, s->getOurSlot() == -1);
    const int slot = generateNextSlot();
    if (slot != -1) {
        DW_LOG_INFO(DWLogCh::DW_MEGA_PORT,
                    "Assigning newly opened socket '" + address + "' to slot #" + str(slot));
        const auto inres = m_slotTable.emplace(slot, s);
        DW_ASSERT(DWLogCh::DW_MEGA_PORT, inres.second);
        s->setOurSlot(slot);
        m_lastSlot = slot;
    }
    std::optional<UnmatchedSyn> early;
    {
        // One step for the reader: a SYN it reads from now on finds the connection.
        const std::lock_guard<std::mutex> lock(m_lock);
        if (slot != -1) _noteLive(slot, static_cast<uint16_t>(token));
        for (auto it = m_unmatchedSyns.begin(); it != m_unmatchedSyns.end(); ++it) {
            if (it->syn.token != token) continue;
            // Copied out before the erase, which destroys the record. The SYN is handled after the
            // lock is released, so the reader is not held up by the connection's work.
            early = *it;
            m_unmatchedSyns.erase(it);
            m_unmatchedTokens.reset(early->syn.token);
            break;
        }
    }
    if (early) {
        DW_LOG_INFO(DWLogCh::DW_MEGA_PORT, "Found unmatched SYN queued for socket '" + address +
                                               "' with token #" + str(token) + ", accepting.");
        s->onSYN(early->sender, early->syn, true);
    }
    return s;
}

// Only starts the closing: updateSockets deletes the object later, once the connection has
// finished or fallen silent. A second call does not queue it again, because two entries would mean
// two deletes.
void CLIMegaPort::closeSocket(CLIMegaSocket* s) {
    DW_ASSERT(DWLogCh::DW_MEGA_PORT, s);
    DW_LOG_INFO(DWLogCh::DW_MEGA_PORT, "Closing megasocket to '" + s->getRemoteAddress() + "'");
    s->onClose();
    if (std::find(m_closingSockets.begin(), m_closingSockets.end(), s) == m_closingSockets.end())
        m_closingSockets.push_back(s);
}

std::vector<CLIMegaSocket*> CLIMegaPort::getSockets() const {
    std::vector<CLIMegaSocket*> sockets;
    sockets.reserve(m_slotTable.size());
    for (const auto& [slot, socket] : m_slotTable) sockets.push_back(socket);
    return sockets;
}

void CLIMegaPort::send(const std::string& host, const char* bytes, int length) {
    if (!m_udpPort) {
        DW_LOG_WARN(DWLogCh::DW_MEGA_PORT,
                    "Cannot send on megaport to '" + host + "' because port not open.");
        return;
    }
    DWNetUdpPortSend(m_udpPort, host, bytes, length);
}

// Takes the oldest text message. When the queue is empty it returns false and leaves both
// arguments as they were.
bool CLIMegaPort::popStunMessage(std::string& text, std::string& sender) {
    const std::lock_guard<std::mutex> lock(m_lock);
    if (m_stunQueue.empty()) return false;
    sender = std::move(m_stunQueue.front().first);
    text = std::move(m_stunQueue.front().second);
    m_stunQueue.pop_front();
    return true;
}

// Returns a copy, because the reader may change the queue as soon as the lock is released.
std::deque<CLIMegaPort::UnmatchedSyn> CLIMegaPort::getUnmatchedSyns() const {
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_unmatchedSyns;
}

size_t CLIMegaPort::getStunQueueLength() const {
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_stunQueue.size();
}

size_t CLIMegaPort::getHandedOverCount() const {
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_handedOver.size();
}

void CLIMegaPort::removeEventSetEntry() {
    if (!m_eventSetEntry) return;
    DWNetEventSetRemoveEntry(m_eventSet, m_eventSetEntry);
    m_eventSetEntry = nullptr;
    m_eventSet = nullptr;
}

// Keeps at most one entry, and may be called before each wait. With remove set, or with the port
// closed, the entry is dropped.
void CLIMegaPort::updateEventSet(DWNetEventSet* eventSet, bool remove) {
    if (!eventSet) {
        DW_LOG_WARN(DWLogCh::DW_MEGA_PORT, "NULL event set");
        return;
    }
    if (m_udpPort && !remove) {
        if (!m_eventSetEntry) {
            // With a reader, the manager waits for the reader's signal, wrapped up as a port;
            // otherwise it waits for the UDP socket itself.
            DWNetUdpPort* watched = m_reader.joinable() ? &m_signalPort : m_udpPort;
            DW_ASSERT(DWLogCh::DW_MEGA_PORT,
                      m_eventSetEntry = DWNetEventSetAddUDPPortEntry(eventSet, watched));
            m_eventSet = eventSet;
        }
        return;
    }
    removeEventSetEntry();
}

// Delivers waiting datagrams to their connections and collects in received those that got one. The
// set is emptied first, even if the port turns out to be dead.
void CLIMegaPort::processPackets(std::set<CLIMegaSocket*>& received) {
    received.clear();
    if (!checkAlive()) return;
    std::vector<Datagram> live;
    if (m_reader.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            const size_t taken = std::min(m_handedOver.size(), S_MAX_DATAGRAMS_PER_CALL);
            live.assign(std::make_move_iterator(m_handedOver.begin()),
                        std::make_move_iterator(m_handedOver.begin() + taken));
            m_handedOver.erase(m_handedOver.begin(), m_handedOver.begin() + taken);
            // Still set while more wait: the next wait ends at once, as a readable socket's would.
            if (m_handedOver.empty()) DWEventWait(m_signal, 0);
        }
        // The reader may be waiting because the queue was full; it rechecks the size after this.
        m_room.notify_one();
    } else {
        // A bounded batch: datagrams sent faster than they are read would keep the thread here,
        // and every download it drives would wait. The rest stay for the next pass (the port is
        // still readable), and what the socket cannot hold the system drops.
        for (size_t taken = 0; taken < S_MAX_DATAGRAMS_PER_CALL && m_udpPort;) {
            // The last batch is trimmed so that the total stays within the limit for one call.
            const size_t read =
                _readBatch(std::min(S_READ_BATCH, S_MAX_DATAGRAMS_PER_CALL - taken), live);
            // The count includes datagrams that _settle finished, so 0 means that the socket gave
            // nothing, not merely that live stayed empty.
            if (read == 0) break;
            taken += read;
        }
    }
    // Runs without m_lock: _dispatch takes it itself on some paths, and a std::mutex must not be
    // locked twice by one thread.
    for (const Datagram& datagram : live) _dispatch(datagram.bytes, datagram.sender, received);
}

// Puts one datagram through the same two steps as one read from the socket. Unlike processPackets
// it adds to received without emptying it.
void CLIMegaPort::processDatagram(const std::string& datagram, const std::string& sender,
                                  std::set<CLIMegaSocket*>& received) {
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        if (_settle(datagram, sender)) return;
    }
    _dispatch(datagram, sender, received);
}

// Reads up to most datagrams without blocking and appends to live those meant for a connection.
// The result is the number read, including empty, oversized and settled ones. Just one thread may
// use it at a time, since the batch buffer is shared: the reader if it runs, otherwise the
// manager.
size_t CLIMegaPort::_readBatch(size_t most, std::vector<Datagram>& live) {
    if (!m_udpPort || m_udpPort->socket < 0 || m_receiveFailed) return 0;
    most = std::min(most, S_READ_BATCH);
    mmsghdr messages[S_READ_BATCH];
    iovec vectors[S_READ_BATCH];
    sockaddr_in senders[S_READ_BATCH];
    for (size_t i = 0; i < most; ++i) {
        vectors[i] = {m_batchBytes.data() + i * DW_NET_UDP_MAX_DATAGRAM,
                      static_cast<size_t>(DW_NET_UDP_MAX_DATAGRAM)};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &senders[i];
        // The kernel overwrites this length with the size of the address it wrote, so it is set
        // anew for each call.
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    // MSG_TRUNC makes each length the datagram's real one.
    const int n = ::recvmmsg(m_udpPort->socket, messages, static_cast<unsigned>(most),
                             MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n <= 0) {
        // Saved at once, as later calls such as logging may change errno.
        const int err = errno;
        if (n < 0 && DWNetIsSeriousSocketError(err)) {
            DW_LOG_WARN(DWLogCh::DW_NET, "WARNING Error when receiving via port '" +
                                             m_localAddress + ", closing." + DWNetErrorText(err));
            m_receiveFailed = true;
        }
        return 0;
    }
    // Settled in place: only what is kept is copied.
    const std::lock_guard<std::mutex> lock(m_lock);
    for (int i = 0; i < n; ++i) {
        const size_t length = messages[i].msg_len;
        if (length == 0) continue;
        std::string sender = senderText(senders[i]);
        // Such a datagram was cut to fit its place in the buffer. Its reported length exceeds that
        // place, so the check must come before the view below is made.
        if (length > static_cast<size_t>(DW_NET_UDP_MAX_DATAGRAM)) {
            DW_LOG_INFO(DWLogCh::DW_NET, "Dropped datagram of " +
                                             str(static_cast<int64_t>(length)) + " bytes from '" +
                                             sender + "' on port '" + m_localAddress + "'");
            continue;
        }
        const std::string_view datagram(m_batchBytes.data() + i * DW_NET_UDP_MAX_DATAGRAM, length);
        if (!_settle(datagram, sender)) live.push_back({std::string(datagram), std::move(sender)});
    }
    return static_cast<size_t>(n);
}

// Decides whether a datagram needs a connection. The caller must hold m_lock. True means finished:
// queued, refused or logged. False means it is to go on to _dispatch. A FIN for slot 7, for
// example, gives false while bit 7 of m_liveSlots is set and otherwise is logged and gives true.
bool CLIMegaPort::_settle(std::string_view datagram, const std::string& sender) {
    if (CLIMegaIsTextMessage(datagram)) {
        // When the queue is full the new message is dropped and the older ones stay.
        if (m_stunQueue.size() < S_MAX_STUN_QUEUE) {
            DW_LOG_TRACE(DWLogCh::DW_MEGA_PORT, "Received DWP packet of " + str(datagram.size()) +
                                                    " bytes from '" + sender + "'");
            m_stunQueue.emplace_back(sender, std::string(datagram));
        } else {
            DW_LOG_LIMITED(m_textDroppedLog, DWLogCh::DW_MEGA_PORT, DWLog::WARN,
                           "Dropping incoming DWP packet of " + str(datagram.size()) +
                               " bytes from '" + sender + "' because recv queue is of size " +
                               str(m_stunQueue.size()) + ", ignoring.");
        }
        return true;
    }
    CLIMegaPacket_Header header;
    if (!CLIMegaCheckPacket(datagram, sender, header, &m_rejectedLog)) return true;
    if (header.type == CLIMPT_SYN) {
        const CLIMegaPacket_SYN syn = CLIMegaReadSYN(datagram);
        // A SYN carries its sender's slot, not ours, so it can be matched by token only.
        if (m_liveTokens.count(syn.token)) return false;
        _queueUnmatchedSyn(sender, syn);
        return true;
    }
    if (m_liveSlots.test(header.slot)) return false;
    // These can trail in after a connection was closed, so they are logged at a lower level. A
    // DATA packet of exactly 6 bytes is a keepalive and counts as quiet; one of 7 bytes carries
    // payload and is a warning.
    const bool quiet = header.type == CLIMPT_FIN || header.type == CLIMPT_FINACK ||
                       header.type == CLIMPT_ACK ||
                       (header.type == CLIMPT_DATA &&
                        datagram.size() == static_cast<size_t>(CLIMEGA_DATA_HEADER_SIZE));
    DW_LOG_LIMITED(m_unknownSlotLog, DWLogCh::DW_MEGA_PORT, quiet ? DWLog::INFO : DWLog::WARN,
                   "Received '" + CLIMegaPacketTypeName(header.type) + "' from '" + sender +
                       "' for invalid slot #" + str(header.slot) + ", ignoring.");
    return true;
}

// Keeps a SYN until openSocket asks for its token or it expires. The caller must hold m_lock. A
// repeated token renews the arrival time of the existing record and adds none, so a peer that
// retries takes up one place.
void CLIMegaPort::_queueUnmatchedSyn(const std::string& sender, const CLIMegaPacket_SYN& syn) {
    const int64_t now = _now();
    // The bit set spares a walk through the list for a token that is not queued; it must therefore
    // change together with the list.
    if (m_unmatchedTokens.test(syn.token)) {
        for (UnmatchedSyn& record : m_unmatchedSyns) {
            if (record.syn.token != syn.token) continue;
            record.arrivalUsec = now;
            return;
        }
    }
    const auto text = [&] {
        return "Received SYN from '" + sender + "' with ummatched token #" + str(syn.token);
    };
    if (m_unmatchedSyns.size() >= S_MAX_UNMATCHED_SYNS) {
        DW_LOG_LIMITED(
            m_synDroppedLog, DWLogCh::DW_MEGA_PORT, DWLog::WARN,
            text() + ", but ignoring because " + str(m_unmatchedSyns.size()) + " already queued.");
        return;
    }
    DW_LOG_LIMITED(m_synQueuedLog, DWLogCh::DW_MEGA_PORT, DWLog::INFO, text() + ", queuing.");
    m_unmatchedSyns.push_back({now, sender, syn});
    m_unmatchedTokens.set(syn.token);
}

// Records what the reader may know of the slot table, which it must not touch itself. The caller
// must hold m_lock. Tokens are counted because connections may share one: with two on token 9 the
// count is 2, and after _noteGone for the first it is 1, so SYNs with token 9 still get through.
void CLIMegaPort::_noteLive(int slot, uint16_t token) {
    m_liveSlots.set(static_cast<size_t>(slot));
    ++m_liveTokens[token];
}

void CLIMegaPort::_noteGone(int slot, uint16_t token) {
    m_liveSlots.reset(static_cast<size_t>(slot));
    const auto it = m_liveTokens.find(token);
    if (it != m_liveTokens.end() && --it->second == 0) m_liveTokens.erase(it);
}

// A packet the settling left for a connection; the connection may have gone since.
void CLIMegaPort::_dispatch(const std::string& datagram, const std::string& sender,
                            std::set<CLIMegaSocket*>& received) {
    CLIMegaPacket_Header header;
    // Checked again because the hand-over carries only the bytes and the sender, not the decoded
    // header.
    if (!CLIMegaCheckPacket(datagram, sender, header, &m_rejectedLog)) return;
    if (header.type == CLIMPT_SYN) {
        const CLIMegaPacket_SYN syn = CLIMegaReadSYN(datagram);
        // The table is keyed by slot, so finding a token takes a walk; the first connection that
        // has it gets the SYN.
        for (const auto& [slot, socket] : m_slotTable) {
            if (socket->getToken() != syn.token) continue;
            received.insert(socket);
            socket->onSYN(sender, syn, false);
            return;
        }
        // The connection was deleted after the SYN was settled, so the SYN now waits like any
        // other unmatched one.
        const std::lock_guard<std::mutex> lock(m_lock);
        _queueUnmatchedSyn(sender, syn);
        return;
    }
    const auto found = m_slotTable.find(header.slot);
    if (found == m_slotTable.end()) {
        const std::lock_guard<std::mutex> lock(m_lock);
        // The slot's live bit was cleared along with its table entry, so this ends in the log line
        // for an unknown slot.
        _settle(datagram, sender);
        return;
    }
    CLIMegaSocket* socket = found->second;
    // Entered before the type is looked at, so even an ignored DATAACK marks the connection as
    // having received something.
    received.insert(socket);
    switch (header.type) {
        case CLIMPT_SYNACK: {
            const CLIMegaPacket_SYNACK synack = CLIMegaReadSYNACK(datagram);
            socket->onSYNACK(synack, sender);
            // Only a SYNACK that answers this connection's own SYN tells us our address.
            if (synack.token == socket->getToken()) noteReportedAddress(synack.address);
            break;
        }
        case CLIMPT_SYNACKACK:
            socket->onSYNACKACK(sender);
            break;
        case CLIMPT_DATA:
            socket->onDATA(datagram, sender, header);
            break;
        case CLIMPT_ACK:
            socket->onACK(CLIMegaRead16(datagram, 4));
            break;
        case CLIMPT_DATAACK:
            break;
        case CLIMPT_FIN:
            socket->onFIN(sender);
            break;
        case CLIMPT_FINACK:
            socket->onFINACK();
            break;
        default:
            break;
    }
}

void CLIMegaPort::noteReportedAddress(const std::string& reported) {
    if (reported == m_externalAddress) return;
    if (isPrivateIp(DWGetIP(reported))) {
        DW_LOG_INFO(DWLogCh::DW_MEGA_PORT,
                    "Not updating external NAT mapping because SYNACK was via local route '" +
                        reported + "'.");
        return;
    }
    DW_LOG_INFO(DWLogCh::DW_MEGA_PORT, "External NAT mapping changed from '" + m_externalAddress +
                                           "' to '" + reported + "' on SYNACK.");
    m_externalAddress = reported;
}

// Does one round of upkeep: expires old SYNs, refills the send budget, gives the connections their
// turns, then deletes finished ones. Deletion comes last, when no iterator over the slot table is
// in use any more. Returns the microseconds until the next round is due.
int64_t CLIMegaPort::updateSockets(int64_t now) {
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        while (!m_unmatchedSyns.empty() &&
               now - m_unmatchedSyns.front().arrivalUsec > S_UNMATCHED_SYN_USEC) {
            const UnmatchedSyn& oldest = m_unmatchedSyns.front();
            DW_LOG_LIMITED(m_synGivenUpLog, DWLogCh::DW_MEGA_PORT, DWLog::INFO,
                           "Gave up on unmatched SYN token #" + str(oldest.syn.token) + " from '" +
                               oldest.sender + "'");
            m_unmatchedTokens.reset(oldest.syn.token);
            m_unmatchedSyns.pop_front();
        }
    }

    // A rate of 0 means no limit in practice: the budget is set to the 32-bit maximum in each
    // round.
    if (m_sendRate == 0) {
        m_byteBudget = 4'294'967'295;
    } else if (m_sendRate > 0) {
        // Adds what the elapsed time allows: at 1,000,000 bytes a second, 20 ms give 20,000 + 1.
        // The extra byte keeps the budget moving when the division rounds to 0, as with 100 bytes
        // a second over 5 ms. The cap below limits saved-up budget to one second's worth.
        m_byteBudget += m_sendRate * (now - m_lastBudgetUsec) / 1'000'000 + 1;
        m_byteBudget = std::min(m_byteBudget, m_sendRate);
    }
    m_lastBudgetUsec = now;

    int64_t wait = 1'000'000;
    if (!m_slotTable.empty()) {
        auto it = m_slotTable.begin();
        if (m_slotTable.size() > 1)
            std::advance(it, DWRandom() % static_cast<int>(m_slotTable.size() - 1));
        DW_ASSERT(DWLogCh::DW_MEGA_PORT, it != m_slotTable.end());
        // Each connection gets at most one turn, wrapping past the end of the table, and the round
        // stops early once the budget is used up. The current entry must stay in the table during
        // its turn, since the iterator moves on from it.
        for (size_t turns = 0; turns < m_slotTable.size() && m_byteBudget != 0; ++turns) {
            it->second->onUpdate(wait, it->first, m_byteBudget);
            if (++it == m_slotTable.end()) it = m_slotTable.begin();
        }
    }

    for (auto it = m_closingSockets.begin(); it != m_closingSockets.end();) {
        CLIMegaSocket* s = *it;
        // A closing connection goes once it reaches CLEANUP, or when its peer has been silent for
        // longer than S_CLOSING_SILENCE_USEC, so a vanished peer cannot keep it forever.
        if (s->getState() != CLIMegaSocket::CLEANUP &&
            now - s->getLastRecvUsec() <= S_CLOSING_SILENCE_USEC) {
            ++it;
            continue;
        }
        const std::string address = s->getRemoteAddress();
        DW_LOG_INFO(DWLogCh::DW_MEGA_PORT, "Deleting socket to '" + address + "'");
        // The pointer is compared as well, so that an entry belonging to another connection is not
        // cleared.
        const auto found = m_slotTable.find(s->getOurSlot());
        if (found != m_slotTable.end() && found->second == s) {
            DW_LOG_INFO(
                DWLogCh::DW_MEGA_PORT,
                "Clearing '" + address + "' from slot table entry #" + str(s->getOurSlot()));
            m_slotTable.erase(found);
            // Only the live marks need the lock, because the reader consults them; it does not use
            // the slot table.
            const std::lock_guard<std::mutex> lock(m_lock);
            _noteGone(s->getOurSlot(), static_cast<uint16_t>(s->getToken()));
        } else {
            DW_LOG_WARN(DWLogCh::DW_MEGA_PORT,
                        "Unable to find '" + address + "' in slot table, closing anyway.");
        }
        // Comes after the table entry and the live marks are gone, so no later packet can be led
        // to the freed object.
        delete s;
        it = m_closingSockets.erase(it);
    }
    return wait <= 0 ? 1'000'000 : wait;
}

// Does nothing if a reader is running or no port is open. If the events cannot be had, m_reader
// stays unjoinable, which makes processPackets and updateEventSet use the socket directly. The
// events are kept across reopenings.
void CLIMegaPort::_startReader() {
    if (m_reader.joinable() || !m_udpPort) return;
    if (!m_signal) m_signal = DWEventOpen();
    if (!m_stopReader) m_stopReader = DWEventOpen();
    if (!m_signal || !m_stopReader) {
        DW_LOG_WARN(DWLogCh::DW_MEGA_PORT, "No reader thread for '" + m_localAddress +
                                               "': the download thread reads the port itself.");
        return;
    }
    m_signalPort.socket = DWEventDescriptor(m_signal);
    m_signalPort.isAlive = true;
    m_signalPort.localHost = m_localAddress;
    // An entry for the socket itself would wake the manager for every datagram.
    removeEventSetEntry();
    // _stopReader leaves the flag set; a new thread would end at once without this.
    m_readerStop = false;
    m_reader = std::thread([this] { _readerLoop(); });
}

// Ends the reader and discards what it had handed over. It must not be called with m_lock held: it
// takes the lock, and the reader needs it to finish.
void CLIMegaPort::_stopReader() {
    if (!m_reader.joinable()) return;
    {
        // Set under the lock so that the reader cannot check the flag, miss the notification and
        // then sleep on m_room.
        const std::lock_guard<std::mutex> lock(m_lock);
        m_readerStop = true;
    }
    m_room.notify_all();
    // Wakes a reader that sits in poll, which the condition variable cannot reach.
    DWEventSet(m_stopReader);
    m_reader.join();
    // Clears the event after the join, or the next reader's poll would find it still set.
    DWEventWait(m_stopReader, 0);
    removeEventSetEntry();
    const std::lock_guard<std::mutex> lock(m_lock);
    m_handedOver.clear();
    DWEventWait(m_signal, 0);
}

// Moves datagrams from the socket to m_handedOver until told to stop or the socket fails. It waits
// in two places, for room in the queue and in poll, and _stopReader wakes both.
void CLIMegaPort::_readerLoop() {
    pthread_setname_np(pthread_self(), "CLIZuriReader");
    std::vector<Datagram> live;
    // The descriptors are taken once, so the port may not be closed or replaced while this thread
    // runs.
    pollfd fds[2] = {{m_udpPort->socket, POLLIN, 0}, {DWEventDescriptor(m_stopReader), POLLIN, 0}};
    // After a full batch more is likely waiting: read again before waiting.
    bool full = false;
    while (!m_readerStop) {
        {
            // The manager's share is full: the socket's buffer holds the rest meanwhile.
            std::unique_lock<std::mutex> lock(m_lock);
            m_room.wait(lock,
                        [this] { return m_readerStop || m_handedOver.size() < S_MAX_HANDED_OVER; });
            if (m_readerStop) break;
        }
        if (!full) {
            // There is no timeout, as the stop event ends the wait. An interrupted poll falls
            // through to the read, which does not block.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            // The flag was set before the event, so the loop condition sees it and ends.
            if (fds[1].revents != 0) continue;
            // A pending error of an ordinary kind (a datagram that met a closed port) is read
            // and cleared by the receive; a serious one ends the socket there.
            if (fds[0].revents & POLLNVAL) m_receiveFailed = true;
        }
        live.clear();
        // Compares the number read, not the number kept: a full batch of malformed packets leaves
        // live empty, yet more may still be waiting.
        full = _readBatch(S_READ_BATCH, live) == S_READ_BATCH;
        if (!live.empty()) {
            const std::lock_guard<std::mutex> lock(m_lock);
            // The room check came before the read, so the queue can exceed S_MAX_HANDED_OVER by up
            // to one batch less one datagram.
            for (Datagram& datagram : live) m_handedOver.push_back(std::move(datagram));
            DWEventSet(m_signal);
        }
        if (m_receiveFailed) {
            // The manager finds the dead socket at its next check; woken to look now.
            DWEventSet(m_signal);
            break;
        }
    }
}
