// The network usage meter. One library mutex, made during static initialisation, guards every
// field and the creation of the instance.
#include "DWNetMonitor.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "DW.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"

namespace {

// The same thread locks this again while already holding it: getInstance constructs the instance,
// whose constructor calls reset, and update calls _addReading. The mutex therefore has to be
// re-entrant, or both paths would deadlock.
DWMutex s_monitorMutex = DWMutexOpen();
// Set once under the mutex and never cleared or deleted here, so a pointer from getInstance stays
// usable until the process ends.
std::atomic<DWNetMonitor*> s_instance{nullptr};

// Holds the monitor mutex for the enclosing scope, so early returns such as the one in update
// release it too. Copying is deleted because a second owner would unlock twice.
class MonitorLock {
public:
    MonitorLock() { DWMutexLock(s_monitorMutex); }
    ~MonitorLock() { DWMutexUnlock(s_monitorMutex); }
    MonitorLock(const MonitorLock&) = delete;
    MonitorLock& operator=(const MonitorLock&) = delete;
};

// Averages one sample into a smoothed speed; the division truncates toward zero. Computed in
// 128 bits, as a jump of a few terabytes times 1,000,000 leaves the 64-bit range; a rate
// beyond it is taken as the largest one.
void smooth(int64_t& speed, int64_t delta, int64_t elapsed) {
    const __int128 limit = std::numeric_limits<int64_t>::max();
    // With speed 1000 and 3000 bytes in 2,000,000 microseconds, the rate is 1500 and the new speed
    // (1500 + 1000) / 2 = 1250. elapsed must not be 0, which _addReading ensures with its minimum
    // interval. The sum with speed is also 128 bits wide, so two values near the limit cannot
    // overflow before the halving.
    const __int128 rate =
        std::clamp(static_cast<__int128>(delta) * 1000000 / elapsed, -limit - 1, limit);
    speed = static_cast<int64_t>((rate + speed) / 2);
}

std::string bps(int64_t value) {
    return DWFormatByteSize(value) + "ps";
}

}  // namespace

DWNetMonitor::DWNetMonitor() {
    reset();
    updateTimer.interval = 2000000;
}

DWNetMonitor* DWNetMonitor::getInstance() {
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the finished constructor's writes, and later calls skip the mutex.
    DWNetMonitor* instance = s_instance.load(std::memory_order_acquire);
    if (instance) return instance;
    MonitorLock lock;
    // Checked again under the lock, since another thread may have created the instance between the
    // first load and the locking. Relaxed order is enough here because the mutex already orders
    // the accesses.
    instance = s_instance.load(std::memory_order_relaxed);
    if (!instance) {
        instance = new DWNetMonitor();
        s_instance.store(instance, std::memory_order_release);
    }
    return instance;
}

void DWNetMonitor::reset() {
    MonitorLock lock;
    // Zero marks that there is no earlier reading, so the next one only sets a baseline and yields
    // no speed.
    lastUpdateTime = 0;
    bytesSent = bytesReceived = 0;
    sendSpeed = recvSpeed = 0;
    deviceSendSpeed = deviceRecvSpeed = 0;
    maxSendSpeed = maxRecvSpeed = 0;
    // These go to zero together with the running totals; otherwise the next difference would be
    // negative.
    lastBytesSent = lastBytesReceived = 0;
    deviceCounters.clear();
}

void DWNetMonitor::addBytesSent(int64_t bytes) {
    MonitorLock lock;
    // Only the total moves here; the speed follows when _addReading next compares it with
    // lastBytesSent.
    bytesSent += bytes;
}

void DWNetMonitor::addBytesReceived(int64_t bytes) {
    MonitorLock lock;
    bytesReceived += bytes;
}

void DWNetMonitor::getProcessSpeeds(int64_t& send, int64_t& recv) {
    // One lock covers both copies, so the pair comes from the same sample.
    MonitorLock lock;
    send = sendSpeed;
    recv = recvSpeed;
}

namespace {

std::set<std::string> loopbackNames() {
    std::set<std::string> loopbacks;
    ifaddrs* list = nullptr;
    // getifaddrs can list an interface once per address, and the set folds the repeats. The list
    // is freed only on success, as a failed call leaves nothing to free; the usual Linux loopback
    // name then stands in.
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next)
            if (i->ifa_name && (i->ifa_flags & IFF_LOOPBACK)) loopbacks.insert(i->ifa_name);
        freeifaddrs(list);
    } else {
        loopbacks.insert("lo");
    }
    return loopbacks;
}

bool readProcNetDev(std::string& text) {
    std::ifstream in("/proc/net/dev");
    std::stringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    // Copying through rdbuf does not change the state of the file stream, so the result tells
    // whether the file opened. An empty text still passes here and is turned down by
    // parseDeviceTable, which finds no row in it.
    return static_cast<bool>(in);
}

// Both 0 and a warning when a sum leaves the signed 64-bit range of the totals.
bool sumTable(const DWNetMonitor::DeviceTable& table, int64_t& sent, int64_t& received) {
    sent = received = 0;
    uint64_t sentSum = 0, receivedSum = 0;
    bool overflow = false;
    // Once overflow is true the short circuit skips the remaining additions, so a later one cannot
    // reset the flag. An empty table, as on a machine with only loopback, gives 0 and 0 and counts
    // as success.
    for (const auto& [name, counters] : table)
        overflow = overflow || __builtin_add_overflow(sentSum, counters.sent, &sentSum) ||
                   __builtin_add_overflow(receivedSum, counters.received, &receivedSum);
    const uint64_t limit = std::numeric_limits<int64_t>::max();
    if (overflow || sentSum > limit || receivedSum > limit) {
        DW_LOG_WARN(DWLogCh::DW_NET_MONITOR, "'/proc/net/dev' byte counters overflow, ignoring.");
        return false;
    }
    sent = static_cast<int64_t>(sentSum);
    received = static_cast<int64_t>(receivedSum);
    return true;
}

}  // namespace

void DWNetMonitor::update() {
    MonitorLock lock;
    // The timer is tested under the lock, so of several threads calling at once only one takes the
    // sample for an interval. The lock then stays held during the file read, and callers of
    // addBytesSent wait for it.
    if (!updateTimer.checkAndRestart()) return;
    DeviceTable table;
    const bool ok = _readDeviceTable(table);
    _addReading(DWTime::getEpochTimeUsec(), ok, table);
}

namespace {

// The traffic of one direction between two readings: the sum of the counter deltas of the
// interfaces in both whose counter did not go back (wrapped, or reset by the driver). An
// interface that appears or comes back would bring its lifetime total, so it counts from the
// next reading. False, and no sample, when no interface gives a delta or the sum leaves the range.
bool deviceDelta(const DWNetMonitor::DeviceTable& before, const DWNetMonitor::DeviceTable& after,
                 uint64_t DWNetMonitor::DeviceCounters::*counter, int64_t& delta) {
    uint64_t sum = 0;
    bool any = false, overflow = false;
    // With eth0 going from 1000 to 1600 and a new wlan0 at 5000, the sum is 600. An interface
    // missing from the newer table is never visited, so it adds nothing.
    for (const auto& [name, counters] : after) {
        const auto old = before.find(name);
        if (old == before.end() || counters.*counter < old->second.*counter) continue;
        // Set even for a delta of 0: an idle interface is a real sample that halves the smoothed
        // speed, whereas no comparable interface leaves the speed as it was.
        any = true;
        overflow =
            overflow || __builtin_add_overflow(sum, counters.*counter - old->second.*counter, &sum);
    }
    if (overflow || sum > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        DW_LOG_WARN(DWLogCh::DW_NET_MONITOR, "'/proc/net/dev' byte counters overflow, ignoring.");
        return false;
    }
    delta = static_cast<int64_t>(sum);
    return any;
}

}  // namespace

void DWNetMonitor::_addSample(int64_t now, bool deviceOk, int64_t newDeviceSent,
                              int64_t newDeviceReceived) {
    // The row has the same fixed name in every call, so deviceDelta can match successive samples
    // with each other.
    DeviceTable table;
    if (deviceOk)
        table["eth0"] = {static_cast<uint64_t>(newDeviceSent),
                         static_cast<uint64_t>(newDeviceReceived)};
    _addReading(now, deviceOk, table);
}

void DWNetMonitor::_addSample(int64_t now, const std::string& procNetDev) {
    DeviceTable table;
    const bool ok = parseDeviceTable(procNetDev, {"lo"}, table);
    _addReading(now, ok, table);
}

// A failed interface read gives no interface sample, and a counter that went backwards no
// part of one: averaging it in would drag the speeds far below zero.
void DWNetMonitor::_addReading(int64_t now, bool deviceOk, const DeviceTable& table) {
    MonitorLock lock;
    const int64_t elapsed = now - lastUpdateTime;
    // The first reading after a reset only sets the baseline. So does one within half a second,
    // where a small delta would be scaled up into a noisy rate, or one after the clock was set
    // back, where elapsed is negative.
    if (lastUpdateTime != 0 && elapsed > 500000) {
        smooth(sendSpeed, bytesSent - lastBytesSent, elapsed);
        smooth(recvSpeed, bytesReceived - lastBytesReceived, elapsed);
        int64_t delta = 0;
        // The two directions are judged separately: if only the sent counter went back, the
        // received speed still gets its sample.
        if (deviceOk && deviceDelta(deviceCounters, table, &DeviceCounters::sent, delta))
            smooth(deviceSendSpeed, delta, elapsed);
        if (deviceOk && deviceDelta(deviceCounters, table, &DeviceCounters::received, delta))
            smooth(deviceRecvSpeed, delta, elapsed);
        // The maxima follow the smoothed device speeds rather than raw rates, so a single burst
        // raises them only in part. They serve as the capacity estimate in getBudgets.
        maxSendSpeed = std::max(maxSendSpeed, deviceSendSpeed);
        maxRecvSpeed = std::max(maxRecvSpeed, deviceRecvSpeed);
        lastBytesSent = bytesSent;
        lastBytesReceived = bytesReceived;
        DW_LOG_TRACE(DWLogCh::DW_NET_MONITOR, "maxSend=" + bps(maxSendSpeed) +
                                                  ", sendSpeed=" + bps(deviceSendSpeed) +
                                                  ", processSend=" + bps(sendSpeed));
        DW_LOG_TRACE(DWLogCh::DW_NET_MONITOR, "maxRecv=" + bps(maxRecvSpeed) +
                                                  ", recvSpeed=" + bps(deviceRecvSpeed) +
                                                  ", processRecv=" + bps(recvSpeed));
    }
    // After a failed read the old table must go, because lastUpdateTime moves on regardless. A
    // later delta against it would cover two intervals but be divided by one, so the next good
    // reading serves only as a new baseline.
    if (deviceOk)
        deviceCounters = table;
    else
        deviceCounters.clear();
    lastUpdateTime = now;
}

// Reads the interfaces afresh, independent of the update timer, and touches no field, so it needs
// no lock.
void DWNetMonitor::getDeviceStatistics(int64_t& sent, int64_t& received) {
    sent = received = 0;
    DeviceTable table;
    if (_readDeviceTable(table)) sumTable(table, sent, received);
}

bool DWNetMonitor::parseDeviceTable(const std::string& procNetDev,
                                    const std::set<std::string>& loopbacks, DeviceTable& table) {
    table.clear();
    bool any = false;
    std::istringstream in(procNetDev);
    std::string line;
    // "  eth0: rxBytes rxPackets errs drop fifo frame compressed multicast txBytes ..."
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // For a name of nothing but spaces, find_first_not_of returns npos and the whole string is
        // erased, which the next check catches. That check also drops table headings, which
        // contain '|'.
        name.erase(0, name.find_first_not_of(' '));
        if (name.empty() || name.find('|') != std::string::npos) continue;
        // The kernel's counters are unsigned 64-bit; a row with anything else is not read.
        std::istringstream fields(line.substr(colon + 1));
        // Nine fields are enough: index 0 holds the received bytes and index 8, after the eight
        // receive columns, the transmitted bytes.
        uint64_t values[9];
        int count = 0;
        for (std::string field; count < 9 && fields >> field; ++count) {
            const char* last = field.data() + field.size();
            const auto [end, error] = std::from_chars(field.data(), last, values[count]);
            // from_chars rejects signs and values beyond 64 bits, and the end check rejects
            // trailing characters such as "12x". The break skips the increment, so count stays
            // below 9 and the row is dropped.
            if (error != std::errc() || end != last) break;
        }
        if (count < 9) continue;
        // Set before the loopback test, so a text with only loopback rows is a successful reading
        // with an empty table, not a failure.
        any = true;
        if (loopbacks.count(name)) continue;
        table[name] = {values[8], values[0]};
        DW_LOG_TRACE(DWLogCh::DW_NET_MONITOR, "Device: " + name);
        DW_LOG_TRACE(DWLogCh::DW_NET_MONITOR, "Bytes out: " + std::to_string(values[8]) +
                                                  " Bytes in: " + std::to_string(values[0]));
    }
    return any;
}

bool DWNetMonitor::sumDeviceCounters(const std::string& procNetDev,
                                     const std::set<std::string>& loopbacks, int64_t& sent,
                                     int64_t& received) {
    sent = received = 0;
    DeviceTable table;
    // Both outputs stay 0 if either step fails, as sumTable assigns its sums only after the range
    // check.
    return parseDeviceTable(procNetDev, loopbacks, table) && sumTable(table, sent, received);
}

bool DWNetMonitor::_readDeviceTable(DeviceTable& table) {
    std::string text;
    if (!readProcNetDev(text) || !parseDeviceTable(text, loopbackNames(), table)) {
        DW_LOG_WARN(DWLogCh::DW_NET_MONITOR, "'/proc/net/dev' could not be read, ignoring.");
        table.clear();
        return false;
    }
    return true;
}

void DWNetMonitor::getBudgets(int64_t& sendBudget, int64_t& recvBudget) {
    int64_t send, recv, devSend, devRecv, maxSend, maxRecv;
    {
        // The fields are copied out so that the formatting and logging below run without holding
        // the lock.
        MonitorLock lock;
        send = sendSpeed;
        recv = recvSpeed;
        devSend = deviceSendSpeed;
        devRecv = deviceRecvSpeed;
        maxSend = maxSendSpeed;
        maxRecv = maxRecvSpeed;
    }
    // The floors keep budgets usable before much traffic has been seen. With nothing measured,
    // maxRecv becomes 131072 and maxSend 131072 / 4 = 32768, giving budgets of 32768 to receive
    // and 8192 to send. maxRecv must be raised first, since the send floor derives from it.
    maxRecv = std::max<int64_t>(maxRecv, 131072);
    maxSend = std::max<int64_t>(maxSend, maxRecv / 4);
    // The device speed minus this process's own share is the traffic of other programs. The two
    // come from separate counters, so the difference can fall below zero and is then taken as
    // none.
    const int64_t otherSend = std::max<int64_t>(devSend - send, 0);
    const int64_t otherRecv = std::max<int64_t>(devRecv - recv, 0);
    const int64_t excessSend = maxSend - otherSend;
    const int64_t excessRecv = maxRecv - otherRecv;
    DW_LOG_INFO(DWLogCh::DW_NET_MONITOR, "maxRecv=" + bps(maxRecv) + ", recvSpeed=" + bps(devRecv) +
                                             ", excessRecv=" + bps(excessRecv));
    DW_LOG_INFO(DWLogCh::DW_NET_MONITOR, "maxSend=" + bps(maxSend) + ", sendSpeed=" + bps(devSend) +
                                             ", excessSend=" + bps(excessSend));
    // For example, a maximum of 400000, a device speed of 300000 and an own speed of 100000 leave
    // 400000 - 200000 = 200000, so the budget is 50000.
    sendBudget = excessSend / 4;
    recvBudget = excessRecv / 4;
}

std::string DWNetMonitor::toString() {
    int64_t maxSend, maxRecv, send, recv;
    {
        MonitorLock lock;
        // These are the maxima as measured, without the floors that getBudgets applies, so they
        // can read 0 while the budgets do not.
        maxSend = maxSendSpeed;
        maxRecv = maxRecvSpeed;
        send = sendSpeed;
        recv = recvSpeed;
    }
    return "[max, send: " + bps(maxSend) + ", recv: " + bps(maxRecv) +
           "] [current process, send: " + bps(send) + ", recv: " + bps(recv) + "]";
}

void DWNetMonitor::_setSpeeds(int64_t send, int64_t recv, int64_t devSend, int64_t devRecv,
                              int64_t maxSend, int64_t maxRecv) {
    // Byte totals, the device table and lastUpdateTime are left alone, so a following _addSample
    // averages its rate into the values set here.
    MonitorLock lock;
    sendSpeed = send;
    recvSpeed = recv;
    deviceSendSpeed = devSend;
    deviceRecvSpeed = devRecv;
    maxSendSpeed = maxSend;
    maxRecvSpeed = maxRecv;
}
