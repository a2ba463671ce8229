// Fakes for the tests of the pool and the TCP sources: the download manager's side over a real
// event set, a Zuri connection with a receive queue, and loopback TCP pairs.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CLIConnectionServices.h"
#include "CLIDownloadManager_Peer.h"
#include "CLIDwpSource.h"
#include "CLIFileAttributes.h"
#include "CLIHttpSource.h"
#include "CLIMegaPort.h"
#include "CLIScheduler.h"
#include "DWJsonLocking.h"
#include "DWNet.h"

namespace CLISourcesTestFakes {

// Hands out the queued ranges; nothing when the queue is empty.
class QueueState : public CLIScheduler::SourceState {
public:
    QueueState() : SourceState("q", 0, false, 0) {}
    // Ranges leave in the order they were queued and at their queued size, since the two other
    // arguments are ignored. On false the caller's range is left untouched.
    bool getRangeRequest(CLIScheduler::ByteRange& range, bool, int32_t) override {
        if (ranges.empty()) return false;
        range = ranges.front();
        ranges.pop_front();
        return true;
    }
    // The block list form yields nothing, so a test steers a source only through the byte ranges
    // above.
    bool getRangeRequest(BlockRangeList&) override { return false; }
    // A cancelled range is only noted. It does not return to the queue, so it is not handed out
    // again unless the test queues it again.
    void cancelRange(const CLIScheduler::ByteRange& range) override { cancelled.push_back(range); }
    int32_t getRequestLimit() override { return -1; }
    void setHas(const uint8_t*, int32_t, int32_t) override {}
    // The cancelled ranges as (offset, length) pairs.
    std::vector<std::pair<int64_t, int64_t>> cancelledPairs() const {
        // Plain pairs can be compared with a literal list in one EXPECT_EQ. They keep the order of
        // the cancellations.
        std::vector<std::pair<int64_t, int64_t>> pairs;
        for (const CLIScheduler::ByteRange& range : cancelled)
            pairs.emplace_back(range.offset, range.length);
        return pairs;
    }
    std::deque<CLIScheduler::ByteRange> ranges;
    std::vector<CLIScheduler::ByteRange> cancelled;

protected:
    bool _onRecvBlock(int32_t) override { return true; }
};

// Stands in for the manager without deciding anything itself: calls are recorded in public fields,
// and the answers come from flags the test sets beforehand. Event set and TCP sockets are real, so
// peers see true readiness, and pump drives them.
class FakeConnectionServices : public CLIConnectionServices {
public:
    FakeConnectionServices() : eventSet(DWNetEventSetOpen()) {}
    ~FakeConnectionServices() override {
        // A successful DWP switch leaves its socket with this object, so these sockets must be
        // closed here or they would leak.
        for (DWNetTcpSocket* socket : switchedSockets) DWNetTcpSocketClose(socket);
        DWNetEventSetClose(eventSet);
    }

    DWNetEventSetEntry* addTCPSocketEntry(DWNetTcpSocket* socket) override {
        // Adds count up and removals count down, so entries back at 0 means that as many entries
        // were removed as were added.
        ++entries;
        return DWNetEventSetAddTCPSocketEntry(eventSet, socket);
    }
    void removeTCPSocketEntry(DWNetEventSetEntry* entry) override {
        --entries;
        DWNetEventSetRemoveEntry(eventSet, entry);
    }
    // Ends the life of the socket, so the caller must not use it afterwards. The farewell is
    // recorded as given, and a separate copy goes to the send call.
    void closeTcpSocket(DWNetTcpSocket* socket, const std::string& farewell) override {
        farewells.push_back(farewell);
        std::string text = farewell;
        DWNetTcpSocketSendString(socket, text);
        DWNetTcpSocketClose(socket);
    }
    // Only the pointer is noted. The connection is neither closed nor deleted, so it stays with
    // whoever made it.
    void closeMegaSocket(CLIMegaSocket* socket) override { closedMega.push_back(socket); }
    bool validateSourceSwitch(const std::string& version, bool isDriftwing,
                              const std::string& masterVersion) override {
        // Recorded before the answer, so refused switches show up too. Version ver2 over DWP with
        // master version master1 is kept as ver2/dwp/master1.
        validated.push_back(version + (isDriftwing ? "/driftwing/" : "/dwp/") + masterVersion);
        return acceptSwitch;
    }
    // Unlike the DWP switch below, this one keeps no hold on the connection, even on success.
    bool switchDriftwingSource(const std::string& version, const std::string&,
                               CLIMegaSocket*) override {
        switched.push_back(version);
        return switchSucceeds;
    }
    bool switchDwpSource(const std::string& version, const std::string& peerAddress,
                         const std::string&, DWNetTcpSocket* socket) override {
        switched.push_back(version + "@" + peerAddress);
        // Ownership moves only on success. After a failed switch the socket still belongs to the
        // caller, and closing it here as well would close it twice.
        if (switchSucceeds) switchedSockets.push_back(socket);
        return switchSucceeds;
    }
    int32_t sendDriftwingSWITCH(CLIMegaSocket*, const std::string& version, int kind) override {
        driftwingSwitches.emplace_back(version, kind);
        return 0;
    }
    // Records the request and reports success without sending a packet. A test that needs the STOP
    // on the wire overrides this, calls it for the record and then queues the packet itself.
    bool sendVeveduStopForVersion(const std::string& version, CLIMegaSocket*,
                                  int chunkToken) override {
        veveduStops.emplace_back(version, chunkToken);
        return true;
    }
    void finishReceiveAhead() override {
        ++receiveAheadWaits;
        // The hook runs inside the call, which lets a test change state at the very moment a
        // source is waiting for its receive-ahead.
        if (onFinishReceiveAhead) onFinishReceiveAhead();
    }
    // The refusal set by the test; every question is kept ("<limit> <refusal>").
    std::string uploadRefusal(const boost::shared_ptr<CLIFileAttributes>&,
                              Shares joining) override {
        // The number in front is the value of joining, as in "0 uploads paused by user". An empty
        // refusal lets the upload through, and the question is kept in that case too.
        gateAsked.push_back(std::to_string(static_cast<int>(joining)) + " " + refusal);
        return refusal;
    }

    // One wait of the event set; each ready socket's Peer (its user pointer) gets update.
    // The count of peers that asked to be destroyed (pooled peers are gone by then).
    int pump(int64_t timeoutUsec, std::vector<CLIDownloadManager::Peer*>* finished = nullptr) {
        std::list<DWNetEvent> events;
        // Waits once, for at most timeoutUsec, so a test calls pump repeatedly until the state it
        // wants is reached.
        DWNetEventSetWait(eventSet, timeoutUsec, events);
        int done = 0;
        for (const DWNetEvent& event : events) {
            if (event.type != 0) continue;
            // The pointer is cast without a check, so the user data of a socket in this event set
            // must be a Peer or null. Null means no peer is attached, and the event is passed
            // over.
            auto* peer = static_cast<CLIDownloadManager::Peer*>(DWNetTcpSocketGetData(event.tcpS));
            if (!peer) continue;
            // Bit 1 of the flags becomes the first argument and bit 2 the second, so flags of 3
            // give update(true, true).
            if (peer->update((event.flags & 1) != 0, (event.flags & 2) != 0)) {
                ++done;
                // pump deletes no peer. The pointer is handed back so that the test can tell which
                // one ended and dispose of it where that is its job.
                if (finished) finished->push_back(peer);
            }
        }
        return done;
    }

    DWNetEventSet* eventSet;
    int entries = 0;
    // Switches are refused unless a test allows them, whereas a switch that is attempted succeeds
    // by default.
    bool acceptSwitch = false;
    bool switchSucceeds = true;
    std::vector<std::string> farewells;
    std::vector<CLIMegaSocket*> closedMega;
    std::vector<std::string> validated;
    std::vector<std::string> switched;
    std::vector<DWNetTcpSocket*> switchedSockets;
    std::vector<std::pair<std::string, int>> driftwingSwitches;
    std::vector<std::pair<std::string, int>> veveduStops;
    std::string refusal;
    std::vector<std::string> gateAsked;
    int receiveAheadWaits = 0;
    std::function<void()> onFinishReceiveAhead;
};

// The file of an HTTP source that is its only source: it asks for the ranges `state` hands out,
// keeps the last update result and ignores the rest; a test adds what it reads.
class QuietHttpFile : public CLIHttpSourceFile {
public:
    using R = CLIDownloadManager::HttpUpdateResult;

    explicit QuietHttpFile(std::string url) : m_url(std::move(url)) {}
    std::string getUrl() const override { return m_url; }
    bool hasZeroSize() const override { return false; }
    int64_t send(DWNetTcpSocket*, int64_t, int64_t) override { return 0; }
    void closeSchedulerSourceState(CLIScheduler::SourceState*) override {}
    void closeSource(CLIDownloadManager::Source*, bool) override {}
    void recordTransfer(const std::string&, int64_t, int64_t, int64_t, int64_t, CLITransferStatus,
                        bool, bool) override {}
    CLIConnectionServices* getConnectionServices() const override { return services; }
    int64_t getHttpSourceCount() const override { return 1; }
    int getTargetHTTPCount() override { return 1; }
    // Each open returns the same member, and closing does nothing, so queued and cancelled ranges
    // survive a reopened source and stay readable afterwards.
    CLIScheduler::SourceState* openSchedulerSourceState(CLIDownloadManager::Source*) override {
        return &state;
    }
    bool isSimpleDownloadMode() const override { return false; }
    bool handleHttpUpdateResult(CLIDownloadManager::Source*, const R& result) override {
        // Only the address is kept, so the result must outlive the file object's use of it, as a
        // shared constant like R::OK does.
        last = &result;
        // Compares identity, not content: a copy of R::OK would count as another result and return
        // false.
        return &result == &R::OK;
    }
    void setUnexpectedResponseError(int) override {}
    void setConnectivityError(int) override {}

    boost::shared_ptr<CLIFileAttributes> record{
        new CLIFileAttributes(nullptr, nullptr, nullptr, new DWJsonObject())};
    // Bound to the data inside record, so record must stay declared above it: members are
    // initialised in declaration order.
    DWJsonLockingData& attributes = *record->getData();
    CLIConnectionServices* services = nullptr;
    QueueState state;
    const R* last = nullptr;

private:
    std::string m_url;
};

// The file of a DWP source: 5,000,000 bytes in 1 MiB hash blocks, DOWNLOADING, with a version
// and a master version; what it is told is kept for the test.
class FakeDwpFile : public CLIDwpSourceFile {
public:
    FakeDwpFile() {
        attributes.setString("status", "DOWNLOADING");
        // With 1048576-byte blocks this size gives five hash blocks: four full ones cover 4194304
        // bytes, and the last holds the remaining 805696.
        attributes.setInt64("size", 5000000);
        attributes.setString("hash", "abcdef");
        attributes.setString("integrityVersion", "ver1");
        attributes.setString("integrityMasterVersion", "master1");
    }
    std::string getUrl() const override { return "http://file.test/big.bin"; }
    bool hasZeroSize() const override { return false; }
    void write(int64_t offset, int64_t count, const void* data,
               CLIDownloadManager::Source&) override {
        // The bytes are copied, because the buffer belongs to the caller. A count of zero or less
        // leaves no record.
        if (count > 0)
            written.emplace_back(
                offset, std::string(static_cast<const char*>(data), static_cast<size_t>(count)));
    }
    // The bytes of the file are their offsets' low bytes.
    int64_t send(DWNetTcpSocket* socket, int64_t offset, int64_t length) override {
        // One call offers at most 65536 bytes, so a longer range takes several calls with an
        // advancing offset, as with a real file that is sent piece by piece.
        std::string bytes(static_cast<size_t>(std::min<int64_t>(length, 65536)), '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((offset + static_cast<int64_t>(i)) & 0xff);
        // The socket may take fewer bytes than offered. The content depends only on the offset
        // (offset 300 gives 300 & 255 = 44), so a resumed send continues the same pattern and a
        // receiver can check any piece by itself.
        const int took = DWNetTcpSocketSend(socket, bytes.data(), static_cast<int>(bytes.size()));
        // A full socket and a failed one both come back as 0, so callers of this fake cannot tell
        // them apart here.
        return took > 0 ? took : 0;
    }
    void closeSchedulerSourceState(CLIScheduler::SourceState*) override { ++statesClosed; }
    void closeSource(CLIDownloadManager::Source*, bool) override {}
    void recordTransfer(const std::string& label, int64_t, int64_t, int64_t, int64_t,
                        CLITransferStatus status, bool, bool) override {
        // Kept as the label, a blank and the status number. Byte counts and times are dropped,
        // which leaves entries a test can compare exactly.
        transfers.push_back(label + " " + std::to_string(status.getNumber()));
    }
    int64_t getNumDLPeers() const override { return dl; }
    int64_t getNumULPeers() const override { return ul; }
    CLIConnectionServices* getConnectionServices() const override { return services; }
    int32_t getCustomerId() const override { return 7; }
    int64_t getHashBlockSize() const override { return hashBlockSize; }
    bool verifyHashblock(int32_t index) override {
        // The index is noted whether or not the block passes, so a test can also see repeated
        // checks. Blocks pass unless their index was put into failing.
        verified.push_back(index);
        return failing.count(index) == 0;
    }
    void rescheduleSoon() override { ++reschedules; }
    // These four calls change the same counters that the getters above return, so a source sees
    // its own effect on the peer counts. Back at the starting value means that the calls were
    // balanced.
    void incrementDLPeerCount() override { ++dl; }
    void decrementDLPeerCount() override { --dl; }
    void incrementULPeerCount() override { ++ul; }
    void decrementULPeerCount() override { --ul; }
    CLIScheduler::SourceState* openSchedulerSourceState(CLIDownloadManager::Source*) override {
        return &state;
    }
    CLIPersistentConnectionPool* getConnectionPool() const override { return pool; }

    boost::shared_ptr<CLIFileAttributes> record{
        new CLIFileAttributes(nullptr, nullptr, nullptr, new DWJsonObject())};
    DWJsonLockingData& attributes = *record->getData();
    CLIConnectionServices* services = nullptr;
    CLIPersistentConnectionPool* pool = nullptr;
    QueueState state;
    int64_t hashBlockSize = 1048576;
    std::set<int32_t> failing;
    std::vector<int32_t> verified;
    std::vector<std::pair<int64_t, std::string>> written;
    std::vector<std::string> transfers;
    int statesClosed = 0;
    int reschedules = 0;
    int64_t dl = 0, ul = 0;
};

// A Zuri connection whose received payloads a test queues.
class FakeMegaSocket : public CLIMegaSocket {
public:
    // Starts out established, so a source can use it at once without a handshake. The test can
    // move it to another state through the state reference.
    FakeMegaSocket() {
        m_address = "127.0.0.1:7000";
        m_state = ESTAB;
    }
    // Drops the packet and returns 0, which callers that test for a result of 0 or more take as
    // success.
    int queuedSend(const void*, int) override { return 0; }
    bool recv(std::string& payload, int& sequence) override {
        // An empty queue returns false and leaves payload and sequence as they were. Otherwise one
        // call delivers one payload, oldest first.
        if (received.empty()) return false;
        payload = received.front();
        received.pop_front();
        sequence = 0;
        return true;
    }
    bool takeFeedback(std::vector<SendFeedback>& records) override {
        ++feedbackTaken;
        // Cleared so that records left from an earlier call are not mistaken for new feedback.
        records.clear();
        return false;
    }

    // This and owner are references to inherited members, so a test reads and sets the
    // connection's real state rather than a copy.
    State& state = m_state;
    CLIDownloadManager::Peer*& owner = m_owner;
    std::deque<std::string> received;
    int feedbackTaken = 0;
};

// A connected loopback pair (client side first); both null when it could not be made.
inline std::pair<DWNetTcpSocket*, DWNetTcpSocket*> makeTcpPair() {
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // client must therefore ask the open port for its actual address.
    DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:0");
    if (!port) return {nullptr, nullptr};
    DWNetTcpSocket* client = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(port));
    DWNetTcpSocket* server = nullptr;
    // Starts away from 0, the value that ends the loop, so the client's connect is continued at
    // least once.
    int want = -1;
    // Both ends advance in turn on one thread, so neither step may block. With 200 microseconds of
    // sleep per unfinished round, the 10000 rounds give up after about 2 seconds.
    for (int i = 0; client && i < 10000 && (!server || want != 0); ++i) {
        if (!server) server = DWNetTcpPortAccept(port);
        DWNetTcpSocketOpenContinue(client, &want);
        if (!server || want != 0) usleep(200);
    }
    // The listening port is needed only for the accept. It is closed ahead of the check, so
    // success and failure both release it.
    DWNetTcpPortClose(port);
    if (!client || !server) {
        // One end may exist without the other, and it is closed here because the caller gets two
        // nulls and could not do it.
        if (client) DWNetTcpSocketClose(client);
        if (server) DWNetTcpSocketClose(server);
        return {nullptr, nullptr};
    }
    // Both sockets now belong to the caller, who must close them or hand them to something that
    // does.
    return {client, server};
}

}  // namespace CLISourcesTestFakes
