// DWSecurityInterface: the security package that NTLM proxy authentication calls, reached through
// a function table as a system security interface would be. It holds one package, "NTLM": the
// client side of NTLMv2 (no LM, no NTLMv1, no key exchange, signing or sealing), enough for a
// proxy's 407 handshake. Nothing is loaded: the table is built in, and handed out only once MD4
// and HMAC-MD5 have matched known answers.
//
// Handshake: AcquireCredentialsHandleW with an explicit identity, then InitializeSecurityContextW
// without input (negotiate message, SEC_I_CONTINUE_NEEDED), then once more with the challenge
// (authenticate message, SEC_E_OK). A challenge that is short, not of type 2, or whose buffers
// leave the message gives SEC_E_INVALID_TOKEN. A null identity, the logged-on user, is the
// default credential of GSSAPI's NTLM mechanism (gss-ntlmssp: the user of NTLM_USER_FILE, or
// winbind's), whose context makes both messages; SEC_E_NO_CREDENTIALS when there is none.
//
// The credentials keep the NT hash, never the password. Handles are released by their own calls
// in any order. A context and its credentials belong to one thread at a time; the table itself
// is immutable.
#pragma once

#include <cstdint>
#include <string>

using DWSecStatus = int32_t;

// Status values as the system security interface numbers them.
constexpr DWSecStatus SEC_E_OK = 0;
constexpr DWSecStatus SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr DWSecStatus SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr DWSecStatus SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr DWSecStatus SEC_E_INSUFFICIENT_MEMORY = static_cast<DWSecStatus>(0x80090300);
constexpr DWSecStatus SEC_E_INVALID_HANDLE = static_cast<DWSecStatus>(0x80090301);
constexpr DWSecStatus SEC_E_UNSUPPORTED_FUNCTION = static_cast<DWSecStatus>(0x80090302);
constexpr DWSecStatus SEC_E_TARGET_UNKNOWN = static_cast<DWSecStatus>(0x80090303);
constexpr DWSecStatus SEC_E_INTERNAL_ERROR = static_cast<DWSecStatus>(0x80090304);
constexpr DWSecStatus SEC_E_SECPKG_NOT_FOUND = static_cast<DWSecStatus>(0x80090305);
constexpr DWSecStatus SEC_E_NOT_OWNER = static_cast<DWSecStatus>(0x80090306);
constexpr DWSecStatus SEC_E_INVALID_TOKEN = static_cast<DWSecStatus>(0x80090308);
constexpr DWSecStatus SEC_E_LOGON_DENIED = static_cast<DWSecStatus>(0x8009030C);
constexpr DWSecStatus SEC_E_UNKNOWN_CREDENTIALS = static_cast<DWSecStatus>(0x8009030D);
constexpr DWSecStatus SEC_E_NO_CREDENTIALS = static_cast<DWSecStatus>(0x8009030E);
constexpr DWSecStatus SEC_E_MESSAGE_ALTERED = static_cast<DWSecStatus>(0x8009030F);
constexpr DWSecStatus SEC_E_OUT_OF_SEQUENCE = static_cast<DWSecStatus>(0x80090310);
constexpr DWSecStatus SEC_E_NO_AUTHENTICATING_AUTHORITY = static_cast<DWSecStatus>(0x80090311);
constexpr DWSecStatus SEC_E_WRONG_PRINCIPAL = static_cast<DWSecStatus>(0x80090322);

constexpr uint32_t SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;
constexpr uint32_t SECPKG_CRED_OUTBOUND = 2;
constexpr uint32_t SECBUFFER_VERSION = 0;
constexpr uint32_t SECBUFFER_TOKEN = 2;
constexpr uint32_t SECURITY_NATIVE_DREP = 0x10;

// An explicit identity: UTF-16 texts and their lengths in units, without terminator.
struct DWSecAuthIdentity {
    char16_t* User = nullptr;
    uint32_t UserLength = 0;
    char16_t* Domain = nullptr;
    uint32_t DomainLength = 0;
    char16_t* Password = nullptr;
    uint32_t PasswordLength = 0;
    uint32_t Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
};

struct DWSecBuffer {
    uint32_t cbBuffer = 0;  // bytes; on output, the bytes written
    uint32_t BufferType = SECBUFFER_TOKEN;
    void* pvBuffer = nullptr;
};

struct DWSecBufferDesc {
    uint32_t ulVersion = SECBUFFER_VERSION;
    uint32_t cBuffers = 0;
    DWSecBuffer* pBuffers = nullptr;
};

struct DWSecPkgInfo {
    uint32_t fCapabilities;
    uint16_t wVersion;
    uint16_t wRPCID;
    uint32_t cbMaxToken;  // bytes of the largest token the package writes
    const char16_t* Name;
    const char16_t* Comment;
};

// An opaque handle; both words zero when it holds nothing.
struct DWSecHandle {
    uintptr_t dwLower = 0;
    uintptr_t dwUpper = 0;
};

struct DWSecurityFunctionTable {
    // *info is released with FreeContextBuffer.
    DWSecStatus (*QuerySecurityPackageInfoW)(const char16_t* package, DWSecPkgInfo** info);
    DWSecStatus (*FreeContextBuffer)(void* buffer);
    // principal, logonId, getKeyFunction and getKeyArgument must be null; expiry may be null.
    DWSecStatus (*AcquireCredentialsHandleW)(const char16_t* principal, const char16_t* package,
                                             uint32_t credentialUse, void* logonId,
                                             const DWSecAuthIdentity* authData,
                                             void* getKeyFunction, void* getKeyArgument,
                                             DWSecHandle* credential, int64_t* expiry);
    // context null starts a new context into newContext; otherwise the input continues it. The
    // target name is accepted and not sent. attributes and expiry may be null.
    DWSecStatus (*InitializeSecurityContextW)(DWSecHandle* credential, DWSecHandle* context,
                                              const char16_t* targetName, uint32_t contextReq,
                                              uint32_t reserved1, uint32_t targetDataRep,
                                              DWSecBufferDesc* input, uint32_t reserved2,
                                              DWSecHandle* newContext, DWSecBufferDesc* output,
                                              uint32_t* attributes, int64_t* expiry);
    DWSecStatus (*CompleteAuthToken)(DWSecHandle* context, DWSecBufferDesc* token);
    DWSecStatus (*FreeCredentialsHandle)(DWSecHandle* credential);
    DWSecStatus (*DeleteSecurityContext)(DWSecHandle* context);
};

// The built-in table once MD4 and HMAC-MD5 give their known answers; null otherwise.
const DWSecurityFunctionTable* DWInitSecurityInterface();

// The NTLMv2 computations of the package, open for their known-answer tests. Byte strings in,
// byte strings out; texts are UTF-16.
namespace DWNtlm {

// Negotiate flags this client asks for: Unicode, OEM, Request Target, NTLM, Always Sign,
// Extended Session Security, 128 and 56.
constexpr uint32_t S_NEGOTIATE_FLAGS = 0xa0088207;

std::string utf16le(const std::u16string& text);
// MD4 of the UTF-16LE password.
std::string ntHash(const std::u16string& password);
// HMAC-MD5 keyed with the NT hash over the upper-cased user name followed by the domain.
std::string ntowfv2(const std::string& ntHash, const std::u16string& user,
                    const std::u16string& domain);
std::string hmacMd5(const std::string& key, const std::string& data);

struct V2Response {
    std::string ntProofStr;      // 16 bytes
    std::string ntResponse;      // NTProofStr followed by the blob
    std::string lmResponse;      // 24 bytes
    std::string sessionBaseKey;  // 16 bytes; not sent, no key exchange
};
// time: Windows file time (100 ns since 1601); challenges of 8 bytes.
V2Response computeV2(const std::string& ntowf, const std::string& serverChallenge,
                     const std::string& clientChallenge, uint64_t time,
                     const std::string& targetInfo);

// What the client needs of a challenge message.
struct Challenge {
    uint32_t flags = 0;
    std::string serverChallenge;
    std::string targetInfo;
    bool hasTimestamp = false;
    uint64_t timestamp = 0;
};
// SEC_E_OK, or SEC_E_INVALID_TOKEN for a message that is short (below 32 bytes), not of type 2,
// or whose announced target information leaves it. Bounds every read.
DWSecStatus parseChallenge(const std::string& message, Challenge& out);

}  // namespace DWNtlm
