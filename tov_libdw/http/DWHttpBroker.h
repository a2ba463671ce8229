// DWHttpBroker: runs one HTTP exchange at a time to completion without blocking, over one
// connection that it may keep for the next request to the same scheme, host and port through the
// same proxy setting. The way to the destination is a DWProxyConnector (direct, plain HTTP proxy,
// CONNECT tunnel or SOCKS); https:// destinations use a TLS context the broker creates once.
//
//   send/sendTryReuse --> Send --> Receive --> Complete (any final status)
//                          ^          |  3xx: redirect (new connector), 407: proxy credentials
//                          +----------+  (reconnect on the same or the next connection address)
//   any failure --> Error
//
// A plain HTTP proxy that asks for NTLM goes through the two NTLM states on one connection: the
// type-1 request (head only, Content-Length 0), the 407 with the challenge, then the request with
// its body and the type-3 value.
//
// A broker belongs to its owner's thread and takes no locks; the state objects are shared,
// immutable globals compared by address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DWEnumeration.h"
#include "DWHttpResponse.h"
#include "DWNetOwners.h"
#include "DWNetProxyCredentials.h"
#include "DWProxyType.h"
#include "DWTime.h"

class DWHttpRequest;
class DWHttpAuthentication;
class DWHttpAuthenticationNtlm;
class DWHttpAuthenticationType;
class DWProxyConnector;
class DWUrlCredentialsManager;
struct DWNetTcpSocket;
struct DWNetEventSet;
struct DWNetEventSetEntry;
struct DWNetSslContext;

class DWHttpBroker {
public:
    class State : public DWEnumeration {
    public:
        class AdvanceResult : public DWEnumeration {
        public:
            explicit AdvanceResult(const std::string& name) : DWEnumeration(name) {}
            static const AdvanceResult ERROR;                 // "Error"
            static const AdvanceResult NEGOTIATION_ERROR;     // "Negotiation Error"
            static const AdvanceResult NO_CHANGE;             // "No change"
            static const AdvanceResult ADVANCED;              // "Advanced"
            static const AdvanceResult ADVANCED_CHECK_AGAIN;  // "Advanced - Check again"
            static const AdvanceResult RESTART_CONNECTOR;     // "Restart connector"
            static const AdvanceResult RECONNECT;             // "Reconnect"
            static const AdvanceResult RECONNECT_NEXT;        // "Reconnect next"
        };

        explicit State(const std::string& name) : DWEnumeration(name) {}
        ~State() override;
        virtual const AdvanceResult& advance(DWHttpBroker& broker, int64_t timeoutMs) const = 0;

        // Null means the whole message went out.
        static const AdvanceResult* sendCommon(DWHttpBroker& broker, int64_t timeoutMs);
        // Null means the response is complete.
        static const AdvanceResult* receiveCommon(DWHttpBroker& broker, int64_t timeoutMs);
        static const AdvanceResult& handleRedirect(DWHttpBroker& broker);
    };

#define DW_HTTP_BROKER_STATE(ClassName)                                                       \
    class ClassName : public State {                                                          \
    public:                                                                                   \
        explicit ClassName(const std::string& name) : State(name) {}                          \
        const AdvanceResult& advance(DWHttpBroker& broker, int64_t timeoutMs) const override; \
    };
    DW_HTTP_BROKER_STATE(DisconnectedState)
    DW_HTTP_BROKER_STATE(SendState)
    DW_HTTP_BROKER_STATE(CompleteState)
    DW_HTTP_BROKER_STATE(ErrorState)
    DW_HTTP_BROKER_STATE(HttpNtlmAuthProxySendMessageType1State)
    DW_HTTP_BROKER_STATE(HttpNtlmAuthProxyReceiveMessageType2State)
#undef DW_HTTP_BROKER_STATE

    class ReceiveState : public State {
    public:
        explicit ReceiveState(const std::string& name) : State(name) {}
        const AdvanceResult& advance(DWHttpBroker& broker, int64_t timeoutMs) const override;
        // A 407 from a plain HTTP proxy; true: try again with the chosen authentication type.
        static bool handleProxyAuthenticationResponse(DWHttpBroker& broker);
    };

    static const DisconnectedState S_DISCONNECTED;
    static const SendState S_SEND;
    static const ReceiveState S_RECEIVE;
    static const CompleteState S_COMPLETE;
    static const ErrorState S_ERROR;
    static const HttpNtlmAuthProxySendMessageType1State S_NTLM_SEND_TYPE1;
    static const HttpNtlmAuthProxyReceiveMessageType2State S_NTLM_RECEIVE_TYPE2;

    // The answer of one attempt to open a connection and prepare the first message.
    class SendResult : public DWEnumeration {
    public:
        explicit SendResult(const std::string& name) : DWEnumeration(name) {}
        static const SendResult S_ERROR;       // "Error"
        static const SendResult S_RETRY_NEXT;  // "Retry next"
        static const SendResult S_SUCCESS;     // "Success"
    };

    static constexpr int S_MAX_REDIRECTS = 5;
    static constexpr int S_MAX_RECEIVE = 32768;
    // Read per step straight into a body of known length.
    static constexpr int S_MAX_RECEIVE_IN_PLACE = 1 << 20;
    static constexpr int64_t S_DEFAULT_SOCKET_TIMER_USEC = 60000000;  // 60 s of inactivity
    static constexpr int64_t S_MAX_WAIT_SLICE_USEC = 250000;

    DWHttpBroker(DWUrlCredentialsManager* credentialsManager, bool followRedirects,
                 const std::string& certificateFile = "", bool checkCertificateAltNames = false,
                 bool useExtraRootCertificates = false, bool logFirstBytes = false);
    ~DWHttpBroker();
    DWHttpBroker(const DWHttpBroker&) = delete;
    DWHttpBroker& operator=(const DWHttpBroker&) = delete;

    // Starts an exchange on a new connection; the broker takes the request (never null).
    bool send(const std::string& url, const std::string& proxyUrl,
              std::unique_ptr<DWHttpRequest> request);
    // Starts an exchange on the open connection when it can carry it, else on a new one when
    // allowNew (createdNew then true). Without allowNew the request is deleted on failure.
    bool sendTryReuse(std::unique_ptr<DWHttpRequest> request, const std::string& url,
                      const std::string& proxyUrl, bool allowNew, bool& createdNew);
    // One round of the exchange, each wait at most timeoutMs; false once the exchange failed.
    bool update(bool& finished, int64_t timeoutMs);
    bool updateUntilFinished();
    // True when the exchange failed or finished.
    bool isFinished(int64_t timeoutMs);
    // Only in Complete; null otherwise.
    const DWHttpResponse* getResponse() const;
    bool isReusable();
    void reset();
    const DWProxyType& getProxyType() const {
        return *m_proxyType;
    }

    // The inactivity interval in microseconds; 0 disables it. Set it between exchanges.
    void setSocketTimerInterval(int64_t intervalUsec) {
        m_socketTimer.interval = intervalUsec;
    }
    int64_t getSocketTimerInterval() const {
        return m_socketTimer.interval;
    }
    // Largest response body held in memory (the response's own default otherwise).
    void setMaxBodySize(int64_t maxBodySize) {
        m_response.setMaxBodySize(maxBodySize);
    }

    const State& getState() const {
        return *m_state;
    }
    bool isError() const {
        return m_state == &S_ERROR;
    }
    bool isComplete() const {
        return m_state == &S_COMPLETE;
    }
    const std::string& getSchemeAndHost() const {
        return m_schemeAndHost;
    }
    int getRedirectCount() const {
        return m_redirectCount;
    }
    const DWNetTcpSocket* getSocket() const {
        return m_socket.get();
    }
    const DWNetSslContext* getSslContext() const {
        return m_sslContext.get();
    }

    // Context flags of the broker's TLS context: host match always, plus alternative names and
    // the extra root file on request (2, 0x12, 0x22 or 0x32).
    static int sslContextFlags(bool checkCertificateAltNames, bool useExtraRootCertificates);
    // A head fit for the log: values of Authorization, Proxy-Authorization, Cookie, Set-Cookie,
    // X-Skyloom-Auth and X-Skyloom-Local-Key become asterisks, and the target is masked as
    // DWHttpRequest::maskUrlForLog does.
    static std::string maskForLog(const std::string& head);

private:
    // Used by the states.
    bool waitForSocketEvent(bool writable, int64_t timeoutUsec, bool& occurred);
    bool checkSocketTimer(const std::string& activity);
    bool prepareToSend();
    bool requestRedirect();
    bool requestProxyCredentials();
    void resetRequestState();
    const DWProxyType& updateProxyType();

    bool sendNew();
    bool sendExisting(bool dropAuthenticationType);
    const SendResult& sendExistingHelper(bool dropAuthenticationType);
    void establishRequest(std::unique_ptr<DWHttpRequest> request);
    void resetConnector();
    void resetConnection(bool dropAuthenticationType);
    bool rewindBodyFile();
    bool populateProxyCredentials();
    // The NTLM object for the connector's destination; null when NTLM is not initialised.
    std::unique_ptr<DWHttpAuthenticationNtlm> _createNtlmAuthentication();
    bool _isGenericHttp() const;
    std::string _remoteIp() const;
    // The response allows another request on this connection.
    bool _responseKeepsConnection() const;

    const State* m_state;
    std::string m_schemeAndHost;
    std::unique_ptr<DWHttpRequest> m_request;
    std::unique_ptr<DWProxyConnector> m_connector;
    DWNetEventSetPtr m_eventSet;
    // Closed before the set: its entry leaves the set first (resetConnection).
    DWNetTcpSocketPtr m_socket;
    DWNetEventSetEntry* m_socketEntry = nullptr;
    DWTimer m_socketTimer;
    DWNetSslContextPtr m_sslContext;
    std::string m_certificateFile;
    std::string m_proxyUrl;
    DWUrlCredentialsManager* m_credentialsManager;
    const DWHttpAuthenticationType* m_proxyAuthenticationType = nullptr;
    std::unique_ptr<DWHttpAuthentication> m_proxyAuthentication;
    std::string m_proxyAuthorization;
    bool m_followRedirects;
    int m_redirectCount = 0;
    bool m_allowNonConnectFallback = true;
    std::string m_outgoing;
    bool m_sendingNtlmType1 = false;
    // NTLM signs in as the logged-on user while no credentials are stored, until the proxy
    // refuses that user; then the user is asked.
    enum class LoggedOnUser { UNTRIED, USING, REFUSED };
    LoggedOnUser m_ntlmLoggedOnUser = LoggedOnUser::UNTRIED;
    bool m_bodyStarted = false;
    std::string m_proxyUser;
    std::string m_proxyPassword;
    DWHttpResponse m_response;
    // Received bytes the response has not consumed yet (an incomplete head, say).
    std::string m_received;
    // The last receive filled its buffer: TLS may hold more bytes that no poll announces.
    bool m_receiveFull = false;
    bool m_firstBytesSent = false;
    bool m_logFirstBytes;
    const DWProxyType* m_proxyType;
    bool m_useExtraRootCertificates;
    bool m_checkCertificateAltNames;
};
