// The /proc (and /sys/block) readers of the system monitor and of the process table, over a tree
// of the target's own that the input writes: no text crashes a reader, a reader that answers
// false leaves its output alone, the monitor's two samples give a bounded log line, and a
// process described is the one asked for with a base name of its image.
// The first byte picks what is written; the rest is split at NUL into the files' texts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DWClock.h"
#include "DWStrUtils.h"
#include "DWSystemCounters.h"
#include "DWSystemMonitor.h"
#include "FuzzProcess.h"
#include "zv_common.h"

namespace fs = std::filesystem;

namespace {

// Made once, removed at exit (the folder's text outlives the handler that removes it). In
// memory where the machine has it: a disk's file system flushes each rewritten file.
const std::string& tree() {
    static std::string folder =
        std::string(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + "/fuzz-proc-XXXXXX";
    static const bool once = [] {
        if (!mkdtemp(folder.data())) abort();
        atexit([] {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        });
        return true;
    }();
    (void)once;
    return folder;
}

void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> parts(const std::string& text, size_t count) {
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < count) {
        const size_t end = text.find('\0', start);
        if (end == std::string::npos) break;
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    out.push_back(start <= text.size() ? text.substr(start) : std::string());
    out.resize(count);
    return out;
}

// Each line a disk of /sys/block (a folder with a "device" link), when it can name one.
void writeDisks(const std::string& names) {
    const std::string block = tree() + "/sys/block";
    std::error_code ignored;
    fs::remove_all(block, ignored);
    fs::create_directories(block);
    std::vector<std::string> lines;
    DWSplitList(lines, names, "\n", true, false);
    for (const std::string& name : lines) {
        if (name.empty() || name.size() > 32 || name == "." || name == ".." ||
            name.find('/') != std::string::npos)
            continue;
        fs::create_directories(block + "/" + name, ignored);
        fs::create_symlink("../../devices/" + name, block + "/" + name + "/device", ignored);
    }
}

// The monitor's files: stat, diskstats and its disks, vmstat, net/snmp.
void writeCounters(const std::vector<std::string>& texts) {
    write(tree() + "/proc/stat", texts[0]);
    write(tree() + "/proc/diskstats", texts[1]);
    writeDisks(texts[2]);
    write(tree() + "/proc/vmstat", texts[3]);
    write(tree() + "/proc/net/snmp", texts[4]);
}

template <class T>
void checkReader(bool (*reader)(const std::string&, T&), const T& sentinel,
                 bool (*same)(const T&, const T&)) {
    T out = sentinel;
    if (!reader(tree(), out) && !same(out, sentinel)) abort();
}

void checkCounters(const std::string& text) {
    writeCounters(parts(text, 5));
    checkReader<DWCpuTimes>(DWReadCpuTimes, {7, 11}, [](const DWCpuTimes& a, const DWCpuTimes& b) {
        return a.busy == b.busy && a.total == b.total;
    });
    checkReader<DWDiskTimes>(DWReadDiskTimes, {7, 11},
                             [](const DWDiskTimes& a, const DWDiskTimes& b) {
                                 return a.readMs == b.readMs && a.writeMs == b.writeMs;
                             });
    checkReader<DWSwapCounts>(DWReadSwapCounts, {7, 11},
                              [](const DWSwapCounts& a, const DWSwapCounts& b) {
                                  return a.pagesIn == b.pagesIn && a.pagesOut == b.pagesOut;
                              });
    checkReader<DWNetCounts>(
        DWReadNetCounts, {7, 11, 13, 17, 19, 23, 29, 31},
        [](const DWNetCounts& a, const DWNetCounts& b) {
            return a.udpInDatagrams == b.udpInDatagrams && a.udpOutDatagrams == b.udpOutDatagrams &&
                   a.udpNoPorts == b.udpNoPorts && a.udpInErrors == b.udpInErrors &&
                   a.tcpInSegs == b.tcpInSegs && a.tcpOutSegs == b.tcpOutSegs &&
                   a.tcpRetransSegs == b.tcpRetransSegs && a.tcpAttemptFails == b.tcpAttemptFails;
        });
}

// Two samples 5 s apart, the second from the input's second half of files.
void checkMonitor(const std::string& text) {
    const std::vector<std::string> texts = parts(text, 10);
    writeCounters({texts.begin(), texts.begin() + 5});
    DWManualClock clock;
    DWSystemMonitor monitor(tree(), clock.clock(), "6.1.0");
    monitor.update();
    writeCounters({texts.begin() + 5, texts.end()});
    clock.advance(DWSystemMonitor::S_UPDATE_INTERVAL_USEC);
    monitor.update();
    monitor.getCpuUtil();
    int32_t read = 0, written = 0;
    monitor.getDiskUtil(read, written);
    int64_t a = 0, b = 0, c = 0, d = 0;
    monitor.getSwapCount(a, b);
    monitor.getUdpCount(a, b, c, d);
    monitor.getTcpCount(a, b, c, d);
    if (monitor.toString().size() > FuzzLogWriter::S_LONGEST_LINE) abort();
}

// Processes 4242 and 4243: a status text and an image link each.
void checkProcesses(const std::string& text) {
    const std::vector<std::string> texts = parts(text, 4);
    const std::string proc = tree() + "/proc-table";
    std::error_code ignored;
    fs::remove_all(proc, ignored);
    for (int i = 0; i < 2; ++i) {
        const std::string dir = proc + "/" + std::to_string(4242 + i);
        write(dir + "/status", texts[2 * i]);
        if (!texts[2 * i + 1].empty() && texts[2 * i + 1].size() < 1024)
            fs::create_symlink(texts[2 * i + 1], dir + "/exe", ignored);
    }
    std::vector<DWRunningProcess> listed;
    std::string message;
    if (!DWListProcesses(listed, message, proc)) abort();
    uint32_t last = 0;
    for (const DWRunningProcess& p : listed) {
        if (p.pid <= last || (p.pid != 4242 && p.pid != 4243)) abort();
        last = p.pid;
        DWRunningProcess again;
        if (!DWLookupProcess(again, p.pid, message, proc) || again.image != p.image ||
            again.executable != p.executable || again.user != p.user)
            abort();
        // Without a readable image the name is the kernel's short one, which may hold a slash.
        if (p.user.empty() || (!p.image.empty() && (p.executable.find('/') != std::string::npos ||
                                                    !(DWEndsWith(p.image, "/" + p.executable) ||
                                                      p.image == p.executable))))
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzLogEverything();
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            checkCounters(text);
            break;
        case 1:
            checkMonitor(text);
            break;
        case 2:
            checkProcesses(text);
            break;
    }
    return 0;
}
