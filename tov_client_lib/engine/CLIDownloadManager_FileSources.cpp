// The sources of a download: how many HTTP sources it wants and how fast they may come, how each
// kind is made through the object factory, registered and given its first update, how pooled
// and switched peer connections become sources, and how a source is closed.
#include <algorithm>
#include <memory>

#include "CLIConfig.h"
#include "CLIContigutronScheduler.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Sources.h"
#include "CLIDownloadManager_UdpSources.h"
#include "CLIFecDataSource.h"
#include "CLIFecLogger.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLIMegaPort.h"
#include "CLIObjectFactory.h"
#include "CLIPeerText.h"
#include "CLIPersistentConnectionPool.h"
#include "DW.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWSaturating.h"
#include "DWStrUtils.h"
#include "FECController.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;

// Whole seconds for log texts, with the fraction cut off: 2900000 gives "2".
std::string seconds(int64_t usec) {
    return std::to_string(usec / 1000000);
}

// Whether the FEC codec takes a file of this size with these settings: a whole chunk's data and
// repair blocks (at least three of those) must fit its 32-bit sizes.
bool fecSettingsFit(int64_t size, int64_t chunkSize, int64_t blockSize, int64_t ratio) {
    // These limits keep the division below from meeting a zero block size and let _createFecCoder
    // narrow the settings to 32 bits without loss.
    if (size <= 0 || blockSize <= 0 || chunkSize < blockSize || chunkSize > INT32_MAX ||
        ratio < INT32_MIN || ratio > INT32_MAX)
        return false;
    // Rounded up, so a partly filled last block counts as a whole one: 102400 bytes in blocks of
    // 1024 make 100, 102500 bytes make 101.
    const int64_t dataBlocks = (chunkSize + blockSize - 1) / blockSize;
    // The ratio is a percentage of the data blocks: 100 blocks at 30 give 30 repair blocks, while
    // 10 blocks at 20 give 2, raised to 3. A zero or negative ratio also gives 3.
    const int64_t repairBlocks =
        std::max<int64_t>(3, ratio > 0 ? DWSaturatingMultiply(dataBlocks, ratio) / 100 : 0);
    // With 100 data and 30 repair blocks of 1024 bytes this is 133120, which fits. The saturating
    // product keeps huge settings from wrapping round into an acceptable size.
    return DWSaturatingMultiply(dataBlocks + repairBlocks, blockSize) <= INT32_MAX;
}

}  // namespace

// One search is enough here if the result was empty, whereas noPeersFound wants more than three
// searches with no peer being downloaded from. Missing global data counts as not connected, which
// matters only under the new download mechanism.
bool CLIDownloadManager::File::noPeersAvailable() const {
    if (_searchCount > 0 && _emptySearchResult) return true;
    const bool connected = _globalData && _globalData->test(CLIGlobalData::connectedToCn);
    return m_fileAttr->test(FA::S_NEW_DOWNLOAD_MECHANISM) && (_simpleDownloadMode || !connected);
}

bool CLIDownloadManager::File::noPeersFound() const {
    // Holds from the fourth search on, as long as no peer is being downloaded from.
    if (_searchCount > 3 && _numDLPeers == 0) return true;
    const bool connected = _globalData && _globalData->test(CLIGlobalData::connectedToCn);
    return m_fileAttr->test(FA::S_NEW_DOWNLOAD_MECHANISM) && !connected;
}

// Gives the total number of HTTP sources the file should have, not how many to add;
// addHttpSourcesNoChecks subtracts those already open. It is more than a query, since it also sets
// the restreaming state of a CLIContigutron scheduler.
int CLIDownloadManager::File::getTargetHTTPCount() {
    CLIFileAttributes& r = *m_fileAttr;
    // A Vevedu client that does not seed downloads from peers only.
    if (_config && _config->test(CLIConfig::EnableVevedu) &&
        !_config->test(CLIConfig::VeveduSeeder))
        return 0;
    // Null when there is no scheduler or it is of another type, hence the tests before each use.
    // The state is cleared here on each pass unless the file itself is restreaming, and only the
    // HTTP-only case below sets it again.
    auto* contigutron = dynamic_cast<CLIContigutron*>(_contigutronScheduler.get());
    if (contigutron && !r.test(FA::S_RESTREAMING)) contigutron->setRestreaming(false);
    if (_simpleDownloadMode) return 1;

    const bool streamedWithFailures = r.test(FA::S_STREAMED) && r.calc64(FA::S_FAILED_BYTES) > 0;
    const int64_t peerSpeed = getPeerRecvSpeed();
    // The attribute is in units of 1024 bytes per second and the peer speed in bytes, so a target
    // of 100 is compared as 102400.
    const int64_t target = DWSaturatingMultiply(r.calc64(FA::S_TARGET_SPEED), 1024);
    // In these cases peer speed does not decide, and the file gets as many HTTP sources as the
    // limits permit. The settings word "nopeer4speed" clears S_PEER_FOR_SPEED and so lets the
    // comparison further down take effect.
    if (r.test(FA::S_ORIGIN_ONLY) || noPeersFound() || noPeersAvailable() ||
        (r.test(FA::S_NEW_DOWNLOAD_MECHANISM) && !r.test(FA::S_GOT_SETTINGS)) ||
        r.test(FA::S_PEER_FOR_SPEED) || streamedWithFailures) {
        // The smallest limit wins: with 8 from the manager, 4 for streaming and 2 for the file, a
        // streamed file gets 2.
        int64_t n = _manager ? _manager->totalAvailableHttpSourcesPerFile() : 1;
        if (r.test(FA::S_STREAMED) && _config)
            n = std::min(n, _config->calc64(CLIConfig::StreamHttpMax));
        // Zero means that the file sets no limit of its own. The streaming limit above has no such
        // exception: a zero there gives zero sources.
        const int64_t maxHttp = r.calc64(FA::S_MAX_HTTP_SOURCES);
        if (maxHttp != 0) n = std::min(n, maxHttp);
        return static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
    }
    // Equal speed counts as enough, so a target of 0 is met even by a peer speed of 0.
    if (peerSpeed >= target) {
        // The larger of the two offsets counts. With 65536 HTTP-only bytes and a hash offset of
        // 4096, a file at progress 50000 keeps one HTTP source however fast its peers are, and at
        // 65536 it needs none.
        const int64_t httpOnly =
            std::max(r.calc64(FA::S_HTTP_ONLY_BYTES), r.calc64(FA::S_HASH_OFFSET));
        if (httpOnly > 0 && r.calc64(FA::S_PROGRESS) < httpOnly) {
            DW_LOG_TRACE(S_CH, "File needs HTTP-only bytes for '" + _url +
                                   "' must use at least 1 HTTP source.");
            if (contigutron) contigutron->setRestreaming(true);
            return 1;
        }
        DW_LOG_TRACE(S_CH, "Peer speed '" + DWFormatByteSize(peerSpeed) + "ps' is above target '" +
                               DWFormatByteSize(target) + "' not using HTTP sources.");
        return 0;
    }
    DW_LOG_TRACE(S_CH, "Peer speed '" + DWFormatByteSize(peerSpeed) + "ps' is under target '" +
                           DWFormatByteSize(target) + "' using 1 HTTP source.");
    return 1;
}

// The file's own limit can only lower the global one: with 20 globally, a file limit of 5 gives 5,
// while 50 or 0 leaves 20. Without global data the result is 0 unless Vevedu is enabled, which
// fixes it at 1.
int CLIDownloadManager::File::getMaxPeerSources() const {
    if (_config && _config->test(CLIConfig::EnableVevedu)) return 1;
    int64_t n = _globalData ? _globalData->calc64(CLIGlobalData::maxSources) : 0;
    const int64_t fileMax = m_fileAttr->calc64(FA::S_MAX_PEER_SOURCES);
    if (fileMax != 0 && fileMax < n) n = fileMax;
    return static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

// Returns true while connections must wait. A false answer uses up the turn: the timer is
// restarted and its interval doubled, so call this only when about to connect. HTTP and integrity
// sources share the one timer, and a turn taken by either delays both.
bool CLIDownloadManager::File::checkHttpThrottle() {
    if (!_httpThrottleTimer.checkAndRestart(_now())) return true;
    // The setting is in minutes and the timer in microseconds: 10 gives 600000000.
    const int64_t maximum = DWSaturatingMultiply(
        _config ? _config->calc64(CLIConfig::MaxHttpRetryThrottleMin) : 10, 60000000);
    // An interval of 30 seconds grows to 60, then 120, with each turn granted, until it stays at
    // the maximum.
    _httpThrottleTimer.interval =
        std::min(DWSaturatingMultiply(_httpThrottleTimer.interval, 2), maximum);
    return false;
}

// Tells whether the next doubling would pass the maximum, without touching the timer. With 10
// minutes as maximum, an interval of 6 minutes answers true, and one of 5 answers false because 10
// is not above 10. A timer with start 0 answers false.
bool CLIDownloadManager::File::isHttpThrottleAtMaximum() const {
    if (_httpThrottleTimer.start == 0) return false;
    const int64_t maximum = DWSaturatingMultiply(
        _config ? _config->calc64(CLIConfig::MaxHttpRetryThrottleMin) : 10, 60000000);
    return DWSaturatingMultiply(_httpThrottleTimer.interval, 2) > maximum;
}

// The checks run from the block to the delay to the throttle. The throttle must come last because
// asking it uses up a turn, which would be wasted if another check then refused.
void CLIDownloadManager::File::_addHTTPSources() {
    if (_noRetry) return;
    CLIFileAttributes& r = *m_fileAttr;
    const int64_t now = _now();
    if (r.getData()->contains(FA::S_HTTP_BLOCKED_UNTIL)) {
        // The limit is in seconds, and the second it names is still blocked: with a limit of 100,
        // sources return at 101. The attribute is then removed, so later calls skip this test.
        if (now / 1000000 <= r.calc64(FA::S_HTTP_BLOCKED_UNTIL)) return;
        r.remove(FA::S_HTTP_BLOCKED_UNTIL);
    }
    // An interval of 0 means that no delay was set.
    if (_delayHttpAlarm.interval > 0 && !_delayHttpAlarm.isExpired(now)) {
        DW_LOG_INFO(S_CH, "Not adding HTTP sources to '" + _url +
                              "' because the 'delayHttp' alarm still has " +
                              seconds(_delayHttpAlarm.getRemainingUsec(now)) + "s remaining.");
        return;
    }
    if (checkHttpThrottle()) {
        DW_LOG_INFO(S_CH, "Not adding HTTP sources to '" + _url +
                              "' because HTTP connections are currently throttled for the next " +
                              seconds(_httpThrottleTimer.getRemainingUsec(now)) + "s");
        return;
    }
    addHttpSourcesNoChecks();
}

// Returns the shortage found at the start, not the number of sources made: a target of 3 with one
// source open gives 2, even if the factory makes none. Zero or a negative number means nothing was
// needed; surplus sources are not closed here.
int CLIDownloadManager::File::addHttpSourcesNoChecks() {
    const int k = getTargetHTTPCount() - static_cast<int>(_httpSourceList.size());
    if (k <= 0 || !_manager) return k;
    // Used only in the log text; the decision rests on getTargetHTTPCount.
    const int64_t target = DWSaturatingMultiply(m_fileAttr->calc64(FA::S_TARGET_SPEED), 1024);
    for (int i = 0; i < k; ++i) {
        // The target may fall while the sources are made (a serve request marks the file
        // streamed from the local interface's thread): a source it no longer wants would open a
        // connection to the origin only for its first update to close it.
        if (i > 0 && static_cast<int>(_httpSourceList.size()) >= getTargetHTTPCount()) break;
        DW_LOG_INFO(
            S_CH, "Adding HTTP source to '" + _url + "' because the current peer speed is " +
                      DWFormatByteSize(getPeerRecvSpeed()) + "ps (target " +
                      DWFormatByteSize(target) + " ) and " + std::to_string(_dwpSourceList.size()) +
                      " DWP (" + std::to_string(_driftwingSourceList.size()) +
                      " Driftwing) sources (downloading from " + std::to_string(_numDLPeers) +
                      ") after " + std::to_string(_searchCount) +
                      " searches (won't try again for " +
                      seconds(_httpThrottleTimer.getRemainingUsec(_now())) + "s).");
        std::unique_ptr<HTTPSource> made =
            _manager->getFactory().createHttpSource(this, m_fileAttr, false);
        if (!made) continue;
        // From here on the lists hold a bare pointer, and closeSource is what deletes it. The
        // source must be on both lists before its first update, because closeSource deletes only a
        // source it can find.
        Source* source = made.release();
        _httpSourceList.push_back(source);
        _allSourcesList.push_back(source);
        if (_contigutronScheduler) _reschedule();
        // The source may be gone after this call, so it must not be used again in this pass.
        _firstUpdate(source, _url, "deleting");
    }
    return k;
}

// Expects an integrity checker and no integrity source yet. When no hashes are missing, the
// integrity scheduler is dropped and no connection is made.
void CLIDownloadManager::File::_addIntegritySource() {
    DW_ASSERT(S_CH, _integritySource == NULL);
    DW_ASSERT(S_CH, m_integrityChecker != NULL);
    if (!m_integrityChecker->isMissingHashes()) {
        DW_LOG_INFO(S_CH, "No integrity data needed for '" + _url + "'");
        _integrityScheduler.reset();
        return;
    }
    // Asked only after it is known that hashes are missing, since a granted turn also lengthens
    // the wait for ordinary HTTP sources.
    if (checkHttpThrottle()) {
        DW_LOG_INFO(S_CH, "Not adding HTTP integrity source to '" + _url +
                              "' because HTTP connections are currently throttled for the next " +
                              seconds(_httpThrottleTimer.getRemainingUsec(_now())) + "s");
        return;
    }
    if (!_manager) return;
    DW_LOG_INFO(S_CH, "Adding HTTP integrity source to '" + _url + "'");
    std::unique_ptr<HTTPSource> made =
        _manager->getFactory().createHttpSource(this, m_fileAttr, true);
    if (!made) return;
    _integritySource = made.release();
    if (_integrityScheduler) _integrityScheduler->reset(0, std::string());
    // Listed among all sources but not in _httpSourceList, so it does not count towards the number
    // that getTargetHTTPCount asks for.
    _allSourcesList.push_back(_integritySource);
    _firstUpdate(_integritySource, _url, "deleting");
}

// Makes a source either from a socket handed in or from an address to connect to; switching
// requires the socket. True means that a source was made and listed, even if its first update has
// already closed it, so a caller cannot take it as proof of a live source.
bool CLIDownloadManager::File::_addDWPSource(DWNetTcpSocket* socket, double initialSpeed,
                                             const std::string& peerText, bool upload,
                                             bool switching) {
    DW_ASSERT(S_CH, !switching || socket);
    std::string guid, address;
    // A text that does not parse leaves the address empty (logged): only a socket then serves.
    CLIParsePeer(peerText, guid, address);
    // A switched connection skips this test. It covers both callers that hand over a socket,
    // switchDwpSource and reusePooledConnections.
    if (!switching && isRefusedPeer(peerText)) {
        DW_LOG_INFO(S_CH, "Not taking DWP peer '" + peerText + "' for '" + _url +
                              "': its bytes failed a hash block of this download.");
        return false;
    }
    // Without a socket the source has to connect by itself, which needs a port. With a socket the
    // address may stay empty.
    if (!socket && DWGetPort(address) == 0) {
        DW_LOG_INFO(S_CH,
                    "Called with no socket and no port to connect to for address: " + peerText);
        return false;
    }
    DW_LOG_INFO(S_CH, std::string(switching ? "Switching" : "Creating") + " DWP source '" +
                          peerText + "' for '" + _url + "' " +
                          (socket ? "with pre-supplied socket" : "will open new socket") + ".");
    // The socket has already been in use, so its counts are cleared before the new source takes it
    // over.
    if (switching) DWNetTcpSocketClearStats(socket);
    if (!_manager) return false;
    std::unique_ptr<DWPSource> made = _manager->getFactory().createDwpSource(
        this, m_fileAttr, peerText, socket, upload, switching, initialSpeed);
    if (!made) return false;
    Source* source = made.release();
    _dwpSourceList.push_back(source);
    _allSourcesList.push_back(source);
    _firstUpdate(source, source->getName(), "closing");
    return true;
}

// The token must lie between 0 and 65535; the callers here clamp it first. Unlike the DWP variant
// there is no result, so a caller does not learn whether a source was made.
void CLIDownloadManager::File::_addDriftwingSource(CLIMegaSocket* connection,
                                                   const std::string& address, int token,
                                                   bool reuse, double initialSpeed) {
    DW_ASSERT(S_CH, token >= 0 && token <= 65535);
    if (!_manager || !_manager->getMegaPort()) {
        DW_LOG_WARN(S_CH, "Not creating Driftwing source '" + address + "' for '" + _url +
                              "' because no MegaPort.");
        return;
    }
    // Applies to reused and switched connections as well, since this method is not told the
    // direction.
    if (isRefusedPeer(address)) {
        DW_LOG_INFO(S_CH, "Not taking Driftwing peer '" + address + "' for '" + _url +
                              "': its bytes failed a hash block of this download.");
        return;
    }
    DW_LOG_INFO(S_CH, "Creating Driftwing source '" + address + "' for '" + _url + "'." +
                          (connection ? " Reusing Zuri socket." : ""));
    std::unique_ptr<DriftwingSource> made = _manager->getFactory().createDriftwingSource(
        this, m_fileAttr, address, token, connection, reuse, initialSpeed);
    if (!made) return;
    Source* source = made.release();
    _driftwingSourceList.push_back(source);
    _allSourcesList.push_back(source);
    _firstUpdate(source, source->getName(), "closing");
}

// The receiving flag gives the direction: true takes symbols from the peer and needs a decoder,
// false sends to it and needs an encoder.
void CLIDownloadManager::File::_addVeveduSource(int token, const std::string& address,
                                                bool receiving, CLIMegaSocket* pooled) {
    DW_ASSERT(S_CH, token >= 0 && token <= 65535);
    if (!_manager || !_manager->getMegaPort()) {
        DW_LOG_WARN(S_CH, "Not creating Vevedu source '" + address + "' for '" + _url +
                              "' because no MegaPort.");
        return;
    }
    // Only a peer that delivers data can be refused for bad data; one that is being served is
    // accepted.
    if (receiving && isRefusedPeer(address)) {
        DW_LOG_INFO(S_CH, "Not taking Vevedu seeder '" + address + "' for '" + _url +
                              "': its symbols failed a hash block of this download.");
        return;
    }
    // The first Vevedu source picks the direction; later ones share its coder.
    if (!_fec.encoder && !_fec.decoder) _createFecCoder(receiving);
    // Reached also when _createFecCoder declined. Both coders are then still null, so the next
    // Vevedu source tries again.
    DW_LOG_INFO(S_CH, "Creating Vevedu source '" + address + "' for '" + _url + "'.");
    std::unique_ptr<VeveduSource> made =
        _manager->getFactory().createVeveduSource(this, m_fileAttr, address, token, pooled);
    if (!made) return;
    Source* source = made.release();
    _veveduSourceList.push_back(source);
    _allSourcesList.push_back(source);
    _firstUpdate(source, source->getName(), "closing");
}

// Sets up the one coder of this file in a fixed order: the settings are checked, then the logger,
// the data source and at last the coder, which needs the data source. An early return leaves both
// coder pointers untouched.
void CLIDownloadManager::File::_createFecCoder(bool receiving) {
    const char* const kind = receiving ? "decoder" : "encoder";
    // The fallback values make chunks of 100 data blocks with 30 repair blocks, 133120 bytes in
    // all, well inside the limit of fecSettingsFit.
    const int64_t ratio = _config ? _config->calc64(CLIConfig::VeveduFecRatio) : 30;
    const int64_t blockSize = _config ? _config->calc64(CLIConfig::VeveduFecBlockSize) : 1024;
    const int64_t chunkSize = _config ? _config->calc64(CLIConfig::VeveduFecChunkSize) : 102400;
    const int64_t size = m_fileAttr->calc64(FA::S_SIZE);
    // The coder asserts on what it cannot take; settings and sizes are refused here instead.
    if (!fecSettingsFit(size, chunkSize, blockSize, ratio)) {
        DW_LOG_WARN(S_CH, std::string("Not creating the FEC ") + kind + " for '" + _url +
                              "': size " + std::to_string(size) + ", VeveduFecChunkSize " +
                              std::to_string(chunkSize) + ", VeveduFecBlockSize " +
                              std::to_string(blockSize) + " and VeveduFecRatio " +
                              std::to_string(ratio) + " do not fit the FEC codec.");
        return;
    }
    // Decoded bytes count only once their hash blocks are proved.
    if (receiving && (_simpleDownloadMode || !m_integrityChecker)) {
        DW_LOG_WARN(S_CH, "Not creating the FEC decoder for '" + _url +
                              "': its bytes could not be verified.");
        return;
    }
    _fec.logger = CLIFecLogger::install();
    // Tells whether the hash block holding an offset is verified and where that block ends. With
    // blocks of 65536, offset 70000 lies in block 1 and spanEnd becomes 131072. The lambda
    // captures this, so the data source must not be used after the file is gone.
    auto proved = [this](int64_t offset, int64_t& spanEnd) {
        // An encoder can get here without an integrity checker. The answer is then false and
        // spanEnd is left unset.
        const int64_t hashBlock = m_integrityChecker ? m_integrityChecker->getHashBlockSize() : 0;
        if (hashBlock <= 0) return false;
        spanEnd = (offset / hashBlock + 1) * hashBlock;
        return m_integrityChecker->isVerified(static_cast<uint32_t>(offset / hashBlock));
    };
    // Decoded bytes come from peers only, and count where every peer byte counts. The encoder
    // only reads.
    auto written = [this](int64_t, int32_t length) {
        // Both totals grow together, so the peer share stays part of the whole.
        m_fileAttr->increment(FA::S_TOTALRECV, length);
        m_fileAttr->increment(FA::S_PEERRECV, length);
    };
    // The coder below receives a bare pointer to this object, so _fec must keep it for as long as
    // the coder may use it. Replacing it alone would leave the coder with a dangling pointer.
    _fec.dataSource = std::make_unique<CLIFecDataSource>(m_fileHandlePtr, proved, written);
    // fecSettingsFit has already bounded all three values, the block size through the chunk size,
    // so these casts lose nothing.
    const auto chunk = static_cast<uint32_t>(chunkSize);
    const auto block = static_cast<uint32_t>(blockSize);
    const auto fecRatio = static_cast<int32_t>(ratio);
    if (receiving)
        _fec.decoder =
            std::make_unique<FECDecoder>(chunk, fecRatio, size, block, _fec.dataSource.get());
    else
        _fec.encoder =
            std::make_unique<FECEncoder>(chunk, fecRatio, size, block, _fec.dataSource.get());
}

// Fills the wanted count from pooled Mega connections first and from DWP connections for the rest:
// with a count of 5, two of the first kind and two of the second give 4. The result counts
// connections taken from the pools, which need not equal the sources still open.
int CLIDownloadManager::File::reusePooledConnections(const std::string& masterVersion, int count) {
    if (masterVersion.empty() || count <= 0 || !_manager) return 0;
    CLIPersistentConnectionPool* pool = _manager->getConnectionPool();
    if (!pool) return 0;
    const bool vevedu = _config && _config->test(CLIConfig::EnableVevedu);
    int made = 0;
    while (made < count) {
        int32_t speed = 0;
        CLIMegaSocket* connection = pool->lookupMega(masterVersion, speed);
        if (!connection) break;
        const std::string address = connection->getRemoteAddress();
        // Brings the token into the range that both methods below assert.
        const int token = std::clamp(connection->getToken(), 0, 65535);
        // A pooled connection is used for downloading, so the Vevedu source is made as a receiver.
        // The measured speed is passed on only to Driftwing.
        if (vevedu)
            _addVeveduSource(token, address, true, connection);
        else
            _addDriftwingSource(connection, address, token, true, speed);
        DW_LOG_INFO(S_CH, "Created Driftwing source from a reused Zuri connection to '" + address +
                              "' for master version '" + masterVersion + "' with speed '" +
                              DWFormatByteSize(speed) + "ps'");
        ++made;
    }
    // Goes on with the same counter, so this loop is skipped when the first one has already
    // reached the count.
    while (made < count) {
        int32_t speed = 0;
        const std::pair<std::string, DWNetTcpSocket*> dwp =
            _manager->lookupPooledDwpConnection(masterVersion, speed);
        if (!dwp.second) break;
        // Not an upload, but marked as switching because the socket is already open: its old
        // counts are cleared and the refused-peer test is skipped.
        _addDWPSource(dwp.second, speed, dwp.first, false, true);
        DW_LOG_INFO(S_CH, "Created DWP source from a reused DWP connection to '" + dwp.first +
                              "' for master version '" + masterVersion + "' with speed '" +
                              DWFormatByteSize(speed) + "'");
        ++made;
    }
    return made;
}

// Takes over an open connection in order to serve the peer: a Vevedu source is made as a sender,
// and Driftwing starts with speed 0 and no reuse mark. The result is true in every case and does
// not tell whether a source was made.
bool CLIDownloadManager::File::switchDriftwingSource(CLIMegaSocket* connection) {
    DW_ASSERT(S_CH, connection);
    const std::string address = connection->getRemoteAddress();
    const int token = std::clamp(connection->getToken(), 0, 65535);
    if (_config && _config->test(CLIConfig::EnableVevedu)) {
        _addVeveduSource(token, address, false, connection);
        DW_LOG_INFO(S_CH, "Switched Vevedu' source with Zuri connection to '" + address + "'.");
    } else {
        _addDriftwingSource(connection, address, token, false, 0);
        DW_LOG_INFO(S_CH, "Switched Driftwing source with Zuri connection to '" + address + "'.");
    }
    return true;
}

// The socket must not be null, as _addDWPSource asserts when switching. The source is made for
// upload with no initial speed.
bool CLIDownloadManager::File::switchDwpSource(DWNetTcpSocket* socket,
                                               const std::string& peerText) {
    _addDWPSource(socket, 0, peerText, true, true);
    DW_LOG_INFO(S_CH, "Switched DWP source with TCP connection to '" + peerText + "'.");
    return true;
}

// An update that returns true asks for the source to be destroyed. This method then closes it and
// returns true, after which the caller's pointer is dangling. The action word serves only the log.
bool CLIDownloadManager::File::_firstUpdate(Source* source, const std::string& who,
                                            const char* action) {
    if (!source->update(true, true)) return false;
    DW_LOG_INFO(S_CH,
                "Source '" + who + "' requested destruction on first update, " + action + ".");
    // Comes after the log line, because the name passed in may belong to the source being deleted.
    // Reuse is off, so a connection that failed at once is not marked for reuse.
    closeSource(source, false);
    return true;
}

// Takes the source off the lists and deletes it, so no pointer to it may be used afterwards. The
// reuse flag matters only for DWP and Driftwing sources; the other kinds ignore it.
void CLIDownloadManager::File::closeSource(Source* source, bool reuse) {
    DW_ASSERT(S_CH, source);
    _allSourcesList.remove(source);
    // Removes the source from one list and says whether it was there. The chain below stops at the
    // first hit, and that list tells which kind of source it is.
    auto take = [source](std::list<Source*>& list) {
        auto it = std::find(list.begin(), list.end(), source);
        if (it == list.end()) return false;
        list.erase(it);
        return true;
    };
    // Handled before the chain because this source is on none of the lists by kind; it would
    // otherwise end in the warning and stay undeleted.
    if (source == _integritySource) {
        // Its scheduler state goes back to the integrity scheduler while it is still known.
        DWDeleteOrDie(source);
        _integritySource = nullptr;
        return;
    }
    // The empty branch is intended: these kinds need no preparation and go straight to the
    // deletion at the end.
    if (take(_httpSourceList) || take(_veveduSourceList)) {
    } else if (take(_dwpSourceList)) {
        // The mark must be set before the deletion below. The cast holds because only DWP sources
        // are put on this list.
        if (reuse) static_cast<DWPSource*>(source)->setForReuse();
    } else if (take(_driftwingSourceList)) {
        if (reuse) static_cast<DriftwingSource*>(source)->setForReuse();
    } else {
        // A source found on no list is left undeleted, though it is already off the list of all
        // sources.
        DW_LOG_WARN(S_CH, "Can't find source '" + source->getName() + "' to delete, ignoring.");
        return;
    }
    DWDeleteOrDie(source);
}

void CLIDownloadManager::File::decrementDLPeerCount() {
    // The check's result guards the decrement, so the count stops at 0. A negative count would
    // make noPeersFound miss its comparison with 0.
    if (DW_CHECK(S_CH, _numDLPeers > 0)) --_numDLPeers;
}

void CLIDownloadManager::File::decrementULPeerCount() {
    // Guarded in the same way: a call without a matching peer leaves the count at 0.
    if (DW_CHECK(S_CH, _numULPeers > 0)) --_numULPeers;
}
