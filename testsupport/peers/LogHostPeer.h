// The log host of the log uploaders' tests (python3, testsupport/log_host.py): the CL list
// request and stored PUTs, each request recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TestPeer.h"

namespace DWTest {

class LogHostPeer : public TestPeer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string host;             // the Host header
        std::string contentEncoding;  // "" when none
        std::string body;
    };
    // program: the path of log_host.py; port 0 picks a free one; options: more of its options.
    bool start(const std::string& parent, const std::string& program, uint16_t port = 0,
               const std::vector<std::string>& options = {});
    // The requests read so far, in order (read through python3, which wrote them).
    std::vector<Request> requests() const;

private:
    std::string m_record;
};

}  // namespace DWTest
