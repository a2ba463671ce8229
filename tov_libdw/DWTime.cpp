/*
 * Reads the wall clock; the time stamp is the same reading cut to whole seconds.
 */
#include "DWTime.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

int64_t DWTime::getEpochTimeUsec() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Widened before the multiplication, which would overflow a 32-bit time_t.
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

std::string DWTime::getCompactTimestamp() {
    time_t now = static_cast<time_t>(getEpochTimeUsec() / 1000000);
    tm utc{};
    gmtime_r(&now, &utc);
    char buf[32];
    // tm_year counts from 1900 and tm_mon from 0: 123 and 10 print as "2311".
    snprintf(buf, sizeof(buf), "%02d%02d%02d_%02d%02d%02d", utc.tm_year % 100, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buf;
}
