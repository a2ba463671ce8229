// The HTTP origin source against real loopback peers: a listener of the test that answers with
// exact heads, and nginx serving a file by ranges.
#include "CLIHttpSource.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLICookieJar.h"
#include "CLIFileAttributes.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIProxyManager.h"
#include "CLISourcesTestFakes.h"
#include "DWHttpAuthenticationNtlmWin.h"
#include "DWJsonLocking.h"
#include "DWNet.h"
#include "DWUrlCredentialsManager.h"
#include "NginxPeer.h"
#include "SquidPeer.h"
#include "TestCertificates.h"
#include "TestListener.h"
#include "TestLog.h"
#include "TestSupport.h"

// gss-ntlmssp keeps the digests it fetched from OpenSSL for the life of the process, which the
// leak checker reports at exit; our own allocations stay checked. OpenSSL keeps no frame
// pointers, so only the slow unwinder sees the library under it.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:gssntlmssp.so\n";
}

namespace {

using CLISourcesTestFakes::FakeConnectionServices;
using CLISourcesTestFakes::QueueState;
using R = CLIDownloadManager::HttpUpdateResult;

class FakeHttpFile : public CLISourcesTestFakes::QuietHttpFile {
public:
    explicit FakeHttpFile(const std::string& url) : QuietHttpFile("http://file.test/big.bin") {
        attributes.setString("originurl", url);
        attributes.setString("url", url);
    }
    void write(int64_t offset, int64_t count, const void* data,
               CLIDownloadManager::Source&) override {
        const char* bytes = static_cast<const char*>(data);
        if (content.size() < static_cast<size_t>(offset + count))
            content.resize(static_cast<size_t>(offset + count));
        content.replace(static_cast<size_t>(offset), static_cast<size_t>(count), bytes,
                        static_cast<size_t>(count));
    }
    bool onHTTPSuccess(const DWData&, bool, bool, bool) override { return acceptHeads; }
    void setUnexpectedResponseError(int subError) override { unexpected.push_back(subError); }
    void setConnectivityError(int subError) override { connectivity.push_back(subError); }
    int64_t getRecvSpeedBudget() const override { return recvLimit; }
    bool noPeersAvailable() const override { return noPeers; }
    bool noPeersFound() const override { return noPeers; }
    int32_t getPeerRecvSpeed() const override { return static_cast<int32_t>(peerSpeed); }
    bool isSimpleDownloadMode() const override { return simple; }

    // A simple download's record: no size yet, the rest of the file asked for from byte 0.
    void makeSimple() {
        simple = true;
        attributes.setBool("simpleDownloadMechanism", true);
        state.ranges = {{0, -1}};
    }

    std::string content;
    bool simple = false;
    std::vector<int> unexpected, connectivity;
    int64_t recvLimit = -1;
    bool noPeers = true;
    int64_t peerSpeed = 0;
    bool acceptHeads = true;
};

// A file of 300,000 bytes that asks its source for the first byte only, its head refused: the
// source's answer is an integrity probe.
void probeOnly(FakeHttpFile& file) {
    file.attributes.setInt64("size", 300000);
    file.acceptHeads = false;
    file.state.ranges = {{0, 1}};
}

using DWTest::Listener;

class CLIHttpSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    void SetUp() override { DWTestLog::clearCaptured(); }

    std::unique_ptr<CLIHttpSource> make(FakeHttpFile& file, bool integrity = false) {
        CLIHttpSourceServices s;
        s.pool = pool.get();
        s.userAgent = "SkyloomTest/1.0";
        s.guid = "0123abcd";
        s.cookieJar = cookieJar;
        s.proxyUrl = proxyUrl;
        s.proxyCredentials = proxyCredentials;
        file.services = &services;
        return std::make_unique<CLIHttpSource>(s, &file, nullptr, &config, integrity, file.record,
                                               clock.clock());
    }

    // Updates the source until the origin's side holds a whole request head.
    std::string requestOf(CLIHttpSource& source, DWNetTcpSocket*& peer, Listener& origin) {
        std::string text;
        for (int i = 0; i < 4000 && text.find("\r\n\r\n") == std::string::npos; ++i) {
            source.update(true, true);
            if (!peer) peer = origin.accept();
            char buffer[4096];
            const int n = peer ? DWNetTcpSocketRecv(peer, buffer, sizeof buffer) : 0;
            if (n > 0)
                text.append(buffer, static_cast<size_t>(n));
            else
                usleep(200);
        }
        return text;
    }

    // Updates until the outcome is not Ok or the predicate holds.
    const R* runUntil(CLIHttpSource& source, FakeHttpFile& file,
                      const std::function<bool()>& done) {
        for (int i = 0; i < 4000; ++i) {
            if (source.update(true, true)) return file.last;
            if (done()) return file.last;
            usleep(250);
        }
        return file.last;
    }

    DWManualClock clock;
    CLIConfig config{"", false};
    FakeConnectionServices services;
    std::unique_ptr<CLIPersistentConnectionPool> pool;
    CLICookieJar::CookieCollection* cookieJar = nullptr;
    std::string proxyUrl;
    DWUrlCredentialsManager* proxyCredentials = nullptr;
};

TEST_F(CLIHttpSourceTest, RequestLinesInOrderAndWholeFileHasNoRange) {
    Listener origin;
    FakeHttpFile file("http://" + origin.host() + "/big.bin");
    file.attributes.setInt64("size", 100000);
    file.state.ranges = {{0, 16384}};
    auto source = make(file);
    DWNetTcpSocket* peer = nullptr;
    const std::string request = requestOf(*source, peer, origin);
    EXPECT_EQ(0u, request.find("GET /big.bin HTTP/1.0\r\nHost: " + origin.host() +
                               "\r\nUser-Agent: SkyloomTest/1.0\r\nConnection: Keep-Alive\r\n"))
        << request;
    EXPECT_NE(std::string::npos, request.find("\r\nRange: bytes=0-16383\r\n"));

    for (const CLIScheduler::ByteRange whole :
         {CLIScheduler::ByteRange{0, 100000}, CLIScheduler::ByteRange{0, -1}}) {
        SCOPED_TRACE(whole.length);
        Listener other;
        FakeHttpFile f("http://" + other.host() + "/big.bin");
        f.attributes.setInt64("size", 100000);
        f.state.ranges = {whole};
        auto s = make(f);
        DWNetTcpSocket* p = nullptr;
        const std::string text = requestOf(*s, p, other);
        EXPECT_EQ(0u, text.find("GET /big.bin HTTP/1.0\r\n"));
        EXPECT_EQ(std::string::npos, text.find("Range:"));
    }
}

struct HeadCase {
    const char* name;
    std::string head;
    const R* outcome;
    int subError;  // -1: none
    const char* logged;
    int64_t start = 0;  // the range asked for: start, 100 bytes, of a file of `size`
    int64_t size = 100;
};

TEST_F(CLIHttpSourceTest, ResponseHeadsAreJudged) {
    const std::vector<HeadCase> cases = {
        {"end short",
         "HTTP/1.1 206 Partial\r\nContent-Length: 100\r\nContent-Range: bytes 0-98/100\r\n\r\n",
         &R::INVALID_RESPONSE, 7, "with incorrect end, expecting 99; aborting "},
        {"negative total",
         "HTTP/1.1 206 Partial\r\nContent-Length: 100\r\nContent-Range: bytes "
         "0-99/-4294967196\r\n\r\n",
         &R::OK, 9, "Workaround for negative size in byte ranges applied."},
        {"no length", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-99/100\r\n\r\n",
         &R::INVALID_RESPONSE, 3, "but no Content-Length"},
        {"wrong total",
         "HTTP/1.1 206 Partial\r\nContent-Length: 100\r\nContent-Range: bytes 0-99/200\r\n\r\n",
         &R::INVALID_RESPONSE, 5, "with incorrect size, expecting 100"},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", &R::HTTP_NOT_FOUND, -1,
         "File has gone missing from origin"},
        {"412", "HTTP/1.1 412 Precondition Failed\r\n\r\n", &R::CONTENT_CHANGED, -1,
         "aborting download."},
        {"403", "HTTP/1.1 403 Forbidden\r\nX-Cache: MISS\r\n\r\n", &R::HTTP_FORBIDDEN, -1,
         "Received 401/403 response"},
        {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", &R::REDIRECT_ERROR, 14,
         "but no Location, aborting "},
        {"bad location", "HTTP/1.1 302 Found\r\nLocation: elsewhere\r\n\r\n", &R::REDIRECT_ERROR,
         16, "but invalid Location"},
        {"control byte in location", "HTTP/1.1 302 Found\r\nLocation: /a\x01b\r\n\r\n",
         &R::REDIRECT_ERROR, 16, "but invalid Location"},
        {"407", "HTTP/1.1 407 Proxy\r\n\r\n", &R::INVALID_RESPONSE, 12,
         "not using a NON-CONNECT proxy"},
        {"418", "HTTP/1.1 418 Teapot\r\n\r\n", &R::INVALID_RESPONSE, 12,
         "Received unrecognized response"},
        {"408", "HTTP/1.1 408 Timeout\r\n\r\n", &R::REQUEST_TIMEOUT, -1, "Closing."},
        // The whole file is taken in place of a range only from offset 0.
        {"whole file for a later range",
         "HTTP/1.1 206 Partial\r\nContent-Length: 2048\r\nContent-Range: bytes "
         "1024-2047/2048\r\n\r\n",
         &R::INVALID_RESPONSE, 1, "(expected: 100 or 2048) and/or non-zero range offset 1024", 1024,
         2048},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        Listener origin;
        FakeHttpFile file("http://" + origin.host() + "/big.bin");
        file.attributes.setInt64("size", c.size);
        file.state.ranges = {{c.start, 100}};
        auto source = make(file);
        DWNetTcpSocket* peer = nullptr;
        requestOf(*source, peer, origin);
        ASSERT_TRUE(peer);
        std::string bytes = c.head;
        DWNetTcpSocketSendString(peer, bytes);
        const R* outcome =
            runUntil(*source, file, [&] { return source->getSuccessfulResponses() > 0; });
        EXPECT_EQ(c.outcome, outcome) << (outcome ? outcome->toString() : "none");
        if (c.subError >= 0) {
            ASSERT_FALSE(file.unexpected.empty());
            EXPECT_EQ(c.subError, file.unexpected.front());
        } else {
            EXPECT_TRUE(file.unexpected.empty());
        }
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
    }
}

TEST_F(CLIHttpSourceTest, RetryAfterSetsTheBlock) {
    struct Case {
        std::string header;
        int64_t delay;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"Retry-After: 120\r\n", 120, "integral value: 120"},
        {"", 600, "got 503 response without Retry-After header, setting default retry timeout."},
        {"Retry-After: 0\r\n", 600, "unparseable date"},
        {"Retry-After: -5\r\n", -5, "integral value: -5"},
        {"Retry-After: Tue, 14 Nov 2023 22:15:20 GMT\r\n", 120, "which is 120 seconds from now."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        DWTestLog::clearCaptured();
        Listener origin;
        FakeHttpFile file("http://" + origin.host() + "/big.bin");
        file.attributes.setInt64("size", 100);
        file.state.ranges = {{0, 100}};
        auto source = make(file);
        DWNetTcpSocket* peer = nullptr;
        requestOf(*source, peer, origin);
        std::string bytes = "HTTP/1.1 503 Busy\r\n" + c.header + "\r\n";
        DWNetTcpSocketSendString(peer, bytes);
        EXPECT_EQ(&R::HTTP_RETRY_AFTER, runUntil(*source, file, [] { return false; }));
        EXPECT_EQ(clock.now() / 1000000 + c.delay, file.attributes.calc64("httpBlockedUntil"));
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
    }
}

// Five redirects are followed; the sixth over the source's life fails. Once the redirect leaves
// the first origin, neither Authorization nor queryAuth follows.
TEST_F(CLIHttpSourceTest, RedirectsAreCountedAndCredentialsStayWithTheOrigin) {
    Listener first, second;
    FakeHttpFile file("http://" + first.host() + "/big.bin");
    file.attributes.setInt64("size", 100);
    file.attributes.setString("basicAuth", "dXNlcjpwYXNz");
    file.attributes.setString("queryAuth", "sig=s3cret");
    for (int i = 0; i < 7; ++i) file.state.ranges.push_back({0, 100});
    auto source = make(file);
    DWNetTcpSocket* peer = nullptr;
    std::string request = requestOf(*source, peer, first);
    EXPECT_NE(std::string::npos, request.find("Authorization: Basic dXNlcjpwYXNz\r\n"));
    EXPECT_NE(std::string::npos, request.find("GET /big.bin?sig=s3cret HTTP/1.0"));
    // A relative redirect stays on the origin and keeps the credentials.
    std::string bytes = "HTTP/1.1 302 Found\r\nLocation: /moved.bin\r\n\r\n";
    DWNetTcpSocketSendString(peer, bytes);
    peer = nullptr;
    request = requestOf(*source, peer, first);
    EXPECT_EQ(0u, request.find("GET /moved.bin?sig=s3cret HTTP/1.0"));
    EXPECT_NE(std::string::npos, request.find("Authorization: Basic"));
    for (int hop = 2; hop <= 5; ++hop) {
        SCOPED_TRACE(hop);
        bytes = "HTTP/1.1 301 Moved\r\nLocation: http://" + second.host() + "/hop" +
                std::to_string(hop) + "\r\n\r\n";
        DWNetTcpSocketSendString(peer, bytes);
        peer = nullptr;
        request = requestOf(*source, peer, second);
        EXPECT_EQ(0u, request.find("GET /hop" + std::to_string(hop) + " HTTP/1.0"));
        EXPECT_EQ(std::string::npos, request.find("Authorization"));
    }
    EXPECT_EQ(5, source->getRedirectCount());
    bytes = "HTTP/1.1 301 Moved\r\nLocation: http://" + first.host() + "/again\r\n\r\n";
    DWNetTcpSocketSendString(peer, bytes);
    EXPECT_EQ(&R::REDIRECT_ERROR, runUntil(*source, file, [] { return false; }));
    ASSERT_FALSE(file.unexpected.empty());
    EXPECT_EQ(18, file.unexpected.back());
    EXPECT_EQ(1u, DWTestLog::countLogged("redirected 6 times, aborting "));
    for (const auto& line : DWTestLog::capturedMessages()) {
        EXPECT_EQ(std::string::npos, line.find("dXNlcjpwYXNz")) << line;
        EXPECT_EQ(std::string::npos, line.find("s3cret")) << line;
    }
}

TEST_F(CLIHttpSourceTest, ControlBytesInAttributesNeverReachTheWire) {
    for (const char* key : {"referer", "basicAuth", "queryAuth"}) {
        SCOPED_TRACE(key);
        DWTestLog::clearCaptured();
        Listener origin;
        FakeHttpFile file("http://" + origin.host() + "/big.bin");
        file.attributes.setInt64("size", 100);
        file.attributes.setString(key, "x\r\nX-Injected: 1");
        file.state.ranges = {{0, 100}};
        auto source = make(file);
        EXPECT_EQ(&R::INVALID_RESPONSE, runUntil(*source, file, [] { return false; }));
        DWNetTcpSocket* peer = origin.accept();
        ASSERT_TRUE(peer);
        char buffer[256];
        EXPECT_LE(DWNetTcpSocketRecv(peer, buffer, sizeof buffer), 0);
        EXPECT_EQ(1u, DWTestLog::countLogged(std::string("Attribute '") + key + "'"));
        EXPECT_EQ(1u, file.state.cancelled.size());
    }
}

// A 200 with the whole file answers an initial range: the body is taken, then the connection
// ends.
TEST_F(CLIHttpSourceTest, WholeFileForInitialRangeIsUsedThenClosed) {
    Listener origin;
    FakeHttpFile file("http://" + origin.host() + "/big.bin");
    file.attributes.setInt64("size", 200);
    file.state.ranges = {{0, 100}};
    auto source = make(file);
    DWNetTcpSocket* peer = nullptr;
    requestOf(*source, peer, origin);
    const std::string body(200, 'b');
    std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + body;
    DWNetTcpSocketSendString(peer, bytes);
    EXPECT_EQ(&R::SUCCESS_CLOSE, runUntil(*source, file, [] { return false; }));
    EXPECT_EQ(body, file.content);
    EXPECT_EQ(1u, DWTestLog::countLogged("Asked for initial range but got whole file"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Treated 200 Ok like a 206, cannot use this connection "
                                         "for subsequent requests, aborting "));
}

TEST(CLIHttpSourceParse, ContentRange) {
    struct Case {
        std::string text;
        bool ok;
        int64_t first, last, total;
        bool workaround;
    };
    const std::vector<Case> cases = {
        {"bytes 0-99/100", true, 0, 99, 100, false},
        {"0-99/100", true, 0, 99, 100, false},
        {"x0-99/100", false, 0, 0, 0, false},
        {"bytes 0-99/-4294967196", true, 0, 99, 100, true},
        {"bytes 0-99", false, 0, 0, 0, false},
        {"bytes 50-20/100", false, 50, 20, 100, false},
        {"bytes 0-100/100", false, 0, 100, 100, false},
        {"bytes 0-99/*", false, 0, 99, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t first = 0, last = 0, total = 0;
        bool workaround = true;
        EXPECT_EQ(c.ok, CLIHttpSource::parseContentRange(c.text, first, last, total, workaround));
        EXPECT_EQ(c.workaround, workaround);
        if (c.ok) {
            EXPECT_EQ(c.first, first);
            EXPECT_EQ(c.last, last);
            EXPECT_EQ(c.total, total);
        }
    }
}

TEST_F(CLIHttpSourceTest, OriginBudgetTopsUpThePeerDeficit) {
    Listener origin;
    FakeHttpFile file("http://" + origin.host() + "/big.bin");
    file.noPeers = false;
    file.peerSpeed = 100 * 1024;
    file.attributes.setInt64("targetSpeed", 300);  // 300 KiB/s; deficit 200 KiB/s
    auto source = make(file);
    source->_updateBudget();  // first: elapsed capped at 2 s from time 0
    const int64_t deficit = 200 * 1024;
    EXPECT_EQ(2 * deficit, source->getRecvBudget());
    // Spend it, then 3 s late: 2 s of deficit.
    clock.advance(3000000);
    source->_updateBudget();
    EXPECT_EQ(2 * deficit, source->getRecvBudget());
    clock.advance(200000);
    source->_updateBudget();
    EXPECT_EQ(2 * deficit, source->getRecvBudget());
    // Peers deliver the target: unlimited.
    file.peerSpeed = 400 * 1024;
    source->_updateBudget();
    EXPECT_EQ(-1, source->getRecvBudget());
    EXPECT_EQ(1u, DWTestLog::countLogged("is greater than target speed"));
}

// The activity timer: a stalled manager thread is no time-out; a silent origin is, and the
// source ends, retries on a new connection after a success, or ends an idle source.
TEST_F(CLIHttpSourceTest, TimeOuts) {
    // Advances the clock in steps below the time-out until the update ends the source.
    const auto tick = [&](CLIHttpSource& source, FakeHttpFile& file, int steps) -> const R* {
        for (int i = 0; i < steps; ++i) {
            clock.advance(5000000);
            if (source.update(true, true)) return file.last;
        }
        return nullptr;
    };
    {
        SCOPED_TRACE("stall then silence");
        DWTestLog::clearCaptured();
        Listener origin;
        FakeHttpFile file("http://" + origin.host() + "/big.bin");
        file.attributes.setInt64("size", 100);
        file.state.ranges = {{0, 100}};
        auto source = make(file);
        DWNetTcpSocket* peer = nullptr;
        requestOf(*source, peer, origin);
        clock.advance(25000000);
        EXPECT_FALSE(source->update(true, true));
        EXPECT_EQ(1u, DWTestLog::countLogged("not updated in 25s, ignoring timeout timer."));
        EXPECT_EQ(&R::CONNECTION_FAILURE, tick(*source, file, 5));
        EXPECT_EQ(1u, DWTestLog::countLogged(" successful responses); aborting."));
        EXPECT_EQ(std::vector<int>{0}, file.connectivity);
        EXPECT_EQ(6, source->getTransferStatus().getNumber());
    }
    {
        SCOPED_TRACE("idle");
        DWTestLog::clearCaptured();
        Listener origin;
        FakeHttpFile file("http://" + origin.host() + "/big.bin");
        auto source = make(file);
        EXPECT_EQ(&R::NOT_NEEDED, tick(*source, file, 5));
        EXPECT_EQ(1u, DWTestLog::countLogged("self-destructing. (2)"));
    }
    {
        SCOPED_TRACE("silence after a success");
        DWTestLog::clearCaptured();
        Listener origin;
        FakeHttpFile file("http://" + origin.host() + "/big.bin");
        file.attributes.setInt64("size", 100);
        file.state.ranges = {{0, 50}, {50, 50}, {50, 50}};
        auto source = make(file);
        DWNetTcpSocket* peer = nullptr;
        requestOf(*source, peer, origin);
        std::string bytes =
            "HTTP/1.1 206 Partial\r\nContent-Length: 50\r\nContent-Range: bytes 0-49/100\r\n\r\n" +
            std::string(50, 'a');
        DWNetTcpSocketSendString(peer, bytes);
        std::string second = requestOf(*source, peer, origin);
        EXPECT_NE(std::string::npos, second.find("Range: bytes=50-99"));
        EXPECT_EQ(nullptr, tick(*source, file, 5));
        EXPECT_EQ(1u, DWTestLog::countLogged(" successful responses); retrying."));
        ASSERT_EQ(1u, file.state.cancelled.size());
        EXPECT_EQ(50, file.state.cancelled[0].offset);
        // The next range goes out on a new connection.
        DWNetTcpSocket* fresh = nullptr;
        EXPECT_NE(std::string::npos, requestOf(*source, fresh, origin).find("Range: bytes=50-99"));
        EXPECT_NE(peer, fresh);
    }
}

// A connection the origin closes: before any success the source ends; after one it reconnects.
TEST_F(CLIHttpSourceTest, DeadConnections) {
    const auto closeAccepted = [](Listener& listener, DWNetTcpSocket* socket) {
        listener.accepted.erase(
            std::find(listener.accepted.begin(), listener.accepted.end(), socket));
        DWNetTcpSocketClose(socket);
    };
    {
        SCOPED_TRACE("before a success");
        DWTestLog::clearCaptured();
        Listener origin;
        FakeHttpFile file("http://" + origin.host() + "/big.bin");
        file.attributes.setInt64("size", 1000);
        file.state.ranges = {{0, 100}};
        auto source = make(file);
        DWNetTcpSocket* peer = nullptr;
        requestOf(*source, peer, origin);
        closeAccepted(origin, peer);
        EXPECT_EQ(&R::CONNECTION_FAILURE, runUntil(*source, file, [] { return false; }));
        EXPECT_EQ(1u, DWTestLog::countLogged("after 0 successful responses; aborting source."));
        EXPECT_EQ(9, source->getTransferStatus().getNumber());
    }
    {
        SCOPED_TRACE("after a success");
        DWTestLog::clearCaptured();
        Listener origin;
        FakeHttpFile file("http://" + origin.host() + "/big.bin");
        file.attributes.setInt64("size", 1000);
        file.state.ranges = {{0, 100}, {100, 100}, {200, 100}};
        auto source = make(file);
        DWNetTcpSocket* peer = nullptr;
        requestOf(*source, peer, origin);
        std::string bytes =
            "HTTP/1.1 206 Partial\r\nContent-Length: 100\r\nContent-Range: bytes "
            "0-99/1000\r\n\r\n" +
            std::string(100, 'a');
        DWNetTcpSocketSendString(peer, bytes);
        EXPECT_NE(std::string::npos, requestOf(*source, peer, origin).find("Range: bytes=100-199"));
        closeAccepted(origin, peer);
        DWNetTcpSocket* fresh = nullptr;
        EXPECT_NE(std::string::npos,
                  requestOf(*source, fresh, origin).find("Range: bytes=200-299"));
        EXPECT_EQ(&R::OK, file.last);
        EXPECT_EQ(std::string(100, 'a'), file.content);
    }
}

// A proxy that refuses CONNECT gets plain requests with the whole URL; a 407 that offers nothing
// the source can answer with sends it to the origin directly.
TEST_F(CLIHttpSourceTest, ProxyChallengeFallsBackToDirect) {
    Listener proxy, origin;
    proxyUrl = proxy.host();
    FakeHttpFile file("http://" + origin.host() + "/big.bin");
    file.attributes.setInt64("size", 1000);
    file.state.ranges = {{0, 100}, {100, 100}, {200, 100}};
    auto source = make(file);
    std::vector<std::pair<DWNetTcpSocket*, std::string>> proxied;
    std::vector<std::string> heads;
    DWNetTcpSocket* direct = nullptr;
    std::string directRequest;
    for (int i = 0; i < 8000 && directRequest.find("\r\n\r\n") == std::string::npos; ++i) {
        source->update(true, true);
        if (DWNetTcpSocket* s = DWNetTcpPortAccept(proxy.port)) {
            proxy.accepted.push_back(s);
            proxied.emplace_back(s, "");
        }
        char buffer[4096];
        for (auto& [socket, text] : proxied) {
            const int n = DWNetTcpSocketRecv(socket, buffer, sizeof buffer);
            if (n <= 0) continue;
            text.append(buffer, static_cast<size_t>(n));
            if (text.find("\r\n\r\n") == std::string::npos) continue;
            heads.push_back(text);
            std::string answer = text.rfind("CONNECT ", 0) == 0
                                     ? "HTTP/1.0 405 Method Not Allowed\r\n\r\n"
                                     : "HTTP/1.0 407 Proxy Authentication Required\r\n"
                                       "Proxy-Authenticate: Kerberos\r\n\r\n";
            DWNetTcpSocketSendString(socket, answer);
            text.clear();
        }
        if (!direct) direct = DWNetTcpPortAccept(origin.port);
        if (direct) {
            const int n = DWNetTcpSocketRecv(direct, buffer, sizeof buffer);
            if (n > 0) directRequest.append(buffer, static_cast<size_t>(n));
        }
        usleep(250);
    }
    if (direct) origin.accepted.push_back(direct);
    ASSERT_EQ(2u, heads.size());
    EXPECT_EQ(0u, heads[0].find("CONNECT "));
    EXPECT_EQ(0u, heads[1].find("GET http://" + origin.host() + "/big.bin HTTP/1.0\r\n"))
        << heads[1];
    EXPECT_EQ(0u, directRequest.find("GET /big.bin HTTP/1.0\r\n")) << directRequest;
    EXPECT_NE(std::string::npos, directRequest.find("Range: bytes=200-299"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Proxy challenge contained no supported authentication "
                                         "types for "));
    EXPECT_TRUE(file.unexpected.empty());
    proxyUrl.clear();
}

// The Trace log holds the request, but no credential, query secret or cookie value.
TEST_F(CLIHttpSourceTest, RequestLogHoldsNoCredential) {
    CLICookieJar::CookieCollection jar(&config, clock.clock());
    cookieJar = &jar;
    Listener origin;
    // The jar keeps no cookie of an address, so the origin goes by its name.
    const std::string host = origin.host();
    const std::string url = "http://localhost" + host.substr(host.find(':')) + "/big.bin";
    ASSERT_TRUE(CLICookieJar::setCookieHeaders({"sid=c00kieValue; Path=/"}, jar, url));
    FakeHttpFile file(url);
    file.attributes.setInt64("size", 1000);
    file.attributes.setString("basicAuth", "dXNlcjpwYXNz");
    file.attributes.setString("queryAuth", "sig=s3cret");
    file.attributes.setString("referer", "http://pages.test/from");
    file.state.ranges = {{0, 100}};
    auto source = make(file);
    DWNetTcpSocket* peer = nullptr;
    const std::string request = requestOf(*source, peer, origin);
    // On the wire in the Part's order.
    const size_t cookie = request.find("Cookie: sid=c00kieValue\r\n");
    const size_t auth = request.find("Authorization: Basic dXNlcjpwYXNz\r\n");
    const size_t referer = request.find("Referer: http://pages.test/from\r\n");
    ASSERT_NE(std::string::npos, cookie);
    EXPECT_LT(cookie, auth);
    EXPECT_LT(auth, referer);
    EXPECT_EQ(1u, DWTestLog::countLogged("Requesting range '0-99' for '"));
    for (const auto& line : DWTestLog::capturedMessages()) {
        EXPECT_EQ(std::string::npos, line.find("c00kieValue")) << line;
        EXPECT_EQ(std::string::npos, line.find("dXNlcjpwYXNz")) << line;
        EXPECT_EQ(std::string::npos, line.find("s3cret")) << line;
    }
    cookieJar = nullptr;
}

// A python3 origin answers each path with the head the test wrote for it, then the body.
const char* const S_SCRIPTED_ORIGIN = R"PY(
import json, socket, sys, threading
cases = json.load(open(sys.argv[2]))
def serve(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            conn.close()
            return
        data += chunk
    path = data.split(b" ")[1].decode()
    conn.sendall(cases.get(path, "HTTP/1.0 404 Not Found\r\n\r\n").encode("latin-1"))
    while conn.recv(4096):
        pass
    conn.close()
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(16)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// A served COMPLETE file is restreamed, and the file refuses the integrity source's first head
// (its record is whole again). The probe's byte is read all the same, so the next restream's
// probe goes over the same origin connection; a refused whole-file body is not read and its
// connection closes.
TEST_F(CLIHttpSourceTest, RefusedIntegrityProbeGivesItsConnectionToTheNextOne) {
    pool = std::make_unique<CLIPersistentConnectionPool>(&services, &config, clock.clock());
    Listener origin;
    const std::string url = "http://" + origin.host() + "/big.bin";
    const std::string probeAnswer =
        "HTTP/1.1 206 Partial Content\r\nContent-Length: 1\r\n"
        "Content-Range: bytes 0-0/300000\r\n\r\nX";
    DWNetTcpSocket* peer = nullptr;
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        FakeHttpFile file(url);
        probeOnly(file);
        auto source = make(file, true);
        ASSERT_NE(std::string::npos, requestOf(*source, peer, origin).find("Range: bytes=0-0\r\n"));
        std::string answer = probeAnswer;
        ASSERT_GT(DWNetTcpSocketSendString(peer, answer), 0);
        EXPECT_EQ(&R::SUCCESS_CLOSE, runUntil(*source, file, [] { return false; }));
        source.reset();
        EXPECT_EQ(1, pool->getHttpCount());
    }
    EXPECT_EQ(nullptr, DWNetTcpPortAccept(origin.port));
    EXPECT_EQ(1u, DWTestLog::countLogged("Re-using persistent connection to '"));

    FakeHttpFile whole(url);
    probeOnly(whole);
    auto source = make(whole, true);
    requestOf(*source, peer, origin);
    std::string wholeAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\nX";
    ASSERT_GT(DWNetTcpSocketSendString(peer, wholeAnswer), 0);
    EXPECT_EQ(&R::SUCCESS_CLOSE, runUntil(*source, whole, [] { return false; }));
    source.reset();
    EXPECT_EQ(0, pool->getHttpCount());
}

// An origin whose answer says "Connection: close" (nginx does after its keep-alive request
// limit) closes the connection after it: it is not pooled, so the next restream's probe opens a
// connection of its own instead of failing on that one before any answer.
TEST_F(CLIHttpSourceTest, ConnectionTheOriginClosesIsNotPooled) {
    pool = std::make_unique<CLIPersistentConnectionPool>(&services, &config, clock.clock());
    Listener origin;
    const std::string url = "http://" + origin.host() + "/big.bin";
    for (const std::string connection : {"close", "Keep-Alive, CLOSE", "keep-alive"}) {
        SCOPED_TRACE(connection);
        FakeHttpFile file(url);
        probeOnly(file);
        auto source = make(file, true);
        DWNetTcpSocket* peer = nullptr;
        ASSERT_NE(std::string::npos, requestOf(*source, peer, origin).find("Range: bytes=0-0\r\n"));
        std::string answer =
            "HTTP/1.1 206 Partial Content\r\nContent-Length: 1\r\n"
            "Content-Range: bytes 0-0/300000\r\nConnection: " +
            connection + "\r\n\r\nX";
        ASSERT_GT(DWNetTcpSocketSendString(peer, answer), 0);
        EXPECT_EQ(&R::SUCCESS_CLOSE, runUntil(*source, file, [] { return false; }));
        source.reset();
        EXPECT_EQ(connection == "keep-alive" ? 1 : 0, pool->getHttpCount());
    }
    EXPECT_EQ(0u, DWTestLog::countLogged("Re-using persistent connection to '"));
}

// A simple download asks for the rest of the file and its request stays open after the answer's
// last byte. An answer whose body ended at its Content-Length leaves nothing on the connection:
// it goes to the pool and the next restream's request goes over it. One cut short, one without a
// length (read to the close) or one with bytes past its length does not.
TEST_F(CLIHttpSourceTest, SimpleDownloadWholeAnswerPoolsItsConnection) {
    struct Case {
        const char* name;
        std::string answer;
        size_t bodyBytes;  // what the file receives
        int64_t pooled;
    };
    const std::vector<Case> cases = {
        {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 5, 1},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", 5, 0},
        {"no length", "HTTP/1.1 200 OK\r\n\r\nhello", 5, 0},
        {"unreadable length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", 5, 0},
        {"bytes past its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloXY", 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool = std::make_unique<CLIPersistentConnectionPool>(&services, &config, clock.clock());
        Listener origin;
        const std::string url = "http://" + origin.host() + "/big.bin";
        DWNetTcpSocket* peer = nullptr;
        {
            FakeHttpFile file(url);
            file.makeSimple();
            auto source = make(file);
            const std::string request = requestOf(*source, peer, origin);
            ASSERT_EQ(0u, request.find("GET /big.bin HTTP/1.0\r\n")) << request;
            EXPECT_EQ(std::string::npos, request.find("Range:"));
            std::string answer = c.answer;
            ASSERT_GT(DWNetTcpSocketSendString(peer, answer), 0);
            runUntil(*source, file, [&] { return file.content.size() >= c.bodyBytes; });
            ASSERT_EQ(c.bodyBytes, file.content.size());
            EXPECT_EQ("hello", file.content.substr(0, 5));
            source.reset();
        }
        EXPECT_EQ(c.pooled, pool->getHttpCount());
        if (!c.pooled) continue;
        FakeHttpFile next(url);
        next.makeSimple();
        auto source = make(next);
        DWNetTcpSocket* same = peer;
        EXPECT_EQ(0u, requestOf(*source, same, origin).find("GET /big.bin HTTP/1.0\r\n"));
        EXPECT_EQ(peer, same);
        EXPECT_EQ(nullptr, DWNetTcpPortAccept(origin.port));
        EXPECT_EQ(0, pool->getHttpCount());
    }
    EXPECT_EQ(1u, DWTestLog::countLogged("Re-using persistent connection to '"));
}

// Content-Range answers to the request (0, 100) of a 100-byte file.
TEST_F(CLIHttpSourceTest, ContentRangeFromScriptedOrigin) {
    if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 missing";
    struct Case {
        std::string contentRange;  // empty: no header
        const R* outcome;
        int subError;  // -1: none
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"bytes 0-99/100", &R::OK, -1, "beginning to receive response"},
        {"0-99/100", &R::OK, -1, "beginning to receive response"},
        {"x0-99/100", &R::INVALID_RESPONSE, 7, "but invalid Content-Range 'x0-99/100'"},
        {"bytes 0-99/-4294967196", &R::OK, 9, "Resulting size: '100'"},
        {"bytes 0-98/100", &R::INVALID_RESPONSE, 7,
         "Received Content-Range 'bytes 0-98/100' with incorrect end, expecting 99; aborting "},
        {"bytes 0-99/200", &R::INVALID_RESPONSE, 5, "with incorrect size, expecting 100"},
        {"bytes 1-100/101", &R::INVALID_RESPONSE, 5, "with incorrect size, expecting 100"},
        {"", &R::INVALID_RESPONSE, 7, "but invalid Content-Range ''"},
    };
    const std::string dir = DWTest::makeTempDir("scripted");
    std::string json = "{";
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string head = "HTTP/1.1 206 Partial Content\\r\\nContent-Length: 100\\r\\n";
        if (!cases[i].contentRange.empty())
            head += "Content-Range: " + cases[i].contentRange + "\\r\\n";
        // Values the log mask must hide from the workaround's line.
        head += "Set-Cookie: sid=t0pSecret\\r\\nX-Skyloom-Auth: aUthT0ken\\r\\n\\r\\n";
        json += std::string(i ? ", " : "") + "\"/case" + std::to_string(i) + "\": \"" + head +
                std::string(100, 'z') + "\"";
    }
    DWTest::writeFile(dir + "/cases.json", json + "}");
    DWTest::writeFile(dir + "/origin.py", S_SCRIPTED_ORIGIN);
    const uint16_t port = DWTest::freeTcpPort();
    DWTest::ChildProcess origin;
    ASSERT_TRUE(origin.start({DWTest::resolveProgram("python3"), dir + "/origin.py",
                              std::to_string(port), dir + "/cases.json"},
                             dir + "/origin.log"));
    ASSERT_TRUE(DWTest::waitForTcpPort(port, 10000));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.contentRange);
        DWTestLog::clearCaptured();
        FakeHttpFile file("http://127.0.0.1:" + std::to_string(port) + "/case" + std::to_string(i));
        file.attributes.setInt64("size", 100);
        file.state.ranges = {{0, 100}};
        auto source = make(file);
        const R* outcome = runUntil(*source, file, [&] {
            return source->getSuccessfulResponses() > 0 && !source->isBusy();
        });
        if (c.outcome == &R::OK) {
            EXPECT_EQ(1, source->getSuccessfulResponses());
            EXPECT_EQ(std::string(100, 'z'), file.content);
        } else {
            EXPECT_EQ(c.outcome, outcome) << (outcome ? outcome->toString() : "none");
        }
        if (c.subError >= 0) {
            ASSERT_EQ(1u, file.unexpected.size());
            EXPECT_EQ(c.subError, file.unexpected.front());
        } else {
            EXPECT_TRUE(file.unexpected.empty());
        }
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        for (const auto& line : DWTestLog::capturedMessages()) {
            EXPECT_EQ(std::string::npos, line.find("t0pSecret")) << line;
            EXPECT_EQ(std::string::npos, line.find("aUthT0ken")) << line;
        }
    }
    origin.signal(SIGTERM);
    origin.wait(5000);
    DWTest::runAndCapture({"rm", "-rf", dir});
}

// nginx serving one file over plain HTTP and, on a second port, over TLS with a certificate
// that the TLS context trusts through the extra root file of the current folder. Every request's
// range goes to the access log.
class CLIHttpSourceNginx : public CLIHttpSourceTest {
protected:
    void SetUp() override {
        CLIHttpSourceTest::SetUp();
        dir = DWTest::makeTempDir("httpsrc");
        content.resize(300000);
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 251);
        std::ofstream(dir + "/big.bin", std::ios::binary) << content;
        char cwd[PATH_MAX];
        oldDir = getcwd(cwd, sizeof cwd) ? cwd : "/";
        ASSERT_EQ(0, chdir(dir.c_str()));
        ASSERT_TRUE(DWTest::makeSelfSigned({.certPath = dir + "/cert.pem",
                                            .keyPath = dir + "/key.pem",
                                            .subject = "/CN=localhost",
                                            .altNames = "DNS:localhost",
                                            .days = 30}))
            << "openssl could not make the test certificate";
        DWTest::writeFile(dir + "/extraroot.pem", DWTest::readFile(dir + "/cert.pem"));
        tlsPort = DWTest::freeTcpPort();
        ASSERT_TRUE(nginx.start(dir, dir,
                                "  access_log " + dir + "/ranges.log ranges;\n  listen 127.0.0.1:" +
                                    std::to_string(tlsPort) + " ssl;\n  ssl_certificate " + dir +
                                    "/cert.pem;\n  ssl_certificate_key " + dir + "/key.pem;\n"));
        ASSERT_TRUE(DWTest::waitForTcpPort(tlsPort, 10000));
        pool = std::make_unique<CLIPersistentConnectionPool>(&services, &config, clock.clock());
    }
    void TearDown() override {
        pool.reset();
        if (!oldDir.empty() && chdir(oldDir.c_str()) != 0) oldDir.clear();
    }
    // The ranges nginx was asked for, in order ("-" for none).
    std::vector<std::string> loggedRanges() {
        std::vector<std::string> ranges;
        std::istringstream lines(DWTest::readFile(dir + "/ranges.log"));
        for (std::string line; std::getline(lines, line);)
            ranges.push_back(line.substr(line.find(' ') + 1));
        return ranges;
    }
    std::string sha1Of(const std::string& bytes) {
        const std::string path = dir + "/sha1-input";
        DWTest::writeFile(path, bytes);
        const std::string out = DWTest::runAndCapture({"sha1sum", path});
        return out.substr(0, out.find(' '));
    }
    // Ranges of 64 KiB over the whole file, in order.
    void queueRanges(FakeHttpFile& file) {
        file.attributes.setInt64("size", static_cast<int64_t>(content.size()));
        for (int64_t offset = 0; offset < static_cast<int64_t>(content.size()); offset += 65536)
            file.state.ranges.push_back(
                {offset, std::min<int64_t>(65536, static_cast<int64_t>(content.size()) - offset)});
    }
    std::string dir, content, oldDir;
    uint16_t tlsPort = 0;
    DWTest::NginxPeer nginx;
};

TEST_F(CLIHttpSourceNginx, DownloadsByRangesAndReusesTheConnection) {
    FakeHttpFile file(nginx.url("/big.bin"));
    queueRanges(file);
    {
        auto source = make(file);
        runUntil(*source, file, [&] { return file.state.ranges.empty() && !source->isBusy(); });
        EXPECT_EQ(5, source->getSuccessfulResponses());
    }
    EXPECT_TRUE(file.content == content);
    EXPECT_EQ(1, pool->getHttpCount());
    // The parked socket names its pooled peer, so the peer hears of its close.
    const CLIPersistentConnectionPool::PconnPeer* parked = pool->getLeastRecentlyUsedHttp();
    ASSERT_NE(nullptr, parked);
    EXPECT_EQ(static_cast<const CLIDownloadManager::Peer*>(parked),
              DWNetTcpSocketGetData(parked->getSocket()));
    // The next source of the host takes the parked connection; a 200 to its initial range.
    FakeHttpFile second(nginx.url("/big.bin"));
    second.attributes.setInt64("size", static_cast<int64_t>(content.size()));
    second.state.ranges = {{0, -1}};
    auto source = make(second);
    EXPECT_EQ(1u, DWTestLog::countLogged("Re-using persistent connection to '"));
    runUntil(*source, second,
             [&] { return second.content.size() == content.size() && !source->isBusy(); });
    EXPECT_TRUE(second.content == content);
    EXPECT_EQ(sha1Of(content), sha1Of(second.content));
    // Every range as asked, then the whole file without a Range header.
    EXPECT_EQ(
        (std::vector<std::string>{"bytes=0-65535", "bytes=65536-131071", "bytes=131072-196607",
                                  "bytes=196608-262143", "bytes=262144-299999", "-"}),
        loggedRanges());
}

// "HTTPS://" in capitals is TLS all the same; TLS connections are never pooled.
TEST_F(CLIHttpSourceNginx, TlsOriginByRanges) {
    FakeHttpFile file("HTTPS://localhost:" + std::to_string(tlsPort) + "/big.bin");
    queueRanges(file);
    {
        auto source = make(file);
        ASSERT_TRUE(source->getSocket());
        runUntil(*source, file, [&] { return file.state.ranges.empty() && !source->isBusy(); });
        EXPECT_EQ(5, source->getSuccessfulResponses());
    }
    EXPECT_EQ(sha1Of(content), sha1Of(file.content));
    EXPECT_EQ(0, pool->getHttpCount());
    EXPECT_EQ(5u, loggedRanges().size());
    EXPECT_EQ("bytes=262144-299999", loggedRanges().back());
}

// A TLS origin through squid's CONNECT with Basic: the tunnel waits while the user is asked (the
// client's manager answers later), through more than the source's time-out of silence, then goes
// through the proxy with what the user typed; a cancelled prompt sends the source directly.
TEST_F(CLIHttpSourceNginx, TunnelWaitsForTheCredentialsPrompt) {
    if (!DWTest::SquidPeer::haveBasicHelper()) GTEST_SKIP() << "basic_ncsa_auth missing";
    DWTest::SquidPeer squid;
    ASSERT_TRUE(squid.start(dir, "http_access allow authed\nhttp_access deny all\n",
                            {{"user", "s3cretPass"}}))
        << squid.output();
    proxyUrl = squid.address();
    CLIGlobalData global(config);
    CLIProxyManager manager(config, global, [&] { return squid.address(); });
    proxyCredentials = &manager;
    const std::string url = "https://localhost:" + std::to_string(tlsPort) + "/big.bin";
    struct Case {
        bool answered;
        const char* logged;
    };
    for (const Case& c : {Case{true, "Proxy credentials request answered, connecting again"},
                          Case{false, "No proxy credentials were given for connection address"}}) {
        SCOPED_TRACE(c.answered);
        DWTestLog::clearCaptured();
        const size_t ranges = loggedRanges().size();
        FakeHttpFile file(url);
        queueRanges(file);
        auto source = make(file);
        int pendingPasses = 0;
        runUntil(*source, file, [&] {
            if (!manager.getRequestedCredentialsUrl().empty()) {
                // The user takes a while to answer: 40 s of the source's clock.
                clock.advance(200000);
                if (++pendingPasses == 200) {
                    EXPECT_EQ(ranges, loggedRanges().size());
                    if (c.answered)
                        manager.updateCredentials(squid.address(), "user", "s3cretPass");
                    else
                        manager.failCredentialsUpdate(squid.address());
                }
            }
            // A range given back (a reset) is asked for again, as a scheduler would.
            for (const auto& range : file.state.cancelled) file.state.ranges.push_back(range);
            file.state.cancelled.clear();
            return file.state.ranges.empty() && !source->isBusy();
        });
        EXPECT_EQ(200, pendingPasses);
        EXPECT_EQ(sha1Of(content), sha1Of(file.content));
        EXPECT_EQ(5u, loggedRanges().size() - ranges);
        EXPECT_EQ(1u, DWTestLog::countLogged("Waiting for the proxy credentials asked for: "));
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        EXPECT_EQ(0u, DWTestLog::countLogged("timed out after"));
        source.reset();
        manager.remove(squid.address());
    }
    // One tunnel signed in, for the answered prompt; squid has written its log once it ended.
    squid.stop();
    size_t authed = 0;
    std::istringstream log(squid.accessLog());
    for (std::string line; std::getline(log, line);)
        if (line.find(" CONNECT localhost:") != std::string::npos &&
            line.find(" user ") != std::string::npos)
            ++authed;
    EXPECT_EQ(1u, authed) << squid.accessLog();
}

// A forced close ends the source at its next update and keeps the connection out of the pool.
TEST_F(CLIHttpSourceNginx, ForceCloseDoesNotPool) {
    FakeHttpFile file(nginx.url("/big.bin"));
    queueRanges(file);
    file.state.ranges.resize(1);
    {
        auto source = make(file);
        runUntil(*source, file,
                 [&] { return source->getSuccessfulResponses() == 1 && !source->isBusy(); });
        source->forceClose();
        EXPECT_TRUE(source->update(true, true));
        EXPECT_EQ(&R::CONNECTION_FORCE_CLOSE, file.last);
        EXPECT_EQ(1u, DWTestLog::countLogged("' is force to be closed."));
    }
    EXPECT_EQ(0, pool->getHttpCount());
}

// squid that refuses CONNECT and wants proxy users, in front of nginx: the source answers its
// challenges (Basic, NTLM through ntlm_fake_auth, Digest that it cannot answer) and the file
// arrives through the proxy or, when the scheme machinery gives up, directly. squid logs the
// client port of every request, so one connection can be followed.
class CLIHttpSourceProxyAuth : public CLIHttpSourceTest {
protected:
    // Stands for the user at the prompt: "Ok" stores the credentials, "Canceled" refuses.
    class Prompt : public DWUrlCredentialsManager::RequestCallback {
    public:
        explicit Prompt(bool ok) : m_ok(ok) {}
        bool execute(DWUrlCredentialsManager& manager, const std::string& url, const std::string&,
                     const std::string&) override {
            ++asked;
            if (m_ok) manager.set(url, "user", "s3cretPass");
            return m_ok;
        }
        int asked = 0;

    private:
        bool m_ok;
    };

    void SetUp() override {
        CLIHttpSourceTest::SetUp();
        dir = DWTest::makeTempDir("proxyauth");
        content.resize(200000);
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7) % 253);
        DWTest::writeFile(dir + "/big.bin", content);
        ASSERT_TRUE(nginx.start(dir, dir, "  access_log " + dir + "/origin.log via;\n",
                                " log_format via '$http_via|$http_range';\n"));
    }
    void TearDown() override { proxyUrl.clear(); }

    // access: the auth_param lines beside the Basic users' (which SquidPeer writes).
    bool startSquid(const std::string& auth, const DWTest::SquidPeer::Users& users) {
        // squid works as its own user: its log folder is open to it.
        DWTest::runAndCapture({"mkdir", "-m", "0777", "-p", dir + "/squidlog"});
        return squid.start(dir,
                           auth + "logformat ports %>p %rm %ru %>Hs %un\naccess_log stdio:" + dir +
                               "/squidlog/ports.log ports\n"
                               "acl tunnel method CONNECT\nhttp_access deny tunnel\n"
                               "acl anyone proxy_auth REQUIRED\nhttp_access allow anyone\n"
                               "http_access deny all\n",
                           users);
    }
    // Runs a source over the whole file; true when every byte arrived. eachPass runs after every
    // update, as the other threads would between two.
    bool download(const std::function<void()>& eachPass = {}) {
        proxyUrl = squid.address();
        FakeHttpFile file(nginx.url("/big.bin"));
        file.attributes.setInt64("size", static_cast<int64_t>(content.size()));
        for (int64_t at = 0; at < static_cast<int64_t>(content.size()); at += 65536)
            file.state.ranges.push_back(
                {at, std::min<int64_t>(65536, static_cast<int64_t>(content.size()) - at)});
        auto source = make(file);
        // A range given back (a reset) is asked for again, as a scheduler would.
        runUntil(*source, file, [&] {
            if (eachPass) eachPass();
            for (const auto& range : file.state.cancelled) file.state.ranges.push_back(range);
            file.state.cancelled.clear();
            return file.state.ranges.empty() && !source->isBusy();
        });
        return file.content == content;
    }
    // The lines of squid's port log (port, method, URL, status, user), once squid wrote them.
    std::vector<std::vector<std::string>> portLog() {
        squid.stop();
        std::vector<std::vector<std::string>> lines;
        std::istringstream in(DWTest::readFile(dir + "/squidlog/ports.log"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> fields;
            for (std::string w; words >> w;) fields.push_back(w);
            lines.push_back(fields);
        }
        return lines;
    }
    size_t originRequests() {
        std::istringstream in(DWTest::readFile(dir + "/origin.log"));
        size_t count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    }
    // Ranges nginx served without squid in between.
    size_t directRequests() {
        size_t count = 0;
        std::istringstream in(DWTest::readFile(dir + "/origin.log"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("-|", 0) == 0) ++count;
        return count;
    }
    void expectNoSecretLogged() {
        for (const auto& line : DWTestLog::capturedMessages()) {
            EXPECT_EQ(std::string::npos, line.find("s3cretPass")) << line;
            EXPECT_EQ(std::string::npos, line.find("dXNlcjpzM2NyZXRQYXNz")) << line;
            EXPECT_EQ(std::string::npos, line.find("Proxy-Authorization: NTLM ")) << line;
            EXPECT_EQ(std::string::npos, line.find("Proxy-Authorization: Basic ")) << line;
        }
    }

    std::string dir, content;
    DWTest::NginxPeer nginx;
    DWTest::SquidPeer squid;
    DWUrlCredentialsManager credentials;
};

// Stored credentials answer the first challenge; without them the user is asked, and a refusal
// sends the source to the origin directly.
TEST_F(CLIHttpSourceProxyAuth, BasicWithStoredAskedAndRefusedCredentials) {
    if (!DWTest::SquidPeer::haveBasicHelper()) GTEST_SKIP() << "basic_ncsa_auth missing";
    ASSERT_TRUE(startSquid("", {{"user", "s3cretPass"}})) << squid.cacheLog();
    proxyCredentials = &credentials;
    credentials.set(squid.address(), "user", "s3cretPass");
    ASSERT_TRUE(download());
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Retrying with retrieved credentials for proxy authentication type 'Basic' "
                      "for "));
    expectNoSecretLogged();

    DWTestLog::clearCaptured();
    credentials.remove(squid.address());
    credentials.setRequestCallback(std::make_unique<Prompt>(true));
    ASSERT_TRUE(download());
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Retrying with new credentials for proxy authentication type 'Basic' for "));
    expectNoSecretLogged();

    DWTestLog::clearCaptured();
    credentials.remove(squid.address());
    auto refusing = std::make_unique<Prompt>(false);
    Prompt* prompt = refusing.get();
    credentials.setRequestCallback(std::move(refusing));
    ASSERT_TRUE(download());
    EXPECT_EQ(1, prompt->asked);
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Could not acquire new credentials for proxy authentication type 'Basic'"));
    const auto lines = portLog();
    size_t proxied = 0;
    for (const auto& f : lines)
        if (f.size() >= 5 && f[1] == "GET" && f[3] == "206" && f[4] == "user") ++proxied;
    // Four ranges through the proxy for each of the first two downloads.
    EXPECT_EQ(8u, proxied);
    // The third fetched its ranges directly.
    EXPECT_EQ(4u, directRequests());
}

// The client's manager has the user asked on another thread and answers later: the request waits
// for the answer with nothing sent, then goes through the proxy with what the user typed; a
// cancelled prompt sends the source to the origin directly.
TEST_F(CLIHttpSourceProxyAuth, PromptAnsweredLaterRetriesTheWaitingRequest) {
    if (!DWTest::SquidPeer::haveBasicHelper()) GTEST_SKIP() << "basic_ncsa_auth missing";
    ASSERT_TRUE(startSquid("", {{"user", "s3cretPass"}})) << squid.cacheLog();
    CLIGlobalData global(config);
    CLIProxyManager manager(config, global, [this] { return squid.address(); });
    proxyCredentials = &manager;
    struct Case {
        bool answered;
        size_t proxied, direct;
        const char* logged;
    };
    for (const Case& c :
         {Case{true, 4, 0,
               "Retrying with new credentials for proxy authentication type 'Basic' for "},
          Case{false, 0, 4,
               "Could not acquire new credentials for proxy authentication type 'Basic' for "}}) {
        SCOPED_TRACE(c.answered);
        DWTestLog::clearCaptured();
        const size_t origin = originRequests(), direct = directRequests();
        int pendingPasses = 0;
        ASSERT_TRUE(download([&] {
            if (manager.getRequestedCredentialsUrl().empty()) return;
            // The user takes a while to answer.
            if (++pendingPasses < 200) return;
            EXPECT_EQ(origin, originRequests());
            if (c.answered)
                manager.updateCredentials(squid.address(), "user", "s3cretPass");
            else
                manager.failCredentialsUpdate(squid.address());
        }));
        EXPECT_EQ(200, pendingPasses);
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        EXPECT_EQ(c.direct, directRequests() - direct);
        EXPECT_EQ(c.proxied + c.direct, originRequests() - origin);
        expectNoSecretLogged();
        manager.remove(squid.address());
    }
    // One unauthenticated request for each download, none while the prompt was open.
    size_t challenged = 0;
    for (const auto& f : portLog())
        if (f.size() >= 4 && f[1] == "GET" && f[3] == "407") ++challenged;
    EXPECT_EQ(2u, challenged);
}

// Digest next to Basic: the challenge parser knows only Basic and NTLM, so Basic is answered.
TEST_F(CLIHttpSourceProxyAuth, DigestBesideBasicIsAnsweredWithBasic) {
    if (!DWTest::SquidPeer::haveBasicHelper() || access("/usr/lib/squid/digest_file_auth", X_OK))
        GTEST_SKIP() << "squid helpers missing";
    DWTest::writeFile(dir + "/digest.passwd", "user:s3cretPass\n");
    chmod((dir + "/digest.passwd").c_str(), 0644);
    ASSERT_TRUE(startSquid("auth_param digest program /usr/lib/squid/digest_file_auth " + dir +
                               "/digest.passwd\nauth_param digest realm test\n",
                           {{"user", "s3cretPass"}}))
        << squid.cacheLog();
    proxyCredentials = &credentials;
    credentials.set(squid.address(), "user", "s3cretPass");
    ASSERT_TRUE(download());
    EXPECT_EQ(1u, DWTestLog::countLogged("Unsupported authentication type 'Digest'"));
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Retrying with retrieved credentials for proxy authentication type 'Basic' "
                      "for "));
    EXPECT_EQ(0u, directRequests());
    expectNoSecretLogged();
}

// Type 1 and type 3 travel on one connection; the requests after the handshake carry nothing.
TEST_F(CLIHttpSourceProxyAuth, NtlmHandshakeOnOneConnection) {
    if (access("/usr/lib/squid/ntlm_fake_auth", X_OK) != 0 ||
        !DWHttpAuthenticationNtlmWin::staticInit())
        GTEST_SKIP() << "ntlm_fake_auth or NTLM missing";
    DWHttpAuthentication::s_ntlmAvailable = true;
    struct Restore {
        ~Restore() { DWHttpAuthentication::s_ntlmAvailable = false; }
    } restore;
    ASSERT_TRUE(
        startSquid("auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
                   "auth_param ntlm children 2\n",
                   {}))
        << squid.output();
    proxyCredentials = &credentials;
    credentials.set(squid.address(), "user", "s3cretPass");
    ASSERT_TRUE(download());
    EXPECT_EQ(1u, DWTestLog::countLogged("Formed NTLM message type 3 for "));
    EXPECT_EQ(0u, directRequests());
    expectNoSecretLogged();
    // The unauthenticated 407; type 1's 407 and every range after it on the next connection.
    std::vector<std::vector<std::string>> gets;
    std::string all;
    for (const auto& f : portLog()) {
        for (const auto& w : f) all += w + " ";
        all += "\n";
        if (f.size() >= 4 && f[1] == "GET") gets.push_back(f);
    }
    ASSERT_EQ(6u, gets.size()) << all;
    EXPECT_EQ("407", gets[0][3]) << all;
    EXPECT_EQ("407", gets[1][3]) << all;
    EXPECT_NE(gets[0][0], gets[1][0]) << all;
    for (size_t i = 2; i < gets.size(); ++i) {
        EXPECT_EQ("206", gets[i][3]) << all;
        EXPECT_EQ(gets[1][0], gets[i][0]) << all;
    }
}

// No credentials typed or stored: the logged-on user (gss-ntlmssp's user file) signs in, and the
// user is never asked; every range goes through the proxy under that user's name.
TEST_F(CLIHttpSourceProxyAuth, NtlmAsTheLoggedOnUserWithoutAsking) {
    if (access("/usr/lib/squid/ntlm_fake_auth", X_OK) != 0 ||
        access("/usr/lib/x86_64-linux-gnu/gssntlmssp/gssntlmssp.so", R_OK) != 0 ||
        !DWHttpAuthenticationNtlmWin::staticInit())
        GTEST_SKIP() << "ntlm_fake_auth, gss-ntlmssp or NTLM missing";
    DWHttpAuthentication::s_ntlmAvailable = true;
    DWTest::writeFile(dir + "/ntlm-users", "TESTDOM:alice:correct horse\n");
    setenv("NTLM_USER_FILE", (dir + "/ntlm-users").c_str(), 1);
    struct Restore {
        ~Restore() {
            DWHttpAuthentication::s_ntlmAvailable = false;
            unsetenv("NTLM_USER_FILE");
        }
    } restore;
    ASSERT_TRUE(
        startSquid("auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
                   "auth_param ntlm children 2\n",
                   {}))
        << squid.output();
    proxyCredentials = &credentials;
    auto refusing = std::make_unique<Prompt>(false);
    Prompt* prompt = refusing.get();
    credentials.setRequestCallback(std::move(refusing));
    ASSERT_TRUE(download());
    EXPECT_EQ(0, prompt->asked);
    EXPECT_EQ(1u, DWTestLog::countLogged("Retrying with the logged-on user's credentials for proxy "
                                         "authentication type 'NTLM' for "));
    EXPECT_EQ(1u, DWTestLog::countLogged("Formed NTLM message type 3 for "));
    EXPECT_EQ(0u, directRequests());
    expectNoSecretLogged();
    size_t proxied = 0;
    std::string all;
    for (const auto& f : portLog()) {
        for (const auto& w : f) all += w + " ";
        all += "\n";
        if (f.size() >= 5 && f[1] == "GET" && f[3] == "206" &&
            f[4].find("alice") != std::string::npos)
            ++proxied;
    }
    EXPECT_EQ(4u, proxied) << all;
}

}  // namespace
