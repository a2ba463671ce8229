/*
 * Tests how DWHttpRequest builds, parses, serializes, redirects and logs a request, and how it
 * hands out a body file in pieces. Most cases are table rows run against a fresh request, so no
 * state passes from one row to the next. Log checks need the capture to be started before the call
 * under test. The body file fixture writes a patterned file and compares what the request reads
 * with the bytes it kept. The wire fixture runs a small Python listener, sends serialized heads
 * over a loopback socket, directly or through squid, and then reads what the listener stored.
 */
#include "DWHttpRequest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DWHttpResponse.h"
#include "DWNetProxyCredentials.h"
#include "SquidPeer.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using Method = DWHttpRequest::HttpMethod;
using Version = DWHttpRequest::HttpVersion;

// logged() searches the captured messages, so a test calls this ahead of the calls whose messages
// it checks.
void startCapture() {
    DWTestLog::captureAll();
}

// True when a message of the HTTP request channel contains the text.
bool logged(const std::string& text) {
    return !DWTestLog::capturedWith(text, DWLogCh::DW_HTTP_REQUEST).empty();
}

// Each URL is split into request target and Host value. A missing path becomes "/", a port stays
// in Host, and the scheme matches in either case while the host keeps its spelling. Another
// scheme, an empty host or a line break inside the URL is refused; accepting the line break would
// let a URL add header lines of its own.
TEST(DWHttpRequest, SetCommonAttributes) {
    struct {
        const char* url;
        const Method& method;
        const char* userAgent;
        const Version& version;
        bool ok;
        // Both expected texts are empty in the refused rows: a failed call must leave neither a
        // start line nor a Host header behind.
        const char* line;
        const char* host;
    } cases[] = {
        {"http://h", Method::GET, "", Version::V1_1, true, "GET / HTTP/1.1", "h"},
        {"https://h:8443/a?b=c", Method::HEAD, "UA/1", Version::V1_0, true, "HEAD /a?b=c HTTP/1.0",
         "h:8443"},
        {"HTTP://H/x", Method::PUT, "UA/1", Version::V1_1, true, "PUT /x HTTP/1.1", "H"},
        {"ftp://h/", Method::GET, "UA/1", Version::V1_1, false, "", ""},
        {"http:///x", Method::GET, "UA/1", Version::V1_1, false, "", ""},
        {"http://h/x\r\nEvil: 1", Method::GET, "UA/1", Version::V1_1, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        startCapture();
        DWHttpRequest request;
        EXPECT_EQ(c.ok, request.setCommonAttributes(c.url, c.method, c.userAgent, c.version));
        EXPECT_EQ(c.line, request.getStartLine());
        EXPECT_EQ(c.host, request.getHeader("Host"));
        // The condition covers both reasons for having no agent, a refused URL and an empty agent
        // argument. The first row is accepted but passes "", so it expects "" here just as the
        // refused rows do.
        EXPECT_EQ(c.ok && *c.userAgent ? c.userAgent : "", request.getHeader("User-Agent"));
        if (!c.ok) {
            EXPECT_TRUE(logged(std::string("Improper format for absolute URI '") + c.url + "'"));
        }
    }
}

// Header names come out in lower case with no blank after the colon, and in sorted order: host
// precedes user-agent although it was set second. The head ends with an empty line, and the body
// text is left out.
TEST(DWHttpRequest, SerializedHeadIsLowerCaseWithoutBlank) {
    DWHttpRequest request;
    request.formRequestLine(request, Method::GET, "/a", Version::V1_1);
    request.setHeader(DWHttpRequest::Header::USER_AGENT.toString(), "UA/1");
    request.setHeader(DWHttpRequest::Header::HOST.toString(), "h:81");
    request.getBodyText() = "not in the head";
    EXPECT_EQ("GET /a HTTP/1.1\r\nhost:h:81\r\nuser-agent:UA/1\r\n\r\n",
              request.serializeHeaders());

    // A request head parses back with every value of a repeated header.
    DWHttpRequest parsed("PUT /up HTTP/1.0\r\nCookie: a\r\ncookie: b\r\n\r\n");
    EXPECT_EQ("PUT /up HTTP/1.0", parsed.getStartLine());
    std::vector<std::string> cookies;
    // The name is given in a third spelling, so the lookup must ignore case, and the two values
    // must come back in the order they were received.
    parsed.getHeaderValues(cookies, "COOKIE");
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), cookies);
}

TEST(DWHttpRequest, ProxyFormLeavesTheRequestAsItWas) {
    struct {
        const char* line;
        const char* prefix;
        const char* authorization;
        bool ok;
        // Null marks the refused rows. The loop must leave those rows before it builds a string
        // from this pointer.
        const char* expectedLine;
    } cases[] = {
        {"GET /x HTTP/1.1", "http://h", "Basic abc", true, "GET http://h/x HTTP/1.1"},
        {"GET http://h/x HTTP/1.1", "http://h", "", true, "GET http://h/x HTTP/1.1"},
        {"GET HTTPS://h/x HTTP/1.1", "http://h", "", true, "GET HTTPS://h/x HTTP/1.1"},
        {"GET /x HTTP/1.1", "", "", false, nullptr},
        {"GET /x", "http://h", "", false, nullptr},
        {"GET /x HTTP/1.1 more", "http://h", "", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        DWHttpRequest request;
        request.setStartLine(c.line);
        request.setHeader("Host", "h");
        // A marker value rather than an empty string, so that a refused call which cleared or
        // partly filled the output would be noticed.
        std::string out = "untouched";
        EXPECT_EQ(c.ok, request.serializeHeadersForNonConnectProxy(out, c.prefix, c.authorization));
        EXPECT_EQ(c.line, request.getStartLine());
        // The authorization value belongs in the serialized output only. Storing it as a header of
        // the request would send it along in later non-proxy uses.
        EXPECT_FALSE(request.hasHeader("Proxy-Authorization"));
        if (!c.ok) {
            EXPECT_EQ("untouched", out);
            continue;
        }
        std::string expected = std::string(c.expectedLine) + "\r\nhost:h\r\n";
        // An empty authorization must produce no header line at all, not a header with an empty
        // value.
        if (*c.authorization)
            expected += std::string("proxy-authorization:") + c.authorization + "\r\n";
        EXPECT_EQ(expected + "\r\n", out);
    }
}

// A line of two or four tokens is rejected by each accessor. The method is compared with case, so
// "head / HTTP/1.1" parses and yields its target but does not count as a HEAD request.
TEST(DWHttpRequest, RequestLineAccessorsNeedThreeTokens) {
    struct {
        const char* line;
        bool ok;
        bool isHead;
        const char* target;
    } cases[] = {
        {"HEAD / HTTP/1.1", true, true, "/"},    {"head / HTTP/1.1", true, false, "/"},
        {"GET /x HTTP/1.1", true, false, "/x"},  {"HEAD /", false, false, ""},
        {"HEAD / HTTP/1.1 x", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        startCapture();
        DWHttpRequest request;
        request.setStartLine(c.line);
        std::string target;
        EXPECT_EQ(c.ok, request.getRequestTarget(target));
        EXPECT_EQ(c.target, target);
        EXPECT_EQ(c.isHead, request.isHead());
        // Comes after the target and isHead checks because a successful redirect rewrites the
        // start line they read.
        EXPECT_EQ(c.ok, request.updateForRedirect("http://other/y"));
        if (!c.ok) {
            // The count is left off the searched text because it differs by row: "HEAD /" has two
            // tokens and "HEAD / HTTP/1.1 x" has four.
            EXPECT_TRUE(logged("into exactly 3 tokens, got "));
            EXPECT_TRUE(logged("Could not extract original request line"));
            EXPECT_EQ(c.line, request.getStartLine());
        }
    }
}

// Two kinds of secrets are masked. User info is what stands before the last "@" of the host part,
// so "a@b@h" becomes "****@h", while an "@" in the path is left alone. Query values are masked by
// parameter name without regard to case, and the name keeps its spelling. A name with no "=", such
// as the trailing "pwd", has nothing to mask.
TEST(DWHttpRequest, MaskUrlForLog) {
    struct {
        const char* url;
        const char* masked;
    } cases[] = {
        {"", ""},
        {"http://h:81/a?b=c", "http://h:81/a?b=c"},
        {"/a?b=c&token=t&SIG=s&keyboard=1&pwd", "/a?b=c&token=****&SIG=****&keyboard=1&pwd"},
        {"https://u:pw@h:8443/a?x=1", "https://****@h:8443/a?x=1"},
        {"http://u@h", "http://****@h"},
        {"http://a@b@h?api_key=k", "http://****@h?api_key=****"},
        {"http://h/a@b", "http://h/a@b"},
        {"/next?to=http://u:pw@h/", "/next?to=http://u:pw@h/"},  // not a credential parameter
        {"/api?basicauth=b&queryauth=q&cookiestring=c&flashkey=f&dwkey=d&GUID=g&n=1",
         "/api?basicauth=****&queryauth=****&cookiestring=****&flashkey=****&dwkey=****&GUID=****"
         "&n=1"},
        {"/c.html?guid=g&stagingKey=qa7&rand=5", "/c.html?guid=****&stagingKey=****&rand=5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.masked, DWHttpRequest::maskUrlForLog(c.url));
    }
}

// Refused URLs and request lines are logged with their secrets masked.
TEST(DWHttpRequest, RefusedUrlsHideSecretsInTheLog) {
    // T1 to T4 each sit in a different input, so a secret found in the log tells which refusal let
    // it through.
    startCapture();
    DWHttpRequest request;
    EXPECT_FALSE(
        request.setCommonAttributes("http://u:T1@h/a\tb?token=T2", Method::GET, "", Version::V1_1));
    // A valid start line is needed here, so that the redirect fails on its URL and not on parsing
    // the original line.
    request.setStartLine("GET /x HTTP/1.1");
    EXPECT_FALSE(request.updateForRedirect("http:///y?sig=T3"));
    // The blank inside the target makes four tokens. The two calls below both refuse this line,
    // each with its own message.
    request.setStartLine("GET /a?pwd=T4 b HTTP/1.1");
    std::string target, out;
    EXPECT_FALSE(request.getRequestTarget(target));
    EXPECT_FALSE(request.serializeHeadersForNonConnectProxy(out, "http://h", ""));
    for (const char* line :
         {"Improper format for absolute URI 'http://****@h/a\tb?token=****'",
          "Redirect URL invalid 'http:///y?sig=****'",
          "Did not parse request line 'GET /a?pwd=**** b HTTP/1.1' into exactly 3 tokens, got 4",
          "Invalid request-line 'GET /a?pwd=**** b HTTP/1.1'"}) {
        EXPECT_TRUE(logged(line)) << line;
    }
    for (const char* secret : {"T1", "T2", "T3", "T4"}) {
        // Searched without a channel, unlike logged(), so the check is not limited to the messages
        // of the request channel.
        EXPECT_TRUE(DWTestLog::capturedWith(secret).empty()) << secret;
    }
}

// The new target keeps the form of the old one: an origin-form line gets only the path of the new
// URL, an absolute-form line gets the whole URL. Method and version stay, and Host follows the new
// URL with its port. A refused URL changes nothing, so the last row still expects the old line and
// host "h".
TEST(DWHttpRequest, RedirectKeepsMethodHeadersAndBody) {
    struct {
        const char* line;
        const char* url;
        bool ok;
        const char* expectedLine;
        const char* host;
    } cases[] = {
        {"PUT /up HTTP/1.1", "http://other:81/new", true, "PUT /new HTTP/1.1", "other:81"},
        {"GET http://h/x HTTP/1.1", "http://other/y", true, "GET http://other/y HTTP/1.1", "other"},
        {"GET /x HTTP/1.0", "https://s", true, "GET / HTTP/1.0", "s"},
        {"GET /x HTTP/1.1", "ftp://other/y", false, "GET /x HTTP/1.1", "h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        startCapture();
        DWHttpRequest request;
        request.setStartLine(c.line);
        request.setHeader("Host", "h");
        request.setHeader("Cookie", "k=v");
        request.getBodyText() = "body";
        EXPECT_EQ(c.ok, request.updateForRedirect(c.url));
        EXPECT_EQ(c.expectedLine, request.getStartLine());
        EXPECT_EQ(c.host, request.getHeader("Host"));
        EXPECT_EQ("k=v", request.getHeader("Cookie"));
        EXPECT_EQ("body", request.getBodyText());
        if (!c.ok) {
            EXPECT_TRUE(logged(std::string("Redirect URL invalid '") + c.url + "'"));
        }
    }
}

// Shared by the tests that give the request an open file as its body.
class DWHttpRequestBodyFile : public ::testing::Test {
protected:
    // Returns the file opened for reading at offset 0. The tests pass it to setBody and never
    // close it themselves. Each call replaces m_bytes, which therefore matches the newest file
    // only.
    FILE* makeFile(size_t size) {
        const std::string path = DWTest::makeTempDir("body") + "/body.bin";
        std::string bytes;
        // The period of 251 does not divide the 32768-byte piece size, so pieces start with
        // different bytes: offset 0 holds 0 and offset 32768 holds 138. A repeated or swapped
        // piece would fail the content comparison.
        for (size_t i = 0; i < size; ++i) bytes += static_cast<char>(i % 251);
        DWTest::writeFile(path, bytes);
        m_bytes = bytes;
        return fopen(path.c_str(), "rb");
    }
    // Reads until an empty piece, whose size 0 is recorded too, and returns the sizes. The limit
    // of ten reads keeps a request that never reports the end from looping forever.
    std::vector<size_t> readAll(DWHttpRequest& request, std::string* content = nullptr) {
        std::vector<size_t> sizes;
        std::vector<char> buffer;
        for (int i = 0; i < 10; ++i) {
            // Reaching the end of the file is a success with an empty buffer; false is kept for
            // real refusals, such as a closed file.
            EXPECT_TRUE(request.readBodyFile(buffer));
            sizes.push_back(buffer.size());
            if (content) content->append(buffer.begin(), buffer.end());
            if (buffer.empty()) break;
        }
        return sizes;
    }
    std::string m_bytes;
};

TEST_F(DWHttpRequestBodyFile, PiecesAndRewind) {
    DWHttpRequest request;
    request.setBody(makeFile(70000));
    EXPECT_FALSE(request.isBodyText());
    std::string content;
    // 70000 bytes are two full pieces of 32768 and a rest of 4464, followed by the empty piece
    // that marks the end.
    EXPECT_EQ((std::vector<size_t>{32768, 32768, 4464, 0}), readAll(request, &content));
    EXPECT_EQ(m_bytes, content);
    // Rewinding must also work after the end was reached, so that the same body can be sent a
    // second time.
    EXPECT_TRUE(request.rewindBodyFile());
    EXPECT_EQ((std::vector<size_t>{32768, 32768, 4464, 0}), readAll(request));
}

// The body starts where the file stood when it was handed over. With 1000 bytes and an offset of
// 100, both passes must give the last 900 bytes, so a rewind to offset 0 would fail.
TEST_F(DWHttpRequestBodyFile, RewindGoesBackToTheStartPosition) {
    FILE* file = makeFile(1000);
    ASSERT_EQ(0, fseek(file, 100, SEEK_SET));
    DWHttpRequest request;
    request.setBody(file);
    EXPECT_EQ(100, request.m_bodyFileStart);
    std::string content;
    readAll(request, &content);
    EXPECT_EQ(m_bytes.substr(100), content);
    EXPECT_TRUE(request.rewindBodyFile());
    content.clear();
    readAll(request, &content);
    EXPECT_EQ(m_bytes.substr(100), content);
}

// The steps build on each other: text mode, a file replacing text, a file replacing a file, then
// closing.
TEST_F(DWHttpRequestBodyFile, ModesAndClosing) {
    startCapture();
    DWHttpRequest request;
    std::vector<char> buffer;
    EXPECT_FALSE(request.readBodyFile(buffer));
    EXPECT_TRUE(logged("Mode is not body file"));
    // In text mode there is no file to rewind, and that counts as success.
    EXPECT_TRUE(request.rewindBodyFile());

    request.getBodyText() = "text";
    request.setBody(makeFile(10));
    EXPECT_TRUE(logged("Body text is not empty when setting body file"));
    // This call does two jobs: it shows that setBody dropped the old text, and, being made in file
    // mode, it causes the message checked next.
    EXPECT_TRUE(request.getBodyText().empty());
    EXPECT_TRUE(logged("Mode is not body text"));

    request.setBody(makeFile(20));
    EXPECT_TRUE(logged("Existing body file when setting body file"));
    // A single piece of 20 bytes shows that the second file is read, not the first one of 10.
    EXPECT_EQ((std::vector<size_t>{20, 0}), readAll(request));

    request.closeBodyFile();
    EXPECT_EQ(nullptr, request.m_bodyFile);
    // Closing twice is allowed. The request stays in file mode afterwards, which is why the next
    // read reports a closed file instead of the wrong mode.
    request.closeBodyFile();
    EXPECT_FALSE(request.readBodyFile(buffer));
    EXPECT_TRUE(logged("Body file is already closed"));
}

// Lookup returns the address of the shared constant, so results can be compared by pointer. Names
// match exactly, with case, and an unknown name gives null.
TEST(DWHttpRequestProxyCredentialsResult, LookupByName) {
    using Result = DWNet::RequestProxyCredentialsResult;
    EXPECT_EQ(&Result::OK, Result::lookup("Ok"));
    EXPECT_EQ(&Result::ERROR, Result::lookup("Error"));
    EXPECT_EQ(&Result::CANCELED, Result::lookup("Canceled"));
    EXPECT_EQ(nullptr, Result::lookup("ok"));
    EXPECT_EQ(nullptr, Result::lookup("Cancelled"));
}

// --- on the wire ---

// A raw listener that stores what each connection sent up to its empty line and answers
// "ok" with a 200; connections that send nothing (readiness probes) do not count.
const char* const LISTENER = R"(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(4)
s.settimeout(20)
n = 0
while n < int(sys.argv[3]):
    c, _ = s.accept()
    c.settimeout(5)
    data = b''
    while b'\r\n\r\n' not in data:
        d = c.recv(4096)
        if not d:
            break
        data += d
    if not data:
        c.close()
        continue  # a readiness probe
    open(sys.argv[2] + '.' + str(n), 'wb').write(data)
    n += 1
    c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok')
    c.close()
)";

// Runs the listener as a child process and exchanges bytes with it over loopback.
class DWHttpRequestWire : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so the tests can rely on the
        // script being in place.
        if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
        m_dir = DWTest::makeTempDir("wire");
        DWTest::writeFile(m_dir + "/listener.py", LISTENER);
    }
    // Returns void because the ASSERT macros leave the function without a value. The count must
    // equal the connections that will really send data, since the listener exits only after that
    // many, or when its accept times out.
    void startListener(int connections) {
        m_port = DWTest::freeTcpPort();
        ASSERT_TRUE(m_listener.start({"python3", m_dir + "/listener.py", std::to_string(m_port),
                                      m_dir + "/captured", std::to_string(connections)}));
        // Without this wait a test could connect before the child listens and be refused.
        ASSERT_TRUE(DWTest::waitForTcpPort(m_port));
    }
    // Gives the bytes of the n-th counted connection, from 0. Waiting for the listener to exit
    // first makes sure the file is completely written, so call this once the expected connections
    // have been made.
    std::string captured(int n) {
        m_listener.wait(5000);
        return DWTest::readFile(m_dir + "/captured." + std::to_string(n));
    }

    // Sends the bytes to the port and parses the answer (the peers close after one response).
    static bool exchange(uint16_t port, const std::string& bytes, DWHttpResponse& response) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        // Five seconds for each receive, so a silent peer makes the test fail instead of hang.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The bytes must go out in a single send; a short count is a failure. MSG_NOSIGNAL turns a
        // write to a closed connection into an error result, where the default signal would end
        // the test process.
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(bytes.size());
        // Holds received bytes that the parser has not consumed yet, such as a header line split
        // over two receives.
        std::string pending;
        // Completion is tested before each receive, so the loop does not wait for the peer to
        // close once the response is whole. The limit of 1000 rounds of 4096 bytes bounds it at
        // about 4 MB.
        for (int round = 0; ok && round < 1000 && !response.isComplete(); ++round) {
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                // A closed connection may end a body only when its size was not announced. With a
                // known size, stopping here means the body was cut short.
                ok = !response.isBodySizeKnown() && response.forceCompletionDueToClosedConnection();
                break;
            }
            pending.append(buf, static_cast<size_t>(n));
            size_t consumed = 0;
            ok = response.read(pending, consumed, false);
            // Only the consumed part is dropped; the rest stays in front of the next received
            // bytes.
            pending.erase(0, consumed);
        }
        close(fd);
        return ok && response.isComplete();
    }

    // Holds the listener script and the captured files.
    std::string m_dir;
    // Stays 0 until startListener picks a port, so it must run before a test builds a URL.
    uint16_t m_port = 0;
    DWTest::ChildProcess m_listener;
};

// Compares the whole received head byte for byte, which also fixes the header order: host, range,
// user-agent.
TEST_F(DWHttpRequestWire, ListenerReceivesTheSerializedForm) {
    startListener(1);
    DWHttpRequest request;
    const std::string host = "127.0.0.1:" + std::to_string(m_port);
    ASSERT_TRUE(request.setCommonAttributes("http://" + host + "/a?b=c", Method::GET, "UA/1",
                                            Version::V1_1));
    request.setHeader(DWHttpRequest::Header::RANGE.toString(), "bytes=0-9");
    DWHttpResponse response;
    ASSERT_TRUE(exchange(m_port, request.serializeHeaders(), response));
    EXPECT_EQ("ok", response.getBody());
    EXPECT_EQ(
        "GET /a?b=c HTTP/1.1\r\nhost:" + host + "\r\nrange:bytes=0-9\r\nuser-agent:UA/1\r\n\r\n",
        captured(0));
}

// squid, as a plain proxy, needs the absolute form: the origin form gets its 400.
TEST_F(DWHttpRequestWire, SquidTakesTheAbsoluteForm) {
    if (!DWTest::haveProgram("squid")) GTEST_SKIP() << "squid is not installed";
    // One connection is enough although two requests are sent: squid answers the first itself, so
    // only the second reaches the listener and becomes captured(0).
    startListener(1);
    DWTest::SquidPeer squid;
    ASSERT_TRUE(squid.start(DWTest::makeTempDir("squid"),
                            "acl local src 127.0.0.1/32\nhttp_access allow local\n"
                            "http_access deny all\n"))
        << squid.cacheLog();
    const uint16_t proxyPort = squid.port();

    const std::string origin = "http://127.0.0.1:" + std::to_string(m_port);
    DWHttpRequest request;
    ASSERT_TRUE(request.setCommonAttributes(origin + "/x", Method::GET, "UA/1", Version::V1_1));
    // Serves as the origin-form request for the first exchange and as the reference for the final
    // check.
    const std::string before = request.serializeHeaders();

    DWHttpResponse refused;
    ASSERT_TRUE(exchange(proxyPort, before, refused));
    EXPECT_EQ(400, refused.getStatusCode());

    std::string proxyForm;
    ASSERT_TRUE(request.serializeHeadersForNonConnectProxy(proxyForm, origin, ""));
    EXPECT_EQ(0u, proxyForm.find("GET " + origin + "/x HTTP/1.1\r\n"));
    DWHttpResponse response;
    ASSERT_TRUE(exchange(proxyPort, proxyForm, response));
    EXPECT_EQ(200, response.getStatusCode());
    EXPECT_EQ("ok", response.getBody());
    // squid turns the absolute form back into the origin form for the server. Only the start of
    // the head is compared, because a proxy may add or change headers.
    EXPECT_EQ(0u, captured(0).find("GET /x HTTP/1.1\r\n"));
    // Building the proxy form must not have altered the request, so it could still be sent
    // directly.
    EXPECT_EQ(before, request.serializeHeaders());
}

}  // namespace
