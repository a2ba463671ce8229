// The host firewall where firewalld runs, reached over the system bus (DBUS_SYSTEM_BUS_ADDRESS,
// else the system's): the agent's ports are opened in the default zone at run time only, so a
// reload or restart of firewalld drops them and its stored configuration is never written.
//
// firewalld keeps no names for ports, so the entries this object opened are its own: they are
// listed with the entry name (whatever zone they went to), the zone's other ports without one,
// so that the manager never closes a port someone else opened. A port that was open already
// counts as added and stays with whoever opened it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CLIFirewallManager.h"

class CLIFirewalldFirewall : public CLIFirewall {
public:
    struct Opened {
        std::string zone;
        int port = 0;
        int protocol = 0;
    };

    // True when firewalld holds its name on the system bus.
    static bool isRunning();
    std::unique_ptr<CLIFirewallOpenPorts> openPorts(Failure& failure) override;

private:
    std::vector<Opened> m_opened;
};

// The host firewall for the agent: firewalld where it runs, else the recording form (with one
// Info line saying so).
std::unique_ptr<CLIFirewall> CLIMakeHostFirewall();
