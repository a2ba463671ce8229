/*
 * Pins down the HTTP reply builders and the gzip inflation of the network layer, one with expected
 * strings byte for byte, the other by round trips. Reply tests call a builder with a string to
 * fill and compare the result with the text that must go on the wire. Inflation tests make their
 * input with the gzip program or with zlib, then pass it through a local wrapper that also checks
 * what the call did to the buffer and size it was given. The inputs are fixed, so a failing run
 * can be repeated.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "DWNetReplies.h"
#include "TestSupport.h"

namespace {

// A malloc'ed copy, as the HTTP client hands its body over.
char* heapCopy(const std::string& bytes) {
    // malloc(0) may return null, and a null buffer means failure to ungzip below, so empty input
    // still gets one byte.
    char* p = static_cast<char*>(malloc(bytes.size() ? bytes.size() : 1));
    memcpy(p, bytes.data(), bytes.size());
    return p;
}

// Inflates; returns whether it worked and the content.
bool ungzip(const std::string& input, std::string& output, size_t cap = 64u << 20) {
    // DWNetUngzip replaces both the pointer and the size. On success the buffer holds the content
    // with a NUL after its last byte, and on failure it is null with size 0.
    char* buffer = heapCopy(input);
    unsigned size = static_cast<unsigned>(input.size());
    const bool ok = DWNetUngzip(buffer, size, cap);
    if (buffer) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(buffer[size], '\0');
        output.assign(buffer, size);
        // The inflated buffer belongs to the caller and is released with free, like the malloc'ed
        // input.
        free(buffer);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(size, 0u);
        output.clear();
    }
    return ok;
}

// The -n option keeps the file name and time out of the header, so the output depends on the
// content alone.
std::string gzipWithProgram(const std::string& content) {
    const std::string dir = DWTest::makeTempDir("gz");
    DWTest::writeFile(dir + "/in", content);
    int status = -1;
    const std::string out = DWTest::runAndCapture({"gzip", "-c", "-n", dir + "/in"}, &status);
    EXPECT_EQ(status, 0);
    return out;
}

// zlib's own deflate: windowBits 15 + 16 writes a gzip member, 15 alone a zlib stream.
std::string deflateWith(const std::string& content, int windowBits) {
    z_stream stream{};
    EXPECT_EQ(
        deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY),
        Z_OK);
    // deflateBound gives the worst case, so one deflate call with Z_FINISH can write the whole
    // stream. The surplus is cut off by total_out below.
    std::string out(deflateBound(&stream, content.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Repeatable text from a generator with a fixed seed. The first step gives x = 3554416254, x >> 16
// is 54236, and 54236 % 10 is 6, so the text begins with 'g'. The remainder stays within 0 to 9
// and cannot pick the terminating NUL at index 10.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245 + 12345;
        s[i] = static_cast<char>("abcdefgh \n"[(x >> 16) % 10]);
    }
    return s;
}

}  // namespace

TEST(DWNetRepliesTest, CannedRepliesAreExact) {
    // The builders share this string, but each reply is copied into its own row before the next
    // call fills it again.
    std::string out;
    struct {
        const char* what;
        std::string reply;
        std::string expected;
    } cases[] = {
        {"not found", DWNetHttpNotFoundResponse(out, "X"),
         "HTTP/1.1 404 Not Found\r\nServer: X\r\nContent-Length: 0\r\n\r\n"},
        {"forbidden", DWNetHttpForbiddenResponse(out, "X"),
         "HTTP/1.1 403 Forbidden\r\nServer: X\r\nContent-Length: 0\r\n\r\n"},
        {"not implemented", DWNetHttpNotImplementedResponse(out, "X"),
         "HTTP/1.1 501 Not Implemented\r\nServer: X\r\nContent-Length: 0\r\n\r\n"},
        {"bad request", DWNetHttpBadRequestResponse("bad", out, "X"),
         "HTTP/1.1 400 Bad Request\r\nServer: X\r\nContent-Length: 3\r\nContent-Type: "
         "text/plain\r\n\r\nbad"},
        {"redirect", DWNetHttpRedirectResponse("http://h/p?q=1", out, "X"),
         "HTTP/1.1 302 Found\r\nServer: X\r\nContent-Length: 0\r\nLocation: "
         "http://h/p?q=1\r\n\r\n"},
        {"composed",
         DWNetHttpComposeResponse("S", {"A: 1", "B: 2"}, out, "200 OK", "body", "text/x"),
         "HTTP/1.1 200 OK\r\nServer: S\r\nContent-Length: 4\r\nContent-Type: text/x\r\nA: 1\r\nB: "
         "2\r\n\r\nbody"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply, c.expected);
    }
}

TEST(DWNetRepliesTest, ClientAccessPolicy) {
    std::string out;
    DWNetHttpClientAccessPolicyResponse(out, "X", "text/xml");
    const std::string policy = DW_CLIENT_ACCESS_POLICY;
    // The closing newline belongs to the body, so Content-Length has to count it.
    EXPECT_EQ(policy.back(), '\n');
    EXPECT_EQ(policy.find("<domain uri=\"*\"/>") != std::string::npos, true);
    EXPECT_EQ(out,
              "HTTP/1.1 200 OK\r\nServer: X\r\nContent-Length: " + std::to_string(policy.size()) +
                  "\r\nContent-Type: text/xml\r\n\r\n" + policy);
}

// A line break smuggled into a redirect URL or header would add headers or a second response.
TEST(DWNetRepliesTest, RefusesLineBreaksInHeadLines) {
    std::string out;
    // CR LF, a lone LF and a lone CR must each be refused, since lenient peers take a single one
    // as a line end.
    for (const std::string& url : {std::string("http://h/\r\nSet-Cookie: a=b"),
                                   std::string("http://h/\nX: y"), std::string("http://h/\r")}) {
        SCOPED_TRACE(url);
        DWNetHttpRedirectResponse(url, out, "X");
        // The whole reply is replaced, so not even the Server line is left.
        EXPECT_EQ(out, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    }
    DWNetHttpComposeResponse("X\r\nY: z", {}, out, "200 OK", "", "");
    EXPECT_EQ(out.find("Y: z"), std::string::npos);
    DWNetHttpComposeResponse("X", {}, out, "200 OK\r\nEvil: 1", "", "");
    EXPECT_EQ(out.find("Evil"), std::string::npos);
    // A body may hold anything.
    DWNetHttpBadRequestResponse("line1\r\nline2", out, "X");
    // 12 is 5 + 2 + 5, the body with its line break kept.
    EXPECT_EQ(out.substr(out.size() - 12), "line1\r\nline2");
}

TEST(DWNetRepliesTest, InflatesWhatGzipWrote) {
    if (!DWTest::haveProgram("gzip")) GTEST_SKIP() << "gzip not installed";
    // The sizes sit on and just past multiples of 131072, where a growing output buffer could lose
    // or repeat bytes.
    struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"one byte", "x"},
        {"text", "hello, hello, hello world\n"},
        {"exactly one growth step", pattern(131072)},
        {"several steps", pattern(3 * 131072 + 17)},
        {"binary", std::string("\0\1\2\3\0", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_TRUE(ungzip(gzipWithProgram(c.content), out));
        EXPECT_EQ(out, c.content);
    }
}

TEST(DWNetRepliesTest, RefusesBadStreams) {
    const std::string content = pattern(200000);
    const std::string gz = deflateWith(content, 15 + 16);
    std::string empty = deflateWith("", 15 + 16);
    std::string out;
    // A gzip member ends in 8 bytes, the CRC-32 and the content length. Cutting 4 removes the
    // length, overwriting 8 spoils both, and the first 10 bytes are the bare header.
    struct {
        const char* what;
        std::string input;
    } cases[] = {
        {"truncated", gz.substr(0, gz.size() / 2)},
        {"trailer cut", gz.substr(0, gz.size() - 4)},
        {"zlib stream, not gzip", deflateWith(content, 15)},
        {"ten bytes", gz.substr(0, 10)},
        {"garbage", std::string(100, 'z')},
        {"corrupt checksum", gz.substr(0, gz.size() - 8) + std::string(8, '\x55')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(ungzip(c.input, out));
    }
    // The empty member is more than 10 bytes and inflates to nothing.
    ASSERT_GT(empty.size(), 10u);
    EXPECT_TRUE(ungzip(empty, out));
    EXPECT_EQ(out, "");

    // A null buffer is refused as well, and the stale size of 5 must come back as 0.
    char* null = nullptr;
    unsigned size = 5;
    EXPECT_FALSE(DWNetUngzip(null, size, 100));
    EXPECT_EQ(size, 0u);
}

// A few kilobytes of gzip may stand for gigabytes: the caller's cap stops the inflation.
TEST(DWNetRepliesTest, CapStopsDecompressionBombs) {
    // 8 MiB of zeros pack into less than 20000 bytes, so the input size says nothing about the
    // memory needed.
    const std::string zeros(8u << 20, '\0');
    const std::string bomb = deflateWith(zeros, 15 + 16);
    ASSERT_LT(bomb.size(), 20000u);
    std::string out;
    EXPECT_FALSE(ungzip(bomb, out, 1u << 20));
    EXPECT_TRUE(ungzip(bomb, out, zeros.size()));  // exactly at the cap passes
    EXPECT_EQ(out.size(), zeros.size());
    // One byte below the content size must fail, which with the line before fixes the cap as
    // inclusive.
    EXPECT_FALSE(ungzip(bomb, out, zeros.size() - 1));
}
