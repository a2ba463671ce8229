// A 100 MiB GET from nginx through the broker (MB/s and the process's peak memory), beside
// curl -o /dev/null of the same URL. nginx runs on a free loopback port with its configuration in
// a temporary folder and is stopped by pid.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWTime.h"

extern char** environ;

namespace {

const int64_t S_BODY = int64_t(100) << 20;

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

uint16_t freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool portOpen(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// nginx serving /big.bin (100 MiB) for the whole program.
struct Nginx {
    pid_t pid = -1;
    std::string url;
    std::string dir;
    Nginx() {
        char templ[] = "/tmp/dwbroker-bench-XXXXXX";
        if (!mkdtemp(templ)) return;
        dir = templ;
        {
            std::ofstream big(dir + "/big.bin", std::ios::binary);
            const std::string block(1 << 20, 'b');
            for (int64_t i = 0; i < S_BODY >> 20; ++i) big << block;
        }
        const uint16_t port = freePort();
        std::ofstream(dir + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << dir
            << "/error.log;\npid " << dir
            << "/nginx.pid;\nevents { worker_connections 32; }\nhttp {\n access_log off;\n"
            << " client_body_temp_path " << dir << "/body;\n proxy_temp_path " << dir << "/proxy;\n"
            << " fastcgi_temp_path " << dir << "/fcgi;\n uwsgi_temp_path " << dir << "/uwsgi;\n"
            << " scgi_temp_path " << dir << "/scgi;\n server {\n  listen 127.0.0.1:" << port
            << ";\n  root " << dir << ";\n }\n}\n";
        pid = spawn({"nginx", "-p", dir, "-c", dir + "/nginx.conf"});
        for (int i = 0; pid > 0 && i < 200 && !portOpen(port); ++i) usleep(20000);
        url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
    }
    ~Nginx() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) {
            const pid_t rm = spawn({"rm", "-rf", dir});
            if (rm > 0) waitpid(rm, nullptr, 0);
        }
    }
    bool ok() const { return pid > 0 && !url.empty(); }
};

Nginx& nginx() {
    static Nginx server;
    return server;
}

void BM_BrokerGet100MiB(benchmark::State& state) {
    if (!nginx().ok()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    for (auto _ : state) {
        DWHttpBroker broker(nullptr, true);
        broker.setMaxBodySize(S_BODY + 1);
        auto* request = new DWHttpRequest();
        request->setCommonAttributes(nginx().url, DWHttpRequest::HttpMethod::GET, "bench",
                                     DWHttpRequest::HttpVersion::V1_1);
        if (!broker.send(nginx().url, "", request) || !broker.updateUntilFinished() ||
            static_cast<int64_t>(broker.getResponse()->getBody().size()) != S_BODY) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.SetBytesProcessed(state.iterations() * S_BODY);
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["body_MiB"] = static_cast<double>(S_BODY >> 20);
}
BENCHMARK(BM_BrokerGet100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlGet100MiB(benchmark::State& state) {
    if (!nginx().ok()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    for (auto _ : state) {
        const pid_t pid = spawn({"curl", "-s", "-o", "/dev/null", nginx().url});
        int status = -1;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid || status != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * S_BODY);
}
BENCHMARK(BM_CurlGet100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
