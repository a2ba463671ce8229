// The engine object of one download: owns the file's sources, schedulers and integrity objects,
// moves received ranges to disk with the block map and counters, and serves ranges back to
// peers. Everything that must survive a restart lives in the record; the object holds run-time
// state only. Download manager thread only.
//
// Block map: a download not in simple mode keeps, right after its "size" content bytes, one bit
// per 1024-byte block (most significant bit first); a set bit means the block arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "CLIDownloadManager_FileSeam.h"
#include "CLIDwpSource.h"
#include "CLIHttpSource.h"
#include "CLIProtocol.h"
#include "CLIZuriSourceFile.h"
#include "DWFileState.h"
#include "DWJsonDictionary.h"
#include "DWTime.h"
#include "ICLISchedulerController.h"

class CLIBadSourceFinder;
class CLIConfig;
class CLIContentHashChecker;
class CLIFecLogger;
class CLIFileHandle;
class CLIFecBlame;
class CLIHashBlockBlame;
class CLIIntegrityChecker;
class CLIIntegrityFileDownloader;
class DWData;
class CLIIntegrityScheduler;
class CLIMegaSocket;
class CLISimpleScheduler;
class DWHashAlgorithm;
class DWHttpBroker;
class DWSupportResourceCollection;
class FECDataSource;
class FECDecoder;
class FECEncoder;
struct DWNetTcpSocket;

// It is the file of its own sources (CLIHttpSourceFile, CLIDwpSourceFile and CLIZuriSourceFile,
// with the TCP and every source's needs).
class CLIDownloadManager::File : public CLIDownloadManager::FileSeam,
                                 public CLIHttpSourceFile,
                                 public CLIDwpSourceFile,
                                 public CLIZuriSourceFile,
                                 public ICLISchedulerController {
public:
    static constexpr int64_t S_BLOCK_SIZE = 1024;
    static constexpr int64_t S_OLD_HASH_BLOCK_SIZE = 262144;
    static constexpr int32_t S_SEND_CHUNK = 65536;
    // Bytes a run writes before its file's space is reserved ahead of the writes.
    static constexpr int64_t S_RESERVE_AFTER = int64_t(4) << 20;

    // Milliseconds per megabyte of one record counter.
    struct MegabyteSampler {
        int64_t lastMark = 0;
        int64_t markTime = 0;  // microseconds
        std::vector<int64_t> samples;
    };

    // None of the pointers is owned; the record must not be empty.
    File(CLIConfig* configuration, CLISharedData* sharedData, CLIGlobalData* globalData,
         CLIDownloadManager* manager, const boost::shared_ptr<CLIFileAttributes>& record);
    ~File() override;

    // The invariant; a broken consistency check aborts.
    void test() override;

    bool onUpdate(int64_t sendBudget) override;
    bool onUpdateV2(int64_t sendBudget) override;
    boost::shared_ptr<CLIFileAttributes> getRecord() const override { return m_fileAttr; }
    std::string getURL() const override { return _url; }
    std::string getUrl() const override { return _url; }
    void closeSource(Source* source, bool keepConnection) override;
    void closeSchedulerSourceState(CLIScheduler::SourceState* state) override;
    void recordTransfer(const std::string& label, int64_t receivedBytes, int64_t secondCount,
                        int64_t firstCount, int64_t durationUsec, CLITransferStatus transferStatus,
                        bool firstFlag, bool secondFlag) override;
    int64_t getRecvSpeedBudget() const override { return _recvSpeedBudget; }
    int64_t getSendSpeedBudget() const override { return _sendSpeedBudget; }
    int64_t getNumDLPeers() const override { return _numDLPeers; }
    int64_t getNumULPeers() const override { return _numULPeers; }
    int64_t getHttpSourceCount() const override {
        return static_cast<int64_t>(_httpSourceList.size());
    }
    void wakeWaitingSources() override;
    // ---- what its TCP and HTTP sources ask beyond that ----
    CLIConnectionServices* getConnectionServices() const override;
    bool hasZeroSize() const override;
    void setUnexpectedResponseError(int subError) override;
    void setConnectivityError(int subError) override;
    std::vector<std::pair<std::string, std::string>> getRequestTrackingHeaders() override;
    void storeRequestTrackingHeadersResponse(const DWData& head) override;

    // ---- block input and output ----
    // A received range; length 0 ends a simple download of unknown size.
    void write(int64_t offset, int64_t length, const void* data, Source& source) override;
    void writeReceived(int64_t offset, int64_t length, const void* data, int64_t written,
                       Source& source, const CLIHashBlockBlame::PieceDigests* digests) override;
    // A peer's on the integrity road: its bytes are blamed by hash block.
    int64_t blameBlockSize(const Source& source) const override;
    // Where write() would put every byte of the range as it arrives: no hash block of it
    // verified, no bytes thrown away, inside the file's known size.
    int receiveDescriptor(int64_t offset, int64_t length, Source& source) override;
    int32_t read(void* buffer, int64_t offset, int32_t length) override;
    bool checkOutgoingBytes(int64_t offset, int64_t length, const void* data) override;
    // Bytes the socket took, in chunks of at most 64 KiB; the caller resumes from there.
    int64_t send(DWNetTcpSocket* socket, int64_t offset, int64_t length) override;
    // False only when the disk is known to be too full (the pending flag is then set).
    bool _checkSpace();
    // The same with the file's length on disk measured by the caller.
    bool _checkSpace(int64_t onDisk);

    // Stores the file's integrity description from the content server's response head.
    void setIntegrityData(const std::string& version, const DWHashAlgorithm* algorithm,
                          int64_t hashBlockSize, const DWHashAlgorithm* masterAlgorithm,
                          const std::string& masterVersion, const std::string& signature,
                          const DWData& responseHead);

    // ---- opening, starting and progress ----
    // Right after construction: hash block table and file; false: the manager deletes it.
    bool init();
    // Starts the run (state DOWNLOADING, DLSTAT timer, scheduler); false: it could not start.
    bool setDownloading();
    // True when open, or still waiting for the size probe without error; false when the run
    // was finished or a state change is pending.
    bool _openFile(bool headRequestAllowed);
    void _recordOpenFile(const std::string& mode);
    // The open history as JSON text, "no history" or "not enabled".
    std::string _getOpenFileHistory();

    // What the schedulers ask and tell (blocks are 1024 bytes; negative numbers abort).
    bool isBlockDownloaded(int32_t block, bool verified) override;
    bool hasHashForHashblock(int32_t hashBlock) override;
    bool isHashblockUnverifiable(int32_t hashBlock) override;
    void onContiguousBlockDownloaded(int32_t block) override;
    void onHashBlockDownloaded(int32_t hashBlock, bool noCompleteCheck) override;
    // Marks the sources waiting for a range to be updated after this pass's events.
    void onWorkToTake() override;
    // "progress" only grows. "servableProgress" grows with it, but never covers a hash block
    // that failed and is not proved again, nor one a peer wrote into and that is not proved.
    void _advanceProgress(int64_t progress);
    void _advanceServableProgress(bool afterVerification);
    // The first byte that may not be served (INT64_MAX when every byte may).
    int64_t _unservableFrom();
    // Lowers "servableProgress" to _unservableFrom when it reaches past it.
    void _capServableProgress();
    // The progress a write's blocks reported, applied before a hash block is handled and once
    // the blocks are done.
    void _applyCollectedProgress();
    int64_t _restreamTarget() const;
    // True when TRY_COMPLETE was posted.
    bool _tryCompleteIfDone();
    void _onHashProof();
    bool _attemptVerifyAllHashblocks();
    // Hash block h failed its proof: charged to the peers whose bytes are in it; false when no
    // peer can be charged (the origin's failure).
    bool _chargeHashBlockFailure(uint32_t hashBlock, std::vector<std::string>& newlyCharged);
    // A peer charged for this file: its guid or address. Refused for the rest of the download.
    bool isRefusedPeer(const std::string& peerText) const;
    bool refusesPeer(const std::string& name) const override { return _chargedPeers.count(name); }
    // Closes the sources of the peers charged since the last pass.
    void _closeChargedSources();
    const DWHttpBroker* getSizeBroker() const { return m_httpSizeBroker.get(); }
    const DWTimer& getDlstatTimer() const { return _dlstatTimer; }
    bool hasPendingForbidden() const { return _pendingForbidden; }
    bool hasPendingNoPermissions() const { return _pendingNoPermissions; }

    // The opened file; set by the opening of the download.
    void setFileHandle(const boost::shared_ptr<CLIFileHandle>& handle) { m_fileHandlePtr = handle; }
    const boost::shared_ptr<CLIFileHandle>& getFileHandle() const { return m_fileHandlePtr; }
    bool isSimpleDownloadMode() const override { return _simpleDownloadMode; }
    bool hasPendingInsufficientDiskSpace() const { return _pendingInsufficientDiskSpace; }
    int64_t getHashBlockSize() const override { return m_hashBlockSize; }
    int32_t getCustomerId() const override { return _cid; }
    int64_t getMaxPeerUploadRatio() const { return _maxPeerUploadRatio; }
    bool isPeerRatioFromUserSetting() const { return _peerRatioFromUserSetting; }
    const DWTimer& getDelayHttpAlarm() const { return _delayHttpAlarm; }
    CLIIntegrityChecker* getIntegrityChecker() const { return m_integrityChecker.get(); }
    CLIDownloadManager* getManager() const { return _manager; }
    CLIGlobalData* getGlobalData() const { return _globalData; }
    CLISharedData* getSharedData() const { return _sharedData; }

    // ---- cache requests (CLIDownloadManager_FileCache.cpp) ----
    // Attaches the request; the file and its requests always share one file handle.
    void addCacheRequest(const std::shared_ptr<CLICacheRequest>& request);
    // Lets the attached requests serve; one that reads through a handle waits for 8 KiB more.
    void _updateCacheRequests();
    // Gives the request back to the manager's waiting list; with noRetry, unless the manager is
    // closing it already, one last update and a close.
    void _detachCacheRequest(std::shared_ptr<CLICacheRequest> request);
    const std::list<std::shared_ptr<CLICacheRequest>>& getCacheRequests() const {
        return _cacheRequestList;
    }
    // ---- sources and target counts (CLIDownloadManager_FileSources.cpp) ----
    // HTTP sources wanted now, the integrity source not counted.
    int getTargetHTTPCount() override;
    // Peer sources a search may aim for.
    int getMaxPeerSources() const;
    // True while HTTP source creation is throttled; otherwise restarts the throttle with a
    // doubled interval and answers false.
    bool checkHttpThrottle();
    bool isHttpThrottleAtMaximum() const;
    // Adds HTTP sources up to the target unless the record, the delay alarm or the throttle
    // forbids it.
    void _addHTTPSources();
    // Target minus current HTTP sources (0 or less: none added).
    int addHttpSourcesNoChecks();
    void _addIntegritySource();
    // peerText: "<guid>(TCP4:<address>)"; switching needs a socket. True when a source was made
    // (it then owns the socket); a given socket stays with the caller otherwise.
    bool _addDWPSource(DWNetTcpSocket* socket, double initialSpeed, const std::string& peerText,
                       bool upload, bool switching);
    void _addDriftwingSource(CLIMegaSocket* connection, const std::string& address, int token,
                             bool reuse, double initialSpeed);
    // The first Vevedu source of the object makes its FEC coder: a decoder when receiving, an
    // encoder otherwise.
    void _addVeveduSource(int token, const std::string& address, bool receiving,
                          CLIMegaSocket* pooled);
    // Pooled peer connections of the master version made sources (Zuri first); how many.
    int reusePooledConnections(const std::string& masterVersion, int count);
    bool switchDriftwingSource(CLIMegaSocket* connection);
    bool switchDwpSource(DWNetTcpSocket* socket, const std::string& peerText);
    void incrementDLPeerCount() override { ++_numDLPeers; }
    void decrementDLPeerCount() override;
    void incrementULPeerCount() override { ++_numULPeers; }
    void decrementULPeerCount() override;
    void rescheduleSoon() override { _rescheduleTimer.start = 0; }
    CLIPersistentConnectionPool* getConnectionPool() const override;
    CLIMegaPort* getMegaPort() const override;
    void countMegaConnection(const std::string& peerAddress, bool succeeded) override;
    bool noPeersAvailable() const override;
    bool noPeersFound() const override;
    const std::list<Source*>& getAllSources() const { return _allSourcesList; }
    size_t getDwpSourceCount() const { return _dwpSourceList.size(); }
    size_t getDriftwingSourceCount() const { return _driftwingSourceList.size(); }
    Source* getIntegritySource() const { return _integritySource; }
    const DWTimer& getHttpThrottleTimer() const { return _httpThrottleTimer; }

    // ---- the FEC coder's blocks (CLIDownloadManager_FileProgress.cpp) ----
    // A sending Vevedu source's next block (the coder's block size into buffer, which holds
    // length bytes); false without an encoder, once every chunk was handed out, or when the
    // file could not be read.
    bool getBlockFromFecEncoder(uint32_t& blockNumber, uint32_t& chunkNumber, void* buffer,
                                size_t length) override;
    // A received block for the decoder. A decoded chunk advances "progress" and marks the hash
    // blocks it completes, which the integrity checker then proves; the file completes only
    // when they all are. True when this block decoded the last chunk; false without a decoder.
    bool sendBlockToFecDecoder(uint32_t blockNumber, const void* data, size_t length,
                               const std::string& seeder) override;
    // The Vevedu sources steer the encoder by chunk and compare a block's chunk with the
    // decoder's; null without that coder.
    FECEncoder* getFecEncoder() const override { return _fec.encoder.get(); }
    const FECDecoder* getFecDecoder() const override { return _fec.decoder.get(); }

    // ---- schedulers and integrity hand-off (CLIDownloadManager_FileSchedulers.cpp) ----
    void createContigutron();
    // The state of the scheduler that serves the source; null without that scheduler.
    CLIScheduler::SourceState* openSchedulerSourceState(Source* source) override;
    void _reschedule();
    bool verifyHashblock(int32_t index) override;
    bool createHashblockVector(bool& tooMany);
    bool _setUpHashblocks();
    // One 1030-byte vector per 8192 hash blocks: 2, 0, first block (4 bytes, little-endian),
    // then one bit per hash block, set when verified.
    bool createHASVectors(std::vector<std::string>& out) override;
    // True when a verified hash block overlaps the range (the write path then drops it).
    bool _rangeContainsVerifiedBytes(int64_t offset, int64_t length, Source& source);
    // The write itself, once the range is checked: none of its bytes lie in a verified hash block.
    // written: the range's first bytes already in the file.
    void _writeUnverified(int64_t offset, int64_t length, const void* data, int64_t written,
                          Source& source, const CLIHashBlockBlame::PieceDigests* digests);
    // The view bytes were received into is unmapped on a worker, before the download side closes.
    // ORs the bits into the length bytes of the block map from its byte firstByte on, with one
    // write of them (the file handle keeps the map's bytes in memory).
    void _setBlockMapBits(int64_t firstByte, const unsigned char* bits, int32_t length);
    // The block map stored behind the content of size bytes, mapBytes long (or as much of it as
    // the file holds); empty (logged) when it cannot be read.
    std::string _readBlockMap(int64_t size, int64_t mapBytes);
    CLIScheduler* getContigutron() const { return _contigutronScheduler.get(); }
    CLIScheduler* getIntegrityScheduler() const { return _integrityScheduler.get(); }

    // ---- transfers, peer uploads and HTTP errors (CLIDownloadManager_FileTransfers.cpp) ----
    int32_t getPeerRecvSpeed() const override;
    void updatePeerSent(int32_t bytes) override;
    bool addPerformanceLogEntry(const std::string& key, int64_t value) override;
    void handleNonFatalHttpError();
    void _removeAllHttpConnections();
    int32_t getHttpErrorCount() const { return _httpErrorCount; }
    bool hasSimpleModeFailed() const { return _simpleModeFailed; }

    // ---- search results and peer requests (CLIDownloadManager_FileSearchResults.cpp) ----
    // A CN_CLI_SEARCHRESULT2 for this file, or for its master version.
    void processSearchResultV2(const DWData& message, bool foundByMasterVersion);
    void processSearchResultHelper(const DWData& message, bool foundByMasterVersion);
    // A first-generation SEARCHRESULT; true: the manager deletes this download.
    bool onSEARCHRESULT(const DWData& message);
    // An authorized inbound CONNECT: the socket passes to this file, which answers and closes
    // it when it does not share with the peer.
    void onShare(DWNetTcpSocket* socket, const std::string& guid);
    // With a socket the peer connected to us, without one the node asks us to connect out. True
    // when the file took the socket (a source, or a deferred close); false leaves it to the
    // caller.
    bool onHELPCONNECT(const std::string& address, DWNetTcpSocket* socket,
                       bool foundByMasterVersion);
    void onMEGAHELPCONNECT(const std::string& address, int token);
    // Peer connections the control node has this file start: at most "maxSources" in any
    // S_PEER_DIAL_WINDOW_USEC. True takes one.
    static constexpr int64_t S_PEER_DIAL_WINDOW_USEC = 10000000;
    bool takePeerDial();

    // ---- response heads, settings, HTTP results and state reports (CLIDownloadManager_
    // FileHeads.cpp, _FileSettings.cpp, _FileResults.cpp, _FileReports.cpp) ----
    // A 200 or 206 head of an HTTP source, before its body; false: the source ends.
    // rangeRequested: the request asked for part of the file; initialRangeRequested: from byte 0.
    bool onHTTPSuccess(const DWData& head, bool isIntegritySource, bool rangeRequested,
                       bool initialRangeRequested) override;
    // How an HTTP source's pass ended; false: the source is destroyed.
    bool handleHttpUpdateResult(Source* source, const HttpUpdateResult& result) override;
    // Size (-1: unknown) and the first byte of a 206.
    void determineFileSizeFromResponse(const DWData& head, int64_t& size, int64_t& rangeStart);
    static bool isResponseCacheable(const DWData& head);
    // hashBlockSize -1: the header gave none (one hash block for the file).
    bool parseIntegrityVersionHeader(const DWData& head, const DWHashAlgorithm*& algorithm,
                                     std::string& version, int64_t& hashBlockSize);
    // Without hashBlockSize a third piece is accepted and ignored.
    static bool parseIntegrityVersionHeaderHelper(const std::string& name, const std::string& value,
                                                  const DWHashAlgorithm*& algorithm,
                                                  std::string& version, int64_t* hashBlockSize);
    bool isIntegrityDataConsistent(int64_t rangeStart, const DWHashAlgorithm* algorithm,
                                   const std::string& version, int64_t hashBlockSize,
                                   const DWHashAlgorithm* masterAlgorithm,
                                   const std::string& masterVersion, int64_t size);
    // The offset of "bytes=<n>..." (0: none).
    uint32_t parseIntegrityHashRangeHeader(const std::string& value);
    // True when the file became complete and the caller must stop.
    bool processIntegrityHashHeader(int64_t rangeStart, const std::string& hash,
                                    const std::string& range);
    void performStartingDownloadTasksIfNeeded(const DWData& head);
    // The settings words of the content server ("peer open maxhttp_4 ...").
    void processSettingsHeader(const std::string& text);
    void processContentDispositionHeader(const DWData& head);
    // Files the named link of the record's domain under "<domain>:<name>"; only an absolute
    // http or https URL is kept.
    static void addOrUpdateSupportResource(const std::string& name, const std::string& resourceUrl,
                                           DWSupportResourceCollection* collection,
                                           const boost::shared_ptr<CLIFileAttributes>& record);
    // Counts a content change; the first one (or a forced one) asks the control node.
    void sendCheckModified(bool force);
    int32_t getContentChangedCount() const { return _contentChangedCount; }
    // Start or Resume, once per object, when the hash block table is set up.
    void _sendInitialStateReport();
    const std::vector<std::string>& getQueuedStateReports() const { return _queuedStateReports; }

protected:
    void _sampleForBadSourceFinder(int64_t nowUsec);
    void _setMaxPeerUploadRatio();
    bool _moveAfterClose();
    // The modification time stored (0 when the file could not be examined).
    int64_t _setLastMTime(bool complete);
    // measured: the file's modification time read by the caller just before, or 0 to read it.
    void _checkLastMTime(bool complete, int64_t measured = 0);
    void _prepareForRedownload();
    // A simple download's record holds bytes the origin sent front to back and the validator
    // they came with: the run asks for the rest of them instead of starting at byte 0.
    bool _canResumeSimple();
    // The bytes the record counts, its size and its validator are forgotten; the file is empty.
    void _forgetDownloadedBytes();

    MegabyteSampler _progressSampler;
    MegabyteSampler _uniqueRecvSampler;
    MegabyteSampler _totalRecvSampler;
    CLISharedData* _sharedData;
    CLIGlobalData* _globalData;
    CLIConfig* _config;
    CLIDownloadManager* _manager;
    boost::shared_ptr<CLIFileAttributes> m_fileAttr;
    int32_t _cid = 0;
    int64_t _recvSpeedBudget = -1;
    int64_t _sendSpeedBudget = -1;
    std::list<Source*> _dwpSourceList;
    std::list<Source*> _driftwingSourceList;
    std::list<Source*> _veveduSourceList;
    std::list<Source*> _allSourcesList;
    std::list<std::shared_ptr<CLICacheRequest>> _cacheRequestList;
    boost::shared_ptr<CLIFileHandle> m_fileHandlePtr;
    int32_t _numDLPeers = 0;
    int32_t _numULPeers = 0;
    int64_t m_hashBlockSize = -1;
    std::unique_ptr<CLIIntegrityChecker> m_integrityChecker;
    std::unique_ptr<CLIIntegrityFileDownloader> m_integrityFileDownloader;
    std::string _url;
    bool _simpleDownloadMode = false;
    std::unique_ptr<CLIContentHashChecker> _contentHashChecker;
    bool _disableServableProgress = false;
    int32_t _httpErrorCount = 0;
    bool _simpleModeFailed = false;
    // A resumed simple download's answer did not continue its bytes: the run ends to start over
    // at byte 0, which is no failure of the origin.
    bool _simpleStartingOver = false;
    DWTimer _delayHttpAlarm;
    std::list<Source*> _httpSourceList;
    DWTimer _httpThrottleTimer{0, 500000};
    int32_t _contentChangedCount = 0;
    DWTimer _rescheduleTimer{0, 2000000};
    DWTimer _searchTimer;
    int32_t _searchCount = 0;
    bool _emptySearchResult = false;
    // Start times of the peer connections of the last dial window, oldest first.
    std::list<int64_t> _peerDialTimes;
    bool _peerRatioFromUserSetting = false;
    int64_t _maxPeerUploadRatio = 0;
    bool _pendingForbidden = false;
    bool _pendingInsufficientDiskSpace = false;
    bool _pendingNoPermissions = false;
    // While a write hands its blocks to the scheduler: a range of many 1 KiB blocks advances the
    // record once, not once a block.
    bool _collectingProgress = false;
    // A hash arrived or the scheduler has work to take since the last wake: sources that wait
    // for a range may have one now.
    bool _wakeWaitingSources = false;
    // The handle whose file had its space reserved ahead of the writes (identity only), and the
    // bytes written since the last reservation.
    const CLIFileHandle* _reservedFor = nullptr;
    int64_t _writtenUnreserved = 0;
    int64_t _collectedProgress = 0;
    std::unique_ptr<CLIBadSourceFinder> _badSourceFinder;
    bool _initialStateReportSent = false;
    bool _noRetry = false;
    std::vector<std::string> _queuedStateReports;
    Source* _integritySource = nullptr;
    int64_t _dlstatHashedContentBytesReceived = 0;
    int64_t _dlstatTotalBytesReceived = 0;
    int64_t _dlstatTotalBytesSent = 0;
    int64_t _dlstatPeerContentBytesReceived = 0;
    int64_t _dlstatPeerTotalBytesReceived = 0;
    int64_t _dlstatPeerTime = 0;
    std::string _dlstatSourceNameList;
    std::string _dlstatSourceContentBytesReceivedList;
    std::string _dlstatSourceTimeList;
    std::string _dlstatSourceStatusList;
    int32_t _dlstatNumHashFailures = 0;
    // Of those, the failures charged to peers: they do not count towards the pause.
    int32_t _peerChargedHashFailures = 0;
    // The peer bytes of hash blocks not yet proved (created with the hash block size).
    std::unique_ptr<CLIHashBlockBlame> _blame;
    // The seeders whose FEC symbols rebuilt the hash blocks not yet proved, and their trust.
    std::unique_ptr<CLIFecBlame> _fecBlame;
    // Hash blocks that failed and are not proved since: never servable.
    std::set<uint32_t> _failedHashBlocks;
    // The most "servableProgress" reached; the record holds it less what may not be served.
    int64_t _servableHigh = -1;
    // Failed hash blocks charged, by source name; the guids and addresses refused. The record's:
    // they outlive this object when the download is paused.
    std::map<std::string, int32_t>& _chargedPeers;
    std::set<std::string>& _refusedPeers;
    // Charged sources still open, closed at the next pass (a charge may come within their own
    // update).
    std::set<std::string> _sourcesToClose;
    DWTimer _dlstatTimer;
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> _performanceLog;
    std::unique_ptr<DWHttpBroker> m_httpSizeBroker;
    // The FEC coder of a Vevedu download or upload (a decoder when receiving, else an encoder),
    // the data source both read and write through, and the codec's logger this object
    // installed; the Vevedu sources use the coder until closed.
    struct FecCoder {
        std::unique_ptr<FECDecoder> decoder;
        std::unique_ptr<FECEncoder> encoder;
        std::unique_ptr<FECDataSource> dataSource;
        // The codec's slot owns it (CLIFecLogger.h).
        CLIFecLogger* logger = nullptr;
        // The coders before the data source they read; the codec gets its own logger back,
        // whichever file installed one.
        void reset();
    };
    FecCoder _fec;
    std::unique_ptr<CLIScheduler> _simpleScheduler;
    std::unique_ptr<CLIScheduler> _integrityScheduler;

    // ---- the update pass, the closing decision, finishing, the self-commands, simple
    // download mode and pausing ----
public:
    // The manager's TRY_COMPLETE: true when the manager closes this object (not while a source
    // still serves a peer from the completed file).
    bool onTRYCOMPLETE();
    // A PAUSE for this file: true when paused (the manager closes this object).
    bool onPAUSE(const PauseReason& reason);
    // Marks the record for simple download mode and posts GO_SIMPLE for the file.
    void requestSimpleDownloadMode(const SimpleDownloadReason& reason);
    // Ends this run so that a new object takes over in simple download mode.
    bool switchToSimpleDownloadMode();
    // Announces the file once its .dwmd file has been processed.
    void checkIntegrityFileDownload();
    const MegabyteSampler& getProgressSampler() const { return _progressSampler; }

protected:
    friend class CLIDownloadManager;

    size_t _updateAllSources();
    bool _handleDownloadProgress();
    void _setThrottleBudgets(int64_t uploadShare);
    void _searchAgain(int wanted, bool force);
    void _searchIfNeeded();
    void _updateDownloadingV2();
    void _recordMegabyteTimes();
    void _resetVerification();
    bool _completePendingStateTransitions();
    bool _checkIfCloseRequired(size_t active);
    // A delete asked for through the local interface: the run ends (paused when it was
    // downloading) and the object is to be closed, so the record is free to go.
    bool _closeIfDeleteRequested();
    // Every end of a run; false when the state guard refused the target (the rest still runs).
    bool _finishDownload(const PauseReason& reason, const DWFileState& target);
    // After completion: true when sources still serve peers and the file is open for reading.
    bool _keepServing();
    // The phases of _finishDownload, in its order (CLIDownloadManager_FileFinish.cpp).
    const DWFileState& _endRestreaming(const DWFileState& requested);
    void _stopSourcesForFinish();
    void _settleCompleteFile(const DWFileState& target);
    void _afterTransition(const PauseReason& reason, const DWFileState& newState);
    void _reportFinish(const PauseReason& reason, const DWFileState& target,
                       const DWFileState& newState);
    void _clearRunTotals();
    void _closeRun(const PauseReason& reason, const DWFileState& newState);
    bool _switchToOriginOnlyIfNeeded();
    bool _pauseIfTotalRecvTooLarge();
    bool _pauseIfContentHashFailures();
    bool _isInactivityLimitReached();
    void _postTryComplete();
    void _postDownloadAbort();
    // "Switching to simple download mode" when the record asks for it and the switch worked.
    bool _switchIfSimpleRequested();
    bool _integrityDownloaderBusy() const;
    // The FEC coder, its data source and logger from the Vevedu settings; nothing when the
    // settings do not fit the file or a decoded file could not be verified (logged).
    void _createFecCoder(bool receiving);

    // Hash failures and the missing .dwmd file (CLIDownloadManager_FileResults.cpp), state
    // reports (CLIDownloadManager_FileReports.cpp).
    bool _handleCompleteNoDwmd();
    bool _handleHashFailures();
    bool _reverifyAllHashblocks(int64_t& badBlocks, int64_t& totalBlocks,
                                std::string& badBlockList);
    bool _pauseDueToNumHashFailures();
    void _setPrevNumHashFailures();
    void _sendStateReport(int code, const std::string& text);
    // The DlmState cookie of a report (code 0 to 6).
    std::string _stateReportCookie(int code, const std::string& text);
    bool _checkHashAlgorithmAndVersion(const DWJsonDictionary::StringKey& algorithmKey, bool first,
                                       const DWJsonDictionary::StringKey& versionKey,
                                       const DWHashAlgorithm* algorithm,
                                       const std::string& version);
    // The range and the hash of an integrity head fit the file and its hash block table.
    bool _integrityHeadersUsable(int64_t rangeStart, int64_t size, const DWData& head);
    // What one head says, as the steps of onHTTPSuccess read and check it.
    struct HeadValues {
        int64_t size = -1;  // -1: unknown
        int64_t rangeStart = 0;
        // The record held a size before this head.
        bool hadSize = false;
        const DWHashAlgorithm* algorithm = nullptr;
        const DWHashAlgorithm* masterAlgorithm = nullptr;
        std::string version;
        std::string masterVersion;
        std::string signature;
        int64_t hashBlockSize = -1;
    };
    // The steps of onHTTPSuccess (CLIDownloadManager_FileHeads.cpp). False from
    // _takeHeadInformation: a record of the old mechanism takes nothing more from the head.
    bool _takeHeadInformation(const DWData& head);
    HeadValues _readHeadValues(const DWData& head);
    bool _checkIntegrityHead(const DWData& head, HeadValues& values, bool rangeRequested,
                             bool initialRangeRequested);
    // Null: the head may carry an integrity download.
    const SimpleDownloadReason* _integrityHeadReason(const DWData& head, HeadValues& values);
    // Simple download mode: a 206 that continues the bytes held is taken, any other answer to a
    // resume starts over at byte 0 (a 200 with its body, anything else by ending the run); the
    // validator of what is taken is stored. False: the source ends.
    bool _takeSimpleHead(const DWData& head, const HeadValues& values, bool rangeRequested);
    // Why a 206 does not continue the bytes held ("" when it does).
    std::string _simpleResumeMismatch(const DWData& head, const HeadValues& values);
    void _storeOriginValidator(const DWData& head);
    bool _storeHeadSize(HeadValues& values);
    // True when a restreamed file was found intact and completes: its record is complete again
    // and the run ends without another request.
    bool _restoreRestreamedState();
    bool _setUpFromFirstHead(const DWData& head, const HeadValues& values);
    bool _takeRangeHash(const DWData& head, const HeadValues& values);
    bool _startFromFirstHead(const DWData& head, bool rangeRequested);
    void _addHttpSourcesIfBehind();
    // INITIATED, once per download (CLIDownloadManager_FileDlstat.cpp).
    void sendInitiateMessageIfNeeded();
    // One DLSTAT to the online-only command list: the deltas since the last one, and without
    // deltasOnly the run's full report; a non-empty pauseReason goes as "PauseReason".
    void _sendDLSTAT(bool deltasOnly, const std::string& pauseReason);
    // Start line, time stamp and what names the file (customer origin or integrity headers) of a
    // new-mechanism DLSTAT or INITIATED; false when the file cannot be named.
    bool addDlstatHead(DWData& message);

    // The steps of _sendDLSTAT (CLIDownloadManager_FileDlstat.cpp).
    struct DlstatDeltas {
        int64_t total = 0, peer = 0, verified = 0, failed = 0, hashless = 0;
    };
    // The counters since the last report; the "prev" keys move to the current values.
    DlstatDeltas _takeDlstatDeltas();
    // The start line and what names the file; false when it cannot be sent.
    bool _startDlstat(DWData& message);
    void _addDlstatDeltas(DWData& message, const DlstatDeltas& deltas);
    // The full report's totals, timing, source lists, state and reasons.
    void _addDlstatReport(DWData& message, const std::string& pauseReason);

    // The main scheduler, with the file as controller.
    std::unique_ptr<CLIScheduler> _contigutronScheduler;

private:
    friend class CLIDownloadManagerFileTestPeer;
    // Answers the inbound peer with AUTH_STATUS and queues the socket for closing.
    void _refuseInbound(DWNetTcpSocket* socket,
                        const CLIProtocol::DwpSource::AuthStatus::StatusValue& answer);
    // The first update of a new source; true when it asked for destruction and was closed.
    bool _firstUpdate(Source* source, const std::string& who, const char* action);
    // The steps of _openFile (CLIDownloadManager_FileOpen.cpp draws them); each answers the
    // next step or how the call ends, and learns on the way into the call's OpenRun.
    enum class OpenStep { SIZE, PATH, LENGTH, SHARE, WRITE, OPENED, WAITING, FAILED };
    struct OpenRun;
    OpenStep _openSize(OpenRun& run);
    OpenStep _openPath(OpenRun& run);
    OpenStep _openLength(OpenRun& run);
    OpenStep _openForSharing(OpenRun& run);
    OpenStep _openForWriting(OpenRun& run);
    // "ReverifyOnShare": false when the held file failed and is no longer shared.
    bool _reverifyOnShare();
    // The checker takes the size under the older mechanism; the newer one sized it already.
    bool _sizeIntegrityChecker(int64_t size);
    // The size probe of _openFile.
    void _startSizeProbe();
    // False unless the size became known (the run is then finished otherwise).
    bool _evaluateSizeProbe();
    // The first downloaded hash block makes the file a partial source at the control node.
    bool _announcePartialSource();

    int64_t _now() const;
    bool _managerStopping() const;
};
