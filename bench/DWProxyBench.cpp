// Throughput of the proxy connector: 1 GiB pushed to a loopback sink directly and through a
// squid CONNECT tunnel (squid started through its test launcher, stopped by pid).
// The figure is MB/s of bytes the sink received.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "DWNet.h"
#include "DWProxyConnector.h"
#include "SquidPeer.h"

namespace {

constexpr int64_t S_TOTAL = 1LL << 30;

// Accepts one connection at a time and counts what arrives until the peer closes.
class Sink {
public:
    Sink() {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(m_listen, 4) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~Sink() {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        if (m_thread.joinable()) m_thread.join();
    }
    std::atomic<int64_t> received{0};
    uint16_t port = 0;

private:
    void run() {
        std::string buffer(1 << 20, '\0');
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int s = accept(m_listen, nullptr, nullptr);
            if (s < 0) continue;
            for (;;) {
                const ssize_t n = recv(s, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                received += n;
            }
            close(s);
        }
    }
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// squid without authentication in a folder of its own below /tmp; empty address when it could
// not be started.
class Squid {
public:
    Squid() {
        char pattern[] = "/tmp/skyloom-squid-bench-XXXXXX";
        if (!mkdtemp(pattern)) return;
        m_dir = pattern;
        if (m_peer.start(m_dir, "http_access allow all\n")) address = m_peer.address();
    }
    ~Squid() {
        m_peer.stop();
        std::error_code ignored;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
    }
    std::string address;

private:
    std::string m_dir;
    DWTest::SquidPeer m_peer;
};

void waitFor(const DWProxyConnector& c, DWNetTcpSocket* s) {
    bool wantsWrite = false, wantsRead = false;
    c.getWantedEvents(wantsWrite, wantsRead);
    pollfd p{s->socket, static_cast<short>(POLLOUT | (wantsRead ? POLLIN : 0)), 0};
    poll(&p, 1, 100);
}

// Pushes S_TOTAL bytes through a connector for the setting and waits for the sink to count them.
bool push(const std::string& proxySetting, Sink& sink, std::string& error) {
    const int64_t before = sink.received;
    DWProxyConnector c(proxySetting, "127.0.0.1:" + std::to_string(sink.port), nullptr, nullptr,
                       false, false);
    DWNetTcpSocket* s = c.openSocket();
    if (!s) {
        error = "no socket";
        return false;
    }
    const std::string block(1 << 20, 'x');
    std::string pending;
    int64_t queued = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    bool ok = true;
    while (queued < S_TOTAL || !pending.empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
            error = "timed out";
            ok = false;
            break;
        }
        if (pending.empty()) {
            pending = block;
            queued += static_cast<int64_t>(block.size());
        }
        int sent = 0;
        if (&c.send(s, pending, sent) != &DWProxyConnector::Result::OK) {
            error = "connection failed";
            ok = false;
            break;
        }
        if (sent == 0) waitFor(c, s);
    }
    DWNetTcpSocketShutdown(s);
    while (ok && sink.received - before < S_TOTAL && std::chrono::steady_clock::now() < deadline)
        usleep(1000);
    DWNetTcpSocketClose(s);
    if (ok && sink.received - before < S_TOTAL) {
        error = "sink incomplete";
        ok = false;
    }
    if (ok && !proxySetting.empty() && !c.usesProxy()) {
        error = "not through the proxy";
        ok = false;
    }
    return ok;
}

void run(benchmark::State& state, bool throughSquid) {
    Sink sink;
    std::unique_ptr<Squid> squid = throughSquid ? std::make_unique<Squid>() : nullptr;
    if (!sink.port || (squid && squid->address.empty())) {
        state.SkipWithError("squid or the sink could not be started");
        return;
    }
    const std::string setting = squid ? squid->address : "";
    for (auto _ : state) {
        std::string error;
        if (!push(setting, sink, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * S_TOTAL);
    state.counters["MB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * S_TOTAL) / 1e6, benchmark::Counter::kIsRate);
}

void BM_Direct1GiB(benchmark::State& state) {
    run(state, false);
}
void BM_SquidConnectTunnel1GiB(benchmark::State& state) {
    run(state, true);
}

}  // namespace

BENCHMARK(BM_Direct1GiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SquidConnectTunnel1GiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
