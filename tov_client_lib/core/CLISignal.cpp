#include "CLISignal.h"

#include <algorithm>

#include "DW.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

// The wake-up port listens on loopback only: nothing outside the machine may wake a thread.
const char* const S_SIGNAL_BIND_HOST = "127.0.0.1:0";
const char* const S_SIGNAL_HOST_PREFIX = "127.0.0.1:";

}  // namespace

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
    if (m_reopenTimer.start == 0) {
        m_reopenTimer.interval = S_MIN_RETRY_USEC;
        m_reopenTimer.start = DWTime::getEpochTimeUsec();
    }
}

void CLISignal::_openPort() {
    m_udpPort = DWNetUdpPortOpen(S_SIGNAL_BIND_HOST, false);
    if (m_udpPort) {
        const std::string address = DWNetUdpPortGetLocalHost(m_udpPort);
        DW_LOG_INFO(DWLogCh::CLI_SIGNAL, "Created UDP port for signaling " + address);
        m_reopenTimer.start = 0;
        m_globalData->setString(m_key, address);
        return;
    }
    const int64_t interval =
        std::clamp(m_reopenTimer.interval * 2, S_MIN_RETRY_USEC, S_MAX_RETRY_USEC);
    DW_LOG_WARN(DWLogCh::CLI_SIGNAL, "Couldn't open signaling UDP port after. Will retry in " +
                                         DWInt64ToString(interval / 1000000) + "s");
    m_reopenTimer.start = DWTime::getEpochTimeUsec();
    m_reopenTimer.interval = interval;
    m_globalData->remove(m_key);
}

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

void CLISignal::drain() {
    Lock::Scope scope(m_lock);
    if (!m_udpPort) return;
    std::string data, from;
    while (DWNetUdpPortRecv(m_udpPort, data, from)) {
    }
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
    DWNetUdpPortSend(m_udpPort, host, "x", 1);
    return true;
}

void CLISignal::closePort() {
    Lock::Scope scope(m_lock);
    m_globalData->remove(m_key);
    if (!m_udpPort) return;
    DWNetUdpPortClose(m_udpPort);
    m_udpPort = nullptr;
}

DWNetUdpPort* CLISignal::getPort() {
    Lock::Scope scope(m_lock);
    return m_udpPort;
}
