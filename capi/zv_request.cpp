// The HTTP side of the C interface: one response read from a socket, the requests on a handle's
// kept-alive socket and single GETs that follow redirects.
//
//   HTTP/1.x <status> ...\r\n            read into a 4096-byte buffer until the blank line
//   Content-Length: <n>\r\n              then exactly n bytes; without it, to the close
//   Location: <url>\r\n                  the last one names a 3xx answer's next URL
//   \r\n
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "CLILocalKey.h"
#include "DWStrUtils.h"
#include "zv_common.h"
#include "zv_internal.h"

namespace {

const char* const S_BLANK_LINE = "\r\n\r\n";

// Resets the descriptor to -1, the value _zv_apiRequest takes as "not connected", so a second
// close does nothing.
void closeSocket(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// send may take only part of the text, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that could
// end the host process.
bool sendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t sent = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// 0 when the peer closed, -1 on failure.
ssize_t receiveSome(int fd, char* buffer, size_t size) {
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, size, 0);
        // A signal that arrives before any data is not a failure, so the read is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

// The address is already in network byte order and is stored unchanged; only the port is
// converted. The caller owns the returned descriptor, and -1 means failure. SOCK_CLOEXEC keeps the
// socket from leaking into programs the process starts.
int connectTo(uint32_t addressNetworkOrder, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = addressNetworkOrder;
    int rc;
    while ((rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) != 0 &&
           errno == EINTR) {
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool resolve(const std::string& host, uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    // Takes the first IPv4 result only, copied out before freeaddrinfo releases the list.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

bool isLoopback(uint32_t addressNetworkOrder) {
    return (ntohl(addressNetworkOrder) >> 24) == 127;
}

// The header of this request that carries the local key, or "".
std::string keyHeader(uint32_t addressNetworkOrder) {
    // The decision rests on the address actually connected to, not on the host name, so the key is
    // not sent to another machine.
    if (!isLoopback(addressNetworkOrder)) return "";
    const std::string key = _zv_localKey();
    return key.empty() ? "" : "X-Skyloom-Local-Key: " + key + "\r\n";
}

std::string requestText(const std::string& path, const std::string& host,
                        const std::string& userAgent, uint32_t addressNetworkOrder) {
    // HTTP/1.0 closes after each answer by default, so keep-alive is asked for to let a handle
    // reuse its socket. It also keeps chunked bodies out, which _zv_readResponse does not decode.
    // keyHeader brings its own line end or is empty, so the last "\r\n" always forms the blank
    // line.
    return "GET /" + path + " HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: " + userAgent +
           "\r\nConnection: keep-alive\r\n" + keyHeader(addressNetworkOrder) + "\r\n";
}

// A prefix test without regard to case. The names passed in include the colon, so
// "Content-Length-X: 5" is not taken for "Content-Length:".
bool headerNameIs(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (DWCharToLower(line[i]) != DWCharToLower(name[i])) return false;
    return true;
}

}  // namespace

ZVHead _zv_scanHead(std::string_view received) {
    ZVHead head;
    const size_t end = received.find(S_BLANK_LINE);
    if (end == std::string_view::npos) return head;
    head.complete = true;
    head.length = end + 4;
    // Keeps the line end of the last header but not the blank line, so every line in the text ends
    // in "\r\n" and the loop stops after the last header.
    const std::string_view text = received.substr(0, end + 2);
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t stop = text.find("\r\n", start);
        if (stop == std::string_view::npos) stop = text.size();
        const std::string_view line = text.substr(start, stop - start);
        start = stop + 2;
        if (first) {
            first = false;
            // "HTTP/1.0 200 OK": three digits after the version.
            if (line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && line[8] == ' ') {
                int status = 0;
                bool digits = true;
                for (size_t i = 9; i < 12; ++i) {
                    if (line[i] < '0' || line[i] > '9') digits = false;
                    // For "HTTP/1.0 200 OK" the characters 9 to 11 build 2, 20, 200. A non-digit
                    // spoils the sum, but then digits is false and status stays -1.
                    status = status * 10 + (line[i] - '0');
                }
                if (digits) head.status = status;
            }
            continue;
        }
        if (headerNameIs(line, "Content-Length:")) {
            head.hasContentLength = true;
            std::string_view value = line.substr(15);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            uint64_t length = 0;
            // Nineteen digits always fit in uint64_t, so a valid length cannot have wrapped.
            // Longer or non-numeric values may wrap in the loop, but the result is then replaced
            // by 0 and marked invalid.
            bool valid = !value.empty() && value.size() <= 19;
            for (char c : value) {
                if (c < '0' || c > '9') valid = false;
                length = length * 10 + static_cast<uint64_t>(c - '0');
            }
            head.contentLengthValid = valid;
            head.contentLength = valid ? length : 0;
        } else if (headerNameIs(line, "Location:")) {
            std::string_view value = line.substr(9);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            head.location.assign(value);
        }
    }
    return head;
}

bool _zv_readResponse(int socket, ZVHead& head, std::string& body) {
    body.clear();
    char buffer[ZV_HEAD_BUFFER];
    size_t filled = 0;
    head = ZVHead();
    // The head may arrive in pieces, so all bytes so far are scanned again after each read. At
    // most 4095 bytes are taken; a head whose blank line lies beyond them fails with 5.
    while (filled < sizeof buffer - 1) {
        const ssize_t got = receiveSome(socket, buffer + filled, sizeof buffer - 1 - filled);
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
        head = _zv_scanHead(std::string_view(buffer, filled));
        if (head.complete) break;
    }
    if (!head.complete || filled < 9) {
        _zv_setLastError(5);
        return false;
    }
    // The last read may have gone past the head, so those bytes are the start of the body. With
    // 300 bytes received and a head of 120, 180 belong to the body.
    body.assign(buffer + head.length, filled - head.length);
    if (head.hasContentLength) {
        if (!head.contentLengthValid) {
            _zv_setLastError(5);
            return false;
        }
        if (head.contentLength > ZV_MAX_BODY) {
            _zv_setLastError(4);
            return false;
        }
        const size_t wanted = static_cast<size_t>(head.contentLength);
        if (body.size() > wanted) body.resize(wanted);
        // Sizes the body for the whole answer before the rest is read straight into it. With 180
        // bytes present and a Content-Length of 1000, the loop fetches the other 820. Stopping at
        // that count matters on a kept-alive socket, where waiting for the close could block.
        body.resize(wanted);
        size_t have = filled - head.length < wanted ? filled - head.length : wanted;
        while (have < wanted) {
            const ssize_t got = receiveSome(socket, body.data() + have, wanted - have);
            if (got <= 0) {
                _zv_setLastError(5);
                return false;
            }
            have += static_cast<size_t>(got);
        }
        return true;
    }
    // To the close, in a buffer that doubles when full.
    size_t have = body.size();
    body.resize(have + (1u << 20));
    for (;;) {
        // Guarantees room for the next recv: a size of 0 would make it return 0, which the loop
        // would take for the peer's close.
        if (have == body.size()) body.resize(body.size() * 2);
        const ssize_t got = receiveSome(socket, body.data() + have, body.size() - have);
        if (got < 0) {
            _zv_setLastError(5);
            return false;
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    body.resize(have);
    return true;
}

// Works on bytes, not characters: a space becomes "%20", and a two-byte UTF-8 letter such as c3 a9
// becomes "%c3%a9". The loop variable is unsigned so that the shift gives an index from 0 to 15
// for bytes above 127 too.
std::string _zv_urlEncode(std::string_view text) {
    static const char* const hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 3);
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string _zv_localKey() {
    std::string folder;
    if (!_zv_installPath(folder)) return "";
    std::string key;
    // _zv_readFile sets the last error when the file cannot be opened, so the present value is
    // kept and put back.
    const int saved = zv_getLastError();
    const bool read = _zv_readFile(folder + "/" + CLILocalKey::S_FILE_NAME, key, 256);
    _zv_setLastError(saved);  // a missing key is no failure of the caller's request
    if (!read) return "";
    // Trailing line ends and spaces go first, since the check below would reject the whole key for
    // them.
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' '))
        key.pop_back();
    // Only the Base64 the agent writes goes into a header line.
    for (const unsigned char c : key)
        if (!(std::isalnum(c) || c == '+' || c == '/' || c == '=')) return "";
    return key;
}

// The handle must not be null. reply is cleared before request is used, so the two must not be the
// same string. A failed request is not repeated here; the socket is closed because leftover bytes
// of a broken answer would be read as the start of the next one.
bool _zv_apiRequest(zv_handle* handle, const std::string& request, std::string& reply) {
    reply.clear();
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (handle->socket < 0) {
        handle->socket = connectTo(loopback, ZV_AGENT_PORT);
        if (handle->socket < 0) {
            _zv_setLastError(2);
            return false;
        }
    }
    ZVHead head;
    if (!sendAll(handle->socket, requestText(request, "localhost", handle->userAgent, loopback))) {
        _zv_setLastError(5);
        closeSocket(handle->socket);
        return false;
    }
    if (!_zv_readResponse(handle->socket, head, reply)) {
        closeSocket(handle->socket);
        reply.clear();
        return false;
    }
    return true;
}

bool _zv_splitUrl(const std::string& url, int& port, std::string& host, std::string& path) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        _zv_setLastError(1);
        return false;
    }
    const size_t hostStart = scheme + 3;
    const size_t slash = url.find('/', hostStart);
    std::string hostPart =
        url.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
    path = slash == std::string::npos ? "" : url.substr(slash + 1);
    const size_t colon = hostPart.find(':');
    if (colon != std::string::npos) {
        const std::string portText = hostPart.substr(colon + 1);
        int value = 0;
        bool valid = !portText.empty() && portText.size() <= 5;
        for (char c : portText) {
            if (c < '0' || c > '9') valid = false;
            value = value * 10 + (c - '0');
        }
        if (!valid || value < 1 || value > 65535) {
            _zv_setLastError(1);
            return false;
        }
        port = value;
        hostPart.resize(colon);
    }
    host = hostPart;
    return true;
}

bool _zv_httpGet(const std::string& userAgent, const std::string& firstUrl, std::string& body,
                 int* socketOut) {
    body.clear();
    std::string url = firstUrl;
    for (int redirects = 0;; ++redirects) {
        // Checked for every hop, so a redirect to https or to a relative Location ends with last
        // error 1.
        if (url.compare(0, 7, "http://") != 0) {
            _zv_setLastError(1);
            return false;
        }
        // Set anew for each hop, so the port of one URL does not carry over to the next.
        int port = 80;
        std::string host, path;
        if (!_zv_splitUrl(url, port, host, path)) return false;
        if (url.find('/', 7) == std::string::npos || host.empty()) {
            _zv_setLastError(1);
            return false;
        }
        uint32_t address = 0;
        if (!resolve(host, address)) {
            _zv_setLastError(5);
            return false;
        }
        // Redirects never lead away from this machine.
        if (redirects > 0 && !isLoopback(address)) {
            _zv_setLastError(5);
            return false;
        }
        int fd = connectTo(address, port);
        if (fd < 0) {
            _zv_setLastError(5);
            return false;
        }
        ZVHead head;
        if (!sendAll(fd, requestText(path, host, userAgent, address)) ||
            !_zv_readResponse(fd, head, body)) {
            // Keeps the 4 that _zv_readResponse sets for a too large Content-Length; other
            // failures become 5.
            if (zv_getLastError() != 4) _zv_setLastError(5);
            closeSocket(fd);
            body.clear();
            return false;
        }
        if (head.status == 200) {
            // The caller owns the socket from here on. *socketOut is written only on this path, so
            // it keeps its former value after a failure.
            if (socketOut)
                *socketOut = fd;
            else
                closeSocket(fd);
            return true;
        }
        closeSocket(fd);
        body.clear();
        // The count is tested after the answer, so the first request and five redirects make six
        // requests at most; a sixth redirect fails with 5.
        if (head.status < 300 || head.status > 399 || head.location.empty() ||
            redirects >= ZV_MAX_REDIRECTS) {
            _zv_setLastError(5);
            return false;
        }
        url = head.location;
    }
}
