// The packets of the Zuri transport: one UDP port carries many connections, each addressed by a
// 16-bit slot that the receiver chose. Every packet starts with version 5, its type and a slot;
// all 16-bit fields are big-endian on the wire. The structs below hold the decoded fields in
// host order; the builders write the wire bytes.
//
//   SYN        5 0 slot(sender's own) token elapsedMsec                         8 bytes
//   SYNACK     5 1 slot token echoedMsec d c b a port                          14 bytes
//   SYNACKACK  5 2 slot                                                          4 bytes
//   DATA       5 3 slot seqNum payload...   (exactly 6 bytes: a keepalive)    6+ bytes
//   ACK        5 4 slot seqNum                                                   6 bytes
//   DATAACK    5 5 slot ...                  (never sent; accepted, ignored)   8+ bytes
//   FIN        5 6 slot                                                          4 bytes
//   FINACK     5 7 slot                                                          4 bytes
//
// A SYNACK reports the address a.b.c.d:port from which its SYN arrived, octets reversed. A
// datagram starting with "DWP/2.0" (any case) is a NAT discovery text message instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class DWLogLimiter;

constexpr uint8_t CLIMEGA_VERSION = 5;

enum CLIMegaPacketType : uint8_t {
    CLIMPT_SYN = 0,
    CLIMPT_SYNACK = 1,
    CLIMPT_SYNACKACK = 2,
    CLIMPT_DATA = 3,
    CLIMPT_ACK = 4,
    CLIMPT_DATAACK = 5,
    CLIMPT_FIN = 6,
    CLIMPT_FINACK = 7,
    CLIMPT_COUNT = 8,
};

constexpr int CLIMEGA_HEADER_SIZE = 4;
constexpr int CLIMEGA_SYN_SIZE = 8;
constexpr int CLIMEGA_SYNACK_SIZE = 14;
constexpr int CLIMEGA_DATA_HEADER_SIZE = 6;
constexpr int CLIMEGA_ACK_SIZE = 6;
constexpr int CLIMEGA_DATAACK_MIN_SIZE = 8;

// "CLIMPT_SYN" ... "CLIMPT_FINACK"; the decimal number for other values.
std::string CLIMegaPacketTypeName(int type);
// The fewest bytes a packet of the type may have (for SYNACK the size it is sent with); 0 for
// types that do not exist.
int CLIMegaPacketMinSize(int type);

struct CLIMegaPacket_Header {
    uint8_t version = CLIMEGA_VERSION;
    uint8_t type = CLIMPT_SYN;
    uint16_t slot = 0;
};

struct CLIMegaPacket_SYN {
    uint16_t slot = 0;  // the sender's own slot
    uint16_t token = 0;
    uint16_t elapsedMsec = 0;
};

struct CLIMegaPacket_SYNACK {
    uint16_t slot = 0;
    uint16_t token = 0;
    uint16_t echoedMsec = 0;
    std::string address;  // "a.b.c.d:port" as the answering side saw the SYN's sender
};

// Starts with "DWP/2.0", ignoring case.
bool CLIMegaIsTextMessage(std::string_view datagram);

// The acceptance checks of a received datagram that is not a text message: size, version,
// type, the type's minimum size. A rejected datagram is logged on DW_MEGA_PORT (Warn; through
// the limiter when one is given) and gives false; an accepted one fills the header in host
// order.
bool CLIMegaCheckPacket(std::string_view datagram, const std::string& sender,
                        CLIMegaPacket_Header& header, DWLogLimiter* limiter = nullptr);

// Field readers of an accepted packet (the sizes were checked).
uint16_t CLIMegaRead16(std::string_view datagram, int offset);
CLIMegaPacket_SYN CLIMegaReadSYN(std::string_view datagram);
CLIMegaPacket_SYNACK CLIMegaReadSYNACK(std::string_view datagram);

// Wire bytes of the fixed-size packets.
std::string CLIMegaMakeSYN(uint16_t slot, uint16_t token, uint16_t elapsedMsec);
// address: the "ip:port" the SYN came from.
std::string CLIMegaMakeSYNACK(uint16_t slot, uint16_t token, uint16_t echoedMsec,
                              const std::string& address);
// SYNACKACK, FIN, FINACK: the header alone.
std::string CLIMegaMakeHeader(CLIMegaPacketType type, uint16_t slot);
std::string CLIMegaMakeACK(uint16_t slot, uint16_t seqNum);
// A DATA packet without payload: a keepalive.
std::string CLIMegaMakeKeepalive(uint16_t slot, uint16_t seqNum);
// The hole punch: a keepalive for slot 65535 with number 0, sent once to open our own NAT
// mapping towards a peer.
std::string CLIMegaMakeHolePunch();

void CLIMegaWrite16(std::string& packet, int offset, uint16_t value);
