// The scheduler of a file's integrity source: one extra HTTP source on the origin that only
// fetches the hashes of hash blocks still without one. It asks for one byte at the start of each
// such hash block (the hash comes back with the response), from the start block upwards, and
// for hash block 0 last, once everything else is done.
//
// Created without a size; initialize gives it the size and the first reset. A state answers with
// the first block of its list until that block is reported received; closing a state puts its
// unfinished blocks back at the front of the pending list for the next integrity source.
//
// Download engine thread only; nothing is locked.
#pragma once

#include <set>

#include "CLIScheduler.h"

class CLIIntegrityScheduler : public CLIScheduler {
public:
    class IntegritySchedulerSourceState : public SourceState {
    public:
        IntegritySchedulerSourceState(CLIIntegrityScheduler* owner, const std::string& name,
                                      bool isPeer);

        // The single byte at the start of the first block of the list; false ("No more ranges
        // -- Done.") when nothing is left.
        bool getRangeRequest(ByteRange& range, bool allowEndgame, int32_t minBytes) override;
        // A programming error: only HTTP sources use this scheduler (aborts).
        bool getRangeRequest(BlockRangeList& rangeList) override;
        void cancelRange(const ByteRange& range) override;
        int32_t getRequestLimit() override;
        void setHas(const uint8_t* bytes, int32_t length, int32_t firstBlock) override;

        int32_t getAssignedBlocks() const { return m_assignedBlocks; }

    protected:
        bool _onRecvBlock(int32_t block) override;

    private:
        friend class CLIIntegrityScheduler;
        int32_t m_assignedBlocks = 0;
        CLIIntegrityScheduler* m_owner;
    };

    explicit CLIIntegrityScheduler(ICLISchedulerController* controller,
                                   DWClock clock = DWSystemClock());
    ~CLIIntegrityScheduler() override;

    // Sizes in bytes. Resets once, while nothing is pending and the file is larger than one hash
    // block, from startBlock (or, when it is 0 or less, from the first block of hash block 1).
    void initialize(int64_t fileSize, int64_t hashBlockSize, int32_t startBlock);

    SourceState* openSource(const std::string& name, bool isPeer, int32_t initialSpeed) override;
    void closeSource(SourceState* state) override;
    // The block map is not used: the controller says which hash blocks lack a hash.
    void reset(int32_t startBlock, const std::string& blockMap) override;
    void updateTotalSpeed() override;
    int64_t getProgress() override;
    int64_t getUniqueRecv() override;

    const BlockRangeList& getPendingBlockRangeList() const { return m_pendingBlockRangeList; }
    const BlockRangeList& getDownloadedBlockRangeList() const { return m_downloadedBlockRangeList; }
    int32_t getPendingCount() const { return m_pendingCount; }
    int32_t getStartBlock() const { return m_startBlock; }
    size_t getStateCount() const { return m_states.size(); }

private:
    void _reschedule(IntegritySchedulerSourceState* state);
    void _onRecvBlock(int32_t block, IntegritySchedulerSourceState* state);

    std::set<IntegritySchedulerSourceState*> m_states;
    BlockRangeList m_downloadedBlockRangeList;  // kept with BlockRange::add
    BlockRangeList m_pendingBlockRangeList;     // one-block ranges, kept with BlockRange::add
    int32_t m_startBlock = 0;
    int32_t m_pendingCount = 0;
};
