#include "CLISchedulerStandIns.h"

#include <algorithm>

#include "DWLog.h"

CLISchedulerSeam::SourceState::~SourceState() = default;
CLISchedulerSeam::~CLISchedulerSeam() = default;

// Speed is the bytes counted since opening over the time since opening, floored at the initial
// speed until the first second has passed (there is nothing to measure before).
class FakeScheduler::State : public CLISchedulerSeam::SourceState {
public:
    State(FakeScheduler& owner, std::string name, double initialSpeed)
        : _owner(owner),
          _name(std::move(name)),
          _initialSpeed(initialSpeed),
          _openTimeUsec(owner._clock()) {}

    double getSpeed() const override {
        const int64_t elapsed = _owner._clock() - _openTimeUsec;
        if (elapsed < 1000000) return std::max(_initialSpeed, _speedOver(1000000));
        return _speedOver(elapsed);
    }
    int64_t getOpenTimeUsec() const override { return _openTimeUsec; }
    int64_t getBytesRecv() const override { return _bytesRecv; }
    bool onRecvBlock(int64_t block) override {
        const int64_t bytes = _owner._blockBytes(block);
        if (bytes == 0) return false;
        _bytesRecv += bytes;
        return _owner._markPresent(block);
    }
    const std::string& name() const { return _name; }

private:
    double _speedOver(int64_t usec) const {
        return static_cast<double>(_bytesRecv) * 1e6 / static_cast<double>(usec);
    }

    FakeScheduler& _owner;
    const std::string _name;
    const double _initialSpeed;
    const int64_t _openTimeUsec;
    int64_t _bytesRecv = 0;
};

FakeScheduler::FakeScheduler(const Params& params, DWClock clock)
    : _params(params), _clock(clock ? std::move(clock) : DWSystemClock()) {
    if (_params.fileSize > 0)
        _present.assign((_params.fileSize + S_BLOCK_SIZE - 1) / S_BLOCK_SIZE, false);
    for (int64_t block = 0; block < getBlockCount(); ++block) {
        const size_t byte = static_cast<size_t>(block / 8);
        if (byte < _params.blockMap.size() &&
            (static_cast<unsigned char>(_params.blockMap[byte]) >> (block % 8)) & 1)
            _present[block] = true;
    }
}

FakeScheduler::~FakeScheduler() = default;

CLISchedulerSeam::SourceState* FakeScheduler::openSource(const std::string& name, bool,
                                                         double initialSpeed) {
    _sources.push_back(std::make_unique<State>(*this, name, initialSpeed));
    return _sources.back().get();
}

void FakeScheduler::closeSource(SourceState* state) {
    auto it = std::find_if(_sources.begin(), _sources.end(),
                           [state](const std::unique_ptr<State>& s) { return s.get() == state; });
    if (it == _sources.end()) {
        DW_LOG_WARN(DWLogCh::CLI_SCHEDULER, "Closing a source state this scheduler did not open");
        return;
    }
    _sources.erase(it);
}

int64_t FakeScheduler::getProgress() const {
    int64_t bytes = 0;
    for (int64_t block = 0; block < getBlockCount() && _present[block]; ++block)
        bytes += _blockBytes(block);
    return bytes;
}

void FakeScheduler::logPerformance(int64_t bytesSent, int64_t bytesRecv) {
    DW_LOG_INFO(DWLogCh::CLI_SCHEDULER, "Scheduler performance: sent " + std::to_string(bytesSent) +
                                            ", received " + std::to_string(bytesRecv) +
                                            ", unique " + std::to_string(_uniqueRecv) +
                                            ", progress " + std::to_string(getProgress()));
}

// Nothing is assigned, so there is nothing to rebuild: the present blocks stay present.
void FakeScheduler::reset(int64_t startBlock, const std::string& why) {
    DW_LOG_INFO(DWLogCh::CLI_SCHEDULER,
                "Scheduler reset from block " + std::to_string(startBlock) + ": " + why);
}

bool FakeScheduler::hasBlock(int64_t block) const {
    return block >= 0 && block < getBlockCount() && _present[block];
}

int64_t FakeScheduler::_blockBytes(int64_t block) const {
    if (block < 0 || block >= getBlockCount()) return 0;
    return std::min(S_BLOCK_SIZE, _params.fileSize - block * S_BLOCK_SIZE);
}

bool FakeScheduler::_markPresent(int64_t block) {
    if (_present[block]) return true;
    _present[block] = true;
    _uniqueRecv += _blockBytes(block);
    return false;
}
