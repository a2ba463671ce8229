/*
 * Packs and unpacks the binary payloads of two peer protocols, one namespace for each. Numbers go
 * out high byte first through CLIZuriAppendBig32 and come back through CLIZuriReadBig32; hasOffset
 * is the exception and reads low byte first. Versions are preceded by a one-byte length, so
 * callers must keep them to 255 bytes. Apart from CLIVevedu::readBlock, the readers expect the
 * caller to have checked that the fixed header is there.
 */
#include "CLIZuriPayloads.h"

// Needs four bytes from at onward and does not check for them. The cast stops a byte above 127
// from being sign-extended over the higher bits; 00 00 01 02 gives 258.
uint32_t CLIZuriReadBig32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

void CLIZuriAppendBig32(std::string& bytes, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<char>((value >> shift) & 0xff));
}

namespace CLIDriftwing {

std::string makeWants(uint32_t offset, bool backwards, const std::string& bitmap) {
    std::string packet = {static_cast<char>(WANTS), static_cast<char>(backwards ? 1 : 0)};
    CLIZuriAppendBig32(packet, offset);
    return packet + bitmap;
}

std::string makeBlock(uint32_t block, const void* data, size_t length) {
    std::string packet(1, static_cast<char>(BLOCK));
    CLIZuriAppendBig32(packet, block);
    packet.append(static_cast<const char*>(data), length);
    return packet;
}

std::string makeRequest(const BlockRangeList& ranges) {
    // The braces list two bytes, the type and a zero. Each range then adds eight, so two ranges
    // make a packet of 18 bytes.
    std::string packet = {static_cast<char>(REQUEST), 0};
    for (const BlockRange& range : ranges) {
        CLIZuriAppendBig32(packet, static_cast<uint32_t>(range.offset));
        CLIZuriAppendBig32(packet, static_cast<uint32_t>(range.length));
    }
    return packet;
}

std::string makeSwitch(const std::string& version, uint8_t kind) {
    std::string packet(1, static_cast<char>(IGNORE));
    CLIZuriAppendBig32(packet, S_SWITCH_MAGIC);
    packet.push_back(static_cast<char>(kind));
    // A length of 256 would wrap to 0 in this byte, and readSwitch would report NO_VERSION.
    packet.push_back(static_cast<char>(version.size()));
    return packet + version;
}

uint32_t hasOffset(const std::string& packet) {
    uint32_t value = 0;
    // Bytes 02 01 00 00 give 2 + 256 = 258 here, where CLIZuriReadBig32 would give 33619968.
    for (size_t i = 0; i < 4; ++i) value |= uint32_t{static_cast<uint8_t>(packet[2 + i])} << 8 * i;
    return value;
}

// Reads up to byte 6 before any size test, so the packet must have at least seven bytes. The magic
// is judged first, as the length byte means nothing without it; version is filled in only when
// every test passes.
Switch readSwitch(const std::string& packet) {
    Switch s;
    s.magic = CLIZuriReadBig32(packet, 1);
    s.kind = static_cast<uint8_t>(packet[5]);
    const size_t length = static_cast<uint8_t>(packet[6]);
    s.expected = length + S_SWITCH_HEADER;
    if (s.magic != S_SWITCH_MAGIC)
        s.parse = Switch::BAD_MAGIC;
    else if (packet.size() < s.expected)
        s.parse = Switch::SHORT;
    else if (length == 0)
        s.parse = Switch::NO_VERSION;
    else
        s.version = packet.substr(S_SWITCH_HEADER, length);
    return s;
}

}  // namespace CLIDriftwing

namespace CLIVevedu {

std::string makeControl(uint8_t type, uint32_t chunk, const std::string& version) {
    // Version "abc" and chunk 2 give the type, 3, 00 00 00 02 and "abc", nine bytes in all.
    std::string packet = {static_cast<char>(type), static_cast<char>(version.size())};
    CLIZuriAppendBig32(packet, chunk);
    return packet + version;
}

std::string makeBlock(uint32_t block, uint32_t chunk, const std::string& version, const void* data,
                      size_t length) {
    std::string packet(1, static_cast<char>(BLOCK));
    CLIZuriAppendBig32(packet, block);
    CLIZuriAppendBig32(packet, chunk);
    packet.push_back(static_cast<char>(version.size()));
    packet += version;
    packet.append(static_cast<const char*>(data), length);
    return packet;
}

Control readControl(const std::string& packet) {
    Control c;
    c.chunk = CLIZuriReadBig32(packet, 2);
    // A packet shorter than its length byte promises yields a shortened version rather than an
    // error, which the caller's comparison then has to catch.
    c.version = packet.substr(S_CONTROL_HEADER, static_cast<uint8_t>(packet[1]));
    return c;
}

bool readBlock(const std::string& packet, size_t blockSize, Block& out) {
    // Guards the read of byte 9; the second test covers the version and a full block. On failure
    // out is left untouched.
    if (packet.size() < S_BLOCK_HEADER) return false;
    const size_t length = static_cast<uint8_t>(packet[9]);
    if (packet.size() < S_BLOCK_HEADER + length + blockSize) return false;
    out.block = CLIZuriReadBig32(packet, 1);
    out.chunk = CLIZuriReadBig32(packet, 5);
    out.version = packet.substr(S_BLOCK_HEADER, length);
    // The data stays in the packet and is found by this offset, so the packet must live as long as
    // it is used.
    out.dataOffset = S_BLOCK_HEADER + length;
    return true;
}

}  // namespace CLIVevedu
