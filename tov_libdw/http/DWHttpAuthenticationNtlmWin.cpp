/*
 * Produces the raw NTLM tokens by driving an SSPI-style function table. staticInit must succeed
 * first: it fetches the process-wide table and the largest token size, without which create
 * returns null. Each object then carries one handshake: the first message acquires credentials,
 * from a login and password or for the logged-on user, and opens a security context, and the
 * answer to the challenge continues that same context. The handles and the identity strings stay
 * with the object until its destructor releases them.
 */
#include "DWHttpAuthenticationNtlmWin.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "DWLog.h"
#include "DWStrUtils.h"

#define CH DWLogCh::DW_HTTP_AUTHENTICATION_NTLM

// Set once and not reset here, so after a failed start-up every later attempt and every create is
// turned down.
bool DWHttpAuthenticationNtlmWin::s_initFailed = false;
const void* DWHttpAuthenticationNtlmWin::s_securityLibrary = nullptr;
const DWSecurityFunctionTable* DWHttpAuthenticationNtlmWin::s_securityFunctions = nullptr;
// The size given to each token buffer; it stays 0 until staticInit has asked the package for it.
uint32_t DWHttpAuthenticationNtlmWin::s_maxTokenSize = 0;

namespace {

const char16_t S_PACKAGE[] = u"NTLM";

// Wiping needs the length and the live buffer, so it comes before the release. The extra unit is
// the terminator. The pointer and length are reset afterwards, which makes a second call on the
// same field harmless.
void freeText(char16_t*& buffer, uint32_t& length, bool wipe) {
    if (buffer && wipe) OPENSSL_cleanse(buffer, (length + 1) * sizeof(char16_t));
    delete[] buffer;
    buffer = nullptr;
    length = 0;
}

}  // namespace

// ----- process-wide ----------------------------------------------------------------------------

bool DWHttpAuthenticationNtlmWin::staticInit() {
    if (s_initFailed) {
        DW_LOG_WARN(CH, "Initialization has already failed");
        return false;
    }
    // A repeated call is reported but counts as success, since the table is already in place.
    if (s_securityFunctions || s_securityLibrary) {
        DW_LOG_WARN(CH, "Initialization called when initialization has already been performed");
        return true;
    }
    // The package is built in: its table stands for the library, and it is only handed out
    // once its digests give their known answers.
    s_securityFunctions = DWInitSecurityInterface();
    if (!s_securityFunctions) {
        DW_LOG_WARN(CH, "Could not retrieve security interface");
        s_initFailed = true;
        return false;
    }
    // From here on both pointers are set. If the query below fails they remain set, and it is
    // s_initFailed that keeps create and loggedOnUserAvailable from using the table.
    s_securityLibrary = s_securityFunctions;
    DWSecPkgInfo* info = nullptr;
    const DWSecStatus status = s_securityFunctions->QuerySecurityPackageInfoW(S_PACKAGE, &info);
    if (status != SEC_E_OK || !info) {
        DW_LOG_WARN(CH, "Could not get NTLM security package info: " + securityStatusText(status));
        s_initFailed = true;
        return false;
    }
    // Must be copied before the next line gives the info structure back to the package.
    s_maxTokenSize = info->cbMaxToken;
    s_securityFunctions->FreeContextBuffer(info);
    return true;
}

// Returns a new object owned by the caller, or null when start-up did not succeed. The methods use
// the function table without checking it, so this is the place that guarantees it.
DWHttpAuthenticationNtlmWin* DWHttpAuthenticationNtlmWin::create(const std::string& target) {
    if (s_initFailed || !s_securityFunctions) return nullptr;
    return new DWHttpAuthenticationNtlmWin(target);
}

// Only for log lines. Codes without an entry become "Unknown".
std::string DWHttpAuthenticationNtlmWin::securityStatusText(DWSecStatus status) {
    switch (status) {
        case SEC_E_OK:
            return "Success";
        case SEC_I_CONTINUE_NEEDED:
            return "Continue needed";
        case SEC_I_COMPLETE_NEEDED:
            return "Complete needed";
        case SEC_I_COMPLETE_AND_CONTINUE:
            return "Complete and continue";
        case SEC_E_INSUFFICIENT_MEMORY:
            return "Insufficient memory";
        case SEC_E_INVALID_HANDLE:
            return "Invalid handle";
        case SEC_E_UNSUPPORTED_FUNCTION:
            return "Unsupported function";
        case SEC_E_TARGET_UNKNOWN:
            return "Target unknown";
        case SEC_E_INTERNAL_ERROR:
            return "Internal error";
        case SEC_E_SECPKG_NOT_FOUND:
            return "Security package not found";
        case SEC_E_NOT_OWNER:
            return "Not owner";
        case SEC_E_INVALID_TOKEN:
            return "Invalid token";
        case SEC_E_LOGON_DENIED:
            return "Log on denied";
        case SEC_E_UNKNOWN_CREDENTIALS:
            return "Unknown credentials";
        case SEC_E_NO_CREDENTIALS:
            return "No credentials";
        case SEC_E_MESSAGE_ALTERED:
            return "Message altered";
        case SEC_E_OUT_OF_SEQUENCE:
            return "Message number out of sequence";
        case SEC_E_NO_AUTHENTICATING_AUTHORITY:
            return "No authenticating authority";
        case SEC_E_WRONG_PRINCIPAL:
            return "Wrong principal";
        default:
            return "Unknown";
    }
}

// Finds out by trying: it acquires outbound credentials without an identity, which stands for the
// logged-on user, and releases them at once. No token is made and nothing is kept.
bool DWHttpAuthenticationNtlmWin::loggedOnUserAvailable() {
    if (s_initFailed || !s_securityFunctions) return false;
    DWSecHandle credentials;
    if (s_securityFunctions->AcquireCredentialsHandleW(nullptr, S_PACKAGE, SECPKG_CRED_OUTBOUND,
                                                       nullptr, nullptr, nullptr, nullptr,
                                                       &credentials, nullptr) != SEC_E_OK)
        return false;
    s_securityFunctions->FreeCredentialsHandle(&credentials);
    return true;
}

// ----- one handshake ---------------------------------------------------------------------------

DWHttpAuthenticationNtlmWin::DWHttpAuthenticationNtlmWin(const std::string& target)
    : DWHttpAuthenticationNtlm(target) {}

// The two flags tell which handles are live, so an object that was dropped before or in the middle
// of its handshake releases just what it obtained.
DWHttpAuthenticationNtlmWin::~DWHttpAuthenticationNtlmWin() {
    if (m_credentialsValid) s_securityFunctions->FreeCredentialsHandle(&m_credentials);
    if (m_contextValid) s_securityFunctions->DeleteSecurityContext(&m_context);
    m_identity.clear();
}

// Shared by both steps. Without input it opens a new context and stores it in m_context; with
// input it passes m_context as the existing one and updates it in place. The principal name is
// derived from the target, so "proxy:8080" becomes "HTTP/proxy:8080".
DWSecStatus DWHttpAuthenticationNtlmWin::initSecurityContext(DWSecBufferDesc* output,
                                                             DWSecBufferDesc* input) {
    std::u16string principal;
    if (!DWUtf8ToWideString(principal, "HTTP/" + m_target)) {
        DW_LOG_WARN(CH, "Could not create service principal name from destination address '" +
                            m_target + "'");
        return SEC_E_INTERNAL_ERROR;
    }
    uint32_t attributes = 0;
    return s_securityFunctions->InitializeSecurityContextW(
        &m_credentials, input ? &m_context : nullptr, principal.c_str(), 0, 0, SECURITY_NATIVE_DREP,
        input, 0, &m_context, output, &attributes, nullptr);
}

bool DWHttpAuthenticationNtlmWin::formMessageType1Impl(const std::string& login,
                                                       const std::string& password,
                                                       std::string& out) {
    const bool explicitIdentity = !m_loggedOnUser && m_identity.populate(login, password);
    int64_t expiry = 0;
    // A null identity asks for the credentials of the logged-on user. An explicit one points to
    // m_identity, a member, so its strings outlive this call.
    DWSecStatus status = s_securityFunctions->AcquireCredentialsHandleW(
        nullptr, S_PACKAGE, SECPKG_CRED_OUTBOUND, nullptr, explicitIdentity ? &m_identity : nullptr,
        nullptr, nullptr, &m_credentials, &expiry);
    if (status != SEC_E_OK) {
        DW_LOG_WARN(CH, "Could not get credentials handle: " + securityStatusText(status));
        return false;
    }
    m_credentialsValid = true;
    std::vector<char> token(s_maxTokenSize);
    DWSecBuffer buffer{s_maxTokenSize, SECBUFFER_TOKEN, token.data()};
    DWSecBufferDesc desc{SECBUFFER_VERSION, 1, &buffer};
    status = initSecurityContext(&desc, nullptr);
    // Set before the status is examined, so that the destructor also deletes the context when
    // completing the token fails below. The path where no context came about resets it.
    m_contextValid = true;
    // Some packages want the token finished in a separate call before it may be sent. Once that is
    // done, the status is set to success so that the branch below hands the token out.
    if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
        const DWSecStatus completed = s_securityFunctions->CompleteAuthToken(&m_context, &desc);
        if (completed != SEC_E_OK) {
            DW_LOG_WARN(
                CH, "Could not complete authentication token: " + securityStatusText(completed));
            return false;
        }
        status = SEC_E_OK;
    }
    // "Continue needed" is the usual result here, because the handshake still waits for the
    // proxy's challenge.
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
        // cbBuffer went in as the capacity and now holds the size of the token, so only the bytes
        // written are copied.
        out.assign(token.data(), buffer.cbBuffer);
        return true;
    }
    m_contextValid = false;
    DW_LOG_WARN(CH, "Could not initialize security context: " + securityStatusText(status));
    return false;
}

// Needs the credentials and context left by formMessageType1Impl. The challenge is passed as it
// came, even when empty, and judging it is left to the security context.
bool DWHttpAuthenticationNtlmWin::formMessageType3Impl(const std::string& challenge,
                                                       std::string& out) {
    // The buffer structure has only a non-const pointer, used for input and output alike, hence
    // the cast.
    DWSecBuffer inBuffer{static_cast<uint32_t>(challenge.size()), SECBUFFER_TOKEN,
                         const_cast<char*>(challenge.data())};
    DWSecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
    std::vector<char> token(s_maxTokenSize);
    DWSecBuffer outBuffer{s_maxTokenSize, SECBUFFER_TOKEN, token.data()};
    DWSecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
    const DWSecStatus status = initSecurityContext(&outDesc, &inDesc);
    // Stricter than the first step: this message ends the handshake, so a request for another
    // round counts as a failure.
    if (status != SEC_E_OK) {
        DW_LOG_WARN(CH, "Could not initialize security context: " + securityStatusText(status));
        return false;
    }
    out.assign(token.data(), outBuffer.cbBuffer);
    return true;
}

// ----- identity --------------------------------------------------------------------------------

bool DWHttpAuthenticationNtlmWin::AuthIdentity::populate(const std::string& login,
                                                         const std::string& password) {
    std::string domain, user;
    DWStrUtils::splitWindowsLogin(login, domain, user);
    const bool ok = populateHelper(user, "username", User, UserLength) &&
                    populateHelper(password, "password", Password, PasswordLength) &&
                    populateHelper(domain, "domain", Domain, DomainLength);
    // Tells the package that the strings are UTF-16 rather than 8-bit text.
    Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    if (!ok) clear();
    return ok;
}

bool DWHttpAuthenticationNtlmWin::AuthIdentity::populateHelper(const std::string& text,
                                                               const std::string& fieldName,
                                                               char16_t*& buffer,
                                                               uint32_t& length) {
    // Releases the earlier value first, as overwriting the pointer would leak it. It is wiped
    // whatever the field, since this helper also handles the password.
    if (buffer) {
        DW_LOG_WARN(CH, "Populating " + fieldName + " when data is non-NULL");
        freeText(buffer, length, true);
    }
    std::u16string wide;
    // The limit leaves room for the terminator in the 32-bit length, so length + 1 in freeText
    // cannot wrap to 0.
    if (!DWUtf8ToWideString(wide, text) || wide.size() > UINT32_MAX - 1) {
        DW_LOG_WARN(CH, "Could not convert " + fieldName + " from UTF-8 to UTF-16");
        return false;
    }
    // The length excludes the terminator, the buffer includes it: "bob" gives length 3 and 4
    // units, 8 bytes copied.
    length = static_cast<uint32_t>(wide.size());
    buffer = new char16_t[wide.size() + 1];
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    // The temporary may hold the password, and its destructor would free the memory without
    // erasing it. OPENSSL_cleanse is used because a plain memset before a release may be optimized
    // away.
    if (!wide.empty()) OPENSSL_cleanse(&wide[0], wide.size() * sizeof(char16_t));
    return true;
}

// May be called repeatedly and on fields that were not filled, as populate and the destructor both
// do; only the password is overwritten before its release.
void DWHttpAuthenticationNtlmWin::AuthIdentity::clear() {
    freeText(User, UserLength, false);
    freeText(Domain, DomainLength, false);
    freeText(Password, PasswordLength, true);
}
