// Time: one wall clock in signed 64-bit microseconds since 1970, timers and time stamps.
// Seconds are signed 64-bit everywhere, so dates after 2038 work.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Seconds since 1970 and microseconds within the second (0 to 999,999).
struct DWTimeOfDay {
    int64_t seconds = 0;
    int32_t microseconds = 0;
};

// Does nothing when out is null.
void DWGetTimeOfDay(DWTimeOfDay* out);

class DWTime {
public:
    static int64_t getEpochTimeUsec();
    // UTC "%02d%02d%02d_%02d%02d%02d" (two-digit year, month, day, hour, minute, second).
    static std::string getCompactTimestamp();

    // "999us", "1.00ms", "1.50s", "1.50m", "2.00h", "1.00d"; negative durations in "us".
    static std::string formatDurationUsec(int64_t usec);

    // The RFC 1123 text ("Thu, 01 Jan 1970 00:00:00 GMT") of seconds since 1970. False (logged
    // at Warn, out unchanged) when the time cannot be written.
    static bool getFormattedDateFromEpochTimeSec(std::string& out, int64_t seconds);

    // Parses an HTTP date in RFC 1123, RFC 850 or ANSI C form, taken as UTC. False (logged, out
    // unchanged) when none of them fits. RFC 850's two-digit year: 70-99 is 19xx, 00-69 20xx.
    static bool getEpochTimeSecFromHttpDate(const std::string& text, int64_t& out);

    // A clock over the monotonic counter, anchored to the wall clock at construction: fine
    // measurements that the setting of the system clock does not disturb.
    class HiResTimer {
    public:
        // Reads the counter (ticks) or its frequency (ticks per second); false when unreadable.
        typedef bool (*CounterReader)(int64_t* value);

        HiResTimer();
        // For tests: a timer over other counter readers.
        HiResTimer(CounterReader readFrequency, CounterReader readCounter);
        virtual ~HiResTimer();
        HiResTimer(const HiResTimer&) = delete;
        HiResTimer& operator=(const HiResTimer&) = delete;

        // Microseconds since 1970; the wall clock once the counter has failed.
        int64_t refTimeUsec();
        void logInfo();
        bool hasFailed();

    private:
        void _construct();
        bool _getFailed();
        void _setFailed();

        CounterReader m_readFrequency;
        CounterReader m_readCounter;
        int64_t m_initialTimeTimeUsec = 0;
        int64_t m_initialTicks = 0;
        int64_t m_ticksPerSec = 0;
        bool m_failed = false;
        std::mutex m_failedLock;
    };

    // The process-wide high-resolution clock, built during static initialisation.
    static HiResTimer& hiResTimer();

private:
    static bool _parseHttpDate(const std::string& text, const char* format, int64_t& out);
};

// An interval timer; an interval of 0 never expires. Owners arm it with start = now.
struct DWTimer {
    int64_t start = 0;     // microseconds since 1970
    int64_t interval = 0;  // microseconds

    DWTimer() = default;
    DWTimer(int64_t startUsec, int64_t intervalUsec) : start(startUsec), interval(intervalUsec) {}

    // Expired when now is later than start + interval (equal is not yet expired).
    bool isExpired() const { return isExpired(DWTime::getEpochTimeUsec()); }
    bool isExpired(int64_t nowUsec) const;
    // When expired, restarts from now (not from the old deadline) and returns true.
    bool checkAndRestart() { return checkAndRestart(DWTime::getEpochTimeUsec()); }
    bool checkAndRestart(int64_t nowUsec);
    // start + interval - now, never below 0.
    int64_t getRemainingUsec() const { return getRemainingUsec(DWTime::getEpochTimeUsec()); }
    int64_t getRemainingUsec(int64_t nowUsec) const;
};
