/*
 * Fetches an http or https URL over Boost.Beast, directly or through a proxy, with blocking calls.
 * Opening a URL parses it, connects, tunnels and starts TLS where needed, sends the request and
 * reads the response head; the body is then pulled with read or readAll. The live connection sits
 * in m_impl, which is replaced for each attempt, so a redirect or a retry without the proxy starts
 * from a new socket. An attempt reports whether its failure is put down to the proxy, and that
 * alone decides if it is repeated direct. The trust file is shared by all fetchers and guarded by
 * a mutex.
 */
#include "DWSystemFetcher.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWNetReplies.h"
#ifndef DW_SYSTEM_FETCHER_WITHOUT_PAC
#include "DWNetPac.h"
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

const DWLog::Channel& S_CH = DWLogCh::DW_HTTP_SOCKET;

std::mutex s_trustMutex;
std::string s_trustFile;

template <class Fields>
void fillHead(const http::response_header<Fields>& message, const boost::optional<uint64_t>& length,
              bool chunked, DWSystemFetchHead& head) {
    // Starting from a fresh head keeps fields of an earlier answer, such as a redirect's Location,
    // from leaking into this one.
    head = DWSystemFetchHead();
    head.status = static_cast<int>(message.result_int());
    // Beast packs the version into one number: 11 becomes "1.1".
    const unsigned version = message.version();
    head.statusLine = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) +
                      " " + std::to_string(head.status);
    if (!message.reason().empty()) head.statusLine += " " + std::string(message.reason());
    // A length that does not fit a signed 64-bit number is left out, so contentLength keeps its
    // default.
    if (length && *length <= static_cast<uint64_t>(INT64_MAX))
        head.contentLength = static_cast<int64_t>(*length);
    head.chunked = chunked;
    // Repeated fields each get their own entry, which is why the fields are a list and not a map.
    for (const auto& field : message)
        head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
}

// The parser takes any three digits; a status below 100 names no class of answer.
bool statusValid(unsigned status) {
    return status >= 100 && status <= 999;
}

// Other 3xx codes, such as 304, are not followed and reach the caller as ordinary answers.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location of a redirect made absolute against the URL it answered.
std::string resolveLocation(const std::string& base, const std::string& location) {
    if (DWIsHttpUrl(location)) return location;
    std::string host, scheme, path;
    if (!DWNet::httpUrlSplit(base, host, scheme, path)) return "";
    if (location.rfind("//", 0) == 0) return scheme.substr(0, scheme.size() - 2) + location;
    if (!location.empty() && location[0] == '/') return scheme + host + location;
    const size_t query = path.find('?');
    // Searching for the slash backwards from the '?' keeps slashes inside the query out of it: for
    // "/a/b?x=/c" the directory is "/a/", and a location "d" gives "/a/d". With no query the
    // search starts at the end of the path.
    const std::string dir = path.substr(0, path.rfind('/', query) + 1);
    return scheme + host + dir + location;
}

// host:port of an authority; the default port when it gives none. "[v6]:port" keeps no brackets.
bool splitAuthority(const std::string& authority, int defaultPort, std::string& host, int& port) {
    std::string text = authority;
    const size_t at = text.rfind('@');
    if (at != std::string::npos) text = text.substr(at + 1);
    port = defaultPort;
    // Brackets have to be handled first, because the colons inside an IPv6 address would otherwise
    // be taken for the port separator. "[::1]:8443" gives "::1" and 8443; "[::1]" keeps the
    // default port.
    if (!text.empty() && text[0] == '[') {
        const size_t end = text.find(']');
        if (end == std::string::npos) return false;
        host = text.substr(1, end - 1);
        if (end + 1 < text.size()) {
            if (text[end + 1] != ':') return false;
            port = std::atoi(text.c_str() + end + 2);
        }
    } else {
        const size_t colon = text.rfind(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos) {
            const std::string digits = text.substr(colon + 1);
            // An empty port, as in "example.org:", is an error and does not fall back to the
            // default. The limit of five digits keeps atoi within int; 65536 still passes here and
            // is refused by the range check below.
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
                digits.size() > 5)
                return false;
            port = std::atoi(digits.c_str());
        }
    }
    return !host.empty() && port > 0 && port <= 65535;
}

}  // namespace

// The first field of that name wins, ignoring case. A missing field and an empty one both give "",
// so use has() where the difference matters.
std::string DWSystemFetchHead::get(const std::string& name) const {
    for (const auto& field : fields)
        if (boost::iequals(field.first, name)) return field.second;
    return "";
}

bool DWSystemFetchHead::has(const std::string& name) const {
    for (const auto& field : fields)
        if (boost::iequals(field.first, name)) return true;
    return false;
}

// Parses a response head already held in memory. On true, consumed is the offset of the first byte
// after the head; on false, including for a head that is cut off, head is untouched and consumed
// has no meaning.
bool DWSystemFetchReadHead(const std::string& bytes, DWSystemFetchHead& head, size_t& consumed) {
    consumed = 0;
    http::response_parser<http::empty_body> parser;
    parser.header_limit(DWSystemFetcher::S_MAX_HEAD_BYTES);
    // Without eager parsing the parser stops at the end of the head, so body bytes are not counted
    // in consumed.
    parser.eager(false);
    ErrorCode ec;
    while (!parser.is_header_done()) {
        const size_t used =
            parser.put(asio::buffer(bytes.data() + consumed, bytes.size() - consumed), ec);
        if (ec || used == 0) return false;
        consumed += used;
    }
    if (!statusValid(parser.get().result_int())) return false;
    fillHead(parser.get().base(), parser.content_length(), parser.chunked(), head);
    return true;
}

// The connection of one attempt: plain TCP, or TLS over it.
struct DWSystemFetcher::Impl {
    // Member order matters here. Destruction runs backwards, so the streams go before the TLS
    // context and the io_context they depend on.
    asio::io_context io;
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
    // Shared by the reads on this connection: body bytes that arrive together with the head stay
    // here until read() asks for them.
    beast::flat_buffer buffer;
    // Made in _readHead and kept between read() calls, since it holds the position within the
    // body.
    std::unique_ptr<http::response_parser<http::buffer_body>> parser;
    std::chrono::milliseconds timeout{60000};
    // An error met after some bytes had already been delivered; read() reports it on the next
    // call.
    ErrorCode failed;

    // _startTls moves the plain stream into secure and resets plain, so secure has to be tried
    // first.
    beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

    // Runs one asynchronous operation to its end under the timeout.
    template <class Start>
    ErrorCode await(Start&& start) {
        // Preset to an error so that a handler that never runs counts as a failure and not as
        // success.
        ErrorCode result = asio::error::operation_aborted;
        // Set anew for each operation, so the timeout limits a single connect, write or read and
        // not the whole transfer.
        lowest().expires_after(timeout);
        // The extra handler arguments, such as an endpoint or a byte count, are swallowed so that
        // one handler fits each kind of operation. Capturing result by reference works because
        // run() below blocks until the handler is done.
        start([&result](const ErrorCode& ec, auto&&...) { result = ec; });
        // An io_context that has run out of work stays stopped, and run() would return at once
        // without this restart. The operation has to be started before run() for the same reason:
        // with no work there is nothing to wait for.
        io.restart();
        io.run();
        return result;
    }

    // The operation has to be a generic callable, because it is compiled for both the TLS and the
    // plain stream type.
    template <class Operation>
    ErrorCode onStream(Operation&& operation) {
        if (secure) return await([&](auto handler) { operation(*secure, std::move(handler)); });
        return await([&](auto handler) { operation(*plain, std::move(handler)); });
    }
};

// Takes effect at the next TLS start, which is when _startTls reads the path; connections already
// open keep the certificates they loaded.
void DWSystemFetcher::setTrustFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(s_trustMutex);
    s_trustFile = path;
}

std::string DWSystemFetcher::getTrustFile() {
    std::lock_guard<std::mutex> lock(s_trustMutex);
    return s_trustFile;
}

DWSystemFetcher::DWSystemFetcher(Options options) : m_options(std::move(options)) {}

DWSystemFetcher::~DWSystemFetcher() {
    close();
}

// Returns false so that bool methods can fail in one statement; methods that return an Attempt
// call it first and then return their own value.
bool DWSystemFetcher::_fail(const std::string& error) {
    m_error = error;
    DW_LOG_TRACE(S_CH, "System fetch failed: " + error);
    return false;
}

// May be called repeatedly. The head, the error text and the byte count survive it and can still
// be read; _open is what resets them. The socket is closed without a TLS shutdown.
void DWSystemFetcher::close() {
    if (!m_impl) return;
    ErrorCode ignored;
    if (m_impl->plain) m_impl->plain->socket().close(ignored);
    if (m_impl->secure) beast::get_lowest_layer(*m_impl->secure).socket().close(ignored);
    m_impl.reset();
}

bool DWSystemFetcher::open(const std::string& url) {
    return _open(url, nullptr, nullptr);
}

// Passing a method, whatever its text, turns redirect following off: even a "GET" sent this way
// returns a 302 to the caller as it is.
bool DWSystemFetcher::send(const std::string& url, const std::string& method,
                           const std::string& body) {
    return _open(url, &method, &body);
}

// method and body null: a GET, following redirects.
bool DWSystemFetcher::_open(const std::string& url, const std::string* method,
                            const std::string* body) {
    close();
    m_head = DWSystemFetchHead();
    m_error.clear();
    m_received = 0;
    // A local copy, so that dropping a failed proxy lasts for the remaining redirects of this call
    // while the next open tries the configured proxy again.
    std::string proxy = m_options.proxy;
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        std::string viaProxy;
        if (!proxy.empty() && proxy != "DIRECT") {
            // A proxy given as a URL is the address of a PAC script, which is asked again for each
            // hop because its answer depends on the current URL. With no answer, or in a build
            // without PAC support, viaProxy stays empty and the hop goes direct.
            if (DWIsHttpUrl(proxy)) {
#ifndef DW_SYSTEM_FETCHER_WITHOUT_PAC
                std::list<std::string> found;
                if (DWNet::retrievePacUrlList(proxy, current, found, 1) && !found.empty())
                    viaProxy = found.front();
#endif
            } else {
                viaProxy = proxy;
            }
            if (viaProxy == "DIRECT" || (!viaProxy.empty() && viaProxy[0] == '$')) viaProxy.clear();
        }
        Attempt attempt = _openOnce(current, viaProxy, method, body);
        if (attempt == Attempt::ProxyFailed) {
            DW_LOG_INFO(S_CH, "Proxy '" + DWNetMaskHostForLog(viaProxy) + "' failed for '" +
                                  DWMaskUrlForLog(current) + "' (" + m_error +
                                  "), starting again direct");
            proxy.clear();
            // With no proxy given, _openOnce cannot return ProxyFailed, so there is one direct
            // retry at most per hop.
            attempt = _openOnce(current, "", method, body);
        }
        if (attempt != Attempt::Ok) return false;
        if (method) return true;
        const std::string location = m_head.get("Location");
        if (!isRedirect(m_head.status) || location.empty()) return true;
        // redirects counts the hops already followed, so exactly S_MAX_REDIRECTS of them are
        // allowed and the next one fails.
        if (redirects == S_MAX_REDIRECTS) {
            close();
            return _fail("more than " + std::to_string(S_MAX_REDIRECTS) + " redirects");
        }
        const std::string next = resolveLocation(current, location);
        if (next.empty()) {
            close();
            return _fail("unusable redirect to '" + DWMaskUrlForLog(location) + "'");
        }
        current = next;
    }
}

// Where one attempt goes: the URL's origin, and the host it connects to (the proxy's when
// there is one).
struct DWSystemFetcher::Target {
    http::verb verb = http::verb::get;
    // Kept as written in the URL for the Host field, whereas host below has lost user info, port
    // and brackets and serves for connecting and for the certificate check.
    std::string authority;
    std::string path;
    bool https = false;
    std::string host;
    int port = 0;
    bool proxied = false;
    std::string connectHost;
    int connectPort = 0;
};

// Runs one attempt in a fixed order: the tunnel has to stand before TLS can reach the origin, and
// TLS before the request is written.
DWSystemFetcher::Attempt DWSystemFetcher::_openOnce(const std::string& url,
                                                    const std::string& proxyHostPort,
                                                    const std::string* method,
                                                    const std::string* body) {
    close();
    Target target;
    target.verb = method ? http::string_to_verb(*method) : http::verb::get;
    if (target.verb == http::verb::unknown) {
        _fail("unknown method");
        return Attempt::Failed;
    }
    m_secure = false;
    m_finalUrl = url;
    const Attempt parsed = _parseTarget(url, proxyHostPort, target);
    if (parsed != Attempt::Ok) return parsed;
    // Connect, send and head errors of a proxied attempt are put down to the proxy, which makes
    // _open try again direct.
    const Attempt failed = target.proxied ? Attempt::ProxyFailed : Attempt::Failed;
    if (!_connect(target)) return failed;
    if (target.https && target.proxied && !_tunnel(target)) return Attempt::ProxyFailed;
    // A TLS failure is final even behind a proxy, so a certificate that does not match is not
    // followed by a direct attempt.
    if (target.https && !_startTls(target.host)) return Attempt::Failed;
    if (!_sendRequest(target, url, body)) return failed;
    return _readHead(target);
}

DWSystemFetcher::Attempt DWSystemFetcher::_parseTarget(const std::string& url,
                                                       const std::string& proxyHostPort,
                                                       Target& target) {
    std::string scheme;
    if (!DWNet::httpUrlSplit(url, target.authority, scheme, target.path)) {
        _fail("not an http:// or https:// URL");
        return Attempt::Failed;
    }
    target.https = scheme == "https://";
    if (!splitAuthority(target.authority, target.https ? 443 : 80, target.host, target.port)) {
        _fail("bad host '" + DWNetMaskHostForLog(target.authority) + "'");
        return Attempt::Failed;
    }
    target.proxied = !proxyHostPort.empty();
    // Without a proxy the connection goes to the origin itself; the code below overwrites both
    // values when there is one.
    target.connectHost = target.host;
    target.connectPort = target.port;
    if (!target.proxied) return Attempt::Ok;
    std::string proxyText = proxyHostPort;
    if (boost::istarts_with(proxyText, "http://")) proxyText = proxyText.substr(7);
    while (!proxyText.empty() && proxyText.back() == '/') proxyText.pop_back();
    if (!splitAuthority(proxyText, 80, target.connectHost, target.connectPort)) {
        _fail("bad proxy '" + DWNetMaskHostForLog(proxyHostPort) + "'");
        return Attempt::ProxyFailed;
    }
    return Attempt::Ok;
}

// A fresh connection of the attempt, plain TCP to the origin or the proxy.
bool DWSystemFetcher::_connect(const Target& target) {
    m_impl = std::make_unique<Impl>();
    Impl& c = *m_impl;
    // Zero or a negative option selects 60 seconds.
    c.timeout = std::chrono::milliseconds(m_options.timeoutMs > 0 ? m_options.timeoutMs : 60000);
    c.plain = std::make_unique<beast::tcp_stream>(c.io);

    ErrorCode ec;
    tcp::resolver resolver(c.io);
    // The name lookup is synchronous and runs outside await, so the timeout starts with the
    // connect.
    const auto endpoints =
        resolver.resolve(target.connectHost, std::to_string(target.connectPort), ec);
    if (ec) return _fail("cannot resolve '" + target.connectHost + "': " + ec.message());
    ec = c.await([&](auto handler) { c.plain->async_connect(endpoints, std::move(handler)); });
    if (ec)
        return _fail("cannot connect to " + target.connectHost + ":" +
                     std::to_string(target.connectPort) + ": " + ec.message());
    return true;
}

// CONNECT through the proxy to the origin of an https URL.
bool DWSystemFetcher::_tunnel(const Target& target) {
    Impl& c = *m_impl;
    const std::string port = std::to_string(target.port);
    // splitAuthority removed the brackets of an IPv6 address, and they have to return before a
    // port can follow: "::1" becomes "[::1]:443".
    const std::string hostPort = target.host.find(':') != std::string::npos
                                     ? "[" + target.host + "]:" + port
                                     : target.host + ":" + port;
    http::request<http::empty_body> connect{http::verb::connect, hostPort, 11};
    connect.set(http::field::host, hostPort);
    if (!m_options.userAgent.empty()) connect.set(http::field::user_agent, m_options.userAgent);
    ErrorCode ec =
        c.await([&](auto handler) { http::async_write(*c.plain, connect, std::move(handler)); });
    http::response_parser<http::empty_body> answer;
    // Tells the parser that no body follows the head, since what comes after a successful CONNECT
    // is the tunnelled TLS stream.
    answer.skip(true);
    if (!ec)
        ec = c.await([&](auto handler) {
            http::async_read_header(*c.plain, c.buffer, answer, std::move(handler));
        });
    if (ec) return _fail("proxy tunnel failed: " + ec.message());
    if (answer.get().result_int() != 200)
        return _fail("proxy answered CONNECT with " + std::to_string(answer.get().result_int()));
    return true;
}

// TLS over the connection, the peer's certificate checked against host.
bool DWSystemFetcher::_startTls(const std::string& host) {
    Impl& c = *m_impl;
    ErrorCode ec;
    c.tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    const std::string trustFile = getTrustFile();
    // A configured file is used in place of the system's default certificates, not in addition to
    // them.
    if (trustFile.empty())
        c.tls->set_default_verify_paths(ec);
    else
        c.tls->load_verify_file(trustFile, ec);
    if (ec) return _fail("cannot load trusted certificates: " + ec.message());
    // Has to come before the stream is built, because OpenSSL copies the verify mode from the
    // context when it creates the connection handle.
    c.tls->set_verify_mode(ssl::verify_peer);
    c.secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*c.plain), *c.tls);
    c.plain.reset();
    SSL* handle = c.secure->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    // Wildcards must fill a whole label: "*.example.org" can match, "w*.example.org" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ErrorCode parsed;
    // parsed is an error code, so it is true when host is not an IP address. Names and addresses
    // are compared with different certificate entries and need different calls.
    asio::ip::make_address(host, parsed);
    const bool hostSet = parsed ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1
                                : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    if (!hostSet) return _fail("cannot check the host name '" + host + "'");
    // Server name indication is defined for DNS names only, so addresses are left out. It has to
    // be set before the handshake, which sends it in its first message.
    if (parsed) SSL_set_tlsext_host_name(handle, host.c_str());
    ec = c.await([&](auto handler) {
        c.secure->async_handshake(ssl::stream_base::client, std::move(handler));
    });
    if (ec) return _fail("TLS handshake with " + host + " failed: " + ec.message());
    m_secure = true;
    return true;
}

bool DWSystemFetcher::_sendRequest(const Target& target, const std::string& url,
                                   const std::string* body) {
    // A plain proxy takes the whole URL as the request target.
    const std::string requestTarget = (target.proxied && !target.https)
                                          ? url.substr(0, url.find('#'))
                                          : target.path.substr(0, target.path.find('#'));
    http::request<http::string_body> request{target.verb, requestTarget, 11};
    request.set(http::field::host, target.authority.substr(target.authority.rfind('@') + 1));
    if (!m_options.userAgent.empty()) request.set(http::field::user_agent, m_options.userAgent);
    request.set(http::field::accept, "*/*");
    // Tied to the decoding in readAll by the same option; read() hands out the bytes still
    // compressed.
    if (m_options.acceptGzip) request.set(http::field::accept_encoding, "gzip");
    // Each connection carries a single request, and the server's close can mark the end of a body
    // that has no length.
    request.set(http::field::connection, "close");
    // open() passes null and sends no Content-Length, while send() with an empty body states a
    // length of 0.
    if (body) {
        request.body() = *body;
        request.content_length(body->size());
    }
    const ErrorCode ec = m_impl->onStream([&](auto& stream, auto handler) {
        http::async_write(stream, request, std::move(handler));
    });
    if (ec) return _fail("cannot send the request: " + ec.message());
    return true;
}

DWSystemFetcher::Attempt DWSystemFetcher::_readHead(const Target& target) {
    Impl& c = *m_impl;
    const Attempt failed = target.proxied ? Attempt::ProxyFailed : Attempt::Failed;
    c.parser = std::make_unique<http::response_parser<http::buffer_body>>();
    c.parser->header_limit(S_MAX_HEAD_BYTES);
    // The callers bound what they keep; this Boost compares an unset limit as exceeded.
    c.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    const ErrorCode ec = c.onStream([&](auto& stream, auto handler) {
        http::async_read_header(stream, c.buffer, *c.parser, std::move(handler));
    });
    if (ec) {
        _fail("no response head: " + ec.message());
        return failed;
    }
    if (!statusValid(c.parser->get().result_int())) {
        _fail("malformed response head: status " + std::to_string(c.parser->get().result_int()));
        return failed;
    }
    fillHead(c.parser->get().base(), c.parser->content_length(), c.parser->chunked(), m_head);
    // Over plain http a 407 is the proxy's own answer and leads to a direct retry. For https the
    // proxy's refusal already ended _tunnel, so a 407 seen here came through the tunnel and is
    // passed on.
    if (target.proxied && !target.https && m_head.status == 407) {
        _fail("proxy asks for authentication");
        return Attempt::ProxyFailed;
    }
    return Attempt::Ok;
}

// Returns the number of bytes stored, 0 at the end of the body or for a size of 0, and -1 on
// failure.
int64_t DWSystemFetcher::read(char* buffer, size_t size) {
    if (!m_impl || !m_impl->parser) {
        _fail("not open");
        return -1;
    }
    Impl& c = *m_impl;
    if (c.failed) {
        _fail("body read failed: " + c.failed.message());
        return -1;
    }
    if (c.parser->is_done() || size == 0) return 0;
    auto& body = c.parser->get().body();
    // The parser writes straight into the caller's memory, moving data forward and reducing size
    // as it goes.
    body.data = buffer;
    body.size = size;
    ErrorCode ec = c.onStream([&](auto& stream, auto handler) {
        http::async_read(stream, c.buffer, *c.parser, std::move(handler));
    });
    // need_buffer only says that the caller's buffer is full while more body may follow.
    if (ec == http::error::need_buffer) ec = {};
    // A TLS peer that closes without close_notify after a complete body is no failure.
    if (ec == ssl::error::stream_truncated && c.parser->is_done()) ec = {};
    // What the parser left unused gives the count: of 32768 bytes offered with 1000 left over,
    // 31768 were stored.
    const int64_t got = static_cast<int64_t>(size - body.size);
    if (ec) {
        // Bytes that came before the failure are still handed out; the next read fails.
        c.failed = ec;
        if (got == 0) {
            _fail("body read failed: " + ec.message());
            return -1;
        }
    }
    m_received += got;
    return got;
}

// Reads from the current position to the end of the body; each failure leaves body empty.
bool DWSystemFetcher::readAll(std::string& body, int64_t maxSize, const Progress& progress) {
    body.clear();
    static constexpr size_t S_PIECE = 32768;
    const int64_t length = m_head.contentLength;
    // Refuses a known length before reading anything; a body of unknown length is stopped by the
    // check inside the loop.
    if (length > maxSize) return _fail("body of " + std::to_string(length) + " bytes too large");
    for (;;) {
        // Called before each read, so the full count is reported on the round that finds the end:
        // 40000 bytes give 0, 32768 and 40000.
        if (progress && length > 0) progress(m_received, length);
        const size_t at = body.size();
        body.resize(at + S_PIECE);
        const int64_t got = read(&body[at], S_PIECE);
        if (got < 0) {
            body.clear();
            return false;
        }
        body.resize(at + static_cast<size_t>(got));
        if (got == 0) break;
        // Checked after each piece, so body can exceed maxSize by at most one piece before it is
        // dropped.
        if (static_cast<int64_t>(body.size()) > maxSize) {
            body.clear();
            return _fail("body above " + std::to_string(maxSize) + " bytes");
        }
    }
    // Compared before decoding, because Content-Length counts the bytes as sent, that is, the
    // compressed ones.
    if (length >= 0 && static_cast<int64_t>(body.size()) != length) {
        body.clear();
        return _fail("body shorter than its Content-Length");
    }
    if (m_options.acceptGzip && boost::iequals(m_head.get("Content-Encoding"), "gzip")) {
        unsigned size = static_cast<unsigned>(body.size());
        // The extra byte keeps the request above zero: for an empty body malloc(0) may return
        // null, which would look like lack of memory.
        char* raw = static_cast<char*>(std::malloc(body.size() + 1));
        if (!raw) {
            body.clear();
            return _fail("out of memory");
        }
        std::memcpy(raw, body.data(), body.size());
        body.clear();
        if (!DWNetUngzip(raw, size, static_cast<size_t>(maxSize)))
            return _fail("damaged gzip body");
        // After decoding, raw and size describe the unpacked data, which is copied into body
        // before the buffer is freed.
        body.assign(raw, size);
        std::free(raw);
    }
    return true;
}
