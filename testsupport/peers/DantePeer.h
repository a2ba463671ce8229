// dante as a SOCKS 4 proxy without authentication, for clients on loopback.
#pragma once

#include <string>

#include "TestPeer.h"

namespace DWTest {

class DantePeer : public TestPeer {
public:
    // rules: socks rules of the test's own, checked before the one that lets every connect
    // between loopback addresses pass ("socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port =
    // 9 }").
    bool start(const std::string& parent, const std::string& rules = "");
};

}  // namespace DWTest
