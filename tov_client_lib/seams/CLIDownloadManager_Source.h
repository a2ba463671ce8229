// The common base of every source of one file: ties the source to its file, its record and its
// scheduler source state, keeps its byte budgets, activity times, transfer status and sent-byte
// count, and reports its transfer to the file when it ends.
//
// Rules an implementation keeps (beside those of Peer):
// - Thread: the manager's thread only; no lock. The record and the global data lock themselves
//   per access.
// - Life: created by its file when the file adds a source, kept in the file's source lists, and
//   deleted only by the file (CLISourceFile::closeSource), which the manager asks for when update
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
#include "CLITransferStatus.h"
#include "DWClock.h"
#include "DWTime.h"

class DWJsonLockingData;

// What every source asks of the per-file download it serves. The per-file download implements
// it (with the TCP and HTTP sources' additions); a source never reaches its file otherwise.
// Manager thread only.
class CLISourceFile {
public:
    virtual ~CLISourceFile();
    // The file's URL, as log lines name it.
    virtual std::string getUrl() const = 0;
    // Removes the source from the file's lists and deletes it; the manager calls it for a source
    // whose update asked for destruction.
    virtual void closeSource(CLIDownloadManager::Source* source, bool keepConnection) = 0;
    // Closes the state in the scheduler that opened it.
    virtual void closeSchedulerSourceState(CLIScheduler::SourceState* state) = 0;
    // A source's transfer has ended: what it brought, for how long and how it went.
    virtual void recordTransfer(const std::string& label, int64_t receivedBytes,
                                int64_t secondCount, int64_t firstCount, int64_t durationUsec,
                                CLITransferStatus transferStatus, bool firstFlag,
                                bool secondFlag) = 0;
    // The file's speed limits in bytes per second; below 0: unlimited.
    virtual int64_t getRecvSpeedBudget() const { return -1; }
    virtual int64_t getSendSpeedBudget() const { return -1; }
    // Sources now downloading from peers, uploading to peers, and HTTP sources.
    virtual int64_t getNumDLPeers() const { return 0; }
    virtual int64_t getNumULPeers() const { return 0; }
    virtual int64_t getHttpSourceCount() const { return 0; }
};

class CLIDownloadManager::Source : public CLIDownloadManager::Peer {
public:
    static constexpr int64_t S_BUDGET_UNLIMITED = -1;
    static constexpr int64_t S_DEFAULT_TIMEOUT_USEC = 5000000;
    static constexpr int64_t S_MIN_REFILL_USEC = 250000;
    static constexpr int64_t S_MAX_REFILL_USEC = 2000000;

    // How a source's transfer went, in its family's numbering (CLITransferStatus.h).
    using TransferStatus = CLITransferStatus;

    // A null file or an empty record is an assertion failure. clock: the engine's clock
    // (CLIObjectFactory::getClock); null reads the system clock.
    Source(CLIGlobalData* globalData, CLISourceFile* file, DWJsonLockingData* configuration,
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
    // Nothing requested: it waits for its scheduler to have a range for it, and no traffic of its
    // own comes to update it.
    virtual bool waitsForRange() const { return false; }

    CLISourceFile* getFile() const { return _file; }
    const boost::shared_ptr<CLIFileAttributes>& getRecord() const { return m_fileAttr; }
    CLIScheduler::SourceState* getSourceState() const { return _sourceState; }
    void setSourceState(CLIScheduler::SourceState* state) { _sourceState = state; }
    int64_t getSendBudget() const { return _sendBudget; }
    int64_t getRecvBudget() const { return _recvBudget; }
    int64_t getLastBudgetUpdate() const { return _lastBudgetUpdate; }
    CLITransferStatus getTransferStatus() const { return _transferStatus; }
    int64_t getBytesSent() const { return _bytesSent; }
    // Start: the last byte moved; interval: the time-out.
    const DWTimer& getActivityTimer() const { return _activityTimer; }

protected:
    // Called by the subclasses at the start of their update.
    virtual void _updateBudget();
    // Called by a subclass once, when its transfer ends; the counts and flags reach the file
    // unchanged.
    virtual void recordTransfer(const std::string& label, int64_t firstCount, int64_t secondCount,
                                bool firstFlag, bool secondFlag);
    int64_t _now() const { return _clock(); }
    // The configuration's integer under key; fallback without a configuration or the key.
    int64_t _configInt(const std::string& key, int64_t fallback) const;

    CLIGlobalData* _globalData;
    boost::shared_ptr<CLIFileAttributes> m_fileAttr;
    DWJsonLockingData* _configuration;
    CLISourceFile* _file;
    CLIScheduler::SourceState* _sourceState = nullptr;
    int64_t _lastBudgetUpdate = 0;  // microseconds since 1970
    int64_t _sendBudget = S_BUDGET_UNLIMITED;
    int64_t _recvBudget = S_BUDGET_UNLIMITED;
    // Last activity (the TCP sources restart it on every byte moved) and the time-out, 5 s unless
    // a subclass sets another.
    DWTimer _activityTimer;
    int64_t _timeoutStart;
    int64_t _lastUpdateTime;  // microseconds; the subclasses' update passes set it
    CLITransferStatus _transferStatus;
    int64_t _bytesSent = 0;
    int32_t _initialSpeed;

private:
    // One direction of _updateBudget.
    void _refill(int64_t speedLimit, int64_t transfers, int64_t elapsed, int64_t& budget,
                 const char* direction, const char* invalidText);

    DWClock _clock;
};
