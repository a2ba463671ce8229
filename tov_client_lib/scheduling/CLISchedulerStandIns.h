// What the download engine asks of a file's block scheduler, and the stand-in the agent uses
// until the real schedulers (simple, integrity, contigutron) take the seam's place.
//
// Blocks are 1024 bytes; the last one may be short. A scheduler and its source states belong to
// the download manager's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DWClock.h"

class ICLISchedulerController;

class CLISchedulerSeam {
public:
    static constexpr int64_t S_BLOCK_SIZE = 1024;

    enum class Kind { Simple, Integrity, Contigutron };

    // What the factory needs to build any of the kinds; a kind ignores what it does not use.
    struct Params {
        Kind kind = Kind::Simple;
        ICLISchedulerController* controller = nullptr;  // not owned
        int64_t fileSize = -1;                          // -1: not known yet
        int64_t hashBlockSize = 0;
        int64_t startBlock = 0;
        std::string blockMap;  // one bit per block, least significant bit first; set = present
        std::string url;       // for log lines
    };

    // One source's share of the file.
    class SourceState {
    public:
        virtual ~SourceState();
        // Measured receive speed, bytes per second.
        virtual double getSpeed() const = 0;
        // When the state was opened, microseconds since 1970.
        virtual int64_t getOpenTimeUsec() const = 0;
        // Bytes counted as received from this source.
        virtual int64_t getBytesRecv() const = 0;
        // The block arrived from this source; the scheduler's verdict, true when the file
        // should warn about it (the block was not this source's to bring).
        virtual bool onRecvBlock(int64_t block) = 0;
    };

    virtual ~CLISchedulerSeam();
    // The state is owned by the scheduler until closeSource.
    virtual SourceState* openSource(const std::string& name, bool isPeer, double initialSpeed) = 0;
    virtual void closeSource(SourceState* state) = 0;
    // Bytes of the file the scheduler counts as done.
    virtual int64_t getProgress() const = 0;
    // Bytes received once (duplicates not counted).
    virtual int64_t getUniqueRecv() const = 0;
    virtual void updateTotalSpeed() = 0;
    virtual void logPerformance(int64_t bytesSent, int64_t bytesRecv) = 0;
    // Rebuilds the block assignment from the start block; why names the reason in the log line.
    virtual void reset(int64_t startBlock, const std::string& why) = 0;
};

// A bitset of present blocks; progress is the contiguous prefix from block 0. It assigns no
// work: a source brings whatever it brings.
class FakeScheduler : public CLISchedulerSeam {
public:
    FakeScheduler(const Params& params, DWClock clock);
    ~FakeScheduler() override;

    SourceState* openSource(const std::string& name, bool isPeer, double initialSpeed) override;
    void closeSource(SourceState* state) override;
    int64_t getProgress() const override;
    int64_t getUniqueRecv() const override { return _uniqueRecv; }
    void updateTotalSpeed() override {}
    void logPerformance(int64_t bytesSent, int64_t bytesRecv) override;
    void reset(int64_t startBlock, const std::string& why) override;

    bool hasBlock(int64_t block) const;
    int64_t getBlockCount() const { return static_cast<int64_t>(_present.size()); }
    size_t getOpenSourceCount() const { return _sources.size(); }

private:
    class State;
    friend class State;
    // The block's bytes in the file (0 when the size is unknown or the block lies outside).
    int64_t _blockBytes(int64_t block) const;
    // True when the block was already present.
    bool _markPresent(int64_t block);

    Params _params;
    DWClock _clock;
    std::vector<bool> _present;
    int64_t _uniqueRecv = 0;
    std::vector<std::unique_ptr<State>> _sources;
};
