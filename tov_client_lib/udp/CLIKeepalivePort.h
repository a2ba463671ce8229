// Measures how long the NAT in front of the agent keeps an idle UDP mapping, from a UDP socket
// of its own: it asks one STUN server at a time for a mapping answer delayed by the current
// probe delay. An answer that gets through doubles the delay (next probe at once); a probe left
// unanswered halves it (not below 1 s), and after two misses in a row the next server of the
// list is asked. A probe counts as missed after its delay plus one second per earlier miss (at
// most an hour more). Half the delay, at least 1 s, is the keepalive period the STUN client
// uses; after eight misses it is an hour, which in effect pauses the keepalives.
//
// The socket is bound once, to all addresses; a socket that dies is not reopened. Belongs to
// the download manager's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "DW.h"
#include "DWClock.h"
#include "DWTime.h"

struct DWNetUdpPort;

class CLIKeepalivePort : public DWObject {
public:
    static constexpr int64_t S_MIN_INTERVAL_USEC = 1'000'000;
    static constexpr int64_t S_MAX_WAIT_USEC = 3'600'000'000;
    static constexpr unsigned S_MAX_FAILURES = 8;

    // intervalUsec: the first probe delay.
    explicit CLIKeepalivePort(int64_t intervalUsec, DWClock clock = DWSystemClock());
    ~CLIKeepalivePort() override;
    CLIKeepalivePort(const CLIKeepalivePort&) = delete;
    CLIKeepalivePort& operator=(const CLIKeepalivePort&) = delete;

    // One pass with the current STUN host list: reads answers, sends the probe when due.
    void update(const std::vector<std::string>& hosts);
    int64_t getSafeKeepalivePeriod() const;

    bool isOpen() const { return m_udpPort != nullptr; }
    DWNetUdpPort* getUdpPort() const { return m_udpPort; }
    std::string getLocalAddress() const;
    const std::deque<std::string>& getHosts() const { return m_hosts; }
    int64_t getInterval() const { return m_interval; }
    unsigned getFailures() const { return m_failures; }
    int32_t getToken() const { return m_token; }

private:
    void updateHosts(const std::vector<std::string>& hosts);
    void readAnswers();
    void probe(int64_t now);

    DWNetUdpPort* m_udpPort = nullptr;
    std::deque<std::string> m_hosts;
    int64_t m_interval;
    DWTimer m_probeTimer;
    int32_t m_token = 0;
    unsigned m_failures = 0;
    DWClock m_clock;
};
