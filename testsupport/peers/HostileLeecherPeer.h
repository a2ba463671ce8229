// The hostile leecher (python3, hostile_leecher.py): a stranger that tries to make the agent
// upload, by a CONNECT, an unasked help answer followed by requests and the reversal, or on a
// connection the agent opens to it (listen).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TestPeer.h"

namespace DWTest {

class HostileLeecherPeer : public TestPeer {
public:
    // mode: "connect", "help" or "listen"; options: the JSON object of hostile_leecher.py. In
    // listen mode waits until the port listens.
    bool start(const std::string& parent, const std::string& program, const std::string& mode,
               const std::string& options);
    // listen: "127.0.0.1:<port>".
    const std::string& host() const { return m_host; }
    // Waits (bounded) until the leecher has ended; false when it did not.
    bool finished(int timeoutMs = 120000);
    // Once finished: the file bytes the agent sent, -1 without a result.
    int64_t dataBytes() const;
    // Once finished: the Status and Reason texts the agent answered with, in order.
    std::vector<std::string> answers() const;
    // The messages read, one JSON line each.
    std::string wire() const;

private:
    std::string m_host;
};

}  // namespace DWTest
