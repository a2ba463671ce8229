// NTLM tokens from the security package (DWSecurityInterface): credentials acquired and a context
// opened by formMessageType1Impl, continued once by formMessageType3Impl, both released by the
// destructor. One object per handshake; the callers delete it and create a new one for the next.
//
// staticInit runs once on the main thread at start-up (its result becomes
// DWHttpAuthentication::s_ntlmAvailable); the shut-down clears s_securityFunctions and
// s_securityLibrary while no request runs. No object may outlive that. Every log line goes to
// "DW_HTTP_AUTHENTICATION_NTLM" at Warn; no line holds a password or a token.
#pragma once

#include <cstdint>
#include <string>

#include "DWHttpAuthenticationNtlm.h"
#include "DWSecurityInterface.h"

class DWHttpAuthenticationNtlmWin : public DWHttpAuthenticationNtlm {
public:
    // The identity handed to the package: owned UTF-16 copies, each with a terminating zero unit.
    struct AuthIdentity : DWSecAuthIdentity {
        AuthIdentity() = default;
        ~AuthIdentity() { clear(); }
        AuthIdentity(const AuthIdentity&) = delete;
        AuthIdentity& operator=(const AuthIdentity&) = delete;

        // "DOMAIN\user" (or "user") and the password; false (and cleared) when a text does not
        // convert.
        bool populate(const std::string& login, const std::string& password);
        bool populateHelper(const std::string& text, const std::string& fieldName,
                            char16_t*& buffer, uint32_t& length);
        // Frees the buffers (the password's wiped first) and zeroes pointers and lengths.
        void clear();
    };

    static bool s_initFailed;
    // Names the built-in package once initialised; nothing is loaded.
    static const void* s_securityLibrary;
    static const DWSecurityFunctionTable* s_securityFunctions;
    static uint32_t s_maxTokenSize;

    static bool staticInit();
    // A new object owned by the caller; null unless staticInit succeeded.
    static DWHttpAuthenticationNtlmWin* create(const std::string& target);
    static std::string securityStatusText(DWSecStatus status);
    // Whether the package holds the logged-on user's credentials (the null identity).
    static bool loggedOnUserAvailable();

    ~DWHttpAuthenticationNtlmWin() override;

    // This handshake signs in as the logged-on user: formMessageType1 ignores its login and
    // password. Set before formMessageType1.
    void useLoggedOnUser() { m_loggedOnUser = true; }

    const AuthIdentity& getIdentity() const { return m_identity; }

protected:
    explicit DWHttpAuthenticationNtlmWin(const std::string& target);

    bool formMessageType1Impl(const std::string& login, const std::string& password,
                              std::string& out) override;
    bool formMessageType3Impl(const std::string& challenge, std::string& out) override;
    DWSecStatus initSecurityContext(DWSecBufferDesc* output, DWSecBufferDesc* input);

private:
    AuthIdentity m_identity;
    DWSecHandle m_credentials;
    bool m_credentialsValid = false;
    DWSecHandle m_context;
    bool m_contextValid = false;
    bool m_loggedOnUser = false;
};
