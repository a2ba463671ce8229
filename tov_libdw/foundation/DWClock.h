// The one time source that timers, throttlers, back-offs and schedulers read: wall-clock
// microseconds since 1970. Objects take a DWClock (the system clock unless a test hands them a
// DWManualClock), and pass its reading to the explicit-now forms of DWTimer, so their tests run
// on virtual time and never sleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "DWTime.h"

using DWClock = std::function<int64_t()>;

// DWTime::getEpochTimeUsec.
inline DWClock DWSystemClock() {
    return [] { return DWTime::getEpochTimeUsec(); };
}

// A clock that stands still until a test moves it. Safe to read from other threads; it must
// outlive every object it was handed to.
class DWManualClock {
public:
    // 2023-11-14 22:13:20 UTC: a fixed, realistic start.
    explicit DWManualClock(int64_t startUsec = 1'700'000'000'000'000) : _now(startUsec) {}

    int64_t now() const { return _now.load(); }
    void set(int64_t usec) { _now.store(usec); }
    void advance(int64_t usec) { _now.fetch_add(usec); }
    DWClock clock() {
        return [this] { return _now.load(); };
    }

private:
    std::atomic<int64_t> _now;
};
