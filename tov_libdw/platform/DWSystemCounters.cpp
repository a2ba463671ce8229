/*
 * Samples CPU, disk, swap and network counters from the kernel's text files, plus this process's
 * own CPU time and the processor count. The readers that take a root folder fill a local result
 * and copy it to the caller's only once the parse has succeeded, so a failure leaves the output
 * untouched. They share no state. The exception is the CPU reader object, which keeps a descriptor
 * open between calls and falls back to the whole-file reader when the head of the file isn't
 * enough. Apart from the processor count, the figures are running totals, so a rate takes the
 * difference of two samples.
 */
#include "DWSystemCounters.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace {

// Appends to lines without clearing it. Reaching the end of the file is the normal way out of the
// loop; only a real read error, which sets badbit, makes the result false.
bool readLines(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return !in.bad();
}

// "Udp: InDatagrams NoPorts ..." followed by "Udp: 123 4 ...": the names of the first line of a
// prefix with the numbers of the second.
bool snmpTable(const std::vector<std::string>& lines, const std::string& prefix,
               std::map<std::string, uint64_t>& out) {
    // The colon keeps longer prefixes out: "UdpLite:" doesn't match "Udp:".
    const std::string head = prefix + ":";
    // Stops one short of the end because line i + 1 must exist to hold the numbers.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].compare(0, head.size(), head) != 0) continue;
        if (lines[i + 1].compare(0, head.size(), head) != 0) return false;
        std::istringstream names(lines[i].substr(head.size()));
        std::istringstream values(lines[i + 1].substr(head.size()));
        std::string name, value;
        while (names >> name) {
            // Fewer numbers than names fails the whole table, since the pairing could no longer be
            // relied on; surplus numbers are ignored.
            if (!(values >> value)) return false;
            // Some fields (Tcp MaxConn) are signed; a negative one is of no use here.
            if (value.empty() || value[0] == '-') {
                out[name] = 0;
                continue;
            }
            // stoull throws for text without leading digits and for values beyond 64 bits; both
            // become a plain false here.
            try {
                out[name] = std::stoull(value);
            } catch (...) {
                return false;
            }
        }
        return true;
    }
    return false;
}

bool lookup(const std::map<std::string, uint64_t>& table, const char* name, uint64_t& out) {
    auto it = table.find(name);
    if (it == table.end()) return false;
    out = it->second;
    return true;
}

// The numbers after "cpu " in line (user nice system idle iowait irq softirq steal, then the
// guest fields, which user time already holds).
bool parseCpuLine(const char* line, const char* end, DWCpuTimes& out) {
    uint64_t value[8] = {};
    // Skips "cpu ", which both callers have already matched, so the line holds at least these four
    // characters.
    const char* at = line + 4;
    for (uint64_t& v : value) {
        while (at < end && (*at == ' ' || *at == '\t')) ++at;
        // The end test comes first so that *at is never read past the line. A line with fewer than
        // eight numbers fails here.
        if (at == end || *at < '0' || *at > '9') return false;
        uint64_t number = 0;
        for (; at < end && *at >= '0' && *at <= '9'; ++at) {
            const uint64_t digit = static_cast<uint64_t>(*at - '0');
            // Tests before multiplying, as unsigned overflow would wrap silently. With number
            // 1844674407370955161, digit 5 still fits (exactly UINT64_MAX) and digit 6 is refused.
            if (number > (UINT64_MAX - digit) / 10) return false;
            number = number * 10 + digit;
        }
        v = number;
    }
    uint64_t total = 0;
    for (uint64_t v : value) total += v;
    out.total = total;
    // Indexes 3 and 4 are idle and iowait. For "cpu  100 0 50 800 40 0 10 0" the total is 1000 and
    // busy is 160.
    out.busy = total - value[3] - value[4];
    return true;
}

// The "cpu " line within text, or false when none is complete there.
bool findCpuLine(const char* text, size_t size, DWCpuTimes& out) {
    const char* end = text + size;
    for (const char* line = text; line < end;) {
        const char* lineEnd = static_cast<const char*>(memchr(line, '\n', end - line));
        // Without a newline the line may have been cut off by the end of the buffer, and a
        // shortened last number would still parse, as a wrong value.
        if (lineEnd == nullptr) return false;
        // The trailing space tells the summary line from the per-processor ones such as "cpu0".
        if (lineEnd - line >= 4 && memcmp(line, "cpu ", 4) == 0)
            return parseCpuLine(line, lineEnd, out);
        line = lineEnd + 1;
    }
    return false;
}

}  // namespace

bool DWReadCpuTimes(const std::string& root, DWCpuTimes& out) {
    std::vector<std::string> lines;
    if (!readLines(root + "/proc/stat", lines)) return false;
    for (const std::string& line : lines) {
        if (line.compare(0, 4, "cpu ") != 0) continue;
        return parseCpuLine(line.data(), line.data() + line.size(), out);
    }
    return false;
}

DWCpuTimesReader::DWCpuTimesReader(const std::string& root) : m_root(root) {}

DWCpuTimesReader::~DWCpuTimesReader() {
    if (m_fd >= 0) close(m_fd);
}

bool DWCpuTimesReader::read(DWCpuTimes& out) {
    // The kernel's file is never replaced; a fixture's may be, so it is opened for each read.
    if (!m_root.empty()) return DWReadCpuTimes(m_root, out);
    if (m_fd < 0) m_fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) return false;
    // The line comes first in the kernel's file; its head is enough, whatever the processors.
    char head[1024];
    ssize_t got;
    do {
        // Reading at offset 0 leaves the file position alone, so each call sees the counters from
        // the start without seeking. A signal's interruption just repeats the read.
        got = pread(m_fd, head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // Dropping the descriptor makes the next call open the file afresh.
        close(m_fd);
        m_fd = -1;
        return false;
    }
    if (findCpuLine(head, static_cast<size_t>(got), out)) return true;
    // Not in the head: the whole file decides.
    return DWReadCpuTimes(m_root, out);
}

bool DWReadDiskTimes(const std::string& root, DWDiskTimes& out) {
    std::set<std::string> disks;
    std::error_code error;
    std::filesystem::directory_iterator it(root + "/sys/block", error);
    if (error) return false;
    for (const auto& entry : it) {
        std::error_code ignored;
        // Looks at the link itself without following it, so the entry counts wherever the link
        // points.
        auto link = std::filesystem::symlink_status(entry.path() / "device", ignored);
        if (std::filesystem::exists(link)) disks.insert(entry.path().filename().string());
    }
    std::vector<std::string> lines;
    if (!readLines(root + "/proc/diskstats", lines)) return false;
    DWDiskTimes sum;
    for (const std::string& line : lines) {
        // major minor name reads merged sectors ms-reading writes merged sectors ms-writing ...
        std::istringstream fields(line);
        std::string major, minor, name;
        uint64_t v[8] = {};
        if (!(fields >> major >> minor >> name)) continue;
        bool complete = true;
        for (uint64_t& value : v)
            if (!(fields >> value)) complete = false;
        // Old kernels give partitions four numbers only; disks always have the full set.
        if (!complete || disks.count(name) == 0) continue;
        // Index 3 is ms-reading and index 7 ms-writing. Partitions were skipped above, so I/O on
        // sda1 isn't added again to that of sda.
        sum.readMs += v[3];
        sum.writeMs += v[7];
    }
    // With no matching disk this is still a success, with both sums zero.
    out = sum;
    return true;
}

bool DWReadSwapCounts(const std::string& root, DWSwapCounts& out) {
    std::vector<std::string> lines;
    if (!readLines(root + "/proc/vmstat", lines)) return false;
    bool haveIn = false, haveOut = false;
    DWSwapCounts counts;
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string name;
        uint64_t value = 0;
        if (!(fields >> name >> value)) continue;
        if (name == "pswpin") {
            counts.pagesIn = value;
            haveIn = true;
        } else if (name == "pswpout") {
            counts.pagesOut = value;
            haveOut = true;
        }
    }
    if (!haveIn || !haveOut) return false;
    out = counts;
    return true;
}

bool DWReadNetCounts(const std::string& root, DWNetCounts& out) {
    std::vector<std::string> lines;
    if (!readLines(root + "/proc/net/snmp", lines)) return false;
    // One map per protocol, so that a field name found in both tables can't overwrite the other's
    // value.
    std::map<std::string, uint64_t> udp, tcp;
    if (!snmpTable(lines, "Udp", udp) || !snmpTable(lines, "Tcp", tcp)) return false;
    DWNetCounts counts;
    const bool ok =
        lookup(udp, "InDatagrams", counts.udpInDatagrams) &&
        lookup(udp, "OutDatagrams", counts.udpOutDatagrams) &&
        lookup(udp, "NoPorts", counts.udpNoPorts) && lookup(udp, "InErrors", counts.udpInErrors) &&
        lookup(tcp, "InSegs", counts.tcpInSegs) && lookup(tcp, "OutSegs", counts.tcpOutSegs) &&
        lookup(tcp, "RetransSegs", counts.tcpRetransSegs) &&
        lookup(tcp, "AttemptFails", counts.tcpAttemptFails);
    if (!ok) return false;
    out = counts;
    return true;
}

uint64_t DWGetProcessCpuTimeUsec() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    auto usec = [](const timeval& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_usec);
    };
    return usec(usage.ru_utime) + usec(usage.ru_stime);
}

int DWGetProcessorCount() {
    // sysconf gives -1 on failure, which becomes 1, so a caller can divide by the result.
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : 1;
}
