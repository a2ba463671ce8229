/*
 * Opens a loopback UDP port, publishes its address in the global data, and uses datagrams holding
 * a shared random token to wake the thread that waits on it. checkPort drives the port's life: it
 * opens it, notices when it died and spaces the retries with a timer. updateEventSet then brings
 * the owner's event set in line with the port, and drain or spurious tells real wake-ups from
 * foreign datagrams after the wait. The published address and the open port go together, so other
 * threads find an address only while there is a port to send to.
 */
#include "CLISignal.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "DW.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

// The wake-up port listens on loopback only: nothing outside the machine may wake a thread.
const char* const S_SIGNAL_BIND_HOST = "127.0.0.1:0";
// The bind host's port 0 lets the system choose a free port, so signal() can check only this fixed
// part of an address.
const char* const S_SIGNAL_HOST_PREFIX = "127.0.0.1:";

}  // namespace

// Four random words of eight hex digits make 32 characters; %08x keeps leading zeros, so 0x1f
// becomes "0000001f". The static is initialised once, even when several threads ask first.
const std::string& CLISignal::token() {
    static const std::string value = [] {
        std::random_device device;
        std::string text;
        for (int i = 0; i < 4; ++i) {
            char word[9];
            std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(device()));
            text += word;
        }
        return text;
    }();
    return value;
}

// The key is kept by reference and must outlive this object.
CLISignal::CLISignal(DWJsonDictionary* globalData, const DWJsonDictionary::Key& key)
    : m_globalData(globalData), m_key(key) {
    DW_ASSERT(DWLogCh::CLI_SIGNAL, m_globalData != nullptr);
    m_globalData->remove(m_key);
}

CLISignal::~CLISignal() {
    DW_CHECK(DWLogCh::CLI_SIGNAL, !m_udpPort);
    DW_CHECK(DWLogCh::CLI_SIGNAL, !m_eventSetEntry);
}

void CLISignal::checkPort(bool force) {
    Lock::Scope scope(m_lock);
    if (!m_udpPort) {
        // checkAndRestart first: an expired timer restarts even when force alone would do.
        if (m_reopenTimer.checkAndRestart() || force) {
            _openPort();
            return;
        }
    } else if (DWNetUdpPortIsAlive(m_udpPort)) {
        return;
    } else {
        DW_LOG_WARN(DWLogCh::CLI_SIGNAL, "UDP signaling port died. Will reopen later.");
        m_globalData->remove(m_key);
        DWNetUdpPortClose(m_udpPort);
        m_udpPort = nullptr;
    }
    // A start of 0 means no retry is scheduled. A successful open leaves it at 0, so a port that
    // dies later is first retried after the minimum wait, not after the last doubled one.
    if (m_reopenTimer.start == 0) {
        m_reopenTimer.interval = S_MIN_RETRY_USEC;
        m_reopenTimer.start = DWTime::getEpochTimeUsec();
    }
}

void CLISignal::_openPort() {
    m_udpPort = DWNetUdpPortOpen(S_SIGNAL_BIND_HOST, false);
    if (m_udpPort) {
        // Anyone on the machine can send here: the system drops every datagram but a wake-up,
        // so a flood neither wakes the owner nor costs it a receive. Refused, drain() still
        // tells them apart.
        DWNetUdpPortAcceptOnly(m_udpPort, token());
        const std::string address = DWNetUdpPortGetLocalHost(m_udpPort);
        DW_LOG_INFO(DWLogCh::CLI_SIGNAL, "Created UDP port for signaling " + address);
        m_reopenTimer.start = 0;
        // Published only after the filter has been requested, and with the port number the system
        // chose, which is known only once the port is open.
        m_globalData->setString(m_key, address);
        return;
    }
    // Each failure doubles the wait within the limits: 1 s is followed by 2 s, and 32 s by 60 s
    // rather than 64 s.
    const int64_t interval =
        std::clamp(m_reopenTimer.interval * 2, S_MIN_RETRY_USEC, S_MAX_RETRY_USEC);
    DW_LOG_WARN(DWLogCh::CLI_SIGNAL, "Couldn't open signaling UDP port after. Will retry in " +
                                         DWInt64ToString(interval / 1000000) + "s");
    m_reopenTimer.start = DWTime::getEpochTimeUsec();
    m_reopenTimer.interval = interval;
    m_globalData->remove(m_key);
}

// Must be given the same set each time, because the entry is removed from the set passed in. When
// port and entry are both there or both gone, nothing changes.
void CLISignal::updateEventSet(DWNetEventSet* eventSet) {
    Lock::Scope scope(m_lock);
    if (!eventSet) {
        DW_LOG_WARN(DWLogCh::CLI_SIGNAL, "NULL event set");
        return;
    }
    if (m_udpPort && !m_eventSetEntry) {
        m_eventSetEntry = DWNetEventSetAddUDPPortEntry(eventSet, m_udpPort);
        DW_ASSERT(DWLogCh::CLI_SIGNAL, m_eventSetEntry != nullptr);
    } else if (!m_udpPort && m_eventSetEntry) {
        DWNetEventSetRemoveEntry(eventSet, m_eventSetEntry);
        m_eventSetEntry = nullptr;
    }
}

bool CLISignal::drain() {
    Lock::Scope scope(m_lock);
    if (!m_udpPort) return false;
    bool woken = false;
    std::string& data = m_datagram;
    std::string from, foreign;
    // The port is read until empty, so several wake-ups waiting together give one true.
    while (DWNetUdpPortRecv(m_udpPort, data, from)) {
        if (data == token()) {
            woken = true;
        } else {
            ++m_droppedSinceLog;
            foreign = from;
        }
    }
    const int64_t now = DWTime::getEpochTimeUsec();
    // The count runs on between log lines: after a first line, 3 foreign datagrams at 10 s and 2
    // more at 70 s give one line reporting 5.
    if (!foreign.empty() &&
        (m_lastDropLogUsec == 0 || now - m_lastDropLogUsec >= S_DROP_LOG_USEC)) {
        DW_LOG_WARN(DWLogCh::CLI_SIGNAL, "Dropped " + DWInt64ToString(m_droppedSinceLog) +
                                             " datagram(s) without the wake-up token on " +
                                             m_key.getName() + ", the last from " + foreign + ".");
        m_droppedSinceLog = 0;
        m_lastDropLogUsec = now;
    }
    return woken;
}

bool CLISignal::spurious(const std::list<DWNetEvent>& events) {
    {
        Lock::Scope scope(m_lock);
        // A wait that ended with no events is not spurious: the owner still gets its pass. The
        // same holds when another entry fired, and then nothing is drained here.
        if (events.empty() || !m_eventSetEntry) return false;
        for (const DWNetEvent& event : events)
            if (event.entry != m_eventSetEntry) return false;
    }
    // The lock scope has ended by now; drain() takes the lock itself.
    return !drain();
}

bool CLISignal::signal(const std::string& host) {
    Lock::Scope scope(m_lock);
    if (!DWStartsWith(host, S_SIGNAL_HOST_PREFIX)) {
        DW_LOG_WARN(DWLogCh::CLI_SIGNAL, "Invalid host to send signal to " + host);
        return false;
    }
    if (!m_udpPort) {
        DW_LOG_WARN(DWLogCh::CLI_SIGNAL, "WARN no port for " + m_key.getName());
        return false;
    }
    DW_LOG_TRACE(DWLogCh::CLI_DOWNLOAD_MANAGER, "Sending one byte signal to " + host);
    // Sent from this object's own port, so a thread needs an open port to wake others. The send's
    // outcome is not examined: true does not promise delivery.
    DWNetUdpPortSend(m_udpPort, host, token().data(), token().size());
    return true;
}

void CLISignal::closePort() {
    Lock::Scope scope(m_lock);
    // The address is withdrawn before the port closes, so no thread looks up one that is already
    // dead.
    m_globalData->remove(m_key);
    if (!m_udpPort) return;
    DWNetUdpPortClose(m_udpPort);
    m_udpPort = nullptr;
}

DWNetUdpPort* CLISignal::getPort() {
    Lock::Scope scope(m_lock);
    // The lock covers only reading the pointer; a later checkPort or closePort may close the port,
    // so the caller must not keep it across those calls.
    return m_udpPort;
}
