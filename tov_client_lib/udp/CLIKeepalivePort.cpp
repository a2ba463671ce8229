/*
 * Searches for the longest probe delay that still gets an answer through, by doubling on success
 * and halving on failure. Each update first merges the host list, then reads waiting answers, and
 * only then lets the timer decide on a new probe, so an answer already received is never counted
 * as a miss. m_failures ties the steps together: probe raises it on sending, readAnswers resets
 * it, and the next probe reads what is left as misses. The server at the front of m_hosts is the
 * one being asked.
 */
#include "CLIKeepalivePort.h"

#include <algorithm>
#include <memory>
#include <random>

#include "DWContainerDifference.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWStrUtils.h"
#include "DWStun.h"

#define CH DWLogCh::DW_KEEP_ALIVE_PORT

namespace {

std::string joined(const std::deque<std::string>& hosts) {
    std::string out;
    for (const std::string& host : hosts) out += (out.empty() ? "" : ", ") + host;
    return out;
}

std::string seconds(int64_t usec) {
    return std::to_string(usec / 1'000'000);
}

}  // namespace

// The timer starts at 0 and so counts as long overdue under a normal clock: the first probe goes
// out with the first update that has a host, not one interval later.
CLIKeepalivePort::CLIKeepalivePort(int64_t intervalUsec, DWClock clock)
    : m_interval(intervalUsec), m_probeTimer(0, intervalUsec), m_clock(std::move(clock)) {
    m_udpPort = DWNetUdpPortOpen("0.0.0.0:0", false);
    if (m_udpPort)
        DW_LOG_TRACE(CH, "Opened keepalive port on '" + getLocalAddress() +
                             "', starting with keepalive timeout " + seconds(m_interval) + " s");
    else
        DW_LOG_WARN(CH, "Unable to open keepalive port.");
}

CLIKeepalivePort::~CLIKeepalivePort() {
    if (m_udpPort) DWNetUdpPortClose(m_udpPort);
}

std::string CLIKeepalivePort::getLocalAddress() const {
    return m_udpPort ? DWNetUdpPortGetLocalHost(m_udpPort) : std::string();
}

// Half the delay leaves a margin: at a delay of 16 s the period is 8 s. m_failures includes the
// probe still in flight, so the long wait applies as soon as the eighth unanswered probe in a row
// is sent.
int64_t CLIKeepalivePort::getSafeKeepalivePeriod() const {
    if (m_failures >= S_MAX_FAILURES) return S_MAX_WAIT_USEC;
    return std::max(m_interval / 2, S_MIN_INTERVAL_USEC);
}

void CLIKeepalivePort::updateHosts(const std::vector<std::string>& hosts) {
    std::vector<std::string> removals, additions;
    // Only the differences are applied, as replacing the list would lose the order that the
    // rotation in probe has built up.
    DWComputeAssocContainerDifference(m_hosts, hosts, &removals, &additions);
    if (removals.empty() && additions.empty()) return;
    for (const std::string& gone : removals)
        m_hosts.erase(std::remove(m_hosts.begin(), m_hosts.end(), gone), m_hosts.end());
    // The server being probed stays first; the new ones queue behind in random order.
    std::shuffle(additions.begin(), additions.end(), std::mt19937(DWRandom()));
    m_hosts.insert(m_hosts.end(), additions.begin(), additions.end());
    DW_LOG_TRACE(CH, "The STUN host list has changed to: [" + joined(m_hosts) + "].");
}

void CLIKeepalivePort::update(const std::vector<std::string>& hosts) {
    const bool hadHosts = !m_hosts.empty();
    updateHosts(hosts);
    if (m_hosts.empty()) {
        if (hadHosts)
            DW_LOG_WARN(CH, "The STUN host list is now empty.");
        else
            DW_LOG_TRACE(CH, "The STUN host list is empty.");
        return;
    }
    if (!m_udpPort) return;
    if (!DWNetUdpPortIsAlive(m_udpPort)) {
        // The address is logged before the close because it is read from the port. Afterwards the
        // null pointer makes later updates maintain the host list only.
        DW_LOG_WARN(CH, "Lost keepalive port on '" + getLocalAddress() + "', closing.");
        DWNetUdpPortClose(m_udpPort);
        m_udpPort = nullptr;
        return;
    }
    readAnswers();
    const int64_t now = m_clock();
    if (m_probeTimer.checkAndRestart(now)) probe(now);
}

// Needs a non-empty host list, which update has checked. Drains all waiting datagrams; those from
// other senders, unparsable ones and those that do not match the current token leave the state
// unchanged.
void CLIKeepalivePort::readAnswers() {
    std::string datagram, sender;
    while (m_udpPort && DWNetUdpPortRecv(m_udpPort, datagram, sender)) {
        const std::string& expected = m_hosts.front();
        if (sender != expected) {
            DW_LOG_TRACE(CH, "Received STUN response from wrong server, was '" + sender +
                                 "' but expected '" + expected + "', ignoring.");
            continue;
        }
        std::unique_ptr<DWStun::Message> message =
            DWStun::Message::createFromBuffer(datagram, sender);
        if (!message) continue;
        if (&message->getType() != &DWStun::MessageType::STUN_RESPONSE) {
            DW_LOG_WARN(CH, "Received unexpected response  from '" + sender + "', ignoring.");
            continue;
        }
        if (!DWStun::MappingResponse::castMessage(message.get(), m_token, sender)) continue;
        m_interval *= 2;
        DW_LOG_TRACE(CH, "Received STUN response from '" + sender + "' after " +
                             std::to_string((m_clock() - m_probeTimer.start) / 1000) +
                             "ms, doubling keepalive to " + seconds(m_interval) + "s");
        m_failures = 0;
        // Makes the timer overdue, so update sends the next probe in the same pass, already with
        // the doubled delay.
        m_probeTimer.start = 0;
    }
}

void CLIKeepalivePort::probe(int64_t now) {
    // A count above zero means the last probe went unanswered until its timer ran out. Starting at
    // 8 s, the first miss gives 4 s with the same server, the second 2 s with the next server;
    // each further miss moves on again.
    if (m_failures > 0) {
        m_interval = std::max(m_interval / 2, S_MIN_INTERVAL_USEC);
        if (m_failures == 1) {
            DW_LOG_TRACE(
                CH, "Last STUN request failed, reducing keepalive to " + seconds(m_interval) + "s");
        } else {
            m_hosts.push_back(m_hosts.front());
            m_hosts.pop_front();
            DW_LOG_TRACE(CH, "Last " + std::to_string(m_failures) +
                                 " STUN requests to this server failed, choosing new STUN "
                                 "server '" +
                                 m_hosts.front() + "' and reducing keepalive to " +
                                 seconds(m_interval) + "s; STUN host list has changed to: [" +
                                 joined(m_hosts) + "].");
        }
    }
    // A fresh token per probe lets a late answer to an earlier one be told apart.
    m_token = DWRandom();
    // The delay goes out in milliseconds, while m_interval is in microseconds.
    const std::string text = DWStun::MappingMessage(m_token, m_interval / 1000).serialize();
    DWNetUdpPortSend(m_udpPort, m_hosts.front(), text.data(), static_cast<int>(text.size()));
    // The wait is the requested delay plus time for the answer to arrive: 8 s with no miss waits 9
    // s, and 4 s after one miss waits 6 s.
    m_probeTimer.interval =
        m_interval + std::min<int64_t>((m_failures + 1) * int64_t{1'000'000}, S_MAX_WAIT_USEC);
    m_probeTimer.start = now;
    // Counted as failed until an answer resets it.
    ++m_failures;
}
