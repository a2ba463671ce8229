// The broker against peers: a scripted loopback origin (exact bytes, splits, closes, silence),
// python3 and nginx origins, squid as a plain and as a CONNECT proxy, openssl s_server for TLS.
#include "DWHttpBroker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DWHttpRequest.h"
#include "DWNet.h"
#include "DWStrUtils.h"
#include "DWTime.h"
#include "DWUrlCredentialsManager.h"
#include "NginxPeer.h"
#include "SquidPeer.h"
#include "TestCertificates.h"
#include "TestLog.h"
#include "TestSupport.h"
#include "TlsServerPeer.h"

namespace {

using Method = DWHttpRequest::HttpMethod;
using Version = DWHttpRequest::HttpVersion;

std::unique_ptr<DWHttpRequest> makeGet(const std::string& url) {
    auto request = std::make_unique<DWHttpRequest>();
    EXPECT_TRUE(request->setCommonAttributes(url, Method::GET, "UA/1", Version::V1_1));
    return request;
}

bool logged(const std::string& text) {
    return !DWTestLog::capturedWith(text).empty();
}

// Drives the exchange with short waits; bounded by count, and by the broker's own timer.
bool runToEnd(DWHttpBroker& broker) {
    for (int round = 0; round < 2000; ++round) {
        bool finished = false;
        if (!broker.update(finished, 50)) return false;
        if (finished) return true;
    }
    ADD_FAILURE() << "exchange did not end";
    return false;
}

// ---------------------------------------------------------------------------------------------
// A loopback origin that answers each request head with scripted bytes.
// ---------------------------------------------------------------------------------------------

struct Reply {
    std::vector<std::string> pieces;  // sent one by one with a pause between
    useconds_t pause = 1000;
    bool closeAfter = false;
    bool silent = false;  // read the request, answer nothing, keep the connection
};

class ScriptedOrigin {
public:
    using Script = std::function<Reply(const std::string& request, int index)>;

    explicit ScriptedOrigin(Script script) : m_script(std::move(script)) {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_listen, 16);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~ScriptedOrigin() {
        m_stop = true;
        m_thread.join();
        close(m_listen);
    }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    uint16_t port() const { return m_port; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }
    int connections() const { return m_connections; }

private:
    bool waitReadable(int fd) {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    void serve(int fd) {
        std::string buffer;
        while (!m_stop) {
            size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!waitReadable(fd)) return;
                char bytes[4096];
                const ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
                if (n <= 0) return;
                buffer.append(bytes, static_cast<size_t>(n));
            }
            std::string request = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            const size_t at = DWToLower(request).find("content-length:");
            const size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 15));
            while (buffer.size() < length) {
                if (!waitReadable(fd)) return;
                char bytes[4096];
                const ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
                if (n <= 0) return;
                buffer.append(bytes, static_cast<size_t>(n));
            }
            request += buffer.substr(0, length);
            buffer.erase(0, length);
            int index;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                index = static_cast<int>(m_requests.size());
                m_requests.push_back(request);
            }
            const Reply reply = m_script(request, index);
            if (reply.silent) {
                while (!m_stop) usleep(20000);
                return;
            }
            for (const std::string& piece : reply.pieces) {
                send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                if (reply.pieces.size() > 1) usleep(reply.pause);
            }
            if (reply.closeAfter) return;
        }
    }
    void run() {
        while (!m_stop) {
            if (!waitReadable(m_listen)) break;
            const int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) continue;
            ++m_connections;
            // One thread per connection: a connection kept open must not hold up the next.
            m_servers.emplace_back([this, fd] {
                serve(fd);
                close(fd);
            });
        }
        for (std::thread& server : m_servers) server.join();
    }

    Script m_script;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::vector<std::thread> m_servers;
    std::thread m_thread;
};

Reply fixed(const std::string& bytes, bool closeAfter = false) {
    Reply reply;
    reply.pieces = {bytes};
    reply.closeAfter = closeAfter;
    return reply;
}

class DWHttpBrokerTest : public ::testing::Test {
protected:
    void SetUp() override { DWTestLog::captureAll(); }
};

// ---------------------------------------------------------------------------------------------
// Transitions of the receive step, one scripted answer per case.
// ---------------------------------------------------------------------------------------------

TEST_F(DWHttpBrokerTest, ReceiveTransitions) {
    std::string splitHead = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    Reply byteByByte;
    for (char c : splitHead) byteByByte.pieces.push_back(std::string(1, c));
    Reply closeMidBody = fixed("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", true);
    // After its head the body is read into place, never past its length.
    Reply bodyApart;
    bodyApart.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "hel", "lo w",
                        "orldHTTP/1.1 200 OK\r\n"};
    Reply interimApart;
    interimApart.pieces = {"HTTP/1.1 100 Continue\r\n\r\n",
                           "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"};
    // Past the size whose pages are made present ahead of the reads; no byte may move.
    std::string large(9 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
    const std::string largeHead =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n";
    Reply largeApart;
    largeApart.pieces = {largeHead, large.substr(0, 3 << 20), large.substr(3 << 20)};

    struct Case {
        const char* name;
        Reply reply;
        bool ok;
        int status;
        std::string body;
        std::string
            log;  // with "{origin}": the whole message, the origin's scheme and host in place
    } cases[] = {
        {"200 with length", fixed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), true, 200,
         "ok", "Done sending to '"},
        {"head split byte by byte", byteByByte, true, 200, "hello", ""},
        {"body in pieces after its head", bodyApart, true, 200, "hello world", ""},
        {"body until close", fixed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", true),
         true, 200, "all of it",
         "Forcing completion due to unknown body size and closed connection for URL '"},
        {"100 before the final answer",
         fixed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
         true, 200, "hello", "Skipping interim response with status code 100 from URL '"},
        {"103 with headers, twice",
         fixed("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
               "HTTP/1.1 103 Early Hints\r\nLink: </t.js>; rel=preload\r\n\r\n"
               "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
         true, 200, "hello", "Skipping interim response with status code 103"},
        {"100 in its own read", interimApart, true, 200, "hello", ""},
        {"101 is final", fixed("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"), true, 101,
         "", "Unhandled status code 101"},
        {"304 is not a redirect", fixed("HTTP/1.1 304 Not Modified\r\n\r\n"), true, 304, "",
         "Unhandled status code 304 from URL '{origin}' resolved to '127.0.0.1'."},
        {"404 completes", fixed("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), true, 404,
         "", "Unhandled status code 404"},
        {"407 without a plain proxy",
         fixed(
             "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=x\r\nContent-Length: 0\r\n\r\n"),
         true, 407, "", "Got status code 407, but not using a non-CONNECT proxy"},
        {"conflicting lengths",
         fixed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"), false, 0,
         "", "Error occurred when reading for URL '"},
        {"closed mid body", closeMidBody, false, 0, "",
         "Receiving resulted in Disconnected for URL '"},
        {"large body in pieces", largeApart, true, 200, large, ""},
        {"large body closed short", fixed(largeHead + large.substr(0, 5 << 20), true), false, 0, "",
         "Receiving resulted in Disconnected for URL '"},
        {"closed before any byte", fixed("", true), false, 0, "",
         "Receiving resulted in Disconnected"},
        {"redirect without a host",
         fixed("HTTP/1.1 302 F\r\nLocation: http:///x\r\nContent-Length: 0\r\n\r\n"), false, 0, "",
         "Invalid location 'http:///x' provided in redirect for '"},
        {"redirect with a control character",
         fixed("HTTP/1.1 302 F\r\nLocation: /a\tb\r\nContent-Length: 0\r\n\r\n"), false, 0, "",
         "Invalid location '/a\tb'"},
        {"relative redirect without slash",
         fixed("HTTP/1.1 302 F\r\nLocation: other\r\nContent-Length: 0\r\n\r\n"), false, 0, "",
         "Invalid location 'other'"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::captureAll();
        ScriptedOrigin origin([&](const std::string&, int) { return c.reply; });
        DWHttpBroker broker(nullptr, true);
        ASSERT_TRUE(broker.send(origin.url("/a"), "", makeGet(origin.url("/a"))));
        EXPECT_EQ(&DWHttpBroker::S_SEND, &broker.getState());
        EXPECT_EQ(c.ok, runToEnd(broker));
        if (c.ok) {
            ASSERT_NE(nullptr, broker.getResponse());
            EXPECT_EQ(c.status, broker.getResponse()->getStatusCode());
            EXPECT_EQ(c.body, broker.getResponse()->getBody());
        } else {
            EXPECT_TRUE(broker.isError());
            EXPECT_EQ(nullptr, broker.getResponse());
            // Error answers every later update with false.
            bool finished = true;
            EXPECT_FALSE(broker.update(finished, 0));
            EXPECT_FALSE(finished);
        }
        EXPECT_TRUE(broker.isFinished(0));
        const size_t marker = c.log.find("{origin}");
        if (marker != std::string::npos) {
            const std::string whole = c.log.substr(0, marker) +
                                      DWNet::extractSchemeAndHost(origin.url()) +
                                      c.log.substr(marker + 8);
            // Anchored at both ends: after the source location, up to the line's end.
            EXPECT_TRUE(logged("): " + whole + "\n")) << whole;
        } else if (!c.log.empty()) {
            EXPECT_TRUE(logged(c.log)) << c.log;
        }
    }
}

// The final answer to HEAD after an interim one carries no body, whatever its Content-Length.
TEST_F(DWHttpBrokerTest, HeadAnswerAfterInterimHasNoBody) {
    ScriptedOrigin origin([](const std::string&, int) {
        return fixed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    });
    auto request = std::make_unique<DWHttpRequest>();
    ASSERT_TRUE(
        request->setCommonAttributes(origin.url("/a"), Method::HEAD, "UA/1", Version::V1_1));
    DWHttpBroker broker(nullptr, true);
    broker.setSocketTimerInterval(5000000);  // a body awaited by mistake ends the exchange
    ASSERT_TRUE(broker.send(origin.url("/a"), "", std::move(request)));
    ASSERT_TRUE(runToEnd(broker));
    EXPECT_EQ(200, broker.getResponse()->getStatusCode());
    EXPECT_EQ("", broker.getResponse()->getBody());
}

TEST_F(DWHttpBrokerTest, CompleteAndErrorAnswerAtOnce) {
    ScriptedOrigin origin([](const std::string&, int) {
        return fixed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    DWHttpBroker broker(nullptr, true);
    ASSERT_TRUE(broker.send(origin.url(), "", makeGet(origin.url())));
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_TRUE(broker.isFinished(0));
    EXPECT_TRUE(logged("State is already Complete"));

    DWHttpBroker fresh(nullptr, true);
    bool finished = true;
    EXPECT_FALSE(fresh.update(finished, 0));  // Disconnected cannot advance
    EXPECT_TRUE(logged("State is Disconnected and cannot be advanced"));
    EXPECT_TRUE(fresh.isError());
    EXPECT_TRUE(fresh.isFinished(0));
}

TEST_F(DWHttpBrokerTest, StartFailures) {
    DWHttpBroker broker(nullptr, true);
    EXPECT_FALSE(broker.send("ftp://h", "", makeGet("http://h/")));
    EXPECT_TRUE(broker.isError());
    EXPECT_TRUE(logged("Invalid URL 'ftp://h'"));

    // Nothing listens there: the only address (direct) cannot be used.
    const uint16_t closed = DWTest::freeTcpPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/";
    const bool started = broker.send(url, "", makeGet(url));
    EXPECT_FALSE(started && runToEnd(broker));
    EXPECT_TRUE(broker.isError());
}

// A peer that accepts and never answers: the inactivity timer ends the exchange.
TEST_F(DWHttpBrokerTest, SilentServerTimesOut) {
    ScriptedOrigin origin([](const std::string&, int) {
        Reply reply;
        reply.silent = true;
        return reply;
    });
    DWHttpBroker broker(nullptr, true);
    EXPECT_EQ(DWHttpBroker::S_DEFAULT_SOCKET_TIMER_USEC, broker.getSocketTimerInterval());
    broker.setSocketTimerInterval(1000000);
    ASSERT_TRUE(broker.send(origin.url("/slow"), "", makeGet(origin.url("/slow"))));
    const int64_t start = DWTime::getEpochTimeUsec();
    EXPECT_FALSE(broker.updateUntilFinished());
    EXPECT_TRUE(broker.isError());
    EXPECT_LT(DWTime::getEpochTimeUsec() - start, 10000000);
    EXPECT_TRUE(logged("Timer expired when receiving data from URL '" +
                       DWNet::extractSchemeAndHost(origin.url()) + "'"));
}

// The body goes after the head, from text or from a file; a resend after a redirect starts the
// file again.
TEST_F(DWHttpBrokerTest, BodiesFollowTheHead) {
    ScriptedOrigin origin([](const std::string& request, int) {
        if (request.find(" /first ") != std::string::npos)
            return fixed("HTTP/1.1 307 T\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n");
        return fixed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    const std::string payload(100000, 'p');
    std::string path = DWTest::makeTempDir("body") + "/body.bin";
    DWTest::writeFile(path, payload);
    struct Case {
        const char* name;
        bool fromFile;
    } cases[] = {{"text", false}, {"file", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = std::make_unique<DWHttpRequest>();
        ASSERT_TRUE(
            request->setCommonAttributes(origin.url("/first"), Method::PUT, "", Version::V1_1));
        request->setHeader("Content-Length", std::to_string(payload.size()));
        if (c.fromFile)
            request->setBody(fopen(path.c_str(), "rb"));
        else
            request->getBodyText() = payload;
        DWHttpBroker broker(nullptr, true);
        const size_t before = origin.requests().size();
        ASSERT_TRUE(broker.send(origin.url("/first"), "", std::move(request)));
        ASSERT_TRUE(runToEnd(broker));
        const std::vector<std::string> requests = origin.requests();
        ASSERT_EQ(before + 2, requests.size());
        for (size_t i = before; i < requests.size(); ++i) {
            const size_t headEnd = requests[i].find("\r\n\r\n") + 4;
            EXPECT_EQ(payload, requests[i].substr(headEnd));
        }
        EXPECT_EQ(0u, requests.back().find("PUT /second HTTP/1.1\r\n"));
    }
}

TEST_F(DWHttpBrokerTest, RedirectLimitIsPerExchange) {
    // /loopN redirects to /loop(N-1); /loop0 answers 200.
    ScriptedOrigin origin([](const std::string& request, int) {
        const size_t at = request.find("/loop");
        const int n = std::stoi(request.substr(at + 5));
        if (n == 0) return fixed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        return fixed("HTTP/1.1 302 F\r\nLocation: /loop" + std::to_string(n - 1) +
                     "\r\nContent-Length: 0\r\n\r\n");
    });
    DWHttpBroker broker(nullptr, true);
    ASSERT_TRUE(broker.send(origin.url("/loop6"), "", makeGet(origin.url("/loop6"))));
    EXPECT_FALSE(runToEnd(broker));
    EXPECT_TRUE(
        logged("Too many redirects (5) for '" + DWNet::extractSchemeAndHost(origin.url()) + "'"));
    EXPECT_TRUE(logged("redirect attempt 5/5"));

    ASSERT_TRUE(broker.send(origin.url("/loop4"), "", makeGet(origin.url("/loop4"))));
    ASSERT_TRUE(runToEnd(broker));
    EXPECT_EQ(4, broker.getRedirectCount());
    // A reused connection starts a new exchange: its four redirects are allowed too.
    bool createdNew = true;
    ASSERT_TRUE(broker.sendTryReuse(makeGet(origin.url("/loop4")), origin.url("/loop4"), "", true,
                                    createdNew));
    EXPECT_FALSE(createdNew);
    ASSERT_TRUE(runToEnd(broker));
    EXPECT_EQ(200, broker.getResponse()->getStatusCode());

    DWHttpBroker noFollow(nullptr, false);
    ASSERT_TRUE(noFollow.send(origin.url("/loop1"), "", makeGet(origin.url("/loop1"))));
    EXPECT_FALSE(runToEnd(noFollow));
    EXPECT_TRUE(logged("Got redirect when going to '" + DWNet::extractSchemeAndHost(origin.url()) +
                       "', but not set to follow"));
}

// Secrets stay with their origin: a redirect to another port drops Authorization and Cookie and
// carries no cookie it sets; on the same origin only the cookie's name=value is added.
TEST_F(DWHttpBrokerTest, RedirectsKeepSecretsAtHome) {
    ScriptedOrigin second([](const std::string&, int) {
        return fixed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    const std::string target = second.url("/landing");
    ScriptedOrigin first([&](const std::string& request, int) {
        const std::string to = request.find(" /away ") != std::string::npos ? target : "/home2";
        if (request.find(" /home2 ") != std::string::npos)
            return fixed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        return fixed("HTTP/1.1 302 F\r\nLocation: " + to +
                     "\r\nSet-Cookie: a=1; Path=/; HttpOnly\r\nContent-Length: 0\r\n\r\n");
    });
    struct Case {
        const char* name;
        std::string path;
        ScriptedOrigin* landing;
        bool keepsAuthorization;
        std::string cookie;  // "" for none
    } cases[] = {
        {"another port", "/away", &second, false, ""},
        {"same origin", "/home", &first, true, "old=2; a=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = makeGet(first.url(c.path));
        request->setHeader("Authorization", "Basic c2VjcmV0");
        request->setHeader("Cookie", "old=2");
        DWHttpBroker broker(nullptr, true);
        ASSERT_TRUE(broker.send(first.url(c.path), "", std::move(request)));
        ASSERT_TRUE(runToEnd(broker));
        const std::string last = DWToLower(c.landing->requests().back());
        EXPECT_EQ(c.keepsAuthorization,
                  last.find("authorization:basic c2vjcmv0") != std::string::npos)
            << last;
        if (c.cookie.empty()) {
            EXPECT_EQ(std::string::npos, last.find("cookie")) << last;
        } else {
            EXPECT_NE(std::string::npos, last.find("cookie:" + c.cookie + "\r\n")) << last;
        }
        EXPECT_EQ(std::string::npos, last.find("path=/")) << last;
    }
}

TEST_F(DWHttpBrokerTest, ReuseNeedsTheSameKeyAndALiveConnection) {
    ScriptedOrigin origin([](const std::string& request, int) {
        if (request.find(" /close ") != std::string::npos)
            return fixed("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true);
        return fixed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    DWHttpBroker broker(nullptr, true);
    ASSERT_TRUE(broker.send(origin.url("/a"), "", makeGet(origin.url("/a"))));
    ASSERT_TRUE(runToEnd(broker));
    const DWNetTcpSocket* socket = broker.getSocket();
    EXPECT_TRUE(broker.isReusable());

    bool createdNew = true;
    ASSERT_TRUE(
        broker.sendTryReuse(makeGet(origin.url("/b")), origin.url("/b"), "", true, createdNew));
    EXPECT_FALSE(createdNew);
    EXPECT_EQ(socket, broker.getSocket());
    ASSERT_TRUE(runToEnd(broker));
    EXPECT_EQ(1, origin.connections());

    // Another key without permission for a new connection: Error, the request deleted.
    const std::string other = "http://localhost:" + std::to_string(origin.port()) + "/c";
    EXPECT_FALSE(broker.sendTryReuse(makeGet(other), other, "", false, createdNew));
    EXPECT_TRUE(broker.isError());
    EXPECT_TRUE(logged(
        "Attempt to reuse connection to URL '" + other +
        "', proxy URL '' failed and not allowed to create new connection, so deleting request"));

    // A server that announced the close is not asked again on that connection.
    ASSERT_TRUE(broker.send(origin.url("/close"), "", makeGet(origin.url("/close"))));
    ASSERT_TRUE(runToEnd(broker));
    EXPECT_FALSE(broker.isReusable());
    ASSERT_TRUE(
        broker.sendTryReuse(makeGet(origin.url("/d")), origin.url("/d"), "", true, createdNew));
    EXPECT_TRUE(createdNew);
    ASSERT_TRUE(runToEnd(broker));
    EXPECT_EQ(200, broker.getResponse()->getStatusCode());
}

// An answer whose length cannot be trusted leaves the connection at an unknown point of the
// stream: the exchange fails and the next request to that host goes over a new connection.
TEST_F(DWHttpBrokerTest, BadLengthIsNotReused) {
    struct Case {
        const char* name;
        std::string head;
    } cases[] = {
        {"two different lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::captureAll();
        // The origin keeps the connection open after either answer.
        ScriptedOrigin origin([&](const std::string& request, int) {
            if (request.find(" /bad ") != std::string::npos) return fixed(c.head);
            return fixed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
        DWHttpBroker broker(nullptr, true);
        ASSERT_TRUE(broker.send(origin.url("/bad"), "", makeGet(origin.url("/bad"))));
        EXPECT_FALSE(runToEnd(broker));
        EXPECT_TRUE(broker.isError());
        EXPECT_FALSE(broker.isReusable());

        bool createdNew = false;
        ASSERT_TRUE(broker.sendTryReuse(makeGet(origin.url("/next")), origin.url("/next"), "", true,
                                        createdNew));
        EXPECT_TRUE(createdNew);
        EXPECT_TRUE(logged("Could not reuse connection to URL '" + origin.url("/next") +
                           "', proxy URL '', so creating new"));
        ASSERT_TRUE(runToEnd(broker));
        EXPECT_EQ("ok", broker.getResponse()->getBody());
        EXPECT_EQ(2, origin.connections());
    }
}

// What is left on a kept connection after a complete answer (bytes past the announced body, or
// the peer's close) would begin the next answer: that connection is not asked again, and the
// next request gets its own answer over a new one.
TEST_F(DWHttpBrokerTest, LeftoverBytesOrCloseEndReuse) {
    const std::string fake = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake";
    // The pieces must arrive in reads of their own: a loaded machine may let the client sleep
    // through a short pause and take both in one read.
    Reply excessApart;
    excessApart.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", fake};
    excessApart.pause = 300000;
    Reply bodyWithExcess;
    bodyWithExcess.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok" + fake};
    bodyWithExcess.pause = 300000;
    struct Case {
        const char* name;
        Reply reply;
        bool leftOnSocket;  // else taken with the answer's own bytes
    } cases[] = {
        {"excess in the read of the head",
         fixed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + fake), false},
        {"excess with the body read into place", bodyWithExcess, true},
        {"excess after the answer", excessApart, true},
        {"closed without saying so", fixed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOrigin origin([&](const std::string& request, int) {
            if (request.find(" /first ") != std::string::npos) return c.reply;
            return fixed("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal");
        });
        DWHttpBroker broker(nullptr, true);
        ASSERT_TRUE(broker.send(origin.url("/first"), "", makeGet(origin.url("/first"))));
        ASSERT_TRUE(runToEnd(broker));
        EXPECT_EQ("ok", broker.getResponse()->getBody());
        if (c.leftOnSocket) {
            pollfd p{broker.getSocket()->socket, POLLIN, 0};
            ASSERT_EQ(1, poll(&p, 1, 10000));
        }
        EXPECT_FALSE(broker.isReusable());

        bool createdNew = false;
        ASSERT_TRUE(broker.sendTryReuse(makeGet(origin.url("/next")), origin.url("/next"), "", true,
                                        createdNew));
        EXPECT_TRUE(createdNew);
        ASSERT_TRUE(runToEnd(broker));
        EXPECT_EQ("real", broker.getResponse()->getBody());
        EXPECT_EQ(2, origin.connections());
    }
}

TEST(DWHttpBrokerStatic, SslContextFlags) {
    struct Case {
        bool altNames;
        bool extraRoots;
        int flags;
    } cases[] = {{false, false, 2}, {true, false, 0x12}, {false, true, 0x22}, {true, true, 0x32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(c.flags, DWHttpBroker::sslContextFlags(c.altNames, c.extraRoots));
    }
}

TEST(DWHttpBrokerStatic, MaskForLog) {
    struct Case {
        std::string head;
        std::string masked;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nhost:h\r\n\r\n", "GET /a HTTP/1.1\r\nhost:h\r\n\r\n"},
        {"GET /a HTTP/1.1\r\nauthorization:Basic abc\r\ncookie:s=1\r\nproxy-authorization:NTLM "
         "x\r\n\r\n",
         "GET /a "
         "HTTP/1.1\r\nauthorization:****\r\ncookie:****\r\nproxy-authorization:****\r\n\r\n"},
        {"GET http://h/a?user=u&password=p&access_token=t&n=2 HTTP/1.1\r\n\r\n",
         "GET http://h/a?user=u&password=****&access_token=****&n=2 HTTP/1.1\r\n\r\n"},
        {"GET /a?Key=1&keyboard=2 HTTP/1.1\r\nProxy-Authorization:Basic x\r\n\r\n",
         "GET /a?Key=****&keyboard=2 HTTP/1.1\r\nProxy-Authorization:****\r\n\r\n"},
        {"GET http://u:pw@h/a?sig=s HTTP/1.1\r\n\r\n",
         "GET http://****@h/a?sig=**** HTTP/1.1\r\n\r\n"},
        // A response head, and the agent's own credential headers.
        {"HTTP/1.1 200 OK\r\nSet-Cookie: sid=1; Path=/\r\nx-skyloom-auth:a\r\n"
         "X-Skyloom-Local-Key: k\r\nx-skyloom-other:v\r\n\r\n",
         "HTTP/1.1 200 OK\r\nSet-Cookie:****\r\nx-skyloom-auth:****\r\n"
         "X-Skyloom-Local-Key:****\r\nx-skyloom-other:v\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(c.masked, DWHttpBroker::maskForLog(c.head));
    }
}

// Neither the request's secrets nor a signed Location reach the log, through the request dump,
// the redirect line or the lines of a reuse.
TEST_F(DWHttpBrokerTest, LoggedRequestHidesSecrets) {
    ScriptedOrigin origin([](const std::string& request, int) {
        if (request.find(" /signed?") != std::string::npos)
            return fixed(
                "HTTP/1.1 302 F\r\nLocation: /b?sig=LOCSECRET&n=1\r\nContent-Length: 0\r\n\r\n");
        return fixed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    auto request = makeGet(origin.url("/a?token=s3cr3t"));
    request->setHeader("Authorization", "Basic s3cr3t");
    request->setHeader("Cookie", "sid=s3cr3t");
    DWHttpBroker broker(nullptr, true);
    ASSERT_TRUE(broker.send(origin.url("/a?token=s3cr3t"), "", std::move(request)));
    ASSERT_TRUE(runToEnd(broker));
    ASSERT_TRUE(logged("Sending request:\nGET /a?token=**** HTTP/1.1"));

    const std::string signedUrl = origin.url("/signed?token=s3cr3t");
    bool createdNew = true;
    ASSERT_TRUE(broker.sendTryReuse(makeGet(signedUrl), signedUrl, "", true, createdNew));
    ASSERT_TRUE(runToEnd(broker));
    EXPECT_EQ(200, broker.getResponse()->getStatusCode());
    EXPECT_TRUE(logged("Redirecting from '" + origin.url("/signed?token=****") + "' to '" +
                       origin.url("/b?sig=****&n=1") + "', redirect attempt 1/5"));
    // Another host and proxy, and no new connection allowed: the refusal names both.
    const std::string other =
        "http://localhost:" + std::to_string(origin.port()) + "/c?password=s3cr3t";
    EXPECT_FALSE(broker.sendTryReuse(makeGet(other), other, "http://u:s3cr3t@127.0.0.1:1", false,
                                     createdNew));
    EXPECT_TRUE(logged(
        "Attempt to reuse connection to URL 'http://localhost:" + std::to_string(origin.port()) +
        "/c?password=****', proxy URL 'http://****@127.0.0.1:1' failed"));
    EXPECT_FALSE(logged("s3cr3t"));
    EXPECT_FALSE(logged("LOCSECRET"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Real programs: python3 origins (plain and TLS), nginx, openssl s_server and squid, each on a
// free loopback port with its configuration in the suite's folder, stopped by pid.
// ---------------------------------------------------------------------------------------------

namespace {

const char* const S_ORIGIN_SCRIPT = R"PY(
import sys, ssl, http.server, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(u.query)
        if u.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", q["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = "".join("%s: %s\n" % (k.lower(), v) for k, v in self.headers.items()).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
server.daemon_threads = True
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)PY";

class DWHttpBrokerPeers : public ::testing::Test {
protected:
    static std::string s_dir;
    static std::string s_oldDir;
    static bool s_haveCert;

    static bool run(const std::vector<std::string>& argv) {
        int status = -1;
        DWTest::runAndCapture(argv, &status);
        return status == 0;
    }
    static bool startOn(DWTest::ChildProcess& child, const std::vector<std::string>& argv,
                        uint16_t port, const std::string& log) {
        return child.start(argv, log) && DWTest::waitForTcpPort(port, 10000);
    }

    static void SetUpTestSuite() {
        s_dir = DWTest::makeTempDir("broker");
        char cwd[PATH_MAX];
        s_oldDir = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
        // The TLS context reads its trust file from the current folder.
        if (chdir(s_dir.c_str()) != 0) return;
        DWTest::writeFile("origin.py", S_ORIGIN_SCRIPT);
        s_haveCert = DWTest::haveProgram("openssl") &&
                     DWTest::makeSelfSigned({.certPath = s_dir + "/cert.pem",
                                             .keyPath = s_dir + "/key.pem",
                                             .subject = "/CN=localhost",
                                             .altNames = "DNS:localhost",
                                             .days = 30});
        if (s_haveCert) DWTest::writeFile("root.pem", DWTest::readFile("cert.pem"));
    }
    static void TearDownTestSuite() {
        if (!s_oldDir.empty() && chdir(s_oldDir.c_str()) != 0) s_oldDir.clear();
        if (!s_dir.empty()) DWTest::runAndCapture({"rm", "-rf", s_dir});
    }
    void SetUp() override {
        DWTestLog::captureAll();
        if (s_dir.empty()) GTEST_SKIP() << "no test folder";
    }

    // A python3 origin; TLS with the test certificate when asked.
    bool startPython(DWTest::ChildProcess& child, uint16_t& port, bool tls) {
        if (!DWTest::haveProgram("python3")) return false;
        if (tls && !s_haveCert) return false;
        port = DWTest::freeTcpPort();
        std::vector<std::string> argv = {DWTest::resolveProgram("python3"), s_dir + "/origin.py",
                                         std::to_string(port)};
        if (tls) {
            argv.push_back(s_dir + "/cert.pem");
            argv.push_back(s_dir + "/key.pem");
        }
        return startOn(child, argv, port, s_dir + "/python-" + std::to_string(port) + ".log");
    }

    // squid: CONNECT only to the given port; everything else needs Basic "user"/"secret".
    bool startSquid(DWTest::SquidPeer& squid, uint16_t connectPort) {
        return squid.start(s_dir,
                           "acl CONNECT method CONNECT\nacl tlsport port " +
                               std::to_string(connectPort) +
                               "\nacl local src 127.0.0.1/32\nhttp_access deny !local\n"
                               "http_access allow CONNECT tlsport\nhttp_access deny CONNECT\n"
                               "http_access allow authed\nhttp_access deny all\n",
                           {{"user", "secret"}});
    }
};

std::string DWHttpBrokerPeers::s_dir;
std::string DWHttpBrokerPeers::s_oldDir;
bool DWHttpBrokerPeers::s_haveCert = false;

TEST_F(DWHttpBrokerPeers, NginxConnectionReuse) {
    if (!DWTest::haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
    DWTest::NginxPeer nginx;
    ASSERT_TRUE(
        nginx.start(s_dir, "", "  location /count { return 200 \"$connection_requests\"; }\n"))
        << nginx.errorLog();
    const uint16_t port = nginx.port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/count";
    DWHttpBroker broker(nullptr, true);
    ASSERT_TRUE(broker.send(url, "", makeGet(url)));
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ("1", broker.getResponse()->getBody());
    EXPECT_EQ(&DWProxyType::DIRECT, &broker.getProxyType());

    bool createdNew = true;
    ASSERT_TRUE(broker.sendTryReuse(makeGet(url + "?again"), url + "?again", "", true, createdNew));
    EXPECT_FALSE(createdNew);
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ("2", broker.getResponse()->getBody());

    const std::string other = "http://localhost:" + std::to_string(port) + "/count";
    ASSERT_TRUE(broker.sendTryReuse(makeGet(other), other, "", true, createdNew));
    EXPECT_TRUE(createdNew);
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ("1", broker.getResponse()->getBody());
    EXPECT_TRUE(
        logged("Could not reuse connection to URL '" + other + "', proxy URL '', so creating new"));
}

// A redirect to another port carries neither Authorization nor Cookie (seen at the second
// server); from https to http a request with credentials is refused, one without is followed.
TEST_F(DWHttpBrokerPeers, PythonRedirects) {
    DWTest::ChildProcess plain, secure;
    uint16_t plainPort = 0, securePort = 0;
    if (!startPython(plain, plainPort, false)) GTEST_SKIP() << "python3 missing or did not start";
    const std::string echo = "http://127.0.0.1:" + std::to_string(plainPort) + "/echo";

    uint16_t otherPort = 0;
    DWTest::ChildProcess other;
    ASSERT_TRUE(startPython(other, otherPort, false));
    const std::string away =
        "http://127.0.0.1:" + std::to_string(otherPort) + "/redirect?to=" + echo;
    auto request = makeGet(away);
    request->setHeader("Authorization", "Basic dXNlcjpzZWNyZXQ=");
    request->setHeader("Cookie", "session=s3cr3t");
    DWHttpBroker broker(nullptr, true);
    ASSERT_TRUE(broker.send(away, "", std::move(request)));
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ(200, broker.getResponse()->getStatusCode());
    const std::string seen = broker.getResponse()->getBody();
    EXPECT_NE(std::string::npos, seen.find("host: 127.0.0.1:" + std::to_string(plainPort))) << seen;
    EXPECT_EQ(std::string::npos, seen.find("authorization")) << seen;
    EXPECT_EQ(std::string::npos, seen.find("cookie")) << seen;

    if (!startPython(secure, securePort, true)) GTEST_SKIP() << "no TLS origin";
    const std::string down =
        "https://localhost:" + std::to_string(securePort) + "/redirect?to=" + echo;
    struct Case {
        const char* name;
        bool credentials;
        bool followed;
    } cases[] = {{"with credentials", true, false}, {"without credentials", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tlsRequest = makeGet(down);
        if (c.credentials) tlsRequest->setHeader("Authorization", "Basic dXNlcjpzZWNyZXQ=");
        ASSERT_TRUE(broker.send(down, "", std::move(tlsRequest)));
        EXPECT_EQ(c.followed, broker.updateUntilFinished());
        if (c.followed) {
            EXPECT_EQ(200, broker.getResponse()->getStatusCode());
        } else {
            EXPECT_TRUE(logged(
                "Refusing redirect from 'https://localhost:" + std::to_string(securePort) + "'"));
        }
    }
}

// The first https:// exchange creates the context, later ones keep it; an untrusted
// certificate ends the exchange in Error.
TEST_F(DWHttpBrokerPeers, TlsAgainstOpensslServer) {
    if (!s_haveCert) GTEST_SKIP() << "openssl missing";
    DWTest::TlsServerPeer server;
    ASSERT_TRUE(server.start(s_dir, s_dir + "/cert.pem", s_dir + "/key.pem"));
    const uint16_t port = server.port();
    const std::string url = "https://localhost:" + std::to_string(port) + "/";
    DWHttpBroker broker(nullptr, true, "", true, false);
    ASSERT_TRUE(broker.send(url, "", makeGet(url)));
    const DWNetSslContext* context = broker.getSslContext();
    ASSERT_NE(nullptr, context);
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ(200, broker.getResponse()->getStatusCode());
    ASSERT_TRUE(broker.send(url, "", makeGet(url)));
    EXPECT_EQ(context, broker.getSslContext());
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ(1u, DWTestLog::capturedWith(
                      "Using HTTPS and no SSL context specified, so creating default context")
                      .size());

    // The name does not match the certificate. s_server serves one connection at a time.
    broker.reset();
    const std::string wrongName = "https://127.0.0.1:" + std::to_string(port) + "/";
    DWHttpBroker strict(nullptr, true);
    strict.setSocketTimerInterval(5000000);
    const bool started = strict.send(wrongName, "", makeGet(wrongName));
    EXPECT_FALSE(started && strict.updateUntilFinished());
    EXPECT_TRUE(strict.isError());
}

// squid as a plain proxy asks for Basic: the request is sent again with Proxy-Authorization
// from the credentials manager. With refused credentials and none to replace them the next
// entry, the direct connection, carries the request. Through CONNECT the broker speaks TLS.
TEST_F(DWHttpBrokerPeers, SquidPlainAndConnect) {
    DWTest::ChildProcess origin, tlsOrigin;
    DWTest::SquidPeer squid;
    uint16_t originPort = 0, tlsPort = 0;
    if (!startPython(origin, originPort, false)) GTEST_SKIP() << "python3 missing";
    if (!startPython(tlsOrigin, tlsPort, true)) GTEST_SKIP() << "no TLS origin";
    if (!startSquid(squid, tlsPort)) GTEST_SKIP() << "squid or its Basic helper missing";
    const std::string proxy = squid.address();
    const std::string url = "http://127.0.0.1:" + std::to_string(originPort) + "/echo";

    struct Case {
        const char* name;
        std::string password;
        const DWProxyType* type;
        std::string log;
    } cases[] = {
        {"accepted", "secret", &DWProxyType::HTTP_NON_CONNECT_BASIC_AUTH,
         "Will retry with existing or new credentials for proxy authentication type 'Basic'"},
        {"refused", "wrong", &DWProxyType::DIRECT,
         "Could not acquire new credentials for proxy authentication type 'Basic'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::captureAll();
        DWUrlCredentialsManager credentials;
        credentials.set(proxy, "user", c.password);
        DWHttpBroker broker(&credentials, true);
        ASSERT_TRUE(broker.send(url, proxy, makeGet(url)));
        ASSERT_TRUE(broker.updateUntilFinished());
        EXPECT_EQ(200, broker.getResponse()->getStatusCode());
        EXPECT_EQ(c.type, &broker.getProxyType()) << broker.getProxyType().toString();
        EXPECT_TRUE(logged(c.log)) << c.log;
        EXPECT_FALSE(logged("dXNlcjpzZWNyZXQ=")) << "the credentials must not be logged";
    }

    const std::string secure = "https://localhost:" + std::to_string(tlsPort) + "/echo";
    DWHttpBroker broker(nullptr, true);
    ASSERT_TRUE(broker.send(secure, proxy, makeGet(secure)));
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ(200, broker.getResponse()->getStatusCode());
    EXPECT_EQ(&DWProxyType::HTTP_CONNECT, &broker.getProxyType());
}

}  // namespace
