// DWHttpRequest: an HTTP request message. The start line is the request line
// ("GET /a?b=c HTTP/1.1"), the headers are the request headers (written lower-case, "name:value",
// no blank after the colon), and the body is either a text in memory or an open file whose
// remaining bytes are sent in pieces.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "DWData.h"
#include "DWEnumeration.h"

class DWHttpRequest : public DWData {
public:
    class Header : public DWEnumeration {
    public:
        explicit Header(const std::string& name) : DWEnumeration(name) {}
        static const Header ACCEPT_ENCODING;
        static const Header AUTHORIZATION;
        static const Header CACHE_CONTROL;
        static const Header CONNECTION;
        static const Header CONTENT_ENCODING;
        static const Header CONTENT_LENGTH;
        static const Header COOKIE;
        static const Header HOST;
        static const Header IF_MODIFIED_SINCE;
        static const Header PRAGMA;
        static const Header PROXY_AUTHORIZATION;
        static const Header RANGE;
        static const Header REFERER;
        static const Header USER_AGENT;
        static const Header X_SKYLOOM_CLIENT_GUID;
        static const Header X_SKYLOOM_CLIENT_VERSION;
        static const Header X_ZORVAN_REQUEST_ID;
    };

    class HttpMethod : public DWEnumeration {
    public:
        explicit HttpMethod(const std::string& name) : DWEnumeration(name) {}
        static const HttpMethod GET;
        static const HttpMethod HEAD;
        static const HttpMethod PUT;
        static const HttpMethod CONNECT;
    };

    // The name follows "HTTP/" in the request line.
    class HttpVersion : public DWEnumeration {
    public:
        explicit HttpVersion(const std::string& name) : DWEnumeration(name) {}
        static const HttpVersion V1_0;  // "1.0"
        static const HttpVersion V1_1;  // "1.1"
    };

    static const char* const S_ACCEPT_ENCODING_GZIP;      // "gzip"
    static const char* const S_CONNECTION_KEEP_ALIVE;     // "keep-alive"
    static const char* const S_CONTENT_ENCODING_DEFLATE;  // "deflate"

    // Pieces of a body file are at most this many bytes.
    static constexpr size_t S_BODY_FILE_PIECE = 32768;

    DWHttpRequest();
    // Parses a request head (every value of a repeated header kept); the body stays empty text.
    explicit DWHttpRequest(const std::string& head);
    ~DWHttpRequest();
    // The request owns its body file.
    DWHttpRequest(const DWHttpRequest&) = delete;
    DWHttpRequest& operator=(const DWHttpRequest&) = delete;

    // Request line method, the URL's path and version; "Host" exactly as the URL gives it;
    // "User-Agent" when the text is not empty. False (request unchanged) for a URL that is not
    // http:// or https:// with a host.
    bool setCommonAttributes(const std::string& url, const HttpMethod& method,
                             const std::string& userAgent, const HttpVersion& version);

    static void formRequestLine(DWData& message, const HttpMethod& method,
                                const std::string& target, const HttpVersion& version);
    // Exactly three blank-separated tokens, else false with the outputs untouched.
    static bool extractRequestLine(const std::string& line, std::string& method,
                                   std::string& target, std::string& version);
    bool getRequestTarget(std::string& target) const;
    bool isHead() const;

    // Request line, headers and the empty line; never the body.
    std::string serializeHeaders() const;
    // The head as a plain (non-CONNECT) proxy must receive it: a relative target gets the
    // prefix (scheme and host, "http://h:8080"), and a non-empty value becomes the
    // "Proxy-Authorization" header. The request itself is left as it was.
    bool serializeHeadersForNonConnectProxy(std::string& out, const std::string& pathPrefix,
                                            const std::string& proxyAuthorization);
    // Points the request at an absolute URL; method, other headers and body stay.
    bool updateForRedirect(const std::string& url);

    // A URL or request target fit for the log: the userinfo ("user:password@") and the query
    // values of credential parameters (password, token, sig, ...) become asterisks.
    static std::string maskUrlForLog(const std::string& url);

    // Switches to body-file mode and takes ownership of the stream, from its current position
    // to its end.
    void setBody(FILE* bodyFile);
    std::string& getBodyText();
    bool isBodyText() const { return m_isBodyText; }
    // The next piece (at most S_BODY_FILE_PIECE bytes); an empty piece ends the body.
    bool readBodyFile(std::vector<char>& buffer);
    // Back to where the body started, for a resend.
    bool rewindBodyFile();
    void closeBodyFile();

    bool m_isBodyText = true;
    std::string m_bodyText;
    FILE* m_bodyFile = nullptr;
    int64_t m_bodyFileStart = 0;
};
