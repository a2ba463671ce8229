#include "CLIDownloadManager_TCPSource.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "CLIConnectionServices.h"
#include "CLIFileHandle.h"
#include "DW.h"
#include "DWForkJoin.h"
#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {
const auto& CH = DWLogCh::CLI_DOWNLOAD_MANAGER_TCP_SOURCE;
}  // namespace

using TS = CLIDownloadManager::TCPSource;

namespace {

// The buffer of one pass of body reads: the thread's own, or one of its own while that is lent
// out (a write into the file that led to another source's reads).
class BodyBuffer {
public:
    BodyBuffer() {
        if (s_lent) {
            m_own = std::make_unique_for_overwrite<char[]>(TS::S_BODY_READ);
            m_bytes = m_own.get();
            return;
        }
        if (!s_shared) s_shared = std::make_unique_for_overwrite<char[]>(TS::S_BODY_READ);
        s_lent = true;
        m_bytes = s_shared.get();
    }
    ~BodyBuffer() {
        if (!m_own) s_lent = false;
    }
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;
    char* get() const { return m_bytes; }

private:
    static thread_local std::unique_ptr<char[]> s_shared;
    static thread_local bool s_lent;
    std::unique_ptr<char[]> m_own;
    char* m_bytes = nullptr;
};

thread_local std::unique_ptr<char[]> BodyBuffer::s_shared;
thread_local bool BodyBuffer::s_lent = false;

}  // namespace

const TS::ResetType TS::ResetType::FULL("Full");
const TS::ResetType TS::ResetType::RECONNECT("Reconnect");
const TS::ResetType TS::ResetType::RESEND("Resend");

TS::TCPSource(CLIGlobalData* globalData, CLITcpSourceFile* file, DWJsonLockingData* configuration,
              int32_t initialSpeed, const boost::shared_ptr<CLIFileAttributes>& record,
              DWClock clock)
    : Source(globalData, file, configuration, initialSpeed, record, std::move(clock)),
      _tcpFile(file),
      m_manager(file ? file->getConnectionServices() : nullptr) {}

// Subclasses reset fully first; what is still held here is closed after the warning, so that a
// forgotten reset costs a log line, not a descriptor.
TS::~TCPSource() {
    _awaitReceiveAhead();
    if (_aheadListed && m_manager) m_manager->forgetReceiveAhead(this);
    DW_CHECK(CH, m_connector == NULL);
    DW_CHECK(CH, !_s);
    DW_CHECK(CH, !_eventSetEntry);
    if (_eventSetEntry) m_manager->removeTCPSocketEntry(_eventSetEntry);
}

DWNetTcpSocket* TS::_releaseSocket() {
    _awaitReceiveAhead();
    _ahead.reset();
    if (_eventSetEntry) m_manager->removeTCPSocketEntry(_eventSetEntry);
    _eventSetEntry = nullptr;
    if (_s) DWNetTcpSocketSetData(_s.get(), nullptr);
    return _s.release();
}

void TS::test() {
    DW_CHECK(CH, !_eventSetEntry || _s);
    DW_CHECK(CH, _currentRequest.range.length == 0 ||
                     (!_requestList.empty() && _currentRequest.file == _requestList.front().file));
}

std::string TS::_recvSample() const {
    return DWHttpBroker::maskForLog(_recvBuffer.substr(0, S_GARBAGE_LIMIT));
}

// ---- the connection ---------------------------------------------------------------------------

bool TS::_openSocket(bool direct, const std::string& host) {
    if (host.empty()) {
        DW_LOG_WARN(
            CH, "Host is empty for URL '" + DWHttpRequest::maskUrlForLog(_tcpFile->getUrl()) + "'");
        return false;
    }
    _host = host;
    DW_ASSERT(CH, m_manager);
    if (!m_connector) m_connector = createConnector(direct);
    DW_ASSERT(CH, m_connector != NULL);
    if (!_s) _s.reset(m_connector->openSocket());
    if (!_s) {
        m_connector.reset();
        return false;
    }
    DWNetTcpSocketDisableNagle(_s.get());
    DWNetTcpSocketSetData(_s.get(), static_cast<CLIDownloadManager::Peer*>(this));
    DW_CHECK(CH, !_eventSetEntry);
    if (!_eventSetEntry) _eventSetEntry = m_manager->addTCPSocketEntry(_s.get());
    return true;
}

void TS::_send() {
    DW_ASSERT(CH, _s && (m_connector != NULL));
    int sent = 0;
    checkRetryConnection(m_connector->send(_s.get(), _sendBuffer, sent));
}

void TS::_updateEventSet(bool wantRead, bool wantWrite) {
    DW_ASSERT(CH, _s && (m_connector != NULL));
    bool connectorWrite = false, connectorRead = false;
    m_connector->getWantedEvents(connectorWrite, connectorRead);
    if (_eventSetEntry)
        DWNetEventSetUpdateEntry(_eventSetEntry, ((wantRead || connectorRead) ? 1 : 0) |
                                                     ((wantWrite || connectorWrite) ? 2 : 0));
}

void TS::_shutdownSocket(const std::string& farewell) {
    DW_ASSERT(CH, _s);
    m_manager->closeTcpSocket(_releaseSocket(), farewell);
}

void TS::checkRetryConnection(const DWProxyConnector::Result& result) {
    DW_ASSERT(CH, m_connector != NULL);
    // The connector has already dropped the candidate whose negotiation failed.
    if (&result != &DWProxyConnector::Result::NEGOTIATION_ERROR ||
        m_connector->getConnectionList().empty())
        return;
    _reset(ResetType::RECONNECT);
    _openSocket(false, _host);
}

// ---- heads ------------------------------------------------------------------------------------

void TS::_resetAndReopen() {
    const std::string host = _host;
    _reset(ResetType::FULL);
    _openSocket(false, host);
}

bool TS::_gotResponse() {
    DW_ASSERT(CH, _response.isEmpty());
    _awaitReceiveAhead();
    _updateBudget();
    if (_recvBudget == 0) return false;
    DW_ASSERT(CH, m_connector != NULL);
    if (!_s) return false;
    const int64_t maximum = _recvBudget == S_BUDGET_UNLIMITED
                                ? S_MAX_HEAD_READ
                                : std::min<int64_t>(_recvBudget, S_MAX_HEAD_READ);
    // The head is read in pieces and the reading stops once it is framed: the body behind it
    // goes from the socket to the file without passing through _recvBuffer (read greedily, a
    // head read pulled megabytes of body into a buffer that grew by doubling).
    int received = 0;
    size_t framed = 0;
    const DWProxyConnector::Result* result = &DWProxyConnector::Result::OK;
    for (int64_t left = maximum; left > 0;) {
        const int piece = static_cast<int>(std::min<int64_t>(left, S_HEAD_PIECE));
        int n = 0;
        result = &m_connector->receive(_s.get(), _recvBuffer, piece, n);
        received += n;
        left -= n;
        framed = DWData::deserialize(_recvBuffer, _response, true, &_parseState);
        if (framed > 0 || n < piece || _parseState.tooLarge ||
            result != &DWProxyConnector::Result::OK)
            break;
    }
    if (received > 0) {
        _activityTimer.start = _now();
        if (_recvBudget != S_BUDGET_UNLIMITED)
            _recvBudget = std::max<int64_t>(0, _recvBudget - received);
    }
    DW_LOG_TRACE(
        CH, "Received " + std::to_string(received) + " response bytes from '" + getName() + "'");
    checkRetryConnection(*result);

    if (framed > 0) {
        DW_LOG_TRACE(CH, "Source '" + getName() + "' received response for '" +
                             DWHttpRequest::maskUrlForLog(_tcpFile->getUrl()) +
                             "': " + DWHttpBroker::maskForLog(_response.serialize()));
        _recvBuffer.erase(0, framed);
        _parseState = DWData::ParseState();
        if (_recvBudget != S_BUDGET_UNLIMITED) _recvBudget += static_cast<int64_t>(framed);
        return !_response.isEmpty();
    }
    if (_recvBuffer.size() > S_GARBAGE_LIMIT && !DWContainsI(_recvBuffer, "HTTP/1.") &&
        !DWContainsI(_recvBuffer, "DWP/")) {
        DW_LOG_WARN(CH, "Response isn't HTTP or DWP, retrying. First 1KB was: " + _recvSample());
        _resetAndReopen();
        return false;
    }
    // DWData refuses a head that has not ended within 64 KiB: waiting longer would never frame.
    // The response has failed; the source says so to its file.
    if (_parseState.tooLarge) {
        DW_LOG_WARN(CH, "Response head has no end within " +
                            std::to_string(DWData::S_MAX_HEAD_SIZE) +
                            " bytes. First 1KB was: " + _recvSample());
        _headTooLarge = true;
        return false;
    }
    if (_recvBuffer.size() > S_HEADERS_WARN)
        DW_LOG_WARN(CH, "Got over 16KB of headers. Parsing problem? First 1KB: " + _recvSample());
    return false;
}

// ---- bodies -----------------------------------------------------------------------------------

int TS::_aheadDescriptor(int64_t& length) {
    if (!_s || !_bodyGoesToFile() || _requestList.empty() || _response.isEmpty() ||
        !_recvBuffer.empty() || _recvBudget == 0 || DWNetTcpSocketRecvDescriptor(_s.get()) < 0)
        return -1;
    const Request& request = _requestList.front();
    if (request.range.length <= 0 || !request.file) return -1;
    length = std::min<int64_t>(S_AHEAD_PASS, request.range.length);
    if (_recvBudget != S_BUDGET_UNLIMITED) length = std::min(length, _recvBudget);
    return request.file->receiveDescriptor(request.range.offset, length, *this);
}

TS::ReceiveAhead* TS::prepareReceiveAhead() {
    if (_ahead) return nullptr;
    _updateBudget();
    int64_t length = 0;
    const int fileDescriptor = _aheadDescriptor(length);
    if (fileDescriptor < 0) return nullptr;
    const Request& request = _requestList.front();
    _aheadListed = true;
    _ahead = ReceiveAhead{DWNetTcpSocketRecvDescriptor(_s.get()),
                          nullptr,
                          length,
                          0,
                          0,
                          request.file,
                          request.range.offset,
                          fileDescriptor,
                          0,
                          request.file->blameBlockSize(*this),
                          {}};
    return &*_ahead;
}

namespace {

// How far one job's read has come, told to the threads that write and digest behind it.
class ReadProgress {
public:
    void publish(int64_t got, bool ended) {
        m_got.store(got, std::memory_order_release);
        if (ended) m_ended.store(true, std::memory_order_release);
        m_ticks.fetch_add(1, std::memory_order_release);
        m_ticks.notify_all();
    }
    // The bytes read once at least `want` are, or the read has ended.
    int64_t await(int64_t want) {
        for (;;) {
            const uint32_t ticks = m_ticks.load(std::memory_order_acquire);
            const int64_t got = m_got.load(std::memory_order_acquire);
            if (got >= want || m_ended.load(std::memory_order_acquire)) return got;
            m_ticks.wait(ticks, std::memory_order_acquire);
        }
    }

private:
    std::atomic<int64_t> m_got{0};
    std::atomic<bool> m_ended{false};
    std::atomic<uint32_t> m_ticks{0};
};

// The reader's part: up to the job's length, a piece at a time, stopping at a short read.
void readAhead(TS::ReceiveAhead& job, ReadProgress& progress) {
    int64_t got = 0;
    ssize_t n = 0;
    int error = 0;
    while (got < job.length) {
        const size_t asked =
            static_cast<size_t>(std::min<int64_t>(TS::S_AHEAD_PIECE, job.length - got));
        n = recv(job.descriptor, job.target + got, asked, MSG_DONTWAIT);
        if (n > 0) {
            got += n;
            if (static_cast<size_t>(n) < asked) break;
            progress.publish(got, false);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        error = errno;
        break;
    }
    // Bytes first: an end or an error after them shows again on the next read.
    job.received = got > 0 ? static_cast<ssize_t>(got) : n;
    job.error = got > 0 ? 0 : error;
    progress.publish(got, true);
}

// The writer's part: what the reader has so far goes to the file; past a failed write the update
// writes the rest (and reports the failure).
void writeAhead(TS::ReceiveAhead& job, ReadProgress& progress) {
    int64_t written = 0;
    for (;;) {
        const int64_t got = progress.await(written + 1);
        if (got <= written) break;
        const int64_t put = CLIFileHandle::writeAt(job.fileDescriptor, job.target + written,
                                                   got - written, job.offset + written);
        written += put;
        if (written < got) break;
    }
    job.written = written;
}

// A stretch of one job's bytes whose whole pieces one thread digests.
struct DigestSpan {
    TS::ReceiveAhead* job;
    size_t progress;
    int64_t from;
    int64_t to;
    CLIHashBlockBlame::PieceDigests digests;
};

// Spans of the first `length` bytes, cut at a piece's start, so that each piece lies whole in
// one span.
void cutSpans(TS::ReceiveAhead* job, size_t progress, int64_t length,
              std::vector<DigestSpan>& spans) {
    const int64_t size = job->blameBlockSize;
    if (size <= 0 || length <= 0) return;
    for (int64_t from = 0; from < length;) {
        int64_t to = length;
        if (to - from > TS::S_DIGEST_SPAN) {
            const int64_t cut = job->offset + from + TS::S_DIGEST_SPAN;
            const int64_t blockStart = cut / size * size;
            to = blockStart +
                 (cut - blockStart) / CLIHashBlockBlame::S_PIECE * CLIHashBlockBlame::S_PIECE -
                 job->offset;
            if (to <= from) to = std::min(length, from + TS::S_DIGEST_SPAN);
        }
        spans.push_back(DigestSpan{job, progress, from, to, {}});
        from = to;
    }
}

void digestSpan(DigestSpan& span, int64_t got) {
    const int64_t to = std::min(span.to, got);
    if (to > span.from)
        CLIHashBlockBlame::digestPieces(span.job->blameBlockSize, span.job->offset,
                                        span.job->target, span.from, to, span.digests);
}

void gatherDigests(std::vector<DigestSpan>& spans) {
    for (DigestSpan& span : spans) {
        CLIHashBlockBlame::PieceDigests& digests = span.job->digests;
        digests.hashBlockSize = span.job->blameBlockSize;
        for (auto& piece : span.digests.pieces) digests.pieces.push_back(std::move(piece));
    }
}

}  // namespace

// What the tasks of one set of jobs share while they run.
struct TS::ReceiveTasks {
    explicit ReceiveTasks(std::vector<ReceiveAhead*> batch)
        : jobs(std::move(batch)), progress(jobs.size()) {
        for (size_t i = 0; i < jobs.size(); ++i) cutSpans(jobs[i], i, jobs[i]->length, spans);
        // Readers first, then writers, then digests: the batch's threads take tasks in this
        // order, so whatever a task waits for runs already on another thread (or ran before it).
        const size_t count = jobs.size();
        task = [this, count](size_t index) {
            if (index < count) {
                readAhead(*jobs[index], progress[index]);
            } else if (index < 2 * count) {
                writeAhead(*jobs[index - count], progress[index - count]);
            } else {
                DigestSpan& span = spans[index - 2 * count];
                digestSpan(span, progress[span.progress].await(span.to));
            }
        };
    }
    size_t taskCount() const { return 2 * jobs.size() + spans.size(); }

    std::vector<ReceiveAhead*> jobs;
    std::vector<ReadProgress> progress;
    std::vector<DigestSpan> spans;
    std::function<void(size_t)> task;
};

void TS::receiveAhead(const std::vector<ReceiveAhead*>& jobs, DWForkJoin& workers) {
    if (jobs.empty()) return;
    ReceiveTasks tasks(jobs);
    workers.run(tasks.taskCount(), tasks.task);
    gatherDigests(tasks.spans);
}

CLIReceiveAheadBatch::CLIReceiveAheadBatch(std::vector<TS::ReceiveAhead*> jobs, DWForkJoin& workers,
                                           std::function<void()> done)
    : m_tasks(std::make_unique<TS::ReceiveTasks>(std::move(jobs))), m_workers(workers) {
    m_workers.start(m_tasks->taskCount(), m_tasks->task, std::move(done));
}

CLIReceiveAheadBatch::~CLIReceiveAheadBatch() {
    finish();
}

bool CLIReceiveAheadBatch::finished() const {
    return m_done || m_workers.finished();
}

void CLIReceiveAheadBatch::finish() {
    if (m_done) return;
    m_workers.wait();
    gatherDigests(m_tasks->spans);
    m_done = true;
}

void TS::bufferReceivedAhead() {
    _awaitReceiveAhead();
    std::optional<ReceiveAhead> ahead = std::exchange(_ahead, std::nullopt);
    if (!ahead) return;
    const int n = _takeReceivedAhead(*ahead);
    if (n > 0) _recvBuffer.append(ahead->target, static_cast<size_t>(n));
}

void TS::_awaitReceiveAhead() {
    if (_ahead && m_manager) m_manager->finishReceiveAhead();
}

int TS::_takeReceivedAhead(ReceiveAhead& job) {
    if (!_s) return 0;
    return DWNetTcpSocketRecvResult(_s.get(), job.received, job.error);
}

void TS::_writeFileData(bool write) {
    _awaitReceiveAhead();
    DW_ASSERT(CH, !_requestList.empty());
    DW_ASSERT(CH, !_response.isEmpty());
    Request& request = _requestList.front();
    if (_currentRequest.range.length == 0) {
        _currentRequest = request;
        DW_LOG_TRACE(CH, "Source '" + getName() + "' starting request: (" +
                             std::to_string(request.range.offset) + ", " +
                             std::to_string(request.range.length) + ")");
    }
    const auto take = [&](int64_t available) {
        return request.range.length != -1 ? std::min(available, request.range.length) : available;
    };
    const auto advance = [&](int64_t n) {
        request.range.offset += n;
        if (request.range.length != -1) request.range.length -= n;
        DW_ASSERT(CH, request.range.length >= 0 || request.range.length == -1);
    };

    // Bytes received ahead are the connection's next ones. Meant for this request where it
    // stands, they are the first read below; otherwise they come as through a buffer.
    if (_ahead &&
        (!write || _ahead->file != request.file || _ahead->offset != request.range.offset))
        bufferReceivedAhead();
    std::optional<ReceiveAhead> ahead = std::exchange(_ahead, std::nullopt);

    if (!_recvBuffer.empty()) {
        const int64_t n = take(static_cast<int64_t>(_recvBuffer.size()));
        if (write && n > 0) request.file->write(request.range.offset, n, _recvBuffer.data(), *this);
        advance(n);
        _recvBuffer.erase(0, static_cast<size_t>(n));
        _parseState = DWData::ParseState();
        // A head read may bring megabytes of body along. Once they are in the file the buffer
        // gives its room back: kept, every source of every download would hold its largest
        // read for as long as it lives.
        if (_recvBuffer.capacity() > S_KEPT_RECV_CAPACITY)
            std::string(_recvBuffer).swap(_recvBuffer);
        if (!_recvBuffer.empty()) DW_ASSERT(CH, request.range.length == 0);
    }

    // Reads that fill the buffer leave more in the socket: they go on within one pass, so a
    // busy socket costs fewer passes, and the file fewer and larger writes.
    std::optional<BodyBuffer> body;
    CLIHashBlockBlame::PieceDigests digests;
    for (int64_t pass = 0; request.range.length != 0 && _s && pass < S_BODY_PASS;) {
        _updateBudget();
        // Bytes received ahead are out of the socket already: they are taken whatever the
        // budget says now (it pays for them below).
        if (_recvBudget == 0 && !ahead) break;
        DW_CHECK(CH, (_recvBudget >= 0) || (_recvBudget == S_BUDGET_UNLIMITED));
        int maximum = S_BODY_READ;
        if (_recvBudget > 0 && _recvBudget < maximum) maximum = static_cast<int>(_recvBudget);
        // Bytes the manager can read ahead wait for its next wait, read and written there beside
        // other sockets' bytes on other threads. Only the request's own bytes: what follows
        // belongs to the next answer. Not under a budget: the socket's wish to read was set
        // before the budget was topped up, and the wait might never report it.
        int64_t aheadLength = 0;
        if (!ahead && write && _recvBudget == S_BUDGET_UNLIMITED && m_manager &&
            m_manager->receivesAhead() && _aheadDescriptor(aheadLength) >= 0)
            break;
        char* buffer = nullptr;
        int64_t written = 0;
        digests.pieces.clear();
        if (ahead) {
            buffer = ahead->target;
            maximum = static_cast<int>(ahead->length);
            written = ahead->written;
            digests = std::move(ahead->digests);
        } else {
            if (!body) body.emplace();
            buffer = body->get();
        }
        const int n = ahead ? _takeReceivedAhead(*ahead)
                            : std::max(0, DWNetTcpSocketRecv(_s.get(), buffer, maximum));
        ahead.reset();
        if (n > 0) {
            _activityTimer.start = _now();
            if (_recvBudget != S_BUDGET_UNLIMITED)
                _recvBudget = std::max<int64_t>(0, _recvBudget - n);
            DW_LOG_TRACE(CH,
                         "Received " + std::to_string(n) + " data bytes from '" + getName() + "'");
        }
        const int64_t m = take(n);
        if (write && (m > 0 || !DWNetTcpSocketIsAlive(_s.get()) || request.file->hasZeroSize()))
            request.file->writeReceived(request.range.offset, m, buffer, std::min(written, m),
                                        *this, digests.pieces.empty() ? nullptr : &digests);
        advance(m);
        if (n > m) _recvBuffer.append(buffer + m, static_cast<size_t>(n - m));
        if (n < maximum || m < n) break;
        pass += n;
    }
    // A pass always takes bytes received ahead (unless the connection went meanwhile): left
    // here they would be lost from the stream.
    DW_CHECK(CH, !ahead || !_s);

    if (request.range.length == 0) {
        DW_LOG_TRACE(CH, "Source '" + getName() + "' finished request: (" +
                             std::to_string(_currentRequest.range.offset) + ", " +
                             std::to_string(_currentRequest.range.length) + ").");
        _currentRequest = Request();
        _requestList.pop_front();
        _response.clear();
    }
}

int64_t TS::_sendFileData(int64_t offset, int64_t length, CLITcpSourceFile* file) {
    DW_ASSERT(CH, _s);
    if (!_sendBuffer.empty() && DWNetTcpSocketSendString(_s.get(), _sendBuffer) > 0)
        _activityTimer.start = _now();
    // A message's head always leaves before its body.
    if (!_sendBuffer.empty()) return 0;
    _updateBudget();
    int64_t n = length;
    if (_sendBudget != S_BUDGET_UNLIMITED && _sendBudget < n) n = _sendBudget;
    if (n <= 0) return 0;
    const int64_t sent = file->send(_s.get(), offset, n);
    if (sent <= 0) return 0;
    if (_sendBudget > 0) _sendBudget = std::max<int64_t>(0, _sendBudget - sent);
    _activityTimer.start = _now();
    _bytesSent += sent;
    return sent;
}

// ---- resets -----------------------------------------------------------------------------------

void TS::_cancelRequests() {
    while (!_requestList.empty()) {
        const Request& front = _requestList.front();
        // After a version switch older requests may belong to another file.
        if (_sourceState && front.file == _tcpFile) _sourceState->cancelRange(front.range);
        _requestList.pop_front();
    }
}

void TS::_reset(const ResetType& type) {
    DW_LOG_TRACE(CH, "Resetting source '" + getName() + "' for '" +
                         DWHttpRequest::maskUrlForLog(_tcpFile->getUrl()) + "', cancelling " +
                         std::to_string(_requestList.size()) + " requests.");
    _awaitReceiveAhead();
    _cancelRequests();
    // Bytes received ahead go with what was in flight.
    _ahead.reset();
    if (_sourceState) {
        if (_s) {
            uint64_t sent = 0, received = 0;
            DWNetTcpSocketGetStats(_s.get(), sent, received);
            _sourceState->logPerformance(static_cast<int64_t>(sent),
                                         static_cast<int64_t>(received));
        }
        // The file finds the scheduler of the state through the source, so it is forgotten only
        // afterwards.
        _file->closeSchedulerSourceState(_sourceState);
        _sourceState = nullptr;
    }
    if (&type != &ResetType::RESEND) {
        if (_eventSetEntry) m_manager->removeTCPSocketEntry(_eventSetEntry);
        _eventSetEntry = nullptr;
        _s.reset();
        if (&type != &ResetType::RECONNECT) m_connector.reset();
    }
    _sendBudget = S_BUDGET_UNLIMITED;
    _recvBudget = S_BUDGET_UNLIMITED;
    _lastBudgetUpdate = 0;
    _currentRequest = Request();
    _sendBuffer.clear();
    std::string().swap(_recvBuffer);  // and its room: the source may wait long for a new connection
    _parseState = DWData::ParseState();
    _response.clear();
    _requestList.clear();
    _activityTimer.start = _now();
    _lastUpdateTime = _activityTimer.start;
}
