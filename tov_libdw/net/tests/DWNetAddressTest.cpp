/*
 * Exercises the net library's helpers for host and port texts, URLs, IPv4 addresses, name
 * resolution, local interfaces and socket errors. Several tests run a table of inputs through one
 * helper and compare its outputs and, where it logs, the line it leaves. The captured log is
 * shared state: the fixture empties it before a test, and loops that examine the log empty it
 * again for each row. The interface and route checks depend on the machine, so they accept more
 * than one outcome.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <string>
#include <vector>

#include "DWNet.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

class DWNetAddressTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    void SetUp() override { DWTestLog::clearCaptured(); }
};

}  // namespace

TEST_F(DWNetAddressTest, SplitHostAcceptsOnlyAHostAndADecimalPortBelow65536) {
    // An empty text splits successfully into an empty host and port 0, so a true result does not
    // promise a host. Once there is a colon, both sides need text. The last port exceeds the
    // signed 64-bit range and must still be rejected, not wrapped into a valid number.
    struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"example.org", true, "example.org", 0},
        {"example.org:80", true, "example.org", 80},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535},
        {"h:0", true, "h", 0},
        {"", true, "", 0},
        {"example.org:", false, "", 0},
        {":80", false, "", 0},
        {"example.org:8o", false, "", 0},
        {"example.org:65536", false, "", 0},
        {"example.org:-1", false, "", 0},
        {"example.org:+1", false, "", 0},
        {"a:1:2", false, "", 0},
        {"h:99999999999999999999", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DWTestLog::clearCaptured();
        // Neither starting value is expected by a row, so a failed split is shown to overwrite
        // both outputs with an empty host and port 0.
        std::string host = "stale";
        int port = 77;
        EXPECT_EQ(DWSplitHost(c.text, host, port), c.ok);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        // Checked before DWGetIP and DWGetPort see the same text, so nothing they log can satisfy
        // it.
        EXPECT_EQ(DWTestLog::loggedText(std::string("Invalid hostport: ") + c.text), !c.ok);
        EXPECT_EQ(DWGetIP(c.text), c.host);
        EXPECT_EQ(DWGetPort(c.text), c.port);
    }
    // User information from a URL never reaches the log line.
    DWTestLog::clearCaptured();
    std::string host;
    int port = 0;
    // The second colon makes the text invalid. What stands before the @ is masked, while host and
    // port stay readable.
    EXPECT_FALSE(DWSplitHost("bob:s3cret@h:81", host, port));
    EXPECT_TRUE(DWTestLog::loggedText("Invalid hostport: ****@h:81"));
    EXPECT_EQ(nullptr, DWNetTcpSocketOpen(nullptr, "bob:s3cret@127.0.0.1:81"));
    EXPECT_TRUE(DWTestLog::loggedText("****@127.0.0.1:81"));
    EXPECT_FALSE(DWTestLog::loggedText("s3cret"));
    EXPECT_EQ(DWComposeHostPort("h", 8080), "h:8080");
}

TEST_F(DWNetAddressTest, HttpUrlSplitGivesSchemeHostWithPortAndPath) {
    // The host runs to the first slash, so in the third row the user part and the question mark
    // stay in it. The scheme is returned in lower case, the host keeps its case, and a missing
    // path becomes a single slash.
    struct {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        const char* path;
        const char* message;
    } cases[] = {
        {"http://h:8080/a/b?c", true, "http://", "h:8080", "/a/b?c", nullptr},
        {"HTTPS://Example.org", true, "https://", "Example.org", "/", nullptr},
        {"hTtP://user@h?q/x", true, "http://", "user@h?q", "/x", nullptr},
        {"https://h/", true, "https://", "h", "/", nullptr},
        {"ftp://x/", false, "", "", "", "No valid HTTP protocol supplied in URL 'ftp://x/'"},
        {"http:/x", false, "", "", "", "No valid HTTP protocol supplied in URL 'http:/x'"},
        {"ftp://h/?sig=s3cr3t", false, "", "", "",
         "No valid HTTP protocol supplied in URL 'ftp://h/?sig=****'"},
        {"http://", false, "", "", "", "No valid host supplied in URL 'http://'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        DWTestLog::clearCaptured();
        std::string host, scheme, path;
        // A mismatch ends the test, because the branch below depends on the result; message is
        // null in rows that succeed.
        ASSERT_EQ(DWNet::httpUrlSplit(c.url, host, scheme, path), c.ok);
        if (c.ok) {
            EXPECT_EQ(scheme, c.scheme);
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(path, c.path);
        } else {
            EXPECT_TRUE(DWTestLog::loggedText(c.message));
        }
    }
}

TEST_F(DWNetAddressTest, UrlHelpers) {
    // Here a question mark ends the host too, unlike in httpUrlSplit, and a text without a scheme
    // is cut by the same rule.
    struct {
        const char* url;
        const char* schemeAndHost;
    } keys[] = {
        {"http://h:81/x?y", "http://h:81"},
        {"https://h?q", "https://h"},
        {"https://h", "https://h"},
        {"h/x", "h"},
        {"plain", "plain"},
    };
    for (const auto& c : keys) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(DWNet::extractSchemeAndHost(c.url), c.schemeAndHost);
    }

    std::string domain;
    EXPECT_TRUE(DWNet::extractDomainFromUrl("http://Mail.Example.ORG:8080/x", domain));
    EXPECT_EQ(domain, "mail.example.org");
    // On failure this output keeps its old value, whereas DWSplitHost clears its outputs.
    domain = "kept";
    EXPECT_FALSE(DWNet::extractDomainFromUrl("ftp://x", domain));
    EXPECT_EQ(domain, "kept");
    EXPECT_TRUE(DWTestLog::loggedText("Could not extract domain from url 'ftp://x'"));

    EXPECT_TRUE(DWIsHttpUrl("HTTP://x"));
    EXPECT_TRUE(DWIsHttpUrl("https://"));
    EXPECT_FALSE(DWIsHttpUrl("httpx://"));
    EXPECT_TRUE(DWNetIsValidUrl("http://h/p"));
    // A line break would end the request line early and turn the rest into a header.
    EXPECT_FALSE(DWNetIsValidUrl("http://h/p\r\nX: y"));
    EXPECT_FALSE(DWNetIsValidUrl("http://"));
    EXPECT_FALSE(DWNetIsValidUrl("mailto:x"));
}

TEST_F(DWNetAddressTest, DottedAddressesRoundTripInNetworkOrder) {
    const uint32_t ip = DWNetStringToIp("10.0.0.1");
    EXPECT_EQ(ip, inet_addr("10.0.0.1"));
    EXPECT_EQ(DWNetIpToString(ip), "10.0.0.1");
    EXPECT_EQ(DWNetInAddrToString(inet_addr("192.168.1.20")), "192.168.1.20");
    EXPECT_EQ(DWNetInAddrToHostPort(inet_addr("127.0.0.1"), 9421), "127.0.0.1:9421");
    EXPECT_EQ(DWNetStringToIp("10.0.1"), 0u);
    EXPECT_EQ(DWNetStringToIp("1.2.3.4.5"), 0u);
    EXPECT_NE(DWNetIpToString(DWNetStringToIp("1.2.3.256")), "1.2.3.256");
}

TEST_F(DWNetAddressTest, ResolutionTakesDottedTextsDirectlyAndFailsCleanly) {
    EXPECT_EQ(DWNetDnsResolveHostToIp("10.1.2.3"), inet_addr("10.1.2.3"));
    EXPECT_FALSE(DWTestLog::loggedText("getaddrinfo("));
    EXPECT_EQ(DWNetDnsResolveHostToIp("localhost"), inet_addr("127.0.0.1"));
    // The .invalid domain is reserved and does not resolve. Failure is INADDR_NONE here, not the 0
    // of DWNetStringToIp.
    EXPECT_EQ(DWNetDnsResolveHostToIp("no-such-host.invalid"), INADDR_NONE);
    EXPECT_TRUE(DWTestLog::loggedText("getaddrinfo(no-such-host.invalid) failed; returned ["));
    EXPECT_EQ(DWNetGetAddrInfoHelper("no-such-host.invalid"), nullptr);

    uint32_t ip = 1;
    uint16_t port = 1;
    _DWNetDnsResolveHostToIpPort(ip, ":0", port);  // failed split: the any-address
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(port, 0);
    _DWNetDnsResolveHostToIpPort(ip, "127.0.0.1:8080", port);
    EXPECT_EQ(ip, inet_addr("127.0.0.1"));
    EXPECT_EQ(port, 8080);
}

TEST_F(DWNetAddressTest, LocalAddressesNeverListLoopback) {
    // The old entry must vanish, as the list is replaced and not appended to. A machine with only
    // loopback passes with false and an empty list.
    std::list<std::string> ips = {"stale"};
    const bool any = DWNetListIps(ips);
    EXPECT_EQ(any, !ips.empty());
    for (const auto& ip : ips) {
        EXPECT_NE(ip, "stale");
        EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    }
    std::string gateway = "unchanged";
    DWNetGetGatewayIp(gateway, "127.0.0.1");  // loopback lives in the local table only
    // Whether a route exists depends on the machine, so only an untouched string is checked
    // further.
    if (gateway == "unchanged") {
        EXPECT_TRUE(DWTestLog::loggedText("Can't find route to 127.0.0.1"));
    }
    // Whatever the machine looks like, the test answers without failing.
    (void)DWNet::isNetworkDisconnected();
}

TEST_F(DWNetAddressTest, ErrorClasses) {
    // Not serious does not mean that the call succeeded: ECONNRESET is listed here, yet
    // DWNetSocketCallFailed counts it as a failure below.
    for (int err : {EINTR, EAGAIN, EADDRNOTAVAIL, ECONNRESET, ENOBUFS, ENOTCONN, ECONNREFUSED,
                    EHOSTUNREACH}) {
        SCOPED_TRACE(err);
        EXPECT_FALSE(DWNetIsSeriousSocketError(err));
    }
    for (int err : {EBADF, EMSGSIZE, EINVAL, ENOTSOCK}) {
        SCOPED_TRACE(err);
        EXPECT_TRUE(DWNetIsSeriousSocketError(err));
    }
    // ENOTCONN fails only if the flag says so, and a result of 0 is no failure whatever errno
    // holds.
    struct {
        int err;
        bool notConnectedIsFailure;
        int result;
        bool failed;
    } cases[] = {
        {EAGAIN, true, -1, false},  {EINPROGRESS, true, -1, false}, {ENOTCONN, false, -1, false},
        {ENOTCONN, true, -1, true}, {ECONNRESET, false, -1, true},  {ECONNRESET, true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        int stored = 0;
        // Set right before the call, which reads errno and stores it even when it reports no
        // failure.
        errno = c.err;
        EXPECT_EQ(DWNetSocketCallFailed(&stored, c.notConnectedIsFailure, c.result), c.failed);
        EXPECT_EQ(stored, c.err);
    }
}
