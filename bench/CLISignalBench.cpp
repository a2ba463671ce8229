// Latency of the wake-up signal: from the moment a datagram is sent to a thread's wake-up port
// until that thread, blocked in DWNetEventSetWait on its event set, returns from the wait.
//
// Three senders, all over 127.0.0.1:
// - another CLISignal object calling signal() with the published address;
// - one long-running socat that turns every byte written to its stdin into a datagram;
// - a fresh socat process per datagram (printf x | socat -u - UDP-SENDTO:...), start-up included.
//
// Each iteration first waits until the owner is asleep in the wait (its state in
// /proc/self/task/<tid>/stat is 'S'), then sends. The iteration time is the manual time from just
// before the send to the owner's own clock reading just after the wait returned; the p50, p99
// and max of those readings are reported as counters in microseconds.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "CLISignal.h"
#include "DWNet.h"
#include "DWPersistentData.h"

extern char** environ;

namespace {

const DWJsonDictionary::StringKey benchSignalHostKey("benchSignalHost",
                                                     DWGlobalData::getGlobalKeyMap(),
                                                     DWJsonDictionary::Key::S_NONE);

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The thread that owns the wake-up port and sleeps in its event set, as a client thread does:
// checkPort and updateEventSet before each wait, drain after it.
class BlockedOwner {
public:
    BlockedOwner() : m_signal(&m_globalData, benchSignalHostKey) {
        m_thread = std::thread([this] { _run(); });
        // The address is published before the first wait; bounded wait for it.
        const int64_t deadline = nowNs() + 5000000000;
        while (m_passes.load() == 0 && nowNs() < deadline) std::this_thread::yield();
        if (m_passes.load() != 0) m_address = m_globalData.getString(benchSignalHostKey);
    }
    ~BlockedOwner() {
        m_stop.store(true);
        // Wakes the owner so that it sees the stop request at once.
        if (!m_address.empty()) {
            DWGlobalData otherData;
            CLISignal waker(&otherData, benchSignalHostKey);
            waker.checkPort(true);
            waker.signal(m_address);
            waker.closePort();
        }
        m_thread.join();
    }
    BlockedOwner(const BlockedOwner&) = delete;
    BlockedOwner& operator=(const BlockedOwner&) = delete;

    const std::string& address() const { return m_address; }

    // True once the owner has entered a new wait after the last wake-up and the kernel shows it
    // asleep; gives up after a second.
    bool waitUntilBlocked() const {
        const int64_t deadline = nowNs() + 1000000000;
        while (nowNs() < deadline) {
            if (m_passes.load() == m_wakes.load() + 1 && _sleeping()) return true;
            std::this_thread::yield();
        }
        return false;
    }
    uint64_t wakes() const { return m_wakes.load(); }
    // The owner's clock just after the wait that ended wake-up number `count`, or -1 when it did
    // not come within the timeout.
    int64_t wakeTimeAfter(uint64_t count, int64_t timeoutNs) const {
        const int64_t deadline = nowNs() + timeoutNs;
        while (m_wakes.load() < count) {
            if (nowNs() > deadline) return -1;
        }
        return m_wakeNs.load();
    }

private:
    void _run() {
        m_tid.store(static_cast<int>(syscall(SYS_gettid)));
        DWNetEventSet* eventSet = DWNetEventSetOpen();
        m_signal.checkPort(true);
        std::list<DWNetEvent> events;
        while (!m_stop.load()) {
            m_signal.checkPort(false);
            m_signal.updateEventSet(eventSet);
            events.clear();
            m_passes.fetch_add(1);
            const bool woken = DWNetEventSetWait(eventSet, 1000000, events);
            const int64_t at = nowNs();
            if (woken) {
                m_signal.drain();
                m_wakeNs.store(at);
                m_wakes.fetch_add(1);
            } else {
                m_passes.fetch_sub(1);  // a timeout: the same pass begins again
            }
        }
        m_signal.closePort();
        m_signal.updateEventSet(eventSet);
        DWNetEventSetClose(eventSet);
    }
    bool _sleeping() const {
        std::ifstream in("/proc/self/task/" + std::to_string(m_tid.load()) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    }

    DWGlobalData m_globalData;
    CLISignal m_signal;
    std::string m_address;
    std::thread m_thread;
    std::atomic<int> m_tid{0};
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_passes{0};
    std::atomic<uint64_t> m_wakes{0};
    std::atomic<int64_t> m_wakeNs{0};
};

void reportPercentiles(benchmark::State& state, std::vector<double> samplesUs) {
    if (samplesUs.empty()) return;
    std::sort(samplesUs.begin(), samplesUs.end());
    const auto at = [&](double q) {
        return samplesUs[std::min(samplesUs.size() - 1,
                                  static_cast<size_t>(q * static_cast<double>(samplesUs.size())))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = samplesUs.back();
}

// Starts socat with its stdin on the pipe's read end; the parent keeps neither end's copy in
// the child.
pid_t spawnSocat(const std::vector<std::string>& argv, int stdinFd, int otherFd) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    posix_spawn_file_actions_addclose(&actions, stdinFd);
    if (otherFd >= 0) posix_spawn_file_actions_addclose(&actions, otherFd);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// One iteration: wait until blocked, send, take the owner's wake time. False on a failure,
// already reported to the state.
template <typename Send>
bool measureOne(benchmark::State& state, BlockedOwner& owner, std::vector<double>& samplesUs,
                Send send) {
    if (!owner.waitUntilBlocked()) {
        state.SkipWithError("the owner thread did not block in its wait");
        return false;
    }
    const uint64_t expected = owner.wakes() + 1;
    const int64_t sentAt = nowNs();
    if (!send()) {
        state.SkipWithError("the wake-up could not be sent");
        return false;
    }
    const int64_t wokeAt = owner.wakeTimeAfter(expected, 2000000000);
    if (wokeAt < 0) {
        state.SkipWithError("the owner was not woken within 2 s");
        return false;
    }
    const double seconds = static_cast<double>(wokeAt - sentAt) / 1e9;
    state.SetIterationTime(seconds);
    samplesUs.push_back(seconds * 1e6);
    return true;
}

void BM_WakeByCLISignal(benchmark::State& state) {
    BlockedOwner owner;
    if (owner.address().empty()) {
        state.SkipWithError("no wake-up port was published");
        return;
    }
    DWGlobalData senderData;
    CLISignal sender(&senderData, benchSignalHostKey);
    sender.checkPort(true);
    std::vector<double> samplesUs;
    samplesUs.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        if (!measureOne(state, owner, samplesUs, [&] { return sender.signal(owner.address()); }))
            break;
    }
    sender.closePort();
    reportPercentiles(state, std::move(samplesUs));
}
BENCHMARK(BM_WakeByCLISignal)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseManualTime();

// One socat for the whole run: each byte written to its stdin leaves as one datagram.
void BM_WakeByRunningSocat(benchmark::State& state) {
    BlockedOwner owner;
    int fds[2] = {-1, -1};
    if (owner.address().empty() || pipe2(fds, O_CLOEXEC) != 0) {
        state.SkipWithError("no wake-up port or no pipe");
        return;
    }
    const pid_t socat =
        spawnSocat({"socat", "-u", "STDIN", "UDP-SENDTO:" + owner.address()}, fds[0], fds[1]);
    close(fds[0]);
    const int feed = fds[1];
    // The first byte waits for socat to have started.
    const uint64_t first = owner.wakes() + 1;
    if (socat < 0 || write(feed, "x", 1) != 1 || owner.wakeTimeAfter(first, 5000000000) < 0) {
        state.SkipWithError("socat did not deliver a datagram");
    } else {
        std::vector<double> samplesUs;
        samplesUs.reserve(static_cast<size_t>(state.max_iterations));
        for (auto _ : state) {
            if (!measureOne(state, owner, samplesUs, [&] { return write(feed, "x", 1) == 1; }))
                break;
        }
        reportPercentiles(state, std::move(samplesUs));
    }
    close(feed);
    if (socat > 0) waitpid(socat, nullptr, 0);
}
BENCHMARK(BM_WakeByRunningSocat)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseManualTime();

// A new socat per datagram, as a shell would run it: the time includes starting socat.
void BM_WakeBySocatProcess(benchmark::State& state) {
    BlockedOwner owner;
    if (owner.address().empty()) {
        state.SkipWithError("no wake-up port was published");
        return;
    }
    const std::vector<std::string> argv = {"socat", "-u", "-", "UDP-SENDTO:" + owner.address()};
    std::vector<double> samplesUs;
    samplesUs.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        int fds[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC) != 0 || write(fds[1], "x", 1) != 1) {
            state.SkipWithError("no pipe");
            break;
        }
        pid_t socat = -1;
        const bool ok = measureOne(state, owner, samplesUs, [&] {
            socat = spawnSocat(argv, fds[0], fds[1]);
            return socat > 0;
        });
        close(fds[0]);
        close(fds[1]);
        if (socat > 0) waitpid(socat, nullptr, 0);
        if (!ok) break;
    }
    reportPercentiles(state, std::move(samplesUs));
}
BENCHMARK(BM_WakeBySocatProcess)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
