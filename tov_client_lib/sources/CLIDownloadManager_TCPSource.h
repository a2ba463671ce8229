// CLIDownloadManager::TCPSource: the base of the sources that talk to their counterpart over one
// TCP connection (the HTTP origin source and the DWP peer source). It owns the connection
// (socket, connector, event-set entry), frames incoming heads, moves body bytes into the file
// within the receive budget, serves file bytes within the send budget, and resets itself in one
// of three ways:
//
//   reset       socket and entry       connector
//   Full        closed and removed     deleted
//   Reconnect   closed and removed     kept: the next _openSocket goes through the candidate at
//                                      the front of its list
//   Resend      kept                   kept            (only what was in flight is dropped)
//
// Calling order inside one update of a subclass:
//   _gotResponse() while no _response is held -> the subclass handles the framed head ->
//   _writeFileData() or _sendFileData() for the body -> new requests appended to _sendBuffer ->
//   _send() -> _updateEventSet(wantRead, wantWrite)
//
// Download manager's thread only; nothing here is locked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CLIDownloadManager_Source.h"
#include "CLIHashBlockBlame.h"
#include "CLIScheduler.h"
#include "DWClock.h"
#include "DWData.h"
#include "DWEnumeration.h"
#include "DWNetOwners.h"
#include "DWProxyConnector.h"
#include "DWTime.h"

class CLIConnectionServices;
class DWForkJoin;
struct DWNetEventSetEntry;

// What a TCP source asks of the per-file download whose bytes it moves.
class CLITcpSourceFile : public CLISourceFile {
public:
    // The manager's event set and deferred closes; null only where no socket is ever opened.
    virtual CLIConnectionServices* getConnectionServices() const = 0;
    // The record's "size" is present and 0.
    virtual bool hasZeroSize() const = 0;
    // Received bytes at a file offset (length may be 0: a dead connection or an empty file).
    virtual void write(int64_t offset, int64_t length, const void* data,
                       CLIDownloadManager::Source& source) = 0;
    // A descriptor of the file (kept open by it) that a worker may write received bytes for
    // [offset, offset + length) to with pwrite(2) as they arrive, ahead of writeReceived; -1 when
    // they must come through write() alone.
    virtual int receiveDescriptor(int64_t, int64_t, CLIDownloadManager::Source&) { return -1; }
    // The hash block size by whose pieces the worker that receives a source's bytes ahead takes
    // their digests for the file's blame record; 0: none are taken.
    virtual int64_t blameBlockSize(const CLIDownloadManager::Source&) const { return 0; }
    // write() of bytes received ahead, the first `written` of them in the file already; digests
    // (or null): those the worker took of their whole pieces.
    virtual void writeReceived(int64_t offset, int64_t length, const void* data,
                               int64_t /*written*/, CLIDownloadManager::Source& source,
                               const CLIHashBlockBlame::PieceDigests* /*digests*/) {
        write(offset, length, data, source);
    }
    // Sends file bytes as far as the socket takes them; the count sent.
    virtual int64_t send(DWNetTcpSocket* socket, int64_t offset, int64_t length) = 0;
    // The state of the scheduler that serves the source; null without that scheduler (a file
    // that hands a TCP source no ranges of a scheduler).
    virtual CLIScheduler::SourceState* openSchedulerSourceState(CLIDownloadManager::Source*) {
        return nullptr;
    }
    virtual bool addPerformanceLogEntry(const std::string&, int64_t) { return false; }
};

class CLIDownloadManager::TCPSource : public CLIDownloadManager::Source {
public:
    class ResetType : public DWEnumeration {
    public:
        static const ResetType FULL;       // "Full"
        static const ResetType RECONNECT;  // "Reconnect"
        static const ResetType RESEND;     // "Resend"

    private:
        explicit ResetType(const std::string& name) : DWEnumeration(name) {}
    };

    // A byte range in flight. length -1: up to the end of the file.
    struct Request {
        CLIScheduler::ByteRange range;
        int64_t requestTime = 0;  // microseconds since 1970
        CLITcpSourceFile* file = nullptr;
    };

    static constexpr int64_t S_MAX_HEAD_READ = 10485760;  // one _gotResponse, budget unlimited
    static constexpr int S_HEAD_PIECE = 16384;            // a head is read in pieces up to its end
    static constexpr size_t S_GARBAGE_LIMIT = 1024;
    static constexpr size_t S_HEADERS_WARN = 16384;
    // One body read; a pass reads on while the socket fills each read, up to S_BODY_PASS.
    static constexpr int S_BODY_READ = 262144;
    static constexpr int64_t S_BODY_PASS = 1048576;
    // Room _recvBuffer keeps once its bytes have gone to the file.
    static constexpr size_t S_KEPT_RECV_CAPACITY = 131072;

    // file is not owned and must outlive the source; its connection services carry the socket.
    TCPSource(CLIGlobalData* globalData, CLITcpSourceFile* file, DWJsonLockingData* configuration,
              int32_t initialSpeed, const boost::shared_ptr<CLIFileAttributes>& record,
              DWClock clock = DWClock());
    ~TCPSource() override;

    // The entry exists only with a socket; the request being received is the front one.
    void test() override;
    // A new connector for the source's host; direct: no proxy.
    virtual std::unique_ptr<DWProxyConnector> createConnector(bool direct) = 0;

    // The next bytes of a body received on another thread and written to the file there: the
    // manager gathers these for the sockets a wait found readable, lends each a buffer (and
    // shortens the job to it), has them read at once, and the sources' updates then take them as
    // their first read (see _writeFileData).
    struct ReceiveAhead {
        int descriptor = -1;
        char* target = nullptr;  // the lent buffer, valid until the update takes the bytes
        int64_t length = 0;
        // What recv(2) answered: the bytes, or with none its answer and errno.
        ssize_t received = 0;
        int error = 0;
        // The request the bytes are for, and the file's descriptor they go to at offset as they
        // come; written: how many of the first bytes reached the file (a failed write stops it).
        CLITcpSourceFile* file = nullptr;
        int64_t offset = 0;
        int fileDescriptor = -1;
        int64_t written = 0;
        // blameBlockSize's answer; when not 0, the digests of the whole pieces received (see
        // receiveAhead).
        int64_t blameBlockSize = 0;
        CLIHashBlockBlame::PieceDigests digests;
    };
    // The receive this source's next read may be (its target still to be lent), or null when its
    // bytes must come through its own update (a head, buffered bytes, TLS, a budget, a file that
    // takes no bytes ahead).
    ReceiveAhead* prepareReceiveAhead();
    // The jobs of one wait, on the workers and the calling thread: each is read on one thread up
    // to its length (stopping at a short read), written to the file on another a piece behind,
    // and the digests of its whole pieces (those with a blameBlockSize) taken on the rest in
    // spans of S_DIGEST_SPAN bytes as the pieces come. One after another on one thread, the
    // read, the write and the digests of a single busy connection held up the manager's thread
    // three times as long as the read alone.
    static void receiveAhead(const std::vector<ReceiveAhead*>& jobs, DWForkJoin& workers);
    // receiveAhead's work, shared with CLIReceiveAheadBatch.
    struct ReceiveTasks;
    static constexpr int64_t S_AHEAD_PIECE = 131072;
    // What one wait reads ahead for a source at most: a lone busy connection takes fewer passes
    // of the manager (each costs the updates of every source) per MiB.
    static constexpr int64_t S_AHEAD_PASS = 4194304;
    static constexpr int64_t S_DIGEST_SPAN = 262144;
    // A receive made ahead is still to be taken by an update.
    bool hasReceivedAhead() const { return _ahead.has_value(); }
    // Bytes received ahead that no update took become the connection's buffered bytes, next in
    // the stream as they were: the buffer they are in is lent for one wait only.
    void bufferReceivedAhead();

    // For the manager and tests.
    DWNetTcpSocket* getSocket() const { return _s.get(); }
    DWNetEventSetEntry* getEventSetEntry() const { return _eventSetEntry; }
    const DWProxyConnector* getConnector() const { return m_connector.get(); }
    const std::list<Request>& getRequests() const { return _requestList; }
    const std::string& getRecvBuffer() const { return _recvBuffer; }
    const DWData& getResponse() const { return _response; }

protected:
    bool _openSocket(bool direct, const std::string& host);
    void _send();
    void _updateEventSet(bool wantRead, bool wantWrite);
    void _shutdownSocket(const std::string& farewell);
    bool _gotResponse();
    void _writeFileData(bool write);
    int64_t _sendFileData(int64_t offset, int64_t length, CLITcpSourceFile* file);
    void _cancelRequests();
    void _reset(const ResetType& type);
    void checkRetryConnection(const DWProxyConnector::Result& result);
    // Takes the socket and its entry away from the source (a pool or another source has them).
    DWNetTcpSocket* _releaseSocket();
    // The subclass's part of prepareReceiveAhead: its body bytes go to the file as they come.
    virtual bool _bodyGoesToFile() const { return false; }

    CLITcpSourceFile* _tcpFile;
    CLIConnectionServices* m_manager;

    // The connection.
    DWNetTcpSocketPtr _s;
    DWNetEventSetEntry* _eventSetEntry = nullptr;
    std::list<Request> _requestList;
    std::string _sendBuffer;
    std::string _recvBuffer;
    DWData _response;
    Request _currentRequest;
    std::string _host;
    std::unique_ptr<DWProxyConnector> m_connector;
    // The search for a head's end resumes here; reset whenever _recvBuffer's front goes.
    DWData::ParseState _parseState;
    // Set by _gotResponse when the head did not end within the limit: the response has failed.
    bool _headTooLarge = false;

private:
    // Bytes being received ahead belong to the workers until their batch has ended: whatever
    // takes or drops them, reads the socket or closes it waits for that first.
    void _awaitReceiveAhead();
    // The outcome of a receive made ahead, as the socket's own receive would give it.
    int _takeReceivedAhead(ReceiveAhead& job);
    // The file's descriptor the front request's next bytes (length of them) could be written to
    // as they are received ahead, or -1.
    int _aheadDescriptor(int64_t& length);

    std::optional<ReceiveAhead> _ahead;
    // The manager may list this source (prepareReceiveAhead was asked): it is told when it goes.
    bool _aheadListed = false;
    // The first 1 KiB of _recvBuffer, masked, for the log.
    std::string _recvSample() const;
    void _resetAndReopen();
};

// The jobs of TCPSource::receiveAhead on the workers alone, while the caller serves other
// sockets: done (may be empty) is called on the worker that ends the last task. finish(), or the
// destructor, waits for them and hands each job its digests; the jobs' sources take the bytes
// only then.
class CLIReceiveAheadBatch {
public:
    CLIReceiveAheadBatch(std::vector<CLIDownloadManager::TCPSource::ReceiveAhead*> jobs,
                         DWForkJoin& workers, std::function<void()> done);
    ~CLIReceiveAheadBatch();
    CLIReceiveAheadBatch(const CLIReceiveAheadBatch&) = delete;
    CLIReceiveAheadBatch& operator=(const CLIReceiveAheadBatch&) = delete;
    bool finished() const;
    void finish();

private:
    std::unique_ptr<CLIDownloadManager::TCPSource::ReceiveTasks> m_tasks;
    DWForkJoin& m_workers;
    bool m_done = false;
};
