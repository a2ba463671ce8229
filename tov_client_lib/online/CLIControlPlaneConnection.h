// CLIControlPlaneConnection: one connection of the agent to a control node (or, briefly, to a
// STUN host for the reachability check), carrying DWData heads. TCP, or TLS when the host text
// ends exactly in ":443"; direct or through the configured proxy (the connector's negotiation).
//
//   constructor -> connect: socket opened (non-blocking) or none (update then fails)
//   update: sends what waits, appends what arrived while fewer than S_MAX_PENDING_RECEIVE
//           unconsumed bytes wait (at most 10 MiB a call); false = gone
//   receive: at most one whole head a call, its body skipped as it arrives
//
// Signed phase: an AUTH_STATUS on a TLS socket (which passed the chain and host-name checks of
// its context) with "ShutdownSSL" true ends TLS on the same TCP connection and, with a "Pickle",
// installs the key. From then on every message sent is signed, every message received must
// verify (signature, "Sig" last, the exact next sequence number) or the connection is reset. A
// plain connection never takes a key, whatever it is sent.
//
//   head on the wire: "DWP/1.0 METHOD" CR LF, "name:value" CR LF ..., CR LF, body of
//   "Content-Length" bytes (dropped: the control plane carries no body the agent uses)
//
// A head that has not ended within DWData::S_MAX_HEAD_SIZE bytes resets the connection. A head
// whose "Content-Length" is negative (or runs past 4 GiB) is still handed out, then the
// connection is reset: where the next head starts is unknown, so no later byte is parsed.
// Logged texts never show the key, "Pickle" or "Auth" values, and "Url" values are masked.
//
// Owned by one thread (the control-plane thread); no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "DWData.h"
#include "DWProxyConnector.h"

class CLIProxyManager;
class DWHmac;
struct DWNetSslContext;
struct DWNetTcpSocket;

class CLIControlPlaneConnection : public DWProxyConnector {
public:
    // Most bytes one update appends to the receive buffer.
    static constexpr int S_MAX_RECEIVE_PER_UPDATE = 10'485'760;
    // Unconsumed bytes the receive buffer holds at most: a few whole heads. Past them the socket
    // is left unread, so TCP holds the node back until the owner takes its messages.
    static constexpr size_t S_MAX_PENDING_RECEIVE = 4 * DWData::S_MAX_HEAD_SIZE;

    // proxyManager may be null (no proxy); sslContext is used only for a host ending in ":443".
    // Opens the socket at once.
    CLIControlPlaneConnection(CLIProxyManager* proxyManager, const std::string& host,
                              DWNetSslContext* sslContext);
    ~CLIControlPlaneConnection();
    CLIControlPlaneConnection(const CLIControlPlaneConnection&) = delete;
    CLIControlPlaneConnection& operator=(const CLIControlPlaneConnection&) = delete;

    // Opens the connector's next socket; false when none could be opened.
    bool connect();
    // Moves bytes both ways; false when the connection is gone (reset already).
    bool update();
    // One whole head out of the received bytes into message; false when none is complete yet,
    // or when the head failed its check (the connection is then reset).
    bool receive(DWData& message);
    // Queues one serialized head (signed first once a key is set) and tries to send at once.
    void send(const std::string& text);
    void send(const DWData& message) { send(message.serialize()); }
    // Closes everything and drops unsent data.
    void reset();
    // Closes the socket, drops unprocessed received bytes and the key.
    void resetState();

    const std::string& getHost() const { return m_host; }
    DWNetTcpSocket* getSocket() const { return m_socket; }
    bool isSigned() const { return m_hmac != nullptr; }
    // What the socket waits for: the negotiation's wishes, and writable while bytes wait.
    void getSocketEvents(bool& wantsWrite, bool& wantsRead) const;
    size_t pendingSendBytes() const { return m_sendBuffer.size(); }
    // No more is read until receive has taken messages: the owner's wait leaves the socket out.
    bool isReceiveFull() const { return _pending().size() >= S_MAX_PENDING_RECEIVE; }

    // A text fit for the log: "Auth" and "Pickle" values left out, "Url" values masked. Works
    // on any run of header lines, whole or cut.
    static std::string textForLog(std::string_view text);

private:
    // Tests and fuzz targets feed bytes and keys without a node at the far end.
    friend struct CLIControlPlaneConnectionProbe;

    std::string_view _pending() const;
    void _consume(size_t count);
    void _skipBody();

    std::string m_host;
    DWNetTcpSocket* m_socket = nullptr;
    std::string m_sendBuffer;
    // Received bytes; those before m_recvOffset are consumed already. The front is erased once
    // per update, not once per message, so a long run of messages costs linear time.
    std::string m_recvBuffer;
    size_t m_recvOffset = 0;
    DWData::ParseState m_parseState;
    // Body bytes of the last head still to be dropped as they arrive.
    uint64_t m_bodyRemaining = 0;
    std::unique_ptr<DWHmac> m_hmac;
};
