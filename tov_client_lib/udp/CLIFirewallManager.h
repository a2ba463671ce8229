// The agent's firewall registration. On Linux nothing is registered (the agent's ports need no
// per-program exception): the wanted ports are recorded and the work counts as finished at
// once, which is what the download manager waits for.
#pragma once

#include <vector>

class CLIFirewallManager {
public:
    void setPorts(int port);
    void clearPorts();
    bool isFinished() const { return _finished; }
    const std::vector<int>& getPorts() const { return _ports; }

private:
    std::vector<int> _ports;
    bool _finished = false;
};
