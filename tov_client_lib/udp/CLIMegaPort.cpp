#include "CLIMegaPort.h"

#include <sys/socket.h>

#include <algorithm>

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

}  // namespace

CLIMegaPort::CLIMegaPort(CLIConfig* config, DWClock clock)
    : m_config(config),
      m_reopenTimer(0, S_REOPEN_USEC),
      m_lastLoopUsec(clock()),
      m_lastSlot(DWRandom() % 65535),
      m_clock(std::move(clock)) {}

CLIMegaPort::~CLIMegaPort() {
    DW_LOG_INFO(DWLogCh::DW_MEGA_PORT, "Shutting down megaport");
    if (m_udpPort) DWNetUdpPortClose(m_udpPort);
    m_udpPort = nullptr;
    DW_CHECK(DWLogCh::DW_MEGA_PORT, !m_eventSetEntry);
    // Closed sockets and those nobody owns go; an owner still points at the others.
    std::set<CLIMegaSocket*> gone(m_closingSockets.begin(), m_closingSockets.end());
    for (const auto& [slot, socket] : m_slotTable)
        if (!socket->getOwner()) gone.insert(socket);
    for (CLIMegaSocket* socket : gone) delete socket;
}

bool CLIMegaPort::openPort() {
    DW_CHECK(DWLogCh::DW_MEGA_PORT, !m_udpPort);
    m_udpPort = DWNetUdpPortOpen("0.0.0.0:0", false);
    if (!m_udpPort) {
        DW_LOG_WARN(DWLogCh::DW_MEGA_PORT, "Unable to open UDP port, retrying later.");
        return false;
    }
    m_localAddress = DWNetUdpPortGetLocalHost(m_udpPort);
    const int bytes = S_RECEIVE_BUFFER_BYTES;
    if (::setsockopt(m_udpPort->socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        DW_LOG_WARN(DWLogCh::DW_MEGA_PORT,
                    "Could not enlarge the receive buffer of '" + m_localAddress + "'");
    DW_LOG_INFO(DWLogCh::DW_MEGA_PORT, "Opened UDP MegaPort '" + m_localAddress + "'");
    return true;
}

bool CLIMegaPort::checkAlive() {
    if (m_udpPort && DWNetUdpPortIsAlive(m_udpPort)) return true;
    if (!m_udpPort) return false;
    DW_LOG_WARN(DWLogCh::DW_MEGA_PORT, "Zuri port died for '" + m_localAddress + "', reopening.");
    removeEventSetEntry();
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
        if (m_reopenTimer.checkAndRestart(now) && !openPort())
            m_reopenTimer.interval = std::min(m_reopenTimer.interval * 2, S_MAX_REOPEN_USEC);
        if (!m_udpPort) return std::max<int64_t>(m_reopenTimer.getRemainingUsec(now), 500'000);
    }
    if (!checkAlive()) return std::max<int64_t>(m_reopenTimer.getRemainingUsec(now), 1);
    return std::min<int64_t>(updateSockets(now), 250'000);
}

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

CLIMegaSocket* CLIMegaPort::openSocket(const std::string& address, int token) {
    std::string outer, type, lan, natType, peerNat;
    DWMegaUtilsParseAddress(address, outer, type, lan, natType, peerNat);
    const std::string ourPublicIp = DWGetIP(m_externalAddress);
    const std::string peerPublicIp = DWGetIP(peerNat);
    const bool tryLocal = ourPublicIp == peerPublicIp;
    DW_LOG_TRACE(DWLogCh::DW_MEGA_PORT, "Opening megasocket to '" + address + "' (token #" +
                                            str(token) + ")" +
                                            (tryLocal ? ", trying local connection" : ""));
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
    for (auto it = m_unmatchedSyns.begin(); it != m_unmatchedSyns.end(); ++it) {
        if (it->syn.token != token) continue;
        DW_LOG_INFO(DWLogCh::DW_MEGA_PORT, "Found unmatched SYN queued for socket '" + address +
                                               "' with token #" + str(token) + ", accepting.");
        const UnmatchedSyn record = *it;
        m_unmatchedSyns.erase(it);
        s->onSYN(record.sender, record.syn, true);
        break;
    }
    return s;
}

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

bool CLIMegaPort::popStunMessage(std::string& text, std::string& sender) {
    if (m_stunQueue.empty()) return false;
    sender = std::move(m_stunQueue.front().first);
    text = std::move(m_stunQueue.front().second);
    m_stunQueue.pop_front();
    return true;
}

void CLIMegaPort::removeEventSetEntry() {
    if (!m_eventSetEntry) return;
    DWNetEventSetRemoveEntry(m_eventSet, m_eventSetEntry);
    m_eventSetEntry = nullptr;
    m_eventSet = nullptr;
}

void CLIMegaPort::updateEventSet(DWNetEventSet* eventSet, bool remove) {
    if (!eventSet) {
        DW_LOG_WARN(DWLogCh::DW_MEGA_PORT, "NULL event set");
        return;
    }
    if (m_udpPort && !remove) {
        if (!m_eventSetEntry) {
            DW_ASSERT(DWLogCh::DW_MEGA_PORT,
                      m_eventSetEntry = DWNetEventSetAddUDPPortEntry(eventSet, m_udpPort));
            m_eventSet = eventSet;
        }
        return;
    }
    removeEventSetEntry();
}

void CLIMegaPort::processPackets(std::set<CLIMegaSocket*>& received) {
    received.clear();
    if (!checkAlive()) return;
    std::string datagram;
    std::string sender;
    // A bounded batch: datagrams sent faster than they are read would keep the thread here, and
    // every download it drives would wait. The rest stay for the next pass (the port is still
    // readable), and what the socket cannot hold the system drops.
    for (size_t taken = 0; taken < S_MAX_DATAGRAMS_PER_CALL && m_udpPort &&
                           DWNetUdpPortRecv(m_udpPort, datagram, sender);
         ++taken)
        processDatagram(datagram, sender, received);
}

void CLIMegaPort::processDatagram(const std::string& datagram, const std::string& sender,
                                  std::set<CLIMegaSocket*>& received) {
    if (CLIMegaIsTextMessage(datagram)) {
        if (m_stunQueue.size() < S_MAX_STUN_QUEUE) {
            DW_LOG_TRACE(DWLogCh::DW_MEGA_PORT, "Received DWP packet of " + str(datagram.size()) +
                                                    " bytes from '" + sender + "'");
            m_stunQueue.emplace_back(sender, datagram);
        } else {
            DW_LOG_LIMITED(m_textDroppedLog, DWLogCh::DW_MEGA_PORT, DWLog::WARN,
                           "Dropping incoming DWP packet of " + str(datagram.size()) +
                               " bytes from '" + sender + "' because recv queue is of size " +
                               str(m_stunQueue.size()) + ", ignoring.");
        }
        return;
    }
    CLIMegaPacket_Header header;
    if (!CLIMegaCheckPacket(datagram, sender, header, &m_rejectedLog)) return;
    if (header.type == CLIMPT_SYN) {
        const CLIMegaPacket_SYN syn = CLIMegaReadSYN(datagram);
        for (const auto& [slot, socket] : m_slotTable) {
            if (socket->getToken() != syn.token) continue;
            received.insert(socket);
            socket->onSYN(sender, syn, false);
            return;
        }
        const int64_t now = _now();
        for (UnmatchedSyn& record : m_unmatchedSyns) {
            if (record.syn.token != syn.token) continue;
            record.arrivalUsec = now;
            return;
        }
        const std::string text =
            "Received SYN from '" + sender + "' with ummatched token #" + str(syn.token);
        if (m_unmatchedSyns.size() >= S_MAX_UNMATCHED_SYNS) {
            DW_LOG_LIMITED(m_synDroppedLog, DWLogCh::DW_MEGA_PORT, DWLog::WARN,
                           text + ", but ignoring because " + str(m_unmatchedSyns.size()) +
                               " already queued.");
            return;
        }
        DW_LOG_LIMITED(m_synQueuedLog, DWLogCh::DW_MEGA_PORT, DWLog::INFO, text + ", queuing.");
        m_unmatchedSyns.push_back({now, sender, syn});
        return;
    }
    const auto found = m_slotTable.find(header.slot);
    if (found == m_slotTable.end()) {
        const bool quiet = header.type == CLIMPT_FIN || header.type == CLIMPT_FINACK ||
                           header.type == CLIMPT_ACK ||
                           (header.type == CLIMPT_DATA &&
                            datagram.size() == static_cast<size_t>(CLIMEGA_DATA_HEADER_SIZE));
        DW_LOG_LIMITED(m_unknownSlotLog, DWLogCh::DW_MEGA_PORT, quiet ? DWLog::INFO : DWLog::WARN,
                       "Received '" + CLIMegaPacketTypeName(header.type) + "' from '" + sender +
                           "' for invalid slot #" + str(header.slot) + ", ignoring.");
        return;
    }
    CLIMegaSocket* socket = found->second;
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

int64_t CLIMegaPort::updateSockets(int64_t now) {
    while (!m_unmatchedSyns.empty() &&
           now - m_unmatchedSyns.front().arrivalUsec > S_UNMATCHED_SYN_USEC) {
        const UnmatchedSyn& oldest = m_unmatchedSyns.front();
        DW_LOG_LIMITED(m_synGivenUpLog, DWLogCh::DW_MEGA_PORT, DWLog::INFO,
                       "Gave up on unmatched SYN token #" + str(oldest.syn.token) + " from '" +
                           oldest.sender + "'");
        m_unmatchedSyns.pop_front();
    }

    if (m_sendRate == 0) {
        m_byteBudget = 4'294'967'295;
    } else if (m_sendRate > 0) {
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
        for (size_t turns = 0; turns < m_slotTable.size() && m_byteBudget != 0; ++turns) {
            it->second->onUpdate(wait, it->first, m_byteBudget);
            if (++it == m_slotTable.end()) it = m_slotTable.begin();
        }
    }

    for (auto it = m_closingSockets.begin(); it != m_closingSockets.end();) {
        CLIMegaSocket* s = *it;
        if (s->getState() != CLIMegaSocket::CLEANUP &&
            now - s->getLastRecvUsec() <= S_CLOSING_SILENCE_USEC) {
            ++it;
            continue;
        }
        const std::string address = s->getRemoteAddress();
        DW_LOG_INFO(DWLogCh::DW_MEGA_PORT, "Deleting socket to '" + address + "'");
        const auto found = m_slotTable.find(s->getOurSlot());
        if (found != m_slotTable.end() && found->second == s) {
            DW_LOG_INFO(
                DWLogCh::DW_MEGA_PORT,
                "Clearing '" + address + "' from slot table entry #" + str(s->getOurSlot()));
            m_slotTable.erase(found);
        } else {
            DW_LOG_WARN(DWLogCh::DW_MEGA_PORT,
                        "Unable to find '" + address + "' in slot table, closing anyway.");
        }
        delete s;
        it = m_closingSockets.erase(it);
    }
    return wait <= 0 ? 1'000'000 : wait;
}
