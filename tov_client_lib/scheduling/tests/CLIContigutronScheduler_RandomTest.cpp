// Whole downloads on virtual time: several HTTP and peer sources asking, receiving front to back
// in random interleavings, re-delivering blocks, cancelling, leaving and joining, peers
// announcing partial bitmaps, and (in two of three runs) resets, in place or as a restart from the
// stored block map. Every run must end with the whole file downloaded, each hash block reported
// complete at most once between resets, and (without in-place resets) exactly the file's size
// counted as unique.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "CLIContigutronScheduler.h"
#include "CLISchedulerControllerFake.h"
#include "TestLog.h"

namespace {

using State = CLIContigutron::ContigutronSourceState;

struct SimSource {
    State* state;
    std::deque<BlockRange> inflight;  // the rest of each request, front first
};

class Simulation {
public:
    enum Resets { NONE, RESTARTS, IN_PLACE };
    // Deliveries of one block, or of a run of up to 64 from the front of a request: block by
    // block, or in one range call. Runs stay on one clock reading (the meters keep their first
    // rate): a range feeds its meter once, where block by block feeds it per block.
    enum Deliveries { BLOCKS, RUNS_BY_BLOCK, RUNS_AS_RANGE };

    Simulation(uint32_t seed, Resets resets, Deliveries deliveries = BLOCKS)
        : m_rng(seed), m_resetMode(resets), m_deliveries(deliveries) {
        int32_t blocks = 1 + pick(300);
        m_fileSize = std::max<int64_t>(1, int64_t(blocks) * 1024 - pick(1024));
        m_blocks = static_cast<int32_t>((m_fileSize + 1023) / 1024);
        const int64_t hashSizes[] = {1024, 4096, 16384, 65536};
        m_hashBlockSize = hashSizes[pick(4)];
        m_peerFromRear = pick(2);
        m_strictMinSize = pick(3) == 0;
        m_httpOnly = pick(3) == 0 ? 1 + pick(std::min(m_blocks, 64)) : 0;
        m_restreaming = m_httpOnly > 0 && pick(2);
        m_controller = std::make_unique<CLISchedulerControllerFake>(m_hashBlockSize);
        _start(0, "");
    }
    ~Simulation() { _stop(); }

    void run() {
        for (int step = 0; step < 200000 && m_scheduler->getProgress() < m_fileSize; ++step) {
            int r = pick(100);
            if (r < 35)
                _request();
            else if (r < 80)
                _deliver();
            else if (r < 84)
                _duplicate();
            else if (r < 89)
                _cancel();
            else if (r < 92 && pick(20) == 0)
                _replaceSource();
            else if (r < 94)
                _announce();
            else if (r < 98) {
                const int32_t step = pick(300000);
                if (m_deliveries == BLOCKS) m_clock.advance(step);
                m_scheduler->updateTotalSpeed();
            } else if (m_resetMode != NONE && m_resets < 2 && pick(50) == 0) {
                // Few: a reset rebuilds the lists and would hide blocks lost before it.
                ++m_resets;
                _reset();
            }
            if (m_restreaming && m_scheduler->getProgress() >= int64_t(m_httpOnly) * 1024) {
                m_restreaming = false;
                m_scheduler->setRestreaming(false);
            }
        }
    }

    void check() {
        ASSERT_EQ(m_fileSize, m_scheduler->getProgress()) << dump();
        const BlockRangeList& downloaded = m_scheduler->getDownloadedBlockRangeList();
        ASSERT_EQ(1u, downloaded.size());
        EXPECT_EQ(BlockRange(0, m_blocks), downloaded.front());
        EXPECT_EQ(0, m_scheduler->getRemainingBlocks());
        if (m_scheduler->getResetCount() == 0)
            EXPECT_EQ(m_fileSize, m_scheduler->getUniqueRecv());
        else
            EXPECT_GE(m_fileSize, m_scheduler->getUniqueRecv());
        EXPECT_GE(m_scheduler->getTotalFileBytesRecv(),
                  m_scheduler->getUniqueRecv() - m_foundAtStart);
        int64_t hashBlocks = (m_fileSize + m_hashBlockSize - 1) / m_hashBlockSize;
        EXPECT_EQ(size_t(hashBlocks), m_controller->downloaded.size());
        EXPECT_TRUE(m_doubleReports.empty()) << "hash block " << *m_doubleReports.begin();
        EXPECT_TRUE(DWTestLog::capturedWith("out of order").empty());
    }

    // Where a run that did not finish stands.
    std::string dump() const {
        auto show = [](const auto& list) {
            std::string text;
            for (const BlockRange& r : list)
                text += "[" + std::to_string(r.offset) + "," + std::to_string(r.end()) + ")";
            return text;
        };
        std::string text = "unassigned " + show(m_scheduler->getUnassignedBlockRangeList()) +
                           "\ndownloaded " + show(m_scheduler->getDownloadedBlockRangeList()) +
                           "\npending " + show(m_scheduler->getHttpPendingBlockRangeList()) + "\n";
        for (const SimSource& s : m_sources)
            text += s.state->getName() + " assigned " +
                    std::to_string(s.state->getAssignedBlocks()) + " ranges " +
                    show(s.state->getRangeList()) + " requested " +
                    show(s.state->getCancelableBlockRangeList()) + " inflight " + show(s.inflight) +
                    " has " + std::to_string(s.state->getHasBitmap().size()) + "\n";
        return text;
    }

    // What the run's sources and checks saw: requests, new blocks, reports; with the end's lists.
    std::string journal() const { return m_journal + dump(); }

    std::string describe() const {
        return "size " + std::to_string(m_fileSize) + " hash " + std::to_string(m_hashBlockSize) +
               (m_peerFromRear ? " rear" : "") + (m_strictMinSize ? " strict" : "") + " httpOnly " +
               std::to_string(m_httpOnly) + (m_restreaming ? " restreaming" : "");
    }

private:
    int32_t pick(int32_t n) { return static_cast<int32_t>(m_rng() % uint32_t(std::max(n, 1))); }

    void _start(int32_t startBlock, const std::string& map) {
        m_scheduler = std::make_unique<CLIContigutron>(
            m_controller.get(), m_fileSize, m_hashBlockSize, startBlock, m_peerFromRear,
            m_strictMinSize, map, m_httpOnly, m_restreaming, false, 6, false,
            "http://origin.test/f", m_clock.clock());
        m_foundAtStart = m_scheduler->getUniqueRecv();
        _countReports();
        int sources = 2 + pick(4);
        _open(false);
        for (int i = 1; i < sources; ++i) _open(pick(2));
    }
    void _stop() {
        for (SimSource& s : m_sources) m_scheduler->closeSource(s.state);
        m_sources.clear();
        m_scheduler.reset();
    }
    void _open(bool peer) {
        std::string name = (peer ? "peer-" : "http-") + std::to_string(++m_names);
        auto* state = static_cast<State*>(m_scheduler->openSource(name, peer, 1024 * pick(512)));
        m_sources.push_back({state, {}});
    }
    // Reports since the last reset: a hash block twice is a fault.
    void _countReports() {
        for (size_t i = m_reportsSeen; i < m_controller->reports.size(); ++i)
            if (!m_reportedSinceReset.insert(m_controller->reports[i].first).second)
                m_doubleReports.insert(m_controller->reports[i].first);
        m_reportsSeen = m_controller->reports.size();
    }
    SimSource& _any() { return m_sources[pick(int32_t(m_sources.size()))]; }

    void _request() {
        SimSource& s = _any();
        if (s.inflight.size() >= 2) return;
        int32_t minBytes = !s.state->isPeer() && pick(2) ? 16384 : 0;
        CLIScheduler::ByteRange range;
        if (!s.state->getRangeRequest(range, true, minBytes)) return;
        m_journal += s.state->getName() + " asks " + std::to_string(range.offset) + "+" +
                     std::to_string(range.length) + "\n";
        ASSERT_GE(range.offset, 0);
        ASSERT_LE(range.offset + range.length, m_fileSize);
        int32_t first = static_cast<int32_t>(range.offset / 1024);
        int32_t end = static_cast<int32_t>((range.offset + range.length + 1023) / 1024);
        s.inflight.emplace_back(first, end - first);
    }
    void _deliver() {
        SimSource& s = _any();
        if (s.inflight.empty()) return;
        size_t i = size_t(pick(int32_t(s.inflight.size())));
        if (m_deliveries != BLOCKS) {
            const int32_t count = std::min(s.inflight[i].length, 1 + pick(64));
            const int32_t first = s.inflight[i].offset;
            s.inflight[i].offset += count;
            s.inflight[i].length -= count;
            if (s.inflight[i].length == 0) s.inflight.erase(s.inflight.begin() + ptrdiff_t(i));
            _receive(s, first, count);
            return;
        }
        int32_t block = s.inflight[i].offset++;
        if (--s.inflight[i].length == 0) s.inflight.erase(s.inflight.begin() + ptrdiff_t(i));
        if (s.state->onRecvBlock(block)) m_received.insert(block);
        _countReports();
    }
    // A run of blocks, journalled with what the controller heard of it.
    void _receive(SimSource& s, int32_t first, int32_t count) {
        const size_t contiguous = m_controller->contiguous.size();
        const size_t reports = m_controller->reports.size();
        std::vector<BlockRange> runs;
        if (m_deliveries == RUNS_AS_RANGE) {
            s.state->onRecvBlocks(first, count, runs);
        } else {
            for (int32_t b = first; b < first + count; ++b) {
                if (!s.state->onRecvBlock(b)) continue;
                if (!runs.empty() && runs.back().end() == b)
                    ++runs.back().length;
                else
                    runs.emplace_back(b, 1);
            }
        }
        m_journal += s.state->getName() + " got " + std::to_string(first) + "+" +
                     std::to_string(count) + " new";
        for (const BlockRange& r : runs) {
            m_journal += " " + std::to_string(r.offset) + "+" + std::to_string(r.length);
            for (int32_t b = r.offset; b < r.end(); ++b) m_received.insert(b);
        }
        if (m_controller->contiguous.size() > contiguous)
            m_journal += " contiguous " + std::to_string(m_controller->contiguous.back());
        for (size_t i = reports; i < m_controller->reports.size(); ++i)
            m_journal += " hash " + std::to_string(m_controller->reports[i].first);
        m_journal += "\n";
        _countReports();
    }
    // A block already in, again, through a source that does not have it in flight.
    void _duplicate() {
        if (m_received.empty()) return;
        auto it = m_received.begin();
        std::advance(it, pick(int32_t(m_received.size())));
        SimSource& s = _any();
        for (const BlockRange& r : s.inflight)
            if (BlockRange::covers(r, *it, 1)) return;
        if (m_deliveries != BLOCKS) {
            // A run around it, which may hold new blocks too.
            const int32_t first = std::max(0, *it - pick(8));
            _receive(s, first, std::min(m_blocks - first, 1 + pick(16)));
            return;
        }
        s.state->onRecvBlock(*it);
        _countReports();
    }
    void _cancel() {
        SimSource& s = _any();
        if (s.inflight.empty()) return;
        size_t i = size_t(pick(int32_t(s.inflight.size())));
        BlockRange rest = s.inflight[i];
        s.inflight.erase(s.inflight.begin() + ptrdiff_t(i));
        int64_t offset = int64_t(rest.offset) * 1024;
        s.state->cancelRange({offset, std::min(rest.end() * 1024, m_fileSize) - offset});
    }
    void _replaceSource() {
        size_t i = size_t(pick(int32_t(m_sources.size())));
        bool peer = m_sources[i].state->isPeer();
        m_scheduler->closeSource(m_sources[i].state);
        m_sources.erase(m_sources.begin() + ptrdiff_t(i));
        _open(peer ? pick(2) : false);  // an HTTP source always stays
    }
    void _announce() {
        SimSource& s = _any();
        if (!s.state->isPeer()) return;
        int64_t hashBlocks = (m_fileSize + m_hashBlockSize - 1) / m_hashBlockSize;
        std::vector<uint8_t> bitmap(size_t((hashBlocks + 7) / 8));
        for (int64_t h = 0; h < hashBlocks; ++h)
            if (pick(5)) bitmap[size_t(h / 8)] |= uint8_t(0x80 >> (h % 8));
        s.state->setHas(bitmap.data(), int32_t(bitmap.size()), 0);
    }
    void _reset() {
        int32_t startBlock = static_cast<int32_t>(m_scheduler->getProgress() / 1024);
        std::string map(size_t((m_blocks + 7) / 8), '\0');
        for (const BlockRange& r : m_scheduler->getDownloadedBlockRangeList())
            for (int64_t b = r.offset; b < r.end(); ++b)
                map[size_t(b / 8)] = char(uint8_t(map[size_t(b / 8)]) | (0x80 >> (b % 8)));
        m_reportedSinceReset.clear();
        if (m_resetMode == IN_PLACE) {
            m_scheduler->reset(startBlock, map);
        } else {
            _stop();
            m_received.clear();
            _start(startBlock, map);
        }
        _countReports();
    }

    std::mt19937 m_rng;
    Resets m_resetMode;
    Deliveries m_deliveries;
    std::string m_journal;
    int64_t m_fileSize;
    int32_t m_blocks;
    int64_t m_hashBlockSize;
    bool m_peerFromRear, m_strictMinSize, m_restreaming;
    int32_t m_httpOnly;
    DWManualClock m_clock;
    std::unique_ptr<CLISchedulerControllerFake> m_controller;
    std::unique_ptr<CLIContigutron> m_scheduler;
    std::vector<SimSource> m_sources;
    int m_names = 0;
    int m_resets = 0;
    std::set<int32_t> m_received;
    int64_t m_foundAtStart = 0;
    size_t m_reportsSeen = 0;
    std::set<int32_t> m_reportedSinceReset, m_doubleReports;
};

TEST(CLIContigutronRandomTest, EveryRunDownloadsTheWholeFileOnce) {
    const char* modes[] = {" no resets ", " restarts ", " in place "};
    for (uint32_t seed = 1; seed <= 50; ++seed) {
        for (auto mode : {Simulation::NONE, Simulation::RESTARTS, Simulation::IN_PLACE}) {
            DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,WARN+");
            Simulation sim(seed, mode);
            SCOPED_TRACE("seed " + std::to_string(seed) + modes[mode] + sim.describe());
            sim.run();
            sim.check();
            if (HasFailure()) return;
        }
    }
    DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
}

// Runs of blocks given in one range call must leave every run as the same runs given block by
// block: the same requests, new blocks and reports all along, and the same lists at the end.
TEST(CLIContigutronRandomTest, RangeDeliveriesEqualBlockByBlock) {
    const char* modes[] = {" no resets ", " restarts ", " in place "};
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        for (auto mode : {Simulation::NONE, Simulation::RESTARTS, Simulation::IN_PLACE}) {
            DWTestLog::captureAll("CLI_SCHEDULER_CONTIGUTRON,WARN+");
            Simulation blocks(seed, mode, Simulation::RUNS_BY_BLOCK);
            Simulation ranges(seed, mode, Simulation::RUNS_AS_RANGE);
            SCOPED_TRACE("seed " + std::to_string(seed) + modes[mode] + ranges.describe());
            blocks.run();
            ranges.run();
            ranges.check();
            EXPECT_EQ(blocks.journal(), ranges.journal());
            if (HasFailure()) return;
        }
    }
    DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
}

}  // namespace
