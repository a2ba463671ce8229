/*
 * Turns kernel counters into load figures: the constructor probes four sources, update stores
 * timed samples, and the getters compute their figures from the newest two. One index from 0 to 12
 * ties the parts together. It selects the name in S_COUNTER_PATHS, the source in _sourceOf, the
 * field in counterValue and the arithmetic in _format, so these must change together. _format
 * returns a status and logs nothing; its callers decide whether to warn and what stands in for a
 * missing figure. Rates need two stored samples, while the two running totals are available after
 * one.
 */
#include "DWSystemMonitor.h"

#include "DWLog.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"

namespace {

// The failure statuses a counter can report, with the numbers and texts the digest's readers
// know from the performance-data interface.
const int32_t S_INVALID_HANDLE = static_cast<int32_t>(0xC0000BBC);
// These statuses have the top bit set, so as int32_t they are negative and cannot be mistaken for
// the 0 with which _format reports success.
const int32_t S_CSTATUS_INVALID_DATA = static_cast<int32_t>(0xC0000BBA);
const int32_t S_INVALID_DATA = static_cast<int32_t>(0xC0000BC6);
const int32_t S_CALC_NEGATIVE_VALUE = static_cast<int32_t>(0x800007D6);

const struct {
    int32_t status;
    const char* text;
} S_STATUS_TEXTS[] = {
    {S_INVALID_HANDLE, "The handle is not a valid PDH object."},
    {S_CSTATUS_INVALID_DATA, "The returned data is not valid."},
    {S_INVALID_DATA, "The specified object does not contain valid data."},
    {S_CALC_NEGATIVE_VALUE, "A counter with a negative value was detected."},
};

// Left-hand names, then right-hand ones where they differ.
const char* const S_COUNTER_PATHS[DWSystemMonitor::S_COUNTER_COUNT][2] = {
    {"\\Processor(_Total)\\% Processor Time", nullptr},
    {"\\PhysicalDisk(_Total)\\% Disk Read Time", nullptr},
    {"\\PhysicalDisk(_Total)\\% Disk Write Time", nullptr},
    {"\\Memory\\Pages Input/sec", nullptr},
    {"\\Memory\\Pages Output/sec", nullptr},
    {"\\UDP\\Datagrams Received/sec", "\\UDPv4\\Datagrams Received/sec"},
    {"\\UDP\\Datagrams Sent/sec", "\\UDPv4\\Datagrams Sent/sec"},
    {"\\UDP\\Datagrams No Port/sec", "\\UDPv4\\Datagrams No Port/sec"},
    {"\\UDP\\Datagrams Received Errors", "\\UDPv4\\Datagrams Received Errors"},
    {"\\TCP\\Segments Received/sec", "\\TCPv4\\Segments Received/sec"},
    {"\\TCP\\Segments Sent/sec", "\\TCPv4\\Segments Sent/sec"},
    {"\\TCP\\Segments Retransmitted/sec", "\\TCPv4\\Segments Retransmitted/sec"},
    {"\\TCP\\Connection Failures", "\\TCPv4\\Connection Failures"},
};

// The counter's kernel value in a sample; totals (8, 12) are shown as they are, the others as
// rates.
uint64_t counterValue(int index, const DWCpuTimes&, const DWDiskTimes& disk,
                      const DWSwapCounts& swap, const DWNetCounts& net) {
    // Index 0 has no case, because _format computes the processor figure itself from two fields,
    // busy and total, rather than from one counter.
    switch (index) {
        case 1:
            return disk.readMs;
        case 2:
            return disk.writeMs;
        case 3:
            return swap.pagesIn;
        case 4:
            return swap.pagesOut;
        case 5:
            return net.udpInDatagrams;
        case 6:
            return net.udpOutDatagrams;
        case 7:
            return net.udpNoPorts;
        case 8:
            return net.udpInErrors;
        case 9:
            return net.tcpInSegs;
        case 10:
            return net.tcpOutSegs;
        case 11:
            return net.tcpRetransSegs;
        case 12:
            return net.tcpAttemptFails;
        default:
            return 0;
    }
}

std::string osVersionText() {
    bool wow64 = false;
    std::string type, version;
    DWGetOSInfo(wow64, type, version);
    return version;
}

}  // namespace

DWSystemMonitor& DWSystemMonitor::getInstance() {
    // The static pointer is set once, even when several threads arrive together. The object behind
    // it is never deleted, so code running during process exit can still use it.
    static DWSystemMonitor* const s_instance =
        new DWSystemMonitor("", DWSystemClock(), osVersionText());
    return *s_instance;
}

DWSystemMonitor::DWSystemMonitor(const std::string& root, const DWClock& clock,
                                 const std::string& osVersion, int64_t intervalUsec)
    : _root(root), _clock(clock), _updateTimer(0, intervalUsec) {
    // Only the first character counts: "6.1" gives 6 and selects the right-hand names, "5.1" keeps
    // the left-hand ones. An empty text counts as 0. This must be settled before the loop below,
    // since getCounterPath reads _rightColumn.
    const char first = osVersion.empty() ? '0' : osVersion[0];
    _rightColumn = first >= '0' && first <= '9' && first - '0' > 5;

    std::string failed;
    bool anyAdded = false;
    Sample probe;
    for (int source = 0; source < SOURCE_COUNT; ++source) {
        // The probe's values are thrown away; only the success of the read is kept. The result is
        // not revised later, so a source that fails here stays out of every sample.
        _added[source] = _readSource(static_cast<Source>(source), probe);
        anyAdded = anyAdded || _added[source];
    }
    // Failures are found per source but listed per counter, so one unreadable source can add
    // several names: two for disk, eight for the network.
    for (int i = 0; i < S_COUNTER_COUNT; ++i)
        if (!_added[_sourceOf(i)])
            failed += std::string(getCounterPath(i)) + "PDH_CSTATUS_NO_OBJECT; ";
    // With no source at all there is no warning: the flag makes update do nothing and toString
    // return its fixed text.
    if (!anyAdded) {
        _counterless = true;
    } else if (!failed.empty()) {
        DW_LOG_WARN(DWLogCh::DW_SYSTEM_MONITOR,
                    "PdhAddCounter failed on the following counters: " + failed);
    }
}

const char* DWSystemMonitor::getCounterPath(int index) const {
    if (index < 0 || index >= S_COUNTER_COUNT) return "";
    const char* right = S_COUNTER_PATHS[index][1];
    return _rightColumn && right ? right : S_COUNTER_PATHS[index][0];
}

DWSystemMonitor::Source DWSystemMonitor::_sourceOf(int index) {
    // The bounds follow the order of S_COUNTER_PATHS; a counter inserted in the middle shifts
    // them.
    if (index == 0) return CPU;
    if (index <= 2) return DISK;
    if (index <= 4) return SWAP;
    return NET;
}

bool DWSystemMonitor::_readSource(Source source, Sample& sample) const {
    switch (source) {
        case CPU:
            return DWReadCpuTimes(_root, sample.cpu);
        case DISK:
            return DWReadDiskTimes(_root, sample.disk);
        case SWAP:
            return DWReadSwapCounts(_root, sample.swap);
        case NET:
            return DWReadNetCounts(_root, sample.net);
        default:
            return false;
    }
}

void DWSystemMonitor::update() {
    // Read before taking the lock, which is fine because the flag is written only in the
    // constructor.
    if (_counterless) return;
    std::lock_guard<std::recursive_mutex> guard(_lock);
    const int64_t now = _clock();
    // Due once the interval has passed in full, so that once-a-second callers sample every
    // fifth call rather than every sixth.
    if (_updateTimer.getRemainingUsec(now) > 0) return;
    // The next interval counts from this moment, not from when the sample was due, so a late call
    // causes no burst of catch-up samples. A source that fails to read below is tried again only
    // at the next sample.
    _updateTimer.start = now;
    Sample sample;
    sample.timeUsec = now;
    for (int source = 0; source < SOURCE_COUNT; ++source)
        sample.read[source] = _added[source] && _readSource(static_cast<Source>(source), sample);
    // The older sample has to be saved before it is overwritten. After the first call _previous is
    // still a default Sample, which is why rates also check _sampleCount.
    _previous = _current;
    _current = sample;
    ++_sampleCount;
}

int32_t DWSystemMonitor::_format(int index, int64_t& value) const {
    const Source source = _sourceOf(index);
    if (!_added[source]) return S_INVALID_HANDLE;
    // These two are running totals, so they need just the current sample; a rate needs two
    // samples, both with its source read.
    const bool total = index == 8 || index == 12;
    if (_sampleCount < (total ? 1 : 2)) return S_INVALID_DATA;
    if (!_current.read[source] || (!total && !_previous.read[source]))
        return S_CSTATUS_INVALID_DATA;

    if (index == 0) {
        // The fields are unsigned in the arithmetic below, so a counter that went backwards must
        // be caught before subtracting or it would wrap to a huge difference.
        if (_current.cpu.total < _previous.cpu.total || _current.cpu.busy < _previous.cpu.busy)
            return S_CALC_NEGATIVE_VALUE;
        const uint64_t ticks = _current.cpu.total - _previous.cpu.total;
        if (ticks == 0) return S_CSTATUS_INVALID_DATA;
        // Busy going from 300 to 450 while total goes from 1000 to 1600 gives 150 * 100 / 600 = 25
        // percent.
        value = static_cast<int64_t>((_current.cpu.busy - _previous.cpu.busy) * 100 / ticks);
        return 0;
    }
    const uint64_t now =
        counterValue(index, _current.cpu, _current.disk, _current.swap, _current.net);
    if (total) {
        value = static_cast<int64_t>(now);
        return 0;
    }
    const uint64_t before =
        counterValue(index, _previous.cpu, _previous.disk, _previous.swap, _previous.net);
    const int64_t elapsedUsec = _current.timeUsec - _previous.timeUsec;
    // The clock may stand still or step back between samples; a zero would divide by zero and a
    // negative value would turn huge in the unsigned cast below.
    if (elapsedUsec <= 0) return S_CSTATUS_INVALID_DATA;
    if (now < before) return S_CALC_NEGATIVE_VALUE;
    // Disk figures: milliseconds busy per millisecond elapsed, as percent; the rest per second.
    // Truncated, in 128 bits so that no counter size overflows.
    const unsigned __int128 scale = index <= 2 ? 100 * 1000 : 1000000;
    // Over 5,000,000 us, a disk going from 1000 to 3500 ms busy gives 2500 * 100,000 / 5,000,000 =
    // 50 percent, and 10,000 more datagrams give 10,000 * 1,000,000 / 5,000,000 = 2000 per second.
    const unsigned __int128 rate =
        static_cast<unsigned __int128>(now - before) * scale / static_cast<uint64_t>(elapsedUsec);
    value = rate > INT64_MAX ? INT64_MAX : static_cast<int64_t>(rate);
    return 0;
}

std::string DWSystemMonitor::_statusText(int32_t status) const {
    std::string text = "[" + DWIntToString(status) + "] ";
    for (const auto& entry : S_STATUS_TEXTS)
        if (entry.status == status) return text + entry.text;
    return text + "<FormatMessage() failed. No error string available.>";
}

bool DWSystemMonitor::_getCounters(int first, int count, int64_t* outputs) {
    // Filled before any counter is formatted, so an early return still leaves each output defined.
    for (int i = 0; i < count; ++i) outputs[i] = -1;
    bool all = true;
    for (int i = 0; i < count; ++i) {
        int64_t value = -1;
        const int32_t status = _format(first + i, value);
        if (status == 0) {
            outputs[i] = value;
            continue;
        }
        all = false;
        // Until two samples exist every rate fails; that is not worth a line.
        if (_sampleCount < 2) continue;
        // The first failure ends the loop, so a call logs at most one warning and the counters
        // after the failed one keep -1.
        DW_LOG_WARN(DWLogCh::DW_SYSTEM_MONITOR,
                    "PdhGetFormattedCounterValue failed with: " + _statusText(status));
        return false;
    }
    return all;
}

int32_t DWSystemMonitor::getCpuUtil() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    int64_t value = 0;
    const int32_t status = _format(0, value);
    if (status == 0) return static_cast<int32_t>(value);
    // A counter that ran backwards yields 0 without a warning here, unlike in _getCounters, which
    // reports that status too.
    if (_sampleCount >= 2 && status != S_CALC_NEGATIVE_VALUE)
        DW_LOG_WARN(DWLogCh::DW_SYSTEM_MONITOR,
                    "PdhGetFormattedCounterValue failed with: " + _statusText(status));
    return 0;
}

bool DWSystemMonitor::getDiskUtil(int32_t& readPercent, int32_t& writePercent) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    int64_t out[2];
    const bool ok = _getCounters(1, 2, out);
    readPercent = static_cast<int32_t>(out[0]);
    writePercent = static_cast<int32_t>(out[1]);
    return ok;
}

bool DWSystemMonitor::getSwapCount(int64_t& pagesInPerSec, int64_t& pagesOutPerSec) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    int64_t out[2];
    const bool ok = _getCounters(3, 2, out);
    pagesInPerSec = out[0];
    pagesOutPerSec = out[1];
    return ok;
}

bool DWSystemMonitor::getUdpCount(int64_t& receivedPerSec, int64_t& sentPerSec,
                                  int64_t& noPortPerSec, int64_t& receiveErrors) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    int64_t out[4];
    // Counters 5 to 8; the last is a total, so after a single sample it is already filled in
    // although the call returns false.
    const bool ok = _getCounters(5, 4, out);
    receivedPerSec = out[0];
    sentPerSec = out[1];
    noPortPerSec = out[2];
    receiveErrors = out[3];
    return ok;
}

bool DWSystemMonitor::getTcpCount(int64_t& receivedPerSec, int64_t& sentPerSec,
                                  int64_t& retransmittedPerSec, int64_t& connectFailures) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    int64_t out[4];
    const bool ok = _getCounters(9, 4, out);
    receivedPerSec = out[0];
    sentPerSec = out[1];
    retransmittedPerSec = out[2];
    connectFailures = out[3];
    return ok;
}

std::string DWSystemMonitor::toString() {
    if (_counterless)
        return "PDH Counterless system (typical on non-English machines), no data available";
    // One sample for the whole line.
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Left uninitialised because the getters write their outputs even when they fail. Their
    // results are ignored: a missing figure shows as -1 in the line, a missing processor figure as
    // 0. The getters lock _lock again, which works because it is recursive.
    int32_t diskRead, diskWrite;
    int64_t swapIn, swapOut, udpIn, udpOut, udpNoPort, udpErrors, tcpIn, tcpOut, tcpRexmit, tcpFail;
    const int32_t cpu = getCpuUtil();
    getDiskUtil(diskRead, diskWrite);
    getSwapCount(swapIn, swapOut);
    getUdpCount(udpIn, udpOut, udpNoPort, udpErrors);
    getTcpCount(tcpIn, tcpOut, tcpRexmit, tcpFail);
    auto n = [](int64_t v) { return DWInt64ToString(v); };
    return "[cpu: " + n(cpu) + "%] " + "[disk, read: " + n(diskRead) + "% write: " + n(diskWrite) +
           "%] " + "[swap, in: " + n(swapIn) + ", out: " + n(swapOut) + "] " +
           "[udp, in: " + n(udpIn) + ", out: " + n(udpOut) + ", noport: " + n(udpNoPort) +
           ", error: " + n(udpErrors) + "] " + "[tcp, in: " + n(tcpIn) + ", out: " + n(tcpOut) +
           ", rexmit: " + n(tcpRexmit) + ", connect fail: " + n(tcpFail) + "] ";
}
