// What the download manager's loop asks of a per-file download. The per-file download object
// derives from it; the manager keeps its open downloads as FileSeam (the sources reach their file
// through CLISourceFile, CLIDownloadManager_Source.h).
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
// - Calls from its sources (through CLISourceFile): closeSchedulerSourceState (from a source's
//   destructor or reset), recordTransfer (once per source, when its transfer ends), and the budget
//   getters on each of their updates: these are cheap and change nothing.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "CLIDownloadManager.h"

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
    // Its HTTP sources now (the manager's log line of the per-file allowance).
    virtual int64_t getHttpSourceCount() const = 0;
    // After the pass's events, when some file asked for it: the sources that wait for a range
    // are updated now, not only by the once-a-second pass.
    virtual void wakeWaitingSources() {}
};
