// The local HTTP interface against nginx on the same machine in the same run: ping latency over
// one kept-alive connection (curl, time of each transfer; p50 and p99), and requests per second
// with ab -k -c 50, nginx answering a static JSON of the same size. Prints the figures and their
// ratios to nginx.
//
// Run by hand from a Release build: ./bench/CLILocalhostServerBench [requests, default 2000]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "CLIAPIDownloadRequest.h"
#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLILocalhostServer.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWNet.h"
#include "NginxPeer.h"
#include "TestSupport.h"

namespace {

int freePortTriple() {
    for (int base = 21000 + (getpid() % 2000) * 7; base < 60000; base += 3) {
        bool all = true;
        DWNetTcpPort* ports[3] = {};
        for (int i = 0; i < 3; ++i)
            all = (ports[i] = DWNetTcpPortOpen("127.0.0.1:" + std::to_string(base + i))) && all;
        for (DWNetTcpPort* port : ports)
            if (port) DWNetTcpPortClose(port);
        if (all) return base;
    }
    return 0;
}

// Seconds of each transfer of one curl run over one connection, in milliseconds, sorted.
std::vector<double> curlLatencies(const std::string& url, int count) {
    std::vector<std::string> argv = {"curl", "-s", "-w", "%{http_code} %{time_total}\\n"};
    // curl counts each transfer from its own start; the connection stays open between them.
    for (int i = 0; i < count; ++i) {
        argv.push_back("-o");
        argv.push_back("/dev/null");
        argv.push_back(url);
    }
    std::istringstream out(DWTest::runAndCapture(argv));
    std::vector<double> ms;
    int refused = 0;
    for (int code = 0; out >> code;) {
        double seconds = 0;
        out >> seconds;
        if (code == 200)
            ms.push_back(seconds * 1000);
        else
            ++refused;
    }
    // A refused ping is no figure: say so rather than time the refusals.
    if (refused > 0) std::fprintf(stderr, "%s: %d transfers not 200\n", url.c_str(), refused);
    std::sort(ms.begin(), ms.end());
    return ms;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

double abRate(const std::string& url, int count) {
    const std::string out =
        DWTest::runAndCapture({"ab", "-q", "-k", "-c", "50", "-n", std::to_string(count * 5), url});
    const size_t at = out.find("Requests per second:");
    if (at == std::string::npos) {
        std::fprintf(stderr, "ab said: %s\n", out.c_str());
        return 0;
    }
    if (out.find("Non-2xx responses") != std::string::npos) {
        std::fprintf(stderr, "ab saw failures: %s\n", out.c_str());
        return 0;
    }
    return std::atof(out.c_str() + at + 20);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
    for (const char* program : {"curl", "ab", "nginx"})
        if (!DWTest::haveProgram(program)) {
            std::fprintf(stderr, "needs %s\n", program);
            return 1;
        }
    DWInit("CLILocalhostServerBench");
    const std::string folder = DWTest::makeTempDir("localhostbench");
    CLIConfig config("", false);
    CLISharedData shared(folder, "data.dat", &config);
    CLIGlobalData global(config);
    const int port = freePortTriple();
    global.setInt64(CLIGlobalData::proxyPort, port);
    global.setString(CLIGlobalData::webServer, "Bench");
    CLIAPIDownloadRequestCollection requests;
    CLILocalhostServer server(&shared, &global, nullptr, &config, nullptr, nullptr, nullptr,
                              nullptr, folder, &requests, nullptr);
    server.start("CLILocalhostManager");
    if (!DWTest::waitForTcpPort(static_cast<uint16_t>(port), 5000)) {
        std::fprintf(stderr, "the local server did not listen\n");
        return 1;
    }
    // nginx answers the same body the ping gives.
    DWTest::NginxPeer nginx;
    if (!nginx.start(folder, "",
                     "  location = /api { default_type \"text/javascript; charset=utf-8\";"
                     " return 200 '{\"pong\":true}'; }\n")) {
        std::fprintf(stderr, "nginx did not start: %s\n", nginx.output().c_str());
        return 1;
    }
    // ab speaks HTTP/1.0, and a ping over HTTP/1.0 without an API version is refused (403); the
    // version makes every request a pong, as curl's HTTP/1.1 ones are.
    const std::string query = "/api?function=ping&apiversion=2";
    const std::string agentUrl = "http://127.0.0.1:" + std::to_string(port) + query;
    const std::string nginxUrl = nginx.url(query);
    curlLatencies(agentUrl, 50);  // warm-up
    const std::vector<double> agent = curlLatencies(agentUrl, count);
    const std::vector<double> reference = curlLatencies(nginxUrl, count);
    const double agentP50 = percentile(agent, 0.5), agentP99 = percentile(agent, 0.99);
    const double nginxP50 = percentile(reference, 0.5), nginxP99 = percentile(reference, 0.99);
    std::printf("ping over one connection, %d transfers (curl):\n", count);
    std::printf("  agent  p50 %.3f ms  p99 %.3f ms  (targets 2 ms / 10 ms)\n", agentP50, agentP99);
    std::printf("  nginx  p50 %.3f ms  p99 %.3f ms\n", nginxP50, nginxP99);
    std::printf("  ratio to nginx: p50 %.2fx  p99 %.2fx (higher is slower)\n",
                nginxP50 > 0 ? agentP50 / nginxP50 : 0, nginxP99 > 0 ? agentP99 / nginxP99 : 0);
    const double agentRate = abRate(agentUrl, count);
    const double nginxRate = abRate(nginxUrl, count);
    std::printf("ab -k -c 50, %d requests:\n", count * 5);
    std::printf("  agent %.0f req/s, nginx %.0f req/s, ratio %.2fx of nginx\n", agentRate,
                nginxRate, nginxRate > 0 ? agentRate / nginxRate : 0);
    server.stop(true);
    DWShutdown();
    return 0;
}
