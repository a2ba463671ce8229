/*
 * Signs outgoing messages and verifies incoming ones with HMAC-SHA1 under a shared key, numbering
 * them so that a repeated or missing message shows. Each side announces a start number in the Sseq
 * line of its first message. From then on sign() writes the peer's number in an Rseq line and
 * counts it up, while verifyMessage() expects this side's own number back and counts that up. Both
 * directions therefore share the two counters, and the order of calls must follow the order of the
 * messages.
 */
#include "DWHmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "DW.h"
#include "DWData.h"
#include "DWStrUtils.h"
#include "DWTime.h"

DWHmac::DWHmac(const std::string& keyBase64) {
    // Base64 decodes to fewer bytes than it has characters, so this is ample; the buffer is cut to
    // the real length below.
    m_key.resize(keyBase64.size() + 1);
    const int length = DWFromBase64(keyBase64, m_key.data(), m_key.size());
    // A key that decodes to zero bytes counts as invalid too.
    m_keyValid = length > 0;
    m_key.resize(m_keyValid ? static_cast<size_t>(length) : 0);
    if (!m_keyValid)
        DW_LOG_WARN(DWLogCh::DW_HMAC, "Signing key is not valid Base64; nothing will be signed");
}

void DWHmac::dumpSigningData(const char* data, size_t len, bool signing) {
    DW_LOG_TRACE(DWLogCh::DW_HMAC, "Data length: " + DWUInt64ToString(len));
    DW_LOG_TRACE(DWLogCh::DW_HMAC,
                 std::string(signing ? "Signing:" : "Verifying:") + "\n" + std::string(data, len));
}

// Returns the Base64 text of the MAC, or an empty string when HMAC() fails. The data must end with
// a complete line, as the signature covers its CR LF.
std::string DWHmac::generateSignature(const char* data, size_t len, bool signing) {
    DW_ASSERT(DWLogCh::DW_HMAC, len >= 2 && data[len - 2] == '\r' && data[len - 1] == '\n');
    // The level is tested first because the dump copies the whole message into a string.
    if (DWLog::isEnabled(DWLogCh::DW_HMAC, DWLog::TRACE)) dumpSigningData(data, len, signing);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (!HMAC(EVP_sha1(), m_key.data(), static_cast<int>(m_key.size()),
              reinterpret_cast<const unsigned char*>(data), len, mac, &macLength))
        macLength = 0;
    const std::string signature = macLength ? DWToBase64(mac, macLength) : std::string();
    DW_LOG_TRACE(DWLogCh::DW_HMAC, "Signature: " + signature);
    return signature;
}

void DWHmac::sign(std::string& message) {
    // The condition's text is the logged message, spaces and all.
    // clang-format off
    DW_ASSERT(DWLogCh::DW_HMAC, message.size() >= 2 && message[message.size( ) - 2] == '\r' && message[message.size( ) - 1] == '\n');
    // clang-format on
    if (!m_keyValid) {
        // Nothing has been cut from the message yet, so it stays as the caller built it.
        DW_LOG_WARN(DWLogCh::DW_HMAC, "No valid key to sign with!");
        return;
    }
    // Takes off the CR LF of the closing blank line so that more header lines can follow; the end
    // of the last line below puts it back.
    message.resize(message.size() - 2);
    if (!m_ownNumberSent) {
        // The start number must not be guessable, or a recorded session could be replayed.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&m_ownNumber), sizeof(m_ownNumber)) != 1) {
            DW_LOG_WARN(DWLogCh::DW_HMAC, "Random generator failed; start number from the clock");
            m_ownNumber = static_cast<uint32_t>(DWTime::getEpochTimeUsec());
        }
        m_ownNumberSent = true;
        message += "Sseq:" + DWUIntToString(m_ownNumber) + "\r\n";
    } else if (m_peerNumberKnown) {
        // If the peer announced 500, the next message signed here carries Rseq:500 and the one
        // after it Rseq:501.
        message += "Rseq:" + DWUIntToString(m_peerNumber) + "\r\n";
        ++m_peerNumber;
    } else {
        // Reached when a second message is signed before any message of the peer has been
        // verified.
        DW_LOG_WARN(DWLogCh::DW_HMAC, "No sequence number available to sign with!");
    }
    const std::string signature = generateSignature(message.data(), message.size(), true);
    message += "Sig:" + signature + "\r\n\r\n";
}

// text is the message as received and data its parsed headers. The counters move only after all
// checks have passed, so a refused message leaves the sequence as it was.
bool DWHmac::verifyMessage(const std::string& text, const DWData& data) {
    auto endsWithCrLf = [](const std::string& s, size_t end) {
        return end >= 2 && s[end - 2] == '\r' && s[end - 1] == '\n';
    };
    if (!endsWithCrLf(text, text.size())) {
        DW_LOG_WARN(DWLogCh::DW_HMAC, "Asked to verify an improperly terminated message!");
        return false;
    }
    if (!m_keyValid) {
        DW_LOG_WARN(DWLogCh::DW_HMAC, "No valid key to verify with!");
        return false;
    }
    // Until the peer's start number is known its message must announce one; after that it must
    // echo ours.
    const std::string sequence = data.getHeader(m_peerNumberKnown ? "Rseq" : "Sseq");
    if (sequence.empty()) {
        DW_LOG_WARN(DWLogCh::DW_HMAC, "Asked to verify an unsequenced message!");
        return false;
    }
    const std::string provided = data.getHeader("Sig");
    if (provided.empty()) {
        DW_LOG_WARN(DWLogCh::DW_HMAC, "Asked to verify an unsigned message!");
        return false;
    }
    const uint32_t number = DWStringToUnsigned(sequence);

    // The signature line must be the last header line: "Sig:" value CR LF, then CR LF.
    const size_t trailer = 8 + provided.size();
    // The 8 is "Sig:" (4) plus two CR LF pairs (4). With a 28-character signature the trailer is
    // 36 bytes, so a 200-byte text has 164 signed bytes. A text shorter than its trailer gives 0,
    // which the next check refuses.
    const size_t signedLength = text.size() >= trailer ? text.size() - trailer : 0;
    if (!endsWithCrLf(text, signedLength)) {
        DW_LOG_WARN(DWLogCh::DW_HMAC, "Asked to verify an improperly terminated message!");
        return false;
    }
    const std::string computed = generateSignature(text.data(), signedLength, false);
    DW_LOG_TRACE(DWLogCh::DW_HMAC, "Provided: " + provided + " computed: " + computed);
    // An empty result means that HMAC() failed and must not match anything. The sizes are compared
    // first because CRYPTO_memcmp takes one length for both buffers; its running time does not
    // depend on where they differ.
    if (computed.empty() || computed.size() != provided.size() ||
        CRYPTO_memcmp(computed.data(), provided.data(), computed.size()) != 0) {
        DW_LOG_WARN(DWLogCh::DW_HMAC, "Message failed verification!");
        return false;
    }

    if (m_peerNumberKnown) {
        // After Sseq:700 was sent, the peer's following messages must carry 700, 701 and so on,
        // without gaps or repeats.
        if (number != m_ownNumber) {
            DW_LOG_WARN(DWLogCh::DW_HMAC,
                        "Out of sequence message detected, expect: " + DWUIntToString(m_ownNumber) +
                            " got: " + DWUIntToString(number));
            return false;
        }
        ++m_ownNumber;
    } else {
        // The first verified message sets the number that sign() will echo.
        m_peerNumber = number;
        m_peerNumberKnown = true;
    }
    return true;
}
