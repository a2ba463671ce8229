#include "DWData.h"

#include <gtest/gtest.h>

#include "DWStrUtils.h"

namespace {

std::string headersOf(const DWData& message) {
    std::string out;
    for (const auto& [name, value] : message.getHeaders()) out += name + "=" + value + ";";
    return out;
}

TEST(DWDataTest, SerializeSortsLowerCasesAndEscapes) {
    struct {
        const char* startLine;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    } cases[] = {
        {"DWP/1.0 PING", {{"Foo", "bar"}, {"a", "1"}}, "DWP/1.0 PING\r\na:1\r\nfoo:bar\r\n\r\n"},
        {"S", {{"v", "a\tb\rc\\d"}}, "S\r\nv:a\\tb\\rc\\\\d\r\n\r\n"},
        {"S", {{"na:me", "x:y"}}, "S\r\nna\\:me:x:y\r\n\r\n"},
        {"  line one\nx  ", {{" k ", "  v  "}}, "line one\\nx\r\nk:v\r\n\r\n"},
        {"", {}, "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        DWData message(c.startLine);
        for (const auto& [name, value] : c.headers) message.addHeader(name, value);
        EXPECT_EQ(c.expected, message.serialize());
    }
}

// Setting a name leaves it once with the new value, whether it was held once, several times or
// not at all; the other names keep their places.
TEST(DWDataTest, SetHeaderLeavesTheNameOnceWithTheNewValue) {
    DWData message("S");
    message.addHeader("b", "1");
    message.addHeader("dup", "x");
    message.addHeader("Dup", "y");
    message.addHeader("z", "9");
    message.setHeader("B", "2");
    message.setHeader("dup", "one");
    message.setHeader("c", "new");
    EXPECT_EQ("b=2;c=new;dup=one;z=9;", headersOf(message));
    message.setInt64("b", 3);
    EXPECT_EQ("S\r\nb:3\r\nc:new\r\ndup:one\r\nz:9\r\n\r\n", message.serialize());
}

TEST(DWDataTest, DeserializeCases) {
    struct {
        std::string text;
        bool accumulate;
        size_t bodyBytes;  // bytes after the head; npos: no complete head
        std::string startLine;
        std::string headers;
    } cases[] = {
        {"\r\n\r\n", false, 0, "", ""},
        {"no end\r\nfoo:bar\r\n", false, std::string::npos, "", ""},
        {"DWP/1.0 X\r\n  Name  :  v a l  \r\nnocolon\r\n:empty\r\n\r\nBODY", false, 4, "DWP/1.0 X",
         "=empty;name=v a l;"},
        {"S\r\nset-cookie:a\r\nSet-Cookie:b\r\n\r\n", false, 0, "S", "set-cookie=b;"},
        {"S\r\nset-cookie:a\r\nSet-Cookie:b\r\n\r\n", true, 0, "S", "set-cookie=a;set-cookie=b;"},
        {"S\r\nna\\:me:x\\ty:z\r\n\r\n", false, 0, "S", "na:me=x\ty:z;"},
        {"a\\\r\nk:v\\\\\r\n\r\n", false, 0, "a\\", "k=v\\;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DWData message("old");
        message.addHeader("stale", "1");
        size_t used = c.bodyBytes == std::string::npos ? 0 : c.text.size() - c.bodyBytes;
        EXPECT_EQ(used, DWData::deserialize(c.text, message, c.accumulate));
        EXPECT_EQ(c.startLine, message.getStartLine());
        EXPECT_EQ(c.headers, headersOf(message));
    }
}

// A stream reader calls deserialize on a growing buffer; whatever the split, the result must be
// the same as for the whole text, and the resumed search must not miss a straddling blank line.
TEST(DWDataTest, IncrementalFeedParsesLikeWhole) {
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-A: 1\r\nx-a: 2\r\n\r\nbody";
    DWData whole;
    size_t wholeUsed = DWData::deserialize(text, whole, true);
    ASSERT_EQ(text.size() - 4, wholeUsed);
    for (size_t chunk = 1; chunk <= 69; ++chunk) {
        SCOPED_TRACE(chunk);
        DWData::ParseState state;
        DWData message;
        std::string buffer;
        size_t used = 0;
        for (size_t at = 0; at < text.size() && used == 0; at += chunk) {
            buffer += text.substr(at, chunk);
            used = DWData::deserialize(buffer, message, true, &state);
            EXPECT_FALSE(state.tooLarge);
        }
        EXPECT_EQ(wholeUsed, used);
        EXPECT_EQ(whole.serialize(), message.serialize());
    }
}

TEST(DWDataTest, HeadWithoutEndIsRefusedAtTheCap) {
    DWData::ParseState state;
    DWData message;
    std::string buffer = "S\r\n";
    while (buffer.size() < DWData::S_MAX_HEAD_SIZE - 100) buffer += "k:v\r\n";
    EXPECT_EQ(0u, DWData::deserialize(buffer, message, false, &state));
    EXPECT_FALSE(state.tooLarge);
    buffer += std::string(200, 'x');
    EXPECT_EQ(0u, DWData::deserialize(buffer, message, false, &state));
    EXPECT_TRUE(state.tooLarge);
    // Ending it now does not make it acceptable: the head is over the cap.
    buffer += "\r\n\r\n";
    EXPECT_EQ(0u, DWData::deserialize(buffer, message, false, &state));
    EXPECT_TRUE(state.tooLarge);
    EXPECT_TRUE(message.isEmpty());
    // A head that ends exactly at the cap is still taken.
    std::string exact = "S\r\nk:" + std::string(DWData::S_MAX_HEAD_SIZE - 9, 'v') + "\r\n\r\n";
    ASSERT_EQ(DWData::S_MAX_HEAD_SIZE, exact.size());
    EXPECT_EQ(DWData::S_MAX_HEAD_SIZE, DWData::deserialize(exact + "body", message, false));
}

TEST(DWDataTest, EscapedListSurvivesTheWire) {
    DWData message("S");
    message.setHeaderList("L", {"a,b", "c"});
    EXPECT_EQ("a\\,b, c", message.getHeader("l"));
    std::string wire = message.serialize();
    EXPECT_EQ("S\r\nl:a\\\\,b, c\r\n\r\n", wire);
    DWData back;
    ASSERT_EQ(wire.size(), back.deserialize(wire));
    std::vector<std::string> items;
    DWParseEscapedList(items, back.getHeader("L"));
    EXPECT_EQ((std::vector<std::string>{"a,b", "c"}), items);

    EXPECT_TRUE(back.addToHeaderList("l", "d"));
    EXPECT_FALSE(back.addToHeaderList("L", "a,b"));
    items.clear();
    DWParseEscapedList(items, back.getHeader("l"));
    EXPECT_EQ((std::vector<std::string>{"a,b", "c", "d"}), items);
    EXPECT_EQ("", DWComposeEscapedList({}, ", "));
}

TEST(DWDataTest, ValueAccessors) {
    struct {
        const char* value;
        bool expected;
    } bools[] = {{"TRUE", true}, {"1", true}, {"7abc", true},       {"false", false},
                 {"0", false},   {"", false}, {"4294967296", false}};
    for (const auto& c : bools) {
        SCOPED_TRACE(c.value);
        DWData message;
        message.setHeader("flag", c.value);
        EXPECT_EQ(c.expected, message.getBool("Flag"));
    }
    DWData message("S");
    EXPECT_FALSE(message.getBool("missing"));
    message.addHeader("n", "1");
    message.addHeader("N", "2");
    EXPECT_EQ("1", message.getHeader("n"));
    std::vector<std::string> values;
    message.getHeaderValues(values, "N");
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), values);
    message.setInt64("n", -9000000000);
    EXPECT_EQ(-9000000000, message.getInt64("N"));
    message.setInt("i", -5);
    EXPECT_EQ("-5", message.getHeader("i"));

    DWData copy(message);
    EXPECT_EQ(message.serialize(), copy.serialize());
    EXPECT_EQ(1u, copy.removeHeader("N"));
    EXPECT_FALSE(copy.hasHeader("n"));
    EXPECT_TRUE(message.hasHeader("n"));
    copy.clear();
    EXPECT_TRUE(copy.isEmpty());
}

}  // namespace
