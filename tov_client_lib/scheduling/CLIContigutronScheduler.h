// The contigutron: the scheduler that downloads one file from many sources at once.
//
// The blocks still to fetch are a list of contiguous ranges, front first. Whenever a source
// asks, it is topped up to its share ("should"): its own speed times the time the whole swarm
// needs for the rest of the file, clamped to 0.5 s ... 4 s, in ranges of at most two seconds of
// its speed. Fast sources get long ranges, slow ones short ranges, and the file fills from the
// front; peers may be sent to the rear instead. Before a range is given it passes the range
// rules (CLIContigutronScheduler_Rules.cpp): leading HTTP-only blocks, the restreaming buffer,
// hash blocks the source lacks or that cannot be verified, and the strict minimum size of HTTP
// ranges. When nothing is left to hand out, the endgame may take work from other sources.
//
// Who reschedules: a peer state on every one-range request, an HTTP state only when it holds no
// assigned blocks, every state at a reset. A range stays in its state's list until its blocks
// arrive; requested ranges are tracked so that each is handed out once until cancelled.
//
// Download engine thread only; nothing is locked.
#pragma once

#include <set>

#include "CLIScheduler.h"

class CLIContigutron : public CLIScheduler {
public:
    class ContigutronSourceState : public SourceState {
    public:
        ContigutronSourceState(CLIContigutron* owner, const std::string& name, bool isPeer,
                               int32_t initialSpeed);

        bool getRangeRequest(ByteRange& range, bool allowEndgame, int32_t minBytes) override;
        bool getRangeRequest(BlockRangeList& rangeList) override;
        // Rescheduled without the endgame.
        bool getUnassignedRangeRequest(BlockRangeList& rangeList) override;
        void cancelRange(const ByteRange& range) override;
        int32_t getRequestLimit() override;
        void setHas(const uint8_t* bytes, int32_t length, int32_t firstBlock) override;
        bool holdsWholeFile() const override;

        int32_t getAssignedBlocks() const { return m_assignedBlocks; }
        const BlockRangeList& getCancelableBlockRangeList() const {
            return m_cancelableBlockRangeList;
        }

    protected:
        bool _onRecvBlock(int32_t block) override;
        void _onRecvBlocks(int32_t first, int32_t count, std::vector<BlockRange>& newRuns) override;

    private:
        friend class CLIContigutron;
        bool _hasHashBlock(int64_t hashBlock) const;
        // The state's part of _onRecvBlock for the blocks from ... to - 1, in one pass.
        void _takeReceived(int32_t from, int32_t to);

        int32_t m_assignedBlocks = 0;
        CLIContigutron* m_owner;
        BlockRangeList m_cancelableBlockRangeList;  // requested, kept with BlockRange::add
        // The ranges this state put on the HTTP pending list, so that closing or cancelling
        // takes exactly those off again even when some of their blocks already arrived.
        BlockRangeList m_httpPendingAdded;
    };

    CLIContigutron(ICLISchedulerController* controller, int64_t fileSize, int64_t hashBlockSize,
                   int32_t startBlock, bool peerFromRear, bool strictMinSize,
                   const std::string& blockMap, int32_t httpOnlyBlocks, bool restreaming,
                   bool endgameV2, int32_t smallRangeWarnLimit, bool raiseLoggingOnWarn,
                   const std::string& url, DWClock clock = DWSystemClock());
    ~CLIContigutron() override;

    SourceState* openSource(const std::string& name, bool isPeer, int32_t initialSpeed) override;
    void closeSource(SourceState* state) override;
    void reset(int32_t startBlock, const std::string& blockMap) override;
    void updateTotalSpeed() override;
    int64_t getProgress() override;
    int64_t getUniqueRecv() override;

    // max(2048, the meter's rate) bytes per second; update first feeds the meter.
    int32_t getSpeed(ContigutronSourceState* state, bool update);

    // The download object sets it while the file still needs its HTTP-only bytes.
    void setRestreaming(bool restreaming) { m_restreaming = restreaming; }

    const BlockRangeList& getDownloadedBlockRangeList() const { return m_downloadedBlockRangeList; }
    const BlockRangeList& getUnassignedBlockRangeList() const { return _unassignedBlockRangeList; }
    const BlockRangeList& getHttpPendingBlockRangeList() const {
        return m_httpPendingBlockRangeList;
    }
    int32_t getRemainingBlocks() const { return m_remainingBlocks; }
    int32_t getTotalSpeed() const { return m_totalSpeed; }
    int32_t getResetCount() const { return m_resetCount; }
    int32_t getSmallRangeCount() const { return m_smallRangeCount; }
    size_t getStateCount() const { return m_states.size(); }

private:
    friend class CLIContigutronTestPeer;

    // CLIContigutronScheduler_States.cpp
    void _reschedule(ContigutronSourceState* state, bool allowEndgame, int32_t minBytes);
    bool _onRecvBlock(int32_t block, ContigutronSourceState* state);
    // Whether _onRecvBlocks gives what _onRecvBlock block by block gives, log lines included.
    bool _canRecvRange(const ContigutronSourceState* state, int32_t first, int32_t count) const;
    void _onRecvBlocks(int32_t first, int32_t count, ContigutronSourceState* state,
                       std::vector<BlockRange>& newRuns);
    void _returnToUnassigned(const BlockRange& range, ContigutronSourceState* state);
    // CLIContigutronScheduler_Rules.cpp
    bool _adjustBlockRangeForStrictMinSize(BlockRange& candidate, ContigutronSourceState* state,
                                           int32_t m);
    bool _isBlockRangeHttpPendingOrDownloaded(const BlockRange& range);
    bool _adjustBlockRangeForSource(ContigutronSourceState* state, BlockRange& candidate);
    void _addBlockRangeToSource(int32_t minBytes, ContigutronSourceState* state,
                                const BlockRange& range, bool scavenged);
    std::string _unassignedRangeStats() const;
    // CLIContigutronScheduler_Endgame.cpp
    void _endgameV1(ContigutronSourceState* thief, int32_t should, int32_t minBytes);
    void _endgameV2(ContigutronSourceState* thief, int32_t should, int32_t minBytes);
    void _endgameV3(ContigutronSourceState* thief, int32_t should, int32_t minBytes);

    int32_t _blockCount() const;
    int64_t _hashBlockOfBlock(int64_t block) const;
    int32_t _blocksPerHashBlock() const;
    void _takeFoundRun(const BlockRange& run);
    void _removeHttpPending(ContigutronSourceState* state, const BlockRange* inside);

    std::set<ContigutronSourceState*> m_states;
    BlockRangeList m_downloadedBlockRangeList;
    BlockRangeList _unassignedBlockRangeList;
    BlockRangeList m_httpPendingBlockRangeList;
    int32_t m_remainingBlocks = 0;
    int32_t m_totalSpeed = 0;
    int32_t m_resetCount = -1;
    bool m_peerFromRear;
    bool m_strictMinSize;
    int64_t m_bytesFoundDownloaded = 0;
    int32_t m_httpOnlyBlocks;
    bool m_restreaming;
    bool m_endgameV2;
    int32_t m_smallRangeCount = 0;
    int32_t m_smallRangeWarnLimit;
    bool m_raiseLoggingOnWarn;
    std::string m_url;  // credentials masked: it is only ever logged
};
