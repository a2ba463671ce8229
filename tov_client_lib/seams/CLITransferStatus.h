// How a source's transfer ended, each source family in its own numbering, and the code the
// DLSTAT report gives it. The numbers are those the report has always been keyed by: the origin
// (HTTP) and DWP sources count in the one TCP numbering, 1 to 16, and share its codes; a
// Driftwing transfer is coded 40 below the TCP code of its number. The Vevedu source records no
// transfer.
#pragma once

#include <cstdint>

// Set by the origin source.
enum class CLIHttpTransferStatus : int32_t {
    S_OK = 1,                      // ended normally, or reset for a reconnect or a resend
    S_NOTHING_RECEIVED = 5,        // the connection closed before any byte arrived
    S_TIMED_OUT = 6,               // no successful response and no proxy to drop
    S_DIED_UNANSWERED = 9,         // the connection died after no successful response
    S_NOTHING_NEW = 10,            // bytes arrived, none of them new to the file
    S_DIED_IDLE = 11,              // died while the source waited for data to request
    S_UNSUCCESSFUL_RESPONSE = 12,  // a non-fatal HTTP error
};

// Set by a DWP peer source: what ended it.
enum class CLIDwpTransferStatus : int32_t {
    S_DISCONNECTED = 1,
    S_REVERSED = 2,
    S_REVERSE_DECLINED = 3,
    S_NECK_AND_NECK = 4,
    S_NO_SOCKET = 5,
    S_CONNECT_TIMEOUT = 6,
    S_DATA_TIMEOUT = 7,
    S_DIED_UNAUTHORIZED = 9,
    S_DIED_REQUESTING = 10,
    S_DIED_IDLE = 11,
    S_REFUSED = 12,
    S_MAX_SHARES = 13,
    S_NO_DWMD = 14,
    S_HASH_FAILED = 15,
    S_INCOMPLETE_HASH_BLOCK = 16,
};

// Set by a Driftwing source.
enum class CLIDriftwingTransferStatus : int32_t {
    S_ENDED = 1,
    S_NEVER_CONNECTED = 5,
    S_SILENT = 7,
    S_UNVERIFIED_BLOCK = 16,
};

// One transfer's status: its family and its number in that family. Default: none yet.
class CLITransferStatus {
public:
    enum class Family : uint8_t { NONE, HTTP, DWP, DRIFTWING };

    static const CLITransferStatus S_NONE;
    // The code of a number no family knows.
    static constexpr int32_t S_UNRECOGNIZED_CODE = 100;

    constexpr CLITransferStatus() = default;
    constexpr CLITransferStatus(CLIHttpTransferStatus status)
        : _family(Family::HTTP), _number(static_cast<int32_t>(status)) {}
    constexpr CLITransferStatus(CLIDwpTransferStatus status)
        : _family(Family::DWP), _number(static_cast<int32_t>(status)) {}
    constexpr CLITransferStatus(CLIDriftwingTransferStatus status)
        : _family(Family::DRIFTWING), _number(static_cast<int32_t>(status)) {}

    constexpr bool operator==(const CLITransferStatus&) const = default;

    constexpr Family getFamily() const { return _family; }
    // The number within the family, as log lines show it.
    constexpr int32_t getNumber() const { return _number; }

    // The transfer ended the way a transfer of its family normally ends.
    constexpr bool endedNormally() const {
        return *this == CLIHttpTransferStatus::S_OK ||
               *this == CLIDwpTransferStatus::S_DISCONNECTED ||
               *this == CLIDriftwingTransferStatus::S_ENDED;
    }
    // The number is one the report codes.
    constexpr bool isRecognized() const { return _number >= 1 && _number <= S_TCP_COUNT; }
    // The DLSTAT code; S_UNRECOGNIZED_CODE unless isRecognized.
    constexpr int32_t getReportCode() const {
        if (!isRecognized()) return S_UNRECOGNIZED_CODE;
        const int32_t code = S_TCP_CODES[_number - 1];
        return _family == Family::DRIFTWING ? code - S_DRIFTWING_CODE_OFFSET : code;
    }

private:
    static constexpr int32_t S_TCP_COUNT = 16;
    // The TCP numbering's codes, by number from 1.
    static constexpr int32_t S_TCP_CODES[S_TCP_COUNT] = {60, 71, 76, 72, 80, 81, 82, 83,
                                                         84, 85, 86, 90, 73, 74, 75, 77};
    static constexpr int32_t S_DRIFTWING_CODE_OFFSET = 40;

    Family _family = Family::NONE;
    int32_t _number = 0;
};

inline constexpr CLITransferStatus CLITransferStatus::S_NONE{};
