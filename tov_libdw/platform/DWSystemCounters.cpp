#include "DWSystemCounters.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace {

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
    const std::string head = prefix + ":";
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].compare(0, head.size(), head) != 0) continue;
        if (lines[i + 1].compare(0, head.size(), head) != 0) return false;
        std::istringstream names(lines[i].substr(head.size()));
        std::istringstream values(lines[i + 1].substr(head.size()));
        std::string name, value;
        while (names >> name) {
            if (!(values >> value)) return false;
            // Some fields (Tcp MaxConn) are signed; a negative one is of no use here.
            if (value.empty() || value[0] == '-') {
                out[name] = 0;
                continue;
            }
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

}  // namespace

bool DWReadCpuTimes(const std::string& root, DWCpuTimes& out) {
    std::vector<std::string> lines;
    if (!readLines(root + "/proc/stat", lines)) return false;
    for (const std::string& line : lines) {
        if (line.compare(0, 4, "cpu ") != 0) continue;
        // user nice system idle iowait irq softirq steal [guest guest_nice]
        std::istringstream fields(line.substr(4));
        uint64_t value[8] = {};
        for (uint64_t& v : value)
            if (!(fields >> v)) return false;
        uint64_t total = 0;
        for (uint64_t v : value) total += v;
        out.total = total;
        out.busy = total - value[3] - value[4];
        return true;
    }
    return false;
}

bool DWReadDiskTimes(const std::string& root, DWDiskTimes& out) {
    std::set<std::string> disks;
    std::error_code error;
    std::filesystem::directory_iterator it(root + "/sys/block", error);
    if (error) return false;
    for (const auto& entry : it) {
        std::error_code ignored;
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
        sum.readMs += v[3];
        sum.writeMs += v[7];
    }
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
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : 1;
}
