// The project's STUN server (python3, stun_server_peer.py) on one or more UDP addresses of one
// process, logging every datagram it got.
#pragma once

#include <string>
#include <vector>

#include "TestPeer.h"

namespace DWTest {

class StunServerPeer : public TestPeer {
public:
    // script: the path of stun_server_peer.py; addresses: ip:port to bind (port 0: any);
    // prefix: words to run it under (such as "ip netns exec NS"). Waits until every socket is
    // bound.
    bool start(const std::string& parent, const std::string& script,
               const std::vector<std::string>& addresses, bool forward = true,
               const std::vector<std::string>& prefix = {});
    // The bound addresses, in the order given.
    const std::vector<std::string>& hosts() const { return m_hosts; }
    // The datagrams so far, one JSON line each ({"server", "sender", "type", "token"}).
    std::vector<std::string> requests() const;

private:
    std::vector<std::string> m_hosts;
};

}  // namespace DWTest
