// The machine's load in one line for the logs: processor, disk, swap and UDP/TCP traffic
// figures, each a difference of two kernel counter samples taken at least 5 s apart.
//
// Threading: update runs on the housekeeping thread, toString there and on the download
// engine's; one mutex guards the samples, so a digest never mixes two samples.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "DWClock.h"
#include "DWSystemCounters.h"
#include "DWTime.h"

class DWSystemMonitor {
public:
    static constexpr int64_t S_UPDATE_INTERVAL_USEC = 5000000;
    static constexpr int S_COUNTER_COUNT = 13;

    // The one monitor of the process (real counters, system clock); never destroyed.
    static DWSystemMonitor& getInstance();

    // Readings under root ("" for the real files), times from the clock; the version text's
    // first digit picks the counter names (above 5: the IPv4 names).
    DWSystemMonitor(const std::string& root, const DWClock& clock, const std::string& osVersion,
                    int64_t intervalUsec = S_UPDATE_INTERVAL_USEC);
    DWSystemMonitor(const DWSystemMonitor&) = delete;
    DWSystemMonitor& operator=(const DWSystemMonitor&) = delete;

    // Takes a sample when the interval has passed since the last one (the first call samples).
    void update();

    // Processor time of all processors, percent; 0 when unknown.
    int32_t getCpuUtil();
    // The getters below set every output to -1 first; true when all of them were read.
    bool getDiskUtil(int32_t& readPercent, int32_t& writePercent);
    bool getSwapCount(int64_t& pagesInPerSec, int64_t& pagesOutPerSec);
    bool getUdpCount(int64_t& receivedPerSec, int64_t& sentPerSec, int64_t& noPortPerSec,
                     int64_t& receiveErrors);
    bool getTcpCount(int64_t& receivedPerSec, int64_t& sentPerSec, int64_t& retransmittedPerSec,
                     int64_t& connectFailures);

    std::string toString();
    bool isCounterless() const { return _counterless; }
    // The counter's name as the counter table gives it for this system.
    const char* getCounterPath(int index) const;

private:
    enum Source { CPU, DISK, SWAP, NET, SOURCE_COUNT };
    struct Sample {
        int64_t timeUsec = 0;
        bool read[SOURCE_COUNT] = {};
        DWCpuTimes cpu;
        DWDiskTimes disk;
        DWSwapCounts swap;
        DWNetCounts net;
    };

    static Source _sourceOf(int index);
    bool _readSource(Source source, Sample& sample) const;
    // 0 and the value, or the failure status of the counter.
    int32_t _format(int index, int64_t& value) const;
    // Formats counters first..first+count-1 into outputs; false at the first reported failure.
    bool _getCounters(int first, int count, int64_t* outputs);
    std::string _statusText(int32_t status) const;

    const std::string _root;
    const DWClock _clock;
    DWTimer _updateTimer;
    bool _rightColumn = false;
    bool _added[SOURCE_COUNT] = {};
    bool _counterless = false;
    std::recursive_mutex _lock;
    int32_t _sampleCount = 0;
    Sample _previous;
    Sample _current;
};
