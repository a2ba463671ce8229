// What a scheduler asks of the file it schedules: which hash blocks are downloaded, hashed or
// unverifiable, and where it reports progress. The per-file download object implements it; the
// scheduler never owns it. Called on the download engine's thread only.
#pragma once

#include <cstdint>

class ICLISchedulerController {
public:
    virtual ~ICLISchedulerController() = default;
    // True when the hash block holding the 1024-byte block is marked downloaded (verifiedOnly:
    // only once it was also verified). A negative block is a programming error.
    virtual bool isBlockDownloaded(int32_t block, bool verifiedOnly) = 0;
    // True when the file does not check integrity, else whether the hash block's hash is known.
    virtual bool hasHashForHashblock(int32_t hashBlock) = 0;
    // False when the file does not check integrity, else the integrity checker's mark.
    virtual bool isHashblockUnverifiable(int32_t hashBlock) = 0;
    // The contiguous run from block 0 now ends at lastBlock (inclusive).
    virtual void onContiguousBlockDownloaded(int32_t lastBlock) = 0;
    // Every block of the hash block is in; fromBlockMap when a reset found it in the stored map.
    virtual void onHashBlockDownloaded(int32_t hashBlock, bool fromBlockMap) = 0;
    // A source that asks now may get work it could not get before: blocks went back to the
    // unassigned list, or an HTTP source was given blocks a peer's endgame may take. A source
    // waiting idle for a range asks only when something updates it.
    virtual void onWorkToTake() {}
};
