// Certificates of a test's own for TLS peers (nginx, openssl s_server) and the clients that must
// trust them.
#pragma once

#include <string>
#include <vector>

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

// The two kinds of key the tests' certificates carry: P-256, or RSA of 2048 bits.
enum class TestKey { Ec, Rsa };

// A self-signed certificate at certPath with its key (no passphrase) at keyPath: subject as
// openssl writes it ("/CN=127.0.0.1"), subjectAltName altNames unless empty ("IP:127.0.0.1"),
// valid for days from now.
struct SelfSigned {
    std::string certPath{};
    std::string keyPath{};
    std::string subject{};
    std::string altNames{};
    int days = 2;
    TestKey key = TestKey::Ec;
};
// False when openssl is missing or fails.
bool makeSelfSigned(const SelfSigned& certificate);

// A certificate authority "<ca>.pem" / "<ca>.key" in the current folder, with the files openssl
// ca keeps ("<ca>.cnf", "<ca>.index", "<ca>.serial"); the leaves it issues copy the extensions
// of their requests. False when openssl fails.
bool makeTestCa(const std::string& ca, const std::string& subject);
// A leaf "<name>.pem" / "<name>.key" in the current folder issued by that CA: subject,
// subjectAltName san unless empty, valid 30 days, or for dates ("-startdate", X, "-enddate", Y)
// when given.
bool issueTestCertificate(const std::string& ca, const std::string& name,
                          const std::string& subject, const std::string& san,
                          const std::vector<std::string>& dates = {});

}  // namespace DWTest
