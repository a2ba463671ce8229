#include "DWLogLimiter.h"

#include <utility>

DWLogLimiter::DWLogLimiter(DWClock clock, int64_t intervalUsec, uint32_t burst)
    : m_clock(clock ? std::move(clock) : DWSystemClock()),
      m_intervalUsec(intervalUsec > 0 ? intervalUsec : S_DEFAULT_INTERVAL_USEC),
      m_burst(burst > 0 ? burst : 1) {}

bool DWLogLimiter::admit(std::string& suffix) {
    suffix.clear();
    const int64_t now = m_clock();
    std::lock_guard<std::mutex> guard(m_lock);
    // A clock set back starts a new interval rather than holding lines back until it returns.
    if (!m_started || now - m_windowStartUsec >= m_intervalUsec || now < m_windowStartUsec) {
        if (m_heldBack > 0) {
            const int64_t seconds = now > m_windowStartUsec ? (now - m_windowStartUsec) / 1'000'000
                                                            : m_intervalUsec / 1'000'000;
            suffix = " (and " + std::to_string(m_heldBack) + " more in the last " +
                     std::to_string(seconds) + " s)";
        }
        m_started = true;
        m_windowStartUsec = now;
        m_admitted = 1;
        m_heldBack = 0;
        return true;
    }
    if (m_admitted < m_burst) {
        ++m_admitted;
        return true;
    }
    ++m_heldBack;
    return false;
}

uint64_t DWLogLimiter::heldBack() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_heldBack;
}
