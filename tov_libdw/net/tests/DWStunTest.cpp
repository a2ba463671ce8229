/*
 * Checks the STUN-like text messages of DWStun: which class a datagram parses to, what a message
 * writes back, which answers are accepted for a token, and what is logged about refused input. The
 * two table-driven parse tests share their cases and describe(), which flattens a parsed message
 * into one line, so whole and cut datagrams are compared as plain strings. The fixture gives the
 * message log a manual clock, so the tests decide when time passes for the throttling of log
 * lines.
 */
#include "DWStun.h"

#include <gtest/gtest.h>

#include "TestLog.h"

namespace {

using namespace DWStun;

class DWStunTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        Message::setLogClock(m_clock.clock());
    }
    // The log clock is set on the Message class, not on one object, while m_clock goes away with
    // the fixture. It has to be taken back here, before that happens.
    void TearDown() override { Message::setLogClock(nullptr); }

    // Counts matching lines rather than just finding one, so expecting 1 also catches a line
    // logged twice.
    static size_t logged(const std::string& text) {
        return DWTestLog::capturedWith(text, DWLogCh::CLI_NAT).size();
    }

    DWManualClock m_clock;
};

// What a parse gave, in one text: the class, the token, and for FORWARD the filtering type, the
// inner To and the callback's token.
std::string describe(const Message* message) {
    // Null is an ordinary input here: it is what createFromBuffer gives for a refused datagram.
    // The FORWARD details depend on the object's real class, not on its type name, so a FORWARD
    // built as the wrong class shows up as missing text. The outer To is not part of the result.
    if (!message) return "null";
    std::string kind = message->getType().toString();
    std::string text = kind + " token=" + std::to_string(message->getToken());
    if (auto* filtering = dynamic_cast<const FilteringMessage*>(message)) {
        text += " " + filtering->getFilteringType().toString();
        text += " to=" + filtering->getInner().getHeader("To");
        text += " cb=" + std::to_string(filtering->getCallback().getInt64("Token"));
    }
    return text;
}

// The outer block is whole, but the inner method is neither FORWARD nor CALLBACK. Parsing gives a
// message of type BAD_MESSAGE, not null.
const std::string S_FORWARD_INNER_PING =
    "DWP/2.0 FORWARD\r\nto:1.1.1.1:1\r\n\r\nDWP/2.0 PING\r\n\r\n";

struct ParseCase {
    std::string datagram;
    std::string expected;
};

const ParseCase S_PARSE_CASES[] = {
    {"DWP/2.0 STUN\r\ntoken:7\r\n\r\n", "STUN token=7"},
    {"DWP/2.0 stun\r\ntoken:7\r\n\r\n", "STUN token=7"},
    {"anything STUN\r\ntoken:x\r\n\r\n", "STUN token=0"},
    {"DWP/2.0 STUN_RESPONSE\r\nto:9.9.9.9:4\r\ntoken:3\r\n\r\n", "STUN_RESPONSE token=3"},
    {"DWP/2.0 CALLBACK\r\ntoken:12\r\n\r\n", "CALLBACK token=12"},
    {"DWP/2.0 FORWARD\r\nto:1.1.1.1:1\r\n\r\nDWP/2.0 FORWARD\r\nto:2.2.2.2:2\r\n\r\n"
     "DWP/2.0 CALLBACK\r\ntoken:44\r\n\r\n",
     "FORWARD token=0 FORWARD to=2.2.2.2:2 cb=44"},
    {"DWP/2.0 FORWARD\r\nto:1.1.1.1:1\r\n\r\nDWP/2.0 CALLBACK\r\ntoken:5\r\n\r\n",
     "FORWARD token=0 CALLBACK to= cb=5"},
    {S_FORWARD_INNER_PING, "FORWARD token=0 BAD_MESSAGE to= cb=0"},
    {"DWP/2.0 FORWARD\r\nto:1.1.1.1:1\r\n\r\n", "FORWARD token=0 BAD_MESSAGE to= cb=0"},
    {"DWP/2.0 FORWARD\r\n\r\nDWP/2.0 FORWARD\r\nto:2.2.2.2:2\r\n\r\nDWP/2.0 CALL",
     "FORWARD token=0 BAD_MESSAGE to=2.2.2.2:2 cb=0"},
    {"DWP/2.0 STUN\r\ntoken:7\r\n", "null"},
    {"DWP/2.0 PING\r\n\r\n", "null"},
    {"", "null"},
};

TEST_F(DWStunTest, ParseTable) {
    for (const ParseCase& c : S_PARSE_CASES) {
        SCOPED_TRACE(c.datagram);
        // The parsed message lives until the end of this statement, long enough for describe() to
        // turn it into a string of its own.
        EXPECT_EQ(c.expected, describe(Message::createFromBuffer(c.datagram, "1.2.3.4:5").get()));
    }
}

// A datagram cut short anywhere is refused or, once the blocks that decide are whole, gives the
// same message: no cut makes the parser read past the end or take a different class.
TEST_F(DWStunTest, EveryCutOfEveryCase) {
    for (const ParseCase& c : S_PARSE_CASES) {
        // Runs from the empty text up to and including the full length, where the expected result
        // is required even if it is itself a refusal.
        for (size_t cut = 0; cut <= c.datagram.size(); ++cut) {
            SCOPED_TRACE(c.datagram + " cut at " + std::to_string(cut));
            const std::string got =
                describe(Message::createFromBuffer(c.datagram.substr(0, cut), "1.2.3.4:5").get());
            const bool refused = got == "null" || got.find("BAD_MESSAGE") != std::string::npos;
            // A shorter cut may be refused, but if accepted it must match the whole datagram's
            // result. A STUN cut inside its token line and accepted with token=0 would fail here.
            if (cut == c.datagram.size() || !refused) {
                EXPECT_EQ(c.expected, got);
            }
        }
    }
}

TEST_F(DWStunTest, MappingMessageWireForm) {
    // A delay of 0 or less is left out of the wire text, and a positive one stands before the
    // token. 1LL << 40 is 1099511627776, which would not fit in 32 bits. The way back checks the
    // class and the token, also a negative one, but not the delay.
    struct {
        int32_t token;
        int64_t delay;
        std::string wire;
    } cases[] = {
        {7, 250, "DWP/2.0 STUN\r\ndelay:250\r\ntoken:7\r\n\r\n"},
        {5, 0, "DWP/2.0 STUN\r\ntoken:5\r\n\r\n"},
        {5, -3, "DWP/2.0 STUN\r\ntoken:5\r\n\r\n"},
        {-1, 1LL << 40, "DWP/2.0 STUN\r\ndelay:1099511627776\r\ntoken:-1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        MappingMessage message(c.token, c.delay);
        EXPECT_EQ(c.wire, message.serialize());
        auto back = Message::createFromBuffer(message.serialize(), "1.2.3.4:5");
        ASSERT_NE(nullptr, dynamic_cast<MappingMessage*>(back.get()));
        EXPECT_EQ(c.token, back->getToken());
    }
}

TEST_F(DWStunTest, CastsCheckTokenAndTo) {
    const std::string sender = "1.2.3.4:5";
    // The token has to match for both answers. STUN_RESPONSE also needs a valid host in To, while
    // CALLBACK is accepted without one. An empty warning means that the log is not checked for
    // that case.
    struct {
        std::string datagram;
        int32_t expected;
        bool accepted;
        std::string warning;
    } cases[] = {
        {"DWP/2.0 STUN_RESPONSE\r\nto:9.9.9.9:4\r\ntoken:7\r\n\r\n", 7, true, ""},
        {"DWP/2.0 STUN_RESPONSE\r\nto:9.9.9.9:4\r\ntoken:8\r\n\r\n", 7, false,
         "Received STUN_RESPONSE from '1.2.3.4:5' with incorrect token #8 (expecting #7), "
         "ignoring."},
        {"DWP/2.0 STUN_RESPONSE\r\ntoken:7\r\n\r\n", 7, false,
         "Received STUN_RESPONSE from '1.2.3.4:5' to invalid host '', ignoring."},
        {"DWP/2.0 CALLBACK\r\ntoken:7\r\n\r\n", 7, true, ""},
        {"DWP/2.0 CALLBACK\r\ntoken:8\r\n\r\n", 7, false,
         "Received CALLBACK from '1.2.3.4:5' with incorrect token #8 (expecting #7), ignoring."},
        // A mapping request is neither answer.
        {"DWP/2.0 STUN\r\ntoken:7\r\n\r\n", 7, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        DWTestLog::takenText();
        auto message = Message::createFromBuffer(c.datagram, sender);
        ASSERT_NE(nullptr, message);
        Message* cast = nullptr;
        if (message->getType().toString() == "CALLBACK")
            cast = FilteringResponse::castMessage(message.get(), c.expected, sender);
        else
            cast = MappingResponse::castMessage(message.get(), c.expected, sender);
        // An accepted cast gives back the very object passed in, not a copy, so message must
        // outlive the result.
        EXPECT_EQ(c.accepted ? message.get() : nullptr, cast);
        if (!c.warning.empty()) {
            EXPECT_EQ(1u, logged(c.warning));
        }
    }
    // Null is allowed, so the result of a refused parse can be passed straight on.
    EXPECT_EQ(nullptr, MappingResponse::castMessage(nullptr, 7, sender));
    EXPECT_EQ(nullptr, FilteringResponse::castMessage(nullptr, 7, sender));
}

TEST_F(DWStunTest, FilteringRequestRoundTripsAndBadMessageWritesNothing) {
    // The arguments end up in nested blocks: the first as the outer To, the second as the inner
    // To, and 99 as the token of the callback at the end.
    FilteringMessage request("1.1.1.1:1", "2.2.2.2:2", 99);
    const std::string wire = request.serialize();
    EXPECT_EQ(
        "DWP/2.0 FORWARD\r\nto:1.1.1.1:1\r\n\r\nDWP/2.0 FORWARD\r\nto:2.2.2.2:2\r\n\r\n"
        "DWP/2.0 CALLBACK\r\ntoken:99\r\n\r\n",
        wire);
    auto back = Message::createFromBuffer(wire, "1.2.3.4:5");
    EXPECT_EQ("FORWARD token=0 FORWARD to=2.2.2.2:2 cb=99", describe(back.get()));
    // Byte equality also covers the outer To, which describe() does not show.
    EXPECT_EQ(wire, back->serialize());

    auto callback = Message::createFromBuffer(
        "DWP/2.0 FORWARD\r\n\r\nDWP/2.0 CALLBACK\r\ntoken:5\r\n\r\n", "1.2.3.4:5");
    // The single CALLBACK block serves as both inner request and callback, so it is written twice.
    // The outer FORWARD, which has no To here, does not appear.
    EXPECT_EQ("DWP/2.0 CALLBACK\r\ntoken:5\r\n\r\nDWP/2.0 CALLBACK\r\ntoken:5\r\n\r\n",
              callback->serialize());

    auto bad = Message::createFromBuffer(S_FORWARD_INNER_PING, "1.2.3.4:5");
    EXPECT_EQ(1u, logged("Malformed FORWARD STUN request from '1.2.3.4:5', encapsulated request "
                         "getMethod wasn't recognized. Ignoring."));
    // A bad message is still an object that can be serialized. It gives an empty text and logs a
    // second, different line.
    EXPECT_EQ("", bad->serialize());
    EXPECT_EQ(1u, logged("Malformed FORWARD STUN request processed!"));

    // Only the log matters for these two: the first datagram ends where the inner block should
    // start, the second where the callback should.
    Message::createFromBuffer("DWP/2.0 FORWARD\r\n\r\n", "1.2.3.4:5");
    EXPECT_EQ(1u, logged("FORWARD STUN request from '1.2.3.4:5' failed first deserialization."));
    Message::createFromBuffer("DWP/2.0 FORWARD\r\n\r\nDWP/2.0 FORWARD\r\n\r\n", "1.2.3.4:5");
    EXPECT_EQ(1u, logged("encapsulated callback request failed deserialization. Ignoring."));
}

// Any host can send datagrams: the lines that quote one show 64 escaped bytes at most, and
// at most one goes out a second, the next one counting those left out.
TEST_F(DWStunTest, QuotedDatagramsAreShortEscapedAndThrottled) {
    const std::string flood = "GET / HTTP/1.1\r\nX-Evil: \x1b[31m" + std::string(200, 'A');
    // The clock stands still during the five parses, so one line goes out and four are held back.
    for (int i = 0; i < 5; ++i) Message::createFromBuffer(flood, "6.6.6.6:6");
    auto lines = DWTestLog::capturedWith("Received malformed packet", DWLogCh::CLI_NAT);
    ASSERT_EQ(1u, lines.size());
    const std::string text = DWTestLog::bare(lines[0]);
    // The 64 bytes are counted before escaping. The request line takes 14, its line end 2,
    // "X-Evil: " 8 and the colour sequence 5, together 29, which leaves room for 35 of the 200
    // letters.
    EXPECT_EQ(
        "Received malformed packet from '6.6.6.6:6', ignoring: GET / HTTP/1.1\\r\\nX-Evil: "
        "\\x1b[31m" +
            std::string(64 - 29, 'A') + "...",
        text);
    EXPECT_EQ(std::string::npos, text.find('\r'));

    // A full second is enough for the next line. It is of another kind, yet reports the 4
    // malformed packets held back, so both kinds share one limit.
    m_clock.advance(1000000);
    Message::createFromBuffer("DWP/2.0 HELLO\r\n\r\n", "6.6.6.6:6");
    lines = DWTestLog::capturedWith("Received unrecognized message", DWLogCh::CLI_NAT);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(
        "Received unrecognized message 'DWP/2.0 HELLO' from '6.6.6.6:6', ignoring (4 similar "
        "lines left out)",
        DWTestLog::bare(lines[0]));
    // One microsecond short of a second, so this packet is held back and the count stays at the
    // one line from the start.
    m_clock.advance(999999);
    Message::createFromBuffer("x", "6.6.6.6:6");
    EXPECT_EQ(1u, logged("Received malformed packet"));
}

TEST_F(DWStunTest, NatTypes) {
    // Pins the id and full name of each type. A name must lead back to the same object, not an
    // equal one, so types can be compared by address.
    struct {
        const UdpNatType* type;
        unsigned short id;
        const char* fullName;
    } cases[] = {
        {&UdpNatType::UNKNOWN, 0, "unknown:udp"},
        {&UdpNatType::FW, 1, "fw:udp"},
        {&UdpNatType::SYMMETRIC, 2, "symmetric:udp"},
        {&UdpNatType::RSTRSTATIC, 3, "rstrstatic:udp"},
        {&UdpNatType::FULLSTATIC, 4, "fullstatic:udp"},
        {&UdpNatType::RSTRCONE, 5, "rstrcone:udp"},
        {&UdpNatType::FULLCONE, 6, "fullcone:udp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fullName);
        EXPECT_EQ(c.id, c.type->getId());
        EXPECT_EQ(c.fullName, c.type->getFullName());
        EXPECT_EQ(c.type, UdpNatType::fromFullName(c.fullName));
    }
    EXPECT_EQ("fullcone", UdpNatType::FULLCONE.toString());
    // The lookup wants the full name: without ":udp", or with a shortened type, it gives null.
    EXPECT_EQ(nullptr, UdpNatType::fromFullName("fullcone"));
    EXPECT_EQ(nullptr, UdpNatType::fromFullName("rstrstat:udp"));
}

}  // namespace
