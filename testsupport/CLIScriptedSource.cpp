/*
 * Plays the part of an HTTP server for a download, serving byte ranges from a fixture file held in
 * memory as a script dictates. Each update() makes one step: the step asks the scheduler state for
 * a range, hands the file a response head, then writes the bytes in pieces until the update's
 * budget, the write limit or the ranges run out. The step's result then goes to the file as a real
 * source's would. The factory gives each new HTTP source its script and notes what was asked of
 * it, and builds fake peer sources for the other protocols.
 */
#include "CLIScriptedSource.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <iterator>
#include <utility>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "DWData.h"

namespace {

using FA = DWFileAttributes;
constexpr int64_t S_CHUNK = 65536;

}  // namespace

// The base class is initialised before the members, so script.initialSpeed is read before the
// script is moved from.
CLIScriptedSource::CLIScriptedSource(CLIGlobalData* globalData, CLIDownloadManager::File* file,
                                     DWJsonLockingData* configuration, bool integritySource,
                                     const boost::shared_ptr<CLIFileAttributes>& record,
                                     Script script, DWClock clock)
    : HTTPSource(globalData, file, configuration, script.initialSpeed, record, std::move(clock)),
      _dmFile(file),
      _script(std::move(script)),
      _integritySource(integritySource) {}

CLIScriptedSource::~CLIScriptedSource() = default;

// The ended state is taken before the step, so the step that ends the source still reports its
// result to the file, and later updates return true without reporting it again.
bool CLIScriptedSource::update(bool, bool) {
    const bool ended = _ended;
    _step();
    if (ended) return true;
    return !_dmFile->handleHttpUpdateResult(this, *_result);
}

// Sets _result on each path that finds the source not yet ended, which update() relies on when it
// dereferences it.
bool CLIScriptedSource::_step() {
    ++_updates;
    if (_ended) return true;
    // Tested before the idle updates, so a forced close also takes effect while the source is
    // still idling.
    if (_forceClose) return _end(HttpUpdateResult::CONNECTION_FORCE_CLOSE, _written > 0 ? 1 : 5);
    // With idleUpdates at 3, updates 1 to 3 report OK and touch neither fixture nor scheduler; the
    // fourth starts the work.
    if (_updates <= _script.idleUpdates) {
        _result = &HttpUpdateResult::OK;
        return false;
    }
    if (!_fixtureRead) {
        std::ifstream in(_script.fixturePath, std::ios::binary);
        if (!in) return _end(HttpUpdateResult::INITIALIZATION_ERROR, 5);
        _fixture.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        _fixtureRead = true;
    }
    if (!_sourceState) {
        _sourceState = _dmFile->openSchedulerSourceState(this);
        if (!_sourceState) return _end(HttpUpdateResult::NO_SCHEDULER_SOURCE, 5);
    }
    // A negative value means no bound per update. With 100000, one update writes 65536 and then
    // 34464 bytes if the range is long enough; with 0 the loop is skipped and no range is even
    // requested.
    int64_t budget = _script.bytesPerUpdate < 0 ? INT64_MAX : _script.bytesPerUpdate;
    while (!_done && budget > 0) {
        if (!_serve(budget)) return _end(HttpUpdateResult::SUCCESS_CLOSE, 6);
        // A limit of 0 still lets the first response head through, since the test comes after
        // _serve, which then has no bytes to write.
        if (_script.writeLimit >= 0 && _written >= _script.writeLimit)
            return _end(*_script.result, _script.transferStatus);
    }
    // Without endWhenDone a source that has served everything stays open, reporting OK on each
    // update until it is force-closed.
    if (_done && _script.endWhenDone) return _end(*_script.result, _script.transferStatus);
    _result = &HttpUpdateResult::OK;
    return false;
}

// Serves at most one piece of S_CHUNK bytes and lowers the budget by it. A negative
// _pending.offset means no response is in progress, so a new range is requested first. False means
// only that the file refused the response head; running out of ranges returns true with _done set.
bool CLIScriptedSource::_serve(int64_t& budget) {
    const int64_t fixtureSize = static_cast<int64_t>(_fixture.size());
    if (_pending.offset < 0) {
        CLIScheduler::ByteRange range;
        if (!_sourceState->getRangeRequest(range, true, 0)) {
            _done = true;
            return true;
        }
        const bool whole = range.offset == 0 && range.length < 0;
        // The end is exclusive and cut to the fixture: with 100000 bytes, a range at 65536 of
        // length 65536 ends at 100000 and yields 34464 bytes.
        const int64_t end =
            range.length < 0 ? fixtureSize : std::min(range.offset + range.length, fixtureSize);
        // Only the first response can answer a partial range with 200; later ones get 206 unless
        // the request is for the whole file.
        const bool full = _script.answerRangeWith200 && _responses == 0 && !whole;
        ++_responses;
        const DWData head = _headFor(range, end, full || whole);
        _heads.push_back(head.serialize());
        if (!_dmFile->onHTTPSuccess(head, _integritySource, !whole, !whole && _responses == 1))
            return false;
        // A range starting past the fixture's end would give a negative length; it becomes 0, so
        // nothing is written and the source is done.
        _pending = {range.offset, std::max<int64_t>(end - range.offset, 0)};
        // An open-ended range or a 200 answer to a range is the last this source serves.
        _finalRange = range.length < 0 || full;
    }
    int64_t n = std::min({_pending.length, budget, S_CHUNK});
    // Never negative, because _step ends the source as soon as _written reaches the limit. With a
    // limit of 100000, a second piece after 65536 bytes is cut to 34464.
    if (_script.writeLimit >= 0) n = std::min(n, _script.writeLimit - _written);
    if (n > 0) {
        _dmFile->write(_pending.offset, n, _fixture.data() + _pending.offset, *this);
        _written += n;
        budget -= n;
        _pending.offset += n;
        _pending.length -= n;
    }
    // The rest of the response stays in _pending, for the next pass of the loop or the next
    // update.
    if (_pending.length > 0 && n > 0) return true;
    // Kept before the reset, because the closing write below needs the offset where the data
    // stopped.
    const int64_t end = _pending.offset;
    _pending = {-1, 0};
    if (_finalRange) {
        // The end of a simple download of unknown size.
        if (_dmFile->isSimpleDownloadMode() && getRecord()->calc64(FA::S_SIZE) == 0)
            _dmFile->write(end, 0, nullptr, *this);
        _done = true;
    } else if (n == 0) {
        _done = true;  // the fixture ends before the range
    }
    return true;
}

// The script's callback comes first, then its fixed head text, and only without either is a head
// built from the range and the fixture's size.
DWData CLIScriptedSource::_headFor(const CLIScheduler::ByteRange& range, int64_t end,
                                   bool full) const {
    DWData head;
    if (_script.headFor) {
        DWData::deserialize(_script.headFor(range.offset, end, full), head, true);
        return head;
    }
    if (!_script.head.empty()) {
        DWData::deserialize(_script.head, head, true);
        return head;
    }
    const int64_t size = static_cast<int64_t>(_fixture.size());
    if (full) {
        head.setStartLine("HTTP/1.1 200 OK");
        head.setInt64("Content-Length", size);
    } else {
        head.setStartLine("HTTP/1.1 206 Partial Content");
        // Content-Range names the last byte inclusively, hence end - 1: offset 65536 and end
        // 100000 of 100000 give "bytes 65536-99999/100000" with a Content-Length of 34464.
        head.setHeader("Content-Range", "bytes " + std::to_string(range.offset) + "-" +
                                            std::to_string(end - 1) + "/" + std::to_string(size));
        head.setInt64("Content-Length", end - range.offset);
    }
    return head;
}

// The first call fixes the status and records the transfer, so the bytes are counted once. The
// result is kept and compared by address, so it must be one of the lasting HttpUpdateResult
// objects; a copy of OK would not count as OK.
bool CLIScriptedSource::_end(const HttpUpdateResult& result, int32_t status) {
    if (!_ended) {
        _ended = true;
        _transferStatus = static_cast<CLIHttpTransferStatus>(status);
        recordTransfer(getName(), 0, _written, false, true);
    }
    _result = &result;
    return &result != &HttpUpdateResult::OK;
}

std::unique_ptr<CLIDownloadManager::HTTPSource> CLIScriptedSourceFactory::createHttpSource(
    CLIDownloadManager::File* file, const Record& record, bool integritySource) {
    // Queued scripts are used up in order, one per source, integrity sources included; once the
    // queue is empty, each source gets defaultScript.
    CLIScriptedSource::Script script = defaultScript;
    if (!scripts.empty()) {
        script = scripts.front();
        scripts.pop_front();
    }
    ++(integritySource ? integrityCreated : httpCreated);
    auto source = std::make_unique<CLIScriptedSource>(_globalData, file, _configuration,
                                                      integritySource, record, script, getClock());
    // A plain pointer for the test to look at: the caller owns the source, so the entry is valid
    // only while the caller keeps it.
    created.push_back(source.get());
    return source;
}

namespace {

std::string flag(bool value) {
    return value ? "1" : "0";
}

std::string speedText(double speed) {
    // The cast drops the fraction, so 1500.7 is noted as "1500".
    return std::to_string(static_cast<int64_t>(speed));
}

}  // namespace

std::unique_ptr<CLIDownloadManager::DWPSource> CLIScriptedSourceFactory::createDwpSource(
    CLIDownloadManager::File* file, const Record& record, const std::string& peerText,
    DWNetTcpSocket* socket, bool upload, bool switching, double initialSpeed) {
    // flag(socket) turns the pointer into a bool, so the note tells only whether a socket was
    // passed.
    built.push_back("DWP " + peerText + " socket=" + flag(socket) + " upload=" + flag(upload) +
                    " switching=" + flag(switching) + " speed=" + speedText(initialSpeed));
    auto source = std::make_unique<CLIFakeDwpSource>(
        _globalData, file, _configuration, static_cast<int32_t>(initialSpeed), record, peerText,
        upload, peersEndOnFirstUpdate, &events, getClock());
    dwpSockets.push_back(socket);
    // With ownDwpSockets the source takes the socket over, and the pointer noted in dwpSockets is
    // good only as long as the source holds it.
    if (ownDwpSockets) source->socket.reset(socket);
    return source;
}

std::unique_ptr<CLIDownloadManager::DriftwingSource>
CLIScriptedSourceFactory::createDriftwingSource(CLIDownloadManager::File* file,
                                                const Record& record,
                                                const std::string& peerAddress, int megaToken,
                                                CLIMegaSocket* connection, bool reuse,
                                                double initialSpeed) {
    built.push_back("Driftwing " + peerAddress + " token=" + std::to_string(megaToken) +
                    " connection=" + flag(connection) + " reuse=" + flag(reuse) +
                    " speed=" + speedText(initialSpeed));
    // The connection and the reuse flag reach only the note above; the fake source is built
    // without them.
    return std::make_unique<CLIFakeDriftwingSource>(
        _globalData, file, _configuration, static_cast<int32_t>(initialSpeed), record, peerAddress,
        false, peersEndOnFirstUpdate, &events, getClock());
}

std::unique_ptr<CLIDownloadManager::VeveduSource> CLIScriptedSourceFactory::createVeveduSource(
    CLIDownloadManager::File* file, const Record& record, const std::string& peerAddress,
    int megaToken, CLIMegaSocket* connection) {
    built.push_back("Vevedu " + peerAddress + " token=" + std::to_string(megaToken) +
                    " connection=" + flag(connection));
    return std::make_unique<CLIFakeVeveduSource>(_globalData, file, _configuration, 0, record,
                                                 peerAddress, false, peersEndOnFirstUpdate, &events,
                                                 getClock());
}

std::unique_ptr<CLIScheduler> CLIScriptedSourceFactory::createScheduler(
    const CLIScheduler::Params& params) {
    // Noted before the default factory builds the scheduler, so the download still runs on a real
    // one.
    schedulerParams.push_back(params);
    return CLIDefaultObjectFactory::createScheduler(params);
}
