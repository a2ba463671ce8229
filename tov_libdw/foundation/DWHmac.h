// HMAC-SHA1 signing and verification of message heads with sequence numbers, for the
// control-plane connection once the login reply has supplied a key.
//
// Signed head on the wire:
//   start line\r\n
//   header lines\r\n ...
//   Sseq:<own start number>\r\n      first message of a side
//   Rseq:<peer start number + n>\r\n  every later message
//   Sig:<Base64 HMAC-SHA1 of everything above>\r\n
//   \r\n
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class DWData;

class DWHmac {
public:
    // The key as one line of Base64; it is never logged. A key that does not decode leaves the
    // signer without a key: it then signs nothing and verifies nothing.
    explicit DWHmac(const std::string& keyBase64);

    // Appends the sequence and signature lines to a complete serialized head (ending in CR LF).
    void sign(std::string& message);
    // Checks the received head (exactly as it arrived, and parsed). The signature is checked
    // before the sequence, so a forged or damaged message never moves the sequence numbers.
    bool verifyMessage(const std::string& text, const DWData& data);
    // Base64 HMAC-SHA1 of the bytes, which must end in CR LF; the flag only names the trace.
    std::string generateSignature(const char* data, size_t len, bool signing);
    void dumpSigningData(const char* data, size_t len, bool signing);

private:
    std::vector<unsigned char> m_key;
    bool m_keyValid = false;
    uint32_t m_ownNumber = 0;   // our start number, then what the peer's next message must carry
    uint32_t m_peerNumber = 0;  // what our next message carries
    bool m_ownNumberSent = false;
    bool m_peerNumberKnown = false;
};
