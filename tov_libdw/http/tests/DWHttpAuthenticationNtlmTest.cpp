/*
 * Exercises the NTLM proxy handshake and the decoder that writes its messages to the log.
 * Hand-built binary messages go in, and the tests compare return values and the exact lines
 * captured on the NTLM log channel, whose byte ranges follow from the layout the builders produce.
 * The security function table, the failure flag and the captured log are process-wide, so the
 * fixture and the tests that alter them put them into a known state first. The last test swaps the
 * table for fake functions, to reach statuses chosen by the test.
 */
#include "DWHttpAuthenticationNtlm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DWHttpAuthenticationNtlmWin.h"
#include "DWHttpResponse.h"
#include "DWStrUtils.h"
#include "TestLog.h"

namespace {

using Ntlm = DWHttpAuthenticationNtlm;
using NtlmWin = DWHttpAuthenticationNtlmWin;

const std::string S_TARGET = "proxy.example:8080";

// Low byte first: 0x0201 becomes 01 02. Only 16 bits fit, and the cast of v >> 8 drops whatever
// lies above them.
void put16(std::string& m, uint32_t v) {
    m += static_cast<char>(v & 0xff);
    m += static_cast<char>(v >> 8);
}

void put32(std::string& m, uint32_t v) {
    put16(m, v & 0xffff);
    put16(m, v >> 16);
}

// Low half first, which makes all eight bytes little-endian: 116444736000000000 becomes 00 80 3e
// d5 de b1 9d 01, as the timestamp test expects.
void put64(std::string& m, uint64_t v) {
    put32(m, static_cast<uint32_t>(v));
    put32(m, static_cast<uint32_t>(v >> 32));
}

// One target information block: two bytes of type, two bytes of content length, then the content.
// The length counts bytes, not characters, so "Domain" in UTF-16 gives 12 and a block of 16 bytes.
std::string block(uint32_t type, const std::string& content) {
    std::string b;
    put16(b, type);
    put16(b, static_cast<uint32_t>(content.size()));
    return b + content;
}

// Two blocks of 16 bytes and a terminator of 4, 36 bytes in all. The offsets expected further down
// depend on this size and on "Domain" coming first.
const std::string S_TARGET_INFO =
    block(2, DWNtlm::utf16le(u"Domain")) + block(1, DWNtlm::utf16le(u"Server")) + block(0, "");

// A challenge: target name "Domain" (UTF-16), server challenge 0123456789abcdef, the target
// information after the name.
std::string challengeMessage(const std::string& targetInfo, uint32_t flags = 0xe2898215) {
    const std::string name = DWNtlm::utf16le(u"Domain");
    // The explicit length keeps the zero byte that ends the signature; without it the constructor
    // would stop at seven characters and shift each later field.
    std::string m("NTLMSSP\0", 8);
    put32(m, 2);
    put16(m, static_cast<uint32_t>(name.size()));
    put16(m, static_cast<uint32_t>(name.size()));
    // The fixed part is 56 bytes: signature 8, type 4, name buffer 8, flags 4, challenge 8,
    // context 8, information buffer 8, version 8. The name therefore starts at 56.
    put32(m, 56);
    put32(m, flags);
    m += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    m.append(8, '\0');
    put16(m, static_cast<uint32_t>(targetInfo.size()));
    put16(m, static_cast<uint32_t>(targetInfo.size()));
    // 56 + 12 bytes of name puts the target information at 68.
    put32(m, static_cast<uint32_t>(56 + name.size()));
    // Major 6, minor 1, then the build number with its low byte first: b1 1d is 0x1db1, or 7601.
    m += std::string("\x06\x01\xb1\x1d\0\0\0\x0f", 8);
    return m + name + targetInfo;
}

// Parses a complete response text. The expectations are not fatal, so a text that fails to parse
// marks the test as failed but still yields an object.
std::unique_ptr<DWHttpResponse> response(const std::string& text) {
    auto r = std::make_unique<DWHttpResponse>();
    size_t consumed = 0;
    EXPECT_TRUE(r->read(text, consumed, true));
    EXPECT_TRUE(r->isComplete());
    return r;
}

// Takes a fresh snapshot of the NTLM channel at each call. An index from lineStarting fits a later
// snapshot only while nothing has been logged or cleared in between.
std::vector<std::string> ntlmLines() {
    std::vector<std::string> lines;
    for (const auto& line : DWTestLog::capturedOn(DWLogCh::DW_HTTP_AUTHENTICATION_NTLM))
        lines.push_back(DWTestLog::bare(line));
    return lines;
}

// Compares whole lines, so a line with anything before or after the text does not count.
bool hasLine(const std::string& text) {
    for (const std::string& line : ntlmLines())
        if (line == text) return true;
    return false;
}

// Not limited to the NTLM channel, unlike hasLine, which is why the checks for leaked secrets use
// it.
bool loggedAnywhere(const std::string& text) {
    return !DWTestLog::capturedWith(text).empty();
}

// Index of the first line that starts with the text; -1 when none.
int lineStarting(const std::string& text) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. The index
    // lets a test compare the order of two lines.
    const std::vector<std::string> lines = ntlmLines();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(text, 0) == 0) return static_cast<int>(i);
    return -1;
}

class DWHttpAuthenticationNtlmTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        // A test may have left the flag set, and it makes staticInit and create fail even when the
        // function table is loaded.
        NtlmWin::s_initFailed = false;
        // Initialises only when there is no table, since a second staticInit would merely log that
        // it had been done already. The table then stays for the following tests.
        if (!NtlmWin::s_securityFunctions) {
            ASSERT_TRUE(NtlmWin::staticInit());
        }
        // Drops the lines of the initialisation, so each test sees only its own.
        DWTestLog::clearCaptured();
    }
    // create hands out a raw pointer that the caller deletes, so it is wrapped at once. It yields
    // null before staticInit has succeeded.
    std::unique_ptr<NtlmWin> created() {
        return std::unique_ptr<NtlmWin>(NtlmWin::create(S_TARGET));
    }
};

}  // namespace

// ----- process-wide start ----------------------------------------------------------------------

TEST(DWHttpAuthenticationNtlmStatic, InitialisationOnceAndCreateAfterIt) {
    DWTestLog::captureAll();
    // Forgets what an earlier test may have loaded, so that the start of the process can be played
    // again in any test order.
    NtlmWin::s_securityFunctions = nullptr;
    NtlmWin::s_securityLibrary = nullptr;
    NtlmWin::s_initFailed = false;
    EXPECT_EQ(nullptr, NtlmWin::create(S_TARGET));
    ASSERT_TRUE(NtlmWin::staticInit());
    EXPECT_GE(NtlmWin::s_maxTokenSize, 1024u);
    std::unique_ptr<NtlmWin> ntlm(NtlmWin::create(S_TARGET));
    ASSERT_NE(nullptr, ntlm);
    EXPECT_EQ(S_TARGET, ntlm->getTarget());
    // Repeating the initialisation is not an error: it returns true and leaves a line in the log.
    EXPECT_TRUE(NtlmWin::staticInit());
    EXPECT_TRUE(hasLine("Initialization called when initialization has already been performed"));
    // The failure flag outranks a loaded table: with the functions still in place, both staticInit
    // and create now refuse.
    NtlmWin::s_initFailed = true;
    EXPECT_FALSE(NtlmWin::staticInit());
    EXPECT_TRUE(hasLine("Initialization has already failed"));
    EXPECT_EQ(nullptr, NtlmWin::create(S_TARGET));
    NtlmWin::s_initFailed = false;
}

// The first backslash separates domain from user, and later ones belong to the user name. A login
// without any has an empty domain.
TEST(DWHttpAuthenticationNtlmStatic, LoginsSplitIntoDomainAndUser) {
    struct {
        std::string login;
        std::u16string domain;
        std::u16string user;
    } cases[] = {
        {"D\\u", u"D", u"u"},
        {"u", u"", u"u"},
        {"a\\b\\c", u"a", u"b\\c"},
        {"", u"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        NtlmWin::AuthIdentity identity;
        ASSERT_TRUE(identity.populate(c.login, "pw"));
        // Explicit identities even for empty texts: the buffers exist with their terminators.
        ASSERT_NE(nullptr, identity.User);
        ASSERT_NE(nullptr, identity.Domain);
        EXPECT_EQ(c.user, std::u16string(identity.User, identity.UserLength));
        EXPECT_EQ(c.domain, std::u16string(identity.Domain, identity.DomainLength));
        EXPECT_EQ(u"pw", std::u16string(identity.Password, identity.PasswordLength));
        // The terminator follows the text but is not counted in UserLength.
        EXPECT_EQ(0, identity.User[identity.UserLength]);
        EXPECT_EQ(SEC_WINNT_AUTH_IDENTITY_UNICODE, identity.Flags);
        identity.clear();
        EXPECT_EQ(nullptr, identity.Password);
        EXPECT_EQ(0u, identity.PasswordLength);
    }
    // Plain TEST cases do not run the fixture's SetUp, so capturing is switched on here before the
    // warning is expected.
    DWTestLog::captureAll();
    NtlmWin::AuthIdentity twice;
    ASSERT_TRUE(twice.populate("a\\b", "x"));
    // A second populate warns but goes ahead, and the later login is the one that stays.
    ASSERT_TRUE(twice.populate("c\\d", "y"));
    EXPECT_TRUE(hasLine("Populating username when data is non-NULL"));
    EXPECT_EQ(u"d", std::u16string(twice.User, twice.UserLength));
}

TEST(DWHttpAuthenticationNtlmStatic, StatusTexts) {
    EXPECT_EQ("Invalid token", NtlmWin::securityStatusText(SEC_E_INVALID_TOKEN));
    EXPECT_EQ("No credentials", NtlmWin::securityStatusText(SEC_E_NO_CREDENTIALS));
    EXPECT_EQ("Message number out of sequence", NtlmWin::securityStatusText(SEC_E_OUT_OF_SEQUENCE));
    EXPECT_EQ("Continue needed", NtlmWin::securityStatusText(SEC_I_CONTINUE_NEEDED));
    EXPECT_EQ("Unknown", NtlmWin::securityStatusText(12345));
}

// ----- header values ---------------------------------------------------------------------------

TEST_F(DWHttpAuthenticationNtlmTest, ChallengeFromTheProxyAuthenticateValues) {
    // The cases show that the scheme name is matched without regard to case, that a run of spaces
    // separates like one space, and that a surplus token is logged and ignored. A scheme without
    // data, no NTLM offer at all, or a status other than 407 gives no challenge.
    const std::string head = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    struct {
        const char* name;
        std::string response;
        bool ok;
        std::string challenge;
        std::string line;
    } cases[] = {
        {"Basic then NTLM data",
         head + "Proxy-Authenticate: Basic realm=\"x\"\r\nProxy-Authenticate: NTLM TlRMTVNT\r\n"
                "Content-Length: 0\r\n\r\n",
         true, "TlRMTVNT", "Skipping requested authentication type 'Basic' while negotiating NTLM"},
        {"bare NTLM", head + "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n", false, "",
         "Expected 2 tokens in header value 'NTLM' for '" + S_TARGET + "'"},
        {"three tokens", head + "Proxy-Authenticate: ntlm  abc def\r\nContent-Length: 0\r\n\r\n",
         true, "abc",
         "Received 3 tokens, but expected only 2 in header value 'ntlm  abc def' for '" + S_TARGET +
             "', continuing"},
        {"no NTLM",
         head + "Proxy-Authenticate: Basic realm=x\r\nProxy-Authenticate: Digest a=b\r\n"
                "Content-Length: 0\r\n\r\n",
         false, "",
         "Received non-NTLM authentication type(s) while negotiating NTLM 'Basic, Digest' for '" +
             S_TARGET + "'"},
        {"not a 407", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "",
         "Unexpected response 'HTTP/1.1 200 OK' for '" + S_TARGET + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        auto ntlm = created();
        std::string challenge = "unchanged";
        EXPECT_EQ(c.ok, ntlm->extractMessageType2FromResponse(*response(c.response), challenge));
        // The challenge is compared only on success; what a refusal leaves in it is not laid down
        // by this test.
        if (c.ok) {
            EXPECT_EQ(c.challenge, challenge);
        }
        EXPECT_TRUE(hasLine(c.line)) << c.line;
    }
}

// ----- the handshake and its decoded log ----------------------------------------------------

TEST_F(DWHttpAuthenticationNtlmTest, HandshakeValuesAndTheirDecodedLines) {
    auto ntlm = created();
    std::string type1;
    ASSERT_TRUE(ntlm->formMessageType1("Domain\\User", "Password", type1));
    // Base64 turns 12 bytes into 16 characters, so this prefix covers exactly the signature and
    // message type 1.
    EXPECT_EQ(0u, type1.rfind("NTLM TlRMTVNTUAABAAAA", 0)) << type1;
    EXPECT_TRUE(hasLine("Signature - Bytes[0-8) = 0x4e544c4d53535000 => NTLMSSP"));
    EXPECT_TRUE(hasLine("NTLM message type - Bytes[8-12) = 0x01000000 => 1"));
    EXPECT_TRUE(hasLine("Flags - Bytes[12-16) = 0x078208a0"));
    // The raw bytes 07 82 08 a0 are little-endian, which gives 0xa0088207. Its set bits are 0, 1,
    // 2, 9, 15, 19, 29 and 31, the eight names listed here; bit 5 is clear, so "Negotiate Seal"
    // must not appear.
    for (const char* bit : {"[00] Negotiate Unicode", "[01] Negotiate OEM", "[02] Request Target",
                            "[09] Negotiate NTLM", "[15] Negotiate Always Sign",
                            "[19] Negotiate NTLM2 Key", "[29] Negotiate 128", "[31] Negotiate 56"})
        EXPECT_TRUE(hasLine(bit)) << bit;
    EXPECT_FALSE(hasLine("[05] Negotiate Seal"));
    EXPECT_TRUE(
        hasLine("OS Version - Bytes[32-40) = 0x0000000000000000 => Major Version 0, Minor "
                "Version 0, Build Number 0, Unknown Reserved 0x00000000"));

    // Both messages produce lines with the same beginnings, so those of the first must go before
    // lineStarting can find those of the next two.
    DWTestLog::clearCaptured();
    const std::string challenge = challengeMessage(S_TARGET_INFO);
    std::string type3;
    ASSERT_TRUE(ntlm->formMessageType3(DWStringToBase64(challenge), type3));
    EXPECT_EQ(0u, type3.rfind("NTLM TlRMTVNTUAADAAAA", 0)) << type3;
    // The challenge.
    EXPECT_TRUE(
        hasLine("Target Name Security Buffer - Bytes[12-20) = 0x0c000c0038000000 => "
                "Offset 56, Length 12, Allocated Length 12"));
    EXPECT_TRUE(hasLine("Challenge - Bytes[24-32) = 0x0123456789abcdef"));
    EXPECT_TRUE(
        hasLine("OS Version - Bytes[48-56) = 0x0601b11d0000000f => Major Version 6, Minor "
                "Version 1, Build Number 7601, Unknown Reserved 0x0000000f"));
    EXPECT_TRUE(
        hasLine("Target Name Data - Bytes[56-68) = 0x44006f006d00610069006e00 => "
                "0x446f6d61696e 'Domain'"));
    // 56 bytes of fixed part, 12 of name and 16 of the "Domain" block put the second block at 84.
    EXPECT_TRUE(hasLine("Target block - Bytes[84-100) = Type 1 (Server Name), Content Length 12"));
    EXPECT_TRUE(
        hasLine("Target block content 0x530065007200760065007200 => 0x536572766572 "
                "'Server'"));
    EXPECT_FALSE(hasLine("No terminating block found"));
    // Without "Negotiate Local Call" the context field is not shown.
    EXPECT_EQ(-1, lineStarting("Context - "));
    // The answer: names as text, responses by range only.
    EXPECT_NE(-1, lineStarting("User Name Data - Bytes["));
    EXPECT_TRUE(ntlmLines()[lineStarting("User Name Data - Bytes[")].find("=> 0x55736572 'User'") !=
                std::string::npos);
    const int lm = lineStarting("LM Response Data - Bytes[");
    ASSERT_NE(-1, lm);
    // A line that ends with the bracket of its range shows no value after it.
    EXPECT_EQ(')', ntlmLines()[lm].back());
    EXPECT_NE(-1, lineStarting("Md5 Contents - Bytes["));
    EXPECT_NE(-1, lineStarting("Blob Signature - Bytes["));
    EXPECT_NE(-1, lineStarting("Unknown2 - Bytes["));
    // Nothing secret reaches the log: neither the password nor the proof nor the header value.
    const std::string key =
        DWStringToHex(DWNtlm::ntowfv2(DWNtlm::ntHash(u"Password"), u"User", u"Domain"));
    // The key is searched for as hexadecimal text, because that is how the decoder prints bytes.
    // For the header value, substr(5, 40) skips "NTLM " and takes the next 40 Base64 characters.
    EXPECT_FALSE(loggedAnywhere("Password"));
    EXPECT_FALSE(loggedAnywhere(key));
    EXPECT_FALSE(loggedAnywhere(type3.substr(5, 40)));
}

// Raising the level to warnings must silence the decoder without changing the handshake. The empty
// log also shows that a normal exchange raises no warning.
TEST_F(DWHttpAuthenticationNtlmTest, DecoderRunsOnlyWithInfo) {
    DWTestLog::captureAll("*,WARN+");
    auto ntlm = created();
    std::string type1, type3;
    ASSERT_TRUE(ntlm->formMessageType1("u", "p", type1));
    ASSERT_TRUE(ntlm->formMessageType3(DWStringToBase64(challengeMessage(S_TARGET_INFO)), type3));
    EXPECT_TRUE(ntlmLines().empty());
}

// The challenge is decoded as far as it goes; the package refuses it, and the object is still
// deleted safely afterwards.
TEST_F(DWHttpAuthenticationNtlmTest, TruncatedChallengeIsRefused) {
    auto ntlm = created();
    std::string type1, type3 = "unchanged";
    ASSERT_TRUE(ntlm->formMessageType1("u", "p", type1));
    DWTestLog::clearCaptured();
    // 31 bytes hold the name buffer [12-20) and the flags [20-24) whole, but cut the challenge
    // [24-32) one byte short and leave nothing of the fields behind it.
    const std::string challenge = challengeMessage(S_TARGET_INFO).substr(0, 31);
    EXPECT_FALSE(ntlm->formMessageType3(DWStringToBase64(challenge), type3));
    // The output is written only on success.
    EXPECT_EQ("unchanged", type3);
    const int name = lineStarting("Target Name Security Buffer - Bytes[12-20) = ");
    const int flags = lineStarting("Flags - Bytes[20-24) = ");
    const int info = lineStarting(
        "Target Info Security Buffer - Bytes[40-48) could not be extracted as there is not enough "
        "data in message, size 31");
    const int version = lineStarting(
        "OS Version - Bytes[48-56) could not be extracted as there is not enough data in message, "
        "size 31");
    EXPECT_NE(-1, name);
    // A missing line has index -1, so this chain fails if one of the four is absent as well as
    // when the order is wrong.
    EXPECT_LT(name, flags);
    EXPECT_LT(flags, info);
    EXPECT_LT(info, version);
    EXPECT_EQ(-1, lineStarting("Challenge - "));
    EXPECT_TRUE(hasLine("Could not initialize security context: Invalid token"));
    ntlm.reset();

    // Nor does anything not Base64 reach a message: the empty challenge is refused too.
    auto other = created();
    ASSERT_TRUE(other->formMessageType1("u", "p", type1));
    EXPECT_FALSE(other->formMessageType3("!!!", type3));
    EXPECT_TRUE(hasLine("Message does not have sufficient size to log signature"));
}

// A walk that runs out of data returns false: no terminator, a cut header or cut content. Data
// behind the terminator, a terminator with a length and an unknown type are logged only, and the
// result stays true.
TEST_F(DWHttpAuthenticationNtlmTest, TargetInfoWalk) {
    // Four bytes of header and one UTF-16 letter, 6 bytes in all. Two more zero bytes make 8,
    // while the next header would have to end at 10, the numbers of the "short header" case.
    const std::string unterminated = block(1, DWNtlm::utf16le(u"S"));
    const std::string zeroLength = std::string(4, '\0');
    struct {
        const char* name;
        std::string info;
        bool ok;
        std::string line;
    } cases[] = {
        {"ends after a block", unterminated, false, "No terminating block found"},
        {"content runs past", block(2, "abcd").substr(0, 6), false,
         "Not enough data to read block content, target info length 6, block content start "
         "offset 4, block content length 4"},
        {"short header", unterminated + std::string(2, '\0'), false,
         "Not enough data to read block header, target info length 8, block header end offset 10"},
        {"data after the end", zeroLength + "xy", true,
         "More data after terminating block, target info length 6, terminating block end offset "
         "4"},
        {"terminator with length", block(0, "ab"), true,
         "Terminating block has non-zero length of 2"},
        {"unknown type", block(9, "\x01\x02") + zeroLength, true,
         "Target block - Bytes[10-16) = Type 9 (Unknown), Content Length 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        // The ten filler bytes tell two kinds of offset apart. Block ranges count from the start
        // of the message, hence Bytes[10-16), while the offsets in the complaints count from the
        // start of the target information.
        const std::string message = std::string(10, 'm') + c.info;
        EXPECT_EQ(c.ok, Ntlm::logTargetInfo(message, 10, c.info.size()));
        EXPECT_TRUE(hasLine(c.line)) << c.line;
    }
    DWTestLog::clearCaptured();
    // Offset 2 plus length 10 ends at 12, beyond the five bytes there are, so the walk does not
    // begin.
    EXPECT_FALSE(Ntlm::logTargetInfo("short", 2, 10));
    EXPECT_TRUE(hasLine("Message size 5 < ending offset 12"));
}

TEST_F(DWHttpAuthenticationNtlmTest, NtlmResponseFields) {
    // An NTLMv2 response of 1970-01-01 in Windows file time, then one of time 0.
    auto v2 = [](uint64_t time) {
        // The parts add up to 84 bytes: proof [0-16), blob signature and zeros [16-24), time
        // [24-32), nonce [32-40), four zero bytes [40-44), target information [44-80) and four
        // closing zero bytes [80-84).
        std::string r(16, '\x11');
        r += std::string("\x01\x01\0\0\0\0\0\0", 8);
        put64(r, time);
        r += std::string(8, '\xaa');
        r.append(4, '\0');
        r += S_TARGET_INFO;
        r.append(4, '\0');
        return r;
    };
    // File time counts units of 100 ns, so 116444736000000000 is 11644473600 seconds, the distance
    // to 1970. Time 0 less that distance wraps in 64 bits to 18446744062065078016. A response of
    // 24 bytes is taken as version 1, and the cut to 30 bytes ends inside the timestamp.
    struct {
        const char* name;
        std::string response;
        std::string line;
    } cases[] = {
        {"1970", v2(116444736000000000ULL),
         "Timestamp - Bytes[24-32) = 0x00803ed5deb19d01 => 116444736000000000 (Unix epoch time 0)"},
        {"before 1970 wraps", v2(0),
         "Timestamp - Bytes[24-32) = 0x0000000000000000 => 0 (Unix epoch time "
         "18446744062065078016)"},
        {"version 1", std::string(24, 'x'), "NTLMv1 DES-ciphertext - Bytes[0-24)"},
        {"too short", std::string(10, 'x'), "Not enough content for a NTLMv2 message"},
        {"cut in the blob", v2(0).substr(0, 30), "Not enough content for NTLMv2 message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        Ntlm::logNtlmResponseData(c.response, 0, c.response.size());
        EXPECT_TRUE(hasLine(c.line)) << c.line;
        // The range of the whole response is logged in every case, even when its content is then
        // found too short.
        EXPECT_TRUE(
            hasLine("NTLM Response Data - Bytes[0-" + std::to_string(c.response.size()) + ")"));
    }
    DWTestLog::clearCaptured();
    const std::string full = v2(0);
    Ntlm::logNtlmResponseData(full, 0, full.size());
    EXPECT_TRUE(hasLine("Md5 Contents - Bytes[0-16)"));
    EXPECT_TRUE(hasLine("Nonce - Bytes[32-40) = 0xaaaaaaaaaaaaaaaa"));
    EXPECT_NE(-1, lineStarting("Target Info - Bytes[44-" + std::to_string(full.size() - 4) + ")"));
    EXPECT_TRUE(hasLine("Unknown2 - Bytes[" + std::to_string(full.size() - 4) + "-" +
                        std::to_string(full.size()) + ") = 0x00000000"));
}

// Each case gets one step further than the one before: signature size, type size, signature bytes,
// type value, flags. The 13-byte message holds its 12-byte head and a single byte of the flags,
// which end at 16.
TEST_F(DWHttpAuthenticationNtlmTest, HeaderAndFieldEdges) {
    struct {
        const char* name;
        std::string message;
        std::string line;
    } cases[] = {
        {"seven bytes", "NTLMSSP", "Message does not have sufficient size to log signature"},
        {"signature only", std::string("NTLMSSP\0", 8),
         "Message does not have sufficient size to extract the message type"},
        {"bad signature", std::string("NTLMSSX\0\x02\0\0\0", 12),
         "Improper signature 4e544c4d53535800 != 4e544c4d53535000"},
        {"type 7", std::string("NTLMSSP\0\x07\0\0\0", 12), "Improper message type 7"},
        {"flags missing", std::string("NTLMSSP\0\x01\0\0\0\x01", 13),
         "Flags could not be parsed as there is not enough data in message, size 13 < 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        Ntlm::logMessageType1(c.message);
        EXPECT_TRUE(hasLine(c.line)) << c.line;
    }
    // A buffer whose payload leaves the message, and one longer than it is allocated.
    std::string m = challengeMessage(S_TARGET_INFO);
    // The name buffer lies at [12-20): length in 12-13, allocated length in 14-15, offset from 16
    // on. Changing one low byte each is enough, since the higher bytes are zero.
    m[14] = 2;                        // allocated 2 < length 12
    m[16] = static_cast<char>(0xf0);  // offset 240
    DWTestLog::clearCaptured();
    Ntlm::logMessageType2(m);
    EXPECT_TRUE(hasLine("Target Name Security Buffer has length 12 > allocated length 2"));
    // The end is the offset plus the length, not the allocated length: 240 + 12 = 252, beyond the
    // 104 bytes of the message.
    EXPECT_TRUE(hasLine("Target Name data corrupt due to message size " + std::to_string(m.size()) +
                        " < end offset 252"));
    // "Negotiate Local Call" shows the context field in two halves.
    DWTestLog::clearCaptured();
    // 0x4201 has bit 14 set, which the default flags 0xe2898215 lack; that bit brings out the
    // context field.
    Ntlm::logMessageType2(challengeMessage(S_TARGET_INFO, 0x4201));
    EXPECT_TRUE(hasLine("Context - Bytes[32-40) = 0x00000000, 0x00000000"));
}

// ----- statuses of a package that behaves otherwise ------------------------------------------

namespace {

// The table holds plain function pointers, which cannot carry state, so the test steers the fakes
// and reads their count through these variables.
DWSecStatus s_acquireStatus = SEC_E_OK;
DWSecStatus s_initStatus = SEC_E_OK;
int s_deleted = 0;

DWSecStatus fakeAcquire(const char16_t*, const char16_t*, uint32_t, void*, const DWSecAuthIdentity*,
                        void*, void*, DWSecHandle* credential, int64_t*) {
    // The handle is marked only on success; after a refusal it stays untouched and there is
    // nothing to give back.
    if (s_acquireStatus == SEC_E_OK) credential->dwLower = 1;
    return s_acquireStatus;
}

// Writes a token of four bytes and answers the status chosen by the test.
DWSecStatus fakeInit(DWSecHandle*, DWSecHandle*, const char16_t*, uint32_t, uint32_t, uint32_t,
                     DWSecBufferDesc*, uint32_t, DWSecHandle* newContext, DWSecBufferDesc* output,
                     uint32_t*, int64_t*) {
    // The context is marked whatever the status is. After a refused first call the test still
    // expects a single release, so that context must not be counted as one to give back.
    newContext->dwLower = 2;
    std::memcpy(output->pBuffers[0].pvBuffer, "tokn", 4);
    // The length written here, not the size of the buffer offered, decides how much becomes the
    // header value: four bytes, "tokn".
    output->pBuffers[0].cbBuffer = 4;
    return s_initStatus;
}

DWSecStatus fakeRelease(DWSecHandle*) {
    ++s_deleted;
    return SEC_E_OK;
}

DWSecStatus fakeComplete(DWSecHandle*, DWSecBufferDesc*) {
    return SEC_E_OK;
}

// The entries go by position. fakeRelease stands in two of them, so credentials and contexts add
// to the same counter.
const DWSecurityFunctionTable S_FAKE_TABLE = {
    nullptr, nullptr, fakeAcquire, fakeInit, fakeComplete, fakeRelease, fakeRelease,
};

}  // namespace

TEST_F(DWHttpAuthenticationNtlmTest, PackageStatusesDecideTheHandshake) {
    // The table is shared by the process and SetUp loads one only when there is none, so the fake
    // would remain for later tests unless the real one is put back at the end.
    const DWSecurityFunctionTable* real = NtlmWin::s_securityFunctions;
    NtlmWin::s_securityFunctions = &S_FAKE_TABLE;
    struct {
        const char* name;
        DWSecStatus acquire, first, second;
        bool type1, type3;
        std::string line;
        int released;  // handles the destructor gives back
    } cases[] = {
        {"no credentials", SEC_E_NO_CREDENTIALS, SEC_E_OK, SEC_E_OK, false, false,
         "Could not get credentials handle: No credentials", 0},
        {"complete needed", SEC_E_OK, SEC_I_COMPLETE_NEEDED, SEC_E_OK, true, true, "", 2},
        {"refused negotiate", SEC_E_OK, SEC_E_TARGET_UNKNOWN, SEC_E_OK, false, false,
         "Could not initialize security context: Target unknown", 1},
        {"a further exchange after the challenge", SEC_E_OK, SEC_I_CONTINUE_NEEDED,
         SEC_I_CONTINUE_NEEDED, true, false,
         "Could not initialize security context: Continue needed", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::captureAll("*,WARN+");
        s_acquireStatus = c.acquire;
        // The first status answers the negotiate message and the second the challenge.
        // SEC_I_CONTINUE_NEEDED is therefore a success in the first place and an error in the
        // second, where no further message can follow.
        s_initStatus = c.first;
        s_deleted = 0;
        {
            // The inner block ends the object's life before the count is read, because the
            // destructor does the releasing.
            auto ntlm = created();
            std::string type1, type3;
            EXPECT_EQ(c.type1, ntlm->formMessageType1("u", "p", type1));
            if (c.type1) {
                EXPECT_EQ("NTLM " + DWStringToBase64("tokn"), type1);
                s_initStatus = c.second;
                // The fake ignores its input, so any Base64 text serves as the challenge.
                EXPECT_EQ(c.type3, ntlm->formMessageType3(DWStringToBase64("challenge"), type3));
            }
        }
        // Nothing is released when no credentials were obtained, one handle when the negotiate
        // message was refused, and two once a context exists, even if the challenge then fails.
        EXPECT_EQ(c.released, s_deleted);
        if (!c.line.empty()) {
            EXPECT_TRUE(hasLine(c.line)) << c.line;
        }
    }
    NtlmWin::s_securityFunctions = real;
}
