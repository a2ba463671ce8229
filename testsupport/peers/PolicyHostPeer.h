// A fake content host (python3, policy_host_peer.py) answering the agent's domain checks from a
// rules file the test writes, and logging every request it got.
#pragma once

#include <string>
#include <vector>

#include "TestPeer.h"

namespace DWTest {

class PolicyHostPeer : public TestPeer {
public:
    // script: the path of policy_host_peer.py.
    bool start(const std::string& parent, const std::string& script);
    // rules: the JSON object of path -> {"status", "headers", "close"}.
    void setRules(const std::string& rules);
    // The requests so far, one JSON line each.
    std::vector<std::string> requests() const;
    std::string baseUrl() const { return "http://" + address(); }
};

}  // namespace DWTest
