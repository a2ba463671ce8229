// The agent's firewall registration: opens the TCP peer port and UDP 5000 (the port discovery
// listens on) in the host firewall under one entry name, by which earlier entries are also
// found and removed. The firewall is reached through CLIFirewall: firewalld where it runs
// (CLIFirewalld.h), else a form that only records the wanted entries.
//
// setPorts either succeeds or, after three consecutive failures (one port of two added counts
// as a failure), gives up; both set the ports-set flag (isFinished), which the download manager
// reads to stop calling. clearPorts removes the entries, and the flag is false again.
// Belongs to the download manager's thread; nothing is locked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

// One entry of the globally open ports.
struct CLIFirewallPort {
    std::string name;
    bool hasName = true;  // false: the name could not be read
    int port = 0;
    int protocol = 0;  // 6 TCP, 17 UDP; 0 when unreadable
};

// The current profile's globally open ports.
class CLIFirewallOpenPorts {
public:
    enum class ListResult { OK, ACCESS_DENIED, OUT_OF_MEMORY, BAD_POINTER, FAILED };
    // The step of an addition that failed.
    enum class AddResult {
        ADDED,
        NO_OBJECT,
        PORT_REFUSED,
        PROTOCOL_REFUSED,
        NAME_REFUSED,
        REFUSED
    };

    virtual ~CLIFirewallOpenPorts() = default;
    virtual ListResult list(std::vector<CLIFirewallPort>& out) = 0;
    virtual AddResult add(const CLIFirewallPort& entry) = 0;
    virtual bool remove(int port, int protocol) = 0;
};

class CLIFirewall {
public:
    // The step of reaching the open ports that failed.
    enum class Failure { NONE, NO_FIREWALL, NO_POLICY, NO_PROFILE, NO_OPEN_PORTS };

    virtual ~CLIFirewall() = default;
    // The open ports, or null with the failed step.
    virtual std::unique_ptr<CLIFirewallOpenPorts> openPorts(Failure& failure) = 0;
};

// The form without a host firewall: the entries live in this object and nothing else is
// touched.
class CLIRecordingFirewall : public CLIFirewall {
public:
    std::unique_ptr<CLIFirewallOpenPorts> openPorts(Failure& failure) override;
    std::vector<CLIFirewallPort>& entries() { return m_entries; }

private:
    std::vector<CLIFirewallPort> m_entries;
};

class CLIFirewallManager {
public:
    static const std::string S_ENTRY_NAME;  // "Zorvan Skyloom Interface"
    static constexpr int S_TCP = 6;
    static constexpr int S_UDP = 17;
    static constexpr int S_DISCOVERY_PORT = 5000;
    static constexpr int S_MAX_FAILURES = 3;

    // isAdmin gates the failure lines only administrators would act on.
    explicit CLIFirewallManager(std::unique_ptr<CLIFirewall> firewall = nullptr,
                                std::function<bool()> isAdmin = nullptr);

    // Registers the TCP peer port and the discovery port.
    void setPorts(int port);
    // Removes this manager's entries and resets the failure count.
    void clearPorts();
    // The ports-set flag: true after a success or the last allowed failure.
    bool isFinished() const { return m_portsSet; }
    int getFailureCount() const { return m_failures; }
    CLIFirewall& getFirewall() { return *m_firewall; }

    std::unique_ptr<CLIFirewallOpenPorts> getFwOpenPorts();
    bool addPort(const std::string& name, CLIFirewallOpenPorts& ports, int protocol, int port);
    // Removes every entry whose name begins with the entry name; clears the flag.
    void clearOldPorts(CLIFirewallOpenPorts& ports);

private:
    std::unique_ptr<CLIFirewall> m_firewall;
    std::function<bool()> m_isAdmin;
    bool m_portsSet = false;
    int m_failures = 0;
};
