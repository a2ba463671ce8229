// A 100 MiB GET from nginx through the broker beside curl of the same URL, in one run: the
// broker's rate as a ratio of curl -o /dev/null's and of curl writing the body into tmpfs, and
// the process's peak memory against the body's size. The broker holds the body in memory, so
// every byte lands on a page touched for the first time; curl -o /dev/null touches none. The
// rate at which this machine hands out fresh pages is printed beside them: where it is low (a
// virtual machine that faults each page in from its host) it bounds the broker, not the code.
// nginx is started through its test launcher in a folder below /tmp.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

// Seconds per GET, of the last run of each.
double g_curlSeconds = 0;
double g_curlTmpfsSeconds = 0;
double g_brokerSeconds = 0;
double g_freshPagesSeconds = 0;  // writing S_BODY bytes into memory never touched before

double rate(double seconds) {
    return seconds > 0 ? static_cast<double>(S_BODY) / seconds / 1e6 : 0;
}

void BM_CurlGet100MiB(benchmark::State& state) {
    if (!origin().ok()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int status = -1;
        DWTest::runAndCapture({"curl", "-s", "-o", "/dev/null", origin().url}, &status);
        if (status != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    g_curlSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * S_BODY);
}
BENCHMARK(BM_CurlGet100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    double seconds = 0;
    for (auto _ : state) {
        std::filesystem::remove(out);
        const auto start = std::chrono::steady_clock::now();
        int status = -1;
        DWTest::runAndCapture({"curl", "-s", "-o", out, origin().url}, &status);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(templ, ignored);
    g_curlTmpfsSeconds = seconds / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * S_BODY);
}
BENCHMARK(BM_CurlToTmpfs100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FreshPages100MiB(benchmark::State& state) {
    const size_t size = static_cast<size_t>(S_BODY);
    char chunk[16384];
    memset(chunk, 'b', sizeof(chunk));
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            return;
        }
        char* p = static_cast<char*>(at);
        for (size_t i = 0; i < size; i += sizeof(chunk)) memcpy(p + i, chunk, sizeof(chunk));
        benchmark::DoNotOptimize(p[size - 1]);
        munmap(at, size);
    }
    g_freshPagesSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * S_BODY);
}
BENCHMARK(BM_FreshPages100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BrokerGet100MiB(benchmark::State& state) {
    if (!origin().ok()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        DWHttpBroker broker(nullptr, true);
        broker.setMaxBodySize(S_BODY + 1);
        auto request = std::make_unique<DWHttpRequest>();
        request->setCommonAttributes(origin().url, DWHttpRequest::HttpMethod::GET, "bench",
                                     DWHttpRequest::HttpVersion::V1_1);
        if (!broker.send(origin().url, "", std::move(request)) || !broker.updateUntilFinished() ||
            static_cast<int64_t>(broker.getResponse()->getBody().size()) != S_BODY) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
    g_brokerSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.SetBytesProcessed(state.iterations() * S_BODY);
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["body_MiB"] = static_cast<double>(S_BODY >> 20);
    if (g_curlSeconds > 0) state.counters["x_curl"] = g_curlSeconds / g_brokerSeconds;
    if (g_curlTmpfsSeconds > 0)
        state.counters["x_curl_tmpfs"] = g_curlTmpfsSeconds / g_brokerSeconds;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    state.counters["minflt_per_MiB"] =
        benchmark::Counter(static_cast<double>(after.ru_minflt - before.ru_minflt) /
                           static_cast<double>(state.iterations() * (S_BODY >> 20)));
}
BENCHMARK(BM_BrokerGet100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (g_curlSeconds > 0 && g_brokerSeconds > 0) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf(
            "broker %.0f MB/s, curl -o /dev/null %.0f MB/s: broker at %.2fx curl; "
            "peak memory %.0f MiB for a %lld MiB body (bound %lld MiB)\n",
            rate(g_brokerSeconds), rate(g_curlSeconds), g_curlSeconds / g_brokerSeconds,
            static_cast<double>(usage.ru_maxrss) / 1024.0, static_cast<long long>(S_BODY >> 20),
            static_cast<long long>(S_BODY >> 20) + 16);
        if (g_curlTmpfsSeconds > 0 && g_freshPagesSeconds > 0)
            std::printf(
                "curl -o tmpfs %.0f MB/s: broker at %.2fx; fresh memory is written at %.0f MB/s "
                "here in 4 KiB pages (the broker asks for huge ones)\n",
                rate(g_curlTmpfsSeconds), g_curlTmpfsSeconds / g_brokerSeconds,
                rate(g_freshPagesSeconds));
    }
    benchmark::Shutdown();
    return 0;
}
