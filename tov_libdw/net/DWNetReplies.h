// Canned HTTP/1.1 replies of the local HTTP server, the built-in client access policy document
// and the inflation of gzip-coded buffers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The client access policy served to browser plug-ins: every domain, every request header, every
// path. Ends in one LF.
extern const char* const DW_CLIENT_ACCESS_POLICY;

// Builds "HTTP/1.1 <status>", Server, Content-Length, Content-Type (only when not empty), the extra
// header lines (each without its line end), the empty line and the body into out, and returns out.
// A line break inside the status, the server name, the content type or an extra header would let
// the caller's text add headers or a second response, so such a reply is refused: out becomes a
// bare "500 Internal Server Error" and a warning is logged.
std::string& DWNetHttpComposeResponse(const std::string& serverName,
                                      const std::vector<std::string>& extraHeaders,
                                      std::string& out, const std::string& status,
                                      const std::string& body, const std::string& contentType);

std::string& DWNetHttpClientAccessPolicyResponse(std::string& out, const std::string& serverName,
                                                 const std::string& contentType);
std::string& DWNetHttpRedirectResponse(const std::string& url, std::string& out,
                                       const std::string& serverName);
std::string& DWNetHttpBadRequestResponse(const std::string& message, std::string& out,
                                         const std::string& serverName);
std::string& DWNetHttpForbiddenResponse(std::string& out, const std::string& serverName);
std::string& DWNetHttpNotFoundResponse(std::string& out, const std::string& serverName);
std::string& DWNetHttpNotImplementedResponse(std::string& out, const std::string& serverName);

// Replaces a malloc'ed gzip member by its inflated bytes (malloc'ed, followed by one NUL that size
// does not count). Inflated content above maxInflatedSize bytes is refused, so that a small
// hostile body cannot exhaust memory. On any failure, and for inputs of 10 bytes or less, the
// input is freed, buffer becomes null and size 0, and the result is false.
bool DWNetUngzip(char*& buffer, unsigned& size, size_t maxInflatedSize);
