// The machine's and the process's own counters as the kernel keeps them. The /proc and /sys
// readers take a root folder ("" reads the real files) so that tests can hand them a fixture
// tree; each answers false, leaving its output alone, when its file is missing or malformed.
#pragma once

#include <cstdint>
#include <string>

// The "cpu" line of /proc/stat: clock ticks of all processors since boot. Busy is the total
// less idle and iowait; guest time is already counted in user time, so it is left out.
struct DWCpuTimes {
    uint64_t busy = 0;
    uint64_t total = 0;
};
bool DWReadCpuTimes(const std::string& root, DWCpuTimes& out);

// The same line read once a second: the file stays open and is read again from its start, so a
// sample costs one read of its head instead of an open, a whole-file parse and a close. Not
// thread-safe; one owner reads it.
class DWCpuTimesReader {
public:
    explicit DWCpuTimesReader(const std::string& root = "");
    ~DWCpuTimesReader();
    DWCpuTimesReader(const DWCpuTimesReader&) = delete;
    DWCpuTimesReader& operator=(const DWCpuTimesReader&) = delete;
    // As DWReadCpuTimes; a file that could not be opened is tried again on the next call.
    bool read(DWCpuTimes& out);

private:
    const std::string m_root;
    int m_fd = -1;
};

// Milliseconds spent reading and writing, from /proc/diskstats, summed over the physical disks
// (the /sys/block entries with a "device" link; partitions, loop and mapper devices have none).
struct DWDiskTimes {
    uint64_t readMs = 0;
    uint64_t writeMs = 0;
};
bool DWReadDiskTimes(const std::string& root, DWDiskTimes& out);

// Pages swapped in and out since boot (pswpin, pswpout of /proc/vmstat).
struct DWSwapCounts {
    uint64_t pagesIn = 0;
    uint64_t pagesOut = 0;
};
bool DWReadSwapCounts(const std::string& root, DWSwapCounts& out);

// The IPv4 UDP and TCP counters of /proc/net/snmp since boot.
struct DWNetCounts {
    uint64_t udpInDatagrams = 0;
    uint64_t udpOutDatagrams = 0;
    uint64_t udpNoPorts = 0;
    uint64_t udpInErrors = 0;
    uint64_t tcpInSegs = 0;
    uint64_t tcpOutSegs = 0;
    uint64_t tcpRetransSegs = 0;
    uint64_t tcpAttemptFails = 0;
};
bool DWReadNetCounts(const std::string& root, DWNetCounts& out);

// User plus system time of the whole process (all threads), microseconds; 0 when unreadable.
uint64_t DWGetProcessCpuTimeUsec();
// Processors online now; at least 1.
int DWGetProcessorCount();
