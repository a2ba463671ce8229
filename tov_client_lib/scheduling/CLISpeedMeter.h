// A smoothed transfer rate fed with a running byte total. Samples closer than 0.1 s are ignored;
// under 1.5 s apart the old rate keeps the weight of the time missing to 1.5 s. The first
// sample only records the total, so the initial rate holds until the second one.
#pragma once

#include <cstdint>

class CLISpeedMeter {
public:
    explicit CLISpeedMeter(double initialRate = 0) : m_rate(initialRate) {}

    // total: bytes so far; nowUsec: microseconds since 1970 (the owner's clock).
    void update(int64_t total, int64_t nowUsec);

    double getRate() const { return m_rate; }  // bytes per second
    int64_t getLastByteTotal() const { return m_lastByteTotal; }
    int64_t getLastSampleTime() const { return m_lastSampleTime; }  // 0 before the first sample

private:
    int64_t m_lastByteTotal = 0;
    double m_rate;
    int64_t m_lastSampleTime = 0;
};
