/*
 * Decides when packets with 16-bit sequence numbers may go out and records what became of them,
 * without sending or resending anything itself. In CLITcpSender, canSend() admits a packet to the
 * pipe, the range of numbers being tracked, and onACK() settles it, adjusting round-trip time,
 * window and losses on the way. Both can leave records for takeFeedback() to hand over. Time-outs
 * are noticed only inside canSend(), so the caller has to come back after the wait it was given.
 * CLIBlastPacer works on its own and limits packets per interval.
 */
#include "CLITcpSender.h"

#include <algorithm>
#include <cstdlib>

#include "DWStrUtils.h"

namespace {

// a is at or after b.
bool seqAtOrAfter(unsigned short a, unsigned short b) {
    // The difference wraps at 16 bits, so 2 against 65534 gives 4 and counts as later, while the
    // reverse gives 65532 and does not.
    return static_cast<unsigned short>(a - b) < 32768;
}

std::string str(int64_t value) {
    return std::to_string(value);
}

}  // namespace

const char* DWTcpResultName(int result) {
    static const char* const names[DWTCPR_COUNT] = {"Acknowledged", "Dropped", "Timed Out",
                                                    "Cleared"};
    return result >= 0 && result < DWTCPR_COUNT ? names[result] : "";
}

CLITcpSender::CLITcpSender(std::string name, int64_t minRtoUsec, int64_t minIdleUsec, DWClock clock,
                           std::optional<uint16_t> firstSeqNum)
    : _name(std::move(name)),
      _pipeStartSeqNum(firstSeqNum ? *firstSeqNum : static_cast<uint16_t>(DWRandom() & 0xFFFF)),
      _pipeEndSeqNum(_pipeStartSeqNum),
      _minRtoUsec(minRtoUsec),
      _minIdleUsec(minIdleUsec),
      _clock(std::move(clock)) {}

// Runs on entry to and exit from the methods that move packets. The last line ties the counters
// together: a packet sent is in flight, acknowledged or dropped, so _pipe must not change without
// its counterpart.
void CLITcpSender::test() {
    DW_ASSERT(DWLogCh::CLI_TCP, _cwnd >= 1);
    DW_ASSERT(DWLogCh::CLI_TCP, _ssthresh >= 1);
    DW_ASSERT(DWLogCh::CLI_TCP, _cwnd < CLITCP_MAXPIPE);
    DW_ASSERT(DWLogCh::CLI_TCP, _rttVar >= 0);
    DW_ASSERT(DWLogCh::CLI_TCP, _rtt >= 0);
    DW_ASSERT(DWLogCh::CLI_TCP, _numSent == (_pipe + _numACKs + _numDrops));
}

bool CLITcpSender::takeFeedback(std::vector<Feedback>& records) {
    if (_feedback.empty()) return false;
    records.insert(records.end(), _feedback.begin(), _feedback.end());
    _feedback.clear();
    return true;
}

// Both distances are taken from the start of the pipe, which works across the wrap: from 65534 to
// 2 the width is 4, so 1 is inside and 2 is not. An empty pipe contains nothing.
bool CLITcpSender::_inPipe(unsigned short seqNum) const {
    return static_cast<unsigned short>(seqNum - _pipeStartSeqNum) <
           static_cast<unsigned short>(_pipeEndSeqNum - _pipeStartSeqNum);
}

// Half of the packets in flight but at least 8: 30 give 15, 10 give 8. westss, the bandwidth
// estimate as 1024-byte packets per minimum round trip, only feeds the callers' log lines.
int32_t CLITcpSender::_lossThreshold(int32_t inFlight, int64_t& westss) const {
    westss = std::max<int64_t>(_bwe * _minRTT / 1024 / 1000000, 8);
    if (_strategy != S_STRATEGY_RENO) {
        DW_LOG_ERROR(DWLogCh::CLI_TCP, "Invalid congestion control strategy #" + str(_strategy) +
                                           " for '" + _name + "', aborting.");
        DWAbort();
    }
    return std::max(inFlight / 2, 8);
}

void CLITcpSender::_endRttSample() {
    _rttSeqNum = -1;
    _rttTimestampUsec = 0;
}

void CLITcpSender::_timeOut() {
    // Saved before the sweep, because _dropPacket() counts _pipe down to 0.
    const int32_t inFlight = _pipe;
    // The sweep covers at most CLITCP_MAXPIPE - 1 numbers: the pipe never spans more.
    while (_pipeStartSeqNum != _pipeEndSeqNum) {
        if (isInFlight(_pipeStartSeqNum)) _dropPacket(_pipeStartSeqNum, DWTCPR_TIMED_OUT);
        ++_pipeStartSeqNum;
    }
    DW_ASSERT(DWLogCh::CLI_TCP, _pipe == 0);
    const int32_t oldCwnd = _cwnd;
    _pipe = 0;
    _cwnd = S_INITIAL_CWND;
    int64_t westss = 0;
    const int32_t renoss = _lossThreshold(inFlight, westss);
    _ssthresh = renoss;
    DW_LOG_INFO(DWLogCh::CLI_TCP, "RTO timeout on '" + _name + "' (_rtoSet=" + str(_rto) +
                                      ", cwnd=" + str(oldCwnd) + "->" + str(_cwnd) +
                                      ", renoss=" + str(renoss) + ", westss=" + str(westss) +
                                      ", ssthresh=" + str(_ssthresh) + ")");
    // Repeated time-outs double the wait up to the ceiling. With _rtt back at 0, the longer wait
    // holds until _sampleRtt() gets a new sample.
    _rto = std::min(2 * _rto, S_MAX_RTO_USEC);
    _rttSeqNum = -1;
    _rtt = 0;
    _rttVar = 0;
    _rtoTimestampUsec = 0;
    _rttTimestampUsec = 0;
}

bool CLITcpSender::canSend(unsigned short seqNum, int64_t& waitUsec) {
    test();
    DW_CHECK(DWLogCh::CLI_TCP, seqNum == _pipeEndSeqNum);
    DW_LOG_TRACE(DWLogCh::CLI_TCP,
                 "'" + _name + "': pipe=" + str(_pipe) + "/" + str(_cwnd) + " (" + str(_ssthresh) +
                     "), bwe=" + DWFormatByteSize(_bwe) + "ps, minRTT=" + str(_minRTT / 1000) +
                     "ms, RTT=" + str(_rtt / 1000) + "+/-" + str(_rttVar / 1000) + "ms");
    if (!_rtoTimestampUsec) DW_CHECK(DWLogCh::CLI_TCP, _rtoTimestampUsec || (_pipe < _cwnd));
    const int64_t now = _clock();

    // Comes before the window test, because a time-out empties the pipe and can make room for this
    // packet.
    if (_rtoTimestampUsec && now - _rtoTimestampUsec > _rto) _timeOut();

    if (_lastSendUsec && _rtt && now > _lastSendUsec + _rtt && now > _lastSendUsec + _minIdleUsec) {
        DW_LOG_TRACE(DWLogCh::CLI_TCP, "Idle connection, backing off CWND for '" + _name + "'");
        _cwnd = std::max(_cwnd / 2, S_INITIAL_CWND);
    }
    _lastSendUsec = now;

    // The wait is meant for the following packet. With a window of 4 and 2 in flight, this one
    // makes 3 and the next may follow at once; with 3 in flight it fills the window, and the wait
    // runs to the time-out.
    if (_pipe + 1 < _cwnd)
        waitUsec = 0;
    else if (_rtoTimestampUsec)
        waitUsec = std::max<int64_t>(_rtoTimestampUsec + _rto - now, 0);
    else
        waitUsec = _rto;

    if (_pipe >= _cwnd) {
        DW_LOG_TRACE(DWLogCh::CLI_TCP, "Should not send: too many packets in flight (" +
                                           str(_pipe) + "), max is " + str(_cwnd) +
                                           ". Packet sequence number is: " + str(seqNum) +
                                           ". Try again in: " + str(waitUsec) + "usec");
        test();
        return false;
    }

    // Numbers share the bits of _inFlight modulo CLITCP_MAXPIPE, so the pipe has to stay shorter
    // than that. It can grow long even with a small window, since acknowledged numbers newer than
    // an unsettled one still count towards its length.
    if (static_cast<unsigned short>(_pipeEndSeqNum + 1) % CLITCP_MAXPIPE ==
        _pipeStartSeqNum % CLITCP_MAXPIPE) {
        DW_LOG_WARN(DWLogCh::CLI_TCP, "Pipe collision on #" + str(_pipeEndSeqNum) + " for '" +
                                          _name + "', dropping first.");
        _dropPacket(_pipeStartSeqNum, DWTCPR_DROPPED);
        ++_pipeStartSeqNum;
    }

    _inFlight.set(_pipeEndSeqNum % CLITCP_MAXPIPE);
    ++_pipe;
    ++_pipeEndSeqNum;
    ++_numSent;
    if (!_rtoTimestampUsec) _rtoTimestampUsec = now;
    if (_rttSeqNum == -1) {
        DW_CHECK(DWLogCh::CLI_TCP, !_rttTimestampUsec);
        // Completed by an acknowledgement of a later packet, so that the sample spans a whole
        // round trip of the packet just sent.
        _rttSeqNum = _pipeEndSeqNum;
        _rttTimestampUsec = now;
    }
    test();
    return true;
}

// A first sample of 80000 sets _rtt to 80000, _rttVar to 40000 and _rto to 240000. A second of
// 96000 has an error of 16000, giving 82000, 34000 and 218000. _minRtoUsec is the lower bound for
// _rto. Without elapsed time nothing is updated, but the sample still ends.
void CLITcpSender::_sampleRtt(int64_t now) {
    auto fields = [&] {
        return str(_rtt) + ", _rttVar " + str(_rttVar) + ", nowUsec " + str(now) +
               ", _rttTimestampUsec " + str(_rttTimestampUsec) + ", _minRTT " + str(_minRTT) +
               ", _rttSeqNum " + str(_rttSeqNum);
    };
    if (now == _rttTimestampUsec) {
        DW_LOG_INFO(DWLogCh::CLI_TCP, "Ack received immediately: _rtt " + fields());
    } else if (now < _rttTimestampUsec) {
        DW_LOG_WARN(DWLogCh::CLI_TCP, "Time runs backwards! _rtt " + fields());
    } else {
        const int64_t sample = now - _rttTimestampUsec;
        if (_rtt == 0) {
            _rtt = sample;
            _rttVar = sample / 2;
        } else {
            const int64_t error = sample - _rtt;
            _rtt += error / 8;
            _rttVar += (std::llabs(error) - _rttVar) / 4;
        }
        _minRTT = _minRTT == 0 ? _rtt : std::min(_minRTT, _rtt);
        _rto = std::max(_rtt + 4 * _rttVar, _minRtoUsec);
    }
    _endRttSample();
}

void CLITcpSender::onACK(unsigned short seqNum) {
    test();
    DW_LOG_TRACE(DWLogCh::CLI_TCP, "Acknowledging #" + str(seqNum) + " for '" + _name + "'");
    const int64_t now = _clock();
    // A number outside the pipe shares its bit with a packet in flight at most by chance: taken
    // for that packet, it would walk the loss detection over the whole sequence space.
    if (!_inPipe(seqNum)) {
        DW_LOG_INFO(DWLogCh::CLI_TCP,
                    "Late acknowledgement on #" + str(seqNum) + " for '" + _name + "', ignoring.");
        test();
        return;
    }
    if (_rttSeqNum != -1 && seqAtOrAfter(seqNum, static_cast<unsigned short>(_rttSeqNum)))
        _sampleRtt(now);
    if (_rtt) {
        // Bytes per second, counting 1024 bytes per packet: 10 packets over 50000 usec give
        // 204800. _pipe still includes the packet being acknowledged.
        const int64_t sample = _pipe * int64_t(1'024'000'000) / _rtt;
        _bwe = _bwe == 0 ? sample : (9 * _bwe + sample) / 10;
    }
    // Inside the pipe but already settled, as a duplicate or a packet given up earlier, so the
    // counters and records stay as they are.
    if (!isInFlight(seqNum)) {
        DW_LOG_INFO(DWLogCh::CLI_TCP,
                    "Late acknowledgement on #" + str(seqNum) + " for '" + _name + "', ignoring.");
        test();
        return;
    }
    --_pipe;
    ++_numACKs;
    _feedback.push_back({seqNum, DWTCPR_ACKNOWLEDGED});
    _inFlight.reset(seqNum % CLITCP_MAXPIPE);
    _rtoTimestampUsec = now;

    // A packet is lost once three packets sent after it are acknowledged.
    bool dropped = false;
    if (seqNum != _pipeStartSeqNum) {
        // Walks back from seqNum, counting numbers no longer in flight, seqNum included. With 10
        // to 13 sent and 11 and 12 acknowledged, the count reaches 2 and 10 stays; the
        // acknowledgement of 13 makes it 3, and 10 is dropped.
        int later = 0;
        unsigned short walk = seqNum;
        const unsigned short stop = static_cast<unsigned short>(_pipeStartSeqNum - 1);
        for (; walk != stop; --walk) {
            if (later < 3) {
                if (!isInFlight(walk)) ++later;
            } else if (isInFlight(walk)) {
                _dropPacket(walk, DWTCPR_DROPPED);
                dropped = true;
            }
        }
        DW_ASSERT(DWLogCh::CLI_TCP, walk == (unsigned short)(_pipeStartSeqNum - 1));
    }
    while (_pipeStartSeqNum != _pipeEndSeqNum && !isInFlight(_pipeStartSeqNum)) ++_pipeStartSeqNum;
    DW_ASSERT(DWLogCh::CLI_TCP, _pipe >= 0);
    // Nothing left to time out: a timer still running would fire at the first send after a
    // pause longer than the time-out and treat an idle connection as a congested one.
    if (_pipe == 0) _rtoTimestampUsec = 0;

    if (dropped) {
        const int32_t oldCwnd = _cwnd;
        int64_t westss = 0;
        const int32_t renoss = _lossThreshold(_pipe, westss);
        _ssthresh = renoss;
        _cwnd = _ssthresh;
        DW_LOG_INFO(DWLogCh::CLI_TCP, "Packet dropped by '" + _name + "' (cwnd=" + str(oldCwnd) +
                                          "->" + str(_cwnd) + ", renoss=" + str(renoss) +
                                          ", westss=" + str(westss) +
                                          ", ssthresh=" + str(_ssthresh) + ")");
    } else if (_cwnd < _ssthresh) {
        // Below the threshold each acknowledgement adds one; from there on it takes a whole window
        // of them, so 20 turn 20 into 21. The cap keeps _cwnd within what test() demands.
        _cwnd = std::min(_cwnd + 1, CLITCP_MAXPIPE - 1);
        _ackCount = 0;
    } else if (++_ackCount >= _cwnd) {
        _ackCount = 0;
        _cwnd = std::min(_cwnd + 1, CLITCP_MAXPIPE - 1);
    }
    test();
}

void CLITcpSender::_dropPacket(unsigned short seqNum, int32_t kind) {
    test();
    DW_LOG_TRACE(DWLogCh::CLI_TCP, "Dropping packet #" + str(seqNum) + " for '" + _name + "'");
    _feedback.push_back({seqNum, kind});
    _inFlight.reset(seqNum % CLITCP_MAXPIPE);
    --_pipe;
    ++_numDrops;
    _ackCount = 0;
    // Without this packet, a later acknowledgement would stretch the sample beyond a round trip,
    // so it is abandoned.
    if (seqNum == _rttSeqNum) {
        DW_LOG_INFO(DWLogCh::CLI_TCP,
                    "Dropped RTT #" + str(seqNum) + ", resetting '" + _name + "'.");
        _endRttSample();
    }
    test();
}

CLIBlastPacer::CLIBlastPacer(int32_t packetsPerInterval, int32_t intervalMsec, DWClock clock)
    : _packetsPerInterval(std::max(packetsPerInterval, 1)),
      _intervalMsec(intervalMsec),
      _clock(std::move(clock)) {}

// With 3 packets per 10 ms, calls at 0, 100 and 200 usec pass, and the third returns a wait of
// 9800. A call at 5000 is refused; one at 10400 opens the interval that began at 10000, while one
// at 25000 begins a new interval there.
bool CLIBlastPacer::canSend(int64_t& waitUsec) {
    const int64_t now = _clock();
    const int64_t interval = int64_t(_intervalMsec) * 1000;
    if (_nextTimeUsec) {
        if (now < _nextTimeUsec) {
            waitUsec = _nextTimeUsec - now;
            return false;
        }
        // Intervals follow each other from where the last one began, so that the time a burst
        // takes and a late wake-up do not stretch every interval; one that fell a whole
        // interval behind starts afresh rather than catching up in a longer burst.
        _intervalStartUsec = now - _nextTimeUsec < interval ? _nextTimeUsec : now;
        _nextTimeUsec = 0;
    } else if (_packetCount == 0) {
        _intervalStartUsec = now;
    }
    if (++_packetCount % _packetsPerInterval != 0) {
        waitUsec = 1;
        return true;
    }
    // A burst that outlasted its interval still gets a pause of 1 usec, so the wait is never 0.
    _nextTimeUsec = std::max(_intervalStartUsec + interval, now + 1);
    waitUsec = _nextTimeUsec - now;
    return true;
}
