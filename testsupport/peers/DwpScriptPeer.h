// The scripted DWP/1.0 peer (python3, dwp_peer.py): takes one connection on a loopback port of
// its own, or is reached by a connection the test hands to a source, and plays the script's steps
// (read a message, send a text, drain until the close), logging every message it read.
#pragma once

#include <string>
#include <vector>

#include "TestPeer.h"

namespace DWTest {

class DwpScriptPeer : public TestPeer {
public:
    // script: the JSON array of steps (see dwp_peer.py). Waits until the port listens.
    bool start(const std::string& parent, const std::string& program, const std::string& script);
    // "127.0.0.1:<port>".
    const std::string& host() const { return m_host; }
    // The messages read so far, one JSON line each; {"eof": true} once the agent closed.
    std::vector<std::string> wire() const;
    // Waits (bounded) until the peer has ended, i.e. its script ran to the end.
    bool finished(int timeoutMs = 60000);

private:
    std::string m_host;
};

}  // namespace DWTest
