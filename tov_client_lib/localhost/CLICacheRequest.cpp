#include "CLICacheRequest.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLILocalhostConnection.h"
#include "DWFileState.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWNetReplies.h"
#include "DWNetSendFile.h"
#include "DWStrUtils.h"
#include "DWTime.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_CACHE_REQUEST;
using FA = DWFileAttributes;

// The leading decimal digits; none read as 0, too many saturate.
int64_t leadingNumber(const std::string& text) {
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const int digit = c - '0';
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return std::numeric_limits<int64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

// A bound of a range: digits only. Anything else makes the whole range set unparsable, and an
// unparsable set is ignored (the whole file is served).
bool boundOf(const std::string& text, int64_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = leadingNumber(text);
    return true;
}

// A record value placed in a head line: a line break would start a header of its own.
std::string headerValue(std::string value) {
    value.erase(
        std::remove_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }),
        value.end());
    return value;
}

}  // namespace

CLICacheRequest::CLICacheRequest(DWNetTcpSocket* socket, bool head, CLIGlobalData* globalData,
                                 CLIConfig* configuration,
                                 const boost::shared_ptr<CLIFileAttributes>& file, DWData request,
                                 std::string unsentOutput, DWClock clock)
    : m_request(std::move(request)),
      m_output(std::move(unsentOutput)),
      m_socket(socket),
      m_head(head),
      m_fileAttributes(file),
      m_globalData(globalData),
      m_configuration(configuration),
      m_clock(std::move(clock)) {
    DW_ASSERT(S_CH, m_fileAttributes);
    m_url = m_fileAttributes->getString(FA::S_URL);
    m_created = m_clock();
    m_useFullProgress =
        m_configuration && m_configuration->test(CLIConfig::DisableServableProgress);
    std::string range = m_request.getHeader("Range");
    DWTrim(range);
    m_hasRange = !range.empty();
    if (m_socket) DWNetTcpSocketDisableNagle(m_socket);
    m_fileAttributes->increment(FA::S_ACTIVE_STREAM_COUNT, 1);
    m_fileAttributes->increment(FA::S_STREAM_COUNT, 1);
}

CLICacheRequest::~CLICacheRequest() {
    DW_LOG_TRACE(S_CH, "Destroying cache request for '" + getUrl() + "'");
    // The serve side of a handle that others still hold stays open for them: the requests of
    // one download share its handle, and the last holder closes it.
    if (m_fileHandle && m_fileHandle.use_count() == 1 && m_fileHandle->isOpenForServe())
        m_fileHandle->closeForServe();
    m_sendBuffer.reset();
    if (m_fileAttributes->calc64(FA::S_ACTIVE_STREAM_COUNT) <= 0)
        _DWAssertFailed(S_CH, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                        "m_fileAttributes->getInt64(CLIFileAttributes::S_ACTIVE_STREAM_COUNT) > 0");
    m_fileAttributes->increment(FA::S_ACTIVE_STREAM_COUNT, -1);
}

std::string CLICacheRequest::_serverName() const {
    return headerValue(m_globalData ? m_globalData->getString(CLIGlobalData::webServer) : "");
}

bool CLICacheRequest::sendPending() {
    if (m_output.empty()) return false;
    if (m_socket) DWNetTcpSocketSendString(m_socket, m_output);
    return !m_output.empty();
}

// The first bytes of the body go from the file at once: a whole range of a complete file, or
// one already on disk.
bool CLICacheRequest::_bodyFollowsFromFile() {
    if (m_output.empty() || m_finished || m_multipart || m_loaded != 0 || m_copyFileBytes ||
        m_rangeQueue.empty() || !m_fileHandle || m_fileHandle->getServeDescriptor() < 0)
        return false;
    const Range& range = m_rangeQueue.front();
    const int64_t position = range.start + range.sent;
    return range.sent < range.length && position >= m_fileHandle->getMemBufLen() &&
           position < _servableLimit();
}

bool CLICacheRequest::_sendHeadBeforeFileBytes() {
    if (m_socket) DWNetTcpSocketSendStringMore(m_socket, m_output);
    return !m_output.empty();
}

void CLICacheRequest::_wantWrite(bool write) {
    if (m_eventSetEntry) DWNetEventSetUpdateEntry(m_eventSetEntry, write ? 2 : 0);
}

bool CLICacheRequest::_flushFinished() {
    if (sendPending()) {
        _wantWrite(true);
        return false;
    }
    return true;
}

CLICacheRequest::Step CLICacheRequest::_aborted() {
    m_aborted = true;
    return Step::Over;
}

int64_t CLICacheRequest::_servableProgress() {
    return m_fileAttributes->calc64(m_useFullProgress ? FA::S_PROGRESS : FA::S_SERVABLE_PROGRESS);
}

int64_t CLICacheRequest::_servableLimit() {
    const int64_t progress = _servableProgress();
    // A finished download still under its temporary name is whole: nothing is held back.
    const DWFileState& state = m_fileAttributes->getFileState();
    if (&state == &DWFileState::S_COMPLETE || &state == &DWFileState::S_MOVING) return progress;
    const int64_t inMemory = (m_fileHandle ? m_fileHandle->getMemBufLen() : 0) + S_HOLD_BACK;
    return progress > inMemory ? progress - S_HOLD_BACK : 0;
}

// The front range went out whole: the next part's head is queued, or the response is finished
// (false).
bool CLICacheRequest::_rangeDone() {
    if (m_multipart) m_output += "\r\n";
    m_rangeQueue.pop_front();
    if (!m_multipart) {
        DW_ASSERT(S_CH, m_rangeQueue.size() == 0);
        m_finished = true;
        return false;
    }
    if (m_rangeQueue.empty()) {
        m_output += "--" + m_multipartBoundary + "--";
        m_finished = true;
        return false;
    }
    const Range& next = m_rangeQueue.front();
    appendPartHeader(next.start, next.start + next.length - 1);
    return true;
}

// One update in steps, each naming the next; Wait ends it for now (false), Over ends the request
// (true).
//
//   Check --finished--> Flush                       (socket gone, file deleted: Over, aborted)
//     v
//   Head --not ready, or output still waiting--> Wait          (nothing but a head: Over)
//     v
//   NextRange --no range left, or at the servable limit--> Drained --> Wait, or Over (aborted)
//     |-- on disk, sent by the file itself --> FromFile --------+
//     |-- nothing loaded --> Load --> FromBuffer ---------------+--socket full--> Wait
//     |-- loaded, not all sent --> FromBuffer                   |
//     ^                                                         v range out
//     +--- rest of the range, or the next part's head out --- RangeDone --last range--> Flush
//
// A FromFile that cannot send from the file goes back to NextRange, copying from then on; one
// deferred to another thread waits for its outcome (Wait). The servable limit is read once per
// update, when the body starts.
bool CLICacheRequest::update(bool readable, bool writable) {
    DW_LOG_TRACE(S_CH, "Updating cache request for '" + m_url + "'");
    Step step = Step::Check;
    int64_t limit = 0;
    for (;;) {
        switch (step) {
            case Step::Check:
                step = _check(readable, writable);
                // A send run ahead is taken first, as it went: the record may have changed
                // since (a restream starts or ends on another thread), the bytes on the wire not.
                if (step == Step::Head && m_fileSend && m_fileSend->done) {
                    limit = _servableLimit();
                    step = Step::FromFile;
                }
                break;
            case Step::Head:
                step = _head();
                if (step == Step::NextRange) limit = _servableLimit();
                break;
            case Step::NextRange:
                step = _nextRange(limit);
                break;
            case Step::FromFile:
                step = _sendFromFile(limit);
                break;
            case Step::Load:
                step = _load(limit);
                break;
            case Step::FromBuffer:
                step = _sendFromBuffer();
                break;
            case Step::RangeDone:
                step = _endRange();
                break;
            case Step::Drained:
                step = _drained();
                break;
            case Step::Flush:
                return _flushFinished();
            case Step::Wait:
                return false;
            case Step::Over:
                return true;
        }
    }
}

CLICacheRequest::Step CLICacheRequest::_check(bool readable, bool writable) {
    if (!m_socket || !DWNetTcpSocketIsAlive(m_socket)) {
        DW_LOG_INFO(S_CH, "Socket is closed, cancelling file stream for '" + m_url + "'");
        return _aborted();
    }
    if (writable && !readable) _wantWrite(false);
    if (m_finished) return Step::Flush;
    if (m_fileAttributes->test(FA::S_DELETE)) {
        DW_LOG_INFO(S_CH, "File is being deleted, cancelling file stream.");
        return _aborted();
    }
    return Step::Head;
}

CLICacheRequest::Step CLICacheRequest::_head() {
    const bool ready = readyToServeFile();
    const bool pending =
        ready && _bodyFollowsFromFile() ? _sendHeadBeforeFileBytes() : sendPending();
    if (!pending && m_finished) return Step::Over;
    if (!ready || pending) {
        DW_LOG_INFO(S_CH, "File not ready or response waiting for '" + m_url + "'");
        _wantWrite(pending);
        return Step::Wait;
    }
    DW_ASSERT(S_CH, m_rangeQueue.size() > 0);
    return Step::NextRange;
}

CLICacheRequest::Step CLICacheRequest::_nextRange(int64_t limit) {
    if (m_rangeQueue.empty()) return Step::Drained;
    if (m_loaded != 0) return Step::FromBuffer;
    const Range& range = m_rangeQueue.front();
    const int64_t position = range.start + range.sent;
    if (position >= limit) return Step::Drained;
    // Bytes on disk go from the file to the socket with no copy of ours.
    if (!m_copyFileBytes && position >= m_fileHandle->getMemBufLen() &&
        m_fileHandle->getServeDescriptor() >= 0)
        return Step::FromFile;
    return Step::Load;
}

CLICacheRequest::Step CLICacheRequest::_sendFromFile(int64_t limit) {
    Range& range = m_rangeQueue.front();
    const int64_t position = range.start + range.sent;
    int fd = m_fileHandle->getServeDescriptor();
    int64_t n = std::min({range.length - range.sent, limit - position, S_SEND_FILE_CHUNK});
    int sent = 0;
    if (m_fileSend && m_fileSend->done) {
        // Sent ahead for this very place (only this request moves it), with its own length.
        const bool same = m_fileSend->position == position;
        fd = m_fileSend->descriptor;
        n = m_fileSend->length;
        sent = m_fileSend->sent;
        m_fileSend.reset();
        if (!DW_CHECK(S_CH, same)) return _aborted();
    } else if (m_deferFileSends) {
        m_fileSend = FileSend{m_socket, fd, position, static_cast<int>(n), 0, false};
        return Step::Wait;
    } else {
        sent = DWNetTcpSocketSendFile(m_socket, fd, position, static_cast<int>(n));
    }
    if (sent == -2) {
        m_copyFileBytes = true;
        return Step::NextRange;
    }
    // A short send is a full socket, or a file shorter than its record says.
    struct stat info {};
    const bool shortFile =
        sent == -1 || (sent < n && fstat(fd, &info) == 0 && info.st_size < position + n);
    if (shortFile) {
        DW_LOG_WARN(S_CH, "Only able to read " + std::to_string(std::max(sent, 0)) +
                              " bytes from '" + m_fileAttributes->getString(FA::S_PATH) +
                              "', though dw_progress indicates " + std::to_string(n) +
                              " should be a valid range; aborting cached file request.");
        return _aborted();
    }
    range.sent += sent;
    m_bytesSent += sent;
    if (sent < n) {
        _wantWrite(true);
        return Step::Wait;
    }
    return range.sent < range.length ? Step::NextRange : Step::RangeDone;
}

CLICacheRequest::Step CLICacheRequest::_load(int64_t limit) {
    const Range& range = m_rangeQueue.front();
    const int64_t position = range.start + range.sent;
    int64_t n = std::min<int64_t>(range.length - range.sent, S_SEND_BUFFER_SIZE);
    if (position + n > limit) n = limit - position;
    if (!m_sendBuffer) m_sendBuffer = std::make_unique_for_overwrite<char[]>(S_SEND_BUFFER_SIZE);
    const int32_t count = m_fileHandle->read(CLIFileHandle::SERVE_SIDE, position,
                                             m_sendBuffer.get(), static_cast<int32_t>(n));
    if (count != n) {
        DW_LOG_WARN(S_CH, "Only able to read " + std::to_string(count) + " bytes from '" +
                              m_fileAttributes->getString(FA::S_PATH) +
                              "', though dw_progress indicates " + std::to_string(n) +
                              " should be a valid range; aborting cached file request.");
        return _aborted();
    }
    m_loaded = count;
    m_bufferSent = 0;
    return Step::FromBuffer;
}

CLICacheRequest::Step CLICacheRequest::_sendFromBuffer() {
    Range& range = m_rangeQueue.front();
    const int sent =
        DWNetTcpSocketSend(m_socket, m_sendBuffer.get() + m_bufferSent, m_loaded - m_bufferSent);
    if (sent > 0) {
        range.sent += sent;
        m_bufferSent += sent;
        m_bytesSent += sent;
        DW_LOG_TRACE(DWLogCh::CLI_DOWNLOAD_MANAGER,
                     "Sent " + std::to_string(sent) + " bytes for '" + m_url + "'");
    }
    if (m_bufferSent < m_loaded) {
        _wantWrite(true);
        return Step::Wait;
    }
    m_loaded = m_bufferSent = 0;
    return range.sent < range.length ? Step::NextRange : Step::RangeDone;
}

CLICacheRequest::Step CLICacheRequest::_endRange() {
    if (!_rangeDone()) return Step::Flush;
    if (sendPending()) {
        _wantWrite(true);
        return Step::Wait;
    }
    return Step::NextRange;
}

// Nothing more to send now: a download that goes on brings more, anything else ends the request.
CLICacheRequest::Step CLICacheRequest::_drained() {
    const DWFileState& state = m_fileAttributes->getFileState();
    if (&state == &DWFileState::S_COMPLETE || &state == &DWFileState::S_MOVING ||
        &state == &DWFileState::S_DOWNLOADING || &state == &DWFileState::S_WAITING ||
        &state == &DWFileState::S_DISCONNECTED)
        return Step::Wait;
    DW_LOG_WARN(S_CH, "No more data for '" + m_url + "' and status is '" + state.toString() +
                          "'. Closing.");
    return _aborted();
}

void CLICacheRequest::runFileSend(FileSend& send) {
    send.sent = DWNetTcpSocketSendFile(send.socket, send.descriptor, send.position, send.length);
    send.done = true;
}

bool CLICacheRequest::readyToServeFile() {
    const std::string& url = m_url;
    if (m_fileHandle && m_fileHandle->isOpenForServe() && m_responseStarted) {
        DW_LOG_TRACE(S_CH, "File for '" + url + "' is open, ready for serving.");
        return true;
    }
    CLIFileAttributes& record = *m_fileAttributes;
    const DWFileState& state = record.getFileState();
    if (_answerEndState(record, state)) return false;
    if ((!m_fileHandle || !m_responseStarted) && redirectServed()) return false;
    const int64_t size = record.calc64(FA::S_SIZE);
    if (size == 0) {
        DW_LOG_TRACE(S_CH, "File size for '" + url + "' is unknown, not ready for serving.");
        return false;
    }
    const std::string path = record.getString(FA::S_PATH);
    if (path.empty()) {
        DW_LOG_TRACE(S_CH, "File for '" + url + "' has no path set, not ready for serving.");
        return false;
    }
    if (_servableProgress() <= 0) {
        DW_LOG_TRACE(S_CH,
                     "File for '" + url + "' has no servable progress, not ready for serving.");
        return false;
    }
    if (!_openForServe(state, path)) return false;
    if (m_responseStarted) {
        const bool startedAlready = m_fileHandle->wasOpenedForServing();
        DW_ASSERT(S_CH, startedAlready);
        return true;
    }
    // A size below 0 comes from a damaged record; nothing of it can be served.
    if (size < 0) return false;
    return _startResponse(size);
}

bool CLICacheRequest::_answerEndState(CLIFileAttributes& record, const DWFileState& state) {
    std::string reply;
    if (&state == &DWFileState::S_NOT_FOUND) {
        m_output += DWNetHttpNotFoundResponse(reply, _serverName());
    } else if (&state == &DWFileState::S_FORBIDDEN) {
        m_output += DWNetHttpForbiddenResponse(reply, _serverName());
    } else if (&state == &DWFileState::S_PAUSED && record.test(FA::S_NO_RETRY)) {
        m_output += DWNetHttpBadRequestResponse(state.toString(), reply, _serverName());
    } else {
        return false;
    }
    m_finished = true;
    return true;
}

bool CLICacheRequest::_openForServe(const DWFileState& state, const std::string& path) {
    if (!m_fileHandle) {
        if (&state != &DWFileState::S_COMPLETE) {
            DW_LOG_TRACE(S_CH, "No open handle for '" + m_url +
                                   "' and not COMPLETE, not ready for serving.");
            return false;
        }
        DW_LOG_TRACE(S_CH, "Creating new file handle for '" + m_url + "' in COMPLETE.");
        m_fileHandle = boost::shared_ptr<CLIFileHandle>(new CLIFileHandle);
    }
    if (!m_fileHandle->isOpenForServe()) {
        m_fileHandle->openForServe(path);
        if (!m_fileHandle->isOpenForServe()) return false;
    }
    return true;
}

bool CLICacheRequest::_startResponse(int64_t size) {
    m_responseStarted = true;
    computeByteRanges(size);
    constructResponseHeader(size);
    DW_LOG_INFO(S_CH, "Sending HTTP response for cached file '" + m_url + "':\r\n" + m_output);
    if (m_head) {
        DW_LOG_INFO(S_CH, "Finished sending HEAD response for '" + m_url + "'");
        m_finished = true;
        return false;
    }
    return true;
}

const std::string& CLICacheRequest::_httpDate(int64_t epochSeconds) {
    // Heads are built on the download manager's thread, many in one second: the text is made
    // once a second (per thread, so that no lock is taken).
    thread_local int64_t second = std::numeric_limits<int64_t>::min();
    thread_local std::string text;
    if (epochSeconds != second) {
        second = epochSeconds;
        if (!DWTime::getFormattedDateFromEpochTimeSec(text, epochSeconds)) text.clear();
    }
    return text;
}

bool CLICacheRequest::_isFragmentUrl(const std::string& url) {
    // The record holds the origin URL; the fragment patterns belong to the local paths that
    // were rewritten into it ("/ms/<host>/..." and "/adobe/<host>/...").
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    const std::string rest = url.substr(scheme + 3);
    return CLILocalhostConnection::isAdaptiveStreamingUrl("/ms/" + rest, false) ||
           CLILocalhostConnection::isAdaptiveStreamingUrl("/adobe/" + rest, false);
}

bool CLICacheRequest::redirectServed() {
    const std::string& url = m_url;
    if (!m_redirectTimeouts)
        m_redirectTimeouts.emplace(
            m_configuration ? m_configuration->calc64(CLIConfig::StreamRedirTimeoutMS) : 30000,
            m_configuration ? m_configuration->calc64(CLIConfig::StreamFragmentRedirTimeoutMS)
                            : 10000);
    int64_t timeout = m_redirectTimeouts->first;
    const int64_t fragmentTimeout = m_redirectTimeouts->second;
    const int64_t now = m_clock();
    // Only a request that waited past the shorter time-out needs to know which one is its own:
    // the URL's patterns are looked at once, and only then.
    if (now - m_created > std::min(timeout, fragmentTimeout) * 1000) {
        if (!m_fragmentUrl) m_fragmentUrl = _isFragmentUrl(m_url);
        if (*m_fragmentUrl) timeout = std::min(timeout, fragmentTimeout);
    }
    if (m_created + timeout * 1000 >= now) {
        DW_LOG_INFO(S_CH, "Still didn't find download after " +
                              std::to_string((now - m_created) / 1000000) + "s");
        return false;
    }
    DW_LOG_WARN(S_CH, "Can't find cache file '" + url + "' in dw_fileAttributes after timeout of " +
                          std::to_string(timeout) +
                          " milliseconds, redirecting straight to origin URL. (Time now:" +
                          std::to_string(now) + ", request came in: " + std::to_string(m_created) +
                          ")");
    std::string reply;
    m_output += DWNetHttpRedirectResponse(url, reply, _serverName());
    m_finished = true;
    return true;
}

void CLICacheRequest::setWholeFileRange(int64_t fileSize) {
    m_rangeQueue.clear();
    m_rangeQueue.push_back({0, fileSize, 0});
    m_totalRangeBytes = 0;
    m_multipart = false;
}

bool CLICacheRequest::parseRanges(const std::string& value, int64_t size,
                                  std::vector<Range>& ranges) {
    ranges.clear();
    if (!DWStartsWithI(value, "bytes=")) return false;
    std::vector<std::string> pieces;
    DWSplitList(pieces, value.substr(6), ",", false, true);
    for (std::string piece : pieces) {
        piece.erase(std::remove(piece.begin(), piece.end(), ' '), piece.end());
        const size_t dash = piece.find('-');
        if (dash == std::string::npos) {
            ranges.clear();
            return false;
        }
        int64_t start = 0;
        int64_t end = size - 1;
        bool parsed;
        if (dash == 0) {
            int64_t suffix = 0;
            parsed = boundOf(piece.substr(1), suffix);
            start = size - suffix;
        } else if (dash == piece.size() - 1) {
            parsed = boundOf(piece.substr(0, dash), start);
        } else {
            parsed = boundOf(piece.substr(0, dash), start) && boundOf(piece.substr(dash + 1), end);
        }
        if (!parsed) {
            ranges.clear();
            return false;
        }
        if (start < 0) start = 0;
        if (end >= size) end = size - 1;
        if (end < start) {
            ranges.clear();
            return false;
        }
        DW_LOG_INFO(S_CH, "Parsed range '" + piece + "' into " + std::to_string(start) + "-" +
                              std::to_string(end));
        ranges.push_back({start, end - start + 1, 0});
    }
    return true;
}

void CLICacheRequest::mergeRanges(std::vector<Range>& ranges) {
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < ranges.size() && !merged; ++i) {
            for (size_t j = i + 1; j < ranges.size(); ++j) {
                Range& first = ranges[i];
                const Range& other = ranges[j];
                const int64_t end = first.start + first.length;
                const int64_t otherEnd = other.start + other.length;
                if (other.start > end || first.start > otherEnd) continue;
                first.start = std::min(first.start, other.start);
                first.length = std::max(end, otherEnd) - first.start;
                ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(j));
                merged = true;
                break;
            }
        }
    }
}

void CLICacheRequest::computeByteRanges(int64_t fileSize) {
    m_rangeQueue.clear();
    m_totalRangeBytes = 0;
    m_multipart = false;
    if (m_head) return;
    std::string value = m_request.getHeader("Range");
    DWTrim(value);
    if (value.empty()) {
        setWholeFileRange(fileSize);
        return;
    }
    std::vector<Range> ranges;
    if (!parseRanges(value, fileSize, ranges)) {
        DW_LOG_WARN(S_CH, "Ignoring invalid range: " + value);
        setWholeFileRange(fileSize);
        return;
    }
    // "bytes=" with no range in it: served as the whole file, like an invalid value.
    if (ranges.empty()) {
        setWholeFileRange(fileSize);
        return;
    }
    // A few overlapping pieces could otherwise ask for the file many times over.
    if (ranges.size() > S_MAX_RANGES) {
        DW_LOG_WARN(S_CH, "Serving the whole file for a request of " +
                              std::to_string(ranges.size()) + " ranges");
        setWholeFileRange(fileSize);
        return;
    }
    mergeRanges(ranges);
    for (const Range& range : ranges) {
        m_rangeQueue.push_back(range);
        // Only "none or some" matters; the sum saturates rather than overflow.
        m_totalRangeBytes = range.length > std::numeric_limits<int64_t>::max() - m_totalRangeBytes
                                ? std::numeric_limits<int64_t>::max()
                                : m_totalRangeBytes + range.length;
    }
    if (m_rangeQueue.size() > 1) {
        m_multipartBoundary = makeBoundary();
        m_multipart = true;
        DW_LOG_INFO(S_CH, "Multi-part response will consist of " +
                              std::to_string(m_rangeQueue.size()) + " " + "parts.");
    }
    if (m_totalRangeBytes != 0)
        DW_LOG_INFO(S_CH, "m_totalRangeBytes == " + std::to_string(m_totalRangeBytes));
}

std::string CLICacheRequest::makeBoundary() {
    std::string boundary;
    boundary.reserve(S_BOUNDARY_LENGTH);
    for (size_t i = 0; i < S_BOUNDARY_LENGTH; ++i)
        boundary += static_cast<char>('0' + DWRandom() % 10);
    return boundary;
}

void CLICacheRequest::constructResponseHeader(int64_t fileSize) {
    CLIFileAttributes& record = *m_fileAttributes;
    std::string& out = m_output;
    if (m_totalRangeBytes != 0) {
        out += "HTTP/1.1 206 Partial Content\r\n";
        if (m_multipart) {
            DW_ASSERT(S_CH, !m_multipartBoundary.empty());
            out += "Content-type: multipart/byteranges; boundary=" + m_multipartBoundary + "\r\n";
        } else {
            DW_ASSERT(S_CH, m_rangeQueue.size() == 1);
            const Range& range = m_rangeQueue.front();
            out += "Content-Length: " + std::to_string(range.length) + "\r\n";
            out += "Content-Range: bytes " + std::to_string(range.start) + "-" +
                   std::to_string(range.start + range.length - 1) + "/" + std::to_string(fileSize) +
                   "\r\n";
        }
    } else {
        out += "HTTP/1.1 200 OK\r\n";
        out += "Content-Length: " + std::to_string(fileSize) + "\r\n";
        out += "Content-Type: " + headerValue(record.getString(FA::S_CONTENTTYPE)) + "\r\n";
        out += "Content-Disposition: " + headerValue(record.getString(FA::S_CONTENT_DISPOSITION)) +
               "\r\n";
    }
    const std::string& date = _httpDate(m_clock() / 1000000);
    if (!date.empty())
        out += "Date: " + date + "\r\n";
    else
        DW_LOG_WARN(S_CH, "Couldn't get current time in HTTP Date format; omitting date header");
    out += "Server: " + _serverName() + "\r\n";
    out += "Accept-Ranges: bytes\r\n";
    // Served bytes come with the origin's type from the local interface's own origin: a page or
    // image with script must not run there, nor be sniffed into one.
    out += "Content-Security-Policy: sandbox\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    const std::string connection = headerValue(m_request.getHeader("Connection"));
    if (DWContainsI(connection, "keep-alive"))
        out += "Connection: " + connection + "\r\n";
    else if (!connection.empty())
        out += "Connection: close\r\n";
    out += "\r\n";
    if (m_multipart) {
        const Range& first = m_rangeQueue.front();
        appendPartHeader(first.start, first.start + first.length - 1);
    }
}

void CLICacheRequest::appendPartHeader(int64_t start, int64_t end) {
    CLIFileAttributes& record = *m_fileAttributes;
    m_output += "--" + m_multipartBoundary + "\r\n";
    m_output += "Content-Type: " + headerValue(record.getString(FA::S_CONTENTTYPE)) + "\r\n";
    m_output += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                std::to_string(record.calc64(FA::S_SIZE)) + "\r\n";
    m_output += "\r\n";
}
