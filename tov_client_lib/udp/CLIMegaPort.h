// The agent's one UDP port for peer traffic. It owns every Zuri connection, gives each a slot
// (in increasing order from a random start), reads every datagram that arrives and hands each
// Zuri packet to the connection it addresses, keeps SYNs that arrive before their connection
// exists (for 5 s) and queues the "DWP/2.0" text messages for the STUN client, which sends
// through this port so that the public address it learns is this one. A dead or unopenable UDP
// socket is reopened with pauses doubling from 250 ms to 30 minutes.
//
// The queues from the network are bounded: 100 text messages, 256 unmatched SYNs. Belongs to
// the download manager's thread. With a reader of its own (the agent's port), a thread of the
// port reads the socket in batches and settles there whatever no connection can take (a
// malformed datagram, a packet for no slot, a SYN for no connection, a text message), so that a
// flood of them never reaches the download manager's thread; only packets for a connection are
// handed over, and the thread is woken for them. What both threads touch is under m_lock.
#pragma once

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CLIMegaSocket.h"
#include "DWClock.h"
#include "DWEvent.h"
#include "DWLogLimiter.h"
#include "DWNet.h"
#include "DWTime.h"

class CLIConfig;

class CLIMegaPort {
public:
    static constexpr size_t S_MAX_STUN_QUEUE = 100;
    static constexpr size_t S_MAX_UNMATCHED_SYNS = 256;
    static constexpr size_t S_MAX_DATAGRAMS_PER_CALL = 256;
    // Datagrams one receive call takes.
    static constexpr size_t S_READ_BATCH = 64;
    // Packets for connections the reader holds for the manager's thread; past them it leaves
    // the rest in the socket's buffer.
    static constexpr size_t S_MAX_HANDED_OVER = 4096;
    static constexpr int64_t S_UNMATCHED_SYN_USEC = 5'000'000;
    static constexpr int64_t S_CLOSING_SILENCE_USEC = 10'000'000;
    static constexpr int64_t S_REOPEN_USEC = 250'000;
    static constexpr int64_t S_MAX_REOPEN_USEC = 1'800'000'000;

    // A SYN whose token matched no connection yet.
    struct UnmatchedSyn {
        int64_t arrivalUsec = 0;  // refreshed when the same token arrives again
        std::string sender;
        CLIMegaPacket_SYN syn;
    };

    // config: client.ini (MinRtoMsec, MinStoMsec), not owned; may be null. Opens nothing: the
    // first update does. ownReader: the socket is read on a thread of the port (see above);
    // without it processPackets reads the socket itself.
    explicit CLIMegaPort(CLIConfig* config = nullptr, DWClock clock = DWSystemClock(),
                         bool ownReader = false);
    // Closes the UDP socket; deletes the closed sockets and those without owner (an owner still
    // holds the others). The manager removes the event-set entry first.
    virtual ~CLIMegaPort();
    CLIMegaPort(const CLIMegaPort&) = delete;
    CLIMegaPort& operator=(const CLIMegaPort&) = delete;

    // Opens or reopens the socket when due, updates the connections; returns the wait in µs
    // until the next call is needed.
    virtual int64_t update();
    // Reads and dispatches the waiting datagrams, at most S_MAX_DATAGRAMS_PER_CALL; `received`
    // gets (only) the connections that got a packet. With its own reader: the packets it handed
    // over, as many at most.
    virtual void processPackets(std::set<CLIMegaSocket*>& received);
    // The handling of one datagram of processPackets.
    void processDatagram(const std::string& datagram, const std::string& sender,
                         std::set<CLIMegaSocket*>& received);
    // A new connection to a peer's Zuri address (checked by the caller) with the shared token;
    // the port owns it and deletes it some time after closeSocket.
    virtual CLIMegaSocket* openSocket(const std::string& address, int token);
    virtual void closeSocket(CLIMegaSocket* socket);
    // In slot order.
    virtual std::vector<CLIMegaSocket*> getSockets() const;
    // One datagram; dropped with a Warn line while the port is closed.
    void send(const std::string& host, const char* bytes, int length);
    // The oldest queued "DWP/2.0" datagram; false when none.
    bool popStunMessage(std::string& text, std::string& sender);
    std::string getLocalAddress() const { return m_localAddress; }
    std::string getExternalAddress() const { return m_externalAddress; }
    // What the STUN client learned.
    void setExternalAddress(const std::string& address) { m_externalAddress = address; }
    // Adds the socket to the set while open (with its own reader: the reader's signal, set while
    // packets wait for processPackets; text messages wait for the STUN client's next pass);
    // removes the entry when asked or when closed.
    virtual void updateEventSet(DWNetEventSet* eventSet, bool remove);

    // Bytes per second for the throttled connections; 0: no limit.
    void setRateLimit(int64_t bytesPerSecond) { m_sendRate = bytesPerSecond; }
    int64_t getRateLimit() const { return m_sendRate; }

    // For tests and diagnostics.
    bool isOpen() const { return m_udpPort != nullptr; }
    DWNetUdpPort* getUdpPort() const { return m_udpPort; }
    std::deque<UnmatchedSyn> getUnmatchedSyns() const;
    size_t getStunQueueLength() const;
    // Packets the reader handed over that processPackets has not taken yet.
    size_t getHandedOverCount() const;
    bool hasOwnReader() const { return m_ownReader; }
    size_t getClosingCount() const { return m_closingSockets.size(); }
    int64_t getReopenIntervalUsec() const { return m_reopenTimer.interval; }
    // The next openSocket's slot follows this one.
    void setLastSlot(int slot) { m_lastSlot = slot; }

private:
    struct Datagram {
        std::string bytes;
        std::string sender;
    };

    int64_t _now() const { return m_clock(); }
    // Reads at most `most` datagrams and settles each that no connection can take; those left
    // for a connection go to `live`. The number read; 0 when none waited.
    size_t _readBatch(size_t most, std::vector<Datagram>& live);
    // Under m_lock: settles a datagram no connection can take (true), or leaves it (false).
    bool _settle(std::string_view datagram, const std::string& sender);
    // Under m_lock: a SYN for no connection waits for one.
    void _queueUnmatchedSyn(const std::string& sender, const CLIMegaPacket_SYN& syn);
    // A packet for a connection, on the manager's thread.
    void _dispatch(const std::string& datagram, const std::string& sender,
                   std::set<CLIMegaSocket*>& received);
    // Under m_lock: the slots and tokens of the connections in the table.
    void _noteLive(int slot, uint16_t token);
    void _noteGone(int slot, uint16_t token);
    void _startReader();
    void _stopReader();
    void _readerLoop();
    bool openPort();
    bool checkAlive();
    void updateLoopTimer(int64_t now);
    int generateNextSlot();
    int64_t updateSockets(int64_t now);
    void noteReportedAddress(const std::string& reported);
    void removeEventSetEntry();

    CLIConfig* m_config;
    int64_t m_sendRate = 0;
    DWNetUdpPort* m_udpPort = nullptr;
    std::string m_localAddress;
    std::string m_externalAddress;
    std::deque<std::pair<std::string, std::string>> m_stunQueue;  // sender, text
    DWTimer m_reopenTimer;
    int64_t m_lastLoopUsec = 0;
    int m_lastSlot = 0;
    std::map<int, CLIMegaSocket*> m_slotTable;
    std::list<CLIMegaSocket*> m_closingSockets;
    std::deque<UnmatchedSyn> m_unmatchedSyns;
    int64_t m_lastBudgetUsec = 0;
    int64_t m_byteBudget = 0;
    DWNetEventSetEntry* m_eventSetEntry = nullptr;
    DWNetEventSet* m_eventSet = nullptr;
    DWClock m_clock;
    const bool m_ownReader;
    // m_stunQueue, m_unmatchedSyns and what follows.
    mutable std::mutex m_lock;
    std::bitset<65536> m_liveSlots;
    std::bitset<65536> m_unmatchedTokens;                 // the tokens of m_unmatchedSyns
    std::unordered_map<uint16_t, uint32_t> m_liveTokens;  // token: connections holding it
    std::deque<Datagram> m_handedOver;
    // Set while m_handedOver holds anything; the manager's wait watches it.
    DWEvent m_signal = nullptr;
    DWNetUdpPort m_signalPort;  // the signal's descriptor, as the event set takes it
    std::thread m_reader;
    DWEvent m_stopReader = nullptr;
    std::atomic<bool> m_readerStop{false};
    std::condition_variable m_room;
    // A serious receive error: the socket is dead.
    std::atomic<bool> m_receiveFailed{false};
    // Receive buffers of one batch (one thread reads at a time).
    std::vector<char> m_batchBytes;
    // Anyone can send what these lines report: each is written once per interval with a count.
    DWLogLimiter m_rejectedLog{m_clock};
    DWLogLimiter m_textDroppedLog{m_clock};
    DWLogLimiter m_synQueuedLog{m_clock};
    DWLogLimiter m_synDroppedLog{m_clock};
    DWLogLimiter m_synGivenUpLog{m_clock};
    DWLogLimiter m_unknownSlotLog{m_clock};
};
