// DWHttpResponse: the incremental parser and holder of one HTTP/1.x response.
//
// The owner offers the bytes received on a connection, as often as they arrive, and drops from
// the front of its buffer exactly the bytes that `read` reports consumed; the rest (an incomplete
// head, an incomplete chunk line, the start of the next response) must be offered again with
// more after it. The parser works on a byte buffer only, so it runs without sockets.
//
//   status-line CRLF *( header CRLF ) CRLF      the head (DWData, names lower-cased)
//   body, by the first rule that applies:
//     HEAD request, 1xx, 204, 304               none
//     Transfer-Encoding: chunked                chunks (wins over Content-Length)
//     Content-Length: n                         n bytes
//     206 with Content-Range: bytes f-l/t       l - f + 1 bytes
//     200 or 206 with the token "close"         until the connection closes
//     anything else                             none
//
//   chunked body:  chunk-size [ ext ] CRLF  data CRLF  ...  "0" [ ext ] CRLF  *( trailer CRLF )
//   CRLF
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "DWData.h"
#include "DWEnumeration.h"

class DWHttpResponse {
public:
    // Response header names; code looks a header up in the head by the value's name.
    class Header : public DWEnumeration {
    public:
        explicit Header(const std::string& name) : DWEnumeration(name) {}
        static const Header CACHE_CONTROL;
        static const Header CONNECTION;
        static const Header CONTENT_ENCODING;
        static const Header CONTENT_LENGTH;
        static const Header CONTENT_RANGE;
        static const Header CONTENT_MD5;
        static const Header CONTENT_DISPOSITION;
        static const Header DATE;
        static const Header LOCATION;
        static const Header PROXY_AUTHENTICATE;
        static const Header PROXY_CONNECTION;
        static const Header SET_COOKIE;
        static const Header X_CACHE;
        static const Header CL_LIST;
        static const Header X_SKYLOOM_AUTH;
        static const Header X_SKYLOOM_SETTINGS;
        static const Header X_SKYLOOM_HASH_BLOCK_SIZE;
        static const Header X_SKYLOOM_MAX_CONNECTIONS;
        static const Header X_SKYLOOM_OPEN_FILE;
        static const Header X_SKYLOOM_SERVE_FILE;
        static const Header X_SKYLOOM_DELETE_FILE;
        static const Header X_SKYLOOM_SUPPORTINFO_NAME;
        static const Header X_SKYLOOM_SUPPORTINFO_URL;
        // Needed to find chunked bodies.
        static const Header TRANSFER_ENCODING;
    };

    class CacheControlDirective : public DWEnumeration {
    public:
        explicit CacheControlDirective(const std::string& name) : DWEnumeration(name) {}
        static const CacheControlDirective MAX_AGE;
        static const CacheControlDirective NO_CACHE;
        static const CacheControlDirective NO_STORE;
    };

    static const char* const S_CONNECTION_CLOSE;           // "close"
    static const char* const S_CONNECTION_KEEP_ALIVE;      // "keep-alive"
    static const char* const S_CONTENT_ENCODING_GZIP;      // "gzip"
    static const char* const S_TRANSFER_ENCODING_CHUNKED;  // "chunked"
    static const char* const S_REASON_OK;                  // "OK"
    static const char* const S_REASON_FORBIDDEN;           // "FORBIDDEN"

    // A body read until close may not reach this many bytes (2^32).
    static constexpr int64_t S_UNTIL_CLOSE_CEILING = 4294967296LL;
    // The in-memory body (and its inflated form) is refused above this many bytes unless the
    // owner sets another limit; large downloads go to files, not through this buffer.
    static constexpr int64_t S_DEFAULT_MAX_BODY_SIZE = 64LL * 1024 * 1024;
    // A chunk-size line or a trailer line longer than this is refused.
    static constexpr size_t S_MAX_CHUNK_LINE = 4096;

    DWHttpResponse();
    ~DWHttpResponse();
    DWHttpResponse(const DWHttpResponse&) = delete;
    DWHttpResponse& operator=(const DWHttpResponse&) = delete;

    // Back to the empty state; the body size limit stays as the owner set it.
    void reset();

    // Consumes bytes from the front of the buffer (never past the end of this response) and
    // sets consumed to their count. False on a fatal format error, after which every further
    // read fails too until reset. True with nothing consumed means: offer these bytes again
    // with more after them.
    bool read(const std::string& buffer, size_t& consumed, bool fromProxy);

    // Reading into place: while a body of known length arrives (head parsed, not chunked), the
    // owner whose buffer holds nothing more may receive up to this many bytes straight onto the
    // end of bodyForAppend() and report them with bodyAppendedInPlace, instead of offering them
    // to read(); 0 when read() must take the bytes.
    int64_t bodyBytesWantedInPlace() const;
    std::string& bodyForAppend();
    // As read() would after taking the bytes: false when the body then fails (gzip).
    bool bodyAppendedInPlace(size_t count);

    // Marks the response of a HEAD request (no body follows); call it before the head arrives.
    void setIsHead(bool isHead);

    // Ends a body read until close once the connection closed.
    bool forceCompletionDueToClosedConnection();

    const DWData& getHeaders() const;
    int getStatusCode() const;
    // The second blank-separated token as a number; 0 (and a Warn line) with fewer tokens.
    static int getStatusCode(const std::string& statusLine);
    const std::string& getBody() const;
    bool isOk() const { return getStatusCode() == 200; }
    bool isComplete() const;
    bool isBodySizeKnown() const { return m_bodySizeKnown; }
    bool hasFailed() const { return m_failed; }

    // The size of the whole remote file: the total of a 206's Content-Range, else the
    // Content-Length, else 0.
    int64_t extractTotalFileSizeFromHeaders() const;
    // "bytes first-last/total" (the "bytes " prefix optional); true when 0 <= first <= last <
    // total. A negative total (a size between 2 GiB and 4 GiB printed as a signed 32-bit
    // number) is corrected by adding 2^32.
    static bool parseContentRange(const std::string& text, int64_t& total, int64_t& first,
                                  int64_t& last);

    // Largest body (received or inflated) held in memory; must be positive.
    void setMaxBodySize(int64_t maxBodySize);
    int64_t getMaxBodySize() const { return m_maxBodySize; }

private:
    enum class ChunkState { NONE, SIZE_LINE, DATA, DATA_END, TRAILER };

    // After one step of a chunked body: go on, wait for more bytes, or fail (logged).
    enum class ChunkStep { NEXT, WAIT, FAILED };

    bool _fail();
    bool _decideBodyLength(bool fromProxy);
    bool _lengthFromContentLength();
    bool _lengthFromContentRange(int code, const std::string& range);
    bool _setBodyLength(const std::string& source, int64_t length);
    // A 200 or 206 without a length: read until close when the connection says "close".
    void _lengthUntilClose(int code, bool fromProxy);
    bool _parseContentLength(int64_t& length) const;
    bool _decideTransferCoding(bool& chunked) const;
    bool _readChunked(const std::string& buffer, size_t& consumed);
    ChunkStep _readChunkLine(const std::string& buffer, size_t& consumed);
    ChunkStep _readTrailerLine(const std::string& line);
    ChunkStep _readChunkSize(const std::string& line);
    ChunkStep _readChunkDataEnd(const std::string& buffer, size_t& consumed);
    bool _appendBody(const std::string& buffer, size_t& consumed);
    void _takeBodyBytes(const std::string& buffer, size_t& consumed);
    bool processBody();
    void _reserveBody(int64_t length);

    DWData m_head;
    bool m_isHead = false;
    bool m_headersReceived = false;
    std::string m_body;
    // End of the body's pages made present ahead of the reads; 0 when the body is not prefaulted.
    uintptr_t m_presentTo = 0;
    int64_t m_bytesRemaining = 0;  // of the body, or of the current chunk
    bool m_bodySizeKnown = true;

    bool m_failed = false;
    ChunkState m_chunkState = ChunkState::NONE;
    size_t m_trailerBytes = 0;
    DWData::ParseState m_headParse;
    int64_t m_maxBodySize = S_DEFAULT_MAX_BODY_SIZE;
};
