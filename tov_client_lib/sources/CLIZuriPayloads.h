// The payloads two agents' peer sources exchange inside Zuri DATA packets. Byte 0 is the type;
// integers are big-endian except a HAS packet's block offset, which goes in the little-endian
// order of the x86_64 agents that send it. Bitmaps hold one bit per unit, the first unit in the
// top bit of the first byte.
//
// Driftwing (per-block requests):
//   WANTS    0 | flags (bit 0: walk backwards) | offset:4 | bitmap...   6 bytes alone: stop
//   BLOCK    1 | block:4 | data (1024, less for the file's last block)
//   HAS      2 | 0 | offset:4 (little-endian) | 1024 bytes, one bit per hash block
//   REQUEST  3 | 0 | (first:4 count:4) * n, n <= 183 (1472 bytes)       2 bytes alone: stop
//   IGNORE 255 | 99 99 99 99 | kind (0 request, 1 accept, 2 reject) | L | version (L bytes)
// Vevedu (coded blocks of the current chunk):
//   START    0 | L | chunk:4 | version
//   STOP     1 | L | chunk token:4 | version       token = total chunks: stop altogether
//   BLOCK    2 | block:4 | chunk:4 | L | version | one coded block
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CLIScheduler.h"

namespace CLIDriftwing {

enum Type : uint8_t { WANTS = 0, BLOCK = 1, HAS = 2, REQUEST = 3, IGNORE = 255 };
enum SwitchKind : uint8_t { SWITCH_REQUEST = 0, SWITCH_ACCEPT = 1, SWITCH_REJECT = 2 };

constexpr uint32_t S_SWITCH_MAGIC = 0x99999999;
constexpr size_t S_WANTS_HEADER = 6;
constexpr size_t S_BLOCK_HEADER = 5;
constexpr size_t S_HAS_HEADER = 6;
constexpr size_t S_HAS_SIZE = 1030;
constexpr size_t S_REQUEST_HEADER = 2;
constexpr size_t S_REQUEST_RANGE = 8;
constexpr size_t S_MAX_REQUEST = 1472;
constexpr size_t S_MAX_REQUEST_RANGES = (S_MAX_REQUEST - S_REQUEST_HEADER) / S_REQUEST_RANGE;
constexpr size_t S_SWITCH_HEADER = 7;
constexpr size_t S_MAX_VERSION = 255;

// What a queued payload was, by its sequence number: a block number (0 or more) or one of these.
constexpr int32_t S_SEQ_HAS = -1;
constexpr int32_t S_SEQ_REQUEST = -2;
constexpr int32_t S_SEQ_SWITCH = -3;

std::string makeWants(uint32_t offset, bool backwards, const std::string& bitmap);
std::string makeBlock(uint32_t block, const void* data, size_t length);
std::string makeRequest(const BlockRangeList& ranges);
// The version is 1 to 255 bytes (the caller checks).
std::string makeSwitch(const std::string& version, uint8_t kind);

// A HAS packet's first block as its sender wrote it.
uint32_t hasOffset(const std::string& packet);

// An IGNORE packet of at least S_SWITCH_HEADER bytes.
struct Switch {
    enum Parse { OK, BAD_MAGIC, SHORT, NO_VERSION };
    Parse parse = OK;
    uint32_t magic = 0;
    uint8_t kind = 0;
    size_t expected = 0;  // L + 7
    std::string version;
};
Switch readSwitch(const std::string& packet);

}  // namespace CLIDriftwing

namespace CLIVevedu {

enum Type : uint8_t { START = 0, STOP = 1, BLOCK = 2 };

constexpr size_t S_CONTROL_HEADER = 6;
constexpr size_t S_BLOCK_HEADER = 10;

// START or STOP; the version is at most 255 bytes (the caller checks).
std::string makeControl(uint8_t type, uint32_t chunk, const std::string& version);
std::string makeBlock(uint32_t block, uint32_t chunk, const std::string& version, const void* data,
                      size_t length);

// A START or STOP of at least S_CONTROL_HEADER bytes; the version may be cut short by the
// packet's end.
struct Control {
    uint32_t chunk = 0;
    std::string version;
};
Control readControl(const std::string& packet);

// A BLOCK; false when shorter than its header, its version and blockSize bytes of data.
struct Block {
    uint32_t block = 0;
    uint32_t chunk = 0;
    std::string version;
    size_t dataOffset = 0;
};
bool readBlock(const std::string& packet, size_t blockSize, Block& out);

}  // namespace CLIVevedu

// Big-endian 32-bit at `at` (the caller checks the length).
uint32_t CLIZuriReadBig32(const std::string& bytes, size_t at);
void CLIZuriAppendBig32(std::string& bytes, uint32_t value);
