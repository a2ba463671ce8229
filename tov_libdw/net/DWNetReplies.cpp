/*
 * Builds complete HTTP/1.1 replies as single strings and inflates gzip-coded buffers. Every reply
 * helper passes its status, body and headers to DWNetHttpComposeResponse, so the line break check
 * and the byte count of the body sit in one place; out is overwritten, not appended to.
 * DWNetUngzip stands apart: it takes over the caller's malloc'ed block and hands back another one
 * or null. No state is kept between calls.
 */
#include "DWNetReplies.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "DW.h"
#include "DWStrUtils.h"

const char* const DW_CLIENT_ACCESS_POLICY =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><access-policy><cross-domain-access><policy>"
    "<allow-from http-request-headers=\"*\"><domain uri=\"*\"/></allow-from><grant-to>"
    "<resource path=\"/\" include-subpaths=\"true\"/></grant-to></policy></cross-domain-access>"
    "</access-policy>\n";

static bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

std::string& DWNetHttpComposeResponse(const std::string& serverName,
                                      const std::vector<std::string>& extraHeaders,
                                      std::string& out, const std::string& status,
                                      const std::string& body, const std::string& contentType) {
    // The body is left out of this check: it comes after the empty line and Content-Length
    // delimits it, so its line breaks cannot act as headers.
    bool clean = !hasLineBreak(status) && !hasLineBreak(serverName) && !hasLineBreak(contentType);
    for (const std::string& header : extraHeaders) clean = clean && !hasLineBreak(header);
    if (!clean) {
        DW_LOG_WARN(DWLogCh::DW_NET,
                    "Refusing a reply whose status or headers hold a line break; sending 500");
        out = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
        return out;
    }
    // From here on out is overwritten while other arguments are still to be read, so body,
    // contentType and extraHeaders must not refer to the string passed as out.
    out = "HTTP/1.1 " + status + "\r\nServer: " + serverName + "\r\nContent-Length: ";
    DWStringAppendUInt64(out, body.size());
    out += "\r\n";
    if (!contentType.empty()) out += "Content-Type: " + contentType + "\r\n";
    for (const std::string& header : extraHeaders) out += header + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

std::string& DWNetHttpClientAccessPolicyResponse(std::string& out, const std::string& serverName,
                                                 const std::string& contentType) {
    return DWNetHttpComposeResponse(serverName, {}, out, "200 OK", DW_CLIENT_ACCESS_POLICY,
                                    contentType);
}

std::string& DWNetHttpRedirectResponse(const std::string& url, std::string& out,
                                       const std::string& serverName) {
    // A url with a line break is caught as part of the Location line and gives the 500 reply.
    return DWNetHttpComposeResponse(serverName, {"Location: " + url}, out, "302 Found", "", "");
}

std::string& DWNetHttpBadRequestResponse(const std::string& message, std::string& out,
                                         const std::string& serverName) {
    return DWNetHttpComposeResponse(serverName, {}, out, "400 Bad Request", message, "text/plain");
}

std::string& DWNetHttpForbiddenResponse(std::string& out, const std::string& serverName) {
    // With an empty body and content type the reply carries "Content-Length: 0" and no
    // Content-Type line.
    return DWNetHttpComposeResponse(serverName, {}, out, "403 Forbidden", "", "");
}

std::string& DWNetHttpNotFoundResponse(std::string& out, const std::string& serverName) {
    return DWNetHttpComposeResponse(serverName, {}, out, "404 Not Found", "", "");
}

std::string& DWNetHttpNotImplementedResponse(std::string& out, const std::string& serverName) {
    return DWNetHttpComposeResponse(serverName, {}, out, "501 Not Implemented", "", "");
}

namespace {
const size_t S_INFLATE_STEP = 0x20000;    // output growth per step, bytes
const size_t S_MAX_OUTPUT = 0xFFFFFFFFu;  // the size travels in an unsigned
}  // namespace

// One block grows in place by S_INFLATE_STEP before each inflate call and shrinks once at the
// end, so produced data is never copied by this loop.
bool DWNetUngzip(char*& buffer, unsigned& size, size_t maxInflatedSize) {
    if (!buffer) {
        size = 0;
        return false;
    }
    // Common exit for failures after the null test. The stream is passed only once inflateInit2
    // has succeeded, and out may still be null.
    auto fail = [&](char* out, z_stream* stream) {
        if (stream) inflateEnd(stream);
        free(out);
        free(buffer);
        buffer = nullptr;
        size = 0;
        return false;
    };
    if (size <= 10) return fail(nullptr, nullptr);

    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    // 16 + 15: gzip header and trailer required, largest window.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return fail(nullptr, nullptr);
    stream.next_in = reinterpret_cast<Bytef*>(buffer);
    stream.avail_in = size;

    const size_t limit = maxInflatedSize < S_MAX_OUTPUT ? maxInflatedSize : S_MAX_OUTPUT;
    char* out = nullptr;
    size_t outBufferSize = 0;
    size_t pos = 0;
    for (;;) {
        // Room for one byte beyond the limit tells "exactly at the limit" from "above it".
        if (outBufferSize > limit) return fail(out, &stream);
        size_t grown = outBufferSize + S_INFLATE_STEP;
        // With a limit of 200000 the block grows to 131072 and then to 200001 instead of 262144; a
        // third round is refused at the top of the loop.
        if (grown > limit + 1) grown = limit + 1;
        char* bigger = static_cast<char*>(realloc(out, grown));
        if (!bigger) return fail(out, &stream);
        out = bigger;
        outBufferSize = grown;
        DW_ASSERT(DWLogCh::DW_NET, outBufferSize > pos);

        const size_t lastPos = pos;
        stream.next_out = reinterpret_cast<Bytef*>(out + pos);
        stream.avail_out = static_cast<uInt>(outBufferSize - pos);
        const int rc = inflate(&stream, Z_NO_FLUSH);
        pos = outBufferSize - stream.avail_out;
        DW_ASSERT(DWLogCh::DW_NET, pos >= lastPos);
        if (pos > limit) return fail(out, &stream);
        if (rc == Z_STREAM_END) break;
        // Z_OK with output space left means that the input ran out before the gzip trailer, so the
        // data is cut short; Z_OK with a full block asks for another round.
        if (rc != Z_OK || stream.avail_out != 0) return fail(out, &stream);
    }
    inflateEnd(&stream);
    free(buffer);
    buffer = nullptr;
    size = 0;
    // If the data filled the block exactly, this call adds the byte for the NUL. Empty content
    // gives a one-byte block, size 0 and true.
    char* shrunk = static_cast<char*>(realloc(out, pos + 1));
    if (!shrunk) {
        free(out);
        return false;
    }
    shrunk[pos] = '\0';
    buffer = shrunk;
    size = static_cast<unsigned>(pos);
    return true;
}
