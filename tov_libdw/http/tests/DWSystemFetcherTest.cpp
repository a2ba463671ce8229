// The system fetcher: its head reader on a table of heads, then against real programs: nginx
// (plain and TLS with a CA of the test's own), squid as a plain, CONNECT and authenticating
// proxy, and a scripted loopback origin for bodies that end early or carry no length.
#include "DWSystemFetcher.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "NginxPeer.h"
#include "SquidPeer.h"
#include "TestCertificates.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// In the table a length of -1 stands for a head that gave no Content-Length, which differs from an
// explicit 0 as in the 404 row. For refused heads only the return value is checked, so the other
// columns of those rows carry no expectation.
TEST(DWSystemFetchReadHeadTest, ReadsHeadsAndRefusesBrokenOnes) {
    struct Case {
        const char* bytes;
        bool ok;
        int status;
        int64_t length;
        bool chunked;
        const char* location;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nbody", true, 200, 12, false, ""},
        {"HTTP/1.0 302 Found\r\nlocation: /next\r\n\r\n", true, 302, -1, false, "/next"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, 200, -1, true, ""},
        {"HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", true, 404, 0, false, ""},
        // Not complete, not HTTP, two different lengths, a bad status.
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n", false, 0, -1, false, ""},
        {"SSH-2.0-x\r\n\r\n", false, 0, -1, false, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false, 0, -1, false,
         ""},
        {"HTTP/1.1 2000 OK\r\n\r\n", false, 0, -1, false, ""},
        {"HTTP/1.0 000 X\r\n\r\n", false, 0, -1, false, ""},
        {"HTTP/1.1 099 Low\r\n\r\n", false, 0, -1, false, ""},
        {"HTTP/1.1 100 Continue\r\n\r\n", true, 100, -1, false, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", false, 0, -1, false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        DWSystemFetchHead head;
        size_t consumed = 0;
        ASSERT_EQ(c.ok, DWSystemFetchReadHead(c.bytes, head, consumed));
        if (!c.ok) continue;
        EXPECT_EQ(c.status, head.status);
        EXPECT_EQ(c.length, head.contentLength);
        EXPECT_EQ(c.chunked, head.chunked);
        // The name is asked for in capitals while the 302 row spells it "location", so the lookup
        // must ignore case. The rows without that header expect an empty string.
        EXPECT_EQ(c.location, head.get("LOCATION"));
        const std::string bytes = c.bytes;
        // The count must run to the end of the blank line and no further, because what follows
        // already belongs to the body. In the first row the head takes 39 of the 43 bytes, which
        // leaves the four of "body".
        EXPECT_EQ(bytes.find("\r\n\r\n") + 4, consumed);
    }
}

// Serves each connection one canned reply after reading the request head, then closes.
class ScriptedOrigin {
public:
    // Binding with port 0 lets the kernel choose a free port, which getsockname then reads back
    // for url(). The socket listens before the thread starts, so a client may connect as soon as
    // the constructor returns. If a step fails, the port stays 0 and no thread is started.
    explicit ScriptedOrigin(std::string reply) : m_reply(std::move(reply)) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(m_fd, 4) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // The thread works on m_fd and m_reply through this, so the object must stay in place
        // until the destructor has joined it. Connections are served one after the other, and the
        // loop ends when accept fails.
        m_thread = std::thread([this] {
            for (;;) {
                const int client = accept(m_fd, nullptr, nullptr);
                if (client < 0) return;
                std::string request;
                char buffer[4096];
                // A head may arrive in several pieces, so reading goes on until the blank line is
                // seen. If the client stops early the loop ends as well, and the reply is still
                // sent.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t got = recv(client, buffer, sizeof(buffer), 0);
                    if (got <= 0) break;
                    request.append(buffer, static_cast<size_t>(got));
                }
                // MSG_NOSIGNAL turns a write to a connection the client has already closed into an
                // error; a SIGPIPE would otherwise end the whole test process. The close that
                // follows is what marks the end of a body without a length.
                if (send(client, m_reply.data(), m_reply.size(), MSG_NOSIGNAL) < 0) {
                }
                ::close(client);
            }
        });
    }
    ~ScriptedOrigin() {
        // On Linux this makes the blocked accept fail, which lets the thread leave its loop.
        // Without it the join below would wait forever. The join must come before the members go
        // away, since the thread still uses them.
        shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        // There is no thread to join when the constructor gave up early.
        if (m_thread.joinable()) m_thread.join();
    }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    std::string m_reply;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// Gzip is off unless a test asks for it, so by default bodies can be compared with the files as
// they lie on disk.
DWSystemFetcher::Options options(const std::string& proxy = "", bool gzip = false) {
    DWSystemFetcher::Options o;
    o.userAgent = "fetcher test";
    o.proxy = proxy;
    o.acceptGzip = gzip;
    o.timeoutMs = 20000;
    return o;
}

// The origin closes after each reply, so the close itself must be judged by what the head
// promised. With no length it is a normal end; with 5 of 9 promised bytes, or with chunks that
// lack the final 0 chunk, it is a failure. After a failure the caller's string must be empty even
// though some bytes did arrive.
TEST(DWSystemFetcherScriptedTest, BodiesThatEndEarlyOrCarryNoLength) {
    struct Case {
        const char* reply;
        bool ok;
        const char* body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false, ""},
        {"HTTP/1.1 200 OK\r\n\r\nuntil close", true, "until close"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         true, "abcde"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false, ""},
        // A gzip label on a body that is no gzip member.
        {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n"
         "not a gzip member!!!",
         false, ""},
    };
    DWTestLog::captureAll();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedOrigin origin(c.reply);
        // Gzip is accepted for every row, so the row with the gzip label really goes through
        // decoding. Its body is exactly the 20 bytes announced, so the failure can't come from a
        // short read.
        DWSystemFetcher fetcher(options("", true));
        // Opening succeeds even for the broken replies, because their heads are complete; the
        // damage shows only while the body is read.
        ASSERT_TRUE(fetcher.open(origin.url())) << fetcher.getError();
        EXPECT_EQ(200, fetcher.getHead().status);
        std::string body;
        EXPECT_EQ(c.ok, fetcher.readAll(body, 1 << 20));
        EXPECT_EQ(c.body, body);
    }
    // A body above the caller's limit is refused.
    ScriptedOrigin origin("HTTP/1.1 200 OK\r\n\r\n" + std::string(70000, 'x'));
    // The reply has no Content-Length, so the head gives no hint of the size. The limit of 65536
    // has to be noticed while the 70000 bytes come in.
    DWSystemFetcher fetcher(options());
    ASSERT_TRUE(fetcher.open(origin.url()));
    std::string body;
    EXPECT_FALSE(fetcher.readAll(body, 65536));
}

TEST(DWSystemFetcherScriptedTest, NothingListeningAndBadUrlsFail) {
    DWSystemFetcher fetcher(options());
    EXPECT_FALSE(fetcher.open("http://127.0.0.1:" + std::to_string(DWTest::freeTcpPort()) + "/"));
    EXPECT_NE(std::string::npos, fetcher.getError().find("cannot connect"));
    // Each of these has one flaw: a scheme that is not HTTP, no host, a port above 65535, and no
    // text at all.
    for (const char* url : {"ftp://127.0.0.1/x", "http:///x", "http://host:99999/x", ""}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(fetcher.open(url));
    }
}

// ---------------------------------------------------------------------------------------------
// Real programs.
// ---------------------------------------------------------------------------------------------

class DWSystemFetcherPeers : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share one directory of files and must not change
    // them. If the certificates can't be made, s_haveCerts is false and the TLS checks are left
    // out.
    static void SetUpTestSuite() {
        s_dir = new std::string(DWTest::makeTempDir("fetcher"));
        // The fixed seed gives the same bytes on every run. They cover the whole range, zero
        // included, so a body treated as text anywhere on the way would no longer compare equal.
        std::mt19937 random(7);
        std::string data(200000, '\0');
        for (char& c : data) c = static_cast<char>(random());
        DWTest::writeFile(*s_dir + "/data.bin", data);
        std::string text;
        for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of the text\n";
        DWTest::runAndCapture({"mkdir", "-p", *s_dir + "/gz"});
        DWTest::writeFile(*s_dir + "/gz/text.txt", text);
        s_haveCerts = DWTest::makeTestCertificates(*s_dir);
    }
    static void TearDownTestSuite() {
        DWSystemFetcher::setTrustFile("");
        delete s_dir;
    }
    // The trust file is set through a static call and so outlives a single fetcher. It is reset
    // before and after each test to keep the CA of one test from making another pass.
    void SetUp() override {
        DWTestLog::captureAll();
        DWSystemFetcher::setTrustFile("");
    }
    void TearDown() override { DWSystemFetcher::setTrustFile(""); }

    // Redirect hops: /hopN answers 302 to /hop(N-1), /hop1 to /data.bin.
    static std::string locations() {
        // A request for /hopN takes N redirects to reach the file: /hop3 goes to /hop2, then
        // /hop1, then /data.bin.
        std::string hops;
        for (int i = 1; i <= 6; ++i)
            hops += "  location = /hop" + std::to_string(i) + " { return 302 " +
                    (i == 1 ? std::string("/data.bin") : "/hop" + std::to_string(i - 1)) + "; }\n";
        // The minimum length of 0 and the wildcard type keep nginx from skipping compression
        // because of size or type. $http_host repeats the host as the client sent it, port
        // included, so the absolute redirect comes back to this server.
        return hops +
               "  location /gz/ { gzip on; gzip_types *; gzip_min_length 0; }\n"
               "  location = /absolute { return 301 $scheme://$http_host/data.bin; }\n";
    }
    static std::string data() { return DWTest::readFile(*s_dir + "/data.bin"); }

    static std::string* s_dir;
    static bool s_haveCerts;
};

std::string* DWSystemFetcherPeers::s_dir = nullptr;
bool DWSystemFetcherPeers::s_haveCerts = false;

TEST_F(DWSystemFetcherPeers, GetsFollowsRedirectsAndReportsProgress) {
    DWTest::NginxPeer nginx;
    ASSERT_TRUE(nginx.start(*s_dir, *s_dir, locations())) << nginx.output();
    // Five redirects are followed and six are refused, which puts the limit between /hop5 and
    // /hop6. The /missing row shows that a 404 counts as a successful open, with the status left
    // for the caller to judge.
    struct Case {
        const char* path;
        bool ok;
        int status;
    } cases[] = {
        {"/data.bin", true, 200}, {"/hop5", true, 200},    {"/absolute", true, 200},
        {"/hop6", false, 0},      {"/missing", true, 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DWSystemFetcher fetcher(options());
        ASSERT_EQ(c.ok, fetcher.open(nginx.url(c.path))) << fetcher.getError();
        if (!c.ok) {
            EXPECT_NE(std::string::npos, fetcher.getError().find("redirects"));
            continue;
        }
        EXPECT_EQ(c.status, fetcher.getHead().status);
        EXPECT_FALSE(fetcher.isSecure());
        if (c.status != 200) continue;
        // The final URL is the one that delivered the body. It is the same for each 200 row,
        // whether no redirect was needed or five.
        EXPECT_EQ(nginx.url("/data.bin"), fetcher.getFinalUrl());
        std::vector<std::pair<int64_t, int64_t>> reports;
        std::string body;
        // The first report must come with 0 bytes, before any progress. After that the count has
        // to grow with each call, and the total is the Content-Length of 200000. The limit of 1 <<
        // 20 is well above that size.
        ASSERT_TRUE(fetcher.readAll(body, 1 << 20, [&](int64_t got, int64_t length) {
            reports.emplace_back(got, length);
        }));
        // Comparing inside EXPECT_TRUE keeps a failure from printing 200000 random bytes.
        EXPECT_TRUE(body == data());
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(0, reports.front().first);
        for (size_t i = 1; i < reports.size(); ++i) {
            EXPECT_LT(reports[i - 1].first, reports[i].first);
            EXPECT_EQ(200000, reports[i].second);
        }
    }
}

// Pieces read one after the other make up the body; a gzip answer is decoded only when asked.
TEST_F(DWSystemFetcherPeers, ReadsInPiecesAndDecodesGzip) {
    DWTest::NginxPeer nginx;
    ASSERT_TRUE(nginx.start(*s_dir, *s_dir, locations())) << nginx.output();
    DWSystemFetcher fetcher(options());
    ASSERT_TRUE(fetcher.open(nginx.url("/data.bin")));
    std::string body;
    char piece[16384];
    // Both the end of the body (0) and an error (negative) stop the loop; an error then shows up
    // as a body that is too short.
    for (int64_t got; (got = fetcher.read(piece, sizeof(piece))) > 0;)
        body.append(piece, static_cast<size_t>(got));
    EXPECT_TRUE(body == data());

    const std::string text = DWTest::readFile(*s_dir + "/gz/text.txt");
    DWSystemFetcher gzip(options("", true));
    ASSERT_TRUE(gzip.open(nginx.url("/gz/text.txt")));
    EXPECT_EQ("gzip", gzip.getHead().get("content-encoding"));
    // The string still holds data.bin from the loop above, so the comparison also proves that
    // readAll replaces the old content and does not append to it.
    ASSERT_TRUE(gzip.readAll(body, 1 << 20));
    EXPECT_TRUE(body == text);
    DWSystemFetcher plain(options());
    ASSERT_TRUE(plain.open(nginx.url("/gz/text.txt")));
    // Without the request for gzip the server must send the file as it is, so there is nothing to
    // decode.
    EXPECT_FALSE(plain.getHead().has("Content-Encoding"));
    ASSERT_TRUE(plain.readAll(body, 1 << 20));
    EXPECT_TRUE(body == text);
}

// The certificate must chain to a trusted root and name the host.
TEST_F(DWSystemFetcherPeers, TlsVerifiesChainAndHostName) {
    if (!s_haveCerts) GTEST_SKIP() << "openssl missing";
    DWTest::NginxPeer nginx;
    nginx.useTls(*s_dir + "/server.pem", *s_dir + "/server.key");
    ASSERT_TRUE(nginx.start(*s_dir, *s_dir, locations())) << nginx.output();
    const std::string port = std::to_string(nginx.port());
    {
        DWSystemFetcher fetcher(options());
        // No trust file is set yet, so the chain ends at a CA nobody trusts and the handshake has
        // to fail.
        EXPECT_FALSE(fetcher.open("https://localhost:" + port + "/data.bin"));
        EXPECT_NE(std::string::npos, fetcher.getError().find("handshake")) << fetcher.getError();
    }
    DWSystemFetcher::setTrustFile(*s_dir + "/ca.pem");
    // The same certificate must serve for a DNS name and for an IP address. Asking for /hop2 adds
    // two redirects, so following them over TLS is covered too.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        DWSystemFetcher fetcher(options());
        ASSERT_TRUE(fetcher.open("https://" + host + ":" + port + "/hop2")) << fetcher.getError();
        EXPECT_TRUE(fetcher.isSecure());
        std::string body;
        ASSERT_TRUE(fetcher.readAll(body, 1 << 20));
        EXPECT_TRUE(body == data());
    }
    // A name the certificate does not carry.
    const std::string other = DWTest::makeTempDir("othercert");
    ASSERT_TRUE(DWTest::makeTestCertificates(other, "DNS:other.example"));
    DWTest::NginxPeer wrongName;
    wrongName.useTls(other + "/server.pem", other + "/server.key");
    ASSERT_TRUE(wrongName.start(*s_dir, *s_dir)) << wrongName.output();
    // This server's own CA is trusted here, so the chain is fine and the host name is the one
    // thing left that can fail.
    DWSystemFetcher::setTrustFile(other + "/ca.pem");
    DWSystemFetcher fetcher(options());
    EXPECT_FALSE(
        fetcher.open("https://localhost:" + std::to_string(wrongName.port()) + "/data.bin"));
}

// Through squid: plain requests and CONNECT; a proxy that wants credentials, or none at all,
// makes the fetch start again directly.
TEST_F(DWSystemFetcherPeers, ProxiesAndDirectFallback) {
    DWTest::NginxPeer nginx;
    ASSERT_TRUE(nginx.start(*s_dir, *s_dir, locations())) << nginx.output();
    DWTest::SquidPeer squid;
    ASSERT_TRUE(squid.start(*s_dir, "http_access allow all\n")) << squid.output();
    {
        DWSystemFetcher fetcher(options(squid.address()));
        // The fetch needs two requests, one for /hop1 and one for the redirect target. Finding
        // /data.bin in the proxy's log shows that the second one went through the proxy as well.
        ASSERT_TRUE(fetcher.open(nginx.url("/hop1"))) << fetcher.getError();
        std::string body;
        ASSERT_TRUE(fetcher.readAll(body, 1 << 20));
        EXPECT_TRUE(body == data());
    }
    squid.stop();
    EXPECT_NE(std::string::npos, squid.accessLog().find(nginx.url("/data.bin")));
    // A silent fallback would also deliver the right body, so its log message must be absent.
    EXPECT_EQ(0u, DWTestLog::countLogged("starting again direct"));

    if (s_haveCerts) {
        DWTest::NginxPeer tls;
        tls.useTls(*s_dir + "/server.pem", *s_dir + "/server.key");
        ASSERT_TRUE(tls.start(*s_dir, *s_dir)) << tls.output();
        DWTest::SquidPeer tunnel;
        ASSERT_TRUE(tunnel.start(*s_dir, "http_access allow all\n")) << tunnel.output();
        DWSystemFetcher::setTrustFile(*s_dir + "/ca.pem");
        // The certificate is still checked against localhost, because the TLS session runs through
        // the tunnel to nginx and does not end at the proxy.
        DWSystemFetcher fetcher(options(tunnel.address()));
        ASSERT_TRUE(fetcher.open("https://localhost:" + std::to_string(tls.port()) + "/data.bin"))
            << fetcher.getError();
        EXPECT_TRUE(fetcher.isSecure());
        std::string body;
        ASSERT_TRUE(fetcher.readAll(body, 1 << 20));
        EXPECT_TRUE(body == data());
        tunnel.stop();
        EXPECT_NE(std::string::npos, tunnel.accessLog().find("CONNECT localhost:"))
            << tunnel.accessLog();
    }

    DWTestLog::captureAll();
    // The first address has nothing listening. The second, a proxy that demands a login the
    // fetcher isn't given, joins only if the helper exists and squid starts; otherwise the loop
    // runs with one entry.
    std::vector<std::string> refusing = {"127.0.0.1:" + std::to_string(DWTest::freeTcpPort())};
    DWTest::SquidPeer authenticating;
    if (DWTest::SquidPeer::haveBasicHelper() &&
        authenticating.start(*s_dir, "http_access allow authed\nhttp_access deny all\n",
                             {{"user", "secret"}}))
        refusing.push_back(authenticating.address());
    for (const std::string& proxy : refusing) {
        SCOPED_TRACE(proxy);
        DWSystemFetcher fetcher(options(proxy));
        ASSERT_TRUE(fetcher.open(nginx.url("/data.bin"))) << fetcher.getError();
        // The status must be the one from nginx, so the proxy's own refusal may not reach the
        // caller.
        EXPECT_EQ(200, fetcher.getHead().status);
        std::string body;
        ASSERT_TRUE(fetcher.readAll(body, 1 << 20));
        EXPECT_TRUE(body == data());
    }
    // One fallback message per refusing proxy: two with squid available, one without.
    EXPECT_EQ(refusing.size(), DWTestLog::countLogged("starting again direct"));
}

}  // namespace
