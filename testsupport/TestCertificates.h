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

// A self-signed certificate "<name>.pem" with its key "<name>.key" in folder (an installer
// publisher of the test's own, or another signer). False when openssl is missing or fails.
bool makeTestSigner(const std::string& folder, const std::string& name);

// The payload as a signed installer: a detached CMS signature (DER) by the signer made with
// makeTestSigner in folder, then "ZVSG" and the signature's length, 32-bit big-endian. Empty when
// openssl fails.
std::string signInstaller(const std::string& folder, const std::string& payload,
                          const std::string& signer);

}  // namespace DWTest
