#include "DWHttpAuthentication.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestLog.h"

namespace {

using Type = DWHttpAuthenticationType;

void startCapture() {
    DWTestLog::captureAll();
}

size_t loggedCount(const std::string& text) {
    return DWTestLog::capturedWith(text, DWLogCh::DW_HTTP_AUTHENTICATION).size();
}

size_t loggedTotal() {
    return DWTestLog::capturedOn(DWLogCh::DW_HTTP_AUTHENTICATION).size();
}

// Restores the process-wide NTLM switch after each test.
class DWHttpAuthenticationChallenges : public ::testing::Test {
protected:
    void TearDown() override { DWHttpAuthentication::s_ntlmAvailable = false; }
};

TEST_F(DWHttpAuthenticationChallenges, StrongestSupportedSchemeWins) {
    struct {
        const char* name;
        std::vector<std::string> values;
        bool ntlm;
        const Type* expected;
        const char* logLine;
    } cases[] = {
        {"ntlm available ranks above basic",
         {"Basic realm=\"proxy\"", "NTLM"},
         true,
         &Type::NTLM,
         nullptr},
        {"order does not matter", {"NTLM", "Basic realm=\"proxy\""}, true, &Type::NTLM, nullptr},
        {"ntlm unavailable gives basic",
         {"NTLM", "Basic realm=\"proxy\""},
         false,
         &Type::BASIC,
         "NTLM logic implemented, but local machine does not support it"},
        {"only the first challenge of a value",
         {"Basic realm=\"x\", NTLM"},
         true,
         &Type::BASIC,
         nullptr},
        {"bare scheme followed by a comma spoils the value",
         {"NTLM, Basic realm=\"x\""},
         true,
         nullptr,
         "Could not parse authentication type token successfully"},
        {"lower-case names", {"basic realm=x", "ntlm"}, true, &Type::NTLM, nullptr},
        {"lower-case basic", {"basic"}, false, &Type::BASIC, nullptr},
        {"unsupported only",
         {"Negotiate", "Digest realm=\"x\""},
         false,
         nullptr,
         "Common proxy type requested, but we do not support any of them"},
        {"unsupported and refused ntlm",
         {"Negotiate", "NTLM"},
         false,
         nullptr,
         "Common proxy type requested, but local machine does not support one or more of them"},
        {"unknown scheme",
         {"Bearer x"},
         false,
         nullptr,
         "Unsupported authentication type 'Bearer'"},
        {"blank value", {", \t ,"}, false, nullptr, "No authentication type"},
        {"line break skips the value",
         {"Basic realm=x\r\nX: y"},
         false,
         nullptr,
         "Control character detected in header value, ignoring"},
        {"delete byte skips the value",
         {"Basic\x7f"},
         false,
         nullptr,
         "Control character detected in header value, ignoring"},
        {"tab after the scheme spoils it",
         {"Basic\trealm=x"},
         false,
         nullptr,
         "Could not parse authentication type token successfully"},
        {"leading commas and blanks skipped", {" ,Basic realm=x"}, false, &Type::BASIC, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startCapture();
        DWHttpAuthentication::s_ntlmAvailable = c.ntlm;
        auto challenge = DWHttpAuthentication::parseStrongestChallengeFromHeaderValues(c.values);
        if (c.expected) {
            ASSERT_NE(nullptr, challenge);
            EXPECT_EQ(c.expected, challenge->type);
            EXPECT_TRUE(challenge->parameters.empty());
        } else {
            EXPECT_EQ(nullptr, challenge);
        }
        if (c.logLine) {
            EXPECT_EQ(1u, loggedCount(c.logLine)) << c.logLine;
        }
    }
}

TEST_F(DWHttpAuthenticationChallenges, DuplicatesAndEmptyInput) {
    startCapture();
    DWHttpAuthentication::ChallengeTable table;
    DWHttpAuthentication::parseChallengesFromHeaderValues(table,
                                                          {"Basic realm=a", "BASIC realm=b"});
    ASSERT_EQ(1u, table.size());
    EXPECT_EQ(&Type::BASIC, table.begin()->second.type);
    EXPECT_EQ(1u, loggedCount("Duplicate authentication type Basic detected, ignoring"));

    startCapture();
    EXPECT_EQ(nullptr, DWHttpAuthentication::parseStrongestChallengeFromHeaderValues({}));
    EXPECT_EQ(0u, loggedTotal());
}

TEST(DWHttpAuthentication, SchemeIdsRankStrength) {
    EXPECT_EQ(100u, Type::BASIC.getId());
    EXPECT_EQ(75u, Type::DIGEST.getId());
    EXPECT_EQ(50u, Type::NTLM.getId());
    EXPECT_EQ(35u, Type::KERBEROS.getId());
    EXPECT_EQ(25u, Type::NEGOTIATE.getId());
    EXPECT_EQ(19u, DWHttpAuthentication::S_TOKEN_SEPARATORS.size());
    EXPECT_FALSE(DWHttpAuthentication::s_ntlmAvailable);
}

TEST(DWHttpAuthentication, ParseToken) {
    struct {
        const char* text;
        size_t start;
        const char* delimiters;
        const char* token;
        size_t end;
    } cases[] = {
        {"Basic realm=x", 0, " ", "Basic", 5},
        {"  NTLM", 2, " ", "NTLM", 6},
        {"NTLM,", 0, " ", "", 5},
        {"a=b", 0, " ", "", 3},
        {"abc;def", 0, ";", "abc", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        size_t end = 99;
        EXPECT_EQ(c.token, DWHttpAuthentication::parseToken(c.text, c.start, c.delimiters, &end));
        EXPECT_EQ(c.end, end);
    }
}

TEST(DWHttpAuthentication, BasicCredentials) {
    EXPECT_EQ("QWxhZGRpbjpvcGVuIHNlc2FtZQ==",
              DWHttpAuthentication::encodeBasicCredentials("Aladdin", "open sesame"));
    EXPECT_EQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==",
              DWHttpAuthentication::basicAuthorizationValue("Aladdin", "open sesame"));
    EXPECT_EQ("Og==", DWHttpAuthentication::encodeBasicCredentials("", ""));
    EXPECT_EQ("dTpwOnc=", DWHttpAuthentication::encodeBasicCredentials("u", "p:w"));
}

}  // namespace
