// One file-serving request of a local client (browser, media player): answers a single HTTP
// request on the connection's socket from the bytes of a file that downloads or has downloaded,
// sending what is on disk and waiting for the rest. Log lines go to "CLI_CACHE_REQUEST".
//
// Life: created on the local interface thread with the connection's socket (borrowed, never
// closed here) and its unsent output, queued on the local interface, then owned by the download
// manager's thread alone, which registers the socket, attaches the request to the per-file
// download of its record (which shares its file handle) and calls update until it returns true.
//
//   waiting --head out--> streaming range by range --all in output--> finished --flushed--> end
//      \--404 / 403 / 400 "PAUSED" / 302 after the time-out / HEAD head------^
//
// While a download runs the last 4096 bytes of its servable progress are never served.
//
// Response body of several ranges (multipart/byteranges):
//   --<boundary>\r\n Content-Type: t\r\n Content-Range: bytes a-b/size\r\n \r\n <bytes> \r\n
//   ... one such part per range ...
//   --<boundary>--
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "CLIDownloadManager_Peer.h"
#include "DW.h"
#include "DWClock.h"
#include "DWData.h"

class CLIConfig;
class CLIFileAttributes;
class CLIFileHandle;
class CLIGlobalData;
class DWFileState;
struct DWNetEventSetEntry;
struct DWNetTcpSocket;

class CLICacheRequest : public CLIDownloadManager::Peer,
                        public DWObject,
                        public std::enable_shared_from_this<CLICacheRequest> {
public:
    static constexpr int32_t S_SEND_BUFFER_SIZE = 131072;
    // Bytes of a running download's progress that are held back.
    static constexpr int64_t S_HOLD_BACK = 4096;
    static constexpr size_t S_BOUNDARY_LENGTH = 64;
    // The most file bytes handed to the system for one send from the file.
    static constexpr int64_t S_SEND_FILE_CHUNK = 4194304;
    // A request for more ranges than this is answered with the whole file.
    static constexpr size_t S_MAX_RANGES = 16;

    struct Range {
        int64_t start;   // byte offset
        int64_t length;  // bytes
        int64_t sent;    // bytes of it already sent
    };

    // The record must not be null. The request takes over the connection's request head and
    // unsent output (moved in by a connection that is done with them).
    CLICacheRequest(DWNetTcpSocket* socket, bool head, CLIGlobalData* globalData,
                    CLIConfig* configuration, const boost::shared_ptr<CLIFileAttributes>& file,
                    DWData request, std::string unsentOutput, DWClock clock = DWSystemClock());
    ~CLICacheRequest() override;

    void test() override {}
    // Advances the response; true when the request is over (the socket then goes back).
    bool update(bool readable, bool writable) override;
    // The record's url, read once: a record's URL is part of its key and never changes.
    const std::string& getUrl() const { return m_url; }

    // The ranges of a "Range" value for a file of size bytes (size above 0), in request order.
    // False when the value is no byte-range set or one of its pieces is invalid: the whole file
    // is then served. A set with no range at all gives true and no range.
    static bool parseRanges(const std::string& value, int64_t size, std::vector<Range>& ranges);
    // Joins ranges that overlap or touch into the first of them, so no byte is sent twice.
    static void mergeRanges(std::vector<Range>& ranges);
    // 64 decimal digits.
    static std::string makeBoundary();

    // ---- what the download manager keeps in it and reads (its thread) ----
    DWNetTcpSocket* getSocket() const { return m_socket; }
    DWNetEventSetEntry* getEventSetEntry() const { return m_eventSetEntry; }
    void setEventSetEntry(DWNetEventSetEntry* entry) { m_eventSetEntry = entry; }
    CLIDownloadManager::File* getFile() const { return m_file; }
    void setFile(CLIDownloadManager::File* file) { m_file = file; }
    boost::shared_ptr<CLIFileHandle> getFileHandle() const { return m_fileHandle; }
    void setFileHandle(const boost::shared_ptr<CLIFileHandle>& handle) { m_fileHandle = handle; }
    const boost::shared_ptr<CLIFileAttributes>& getFileAttributes() const {
        return m_fileAttributes;
    }
    int64_t getBytesSent() const { return m_bytesSent; }
    bool hasRange() const { return m_hasRange; }
    // Set by the manager while it closes the request, so a detach only moves it.
    bool isClosing() const { return m_closing; }
    void setClosing() { m_closing = true; }
    // True once the whole response (head, body or canned reply) has left: the connection may
    // carry the next request. A request that ended early leaves the client a cut response.
    bool isResponseComplete() const { return m_finished && m_output.empty() && !m_aborted; }

    // File bytes sent on another thread while the manager's waits (as bodies are read ahead):
    // with sends deferred, an update that reaches the body's next file send records it and
    // stops; once run (runFileSend), the next update takes its outcome as that send's.
    struct FileSend {
        DWNetTcpSocket* socket = nullptr;
        int descriptor = -1;
        int64_t position = 0;
        int length = 0;
        int sent = 0;  // as DWNetTcpSocketSendFile answers
        bool done = false;
    };
    void deferFileSends(bool defer) { m_deferFileSends = defer; }
    FileSend* pendingFileSend() { return m_fileSend && !m_fileSend->done ? &*m_fileSend : nullptr; }
    static void runFileSend(FileSend& send);

protected:
    int64_t m_bytesSent = 0;

private:
    bool readyToServeFile();
    // Its steps: a record in an end state answered (true: m_finished), the file handle made (in
    // COMPLETE) and opened, and the head of the response built (false: a HEAD, finished).
    bool _answerEndState(CLIFileAttributes& record, const DWFileState& state);
    bool _openForServe(const DWFileState& state, const std::string& path);
    bool _startResponse(int64_t size);
    bool redirectServed();
    void computeByteRanges(int64_t fileSize);
    void constructResponseHeader(int64_t fileSize);
    void appendPartHeader(int64_t start, int64_t end);
    bool sendPending();
    // The head, then bytes sent straight from the file: both leave together (sendPending
    // otherwise).
    bool _bodyFollowsFromFile();
    bool _sendHeadBeforeFileBytes();
    bool _rangeDone();
    void setWholeFileRange(int64_t fileSize);
    // The servable byte count P and limit L of the streaming step.
    int64_t _servableProgress();
    int64_t _servableLimit();
    // Writability (2) or nothing (0) from the engine's event set.
    void _wantWrite(bool write);
    bool _flushFinished();
    // The steps of update (the picture is above it in the source).
    enum class Step {
        Check,
        Head,
        NextRange,
        FromFile,
        Load,
        FromBuffer,
        RangeDone,
        Drained,
        Flush,
        Wait,
        Over
    };
    Step _check(bool readable, bool writable);
    Step _head();
    Step _nextRange(int64_t limit);
    Step _sendFromFile(int64_t limit);
    Step _load(int64_t limit);
    Step _sendFromBuffer();
    Step _endRange();
    Step _drained();
    Step _aborted();
    static bool _isFragmentUrl(const std::string& url);
    // The Date value of a head sent in the second of epochSeconds.
    static const std::string& _httpDate(int64_t epochSeconds);
    // The Server value of canned replies and heads.
    std::string _serverName() const;

    DWData m_request;
    std::string m_output;
    DWNetTcpSocket* m_socket;
    bool m_finished = false;
    bool m_head;
    boost::shared_ptr<CLIFileHandle> m_fileHandle;
    bool m_responseStarted = false;  // ranges computed and the head queued
    // Taken only when file bytes must be copied (in memory, or no direct send): a response that
    // goes straight from the file never needs it. Left uninitialised, as every byte sent is read
    // first.
    std::unique_ptr<char[]> m_sendBuffer;
    int32_t m_loaded = 0;          // bytes of the buffer loaded
    int32_t m_bufferSent = 0;      // of those, bytes sent
    bool m_copyFileBytes = false;  // the socket or file cannot send file bytes directly
    bool m_deferFileSends = false;
    std::optional<FileSend> m_fileSend;
    boost::shared_ptr<CLIFileAttributes> m_fileAttributes;
    std::string m_url;
    // Its redirect waits the shorter fragment time-out; decided once, as the URL is fixed, and
    // only when a wait grows past that time-out.
    std::optional<bool> m_fragmentUrl;
    // The two redirect time-outs in milliseconds (plain, fragment), read at the first look: a
    // request waits at most the longer of them.
    std::optional<std::pair<int64_t, int64_t>> m_redirectTimeouts;
    int64_t m_created;
    int64_t m_totalRangeBytes = 0;
    bool m_multipart = false;
    std::string m_multipartBoundary;
    std::deque<Range> m_rangeQueue;
    CLIGlobalData* m_globalData;
    CLIConfig* m_configuration;
    bool m_useFullProgress;
    DWNetEventSetEntry* m_eventSetEntry = nullptr;
    CLIDownloadManager::File* m_file = nullptr;
    bool m_hasRange;
    bool m_closing = false;
    bool m_aborted = false;  // ended before the whole response was out
    DWClock m_clock;
};
