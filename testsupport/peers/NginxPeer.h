// nginx as an origin: serves the files of a root folder (ranges and conditional requests as
// nginx does for static files), with location blocks of the test's own.
#pragma once

#include <string>

#include "TestPeer.h"

namespace DWTest {

class NginxPeer : public TestPeer {
public:
    // root: the folder whose files are served (the peer's own folder when empty); locations:
    // lines inside the server block ("location /count { return 200 ...; }"); httpBlock: lines of
    // the http block in front of the server ("map $http_range $x { ... }").
    bool start(const std::string& parent, const std::string& root = "",
               const std::string& locations = "", const std::string& httpBlock = "");
    // "http://127.0.0.1:port" and the path.
    std::string url(const std::string& path = "/") const { return "http://" + address() + path; }
    std::string errorLog() const;
};

}  // namespace DWTest
