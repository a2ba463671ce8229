// squid as a plain and CONNECT proxy, with or without Basic users.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "TestPeer.h"

namespace DWTest {

class SquidPeer : public TestPeer {
public:
    using Users = std::vector<std::pair<std::string, std::string>>;  // name, password

    // access: the test's acl and http_access lines, in order. With users, Basic authentication
    // (realm "test") checks them and the acl "authed" matches a proxy user who signed in.
    bool start(const std::string& parent, const std::string& access, const Users& users = {});
    // The helper that checks Basic users is installed (a test of users skips without it).
    static bool haveBasicHelper();
    std::string cacheLog() const;
    std::string accessLog() const;
};

}  // namespace DWTest
