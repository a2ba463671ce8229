/*
 * Runs one peer connection that can act as the downloading or the seeding end of an FEC-coded
 * transfer. Each pass of update handles what has arrived, repeats START while a download has no
 * blocks coming in, tops up the send queue while seeding, and finally tests for a dead connection;
 * a true result from any of these ends the source. Arriving packets go through _dispatch to a
 * handler per type, which moves the file's encoder or feeds its decoder. The flags _sending and
 * _receiving carry the outcome over to later passes.
 */
#include "CLIVeveduSource.h"

#include <algorithm>

#include "CLIConnectionServices.h"
#include "CLIFileAttributes.h"
#include "CLIMegaSocket.h"
#include "CLIZuriPayloads.h"
#include "DW.h"
#include "DWLog.h"
#include "DWStrUtils.h"
#include "FECController.h"

namespace {
const auto& CH = DWLogCh::CLI_DOWNLOAD_MANAGER_VEVEDU_SOURCE;
using FA = DWFileAttributes;
namespace P = CLIVevedu;

std::string str(int64_t value) {
    return std::to_string(value);
}
const char* yesNo(bool value) {
    return value ? "true" : "false";
}
}  // namespace

// The size in KiB times 8 over 5 is the kbit/s needed; 400 is 8 kbit per packet times 50 intervals
// of 20 ms a second. For 10 MiB without padding, b is 16385 and ppi 41.96, cut to 41. One halving
// gives 20 packets every 10 ms, about 2000 KiB/s, so 10240 KiB take roughly 5.1 s.
void CLIVeveduSource::computeBlastRate(int64_t size, double padPercent, int32_t& packetsPerInterval,
                                       int32_t& intervalMsec) {
    const double b = static_cast<double>(size) / 1024 * 8 / 5 + 1;
    const double pad = padPercent / 100;
    // Clamped before the cast, because converting a double outside the int32_t range is undefined;
    // the lower bound keeps at least one packet per interval.
    const double ppi = std::clamp((b + b * pad) / 400 + 1, 1.0, 2147483647.0);
    packetsPerInterval = static_cast<int32_t>(ppi);
    intervalMsec = 20;
    // Halving both values keeps the rate nearly the same in smaller bursts, though an odd packet
    // is lost to rounding. The interval goes from 20 to 10 to 5 at most, so a very large file can
    // still end with more than 32 packets.
    while (packetsPerInterval > 32 && intervalMsec >= 10) {
        intervalMsec /= 2;
        packetsPerInterval /= 2;
    }
}

CLIVeveduSource::CLIVeveduSource(DWJsonLockingData* configuration, CLISharedData* sharedData,
                                 CLIGlobalData* globalData, CLIZuriSourceFile* file,
                                 const std::string& address, int token, CLIMegaSocket* connection,
                                 const boost::shared_ptr<CLIFileAttributes>& record, DWClock clock)
    : VeveduSource(globalData, file, configuration, 0, record, clock),
      _sharedData(sharedData),
      _createTime(_now()),
      // Expired from the start: the first START goes out at once.
      _startTimer(0, 1),
      _blockSize(static_cast<size_t>(
          std::clamp<int64_t>(_configInt("VeveduFecBlockSize", 1024), 1, 1 << 20))) {
    // Has to come before the blast mode and the pacer are set, as both are stored in the
    // connection. A reused connection gets them anew as well.
    _openConnection(CH, address, token, connection);
    DW_LOG_WARN(CH, std::string(connection ? "Reused" : "Created") + " vevedu source to '" +
                        _address + "' for '" + _url() + "'");
    // The bounds keep both settings within int32_t and above zero. When scaling is on,
    // computeBlastRate overwrites both.
    int32_t ppi = static_cast<int32_t>(
        std::clamp<int64_t>(_configInt("VeveduPacketsPerInterval", 10), 1, 1 << 20));
    int32_t interval = static_cast<int32_t>(
        std::clamp<int64_t>(_configInt("VeveduMsecPerInterval", 10), 1, 60000));
    if (_configuration && _configuration->test("VeveduScaleBlastRate")) {
        computeBlastRate(m_fileAttr->calc64(FA::S_SIZE),
                         static_cast<double>(_configInt("VeveduScaleBlastPadPct", 0)), ppi,
                         interval);
        // The logged rate counts 8 kbit for each packet whatever _blockSize is: 20 packets every
        // 10 ms show as 16000 kbps.
        DW_LOG_WARN(CH, "Overrode default ppi/interval settings for '" + _url() +
                            "', new values ppi=" + str(ppi) + ", interval=" + str(interval) +
                            "ms, theoretical rate=" +
                            str(static_cast<int64_t>(1000.0 / interval * ppi * 8)) + "kbps");
    }
    _s->m_blastMode = !(_configuration && _configuration->test("VeveduDisableBlaster"));
    _s->m_pacer = CLIBlastPacer(ppi, interval, clock ? clock : DWSystemClock());
}

std::string CLIVeveduSource::_version() const {
    return m_fileAttr->getString(FA::S_INTEGRITY_VERSION);
}

// ---- one pass ----

bool CLIVeveduSource::update(bool, bool) {
    _lastUpdateTime = _now();
    // Reading comes first, so that a STOP ends the source before more blocks are queued and a
    // first block sets _receiving before the START test below.
    if (processRecv()) return true;
    if (!_receiving && isDownloading() && _startTimer.checkAndRestart(_now())) {
        bool failed = false;
        sendStart(failed);
        // Only a missing decoder sets failed. A START that was merely not queued is tried again
        // when the timer next runs out.
        if (failed) return true;
        // Replaces the tiny interval that let the first START out at once; from here on the
        // repeats are spaced.
        _startTimer.interval = S_START_INTERVAL_USEC;
    }
    if (_sending) {
        // Asked on every pass while seeding, since a reason to refuse can arise after the transfer
        // has begun.
        if (_refuseUpload()) return true;
        _updateBudget();
        if (_blast()) return true;
    }
    return _connectionDead(S_DEAD_USEC, S_DEAD_USEC);
}

// An empty refusal means the upload may go on. Otherwise the queued blocks are dropped as well,
// and the caller must end the source.
bool CLIVeveduSource::_refuseUpload() {
    const std::string refusal = _uploadRefusal(CLIConnectionServices::Shares::NONE);
    if (refusal.empty()) return false;
    DW_LOG_INFO(CH, "Refusing to seed '" + _url() + "' to '" + getName() + "' because '" + refusal +
                        "', closing.");
    _sending = false;
    _s->clearSendQueue();
    return true;
}

// Fills the queue until it reaches its limit, the encoder runs dry or the peer's ratio is
// exceeded. Only a budget of exactly zero blocks the loop; a negative one lets it run. Once
// _encoderDry is set, later passes just wait for the queue to empty.
bool CLIVeveduSource::_blast() {
    // The rate comes from the connection's pacer; the budget only gates the loop.
    // The ratio stops seeding at the block that reached it; the next pass ends the source.
    while (!_encoderDry && _s->getSendQueueLength() < _s->getSendQueueLimit() && _sendBudget != 0 &&
           !m_fileAttr->test(FA::S_PEER_RATIO_EXCEEDED)) {
        DW_LOG_TRACE(CH, "_sendBudget = " + str(_sendBudget));
        if (!sendBlock()) {
            DW_LOG_WARN(CH, "No more blocks to send.");
            _encoderDry = true;
        }
    }
    // The blocks still queued go out before the source ends: closing the connection would drop
    // them, and the last chunk would lack the blocks that complete it.
    return _encoderDry && _s->getSendQueueLength() == 0;
}

// ---- sending ----

bool CLIVeveduSource::sendStart(bool& failed) {
    const std::string version = _version();
    // Returns without setting failed, so the source lives on and asks again later.
    if (version.empty()) {
        DW_LOG_WARN(CH, "Empty version?");
        return false;
    }
    const FECDecoder* decoder = _zuriFile->getFecDecoder();
    if (!decoder) {
        DW_LOG_WARN(
            CH, "No FEC decoder for '" + _url() + "', ending the source to '" + getName() + "'.");
        failed = true;
        return false;
    }
    // A finished decoder names the total, one past the last index: with 8 chunks, 0 to 7 are real
    // and 8 is none. A seeder closes on such a START.
    const uint32_t chunk =
        decoder->allChunksDone() ? decoder->getTotalChunks() : decoder->getCurrentChunkIndex();
    // The version is cut to 255 bytes because the packet holds its length in a single byte.
    const std::string packet = P::makeControl(P::START, chunk, version.substr(0, 255));
    const bool queued = _s->queuedSend(packet.data(), static_cast<int>(packet.size())) >= 0;
    DW_LOG_WARN(CH, "Sending start for '" + _url() + "', queued? " + yesNo(queued) +
                        " chunk index " + str(chunk));
    return queued;
}

// The token is a chunk index to skip that chunk, or the total chunk count to stop altogether.
// False means the STOP was not queued, also when the file has no connection services.
bool CLIVeveduSource::sendStop(uint32_t token) {
    CLIConnectionServices* services = _zuriFile->getConnectionServices();
    const bool queued =
        services && services->sendVeveduStopForVersion(_version(), _s, static_cast<int>(token));
    DW_LOG_TRACE(CH, "Sending stop for '" + _url() + "', chunk index ? " + str(token) +
                         " queued? " + yesNo(queued));
    return queued;
}

// Repeated because a single lost STOP would leave the seeder sending; gives up at the first one
// that cannot be queued.
void CLIVeveduSource::_sendStops(uint32_t token) {
    for (int i = 0; i < S_STOP_REPEATS && sendStop(token); ++i) {
    }
}

bool CLIVeveduSource::sendBlock() {
    std::string data(_blockSize, '\0');
    uint32_t block = 0;
    uint32_t chunk = 0;
    // False is reserved for an encoder with nothing left, which _blast takes as the end of the
    // data. A packet the connection will not queue still gives true, but is not counted.
    if (!_zuriFile->getBlockFromFecEncoder(block, chunk, data.data(), data.size())) return false;
    const std::string packet =
        P::makeBlock(block, chunk, _version().substr(0, 255), data.data(), data.size());
    if (_s->queuedSend(packet.data(), static_cast<int>(packet.size())) >= 0) {
        _blockBytesSent += static_cast<int64_t>(_blockSize);
        // Seeding counts as begun with the first block queued, not with the START that asked for
        // it.
        _sending = true;
        _sendMeter.update(_blockBytesSent, _now());
        // Seeded bytes are uploads like any other: they count toward the ratio.
        _zuriFile->updatePeerSent(static_cast<int32_t>(_blockSize));
    }
    return true;
}

// ---- receiving ----

bool CLIVeveduSource::processRecv() {
    _updateBudget();
    std::vector<CLIMegaSocket::SendFeedback> dropped;
    _s->takeFeedback(dropped);
    return _receive([this](const std::string& packet, int) {
        return _dispatch(packet) ? Received::END : Received::NEXT;
    });
}

bool CLIVeveduSource::_dispatch(const std::string& packet) {
    // The cast matters where char is signed: a type byte of 200 would otherwise be seen as -56.
    switch (static_cast<uint8_t>(packet[0])) {
        case P::START:
            return _onStart(packet);
        case P::STOP:
            return _onStop(packet);
        case P::BLOCK:
            return _onBlock(packet);
        default:
            DW_LOG_WARN(CH, "Received unrecognized packet type #" +
                                str(static_cast<uint8_t>(packet[0])) + " from '" + getName() +
                                "', ignoring.");
            return false;
    }
}

bool CLIVeveduSource::_onStart(const std::string& packet) {
    // The length is tested here because readControl reads fixed positions without checking.
    if (packet.size() < P::S_CONTROL_HEADER) {
        DW_LOG_WARN(CH, "Received malformed start packet from '" + getName() + "', ignoring.");
        return false;
    }
    const P::Control start = P::readControl(packet);
    DW_LOG_INFO(CH, "Received start for '" + _url() + "' chunk index " + str(start.chunk));
    const std::string ours = _version();
    if (start.version != ours) {
        DW_LOG_WARN(CH, "Somehow we got a start for '" + start.version + "' but have '" + ours +
                            "' open, closing.");
        return true;
    }
    FECEncoder* encoder = _zuriFile->getFecEncoder();
    if (!encoder) {
        DW_LOG_WARN(CH, "Received start for '" + _url() + "' from '" + getName() +
                            "' without an FEC encoder, closing.");
        return true;
    }
    // The downloader repeats START until a block arrives, so duplicates are normal; obeying one
    // would move the encoder back.
    if (_sending) return false;
    if (_refuseUpload()) return true;
    // The index comes from the peer and is held to 0 up to total - 1 before the encoder is moved.
    if (start.chunk >= encoder->getTotalChunks() || !encoder->gotoChunk(start.chunk)) {
        DW_LOG_WARN(CH, "Received start for chunk " + str(start.chunk) + " of '" + _url() +
                            "', which has " + str(encoder->getTotalChunks()) + ", from '" +
                            getName() + "', closing.");
        return true;
    }
    _updateBudget();
    // This first blast is what gets seeding going: update calls _blast only when _sending is set,
    // and sendBlock sets it. If nothing can be queued now, _sending stays false and the next START
    // tries again.
    if (_blast()) {
        _s->clearSendQueue();
        return true;
    }
    return false;
}

bool CLIVeveduSource::_onStop(const std::string& packet) {
    if (packet.size() < P::S_CONTROL_HEADER) {
        DW_LOG_WARN(CH, "Received malformed stop from '" + getName() + "', ignoring.");
        return false;
    }
    const P::Control stop = P::readControl(packet);
    const std::string ours = _version();
    // A foreign version is only ignored here, while in _onStart it ends the source.
    if (stop.version != ours) {
        DW_LOG_WARN(CH, "Somehow we got a stop for '" + stop.version + "' but have '" + ours +
                            "' open, ignoring.");
        return false;
    }
    DW_LOG_WARN(CH, "Received stop for '" + _url() + "', chunk index " + str(stop.chunk));
    FECEncoder* encoder = _zuriFile->getFecEncoder();
    if (!encoder) {
        DW_LOG_WARN(CH, "Received stop for '" + _url() + "' from '" + getName() +
                            "' without an FEC encoder, closing.");
        return true;
    }
    if (!_sending) return false;
    const uint32_t total = encoder->getTotalChunks();
    // With 8 chunks, a STOP for 8 ends the seeding, while one for 3 just skips chunk 3 if that is
    // the current one.
    if (stop.chunk >= total) {
        DW_LOG_INFO(CH, "Received stop for '" + _url() + "'.");
        _sending = false;
        _s->clearSendQueue();
        return true;
    }
    // Matching the current chunk keeps a late or repeated STOP from skipping a chunk the
    // downloader still needs. Blocks of the skipped chunk that are already queued still go out.
    if (!encoder->allChunksDone() && stop.chunk == encoder->getCurrentChunkIndex()) {
        DW_LOG_WARN(CH, "Received stop for '" + _url() +
                            "', forced to start the next chunk; "
                            "skipping " +
                            str(stop.chunk) + " / " + str(total));
        encoder->startNextChunk();
    }
    return false;
}

bool CLIVeveduSource::_onBlock(const std::string& packet) {
    if (packet.size() <= P::S_BLOCK_HEADER - 1) {
        DW_LOG_WARN(CH, "Received malformed BLOCK from '" + getName() + "', ignoring.");
        return false;
    }
    P::Block block;
    // Our own _blockSize decides how much data must follow the version, so a peer using a larger
    // size than the sender did would drop its packets as malformed.
    if (!P::readBlock(packet, _blockSize, block)) {
        DW_LOG_WARN(CH, "Received malformed BLOCK from '" + getName() + "' of size " +
                            str(static_cast<int64_t>(packet.size())) + ", ignoring.");
        return false;
    }
    const FECDecoder* decoder = _zuriFile->getFecDecoder();
    if (!decoder) {
        DW_LOG_WARN(CH, "Received BLOCK for '" + _url() + "' from '" + getName() +
                            "' without an FEC decoder, closing.");
        return true;
    }
    const uint32_t total = decoder->getTotalChunks();
    const std::string ours = _version();
    if (block.version != ours) {
        DW_LOG_WARN(CH, "Somehow we got a block for '" + block.version + "' but have '" + ours +
                            "' open, sending stop.");
        sendStop(total);
        return false;
    }
    const uint32_t current = decoder->allChunksDone() ? total : decoder->getCurrentChunkIndex();
    // The decoder takes blocks of its current chunk only. If that is 3, a block of 4 means the
    // seeder has moved on too early, a block of 2 is a leftover to drop, and a block of 3 is
    // decoded.
    if (block.chunk > current) {
        DW_LOG_WARN(CH, "Seeder " + getName() +
                            " is ahead of us; stopping him; received block "
                            "from chunk " +
                            str(block.chunk) + "; we want " + str(current) + " / " + str(total) +
                            "; url " + _url());
        // Cleared before the STOPs are queued; the other way round they could be thrown away too.
        _s->clearSendQueue();
        _sendStops(total);
        // Lets update send START again, which names the chunk we still need.
        _receiving = false;
        return false;
    }
    if (block.chunk < current) return false;
    // The block index also comes from the peer and must fit the chunk before the decoder sees it.
    if (block.block >= decoder->getCurrentChunk()->getTotalBlocks()) {
        DW_LOG_WARN(CH, "Received block " + str(block.block) + " of chunk " + str(block.chunk) +
                            ", which has " + str(decoder->getCurrentChunk()->getTotalBlocks()) +
                            ", from '" + getName() + "', closing.");
        return true;
    }
    DW_LOG_TRACE(CH, std::string(_receiving ? "Received block '" : "Received first block '") +
                         str(block.block) + "' for '" + _url() + "' from '" + getName() +
                         "' chunk index " + str(block.chunk));
    _lastBlockTime = _now();
    _receiving = true;
    const bool allIn = _zuriFile->sendBlockToFecDecoder(
        block.block, packet.data() + block.dataOffset, _blockSize, getName());
    // Only a positive budget is charged, and not below zero: 1500 drops to 476 after a block of
    // 1024, then to 0. A zero or negative budget stays as it is.
    if (_recvBudget > 0)
        _recvBudget = std::max<int64_t>(0, _recvBudget - static_cast<int64_t>(_blockSize));
    _bytesRecv += static_cast<int64_t>(_blockSize);
    _recvMeter.update(_bytesRecv, _now());
    // True from the decoder call means the whole file is in, not just this chunk; until then the
    // source keeps receiving.
    if (!allIn) return false;
    DW_LOG_INFO(CH, "All blocks for '" + _url() + "' received. Sending STOP-s.");
    _s->clearSendQueue();
    _sendStops(total);
    return true;
}

CLIVeveduSource::~CLIVeveduSource() {
    DW_LOG_INFO(CH, "Connection" + _connectionTimes());
    DW_LOG_WARN(CH, "Destroying source for '" + _url() + "' recvSpeed '" +
                        DWFormatByteSize(static_cast<int64_t>(_recvMeter.getRate())) +
                        "ps' sendSpeed '" +
                        DWFormatByteSize(static_cast<int64_t>(_sendMeter.getRate())) +
                        "ps', bytesRecv '" + DWFormatByteSize(_bytesRecv) + "' bytesSent '" +
                        DWFormatByteSize(_blockBytesSent) + "'");
    const std::string master = m_fileAttr->getString(FA::S_INTEGRITY_MASTER_VERSION);
    // The connection can outlive this source in the pool, so it must not keep a pointer to it.
    _s->m_owner = nullptr;
    // Parking is tried only if block data moved in either direction; when it is not tried or
    // fails, the connection is closed here.
    if ((_blockBytesSent > 0 || _bytesRecv > 0) && _parkConnection(master, 0, false)) {
        DW_LOG_WARN(CH, "Saved Zuri connection into a pool for master version '" + master +
                            "' and peer '" + getName() + "'");
    } else {
        _closeConnection();
    }
}
