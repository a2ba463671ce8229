// NTLM proxy authentication, platform-independent half: the negotiate (type 1), challenge
// (type 2) and authenticate (type 3) messages wrapped into and out of header values, and a
// tolerant field-by-field decoder of the three that runs only while Info is enabled on
// "DW_HTTP_AUTHENTICATION_NTLM". The tokens come from formMessageType1Impl and
// formMessageType3Impl (DWHttpAuthenticationNtlmWin).
//
// One handshake per object: formMessageType1, send; on the 407 extractMessageType2FromResponse;
// formMessageType3 with its output, send. Used by the one thread that drives its connection.
//
// The decoder never rejects a message: every read is bounded by the message's size, and short or
// malformed input only changes what is logged. The LM, NT and session key fields are logged by
// their range only.
#pragma once

#include <cstdint>
#include <string>

#include "DWHttpAuthentication.h"

class DWHttpResponse;

class DWHttpAuthenticationNtlm : public DWHttpAuthentication {
public:
    // "NTLMSSP" and a zero byte.
    static const std::string S_SIGNATURE;
    // The signature and the 32-bit message type.
    static const size_t S_HEADER_LENGTH;

    explicit DWHttpAuthenticationNtlm(const std::string& target) : m_target(target) {}
    ~DWHttpAuthenticationNtlm() override = 0;

    // "NTLM " and the Base64 negotiate message.
    bool formMessageType1(const std::string& login, const std::string& password,
                          std::string& headerValue);
    // The Base64 challenge of the 407's NTLM "Proxy-Authenticate" value.
    bool extractMessageType2FromResponse(const DWHttpResponse& response, std::string& challenge);
    // "NTLM " and the Base64 authenticate message answering the Base64 challenge.
    bool formMessageType3(const std::string& challengeBase64, std::string& headerValue);

    const std::string& getTarget() const { return m_target; }

    // The decoder. oem: the message's strings are 8-bit text rather than UTF-16LE.
    static void logMessageType1(const std::string& message);
    static void logMessageType2(const std::string& message);
    static void logMessageType3(const std::string& message, bool oem);
    static bool logMessageHeader(const std::string& message);
    static bool parseMessageFlags(const std::string& message, size_t offset, uint32_t& flags);
    static void logMessageFlags(uint32_t flags);
    // A little-endian number of size (1 to 8) bytes at the offset.
    static bool parseMessageNumber64(const std::string& message, size_t size, size_t offset,
                                     uint64_t& value);
    static bool logOsVersion(const std::string& message, size_t offset);
    static bool parseSecurityBuffer(const std::string& message, size_t offset,
                                    const std::string& name, size_t& payloadOffset, size_t& length);
    // isText false logs the range only.
    static bool logSecurityBufferData(const std::string& message, size_t payloadOffset,
                                      const std::string& name, size_t length, bool oem,
                                      bool isText);
    static bool logTargetInfo(const std::string& message, size_t payloadOffset, size_t length);
    static bool logNtlmResponseData(const std::string& message, size_t payloadOffset,
                                    size_t length);

protected:
    // Raw message bytes into out.
    virtual bool formMessageType1Impl(const std::string& login, const std::string& password,
                                      std::string& out) = 0;
    virtual bool formMessageType3Impl(const std::string& challenge, std::string& out) = 0;

    std::string m_target;
};
