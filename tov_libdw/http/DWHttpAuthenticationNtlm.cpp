// Header values of the NTLM handshake and the decoder's log lines. A field line reads
//   <label> - Bytes[<first>-<end>) = 0x<hex of the bytes>
// with decimal offsets from the start of the message, the end excluded.
#include "DWHttpAuthenticationNtlm.h"

#include <vector>

#include "DWHttpResponse.h"
#include "DWLog.h"
#include "DWStrUtils.h"

// All log lines of this file go to one channel, whose Info level also decides whether the decoder
// runs at all.
#define CH DWLogCh::DW_HTTP_AUTHENTICATION_NTLM

// The explicit length of 8 keeps the trailing zero byte; built from the literal alone, the string
// would stop at that zero and hold 7 bytes, and all offsets derived from its size would shift.
const std::string DWHttpAuthenticationNtlm::S_SIGNATURE("NTLMSSP\0", 8);
// 8 + 4 = 12, the offset of the first field after the message type. It is computed from
// S_SIGNATURE, so it must stay below it: statics of one source file are initialized in the order
// of their definitions.
const size_t DWHttpAuthenticationNtlm::S_HEADER_LENGTH = S_SIGNATURE.size() + 4;

DWHttpAuthenticationNtlm::~DWHttpAuthenticationNtlm() = default;

namespace {

// Bit 1 of the flags, the same numbering as the index into S_FLAG_TEXTS. When it is set in the
// challenge, strings are decoded as 8-bit text instead of UTF-16LE.
constexpr uint32_t S_FLAG_OEM = 0x00000002;
// Bit 14; logMessageType2 shows the context field only when it is set.
constexpr uint32_t S_FLAG_LOCAL_CALL = 0x00004000;
// Seconds from the start of 1601 to the start of 1970: 134774 days of 86400 seconds.
constexpr uint64_t S_EPOCH_DIFFERENCE_SEC = 11644473600ULL;

// Asked before each call into the decoder, so that no message is taken apart and turned into hex
// when nobody would see the result.
bool infoEnabled() {
    return DWLog::isEnabled(CH, DWLog::INFO);
}

std::string num(uint64_t value) {
    return DWUInt64ToString(value);
}

// For example, range("Flags", 12, 16) gives "Flags - Bytes[12-16)". It takes 64-bit offsets and
// reads no message bytes, so it can also describe a field that lies beyond the end of the message.
std::string range(const std::string& label, uint64_t first, uint64_t end) {
    return label + " - Bytes[" + num(first) + "-" + num(end) + ")";
}

// The caller has checked that the bytes lie inside the message.
std::string fieldLine(const std::string& label, const std::string& m, size_t first, size_t end) {
    return range(label, first, end) + " = 0x" + DWStringToHex(m.substr(first, end - first));
}

// The bounds check behind the decoder's reads. It subtracts rather than adding offset and size, as
// a sum could wrap around and pass. With a message of 32 bytes, offset 30 and size 4 fail because
// only 2 bytes remain; offset 32 with size 0 passes.
bool fits(const std::string& m, uint64_t offset, uint64_t size) {
    return offset <= m.size() && size <= m.size() - offset;
}

// UTF-16LE bytes as UTF-8; false for an odd length or a failed conversion.
bool utf16BytesToUtf8(const std::string& bytes, std::string& out) {
    out.clear();
    // A code unit takes two bytes, so an odd length cannot be UTF-16 text. The output was cleared
    // first and stays empty here.
    if (bytes.size() % 2 != 0) return false;
    std::u16string wide(bytes.size() / 2, u'\0');
    // The low byte comes first: 41 00 becomes 0x0041, "A". The casts to unsigned char matter where
    // char is signed, since a byte such as 0xE9 would otherwise be sign-extended and spoil the
    // upper half of the unit.
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return DWWideStringToUtf8(out, wide);
}

// " => 0x<hex> '<text>'" when the text is worth showing, else nothing.
std::string shownText(const std::string& text) {
    // Callers clear the text after a failed conversion, so such a field ends up here as empty and
    // its log line carries the raw hex alone. Unprintable text is held back so that message bytes
    // cannot break up the log.
    if (text.empty() || !DWStringIsPrintable(text)) return "";
    return " => 0x" + DWStringToHex(text) + " '" + text + "'";
}

// Names the block types met in logTargetInfo. Type 0 ends the list there; a type above 4 is only
// labelled "Unknown" and its content is still logged.
const char* blockTypeName(uint32_t type) {
    switch (type) {
        case 0:
            return "Terminator";
        case 1:
            return "Server Name";
        case 2:
            return "Domain Name";
        case 3:
            return "Fully Qualified DNS Host Name";
        case 4:
            return "DNS Domain Name";
        default:
            return "Unknown";
    }
}

// The index is the bit number, so the order is fixed and all 32 entries must be present:
// logMessageFlags indexes the table with every bit from 0 to 31.
const char* const S_FLAG_TEXTS[32] = {
    "[00] Negotiate Unicode",
    "[01] Negotiate OEM",
    "[02] Request Target",
    "[03] Unknown",
    "[04] Negotiate Sign",
    "[05] Negotiate Seal",
    "[06] Negotiate Datagram Style",
    "[07] Negotiate LAN Manager Key",
    "[08] Negotiate Netware",
    "[09] Negotiate NTLM",
    "[10] Unknown",
    "[11] Negotiate Anonymous",
    "[12] Negotiate Domain Supplied",
    "[13] Negotiate Workstation Supplied",
    "[14] Negotiate Local Call",
    "[15] Negotiate Always Sign",
    "[16] Target Type Domain",
    "[17] Target Type Server",
    "[18] Target Type Share",
    "[19] Negotiate NTLM2 Key",
    "[20] Request Init Response",
    "[21] Request Accept Response",
    "[22] Request Non-NT Session Key",
    "[23] Negotiate Target Info",
    "[24] Unknown",
    "[25] Unknown",
    "[26] Unknown",
    "[27] Unknown",
    "[28] Unknown",
    "[29] Negotiate 128",
    "[30] Negotiate Key Exchange",
    "[31] Negotiate 56",
};

// A payload is "late" when it is empty or starts at or after the fixed field at `at`, so the
// fixed field cannot overlap it.
bool lateOrEmpty(size_t offset, size_t length, size_t at) {
    return length == 0 || offset >= at;
}

}  // namespace

// ----- the handshake ---------------------------------------------------------------------------

bool DWHttpAuthenticationNtlm::formMessageType1(const std::string& login,
                                                const std::string& password,
                                                std::string& headerValue) {
    // The raw token is built first and Base64 is applied last, so the decoder sees plain bytes. On
    // failure headerValue keeps what the caller had in it.
    std::string message;
    if (!formMessageType1Impl(login, password, message)) return false;
    if (infoEnabled()) logMessageType1(message);
    headerValue = DWHttpAuthenticationType::NTLM.toString() + " " + DWStringToBase64(message);
    return true;
}

// Goes through the header values in order and returns the second token of the first NTLM one.
// Values "Basic realm=x" and "NTLM abc=" give "abc="; the Basic value is only noted in the log.
// The challenge is still Base64 text, to be handed to formMessageType3, and is left untouched when
// the result is false.
bool DWHttpAuthenticationNtlm::extractMessageType2FromResponse(const DWHttpResponse& response,
                                                               std::string& challenge) {
    // Any other status means the proxy did not answer the negotiate message with a challenge, so
    // the headers are not searched.
    if (response.getStatusCode() != 407) {
        DW_LOG_WARN(CH, "Unexpected response '" + response.getHeaders().getStartLine() + "' for '" +
                            m_target + "'");
        return false;
    }
    const std::string headerName = DWHttpResponse::Header::PROXY_AUTHENTICATE.toString();
    std::vector<std::string> values;
    response.getHeaders().getHeaderValues(values, headerName);
    // Collects the names of the other schemes for the closing warning, which then shows what the
    // proxy offered instead.
    std::string skipped;
    for (const std::string& value : values) {
        std::vector<std::string> tokens;
        DWSplitList(tokens, value, " ", false, true);
        if (tokens.empty()) {
            DW_LOG_WARN(CH,
                        "Received empty " + headerName + " header value for '" + m_target + "'");
            continue;
        }
        // Comparing addresses is enough because lookupSupportedType returns a pointer to one of
        // the static scheme objects, or null for a name it does not know.
        if (lookupSupportedType(tokens[0]) == &DWHttpAuthenticationType::NTLM) {
            // A bare "NTLM" carries no challenge to answer. The search ends here with a failure,
            // even if further values follow.
            if (tokens.size() < 2) {
                DW_LOG_WARN(
                    CH, "Expected 2 tokens in header value '" + value + "' for '" + m_target + "'");
                return false;
            }
            if (tokens.size() > 2)
                DW_LOG_WARN(CH, "Received " + num(tokens.size()) +
                                    " tokens, but expected only 2 in header value '" + value +
                                    "' for '" + m_target + "', continuing");
            challenge = tokens[1];
            return true;
        }
        DW_LOG_INFO(CH, "Skipping requested authentication type '" + tokens[0] +
                            "' while negotiating NTLM");
        if (!skipped.empty()) skipped += ", ";
        skipped += tokens[0];
    }
    DW_LOG_WARN(CH, "Received non-NTLM authentication type(s) while negotiating NTLM '" + skipped +
                        "' for '" + m_target + "'");
    return false;
}

// Decodes the challenge, has formMessageType3Impl compute the answer from it and wraps that answer
// like the first message. The implementation continues the security context begun by
// formMessageType1, so both calls must be made on the same object, in that order.
bool DWHttpAuthenticationNtlm::formMessageType3(const std::string& challengeBase64,
                                                std::string& headerValue) {
    // Decoded Base64 is shorter than its text, so this size suffices; the extra byte also keeps
    // the buffer from being empty when the challenge is.
    std::vector<char> buffer(challengeBase64.size() + 1);
    const int decoded = DWFromBase64(challengeBase64, buffer.data(), buffer.size());
    // A decoder result of zero or less becomes an empty challenge. It is not refused here but
    // passed on, and the outcome is left to formMessageType3Impl.
    const std::string challenge =
        decoded > 0 ? std::string(buffer.data(), static_cast<size_t>(decoded)) : std::string();
    if (infoEnabled()) logMessageType2(challenge);
    std::string answer;
    if (!formMessageType3Impl(challenge, answer)) return false;
    if (infoEnabled()) {
        uint32_t flags = 0;
        // The text encoding of the answer is taken from the flags of the challenge, at offset 20
        // of a type 2 message. If the challenge is too short, flags stay 0 and the answer's
        // strings are read as UTF-16LE.
        parseMessageFlags(challenge, 20, flags);
        logMessageType3(answer, (flags & S_FLAG_OEM) != 0);
    }
    headerValue = DWHttpAuthenticationType::NTLM.toString() + " " + DWStringToBase64(answer);
    return true;
}

// ----- the decoder -----------------------------------------------------------------------------

bool DWHttpAuthenticationNtlm::logMessageHeader(const std::string& m) {
    // The result tells the caller whether there is anything after the header to decode. Only a
    // message shorter than 12 bytes gives false; a wrong signature or type is logged and decoding
    // goes on, which helps when looking into a peer that sends odd messages.
    if (m.size() < S_SIGNATURE.size()) {
        DW_LOG_INFO(CH, "Message does not have sufficient size to log signature");
        return false;
    }
    if (m.compare(0, S_SIGNATURE.size(), S_SIGNATURE) != 0) {
        DW_LOG_INFO(CH, "Improper signature " + DWStringToHex(m.substr(0, S_SIGNATURE.size())) +
                            " != " + DWStringToHex(S_SIGNATURE));
    } else {
        // The last signature byte is the zero, so the readable form leaves it out and shows 7
        // characters.
        DW_LOG_INFO(CH, fieldLine("Signature", m, 0, S_SIGNATURE.size()) + " => " +
                            S_SIGNATURE.substr(0, S_SIGNATURE.size() - 1));
    }
    if (m.size() < S_HEADER_LENGTH) {
        DW_LOG_INFO(CH, "Message does not have sufficient size to extract the message type");
        return false;
    }
    uint64_t type = 0;
    // Reads the four bytes at 8 to 12. The size check above has made sure they are present.
    if (!parseMessageNumber64(m, 4, S_SIGNATURE.size(), type))
        DW_LOG_WARN(CH, "Error occurred when parsing message type");
    if (type >= 1 && type <= 3)
        DW_LOG_INFO(CH, fieldLine("NTLM message type", m, S_SIGNATURE.size(), S_HEADER_LENGTH) +
                            " => " + num(type));
    else
        DW_LOG_INFO(CH, "Improper message type " + num(type));
    return true;
}

// Reads a number byte by byte, independent of the host's byte order and of alignment. The value is
// 0 whenever the result is false, so callers that ignore the result still work with a defined
// number.
bool DWHttpAuthenticationNtlm::parseMessageNumber64(const std::string& m, size_t size,
                                                    size_t offset, uint64_t& value) {
    value = 0;
    if (size == 0 || size > 8 || !fits(m, offset, size)) {
        DW_LOG_WARN(CH, "Buffer too small to read from");
        return false;
    }
    // Runs from the last byte to the first, since the last one is the most significant. The bytes
    // 34 12 give 0x12 and then 0x1234. The test comes before the decrement, so the unsigned index
    // ends the loop properly at 0.
    for (size_t i = size; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(m[offset + i]);
    return true;
}

bool DWHttpAuthenticationNtlm::parseMessageFlags(const std::string& m, size_t offset,
                                                 uint32_t& flags) {
    // Cleared before the first check, so that after a failure every flag reads as not set.
    flags = 0;
    if (!fits(m, offset, 4)) {
        DW_LOG_INFO(CH, "Flags could not be parsed as there is not enough data in message, size " +
                            num(m.size()) + " < " + num(static_cast<uint64_t>(offset) + 4));
        return false;
    }
    DW_LOG_INFO(CH, fieldLine("Flags", m, offset, offset + 4));
    uint64_t value = 0;
    if (!parseMessageNumber64(m, 4, offset, value)) {
        DW_LOG_WARN(CH, "Error occurred when parsing flags");
        return false;
    }
    flags = static_cast<uint32_t>(value);
    return true;
}

void DWHttpAuthenticationNtlm::logMessageFlags(uint32_t flags) {
    for (int bit = 0; bit < 32; ++bit)
        if (flags & (1u << bit)) DW_LOG_INFO(CH, S_FLAG_TEXTS[bit]);
}

// Reads the 8-byte descriptor of a variable-length field: 2 bytes of length, 2 of allocated
// length, 4 of payload offset. The bytes 0A 00 0A 00 30 00 00 00 mean 10 bytes at offset 48. Only
// the descriptor is bounds-checked; whether the payload lies inside the message is checked by the
// functions that log it.
bool DWHttpAuthenticationNtlm::parseSecurityBuffer(const std::string& m, size_t offset,
                                                   const std::string& name, size_t& payloadOffset,
                                                   size_t& length) {
    // Callers ignore the result and rely on these zeros: a field whose descriptor is missing then
    // looks like an empty payload at offset 0, which is skipped later.
    payloadOffset = 0;
    length = 0;
    if (!fits(m, offset, 8)) {
        DW_LOG_INFO(CH, range(name + " Security Buffer", offset, offset + 8) +
                            " could not be extracted as there is not enough data in message, "
                            "size " +
                            num(m.size()));
        return false;
    }
    uint64_t len = 0, allocated = 0, at = 0;
    if (!parseMessageNumber64(m, 2, offset, len) ||
        !parseMessageNumber64(m, 2, offset + 2, allocated) ||
        !parseMessageNumber64(m, 4, offset + 4, at)) {
        DW_LOG_WARN(CH, "Error occurred when parsing security buffer parameters");
        return false;
    }
    DW_LOG_INFO(CH, fieldLine(name + " Security Buffer", m, offset, offset + 8) + " => Offset " +
                        num(at) + ", Length " + num(len) + ", Allocated Length " + num(allocated));
    // Only worth a warning, as the payload is read by its length and the allocated length is not
    // used for any read.
    if (len > allocated)
        DW_LOG_WARN(CH, name + " Security Buffer has length " + num(len) + " > allocated length " +
                            num(allocated));
    payloadOffset = static_cast<size_t>(at);
    length = static_cast<size_t>(len);
    return true;
}

// One byte each for major and minor version, two for the build number, four shown as raw hex. The
// bytes 0A 00 61 4A read as version 10.0, build 19041. Callers must first make sure that no
// payload occupies these 8 bytes.
bool DWHttpAuthenticationNtlm::logOsVersion(const std::string& m, size_t offset) {
    if (!fits(m, offset, 8)) {
        DW_LOG_INFO(CH, range("OS Version", offset, offset + 8) +
                            " could not be extracted as there is not enough data in message, "
                            "size " +
                            num(m.size()));
        return false;
    }
    uint64_t major = 0, minor = 0, build = 0;
    if (!parseMessageNumber64(m, 1, offset, major) ||
        !parseMessageNumber64(m, 1, offset + 1, minor) ||
        !parseMessageNumber64(m, 2, offset + 2, build)) {
        DW_LOG_WARN(CH, "Error occurred when parsing OS version");
        return false;
    }
    DW_LOG_INFO(CH, fieldLine("OS Version", m, offset, offset + 8) + " => Major Version " +
                        num(major) + ", Minor Version " + num(minor) + ", Build Number " +
                        num(build) + ", Unknown Reserved 0x" +
                        DWStringToHex(m.substr(offset + 4, 4)));
    return true;
}

bool DWHttpAuthenticationNtlm::logSecurityBufferData(const std::string& m, size_t payloadOffset,
                                                     const std::string& name, size_t length,
                                                     bool oem, bool isText) {
    // Summed in 64 bits, as a 32-bit offset from the message plus a length could wrap where size_t
    // has 32 bits, and the warning would show a wrong end.
    const uint64_t end = static_cast<uint64_t>(payloadOffset) + length;
    if (!fits(m, payloadOffset, length)) {
        DW_LOG_WARN(CH, name + " data corrupt due to message size " + num(m.size()) +
                            " < end offset " + num(end));
        return false;
    }
    // Comes after the bounds check, so an empty field whose offset points past the end of the
    // message is still reported as corrupt.
    if (length == 0) return true;
    const std::string label = name + " Data";
    // Returns before the payload is copied or turned into hex, so response and key bytes do not
    // reach the log.
    if (!isText) {
        DW_LOG_INFO(CH, range(label, payloadOffset, end));
        return true;
    }
    const std::string payload = m.substr(payloadOffset, length);
    std::string text;
    if (oem)
        text = payload;
    else if (!utf16BytesToUtf8(payload, text))
        text.clear();
    DW_LOG_INFO(CH, fieldLine(label, m, payloadOffset, static_cast<size_t>(end)) + shownText(text));
    return true;
}

// Walks a list of blocks, each with 2 bytes of type, 2 bytes of content length and then the
// content, until a block of type 0. True means that the terminator was found or the field is
// empty; callers only use the log output.
bool DWHttpAuthenticationNtlm::logTargetInfo(const std::string& m, size_t payloadOffset,
                                             size_t length) {
    if (length == 0) return true;
    const uint64_t end = static_cast<uint64_t>(payloadOffset) + length;
    if (!fits(m, payloadOffset, length)) {
        DW_LOG_WARN(CH, "Message size " + num(m.size()) + " < ending offset " + num(end));
        return false;
    }
    DW_LOG_INFO(CH, fieldLine("Target Info", m, payloadOffset, static_cast<size_t>(end)));
    // Counted from the start of the target info, not of the message. The loop is bounded by the
    // field's length, so a broken block cannot lead it into the payload behind it.
    size_t position = 0;
    while (position < length) {
        // With fewer than 4 bytes left there is no complete header. Leaving the loop leads to the
        // warning about the missing terminator.
        if (length - position < 4) {
            DW_LOG_WARN(CH, "Not enough data to read block header, target info length " +
                                num(length) + ", block header end offset " + num(position + 4));
            break;
        }
        uint64_t type = 0, contentLength = 0;
        // The results can be ignored: the whole field lies inside the message and at least 4 bytes
        // of it remain.
        parseMessageNumber64(m, 2, payloadOffset + position, type);
        parseMessageNumber64(m, 2, payloadOffset + position + 2, contentLength);
        const uint64_t start = payloadOffset + position;
        DW_LOG_INFO(CH, "Target block - Bytes[" + num(start) + "-" +
                            num(start + 4 + contentLength) + ") = Type " + num(type) + " (" +
                            blockTypeName(static_cast<uint32_t>(type)) + "), Content Length " +
                            num(contentLength));
        if (type == 0) {
            if (contentLength != 0)
                DW_LOG_INFO(CH, "Terminating block has non-zero length of " + num(contentLength));
            if (position + 4 < length)
                DW_LOG_INFO(CH, "More data after terminating block, target info length " +
                                    num(length) + ", terminating block end offset " +
                                    num(position + 4));
            return true;
        }
        // The subtraction cannot wrap, because the check at the top of the loop left at least 4
        // bytes.
        if (contentLength > length - position - 4) {
            DW_LOG_WARN(CH, "Not enough data to read block content, target info length " +
                                num(length) + ", block content start offset " + num(position + 4) +
                                ", block content length " + num(contentLength));
            return false;
        }
        const std::string content =
            m.substr(payloadOffset + position + 4, static_cast<size_t>(contentLength));
        std::string text;
        if (!utf16BytesToUtf8(content, text)) text.clear();
        DW_LOG_INFO(CH, "Target block content 0x" + DWStringToHex(content) + shownText(text));
        // Each round advances by at least 4 bytes, so the loop ends even on blocks without
        // content. A block with 12 bytes of content at position 0 moves it to 16.
        position += 4 + static_cast<size_t>(contentLength);
    }
    DW_LOG_WARN(CH, "No terminating block found");
    return false;
}

// Tells the two response formats apart by length alone: exactly 24 bytes is NTLMv1, any other
// length from 16 up is read as NTLMv2. For the latter the fields are logged in order until the
// data runs out, so a truncated response still shows its beginning.
bool DWHttpAuthenticationNtlm::logNtlmResponseData(const std::string& m, size_t o, size_t n) {
    // This call also proves that the payload lies inside the message, which the field lines below
    // depend on.
    if (!logSecurityBufferData(m, o, "NTLM Response", n, false, false)) return false;
    if (n == 0) return true;
    if (n == 24) {
        DW_LOG_INFO(CH, range("NTLMv1 DES-ciphertext", o, o + 24));
        return true;
    }
    if (n < 16) {
        DW_LOG_INFO(CH, "Not enough content for a NTLMv2 message");
        return false;
    }
    // The payload lies inside the message, so a field within it does too.
    const size_t end = o + n;
    // Takes the end offset of the next field within the message. Each call must precede the read
    // of its field, or the bytes of a neighbouring payload would be logged as part of this one.
    auto enough = [&](size_t fieldEnd) {
        if (fieldEnd <= end) return true;
        DW_LOG_INFO(CH, "Not enough content for NTLMv2 message");
        return false;
    };
    DW_LOG_INFO(CH, range("Md5 Contents", o, o + 16));
    if (!enough(o + 20)) return false;
    DW_LOG_INFO(CH, fieldLine("Blob Signature", m, o + 16, o + 20));
    if (!enough(o + 24)) return false;
    DW_LOG_INFO(CH, fieldLine("Reserved Value", m, o + 20, o + 24));
    if (!enough(o + 32)) return false;
    uint64_t timestamp = 0;
    if (!parseMessageNumber64(m, 8, o + 24, timestamp)) {
        DW_LOG_WARN(CH, "Error occurred when parsing timestamp");
        return false;
    }
    // Windows file time in 100 ns units since 1601; an earlier time wraps around.
    DW_LOG_INFO(CH, fieldLine("Timestamp", m, o + 24, o + 32) + " => " + num(timestamp) +
                        " (Unix epoch time " + num(timestamp / 10000000 - S_EPOCH_DIFFERENCE_SEC) +
                        ")");
    if (!enough(o + 40)) return false;
    DW_LOG_INFO(CH, fieldLine("Nonce", m, o + 32, o + 40));
    if (!enough(o + 44)) return false;
    DW_LOG_INFO(CH, fieldLine("Unknown", m, o + 40, o + 44));
    // The target info starts at 44 and the last 4 bytes stand apart, hence the length n - 48. A
    // response of 100 bytes has 52 bytes of target info at 44 to 96 and the trailer at 96 to 100.
    // At 48 bytes or fewer there is no target info and n - 48 is not computed.
    if (o + 48 < end) {
        logTargetInfo(m, o + 44, n - 48);
        DW_LOG_INFO(CH, fieldLine("Unknown2", m, end - 4, end));
    }
    return true;
}

// Fixed part: flags at 12, the two descriptors at 16 and 24, the version at 32 to 40. Payloads are
// logged last, after all descriptors have been read.
void DWHttpAuthenticationNtlm::logMessageType1(const std::string& m) {
    if (!logMessageHeader(m)) return;
    uint32_t flags = 0;
    if (parseMessageFlags(m, 12, flags)) logMessageFlags(flags);
    size_t domainOffset = 0, domainLength = 0, stationOffset = 0, stationLength = 0;
    parseSecurityBuffer(m, 16, "Domain", domainOffset, domainLength);
    parseSecurityBuffer(m, 24, "Workstation", stationOffset, stationLength);
    // The version field is optional. If a payload starts before 40, its bytes may lie where the
    // version would be, and they must not be read as one.
    if (lateOrEmpty(domainOffset, domainLength, 40) &&
        lateOrEmpty(stationOffset, stationLength, 40))
        logOsVersion(m, 32);
    // Both strings of this message are decoded as 8-bit text, whatever the flags say.
    logSecurityBufferData(m, domainOffset, "Domain", domainLength, true, true);
    logSecurityBufferData(m, stationOffset, "Workstation", stationLength, true, true);
}

// Fixed part: target name descriptor at 12, flags at 20, challenge at 24, context at 32, target
// info descriptor at 40, version at 48 to 56. The flags must be read before the context and the
// target name, as they decide how both are treated.
void DWHttpAuthenticationNtlm::logMessageType2(const std::string& m) {
    if (!logMessageHeader(m)) return;
    size_t nameOffset = 0, nameLength = 0, infoOffset = 0, infoLength = 0;
    parseSecurityBuffer(m, 12, "Target Name", nameOffset, nameLength);
    uint32_t flags = 0;
    if (parseMessageFlags(m, 20, flags)) logMessageFlags(flags);
    if (m.size() >= 32) DW_LOG_INFO(CH, fieldLine("Challenge", m, 24, 32));
    // The context at 32 to 40 is shown only for a local call and when the target name does not
    // start inside it; an offset of 0 stands for a name that is not there.
    if (m.size() >= 40 && (nameOffset == 0 || nameOffset >= 40) && (flags & S_FLAG_LOCAL_CALL))
        DW_LOG_INFO(CH, range("Context", 32, 40) + " = 0x" + DWStringToHex(m.substr(32, 4)) +
                            ", 0x" + DWStringToHex(m.substr(36, 4)));
    parseSecurityBuffer(m, 40, "Target Info", infoOffset, infoLength);
    if (lateOrEmpty(nameOffset, nameLength, 56) && lateOrEmpty(infoOffset, infoLength, 56))
        logOsVersion(m, 48);
    logSecurityBufferData(m, nameOffset, "Target Name", nameLength, (flags & S_FLAG_OEM) != 0,
                          true);
    logTargetInfo(m, infoOffset, infoLength);
}

// Five descriptors of 8 bytes follow the header, at 12, 20, 28, 36 and 44. The order of the names
// is the order in the message, and the calls at the end pick fields by index: 0 and 1 are the
// responses, 2 to 4 the text fields.
void DWHttpAuthenticationNtlm::logMessageType3(const std::string& m, bool oem) {
    if (!logMessageHeader(m)) return;
    static const char* const names[] = {"LM Response", "NTLM Response", "Target Name", "User Name",
                                        "Workstation Name"};
    size_t offsets[5] = {}, lengths[5] = {};
    for (int i = 0; i < 5; ++i)
        parseSecurityBuffer(m, 12 + 8 * static_cast<size_t>(i), names[i], offsets[i], lengths[i]);
    // A fixed field is there only when no payload starts before its end.
    auto allFrom = [&](size_t at) {
        // An offset of 0 marks a missing field and does not count. If the lowest payload starts at
        // 64, the session key descriptor (ends at 60) and the flags (end at 64) are read, while
        // the version (ends at 72) is left out.
        for (size_t o : offsets)
            if (o != 0 && o < at) return false;
        return true;
    };
    size_t keyOffset = 0, keyLength = 0;
    if (allFrom(60)) parseSecurityBuffer(m, 52, "Session Key", keyOffset, keyLength);
    uint32_t flags = 0;
    if (allFrom(64) && parseMessageFlags(m, 60, flags)) logMessageFlags(flags);
    if (allFrom(72)) logOsVersion(m, 64);
    logSecurityBufferData(m, offsets[0], names[0], lengths[0], oem, false);
    logNtlmResponseData(m, offsets[1], lengths[1]);
    for (int i = 2; i < 5; ++i)
        logSecurityBufferData(m, offsets[i], names[i], lengths[i], oem, true);
    logSecurityBufferData(m, keyOffset, "Session Key", keyLength, oem, false);
}
