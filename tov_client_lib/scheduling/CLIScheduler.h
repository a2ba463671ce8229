// What every block scheduler shares: the block and block-range model, the scheduler base that
// the per-file download object owns, and the per-source state that each source talks to.
//
// A file is cut into blocks of 1024 bytes numbered from 0 (the last one may be short); a hash
// block is a whole number of blocks and the unit of integrity checking. Inside a scheduler
// offsets and lengths are block numbers and counts (32-bit); towards the sources ranges are
// bytes (64-bit).
//
// Calling protocol (download engine thread only; nothing here is locked):
//   state = scheduler->openSource(name, isPeer, initialSpeed);
//   per pass:  state->getRangeRequest(range, allowEndgame, minBytes)  -> request those bytes
//              state->onRecvBlocks(first, count, newRuns) for the blocks of each write
//              (or state->onRecvBlock(block) for every block written to the file)
//              state->cancelRange(range) for a request given up
//              state->setHas(...) when a peer announces its hash blocks
//   after each pass over the sources: scheduler->updateTotalSpeed();
//   scheduler->closeSource(state);   // deletes the state; close every state before the
//                                    // scheduler is destroyed
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "CLISpeedMeter.h"
#include "DWClock.h"

class ICLISchedulerController;

// One run of blocks.
struct BlockRange {
    int32_t offset = 0;
    int32_t length = 0;

    BlockRange() = default;
    BlockRange(int32_t o, int32_t l) : offset(o), length(l) {}
    int64_t end() const { return static_cast<int64_t>(offset) + length; }
    bool operator==(const BlockRange& other) const = default;

    // Lists kept with add stay sorted, hold no empty range and merge touching ranges; other
    // lists are plain sequences in the order ranges were appended.
    // Returns the number of blocks of the range not covered before.
    static int32_t add(const BlockRange& range, std::list<BlockRange>& list);
    // Shrinks or splits the first element that starts at offset, ends at offset + length, or
    // strictly holds the range; returns the blocks removed (0 when no element matches: a range
    // spanning several elements removes nothing).
    static int32_t remove(std::list<BlockRange>& list, int32_t offset, int32_t length);
    // True when one element covers all of offset ... offset + length - 1.
    static bool contains(const std::list<BlockRange>& list, int32_t offset, int32_t length);
    // Takes each block of the range off the first element holding it, as remove(list, b, 1) for
    // every block b in turn would on a list without empty elements, without remove's log line.
    // Returns the blocks taken; appends to missed (when given) the runs no element held.
    static int32_t removeEach(std::list<BlockRange>& list, int32_t offset, int32_t length,
                              std::vector<BlockRange>* missed);
    static bool covers(const BlockRange& range, int32_t offset, int32_t length);
};
using BlockRangeList = std::list<BlockRange>;

class CLIScheduler {
public:
    static constexpr int32_t S_BLOCK_SIZE = 1024;

    enum class Kind { Simple, Integrity, Contigutron };

    // What the engine's object factory needs to build any kind; a kind ignores what it does not
    // use (the simple and integrity schedulers take only the controller).
    struct Params {
        Kind kind = Kind::Simple;
        ICLISchedulerController* controller = nullptr;  // not owned; required
        int64_t fileSize = -1;                          // bytes; -1: not known yet
        int64_t hashBlockSize = 0;                      // bytes
        int64_t startBlock = 0;
        std::string blockMap;  // one bit per block, most significant first; set = on disk
        std::string url;       // for log lines
        bool peerFromRear = false;
        bool strictMinSize = false;
        int32_t httpOnlyBlocks = 0;
        bool restreaming = false;
        bool endgameV2 = false;
        int32_t smallRangeWarnLimit = 6;  // client.ini MinSizeCountBeforeWarn
        bool raiseLoggingOnWarn = false;  // client.ini IncreaseLoggingOnMinSizeWarn
    };

    // A range towards the sources, in bytes; length -1 is open-ended.
    struct ByteRange {
        int64_t offset = 0;
        int64_t length = 0;
    };

    class SourceState {
    public:
        // fileSize 0 turns the block accounting of onRecvBlock off.
        SourceState(const std::string& name, int64_t fileSize, bool isPeer, int32_t initialSpeed,
                    DWClock clock = DWSystemClock());
        virtual ~SourceState();
        SourceState(const SourceState&) = delete;
        SourceState& operator=(const SourceState&) = delete;

        // The next byte range to request; false (and offset -1) when there is none. minBytes is
        // the smallest range worth a request (0 for none).
        virtual bool getRangeRequest(ByteRange& range, bool allowEndgame, int32_t minBytes) = 0;
        // Replaces the list with every range the source is to fetch; true when not empty.
        virtual bool getRangeRequest(BlockRangeList& rangeList) = 0;
        // The same for a source that asks ahead of its schedule: it takes no work another
        // source holds. By default the same as getRangeRequest.
        virtual bool getUnassignedRangeRequest(BlockRangeList& rangeList) {
            return getRangeRequest(rangeList);
        }
        // The source gives up a byte range it requested.
        virtual void cancelRange(const ByteRange& range) = 0;
        // The most a request may cover, -1 for no limit.
        virtual int32_t getRequestLimit() = 0;
        // A peer announced its hash blocks: one bit per hash block, most significant first.
        // The first announcement also makes the peer's holdings known.
        virtual void setHas(const uint8_t* bytes, int32_t length, int32_t firstBlock) = 0;
        // Until its first setHas the source counts as holding nothing (a peer that announces
        // what it holds); without this call an empty bitmap stays "every hash block".
        void setHoldingsUnknown() { m_holdingsKnown = false; }
        bool areHoldingsKnown() const { return m_holdingsKnown; }
        // Whether the source holds every hash block of the file as far as it told (a source
        // that tells nothing holds all): one that does not may still get what is wanted.
        virtual bool holdsWholeFile() const { return m_holdingsKnown && m_hasBitmap.empty(); }

        // For every block written to the file: counts it (when the file size is known), feeds
        // the speed meter and returns what the scheduler says (true: the block was new).
        bool onRecvBlock(int32_t block);
        // For the blocks first ... first + count - 1 of one write, in one call: the same counts,
        // lists and controller reports as onRecvBlock for each in turn (of the contiguous
        // reports, the last before each hash block report and the last of all), but the meter
        // is fed once, at one clock reading. newRuns becomes the runs of blocks that were new,
        // in order; returns their block count. first + count must not pass INT32_MAX.
        int32_t onRecvBlocks(int32_t first, int32_t count, std::vector<BlockRange>& newRuns);
        // Feeds the meter with the unchanged total, so a silent source's rate falls.
        void updateSpeed();
        // The source's report on "DW_PERFORMANCE" (Info), with its connection's byte counts.
        void logPerformance(int64_t bytesSent, int64_t bytesReceived);

        const std::string& getName() const { return m_name; }
        int64_t getFileSize() const { return m_fileSize; }
        bool isPeer() const { return m_isPeer; }
        int64_t getStartTime() const { return m_startTime; }
        int64_t getLastRecvTime() const { return m_lastRecvTime; }
        int64_t getFileBytesRecv() const { return m_fileBytesRecv; }
        const CLISpeedMeter& getSpeedMeter() const { return m_speedMeter; }
        // Empty: the source has every hash block (none while its holdings are unknown).
        const std::vector<uint8_t>& getHasBitmap() const { return m_hasBitmap; }
        // Assigned and not yet received, in assignment order.
        const BlockRangeList& getRangeList() const { return m_rangeList; }

    protected:
        virtual bool _onRecvBlock(int32_t block) = 0;
        // The scheduler's part of onRecvBlocks for blocks inside the file (or for any blocks
        // without a file size); appends the new runs. By default _onRecvBlock for each block.
        virtual void _onRecvBlocks(int32_t first, int32_t count, std::vector<BlockRange>& newRuns);

        std::string m_name;
        int64_t m_fileSize;
        int64_t m_startTime;
        int64_t m_lastRecvTime;
        int64_t m_fileBytesRecv = 0;
        CLISpeedMeter m_speedMeter;
        std::vector<uint8_t> m_hasBitmap;
        bool m_holdingsKnown = true;
        bool m_isPeer;
        BlockRangeList m_rangeList;
        DWClock m_clock;
    };

    // A null controller is a programming error (aborts). A start block outside the file is
    // logged and kept.
    CLIScheduler(ICLISchedulerController* controller, int64_t fileSize, int64_t hashBlockSize,
                 int32_t startBlock, DWClock clock = DWSystemClock());
    // Releases the scheduler's own lists, not the states still open.
    virtual ~CLIScheduler();
    CLIScheduler(const CLIScheduler&) = delete;
    CLIScheduler& operator=(const CLIScheduler&) = delete;

    virtual SourceState* openSource(const std::string& name, bool isPeer, int32_t initialSpeed) = 0;
    // Takes the state's unfinished work back and deletes the state.
    virtual void closeSource(SourceState* state) = 0;
    // Rebuilds the block lists from the controller; blockMap is a bitmap of downloaded blocks
    // (most significant bit first), empty when there is none.
    virtual void reset(int32_t startBlock, const std::string& blockMap) = 0;
    virtual void updateTotalSpeed() = 0;
    // Bytes of the downloaded run at the start of the file.
    virtual int64_t getProgress() = 0;
    // Bytes of the file received for the first time.
    virtual int64_t getUniqueRecv() = 0;

    // The file's report on "DW_PERFORMANCE" (Info), with the whole file's traffic.
    void logPerformance(int64_t bytesSent, int64_t bytesReceived);

    // min(blockSize, fileSize - n * blockSize); logs when block n lies outside the file.
    static int64_t computeBlockSizeInFile(int64_t n, int64_t fileSize, int64_t blockSize);
    static int64_t computeStandardBlockSizeInFile(int64_t n, int64_t fileSize);
    // The sum of computeStandardBlockSizeInFile over the blocks first ... first + count - 1.
    static int64_t computeStandardBytesInFile(int64_t first, int64_t count, int64_t fileSize);
    // Blocks of the hash block that starts at the byte offset: min(blocks to the end of the
    // file, blocks per hash block).
    int32_t blocksInHashBlock(int64_t byteOffset) const;

    int64_t getFileSize() const { return m_fileSize; }
    int64_t getHashBlockSize() const { return m_hashBlockSize; }
    int64_t getTotalFileBytesRecv() const { return m_totalFileBytesRecv; }
    // When the scheduler was made, microseconds since 1970 on its clock.
    int64_t getStartTime() const { return m_startTime; }

protected:
    ICLISchedulerController* m_controller;
    int64_t m_fileSize;
    int64_t m_hashBlockSize;
    int64_t m_startTime;
    int64_t m_totalFileBytesRecv = 0;   // every block reported, duplicates included
    int64_t m_uniqueFileBytesRecv = 0;  // blocks received for the first time
    DWClock m_clock;
};
