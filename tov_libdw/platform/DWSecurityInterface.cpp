// The built-in NTLM package. Message layouts (offsets in bytes, numbers little-endian; a
// security buffer is length 16 bits, allocated length 16 bits, payload offset 32 bits):
//
//   negotiate (40):     0 "NTLMSSP\0" | 8 type 1 | 12 flags | 16 domain SB | 24 workstation SB |
//                       32 version (zero: the version flag is not asked for)
//   challenge (>= 32):  0 signature | 8 type 2 | 12 target name SB | 20 flags | 24 challenge (8) |
//                       32 context (8) | 40 target info SB | 48 version | payload
//   authenticate:       0 signature | 8 type 3 | 12 LM | 20 NT | 28 domain | 36 user |
//                       44 workstation | 52 session key (all SB) | 60 flags | 64 version (zero) |
//                       72 payload: domain, user, workstation, LM response, NT response
//
//   NT response = NTProofStr (16) | 01 01 00*6 | time (8) | client challenge (8) | 00*4 |
//                 target info of the challenge | 00*4
//   target info = blocks of type (16 bits), length (16 bits), content; type 0 ends it; type 7 is
//                 the server's time stamp (8 bytes of Windows file time)
#include "DWSecurityInterface.h"

#include <gssapi/gssapi.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "DWHasher.h"
#include "DWStrUtils.h"
#include "DWTime.h"

namespace {

const std::string S_SIGNATURE("NTLMSSP\0", 8);
constexpr uint32_t S_MAX_TOKEN = 65536;
constexpr size_t S_AUTHENTICATE_HEADER = 72;
constexpr uint32_t S_FLAG_UNICODE = 0x00000001;
constexpr uint32_t S_FLAG_OEM = 0x00000002;
constexpr uint32_t S_FLAG_NTLM = 0x00000200;
constexpr uint32_t S_FLAG_TARGET_INFO = 0x00800000;
constexpr uint16_t S_AV_EOL = 0;
constexpr uint16_t S_AV_NB_DOMAIN_NAME = 2;
constexpr uint16_t S_AV_TIMESTAMP = 7;
// Seconds from 1601 to 1970, the two epochs of Windows file time and Unix time.
constexpr uint64_t S_EPOCH_DIFFERENCE_SEC = 11644473600ULL;
const char16_t S_PACKAGE_NAME[] = u"NTLM";
const char16_t S_PACKAGE_COMMENT[] = u"NTLMv2 client";

uint32_t read16(const std::string& m, size_t at) {
    return static_cast<unsigned char>(m[at]) | (static_cast<unsigned char>(m[at + 1]) << 8);
}

uint32_t read32(const std::string& m, size_t at) {
    return read16(m, at) | (read16(m, at + 2) << 16);
}

uint64_t read64(const std::string& m, size_t at) {
    return read32(m, at) | (static_cast<uint64_t>(read32(m, at + 4)) << 32);
}

void put16(std::string& m, uint32_t v) {
    m += static_cast<char>(v & 0xff);
    m += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& m, uint32_t v) {
    put16(m, v & 0xffff);
    put16(m, v >> 16);
}

void put64(std::string& m, uint64_t v) {
    put32(m, static_cast<uint32_t>(v));
    put32(m, static_cast<uint32_t>(v >> 32));
}

// Payload offset and length of the buffer at `at`, when its payload lies inside the message.
bool securityBuffer(const std::string& m, size_t at, std::string& payload) {
    const uint32_t length = read16(m, at);
    const uint64_t offset = read32(m, at + 4);
    if (length == 0) {
        payload.clear();
        return true;
    }
    if (offset + length > m.size()) return false;
    payload = m.substr(offset, length);
    return true;
}

bool equalsPackage(const char16_t* name) {
    if (!name) return false;
    size_t i = 0;
    for (; S_PACKAGE_NAME[i]; ++i) {
        char16_t c = name[i];
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
        if (c != S_PACKAGE_NAME[i]) return false;
    }
    return name[i] == 0;
}

std::u16string fromIdentity(const char16_t* text, uint32_t length) {
    return text ? std::u16string(text, length) : std::u16string();
}

// Upper case as the password hash expects it, for the ASCII and Latin-1 letters.
std::u16string upperCase(const std::u16string& text) {
    std::u16string out = text;
    for (char16_t& c : out) {
        if ((c >= u'a' && c <= u'z') || (c >= 0xe0 && c <= 0xfe && c != 0xf7))
            c = static_cast<char16_t>(c - 0x20);
        else if (c == 0xff)
            c = 0x178;
    }
    return out;
}

void cleanse(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// The host name up to its first dot: the workstation the messages name.
std::u16string workstationName() {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) return u"";
    std::string name(host);
    name = name.substr(0, name.find('.'));
    std::u16string out;
    if (!DWUtf8ToWideString(out, name)) out.clear();
    return out;
}

// The hasher's MD4 (the low-level digest: OpenSSL 3 keeps MD4 out of its default provider).
std::string md4(const void* data, size_t length) {
    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(&DWMd4HashAlgorithm::instance()));
    return hasher ? hasher->computeHash(data, length) : std::string();
}

// The logged-on user's credential of GSSAPI's NTLM mechanism (gss-ntlmssp), shared by the
// credentials handle and the contexts made with it, which may outlive it.
struct GssCredential {
    gss_cred_id_t handle = GSS_C_NO_CREDENTIAL;
    ~GssCredential() {
        OM_uint32 minor = 0;
        if (handle != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &handle);
    }
};

// 1.3.6.1.4.1.311.2.2.10
gss_OID_desc S_NTLMSSP_OID = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

struct Credentials {
    std::u16string user;
    std::u16string domain;
    std::u16string workstation;
    std::string ntHash;
    std::shared_ptr<GssCredential> loggedOnUser;  // set for the null identity
    ~Credentials() { cleanse(ntHash); }
};

struct Context {
    Credentials credentials;
    bool negotiateSent = false;
    bool done = false;
    gss_ctx_id_t gss = GSS_C_NO_CONTEXT;
    ~Context() {
        OM_uint32 minor = 0;
        if (gss != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &gss, GSS_C_NO_BUFFER);
    }
};

Credentials* credentialsOf(const DWSecHandle* handle) {
    return handle ? reinterpret_cast<Credentials*>(handle->dwLower) : nullptr;
}

Context* contextOf(const DWSecHandle* handle) {
    return handle ? reinterpret_cast<Context*>(handle->dwLower) : nullptr;
}

// The token buffer of a descriptor, or null.
DWSecBuffer* tokenOf(DWSecBufferDesc* desc) {
    if (!desc || !desc->pBuffers) return nullptr;
    for (uint32_t i = 0; i < desc->cBuffers; ++i)
        if (desc->pBuffers[i].BufferType == SECBUFFER_TOKEN) return &desc->pBuffers[i];
    return nullptr;
}

DWSecStatus writeToken(DWSecBufferDesc* output, const std::string& message) {
    DWSecBuffer* token = tokenOf(output);
    if (!token || !token->pvBuffer) return SEC_E_INVALID_TOKEN;
    if (message.size() > token->cbBuffer) return SEC_E_INSUFFICIENT_MEMORY;
    std::memcpy(token->pvBuffer, message.data(), message.size());
    token->cbBuffer = static_cast<uint32_t>(message.size());
    return SEC_E_OK;
}

std::string negotiateMessage() {
    std::string m = S_SIGNATURE;
    put32(m, 1);
    put32(m, DWNtlm::S_NEGOTIATE_FLAGS);
    for (int i = 0; i < 2; ++i) {  // domain and workstation: empty, payload at the end
        put16(m, 0);
        put16(m, 0);
        put32(m, 40);
    }
    m.append(8, '\0');
    return m;
}

// Strings of the authenticate message: UTF-16LE unless the challenge chose OEM text alone.
std::string encodeText(const std::u16string& text, bool unicode) {
    if (unicode) return DWNtlm::utf16le(text);
    std::string oem;
    if (!DWWideStringToUtf8(oem, text)) oem.clear();
    return oem;
}

DWSecStatus authenticateMessage(const Credentials& c, const DWNtlm::Challenge& challenge,
                                std::string& out) {
    std::string clientChallenge(8, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&clientChallenge[0]), 8) != 1)
        return SEC_E_INTERNAL_ERROR;
    const uint64_t now =
        (static_cast<uint64_t>(DWTime::getEpochTimeUsec()) + S_EPOCH_DIFFERENCE_SEC * 1000000ULL) *
        10;
    const uint64_t time = challenge.hasTimestamp ? challenge.timestamp : now;
    std::string ntowf = DWNtlm::ntowfv2(c.ntHash, c.user, c.domain);
    DWNtlm::V2Response v2 = DWNtlm::computeV2(ntowf, challenge.serverChallenge, clientChallenge,
                                              time, challenge.targetInfo);
    cleanse(ntowf);
    cleanse(v2.sessionBaseKey);
    // With the server's time stamp the LMv2 response is left empty, as clients do.
    if (challenge.hasTimestamp) v2.lmResponse.assign(24, '\0');

    const bool unicode = (challenge.flags & S_FLAG_UNICODE) || !(challenge.flags & S_FLAG_OEM);
    uint32_t flags = (challenge.flags & DWNtlm::S_NEGOTIATE_FLAGS) | S_FLAG_NTLM;
    flags &= ~(S_FLAG_UNICODE | S_FLAG_OEM);
    flags |= unicode ? S_FLAG_UNICODE : S_FLAG_OEM;

    const std::string fields[] = {encodeText(c.domain, unicode), encodeText(c.user, unicode),
                                  encodeText(c.workstation, unicode), v2.lmResponse, v2.ntResponse};
    for (const std::string& f : fields)
        if (f.size() > 0xffff) return SEC_E_INVALID_TOKEN;
    size_t offsets[5];
    size_t at = S_AUTHENTICATE_HEADER;
    for (int i = 0; i < 5; ++i) {
        offsets[i] = at;
        at += fields[i].size();
    }
    if (at > S_MAX_TOKEN) return SEC_E_INSUFFICIENT_MEMORY;

    std::string m = S_SIGNATURE;
    put32(m, 3);
    // Descriptor order: LM, NT, domain, user, workstation; payload order: domain first.
    const int order[] = {3, 4, 0, 1, 2};
    for (int i : order) {
        put16(m, static_cast<uint32_t>(fields[i].size()));
        put16(m, static_cast<uint32_t>(fields[i].size()));
        put32(m, static_cast<uint32_t>(offsets[i]));
    }
    put16(m, 0);  // no session key: no key exchange
    put16(m, 0);
    put32(m, static_cast<uint32_t>(at));
    put32(m, flags);
    m.append(8, '\0');
    for (const std::string& f : fields) m += f;
    out.swap(m);
    cleanse(m);
    return SEC_E_OK;
}

// ----- the table's functions -------------------------------------------------------------------

DWSecStatus querySecurityPackageInfo(const char16_t* package, DWSecPkgInfo** info) {
    if (!info) return SEC_E_INTERNAL_ERROR;
    *info = nullptr;
    if (!equalsPackage(package)) return SEC_E_SECPKG_NOT_FOUND;
    *info =
        new (std::nothrow) DWSecPkgInfo{0, 1, 10, S_MAX_TOKEN, S_PACKAGE_NAME, S_PACKAGE_COMMENT};
    return *info ? SEC_E_OK : SEC_E_INSUFFICIENT_MEMORY;
}

// Package information is the only buffer the package hands out.
DWSecStatus freeContextBuffer(void* buffer) {
    delete static_cast<DWSecPkgInfo*>(buffer);
    return SEC_E_OK;
}

// The null identity: the default initiator credential of the NTLM mechanism (NTLM_USER_FILE's
// user, or winbind's), none when the system holds none.
DWSecStatus acquireLoggedOnUser(DWSecHandle* credential, int64_t* expiry) {
    auto gss = std::make_shared<GssCredential>();
    gss_OID_set_desc mechs = {1, &S_NTLMSSP_OID};
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs,
                                             GSS_C_INITIATE, &gss->handle, nullptr, nullptr);
    if (GSS_ERROR(major) || gss->handle == GSS_C_NO_CREDENTIAL) return SEC_E_NO_CREDENTIALS;
    Credentials* c = new (std::nothrow) Credentials;
    if (!c) return SEC_E_INSUFFICIENT_MEMORY;
    c->loggedOnUser = std::move(gss);
    credential->dwLower = reinterpret_cast<uintptr_t>(c);
    if (expiry) *expiry = INT64_MAX;
    return SEC_E_OK;
}

DWSecStatus gssStatus(OM_uint32 major) {
    switch (GSS_ROUTINE_ERROR(major)) {
        case GSS_S_DEFECTIVE_TOKEN:
        case GSS_S_BAD_SIG:
            return SEC_E_INVALID_TOKEN;
        case GSS_S_NO_CRED:
        case GSS_S_DEFECTIVE_CREDENTIAL:
        case GSS_S_CREDENTIALS_EXPIRED:
            return SEC_E_NO_CREDENTIALS;
        case GSS_S_BAD_NAME:
            return SEC_E_TARGET_UNKNOWN;
        default:
            return SEC_E_INTERNAL_ERROR;
    }
}

// "HTTP/host[:port]" as the host-based service name "HTTP@host"; the NTLM mechanism sends no
// part of it, but the interface wants a name.
gss_name_t targetNameOf(const char16_t* targetName) {
    std::string target;
    if (targetName) DWWideToUtf8String(target, targetName);
    const size_t slash = target.find('/');
    std::string host = slash == std::string::npos ? target : target.substr(slash + 1);
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']') == std::string::npos) host.erase(colon);
    std::string service = "HTTP@" + (host.empty() ? std::string("localhost") : host);
    gss_buffer_desc buffer = {service.size(), &service[0]};
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 minor = 0;
    if (GSS_ERROR(gss_import_name(&minor, &buffer, GSS_C_NT_HOSTBASED_SERVICE, &name)))
        return GSS_C_NO_NAME;
    return name;
}

// The challenge as the mechanism takes it. gss-ntlmssp refuses a challenge whose target name
// buffer points outside the message (as some proxies' helpers send it), and crashes on an empty
// Unicode target name (1.2.0). Such a challenge goes on rebuilt from what the tolerant parser read
// (flags, server challenge, target information) with the server's NetBIOS domain from the target
// information as the target name, else "WORKGROUP"; no part of the answer depends on it. A sound
// one goes on untouched, so that the integrity code over the three messages stays the proxy's.
DWSecStatus challengeForMechanism(const std::string& m, std::string& out) {
    DWNtlm::Challenge parsed;
    const DWSecStatus status = DWNtlm::parseChallenge(m, parsed);
    if (status != SEC_E_OK) return status;
    const uint64_t nameLength = read16(m, 12), nameOffset = read32(m, 16);
    if (nameLength != 0 && nameOffset + nameLength <= m.size()) {
        out = m;
        return SEC_E_OK;
    }
    const bool unicode = (parsed.flags & S_FLAG_UNICODE) != 0;
    std::string name = unicode ? DWNtlm::utf16le(u"WORKGROUP") : std::string("WORKGROUP");
    const std::string& info = parsed.targetInfo;
    for (size_t at = 0; at + 4 <= info.size();) {
        const uint32_t type = read16(info, at), length = read16(info, at + 2);
        if (type == S_AV_EOL || at + 4 + length > info.size()) break;
        if (type == S_AV_NB_DOMAIN_NAME && length > 0 && length % 2 == 0) {
            std::u16string domain(length / 2, u'\0');
            for (size_t i = 0; i < domain.size(); ++i)
                domain[i] = static_cast<char16_t>(read16(info, at + 4 + 2 * i));
            std::string oem;
            if (unicode)
                name = info.substr(at + 4, length);
            else if (DWWideStringToUtf8(oem, domain) && !oem.empty())
                name = oem;
            break;
        }
        at += 4 + length;
    }
    out = S_SIGNATURE;
    put32(out, 2);
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, static_cast<uint32_t>(name.size()));
    put32(out, 56);
    put32(out, parsed.flags);
    out += parsed.serverChallenge;
    out.append(8, '\0');  // context
    put16(out, static_cast<uint32_t>(info.size()));
    put16(out, static_cast<uint32_t>(info.size()));
    put32(out, static_cast<uint32_t>(56 + name.size()));
    out.append(8, '\0');  // version
    out += name + info;
    return SEC_E_OK;
}

// One step of the mechanism's context: no input makes the negotiate message, the challenge the
// authenticate message.
DWSecStatus gssStep(Context& ctx, const char16_t* targetName, const std::string* challenge,
                    DWSecBufferDesc* output) {
    gss_name_t target = targetNameOf(targetName);
    if (target == GSS_C_NO_NAME) return SEC_E_TARGET_UNKNOWN;
    gss_buffer_desc in = GSS_C_EMPTY_BUFFER;
    std::string message;
    if (challenge) {
        const DWSecStatus status = challengeForMechanism(*challenge, message);
        if (status != SEC_E_OK) {
            OM_uint32 minor = 0;
            gss_release_name(&minor, &target);
            return status;
        }
        in.length = message.size();
        in.value = &message[0];
    }
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    const OM_uint32 major =
        gss_init_sec_context(&minor, ctx.credentials.loggedOnUser->handle, &ctx.gss, target,
                             &S_NTLMSSP_OID, 0, 0, GSS_C_NO_CHANNEL_BINDINGS,
                             challenge ? &in : GSS_C_NO_BUFFER, nullptr, &out, nullptr, nullptr);
    gss_release_name(&minor, &target);
    DWSecStatus status = GSS_ERROR(major)                       ? gssStatus(major)
                         : (major & GSS_S_CONTINUE_NEEDED) != 0 ? SEC_I_CONTINUE_NEEDED
                                                                : SEC_E_OK;
    if (!GSS_ERROR(major)) {
        const DWSecStatus written =
            writeToken(output, std::string(static_cast<const char*>(out.value), out.length));
        if (written != SEC_E_OK) status = written;
    }
    gss_release_buffer(&minor, &out);
    return status;
}

DWSecStatus acquireCredentialsHandle(const char16_t* principal, const char16_t* package,
                                     uint32_t credentialUse, void* logonId,
                                     const DWSecAuthIdentity* authData, void* getKeyFunction,
                                     void* getKeyArgument, DWSecHandle* credential,
                                     int64_t* expiry) {
    (void)principal;
    if (!credential || logonId || getKeyFunction || getKeyArgument) return SEC_E_INTERNAL_ERROR;
    *credential = DWSecHandle();
    if (!equalsPackage(package)) return SEC_E_SECPKG_NOT_FOUND;
    if (!(credentialUse & SECPKG_CRED_OUTBOUND)) return SEC_E_UNSUPPORTED_FUNCTION;
    if (!authData) return acquireLoggedOnUser(credential, expiry);
    if (authData->Flags != SEC_WINNT_AUTH_IDENTITY_UNICODE) return SEC_E_UNKNOWN_CREDENTIALS;
    Credentials* c = new (std::nothrow) Credentials;
    if (!c) return SEC_E_INSUFFICIENT_MEMORY;
    c->user = fromIdentity(authData->User, authData->UserLength);
    c->domain = fromIdentity(authData->Domain, authData->DomainLength);
    c->workstation = workstationName();
    std::u16string password = fromIdentity(authData->Password, authData->PasswordLength);
    c->ntHash = DWNtlm::ntHash(password);
    if (!password.empty()) OPENSSL_cleanse(&password[0], password.size() * sizeof(char16_t));
    credential->dwLower = reinterpret_cast<uintptr_t>(c);
    if (expiry) *expiry = INT64_MAX;
    return SEC_E_OK;
}

DWSecStatus initializeSecurityContext(DWSecHandle* credential, DWSecHandle* context,
                                      const char16_t* targetName, uint32_t contextReq,
                                      uint32_t reserved1, uint32_t targetDataRep,
                                      DWSecBufferDesc* input, uint32_t reserved2,
                                      DWSecHandle* newContext, DWSecBufferDesc* output,
                                      uint32_t* attributes, int64_t* expiry) {
    (void)contextReq;
    (void)reserved1;
    (void)targetDataRep;
    (void)reserved2;
    if (attributes) *attributes = 0;
    if (expiry) *expiry = INT64_MAX;
    if (!context) {
        const Credentials* c = credentialsOf(credential);
        if (!c || !newContext) return SEC_E_INVALID_HANDLE;
        if (c->loggedOnUser) {
            std::unique_ptr<Context> created(new (std::nothrow) Context{*c, true, false});
            if (!created) return SEC_E_INSUFFICIENT_MEMORY;
            const DWSecStatus status = gssStep(*created, targetName, nullptr, output);
            if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_OK) return status;
            *newContext = DWSecHandle();
            newContext->dwLower = reinterpret_cast<uintptr_t>(created.release());
            return status;
        }
        const DWSecStatus status = writeToken(output, negotiateMessage());
        if (status != SEC_E_OK) return status;
        Context* created = new (std::nothrow) Context{*c, true, false};
        if (!created) return SEC_E_INSUFFICIENT_MEMORY;
        *newContext = DWSecHandle();
        newContext->dwLower = reinterpret_cast<uintptr_t>(created);
        return SEC_I_CONTINUE_NEEDED;
    }
    Context* ctx = contextOf(context);
    if (!ctx) return SEC_E_INVALID_HANDLE;
    if (!ctx->negotiateSent || ctx->done) return SEC_E_OUT_OF_SEQUENCE;
    const DWSecBuffer* in = tokenOf(input);
    if (!in || (!in->pvBuffer && in->cbBuffer)) return SEC_E_INVALID_TOKEN;
    const std::string challengeBytes =
        in->cbBuffer ? std::string(static_cast<const char*>(in->pvBuffer), in->cbBuffer) : "";
    if (ctx->credentials.loggedOnUser) {
        const DWSecStatus status = gssStep(*ctx, targetName, &challengeBytes, output);
        if (status == SEC_E_OK) ctx->done = true;
        if (status == SEC_E_OK && newContext && newContext != context) *newContext = *context;
        return status;
    }
    DWNtlm::Challenge challenge;
    DWSecStatus status = DWNtlm::parseChallenge(challengeBytes, challenge);
    if (status != SEC_E_OK) return status;
    std::string message;
    status = authenticateMessage(ctx->credentials, challenge, message);
    if (status == SEC_E_OK) status = writeToken(output, message);
    cleanse(message);
    if (status != SEC_E_OK) return status;
    ctx->done = true;
    if (newContext && newContext != context) *newContext = *context;
    return SEC_E_OK;
}

DWSecStatus completeAuthToken(DWSecHandle* context, DWSecBufferDesc* token) {
    (void)token;
    return contextOf(context) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

DWSecStatus freeCredentialsHandle(DWSecHandle* credential) {
    Credentials* c = credentialsOf(credential);
    if (!c) return SEC_E_INVALID_HANDLE;
    delete c;
    *credential = DWSecHandle();
    return SEC_E_OK;
}

DWSecStatus deleteSecurityContext(DWSecHandle* context) {
    Context* ctx = contextOf(context);
    if (!ctx) return SEC_E_INVALID_HANDLE;
    delete ctx;
    *context = DWSecHandle();
    return SEC_E_OK;
}

const DWSecurityFunctionTable S_TABLE = {
    querySecurityPackageInfo,  freeContextBuffer, acquireCredentialsHandle,
    initializeSecurityContext, completeAuthToken, freeCredentialsHandle,
    deleteSecurityContext,
};

// RFC 1320 and RFC 2104 examples.
bool digestsAnswer() {
    const std::string abc = md4("abc", 3);
    const std::string hmac = DWNtlm::hmacMd5(std::string(16, '\x0b'), "Hi There");
    return DWStringToHex(abc) == "a448017aaf21d8525fc10ae87aa6729d" &&
           DWStringToHex(hmac) == "9294727a3638bb1c13f48ef8158bfc9d";
}

}  // namespace

const DWSecurityFunctionTable* DWInitSecurityInterface() {
    static const bool answered = digestsAnswer();
    return answered ? &S_TABLE : nullptr;
}

// ----- NTLMv2 ------------------------------------------------------------------------------------

std::string DWNtlm::utf16le(const std::u16string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char16_t c : text) put16(out, c);
    return out;
}

std::string DWNtlm::ntHash(const std::u16string& password) {
    std::string bytes = utf16le(password);
    std::string hash = md4(bytes.data(), bytes.size());
    cleanse(bytes);
    return hash;
}

std::string DWNtlm::hmacMd5(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length))
        return std::string();
    std::string result(reinterpret_cast<char*>(out), length);
    OPENSSL_cleanse(out, sizeof(out));
    return result;
}

std::string DWNtlm::ntowfv2(const std::string& ntHash, const std::u16string& user,
                            const std::u16string& domain) {
    return hmacMd5(ntHash, utf16le(upperCase(user) + domain));
}

DWNtlm::V2Response DWNtlm::computeV2(const std::string& ntowf, const std::string& serverChallenge,
                                     const std::string& clientChallenge, uint64_t time,
                                     const std::string& targetInfo) {
    std::string blob("\x01\x01", 2);
    blob.append(6, '\0');
    put64(blob, time);
    blob += clientChallenge;
    blob.append(4, '\0');
    blob += targetInfo;
    blob.append(4, '\0');
    V2Response r;
    r.ntProofStr = hmacMd5(ntowf, serverChallenge + blob);
    r.ntResponse = r.ntProofStr + blob;
    r.lmResponse = hmacMd5(ntowf, serverChallenge + clientChallenge) + clientChallenge;
    r.sessionBaseKey = hmacMd5(ntowf, r.ntProofStr);
    return r;
}

DWSecStatus DWNtlm::parseChallenge(const std::string& m, Challenge& out) {
    out = Challenge();
    if (m.size() < 32 || m.compare(0, 8, S_SIGNATURE) != 0 || read32(m, 8) != 2)
        return SEC_E_INVALID_TOKEN;
    out.flags = read32(m, 20);
    out.serverChallenge = m.substr(24, 8);
    // The target name is never read (the domain is the user's), so its buffer is not judged:
    // some proxies' helpers send one that points nowhere. The target information is read only
    // when the flag announces it; older and simpler challenges put other bytes where it would be.
    if ((out.flags & S_FLAG_TARGET_INFO) &&
        (m.size() < 48 || !securityBuffer(m, 40, out.targetInfo)))
        return SEC_E_INVALID_TOKEN;
    const std::string& info = out.targetInfo;
    for (size_t at = 0; at + 4 <= info.size();) {
        const uint32_t type = read16(info, at);
        const uint32_t length = read16(info, at + 2);
        if (type == S_AV_EOL || at + 4 + length > info.size()) break;
        if (type == S_AV_TIMESTAMP && length == 8) {
            out.hasTimestamp = true;
            out.timestamp = read64(info, at + 4);
        }
        at += 4 + length;
    }
    return SEC_E_OK;
}
