#include "DWHttpResponse.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DWStrUtils.h"
#include "NginxPeer.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

void startCapture() {
    DWTestLog::captureAll();
}

// True when a message of the HTTP response channel contains the text.
bool logged(const std::string& text) {
    return !DWTestLog::capturedWith(text, DWLogCh::DW_HTTP_RESPONSE).empty();
}

std::string gzipBytes(const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(Z_OK, deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                                 Z_DEFAULT_STRATEGY));
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// What a response made of the input, and the bytes it left for the next response.
struct Outcome {
    bool ok = true;
    bool complete = false;
    bool sizeKnown = true;
    int status = 0;
    std::string body;
    std::string leftover;
    bool operator==(const Outcome& o) const {
        return ok == o.ok && complete == o.complete && sizeKnown == o.sizeKnown &&
               status == o.status && body == o.body && leftover == o.leftover;
    }
};

// Feeds the input in pieces of `piece` bytes (0: all at once) the way a sound caller does: the
// bytes the response did not consume stay at the front of the buffer for the next call.
Outcome feed(DWHttpResponse& response, const std::string& input, size_t piece,
             bool fromProxy = false) {
    Outcome out;
    std::string pending;
    size_t offset = 0;
    if (piece == 0) piece = input.size() ? input.size() : 1;
    while (out.ok && !response.isComplete()) {
        if (offset >= input.size() && pending.empty()) break;
        const size_t take = std::min(piece, input.size() - offset);
        pending.append(input, offset, take);
        offset += take;
        size_t consumed = 0;
        out.ok = response.read(pending, consumed, fromProxy);
        pending.erase(0, consumed);
        if (take == 0 && consumed == 0) break;  // nothing more will come
    }
    out.complete = response.isComplete();
    out.sizeKnown = response.isBodySizeKnown();
    if (response.isComplete()) out.status = response.getStatusCode();
    if (response.isComplete()) out.body = response.getBody();
    out.leftover = pending + input.substr(offset);
    return out;
}

const std::string NEXT = "HTTP/1.1 204 No Content\r\n\r\n";

struct Case {
    const char* name;
    std::string input;
    bool ok;
    bool complete;
    std::string body;
    std::string leftover;
    bool isHead = false;
    bool fromProxy = false;
    int64_t maxBody = 0;  // 0: the default limit
    const char* logLine = nullptr;
};

std::vector<Case> cases() {
    const std::string gz = gzipBytes(std::string(3000, 'z') + "end");
    std::vector<Case> c = {
        {"content-length body, next response left",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + NEXT, true, true, "hello", NEXT},
        {"head request ignores content-length",
         "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + NEXT, true, true, "", NEXT, true},
        {"200 without length or close: no body",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n" + NEXT, true, true, "", NEXT, false,
         false, 0, "No content-length, non-proxy negotiation, reading until close = false"},
        {"200 with Close token reads until close",
         "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\nabc", true, false, "", "", false, false,
         1LL << 33,
         "No Content-Length header for status code 200, so reading a maximum of 4294967296 bytes "
         "until close"},
        {"proxy-connection decides for a proxy answer",
         "HTTP/1.0 200 OK\r\nProxy-Connection: close\r\nConnection: keep-alive\r\n\r\n", true,
         false, "", "", false, true, 0,
         "No content-length, proxy negotiation, reading until close = true"},
        {"404 without length: no body", "HTTP/1.1 404 Not Found\r\n\r\n" + NEXT, true, true, "",
         NEXT, false, false, 0,
         "No content-length, non-success status code, reading until close = false"},
        {"204 and 304 never carry a body",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n" + NEXT, true, true, "", NEXT},
        {"206 by content-range",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-199/1000\r\n\r\n" +
             std::string(100, 'r') + NEXT,
         true, true, std::string(100, 'r'), NEXT},
        {"206 with an empty range fails",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-99/1000\r\n\r\n", false, false, "", "",
         false, false, 0,
         "Invalid Content-Range header for status code 206, value 'bytes 100-99/1000'"},
        {"content-length 0 with gzip skips inflation",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Encoding: gzip\r\n\r\n" + NEXT, true,
         true, "", NEXT},
        {"negative content-length fails at once",
         "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", false, false, "", "", false, false,
         0, "Invalid Content-Length header '-5'"},
        {"non-numeric content-length fails", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello",
         false, false, "", ""},
        {"conflicting content-length lines fail",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", false, false,
         "", ""},
        {"conflicting content-length list fails",
         "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello!", false, false, "", ""},
        {"repeated equal content-length is one",
         "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello" + NEXT, true, true, "hello", NEXT},
        {"chunked body with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;name=v\r\n "
         "world\r\n0\r\nX-T: 1\r\n\r\n" +
             NEXT,
         true, true, "hello world", NEXT},
        {"chunked wins over content-length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "Chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n" +
             NEXT,
         true, true, "0123456789", NEXT},
        {"chunked gzip body inflates",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" +
             DWHexString(gz.size(), 1) + "\r\n" + gz + "\r\n0\r\n\r\n",
         true, true, std::string(3000, 'z') + "end", ""},
        {"bad chunk size fails",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", false,
         false, "", "", false, false, 0, "Invalid chunk size line 'zz'"},
        {"chunk data without its CRLF fails",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", false, false,
         "", "", false, false, 0, "Chunk data not followed by CRLF"},
        {"chunk size past 15 hex digits fails",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n", false, false,
         "", ""},
        {"other transfer codings fail",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", false, false, "",
         "", false, false, 0, "Unsupported Transfer-Encoding 'gzip, chunked'"},
        {"content-length over the limit fails", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n",
         false, false, "", "", false, false, 10,
         "Content-Length 11 exceeds the body size limit of 10 bytes"},
        {"chunked over the limit fails",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n123456\r\n5\r\n12345\r\n",
         false, false, "", "", false, false, 10,
         "Chunked body exceeds the body size limit of 10 bytes"},
        {"until close over the limit fails",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n12345678901", false, false, "", "", false,
         false, 10, "Body size unknown and read maximum bytes 11"},
        {"gzip that does not inflate fails",
         "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nContent-Encoding: gzip\r\n\r\nthis is not "
         "gzip!!!!",
         false, false, "", "", false, false, 0, "Failed ungzipping buffer"},
        {"short gzip body fails",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Encoding: gzip\r\n\r\nabcd", false, false,
         "", ""},
        {"gzip inflating past the limit fails",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gz.size()) +
             "\r\nContent-Encoding: gzip\r\n\r\n" + gz,
         false, false, "", "", false, false, 1000, "Failed ungzipping buffer"},
        {"GZIP in upper case inflates",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gz.size()) +
             "\r\nContent-Encoding: GZIP\r\n\r\n" + gz + NEXT,
         true, true, std::string(3000, 'z') + "end", NEXT, false, false, 0,
         "Successfully decompressed"},
        {"deflate is left as it is",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Encoding: deflate\r\n\r\nabcd", true,
         true, "abcd", ""},
        {"incomplete head waits", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", true, false, "",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
        {"head without end past 64 KiB fails", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'),
         false, false, "", "", false, false, 0, "Response head did not end within 65536 bytes"},
    };
    c.push_back({"empty gzip content fails",
                 "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gzipBytes("").size()) +
                     "\r\nContent-Encoding: gzip\r\n\r\n" + gzipBytes(""),
                 false, false, "", ""});
    return c;
}

// Every case, whole and in every piece size from 1 to 69 bytes, gives the same outcome: a split
// head, chunk line or CRLF must never change what is parsed or what is left for the next response.
TEST(DWHttpResponse, CasesGiveTheSameResultInEverySplit) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        startCapture();
        DWHttpResponse whole;
        whole.setIsHead(c.isHead);
        if (c.maxBody) whole.setMaxBodySize(c.maxBody);
        const Outcome expected = feed(whole, c.input, 0, c.fromProxy);
        EXPECT_EQ(c.ok, expected.ok);
        EXPECT_EQ(c.complete, expected.complete);
        if (c.ok && c.complete) {
            EXPECT_EQ(c.body, expected.body);
        }
        if (c.ok) {
            EXPECT_EQ(c.leftover, expected.leftover);
        }
        if (c.logLine) {
            EXPECT_TRUE(logged(c.logLine)) << c.logLine;
        }
        if (!c.ok) {
            EXPECT_FALSE(whole.isComplete());
        }
        for (size_t piece = 1; piece <= 69; ++piece) {
            DWHttpResponse split;
            split.setIsHead(c.isHead);
            if (c.maxBody) split.setMaxBodySize(c.maxBody);
            const Outcome got = feed(split, c.input, piece, c.fromProxy);
            ASSERT_TRUE(got == expected) << "piece " << piece;
        }
    }
}

TEST(DWHttpResponse, FailedResponseStaysFailedUntilReset) {
    DWHttpResponse response;
    size_t consumed = 0;
    EXPECT_FALSE(response.read("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", consumed, false));
    EXPECT_FALSE(response.read("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", consumed, false));
    EXPECT_EQ(0u, consumed);
    response.reset();
    EXPECT_TRUE(response.read("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", consumed, false));
    EXPECT_TRUE(response.isComplete());
    EXPECT_EQ("x", response.getBody());
}

TEST(DWHttpResponse, UntilCloseCompletesOnCloseAndInflates) {
    const std::string gz = gzipBytes("hello again");
    DWHttpResponse response;
    Outcome out = feed(
        response, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Encoding: gzip\r\n\r\n" + gz, 7);
    EXPECT_TRUE(out.ok);
    EXPECT_FALSE(out.complete);
    EXPECT_FALSE(response.isBodySizeKnown());
    EXPECT_TRUE(response.forceCompletionDueToClosedConnection());
    EXPECT_TRUE(response.isComplete());
    EXPECT_EQ("hello again", response.getBody());
    startCapture();
    EXPECT_TRUE(response.forceCompletionDueToClosedConnection());
    EXPECT_TRUE(logged("Already complete, so ignoring"));

    // A known length cut short by the close is not a complete response.
    DWHttpResponse cut;
    feed(cut, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0);
    EXPECT_FALSE(cut.forceCompletionDueToClosedConnection());
    EXPECT_TRUE(logged("Can only force completion when the body size is unknown"));
    EXPECT_FALSE(cut.isComplete());
}

TEST(DWHttpResponse, ResetKeepsTheLimitAndServesTheNextResponse) {
    DWHttpResponse response;
    response.setMaxBodySize(4);
    size_t consumed = 0;
    EXPECT_TRUE(response.read("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", consumed, false));
    EXPECT_TRUE(response.isComplete());
    response.reset();
    EXPECT_FALSE(
        response.read("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", consumed, false));
    EXPECT_EQ(4, response.getMaxBodySize());
}

TEST(DWHttpResponse, GettersBeforeTheHeadWarn) {
    startCapture();
    DWHttpResponse response;
    EXPECT_EQ(0, response.getStatusCode());
    EXPECT_TRUE(logged("Retrieving status code when headers are not received"));
    EXPECT_TRUE(response.getHeaders().isEmpty());
    EXPECT_TRUE(logged("Retrieving headers when headers are not received"));
    EXPECT_TRUE(response.getBody().empty());
    EXPECT_TRUE(logged("Retrieving body when response is not complete"));

    size_t consumed = 0;
    EXPECT_TRUE(response.read("HTTP/1.1 200 OK\r\nSet-Cookie: a\r\nset-cookie: b\r\n\r\n", consumed,
                              false));
    std::vector<std::string> cookies;
    response.getHeaders().getHeaderValues(cookies, DWHttpResponse::Header::SET_COOKIE.toString());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), cookies);
    EXPECT_TRUE(response.isOk());
    response.setIsHead(true);
    EXPECT_TRUE(logged("Expected condition false. (!m_headersReceived)"));
}

TEST(DWHttpResponse, StatusCodeFromTheStatusLine) {
    struct {
        const char* line;
        int code;
    } cases[] = {{"HTTP/1.1 200 OK", 200},
                 {"HTTP/1.1 404", 404},
                 {"HTTP/1.1 abc", 0},
                 {"HTTP/1.1", 0},
                 {"", 0},
                 {"HTTP/1.1 99999999999 X", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        startCapture();
        EXPECT_EQ(c.code, DWHttpResponse::getStatusCode(c.line));
    }
    startCapture();
    DWHttpResponse::getStatusCode("HTTP/1.1");
    EXPECT_TRUE(logged("Invalid status line 'HTTP/1.1'"));
}

TEST(DWHttpResponse, ParseContentRange) {
    struct {
        const char* text;
        bool ok;
        int64_t total, first, last;
        const char* logLine;
    } cases[] = {
        {"bytes 100-199/1000", true, 1000, 100, 199, nullptr},
        {"BYTES 0-0/1", true, 1, 0, 0, nullptr},
        {"100-199/1000", true, 1000, 100, 199, nullptr},
        {"bytes 100-99/1000", false, 1000, 100, 99, nullptr},
        {"bytes 0-1000/1000", false, 1000, 0, 1000, nullptr},
        {"bytes 100-199/-1294967296", true, 3000000000LL, 100, 199,
         "Applying hack to negative file size in range value 'bytes 100-199/-1294967296'"},
        {"bytes 0-9/*", false, 0, 0, 9, nullptr},
        {"bytes 100/1000", false, 0, 100, 0,
         "Could not find byte range separator character '-' in 'bytes 100/1000'"},
        {"bytes 1-2", false, 0, 1, 2,
         "Could not find total file size separator character '/' in 'bytes 1-2'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        startCapture();
        int64_t total = 0, first = 0, last = 0;
        EXPECT_EQ(c.ok, DWHttpResponse::parseContentRange(c.text, total, first, last));
        EXPECT_EQ(c.first, first);
        if (c.logLine) {
            EXPECT_TRUE(logged(c.logLine)) << c.logLine;
        }
        if (c.ok) {
            EXPECT_EQ(c.total, total);
            EXPECT_EQ(c.last, last);
        }
    }
}

TEST(DWHttpResponse, TotalFileSizeFromHeaders) {
    struct {
        const char* head;
        int64_t total;
    } cases[] = {
        {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/-1294967296\r\n\r\n", 3000000000LL},
        {"HTTP/1.1 206 P\r\nContent-Length: 100\r\nContent-Range: bytes 0-99/5000\r\n\r\n", 5000},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 1234},
        {"HTTP/1.1 200 OK\r\n\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        DWHttpResponse response;
        response.setIsHead(true);
        size_t consumed = 0;
        ASSERT_TRUE(response.read(c.head, consumed, false));
        EXPECT_EQ(c.total, response.extractTotalFileSizeFromHeaders());
    }
    // A 206 whose range does not parse falls back to the length, with a warning.
    startCapture();
    DWHttpResponse response;
    response.setIsHead(true);
    size_t consumed = 0;
    ASSERT_TRUE(response.read("HTTP/1.1 206 P\r\nContent-Length: 7\r\nContent-Range: junk\r\n\r\n",
                              consumed, false));
    EXPECT_EQ(7, response.extractTotalFileSizeFromHeaders());
    EXPECT_TRUE(logged("Could not parse Content-Range header 'junk'"));
}

// --- against nginx ---

class DWHttpResponseNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DWTest::haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
        m_dir = DWTest::makeTempDir("nginx");
        std::string bytes;
        for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
        DWTest::writeFile(m_dir + "/file.bin", bytes);
        std::string text;
        for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of the text\n";
        m_text = text;
        DWTest::writeFile(m_dir + "/text.txt", text);
        ASSERT_TRUE(m_nginx.start(m_dir, m_dir,
                                  "  location /gz/ { alias " + m_dir +
                                      "/; gzip on; gzip_types text/plain; gzip_min_length 1; }\n"))
            << m_nginx.errorLog();
        m_port = m_nginx.port();
    }

    // A blocking loopback connection with a receive time-out, so a stuck parse cannot hang.
    int connectToNginx() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        return fd;
    }

    // Reads into the response, keeping unconsumed bytes in `pending` for the next response.
    bool receive(int fd, DWHttpResponse& response, std::string& pending) {
        for (int round = 0; round < 10000; ++round) {
            size_t consumed = 0;
            if (!pending.empty() || round > 0) {
                if (!response.read(pending, consumed, false)) return false;
                pending.erase(0, consumed);
                if (response.isComplete()) return true;
            }
            char buf[1500];
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                return !response.isBodySizeKnown() &&
                       response.forceCompletionDueToClosedConnection();
            pending.append(buf, static_cast<size_t>(n));
        }
        return false;
    }

    void sendAll(int fd, const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }

    std::string m_dir;
    std::string m_text;
    uint16_t m_port = 0;
    DWTest::NginxPeer m_nginx;
};

TEST_F(DWHttpResponseNginx, RangeGivesTheHundredBytes) {
    const int fd = connectToNginx();
    sendAll(fd, "GET /file.bin HTTP/1.1\r\nhost:127.0.0.1\r\nrange:bytes=100-199\r\n\r\n");
    DWHttpResponse response;
    std::string pending;
    ASSERT_TRUE(receive(fd, response, pending));
    close(fd);
    EXPECT_EQ(206, response.getStatusCode());
    std::string expected;
    for (int i = 100; i < 200; ++i) expected += static_cast<char>('a' + i % 26);
    EXPECT_EQ(expected, response.getBody());
    EXPECT_EQ(1000, response.extractTotalFileSizeFromHeaders());
}

// nginx sends a gzip body of HTTP/1.1 chunked; the connection then carries a plain response.
TEST_F(DWHttpResponseNginx, ChunkedGzipThenSecondResponseOnTheSameConnection) {
    const int fd = connectToNginx();
    sendAll(fd,
            "GET /gz/text.txt HTTP/1.1\r\nhost:127.0.0.1\r\naccept-encoding:gzip\r\n\r\n"
            "GET /file.bin HTTP/1.1\r\nhost:127.0.0.1\r\n\r\n");
    std::string pending;
    DWHttpResponse response;
    ASSERT_TRUE(receive(fd, response, pending));
    EXPECT_EQ("chunked", response.getHeaders().getHeader("Transfer-Encoding"));
    EXPECT_EQ("gzip", response.getHeaders().getHeader("Content-Encoding"));
    EXPECT_EQ(m_text, response.getBody());

    response.reset();
    ASSERT_TRUE(receive(fd, response, pending));
    close(fd);
    EXPECT_EQ(200, response.getStatusCode());
    EXPECT_EQ(1000u, response.getBody().size());
    EXPECT_EQ('a', response.getBody()[0]);
    EXPECT_TRUE(pending.empty());
}

TEST_F(DWHttpResponseNginx, HeadResponseHasNoBody) {
    const int fd = connectToNginx();
    sendAll(fd,
            "HEAD /file.bin HTTP/1.1\r\nhost:127.0.0.1\r\n\r\nGET /file.bin "
            "HTTP/1.1\r\nhost:127.0.0.1\r\n\r\n");
    std::string pending;
    DWHttpResponse response;
    response.setIsHead(true);
    ASSERT_TRUE(receive(fd, response, pending));
    EXPECT_EQ("1000", response.getHeaders().getHeader("content-length"));
    EXPECT_TRUE(response.getBody().empty());
    response.reset();
    ASSERT_TRUE(receive(fd, response, pending));
    close(fd);
    EXPECT_EQ(1000u, response.getBody().size());
}

}  // namespace
