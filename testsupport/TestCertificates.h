// Certificates of a test's own for TLS peers (nginx, openssl s_server) and the clients that must
// trust them.
#pragma once

#include <string>

namespace DWTest {

// A certificate authority of the test's own and a server certificate it signed, in folder:
// "ca.pem" (the trust file), "server.pem" and "server.key". altNames: the server's
// subjectAltName text ("DNS:localhost,IP:127.0.0.1"). False when openssl is missing or fails.
bool makeTestCertificates(const std::string& folder,
                          const std::string& altNames = "DNS:localhost,IP:127.0.0.1");

}  // namespace DWTest
