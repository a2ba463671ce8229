#include "CLISimpleScheduler.h"

#include "DW.h"

CLISimpleScheduler::SimpleSchedulerSourceState::SimpleSchedulerSourceState(const std::string& name,
                                                                           DWClock clock)
    : SourceState(name, 0, false, 0, std::move(clock)) {}

bool CLISimpleScheduler::SimpleSchedulerSourceState::getRangeRequest(ByteRange& range, bool,
                                                                     int32_t) {
    range.offset = m_start;
    range.length = -1;
    return true;
}

bool CLISimpleScheduler::SimpleSchedulerSourceState::getRangeRequest(BlockRangeList&) {
    _DWAssertFailed(DWLogCh::CLI_SCHEDULER_SIMPLE, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                    "0 == \"We shouldn't be using driftwing sources when using the simple "
                    "scheduler\"");
}

void CLISimpleScheduler::SimpleSchedulerSourceState::cancelRange(const ByteRange&) {}

int32_t CLISimpleScheduler::SimpleSchedulerSourceState::getRequestLimit() {
    return -1;
}

void CLISimpleScheduler::SimpleSchedulerSourceState::setHas(const uint8_t*, int32_t, int32_t) {}

bool CLISimpleScheduler::SimpleSchedulerSourceState::_onRecvBlock(int32_t) {
    return true;
}

// Every block is new, as _onRecvBlock says of each.
void CLISimpleScheduler::SimpleSchedulerSourceState::_onRecvBlocks(
    int32_t first, int32_t count, std::vector<BlockRange>& newRuns) {
    newRuns.emplace_back(first, count);
}

CLISimpleScheduler::CLISimpleScheduler(ICLISchedulerController* controller, DWClock clock)
    : CLIScheduler(controller, 0, 0, 0, std::move(clock)) {}

CLIScheduler::SourceState* CLISimpleScheduler::openSource(const std::string& name, bool, int32_t) {
    DW_LOG_INFO(DWLogCh::CLI_SCHEDULER_SIMPLE, "Opening simple source '" + name + "'.");
    return new SimpleSchedulerSourceState(name, m_clock);
}

void CLISimpleScheduler::closeSource(SourceState* state) {
    DW_ASSERT(DWLogCh::CLI_SCHEDULER_SIMPLE, state != NULL);
    DW_LOG_INFO(DWLogCh::CLI_SCHEDULER_SIMPLE, "Closing source '" + state->getName() + "'.");
    DWDeleteOrDie(state);
}

void CLISimpleScheduler::reset(int32_t, const std::string&) {}

void CLISimpleScheduler::updateTotalSpeed() {}

int64_t CLISimpleScheduler::getProgress() {
    return 0;
}

int64_t CLISimpleScheduler::getUniqueRecv() {
    return 0;
}
