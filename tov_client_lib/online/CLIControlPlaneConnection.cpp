/*
 * Moves bytes between a non-blocking socket and two buffers, and cuts the received bytes into
 * message heads. The owner calls update to send, refill the receive buffer and notice a dead
 * connection, and receive to take one head at a time; send queues a text and pushes at once. Once
 * a key is installed, the same paths also sign and verify. Closing has two depths: resetState ends
 * the connection but keeps unsent bytes for the next address, while reset drops those too.
 */
#include "CLIControlPlaneConnection.h"

#include <algorithm>

#include "CLIProxyManager.h"
#include "DW.h"
#include "DWControlPlaneProtocol.h"
#include "DWHmac.h"
#include "DWMegaUtils.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_CONTROL_PLANE_CONNECTION;
namespace P = DWControlPlaneProtocol;

// The colon is part of the suffix, so a host on port 8443 gets a null context and plain TCP.
DWNetSslContext* contextFor(const std::string& host, DWNetSslContext* sslContext) {
    return DWEndsWith(host, ":443") ? sslContext : nullptr;
}

std::string proxyOf(CLIProxyManager* proxyManager) {
    return proxyManager ? proxyManager->getProxyServer() : std::string();
}

bool isTraceOn() {
    return DWLog::isEnabled(CH, DWLog::TRACE);
}

}  // namespace

// The result of connect is not looked at: if no socket opened, m_socket stays null and the first
// update returns false.
CLIControlPlaneConnection::CLIControlPlaneConnection(CLIProxyManager* proxyManager,
                                                     const std::string& host,
                                                     DWNetSslContext* sslContext)
    : DWProxyConnector(proxyOf(proxyManager), host, contextFor(host, sslContext), proxyManager,
                       false, false),
      m_host(host) {
    connect();
}

CLIControlPlaneConnection::~CLIControlPlaneConnection() {
    reset();
}

// Overwrites m_socket without closing it, so an open socket has to go through resetState first, as
// update does before the next address.
bool CLIControlPlaneConnection::connect() {
    m_socket = openSocket();
    if (!m_socket) {
        DW_LOG_INFO(CH, "Couldn't open socket to '" + m_host + "'");
        return false;
    }
    DW_LOG_INFO(CH, "Opened socket to '" + m_host + "'");
    return true;
}

// Results are shared objects compared by address. Reading happens only after an OK from sending
// and replaces the result, so the branches below judge the step that ran last.
bool CLIControlPlaneConnection::update() {
    if (!m_socket) {
        DW_LOG_INFO(CH, "Socket is NULL and cannot be updated");
        return false;
    }
    int moved = 0;
    const Result* result = &DWProxyConnector::send(m_socket, m_sendBuffer, moved);
    if (result == &Result::OK) {
        // Once per update, so that receive never erases the front per message.
        m_recvBuffer.erase(0, m_recvOffset);
        m_recvOffset = 0;
        m_parseState = DWData::ParseState();
        // Bounded by what waits unconsumed, not per call: the owner calls update more than once
        // a pass, and a node sending faster than its messages are taken would grow the buffer.
        if (m_recvBuffer.size() < S_MAX_PENDING_RECEIVE) {
            // The test above keeps the subtraction from wrapping. The cast loses nothing, as the
            // result is at most 10485760.
            const int room = static_cast<int>(std::min<size_t>(
                S_MAX_RECEIVE_PER_UPDATE, S_MAX_PENDING_RECEIVE - m_recvBuffer.size()));
            result = &DWProxyConnector::receive(m_socket, m_recvBuffer, room, moved);
        }
        // Body bytes that just arrived go now, so they do not count as waiting when the owner asks
        // isReceiveFull.
        _skipBody();
    }
    if (result == &Result::DISCONNECTED) {
        DW_LOG_INFO(CH, "Connection to '" + m_host + "' died, failing");
        // Heads received but not yet taken are dropped here as well.
        reset();
        return false;
    }
    if (result == &Result::NEGOTIATION_ERROR) {
        DW_LOG_INFO(CH, "Negotiation error occurred to '" + m_host + "'");
        // The connector has dropped the address that failed.
        if (!getConnectionList().empty()) {
            DW_LOG_INFO(CH, "Trying new connection to '" + m_host + "'");
            // Not reset: the send buffer survives, so messages queued during the failed
            // negotiation go out on the next address.
            resetState();
            return connect();
        }
        DW_LOG_INFO(CH, "No connections left to '" + m_host + "', failing");
        return false;
    }
    return true;
}

// The view points into m_recvBuffer and must not be used after an append, erase or clear; _consume
// may clear.
std::string_view CLIControlPlaneConnection::_pending() const {
    return std::string_view(m_recvBuffer).substr(m_recvOffset);
}

// With 100 bytes buffered and 60 consumed, a count of 50 is cut to 40; the offset then equals the
// size and the buffer is emptied. The parse state belongs to the head at the old offset, so it
// starts over.
void CLIControlPlaneConnection::_consume(size_t count) {
    m_recvOffset += std::min(count, m_recvBuffer.size() - m_recvOffset);
    m_parseState = DWData::ParseState();
    if (m_recvOffset == m_recvBuffer.size()) {
        m_recvBuffer.clear();
        m_recvOffset = 0;
    }
}

// With 1000 body bytes due and 300 waiting, 300 are dropped and 700 stay due. Until the count is
// 0, waiting bytes must not be parsed as a head.
void CLIControlPlaneConnection::_skipBody() {
    if (m_bodyRemaining == 0) return;
    const size_t dropped =
        static_cast<size_t>(std::min<uint64_t>(m_bodyRemaining, _pending().size()));
    m_bodyRemaining -= dropped;
    _consume(dropped);
}

bool CLIControlPlaneConnection::receive(DWData& message) {
    if (!m_socket) return false;
    _skipBody();
    const std::string_view pending = _pending();
    if (pending.empty()) return false;
    const size_t headLength = DWData::deserialize(pending, message, false, &m_parseState);
    if (headLength == 0) {
        if (m_parseState.tooLarge) {
            DW_LOG_WARN(CH, "Message head from '" + m_host + "' did not end within " +
                                std::to_string(DWData::S_MAX_HEAD_SIZE) +
                                " bytes, resetting the connection");
            reset();
        }
        return false;
    }
    // A copy, because _consume may clear the buffer behind pending while the exact bytes are still
    // needed for the signature check.
    const std::string messageString(pending.substr(0, headLength));
    if (isTraceOn())
        DW_LOG_TRACE(CH, "Deserialized from '" + m_host + "': " + textForLog(messageString));

    const int32_t contentLength = static_cast<int32_t>(message.getInt64(P::S_CONTENT_LENGTH));
    const uint64_t total = static_cast<uint64_t>(headLength) + static_cast<uint32_t>(contentLength);
    // Past a length that is no length, where the next message starts is unknown: the head
    // still goes out, but nothing after it is read as a message, however the bytes were split.
    const bool framingLost = contentLength < 0 || total > UINT32_MAX;
    if (framingLost) {
        DW_LOG_WARN(CH, "Received invalid Content-Length - numDeserialized " +
                            std::to_string(headLength) + ", contentLength " +
                            std::to_string(contentLength));
    } else {
        // The body goes as it arrives: waiting for all of it would let a node make the buffer
        // grow by its announced length.
        _consume(headLength);
        // Set after the head is consumed, so that _skipBody starts at the first body byte.
        m_bodyRemaining = static_cast<uint64_t>(contentLength);
        _skipBody();
    }

    // The message is already filled here, so the caller must not use it when the return is false.
    // The head that brings the key passes with m_hmac still null and is checked further down.
    if (m_hmac && !m_hmac->verifyMessage(messageString, message)) {
        DW_LOG_WARN(CH, "Received unverified signed message type: " + message.getStartLine());
        reset();
        return false;
    }
    // Stands after the signature check, so in the signed phase such a head goes out only if it
    // verifies, and before the key hand-over, which needs the socket that reset closes.
    if (framingLost) {
        reset();
        return true;
    }

    // Key hand-over. Only a TLS socket, whose context checked the chain and the host name, may
    // bring a key: on a plain connection anyone on the path could hand over their own.
    if (DWNetTcpSocketIsSsl(m_socket) &&
        DWEndsWithI(message.getStartLine(), P::AuthStatus::S_METHOD,
                    sizeof(P::AuthStatus::S_METHOD) - 1) &&
        message.getBool(P::AuthStatus::S_SHUTDOWN_SSL)) {
        DW_LOG_INFO(CH, "CN agreed to shutting SSL down now, so we will.");
        DWNetTcpSocketShutdownSsl(m_socket);
        const std::string key = message.getHeader(P::AuthStatus::S_PICKLE);
        if (!key.empty()) {
            // Set in the same call that ends TLS, so the next send is already signed and the next
            // receive verified.
            m_hmac = std::make_unique<DWHmac>(key);
            // This records the node's start number; a failure here is only logged.
            DW_CHECK(CH, m_hmac->verifyMessage(messageString, message) == true);
        }
    }
    return true;
}

// What the socket does not take now waits for update. The result of the attempt is not looked at,
// so a broken connection shows at the next update.
void CLIControlPlaneConnection::send(const std::string& text) {
    if (!m_socket) {
        DW_LOG_WARN(CH, "Trying to send '" + textForLog(text) + "' on nonexistent socket to '" +
                            m_host + "', ignoring.");
        return;
    }
    if (isTraceOn())
        DW_LOG_TRACE(CH, "Buffered for sending to '" + m_host + "': " + textForLog(text));
    if (m_hmac) {
        // Only a whole head can be signed; anything after its empty line would go unsigned.
        DWData parsed;
        // Two heads in one text also end in an empty line, but deserialize stops after the first:
        // 40 of 80 bytes, say, which is not text.size().
        if (!DWEndsWith(text, "\r\n\r\n") ||
            DWData::deserialize(text, parsed, false) != text.size()) {
            DW_LOG_WARN(CH, "Not signing and not sending a text that is not one whole head to '" +
                                m_host + "'");
            return;
        }
        // sign changes its argument in place, and text is const.
        std::string copy = text;
        m_hmac->sign(copy);
        m_sendBuffer += copy;
    } else {
        m_sendBuffer += text;
    }
    int sent = 0;
    DWProxyConnector::send(m_socket, m_sendBuffer, sent);
}

void CLIControlPlaneConnection::reset() {
    resetState();
    if (!m_sendBuffer.empty()) {
        if (isTraceOn())
            DW_LOG_TRACE(CH,
                         "Unsent data to '" + m_host + "' on close: " + textForLog(m_sendBuffer));
        m_sendBuffer.clear();
    }
}

void CLIControlPlaneConnection::resetState() {
    if (m_socket) {
        DW_LOG_INFO(
            CH, "Closing socket to '" + m_host + "' (" + DWNetTcpSocketGetStatus(m_socket) + ")");
        DWNetTcpSocketClose(m_socket);
        m_socket = nullptr;
    }
    if (!_pending().empty() && isTraceOn())
        DW_LOG_TRACE(CH, "Clearing unprocessed data from '" + m_host +
                             "' on close: " + textForLog(_pending()));
    m_recvBuffer.clear();
    m_recvOffset = 0;
    m_parseState = DWData::ParseState();
    // A count left over would make the next connection lose its first bytes as body. The key goes
    // too, so a new connection starts unsigned.
    m_bodyRemaining = 0;
    m_hmac.reset();
}

void CLIControlPlaneConnection::getSocketEvents(bool& wantsWrite, bool& wantsRead) const {
    getWantedEvents(wantsWrite, wantsRead);
    if (!m_sendBuffer.empty()) wantsWrite = true;
}

// Works line by line and keeps the line endings: "Auth: abc" becomes "Auth:". Names are trimmed
// and compared without case, so " pickle : x" loses its value too.
std::string CLIControlPlaneConnection::textForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(start, end - start);
        start = end;
        const size_t body = line.find_last_not_of("\r\n") + 1;  // 0 for an empty line
        const std::string_view ending = line.substr(body);
        line = line.substr(0, body);
        const size_t colon = line.find(':');
        // A line without a colon gets an empty name and is copied as it is.
        std::string name(line.substr(0, colon == std::string_view::npos ? 0 : colon));
        DWTrim(name);
        if (DWEqualsI(name, P::AuthStatus::S_PICKLE) || DWEqualsI(name, P::CliCnSearchV2::S_AUTH))
            out += line.substr(0, colon + 1);
        else if (DWEqualsI(name, P::CliCnSearchV2::S_URL))
            out += std::string(line.substr(0, colon + 1)) +
                   DWMaskUrlForLog(std::string(line.substr(colon + 1)));
        else
            out += line;
        out += ending;
    }
    return out;
}
