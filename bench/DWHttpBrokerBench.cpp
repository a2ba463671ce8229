// A 100 MiB GET from nginx through the broker beside curl of the same URL. After the
// google-benchmark runs, rounds alternate curl and the broker (so a change of load hits both) and
// the summary gives the broker's rate as a ratio of curl -o /dev/null's (curl's own transfer time,
// its start not counted) and of curl writing the body into tmpfs, min / median / max over the
// rounds, with what bounded them: the machine's load, the broker's share of its wall time on a
// CPU, its page faults per MiB and whether the kernel gave huge pages, and the rate this machine
// writes memory never touched before in 4 KiB and in 2 MiB pages.
//
// The broker holds the body in memory, so every byte lands on a page touched for the first time;
// curl -o /dev/null touches none. That cost is the machine's, and it is what spreads the figures:
// in a virtual machine a fault per 4 KiB page costs more than the bytes (about 1.4 GB/s here, so
// a kernel that gives no huge page, with memory fragmented by a full page cache, holds the broker
// near 0.5x), and memory the guest freed is handed back to its host after a while (free page
// reporting), so even a huge page is written at about 1 GB/s instead of 8-12 GB/s when the body
// lands on such memory. A slow round with its CPU time as high as its wall time is that; one
// with much wall time off the CPU is load (nginx, curl and other builds on the same CPUs).
// nginx is started through its test launcher in a folder below /tmp.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "NginxPeer.h"
#include "TestSupport.h"

namespace {

const int64_t S_BODY = int64_t(100) << 20;

// nginx serving /big.bin (100 MiB) for the whole program.
struct Origin {
    std::string dir;
    std::string url;
    DWTest::NginxPeer nginx;
    Origin() {
        char templ[] = "/tmp/dwbroker-bench-XXXXXX";
        if (!mkdtemp(templ)) return;
        dir = templ;
        {
            std::ofstream big(dir + "/big.bin", std::ios::binary);
            const std::string block(1 << 20, 'b');
            for (int64_t i = 0; i < S_BODY >> 20; ++i) big << block;
        }
        if (nginx.start(dir, dir)) url = nginx.url("/big.bin");
    }
    ~Origin() {
        nginx.stop();
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
    bool ok() const { return !url.empty(); }
};

Origin& origin() {
    static Origin server;
    return server;
}

double rate(double seconds) {
    return seconds > 0 ? static_cast<double>(S_BODY) / seconds / 1e6 : 0;
}

// One GET of each kind; seconds, or a negative value when it failed.
double curlSeconds(const std::string& out = "/dev/null") {
    int status = -1;
    // curl's own time from the request to the last byte: its start is not the transfer's.
    const std::string total = DWTest::runAndCapture(
        {"curl", "-s", "-o", out, "-w", "%{time_total}", origin().url}, &status);
    return status == 0 ? std::atof(total.c_str()) : -1;
}

double brokerSeconds() {
    const auto start = std::chrono::steady_clock::now();
    DWHttpBroker broker(nullptr, true);
    broker.setMaxBodySize(S_BODY + 1);
    auto request = std::make_unique<DWHttpRequest>();
    request->setCommonAttributes(origin().url, DWHttpRequest::HttpMethod::GET, "bench",
                                 DWHttpRequest::HttpVersion::V1_1);
    if (!broker.send(origin().url, "", std::move(request)) || !broker.updateUntilFinished() ||
        static_cast<int64_t>(broker.getResponse()->getBody().size()) != S_BODY)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds to write S_BODY bytes into memory never touched before, in 4 KiB or in huge pages.
double freshPagesSeconds(bool huge) {
    const size_t size = static_cast<size_t>(S_BODY);
    const size_t align = size_t(2) << 20;
    void* at =
        mmap(nullptr, size + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return -1;
    char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(at) + align - 1) & ~(align - 1));
    madvise(p, size, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    char chunk[16384];
    memset(chunk, 'b', sizeof(chunk));
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < size; i += sizeof(chunk)) memcpy(p + i, chunk, sizeof(chunk));
    benchmark::DoNotOptimize(p[size - 1]);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    munmap(at, size + align);
    return seconds;
}

// A counter of /proc/vmstat (the whole machine's), 0 where it is missing.
long long vmstat(const std::string& name) {
    std::istringstream lines(DWTest::readFile("/proc/vmstat"));
    std::string key;
    long long value = 0;
    while (lines >> key >> value)
        if (key == name) return value;
    return 0;
}

long long memAvailableMiB() {
    std::istringstream lines(DWTest::readFile("/proc/meminfo"));
    std::string key, unit;
    long long value = 0;
    while (lines >> key >> value >> unit)
        if (key == "MemAvailable:") return value >> 10;
    return 0;
}

// The word in brackets of a kernel choice list ("always [madvise] never").
std::string chosen(const std::string& path) {
    const std::string text = DWTest::readFile(path);
    const size_t open = text.find('['), close = text.find(']');
    return open == std::string::npos || close < open ? "unknown"
                                                     : text.substr(open + 1, close - open - 1);
}

double loadAverage() {
    double load = 0;
    return getloadavg(&load, 1) == 1 ? load : 0;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values) {
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    s.median = values[values.size() / 2];
    return s;
}

// Each iteration times itself (curl by its own clock) and the counters are per GET.
void BM_CurlGet100MiB(benchmark::State& state) {
    if (!origin().ok()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    for (auto _ : state) {
        const double seconds = curlSeconds();
        if (seconds < 0) {
            state.SkipWithError("curl failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * S_BODY);
}
BENCHMARK(BM_CurlGet100MiB)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_CurlToTmpfs100MiB(benchmark::State& state) {
    if (!origin().ok()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    char templ[] = "/dev/shm/dwbroker-bench-XXXXXX";
    if (!mkdtemp(templ)) {
        state.SkipWithError("no tmpfs folder");
        return;
    }
    const std::string out = std::string(templ) + "/big.bin";
    for (auto _ : state) {
        std::error_code ignored;
        std::filesystem::remove(out, ignored);
        const double seconds = curlSeconds(out);
        if (seconds < 0) {
            state.SkipWithError("curl failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    std::error_code ignored;
    std::filesystem::remove_all(templ, ignored);
    state.SetBytesProcessed(state.iterations() * S_BODY);
}
BENCHMARK(BM_CurlToTmpfs100MiB)->Unit(benchmark::kMillisecond)->UseManualTime();

// Argument: 1 for huge pages.
void BM_FreshPages100MiB(benchmark::State& state) {
    for (auto _ : state) {
        const double seconds = freshPagesSeconds(state.range(0) != 0);
        if (seconds < 0) {
            state.SkipWithError("mmap failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * S_BODY);
}
BENCHMARK(BM_FreshPages100MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_BrokerGet100MiB(benchmark::State& state) {
    if (!origin().ok()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const long faults = minorFaults();
    for (auto _ : state) {
        const double seconds = brokerSeconds();
        if (seconds < 0) {
            state.SkipWithError("exchange failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.SetBytesProcessed(state.iterations() * S_BODY);
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["minflt_per_MiB"] = static_cast<double>(minorFaults() - faults) /
                                       static_cast<double>(state.iterations() * (S_BODY >> 20));
}
BENCHMARK(BM_BrokerGet100MiB)->Unit(benchmark::kMillisecond)->UseManualTime();

// Rounds of curl, the broker and curl into tmpfs, one after the other; a failure ends them.
void summary() {
    const int rounds = 7;
    const double loadBefore = loadAverage();
    std::vector<double> fresh4k, freshHuge;
    for (int i = 0; i < 3; ++i) {
        fresh4k.push_back(freshPagesSeconds(false));
        freshHuge.push_back(freshPagesSeconds(true));
    }
    char templ[] = "/dev/shm/dwbroker-bench-XXXXXX";
    const bool tmpfs = mkdtemp(templ) != nullptr;
    const std::string out = std::string(templ) + "/big.bin";
    std::vector<double> curl, curlTmpfs, broker, brokerCpus, toCurl, toCurlTmpfs;
    double brokerCpu = 0, brokerWall = 0;
    long faults = 0;
    const long long hugeBefore = vmstat("thp_fault_alloc");
    const long long fallbackBefore = vmstat("thp_fault_fallback");
    const long long stallBefore = vmstat("compact_stall");
    for (int round = 0; round < rounds; ++round) {
        const double c = curlSeconds();
        const double cpu = cpuSeconds();
        const long faulted = minorFaults();
        const double b = brokerSeconds();
        const double onCpu = cpuSeconds() - cpu;
        faults += minorFaults() - faulted;
        double t = -1;
        if (tmpfs) {
            std::error_code ignored;
            std::filesystem::remove(out, ignored);
            t = curlSeconds(out);
        }
        if (c <= 0 || b <= 0) {
            std::printf("round %d failed (curl %s, broker %s)\n", round + 1,
                        c > 0 ? "ok" : "failed", b > 0 ? "ok" : "failed");
            break;
        }
        brokerWall += b;
        brokerCpu += onCpu;
        brokerCpus.push_back(onCpu);
        curl.push_back(c);
        broker.push_back(b);
        toCurl.push_back(c / b);
        if (t > 0) {
            curlTmpfs.push_back(t);
            toCurlTmpfs.push_back(t / b);
        }
    }
    // The memory curl and the broker took since the first round is counted here too: these are
    // the machine's counters, not the broker's.
    const long long huge = vmstat("thp_fault_alloc") - hugeBefore;
    const long long fallback = vmstat("thp_fault_fallback") - fallbackBefore;
    const long long stalls = vmstat("compact_stall") - stallBefore;
    if (tmpfs) {
        std::error_code ignored;
        std::filesystem::remove_all(templ, ignored);
    }
    if (broker.empty()) return;
    const double n = static_cast<double>(broker.size());
    const Spread c = spread(curl), b = spread(broker), r = spread(toCurl);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "broker %.0f MB/s, curl -o /dev/null %.0f MB/s (medians of %zu rounds): broker at %.2fx "
        "curl (min %.2f, max %.2f over the rounds); peak memory %.0f MiB for a %lld MiB body "
        "(bound %lld MiB)\n",
        rate(b.median), rate(c.median), broker.size(), r.median, r.min, r.max,
        static_cast<double>(usage.ru_maxrss) / 1024.0, static_cast<long long>(S_BODY >> 20),
        static_cast<long long>(S_BODY >> 20) + 16);
    std::printf(
        "broker GET %.0f / %.0f / %.0f ms, curl %.0f / %.0f / %.0f ms (min / median / max)\n",
        b.min * 1e3, b.median * 1e3, b.max * 1e3, c.min * 1e3, c.median * 1e3, c.max * 1e3);
    std::string each;
    for (size_t i = 0; i < broker.size(); ++i)
        each += " " + std::to_string(static_cast<int>(broker[i] * 1e3 + 0.5)) + "/" +
                std::to_string(static_cast<int>(curl[i] * 1e3 + 0.5));
    const Spread u = spread(brokerCpus);
    std::printf("rounds in order, broker/curl ms:%s; the broker's CPU time %.0f / %.0f / %.0f ms\n",
                each.c_str(), u.min * 1e3, u.median * 1e3, u.max * 1e3);
    if (!toCurlTmpfs.empty()) {
        const Spread t = spread(curlTmpfs), rt = spread(toCurlTmpfs);
        std::printf("curl -o tmpfs %.0f MB/s: broker at %.2fx (min %.2f, max %.2f)\n",
                    rate(t.median), rt.median, rt.min, rt.max);
    }
    const Spread f4 = spread(fresh4k), fh = spread(freshHuge);
    std::printf(
        "what bounded it: load %.1f then %.1f on %ld CPUs, %lld MiB available; the broker on a CPU "
        "%.0f%% of its wall time, %.1f page faults per MiB (256 in 4 KiB pages); huge pages "
        "[%s, defrag %s]: %lld taken, %lld refused, %lld compaction stalls in the machine during "
        "the rounds; fresh memory written at %.0f MB/s in 4 KiB pages, %.0f MB/s in 2 MiB "
        "pages\n",
        loadBefore, loadAverage(), sysconf(_SC_NPROCESSORS_ONLN), memAvailableMiB(),
        100.0 * brokerCpu / brokerWall,
        static_cast<double>(faults) / (n * static_cast<double>(S_BODY >> 20)),
        chosen("/sys/kernel/mm/transparent_hugepage/enabled").c_str(),
        chosen("/sys/kernel/mm/transparent_hugepage/defrag").c_str(), huge, fallback, stalls,
        rate(f4.median), rate(fh.median));
}

}  // namespace

int main(int argc, char** argv) {
    // A chosen benchmark (a profile of one) runs alone, without the rounds.
    bool filtered = false;
    for (int i = 1; i < argc; ++i)
        filtered = filtered || std::strncmp(argv[i], "--benchmark_filter", 18) == 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (!filtered && origin().ok()) summary();
    benchmark::Shutdown();
    return 0;
}
