// CLIVeveduSource: the Vevedu peer source. Over one Zuri connection a seeder blasts the coded
// blocks of the current chunk of its file's FEC encoder at a fixed packet rate, and the
// downloader feeds what arrives to its file's FEC decoder (CLIZuriPayloads.h draws the
// packets):
//
//   downloader                                seeder
//   START (chunk k) every 250 ms until a      idle until a START for its version: moves its
//   block of chunk k arrives                  encoder to chunk k and sends on every pass
//   blocks of k to the decoder                STOP(k): skips to the next chunk
//   a block of a later chunk: STOP(all) x3,   STOP(all): stops, ends
//   START again
//   every chunk decoded: STOP(all) x3, ends
//
// No block is acknowledged: in blast mode the connection sends at the pacer's rate and the
// feedback records are dropped unread. A peer's numbers are checked before they reach the
// coders; a packet the coders cannot take ends the source. On destruction a connection that
// moved bytes goes into the pool for the file's master version, any other is closed.
//
// Download manager's thread only; nothing here is locked.
#pragma once

#include <cstdint>
#include <string>

#include "CLIDownloadManager_UdpSources.h"
#include "CLISpeedMeter.h"
#include "CLIZuriSourceFile.h"
#include "DWTime.h"

class CLIGlobalData;
class CLIMegaSocket;
class CLISharedData;

class CLIVeveduSource final : public CLIDownloadManager::VeveduSource {
public:
    static constexpr int64_t S_DEAD_USEC = 2'000'000;
    static constexpr int64_t S_START_INTERVAL_USEC = 250'000;
    static constexpr int S_STOP_REPEATS = 3;

    // connection: null to open one on the file's Zuri port (which must exist); else it passes
    // to the source.
    CLIVeveduSource(DWJsonLockingData* configuration, CLISharedData* sharedData,
                    CLIGlobalData* globalData, CLIZuriSourceFile* file, const std::string& address,
                    int token, CLIMegaSocket* connection,
                    const boost::shared_ptr<CLIFileAttributes>& record, DWClock clock = DWClock());
    ~CLIVeveduSource() override;

    // The pacing that moves size × (1 + padPercent / 100) bytes in about 5 s at 1 KiB a packet.
    static void computeBlastRate(int64_t size, double padPercent, int32_t& packetsPerInterval,
                                 int32_t& intervalMsec);

    bool update(bool readable, bool writable) override;
    bool isUploading() const override { return false; }
    void stopDownloading() override {}
    bool needsUpdate() const override { return _sending; }

    bool isSending() const { return _sending; }
    bool isReceiving() const { return _receiving; }
    int64_t getBytesReceived() const { return _bytesRecv; }
    int64_t getBlockBytesSent() const { return _blockBytesSent; }

private:
    bool sendStart(bool& failed);
    bool sendStop(uint32_t token);
    void _sendStops(uint32_t token);
    bool sendBlock();
    // Queues blocks while the connection and the budget take them; true: the encoder had none.
    bool _blast();
    // The manager's upload gate, asked before seeding and once a pass; true: the source ends.
    bool _refuseUpload();
    bool processRecv();
    // One payload taken from the connection; true: the source ends.
    bool _dispatch(const std::string& packet);
    bool _onStart(const std::string& packet);
    bool _onStop(const std::string& packet);
    bool _onBlock(const std::string& packet);
    std::string _version() const;

    CLISharedData* _sharedData;
    int64_t _createTime;
    int64_t _lastBlockTime = 0;
    bool _sending = false;
    bool _receiving = false;
    bool _encoderDry = false;  // the encoder has no block left; the queue still goes out
    DWTimer _startTimer;
    CLISpeedMeter _sendMeter;
    CLISpeedMeter _recvMeter;
    int64_t _bytesRecv = 0;
    int64_t _blockBytesSent = 0;
    size_t _blockSize;
};
