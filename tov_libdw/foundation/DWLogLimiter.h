// Keeps lines that outside input can repeat at will (a datagram, a connection, a head) from
// filling the log: one limiter per statement lets `burst` lines through per interval and counts
// the rest, and the first line let through after them says how many there were:
//
//   DW_LOG_LIMITED(m_malformedLog, DWLogCh::DW_MEGA_PORT, DWLog::WARN, "Received ...");
//   ... "Received ... (and 5123 more in the last 10 s)"
//
// A statement whose channel and severity are off neither counts nor builds its text. The limiter
// reads its clock (DWClock), so tests run on virtual time. Any thread may use one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "DWClock.h"
#include "DWLog.h"

class DWLogLimiter {
public:
    static constexpr int64_t S_DEFAULT_INTERVAL_USEC = 10'000'000;

    explicit DWLogLimiter(DWClock clock = DWSystemClock(),
                          int64_t intervalUsec = S_DEFAULT_INTERVAL_USEC, uint32_t burst = 1);
    DWLogLimiter(const DWLogLimiter&) = delete;
    DWLogLimiter& operator=(const DWLogLimiter&) = delete;

    // True when a line may be written now; suffix is then " (and N more in the last S s)" for
    // the N lines held back since the interval began (S: whole seconds since then), or empty.
    bool admit(std::string& suffix);
    // Lines held back and not yet reported.
    uint64_t heldBack() const;

private:
    mutable std::mutex m_lock;
    DWClock m_clock;
    const int64_t m_intervalUsec;
    const uint32_t m_burst;
    bool m_started = false;
    int64_t m_windowStartUsec = 0;
    uint32_t m_admitted = 0;
    uint64_t m_heldBack = 0;
};

#define DW_LOG_LIMITED(limiter, channel, severity, text)                                  \
    do {                                                                                  \
        if (DWLog::isEnabled((channel), (severity))) {                                    \
            std::string dwLogLimitedSuffix;                                               \
            if ((limiter).admit(dwLogLimitedSuffix))                                      \
                DWLog::logStatement((channel), (severity), __FILE__, __PRETTY_FUNCTION__, \
                                    __LINE__, std::string(text) + dwLogLimitedSuffix);    \
        }                                                                                 \
    } while (0)
