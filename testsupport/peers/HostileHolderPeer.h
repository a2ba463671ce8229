// The hostile holder (python3, hostile_holder.py): announced to a control node as holding a
// file, it answers the agent's CONNECT as a peer that has it and every GETDATA with the right
// head and wrong bytes ("wrong"), more bytes than asked ("more") or half a body ("stall").
#pragma once

#include <string>
#include <vector>

#include "TestPeer.h"

namespace DWTest {

class HostileHolderPeer : public TestPeer {
public:
    // program: the path of hostile_holder.py; file: the file it claims; mode: "wrong", "more"
    // or "stall"; node: the control node's plain "host:port". Waits until the node has taken
    // the announcement.
    bool start(const std::string& parent, const std::string& program, const std::string& file,
               const std::string& mode, const std::string& node);
    // The GUID it logged in with and "127.0.0.1:<port>" of its peer port.
    const std::string& guid() const { return m_guid; }
    const std::string& host() const { return m_host; }
    // What it saw, one JSON line each (accepted connections, messages, closes).
    std::vector<std::string> wire() const;

private:
    std::string m_guid;
    std::string m_host;
};

}  // namespace DWTest
