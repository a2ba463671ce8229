// TLS against openssl s_server and between our own client and server over a socket pair, with a
// test CA made here by the openssl program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "DWNet.h"
#include "DWNetSSL.h"
#include "DWRootCerts.h"
#include "TestCertificates.h"
#include "TestLog.h"
#include "TestSupport.h"
#include "TlsServerPeer.h"

namespace {

// The search resumes one character after each hit, so overlapping occurrences would count too.
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Limits each handshake or page read as a whole, so a stuck peer fails the test and does not hang
// it.
const auto S_DEADLINE = std::chrono::seconds(10);

// Takes the want value of the TLS layer: 2 waits until the socket is writable, any other value
// until it is readable. A wait ends after 2 seconds at the latest. The callers ignore the result
// and simply try again, because their own deadline decides when to give up.
bool waitFor(int fd, int want) {
    pollfd p{fd, static_cast<short>(want == 2 ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, 2000) > 0;
}

// Returns a connected, non-blocking socket, or -1 if the connection was refused.
int connectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    // Switched only after connect, which can then block until the connection stands and need not
    // be resumed.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// One client connection driven to the end of its handshake.
struct Client {
    int fd = -1;
    DWNetSslConnection* conn = nullptr;
    ~Client() { close(); }
    // Can be called repeatedly: both members are reset, and DWNetSslClose accepts null. The TLS
    // layer goes first, while its socket is still open.
    void close() {
        DWNetSslClose(conn, true);
        conn = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Returns true once the handshake is complete and the certificate was accepted. After a
    // timeout conn stays set, and close() releases it.
    bool handshake(DWNetSslContext* ctx, const std::string& host, uint16_t port) {
        fd = connectLoopback(port);
        if (fd < 0) return false;
        conn = DWNetSslConnect(host, fd, ctx);
        if (!conn) return false;
        const auto end = std::chrono::steady_clock::now() + S_DEADLINE;
        while (std::chrono::steady_clock::now() < end) {
            // Set by each call: 0 means the handshake is done, 1 that it waits for data to read, 2
            // that it waits for room to write.
            int want = -1;
            if (!DWNetSslConnectContinue(&want, conn)) {
                // Without this reset the destructor would close the connection a second time.
                conn = nullptr;  // closed by the TLS layer
                return false;
            }
            if (want == 0) return true;
            waitFor(fd, want);
        }
        return false;
    }
    // Sends an HTTP/1.0 request and reads the page until the server closes.
    std::string fetch() {
        // HTTP/1.0 without keep-alive makes the server close after the page, which is what ends
        // the loop below.
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        if (DWNetSslSend(request.data(), conn, static_cast<int>(request.size())) !=
            int(request.size()))
            return "(send failed)";
        std::string page;
        char buffer[4096];
        const auto end = std::chrono::steady_clock::now() + S_DEADLINE;
        while (std::chrono::steady_clock::now() < end) {
            // Takes the address of conn because a read may set the pointer to null, as it does
            // when a connection is handed over as plain text.
            const int n = DWNetSslRecv(buffer, &conn, sizeof(buffer));
            if (n > 0) {
                page.append(buffer, static_cast<size_t>(n));
                continue;
            }
            // A result of 0 or less need not be the end. DWNetSslCallFailed tells a closed or
            // broken connection from one that only has to wait for more bytes.
            int err = 0;
            if (DWNetSslCallFailed(&err, conn, n)) break;
            waitFor(fd, 1);
        }
        return page;
    }
};

// openssl s_server on a free loopback port with a certificate of the test folder.
using TlsServer = DWTest::TlsServerPeer;

// Runs its tests inside a temporary folder, because the TLS layer looks up root.pem and
// extraroot.pem in the current directory. The certificates are made once for the whole suite. A
// test that changes the directory has to return to s_dir, or the tests after it load the wrong
// trust files or none.
class DWNetSSLTest : public ::testing::Test {
protected:
    static std::string s_dir;
    // The directory to return to after the suite. It stays empty when the openssl program is
    // missing and the directory was never changed.
    static std::string s_oldDir;
    // Set only when every certificate was made. Until then each test of the fixture skips itself.
    static bool s_ready;

    static void SetUpTestSuite() {
        DWTestLog::captureAll();
        if (!DWTest::haveProgram("openssl")) return;
        char cwd[PATH_MAX];
        s_oldDir = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
        s_dir = DWTest::makeTempDir("tls");
        // Leaving here keeps s_ready false, so the tests skip and write no files into a foreign
        // directory.
        if (chdir(s_dir.c_str()) != 0) return;
        // A validity period that ended in 2020, for a certificate that is correct in all but its
        // dates.
        const std::vector<std::string> past = {"-startdate", "20200101000000Z", "-enddate",
                                               "20200201000000Z"};
        using DWTest::issueTestCertificate;
        // The chain stops at the first failure. Each leaf isolates one case: "bundled" is signed
        // by the second root, "cnonly" has the expected host only in its CN and another name in
        // its SAN, and "star" and "parent" are issued with no SAN at all. "self" is signed by no
        // test root.
        s_ready = DWTest::makeTestCa("ca", "/CN=Skyloom Test Root") &&
                  DWTest::makeTestCa("ca2", "/CN=Skyloom Bundle-only Root") &&
                  issueTestCertificate("ca", "wild", "/CN=*.example.org", "DNS:*.example.org") &&
                  issueTestCertificate("ca", "expired", "/CN=mail.example.org",
                                       "DNS:mail.example.org", past) &&
                  issueTestCertificate("ca2", "bundled", "/CN=mail.example.org",
                                       "DNS:mail.example.org") &&
                  issueTestCertificate("ca", "cnonly", "/CN=mail.example.org", "DNS:other.test") &&
                  issueTestCertificate("ca", "star", "/CN=*", "") &&
                  issueTestCertificate("ca", "local", "/CN=localhost", "DNS:localhost") &&
                  issueTestCertificate("ca", "parent", "/CN=example.net", "") &&
                  DWTest::makeSelfSigned({.certPath = "self.pem",
                                          .keyPath = "self.key",
                                          .subject = "/CN=mail.example.org",
                                          .days = 30});
        // The default trust file knows the test root; the extended one also the bundle-only root.
        DWTest::writeFile("root.pem", DWTest::readFile("ca.pem"));
        DWTest::writeFile("extraroot.pem",
                          DWTest::readFile("ca.pem") + DWTest::readFile("ca2.pem"));
        // Certificate and key in one file, because Context hands over a single file name for the
        // server side.
        DWTest::writeFile("wild-server.pem",
                          DWTest::readFile("wild.pem") + DWTest::readFile("wild.key"));
    }
    // Tests of other suites in the same process must not go on in the temporary folder.
    static void TearDownTestSuite() {
        if (!s_oldDir.empty() && chdir(s_oldDir.c_str()) != 0) s_oldDir.clear();
    }
    void SetUp() override {
        if (!s_ready) GTEST_SKIP() << "openssl program missing or failed";
        // Drops what earlier tests logged, so that a test finds only its own lines.
        DWTestLog::takenText();
    }

    // Owns a context for the length of a scope. The pointer is null when creation failed, so tests
    // that depend on it check ctx first.
    struct Context {
        DWNetSslContext* ctx;
        explicit Context(int flags, const std::string& certFile = "")
            : ctx(DWNetSslCreateContext(certFile, "", flags, "")) {}
        ~Context() { DWNetSslDestroyContext(ctx); }
    };
};
std::string DWNetSSLTest::s_dir;
std::string DWNetSSLTest::s_oldDir;
bool DWNetSSLTest::s_ready = false;

}  // namespace

TEST_F(DWNetSSLTest, TrustFilesAreRewrittenAtEveryStart) {
    // A folder of its own, since DWNetSslInit would overwrite the suite's root.pem and
    // extraroot.pem with the built-in roots.
    const std::string sub = DWTest::makeTempDir("init");
    ASSERT_EQ(chdir(sub.c_str()), 0);
    DWNetSslInit();
    const std::string root = DWTest::readFile("root.pem");
    const std::string extra = DWTest::readFile("extraroot.pem");
    EXPECT_EQ(root, std::string(ROOT_CA_CERTS));
    EXPECT_EQ(countOf(root, "-----BEGIN CERTIFICATE-----"), 4u);
    // Each of the four certificates carries its readable dump in front of the PEM block.
    EXPECT_EQ(countOf(root, "Certificate:\n    Data:\n        Version: 3 (0x2)"), 4u);
    EXPECT_EQ(root.find('\r'), std::string::npos);
    // The extended file starts with the whole default file, and the extra roots follow directly.
    // 28 is the length of the BEGIN line with its newline.
    ASSERT_EQ(extra.compare(0, root.size(), root), 0);
    EXPECT_EQ(extra.compare(root.size(), 28, "-----BEGIN CERTIFICATE-----\n"), 0);
    EXPECT_EQ(countOf(extra, "-----BEGIN CERTIFICATE-----"), 4 + DW_EXTRA_ROOT_CERT_COUNT);
    EXPECT_GT(DW_EXTRA_ROOT_CERT_COUNT, 50u);
    const std::string log = DWTestLog::takenText();
    EXPECT_NE(log.find("Saving root certs to 'root.pem'"), std::string::npos);
    EXPECT_NE(log.find("Saving extra root certs to 'extraroot.pem'"), std::string::npos);

    // The library reads every certificate past the text dumps.
    BIO* bio = BIO_new_file("extraroot.pem", "r");
    ASSERT_NE(bio, nullptr);
    size_t parsed = 0;
    // The loop ends at the first block that can't be parsed as well as at the end of the file, so
    // the count below is complete only if no certificate was rejected.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        ++parsed;
        X509_free(cert);
    }
    BIO_free(bio);
    EXPECT_EQ(parsed, 4 + DW_EXTRA_ROOT_CERT_COUNT);
    {
        // Both files must also load as trust stores, not just parse one certificate at a time.
        Context plain(DW_NET_SSL_MATCH_HOST),
            extended(DW_NET_SSL_MATCH_HOST | DW_NET_SSL_EXTRA_ROOTS);
        EXPECT_NE(plain.ctx, nullptr);
        EXPECT_NE(extended.ctx, nullptr);
    }

    // A damaged or edited file doesn't survive the next start.
    DWTest::writeFile("root.pem", "changed");
    DWNetSslInit();
    EXPECT_EQ(DWTest::readFile("root.pem"), root);

    // Added roots follow the built-in ones in both files, until taken back.
    const std::string added = "-----BEGIN CERTIFICATE-----\nAdded\n-----END CERTIFICATE-----";
    DWNetSslAddRoots(added);
    DWNetSslInit();
    EXPECT_EQ(DWTest::readFile("root.pem"), root + added + "\n");
    EXPECT_EQ(DWTest::readFile("extraroot.pem"), extra + added + "\n");
    // Added roots stay set from one init to the next, so they have to be cleared here, or later
    // calls in this process would write them again.
    DWNetSslAddRoots("");
    DWNetSslInit();
    EXPECT_EQ(DWTest::readFile("root.pem"), root);
    EXPECT_EQ(DWTest::readFile("extraroot.pem"), extra);
    ASSERT_EQ(chdir(s_dir.c_str()), 0);
}

TEST_F(DWNetSSLTest, MissingTrustFileFailsContextCreation) {
    // An empty folder, so neither trust file can be found.
    const std::string sub = DWTest::makeTempDir("empty");
    ASSERT_EQ(chdir(sub.c_str()), 0);
    for (int flags : {DW_NET_SSL_MATCH_HOST, DW_NET_SSL_MATCH_HOST | DW_NET_SSL_EXTRA_ROOTS}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(DWNetSslCreateContext("", "", flags, ""), nullptr);
        // The flag alone decides which of the two files is read, and the message has to name that
        // one.
        const std::string file = flags & DW_NET_SSL_EXTRA_ROOTS ? "extraroot.pem" : "root.pem";
        EXPECT_NE(DWTestLog::takenText().find("Can't read CA list from: " + file + " reason: "),
                  std::string::npos);
    }
    ASSERT_EQ(chdir(s_dir.c_str()), 0);
    // Back in s_dir the trust files exist, which leaves the certificate file as the only thing
    // missing.
    EXPECT_EQ(DWNetSslCreateContext("nosuch.pem", "", 0, ""), nullptr);
    EXPECT_NE(DWTestLog::takenText().find("Can't read certificate file: nosuch.pem reason: "),
              std::string::npos);
}

TEST_F(DWNetSSLTest, HostPatterns) {
    // The rows fix the matching rules. Case and outer blanks don't count. A wildcard has to be a
    // leading "*." with at least two labels behind it, and it stands for exactly one label:
    // "*.example.org" takes "mail.example.org" but neither "a.b.example.org" nor "example.org". An
    // empty pattern or host matches nothing.
    struct {
        const char* pattern;
        const char* host;
        bool expected;
    } cases[] = {
        {"*.example.org", "mail.example.org", true},
        {"*.example.org", "MAIL.Example.ORG", true},
        {" *.example.org ", "mail.example.org", true},
        {"*.example.org", "a.b.example.org", false},
        {"*.example.org", "example.org", false},
        {"*.example.org", ".example.org", false},
        {"*example.org", "badexample.org", false},
        {"*example.org", "example.org", false},
        {"*.org", "example.org", false},
        {"mail.example.org", "mail.example.org", true},
        {"mail.example.org", "mail.example.org.evil", false},
        {"m*.example.org", "mail.example.org", false},
        {"*", "mail.example.org", false},
        {"", "mail.example.org", false},
        {"mail.example.org", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.host);
        EXPECT_EQ(DWNetSslHostMatchesPattern(c.pattern, c.host), c.expected);
    }
    // The log covers the whole table, so these lines may come from any row that refuses a
    // wildcard.
    const std::string log = DWTestLog::takenText();
    EXPECT_NE(log.find("Forced not to mach a suspicious certificate, hostname 'mail.example.org'"),
              std::string::npos);
    EXPECT_NE(log.find("contained a wildcard, but did not start with it."), std::string::npos);
}

TEST_F(DWNetSSLTest, CertificateChecksAgainstServer) {
    // As the rows use them, flag 2 compares the host itself, 4 its parent domain, 16 also reads
    // the SANs, 32 trusts the extended file, and 1 turns checking off. For flag 4
    // "node7.example.net:443" loses its port and first label, and "example.net" then equals the CN
    // of "parent". "example.net" itself is reduced to "net" and refused.
    struct {
        const char* what;
        // Base name of the files in s_dir: "wild" stands for wild.pem and wild.key.
        const char* leaf;
        int flags;
        const char* host;
        bool passes;
        // A part of the log that gives the reason. Without it a row could pass although the peer
        // was refused for something else.
        const char* log;
    } cases[] = {
        {"wildcard, port ignored", "wild", 2, "mail.example.org:443", true,
         "Certificate passed x.509 verification."},
        {"wildcard by SAN", "wild", 2 | 16, "mail.example.org:443", true,
         "SubjectAltName DNS record 'mail.example.org' matched"},
        {"wildcard covers one label", "wild", 2, "a.b.example.org:443", false,
         "Host 'a.b.example.org' doesn't match CN/SANs (CN '*.example.org', checked SANs "
         "(bool):0)"},
        {"wildcard by SAN covers one label", "wild", 2 | 16, "a.b.example.org", false,
         "Checked cert's subjectAltNames but no match found. Host 'a.b.example.org'"},
        {"wildcard needs a label", "wild", 2, "example.org:443", false, "doesn't match CN/SANs"},
        {"expired", "expired", 2, "mail.example.org:443", false,
         "Didn't receive X509_V_OK, got: '10' (Certificate expired) for host 'mail.example.org', "
         "issuer name '"},
        {"self-signed leaf", "self", 2, "mail.example.org", false,
         "got: '18' (Self-signed certificate)"},
        {"root only in the bundle", "bundled", 2, "mail.example.org", false,
         "got: '20' (Unable to get issuer cert locally)"},
        {"bundle trusted with extra roots", "bundled", 2 | 32, "mail.example.org", true,
         "Certificate passed"},
        {"CN when the SANs miss", "cnonly", 2 | 16, "mail.example.org", true,
         "This violates the RFC."},
        {"SANs not read without flag 16", "cnonly", 2, "other.test", false,
         "checked SANs (bool):0"},
        {"SAN with flag 16", "cnonly", 2 | 16, "other.test", true,
         "SubjectAltName DNS record 'other.test' matched"},
        {"bare star", "star", 2, "mail.example.org", false,
         "Forced not to mach a suspicious certificate"},
        {"parent domain", "parent", 4, "node7.example.net:443", true, "Certificate passed"},
        {"parent domain is not the host", "parent", 4, "example.net", false,
         "doesn't match CN/SANs"},
        {"parent domain needs a dot", "parent", 4, "localhost", false, "doesn't match CN/SANs"},
        // A host without a dot has no parent domain, even when it is the certificate's name.
        {"dotless host has no parent", "local", 4, "localhost", false, "doesn't match CN/SANs"},
        {"both host flags", "parent", 2 | 4, "node7.example.net", true,
         "SSL flags are set incorrectly!"},
        {"checking disabled", "self", 1, "anything", true,
         "Certificate checking disabled for this context."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row starts its own server, because the certificate is fixed when the server
        // starts.
        TlsServer server;
        ASSERT_TRUE(
            server.start(s_dir, std::string(c.leaf) + ".pem", std::string(c.leaf) + ".key"));
        Context context(c.flags);
        ASSERT_NE(context.ctx, nullptr);
        // Drops the lines of the context creation, leaving those of the handshake.
        DWTestLog::takenText();
        Client client;
        // The name to check comes from the table, while the connection goes to the loopback port
        // of the server. The two need not agree.
        EXPECT_EQ(client.handshake(context.ctx, c.host, server.port()), c.passes);
        const std::string log = DWTestLog::takenText();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        if (!c.passes) {
            EXPECT_NE(log.find("Certificate did not pass x.509 verification."), std::string::npos);
        }
    }
}

// A closed client connection leaves its session for the next connection to the same host.
TEST_F(DWNetSSLTest, SessionReuse) {
    TlsServer server;
    ASSERT_TRUE(server.start(s_dir, "wild.pem", "wild.key"));
    // The three connections share one context, since they are to find the session left by the one
    // before.
    Context context(DW_NET_SSL_MATCH_HOST);
    {
        // The scope matters: leaving it closes the connection, and only then is its session
        // available to the next one.
        Client first;
        ASSERT_TRUE(first.handshake(context.ctx, "mail.example.org:443", server.port()));
        // The page has to be read before closing. With TLS 1.3 the server sends its session
        // tickets after the handshake, so they arrive with the data. The page itself says whether
        // the server saw a new or a resumed session.
        const std::string page = first.fetch();
        EXPECT_NE(page.find("New, TLS"), std::string::npos) << page.substr(0, 400);
        EXPECT_NE(DWTestLog::takenText().find("No previous session exists."), std::string::npos);
    }
    {
        Client second;
        // Other letter case than before, yet the same host, so the session must still be found.
        ASSERT_TRUE(second.handshake(context.ctx, "MAIL.example.org:443", server.port()));
        EXPECT_NE(DWTestLog::takenText().find(
                      "Attempting to reuse a previous SSL session to 'MAIL.example.org:443'"),
                  std::string::npos);
        const std::string page = second.fetch();
        EXPECT_NE(page.find("Reused, TLS"), std::string::npos) << page.substr(0, 400);
    }
    {
        Client other;
        // The wildcard certificate covers this host too, so the host name is the only reason not
        // to reuse the session.
        ASSERT_TRUE(other.handshake(context.ctx, "www.example.org:443", server.port()));
        const std::string log = DWTestLog::takenText();
        EXPECT_NE(
            log.find("Previous session host 'MAIL.example.org:443' doesn't match current host "
                     "'www.example.org:443'"),
            std::string::npos)
            << log;
        EXPECT_EQ(log.find("Attempting to reuse"), std::string::npos);
        EXPECT_NE(other.fetch().find("New, TLS"), std::string::npos);
    }
}

namespace {

// Our own server and client on the two ends of a socket pair, driven in turn by one thread.
struct Pair {
    // -1 marks an end that is not open. A test that closes an end itself must set it back to -1,
    // or the destructor closes that number again.
    int client = -1, server = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            client = fds[0];
            server = fds[1];
            // One thread plays both sides, so a blocking read would wait forever for a peer that
            // can't get its turn.
            for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Pair() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

}  // namespace

TEST_F(DWNetSSLTest, OwnServerAndClient) {
    // The client side is the same in both rows and accepts the server. Only the flags of the
    // server context differ.
    struct {
        const char* what;
        int serverFlags;
        bool passes;
    } cases[] = {
        {"server check disabled", DW_NET_SSL_NO_CHECK, true},
        {"a server has no host to check", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Context serverContext(c.serverFlags, "wild-server.pem"),
            clientContext(DW_NET_SSL_MATCH_HOST);
        ASSERT_NE(serverContext.ctx, nullptr);
        Pair pair;
        DWNetSslConnection* client =
            DWNetSslConnect("mail.example.org:443", pair.client, clientContext.ctx);
        int want = -1;
        ASSERT_TRUE(DWNetSslConnectContinue(&want, client));  // ClientHello out
        // The client now needs the server's answer before it can go on.
        EXPECT_EQ(want, 1);
        // Must come after the first client step: the ClientHello is already in the socket, and the
        // accept answers it at once. That is why the next client step can finish the handshake
        // with no server call in between.
        DWNetSslConnection* server = DWNetSslAccept(pair.server, serverContext.ctx);
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(DWNetSslConnectContinue(&want, client));
        ASSERT_EQ(want, 0);
        // Sent before the server has made another call, so its first read has to finish its side
        // of the handshake and then deliver these four bytes.
        EXPECT_EQ(DWNetSslSend("ping", client, 4), 4);
        char buffer[16] = {};
        int n = -1;
        // Below 0 the read has to wait for more bytes: wait until the socket is readable (5 s at
        // most in all, scaled) and read again. 0 is final (a failed certificate check).
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(5000));
        // The accept succeeds in both rows. A failing certificate check on the server side shows
        // up only here, as 0.
        n = DWNetSslRecv(buffer, &server, sizeof(buffer));
        while (n < 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{pair.server, POLLIN, 0};
            poll(&readable, 1, 100);
            n = DWNetSslRecv(buffer, &server, sizeof(buffer));
        }
        const std::string log = DWTestLog::takenText();
        if (c.passes) {
            ASSERT_EQ(n, 4);
            EXPECT_EQ(std::string(buffer, 4), "ping");
            // A clean close by the peer reads as a failure with no system error.
            DWNetSslClose(server, true);
            // The pointer is dead after the close. Null makes the second close at the end of the
            // loop harmless.
            server = nullptr;
            int err = -1;
            n = DWNetSslRecv(buffer, &client, sizeof(buffer));
            EXPECT_TRUE(DWNetSslCallFailed(&err, client, n));
            EXPECT_EQ(err, 0);
        } else {
            EXPECT_EQ(n, 0);
            EXPECT_NE(log.find("Certificate checking not disabled but no host set!"),
                      std::string::npos)
                << log;
        }
        DWNetSslClose(server, false);
        DWNetSslClose(client, false);
    }
}

// With plain text allowed, a browser that speaks HTTP to the TLS port is served as plain TCP.
TEST_F(DWNetSSLTest, PlainTextPeerIsHandedOver) {
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // The request may reach the socket before or after the accept, and both orders must lead to
    // the same result. The third row gives the reader less room than the bytes already taken from
    // the socket.
    struct {
        const char* what;
        bool sentBeforeAccept;
        int bufferSize;
    } cases[] = {
        {"request already waiting", true, 100},
        {"request after the accept", false, 100},
        {"buffer too small", true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Context serverContext(DW_NET_SSL_NO_CHECK | DW_NET_SSL_ALLOW_PLAIN, "wild-server.pem");
        Pair pair;
        if (c.sentBeforeAccept) {
            // Written straight to the socket, past any TLS layer, as a plain HTTP client would do.
            ASSERT_EQ(write(pair.client, request.data(), request.size()), ssize_t(request.size()));
        }
        DWNetSslConnection* conn = DWNetSslAccept(pair.server, serverContext.ctx);
        ASSERT_NE(conn, nullptr);
        if (!c.sentBeforeAccept) {
            ASSERT_EQ(write(pair.client, request.data(), request.size()), ssize_t(request.size()));
        }
        std::vector<char> buffer(static_cast<size_t>(c.bufferSize));
        const int n = DWNetSslRecv(buffer.data(), &conn, c.bufferSize);
        const std::string log = DWTestLog::takenText();
        // The TLS layer has already taken 5 bytes, the length of a TLS record header, when it
        // finds that this is no TLS. They don't fit into 3, so the read reports 0 and no handover
        // takes place.
        if (c.bufferSize < 5) {
            EXPECT_EQ(n, 0);
            EXPECT_NE(conn, nullptr);
            EXPECT_NE(log.find("SSL read more than we can handle. SSL read: 5 want: 3"),
                      std::string::npos)
                << log;
            // No handover means that the connection still exists and is the caller's to close.
            DWNetSslClose(conn, false);
            continue;
        }
        ASSERT_GT(n, 0) << log;
        // Null tells the caller to go on with the bare socket, which stays open. There is no TLS
        // connection left to close.
        EXPECT_EQ(conn, nullptr);
        EXPECT_NE(log.find("Downgrading connection to non-SSL."), std::string::npos);
        std::string got(buffer.data(), static_cast<size_t>(n));
        char rest[256];
        // Bytes taken by the TLS layer come back through the buffer, the rest is still in the
        // socket. If the read returned the 5 bytes "GET /", the other 22 of the 27 would follow
        // here. Together they must give the request with nothing lost or doubled.
        const ssize_t more = read(pair.server, rest, sizeof(rest));
        if (more > 0) got.append(rest, static_cast<size_t>(more));
        EXPECT_EQ(got, request);
    }
}

TEST_F(DWNetSSLTest, PeerClosingDuringHandshake) {
    Context clientContext(DW_NET_SSL_MATCH_HOST);
    Pair pair;
    DWNetSslConnection* client =
        DWNetSslConnect("mail.example.org:443", pair.client, clientContext.ctx);
    int want = -1;
    ASSERT_TRUE(DWNetSslConnectContinue(&want, client));
    EXPECT_EQ(want, 1);
    char hello[4096];
    EXPECT_GT(read(pair.server, hello, sizeof(hello)), 0);  // unread data would make it a reset
    close(pair.server);
    // Keeps the destructor of Pair from closing the descriptor again.
    pair.server = -1;
    EXPECT_FALSE(DWNetSslConnectContinue(&want, client));  // the connection is closed for us
    const std::string log = DWTestLog::takenText();
    // A peer that goes away is logged at info level, with the closed socket as the reason.
    EXPECT_NE(log.find("[info] DWNetSSL.cpp:_DWNetSslLogTrueError"), std::string::npos) << log;
    EXPECT_NE(log.find("Error: SSL_ERROR_SYSCALL = <Underlying socket connection closed.>"),
              std::string::npos)
        << log;
}

// Connections may outlive their context; closing one afterwards must not touch freed data.
TEST_F(DWNetSSLTest, ConnectionOutlivesContext) {
    // A bare pointer instead of Context, because the context has to go before the connection does.
    DWNetSslContext* context = DWNetSslCreateContext("", "", DW_NET_SSL_MATCH_HOST, "");
    Pair pair;
    DWNetSslConnection* client = DWNetSslConnect("mail.example.org:443", pair.client, context);
    ASSERT_NE(client, nullptr);
    DWNetSslDestroyContext(context);
    DWNetSslClose(client, true);
    // Both release functions accept null, which Client and Context rely on in their destructors.
    DWNetSslDestroyContext(nullptr);
    DWNetSslClose(nullptr, true);
}

// A connection whose peer failed the check leaves no session to resume.
TEST_F(DWNetSSLTest, FailedCheckKeepsNoSession) {
    // Two servers on different ports, but both are addressed as "mail.example.org:443". A session
    // kept from the first would therefore fit the second connection by name.
    TlsServer expired, good;
    ASSERT_TRUE(expired.start(s_dir, "expired.pem", "expired.key"));
    ASSERT_TRUE(good.start(s_dir, "wild.pem", "wild.key"));
    Context context(DW_NET_SSL_MATCH_HOST);
    {
        // Closed at the end of this scope, before the second connection looks for a session.
        Client first;
        EXPECT_FALSE(first.handshake(context.ctx, "mail.example.org:443", expired.port()));
    }
    // The first connection may have logged the same line about a missing session, so its text must
    // not count for the second.
    DWTestLog::takenText();
    Client second;
    ASSERT_TRUE(second.handshake(context.ctx, "mail.example.org:443", good.port()));
    const std::string log = DWTestLog::takenText();
    EXPECT_NE(log.find("No previous session exists."), std::string::npos) << log;
}

// Through the socket layer, as the HTTP client and the control plane use it.
TEST_F(DWNetSSLTest, ThroughTheSocketLayer) {
    TlsServer server;
    ASSERT_TRUE(server.start(s_dir, "local.pem", "local.key"));
    // With SANs checked, the log line at the end proves that the name was matched through the SAN
    // of "local".
    Context context(DW_NET_SSL_MATCH_HOST | DW_NET_SSL_CHECK_SAN);
    DWNetTcpSocket* socket =
        DWNetTcpSocketOpen(context.ctx, "localhost:" + std::to_string(server.port()));
    ASSERT_NE(socket, nullptr);
    int want = -1;
    // One deadline for the handshake and the page together.
    const auto end = std::chrono::steady_clock::now() + S_DEADLINE;
    // Ends on failure, on completion or at the deadline. Only completion leaves want at 0, which
    // the assertion below relies on.
    while (std::chrono::steady_clock::now() < end && DWNetTcpSocketOpenContinue(socket, &want) &&
           want != 0)
        waitFor(socket->socket, want);
    ASSERT_EQ(want, 0);
    std::string request = "GET / HTTP/1.0\r\n\r\n";
    DWNetTcpSocketSendString(socket, request);
    // The send removes what it has written from the string, so an empty string means that nothing
    // is left to send.
    EXPECT_TRUE(request.empty());
    std::string page;
    // The server closes after the page, and the socket then stops being alive. A read that appends
    // nothing only means that no data is there yet, so the loop waits and tries again.
    while (std::chrono::steady_clock::now() < end && DWNetTcpSocketIsAlive(socket)) {
        if (DWNetTcpSocketRecvAppend(socket, page, 1 << 20) == 0) waitFor(socket->socket, 1);
    }
    EXPECT_NE(page.find("New, TLS"), std::string::npos) << page.substr(0, 300);
    EXPECT_NE(DWTestLog::takenText().find("SubjectAltName DNS record 'localhost' matched"),
              std::string::npos);
    DWNetTcpSocketClose(socket);
}
