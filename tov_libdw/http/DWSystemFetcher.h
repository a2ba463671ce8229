// DWSystemFetcher: a blocking HTTP/1.1 GET for work done beside the agent's own networking (the
// trusted copy of a download, the installer): it runs inside other programs too, so it keeps no
// trust files of its own and takes the proxy from its caller.
//
//   open(url) --> [proxy: plain request, or CONNECT for https] --> TLS (system CA bundle, or the
//   trust file set for tests; peer and host name verified) --> GET --> head
//      3xx with Location: again with the new URL, at most 5 times
//      proxy refused, unreachable or 407: the same URL again, directly (no credential dialog)
//   read()/readAll() --> the body (chunked or not); readAll decodes gzip when asked for it
//
// Every wait is bounded by the timeout of the options. An object serves one URL at a time on
// the caller's thread; it takes no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A response head as the fetcher reads it.
struct DWSystemFetchHead {
    int status = 0;
    std::string statusLine;      // "HTTP/1.1 200 OK"
    int64_t contentLength = -1;  // -1: none given
    bool chunked = false;
    std::vector<std::pair<std::string, std::string>> fields;  // name, value, in order

    // The first value of the field, names compared without regard to case; empty when absent.
    std::string get(const std::string& name) const;
    bool has(const std::string& name) const;
};

// Parses a response head (status line, fields, the empty line) from the start of bytes.
// consumed: the bytes the head took. False for a malformed head or one that is not complete.
bool DWSystemFetchReadHead(const std::string& bytes, DWSystemFetchHead& head, size_t& consumed);

class DWSystemFetcher {
public:
    struct Options {
        std::string userAgent;
        // "host:port" (a plain HTTP proxy, CONNECT for https), a PAC URL, "DIRECT" or empty
        // (direct). A SOCKS proxy ("$host:port") is not spoken: such a fetch goes direct. A copy
        // built with DW_SYSTEM_FETCHER_WITHOUT_PAC (the C interface's library, which carries no
        // script engine) goes direct for a PAC URL too.
        std::string proxy;
        // Sends "Accept-Encoding: gzip"; readAll then decodes a gzip body.
        bool acceptGzip = false;
        // Each connect, handshake, write and read; milliseconds.
        int64_t timeoutMs = 60000;
    };
    // (bytes read so far, Content-Length), before each read of a body of known length.
    using Progress = std::function<void(int64_t received, int64_t length)>;

    static constexpr int S_MAX_REDIRECTS = 5;
    static constexpr size_t S_MAX_HEAD_BYTES = 65536;

    // The trust file for every fetcher of the process instead of the system CA bundle; empty
    // restores the bundle. For tests with a CA of their own.
    static void setTrustFile(const std::string& path);
    static std::string getTrustFile();

    explicit DWSystemFetcher(Options options);
    ~DWSystemFetcher();
    DWSystemFetcher(const DWSystemFetcher&) = delete;
    DWSystemFetcher& operator=(const DWSystemFetcher&) = delete;

    // Connects, sends the GET and reads the final head (any status). False when no head came;
    // getError() says why.
    bool open(const std::string& url);
    // The same with a body (Content-Length and body bytes as given, zero bytes included), for
    // the methods that carry one (PUT, POST): the first head is the final one, redirects are not
    // followed. A failed proxy still makes one direct attempt.
    bool send(const std::string& url, const std::string& method, const std::string& body);
    const DWSystemFetchHead& getHead() const { return m_head; }
    // The URL the head came from, after redirects.
    const std::string& getFinalUrl() const { return m_finalUrl; }
    // The head came over TLS whose certificate and host name were verified.
    bool isSecure() const { return m_secure; }
    const std::string& getError() const { return m_error; }

    // Up to size body bytes; 0 at the end of the body, -1 on failure.
    int64_t read(char* buffer, size_t size);
    // The rest of the body, decoded from gzip when asked for and so sent. False on failure, on
    // a body above maxSize bytes (before or after decoding) or a damaged gzip stream; body is
    // then empty.
    bool readAll(std::string& body, int64_t maxSize, const Progress& progress = Progress());

    void close();

private:
    struct Impl;
    enum class Attempt { Ok, Failed, ProxyFailed };

    bool _open(const std::string& url, const std::string* method, const std::string* body);
    Attempt _openOnce(const std::string& url, const std::string& proxyHostPort,
                      const std::string* method, const std::string* body);
    // The steps of one attempt; each false or not Ok has set the error.
    struct Target;
    Attempt _parseTarget(const std::string& url, const std::string& proxyHostPort, Target& target);
    bool _connect(const Target& target);
    bool _tunnel(const Target& target);
    bool _startTls(const std::string& host);
    bool _sendRequest(const Target& target, const std::string& url, const std::string* body);
    Attempt _readHead(const Target& target);
    bool _fail(const std::string& error);

    Options m_options;
    std::unique_ptr<Impl> m_impl;
    DWSystemFetchHead m_head;
    std::string m_finalUrl;
    std::string m_error;
    bool m_secure = false;
    int64_t m_received = 0;
};
