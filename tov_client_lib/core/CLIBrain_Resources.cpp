// The resource watchdog (the agent's own CPU share and working set, every ten seconds) and the
// machine's processor load (every pass).
#include "CLIBrain.h"

#include <malloc.h>

#include <algorithm>
#include <memory>
#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "DW.h"
#include "DWLog.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"

namespace {
const int64_t S_CPU_WARN_PERCENT = 30;
const int64_t S_CPU_ABORT_PERCENT = 90;
const int64_t S_MEMORY_WARN_BYTES = 40 * 1024 * 1024;
const int64_t S_MEMORY_ABORT_BYTES = 100 * 1024 * 1024;
// How long the other threads log under the widened filter before the CPU abort.
const int64_t S_WIDENED_LOG_USEC = 1000000;
}  // namespace

CLIBrain::ResourceReadings CLIBrain::systemResourceReadings() {
    ResourceReadings readings;
    readings.processCpuUsec = [] { return DWGetProcessCpuTimeUsec(); };
    readings.processorCount = [] {
        // Read once for the life of the process.
        static const int64_t s_processors = DWGetProcessorCount();
        return s_processors;
    };
    // Under AddressSanitizer the resident set also holds the shadow memory and the quarantine,
    // several times what the agent itself uses: the watchdog judges the agent's own share.
#if defined(__SANITIZE_ADDRESS__)
    constexpr int64_t sanitizerShare = 4;
#else
    constexpr int64_t sanitizerShare = 1;
#endif
    readings.memoryBytes = [] {
        return static_cast<int64_t>(DWGetProcessMemoryUsage()) / sanitizerShare;
    };
    return readings;
}

void CLIBrain::updateCPUAndMemory(int64_t elapsedUsec) {
    const uint64_t cpuUsec = _readings.processCpuUsec();
    // A failed reading (0) gives no percentage now either: against the previous time it would
    // come out negative.
    if (_previousProcessCpuUsec != 0 && cpuUsec != 0 && elapsedUsec > 0) {
        const int64_t processors = _readings.processorCount();
        const int64_t percent = static_cast<int64_t>(cpuUsec - _previousProcessCpuUsec) * 100 /
                                ((processors > 0 ? processors : 1) * elapsedUsec);
        _lastProcessCpuPercent = percent;
        {
            DWAutoLock guard(*_globalData);
            if (percent > _globalData->calc64(CLIGlobalData::cpuMaxPercent))
                _globalData->setInt64(CLIGlobalData::cpuMaxPercent, percent);
            _globalData->setInt64(CLIGlobalData::cpuCurrentPercent, percent);
        }
        const std::string quoted = "CPU use is '" + DWInt64ToString(percent) + "'!";
        if (percent >= S_CPU_WARN_PERCENT) DW_LOG_WARN(DWLogCh::CLI_BRAIN, quoted);
        if (percent >= S_CPU_ABORT_PERCENT &&
            !_configuration->test(CLIConfig::DisableAutoShutdown)) {
            DW_LOG_WARN(DWLogCh::CLI_BRAIN, quoted + ", shutting down.");
            // Every thread's lines for a second, to show what was spinning.
            const DWLog::FilterTokens everything(std::make_unique<DWLog::AllChannelsFilterToken>(
                false, nullptr, DWLog::FilterToken::S_MODE_AND_ABOVE));
            DWLog::s_channelConfig.addFilterTokens(everything);
            DWThreadSleep(S_WIDENED_LOG_USEC);
            DWLog::s_channelConfig.removeFilterTokens(everything);
            DWAbort();
        }
    }
    // Also a failed (0) reading, so that the next run takes no percentage from it.
    _previousProcessCpuUsec = cpuUsec;

    const int64_t memoryBytes = _readings.memoryBytes();
    {
        DWAutoLock guard(*_globalData);
        _globalData->setInt64(CLIGlobalData::memoryBytes, memoryBytes);
        if (memoryBytes > _globalData->calc64(CLIGlobalData::maxMemoryBytes))
            _globalData->setInt64(CLIGlobalData::maxMemoryBytes, memoryBytes);
    }
    if (memoryBytes > S_MEMORY_WARN_BYTES)
        DW_LOG_WARN(DWLogCh::CLI_BRAIN,
                    "Memory use is '" + DWInt64ToString(memoryBytes) + "' bytes!");
    if (memoryBytes > S_MEMORY_ABORT_BYTES) {
        DW_LOG_WARN(DWLogCh::CLI_BRAIN,
                    "Aborting because memory use is '" + DWInt64ToString(memoryBytes) + "' bytes!");
        DWAbort();
    }
    returnFreedMemory(memoryBytes);
}

void CLIBrain::returnFreedMemory(int64_t memoryBytes) {
    // A working set that shrank counts its growth from where it went down to.
    _trimmedMemoryBytes = std::min(_trimmedMemoryBytes, memoryBytes);
    if (memoryBytes < _trimmedMemoryBytes + S_TRIM_GROWTH_BYTES) return;
    malloc_trim(0);
    _trimmedMemoryBytes = _readings.memoryBytes();
}

// ---- SystemCpuMonitor ----

CLIBrain::SystemCpuMonitor::SystemCpuMonitor(const std::string& root) : _reader(root) {
    DWCpuTimes probe;
    _disabled = !_reader.read(probe);
}

CLIBrain::SystemCpuMonitor::~SystemCpuMonitor() = default;

void CLIBrain::SystemCpuMonitor::update() {
    if (_disabled) return;
    DWCpuTimes now;
    const bool read = _reader.read(now);
    // A counter that went back (or stood still) gives no figure, as a failed reading does.
    if (!read || (_primed && (now.total <= _previous.total || now.busy < _previous.busy))) {
        _primed = false;
        _lastValue.store(-1.0);
        return;
    }
    if (_primed)
        _lastValue.store(100.0 * static_cast<double>(now.busy - _previous.busy) /
                         static_cast<double>(now.total - _previous.total));
    _previous = now;
    _primed = true;
}
