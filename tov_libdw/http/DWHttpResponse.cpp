#include "DWHttpResponse.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DW.h"
#include "DWNetReplies.h"
#include "DWStrUtils.h"

using H = DWHttpResponse::Header;

const H H::CACHE_CONTROL("Cache-Control");
const H H::CONNECTION("Connection");
const H H::CONTENT_ENCODING("Content-Encoding");
const H H::CONTENT_LENGTH("Content-Length");
const H H::CONTENT_RANGE("Content-Range");
const H H::CONTENT_MD5("Content-MD5");
const H H::CONTENT_DISPOSITION("Content-Disposition");
const H H::DATE("Date");
const H H::LOCATION("Location");
const H H::PROXY_AUTHENTICATE("Proxy-Authenticate");
const H H::PROXY_CONNECTION("Proxy-Connection");
const H H::SET_COOKIE("Set-Cookie");
const H H::X_CACHE("X-Cache");
const H H::CL_LIST("CL-List");
const H H::X_SKYLOOM_AUTH("X-Skyloom-Auth");
const H H::X_SKYLOOM_SETTINGS("X-Skyloom-Settings");
const H H::X_SKYLOOM_HASH_BLOCK_SIZE("X-Skyloom-Hash-Block-Size");
const H H::X_SKYLOOM_MAX_CONNECTIONS("X-Skyloom-Max-Connections");
const H H::X_SKYLOOM_OPEN_FILE("X-Skyloom-Open-File");
const H H::X_SKYLOOM_SERVE_FILE("X-Skyloom-Serve-File");
const H H::X_SKYLOOM_DELETE_FILE("X-Skyloom-Delete-File");
const H H::X_SKYLOOM_SUPPORTINFO_NAME("X-Skyloom-SupportInfo-Name");
const H H::X_SKYLOOM_SUPPORTINFO_URL("X-Skyloom-SupportInfo-Url");
const H H::TRANSFER_ENCODING("Transfer-Encoding");

const DWHttpResponse::CacheControlDirective DWHttpResponse::CacheControlDirective::MAX_AGE(
    "max-age");
const DWHttpResponse::CacheControlDirective DWHttpResponse::CacheControlDirective::NO_CACHE(
    "no-cache");
const DWHttpResponse::CacheControlDirective DWHttpResponse::CacheControlDirective::NO_STORE(
    "no-store");

const char* const DWHttpResponse::S_CONNECTION_CLOSE = "close";
const char* const DWHttpResponse::S_CONNECTION_KEEP_ALIVE = "keep-alive";
const char* const DWHttpResponse::S_CONTENT_ENCODING_GZIP = "gzip";
const char* const DWHttpResponse::S_TRANSFER_ENCODING_CHUNKED = "chunked";
const char* const DWHttpResponse::S_REASON_OK = "OK";
const char* const DWHttpResponse::S_REASON_FORBIDDEN = "FORBIDDEN";

namespace {
const auto& CH = DWLogCh::DW_HTTP_RESPONSE;

const size_t S_HUGE_PAGE = size_t(2) << 20;
// Pages made present at a time ahead of the bytes a read will write.
const size_t S_PRESENT_AHEAD = size_t(4) << 20;
// Outside bytes go into log lines cut short.
std::string _excerpt(const std::string& text) {
    return text.size() <= 64 ? text : text.substr(0, 64) + "...";
}

std::string _allValues(const DWData& head, const std::string& name) {
    std::vector<std::string> values;
    head.getHeaderValues(values, name);
    std::string joined;
    for (const std::string& v : values) joined += (joined.empty() ? "" : ", ") + v;
    return joined;
}
}  // namespace

DWHttpResponse::DWHttpResponse() = default;

// A large body is written into pages never touched before. Asking for huge pages turns 512
// faults into one for each 2 MiB; where none are to be had, making the pages present a window
// ahead of the reads costs one call per window instead of a fault per 4 KiB page. Both are hints
// a system may refuse; the memory stays what reserve made it.
void DWHttpResponse::_reserveBody(int64_t length) {
    m_body.reserve(static_cast<size_t>(length));
    m_presentTo = 0;
    if (static_cast<size_t>(length) < 4 * S_HUGE_PAGE) return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(m_body.data());
    const uintptr_t first = (start + S_HUGE_PAGE - 1) & ~(S_HUGE_PAGE - 1);
    const uintptr_t last = (start + m_body.capacity()) & ~(S_HUGE_PAGE - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    m_presentTo = start & ~uintptr_t(4095);
}

std::string& DWHttpResponse::bodyForAppend() {
    if (m_presentTo == 0) return m_body;
    const uintptr_t start = reinterpret_cast<uintptr_t>(m_body.data());
    const uintptr_t end = start + m_body.capacity();
    // The next read writes at most a window past the end of the body.
    if (start + m_body.size() + S_PRESENT_AHEAD / 2 > m_presentTo && m_presentTo < end) {
        const uintptr_t to = std::min(end, m_presentTo + S_PRESENT_AHEAD);
        // A kernel without the request (before 5.14) refuses it; then the reads fault as before.
        const bool made = madvise(reinterpret_cast<void*>(m_presentTo), to - m_presentTo,
                                  MADV_POPULATE_WRITE) == 0;
        m_presentTo = made ? to : 0;
    }
    return m_body;
}

DWHttpResponse::~DWHttpResponse() = default;

void DWHttpResponse::reset() {
    m_head.clear();
    m_isHead = false;
    m_headersReceived = false;
    m_body.clear();
    m_body.shrink_to_fit();
    m_presentTo = 0;
    m_bytesRemaining = 0;
    m_bodySizeKnown = true;
    m_failed = false;
    m_chunkState = ChunkState::NONE;
    m_trailerBytes = 0;
    m_headParse = DWData::ParseState();
}

void DWHttpResponse::setMaxBodySize(int64_t maxBodySize) {
    if (!DW_CHECK(CH, maxBodySize > 0)) return;
    m_maxBodySize = maxBodySize;
}

bool DWHttpResponse::isComplete() const {
    return m_headersReceived && m_bytesRemaining == 0 && m_chunkState == ChunkState::NONE &&
           !m_failed;
}

bool DWHttpResponse::_fail() {
    m_failed = true;
    return false;
}

bool DWHttpResponse::read(const std::string& buffer, size_t& consumed, bool fromProxy) {
    consumed = 0;
    if (m_failed) return false;
    if (isComplete()) return true;
    if (!m_headersReceived) {
        const size_t headLength = DWData::deserialize(buffer, m_head, true, &m_headParse);
        if (headLength == 0) {
            if (!m_headParse.tooLarge) return true;
            DW_LOG_WARN(CH, "Response head did not end within " +
                                std::to_string(DWData::S_MAX_HEAD_SIZE) + " bytes");
            return _fail();
        }
        consumed = headLength;
        m_headersReceived = true;
        m_headParse = DWData::ParseState();
        if (!_decideBodyLength(fromProxy)) return _fail();
    }
    if (m_chunkState != ChunkState::NONE) return _readChunked(buffer, consumed);
    if (m_bytesRemaining <= 0) return true;
    return _appendBody(buffer, consumed);
}

int64_t DWHttpResponse::bodyBytesWantedInPlace() const {
    if (m_failed || !m_headersReceived || !m_bodySizeKnown || m_chunkState != ChunkState::NONE)
        return 0;
    return m_bytesRemaining;
}

bool DWHttpResponse::bodyAppendedInPlace(size_t count) {
    if (!DW_CHECK(CH, static_cast<int64_t>(count) <= bodyBytesWantedInPlace())) return _fail();
    m_bytesRemaining -= static_cast<int64_t>(count);
    if (m_bytesRemaining > 0 || count == 0) return true;
    return processBody() ? true : _fail();
}

// The bytes of buffer from consumed on that belong to the body or the current chunk.
void DWHttpResponse::_takeBodyBytes(const std::string& buffer, size_t& consumed) {
    const size_t available = buffer.size() - consumed;
    const size_t n = static_cast<uint64_t>(m_bytesRemaining) < available
                         ? static_cast<size_t>(m_bytesRemaining)
                         : available;
    m_body.append(buffer, consumed, n);
    consumed += n;
    m_bytesRemaining -= static_cast<int64_t>(n);
}

// A body of known length or one read until close.
bool DWHttpResponse::_appendBody(const std::string& buffer, size_t& consumed) {
    _takeBodyBytes(buffer, consumed);
    if (m_bytesRemaining > 0) return true;
    if (m_bodySizeKnown) return processBody() ? true : _fail();
    const int64_t ceiling = static_cast<int64_t>(m_body.size());
    DW_LOG_WARN(CH, "Body size unknown and read maximum bytes " + std::to_string(ceiling));
    return _fail();
}

// A chunked body, state by state:
//   SIZE_LINE  1*HEXDIG [ blanks ] [ ";" extensions ] CRLF    size 0: TRAILER, else DATA
//   DATA       the chunk's bytes                             then DATA_END
//   DATA_END   CRLF                                          then SIZE_LINE
//   TRAILER    *( field CRLF ) CRLF                          then NONE: the body is complete
// A line is at most S_MAX_CHUNK_LINE bytes with its CRLF, the trailer DWData::S_MAX_HEAD_SIZE.
bool DWHttpResponse::_readChunked(const std::string& buffer, size_t& consumed) {
    for (;;) {
        ChunkStep step = ChunkStep::WAIT;
        switch (m_chunkState) {
            case ChunkState::SIZE_LINE:
            case ChunkState::TRAILER:
                step = _readChunkLine(buffer, consumed);
                break;
            case ChunkState::DATA:
                _takeBodyBytes(buffer, consumed);
                if (m_bytesRemaining > 0) return true;
                m_chunkState = ChunkState::DATA_END;
                step = ChunkStep::NEXT;
                break;
            case ChunkState::DATA_END:
                step = _readChunkDataEnd(buffer, consumed);
                break;
            case ChunkState::NONE:
                return true;
        }
        if (step == ChunkStep::WAIT) return true;
        if (step == ChunkStep::FAILED) return _fail();
    }
}

DWHttpResponse::ChunkStep DWHttpResponse::_readChunkLine(const std::string& buffer,
                                                         size_t& consumed) {
    const size_t lineEnd = buffer.find("\r\n", consumed);
    // Without an end here, any end still to come makes the line longer than what is here.
    if (lineEnd == std::string::npos && buffer.size() - consumed < S_MAX_CHUNK_LINE)
        return ChunkStep::WAIT;
    if (lineEnd == std::string::npos || lineEnd - consumed + 2 > S_MAX_CHUNK_LINE) {
        DW_LOG_WARN(CH, "Chunk line longer than " + std::to_string(S_MAX_CHUNK_LINE) + " bytes");
        return ChunkStep::FAILED;
    }
    const std::string line = buffer.substr(consumed, lineEnd - consumed);
    consumed = lineEnd + 2;
    return m_chunkState == ChunkState::TRAILER ? _readTrailerLine(line) : _readChunkSize(line);
}

DWHttpResponse::ChunkStep DWHttpResponse::_readTrailerLine(const std::string& line) {
    if (line.empty()) {
        m_chunkState = ChunkState::NONE;
        return processBody() ? ChunkStep::NEXT : ChunkStep::FAILED;
    }
    // Trailer fields are not used; they only must not grow without bound.
    m_trailerBytes += line.size() + 2;
    if (m_trailerBytes <= DWData::S_MAX_HEAD_SIZE) return ChunkStep::NEXT;
    DW_LOG_WARN(
        CH, "Chunked trailer longer than " + std::to_string(DWData::S_MAX_HEAD_SIZE) + " bytes");
    return ChunkStep::FAILED;
}

DWHttpResponse::ChunkStep DWHttpResponse::_readChunkSize(const std::string& line) {
    uint64_t size = 0;
    size_t i = 0;
    for (; i < line.size() && DWHexDigitValue(line[i]) < 16; ++i) {
        if (i == 15) {
            DW_LOG_WARN(CH, "Chunk size too large in '" + _excerpt(line) + "'");
            return ChunkStep::FAILED;
        }
        size = size * 16 + DWHexDigitValue(line[i]);
    }
    const size_t rest = line.find_first_not_of(" \t", i);
    if (i == 0 || (rest != std::string::npos && line[rest] != ';')) {
        DW_LOG_WARN(CH, "Invalid chunk size line '" + _excerpt(line) + "'");
        return ChunkStep::FAILED;
    }
    if (size == 0) {
        m_chunkState = ChunkState::TRAILER;
        return ChunkStep::NEXT;
    }
    if (size > static_cast<uint64_t>(m_maxBodySize) ||
        m_body.size() + size > static_cast<uint64_t>(m_maxBodySize)) {
        DW_LOG_WARN(CH, "Chunked body exceeds the body size limit of " +
                            std::to_string(m_maxBodySize) + " bytes");
        return ChunkStep::FAILED;
    }
    m_bytesRemaining = static_cast<int64_t>(size);
    m_chunkState = ChunkState::DATA;
    return ChunkStep::NEXT;
}

DWHttpResponse::ChunkStep DWHttpResponse::_readChunkDataEnd(const std::string& buffer,
                                                            size_t& consumed) {
    if (buffer.size() - consumed < 2) return ChunkStep::WAIT;
    if (buffer.compare(consumed, 2, "\r\n") != 0) {
        DW_LOG_WARN(CH, "Chunk data not followed by CRLF");
        return ChunkStep::FAILED;
    }
    consumed += 2;
    m_chunkState = ChunkState::SIZE_LINE;
    return ChunkStep::NEXT;
}

bool DWHttpResponse::_parseContentLength(int64_t& length) const {
    std::vector<std::string> values;
    m_head.getHeaderValues(values, Header::CONTENT_LENGTH.toString());
    bool found = false;
    for (const std::string& value : values) {
        // Repeated values ("5, 5" or two lines) are accepted only when they agree.
        std::vector<std::string> tokens;
        DWSplitList(tokens, value, ",", true, true);
        for (const std::string& token : tokens) {
            if (token.empty() || token.size() > 18 ||
                token.find_first_not_of("0123456789") != std::string::npos)
                return false;
            const int64_t n = DWStringToInt64(token);
            if (found && n != length) return false;
            length = n;
            found = true;
        }
    }
    return found;
}

bool DWHttpResponse::_decideTransferCoding(bool& chunked) const {
    chunked = false;
    const std::string codings = _allValues(m_head, Header::TRANSFER_ENCODING.toString());
    std::vector<std::string> tokens;
    DWSplitList(tokens, codings, ",", false, true);
    if (tokens.empty()) return true;
    // Only chunked is decoded; any other transfer coding would leave the body unreadable.
    if (tokens.size() == 1 && DWEqualsI(tokens[0], S_TRANSFER_ENCODING_CHUNKED)) {
        chunked = true;
        return true;
    }
    DW_LOG_WARN(
        CH, "Unsupported " + Header::TRANSFER_ENCODING.toString() + " '" + _excerpt(codings) + "'");
    return false;
}

bool DWHttpResponse::_decideBodyLength(bool fromProxy) {
    const int code = getStatusCode();
    m_bytesRemaining = 0;
    m_bodySizeKnown = true;
    if (m_isHead) return true;
    // These never carry a body, whatever their headers announce.
    if ((code >= 100 && code < 200) || code == 204 || code == 304) return true;

    const std::string& contentLength = Header::CONTENT_LENGTH.toString();
    bool chunked = false;
    if (!_decideTransferCoding(chunked)) return false;
    if (chunked) {
        if (m_head.hasHeader(contentLength))
            DW_LOG_INFO(CH, "Both " + Header::TRANSFER_ENCODING.toString() + " and " +
                                contentLength + " present; the chunked coding decides the length");
        m_chunkState = ChunkState::SIZE_LINE;
        return true;
    }
    if (m_head.hasHeader(contentLength)) return _lengthFromContentLength();
    const std::string range = m_head.getHeader(Header::CONTENT_RANGE.toString());
    if (code == 206 && !range.empty()) return _lengthFromContentRange(code, range);
    if (code == 200 || code == 206) {
        _lengthUntilClose(code, fromProxy);
        return true;
    }
    DW_LOG_INFO(CH, "No content-length, non-success status code, reading until close = false");
    return true;
}

bool DWHttpResponse::_lengthFromContentLength() {
    const std::string& contentLength = Header::CONTENT_LENGTH.toString();
    int64_t length = 0;
    if (!_parseContentLength(length)) {
        DW_LOG_WARN(CH, "Invalid " + contentLength + " header '" +
                            _excerpt(_allValues(m_head, contentLength)) + "'");
        return false;
    }
    return _setBodyLength(contentLength, length);
}

bool DWHttpResponse::_lengthFromContentRange(int code, const std::string& range) {
    const std::string& contentRange = Header::CONTENT_RANGE.toString();
    int64_t total = 0, first = 0, last = 0;
    if (!parseContentRange(range, total, first, last)) {
        DW_LOG_WARN(CH, "Invalid " + contentRange + " header for status code " +
                            std::to_string(code) + ", value '" + _excerpt(range) + "'");
        return false;
    }
    return _setBodyLength(contentRange + " span", last - first + 1);
}

// A body of length bytes; source names where the length came from in the warning when the
// length is above the limit.
bool DWHttpResponse::_setBodyLength(const std::string& source, int64_t length) {
    if (length > m_maxBodySize) {
        DW_LOG_WARN(CH, source + " " + std::to_string(length) + " exceeds the body size limit of " +
                            std::to_string(m_maxBodySize) + " bytes");
        return false;
    }
    m_bytesRemaining = length;
    // The body is read into place: it never moves once its size is known.
    _reserveBody(length);
    return true;
}

void DWHttpResponse::_lengthUntilClose(int code, bool fromProxy) {
    const bool proxyHeader = fromProxy && m_head.hasHeader(Header::PROXY_CONNECTION.toString());
    const std::string token = DWToLower(
        m_head.getHeader((proxyHeader ? Header::PROXY_CONNECTION : Header::CONNECTION).toString()));
    const bool untilClose = token == S_CONNECTION_CLOSE;
    DW_LOG_INFO(CH, std::string("No content-length, ") + (proxyHeader ? "proxy" : "non-proxy") +
                        " negotiation, reading until close = " + DWBoolToString(untilClose));
    if (!untilClose) return;
    // One byte past the body limit ends the read with a failure, as the ceiling does.
    const int64_t ceiling =
        m_maxBodySize < S_UNTIL_CLOSE_CEILING ? m_maxBodySize + 1 : S_UNTIL_CLOSE_CEILING;
    DW_LOG_INFO(CH, "No " + Header::CONTENT_LENGTH.toString() + " header for status code " +
                        std::to_string(code) + ", so reading a maximum of " +
                        std::to_string(ceiling) + " bytes until close");
    m_bytesRemaining = ceiling;
    m_bodySizeKnown = false;
}

bool DWHttpResponse::processBody() {
    if (!DWEqualsI(m_head.getHeader(Header::CONTENT_ENCODING.toString()),
                   S_CONTENT_ENCODING_GZIP) ||
        m_body.empty())
        return true;
    if (m_body.size() > UINT_MAX) {
        DW_LOG_WARN(CH, "Failed ungzipping buffer");
        return false;
    }
    unsigned size = static_cast<unsigned>(m_body.size());
    char* buffer = static_cast<char*>(malloc(size));
    if (!buffer) {
        DW_LOG_WARN(CH, "Could not allocate memory for ungzipping");
        return false;
    }
    memcpy(buffer, m_body.data(), size);
    const unsigned before = size;
    const bool inflated = DWNetUngzip(buffer, size, static_cast<size_t>(m_maxBodySize));
    // Bytes that do not inflate (or inflate to nothing, or past the limit) are a failure: the
    // raw bytes are not the content the origin meant.
    if (!inflated || !buffer || size == 0) {
        free(buffer);
        DW_LOG_WARN(CH, "Failed ungzipping buffer");
        return false;
    }
    DW_LOG_INFO(CH, "Successfully decompressed " + std::to_string(before) + " bytes into " +
                        std::to_string(size) + " bytes");
    m_body.assign(buffer, size);
    free(buffer);
    return true;
}

void DWHttpResponse::setIsHead(bool isHead) {
    DW_CHECK(CH, !m_headersReceived);
    m_isHead = isHead;
}

bool DWHttpResponse::forceCompletionDueToClosedConnection() {
    if (m_failed) return false;
    if (isComplete()) {
        DW_LOG_WARN(CH, "Already complete, so ignoring");
        return true;
    }
    if (m_bodySizeKnown) {
        DW_LOG_WARN(CH,
                    "Can only force completion when the body size is unknown after receiving "
                    "headers");
        return false;
    }
    DW_ASSERT(CH, m_headersReceived);
    m_bytesRemaining = 0;
    return processBody() ? true : _fail();
}

const DWData& DWHttpResponse::getHeaders() const {
    if (!m_headersReceived) DW_LOG_WARN(CH, "Retrieving headers when headers are not received");
    return m_head;
}

int DWHttpResponse::getStatusCode() const {
    if (!m_headersReceived) {
        DW_LOG_WARN(CH, "Retrieving status code when headers are not received");
        return 0;
    }
    return getStatusCode(m_head.getStartLine());
}

int DWHttpResponse::getStatusCode(const std::string& statusLine) {
    std::vector<std::string> tokens;
    DWSplitList(tokens, statusLine, " ", false, false);
    if (tokens.size() < 2) {
        DW_LOG_WARN(CH, "Invalid status line '" + _excerpt(statusLine) + "'");
        return 0;
    }
    const int64_t code = DWStringToInt64(tokens[1]);
    // A number past int must not wrap into a plausible code.
    return code < 0 || code > INT_MAX ? 0 : static_cast<int>(code);
}

const std::string& DWHttpResponse::getBody() const {
    if (!isComplete()) DW_LOG_WARN(CH, "Retrieving body when response is not complete");
    return m_body;
}

int64_t DWHttpResponse::extractTotalFileSizeFromHeaders() const {
    const std::string& contentRange = Header::CONTENT_RANGE.toString();
    if (getStatusCode() == 206) {
        const std::string range = m_head.getHeader(contentRange);
        int64_t total = 0, first = 0, last = 0;
        if (parseContentRange(range, total, first, last)) return total;
        DW_LOG_WARN(CH, "Could not parse " + contentRange + " header '" + _excerpt(range) + "'");
    }
    return DWStringToInt64(m_head.getHeader(Header::CONTENT_LENGTH.toString()));
}

bool DWHttpResponse::parseContentRange(const std::string& text, int64_t& total, int64_t& first,
                                       int64_t& last) {
    const size_t p = DWStartsWithI(text, "bytes ") ? 6 : 0;
    first = DWStringToInt64(text.substr(p));
    const size_t dash = text.find('-', p);
    if (dash == std::string::npos) {
        DW_LOG_INFO(
            CH, "Could not find byte range separator character '-' in '" + _excerpt(text) + "'");
        return false;
    }
    last = DWStringToInt64(text.substr(dash + 1));
    const size_t slash = text.find('/', dash + 1);
    if (slash == std::string::npos) {
        DW_LOG_INFO(CH, "Could not find total file size separator character '/' in '" +
                            _excerpt(text) + "'");
        return false;
    }
    total = DWStringToInt64(text.substr(slash + 1));
    if (total < 0) {
        DW_LOG_WARN(CH,
                    "Applying hack to negative file size in range value '" + _excerpt(text) + "'");
        total += S_UNTIL_CLOSE_CEILING;
    }
    return 0 <= first && first <= last && last < total;
}
