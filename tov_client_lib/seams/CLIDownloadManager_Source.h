// The common base of every source of one file: ties the source to its file, its record and its
// scheduler source state, keeps its byte budgets, activity times, transfer status and sent-byte
// count, and reports its transfer to the file when it ends.
//
// Rules an implementation keeps (beside those of Peer):
// - Thread: the manager's thread only; no lock. The record and the global data lock themselves
//   per access.
// - Life: created by its file when the file adds a source, kept in the file's source lists, and
//   deleted only by the file (FileSeam::closeSource), which the manager asks for when update
//   returns true. The file and the record outlive the source: neither is freed by it, and the
//   destructor still reaches the file (it closes the scheduler source state through it).
// - What it calls on its file: the speed limits and transfer counts (in _updateBudget), the
//   scheduler state's closing (destructor), recordTransfer (once, when its transfer ends, with
//   _transferStatus set before), never closeSource on itself.
// - Budgets: a subclass calls _updateBudget at the start of each update, moves at most the
//   budget in one step, subtracts what it moved, and stops at 0 (S_BUDGET_UNLIMITED: no limit).
//   Budgets refill at most four times a second in proportion to the time passed: a source's
//   share is the file's limit divided by the file's transfers in that direction, and a budget
//   never holds more than two seconds of its share.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "CLIDownloadManager_Peer.h"
#include "CLIScheduler.h"
#include "DWClock.h"

class DWJsonLockingData;

class CLIDownloadManager::Source : public CLIDownloadManager::Peer {
public:
    static constexpr int64_t S_BUDGET_UNLIMITED = -1;
    static constexpr int64_t S_DEFAULT_TIMEOUT_USEC = 5000000;
    static constexpr int64_t S_MIN_REFILL_USEC = 250000;
    static constexpr int64_t S_MAX_REFILL_USEC = 2000000;

    // A null file or an empty record is an assertion failure. clock: the engine's clock
    // (CLIObjectFactory::getClock); null reads the system clock.
    Source(CLIGlobalData* globalData, FileSeam* file, DWJsonLockingData* configuration,
           int32_t initialSpeed, const boost::shared_ptr<CLIFileAttributes>& record,
           DWClock clock = DWClock());
    // Adds the bytes sent to "lifetimeUploadBytes" and has the file close the scheduler state.
    ~Source() override;

    // Bytes per second measured by the scheduler source state; 0 without one.
    virtual int32_t getRecvSpeed() const;
    virtual int32_t getInitialSpeed() const { return _initialSpeed; }
    // The name in log lines and the key of its scheduler source state.
    virtual std::string getName() const = 0;
    virtual bool isUploading() const = 0;
    virtual bool isDownloading() const = 0;
    // True for peer sources, false for HTTP sources.
    virtual bool isPeer() const = 0;
    // The file has finished its download.
    virtual void stopDownloading() = 0;
    // The file's integrity source fetches the hash data along with the bytes.
    virtual bool isIntegritySource() const { return false; }
    // Update this source in the pass over the Zuri connections even without traffic.
    virtual bool needsUpdate() const { return false; }

    FileSeam* getFile() const { return _file; }
    const boost::shared_ptr<CLIFileAttributes>& getRecord() const { return m_fileAttr; }
    CLIScheduler::SourceState* getSourceState() const { return _sourceState; }
    void setSourceState(CLIScheduler::SourceState* state) { _sourceState = state; }
    int64_t getSendBudget() const { return _sendBudget; }
    int64_t getRecvBudget() const { return _recvBudget; }
    int64_t getLastBudgetUpdate() const { return _lastBudgetUpdate; }

protected:
    // Called by the subclasses at the start of their update.
    virtual void _updateBudget();
    // Called by a subclass once, when its transfer ends; the counts and flags reach the file
    // unchanged.
    virtual void recordTransfer(const std::string& label, int64_t firstCount, int64_t secondCount,
                                bool firstFlag, bool secondFlag);
    int64_t _now() const { return _clock(); }

    CLIGlobalData* _globalData;
    boost::shared_ptr<CLIFileAttributes> m_fileAttr;
    DWJsonLockingData* _configuration;
    FileSeam* _file;
    CLIScheduler::SourceState* _sourceState = nullptr;
    int64_t _lastBudgetUpdate = 0;  // microseconds since 1970
    int64_t _sendBudget = S_BUDGET_UNLIMITED;
    int64_t _recvBudget = S_BUDGET_UNLIMITED;
    int64_t _lastActivity;  // microseconds; the TCP sources set it on every byte moved
    int64_t _timeout = S_DEFAULT_TIMEOUT_USEC;
    int64_t _timeoutStart;
    int32_t _transferStatus = 0;  // 1 to 16, as the file's recordTransfer maps them
    int64_t _bytesSent = 0;
    int32_t _initialSpeed;

private:
    // One direction of _updateBudget.
    void _refill(int64_t speedLimit, int64_t transfers, int64_t elapsed, int64_t& budget,
                 const char* direction, const char* invalidText);

    DWClock _clock;
};
