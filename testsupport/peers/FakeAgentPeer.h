// The scripted stand-in for the agent's local interface (python3, testsupport/fake_agent.py) on
// 127.0.0.1:9421 or a port of the caller's: answers each request from a JSON script (see the
// script's opening comment) and records every request it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TestPeer.h"

namespace DWTest {

class FakeAgentPeer : public TestPeer {
public:
    // program: the path of fake_agent.py; script: the JSON text of the answers; interpreter:
    // the python3 to run it with (a copy under a name of its own poses as the agent's process),
    // empty for the one on PATH.
    bool start(const std::string& parent, const std::string& program, const std::string& script,
               uint16_t port = 9421, const std::string& interpreter = "");
    // The requests read so far, in order: their paths (without the leading "/") and the value
    // of one header ("" when a request had none).
    std::vector<std::string> paths() const;
    std::vector<std::string> headerValues(const std::string& name) const;

private:
    std::string m_log;
};

}  // namespace DWTest
