/*
 * Checks how control messages are signed and verified with HMAC-SHA1 and sequence numbers. A
 * signer's first message announces its random start number in an Sseq line; once it has verified
 * the peer's opening message, its later ones carry an Rseq line counted up from the peer's start
 * number. sign() appends the sequence line, if there is one, and then the Sig line to a serialized
 * head, and verifyMessage() checks the text as received together with its parsed form.
 * Verification therefore changes the receiver's state, and the order of calls in these tests
 * matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DWData.h"
#include "DWHmac.h"
#include "DWStrUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// These are the raw key bytes. DWHmac takes the key as base64, which key() supplies, while the
// openssl command is given the raw form.
const std::string S_KEY_BYTES = "control-plane-test-key-0123";

class DWHmacTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    void SetUp() override { DWTestLog::clearCaptured(); }

    static std::string key() { return DWStringToBase64(S_KEY_BYTES); }

    // Builds an unsigned head ending in a blank line, the form sign() expects. With an empty name
    // no header is added, so the start line stands alone.
    static std::string head(const std::string& startLine, const std::string& name = "",
                            const std::string& value = "") {
        DWData data(startLine);
        if (!name.empty()) data.setHeader(name, value);
        return data.serialize();
    }
    // What the receiving connection does: parse the head and verify the text as it arrived.
    static bool receive(DWHmac& receiver, const std::string& text) {
        DWData parsed;
        // The parser must consume the whole text; otherwise the parsed headers and the verified
        // text would not describe the same message.
        EXPECT_EQ(DWData::deserialize(text, parsed, false), text.size());
        return receiver.verifyMessage(text, parsed);
    }
};

}  // namespace

TEST_F(DWHmacTest, FirstMessageLayout) {
    DWHmac signer(key());
    std::string message = head("DWP/1.0 PING");
    signer.sign(message);
    // "DWP/1.0 PING\r\nSseq:<n>\r\nSig:<28 chars>\r\n\r\n"
    ASSERT_EQ(message.rfind("DWP/1.0 PING\r\nSseq:", 0), 0u) << message;
    // The number starts at offset 19: 12 characters of start line, 2 for its line end and 5 for
    // "Sseq:".
    const size_t sseqEnd = message.find("\r\n", 19);
    const std::string number = message.substr(19, sseqEnd - 19);
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
    const std::string rest = message.substr(sseqEnd + 2);
    // A SHA-1 HMAC has 20 bytes, which base64 turns into 28 characters with a single "=" at the
    // end. With "Sig:" before it and two line ends after it, the tail is 36 bytes long.
    ASSERT_EQ(rest.size(), 4 + 28 + 4u);
    EXPECT_EQ(rest.substr(0, 4), "Sig:");
    EXPECT_EQ(rest[31], '=');
    EXPECT_EQ(rest.substr(32), "\r\n\r\n");

    // The signature covers the start line and the Sseq line; any HMAC-SHA1 gives it back.
    const std::string covered = message.substr(0, sseqEnd + 2);
    const std::string dir = DWTest::makeTempDir("hmac");
    DWTest::writeFile(dir + "/covered", covered);
    // openssl serves as an independent implementation. Where it isn't installed, only the
    // comparison with a second DWHmac below remains.
    if (DWTest::haveProgram("openssl")) {
        int status = -1;
        const std::string raw = DWTest::runAndCapture(
            {"openssl", "dgst", "-sha1", "-hmac", S_KEY_BYTES, "-binary", dir + "/covered"},
            &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(DWStringToBase64(raw), rest.substr(4, 28));
    }
    // The signature depends on the key and the covered bytes alone, so an instance that has signed
    // nothing yet gives the same one.
    DWHmac same(key());
    EXPECT_EQ(same.generateSignature(covered.data(), covered.size(), true), rest.substr(4, 28));
}

// The start numbers come from the random generator: two signers must not open alike.
TEST_F(DWHmacTest, StartNumbersAreRandom) {
    std::string a = head("DWP/1.0 PING"), b = a;
    DWHmac first(key()), second(key());
    first.sign(a);
    second.sign(b);
    EXPECT_NE(a, b);
}

// Plays both ends of a connection. Each side first announces its own start number, and from then
// on each message carries the number its receiver expects next, so the two directions count
// independently.
TEST_F(DWHmacTest, TwoSignersExchangeSequencedMessages) {
    DWHmac a(key()), b(key());
    DWData parsed;
    std::string m = head("DWP/1.0 LOGIN", "user", "u1");
    a.sign(m);
    ASSERT_TRUE(receive(b, m));
    const uint32_t aStart = DWStringToUnsigned(m.substr(m.find("Sseq:") + 5));

    std::string r = head("DWP/1.0 LOGIN_REPLY");
    b.sign(r);
    ASSERT_NE(r.find("Sseq:"), std::string::npos);
    ASSERT_TRUE(receive(a, r));
    const uint32_t bStart = DWStringToUnsigned(r.substr(r.find("Sseq:") + 5));

    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::string fromA = head("DWP/1.0 STAT", "n", std::to_string(i));
        a.sign(fromA);
        // The cast makes the expected number wrap as 32-bit arithmetic does: with a start number
        // of 4294967295, the message for i = 1 carries Rseq:0.
        EXPECT_NE(fromA.find("Rseq:" + std::to_string(uint32_t(bStart + i)) + "\r\n"),
                  std::string::npos);
        EXPECT_TRUE(receive(b, fromA));
        std::string fromB = head("DWP/1.0 ACK");
        b.sign(fromB);
        EXPECT_NE(fromB.find("Rseq:" + std::to_string(uint32_t(aStart + i)) + "\r\n"),
                  std::string::npos);
        EXPECT_TRUE(receive(a, fromB));
    }
}

// A replayed, skipped or forged message is refused and leaves the sequence where it was, so the
// next genuine message still passes.
TEST_F(DWHmacTest, RefusalsLeaveSequenceUnchanged) {
    DWHmac a(key()), b(key());
    std::string first = head("DWP/1.0 LOGIN");
    a.sign(first);
    ASSERT_TRUE(receive(b, first));
    std::string reply = head("DWP/1.0 LOGIN_REPLY");
    b.sign(reply);
    ASSERT_TRUE(receive(a, reply));

    // Both messages are signed before either is delivered, so m1 carries the number b expects next
    // and m2 the one after it.
    std::string m1 = head("DWP/1.0 ONE");
    a.sign(m1);
    std::string m2 = head("DWP/1.0 TWO");
    a.sign(m2);

    std::string forged = m1;
    // The replacement has the same length and leaves the sequence and Sig lines alone, so only the
    // signature check can catch it.
    forged.replace(forged.find("ONE"), 3, "ONX");
    EXPECT_FALSE(receive(b, forged));
    EXPECT_TRUE(DWTestLog::loggedText("Message failed verification!"));

    DWHmac otherKey(DWStringToBase64("another key"));
    std::string wrongKey = head("DWP/1.0 ONE");
    std::string seqLine = m1.substr(m1.find("Rseq:"));
    // Drops the blank line of the new head and puts m1's Rseq line in its place. The result has
    // the right layout and the right number and is properly signed, but with another key, so the
    // key alone is the reason for the refusal.
    wrongKey =
        wrongKey.substr(0, wrongKey.size() - 2) + seqLine.substr(0, seqLine.find("\r\n") + 2);
    wrongKey +=
        "Sig:" + otherKey.generateSignature(wrongKey.data(), wrongKey.size(), true) + "\r\n\r\n";
    EXPECT_FALSE(receive(b, wrongKey));

    DWTestLog::clearCaptured();
    // The signature of m2 is good; only its number is one too high. Had the refusal moved the
    // counter, m1 would fail next. Once m1 is accepted the counter has passed it, so the same text
    // is refused the second time and m2 fits.
    EXPECT_FALSE(receive(b, m2));  // skips m1
    EXPECT_TRUE(DWTestLog::loggedText("Out of sequence message detected, expect: "));
    EXPECT_TRUE(receive(b, m1));
    EXPECT_FALSE(receive(b, m1));  // replay
    EXPECT_TRUE(receive(b, m2));
}

TEST_F(DWHmacTest, MalformedHeadsAreRefused) {
    DWHmac a(key());
    std::string first = head("DWP/1.0 PING");
    a.sign(first);
    // A genuine signature, 28 characters long, lets the cases below have a well-formed Sig line
    // although it doesn't match their text.
    const std::string sig = first.substr(first.find("Sig:") + 4, 28);
    struct {
        const char* what;
        std::string text;
        const char* log;
    } cases[] = {
        {"not terminated", first.substr(0, first.size() - 2), "improperly terminated message"},
        {"only Rseq before the start number", "DWP/1.0 PING\r\nRseq:5\r\nSig:" + sig + "\r\n\r\n",
         "unsequenced message"},
        {"unsigned", "DWP/1.0 PING\r\nSseq:5\r\n\r\n", "unsigned message"},
        {"blank after the colon", "DWP/1.0 PING\r\nSseq:5\r\nSig: " + sig + "\r\n\r\n",
         "improperly terminated message"},
        {"Sig not the last line", "DWP/1.0 PING\r\nSig:" + sig + "\r\nSseq:5\r\n\r\n",
         "improperly terminated message"},
        // 36 bytes follow the Sig line, so the cut lands on a line end and the signature is
        // checked.
        {"Sig not the last line, cut on a line end",
         "DWP/1.0 PING\r\nSig:" + sig + "\r\nPad:" + std::string(20, 'p') + "\r\nSseq:5\r\n\r\n",
         "Message failed verification!"},
        {"signature longer than the head", "A:1\r\nSig:" + std::string(60, 'Q') + "\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DWTestLog::clearCaptured();
        DWHmac b(key());
        DWData parsed;
        // The parser gets a terminated copy so that the headers can be read, while verifyMessage()
        // below sees the text unchanged and has to notice the missing end itself.
        DWData::deserialize(c.text + (DWEndsWith(c.text, "\r\n\r\n") ? "" : "\r\n\r\n"), parsed,
                            false);
        EXPECT_FALSE(b.verifyMessage(c.text, parsed));
        EXPECT_TRUE(DWTestLog::loggedText(c.log)) << DWTestLog::capturedText();
        // A refused opening message does not fix the peer's start number.
        EXPECT_TRUE(receive(b, first));
    }
}

// Covers signing without a sequence number and with an unusable key. The start number is announced
// only once, so a second message sent before anything came from the peer has no number to carry:
// it is still signed, with a logged warning, but has neither an Sseq nor an Rseq line.
TEST_F(DWHmacTest, NoSequenceNumberAndBadKey) {
    DWHmac a(key());
    std::string m1 = head("DWP/1.0 PING"), m2 = m1;
    a.sign(m1);
    a.sign(m2);
    EXPECT_TRUE(DWTestLog::loggedText("No sequence number available to sign with!"));
    EXPECT_EQ(m2.find("seq:"), std::string::npos);
    EXPECT_EQ(m2.rfind("DWP/1.0 PING\r\nSig:", 0), 0u);

    DWTestLog::clearCaptured();
    // "!" is not a base64 character, so no key can be decoded. Such an instance leaves a message
    // as it was when asked to sign and refuses even a correctly signed one. The log was cleared
    // just before, so the last check also covers what the constructor writes.
    DWHmac bad("!!!not base64!!!");
    std::string m3 = head("DWP/1.0 PING");
    const std::string before = m3;
    bad.sign(m3);
    EXPECT_EQ(m3, before);  // never signed with a key of undefined length
    EXPECT_FALSE(receive(bad, m1));
    EXPECT_FALSE(DWTestLog::loggedText("!!!not base64!!!")) << "the key text is never logged";
}
