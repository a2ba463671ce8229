// One connection of the local HTTP server: it reads request heads from the socket, answers the
// policy files and the errors itself, runs "/api" requests, keeps a connection alive unless the
// API caller closes it (HTTP/1.1) or does not ask for keep-alive (HTTP/1.0), and answers
// pipelined requests in order. A request naming a foreign Host (a page that rebound its own name
// to the loopback address) gets 403. When serveFile picked a record, the socket goes to the
// download engine (handOverServedFile). Log lines go to "CLI_LOCALHOST_CONNECTION".
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "CLIAPIRequest.h"
#include "DWClock.h"
#include "DWData.h"

class CLIConfig;
class CLIGlobalData;
struct DWNetTcpSocket;

class CLILocalhostConnection {
public:
    enum State { READING = 0, RESPONDING = 1, CLOSING = 2 };

    static constexpr int S_RECV_CHUNK = 32768;
    // An unfinished request head is given this long, and a peer in CLOSING this long to close.
    static constexpr int64_t S_HEAD_TIMEOUT_USEC = 60000000;
    static constexpr int64_t S_CLOSING_TIMEOUT_USEC = 10000000;

    // Takes the socket. services.globalData and services.configuration must be set.
    CLILocalhostConnection(DWNetTcpSocket* socket, int localPort,
                           const CLIAPIRequest::Services& services);
    ~CLILocalhostConnection();
    CLILocalhostConnection(const CLILocalhostConnection&) = delete;
    CLILocalhostConnection& operator=(const CLILocalhostConnection&) = delete;

    // Unparsed input a connection holds at most before it stops reading: a full request head.
    static constexpr size_t S_MAX_UNPARSED = DWData::S_MAX_HEAD_SIZE;

    // False when the peer is gone (or timed out): the connection must be deleted.
    bool readRequest();
    // Whether the socket is read now: not while answers are unsent or a full head of input waits
    // to be parsed, so that a caller pipelining without reading is held back by its own sends.
    bool wantsRead() const;
    // Advances the response: wantWrite when output is left, notify when the download manager must
    // be woken, handedOver when the socket went to the download engine.
    static void processRequest(CLILocalhostConnection& connection, bool& wantWrite, bool& notify,
                               bool& handedOver);

    // Parses a request held in the buffer alone (no socket): what the fuzz target drives. What
    // such a connection sends collects for takeOutput.
    void feed(const std::string& bytes);
    std::string takeOutput();

    bool isRawActionScript();
    // Whether an "/api" request leaves its connection open: "close" among the Connection
    // options ends it, "keep-alive" keeps it, and without either an HTTP/1.0 request (version
    // "1.0") ends it and any later version keeps it.
    static bool wantsPersistence(const std::string& version, const std::string& connection);
    // Whether a Host value names this machine's loopback interface (any port); an absent Host
    // passes (HTTP/1.0 callers).
    static bool isLoopbackHost(const std::string& host);
    static bool isAdaptiveStreamingUrl(const std::string& url, bool includeManifests);
    static bool isBootstrapUrl(const std::string& url);
    static bool makeWebProxyUrl(const std::string& path,
                                const CLIAPIRequest::Parameters& parameters, std::string& url);

    void markResponseReady(bool close);
    bool finishResponse(bool close);
    void resetForNextRequest();
    // serveFile picked a record: hands the socket, the parsed request and the unsent output to
    // the download engine as a cache request; true when it went (the socket comes back through
    // the local server's returned sockets).
    bool handOverServedFile(const CLIAPIRequest::FilePtr& file);
    const DWData& getRequest() const { return m_request; }
    bool isHead() const { return m_isHead; }

    State getState() const { return m_state; }
    DWNetTcpSocket* getSocket() const { return m_socket; }
    CLIAPIRequest* getApiRequest() const { return m_apiRequest.get(); }
    const std::string& getSendBuffer() const { return m_sendBuffer; }
    size_t getUnparsedSize() const { return m_receiveBuffer.size(); }
    // The current request's parameters: an "/api" request's own once it is made.
    const CLIAPIRequest::Parameters& getParameters() const {
        return m_apiRequest ? m_apiRequest->getParameters() : m_parameters;
    }

private:
    void _parse();
    // The steps of _parse: a whole request head taken from the receive buffer (false: none yet,
    // or one too large, refused), its method and Host accepted (false: refused, answered), a media
    // URL turned into a serveFile API call, and the answer its path routes to.
    bool _takeRequestHead();
    bool _acceptMethod(const std::string& method);
    bool _acceptHost(const std::string& server);
    void _rewriteAdaptiveStreaming(const std::string& line, std::string& path);
    void _route(const std::string& line, const std::string& version, const std::string& path,
                const std::string& server);
    void _setState(State state);
    void _badRequest(const std::string& body);

    State m_state = READING;
    DWNetTcpSocket* m_socket;
    int m_localPort;
    bool m_persistent = false;
    CLIAPIRequest::Services m_services;
    CLIGlobalData& m_globalData;
    CLIConfig& m_configuration;
    DWClock m_clock;
    int64_t m_stateSince;
    std::string m_sendBuffer;
    std::string m_output;  // sent without a socket
    DWData m_request;
    DWData::ParseState m_parseState;
    CLIAPIRequest::Parameters m_parameters;
    bool m_responseReady = false;
    std::string m_receiveBuffer;
    bool m_isHead = false;
    bool m_shutdownSent = false;
    std::unique_ptr<CLIAPIRequest> m_apiRequest;
    std::set<int32_t> m_flashAuthenticatedCids;
};
