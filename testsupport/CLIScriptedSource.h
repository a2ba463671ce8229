// A stand-in HTTP origin source for the download engine's tests: it serves the bytes of a
// fixture file with a canned response head instead of talking to an origin. On each update it
// opens its scheduler source state, asks the state for ranges, hands each response head to the
// file's onHTTPSuccess and writes the range through File::write (an open-ended range, as the
// simple scheduler gives it, is the whole rest of the fixture). When nothing is left it records
// its transfer as "origin" with the script's status and ends with the script's result. As the
// HTTP source does, it hands every outcome of an update to the file's handleHttpUpdateResult,
// and ends with "Success close" when onHTTPSuccess refuses a head.
//
// A script makes it wait, return other results, write short, answer a range with a 200, or stay
// after its bytes are written. CLIScriptedSourceFactory hands such sources out from
// createHttpSource, one script per source in order.
//
// Tests only; download manager thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Sources.h"
#include "CLIDownloadManager_UdpSources.h"
#include "CLIObjectFactory.h"
#include "DWNetOwners.h"

class CLIScriptedSource : public CLIDownloadManager::HTTPSource {
public:
    using HttpUpdateResult = CLIDownloadManager::HttpUpdateResult;

    struct Script {
        // The bytes served; a missing file ends the first update with INITIALIZATION_ERROR.
        std::string fixturePath;
        // The head handed to onHTTPSuccess for every response; empty: a 206 with Content-Range
        // for a range, a 200 with Content-Length for the whole file.
        std::string head;
        // When set, the head text of each response instead (the range's first byte, the end of
        // what is served, whether a 200 answers it), e.g. as a real server answered that range.
        std::function<std::string(int64_t offset, int64_t end, bool full)> headFor;
        // Updates answering OK before the transfer starts.
        int32_t idleUpdates = 0;
        // Bytes written in one update; -1: every assigned range at once.
        int64_t bytesPerUpdate = -1;
        // The most bytes written over the source's life ("write short"); -1: no limit. Reaching
        // it ends the source.
        int64_t writeLimit = -1;
        // The first range gets a 200 head (rangeRequested stays true) and the source ends after
        // it, as an origin that ignores Range makes a source do.
        bool answerRangeWith200 = false;
        // What the update answers when the source ends, and the status of its transfer.
        const HttpUpdateResult* result = &HttpUpdateResult::SUCCESS_CLOSE;
        int32_t transferStatus = 1;
        // false: once its bytes are written the source answers OK until forceClose or a
        // later script change.
        bool endWhenDone = true;
        // The initial speed the scheduler state is opened with.
        int32_t initialSpeed = 0;
    };

    // file is the source's download object; configuration and globalData are not owned.
    CLIScriptedSource(CLIGlobalData* globalData, CLIDownloadManager::File* file,
                      DWJsonLockingData* configuration, bool integritySource,
                      const boost::shared_ptr<CLIFileAttributes>& record, Script script,
                      DWClock clock = DWClock());
    ~CLIScriptedSource() override;

    bool update(bool readable, bool writable) override;
    std::string getName() const override { return "origin"; }
    bool isUploading() const override { return false; }
    bool isDownloading() const override { return !_ended; }
    bool isPeer() const override { return false; }
    void stopDownloading() override { _stopped = true; }
    bool isIntegritySource() const override { return _integritySource; }
    const HttpUpdateResult& getUpdateResult() const override { return *_result; }
    void forceClose() override { _forceClose = true; }
    // It never connects.
    std::unique_ptr<DWProxyConnector> createConnector(bool) override { return nullptr; }

    Script& script() { return _script; }
    int32_t getUpdateCount() const { return _updates; }
    int64_t getBytesWritten() const { return _written; }
    bool wasStopped() const { return _stopped; }
    bool hasEnded() const { return _ended; }
    bool wasForceClosed() const { return _forceClose; }
    // Every head handed to onHTTPSuccess, serialized, in order.
    const std::vector<std::string>& getHeads() const { return _heads; }

private:
    // One update; true when the source ended.
    bool _step();
    // Ends the source: records the transfer once and remembers the result.
    bool _end(const HttpUpdateResult& result, int32_t status);
    // Writes up to budget bytes of the range from the fixture; false when onHTTPSuccess refused.
    bool _serve(int64_t& budget);
    DWData _headFor(const CLIScheduler::ByteRange& range, int64_t end, bool full) const;

    CLIDownloadManager::File* _dmFile;
    Script _script;
    bool _integritySource;
    std::string _fixture;
    bool _fixtureRead = false;
    const HttpUpdateResult* _result = &HttpUpdateResult::OK;
    int32_t _updates = 0;
    int64_t _written = 0;
    int32_t _responses = 0;
    bool _stopped = false;
    bool _ended = false;
    bool _done = false;
    bool _forceClose = false;
    bool _finalRange = false;
    // The part of the current range not yet written (offset -1: none).
    CLIScheduler::ByteRange _pending{-1, 0};
    std::vector<std::string> _heads;
};

// A peer source of any kind that only tells what befell it: the factory's events gain
// "reuse <name>" when it is set for reuse and "destroyed <name>" when it goes. Its update answers
// endOnFirstUpdate and counts in updates; its receive speed is recvSpeed; it waits for a range
// while waiting is set.
template <class Base>
class CLIFakePeerSource : public Base {
public:
    CLIFakePeerSource(CLIGlobalData* globalData, CLIDownloadManager::File* file,
                      DWJsonLockingData* configuration, int32_t initialSpeed,
                      const boost::shared_ptr<CLIFileAttributes>& record, std::string name,
                      bool uploading, bool endOnFirstUpdate, std::vector<std::string>* events,
                      DWClock clock)
        : Base(globalData, file, configuration, initialSpeed, record, std::move(clock)),
          _name(std::move(name)),
          _uploading(uploading),
          _end(endOnFirstUpdate),
          _events(events) {}
    ~CLIFakePeerSource() override { _events->push_back("destroyed " + _name); }

    bool update(bool, bool) override {
        ++updates;
        return _end;
    }
    bool waitsForRange() const override { return waiting; }
    std::string getName() const override { return _name; }
    bool isUploading() const override { return _uploading; }
    bool isDownloading() const override { return !_uploading; }
    bool isPeer() const override { return true; }
    void stopDownloading() override {}
    void setForReuse() { _events->push_back("reuse " + _name); }
    int32_t getRecvSpeed() const override { return recvSpeed; }

    int32_t recvSpeed = 0;
    int updates = 0;
    bool waiting = false;

private:
    std::string _name;
    bool _uploading;
    bool _end;
    std::vector<std::string>* _events;
};

class CLIFakeDwpSource : public CLIFakePeerSource<CLIDownloadManager::DWPSource> {
public:
    using CLIFakePeerSource::CLIFakePeerSource;
    void setForReuse() override { CLIFakePeerSource::setForReuse(); }
    std::unique_ptr<DWProxyConnector> createConnector(bool) override { return nullptr; }

    // Closed with the source when set (the factory's ownDwpSockets).
    DWNetTcpSocketPtr socket;
};

class CLIFakeDriftwingSource : public CLIFakePeerSource<CLIDownloadManager::DriftwingSource> {
public:
    using CLIFakePeerSource::CLIFakePeerSource;
    void setForReuse() override { CLIFakePeerSource::setForReuse(); }
    void sendHASVectors(const std::vector<std::string>& vectors) override { sent = vectors; }
    bool _startDownloading() override {
        ++starts;
        return true;
    }
    bool _processRecv(bool switching) override {
        receives.push_back(switching);
        return false;
    }
    bool isSwitchPending() const override { return switchPending; }

    bool switchPending = false;
    std::vector<std::string> sent;
    int starts = 0;
    std::vector<bool> receives;
};

using CLIFakeVeveduSource = CLIFakePeerSource<CLIDownloadManager::VeveduSource>;

// The stand-in factory with scripted HTTP sources: each createHttpSource takes the next script
// (defaultScript once the queue is empty). The sources it made are listed for the test; a list
// entry dangles once the file has closed that source.
class CLIScriptedSourceFactory : public CLIDefaultObjectFactory {
public:
    using CLIDefaultObjectFactory::CLIDefaultObjectFactory;

    std::unique_ptr<CLIDownloadManager::HTTPSource> createHttpSource(CLIDownloadManager::File* file,
                                                                     const Record& record,
                                                                     bool integritySource) override;
    // Peer sources are fakes; each creation adds a line to built: "DWP <peer text> socket=0|1
    // upload=0|1 switching=0|1 speed=<n>", "Driftwing <address> token=<n> connection=0|1
    // reuse=0|1 speed=<n>" or "Vevedu <address> token=<n> connection=0|1".
    std::unique_ptr<CLIDownloadManager::DWPSource> createDwpSource(
        CLIDownloadManager::File* file, const Record& record, const std::string& peerText,
        DWNetTcpSocket* socket, bool upload, bool switching, double initialSpeed) override;
    std::unique_ptr<CLIDownloadManager::DriftwingSource> createDriftwingSource(
        CLIDownloadManager::File* file, const Record& record, const std::string& peerAddress,
        int megaToken, CLIMegaSocket* connection, bool reuse, double initialSpeed) override;
    std::unique_ptr<CLIDownloadManager::VeveduSource> createVeveduSource(
        CLIDownloadManager::File* file, const Record& record, const std::string& peerAddress,
        int megaToken, CLIMegaSocket* connection) override;
    // Every scheduler asked for, with what it was asked for.
    std::unique_ptr<CLIScheduler> createScheduler(const CLIScheduler::Params& params) override;

    CLIScriptedSource::Script defaultScript;
    std::deque<CLIScriptedSource::Script> scripts;
    std::vector<CLIScriptedSource*> created;
    int httpCreated = 0;
    int integrityCreated = 0;
    // Peer sources answer true to their first update when set.
    bool peersEndOnFirstUpdate = false;
    // DWP sources close the socket they were given when they go, as a real one does.
    bool ownDwpSockets = false;
    std::vector<std::string> built;
    // The sockets given to DWP sources, in order (null for none).
    std::vector<DWNetTcpSocket*> dwpSockets;
    std::vector<std::string> events;
    std::vector<CLIScheduler::Params> schedulerParams;
};
