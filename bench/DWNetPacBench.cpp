// One PAC evaluation, helper start included: the skyloom_pac helper started per look-up under
// the library's limits, against python3-pacparser evaluating the same script in process with a
// fresh engine per look-up (init, parse, find, cleanup), timed by Python in the same run. The
// script is fetched by neither. The figure is µs per look-up and the ratio ours / pacparser.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "DWNetPac.h"
#include "DWProcess.h"
#include "TestSupport.h"

namespace {

const char* const S_SCRIPT = R"JS(
function FindProxyForURL(url, host) {
    if (isPlainHostName(host) || dnsDomainIs(host, ".intranet.example")) return "DIRECT";
    if (shExpMatch(url, "*://*.cdn.example/*")) return "PROXY cdn-proxy:3128; DIRECT";
    if (isInNet(host, "10.0.0.0", "255.0.0.0") || isInNet(host, "192.168.0.0", "255.255.0.0"))
        return "DIRECT";
    return "PROXY proxy1:8080; PROXY proxy2:8080; SOCKS socks:1080";
}
)JS";

const char* const S_URL = "http://203.0.113.7/file.bin";
const char* const S_HOST = "203.0.113.7";

const char* const S_PACPARSER = R"PY(
import sys, time, pacparser
script = sys.stdin.read()
n = int(sys.argv[1])
start = time.perf_counter()
for _ in range(n):
    pacparser.init()
    pacparser.parse_pac_string(script)
    answer = pacparser.find_proxy(sys.argv[2], sys.argv[3])
    pacparser.cleanup()
print("%.3f %s" % ((time.perf_counter() - start) * 1e6 / n, answer))
)PY";

DWHelperRun limits() {
    DWHelperRun run;
    run.maxAddressSpaceBytes = DWNetPac::S_MAX_ADDRESS_SPACE_BYTES;
    run.maxCpuSeconds = 6;
    run.deadlineMs = DWNetPac::S_DEFAULT_DEADLINE_MS;
    return run;
}

double pacparserMicros(int lookups, std::string& answer) {
    DWHelperRun run;
    run.deadlineMs = 120000;
    const DWHelperResult result =
        DWRunHelperProcess({"/usr/bin/python3", "-W", "ignore", "-c", S_PACPARSER,
                            std::to_string(lookups), S_URL, S_HOST},
                           S_SCRIPT, run);
    double micros = 0;
    char text[256] = "";
    if (result.exitCode != 0 || sscanf(result.output.c_str(), "%lf %255[^\n]", &micros, text) < 1)
        return 0;
    answer = text;
    return micros;
}

void BM_PacLookup(benchmark::State& state) {
    const std::vector<std::string> arguments = {SKYLOOM_PAC_HELPER, S_URL, S_HOST};
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    int64_t lookups = 0;
    for (auto _ : state) {
        const DWHelperResult result = DWRunHelperProcess(arguments, S_SCRIPT, limits());
        if (result.exitCode != 0) {
            state.SkipWithError("the helper failed");
            return;
        }
        answer = result.output;
        ++lookups;
    }
    const double ours =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        static_cast<double>(lookups);
    std::string theirs;
    const double peer = pacparserMicros(200, theirs);
    state.counters["us_per_lookup"] = ours;
    state.counters["pacparser_us"] = peer;
    state.counters["ratio_to_pacparser"] = peer > 0 ? ours / peer : 0;
    state.SetLabel("ours: " + answer.substr(0, answer.find('\n')) + " | pacparser: " + theirs);
}
BENCHMARK(BM_PacLookup)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
