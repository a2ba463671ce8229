// CLIDownloadManager: the download engine's thread. It owns every per-file download, every
// source and inbound peer connection, the DWP listening port and the Zuri UDP port, and waits on
// one event set for all their sockets. Other threads reach it in two ways only: they post text
// commands to "CLIDownloadManager_commandQueue", and they may cut its wait short with a datagram
// to the wake-up port published under "downloadManagerSignalHost".
//
// One pass (onThreadLoop, object lock held except during the wait):
//   signal port check -> delayed re-adds -> cache-request hand-over -> command queue (drained
//   until empty) -> message throttler -> once a second: ports, pool, top-down updates, per-file
//   passes -> Zuri port service -> accept -> queued socket closes -> speeds -> wait (<= 250 ms)
//   -> socket events -> Zuri connections -> closes asked for during the events.
//
// Every member is used on the manager's thread alone, apart from the static entry points below
// and the thread base's start/stop. No socket is freed in the middle of a pass: code running
// inside a pass frees a socket only through closeTcpSocket, so later events of the same wait
// never name freed memory.
//
// Two halves: the static entry points for any thread (the block "any thread" below) live in
// core/CLIDownloadManager.cpp, so lower folders may call them; the thread and everything it
// owns live in engine/ (CLIDownloadManager_Thread.cpp, _Commands.cpp, _Ports.cpp, ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "CLIHashProver.h"
#include "CLIMessageThrottler.h"
#include "CLISignal.h"
#include "DWForkJoin.h"
#include "DWLogLimiter.h"
#include "DWNetOwners.h"
#include "DWThreadObject.h"
#include "DWTime.h"
#include "DWTimedMap.h"

class CLIBrain;
class CLICacheRequest;
class CLIConfig;
class CLICookieJar;
class CLIFileAttributes;
class CLIFileCollection;
class CLIFirewallManager;
class CLIGlobalData;
class CLILocalhostManager;
class CLIMegaPort;
class CLIMegaSocket;
class CLIObjectFactory;
class CLIPersistentConnectionPool;
class CLIProxyManager;
class CLIReceiveAheadBatch;
class CLISharedData;
class CLIStun;
class DWData;
class DWSupportResourceCollection;
struct DWNetEvent;
struct DWNetEventSet;
struct DWNetEventSetEntry;
struct DWNetTcpPort;
struct DWNetTcpSocket;

class CLIDownloadManager : public DWThreadObject {
public:
    // The engine's nested families, defined in engine/ and sources/ (a lower folder names them
    // only): the download vocabulary, the connection and source bases, what the manager and the
    // sources ask of a per-file download, the source kinds.
    class PauseReason;
    class AddReason;
    class SimpleDownloadReason;
    class HttpUpdateResult;
    class Peer;
    class Source;
    class FileSeam;
    class File;
    class TCPSource;
    // What the connection pool and the TCP sources ask of the manager.
    class ConnectionServices;
    class HTTPSource;
    class DWPSource;
    class ZuriSource;
    class DriftwingSource;
    class VeveduSource;
    // An inbound connection before its first message (engine/).
    class UnauthenticatedPeer;

    static constexpr int64_t S_UPDATE_INTERVAL_USEC = 1000000;
    static constexpr int64_t S_MAX_WAIT_USEC = 250000;
    // The wait while nothing at all is timed here (offline, no port, no download, no pooled
    // connection): what changes that wakes the thread, so this only bounds the wait.
    static constexpr int64_t S_QUIET_WAIT_USEC = 60000000;
    static constexpr std::chrono::milliseconds S_PROGRESS_SAVE_GAP{100};
    // What a wait's receives ahead share, and the least share each gets (see _receiveAhead).
    static constexpr size_t S_AHEAD_ARENA = size_t(16) << 20;
    static constexpr size_t S_AHEAD_LEAST = size_t(64) << 10;
    // One wait for other sockets while the workers receive ahead.
    static constexpr int64_t S_RECEIVING_WAIT_USEC = 2000;
    // A wait's receives ahead of at most this many bytes in all run before its events are served.
    static constexpr int64_t S_AHEAD_INLINE = 262144;
    static constexpr int64_t S_DWP_RETRY_START_USEC = 1000000;
    static constexpr int64_t S_DWP_RETRY_MAX_USEC = 3600000000;

    // None is owned; runs on the control-plane thread. The factory supplies the pool, the STUN
    // client, the firewall manager, the Zuri port and the clock every timer of the engine reads.
    CLIDownloadManager(CLISharedData* sharedData, CLIGlobalData* globalData, CLIBrain* brain,
                       CLIConfig* configuration, CLIFileCollection* fileCollection,
                       DWSupportResourceCollection* supportResources,
                       CLILocalhostManager* localhostManager, CLIProxyManager* proxyManager,
                       CLICookieJar* cookieJar, CLIObjectFactory& factory);
    // After the thread has ended (stop(true)); stops it otherwise.
    ~CLIDownloadManager() override;

    // Logs a broken invariant and carries on.
    void test() override;

    // ---- socket services for the peers (manager thread) ----
    // Registers the socket with no wanted events; the caller sets what it waits for.
    DWNetEventSetEntry* addTCPSocketEntry(DWNetTcpSocket* socket);
    void removeTCPSocketEntry(DWNetEventSetEntry* entry);
    // Queues the socket for closing at the end of this pass (or the next one, outside a pass);
    // the caller gives it up now and must have removed its entry.
    void closeTcpSocket(const std::string& reason, DWNetTcpSocket* socket);
    // Outgoing TCP connections in progress, kept by the TCP sources.
    int32_t& numberOfConnectingTCPConnections() { return _numberOfConnectingTCPConnections; }

    // ---- inbound peer requests (engine/CLIDownloadManager_Inbound.cpp) ----
    // The headers a share or help request must carry; byFileId: it names a version, not a hash.
    bool validatePeerRequest(const DWData& request, bool& byFileId, std::string& reason);
    // A peer's share request. True: the socket is the per-file download's. False: the caller
    // answers with the reason and closes the socket.
    bool acceptCONNECT(DWNetTcpSocket* socket, const DWData& request, std::string& reason);
    // A peer answering our help request. True: the socket is a per-file download's or the
    // pool's. False as for acceptCONNECT.
    bool acceptHELPCONNECT(const DWData& request, std::string& reason, DWNetTcpSocket* socket);
    // The one gate of every upload, asked before the file's bytes go to a peer: why they may
    // not now, in the words of a CONNECT refusal, or empty. joining: a live source about to
    // start uploading, counted in the share limit of its kind (driftwing or DWP); one that
    // uploads already is held to the rest only.
    std::string uploadRefusal(const boost::shared_ptr<CLIFileAttributes>& file, bool joining,
                              bool driftwing);

    // ---- source switching (engine/CLIDownloadManager_Switching.cpp) ----
    // Whether a peer connection of the master version may go on for the version; every
    // refusal is logged. A switch makes this agent send, so the upload rules apply too.
    bool validateSourceSwitch(const std::string& version, bool isDriftwing,
                              const std::string& masterVersion);
    // True: the socket is now a source of the version's per-file download. False: the caller
    // keeps (and closes or pools) it.
    bool switchDriftwingSource(const std::string& version, const std::string& masterVersion,
                               CLIMegaSocket* socket);
    bool switchDwpSource(const std::string& version, const std::string& masterVersion,
                         const std::string& peerText, DWNetTcpSocket* socket);
    // The sequence number of the queued SWITCH, or -1 (not established, no version, a version
    // over 255 bytes, or a full send queue). type: 0 request, 1 accept, 2 rejection.
    int32_t sendDriftwingSWITCH(CLIMegaSocket* socket, const std::string& version, int type);
    // Whether the STOP was queued; a version over 255 bytes is refused.
    bool sendVeveduStopForVersion(const std::string& version, CLIMegaSocket* socket,
                                  uint32_t chunkToken);
    // The pool's lookupDwp.
    std::pair<std::string, DWNetTcpSocket*> lookupPooledDwpConnection(
        const std::string& masterVersion, int32_t& speed);

    // ---- the Zuri port and the local interface (manager thread) ----
    void closeMegaSocket(CLIMegaSocket* socket);
    void signalLocalhostManager();
    // Whether the once-a-second pass divides the network budgets; the per-file pass reads it.
    bool useNetworkBudgets() const { return _useNetworkBudgets; }
    CLIMegaPort* getMegaPort() const { return m_megaPort.get(); }
    CLIPersistentConnectionPool* getConnectionPool() const { return _connectionPool.get(); }
    // What its sources and pool ask of the thread; null until the thread started.
    ConnectionServices* getConnectionServices() const { return _connectionServices.get(); }
    CLIObjectFactory& getFactory() const { return _factory; }
    // Proves hash blocks off the thread; null until the thread started.
    CLIHashProver* getHashProver() const { return _hashProver.get(); }

    // False when the lower-cased "installPath" holds "testclient", "debug" or "release".
    static bool isProductionInstall(CLIGlobalData* globalData);

    // ---- Zuri connectivity (engine/CLIDownloadManager_Connectivity.cpp, manager thread) ----
    // Counts an ended Driftwing source's connection to the peer's Zuri address under the peer's
    // NAT type. Over more than "connectivitysamplesize" attempts with a success rate below
    // "connectivitywarnthreshold" percent (0: never) it logs a diagnostic dump and starts a new
    // sample.
    void countMegaConnection(const std::string& address, bool succeeded);
    // The attempts, failures and success percentage per NAT type of the current sample.
    std::string getNatConnectivityText();
    // The open downloads with their states and source counts.
    std::string getFilesStatusText();

    // ---- opening and starting downloads (CLIDownloadManager_Open.cpp) ----
    void startDownload(const std::string& appName,
                       const boost::shared_ptr<CLIFileAttributes>& file);
    // The one creator of per-file downloads; null when it could not be opened. An open one of
    // the same key is returned as it is.
    File* _openFile(const boost::shared_ptr<CLIFileAttributes>& file);
    // The open per-file download of the record, or null.
    File* _lookupFile(const boost::shared_ptr<CLIFileAttributes>& file);
    // Copies a finished file to its "copyPath" (then forgotten); true when a copy was made.
    bool _copyIfNeeded(const boost::shared_ptr<CLIFileAttributes>& file);
    // A file's share of the HTTP connections.
    int32_t totalAvailableHttpSourcesPerFile();
    // Pushes the search to "CLIOnlineManager_commandQueue" (never throttled); resetBackoff
    // restarts the master version's shared back-off. Does not look at "connectedToCn".
    virtual void sendSearch(int32_t wanted, const std::string& appName, bool resetBackoff,
                            const boost::shared_ptr<CLIFileAttributes>& file);
    // What the per-file downloads use of the manager.
    CLIFileCollection* getFileCollection() const { return _fileCollection; }
    CLIProxyManager* getProxyManager() const { return _proxyManager; }
    CLIConfig* getConfiguration() const { return _config; }
    // Where the per-file downloads file the support resources of the content servers.
    DWSupportResourceCollection* getSupportResources() const { return _supportResources; }

    // ---- request tracking (CLIDownloadManager_Tracking.cpp) ----
    using RequestHeaders = std::vector<std::pair<std::string, std::string>>;
    // The edge-tracking headers, in order, each pair a header line of its own.
    static void addRequestTrackingHeaders(CLIConfig* configuration, RequestHeaders& headers,
                                          CLIFileAttributes& file);
    // The edge address of the answer's "X-Cache" into "brimnels" (at most
    // S_MAX_BRIMNELS, the oldest dropped).
    static void storeRequestTrackingHeadersResponse(CLIConfig* configuration,
                                                    const DWData& responseHead,
                                                    CLIFileAttributes& file);
    static bool parseIpFromXcacheResponseHeader(std::string* ipResult, const std::string& xcache);
    static bool parseIpFromXcacheResponseHeaderParseOctet(const char* delimiters,
                                                          std::string* octet,
                                                          const std::string& xcache,
                                                          size_t* position);
    static constexpr size_t S_MAX_BRIMNELS = 32;

    // ---- any thread: records, global data and named queues only (core/) ----
    // DOWNLOADING, DISCONNECTED or MOVING.
    static bool isFileDownloading(const boost::shared_ptr<CLIFileAttributes>& file);
    // COMPLETE, or at least one hash block's worth of "progress".
    static bool isFilePartiallyDownloaded(const boost::shared_ptr<CLIFileAttributes>& file);
    static bool canDownloadOffline(CLIConfig* configuration,
                                   const boost::shared_ptr<CLIFileAttributes>& file);
    // Starts or resumes the file: offline it goes DISCONNECTED, otherwise DOWNLOAD is posted to
    // "CLIDownloadManager_commandQueue". A null record is logged and ignored.
    static void downloadFile(CLIGlobalData* globalData, CLISharedData* sharedData,
                             CLIConfig* configuration,
                             const boost::shared_ptr<CLIFileAttributes>& file);

    // Posts REMOVEFILE for the file to "CLIOnlineManager_commandQueue" and clears "added"; a
    // file that was never announced sends nothing. A file with a master version is decided by
    // the manager's registry when the command comes back to it.
    static void sendRemoveFileMessage(CLIFileAttributes& file, CLIGlobalData* globalData,
                                      CLISharedData* sharedData);
    // The integrity data of a new-mechanism file into a control-node message; false (nothing
    // added) when the record lacks it.
    static bool addCnCommandIntegrityHeaders(DWData& message, CLIFileAttributes& file);
    static bool addCnCommandIntegrityHeaders(DWData& message,
                                             const boost::shared_ptr<CLIFileAttributes>& file);
    // What names the file in a remove message ("Cid" and "Url", or the integrity headers) and
    // "TransId"; false (logged) while offline or when the record cannot be named.
    static bool addRemoveFileCommandHeaders(DWData& message, CLIFileAttributes& file,
                                            CLIGlobalData* globalData);
    // Connected, licence agreement accepted and uploads not paused by the user (each refusal
    // logged).
    static bool canAddFiles(CLIGlobalData* globalData);
    // Whether the file may be offered to peers.
    static bool isFileShareable(const boost::shared_ptr<CLIFileAttributes>& file,
                                CLIGlobalData* globalData);
    // Over a snapshot of the collection's keys; false for an empty collection.
    static bool isAnyFileShareable(CLIFileCollection* collection, CLIGlobalData* globalData);
    static bool isAnyFileDownloading(CLIFileCollection* collection);
    // CLI_CN_MSG to be sent:[<message>] on CLI_CN_INVALID_MSG at Info, with the value of
    // "Auth" left out and the URLs masked; nothing is built while that channel is off.
    static void logMessageToCn(const DWData& message);
    // Pauses the file: offline (unless the file may download offline) it goes PAUSED at once,
    // otherwise PAUSE is posted to "CLIDownloadManager_commandQueue".
    static void pauseFile(const PauseReason& reason, CLISharedData* sharedData,
                          CLIGlobalData* globalData, CLIConfig* configuration,
                          const boost::shared_ptr<CLIFileAttributes>& file);

protected:
    void onThreadStartup() override;
    int64_t onThreadLoop() override;
    void onThreadShutdown() override;

    // True when the peer was destroyed; events: 1 readable, 2 writable.
    bool _updatePeer(Peer* peer, int events);

    // A finished hash block (and what it proved) goes into the journal at once (one change
    // append, at most every 100 ms; one asked for sooner follows on the first pass after the
    // 100 ms), so a crash costs little more than the blocks in flight. Manager thread.
    void saveDownloadProgress();

    // ---- hooks that the issues of their steps fill; they log and drop until then ----
    // Re-announcements (forget every "added", resume the downloads that waited for the node).
    virtual void clearAdded();
    virtual void _resumeDownloads();
    virtual void _processReaddQueue();
    // Every file announced again with the reason.
    virtual void _addFiles(const std::string& addReason, const std::string& serials,
                           int64_t numSerial, int64_t region);
    // Takes an inbound connection waiting on the DWP port.
    virtual void _accept();
    // Cache requests (CLIDownloadManager_CacheRequests.cpp): the local interface's hand-over,
    // the visit of those that belong to no file, and giving one up: out of its file and this
    // manager, its socket back to the local interface with keepAlive, the local interface woken,
    // the request deleted. A request is always in exactly one of the hand-over queue,
    // m_cacheRequestList and one file's list.
    virtual void transferCacheRequests();
    virtual void _updateCacheRequestsTopDown();
    virtual void closeCacheRequest(const std::shared_ptr<CLICacheRequest>& request, bool keepAlive);
    // Keeps a request that belongs to no file.
    void addCacheRequest(const std::shared_ptr<CLICacheRequest>& request);
    // Moves a waiting request to the download; false (nothing done) for a null download.
    bool attachCacheRequestToFile(const std::shared_ptr<CLICacheRequest>& request, File* file);
    // A peer of a kind this manager does not know yet (cache requests): true when handled.
    virtual bool _destroyOtherPeer(Peer* peer);
    // Spaces the add and remove messages to the control node.
    virtual void _updateMessageThrottler();

    // ---- inbound peer requests (CLIDownloadManager_Inbound.cpp) ----
    // Why the record may not be sent to a peer now (description names it in the "we don't have
    // a file with" answer), or empty.
    std::string _uploadRefusal(const boost::shared_ptr<CLIFileAttributes>& file,
                               const std::string& description);
    // True (logged) when the peer uploads of the kind are at their limit.
    bool _sharesAtLimit(bool driftwing);
    // The gate's rules of the record alone, on its "peerRatioExceeded" as it stands.
    std::string _recordRefusal(const boost::shared_ptr<CLIFileAttributes>& file,
                               const std::string& description);
    // A search asks the node for peers, which it may ask to connect to us with a help answer:
    // the file's answers are awaited for a while, as many as the search wanted.
    void _awaitHelpAnswers(const std::string& fileKey, int32_t wanted);
    // Whether a help answer for the file was awaited (one is then taken off).
    bool _takeAwaitedHelpAnswer(const std::string& fileKey);

    // ---- help-connect requests (CLIDownloadManager_HelpConnect.cpp) ----
    void _onHELPCONNECT(const DWData& message);
    void _onMEGAHELPCONNECT(const DWData& message);
    // The record the request is about when it may be served now, else empty (logged); method
    // names the request in the log lines.
    boost::shared_ptr<CLIFileAttributes> validateHelpConnect(const DWData& message,
                                                             const std::string& method);
    // The first record (in key order) whose "hash" is this one, ignoring case; the customer id
    // only names the request in the log line.
    boost::shared_ptr<CLIFileAttributes> _lookupFileByHash(const std::string& hash, int64_t cid);

    // ---- bulk announcements (CLIDownloadManager_Readd.cpp) ----
    // The node's READD: at once, or queued behind the delayed ones.
    void _onREADD(const DWData& message);
    // _addFiles with a READD's serials, modulus and region.
    void _addFilesFor(const DWData& readd);
    void _removeFiles();
    // The collection's keys, sorted: the bulk passes go in key order.
    std::vector<std::string> _sortedFileKeys() const;
    // Whether the file has sent its size times its ratio to peers; stored in
    // "peerRatioExceeded" and read back.
    bool _checkPeerRatioExceeded(const boost::shared_ptr<CLIFileAttributes>& file);

    // ---- announcing and withdrawing files (CLIDownloadManager_Announce.cpp) ----
    // Announces the file through the throttler; true when an add message was handed on. A
    // master version is announced once, by its first fragment (again only for READD).
    virtual bool _addFile(const AddReason& reason, int32_t completed, int64_t region,
                          const boost::shared_ptr<CLIFileAttributes>& file);
    // Withdraws the file; a master version only with its last announced fragment.
    void _removeFile(const boost::shared_ptr<CLIFileAttributes>& file);
    // REMOVEFILE of another thread, back through the control-plane thread.
    void _onREMOVEFILE(const DWData& message);
    // True when the version was the master version's last announced one (the key is gone).
    bool eraseMasterVersion(const std::string& masterVersion, const std::string& version);
    // Logs the remove and hands it to the throttler.
    void sendRemoveFileCommandToCn(const DWData& message, const std::string& url);

    // ---- ports (CLIDownloadManager_Ports.cpp) ----
    // The DWP listener on all interfaces with a port the system picks; null on failure.
    virtual DWNetTcpPort* _openDwpListener();
    void handleDwpPort();
    void openDwpPort();
    void closeDwpPort();
    void handleMegaPort();
    void openMegaPort();
    void closeMegaPort();
    void sendMegaAddressToCn();

    // ---- commands (CLIDownloadManager_Commands.cpp) ----
    // The command table (CLIDownloadManager_Commands.cpp): a row's method, match rule and
    // handler.
    struct CommandRow;
    static const CommandRow S_COMMAND_ROWS[];
    // The table's row for a start line; null when no row matches.
    static const CommandRow* _findCommandRow(const std::string& startLine);
    // The same row's place in the table, from 1; 0 when no row matches.
    static int _commandRowNumber(const std::string& startLine);
    void _processCommands();
    // Null: nothing happens.
    void _dispatchCommand(const CommandRow* row, const DWData& message);
    void _onCONNECTED();
    // Search results of both forms; each result reaches at most one per-file download.
    void processSearchResultV2(const DWData& message);
    void processSearchResultV2SubId(const DWData& message);
    void _onSEARCHRESULT(const DWData& message);
    // The message must be a CN_CLI_SEARCHRESULT2 with a master version.
    void storeLateSearchResult(const DWData& message);
    // NOTFOUND from a per-file download: finishes the download named by "CIDURL" as NOTFOUND
    // (engine/CLIDownloadManager_FileResults.cpp).
    void _onNOTFOUND(const DWData& message);
    // Opening and starting downloads (CLIDownloadManager_Open.cpp).
    void _onDOWNLOAD(const DWData& message);
    void _onADMINDOWNLOAD(const DWData& message);
    // Moves the waiting cache requests of the file's URL to the file
    // (CLIDownloadManager_CacheRequests.cpp).
    void _attachWaitingCacheRequests(File& file);

    // ---- the PAUSE command, searches, the per-file self-commands
    // (engine/CLIDownloadManager_Requests.cpp) ----
public:
    // The file's search: the full form with no application name.
    static void sendSearch(CLIDownloadManager* manager, int32_t wanted, bool resetBackoff,
                           const boost::shared_ptr<CLIFileAttributes>& file);
    // Whether a search of the file may go out now; restarts the file's search timer when so.
    bool isTimeToSearch(DWTimer& searchTimer, bool force,
                        const boost::shared_ptr<CLIFileAttributes>& file);
    // The first record (in key order) of exactly this version, or empty.
    boost::shared_ptr<CLIFileAttributes> _lookupFileByVersion(const std::string& version);
    // The first record (in key order) of exactly this master version that is downloading.
    boost::shared_ptr<CLIFileAttributes> _lookupDownloadingFileByMasterVersion(
        const std::string& masterVersion);

protected:
    void _onPAUSE(const DWData& message);
    void _onTRYCOMPLETE(const DWData& message);
    void _onABORTDOWNLOAD(const DWData& message);
    void _onGOSIMPLE(const DWData& message);

private:
    // The checks shared by the self-commands; the record, or empty when the command is dropped.
    boost::shared_ptr<CLIFileAttributes> _selfCommandRecord(const char* received,
                                                            const DWData& message,
                                                            std::string& key);
    // Deletes the open per-file download under the key; the record stays.
    void _closeFile(const std::string& key);

private:
    friend class CLIDownloadManagerTestPeer;

    int64_t _idleWaitUsec();
    void _periodicPass();
    // Each waiting inbound connection once; those that are done go.
    void _updateUnauthenticatedTopDown();
    void _updateFiles();
    void _closeQueuedSockets();
    void _handleEvents(const std::list<DWNetEvent>& events);
    void _handleEvent(const DWNetEvent& netEvent);
    // The body bytes waiting on the readable sockets of one wait, read at once on the workers
    // straight into their files before the sources' updates take them (_aheadBatch).
    void _receiveAhead(const std::list<DWNetEvent>& events);
    // While the workers receive ahead, the other sockets are served as their events come.
    void _serveWhileReceiving();
    // Serves the events of the sockets that are not being received ahead.
    void _handleOtherEvents(const std::list<DWNetEvent>& events);
    // Waits for the receives ahead to end and lets their sockets wake the thread again.
    void _finishReceiveAhead();
    // The event is of a socket whose bytes the workers are receiving.
    bool _isReceivingAhead(const DWNetEvent& netEvent) const;
    // A source whose update did not take what was read ahead for it gets one more.
    void _takeLeftAheadReceives();
    void _onSocketEvent(const DWNetEvent& netEvent);
    static std::string _closedPeerName(const DWNetTcpSocket* socket);
    void _updateMegaConnections();
    void _publishSpeeds();
    // ---- search results (engine/CLIDownloadManager_SearchResults.cpp) ----
    // A result that came before any file of its master version downloads, kept for the next
    // search of that master version.
    struct LateSearchResult {
        int64_t storedAtUsec = 0;  // the factory's clock
        std::shared_ptr<const DWData> message;
    };
    // Copies of the live results of the master version, in storing order; nothing is removed.
    bool lookupStoredLateSearchResult(const std::string& masterVersion,
                                      std::vector<DWData>& results);
    // Removes the expired results and every one of the master version (none for an empty one).
    void cleanupStoredLateSearchResult(const std::string& masterVersion);
    bool _isLateSearchResultLive(const LateSearchResult& entry) const;
    // The record of the smallest key that passes the test, or empty.
    boost::shared_ptr<CLIFileAttributes> _firstFileInKeyOrder(
        const std::function<bool(const boost::shared_ptr<CLIFileAttributes>&)>& test);
    // The open per-file download of the record, found by its customer id and URL; nothing is
    // opened.
    File* _openDownloadOf(const boost::shared_ptr<CLIFileAttributes>& file);
    // True on the thread that ran onThreadStartup: the one thread that may touch the members.
    bool _onOwnerThread() const { return std::this_thread::get_id() == _ownerThread; }

    CLISharedData* _sharedData;
    CLIGlobalData* _globalData;
    CLIBrain* _brain;
    std::chrono::steady_clock::time_point _lastProgressSave{};
    bool _progressSavePending = false;
    CLIConfig* _config;
    CLIFileCollection* _fileCollection;
    DWSupportResourceCollection* _supportResources;
    // The workers that prove hash blocks, made when the thread starts; declared before the
    // files, whose checkers hold it, and kept until the manager goes.
    std::unique_ptr<CLIHashProver> _hashProver;
    std::unique_ptr<DWForkJoin> _receivers;
    // The sources this wait's receives ahead were for (a source that goes clears its entry).
    std::vector<TCPSource*> _aheadSources;
    // The events of their sockets in that wait, by the same index.
    std::vector<int> _aheadEvents;
    // Where a wait's receives ahead put their bytes, a share each (see _receiveAhead); kept
    // while periodic passes see it used.
    std::unique_ptr<char[]> _aheadArena;
    size_t _aheadArenaSize = 0;
    bool _aheadArenaUsed = false;
    // The receives ahead of this wait while they run, and the events their sockets waited for
    // before reading was taken out of them (by _aheadSources' index).
    std::unique_ptr<CLIReceiveAheadBatch> _aheadBatch;
    std::vector<int> _aheadHeldFlags;
    // File key ("<cid>:<url>") to the open per-file download.
    std::map<std::string, std::unique_ptr<FileSeam>> _cidURLFileMap;
    DWTimer _updateTimer;
    DWNetTcpPortPtr _dwpPort;
    DWNetEventSetEntry* _dwpPortEntry = nullptr;
    bool _dwpPortReadable = false;  // the last wait found a connection waiting on it
    DWTimer _dwpPortRetryTimer;
    // Its entries go before it does (onThreadShutdown).
    DWNetEventSetPtr _eventSet;
    // Accepted connections that have not said what they want yet, oldest first.
    std::list<std::unique_ptr<Peer>> _unauthenticatedList;
    // The waiting connections closed to make room since the last line (one per 10 s at most).
    int64_t _evictionLogTime = 0;
    int64_t _evictionsUnlogged = 0;
    bool _useNetworkBudgets = false;
    std::unique_ptr<CLIMegaPort> m_megaPort;
    // Closed by the next pass (or the destructor, at the latest).
    std::list<std::pair<DWNetTcpSocketPtr, std::string>> _shutdownSocketList;
    int32_t _numberOfConnectingTCPConnections = 0;
    int64_t _onlineSince = 0;  // microseconds since 1970, the last CONNECTED
    // The Zuri connectivity sample: since the last warning, in total and per NAT type.
    int64_t _megaConnectAttempts = 0;
    int64_t _megaConnectFailures = 0;
    std::map<std::string, int32_t> _megaAttemptsByNatType;
    std::map<std::string, int32_t> _megaFailuresByNatType;
    int64_t _lastConnectivityWarnTime = 0;  // microseconds since 1970; 0: never warned
    DWTimer _readdTimer;
    // Delayed READDs, the front one waiting for _readdTimer.
    std::list<DWData> _readdQueue;
    // Declared before the pool, which uses it until it is destroyed.
    std::unique_ptr<ConnectionServices> _connectionServices;
    std::unique_ptr<CLIPersistentConnectionPool> _connectionPool;
    std::list<std::shared_ptr<CLICacheRequest>> m_cacheRequestList;
    CLISignal _signal;
    CLILocalhostManager* _localhostManager;
    CLIProxyManager* _proxyManager;
    std::unique_ptr<CLIStun> _stun;
    CLICookieJar* _cookieJar;
    CLIObjectFactory& _factory;
    std::unique_ptr<CLIFirewallManager> _firewallManager;
    // The wait asked of the event set in the last pass, microseconds.
    int64_t _lastWaitUsec = 0;
    size_t _lastWaitEvents = 0;  // entries the last wait reported ready
    // Within one pass's events: the sockets of destroyed peers with their remote-host text (for
    // the log line of a later event), the destroyed peers, the Zuri connections that received.
    std::map<DWNetTcpSocket*, std::string> _destroyedSockets;
    std::set<Peer*> _destroyedPeers;
    std::set<CLIMegaSocket*> _activeMegaSockets;
    // While the events are served, Zuri connections are closed only after the last of them.
    bool _inEventPhase = false;
    // A file learnt what its waiting sources may fetch: they are woken after the events.
    bool _sourcesToWake = false;
    std::vector<CLIMegaSocket*> _deferredMegaCloses;
    std::thread::id _ownerThread;
    // Add and remove announcements on their way to "CLIOnlineManager_commandQueue".
    CLIMessageThrottler _messageThrottler;
    // Master version to the back-off its fragments share (microseconds), aged by last search.
    DWTimedMap<std::string, int64_t> _masterVersionSearchTimes;
    // The help answers awaited per file key: since when, and how many more.
    struct AwaitedHelp {
        int64_t since;
        int32_t left;
    };
    std::map<std::string, AwaitedHelp> _awaitedHelp;
    // The node's search results and help-connects that name no file here: it can send any
    // number of them, so their lines are limited.
    DWLogLimiter _searchResultLog;
    DWLogLimiter _helpConnectLog;
    // Every connection to the DWP port logs a few lines, some with the head it sent: anyone can
    // open thousands, so each such line is written a few dozen times per interval at most.
    struct StrangerLogs {
        explicit StrangerLogs(const DWClock& clock);
        DWLogLimiter accepted, died, timedOut, oversized, ping, connect, connectRefused, help,
            helpRefused, otherRefused;
    };
    StrangerLogs _strangerLogs;
    // Master version to its late search results, each group in storing order.
    std::multimap<std::string, LateSearchResult> _lateSearchResults;
    // Master version to its announced versions.
    std::unordered_map<std::string, std::set<std::string>> _addedMasterVersions;
};
