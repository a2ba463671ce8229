// The development control node met with the agent's own pieces: a TLS client context from
// DWNetSslCreateContext towards "127.0.0.1:443" (the port that makes the agent use TLS), heads
// cut with DWData, signing with DWHmac, the peer list read with DWParseEscapedList and
// DWMegaUtilsParseAddress. Port 443 needs root; the program then enters a network namespace of
// its own, so no other run on the machine shares its port 443.
#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ControlNodePeer.h"
#include "DWData.h"
#include "DWHmac.h"
#include "DWMegaUtilsZuri.h"
#include "DWNet.h"
#include "DWNetSSL.h"
#include "DWStrUtils.h"
#include "TestCertificates.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

const std::string S_NODE_SCRIPT = std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/control_node.py";
const auto S_DEADLINE = std::chrono::seconds(30);
const char* const S_FILE_ID = "0123456789abcdef0123456789abcdef01234567";

std::string guid(int n) {
    char text[33];
    std::snprintf(text, sizeof(text), "c%031d", n);
    return text;
}

// Loopback in a network namespace of this process's own (root only).
bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

// One agent's connection as the control-plane connection drives it: a socket of the net
// library, whole heads cut out of the byte stream, every head signed once a key has come.
class AgentLink {
public:
    AgentLink() = default;
    AgentLink(const AgentLink&) = delete;
    AgentLink& operator=(const AgentLink&) = delete;
    ~AgentLink() {
        if (m_socket) DWNetTcpSocketClose(m_socket);
    }

    bool open(DWNetSslContext* context, const std::string& host) {
        m_socket = DWNetTcpSocketOpen(context, host);
        if (!m_socket) return false;
        const auto end = std::chrono::steady_clock::now() + S_DEADLINE;
        while (std::chrono::steady_clock::now() < end) {
            int want = -1;
            if (!DWNetTcpSocketOpenContinue(m_socket, &want)) return false;
            if (want == 0) return true;
            pollfd p{m_socket->socket, static_cast<short>(want == 2 ? POLLOUT : POLLIN), 0};
            ::poll(&p, 1, 200);
        }
        return false;
    }
    bool isSsl() const { return DWNetTcpSocketIsSsl(m_socket); }
    void shutdownSsl() { DWNetTcpSocketShutdownSsl(m_socket); }

    void sendRaw(std::string text) {
        while (!text.empty() && DWNetTcpSocketIsAlive(m_socket)) {
            if (DWNetTcpSocketSendString(m_socket, text) == 0) {
                pollfd p{m_socket->socket, POLLOUT, 0};
                ::poll(&p, 1, 200);
            }
        }
    }
    void send(const DWData& message) {
        std::string text = message.serialize();
        if (hmac) hmac->sign(text);
        sendRaw(text);
    }
    void send(const std::string& method,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        DWData message("DWP/1.0 " + method);
        for (const auto& [name, value] : headers) message.setHeader(name, value);
        send(message);
    }
    // The next head and its bytes as they came; false when the node closed the connection or
    // sent nothing in time.
    bool receive(DWData& message, std::string& raw) {
        const auto end = std::chrono::steady_clock::now() + S_DEADLINE;
        while (std::chrono::steady_clock::now() < end) {
            const size_t used = DWData::deserialize(m_in, message, false);
            if (used > 0) {
                raw = m_in.substr(0, used);
                m_in.erase(0, used);
                return true;
            }
            if (!DWNetTcpSocketIsAlive(m_socket)) return false;
            pollfd p{m_socket->socket, POLLIN, 0};
            ::poll(&p, 1, 100);
            DWNetTcpSocketRecvAppend(m_socket, m_in, 65536);
        }
        return false;
    }
    // The next head, checked when a key is set; the start line, or "" when none came.
    std::string receiveVerified(DWData& message) {
        std::string raw;
        if (!receive(message, raw)) return "";
        if (hmac && !hmac->verifyMessage(raw, message)) return "(unverified)";
        return message.getStartLine();
    }
    bool closedByNode() {
        DWData message;
        std::string raw;
        return !receive(message, raw) && !DWNetTcpSocketIsAlive(m_socket);
    }

    std::unique_ptr<DWHmac> hmac;

private:
    DWNetTcpSocket* m_socket = nullptr;
    std::string m_in;
};

void login(AgentLink& link, const std::string& guidText, DWData& reply, std::string& raw) {
    link.send("CLI_CN_LOGIN", {{"Guid", guidText}, {"ClientType", "skyloom_win_test"}});
    ASSERT_TRUE(link.receive(reply, raw));
    ASSERT_EQ("DWP/1.0 AUTH_STATUS", reply.getStartLine());
}

class ControlNodeTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        DWTestLog::captureAll();
        if (::geteuid() != 0) {
            s_skip = "port 443 needs root";
            return;
        }
        if (!DWTest::haveProgram("openssl") || !DWTest::haveProgram("curl")) {
            s_skip = "openssl and curl are needed";
            return;
        }
        if (!enterPrivateNetwork()) {
            s_skip = "no network namespace of our own";
            return;
        }
        char cwd[PATH_MAX];
        s_oldDir = ::getcwd(cwd, sizeof(cwd)) ? cwd : "/";
        const std::string dir = DWTest::makeTempDir("cn");
        const bool made = DWTest::makeSelfSigned({.certPath = dir + "/node.pem",
                                                  .keyPath = dir + "/node.key",
                                                  .subject = "/CN=127.0.0.1",
                                                  .altNames = "IP:127.0.0.1"});
        // The client context trusts the node's certificate alone (root.pem of the current
        // folder), so a handshake passes only when the name check passes.
        if (!made || ::chdir(dir.c_str()) != 0) {
            s_skip = "openssl could not make a certificate";
            return;
        }
        DWTest::writeFile("root.pem", DWTest::readFile("node.pem"));
        s_node = std::make_unique<DWTest::ControlNodePeer>();
        if (!s_node->start(
                dir, S_NODE_SCRIPT,
                {"--cert", dir + "/node.pem", "--key", dir + "/node.key", "--tls-port", "443"}) ||
            s_node->tlsPort() != 443) {
            s_skip = "the node did not start: " + s_node->output();
            return;
        }
        s_context = DWNetSslCreateContext("", "", DW_NET_SSL_MATCH_HOST, "");
    }
    static void TearDownTestSuite() {
        DWNetSslDestroyContext(s_context);
        s_context = nullptr;
        s_node.reset();
        if (!s_oldDir.empty() && ::chdir(s_oldDir.c_str()) != 0) s_oldDir.clear();
    }
    void SetUp() override {
        if (!s_skip.empty()) GTEST_SKIP() << s_skip;
        ASSERT_NE(nullptr, s_context);
        DWTestLog::clearCaptured();
    }

    // Logs in over TLS, takes the key and leaves TLS as the agent does; the AUTH_STATUS that
    // brought the key has been verified with it.
    void signedLogin(AgentLink& link, const std::string& guidText, std::string* pickle = nullptr) {
        ASSERT_TRUE(link.open(s_context, "127.0.0.1:443"));
        ASSERT_TRUE(link.isSsl());
        DWData reply;
        std::string raw;
        login(link, guidText, reply, raw);
        EXPECT_TRUE(reply.getBool("ShutdownSSL"));
        EXPECT_EQ("127.0.0.1", reply.getHeader("IP"));
        ASSERT_FALSE(reply.getHeader("Pickle").empty());
        ASSERT_FALSE(reply.getHeader("Sseq").empty());
        link.shutdownSsl();
        link.hmac = std::make_unique<DWHmac>(reply.getHeader("Pickle"));
        ASSERT_TRUE(link.hmac->verifyMessage(raw, reply));
        if (pickle) *pickle = reply.getHeader("Pickle");
    }

    // Among the node's agents (a GUID may also stand in the methods' last messages).
    static bool isListed(const std::string& guidText) {
        return s_node->state().find("\"guid\": \"" + guidText + "\"") != std::string::npos;
    }

    static std::string s_skip;
    static std::string s_oldDir;
    static std::unique_ptr<DWTest::ControlNodePeer> s_node;
    static DWNetSslContext* s_context;
};
std::string ControlNodeTls::s_skip;
std::string ControlNodeTls::s_oldDir;
std::unique_ptr<DWTest::ControlNodePeer> ControlNodeTls::s_node;
DWNetSslContext* ControlNodeTls::s_context = nullptr;

// The key's AUTH_STATUS verifies; what the node keeps for the agent waits for the agent's first
// "Sseq"; afterwards both sides count up and every message passes. The key shows nowhere.
TEST_F(ControlNodeTls, AsRootSignedPhaseAfterTheTlsShutdown) {
    AgentLink link;
    std::string pickle;
    signedLogin(link, guid(1), &pickle);
    if (HasFatalFailure()) return;

    // Nothing may be signed before our start number is known: the node keeps this one.
    EXPECT_EQ(200, s_node->send(guid(1), "DWP/1.0 CN_CLI_DOWNLOADCLIENTINI"));
    link.send("STAT");
    DWData message;
    EXPECT_EQ("DWP/1.0 CN_CLI_DOWNLOADCLIENTINI", link.receiveVerified(message));
    EXPECT_FALSE(message.getHeader("Rseq").empty());
    EXPECT_EQ("DWP/1.0 ACK", link.receiveVerified(message));
    for (int round = 0; round < 3; ++round) {
        link.send("STAT");
        EXPECT_EQ("DWP/1.0 ACK", link.receiveVerified(message)) << round;
    }
    EXPECT_EQ(200, s_node->send(guid(1), "DWP/1.0 CN_CLI_SETTINGSOVERRIDE\nLogFilter:*,INFO+"));
    EXPECT_EQ("DWP/1.0 CN_CLI_SETTINGSOVERRIDE", link.receiveVerified(message));
    EXPECT_EQ("*,INFO+", message.getHeader("LogFilter"));
    EXPECT_EQ(0u, DWTestLog::countLogged("Message failed verification!"));

    const std::string state = s_node->state();
    EXPECT_NE(std::string::npos, state.find("\"signed\": true")) << state;
    EXPECT_NE(std::string::npos, state.find("\"tls\": true")) << state;
    EXPECT_EQ(std::string::npos, state.find(pickle));
    EXPECT_EQ(std::string::npos, s_node->output().find(pickle));
}

// A node message whose sequence number skips one, or whose signature is wrong, fails the
// agent's check with the line it logs before it resets the connection.
TEST_F(ControlNodeTls, AsRootSkippedNumberOrBadSignatureFailsTheAgentsCheck) {
    const struct {
        const char* sign;
        const char* logged;
    } cases[] = {{"skip", "Out of sequence message detected, expect: "},
                 {"bad", "Message failed verification!"}};
    int n = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sign);
        AgentLink link;
        signedLogin(link, guid(n), nullptr);
        if (HasFatalFailure()) return;
        link.send("STAT");
        DWData message;
        ASSERT_EQ("DWP/1.0 ACK", link.receiveVerified(message));
        DWTestLog::clearCaptured();
        EXPECT_EQ(200, s_node->send(guid(n), "DWP/1.0 CN_CLI_RECONNECT", c.sign));
        EXPECT_EQ("(unverified)", link.receiveVerified(message));
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged)) << DWTestLog::capturedText();
        ++n;
    }
}

// An agent message whose "Sig" does not match ends the connection, and the agent's entries
// with it; one that carries a wrong sequence number does too.
TEST_F(ControlNodeTls, AsRootWrongAgentSignatureMakesTheNodeClose) {
    AgentLink link;
    signedLogin(link, guid(4), nullptr);
    if (HasFatalFailure()) return;
    link.send("STAT");
    DWData message;
    ASSERT_EQ("DWP/1.0 ACK", link.receiveVerified(message));
    link.send("CLI_CN_ADD2", {{"FileId", S_FILE_ID}, {"Completed", "1"}});
    link.send("STAT");
    ASSERT_EQ("DWP/1.0 ACK", link.receiveVerified(message));
    EXPECT_TRUE(isListed(guid(4)));

    std::string forged = DWData("DWP/1.0 STAT").serialize();
    link.hmac->sign(forged);
    const size_t sig = forged.find("Sig:") + 4;
    forged[sig] = forged[sig] == 'A' ? 'B' : 'A';
    link.sendRaw(forged);
    EXPECT_TRUE(link.closedByNode());
    for (int waited = 0; waited < DWTest::scaledMs(60000) && isListed(guid(4)); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(isListed(guid(4)));
    EXPECT_NE(std::string::npos, s_node->output().find("failed its check"));

    // A message the agent signs with a number the node does not expect.
    AgentLink second;
    signedLogin(second, guid(5), nullptr);
    if (HasFatalFailure()) return;
    second.send("STAT");
    ASSERT_EQ("DWP/1.0 ACK", second.receiveVerified(message));
    std::string skipped = DWData("DWP/1.0 STAT").serialize();
    second.hmac->sign(skipped);  // this number is never sent
    second.send("STAT");
    EXPECT_TRUE(second.closedByNode());
}

// The peer list as the download engine reads it: an escaped list of Zuri addresses, each the
// holder's GUID with its "lan:dwp" address. The plain port needs no root.
TEST(ControlNodePlain, AddressListEntriesParseAsLanDwp) {
    if (!DWTest::haveProgram("curl")) GTEST_SKIP() << "curl is needed";
    DWTestLog::captureAll();
    DWTest::ControlNodePeer node;
    ASSERT_TRUE(node.start(DWTest::makeTempDir("cn"), S_NODE_SCRIPT)) << node.output();
    const std::string host = node.address();
    AgentLink holders[2], searcher;
    DWData message;
    std::string raw;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(holders[i].open(nullptr, host));
        login(holders[i], guid(6 + i), message, raw);
        if (HasFatalFailure()) return;
        EXPECT_FALSE(message.hasHeader("Pickle"));
        holders[i].send("CLI_CN_FIREWALLSTATUS",
                        {{"Port4", std::to_string(4440 + i)}, {"FW4", "false"}});
        holders[i].send("CLI_CN_ADD2", {{"FileId", S_FILE_ID}, {"Completed", "1"}});
        holders[i].send("STAT");
        ASSERT_EQ("DWP/1.0 ACK", holders[i].receiveVerified(message));
    }
    ASSERT_TRUE(searcher.open(nullptr, host));
    login(searcher, guid(8), message, raw);
    if (HasFatalFailure()) return;
    searcher.send(
        "CLI_CN_SEARCH2",
        {{"FileId", S_FILE_ID}, {"FileSubId", "sub"}, {"NumResults", "5"}, {"Initial", "1"}});
    ASSERT_EQ("DWP/1.0 CN_CLI_SEARCHRESULT2", searcher.receiveVerified(message));
    EXPECT_EQ(S_FILE_ID, message.getHeader("FileId"));

    std::vector<std::string> entries, tokens;
    DWParseEscapedList(entries, message.getHeader("AddressList"));
    DWParseEscapedList(tokens, message.getHeader("TokenList"));
    ASSERT_EQ(2u, entries.size()) << message.serialize();
    EXPECT_EQ((std::vector<std::string>{"0", "0"}), tokens);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(entries[i]);
        std::string outer, type, address, natType, natAddress;
        ASSERT_TRUE(DWMegaUtilsParseAddress(entries[i], outer, type, address, natType, natAddress));
        EXPECT_EQ(guid(6 + i), outer);
        EXPECT_EQ("lan:dwp", type);
        EXPECT_EQ("127.0.0.1:" + std::to_string(4440 + i), address);
        EXPECT_TRUE(natType.empty());
        EXPECT_TRUE(DWMegaUtilsIsValidAddress(entries[i]));
    }
}

// With --zuri a search with the Zuri flag names the holders' Zuri addresses, and each named
// holder is asked to connect to the searcher with the same token; a holder without an address is
// left out, and a search without the flag gets the TCP list.
TEST(ControlNodePlain, ZuriSearchNamesTheHoldersAndAsksThemToConnect) {
    if (!DWTest::haveProgram("curl")) GTEST_SKIP() << "curl is needed";
    DWTestLog::captureAll();
    DWTest::ControlNodePeer node;
    ASSERT_TRUE(node.start(DWTest::makeTempDir("cn"), S_NODE_SCRIPT, {"--zuri"})) << node.output();
    const std::string host = node.address();
    const auto zuri = [](int i) {
        return guid(i) + "(lan:udp:10.0.0." + std::to_string(i) +
               ":5000;fullstatic:udp:198.51.100." + std::to_string(i) + ":5000)";
    };
    AgentLink holders[2], searcher;
    DWData message;
    std::string raw;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(holders[i].open(nullptr, host));
        login(holders[i], guid(6 + i), message, raw);
        if (HasFatalFailure()) return;
        holders[i].send("CLI_CN_FIREWALLSTATUS",
                        {{"Port4", std::to_string(4440 + i)}, {"FW4", "false"}});
        if (i == 0) holders[i].send("CLI_CN_SETADDRESS", {{"Address", zuri(6)}});
        holders[i].send("CLI_CN_ADD2", {{"FileId", S_FILE_ID}, {"Completed", "1"}});
        holders[i].send("STAT");
        ASSERT_EQ("DWP/1.0 ACK", holders[i].receiveVerified(message));
    }
    ASSERT_TRUE(searcher.open(nullptr, host));
    login(searcher, guid(8), message, raw);
    if (HasFatalFailure()) return;
    searcher.send("CLI_CN_SETADDRESS", {{"Address", zuri(8)}});
    searcher.send("CLI_CN_SEARCH2", {{"FileId", S_FILE_ID}, {"NumResults", "5"}, {"Zuri", "1"}});
    ASSERT_EQ("DWP/1.0 CN_CLI_SEARCHRESULT2", searcher.receiveVerified(message));
    EXPECT_TRUE(message.getBool("Zuri")) << message.serialize();
    std::vector<std::string> entries, tokens;
    DWParseEscapedList(entries, message.getHeader("AddressList"));
    DWParseEscapedList(tokens, message.getHeader("TokenList"));
    ASSERT_EQ((std::vector<std::string>{zuri(6)}), entries) << message.serialize();
    ASSERT_EQ(1u, tokens.size());
    EXPECT_TRUE(DWMegaUtilsIsValidAddress(entries[0]));
    ASSERT_EQ("DWP/1.0 CN_CLI_MEGAHELPCONNECT", holders[0].receiveVerified(message));
    EXPECT_EQ(zuri(8), message.getHeader("Address"));
    EXPECT_EQ(tokens[0], message.getHeader("Token"));
    EXPECT_EQ(S_FILE_ID, message.getHeader("FragmentId"));
    EXPECT_TRUE(message.getBool("NoDwmdMode"));

    searcher.send("CLI_CN_SEARCH2", {{"FileId", S_FILE_ID}, {"NumResults", "5"}});
    ASSERT_EQ("DWP/1.0 CN_CLI_SEARCHRESULT2", searcher.receiveVerified(message));
    EXPECT_FALSE(message.getBool("Zuri"));
    std::vector<std::string> tcp;
    DWParseEscapedList(tcp, message.getHeader("AddressList"));
    EXPECT_EQ(2u, tcp.size()) << message.serialize();
}

}  // namespace
