// Building the Cookie header for an origin request with 100 cookies stored for the host's
// domain (the per-domain limit), in microseconds per call, beside Python's http.cookiejar doing
// the same work (add_cookie_header over 100 cookies) in the same run.
//
//   CLICookieJarBench     prints BM_GetCookies, then the Python figure and the ratio
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CLICookieJar.h"

namespace {

const char* const S_URL = "http://www.origin.example/downloads/file.bin";
double g_ourMicros = 0;

void fill(CLICookieJar::CookieCollection& jar) {
    for (int i = 0; i < 100; ++i)
        CLICookieJar::setCookies(S_URL, jar,
                                 "c" + std::to_string(i) + "=value" + std::to_string(i) +
                                     (i % 2 ? "; Domain=.origin.example" : "") + "; Max-Age=3600",
                                 false);
}

void BM_GetCookies(benchmark::State& state) {
    CLICookieJar::CookieCollection jar(nullptr);
    fill(jar);
    size_t length = 0;
    for (auto _ : state) {
        const std::string header = CLICookieJar::getCookies(S_URL, jar);
        length = header.size();
        benchmark::DoNotOptimize(length);
    }
    const auto start = std::chrono::steady_clock::now();
    const int calls = 2000;
    for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(CLICookieJar::getCookies(S_URL, jar));
    g_ourMicros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        calls;
    state.counters["us_per_call"] = g_ourMicros;
    state.counters["header_bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_GetCookies)->Unit(benchmark::kMicrosecond);

const char* const S_PYTHON = R"PY(
import http.cookiejar, time, urllib.request
jar = http.cookiejar.CookieJar()
for i in range(100):
    wide = i % 2 == 1
    c = http.cookiejar.Cookie(0, "c%d" % i, "value%d" % i, None, False,
        ".origin.example" if wide else "www.origin.example", wide, wide,
        "/downloads", True, False, int(time.time()) + 3600, False, None, None, {})
    jar.set_cookie(c)
url = "http://www.origin.example/downloads/file.bin"
n = 2000
start = time.perf_counter()
for _ in range(n):
    r = urllib.request.Request(url)
    jar.add_cookie_header(r)
print((time.perf_counter() - start) / n * 1e6)
)PY";

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const std::string command = "python3 -c '" + std::string(S_PYTHON) + "'";
    FILE* pipe = popen(command.c_str(), "r");
    double python = 0;
    if (pipe && std::fscanf(pipe, "%lf", &python) == 1 && python > 0)
        std::printf(
            "getCookies: %.2f us/call; python http.cookiejar: %.2f us/call; ratio %.2f "
            "(python time / ours)\n",
            g_ourMicros, python, python / g_ourMicros);
    else
        std::printf("getCookies: %.2f us/call; python3 comparison unavailable\n", g_ourMicros);
    if (pipe) pclose(pipe);
    benchmark::Shutdown();
    return 0;
}
