// DWProxyConnector: one outgoing TCP connection of the agent to a destination host:port, and the
// way there: direct, a plain HTTP proxy, an HTTP CONNECT tunnel (no credentials, Basic, NTLM) or
// a SOCKS version 4 proxy, falling back along an ordered list of proxy entries and finally to a
// direct connection. TLS to the destination starts with the socket for a direct connection and
// once the tunnel is up for a proxied one.
//
// Nothing here blocks on the network. The caller owns the socket and the wait: it asks
// getWantedEvents, waits for those events with its own, and calls send or receive; both first
// advance the negotiation and move application bytes only once the state is "Connected".
//
//   openSocket -> Connecting --(no negotiation)--------------------------------> Connected
//                     \--> <tunnel> sending --> <tunnel> receiving --(accepted)--> Connected
//   any failure -> negotiationFailed -> Disconnected (next entry, or the same entry as another
//   kind)
//   Connecting --(credentials asked for, answer to come)--> Awaiting credentials --(answered)-->
//   "Negotiation Error" with the entry kept: the caller opens the next socket, which uses them
//
// A connector belongs to one thread and takes no locks; the state objects are shared immutable
// globals.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "DWEnumeration.h"
#include "DWHttpResponse.h"
#include "DWProxyType.h"

struct DWNetTcpSocket;
struct DWNetSslContext;
class DWHttpAuthentication;
class DWUrlCredentialsManager;

class DWProxyConnector {
public:
    // The connector's own kind: what is negotiated once TCP is up.
    class ProxyType : public DWEnumeration {
    public:
        explicit ProxyType(const std::string& name) : DWEnumeration(name) {}
        static const ProxyType UNKNOWN;              // "Unknown": nothing selected yet
        static const ProxyType NONE;                 // "None": direct
        static const ProxyType GENERIC_HTTP;         // "Generic HTTP": plain proxy, absolute URIs
        static const ProxyType GENERIC_HTTP_TUNNEL;  // "Generic HTTP Tunnel"
        static const ProxyType HTTP_BASIC_AUTH_TUNNEL;  // "HTTP Basic Auth Tunnel"
        static const ProxyType HTTP_NTLM_AUTH_TUNNEL;   // "HTTP NTLM Auth Tunnel"
        static const ProxyType SOCKSV4_TUNNEL;          // "SOCKSv4 Tunnel"
    };

    class Result : public DWEnumeration {
    public:
        explicit Result(const std::string& name) : DWEnumeration(name) {}
        static const Result OK;                 // "Ok"
        static const Result DISCONNECTED;       // "Disconnected"
        static const Result NEGOTIATION_ERROR;  // "Negotiation Error"
    };

    class SocksResult : public DWEnumeration {
    public:
        explicit SocksResult(const std::string& name) : DWEnumeration(name) {}
        static const SocksResult SUCCESS;     // "Success"
        static const SocksResult INCOMPLETE;  // "Incomplete"
        static const SocksResult FAILED;      // "Failed"
    };

    class State : public DWEnumeration {
    public:
        class AdvanceResult : public DWEnumeration {
        public:
            explicit AdvanceResult(const std::string& name) : DWEnumeration(name) {}
            static const AdvanceResult DISCONNECTED;           // "Disconnected"
            static const AdvanceResult NEGOTIATION_ERROR;      // "Negotiation Error"
            static const AdvanceResult NO_CHANGE;              // "No change"
            static const AdvanceResult NO_CHANGE_WANTS_READ;   // "No change - Wants read"
            static const AdvanceResult NO_CHANGE_WANTS_WRITE;  // "No change - Wants write"
            static const AdvanceResult ADVANCED;               // "Advanced"
            static const AdvanceResult ADVANCED_CHECK_AGAIN;   // "Advanced - Check again"
        };

        explicit State(const std::string& name) : DWEnumeration(name) {}
        ~State() override;
        virtual const AdvanceResult& advance(DWProxyConnector& connector,
                                             DWNetTcpSocket* socket) const = 0;

    protected:
        // Sends the negotiation buffer; moves to next once it is all gone.
        static const AdvanceResult& proxySendAdvanceCommon(DWProxyConnector& connector,
                                                           DWNetTcpSocket* socket,
                                                           const State& next);
        // Appends what arrived to the negotiation buffer. False with result set when the state
        // must answer now (nothing arrived, or the proxy died).
        static bool proxyReceiveDataCommon(DWProxyConnector& connector, DWNetTcpSocket* socket,
                                           const AdvanceResult*& result);
        // Judges a CONNECT reply; true with result set when it was handled here.
        static bool tunnelCheckResponseCommon(DWProxyConnector& connector, DWNetTcpSocket* socket,
                                              const AdvanceResult*& result);
        // The common end of the two HTTP tunnel receiving states.
        static const AdvanceResult& httpTunnelReceive(DWProxyConnector& connector,
                                                      DWNetTcpSocket* socket, bool requestNew);
    };

#define DW_PROXY_STATE(ClassName)                                            \
    class ClassName : public State {                                         \
    public:                                                                  \
        explicit ClassName(const std::string& name) : State(name) {}         \
        const AdvanceResult& advance(DWProxyConnector& connector,            \
                                     DWNetTcpSocket* socket) const override; \
    };
    DW_PROXY_STATE(DisconnectedState)
    DW_PROXY_STATE(ConnectingState)
    DW_PROXY_STATE(ConnectedState)
    DW_PROXY_STATE(GenericHttpTunnelSendState)
    DW_PROXY_STATE(GenericHttpTunnelReceiveState)
    DW_PROXY_STATE(GenericHttpAuthTunnelSendState)
    DW_PROXY_STATE(GenericHttpAuthTunnelReceiveState)
    DW_PROXY_STATE(HttpNtlmAuthTunnelSendType1State)
    DW_PROXY_STATE(HttpNtlmAuthTunnelReceiveType2State)
    DW_PROXY_STATE(HttpNtlmAuthTunnelSendType3State)
    DW_PROXY_STATE(SocksTunnelSendState)
    DW_PROXY_STATE(SocksTunnelReceiveState)
    DW_PROXY_STATE(AwaitingCredentialsState)
#undef DW_PROXY_STATE

    static const DisconnectedState S_DISCONNECTED;
    static const ConnectingState S_CONNECTING;
    static const ConnectedState S_CONNECTED;
    static const GenericHttpTunnelSendState S_GENERIC_HTTP_TUNNEL_SEND;
    static const GenericHttpTunnelReceiveState S_GENERIC_HTTP_TUNNEL_RECEIVE;
    static const GenericHttpAuthTunnelSendState S_GENERIC_HTTP_AUTH_TUNNEL_SEND;
    static const GenericHttpAuthTunnelReceiveState S_GENERIC_HTTP_AUTH_TUNNEL_RECEIVE;
    static const HttpNtlmAuthTunnelSendType1State S_HTTP_NTLM_AUTH_TUNNEL_SEND_TYPE1;
    static const HttpNtlmAuthTunnelReceiveType2State S_HTTP_NTLM_AUTH_TUNNEL_RECEIVE_TYPE2;
    static const HttpNtlmAuthTunnelSendType3State S_HTTP_NTLM_AUTH_TUNNEL_SEND_TYPE3;
    static const SocksTunnelSendState S_SOCKS_TUNNEL_SEND;
    static const SocksTunnelReceiveState S_SOCKS_TUNNEL_RECEIVE;
    static const AwaitingCredentialsState S_AWAITING_CREDENTIALS;

    // The proxy answer for a destination URL from a PAC script: empties the list, then appends
    // at most maximum entries ("DIRECT", host:port, "$" host:port for SOCKS). The default (and
    // what null restores) is the library's evaluator, DWNet::retrievePacUrlList.
    typedef bool (*PacLookup)(const std::string& pacUrl, const std::string& destinationUrl,
                              std::list<std::string>& list, int maximum);
    static void setPacLookup(PacLookup lookup);

    // The User-Agent of CONNECT requests; "Zorvan Skyloom Interface" until the process sets the
    // one it builds at start-up.
    static void setTunnelUserAgent(const std::string& userAgent);
    static std::string getTunnelUserAgent();

    // proxyUrl: "" (direct), a PAC URL, "DIRECT", "$"host:port (SOCKS 4) or host:port (HTTP).
    // A destination without a port gets 443 with a TLS context, else 80. alreadyConnected: the
    // socket exists and is connected (accepted), nothing is negotiated.
    DWProxyConnector(const std::string& proxyUrl, const std::string& destination,
                     DWNetSslContext* sslContext, DWUrlCredentialsManager* credentialsManager,
                     bool allowNonConnectFallback, bool alreadyConnected);
    ~DWProxyConnector();
    DWProxyConnector(const DWProxyConnector&) = delete;
    DWProxyConnector& operator=(const DWProxyConnector&) = delete;

    // The next socket of the negotiation (the caller owns it), or null when no entry, not even
    // the direct one, could be opened.
    DWNetTcpSocket* openSocket();
    // "Ok" with sent 0: nothing could move yet. "Disconnected": the socket is dead, the caller
    // closes it. "Negotiation Error": this attempt failed and the connector has moved on; the
    // caller closes the socket and may openSocket again. Sent bytes leave the buffer's front.
    const Result& send(DWNetTcpSocket* socket, std::string& buffer, int& sent);
    // Appends up to bytesMax (not negative) application bytes to out; results as for send.
    const Result& receive(DWNetTcpSocket* socket, std::string& out, int bytesMax, int& received);
    void getWantedEvents(bool& wantsWrite, bool& wantsRead) const;
    // A tunnel that needs credentials the manager is still asking the user for (it says so with
    // isRequestPending) waits for the answer, wanting no events, instead of giving the proxy up.
    // Off by default: only a caller that keeps updating while it waits may turn it on.
    void setWaitForCredentials(bool wait) {
        m_waitForCredentials = wait;
    }
    bool isAwaitingCredentials() const {
        return m_state == &S_AWAITING_CREDENTIALS;
    }
    // Drops the current entry; false when the list was empty already. Resets in both cases.
    bool skipConnectionAddress();
    void reset();
    bool usesProxy() const;
    const DWProxyType& getExternalProxyType() const;
    std::string describe() const;

    // Negotiation messages and replies.
    std::string formTunnelRequest(const std::string& authorization) const;
    // The 9-byte SOCKS 4 CONNECT request; false when the host does not resolve to an IPv4 address.
    static bool formSocksConnectMsg(std::string& out, const std::string& host, int port);
    static const SocksResult& handleSocksResponse(const std::string& bytes);

    const State& getState() const {
        return *m_state;
    }
    const ProxyType& getProxyType() const {
        return *m_proxyType;
    }
    const std::string& getDestination() const {
        return m_destination;
    }
    const std::string& getConnectionAddress() const {
        return m_connectionAddress;
    }
    const std::list<std::string>& getConnectionList() const {
        return m_connectionList;
    }
    bool isListFromPac() const {
        return m_listFromPac;
    }

    static constexpr int S_MAX_NEGOTIATION_RECV = 32768;

private:
    void populateConnectionList();
    void selectConnectionAddress();
    void setState(const State& state);
    bool advanceConnection(DWNetTcpSocket* socket, const Result*& result);
    void negotiationFailed(bool allowFallback);
    bool tunnelEstablished(DWNetTcpSocket* socket);
    bool formFirstMessage(const State*& next);

    bool populateProxyCredentials();
    bool formNtlmMessageType1(std::string& value);
    bool processProxyNtlmAuthMessageType2();
    bool handleProxyAuthenticationRequired(bool requestNew);
    bool handleProxyAuthenticationResponse(bool requestNew);
    bool isHttpTunnelKind() const;

    std::string m_destination;
    std::string m_connectionAddress;
    DWNetSslContext* m_sslContext;
    const ProxyType* m_proxyType;
    std::string m_proxyUrl;
    DWUrlCredentialsManager* m_credentialsManager;
    bool m_allowNonConnectFallback;
    std::list<std::string> m_connectionList;
    const State* m_state;
    DWHttpResponse m_response;
    std::string m_negotiationBuffer;
    std::string m_proxyPassword;
    std::string m_proxyUser;
    bool m_listFromPac = false;
    int m_maxPacResults = 5;
    std::unique_ptr<DWHttpAuthentication> m_authentication;
    // The entry the current HTTP kind was learnt for: another entry starts afresh.
    std::string m_kindEntry;
    bool m_waitForCredentials = false;
    // The user is being asked for this entry's credentials; then, once: the answer is stored
    // (or not), and the next attempt reads it without asking again.
    bool m_credentialsPending = false;
    bool m_credentialsAnswered = false;
    // NTLM signs in as the logged-on user while no credentials are stored for the entry, until
    // the proxy refuses that user; then the user is asked.
    enum class LoggedOnUser { UNTRIED, USING, REFUSED };
    LoggedOnUser m_ntlmLoggedOnUser = LoggedOnUser::UNTRIED;
};

// Asks for new proxy credentials after the proxy refused user and password, and clears both.
// False without a manager or when it answers "Fail".
bool DWRequestNewProxyCredentials(std::string& user, std::string& password,
                                  DWUrlCredentialsManager* credentialsManager,
                                  const std::string& key);
