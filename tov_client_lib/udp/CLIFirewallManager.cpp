/*
 * Keeps two entries under one name in the firewall's open port list: TCP for the port the caller
 * gives and UDP for the discovery port. Setting the ports fetches the list, removes earlier
 * entries found by name, then adds both; clearing stops after the removal. Without a list, either
 * call ends with its state unchanged. A failure count and a "ports set" flag carry over between
 * calls, and the flag also goes up once the tries are used up. Given no firewall, the manager
 * works on a recording one that holds its entries in memory.
 */
#include "CLIFirewallManager.h"

#include <algorithm>
#include <map>
#include <utility>

#include "DWLog.h"
#include "DW_Win32.h"

#define CH DWLogCh::CLI_FIREWALL_MANAGER

namespace {

// The open ports of a recording firewall: a view of its entries.
class RecordedOpenPorts : public CLIFirewallOpenPorts {
public:
    // Holds a reference to the firewall's own vector, so the view must not outlive that firewall.
    explicit RecordedOpenPorts(std::vector<CLIFirewallPort>& entries) : m_entries(entries) {}
    ListResult list(std::vector<CLIFirewallPort>& out) override {
        out = m_entries;
        return ListResult::OK;
    }
    // An entry with the same port and protocol is replaced and the new one goes to the end, so
    // adding twice leaves one entry.
    AddResult add(const CLIFirewallPort& entry) override {
        // One entry per port and protocol, as the firewall keeps them.
        remove(entry.port, entry.protocol);
        m_entries.push_back(entry);
        return AddResult::ADDED;
    }
    bool remove(int port, int protocol) override {
        const auto end = std::remove_if(m_entries.begin(), m_entries.end(), [&](const auto& e) {
            // An entry without a readable protocol is taken as TCP, as the manager reads it.
            return e.port == port &&
                   (e.protocol ? e.protocol : CLIFirewallManager::S_TCP) == protocol;
        });
        // Has to be worked out before the erase, which invalidates the iterator.
        const bool found = end != m_entries.end();
        m_entries.erase(end, m_entries.end());
        return found;
    }

private:
    std::vector<CLIFirewallPort>& m_entries;
};

}  // namespace

// Both the label of new entries and the key for finding old ones: after a change here, entries
// stored under the former name are no longer matched and stay in the firewall.
const std::string CLIFirewallManager::S_ENTRY_NAME = "Zorvan Skyloom Interface";

// Never fails. Each call makes a new view over the same entries, so what one view adds the next
// one lists.
std::unique_ptr<CLIFirewallOpenPorts> CLIRecordingFirewall::openPorts(Failure& failure) {
    failure = Failure::NONE;
    return std::make_unique<RecordedOpenPorts>(m_entries);
}

// Both arguments may be empty: a null firewall becomes a recording one, and an empty function
// becomes the system's administrator check.
CLIFirewallManager::CLIFirewallManager(std::unique_ptr<CLIFirewall> firewall,
                                       std::function<bool()> isAdmin)
    : m_firewall(firewall ? std::move(firewall) : std::make_unique<CLIRecordingFirewall>()),
      m_isAdmin(isAdmin ? std::move(isAdmin) : std::function<bool()>(DWIsUserAnAdmin)) {}

// Returns null when the list can't be had. Administrator rights affect only the logging: a missing
// firewall is reported to everyone, the other failures only to an administrator.
std::unique_ptr<CLIFirewallOpenPorts> CLIFirewallManager::getFwOpenPorts() {
    CLIFirewall::Failure failure = CLIFirewall::Failure::NONE;
    std::unique_ptr<CLIFirewallOpenPorts> ports = m_firewall->openPorts(failure);
    if (ports) {
        DW_LOG_INFO(CH, "Successfully got open ports list.");
        return ports;
    }
    const bool admin = m_isAdmin();
    switch (failure) {
        case CLIFirewall::Failure::NONE:
        case CLIFirewall::Failure::NO_FIREWALL:
            DW_LOG_INFO(CH, "Windows Firewall not available; cannot update.");
            break;
        case CLIFirewall::Failure::NO_POLICY:
            if (admin) DW_LOG_WARN(CH, "Unable to get local policy, aborting.");
            break;
        case CLIFirewall::Failure::NO_PROFILE:
            if (admin) DW_LOG_INFO(CH, "Unable to get policy, aborting.");
            break;
        case CLIFirewall::Failure::NO_OPEN_PORTS:
            if (admin) DW_LOG_WARN(CH, "Unable to get the list of open ports, aborting.");
            break;
    }
    return nullptr;
}

// True only if the entry was added. For a user who is not an administrator a refusal is returned
// without a log line.
bool CLIFirewallManager::addPort(const std::string& name, CLIFirewallOpenPorts& ports, int protocol,
                                 int port) {
    CLIFirewallPort entry;
    entry.name = name;
    entry.port = port;
    entry.protocol = protocol;
    const CLIFirewallOpenPorts::AddResult result = ports.add(entry);
    if (result == CLIFirewallOpenPorts::AddResult::ADDED) {
        DW_LOG_INFO(CH, "Added port #" + std::to_string(port) + " to firewall");
        return true;
    }
    if (!m_isAdmin()) return false;
    switch (result) {
        case CLIFirewallOpenPorts::AddResult::NO_OBJECT:
            DW_LOG_WARN(CH, "Unable to create new open port, aborting.");
            break;
        case CLIFirewallOpenPorts::AddResult::PORT_REFUSED:
            DW_LOG_WARN(CH, "Unable to put_Port, aborting");
            break;
        case CLIFirewallOpenPorts::AddResult::PROTOCOL_REFUSED:
            DW_LOG_WARN(CH, "Unable to put_Protocol");
            break;
        case CLIFirewallOpenPorts::AddResult::NAME_REFUSED:
            DW_LOG_WARN(CH, "Unable to put_Name");
            break;
        default:
            DW_LOG_INFO(CH,
                        "Unable to add port #" + std::to_string(port) + " to firewall, aborting.");
            break;
    }
    return false;
}

void CLIFirewallManager::clearOldPorts(CLIFirewallOpenPorts& ports) {
    std::vector<CLIFirewallPort> entries;
    const CLIFirewallOpenPorts::ListResult listed = ports.list(entries);
    std::map<int, int> closing;  // port -> protocol
    // A failed listing does not end the method: nothing is collected for closing, the flag is
    // still lowered, and setPorts goes on to add its entries.
    if (listed != CLIFirewallOpenPorts::ListResult::OK) {
        if (m_isAdmin())
            DW_LOG_WARN(CH,
                        "Failure enumerating ports: " + std::to_string(static_cast<int>(listed)));
        switch (listed) {
            case CLIFirewallOpenPorts::ListResult::ACCESS_DENIED:
                DW_LOG_INFO(CH, "No permissions to enumerate open port list.");
                break;
            case CLIFirewallOpenPorts::ListResult::OUT_OF_MEMORY:
                DW_LOG_WARN(CH, "Not enough memory to enumerate ports.");
                break;
            case CLIFirewallOpenPorts::ListResult::BAD_POINTER:
                DW_LOG_WARN(CH, "Couldn't get port list cause we passed in a bad pointer.");
                break;
            default:
                DW_LOG_WARN(CH, "Getting list of ports failed for some exceptional reason: " +
                                    std::to_string(static_cast<int>(listed)));
                break;
        }
    } else {
        for (const CLIFirewallPort& entry : entries) {
            DW_LOG_INFO(CH, "Next port to close via enumerator.");
            if (!entry.hasName) {
                DW_LOG_INFO(CH, "Couldn't get name for port, skipping.");
                continue;
            }
            DW_LOG_TRACE(CH, "Firewall search lengths:" + std::to_string(S_ENTRY_NAME.size()) +
                                 ", " + std::to_string(entry.name.size()));
            DW_LOG_TRACE(CH, "Firewall search - found '" + entry.name.substr(0, 255) + "'");
            // A prefix match: a name that continues after the label is also taken, while a shorter
            // one is not.
            if (entry.name.compare(0, S_ENTRY_NAME.size(), S_ENTRY_NAME) == 0) {
                // A protocol of 0 counts as TCP, the same reading RecordedOpenPorts::remove uses,
                // so such an entry can be found again when it is removed.
                closing[entry.port] = entry.protocol ? entry.protocol : S_TCP;
                DW_LOG_INFO(CH, "Adding port " + std::to_string(entry.port) + " to closing list.");
            } else {
                DW_LOG_INFO(CH, "Skipping port with non-matching name.");
            }
        }
    }
    // A refused removal is only logged, and the remaining ports are still tried.
    for (const auto& [port, protocol] : closing) {
        if (ports.remove(port, protocol))
            DW_LOG_INFO(CH, "Removed port #" + std::to_string(port) + " from firewall rules.");
        else
            DW_LOG_INFO(CH,
                        "Unable to remove port #" + std::to_string(port) + " from firewall rules.");
    }
    m_portsSet = false;
}

void CLIFirewallManager::setPorts(int port) {
    std::unique_ptr<CLIFirewallOpenPorts> ports = getFwOpenPorts();
    if (!ports) {
        DW_LOG_INFO(CH, "Couldn't get firewall port list, not settings ports.");
        return;
    }
    // Comes before the adds because the TCP port may differ from last time; otherwise the entry
    // for the former port would stay open.
    clearOldPorts(*ports);
    const bool tcp = addPort(S_ENTRY_NAME, *ports, S_TCP, port);
    // Tried even if the TCP add failed, since both results are taken before the test. One success
    // out of two still counts as a failure, and the entry that was added stays until the next
    // clearing.
    const bool udp = addPort(S_ENTRY_NAME, *ports, S_UDP, S_DISCOVERY_PORT);
    if (tcp && udp) {
        m_failures = 0;
        m_portsSet = true;
        return;
    }
    // Counts failed calls since the last full success or clearPorts. At the limit the flag goes up
    // although an entry is missing. The count is not reset here, so a further failing call raises
    // the flag again at once.
    if (++m_failures >= S_MAX_FAILURES) {
        DW_LOG_INFO(CH, "Max firewall rule add failures (" + std::to_string(S_MAX_FAILURES) +
                            "), giving up on firewall");
        m_portsSet = true;
    }
}

void CLIFirewallManager::clearPorts() {
    std::unique_ptr<CLIFirewallOpenPorts> ports = getFwOpenPorts();
    if (!ports) {
        DW_LOG_INFO(CH, "Couldn't get firewall port list, not clearing ports.");
        return;
    }
    clearOldPorts(*ports);
    // Gives setPorts its full number of tries again; reached only if the list could be opened.
    m_failures = 0;
}
