#include "DWSecurityInterface.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "DWStrUtils.h"
#include "TestSupport.h"

// gss-ntlmssp keeps the digests it fetched from OpenSSL for the life of the process, which the
// leak checker reports at exit; our own allocations stay checked. OpenSSL keeps no frame
// pointers, so only the slow unwinder sees the library under it.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:gssntlmssp.so\n";
}

namespace {

std::string hex(const std::string& bytes) {
    return DWStringToHex(bytes);
}

std::string bytes(const std::string& hexText) {
    std::string out(hexText.size() / 2, '\0');
    DWHexToBytes(hexText, &out[0], out.size());
    return out;
}

void put16(std::string& m, uint32_t v) {
    m += static_cast<char>(v & 0xff);
    m += static_cast<char>(v >> 8);
}

void put32(std::string& m, uint32_t v) {
    put16(m, v & 0xffff);
    put16(m, v >> 16);
}

uint32_t read16(const std::string& m, size_t at) {
    return static_cast<unsigned char>(m[at]) | (static_cast<unsigned char>(m[at + 1]) << 8);
}

uint32_t read32(const std::string& m, size_t at) {
    return read16(m, at) | (read16(m, at + 2) << 16);
}

std::string block(uint32_t type, const std::string& content) {
    std::string b;
    put16(b, type);
    put16(b, static_cast<uint32_t>(content.size()));
    return b + content;
}

// The target information of the published example: domain "Domain", server "Server".
const std::string S_EXAMPLE_TARGET_INFO =
    block(2, DWNtlm::utf16le(u"Domain")) + block(1, DWNtlm::utf16le(u"Server")) + block(0, "");

// A challenge message: target name "Domain" then the target information.
std::string challengeMessage(const std::string& targetInfo, uint32_t flags = 0xe2898215) {
    const std::string name = DWNtlm::utf16le(u"Domain");
    std::string m("NTLMSSP\0", 8);
    put32(m, 2);
    put16(m, static_cast<uint32_t>(name.size()));
    put16(m, static_cast<uint32_t>(name.size()));
    put32(m, 56);
    put32(m, flags);
    m += bytes("0123456789abcdef");
    m.append(8, '\0');
    put16(m, static_cast<uint32_t>(targetInfo.size()));
    put16(m, static_cast<uint32_t>(targetInfo.size()));
    put32(m, static_cast<uint32_t>(56 + name.size()));
    m.append(8, '\0');
    return m + name + targetInfo;
}

// The payload of the authenticate message's security buffer at `at`.
std::string field(const std::string& m, size_t at) {
    return m.substr(read32(m, at + 4), read16(m, at));
}

}  // namespace

// The published NTLMv2 example: user "User", domain "Domain", password "Password", time 0.
TEST(DWSecurityInterface, KnownAnswersOfNtlmV2) {
    const std::string ntHash = DWNtlm::ntHash(u"Password");
    EXPECT_EQ("a4f49c406510bdcab6824ee7c30fd852", hex(ntHash));
    const std::string ntowf = DWNtlm::ntowfv2(ntHash, u"User", u"Domain");
    EXPECT_EQ("0c868a403bfd7a93a3001ef22ef02e3f", hex(ntowf));
    // The user name is upper-cased, the domain is not.
    EXPECT_EQ(ntowf, DWNtlm::ntowfv2(ntHash, u"uSeR", u"Domain"));
    EXPECT_NE(ntowf, DWNtlm::ntowfv2(ntHash, u"User", u"DOMAIN"));
    const DWNtlm::V2Response r = DWNtlm::computeV2(
        ntowf, bytes("0123456789abcdef"), bytes("aaaaaaaaaaaaaaaa"), 0, S_EXAMPLE_TARGET_INFO);
    EXPECT_EQ("68cd0ab851e51c96aabc927bebef6a1c", hex(r.ntProofStr));
    EXPECT_EQ("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa", hex(r.lmResponse));
    EXPECT_EQ("8de40ccadbc14a82f15cb0ad0de95ca3", hex(r.sessionBaseKey));
    EXPECT_EQ(hex(r.ntProofStr) + "0101000000000000" + "0000000000000000" + "aaaaaaaaaaaaaaaa" +
                  "00000000" + hex(S_EXAMPLE_TARGET_INFO) + "00000000",
              hex(r.ntResponse));
}

TEST(DWSecurityInterface, ChallengeParserBoundsEveryBuffer) {
    const std::string good = challengeMessage(S_EXAMPLE_TARGET_INFO);
    std::string outside = good;
    outside[44] = 0x7f;  // target info payload offset far past the end
    std::string nameOutside = good;
    nameOutside[12] = static_cast<char>(0xf0);  // target name longer than the message
    std::string type3 = good;
    type3[8] = 3;
    std::string old = good.substr(0, 40);
    old[22] &= ~0x80;  // no target information announced
    struct {
        const char* name;
        std::string message;
        DWSecStatus status;
    } cases[] = {
        {"complete", good, SEC_E_OK},
        {"31 bytes", good.substr(0, 31), SEC_E_INVALID_TOKEN},
        {"empty", "", SEC_E_INVALID_TOKEN},
        {"bad signature", "NTLMSSQ" + good.substr(7), SEC_E_INVALID_TOKEN},
        {"type 3", type3, SEC_E_INVALID_TOKEN},
        {"target info outside", outside, SEC_E_INVALID_TOKEN},
        {"target name outside, never read", nameOutside, SEC_E_OK},
        {"announced target info missing", good.substr(0, 40), SEC_E_INVALID_TOKEN},
        {"old form without target info", old, SEC_E_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWNtlm::Challenge parsed;
        EXPECT_EQ(c.status, DWNtlm::parseChallenge(c.message, parsed));
    }
    DWNtlm::Challenge parsed;
    ASSERT_EQ(SEC_E_OK, DWNtlm::parseChallenge(good, parsed));
    EXPECT_EQ("0123456789abcdef", hex(parsed.serverChallenge));
    EXPECT_EQ(S_EXAMPLE_TARGET_INFO, parsed.targetInfo);
    EXPECT_FALSE(parsed.hasTimestamp);
    const std::string stamped =
        challengeMessage(block(7, bytes("0011223344556677")) + S_EXAMPLE_TARGET_INFO);
    ASSERT_EQ(SEC_E_OK, DWNtlm::parseChallenge(stamped, parsed));
    EXPECT_TRUE(parsed.hasTimestamp);
    EXPECT_EQ(0x7766554433221100ULL, parsed.timestamp);
}

class DWSecurityInterfaceHandshake : public ::testing::Test {
protected:
    void SetUp() override {
        table = DWInitSecurityInterface();
        ASSERT_NE(nullptr, table);
        DWSecPkgInfo* info = nullptr;
        ASSERT_EQ(SEC_E_OK, table->QuerySecurityPackageInfoW(u"NTLM", &info));
        maxToken = info->cbMaxToken;
        table->FreeContextBuffer(info);
    }
    void TearDown() override {
        if (context.dwLower) table->DeleteSecurityContext(&context);
        if (credentials.dwLower) table->FreeCredentialsHandle(&credentials);
    }

    DWSecStatus acquire(const DWSecAuthIdentity* identity) {
        return table->AcquireCredentialsHandleW(nullptr, u"NTLM", SECPKG_CRED_OUTBOUND, nullptr,
                                                identity, nullptr, nullptr, &credentials, nullptr);
    }
    // One call of the context; the token written goes to out.
    DWSecStatus step(const std::string* input, std::string& out) {
        std::vector<char> token(maxToken);
        DWSecBuffer outBuffer{maxToken, SECBUFFER_TOKEN, token.data()};
        DWSecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
        DWSecBuffer inBuffer{input ? static_cast<uint32_t>(input->size()) : 0, SECBUFFER_TOKEN,
                             input ? const_cast<char*>(input->data()) : nullptr};
        DWSecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
        const DWSecStatus status = table->InitializeSecurityContextW(
            &credentials, input ? &context : nullptr, u"HTTP/proxy", 0, 0, SECURITY_NATIVE_DREP,
            input ? &inDesc : nullptr, 0, &context, &outDesc, nullptr, nullptr);
        out.assign(token.data(), outBuffer.cbBuffer);
        return status;
    }

    const DWSecurityFunctionTable* table = nullptr;
    uint32_t maxToken = 0;
    DWSecHandle credentials;
    DWSecHandle context;
};

TEST_F(DWSecurityInterfaceHandshake, NegotiateThenAuthenticate) {
    std::u16string user = u"User", domain = u"Domain", password = u"Password";
    DWSecAuthIdentity identity{
        &user[0], 4, &domain[0], 6, &password[0], 8, SEC_WINNT_AUTH_IDENTITY_UNICODE};
    ASSERT_EQ(SEC_E_OK, acquire(&identity));
    std::string negotiate;
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED, step(nullptr, negotiate));
    ASSERT_EQ(40u, negotiate.size());
    EXPECT_EQ(std::string("NTLMSSP\0\x01\0\0\0", 12), negotiate.substr(0, 12));
    EXPECT_EQ(DWNtlm::S_NEGOTIATE_FLAGS, read32(negotiate, 12));

    // The server's time stamp goes into the blob, and the LM response is then left empty.
    const std::string stamp = bytes("0090d336b734c301");
    const std::string challenge = challengeMessage(block(7, stamp) + S_EXAMPLE_TARGET_INFO);
    std::string auth;
    ASSERT_EQ(SEC_E_OK, step(&challenge, auth));
    EXPECT_EQ(3u, read32(auth, 8));
    EXPECT_EQ(std::string(24, '\0'), field(auth, 12));
    EXPECT_EQ(DWNtlm::utf16le(u"Domain"), field(auth, 28));
    EXPECT_EQ(DWNtlm::utf16le(u"User"), field(auth, 36));
    EXPECT_EQ(0u, read16(auth, 52));      // no session key
    EXPECT_EQ(1u, read32(auth, 60) & 3);  // Unicode chosen, not OEM
    const std::string nt = field(auth, 20);
    ASSERT_GT(nt.size(), 48u);
    EXPECT_EQ(stamp, nt.substr(24, 8));
    // The proof is the one a server computes from the password and the blob sent.
    const std::string ntowf = DWNtlm::ntowfv2(DWNtlm::ntHash(u"Password"), u"User", u"Domain");
    EXPECT_EQ(DWNtlm::hmacMd5(ntowf, bytes("0123456789abcdef") + nt.substr(16)), nt.substr(0, 16));

    // One challenge per context.
    EXPECT_EQ(SEC_E_OUT_OF_SEQUENCE, step(&challenge, auth));
}

TEST_F(DWSecurityInterfaceHandshake, RefusalsAreStatuses) {
    // The logged-on user has no credentials here (no NTLM_USER_FILE, no winbind).
    unsetenv("NTLM_USER_FILE");
    EXPECT_EQ(SEC_E_NO_CREDENTIALS, acquire(nullptr));
    EXPECT_EQ(0u, credentials.dwLower);
    EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND,
              table->AcquireCredentialsHandleW(nullptr, u"Kerberos", SECPKG_CRED_OUTBOUND, nullptr,
                                               nullptr, nullptr, nullptr, &credentials, nullptr));
    DWSecPkgInfo* info = nullptr;
    EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, table->QuerySecurityPackageInfoW(u"Negotiate", &info));
    EXPECT_EQ(nullptr, info);

    DWSecAuthIdentity empty;  // an explicit identity of three empty texts
    ASSERT_EQ(SEC_E_OK, acquire(&empty));
    std::string out;
    const std::string truncated = challengeMessage(S_EXAMPLE_TARGET_INFO).substr(0, 31);
    EXPECT_EQ(SEC_E_INVALID_HANDLE, step(&truncated, out));  // no context yet
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED, step(nullptr, out));
    EXPECT_EQ(SEC_E_INVALID_TOKEN, step(&truncated, out));
}

// The null identity signs in as the user of gss-ntlmssp's user file: both messages come from its
// context, and the authenticate message names that user with a proof of that user's password.
TEST_F(DWSecurityInterfaceHandshake, NullIdentityIsTheUserOfTheNtlmUserFile) {
    if (access("/usr/lib/x86_64-linux-gnu/gssntlmssp/gssntlmssp.so", R_OK) != 0)
        GTEST_SKIP() << "gss-ntlmssp missing";
    const std::string userFile = DWTest::makeTempDir("ntlmuser") + "/users";
    DWTest::writeFile(userFile, "TESTDOM:alice:correct horse\n");
    setenv("NTLM_USER_FILE", userFile.c_str(), 1);
    struct Unset {
        ~Unset() { unsetenv("NTLM_USER_FILE"); }
    } unset;
    ASSERT_EQ(SEC_E_OK, acquire(nullptr));
    std::string negotiate, auth;
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED, step(nullptr, negotiate));
    EXPECT_EQ(0u, negotiate.rfind(std::string("NTLMSSP\0\1\0\0\0", 12), 0)) << hex(negotiate);
    const std::string challenge =
        challengeMessage(block(7, bytes("0011223344556677")) + S_EXAMPLE_TARGET_INFO);
    ASSERT_EQ(SEC_E_OK, step(&challenge, auth));
    ASSERT_EQ(0u, auth.rfind(std::string("NTLMSSP\0\3\0\0\0", 12), 0)) << hex(auth);
    EXPECT_EQ(DWNtlm::utf16le(u"TESTDOM"), field(auth, 28));
    EXPECT_EQ(DWNtlm::utf16le(u"alice"), field(auth, 36));
    const std::string nt = field(auth, 20);
    ASSERT_GT(nt.size(), 48u);
    const std::string ntowf =
        DWNtlm::ntowfv2(DWNtlm::ntHash(u"correct horse"), u"alice", u"TESTDOM");
    EXPECT_EQ(DWNtlm::hmacMd5(ntowf, bytes("0123456789abcdef") + nt.substr(16)), nt.substr(0, 16));

    // A target name pointing outside the message (as squid's fake helper sends it) or an empty
    // one (on which the mechanism itself would crash) is answered all the same, with or without
    // target information; a truncated challenge is a status, and the context can still go.
    std::string nameOutside = challenge;
    nameOutside[16] = static_cast<char>(0xae);
    nameOutside[19] = static_cast<char>(0xaa);
    std::string emptyName = challenge, emptyNameNoInfo = challenge.substr(0, 56);
    for (std::string* m : {&emptyName, &emptyNameNoInfo}) (*m)[12] = (*m)[14] = 0;
    emptyNameNoInfo[22] &= ~0x80;  // no target information announced
    struct {
        const char* name;
        std::string message;
        DWSecStatus status;
    } cases[] = {
        {"target name outside", nameOutside, SEC_E_OK},
        {"empty target name", emptyName, SEC_E_OK},
        {"empty target name, no target information", emptyNameNoInfo, SEC_E_OK},
        {"truncated", challenge.substr(0, 20), SEC_E_INVALID_TOKEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        table->DeleteSecurityContext(&context);
        ASSERT_EQ(SEC_I_CONTINUE_NEEDED, step(nullptr, negotiate));
        ASSERT_EQ(c.status, step(&c.message, auth));
        if (c.status == SEC_E_OK) {
            EXPECT_EQ(DWNtlm::utf16le(u"alice"), field(auth, 36));
        }
    }
}
