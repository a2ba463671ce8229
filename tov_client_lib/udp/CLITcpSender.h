// The congestion controller of one Zuri connection, modelled on a TCP sender with a Reno window:
// it decides whether the next DATA packet may go now, keeps the packets in flight, estimates the
// round trip from acknowledgements and reports the fate of every packet sent. It retransmits
// nothing: the block protocols above read the feedback records and decide what to send again.
//
//   pipe:   _pipeStartSeqNum ............ _pipeEndSeqNum   (16-bit, wrapping)
//           oldest not yet decided         number the next packet carries
//
// A packet is in flight while its bit (sequence number mod 256) is set. It leaves the pipe as
// acknowledged (kind 0), as lost after three later acknowledgements or a pipe collision (kind 1),
// or by the retransmission time-out (kind 2); each packet gets exactly one record. The
// retransmission timer runs only while a packet is in flight.
//
// Calling protocol of the owning socket: canSend(next sequence number) before each DATA packet,
// sending it only on true; onACK for every acknowledgement received, whatever number it carries;
// takeFeedback to move the records out. Acknowledgement numbers come from the remote peer: one
// outside the pipe is logged and changes nothing.
//
// Belongs to the download manager's thread; takes no lock.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DW.h"
#include "DWClock.h"

// Slots of the in-flight set: the window stays below it.
constexpr int CLITCP_MAXPIPE = 256;

// What became of a packet; the block sender counts the same four results.
enum DWTcpResult {
    DWTCPR_ACKNOWLEDGED = 0,
    DWTCPR_DROPPED = 1,    // lost after later acknowledgements, or a pipe collision
    DWTCPR_TIMED_OUT = 2,  // lost by the retransmission time-out
    DWTCPR_CLEARED = 3,    // discarded from the socket's send queue before it went out
    DWTCPR_COUNT = 4,
};
// "Acknowledged", "Dropped", "Timed Out", "Cleared"; empty for other values.
const char* DWTcpResultName(int result);

class CLITcpSender : public DWObject {
public:
    struct Feedback {
        uint16_t seqNum = 0;
        int32_t kind = DWTCPR_ACKNOWLEDGED;
    };
    // Reno; the only strategy there is.
    static constexpr int32_t S_STRATEGY_RENO = 0;
    static constexpr int32_t S_INITIAL_CWND = 4;
    static constexpr int64_t S_INITIAL_RTO_USEC = 1'000'000;
    static constexpr int64_t S_MAX_RTO_USEC = 5'000'000;

    // The first sequence number is random unless given.
    CLITcpSender(std::string name, int64_t minRtoUsec, int64_t minIdleUsec,
                 DWClock clock = DWSystemClock(), std::optional<uint16_t> firstSeqNum = {});

    // True when the packet numbered seqNum (which should be getNextSeqNum()) may go now; it then
    // counts as sent. waitUsec: when to try again, 0 while the window has room for another.
    bool canSend(unsigned short seqNum, int64_t& waitUsec);
    void onACK(unsigned short seqNum);
    // Moves the pending records to the caller; false when there are none.
    bool takeFeedback(std::vector<Feedback>& records);

    // The six invariants; a failure aborts.
    void test() override;

    const std::string& getName() const { return _name; }
    uint16_t getNextSeqNum() const { return _pipeEndSeqNum; }
    uint16_t getPipeStartSeqNum() const { return _pipeStartSeqNum; }
    bool isInFlight(uint16_t seqNum) const { return _inFlight.test(seqNum % CLITCP_MAXPIPE); }
    int32_t getCwnd() const { return _cwnd; }
    int32_t getSsthresh() const { return _ssthresh; }
    int32_t getPipe() const { return _pipe; }
    int64_t getRtt() const { return _rtt; }
    int64_t getRttVar() const { return _rttVar; }
    int64_t getRto() const { return _rto; }
    int64_t getMinRtt() const { return _minRTT; }
    int64_t getBwe() const { return _bwe; }
    int32_t getRttSeqNum() const { return _rttSeqNum; }
    int64_t getNumSent() const { return _numSent; }
    int64_t getNumACKs() const { return _numACKs; }
    int64_t getNumDrops() const { return _numDrops; }

private:
    void _dropPacket(unsigned short seqNum, int32_t kind);
    // The new slow-start threshold after a loss with `inFlight` packets in the pipe; logs nothing.
    int32_t _lossThreshold(int32_t inFlight, int64_t& westss) const;
    void _sampleRtt(int64_t nowUsec);
    void _endRttSample();
    void _timeOut();
    // Whether an acknowledgement number lies in the pipe: (a - start) mod 2^16 < (end - start).
    bool _inPipe(unsigned short seqNum) const;

    std::string _name;
    std::bitset<CLITCP_MAXPIPE> _inFlight;
    unsigned short _pipeStartSeqNum;
    unsigned short _pipeEndSeqNum;
    int32_t _cwnd = S_INITIAL_CWND;
    int32_t _ssthresh = 2147483647;
    int32_t _pipe = 0;
    int64_t _rtt = 0;
    int64_t _rttVar = 0;
    int32_t _rttSeqNum = -1;
    int64_t _rttTimestampUsec = 0;
    int64_t _rtoTimestampUsec = 0;
    int64_t _rto = S_INITIAL_RTO_USEC;
    int64_t _minRtoUsec;
    int64_t _minIdleUsec;
    int64_t _lastSendUsec = 0;
    int64_t _numSent = 0;
    int64_t _numACKs = 0;
    int64_t _numDrops = 0;
    int64_t _ackCount = 0;  // acknowledgements since the window last grew in avoidance
    std::vector<Feedback> _feedback;
    int32_t _strategy = S_STRATEGY_RENO;
    int64_t _minRTT = 0;
    int64_t _bwe = 0;  // bytes per second
    DWClock _clock;
};

// The pacing of a socket in blast mode: a packet count per interval, then a pause.
class CLIBlastPacer {
public:
    CLIBlastPacer(int32_t packetsPerInterval, int32_t intervalMsec,
                  DWClock clock = DWSystemClock());

    // True when a packet may go now; waitUsec: 1 within an interval, the time until the next
    // interval after its last packet, or the rest of the pause on false.
    bool canSend(int64_t& waitUsec);

private:
    int64_t _nextTimeUsec = 0;       // end of the pause, 0 when none
    int64_t _intervalStartUsec = 0;  // when the current interval began
    int64_t _packetCount = 0;
    int32_t _packetsPerInterval;
    int32_t _intervalMsec;
    DWClock _clock;
};
