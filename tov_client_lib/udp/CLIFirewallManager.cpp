#include "CLIFirewallManager.h"

#include <string>

#include "DWLog.h"

void CLIFirewallManager::setPorts(int port) {
    _ports.assign(1, port);
    _finished = true;
    DW_LOG_INFO(DWLogCh::CLI_FIREWALL_MANAGER,
                "Port " + std::to_string(port) + " recorded; no firewall rule is needed");
}

void CLIFirewallManager::clearPorts() {
    _ports.clear();
}
