// CLIDriftwingSource: the Driftwing peer source. One object serves one file and one peer over
// one Zuri connection, in both directions at once (CLIZuriPayloads.h draws the packets):
//
//   downloading  from _startDownloading (connection ESTAB, a scheduler state opened) to
//                _stopDownloading; from the peer's first HAS on, a REQUEST of the
//                scheduler's ranges about once a second, BLOCKs written to the file, HAS
//                packets handed to the scheduler state
//   uploading    from the peer's first non-empty WANTS or REQUEST to an empty one (or the
//                end); a block sender picks the blocks, every pass queues what the connection
//                and the send budget take; blocks not verified here are refused one by one
//                and our HAS goes again
//   switching    a source on a connection it did not open first agrees on the file version
//                with the peer (SWITCH in IGNORE packets): it asks (initiate) or answers,
//                ignores everything else, and gives up after DriftwingSwitchTimeoutMS
//
// What became of every queued payload comes back as feedback by sequence number: a lost block
// may go again, a lost HAS makes all HAS packets go again. The source ends when update returns
// true; its destruction decides the connection's fate: handed to a source of the version the
// peer switched to, parked in the pool (reuse set, connection ESTAB, master version known) or
// closed. A connection opened for the source reports its outcome to the control node.
//
// Download manager's thread only; nothing here is locked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CLIDownloadManager_UdpSources.h"
#include "CLIZuriSourceFile.h"
#include "DWTime.h"

class CLIBlockSender;
class CLIGlobalData;
class CLIMegaSocket;
class CLISharedData;

class CLIDriftwingSource final : public CLIDownloadManager::DriftwingSource {
public:
    // Transfer statuses this source sets (CLITransferStatus.h).
    using Status = CLIDriftwingTransferStatus;
    static constexpr int64_t S_SILENCE_USEC = 5'000'000;
    static constexpr int64_t S_CONNECT_USEC = 10'000'000;
    static constexpr int64_t S_DEFAULT_SWITCH_TIMEOUT_MS = 5000;
    static constexpr int64_t S_DEFAULT_MAX_SWITCH_FAILURES = 6;
    // Packets after an accepted switch this far past its sequence number end the old-packet
    // filter.
    static constexpr int S_SWITCH_WINDOW = 500;
    // HAS packets kept per peer (by offset) until a scheduler state takes them.
    static constexpr size_t S_MAX_KEPT_HAS = 64;

    // connection: null to open one on the file's Zuri port (which must exist); else it passes
    // to the source (a pooled or switched connection). initiate: this side asks the peer to
    // switch (a pooled connection for a new file). sharedData carries the connectivity report.
    CLIDriftwingSource(CLIZuriSourceFile* file, CLISharedData* sharedData,
                       CLIGlobalData* globalData, const std::string& address, int token,
                       DWJsonLockingData* configuration, CLIMegaSocket* connection, bool initiate,
                       int32_t initialSpeed, const boost::shared_ptr<CLIFileAttributes>& record,
                       DWClock clock = DWClock());
    ~CLIDriftwingSource() override;

    bool update(bool readable, bool writable) override;
    bool isUploading() const override { return _sender != nullptr; }
    void stopDownloading() override;
    bool needsUpdate() const override { return _uploadPending; }

    void setForReuse() override;
    void setForSwitch(const std::string& version);
    void sendHASVectors(const std::vector<std::string>& vectors) override;
    void sendHASVectors();
    bool _startDownloading() override;
    bool _processRecv(bool inSwitch) override;
    bool isSwitchPending() const override { return _reused && !_switchDone; }

    bool isSetForReuse() const { return _reuseRequested; }
    bool isSwitchDone() const { return _switchDone; }
    const std::string& getSwitchVersion() const { return _switchVersion; }
    size_t getPendingSequenceCount() const { return _sequences.size(); }

private:
    bool _switchPhase(bool& ended);
    bool _processSWITCH(const std::string& packet, int sequence);
    // One payload taken from the connection.
    Received _take(const std::string& packet, int sequence, bool inSwitch);
    bool _dispatch(const std::string& packet, int sequence, bool inSwitch);
    void _onWants(const std::string& packet);
    void _onBlock(const std::string& packet);
    void _onRequest(const std::string& packet);
    void _keepPeerHas(const std::string& packet);
    void _processFeedback();
    // ahead: asked before the second is out, for unassigned blocks only; nothing goes out
    // when there are none.
    bool _sendREQUEST(bool ahead);
    bool _upload();
    // The manager's upload gate, asked once a pass while uploading; true: the source ends.
    bool _refuseUpload();
    int32_t _sendSWITCH(const std::string& version, int kind);
    void _queueHAS(const std::vector<std::string>& vectors);
    void _stopDownloading();
    void _startUploading();
    void _stopUploading();
    void _logStats(bool leadingNewline) const;
    void _reportConnectivity();
    void _release();

    CLISharedData* _sharedData;
    std::unique_ptr<CLIBlockSender> _sender;
    std::map<uint16_t, int32_t> _sequences;
    // The peer's HAS bitmaps by block offset; none yet: what it holds is unknown, nothing is
    // asked of it.
    std::map<uint32_t, std::string> _peerHas;
    DWTimer _requestTimer;
    bool _awaitingRequested = false;  // the last REQUEST asked for blocks
    bool _hasSent = false;
    bool _downloadStarted = false;
    bool _uploadPending = false;
    bool _uploadAdmitted = false;  // the gate let this upload join its share limit
    bool _uploadRefused = false;   // a refusal was logged; the peer may ask again and again
    int64_t _baselineSent = 0;
    int64_t _baselineReceived = 0;
    int32_t _lastRecvSpeed = 0;
    // The switch.
    bool _reused = false;
    bool _initiate = false;
    bool _switchDone = false;
    int64_t _switchStart = 0;
    std::string _switchVersion;
    bool _reuseRequested = false;
    int32_t _switchSequence = -1;
};
