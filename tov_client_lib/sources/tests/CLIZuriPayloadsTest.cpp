// The peer payloads byte by byte: what each builder writes and what each reader accepts.
#include "CLIZuriPayloads.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Compares the payload builders and readers of two peer protocols with packets spelled out byte by
// byte, so a change in field order, width or byte order fails here. The helper turns a list of
// numbers into a string, zero bytes and values above 127 included. The tests share no state.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(CLIZuriPayloadsTest, DriftwingBuildersWriteBigEndianFields) {
    EXPECT_EQ(bytes({0, 1, 0, 0, 1, 2}) + "\x80", CLIDriftwing::makeWants(258, true, "\x80"));
    EXPECT_EQ(bytes({1, 0, 0x40, 0, 0}) + "ab", CLIDriftwing::makeBlock(4194304, "ab", 2));
    // A two-byte header, then two four-byte numbers per range: 2 + 2 * 8 = 18 bytes. The -1 goes
    // out as four 0xff bytes.
    EXPECT_EQ(bytes({3, 0, 0, 0, 0, 9, 0, 0, 0, 2, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1}),
              CLIDriftwing::makeRequest({{9, 2}, {-1, 1}}));
    EXPECT_EQ(bytes({3, 0}), CLIDriftwing::makeRequest({}));
    EXPECT_EQ(bytes({255, 0x99, 0x99, 0x99, 0x99, 1, 2}) + "v1",
              CLIDriftwing::makeSwitch("v1", CLIDriftwing::SWITCH_ACCEPT));
    EXPECT_EQ(183u, CLIDriftwing::S_MAX_REQUEST_RANGES);
}

// The HAS offset is in the sender's little-endian order.
TEST(CLIZuriPayloadsTest, HasOffsetIsLittleEndian) {
    EXPECT_EQ(256u, CLIDriftwing::hasOffset(bytes({2, 0, 0, 1, 0, 0})));
    // Bytes 2 to 5 give 0x80 * 256 + 1 * 65536 = 98304; the 0x80 also catches a reader that
    // sign-extends its bytes.
    EXPECT_EQ(98304u, CLIDriftwing::hasOffset(bytes({2, 0, 0, 0x80, 1, 0})));
}

TEST(CLIZuriPayloadsTest, SwitchReaderTable) {
    using S = CLIDriftwing::Switch;
    // The expected size is the seven-byte header plus the announced length, whatever arrived:
    // length 10 gives 17 though that packet holds 12 bytes.
    struct Case {
        std::string packet;
        S::Parse parse;
        size_t expected;
        std::string version;
    } cases[] = {
        {bytes({255, 0x99, 0x99, 0x99, 0x99, 0, 3}) + "abc", S::OK, 10, "abc"},
        {bytes({255, 0x99, 0x99, 0x99, 0x99, 0, 3}) + "abcdef", S::OK, 10, "abc"},
        {bytes({255, 0x99, 0x99, 0x99, 0x99, 0, 0}) + "abc", S::NO_VERSION, 7, ""},
        {bytes({255, 0x99, 0x99, 0x99, 0x99, 0, 10}) + "abcde", S::SHORT, 17, ""},
        {bytes({255, 0x99, 0x99, 0x99, 0x98, 0, 3}) + "abc", S::BAD_MAGIC, 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet.size());
        const S s = CLIDriftwing::readSwitch(c.packet);
        EXPECT_EQ(c.parse, s.parse);
        EXPECT_EQ(c.expected, s.expected);
        EXPECT_EQ(c.version, s.version);
    }
}

TEST(CLIZuriPayloadsTest, VeveduPacketsRoundTrip) {
    EXPECT_EQ(bytes({1, 2, 0, 0, 1, 0}) + "v9", CLIVevedu::makeControl(CLIVevedu::STOP, 256, "v9"));
    const CLIVevedu::Control c = CLIVevedu::readControl(bytes({0, 5, 0, 0, 0, 7}) + "ab");
    EXPECT_EQ(7u, c.chunk);
    EXPECT_EQ("ab", c.version);  // cut by the packet's end

    const std::string block = CLIVevedu::makeBlock(3, 4, "ver", "wxyz", 4);
    EXPECT_EQ(bytes({2, 0, 0, 0, 3, 0, 0, 0, 4, 3}) + "verwxyz", block);
    CLIVevedu::Block b;
    ASSERT_TRUE(CLIVevedu::readBlock(block, 4, b));
    EXPECT_EQ(3u, b.block);
    EXPECT_EQ(4u, b.chunk);
    EXPECT_EQ("ver", b.version);
    EXPECT_EQ("wxyz", block.substr(b.dataOffset));
    // The data starts at 10 + 3 = 13, so this 17-byte packet has 4 data bytes and cannot supply 5.
    EXPECT_FALSE(CLIVevedu::readBlock(block, 5, b));
    // Nine bytes end just before the version length, so the packet is refused even with no data
    // asked for.
    EXPECT_FALSE(CLIVevedu::readBlock(block.substr(0, 9), 0, b));
}

}  // namespace
