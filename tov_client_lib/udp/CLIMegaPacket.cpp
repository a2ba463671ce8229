/*
 * Builds, checks and reads the binary datagrams of a small slot-based protocol. Each packet starts
 * with four bytes: version, type and a 16-bit slot, high byte first; the fields that follow depend
 * on the type. Incoming data has to pass CLIMegaCheckPacket before a CLIMegaRead function may
 * touch it, since the readers index fixed offsets without looking at the size. The functions share
 * no state.
 */
#include "CLIMegaPacket.h"

#include <strings.h>

#include "DWLog.h"
#include "DWLogLimiter.h"
#include "DWNet.h"

namespace {

std::string str(int64_t value) {
    return std::to_string(value);
}

// High byte first: 5000 is 0x1388 and goes out as 0x13, 0x88. CLIMegaRead16 relies on the same
// order.
void put16(std::string& packet, uint16_t value) {
    packet.push_back(static_cast<char>(value >> 8));
    packet.push_back(static_cast<char>(value & 0xFF));
}

std::string header(CLIMegaPacketType type, uint16_t slot) {
    std::string packet;
    // Capacity only, to avoid regrowth: the SYNACK is the longest packet built here, with 14
    // bytes.
    packet.reserve(CLIMEGA_SYNACK_SIZE);
    packet.push_back(static_cast<char>(CLIMEGA_VERSION));
    packet.push_back(static_cast<char>(type));
    put16(packet, slot);
    return packet;
}

}  // namespace

std::string CLIMegaPacketTypeName(int type) {
    // Indexed by the type value, so the order must follow the enum. A number outside it is
    // returned as digits, which keeps log lines usable for unknown types.
    static const char* const names[CLIMPT_COUNT] = {
        "CLIMPT_SYN", "CLIMPT_SYNACK",  "CLIMPT_SYNACKACK", "CLIMPT_DATA",
        "CLIMPT_ACK", "CLIMPT_DATAACK", "CLIMPT_FIN",       "CLIMPT_FINACK"};
    if (type >= 0 && type < CLIMPT_COUNT) return names[type];
    return str(type);
}

// The least size at which the fixed fields of a type can be read. The 0 for unknown types lets any
// size pass, so CLIMegaCheckPacket rejects those types before it asks.
int CLIMegaPacketMinSize(int type) {
    switch (type) {
        case CLIMPT_SYN:
            return CLIMEGA_SYN_SIZE;
        case CLIMPT_SYNACK:
            return CLIMEGA_SYNACK_SIZE;
        case CLIMPT_DATA:
            return CLIMEGA_DATA_HEADER_SIZE;
        case CLIMPT_ACK:
            return CLIMEGA_ACK_SIZE;
        case CLIMPT_DATAACK:
            return CLIMEGA_DATAACK_MIN_SIZE;
        case CLIMPT_SYNACKACK:
        case CLIMPT_FIN:
        case CLIMPT_FINACK:
            return CLIMEGA_HEADER_SIZE;
        default:
            return 0;
    }
}

bool CLIMegaIsTextMessage(std::string_view datagram) {
    // The size is tested first because a string_view need not end in a null, and strncasecmp could
    // otherwise read past a short datagram. Letter case does not matter, and only the first seven
    // characters count.
    return datagram.size() >= 7 && strncasecmp(datagram.data(), "DWP/2.0", 7) == 0;
}

// A datagram anyone can send: through the limiter, a flood of them is one line per interval.
#define CLI_MEGA_REJECT(text)                                                   \
    do {                                                                        \
        if (limiter)                                                            \
            DW_LOG_LIMITED(*limiter, DWLogCh::DW_MEGA_PORT, DWLog::WARN, text); \
        else                                                                    \
            DW_LOG_WARN(DWLogCh::DW_MEGA_PORT, text);                           \
    } while (0)

// The order of the checks matters: the header size comes before any byte is read, and the type is
// known to be valid before its minimum size is looked up. out is written only on success. A null
// limiter means that each rejection is logged.
bool CLIMegaCheckPacket(std::string_view datagram, const std::string& sender,
                        CLIMegaPacket_Header& out, DWLogLimiter* limiter) {
    const int size = static_cast<int>(datagram.size());
    if (size < CLIMEGA_HEADER_SIZE) {
        CLI_MEGA_REJECT("Received malformed packet from '" + sender + "' with size " + str(size) +
                        " bytes, ignoring.");
        return false;
    }
    // Through uint8_t, as a plain char may be signed: a type byte of 0xFF would become -1 and slip
    // under the upper limit.
    const uint8_t version = static_cast<uint8_t>(datagram[0]);
    const uint8_t type = static_cast<uint8_t>(datagram[1]);
    if (version != CLIMEGA_VERSION) {
        CLI_MEGA_REJECT("Received packet from '" + sender + "' with wrong version #" +
                        str(version) + " (expected " + str(CLIMEGA_VERSION) + "), ignoring.");
        return false;
    }
    if (type >= CLIMPT_COUNT) {
        CLI_MEGA_REJECT("Received packet from '" + sender + "' with invalid type #" + str(type) +
                        ", ignoring.");
        return false;
    }
    if (size < CLIMegaPacketMinSize(type)) {
        CLI_MEGA_REJECT("Received '" + CLIMegaPacketTypeName(type) + "' from '" + sender +
                        "' but only " + str(size) + " bytes, ignoring.");
        return false;
    }
    out.version = version;
    out.type = type;
    out.slot = CLIMegaRead16(datagram, 2);
    return true;
}

#undef CLI_MEGA_REJECT

// Both offset and offset + 1 must lie inside the datagram. The casts stop sign extension: for
// 0x13, 0x88 a signed second byte would turn the result into 0xFF88 instead of 0x1388.
uint16_t CLIMegaRead16(std::string_view datagram, int offset) {
    return static_cast<uint16_t>((static_cast<uint8_t>(datagram[offset]) << 8) |
                                 static_cast<uint8_t>(datagram[offset + 1]));
}

// Overwrites two bytes in place and does not grow the packet, so both must exist already.
void CLIMegaWrite16(std::string& packet, int offset, uint16_t value) {
    packet[offset] = static_cast<char>(value >> 8);
    packet[offset + 1] = static_cast<char>(value & 0xFF);
}

// Reads up to byte 7, so the datagram needs at least 8 bytes.
CLIMegaPacket_SYN CLIMegaReadSYN(std::string_view datagram) {
    CLIMegaPacket_SYN syn;
    syn.slot = CLIMegaRead16(datagram, 2);
    syn.token = CLIMegaRead16(datagram, 4);
    syn.elapsedMsec = CLIMegaRead16(datagram, 6);
    return syn;
}

// Reads up to byte 13. The address bytes come in reverse, so 4, 3, 2, 1 gives the octets 1, 2, 3,
// 4, while the port after them is high byte first like the other fields.
CLIMegaPacket_SYNACK CLIMegaReadSYNACK(std::string_view datagram) {
    CLIMegaPacket_SYNACK synack;
    synack.slot = CLIMegaRead16(datagram, 2);
    synack.token = CLIMegaRead16(datagram, 4);
    synack.echoedMsec = CLIMegaRead16(datagram, 6);
    // Bytes 8-11 hold d, c, b, a of a.b.c.d.
    const auto octet = [&](int i) { return str(static_cast<uint8_t>(datagram[i])); };
    synack.address = octet(11) + "." + octet(10) + "." + octet(9) + "." + octet(8) + ":" +
                     str(CLIMegaRead16(datagram, 12));
    return synack;
}

// The time field has 16 bits and so ends at 65535 ms; fitting the value into that range is up to
// the caller.
std::string CLIMegaMakeSYN(uint16_t slot, uint16_t token, uint16_t elapsedMsec) {
    std::string packet = header(CLIMPT_SYN, slot);
    put16(packet, token);
    put16(packet, elapsedMsec);
    return packet;
}

std::string CLIMegaMakeSYNACK(uint16_t slot, uint16_t token, uint16_t echoedMsec,
                              const std::string& address) {
    std::string packet = header(CLIMPT_SYNACK, slot);
    put16(packet, token);
    put16(packet, echoedMsec);
    // DWNetStringToIp gives network order: the octets a, b, c, d in memory.
    const uint32_t ip = DWNetStringToIp(DWGetIP(address));
    // Going through the bytes in memory gives the same octets on little-endian and big-endian
    // hosts; shifting the integer would not.
    const auto* octets = reinterpret_cast<const uint8_t*>(&ip);
    // Last octet first, the order CLIMegaReadSYNACK undoes.
    for (int i = 3; i >= 0; --i) packet.push_back(static_cast<char>(octets[i]));
    put16(packet, static_cast<uint16_t>(DWGetPort(address)));
    return packet;
}

// Complete as it stands for SYNACKACK, FIN and FINACK, whose minimum size is the bare header.
std::string CLIMegaMakeHeader(CLIMegaPacketType type, uint16_t slot) {
    return header(type, slot);
}

std::string CLIMegaMakeACK(uint16_t slot, uint16_t seqNum) {
    std::string packet = header(CLIMPT_ACK, slot);
    put16(packet, seqNum);
    return packet;
}

// A DATA packet that ends after its sequence number: six bytes and no payload.
std::string CLIMegaMakeKeepalive(uint16_t slot, uint16_t seqNum) {
    std::string packet = header(CLIMPT_DATA, slot);
    put16(packet, seqNum);
    return packet;
}

// Uses slot 0xFFFF and sequence number 0, so the bytes after the type are FF FF 00 00.
std::string CLIMegaMakeHolePunch() {
    return CLIMegaMakeKeepalive(0xFFFF, 0);
}
