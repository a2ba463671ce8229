// Fakes for the Zuri peer sources' tests and fuzz targets: a Zuri connection the test plays
// the peer of (payloads in, feedback in, what was queued out), a Zuri port that hands it out,
// and the file of a Driftwing or Vevedu source with real FEC coders over memory.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIMegaPort.h"
#include "CLIScheduler.h"
#include "CLISourcesTestFakes.h"
#include "CLIZuriSourceFile.h"
#include "DWClock.h"
#include "DWFileState.h"
#include "DWJsonLocking.h"
#include "FECController.h"

namespace CLIZuriTestFakes {

// A Zuri connection, established when made, whose queue is the real one: a test reads what
// was queued (sent), takes it off as if it had gone out (drain), and plays the peer with
// deliver (a payload with the next incoming sequence number) and feedback.
class FakeZuriSocket : public CLIMegaSocket {
public:
    explicit FakeZuriSocket(DWManualClock& clock, const std::string& address) : m_clockRef(clock) {
        m_address = address;
        m_state = ESTAB;
        m_createdUsec = clock.now();
        m_establishedUsec = clock.now();
        m_lastRecvUsec = clock.now();
        m_sendQueueLimit = S_SEND_QUEUE_SIZE;
    }
    int queuedSend(const void* bytes, int length) override {
        const int sequence = CLIMegaSocket::queuedSend(bytes, length);
        if (sequence >= 0) sent.emplace_back(static_cast<const char*>(bytes), length);
        return sequence;
    }
    bool recv(std::string& payload, int& sequence) override {
        if (incoming.empty()) return false;
        payload = incoming.front().first;
        sequence = incoming.front().second;
        incoming.pop_front();
        return true;
    }
    bool takeFeedback(std::vector<SendFeedback>& records) override {
        CLIMegaSocket::takeFeedback(records);
        records.insert(records.end(), injected.begin(), injected.end());
        injected.clear();
        return !records.empty();
    }
    void deliver(const std::string& payload) {
        incoming.emplace_back(payload, nextIncoming++ & 0xffff);
        m_lastRecvUsec = m_clockRef.now();
    }
    void feedback(int sequence, int kind) { injected.push_back({sequence, kind}); }
    // The queued packets went out (their sequence numbers are not given back).
    void drain() { m_sendQueue.clear(); }
    void heard() { m_lastRecvUsec = m_clockRef.now(); }
    // Opened and established now.
    void restart() {
        m_state = ESTAB;
        m_createdUsec = m_establishedUsec = m_lastRecvUsec = m_clockRef.now();
    }
    void neverEstablished() {
        m_state = SYN_SENT;
        m_establishedUsec = 0;
    }
    void setQueueLimit(unsigned limit) { m_sendQueueLimit = limit; }

    State& state = m_state;
    std::vector<std::string> sent;
    std::deque<std::pair<std::string, int>> incoming;
    std::vector<SendFeedback> injected;
    int nextIncoming = 0;

private:
    DWManualClock& m_clockRef;
};

// Hands out the connection a test gives it; closes nothing itself.
class FakeZuriPort : public CLIMegaPort {
public:
    CLIMegaSocket* openSocket(const std::string& address, int token) override {
        opened.emplace_back(address, token);
        return next;
    }
    void closeSocket(CLIMegaSocket* socket) override { closed.push_back(socket); }
    CLIMegaSocket* next = nullptr;
    std::vector<std::pair<std::string, int>> opened;
    std::vector<CLIMegaSocket*> closed;
};

// Ranges for a Driftwing REQUEST, HAS bitmaps kept; the receive rate each REQUEST was sized by.
// With a file size its blocks are counted, on the clock given.
class RangeState : public CLIScheduler::SourceState {
public:
    explicit RangeState(int64_t fileSize = 0, DWClock clock = DWSystemClock())
        : SourceState("r", fileSize, true, 0, std::move(clock)) {}
    bool getRangeRequest(CLIScheduler::ByteRange&, bool, int32_t) override { return false; }
    bool getRangeRequest(BlockRangeList& list) override {
        ratesSeen.push_back(getSpeedMeter().getRate());
        m_rangeList = ranges;
        list = ranges;
        return wanted;
    }
    void cancelRange(const CLIScheduler::ByteRange&) override {}
    int32_t getRequestLimit() override { return 1000000; }
    void setHas(const uint8_t* bytes, int32_t length, int32_t firstBlock) override {
        has.emplace_back(firstBlock, std::string(reinterpret_cast<const char*>(bytes),
                                                 static_cast<size_t>(length)));
    }
    bool holdsWholeFile() const override { return whole; }
    BlockRangeList ranges;
    bool wanted = true;
    bool whole = true;
    std::vector<std::pair<int32_t, std::string>> has;
    std::vector<double> ratesSeen;

protected:
    // As a scheduler's state: a received block is no longer assigned.
    bool _onRecvBlock(int32_t block) override {
        BlockRange::removeEach(m_rangeList, block, 1, nullptr);
        return true;
    }
};

// The file's bytes in memory, for the FEC coders.
class MemorySource : public FECDataSource {
public:
    explicit MemorySource(std::string& bytes) : m_bytes(bytes) {}
    bool isOpen() const override { return true; }
    int32_t write(int64_t offset, const void* data, int32_t length) override {
        if (offset < 0 || length < 0 || offset + length > static_cast<int64_t>(m_bytes.size()))
            return 0;
        std::memcpy(m_bytes.data() + offset, data, static_cast<size_t>(length));
        return length;
    }
    int32_t read(int64_t offset, void* buffer, int32_t length) override {
        if (offset < 0 || length < 0 || offset >= static_cast<int64_t>(m_bytes.size())) return 0;
        const int64_t n = std::min<int64_t>(length, static_cast<int64_t>(m_bytes.size()) - offset);
        std::memcpy(buffer, m_bytes.data() + offset, static_cast<size_t>(n));
        return static_cast<int32_t>(n);
    }

private:
    std::string& m_bytes;
};

// The file of a Zuri source: DOWNLOADING, a version and a master version, every block
// verified unless listed; the bytes are their offsets' low bytes. What it is told is kept.
class FakeZuriFile : public CLIZuriSourceFile {
public:
    explicit FakeZuriFile(int64_t size = 5000000) {
        attributes.setString("status", "DOWNLOADING");
        attributes.setInt64("size", size);
        attributes.setString("integrityVersion", "ver1");
        attributes.setString("integrityMasterVersion", "master1");
    }
    std::string getUrl() const override { return url; }
    bool hasZeroSize() const override { return false; }
    void write(int64_t offset, int64_t count, const void* data,
               CLIDownloadManager::Source&) override {
        written.emplace_back(
            offset, std::string(static_cast<const char*>(data), static_cast<size_t>(count)));
    }
    int64_t send(DWNetTcpSocket*, int64_t, int64_t) override { return 0; }
    void closeSchedulerSourceState(CLIScheduler::SourceState*) override { ++statesClosed; }
    void closeSource(CLIDownloadManager::Source*, bool) override {}
    void recordTransfer(const std::string& label, int64_t, int64_t, int64_t, int64_t,
                        CLITransferStatus status, bool, bool) override {
        transfers.push_back(label + " " + std::to_string(status.getNumber()));
    }
    int64_t getRecvSpeedBudget() const override { return recvBudget; }
    int64_t getNumDLPeers() const override { return dl; }
    int64_t getNumULPeers() const override { return ul; }
    CLIConnectionServices* getConnectionServices() const override { return services; }
    CLIMegaPort* getMegaPort() const override { return port; }
    CLIPersistentConnectionPool* getConnectionPool() const override { return pool; }
    void countMegaConnection(const std::string& address, bool succeeded) override {
        connections.emplace_back(address, succeeded);
    }
    CLIScheduler::SourceState* openSchedulerSourceState(CLIDownloadManager::Source*) override {
        return schedulerOpen ? (stateToOpen ? stateToOpen : &state) : nullptr;
    }
    void incrementDLPeerCount() override { ++dl; }
    void decrementDLPeerCount() override { --dl; }
    void incrementULPeerCount() override { ++ul; }
    void decrementULPeerCount() override { --ul; }
    bool isBlockDownloaded(int32_t block, bool) override { return unverified.count(block) == 0; }
    int32_t read(void* buffer, int64_t offset, int32_t length) override {
        auto* bytes = static_cast<unsigned char*>(buffer);
        for (int32_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(offset + i);
        return length;
    }
    // As the file does: past the allowance the record says the ratio is exceeded.
    void updatePeerSent(int32_t bytes) override {
        peerSent += bytes;
        if (allowance > 0 && peerSent >= allowance) attributes.setBool("peerRatioExceeded", true);
    }
    bool createHASVectors(std::vector<std::string>& out) override {
        out = hasVectors;
        return !hasVectors.empty();
    }
    bool getBlockFromFecEncoder(uint32_t& block, uint32_t& chunk, void* buffer,
                                size_t length) override {
        if (!encoder || length < encoder->getBlockSize()) return false;
        return encoder->getBlock(chunk, buffer, block);
    }
    bool sendBlockToFecDecoder(uint32_t block, const void* data, size_t length,
                               const std::string&) override {
        if (!decoder) return false;
        const bool chunkDone = decoder->addBlock(block, data, length);
        return chunkDone && decoder->allChunksDone();
    }
    FECEncoder* getFecEncoder() const override { return encoder.get(); }
    const FECDecoder* getFecDecoder() const override { return decoder.get(); }

    // Coders over `bytes` (the file's size), chunk and block as given, ratio 30.
    void makeEncoder(uint32_t chunk = 102400, uint32_t block = 1024) {
        bytes.resize(static_cast<size_t>(attributes.calc64("size")));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
        encoder =
            std::make_unique<FECEncoder>(chunk, 30, attributes.calc64("size"), block, &source);
    }
    void makeDecoder(uint32_t chunk = 102400, uint32_t block = 1024) {
        bytes.assign(static_cast<size_t>(attributes.calc64("size")), '\0');
        decoder =
            std::make_unique<FECDecoder>(chunk, 30, attributes.calc64("size"), block, &source);
    }

    boost::shared_ptr<CLIFileAttributes> record{
        new CLIFileAttributes(nullptr, nullptr, nullptr, new DWJsonObject())};
    std::string url = "http://file.test/big.bin";
    DWJsonLockingData& attributes = *record->getData();
    CLIConnectionServices* services = nullptr;
    CLIMegaPort* port = nullptr;
    CLIPersistentConnectionPool* pool = nullptr;
    RangeState state;
    RangeState* stateToOpen = nullptr;  // in place of `state` when set
    bool schedulerOpen = true;
    std::set<int32_t> unverified;
    std::vector<std::string> hasVectors;
    std::vector<std::pair<int64_t, std::string>> written;
    std::vector<std::string> transfers;
    std::vector<std::pair<std::string, bool>> connections;
    int statesClosed = 0;
    int64_t dl = 0, ul = 0, peerSent = 0;
    int64_t allowance = 0;  // bytes the ratio lets go to peers; 0: no ratio
    int64_t recvBudget = -1;
    std::string bytes;
    MemorySource source{bytes};
    std::unique_ptr<FECEncoder> encoder;
    std::unique_ptr<FECDecoder> decoder;
};

}  // namespace CLIZuriTestFakes
