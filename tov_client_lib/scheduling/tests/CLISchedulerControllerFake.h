// The file as a scheduler sees it, as a table: downloaded, hash-less and unverifiable hash
// blocks, and every report the scheduler made. A reported hash block becomes downloaded, as the
// integrity checker marks it, so a later reset finds it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "ICLISchedulerController.h"

class CLISchedulerControllerFake : public ICLISchedulerController {
public:
    explicit CLISchedulerControllerFake(int64_t hashBlockSize) : m_hashBlockSize(hashBlockSize) {}

    bool isBlockDownloaded(int32_t block, bool) override {
        if (block < 0) abort();
        return downloaded.count(static_cast<int32_t>(int64_t(block) * 1024 / m_hashBlockSize)) != 0;
    }
    bool hasHashForHashblock(int32_t hashBlock) override { return !hashless.count(hashBlock); }
    bool isHashblockUnverifiable(int32_t hashBlock) override {
        return unverifiable.count(hashBlock) != 0;
    }
    void onContiguousBlockDownloaded(int32_t lastBlock) override {
        contiguous.push_back(lastBlock);
    }
    void onHashBlockDownloaded(int32_t hashBlock, bool fromBlockMap) override {
        reports.emplace_back(hashBlock, fromBlockMap);
        downloaded.insert(hashBlock);
    }
    void onWorkToTake() override { ++workToTake; }

    std::set<int32_t> downloaded;    // hash blocks
    std::set<int32_t> hashless;      // hash blocks without a hash yet
    std::set<int32_t> unverifiable;  // hash blocks
    std::vector<int32_t> contiguous;
    std::vector<std::pair<int32_t, bool>> reports;
    int workToTake = 0;  // times the scheduler said a waiting source may find work

private:
    int64_t m_hashBlockSize;
};
