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
    // Serves over TLS with the certificate chain and key; call before start.
    void useTls(const std::string& certPath, const std::string& keyPath) {
        m_cert = certPath;
        m_key = keyPath;
    }
    // "http://127.0.0.1:port" (https:// with TLS) and the path.
    std::string url(const std::string& path = "/") const {
        return (m_cert.empty() ? "http://" : "https://") + address() + path;
    }
    std::string errorLog() const;

private:
    std::string m_cert;
    std::string m_key;
};

}  // namespace DWTest
