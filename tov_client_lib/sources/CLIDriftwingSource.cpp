/*
 * Trades blocks of one file with one peer, in both directions over one Zuri connection. A pass in
 * update finishes a pending switch, lets the download follow the file's state, announces our
 * blocks, handles received packets, asks for more, uploads, and last checks for a dead connection.
 * _sourceState exists while downloading and _sender while uploading, so each direction starts and
 * stops by itself. _sequences remembers what each queued packet carried, so that feedback on it
 * reaches the sender or resends the HAS. A true from update ends the source.
 */
#include "CLIDriftwingSource.h"

#include <algorithm>

#include "CLIBlockSender.h"
#include "CLIConnectionServices.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIMegaSocket.h"
#include "CLIZuriPayloads.h"
#include "DW.h"
#include "DWLog.h"
#include "DWMegaUtilsZuri.h"

namespace {
const auto& CH = DWLogCh::CLI_DOWNLOAD_MANAGER_DRIFTWING_SOURCE;
using FA = DWFileAttributes;
namespace P = CLIDriftwing;

std::string str(int64_t value) {
    return std::to_string(value);
}

// A zero divisor gives 0, so averages can be logged before any packet has been counted.
int64_t quotient(int64_t dividend, int64_t divisor) {
    return divisor ? dividend / divisor : 0;
}
}  // namespace

CLIDriftwingSource::CLIDriftwingSource(CLIZuriSourceFile* file, CLISharedData* sharedData,
                                       CLIGlobalData* globalData, const std::string& address,
                                       int token, DWJsonLockingData* configuration,
                                       CLIMegaSocket* connection, bool initiate,
                                       int32_t initialSpeed,
                                       const boost::shared_ptr<CLIFileAttributes>& record,
                                       DWClock clock)
    : DriftwingSource(globalData, file, configuration, initialSpeed, record, std::move(clock)),
      _sharedData(sharedData),
      // Expired from the start: the first REQUEST goes out at once.
      _requestTimer(0, 1),
      _uploadPending(connection != nullptr || initiate),
      _reused(connection != nullptr || initiate),
      _initiate(initiate),
      _switchStart(_now()) {
    if (_globalData) _globalData->increment(CLIGlobalData::currentDriftwingSources, 1);
    DW_LOG_INFO(CH, "Created driftwing source to '" + address + "'");
    _zuriFile->addPerformanceLogEntry(address, 0);
    _openConnection(CH, address, token, connection);
    // An adopted connection has already carried bytes for others. Its counters are kept as a
    // baseline for _stopDownloading: with 5,000 received at this point and 12,000 at the end,
    // 7,000 are recorded for this source.
    if (connection) {
        const CLIMegaSocket::Stats stats = _s->getStats();
        _baselineSent = stats.bytesSent;
        _baselineReceived = stats.bytesReceived;
    }
}

void CLIDriftwingSource::stopDownloading() {
    // _downloadStarted alone is enough: a start that never got a scheduler state is still recorded
    // as a transfer.
    if (_sourceState || _downloadStarted) _stopDownloading();
}

// ---- one pass ----

bool CLIDriftwingSource::update(bool, bool) {
    _lastUpdateTime = _now();
    if (_reused && !_switchDone) {
        bool destroy = false;
        // True ends this pass, and destroy then says whether the source ends too. On false the
        // ordinary pass goes on at once.
        if (_switchPhase(destroy)) return destroy;
    }
    // Tried again in each pass while no state is open, since _startDownloading gives up before
    // ESTAB or when the scheduler has no room.
    if (!_sourceState && isDownloading()) _startDownloading();
    if (_sourceState && !isDownloading()) _stopDownloading();
    // The first HAS waits for ESTAB because sendHASVectors drops the vectors in any other state,
    // and setting the flag earlier would lose the announcement.
    if (!_hasSent && _s->getState() == CLIMegaSocket::ESTAB) {
        sendHASVectors();
        _hasSent = true;
    }
    if (_processRecv(false)) return true;
    // Asked before its HAS, a peer would be asked for blocks it may not hold; the timer stays
    // expired meanwhile, so the first REQUEST leaves in the pass that brings the HAS.
    if (_sourceState && isDownloading() && !_peerHas.empty()) {
        const int64_t now = _now();
        if (_requestTimer.checkAndRestart(now)) {
            // The meter samples as blocks arrive; a peer that sent all it was asked within a
            // tenth of a second of the last sample sends nothing more before this REQUEST, which
            // would then be sized by the rate of a second ago and the ramp would stall every
            // other REQUEST. Sampled here, it counts what the peer delivered.
            _sourceState->updateSpeed();
            // A peer still downloading may hold what we want after its next HAS: only one that
            // holds the whole file is of no more use.
            if (!_sendREQUEST(false) && _sourceState->holdsWholeFile()) {
                DW_LOG_TRACE(CH,
                             "Scheduler decided that it does not need source '" + getName() + "'.");
                setForReuse();
                return true;
            }
            // A state without a limit still asks no more than once a second.
            const int32_t limit = _sourceState->getRequestLimit();
            // The limit serves as an interval in microseconds: 250,000 brings the next REQUEST
            // after a quarter of a second.
            _requestTimer.interval = limit > 0 ? limit : 1'000'000;
        } else if (_awaitingRequested && _sourceState->getRangeList().empty()) {
            // A peer that sent all it was asked before the second is out would idle until
            // then: while its rate is measured from what it was asked, each second could ask
            // only a few times the second before, and the origin fills the gap meanwhile. It is
            // asked again at once, for blocks no other source holds (taking work from others
            // stays with the REQUEST of the second); the second counts from this REQUEST, so a
            // peer whose ranges never run dry is asked once a second as before.
            _sourceState->updateSpeed();
            if (_sendREQUEST(true)) _requestTimer.start = now;
        }
    }
    // _sender may have been created by a packet handled earlier in this pass, so the upload can
    // begin without waiting for the next one.
    if (_sender && _upload()) return true;
    return _connectionDead(S_SILENCE_USEC, S_CONNECT_USEC);
}

// Returns true when the source should end. It may drop _sender on the way, so a caller that goes
// on has to look at _sender again.
bool CLIDriftwingSource::_refuseUpload() {
    using Shares = CLIConnectionServices::Shares;
    // The share limit is asked about only until the upload is admitted. After that NONE is passed,
    // so a running upload is not measured against the limit it has already joined, while the
    // gate's other reasons can still stop it.
    const std::string refusal = _uploadRefusal(_uploadAdmitted ? Shares::NONE : Shares::DRIFTWING);
    if (refusal.empty()) {
        _uploadAdmitted = true;
        return false;
    }
    // The flag keeps a peer that asks again after a refusal from logging the same line each time.
    if (!_uploadRefused)
        DW_LOG_INFO(CH, "Refusing upload of '" + _url() + "' to '" + getName() + "' because '" +
                            refusal + "'.");
    _uploadRefused = true;
    _stopUploading();
    // Downloading goes on; a source that only uploaded has nothing left to do.
    return !_sourceState && !_downloadStarted;
}

bool CLIDriftwingSource::_upload() {
    if (_refuseUpload()) return true;
    // A refusal that leaves a download running has just removed the sender.
    if (!_sender) return false;
    const int64_t size = m_fileAttr->calc64(FA::S_SIZE);
    _updateBudget();
    int64_t refused = 0;
    int32_t firstRefused = 0;
    // Stops when the connection's queue is full or the budget is exactly zero; a negative budget
    // means no limit. Refused blocks use up neither, so a long run of them is worked off in one
    // pass.
    while (_s->getSendQueueLength() < _s->getSendQueueLimit() && _sendBudget != 0) {
        DW_LOG_TRACE(CH, "_sendBudget = " + str(_sendBudget));
        int32_t block = 0;
        bool fromWants = false;
        if (!_sender->getNextSendBlock(block, fromWants)) {
            DW_LOG_INFO(CH,
                        "Done sending WANT vector to '" + getName() + "', waiting for next WANT.");
            // Stays false until the next WANTS or REQUEST with content sets it again.
            _uploadPending = false;
            break;
        }
        const int64_t length = CLIScheduler::computeStandardBlockSizeInFile(block, size);
        // A peer that is still downloading may ask for what it saw in no HAS of ours: only
        // that block is refused, the connection and our own download from the peer go on.
        if (!_zuriFile->isBlockDownloaded(block, true)) {
            if (refused++ == 0) firstRefused = block;
            _sender->refuseBlock(block, fromWants);
            continue;
        }
        if (m_fileAttr->test(FA::S_PEER_RATIO_EXCEEDED)) {
            DW_LOG_TRACE(CH,
                         "Driftwing peer requesting blocks but we exceeded our UL/DL ratio, "
                         "closing source '" +
                             getName() + "'");
            return true;
        }
        // Has to come before the buffer is made: a negative length cast to size_t would ask for an
        // enormous string.
        if (length <= 0) {
            DW_LOG_WARN(CH, "Asked to send beyond the file size, aborting source '" + getName() +
                                "'. blockOffset " + str(block) + ", blockSize " + str(length) +
                                ", fileSize " + str(size) + ", fromWants " + str(fromWants) + ".");
            return true;
        }
        // The block number is widened before the multiplication, so offsets beyond 2 GiB do not
        // overflow 32 bits.
        const int64_t offset = int64_t{block} * CLIScheduler::S_BLOCK_SIZE;
        std::string data(static_cast<size_t>(length), '\0');
        // A short read counts as a failure, because the rest of the buffer would go out as zero
        // bytes.
        if (_zuriFile->read(data.data(), offset, static_cast<int32_t>(length)) != length) {
            DW_LOG_WARN(
                CH, "Failed to read while trying to send, aborting source '" + getName() + "'.");
            return true;
        }
        if (!_zuriFile->checkOutgoingBytes(offset, length, data.data()))
            DW_LOG_WARN(CH, "WARNING: We're about to send bad data to '" + getName() + "' for '" +
                                _url() + "' offset: " + str(offset) + ", length: " + str(length) +
                                ", fileSize: " + str(size));
        const std::string packet =
            P::makeBlock(static_cast<uint32_t>(block), data.data(), data.size());
        const int sequence = _s->queuedSend(packet.data(), static_cast<int>(packet.size()));
        // Left before onBlockSent and the counters, so a block that was not queued is not booked
        // as sent.
        if (sequence < 0) {
            DW_LOG_WARN(CH,
                        "Thought we could send, but actually can't after getting block to "
                        "send.");
            break;
        }
        DW_LOG_TRACE(CH, "Sent block #" + str(block) + " seqNum #" + str(sequence) + " to '" +
                             getName() + "'");
        // Block numbers are zero or more, which is how _processFeedback tells them from the marks
        // for HAS and REQUEST. The key is cut to 16 bits here and in the lookup alike.
        _sequences[static_cast<uint16_t>(sequence)] = block;
        _sender->onBlockSent(block, fromWants);
        _zuriFile->updatePeerSent(static_cast<int32_t>(length));
        // The floor matters because a negative budget means no limit: with 10,000 left, a block of
        // 16,000 must leave 0 and not -6,000. A budget that is negative already stays as it is.
        if (_sendBudget > 0) _sendBudget = std::max<int64_t>(0, _sendBudget - length);
    }
    if (refused > 0) {
        DW_LOG_INFO(CH, "Driftwing peer '" + getName() + "' requesting " + str(refused) +
                            " blocks from block " + str(firstRefused) +
                            " but not hashed yet, refusing them and resending our HAS.");
        // Our HAS takes the blocks off the peer's schedule for us.
        sendHASVectors();
    }
    return false;
}

// ---- receiving ----

bool CLIDriftwingSource::_processRecv(bool inSwitch) {
    // Feedback comes first so that finished sequence numbers leave _sequences before this pass
    // queues new packets under numbers that may repeat.
    _processFeedback();
    _updateBudget();
    return _receive([this, inSwitch](const std::string& packet, int sequence) {
        return _take(packet, sequence, inSwitch);
    });
}

CLIDriftwingSource::Received CLIDriftwingSource::_take(const std::string& packet, int sequence,
                                                       bool inSwitch) {
    // There is a first byte to read, since _receive has already skipped empty payloads.
    const auto type = static_cast<uint8_t>(packet[0]);
    // Until the switch is done, only an IGNORE packet, which carries the SWITCH, gets through. Any
    // other packet is dropped and taking stops for this pass.
    if (inSwitch && !_switchDone && type != P::IGNORE) {
        DW_LOG_INFO(CH, "Received and ignored a non-SWITCH message of type " + str(type) +
                            " from " + getName());
        return Received::STOP;
    }
    if (_switchSequence >= 0) {
        // Subtracting in 16 bits and reading the result as signed survives the wrap of the
        // sequence numbers. With the switch at 65,534, packet 3 gives 5 and is newer, while packet
        // 65,530 gives -4 and is older.
        const auto distance = static_cast<int16_t>(static_cast<uint16_t>(sequence) -
                                                   static_cast<uint16_t>(_switchSequence));
        if (distance < 0) {
            DW_LOG_INFO(CH, "Ignoring a packet from the time before remote peer '" + getName() +
                                "' switched to a new file.");
            return Received::STOP;
        }
        // The comparison is given up once the peer is well past the switch, because a number
        // 32,768 or more ahead would come out negative and new packets would be dropped as old.
        if (distance >= S_SWITCH_WINDOW) _switchSequence = -1;
    }
    return _dispatch(packet, sequence, inSwitch) ? Received::END : Received::NEXT;
}

// Only a SWITCH can make this return true. Malformed and unknown packets are dropped and the
// connection carries on.
bool CLIDriftwingSource::_dispatch(const std::string& packet, int sequence, bool) {
    switch (static_cast<uint8_t>(packet[0])) {
        case P::WANTS:
            _onWants(packet);
            return false;
        case P::BLOCK:
            _onBlock(packet);
            return false;
        case P::HAS:
            if (packet.size() < P::S_HAS_HEADER) {
                DW_LOG_WARN(CH, "Received malformed HAS from '" + getName() + "', ignoring.");
                return false;
            }
            DW_LOG_INFO(CH, "Received HAS from '" + getName() +
                                "' blockOffset: " + str(P::hasOffset(packet)));
            // Kept even when no download is running, because _startDownloading replays the kept
            // bitmaps into a new scheduler state.
            _keepPeerHas(packet);
            if (_sourceState)
                _sourceState->setHas(
                    reinterpret_cast<const uint8_t*>(packet.data()) + P::S_HAS_HEADER,
                    static_cast<int32_t>(packet.size() - P::S_HAS_HEADER),
                    static_cast<int32_t>(P::hasOffset(packet)));
            return false;
        case P::REQUEST:
            _onRequest(packet);
            return false;
        case P::IGNORE:
            if (packet.size() < P::S_SWITCH_HEADER) {
                DW_LOG_INFO(CH, "Received malformed CLIDPT_IGNORE packet from '" + getName() +
                                    "', ignoring.");
                return false;
            }
            return _processSWITCH(packet, sequence);
        default:
            DW_LOG_WARN(CH, "Received unrecognized packet type #" +
                                str(static_cast<uint8_t>(packet[0])) + " from '" + getName() +
                                "', ignoring.");
            return false;
    }
}

// A WANTS replaces what the peer asked for before: a bare header stops the upload, and a bitmap
// starts one if none is running.
void CLIDriftwingSource::_onWants(const std::string& packet) {
    if (packet.size() < P::S_WANTS_HEADER) {
        DW_LOG_WARN(CH, "Received malformed WANTS from '" + getName() + "', ignoring.");
        return;
    }
    if (packet.size() == P::S_WANTS_HEADER) {
        if (_sender) {
            DW_LOG_INFO(CH, "Received empty WANTS from '" + getName() + "', stopping upload.");
            _stopUploading();
        } else {
            DW_LOG_INFO(
                CH, "Received empty WANTS from '" + getName() + "' but not uploading, ignoring.");
        }
        return;
    }
    if (!_sender) {
        DW_LOG_INFO(CH,
                    "Received non-empty WANT vector from '" + getName() + "', starting to upload.");
        _startUploading();
        // _startUploading may decline, for example for an empty file, and then leaves no sender.
        if (!_sender) return;
    }
    // What is still queued answers the vector about to be replaced, so it is dropped. The feedback
    // is handed on before setWANTVector, so that outcomes of earlier blocks reach the sender ahead
    // of the new vector.
    _s->clearSendQueue();
    _processFeedback();
    // Byte 1 carries a flag in its lowest bit, the next four bytes the big-endian block offset,
    // and the bitmap follows the header.
    _sender->setWANTVector(
        static_cast<int32_t>(CLIZuriReadBig32(packet, 2)), (packet[1] & 1) != 0,
        reinterpret_cast<const unsigned char*>(packet.data()) + P::S_WANTS_HEADER,
        static_cast<int32_t>(packet.size() - P::S_WANTS_HEADER));
    _uploadPending = true;
}

// Counterpart of _onWants for lists of block ranges, with the same meaning for a bare header.
// Unlike there, blocks already queued stay in the send queue.
void CLIDriftwingSource::_onRequest(const std::string& packet) {
    if (packet.size() < P::S_REQUEST_HEADER) {
        DW_LOG_WARN(CH, "Received malformed REQUEST from '" + getName() + "', ignoring.");
        return;
    }
    if (packet.size() == P::S_REQUEST_HEADER) {
        if (_sender) {
            DW_LOG_INFO(CH, "Received empty REQUEST from '" + getName() + "', stopping upload.");
            _stopUploading();
        } else {
            DW_LOG_INFO(
                CH, "Received empty REQUEST from '" + getName() + "' but not uploading, ignoring.");
        }
        return;
    }
    if (!_sender) {
        DW_LOG_INFO(
            CH, "Received non-empty REQUEST vector from '" + getName() + "', starting to upload.");
        _startUploading();
        if (!_sender) return;
    }
    std::vector<CLIBlockSender::Run> runs;
    // The division drops an incomplete range at the end: with 8 bytes to a range, 20 bytes after
    // the header give two ranges and the last 4 bytes are ignored.
    const size_t count = (packet.size() - P::S_REQUEST_HEADER) / P::S_REQUEST_RANGE;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = P::S_REQUEST_HEADER + i * P::S_REQUEST_RANGE;
        CLIBlockSender::Run run;
        run.offset = static_cast<int32_t>(CLIZuriReadBig32(packet, at));
        run.count = static_cast<int32_t>(CLIZuriReadBig32(packet, at + 4));
        DW_LOG_INFO(CH, "Received REQUEST fragment for BlockOffset: " + str(run.offset) +
                            ", numBlocks: " + str(run.count));
        runs.push_back(run);
    }
    _sender->setRequestedRanges(runs);
    _uploadPending = true;
}

void CLIDriftwingSource::_onBlock(const std::string& packet) {
    if (packet.size() < P::S_BLOCK_HEADER) {
        DW_LOG_WARN(CH, "Received malformed BLOCK from '" + getName() + "', ignoring.");
        return;
    }
    if (!_sourceState) {
        DW_LOG_INFO(CH, "Received BLOCK from '" + getName() + "' but not downloading, ignoring.");
        return;
    }
    const uint32_t block = CLIZuriReadBig32(packet, 1);
    DW_LOG_TRACE(CH, "Received block '" + str(block) + "' from '" + getName() + "'");
    // The file cuts a write only at its end: a longer block would overwrite the next ones.
    const int64_t length = static_cast<int64_t>(packet.size() - P::S_BLOCK_HEADER);
    const int64_t expected =
        CLIScheduler::computeStandardBlockSizeInFile(block, m_fileAttr->calc64(FA::S_SIZE));
    // Short blocks are dropped as well as long ones. If blocks held 16,000 bytes and the file
    // 40,000, block 2 would have to bring exactly 8,000.
    if (length != expected) {
        DW_LOG_WARN(CH, "Received BLOCK #" + str(block) + " of " + str(length) + " bytes from '" +
                            getName() + "' where the file holds " +
                            str(std::max<int64_t>(expected, 0)) + ", dropping it.");
        return;
    }
    _zuriFile->write(int64_t{block} * CLIScheduler::S_BLOCK_SIZE, length,
                     packet.data() + P::S_BLOCK_HEADER, *this);
    // This charge is what lets the loop in _receive end on its budget. A whole block is charged
    // even for a shorter last one, and the floor of 0 keeps a limited budget from turning into the
    // negative, unlimited one.
    if (_recvBudget > 0)
        _recvBudget = std::max<int64_t>(0, _recvBudget - CLIScheduler::S_BLOCK_SIZE);
}

// Settles what became of queued packets. Block outcomes go to the sender, a HAS that was not
// acknowledged is sent again, and a REQUEST is merely forgotten, since later ones are made afresh
// from the scheduler.
void CLIDriftwingSource::_processFeedback() {
    std::vector<CLIMegaSocket::SendFeedback> records;
    _s->takeFeedback(records);
    bool hasResent = false;
    for (const CLIMegaSocket::SendFeedback& record : records) {
        const auto it = _sequences.find(static_cast<uint16_t>(record.sequence));
        if (it == _sequences.end()) {
            DW_LOG_INFO(CH, "Got feedback on invalid seqNum #" + str(record.sequence) + " from '" +
                                getName() + "', ignoring.");
            continue;
        }
        const int32_t what = it->second;
        // Erased first: a resent HAS may get this very number back.
        _sequences.erase(it);
        if (what >= 0) {
            // Feedback may arrive after the upload has stopped; with no sender left there is
            // nobody to tell.
            if (_sender) _sender->onFeedback(record.kind, what);
        } else if (what == P::S_SEQ_HAS && record.kind != DWTCPR_ACKNOWLEDGED) {
            DW_LOG_TRACE(CH, "'" + std::string(DWTcpResultName(record.kind)) + "' HAS seqNum #" +
                                 str(record.sequence) + " for '" + getName() + "', " +
                                 (hasResent ? "ignoring." : "resending."));
            // sendHASVectors sends the full set, so one call makes up for all the HAS packets lost
            // in this batch: three losses lead to one resend, not three.
            if (!hasResent) {
                hasResent = true;
                sendHASVectors();
            }
        }
    }
}

void CLIDriftwingSource::_keepPeerHas(const std::string& packet) {
    // When the map is full, an offset already in it is still updated; only new offsets are turned
    // away.
    const uint32_t offset = P::hasOffset(packet);
    // One packet covers 8192 hash blocks: a real file needs a handful, a peer gets no more.
    if (_peerHas.size() >= S_MAX_KEPT_HAS && _peerHas.count(offset) == 0) return;
    _peerHas[offset] = packet.substr(P::S_HAS_HEADER);
}

// ---- sending ----

void CLIDriftwingSource::sendHASVectors() {
    std::vector<std::string> vectors;
    if (_zuriFile->createHASVectors(vectors)) sendHASVectors(vectors);
}

void CLIDriftwingSource::sendHASVectors(const std::vector<std::string>& vectors) {
    // Vectors are not held back for later: before ESTAB they are dropped, and update sends the
    // first set once the connection is up.
    if (_s->getState() != CLIMegaSocket::ESTAB) return;
    for (const std::string& vector : vectors) {
        const int sequence = _s->queuedSend(vector.data(), static_cast<int>(vector.size()));
        if (sequence >= 0)
            _sequences[static_cast<uint16_t>(sequence)] = P::S_SEQ_HAS;
        else if (sequence != -1)
            DW_LOG_WARN(CH,
                        "CLIMegaSocket - Send returned negative sequence number other than -1. (" +
                            str(sequence) + ")");
    }
}

// With ahead set, only blocks that no other source holds are requested; otherwise the scheduler
// may also reassign work. The result is the scheduler's verdict on whether this source is needed,
// not whether the packet went out.
bool CLIDriftwingSource::_sendREQUEST(bool ahead) {
    DW_ASSERT(CH, _sourceState);
    BlockRangeList ranges;
    const bool wanted = ahead ? _sourceState->getUnassignedRangeRequest(ranges)
                              : _sourceState->getRangeRequest(ranges);
    // Read by update: once this is set and the range list has run empty, the peer has delivered
    // all it was asked for and can be asked again early.
    _awaitingRequested = !ranges.empty();
    // An empty REQUEST would stop the peer's upload: ahead of the second only ranges go out.
    if (ahead && ranges.empty()) return false;
    // Ranges are taken off the end until the packet fits. With a header of 1 byte, ranges of 8 and
    // a limit of 100, twelve ranges make 97 bytes and fit, while a thirteenth would make 105 and
    // is removed.
    while (!ranges.empty() &&
           P::S_REQUEST_HEADER + P::S_REQUEST_RANGE * ranges.size() > P::S_MAX_REQUEST) {
        DW_LOG_INFO(CH, "Removing range #" + str(static_cast<int64_t>(ranges.size())) +
                            " from REQUEST because packet size exceeded.");
        ranges.pop_back();
    }
    for (const BlockRange& range : ranges)
        DW_LOG_INFO(CH, "Making REQUEST to " + getName() + " with range blockNumber: " +
                            str(range.offset) + ", numBlocks: " + str(range.length));
    // In the timed case an empty list is sent too: a REQUEST of only a header tells the peer to
    // stop uploading.
    const std::string packet = P::makeRequest(ranges);
    const int sequence = _s->queuedSend(packet.data(), static_cast<int>(packet.size()));
    if (sequence >= 0) {
        DW_LOG_TRACE(DWLogCh::CLI_DOWNLOAD_MANAGER,
                     "Sent REQUEST seqNum #" + str(sequence) + " to '" + getName() + "'.");
        _sequences[static_cast<uint16_t>(sequence)] = P::S_SEQ_REQUEST;
    } else if (sequence != -1) {
        DW_LOG_WARN(CH, "Cannot send REQUEST to '" + getName() +
                            "', CLIMegaSocket - Send returned unusual status: " + str(sequence));
    }
    return wanted;
}

// ---- the two directions ----

bool CLIDriftwingSource::_startDownloading() {
    DW_ASSERT(CH, !_sourceState);
    // Set before the connection is checked, so that an attempt that never connects is still
    // recorded when the download stops.
    _downloadStarted = true;
    if (_s->getState() != CLIMegaSocket::ESTAB) {
        DW_LOG_TRACE(CH, "Driftwing peer '" + getName() + "' can't start downloading '" + _url() +
                             "' because not yet connected.");
        return false;
    }
    _sourceState = _zuriFile->openSchedulerSourceState(this);
    _awaitingRequested = false;
    if (!_sourceState) {
        DW_LOG_WARN(CH, "Driftwing peer '" + getName() + "' can't start downloading '" + _url() +
                            "' because zipper is full, aborting.");
        return false;
    }
    // What the peer holds counts from its HAS on, also from one that came before this state.
    _sourceState->setHoldingsUnknown();
    for (const auto& [offset, bitmap] : _peerHas)
        _sourceState->setHas(reinterpret_cast<const uint8_t*>(bitmap.data()),
                             static_cast<int32_t>(bitmap.size()), static_cast<int32_t>(offset));
    DW_LOG_INFO(CH, "Starting to download '" + _url() + "' from '" + getName() + "'.");
    // Counted only once a state is open; _stopDownloading takes the count back under the same
    // condition.
    _zuriFile->incrementDLPeerCount();
    // Only an upload without a download runs throttled. _startUploading sets the flag when no
    // state is open, and _stopDownloading sets it when a sender remains.
    _s->m_throttled = false;
    return true;
}

void CLIDriftwingSource::_logStats(bool leadingNewline) const {
    const CLIMegaSocket::Stats st = _s->getStats();
    // Loss is what was not acknowledged: 200 packets sent and 190 acknowledged give 100 - 95 = 5%.
    // Packets still under way count as lost here.
    DW_LOG_INFO(DWLogCh::DW_PERFORMANCE,
                std::string(leadingNewline ? "\n" : "") + "sent=" + str(st.packetsSent) + " (" +
                    str(st.packetsSent ? 100 - 100 * st.packetsAcknowledged / st.packetsSent : 0) +
                    "% lost, " + str(quotient(st.bytesSent, st.packetsSent)) +
                    " bytes avg)\nrecv=" + str(st.dataReceived) + " (" +
                    str(quotient(100 * st.dataOutOfOrder, st.dataReceived)) + "% reordered, " +
                    str(quotient(st.bytesReceived, st.dataReceived)) +
                    " bytes avg)\nrtt=" + str(st.rttUsec / 1000) + "ms\n" + std::string(70, '-'));
}

// Also runs for a start that never opened a state, so each use of _sourceState is guarded. The
// transfer is recorded in either case.
void CLIDriftwingSource::_stopDownloading() {
    DW_LOG_INFO(CH, "Stopping download of '" + _url() + "' from '" + getName() + "'.");
    if (_sourceState) _zuriFile->decrementDLPeerCount();
    const CLIMegaSocket::Stats stats = _s->getStats();
    if (DWLog::isEnabled(DWLogCh::DW_PERFORMANCE, DWLog::INFO)) {
        if (_sourceState) _sourceState->logPerformance(stats.bytesSent, stats.bytesReceived);
        _logStats(true);
    }
    const int64_t now = _now();
    // A status set earlier is kept. Otherwise the connection decides: before ESTAB it never
    // connected, past ESTAB it ended, and in ESTAB the time since the last receive separates
    // silent from ended.
    if (_transferStatus == TransferStatus::S_NONE) {
        if (_s->getState() == CLIMegaSocket::ESTAB)
            _transferStatus =
                now - _s->getLastRecvUsec() > S_SILENCE_USEC ? Status::S_SILENT : Status::S_ENDED;
        else
            _transferStatus =
                _s->getState() > CLIMegaSocket::ESTAB ? Status::S_ENDED : Status::S_NEVER_CONNECTED;
    }
    std::string outer, type, host, natType, natAddress;
    DWMegaUtilsParseAddress(_address, outer, type, host, natType, natAddress);
    int64_t sent = stats.bytesSent - _baselineSent;
    int64_t received = stats.bytesReceived - _baselineReceived;
    // When both differences are negative, the counters must have started again after the baseline
    // was taken, so their plain values are used. With baselines of 9,000 and counters of 2,000,
    // 2,000 is recorded and not -7,000.
    if (sent < 0 && received < 0) {
        DW_LOG_WARN(CH, "Zuri socket stats got smaller! " + str(stats.bytesSent) + ", " +
                            str(stats.bytesReceived) + ", " + str(_baselineSent) + ", " +
                            str(_baselineReceived));
        sent = stats.bytesSent;
        received = stats.bytesReceived;
    }
    recordTransfer(natType, sent, received, true, false);
    _downloadStarted = false;
    if (_sourceState) {
        // The speed is sampled and kept before the state is closed, because afterwards the pointer
        // is cleared and there is nothing left to measure.
        _sourceState->updateSpeed();
        _lastRecvSpeed = getRecvSpeed();
        _zuriFile->closeSchedulerSourceState(_sourceState);
        _sourceState = nullptr;
    }
    // An upload that outlives the download goes back to being throttled.
    if (_sender) _s->m_throttled = true;
}

// May return without creating a sender, so callers test _sender afterwards. The peer count rises
// only together with the sender, which keeps it in step with _stopUploading.
void CLIDriftwingSource::_startUploading() {
    DW_ASSERT(CH, !_sender);
    const int64_t size = m_fileAttr->calc64(FA::S_SIZE);
    // The sender serves files that hold bytes only.
    if (size <= 0) {
        DW_LOG_WARN(
            CH, "Not uploading '" + _url() + "' of size " + str(size) + " to '" + getName() + "'.");
        return;
    }
    _zuriFile->incrementULPeerCount();
    _sender = std::make_unique<CLIBlockSender>(size);
    if (!_sourceState) _s->m_throttled = true;
}

// Needs a running upload. The connection stays open, so a download can continue or the peer can
// ask again later.
void CLIDriftwingSource::_stopUploading() {
    DW_ASSERT(CH, _sender);
    const CLIMegaSocket::Stats stats = _s->getStats();
    // The sender's total has to be added before reset destroys it; _bytesSent sums over the
    // uploads this source has served.
    _bytesSent += _sender->getTotalFileBytesSent();
    if (DWLog::isEnabled(DWLogCh::DW_PERFORMANCE, DWLog::INFO)) {
        _sender->logPerformance(stats.bytesSent, stats.bytesReceived);
        _logStats(false);
    }
    _sender.reset();
    _zuriFile->decrementULPeerCount();
    // Blocks still queued belong to the stopped upload and would only take up the connection.
    _s->clearSendQueue();
    _s->m_throttled = false;
    _uploadPending = false;
    // A later upload has to pass the share limit again like a new one.
    _uploadAdmitted = false;
}
