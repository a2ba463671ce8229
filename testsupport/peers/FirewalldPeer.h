// firewalld on a system bus of the test's own: a dbus-daemon listening on a socket in the peer's
// folder, and firewalld in the foreground against it, in the test's network namespace (whose
// rule set it then keeps). start() points this process's DBUS_SYSTEM_BUS_ADDRESS at that bus,
// so the programs the test starts afterwards reach this firewalld and no other.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "TestPeer.h"

namespace DWTest {

class FirewalldPeer : public TestPeer {
public:
    // Waits until firewalld says it runs; false (the test skips) when a program is missing or
    // firewalld cannot run here.
    bool start(const std::string& parent);
    // firewalld first, then its bus.
    void stop();
    const std::string& busAddress() const { return m_address; }
    // firewall-cmd with the words through this bus: its output, trimmed; status its exit status.
    std::string command(const std::vector<std::string>& words, int* status = nullptr) const;
    // The runtime default zone's ports ("--list-ports"), such as "5000/udp".
    std::set<std::string> listPorts() const;
    // What firewalld logged, for a failing test's message.
    std::string firewalldOutput() const;

private:
    std::string m_address;
    ChildProcess m_firewalld;
};

}  // namespace DWTest
