// The process-wide network usage meter: counts this process's bytes, samples the machine's
// interface counters, smooths both into speeds and derives the send and receive budgets of
// background transfers (a quarter of the capacity that other programs leave over).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "DWTime.h"

class DWNetMonitor {
public:
    static DWNetMonitor* getInstance();

    // Starts the measurement over (maxima included); the update timer keeps running.
    void reset();
    void addBytesSent(int64_t bytes);
    void addBytesReceived(int64_t bytes);
    void getProcessSpeeds(int64_t& sendSpeed, int64_t& recvSpeed);
    // At most once every 2 s: samples the interfaces and recomputes the speeds.
    void update();
    // The interface totals now, loopback interfaces left out; 0 and 0 when they cannot be read.
    void getDeviceStatistics(int64_t& bytesSent, int64_t& bytesReceived);
    // Bytes per second; may be negative when other programs use more than the highest speed seen.
    void getBudgets(int64_t& sendBudget, int64_t& recvBudget);
    std::string toString();

    struct DeviceCounters {
        uint64_t sent = 0;
        uint64_t received = 0;
    };
    // Interface name -> its octet counters.
    using DeviceTable = std::map<std::string, DeviceCounters>;
    // The octet counters of a /proc/net/dev text, the named loopback interfaces left out; false
    // when the text holds no interface row.
    static bool parseDeviceTable(const std::string& procNetDev,
                                 const std::set<std::string>& loopbacks, DeviceTable& table);
    // Sums the octet counters of a /proc/net/dev text, skipping the named loopback interfaces;
    // false when the text holds no interface row or the sums overflow (both 0 then).
    static bool sumDeviceCounters(const std::string& procNetDev,
                                  const std::set<std::string>& loopbacks, int64_t& bytesSent,
                                  int64_t& bytesReceived);

    // For tests: sets the smoothed speeds and maxima directly (under the lock).
    void _setSpeeds(int64_t sendSpeed, int64_t recvSpeed, int64_t deviceSendSpeed,
                    int64_t deviceRecvSpeed, int64_t maxSendSpeed, int64_t maxRecvSpeed);
    // Folds one sample taken at time `now` into the speeds, as update does after reading the
    // interfaces, for a machine with one interface of these totals; deviceOk false means the
    // interface read failed.
    void _addSample(int64_t now, bool deviceOk, int64_t deviceBytesSent,
                    int64_t deviceBytesReceived);
    // The same with a /proc/net/dev text as the reading ("lo" the loopback interface).
    void _addSample(int64_t now, const std::string& procNetDev);

private:
    DWNetMonitor();
    bool _readDeviceTable(DeviceTable& table);
    void _addReading(int64_t now, bool deviceOk, const DeviceTable& table);

    int64_t lastUpdateTime = 0;
    int64_t bytesSent = 0;
    int64_t bytesReceived = 0;
    int64_t sendSpeed = 0;
    int64_t recvSpeed = 0;
    int64_t deviceSendSpeed = 0;
    int64_t deviceRecvSpeed = 0;
    int64_t maxSendSpeed = 0;
    int64_t maxRecvSpeed = 0;
    int64_t lastBytesSent = 0;
    int64_t lastBytesReceived = 0;
    // Starts at time 0, so the first update finds it expired.
    DWTimer updateTimer{0, 2000000};
    // The interface counters of the last update, empty when that reading failed. Traffic is
    // summed per interface, as an interface that leaves the table and comes back keeps its
    // lifetime counters: a jump of the summed counters by that total is no traffic.
    DeviceTable deviceCounters;
};
