// A contigutron over the table controller, on virtual time, with its states closed after each
// test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CLIContigutronScheduler.h"
#include "CLISchedulerControllerFake.h"
#include "TestLog.h"

struct ContigutronOptions {
    int64_t fileSize = 64 * 1024;
    int64_t hashBlockSize = 4096;
    int32_t startBlock = 0;
    bool peerFromRear = false;
    bool strictMinSize = false;
    std::string blockMap;
    int32_t httpOnlyBlocks = 0;
    bool restreaming = false;
    int32_t warnLimit = 6;
    bool raiseLogging = false;
    std::vector<int32_t> downloadedHashBlocks;  // known to the controller before the first reset
};

class ContigutronTest : public ::testing::Test {
protected:
    using State = CLIContigutron::ContigutronSourceState;

    void TearDown() override {
        for (State* s : m_states) m_scheduler->closeSource(s);
        m_states.clear();
        m_scheduler.reset();
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
    }

    CLIContigutron& make(const ContigutronOptions& o) {
        m_controller = std::make_unique<CLISchedulerControllerFake>(o.hashBlockSize);
        m_controller->downloaded.insert(o.downloadedHashBlocks.begin(),
                                        o.downloadedHashBlocks.end());
        m_scheduler = std::make_unique<CLIContigutron>(
            m_controller.get(), o.fileSize, o.hashBlockSize, o.startBlock, o.peerFromRear,
            o.strictMinSize, o.blockMap, o.httpOnlyBlocks, o.restreaming, false, o.warnLimit,
            o.raiseLogging, "http://user:secret@origin.test/file.bin", m_clock.clock());
        return *m_scheduler;
    }
    State* open(const std::string& name, bool isPeer, int32_t speed) {
        auto* s = static_cast<State*>(m_scheduler->openSource(name, isPeer, speed));
        m_states.push_back(s);
        return s;
    }
    void close(State* s) {
        m_states.erase(std::find(m_states.begin(), m_states.end(), s));
        m_scheduler->closeSource(s);
    }
    // The next request, as blocks: "[from,to)", or "none".
    static std::string request(State* s, int32_t minBytes = 0, bool allowEndgame = true) {
        CLIScheduler::ByteRange range;
        if (!s->getRangeRequest(range, allowEndgame, minBytes)) return "none";
        return "[" + std::to_string(range.offset / 1024) + "," +
               std::to_string((range.offset + range.length + 1023) / 1024) + ")";
    }
    static std::string show(const BlockRangeList& list) {
        std::string text;
        for (const BlockRange& r : list)
            text += "[" + std::to_string(r.offset) + "," + std::to_string(r.end()) + ")";
        return text;
    }

    DWManualClock m_clock;
    std::unique_ptr<CLISchedulerControllerFake> m_controller;
    std::unique_ptr<CLIContigutron> m_scheduler;
    std::vector<State*> m_states;
};
