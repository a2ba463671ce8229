// The C interface's readers: response heads, responses from a socket in every split, URL
// encoding and the JSON replies.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "zv_common.h"
#include "zv_internal.h"

namespace {

// Checks each reader against literal inputs, mostly through tables whose rows hold an input and
// the result it must give. The socket cases go through readInPieces, where a second thread feeds
// one end of a socket pair while the calling thread reads the other, so one response is tried
// under many splits. The reply and URL cases need no socket: they build a ZVReply or split a URL
// directly and compare values and last error codes.
TEST(ZVRequestTest, HeadScan) {
    struct Case {
        const char* text;
        bool complete;
        int status;
        bool hasLength;
        bool lengthValid;
        uint64_t length;
        const char* location;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\nbody", true, 200, true, true, 12, ""},
        {"HTTP/1.1 302 Found\r\nLocation: http://a/1\r\nLocation: http://b/2\r\n\r\n", true, 302,
         false, false, 0, "http://b/2"},
        {"HTTP/1.0 200 OK\r\ncontent-length:  7 \r\n\r\n", true, 200, true, true, 7, ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1x\r\n\r\n", true, 200, true, false, 0, ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", true, 200, true, false,
         0, ""},
        {"HTTP/1.0 2x0 OK\r\n\r\n", true, -1, false, false, 0, ""},
        {"garbage\r\n\r\n", true, -1, false, false, 0, ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n", false, -1, false, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ZVHead head = _zv_scanHead(c.text);
        EXPECT_EQ(c.complete, head.complete);
        // An incomplete head promises nothing about its other fields, so the values in such a row
        // are placeholders that are not compared.
        if (!c.complete) continue;
        EXPECT_EQ(c.status, head.status);
        EXPECT_EQ(c.hasLength, head.hasContentLength);
        EXPECT_EQ(c.lengthValid, head.contentLengthValid);
        EXPECT_EQ(c.length, head.contentLength);
        EXPECT_EQ(c.location, head.location);
    }
}

// What the reader makes of bytes the peer sends in pieces of the given size and then closes:
// the body, or the last error.
std::string readInPieces(const std::string& bytes, size_t piece, bool& ok) {
    int pair[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    std::thread writer([&] {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            // The last piece is cut to what is left: 10 bytes in pieces of 4 go out as 4, 4 and 2.
            const size_t n = std::min(piece, bytes.size() - at);
            if (write(pair[0], bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
            // Gives the reader a chance to see this piece alone; the kernel may still join it to
            // the next one.
            std::this_thread::yield();
        }
        // The close is the end of input that a body without Content-Length runs to, and that shows
        // a truncated one to be short.
        close(pair[0]);
    });
    ZVHead head;
    std::string body;
    ok = _zv_readResponse(pair[1], head, body);
    // The reader's end stays open until the writer is done, since writing to a socket whose peer
    // has closed raises SIGPIPE. The join also waits for bytes the reader left unread, so the
    // inputs must stay small enough for the socket buffer.
    writer.join();
    close(pair[1]);
    return ok ? body : "error " + std::to_string(zv_getLastError());
}

TEST(ZVRequestTest, ResponsesReadAlikeInEveryPieceSize) {
    // Bytes past the declared length are dropped, so 5 turns "hello and more" into "hello". A
    // declared 10485761, one byte over 10 MiB, must give error 4, while heads or bodies that are
    // cut short or malformed give 5.
    struct Case {
        std::string bytes;
        bool ok;
        std::string result;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", true, "hello"},
        {"HTTP/1.0 200 OK\r\n\r\nto the close", true, "to the close"},
        {"HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nshort", false, "error 5"},
        {"HTTP/1.0 200 OK\r\nContent-Length: 10485761\r\n\r\n", false, "error 4"},
        {"HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", false, "error 5"},
        {"HTTP/1.0 200 OK\r\n", false, "error 5"},
        {"\r\n\r\n", false, "error 5"},
        {"HTTP/1.0 200 OK\r\nX: " + std::string(4100, 'a') + "\r\n\r\n", false, "error 5"},
    };
    for (const Case& c : cases) {
        // Short responses are tried at each size from 1 to 69; the longest has 52 bytes, so the
        // larger sizes send it whole. The 4100-character header is tried only at 1, 18, 35, 52 and
        // 69 to keep the run short.
        for (size_t piece = 1; piece <= 69; piece += (c.bytes.size() > 200 ? 17 : 1)) {
            SCOPED_TRACE(c.bytes.substr(0, 60) + " in pieces of " + std::to_string(piece));
            bool ok = false;
            const std::string result = readInPieces(c.bytes, piece, ok);
            EXPECT_EQ(c.ok, ok);
            EXPECT_EQ(c.result, result);
        }
    }
}

TEST(ZVRequestTest, UrlEncodingKeepsOnlyTheUnreservedFew) {
    EXPECT_EQ("a%7eb%20c", _zv_urlEncode("a~b c"));
    // The explicit length of 17 carries the trailing NUL into the string; built from the pointer
    // alone it would end after \xff.
    EXPECT_EQ("AZaz09-._%2f%3a%3f%26%3d%25%ff%00",
              _zv_urlEncode(std::string("AZaz09-._/:?&=%\xff\0", 17)));
}

TEST(ZVRequestTest, RepliesAreReadAsJson) {
    // A quoted key inside another value, and an escaped quote inside the value wanted.
    const ZVReply reply(
        R"({"errorstring":"\"path\": \"/wrong\"","path":"/tmp/a\"b\\c","size":12.9,)"
        R"("big":1e300,"neg":-7.5,"flag":true,"text":"true","none":null,"url":"File not found."})");
    std::string value;
    ASSERT_TRUE(reply.text("path", value));
    EXPECT_EQ("/tmp/a\"b\\c", value);
    // Fractions are cut toward zero, so 12.9 gives 12 and -7.5 gives -7, not -8; 1e300 is held at
    // the largest 64-bit value.
    EXPECT_EQ(12, reply.number("size"));
    EXPECT_EQ(INT64_MAX, reply.number("big"));
    EXPECT_EQ(-7, reply.number("neg"));
    EXPECT_EQ(0, reply.number("path"));
    EXPECT_TRUE(reply.boolean("flag"));
    EXPECT_FALSE(reply.boolean("text"));
    EXPECT_TRUE(reply.isNull("none"));
    // An absent member must not count as null, because the API calls take a null under the URL as
    // success.
    EXPECT_FALSE(reply.isNull("missing"));
    EXPECT_FALSE(reply.text("size", value));

    // Members are found inside the record the agent puts under the URL, the top level first.
    const ZVReply nested(
        R"({"u":{"status":"COMPLETE","path":"/in","x":{"deep":1}},"path":"/top"})");
    ASSERT_TRUE(nested.text("status", value));
    EXPECT_EQ("COMPLETE", value);
    ASSERT_TRUE(nested.text("path", value));
    EXPECT_EQ("/top", value);
    EXPECT_EQ(1, nested.number("deep"));
    EXPECT_FALSE(nested.isNull("u"));

    const ZVReply notJson("\"path\": \"x\"");
    EXPECT_FALSE(notJson.text("path", value));
    EXPECT_EQ(3, notJson.error("path"));
}

TEST(ZVRequestTest, ReplyErrors) {
    // The j delimiter is needed where the text holds a parenthesis followed by a quote, which
    // would end a plain raw string early.
    struct Case {
        const char* reply;
        int code;
    } cases[] = {
        {R"({"u":"File not found."})", 10},
        {R"({"u":"FILE NOT FOUND"})", 10},
        {R"({"u":"invalid url."})", 1},
        {R"({"u":"Cannot pause file already completed"})", 13},
        {R"j({"u":"Permission denied. Can't validate token (no file)"})j", 15},
        {R"j({"u":"Permission denied. Can't validate token (invalid file size)"})j", 15},
        {R"j({"u":"Permission denied, Can't validate token (invalid token)"})j", 15},
        {R"({"u":"something else"})", 3},
        {R"({"u":null,"error":"bad"})", 1},
        {R"({"u":5})", 3},
        {R"([1,2])", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(c.code, ZVReply(c.reply).error("u"));
    }
}

TEST(ZVRequestTest, UrlsSplitIntoHostPortAndPath) {
    // The port goes in as the default and is overwritten only when the URL names one.
    int port = 80;
    std::string host, path;
    ASSERT_TRUE(_zv_splitUrl("http://127.0.0.1:9421/api?x=1", port, host, path));
    EXPECT_EQ(9421, port);
    EXPECT_EQ("127.0.0.1", host);
    EXPECT_EQ("api?x=1", path);
    port = 80;
    ASSERT_TRUE(_zv_splitUrl("http://example/", port, host, path));
    EXPECT_EQ(80, port);
    EXPECT_EQ("", path);
    // Cleared first so that the 1 checked below can only come from the failing split.
    _zv_setLastError(0);
    EXPECT_FALSE(_zv_splitUrl("example/x", port, host, path));
    EXPECT_EQ(1, zv_getLastError());
    // 99999 is above 65535, the highest TCP port.
    EXPECT_FALSE(_zv_splitUrl("http://h:99999/", port, host, path));
}

}  // namespace
