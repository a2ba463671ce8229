/*
 * Tests how DWProxyConnector gets from a proxy setting to a usable connection: it builds an
 * address list, opens a socket to an entry, negotiates a tunnel and moves on to another entry or
 * kind when that fails. Driver plays the application's part, calling openSocket, send and receive
 * in a loop. FakeProxy and Greeter are peers in the same thread, so they make progress only when
 * Driver's wait step pumps them. The later tests repeat the main paths against squid and dante and
 * are skipped where these are not available. The PAC answer, the log capture and the NTLM flag are
 * process-wide state, so they are set up for each test or table row.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "DWHttpAuthentication.h"
#include "DWNet.h"
#include "DWNetSSL.h"
#include "DWProxyConnector.h"
#include "DWTime.h"
#include "DWUrlCredentialsManager.h"
#include "DantePeer.h"
#include "SquidPeer.h"
#include "TestCertificates.h"
#include "TestLog.h"
#include "TestSupport.h"
#include "TlsServerPeer.h"

using Connector = DWProxyConnector;
using Kind = DWProxyConnector::ProxyType;
using Result = DWProxyConnector::Result;

namespace {

std::string loopback(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// Copies the connector's list into a vector so it can be compared with a literal. Both calls have
// to refer to the same list, otherwise begin and end would not belong together.
std::vector<std::string> listOf(const Connector& c) {
    return {c.getConnectionList().begin(), c.getConnectionList().end()};
}

// True as soon as one captured log entry matches, so callers can pass just the telling fragment of
// a message.
bool logged(const std::string& text) {
    return !DWTestLog::capturedWith(text).empty();
}

// A PAC answer chosen by the test; records the limit the connector asked for.
std::vector<std::string> s_pacAnswer;
// SetUp puts back -1, a value that shows the lookup has not been called in this test.
int s_pacMaximum = -1;
// Stands in for the PAC lookup and ignores both string arguments. The list is emptied first and
// cut at the caller's maximum: with seven prepared entries and a maximum of 5, the fifth is the
// last one copied. It reports success even for an empty answer.
bool fakePac(const std::string&, const std::string&, std::list<std::string>& list, int maximum) {
    s_pacMaximum = maximum;
    list.clear();
    for (const std::string& entry : s_pacAnswer) {
        if (static_cast<int>(list.size()) >= maximum) break;
        list.push_back(entry);
    }
    return true;
}

// A scripted HTTP or SOCKS proxy in this process: each accepted connection gets the next reply
// (the last one repeats) once its request has arrived.
class FakeProxy {
public:
    // Port 0 lets the system pick a free port, which address() then reports; if opening fails,
    // m_port is null and ok() returns false. The replies must hold at least one entry, because
    // pump() indexes from the end of that vector.
    explicit FakeProxy(std::vector<std::string> replies, bool socks = false)
        : m_replies(std::move(replies)), m_socks(socks), m_port(DWNetTcpPortOpen("127.0.0.1:0")) {}
    // The proxy owns the sockets it accepted, including those it has already shut down, and closes
    // them before the listening port.
    ~FakeProxy() {
        for (Conn& c : m_conns) DWNetTcpSocketClose(c.socket);
        if (m_port) DWNetTcpPortClose(m_port);
    }
    std::string address() const { return DWNetTcpPortGetLocalHost(m_port); }
    bool ok() const { return m_port != nullptr; }

    // One round of the proxy's work: accept what is waiting, read what has arrived, and answer
    // requests that are complete. It has to be called again and again, since a request may arrive
    // in pieces and there is no thread behind it.
    void pump() {
        while (DWNetTcpSocket* s = DWNetTcpPortAccept(m_port)) m_conns.push_back({s, "", false});
        for (Conn& c : m_conns) {
            if (!DWNetTcpSocketIsAlive(c.socket)) continue;
            DWNetTcpSocketRecvAppend(c.socket, c.in, 65536);
            // A SOCKS 4 request with an empty user ID is nine bytes: version, command, two for the
            // port, four for the address and the closing zero. An HTTP request counts as complete
            // at its empty line, which is enough for a CONNECT without a body.
            const bool complete =
                m_socks ? c.in.size() >= 9 : c.in.find("\r\n\r\n") != std::string::npos;
            if (c.replied || !complete) continue;
            // Marked before sending, so a connection gets one reply at most. A client that wants
            // the next scripted reply has to open a new connection.
            c.replied = true;
            requests.push_back(c.in);
            // The number of requests so far picks the reply. With two replies, request 1 gets
            // index 0, request 2 gets index 1, and request 3 gets min(3, 2) - 1 = 1 again.
            std::string reply = m_replies[std::min(requests.size(), m_replies.size()) - 1];
            // This marker is not sent: the connection ends without a single reply byte. The socket
            // stays in m_conns and is closed by the destructor.
            if (reply == "<close>") {
                DWNetTcpSocketShutdown(c.socket);
                continue;
            }
            // The send call removes what it has written from the reply, so a long one, such as the
            // 70000-byte head below, may take several rounds. The client runs in this same thread
            // and cannot read meanwhile, so the two-second limit keeps a full socket buffer from
            // hanging the test.
            const int64_t deadline = DWTime::getEpochTimeUsec() + 2000000;
            while (!reply.empty() && DWTime::getEpochTimeUsec() < deadline)
                DWNetTcpSocketSendString(c.socket, reply);
        }
    }

    // Complete requests in the order they were answered, across all connections. Tests check both
    // their bytes and their number, which tells how often the connector came back.
    std::vector<std::string> requests;

private:
    struct Conn {
        DWNetTcpSocket* socket;
        std::string in;
        bool replied;
    };
    std::vector<std::string> m_replies;
    bool m_socks;
    DWNetTcpPort* m_port;
    std::vector<Conn> m_conns;
};

// Drives openSocket and the negotiation until the connector is connected, at most `attempts`
// sockets and 10 s. The socket stays open for the caller (closed by the fixture).
class Driver {
public:
    // Holds the connector by reference, so the connector must outlive the driver. The callback
    // pumps in-process peers; it stays empty when the other side is a separate process.
    explicit Driver(Connector& c, std::function<void()> peers = {})
        : m_c(c), m_peers(std::move(peers)) {}
    // Tests declare the driver after its connector and peers, so the socket is closed here before
    // those are destroyed.
    ~Driver() { closeSocket(); }

    // Returns true once the connector reports S_CONNECTED, and false when the attempts, the
    // addresses or the time run out. The ten seconds are shared by all attempts.
    bool connect(int attempts = 4) {
        const int64_t deadline = DWTime::getEpochTimeUsec() + 10000000;
        while (DWTime::getEpochTimeUsec() < deadline) {
            if (!socket) {
                // An attempt is used up per socket opened here, not per loop round. With
                // connect(1), a failed first socket ends in false on the next round, so a later
                // direct connection cannot pass for a working proxy. A socket the test has already
                // put in place costs no attempt.
                if (attempts-- <= 0) return false;
                socket = m_c.openSocket();
                if (!socket) return false;
            }
            std::string nothing;
            int sent = 0;
            // Sending an empty string carries no application data; the call only moves the
            // connection and the negotiation one step on.
            const Result& r = m_c.send(socket, nothing, sent);
            // OK alone is not enough, because it is also returned while the negotiation is still
            // under way. Results and states are fixed static objects, so they are compared by
            // address.
            if (&r == &Result::OK && &m_c.getState() == &Connector::S_CONNECTED) return true;
            // The failing call has already made the connector drop the entry or change its kind.
            // Closing the socket makes the next round open one for that new choice.
            if (&r != &Result::OK) {
                closeSocket();
                continue;
            }
            wait();
        }
        return false;
    }

    // Takes a copy of the data because send removes the part it has written; an empty rest
    // therefore means that everything was sent. It waits only when a call made no progress.
    bool sendAll(std::string data) {
        const int64_t deadline = DWTime::getEpochTimeUsec() + 10000000;
        while (!data.empty() && DWTime::getEpochTimeUsec() < deadline) {
            int sent = 0;
            if (&m_c.send(socket, data, sent) != &Result::OK) return false;
            if (sent == 0) wait();
        }
        return data.empty();
    }

    // Application bytes until the text holds `needle` (or `count` bytes), the peer closes or 10 s
    // pass.
    std::string receiveUntil(const std::string& needle, size_t count = 0) {
        // Whatever was collected is returned even if the wanted text never came, so callers have
        // to search the result themselves.
        std::string out;
        const int64_t deadline = DWTime::getEpochTimeUsec() + 10000000;
        while (DWTime::getEpochTimeUsec() < deadline) {
            int received = 0;
            // Received bytes are appended to the text, so a needle split over two reads is still
            // found. A result other than OK, such as a closed connection, ends the loop with what
            // is there.
            if (&m_c.receive(socket, out, 65536, received) != &Result::OK) break;
            if ((!needle.empty() && out.find(needle) != std::string::npos) ||
                (count && out.size() >= count))
                break;
            if (received == 0) wait();
        }
        return out;
    }

    // Peers run first, since they share this thread: without that, the connector would wait for a
    // reply nobody is writing.
    void wait() {
        if (m_peers) m_peers();
        bool wantsWrite = false, wantsRead = false;
        m_c.getWantedEvents(wantsWrite, wantsRead);
        // With no wish from the connector, as after connecting, the poll waits for incoming data;
        // with only a write wanted, it waits for POLLOUT alone. Without a socket the descriptor is
        // -1, which poll ignores, leaving a plain pause.
        pollfd p{socket ? socket->socket : -1,
                 static_cast<short>((wantsRead || !wantsWrite ? POLLIN : 0) |
                                    (wantsWrite ? POLLOUT : 0)),
                 0};
        // The in-process peers' sockets are not in this poll, so their activity cannot wake it;
        // the short timeout gets them pumped again soon. Separate processes need no pumping and
        // allow a longer wait.
        poll(&p, 1, m_peers ? 5 : 50);
    }

    // Clearing the pointer makes a second call harmless and tells connect() to open a new socket.
    void closeSocket() {
        if (socket) DWNetTcpSocketClose(socket);
        socket = nullptr;
    }

    // Public so that a test can hand in a socket it opened itself, or pass this one straight to
    // the connector.
    DWNetTcpSocket* socket = nullptr;

private:
    Connector& m_c;
    std::function<void()> m_peers;
};

// A destination of our own: accepts connections and greets each with a fixed text.
class Greeter {
public:
    Greeter() : m_port(DWNetTcpPortOpen("127.0.0.1:0")) {}
    ~Greeter() {
        for (DWNetTcpSocket* s : m_conns) DWNetTcpSocketClose(s);
        if (m_port) DWNetTcpPortClose(m_port);
    }
    std::string address() const { return DWNetTcpPortGetLocalHost(m_port); }
    // The greeting goes out on accept, without waiting for a request. A client that reads it has
    // therefore reached the destination, whether directly or through a tunnel.
    void pump() {
        while (DWNetTcpSocket* s = DWNetTcpPortAccept(m_port)) {
            std::string hello = "hello from the destination\n";
            DWNetTcpSocketSendString(s, hello);
            m_conns.push_back(s);
        }
    }
    size_t accepted() const { return m_conns.size(); }

private:
    DWNetTcpPort* m_port;
    std::vector<DWNetTcpSocket*> m_conns;
};

// The PAC hook is static and the connector's constructor already uses it, so it has to be in place
// before a test creates a connector.
class ProxyConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        DWProxyConnector::setPacLookup(&fakePac);
        s_pacAnswer.clear();
        s_pacMaximum = -1;
    }
    void TearDown() override { DWProxyConnector::setPacLookup(nullptr); }
};

}  // namespace

// ----- list, selection and kinds ----------------------------------------------------------

TEST_F(ProxyConnectorTest, ListFromSetting) {
    // DIRECT is added as the last resort behind a proxy, but not a second time when the setting
    // already is DIRECT or is empty. The comparison respects case: "direct" is taken for a proxy's
    // name and gets DIRECT appended.
    struct {
        std::string setting;
        std::vector<std::string> list;
        const Kind* firstKind;
        std::string firstAddress;
        const DWProxyType* external;
    } cases[] = {
        {"", {"DIRECT"}, &Kind::NONE, "h:80", &DWProxyType::DIRECT},
        {"proxy:8080",
         {"proxy:8080", "DIRECT"},
         &Kind::GENERIC_HTTP_TUNNEL,
         "proxy:8080",
         &DWProxyType::HTTP_CONNECT},
        {"$socks:1080",
         {"$socks:1080", "DIRECT"},
         &Kind::SOCKSV4_TUNNEL,
         "socks:1080",
         &DWProxyType::SOCKSV4},
        {"DIRECT", {"DIRECT"}, &Kind::NONE, "h:80", &DWProxyType::DIRECT},
        {"direct",
         {"direct", "DIRECT"},
         &Kind::GENERIC_HTTP_TUNNEL,
         "direct",
         &DWProxyType::HTTP_CONNECT},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.setting);
        // Port 1 on a closed loopback address: opening starts, nothing is negotiated.
        Connector c(tc.setting, "h", nullptr, nullptr, false, false);
        EXPECT_EQ(listOf(c), tc.list);
        EXPECT_FALSE(c.usesProxy());
        // The list is complete after construction, but no entry has been chosen yet: the kind
        // stays UNKNOWN until openSocket picks one.
        EXPECT_EQ(&c.getProxyType(), &Kind::UNKNOWN);
        EXPECT_EQ(&c.getExternalProxyType(), &DWProxyType::UNKNOWN);
        EXPECT_EQ(&c.getState(), &Connector::S_DISCONNECTED);
        EXPECT_FALSE(c.isListFromPac());
    }
}

TEST_F(ProxyConnectorTest, DestinationGetsTheDefaultPort) {
    DWNetSslContext* fakeTls = reinterpret_cast<DWNetSslContext*>(0x1);  // only compared with null
    // The default port depends only on whether a TLS context is given: "h" becomes h:443 with one
    // and h:80 without. A port in the destination wins in both cases.
    struct {
        std::string destination;
        DWNetSslContext* tls;
        std::string expected;
    } cases[] = {{"h", fakeTls, "h:443"},
                 {"h", nullptr, "h:80"},
                 {"h:8080", fakeTls, "h:8080"},
                 {"h:8080", nullptr, "h:8080"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.destination);
        Connector c("", tc.destination, tc.tls, nullptr, false, false);
        EXPECT_EQ(c.getDestination(), tc.expected);
    }
}

TEST_F(ProxyConnectorTest, PacAnswersAreLimitedAndEndDirect) {
    s_pacAnswer = {"a:1", "b:2", "$c:3", "d:4", "e:5", "f:6", "g:7"};
    Connector five("http://wpad/proxy.pac", "h:443", nullptr, nullptr, false, false);
    // The limit of 5 applies to the PAC entries alone. DIRECT is appended afterwards, so the
    // finished list holds six.
    EXPECT_EQ(s_pacMaximum, 5);
    EXPECT_TRUE(five.isListFromPac());
    EXPECT_EQ(listOf(five),
              (std::vector<std::string>{"a:1", "b:2", "$c:3", "d:4", "e:5", "DIRECT"}));

    // An answer that already ends in DIRECT gets no second one. The upper-case scheme below shows
    // that the PAC URL is recognized regardless of case.
    s_pacAnswer = {"DIRECT"};
    Greeter dest;
    Connector direct("HTTPS://wpad/proxy.pac", dest.address(), nullptr, nullptr, false, false);
    EXPECT_EQ(listOf(direct), (std::vector<std::string>{"DIRECT"}));
    // The direct attempt from a PAC list carries "_PAC".
    DWNetTcpSocket* s = direct.openSocket();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(&direct.getProxyType(), &Kind::NONE);
    EXPECT_EQ(&direct.getExternalProxyType(), &DWProxyType::DIRECT_PAC);
    // This socket was opened without a Driver, so the test has to close it.
    DWNetTcpSocketClose(s);
}

TEST_F(ProxyConnectorTest, DirectConnectionMovesDataOnTheFirstSendAfterConnect) {
    Greeter dest;
    Connector c("", dest.address(), nullptr, nullptr, false, false);
    Driver d(c, [&] { dest.pump(); });
    // Opened by hand to see the state before the first step. Storing it in the driver lets
    // connect() go on with this socket and leaves the closing to the driver.
    d.socket = c.openSocket();
    ASSERT_NE(d.socket, nullptr);
    EXPECT_EQ(&c.getState(), &Connector::S_CONNECTING);
    bool wantsWrite = false, wantsRead = false;
    c.getWantedEvents(wantsWrite, wantsRead);
    // Both events are wanted while the connection is being set up. Once connected, neither is, and
    // the caller polls for its own needs.
    EXPECT_TRUE(wantsWrite && wantsRead);
    ASSERT_TRUE(d.connect());
    c.getWantedEvents(wantsWrite, wantsRead);
    EXPECT_FALSE(wantsWrite || wantsRead);
    std::string data = "ping";
    int sent = 0;
    EXPECT_EQ(&c.send(d.socket, data, sent), &Result::OK);
    EXPECT_EQ(sent, 4);
    EXPECT_TRUE(data.empty());
    EXPECT_NE(d.receiveUntil("\n").find("hello from the destination"), std::string::npos);
    EXPECT_EQ(&c.getExternalProxyType(), &DWProxyType::DIRECT);
}

TEST_F(ProxyConnectorTest, CallsWithoutSocketOrConnectionAreRefused) {
    Connector c("", "127.0.0.1:1", nullptr, nullptr, false, false);
    std::string data = "x", out;
    // Starts at 7 so that the 0 below proves that a refused send resets the count.
    int n = 7;
    EXPECT_EQ(&c.send(nullptr, data, n), &Result::DISCONNECTED);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(logged("Socket is NULL"));
    {
        // Serves only as a listening address and is never pumped. The socket is opened past the
        // connector, which therefore still considers itself disconnected and refuses to read from
        // it.
        FakeProxy any({""});
        DWNetTcpSocket* s = DWNetTcpSocketOpen(nullptr, any.address());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(&c.receive(s, out, 10, n), &Result::DISCONNECTED);
        EXPECT_TRUE(logged("State is Disconnected and cannot be advanced"));
        DWNetTcpSocketClose(s);
    }
    EXPECT_TRUE(c.skipConnectionAddress());   // drops "DIRECT"
    EXPECT_FALSE(c.skipConnectionAddress());  // nothing left
    EXPECT_TRUE(logged("Could not skip connection address, as connection list is empty"));
    EXPECT_EQ(&c.getState(), &Connector::S_DISCONNECTED);
}

TEST_F(ProxyConnectorTest, AlreadyConnectedSocketNeedsNoNegotiation) {
    // The last argument says that the connection already exists. The kind is then NONE despite the
    // proxy in the setting, so nothing is negotiated.
    Connector c("proxy:8080", "h:80", nullptr, nullptr, false, true);
    EXPECT_EQ(&c.getState(), &Connector::S_CONNECTED);
    EXPECT_EQ(&c.getProxyType(), &Kind::NONE);
}

// ----- negotiation messages -------------------------------------------------------------------

TEST_F(ProxyConnectorTest, ConnectRequestBytes) {
    // An empty authorization value leaves the header out entirely instead of sending it blank;
    // otherwise it goes between host and user-agent.
    Connector c("proxy:8080", "h:443", nullptr, nullptr, false, false);
    EXPECT_EQ(
        c.formTunnelRequest(""),
        "CONNECT h:443 HTTP/1.1\r\nhost:h:443\r\nuser-agent:Zorvan Skyloom Interface\r\n\r\n");
    // The Basic value is the Base64 form of the name, a colon and the password.
    EXPECT_EQ(
        c.formTunnelRequest(DWHttpAuthentication::basicAuthorizationValue("alice", "secret")),
        "CONNECT h:443 HTTP/1.1\r\nhost:h:443\r\nproxy-authorization:Basic YWxpY2U6c2VjcmV0\r\n"
        "user-agent:Zorvan Skyloom Interface\r\n\r\n");
}

TEST_F(ProxyConnectorTest, SocksRequestAndReplies) {
    std::string request;
    ASSERT_TRUE(Connector::formSocksConnectMsg(request, "127.0.0.2", 443));
    EXPECT_EQ(request, std::string("\x04\x01\x01\xbb\x7f\x00\x00\x02\x00", 9));
    // The request has room only for a four-byte address, so the name must be resolved on this
    // side; if that fails, no request can be formed.
    EXPECT_FALSE(Connector::formSocksConnectMsg(request, "no-such-host.invalid", 443));
    EXPECT_TRUE(logged("Couldn't resolve IP for 'no-such-host.invalid' for SOCKS proxy."));

    // A reply counts only once its eight bytes are there: the first row already shows 5a, the code
    // for granted, but stays INCOMPLETE at three bytes. The first byte must be zero; of the second
    // bytes tried here, only 5a succeeds, and 5b to 5d each have their own message.
    struct {
        std::string reply;
        const Connector::SocksResult* expected;
        std::string log;
    } cases[] = {
        {std::string("\x00\x5a\x00", 3), &Connector::SocksResult::INCOMPLETE, ""},
        {std::string("\x00\x5a\x00\x50\x7f\x00\x00\x01", 8), &Connector::SocksResult::SUCCESS,
         "Connected to SOCKS proxy, request granted"},
        {std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8), &Connector::SocksResult::FAILED,
         "Request to connect to SOCKS proxy rejected"},
        {std::string("\x00\x5c\x00\x00\x00\x00\x00\x00", 8), &Connector::SocksResult::FAILED,
         "not running identd"},
        {std::string("\x00\x5d\x00\x00\x00\x00\x00\x00", 8), &Connector::SocksResult::FAILED,
         "identd != ID string"},
        {std::string("\x00\x7f\x00\x00\x00\x00\x00\x00", 8), &Connector::SocksResult::FAILED,
         "Unexpected response from SOCKS proxy at second byte 7f"},
        {std::string("\x04\x5a\x00\x00\x00\x00\x00\x00", 8), &Connector::SocksResult::FAILED,
         "Unexpected response from SOCKS proxy at first byte 4"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.log);
        DWTestLog::captureAll();
        EXPECT_EQ(&Connector::handleSocksResponse(tc.reply), tc.expected);
        if (!tc.log.empty()) {
            EXPECT_TRUE(logged(tc.log));
        }
    }
}

// ----- negotiations against scripted proxies ------------------------------------------------

TEST_F(ProxyConnectorTest, BytesAfterTheTunnelReplyComeFirst) {
    // A "Connection: close" on the 200 must not make the reply parser swallow the tunnel's bytes.
    FakeProxy proxy({"HTTP/1.1 200 Connection established\r\nConnection: close\r\n\r\nEARLY"});
    ASSERT_TRUE(proxy.ok());
    Connector c(proxy.address(), "h:443", nullptr, nullptr, false, false);
    Driver d(c, [&] { proxy.pump(); });
    // One attempt only, so the connection must have come about through the proxy and not through
    // the DIRECT entry behind it.
    ASSERT_TRUE(d.connect(1));
    EXPECT_EQ(
        proxy.requests.at(0),
        "CONNECT h:443 HTTP/1.1\r\nhost:h:443\r\nuser-agent:Zorvan Skyloom Interface\r\n\r\n");
    EXPECT_EQ(&c.getExternalProxyType(), &DWProxyType::HTTP_CONNECT);
    EXPECT_TRUE(c.usesProxy());
    std::string out;
    int n = 0;
    // The limit of 2 cuts the early bytes in the middle. The connector has to keep the remaining
    // "RLY" for the next call, which appends it to the same string.
    EXPECT_EQ(&c.receive(d.socket, out, 2, n), &Result::OK);
    EXPECT_EQ(out, "EA");
    EXPECT_EQ(&c.receive(d.socket, out, 100, n), &Result::OK);
    EXPECT_EQ(out, "EARLY");
}

TEST_F(ProxyConnectorTest, SocksBytesAfterTheReplyComeFirst) {
    // Eight bytes of reply and two of tunnel data are sent together, so the connector must split
    // them at the fixed reply length.
    FakeProxy proxy({std::string("\x00\x5a\x00\x00\x00\x00\x00\x00hi", 10)}, true);
    Connector c("$" + proxy.address(), "127.0.0.1:8443", nullptr, nullptr, false, false);
    Driver d(c, [&] { proxy.pump(); });
    ASSERT_TRUE(d.connect(1));
    // Port 8443 is 0x20fb, that is 32 * 256 + 251.
    EXPECT_EQ(proxy.requests.at(0), std::string("\x04\x01\x20\xfb\x7f\x00\x00\x01\x00", 9));
    EXPECT_EQ(d.receiveUntil("hi"), "hi");
}

TEST_F(ProxyConnectorTest, BytesBeforeTheTlsHandshakeRefuseTheTunnel) {
    // A TLS server never speaks first: clear text after the proxy's reply must not pass for the
    // server's protected answer.
    DWNetSslInit();
    // The test owns this context. The connectors and drivers that use it live inside the loop, so
    // they are gone before it is destroyed.
    DWNetSslContext* tls = DWNetSslCreateContext("", "", DW_NET_SSL_NO_CHECK, "");
    ASSERT_NE(tls, nullptr);
    struct {
        const char* name;
        std::string reply;
        bool socks;
    } cases[] = {
        {"CONNECT", "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\n\r\nINJECTED",
         false},
        {"SOCKS", std::string("\x00\x5a\x00\x00\x00\x00\x00\x00INJECTED", 16), true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        DWTestLog::captureAll();
        // Both replies grant the tunnel and carry the extra text in the same send, eight bytes of
        // it after the eight-byte SOCKS reply.
        FakeProxy proxy({t.reply}, t.socks);
        ASSERT_TRUE(proxy.ok());
        Connector c((t.socks ? "$" : "") + proxy.address(), "127.0.0.1:1", tls, nullptr, false,
                    false);
        Driver d(c, [&] { proxy.pump(); });
        // The refusal has to come before the handshake: the log shows the reason, and the message
        // that announces TLS through the proxy must be absent.
        EXPECT_FALSE(d.connect(1));
        EXPECT_EQ(1u, proxy.requests.size());
        EXPECT_TRUE(logged("bytes before the TLS handshake, refusing the tunnel: "));
        EXPECT_FALSE(logged("Tunneling SSL through proxy: "));
    }
    DWNetSslDestroyContext(tls);
}

TEST_F(ProxyConnectorTest, ChallengesAndFailures) {
    const std::string challengeBoth =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
        "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 5\r\n\r\nabcde";
    const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
    // Each row gives the scripted replies, what the connector may use, and where it should end up:
    // still at the proxy with another kind, or at the destination itself. The last reply repeats,
    // so a single refusal stands for a proxy that always refuses.
    struct {
        const char* name;
        std::vector<std::string> replies;
        bool fallback;
        bool credentials;
        const Kind* kindAfter;  // once connected
        bool direct;            // connected to the destination without the proxy
        std::string log;
        bool ntlm = false;  // the platform answers NTLM (the path needs no NTLM object without TLS)
    } cases[] = {
        {"407 Basic+NTLM picks Basic",
         {challengeBoth, ok},
         false,
         true,
         &Kind::HTTP_BASIC_AUTH_TUNNEL,
         false,
         "Attempting to populate proxy credentials for proxy type 'HTTP Basic Auth Tunnel'"},
        {"407 without credentials manager goes direct",
         {challengeBoth},
         false,
         false,
         &Kind::NONE,
         true,
         "Could not form tunnel negotiation message to: "},
        {"405 with fallback becomes plain proxy",
         {"HTTP/1.1 405 No\r\nContent-Length: 0\r\n\r\n"},
         true,
         false,
         &Kind::GENERIC_HTTP,
         false,
         "' type 'Generic HTTP Tunnel' failed, switching to 'Generic HTTP'"},
        {"405 without fallback goes direct",
         {"HTTP/1.1 405 No\r\nContent-Length: 0\r\n\r\n"},
         false,
         false,
         &Kind::NONE,
         true,
         "Proxy connection failed with response 'HTTP/1.1 405 No'"},
        {"closed before reply, fallback",
         {"<close>"},
         true,
         false,
         &Kind::GENERIC_HTTP,
         false,
         "Proxy connection died: "},
        {"unexpected status goes direct",
         {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"},
         true,
         false,
         &Kind::NONE,
         true,
         "Unexpected proxy response 'HTTP/1.1 500 Oops'"},
        {"407 without a known scheme",
         {"HTTP/1.1 407 X\r\nProxy-Authenticate: Digest a=b\r\nContent-Length: 0\r\n\r\n"},
         false,
         true,
         &Kind::NONE,
         true,
         "Proxy challenge contained no supported authentication types: "},
        {"NTLM only without TLS, fallback",
         {"HTTP/1.1 407 X\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"},
         true,
         true,
         &Kind::GENERIC_HTTP,
         false,
         "Not using SSL, so skipping NTLM tunneling",
         true},
        {"head that never ends",
         {std::string(70000, 'x')},
         false,
         false,
         &Kind::NONE,
         true,
         "Proxy reply head too large"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        DWTestLog::captureAll();
        // A process-wide flag, set for each row and cleared at its end, so that only the row that
        // asks for NTLM sees it.
        DWHttpAuthentication::s_ntlmAvailable = tc.ntlm;
        FakeProxy proxy(tc.replies);
        Greeter dest;
        DWUrlCredentialsManager manager;
        // Credentials are stored under the proxy's address, not the destination's. The manager is
        // filled for each row but handed over only where the row allows it.
        manager.set(proxy.address(), "alice", "secret");
        Connector c(proxy.address(), dest.address(), nullptr, tc.credentials ? &manager : nullptr,
                    tc.fallback, false);
        // Both peers are pumped because a row may end at either of them.
        Driver d(c, [&] {
            proxy.pump();
            dest.pump();
        });
        // The first connection is refused in each row, so success takes at least a second socket;
        // the default of four leaves room for that.
        ASSERT_TRUE(d.connect());
        EXPECT_EQ(c.getProxyType().toString(), tc.kindAfter->toString());
        EXPECT_EQ(c.getConnectionAddress() == dest.address(), tc.direct);
        EXPECT_TRUE(logged(tc.log));
        if (tc.kindAfter == &Kind::HTTP_BASIC_AUTH_TUNNEL) {
            // The first request draws the challenge and the second carries the credentials. As the
            // fake proxy answers once per connection, the second one must have come over a new
            // socket.
            ASSERT_EQ(proxy.requests.size(), 2u);
            EXPECT_NE(proxy.requests[1].find("proxy-authorization:Basic YWxpY2U6c2VjcmV0\r\n"),
                      std::string::npos);
            EXPECT_EQ(&c.getExternalProxyType(), &DWProxyType::HTTP_CONNECT_BASIC_AUTH);
        }
        // The plain kind stays with the same proxy but without a tunnel, which the external type
        // reports as HTTP_NON_CONNECT.
        if (tc.kindAfter == &Kind::GENERIC_HTTP) {
            EXPECT_EQ(c.getConnectionAddress(), proxy.address());
            EXPECT_EQ(&c.getExternalProxyType(), &DWProxyType::HTTP_NON_CONNECT);
        }
        DWHttpAuthentication::s_ntlmAvailable = false;
    }
}

// A connection that is to carry TLS never falls back to a plain proxy, which would get the
// request in the clear: a refused CONNECT clears that proxy even with fallback allowed.
TEST_F(ProxyConnectorTest, TlsNeverFallsBackToAPlainProxy) {
    DWNetSslInit();
    DWNetSslContext* tls = DWNetSslCreateContext("", "", DW_NET_SSL_NO_CHECK, "");
    ASSERT_NE(tls, nullptr);
    DWTestLog::captureAll();
    {
        FakeProxy proxy({"HTTP/1.1 405 No\r\nContent-Length: 0\r\n\r\n"});
        Greeter dest;
        // The fifth argument allows the fallback to a plain proxy. With the same 405 reply and no
        // TLS context, the table above ends in GENERIC_HTTP, so the context alone makes the
        // difference here.
        Connector c(proxy.address(), dest.address(), tls, nullptr, true, false);
        Driver d(c, [&] {
            proxy.pump();
            dest.pump();
        });
        // What follows is the direct connection, whose TLS the greeter does not speak.
        (void)d.connect(1);
        EXPECT_NE(c.getProxyType().toString(), Kind::GENERIC_HTTP.toString());
        EXPECT_FALSE(logged("failed, switching to 'Generic HTTP'"));
        // The entry is dropped instead of being tried again as another kind, and the proxy has
        // seen nothing but the one CONNECT.
        EXPECT_TRUE(logged("' type 'Generic HTTP Tunnel' failed, clearing connection"));
        ASSERT_EQ(proxy.requests.size(), 1u);
        EXPECT_EQ(proxy.requests[0].rfind("CONNECT ", 0), 0u);
    }
    DWNetSslDestroyContext(tls);
}

// A SOCKS entry that failed must not make the next, HTTP, entry be spoken to in SOCKS.
TEST_F(ProxyConnectorTest, EachEntryStartsFromItsOwnKind) {
    FakeProxy http({"HTTP/1.1 200 OK\r\n\r\n"});
    // The first entry is a SOCKS proxy on a port picked as free, so connecting to it fails before
    // any negotiation and the list moves on to the HTTP proxy.
    s_pacAnswer = {"$" + loopback(DWTest::freeTcpPort()), http.address()};
    Connector c("http://pac/", "h:443", nullptr, nullptr, false, false);
    Driver d(c, [&] { http.pump(); });
    ASSERT_TRUE(d.connect());
    EXPECT_EQ(&c.getProxyType(), &Kind::GENERIC_HTTP_TUNNEL);
    // The suffix comes from the origin of the list, not from the kind: the same tunnel from a
    // plain setting is reported as HTTP_CONNECT.
    EXPECT_EQ(&c.getExternalProxyType(), &DWProxyType::HTTP_CONNECT_PAC);
    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(http.requests[0].rfind("CONNECT h:443 HTTP/1.1\r\n", 0), 0u);
}

TEST_F(ProxyConnectorTest, ClosedProxyPortFallsBackToDirect) {
    Greeter dest;
    // Fallback is allowed here, yet the result is the direct connection: a proxy whose port cannot
    // even be reached is dropped, not retried as a plain proxy.
    Connector c(loopback(DWTest::freeTcpPort()), dest.address(), nullptr, nullptr, true, false);
    Driver d(c, [&] { dest.pump(); });
    ASSERT_TRUE(d.connect());
    EXPECT_EQ(&c.getProxyType(), &Kind::NONE);
    // The failed entry has left the list, so it is not tried again.
    EXPECT_EQ(listOf(c), (std::vector<std::string>{"DIRECT"}));
    EXPECT_NE(d.receiveUntil("\n").find("hello"), std::string::npos);
    // An unresolvable proxy is skipped inside one openSocket.
    Connector bad("no-such-host.invalid:8080", dest.address(), nullptr, nullptr, false, false);
    DWNetTcpSocket* s = bad.openSocket();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(&bad.getProxyType(), &Kind::NONE);
    DWNetTcpSocketClose(s);
}

// ----- real proxies ---------------------------------------------------------------------------

namespace {

// squid with the Basic user "alice" (password "secret"); access: the http_access lines.
struct Squid : DWTest::SquidPeer {
    // Hides the base class's start and calls it by its qualified name, adding a fresh directory
    // and the one user the tests log in with.
    bool start(const std::string& access) {
        return SquidPeer::start(DWTest::makeTempDir("squid"), access, {{"alice", "secret"}});
    }
};

// dante, SOCKS 4 without authentication; port 9 is refused by rule.
struct Dante : DWTest::DantePeer {
    // The blocked port gives the rejection test a refusal made by dante itself, not by a missing
    // listener.
    bool start() {
        return DantePeer::start(DWTest::makeTempDir("dante"),
                                "socks block {\n from: 0.0.0.0/0 to: 127.0.0.1/32 port = 9\n}\n");
    }
};

}  // namespace

TEST_F(ProxyConnectorTest, SquidBasicAuthenticationAndRefusal) {
    Squid squid;
    // Squid applies the first http_access line that matches, so the allow line has to stand before
    // the general deny.
    if (!squid.start("http_access allow authed\nhttp_access deny all\n"))
        GTEST_SKIP() << "squid not available";
    Greeter dest;
    // Both rows end connected, so the kind is what tells them apart: a refused password costs the
    // proxy entry and leaves the direct way.
    struct {
        const char* name;
        std::string password;
        bool connected;
        const Kind* kind;
    } cases[] = {{"right password", "secret", true, &Kind::HTTP_BASIC_AUTH_TUNNEL},
                 {"wrong password goes direct", "wrong", true, &Kind::NONE}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        DWUrlCredentialsManager manager;
        manager.set(squid.address(), "alice", tc.password);
        Connector c(squid.address(), dest.address(), nullptr, &manager, false, false);
        Driver d(c, [&] { dest.pump(); });
        ASSERT_EQ(d.connect(), tc.connected);
        EXPECT_EQ(c.getProxyType().toString(), tc.kind->toString());
        EXPECT_NE(d.receiveUntil("\n").find("hello from the destination"), std::string::npos);
    }
}

TEST_F(ProxyConnectorTest, SquidForbiddenConnectSwitchesToPlainProxy) {
    Squid squid;
    // The deny line for CONNECT has to come first. Tunnels are then refused while other requests
    // would pass, which is the case the plain-proxy fallback is for.
    if (!squid.start(
            "acl CONNECT method CONNECT\nhttp_access deny CONNECT\nhttp_access allow all\n"))
        GTEST_SKIP() << "squid not available";
    // Nothing needs to listen on this destination: as a plain proxy connection it counts as
    // connected once squid accepts the socket, before any request is sent.
    Connector c(squid.address(), "127.0.0.1:9", nullptr, nullptr, true, false);
    Driver d(c);
    ASSERT_TRUE(d.connect());
    EXPECT_TRUE(logged("Connection to '" + squid.address() +
                       "' type 'Generic HTTP Tunnel' failed, switching to 'Generic HTTP'"));
    EXPECT_TRUE(logged("Proxy connection failed with response 'HTTP/1.1 403 Forbidden'"));
    EXPECT_EQ(&c.getProxyType(), &Kind::GENERIC_HTTP);
    EXPECT_EQ(c.getConnectionAddress(), squid.address());
}

TEST_F(ProxyConnectorTest, DanteGrantsAndRejects) {
    Dante dante;
    if (!dante.start()) GTEST_SKIP() << "danted not available";
    Greeter dest;
    {
        Connector c("$" + dante.address(), dest.address(), nullptr, nullptr, false, false);
        Driver d(c, [&] { dest.pump(); });
        // With a single attempt, the greeting below can only have come through dante.
        ASSERT_TRUE(d.connect(1));
        EXPECT_EQ(&c.getProxyType(), &Kind::SOCKSV4_TUNNEL);
        EXPECT_EQ(&c.getExternalProxyType(), &DWProxyType::SOCKSV4);
        EXPECT_NE(d.receiveUntil("\n").find("hello from the destination"), std::string::npos);
        EXPECT_TRUE(logged("Connected to SOCKS proxy, request granted"));
    }
    DWTestLog::captureAll();
    Connector c("$" + dante.address(), "127.0.0.1:9", nullptr, nullptr, false, false);
    Driver d(c);
    // The one attempt is spent on the rejected SOCKS request. The connector has then dropped that
    // entry, so DIRECT is left in the list but is not opened.
    EXPECT_FALSE(d.connect(1));
    EXPECT_TRUE(logged("Request to connect to SOCKS proxy rejected"));
    EXPECT_TRUE(logged("SOCKS negotiation failure: "));
    EXPECT_EQ(listOf(c), (std::vector<std::string>{"DIRECT"}));
}

TEST_F(ProxyConnectorTest, TlsThroughSquidConnect) {
    if (!DWTest::haveProgram("openssl")) GTEST_SKIP() << "openssl missing";
    const std::string dir = DWTest::makeTempDir("tls");
    // The working directory belongs to the whole process, so the paths below are given in full and
    // do not depend on it.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    DWNetSslInit();
    // No authority stands behind a self-signed certificate, which is why the context below is
    // created with DW_NET_SSL_NO_CHECK.
    DWTest::makeSelfSigned(
        {.certPath = dir + "/c.pem", .keyPath = dir + "/k.pem", .subject = "/CN=127.0.0.1"});
    DWTest::TlsServerPeer server;
    ASSERT_TRUE(server.start(dir, dir + "/c.pem", dir + "/k.pem"));
    const uint16_t tlsPort = server.port();
    DWNetSslContext* tls = DWNetSslCreateContext("", "", DW_NET_SSL_NO_CHECK, "");
    ASSERT_NE(tls, nullptr);
    // The socket layer may not carry TLS yet: then there is nothing to tunnel.
    DWNetTcpSocket* probe = DWNetTcpSocketOpen(tls, loopback(tlsPort));
    // GTEST_SKIP returns from the test at once, so each early exit from here on has to destroy the
    // context first.
    if (!probe) {
        DWNetSslDestroyContext(tls);
        GTEST_SKIP() << "TLS sockets not available";
    }
    DWNetTcpSocketClose(probe);

    Squid squid;
    if (!squid.start("http_access allow all\n")) {
        DWNetSslDestroyContext(tls);
        GTEST_SKIP() << "squid not available";
    }
    {
        // The inner block ends the driver, and with it the TLS socket, before the context they use
        // is destroyed.
        Connector c(squid.address(), loopback(tlsPort), tls, nullptr, false, false);
        Driver d(c);
        ASSERT_TRUE(d.connect(1));
        EXPECT_TRUE(logged("Tunneling SSL through proxy: "));
        ASSERT_TRUE(d.sendAll("GET / HTTP/1.0\r\n\r\n"));
        EXPECT_NE(d.receiveUntil("200 ok").find("200 ok"), std::string::npos);
        // The socket began in clear text, since the CONNECT had to be readable to squid. That it
        // now reports TLS shows that the same socket was switched over after the tunnel was
        // granted.
        EXPECT_TRUE(DWNetTcpSocketIsSsl(d.socket));
    }
    DWNetSslDestroyContext(tls);
}
