// One Zuri connection to one peer agent over the shared UDP port. Both peers know each other's
// Zuri address and one 16-bit token; each opens a socket with them and the two find each other
// by SYN, SYNACK and SYNACKACK, trying the peer's public address and, behind the same public
// address, its local one too: the path of the quickest SYNACK becomes the route, even after
// ESTAB. Established, it carries numbered DATA packets, each answered by an ACK, paced by the
// congestion controller or, in blast mode, by the fixed-rate pacer. Nothing is resent here: the
// owner reads what became of every packet from the feedback records. An idle connection sends a
// keepalive (DATA without payload) every second; FIN and FINACK end it.
//
//   CONNECTING -> SYN_SENT -(peer's SYN)-> SYN_RCVD / SYN_MATCHED -(SYNACK, SYNACKACK)-> ESTAB
//   ESTAB -(onClose)-> CLOSING;  any other -(onClose)-> CLEANUP
//   FIN -> CLOSED;  FINACK -> CLEANUP (the port then deletes it)
//
// The port creates, feeds, updates and deletes sockets; everything runs on the download
// manager's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CLIDownloadManager.h"
#include "CLIMegaPacket.h"
#include "CLITcpSender.h"
#include "DWClock.h"
#include "DWLogLimiter.h"
#include "DWTime.h"

class CLIMegaPort;

class CLIMegaSocket {
public:
    enum State { CONNECTING, SYN_SENT, SYN_RCVD, SYN_MATCHED, ESTAB, CLOSING, CLOSED, CLEANUP };
    static constexpr int S_SEND_QUEUE_SIZE = 128;
    static constexpr int S_INITIAL_SEND_QUEUE_SIZE = 4;
    static constexpr int S_DATA_HEADER_SIZE = CLIMEGA_DATA_HEADER_SIZE;

    // One address of the peer with its own send clock.
    struct MegaHost {
        std::string host;  // ip:port; empty when the peer has no such address
        int64_t lastSendUsec = 0;

        // Sends the packet when due at `rate` per second (a late caller catches up with up to
        // 10); returns the wait until it is due again. Not counted in the header bytes.
        int64_t send(CLIMegaPort* port, int rate, const std::string& packet, int64_t nowUsec);
    };

    // What became of one queued DATA packet: DWTcpResult kinds (3: cleared from the queue).
    struct SendFeedback {
        int sequence = 0;
        int kind = 0;
    };

    struct Stats {
        int64_t packetsSent = 0;
        int64_t packetsAcknowledged = 0;
        int64_t dataReceived = 0;
        int64_t dataOutOfOrder = 0;
        int64_t rttUsec = 0;
        int64_t bytesSent = 0;
        int64_t bytesReceived = 0;
    };

    // Aborts on an invalid Zuri address, a token outside 0-65535 or no port: callers check.
    // The first sequence number is random unless given.
    CLIMegaSocket(int token, CLIMegaPort* megaPort, const std::string& address, bool tryLocal,
                  int64_t minRtoUsec, int64_t minStoUsec, DWClock clock = DWSystemClock(),
                  std::optional<uint16_t> firstSeqNum = {});
    virtual ~CLIMegaSocket();
    CLIMegaSocket(const CLIMegaSocket&) = delete;
    CLIMegaSocket& operator=(const CLIMegaSocket&) = delete;

    State getState() const { return m_state; }
    static const char* stateName(int state);
    std::string getStateName() const { return stateName(m_state); }
    CLIDownloadManager::Peer* getOwner() const { return m_owner; }
    void setOwner(CLIDownloadManager::Peer* owner) { m_owner = owner; }
    int getToken() const { return m_token; }
    std::string getRemoteAddress() const { return m_address; }
    int getOurSlot() const { return m_ourSlot; }
    void setOurSlot(int slot) { m_ourSlot = slot; }
    int64_t getLastRecvUsec() const { return m_lastRecvUsec; }
    int64_t getCreatedUsec() const { return m_createdUsec; }
    // 0 until the connection reached ESTAB.
    int64_t getEstablishedUsec() const { return m_establishedUsec; }
    // Why a source over this connection should give it up at `now`: nothing heard for more than
    // silenceUsec, not established within connectUsec of its creation, or past ESTAB; the text
    // follows the source's quoted name in its log line ("': inactive for 5000ms."). "" while it
    // lives.
    std::string deadReason(int64_t now, int64_t silenceUsec, int64_t connectUsec) const;

    // Queues one DATA payload and returns its sequence number; -1 when the queue is full.
    virtual int queuedSend(const void* bytes, int length);
    // The oldest received payload; false when none.
    virtual bool recv(std::string& payload, int& sequence);
    // Moves the pending feedback records to the end of the caller's vector; false when none.
    virtual bool takeFeedback(std::vector<SendFeedback>& records);
    // Every queued packet becomes feedback "Cleared"; their numbers are given out again.
    void clearSendQueue();
    Stats getStats() const;

    // Packet handlers; the port has converted the fields to host order.
    void onSYN(const std::string& from, const CLIMegaPacket_SYN& syn, bool matched);
    void onSYNACK(const CLIMegaPacket_SYNACK& synack, const std::string& from);
    void onSYNACKACK(const std::string& from);
    void onDATA(const std::string& datagram, const std::string& from,
                const CLIMegaPacket_Header& header);
    void onACK(uint16_t seqNum);
    void onFIN(const std::string& from);
    void onFINACK();
    // Sends what is due; lowers waitUsec to when this socket next needs attention. budget:
    // bytes a throttled socket may still send in this pass.
    void onUpdate(int64_t& waitUsec, int ourSlot, int64_t& budget);
    // Begins the close (a FIN when established) and forgets the owner.
    void onClose();
    // The hole punch towards the peer's public address, counted as header bytes sent.
    void sendHolePunch(const std::string& host);

    // For tests and diagnostics.
    size_t getSendQueueLength() const { return m_sendQueue.size(); }
    unsigned getSendQueueLimit() const { return m_sendQueueLimit; }
    const std::string& getRouteHost() const { return m_route.host; }
    const std::string& getNatHost() const { return m_natHost.host; }
    const std::string& getLanHost() const { return m_lanHost.host; }
    int getTheirSlot() const { return m_theirSlot; }
    int64_t getBestRtt() const { return m_bestRtt; }
    const CLITcpSender& getSender() const { return m_sender; }

    // Read and set by the owners.
    State m_state = CONNECTING;
    CLIDownloadManager::Peer* m_owner = nullptr;
    bool m_throttled = false;
    bool m_blastMode = false;
    CLIBlastPacer m_pacer;
    uint32_t m_consecutiveSwitchFailures = 0;

protected:
    // A double of the engine's tests: no port, no peer; never handed to a port.
    CLIMegaSocket();

    std::string m_address;
    // The times and queues a test double sets.
    int64_t m_createdUsec = 0;
    int64_t m_establishedUsec = 0;
    int64_t m_lastRecvUsec = 0;
    std::deque<std::string> m_sendQueue;
    unsigned m_sendQueueLimit = S_INITIAL_SEND_QUEUE_SIZE;

private:
    struct Received {
        std::string datagram;
        int seqNum = 0;
    };

    int64_t _now() const { return m_clock(); }
    void _received(int headerBytes);
    // Sends directly through the port, counting the bytes beyond the payload.
    void _send(const std::string& host, const std::string& packet, int headerBytes);
    void _checkTheirSlot();
    uint16_t _elapsedMsec() const;
    void _updateEstablished(int64_t& waitUsec, int64_t& budget);

    CLIMegaPort* m_megaPort = nullptr;
    std::string m_logPrefix;
    uint16_t m_token = 0;
    DWClock m_clock;
    // SYNACKs and SYNACKACKs refused: anyone who finds the slot can send them at will.
    DWLogLimiter m_refusedSynackLog{m_clock};
    DWLogLimiter m_refusedSynackackLog{m_clock};
    bool m_tryLocal = false;
    int64_t m_dataReceived = 0;
    int64_t m_dataOutOfOrder = 0;
    int64_t m_payloadBytesReceived = 0;
    int64_t m_headerBytesReceived = 0;
    int64_t m_headerBytesSent = 0;
    std::deque<Received> m_recvQueue;
    std::vector<SendFeedback> m_feedback;
    uint16_t m_nextSeqNum = 0;
    int64_t m_payloadBytesQueued = 0;
    int m_ourSlot = -1;
    int m_theirSlot = -1;
    MegaHost m_lanHost;
    MegaHost m_natHost;
    MegaHost m_route;
    CLITcpSender m_sender;
    int32_t m_highestRecvSeqNum = -1;
    DWTimer m_keepAliveTimer;
    int64_t m_bestRtt = 0;
    std::set<uint16_t> m_keepAliveSeqNums;
};
