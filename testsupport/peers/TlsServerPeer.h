// openssl s_server answering each connection with a status page ("-www"), one connection at a
// time, with the certificate and key the test made.
#pragma once

#include <string>
#include <vector>

#include "TestPeer.h"

namespace DWTest {

class TlsServerPeer : public TestPeer {
public:
    // extra: more s_server options ("-verify", "1", ...).
    bool start(const std::string& parent, const std::string& certPath, const std::string& keyPath,
               const std::vector<std::string>& extra = {});
};

}  // namespace DWTest
