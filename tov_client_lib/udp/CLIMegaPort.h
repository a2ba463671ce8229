// What the download engine asks of the Zuri transport: the UDP port with its connections. The
// agent has no Zuri port yet (the factory creates none and the engine runs without one).
// Belongs to the download manager's thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "CLIDownloadManager.h"

struct DWNetEventSet;

// One Zuri connection.
class CLIMegaSocket {
public:
    enum State { CONNECTING, SYN_SENT, SYN_RCVD, SYN_MATCHED, ESTAB, CLOSING, CLOSED, CLEANUP };
    static constexpr int S_SEND_QUEUE_SIZE = 128;
    static constexpr int S_DATA_HEADER_SIZE = 6;

    virtual ~CLIMegaSocket();
    virtual State getState() const = 0;
    // The Peer driving the connection; null when none.
    virtual CLIDownloadManager::Peer* getOwner() const = 0;
    virtual void setOwner(CLIDownloadManager::Peer* owner) = 0;
    // For log lines.
    virtual std::string getRemoteAddress() const = 0;
    // The peer's Zuri token (0 to 65535), which a source made from the connection carries.
    virtual int getToken() const { return 0; }
    // Queues one DATA payload with the next 16-bit sequence number and returns it; -1 when the
    // send queue is full.
    virtual int queuedSend(const void* bytes, int length) = 0;

    // What became of one queued DATA packet (kind 3: cleared from the queue).
    struct SendFeedback {
        int sequence = 0;
        int kind = 0;
    };
    // Pops the oldest received DATA payload; false when none is queued.
    virtual bool recv(std::string& payload, int& sequence);
    // Moves the pending send-feedback records to the caller; false when none.
    virtual bool takeFeedback(std::vector<SendFeedback>& records);
};

class CLIMegaPort {
public:
    virtual ~CLIMegaPort();
    // Microseconds until it wants to be called again; reopens a closed socket itself and
    // refills the send allowance from the rate limit (capped at one second's worth).
    virtual int64_t update() = 0;
    // Reads and dispatches every pending datagram; adds each connection that received data.
    virtual void processPackets(std::set<CLIMegaSocket*>& received) = 0;
    virtual void updateEventSet(DWNetEventSet* eventSet, bool remove) = 0;
    // Its connections in slot order.
    virtual std::vector<CLIMegaSocket*> getSockets() const = 0;
    virtual void closeSocket(CLIMegaSocket* socket) = 0;

    // Bytes per second; 0: no limit.
    void setRateLimit(int64_t bytesPerSecond) { _rateLimit = bytesPerSecond; }
    int64_t getRateLimit() const { return _rateLimit; }

private:
    int64_t _rateLimit = 0;
};
