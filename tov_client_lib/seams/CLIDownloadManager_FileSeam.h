// What the download manager's loop and the sources ask of a per-file download. The per-file
// download object derives from it; the manager keeps its open downloads as FileSeam, and a
// source reaches its file only through it.
//
// Rules an implementation keeps:
// - Thread: the manager's thread only; the file has no lock of its own (its record locks itself
//   per access).
// - Life: created only by the manager's _openFile and owned by its map of open downloads; the
//   manager deletes it when onUpdate or onUpdateV2 returns true or a command closes it, never
//   while one of its calls runs. The record stays in the file collection with the state the
//   file gave it. A file never deletes itself.
// - Sources: the file owns its sources and deletes each through closeSource (from its own code,
//   or when the manager asks after the source's update returned true); closeSource is never
//   called from inside that source's own update. Its destructor closes every source first, while
//   the file can still take back their scheduler states.
// - Calls from its sources: closeSchedulerSourceState (from a source's destructor),
//   recordTransfer (once per source, when its transfer ends), and the budget getters on each of
//   their updates: these are cheap and change nothing.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "CLIDownloadManager.h"
#include "CLIScheduler.h"

class CLIDownloadManager::FileSeam {
public:
    FileSeam() = default;
    virtual ~FileSeam();
    FileSeam(const FileSeam&) = delete;
    FileSeam& operator=(const FileSeam&) = delete;

    // Cheap invariant check, run before and after every pass.
    virtual void test() {}
    // The once-a-second passes of the two download mechanisms, with the file's share of the
    // send budget in bytes per second (0: none divided); true asks the manager to destroy it.
    virtual bool onUpdate(int64_t sendBudget) = 0;
    virtual bool onUpdateV2(int64_t sendBudget) = 0;
    // The download record; never empty.
    virtual boost::shared_ptr<CLIFileAttributes> getRecord() const = 0;
    virtual std::string getURL() const = 0;

    // Removes the source from the file's lists and deletes it.
    virtual void closeSource(Source* source, bool keepConnection) = 0;
    virtual void closeSchedulerSourceState(CLIScheduler::SourceState* state) = 0;
    // A source's transfer has ended: what it brought, for how long and how it went.
    virtual void recordTransfer(const std::string& label, int64_t receivedBytes,
                                int64_t secondCount, int64_t firstCount, int64_t durationUsec,
                                int32_t transferStatus, bool firstFlag, bool secondFlag) = 0;

    // The file's speed limits in bytes per second; below 0: unlimited.
    virtual int64_t getRecvSpeedBudget() const = 0;
    virtual int64_t getSendSpeedBudget() const = 0;
    // Sources now downloading from peers, uploading to peers, and HTTP sources.
    virtual int64_t getNumDLPeers() const = 0;
    virtual int64_t getNumULPeers() const = 0;
    virtual int64_t getHttpSourceCount() const = 0;
};
