// Time: one wall clock in signed 64-bit microseconds since 1970, timers and time stamps.
#pragma once

#include <cstdint>
#include <string>

class DWTime {
public:
    static int64_t getEpochTimeUsec();
    // UTC "%02d%02d%02d_%02d%02d%02d" (two-digit year, month, day, hour, minute, second).
    static std::string getCompactTimestamp();
};
