// The upload side's bookkeeping of one Driftwing upload: what the peer asked for, which 1024-byte
// block goes out next, what was sent and what the connection learned about it. It never touches
// the network or the file: the Driftwing source reads and sends each block itself.
//
// The peer asks in two ways. A WANT vector is a bit string, bit k for block offset + k in byte
// k / 8 under 0x80 >> (k % 8), scanned once from a stored position, forwards or backwards. A
// REQUEST is a list of (first block, count) runs, served first; the blocks sent from it stay in
// an in-flight set of the last 1024 until reported lost, and are skipped while there.
//
// Calling order: construct (file size above 0: the Driftwing source makes no sender for an
// empty file); then any number of setWANTVector, setRequestedRanges, getNextSendBlock followed
// by onBlockSent when the block really went out (or refuseBlock), and onFeedback; logPerformance
// when the upload ends. Everything the peer sent is checked here: a bad vector or run is logged and
// dropped.
//
// Belongs to the download manager's thread; takes no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "CLITcpSender.h"
#include "DWClock.h"
#include "DWTimedSet.h"

class CLIBlockSender {
public:
    static constexpr int64_t S_BLOCK_SIZE = 1024;
    static constexpr size_t S_MAX_IN_FLIGHT_BLOCKS = 1024;

    struct Run {
        int32_t offset = 0;  // first block
        int32_t count = 0;   // blocks
    };

    explicit CLIBlockSender(int64_t fileSize, DWClock clock = DWSystemClock());
    virtual ~CLIBlockSender();

    // Replaces the WANT vector with the `length` bytes at `bitmask`; offset is the block of bit
    // 0, between 0 and fileSize / 1024. A refused vector leaves the previous one in place.
    void setWANTVector(int32_t offset, bool backwards, const unsigned char* bitmask,
                       int32_t length);
    // Replaces the request list; runs outside the file are dropped, runs crossing its end clipped.
    void setRequestedRanges(const std::vector<Run>& runs);
    // The block to send next and whether it came from the WANT vector; false when there is
    // nothing to send now. A request-list block counts as in flight at once, a vector block only
    // once onBlockSent reports it.
    bool getNextSendBlock(int32_t& block, bool& fromVector);
    // The block of the last getNextSendBlock went out.
    void onBlockSent(int32_t blockOffset, bool fromVector);
    // The block of the last getNextSendBlock will not go out (we do not hold it verified): the
    // scan passes it, and a later request may ask for it again.
    void refuseBlock(int32_t blockOffset, bool fromVector);
    // result: a DWTcpResult; offset: the block the packet carried.
    void onFeedback(int result, int32_t offset);
    // The upload report on "DW_PERFORMANCE"; the byte counts are the connection's.
    void logPerformance(int64_t totalBytesSent, int64_t totalBytesReceived) const;

    int64_t getTotalFileBytesSent() const { return _totalFileBytesSent; }
    int64_t getFeedbackCount(int result) const { return _feedbackCounts[result]; }
    size_t getInFlightBlockCount() const { return _inFlightBlockSet.size(); }
    bool hasRequestedRanges() const { return !_requestedRanges.empty(); }

private:
    bool _nextFromRequests(int32_t& block);
    bool _nextFromVector(int32_t& block);
    // Blocks that hold bytes: ceil(fileSize / 1024).
    int64_t _blocksWithBytes() const;

    int64_t _fileSize;
    bool _backwards = false;
    int32_t _sendOffset = 0;
    std::string _sendVector;
    int64_t _sendVectorSkipOffset = 0;  // bit index of the next scan, negative when used up
    std::string _inFlightVector;
    int64_t _startTimeUsec;
    int64_t _totalFileBytesSent = 0;
    int64_t _feedbackCounts[DWTCPR_COUNT] = {};
    std::deque<Run> _requestedRanges;
    DWTimedSet<int> _inFlightBlockSet;
    DWClock _clock;
};
