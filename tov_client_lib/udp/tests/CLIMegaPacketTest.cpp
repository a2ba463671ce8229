/*
 * Pins down the binary datagram format byte by byte: what the builders write, what the readers get
 * back from it, which datagrams the acceptance check lets through, and how text messages are told
 * from binary ones. The cases call plain functions on strings, so no socket or clock is involved.
 * What they share is the captured log, which the fixture sets up before each case and clears after
 * it.
 */
#include "CLIMegaPacket.h"

#include <gtest/gtest.h>

#include "TestLog.h"

namespace {

// Takes ints so that values above 127 need no cast at the call. Zero bytes are kept, where a
// string built from a plain literal would end at the first one.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

class CLIMegaPacketTest : public ::testing::Test {
protected:
    void SetUp() override { DWTestLog::captureAll(); }
    void TearDown() override {
        // The log filter is static and outlives the fixture, so the default goes back in for
        // whatever test runs next.
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
        DWTestLog::clearCaptured();
    }
};

TEST_F(CLIMegaPacketTest, BuildersWriteBigEndianFieldsAndTheReversedAddress) {
    EXPECT_EQ(bytes({5, 1, 0x12, 0x34, 0xAB, 0xCD, 0x01, 0x02, 20, 1, 168, 192, 0x17, 0x70}),
              CLIMegaMakeSYNACK(0x1234, 0xABCD, 0x0102, "192.168.1.20:6000"));
    EXPECT_EQ(bytes({5, 0, 0xFF, 0xFE, 0, 7, 0xFF, 0xFF}), CLIMegaMakeSYN(0xFFFE, 7, 65535));
    EXPECT_EQ(bytes({5, 2, 0, 9}), CLIMegaMakeHeader(CLIMPT_SYNACKACK, 9));
    EXPECT_EQ(bytes({5, 6, 1, 0}), CLIMegaMakeHeader(CLIMPT_FIN, 256));
    EXPECT_EQ(bytes({5, 7, 1, 0}), CLIMegaMakeHeader(CLIMPT_FINACK, 256));
    EXPECT_EQ(bytes({5, 4, 0, 3, 0x80, 0x01}), CLIMegaMakeACK(3, 0x8001));
    // A hole punch is a DATA packet (type 3) for slot 65535 with sequence number 0 and no payload,
    // 6 bytes in all.
    EXPECT_EQ(bytes({5, 3, 0xFF, 0xFF, 0, 0}), CLIMegaMakeHolePunch());

    // Values above 32767 would come back negative if a reader treated the fields or their bytes as
    // signed.
    const CLIMegaPacket_SYNACK synack =
        CLIMegaReadSYNACK(CLIMegaMakeSYNACK(65535, 40000, 1234, "203.0.113.250:65535"));
    EXPECT_EQ(65535, synack.slot);
    EXPECT_EQ(40000, synack.token);
    EXPECT_EQ(1234, synack.echoedMsec);
    EXPECT_EQ("203.0.113.250:65535", synack.address);
    const CLIMegaPacket_SYN syn = CLIMegaReadSYN(CLIMegaMakeSYN(513, 65535, 300));
    EXPECT_EQ(513, syn.slot);
    EXPECT_EQ(65535, syn.token);
    EXPECT_EQ(300, syn.elapsedMsec);
}

TEST_F(CLIMegaPacketTest, AcceptanceChecksInTheirOrder) {
    // Each refused row breaks a single rule, so the logged text shows which check refused it. The
    // smallest accepted sizes are 14 bytes for SYNACK, 8 for SYN and DATAACK, 6 for DATA and ACK,
    // and 4 for the rest; extra bytes do no harm, as the 7-byte FINACK shows.
    struct {
        std::string datagram;
        bool accepted;
        std::string logged;
    } cases[] = {
        {bytes({5, 2, 0}), false, "Received malformed packet from '10.1.1.1:9' with size 3 bytes"},
        {"", false, "with size 0 bytes, ignoring."},
        {bytes({4, 0, 0, 0, 0, 0, 0, 0}), false,
         "Received packet from '10.1.1.1:9' with wrong version #4 (expected 5), ignoring."},
        {bytes({5, 8, 0, 0}), false, "with invalid type #8, ignoring."},
        {bytes({5, 255, 0, 0, 0, 0, 0, 0}), false, "with invalid type #255, ignoring."},
        {bytes({5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false,
         "Received 'CLIMPT_SYNACK' from '10.1.1.1:9' but only 13 bytes, ignoring."},
        {std::string(14, '\0').replace(0, 2, bytes({5, 1})), true, ""},
        {bytes({5, 0, 0, 0, 0, 0, 0}), false, "'CLIMPT_SYN' from '10.1.1.1:9' but only 7 bytes"},
        {bytes({5, 5, 0, 0, 0, 0, 0}), false, "'CLIMPT_DATAACK' from '10.1.1.1:9' but only 7"},
        {bytes({5, 5, 0, 0, 0, 0, 0, 0}), true, ""},
        {bytes({5, 3, 0, 0, 0}), false, "'CLIMPT_DATA' from '10.1.1.1:9' but only 5 bytes"},
        {bytes({5, 3, 0, 0, 0, 0}), true, ""},
        {bytes({5, 4, 0, 0, 0}), false, "'CLIMPT_ACK' from '10.1.1.1:9' but only 5 bytes"},
        {bytes({5, 2, 0x01, 0x02}), true, ""},
        {bytes({5, 6, 0, 0}), true, ""},
        {bytes({5, 7, 0, 0, 1, 2, 3}), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.datagram));
        // Warnings left from an earlier row would break both the empty-log check and the count of
        // one below.
        DWTestLog::clearCaptured();
        CLIMegaPacket_Header header;
        EXPECT_EQ(c.accepted, CLIMegaCheckPacket(c.datagram, "10.1.1.1:9", header));
        if (c.accepted) {
            EXPECT_EQ("", DWTestLog::capturedText());
            EXPECT_EQ(static_cast<uint8_t>(c.datagram[1]), header.type);
            // The slot is bytes 2 and 3, high byte first: the row ending in 0x01, 0x02 gives 258.
            EXPECT_EQ(CLIMegaRead16(c.datagram, 2), header.slot);
        } else {
            const auto lines = DWTestLog::capturedWith(c.logged);
            ASSERT_EQ(1u, lines.size()) << DWTestLog::capturedText();
            EXPECT_EQ("WARN", lines[0].severity);
        }
    }
}

TEST_F(CLIMegaPacketTest, TextMessagesAreToldByTheirFirstSevenCharactersInAnyCase) {
    EXPECT_TRUE(CLIMegaIsTextMessage("DWP/2.0 STUN_REQUEST\r\n"));
    EXPECT_TRUE(CLIMegaIsTextMessage("dwp/2.0"));
    EXPECT_TRUE(CLIMegaIsTextMessage("Dwp/2.0x"));
    EXPECT_FALSE(CLIMegaIsTextMessage("DWP/2."));
    EXPECT_FALSE(CLIMegaIsTextMessage("DWP/1.0 CLI_CN_SETADDRESS"));
    // A binary packet starts with byte 5, so a letter later in its payload cannot make it text.
    EXPECT_FALSE(CLIMegaIsTextMessage(bytes({5, 3, 0xFF, 0xFF, 0, 0, 'D'})));
    EXPECT_EQ("CLIMPT_FINACK", CLIMegaPacketTypeName(7));
    // A type without a name comes back as its decimal number.
    EXPECT_EQ("9", CLIMegaPacketTypeName(9));
}

}  // namespace
