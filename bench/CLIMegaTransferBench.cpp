// The driver of bench/mega_transfer_bench.py: BYTES over one Zuri connection between two ports,
// each driven by its own thread (as the two ends of a transfer are two programs), optionally each
// in a network namespace of the lab. The payload is numbered 1,024-byte blocks (1,030-byte
// datagrams); the sender queues new blocks while the socket takes them and queues again every
// block its feedback reports lost, as the block protocols above the connection do. Time runs
// from ESTAB to the last missing block's arrival.
//
//   CLIMegaTransferBench BYTES SENDER RECEIVER
//   SENDER, RECEIVER: NS,LANIP,PUBLICIP (NS "-": this namespace)
//
// Prints one line: seconds, blocks delivered, DATA packets sent, blocks queued again.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CLIMegaPort.h"
#include "DWLog.h"
#include "DWNet.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int S_BLOCK = 1024;
constexpr int S_TOKEN = 4711;

struct End {
    std::string ns, lanIp, publicIp;
};

bool parseEnd(const char* text, End& end) {
    const std::string s = text;
    const size_t a = s.find(','), b = s.find(',', a + 1);
    if (a == std::string::npos || b == std::string::npos) return false;
    end = {s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1)};
    return true;
}

// Enters the namespace for the rest of this thread's life: the port's socket is made there.
bool enter(const std::string& ns) {
    if (ns == "-") return true;
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

std::string zuriAddress(const End& end, int port) {
    const std::string p = std::to_string(port);
    return "(lan:udp:" + end.lanIp + ":" + p + ";rstrcone:udp:" + end.publicIp + ":" + p + ")";
}

// One update of the port, then a wait for datagrams no longer than the port asks (at most
// 10 ms; none when `more` says the owner has data for a drained queue), then their dispatch.
void pass(CLIMegaPort& port, const std::function<bool()>& more = {}) {
    int64_t wait = std::min<int64_t>(port.update(), 10'000);
    if (!port.isOpen()) return;
    if (more && more()) wait = 0;
    pollfd fd{port.getUdpPort()->socket, POLLIN, 0};
    const timespec pause{0, static_cast<long>(wait) * 1000};
    ::ppoll(&fd, 1, &pause, nullptr);
    std::set<CLIMegaSocket*> received;
    port.processPackets(received);
}

struct Shared {
    End ends[2];
    std::promise<int> ports[2];
    std::shared_future<int> portOf[2];
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    Clock::time_point start, end;
    int64_t blocks = 0;
    int64_t sent = 0, requeued = 0, delivered = 0;
};

// Opens the port of end `self` in its namespace and the socket towards the other end.
CLIMegaSocket* connect(Shared& run, int self, std::unique_ptr<CLIMegaPort>& port) {
    if (!enter(run.ends[self].ns)) {
        std::fprintf(stderr, "cannot enter namespace %s\n", run.ends[self].ns.c_str());
        run.failed = true;
        run.ports[self].set_value(0);
        return nullptr;
    }
    port = std::make_unique<CLIMegaPort>();
    port->update();
    if (!port->isOpen()) {
        run.failed = true;
        run.ports[self].set_value(0);
        return nullptr;
    }
    const int number = DWGetPort(port->getLocalAddress());
    port->setExternalAddress(run.ends[self].publicIp + ":" + std::to_string(number));
    run.ports[self].set_value(number);
    const int other = run.portOf[1 - self].get();
    if (other == 0) return nullptr;
    return port->openSocket(zuriAddress(run.ends[1 - self], other), S_TOKEN);
}

void sender(Shared& run) {
    std::unique_ptr<CLIMegaPort> port;
    CLIMegaSocket* s = connect(run, 0, port);
    if (!s) return;
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (s->getState() != CLIMegaSocket::ESTAB && !run.failed) {
        if (Clock::now() > giveUp) {
            std::fprintf(stderr, "no ESTAB within 30 s\n");
            run.failed = true;
            return;
        }
        pass(*port);
    }
    run.start = Clock::now();
    std::vector<int64_t> blockOf(65536, -1);
    std::deque<int64_t> again;
    std::vector<CLIMegaSocket::SendFeedback> feedback;
    std::string payload(S_BLOCK, 'z');
    int64_t next = 0;
    while (!run.done && !run.failed) {
        for (;;) {
            const bool resend = !again.empty();
            if (!resend && next == run.blocks) break;
            const int64_t block = resend ? again.front() : next;
            std::memcpy(payload.data(), &block, sizeof block);
            const int seqNum = s->queuedSend(payload.data(), S_BLOCK);
            if (seqNum < 0) break;
            blockOf[static_cast<size_t>(seqNum)] = block;
            if (resend)
                again.pop_front();
            else
                ++next;
        }
        pass(*port, [&] {
            return s->getSendQueueLength() == 0 && (!again.empty() || next < run.blocks) &&
                   s->getSender().getPipe() < s->getSender().getCwnd();
        });
        feedback.clear();
        s->takeFeedback(feedback);
        for (const CLIMegaSocket::SendFeedback& f : feedback)
            if (f.kind != DWTCPR_ACKNOWLEDGED) {
                again.push_back(blockOf[static_cast<size_t>(f.sequence)]);
                ++run.requeued;
            }
    }
    run.sent = s->getStats().packetsSent;
}

void receiver(Shared& run) {
    std::unique_ptr<CLIMegaPort> port;
    CLIMegaSocket* s = connect(run, 1, port);
    if (!s) return;
    std::vector<bool> got(static_cast<size_t>(run.blocks));
    std::string payload;
    int seqNum = 0;
    while (run.delivered < run.blocks && !run.failed) {
        pass(*port);
        while (s->recv(payload, seqNum)) {
            int64_t block = -1;
            if (payload.size() == S_BLOCK) std::memcpy(&block, payload.data(), sizeof block);
            if (block < 0 || block >= run.blocks || got[static_cast<size_t>(block)]) continue;
            got[static_cast<size_t>(block)] = true;
            ++run.delivered;
        }
    }
    run.end = Clock::now();
    run.done = true;
}

}  // namespace

int main(int argc, char** argv) {
    Shared run;
    if (argc != 4 || !parseEnd(argv[2], run.ends[0]) || !parseEnd(argv[3], run.ends[1])) {
        std::fprintf(stderr, "usage: %s BYTES NS,LANIP,PUBLICIP NS,LANIP,PUBLICIP\n", argv[0]);
        return 2;
    }
    DWLog::s_channelConfig.setFilterFromString("*,ERROR+");
    run.blocks = std::max<int64_t>(1, std::atoll(argv[1]) / S_BLOCK);
    for (int i = 0; i < 2; ++i) run.portOf[i] = run.ports[i].get_future().share();
    std::thread a(sender, std::ref(run)), b(receiver, std::ref(run));
    a.join();
    b.join();
    if (run.failed) return 1;
    const double seconds = std::chrono::duration<double>(run.end - run.start).count();
    std::printf("seconds %.6f blocks %lld sent %lld requeued %lld\n", seconds,
                static_cast<long long>(run.delivered), static_cast<long long>(run.sent),
                static_cast<long long>(run.requeued));
    return 0;
}
