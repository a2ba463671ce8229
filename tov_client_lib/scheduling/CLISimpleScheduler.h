// The scheduler of a file in simple download mode: one open-ended request from the first byte
// the file does not hold yet, from HTTP origin sources only, with no block accounting. Download
// engine thread only.
#pragma once

#include "CLIScheduler.h"

class CLISimpleScheduler : public CLIScheduler {
public:
    class SimpleSchedulerSourceState : public SourceState {
    public:
        explicit SimpleSchedulerSourceState(const std::string& name,
                                            DWClock clock = DWSystemClock());
        // Always (start, -1): the source knows from its own state whether it already asked.
        bool getRangeRequest(ByteRange& range, bool allowEndgame, int32_t minBytes) override;
        // The first byte asked for (0 until set).
        void setStart(int64_t start) { m_start = start; }
        // A programming error: only HTTP sources are opened in simple mode (aborts).
        bool getRangeRequest(BlockRangeList& rangeList) override;
        void cancelRange(const ByteRange& range) override;
        int32_t getRequestLimit() override;
        void setHas(const uint8_t* bytes, int32_t length, int32_t firstBlock) override;
        // Simple downloads count no blocks: the file feeds its running "progress" instead.
        void updateProgress(int64_t progress) { m_speedMeter.update(progress, m_clock()); }

    protected:
        bool _onRecvBlock(int32_t block) override;
        void _onRecvBlocks(int32_t first, int32_t count, std::vector<BlockRange>& newRuns) override;

    private:
        int64_t m_start = 0;
    };

    explicit CLISimpleScheduler(ICLISchedulerController* controller,
                                DWClock clock = DWSystemClock());

    SourceState* openSource(const std::string& name, bool isPeer, int32_t initialSpeed) override;
    void closeSource(SourceState* state) override;
    void reset(int32_t startBlock, const std::string& blockMap) override;
    void updateTotalSpeed() override;
    int64_t getProgress() override;
    int64_t getUniqueRecv() override;
};
