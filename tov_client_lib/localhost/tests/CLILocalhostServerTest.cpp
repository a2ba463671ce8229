// The local HTTP server over real loopback sockets on a free port triple: policy replies, errors,
// keep-alive, pipelining, the bind back-off on a manual clock, the command queue, and the check
// that refuses a second agent.
#include "CLILocalhostServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CLIAPIDownloadRequest.h"
#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLILocalhostConnection.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWNet.h"
#include "DWRegistry.h"
#include "TestLog.h"
#include "TestSupport.h"
#include "zv_common.h"

namespace {

// The thread table, for the tests that run the server's thread.
::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// The first of three consecutive loopback ports that are free now.
int freePortTriple() {
    // The process id spreads the start over 20000 to 33993, so that runs side by side tend to try
    // different ports; id 4321 starts at 22247. Steps of three keep the triples from overlapping.
    for (int base = 20000 + (getpid() % 2000) * 7; base < 60000; base += 3) {
        DWNetTcpPort* ports[3] = {};
        bool all = true;
        for (int i = 0; i < 3; ++i) {
            ports[i] = DWNetTcpPortOpen("127.0.0.1:" + std::to_string(base + i));
            all = all && ports[i];
        }
        // Closed before the result is used, so that the server or a test's own listener can take
        // the ports.
        for (DWNetTcpPort* port : ports)
            if (port) DWNetTcpPortClose(port);
        if (all) return base;
    }
    // Nothing free; each test of the fixture checks for this 0 first.
    return 0;
}

// A blocking loopback client with one-second waits.
class Client {
public:
    // A failed connect is kept as a flag and not reported as a test failure, because waitListening
    // tries ports that are not open yet.
    explicit Client(int port) : m_fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Closing here lets a temporary Client serve as a probe: it connects, answers connected() and
    // is gone at the end of the statement.
    ~Client() { close(m_fd); }
    bool connected() const { return m_connected; }
    // Returns void because a fatal gtest assertion needs that. MSG_NOSIGNAL turns a write to a
    // closed connection into an error, where SIGPIPE would end the whole test program.
    void send(const std::string& text) {
        ASSERT_EQ(ssize_t(text.size()), ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL));
    }
    // Reads until the text holds `until` (or the peer closes, or 3 s pass); closed tells which.
    std::string read(const std::string& until, bool* closed = nullptr) {
        std::string text;
        if (closed) *closed = false;
        // Only silent polls are counted, 30 of 100 ms each, so arriving data does not use up the
        // time. An empty `until` reads on to the close or to 3 s of silence in total.
        for (int waits = 0;
             waits < 30 && (until.empty() || text.find(until) == std::string::npos);) {
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) {
                ++waits;
                continue;
            }
            char buffer[4096];
            const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative value an error such as a reset; both count
            // as closed.
            if (got <= 0) {
                if (closed) *closed = true;
                break;
            }
            // Bytes that came with the match are kept too, so pipelined answers may be returned in
            // one piece.
            text.append(buffer, size_t(got));
        }
        return text;
    }

private:
    int m_fd;
    bool m_connected = false;
};

// The server's thread binds its ports on its own time.
bool waitListening(int port) {
    // Tries every 10 ms within a bound of 2000 ms as scaled by the test support. Each try that
    // succeeds is a real connection, which the server sees open and close.
    for (int waited = 0, bound = DWTest::scaledMs(2000); waited < bound; waited += 10) {
        if (Client(port).connected()) return true;
        usleep(10000);
    }
    return false;
}

// Makes the thread's hooks public, so a test can run start-up, single loop rounds and shut-down on
// its own thread and decide when time passes between them.
class TestServer : public CLILocalhostServer {
public:
    using CLILocalhostServer::CLILocalhostServer;
    using CLILocalhostServer::onThreadLoop;
    using CLILocalhostServer::onThreadShutdown;
    using CLILocalhostServer::onThreadStartup;
    // Lends every connection's socket as a serveFile hand-over does.
    std::vector<DWNetTcpSocket*> lendAll() {
        // The pointers are copied before the list is cleared. From then on the server no longer
        // holds the sockets, and the test has to give them back through transferTcpSocket.
        std::vector<DWNetTcpSocket*> sockets(m_tcpSocketList.begin(), m_tcpSocketList.end());
        m_tcpSocketList.clear();
        return sockets;
    }
};

// Provides settings, shared data and a free port triple but no server: some tests need a port
// taken before one starts, or a clock of their own.
class CLILocalhostServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    CLILocalhostServerTest()
        : m_config("", false),
          m_shared(DWTest::makeTempDir("localhost"), "data.dat", &m_config),
          m_global(m_config) {
        // The capture lasts for the whole suite, so lines of an earlier test could otherwise
        // satisfy a loggedText check in this one.
        DWTestLog::clearCaptured();
        // Fatal assertions cannot be used in a constructor, so the tests check the port
        // themselves.
        m_port = freePortTriple();
        m_global.setInt64(CLIGlobalData::proxyPort, m_port);
        m_global.setString(CLIGlobalData::webServer, "TestServer");
    }
    // The server gets pointers to the fixture's members. It belongs to the test body and so is
    // gone before they are destroyed.
    std::unique_ptr<TestServer> makeServer(DWClock clock = DWSystemClock()) {
        return std::make_unique<TestServer>(&m_shared, &m_global, nullptr, &m_config, nullptr,
                                            nullptr, nullptr, nullptr, "", &m_requests, nullptr,
                                            clock);
    }

    CLIConfig m_config;
    CLISharedData m_shared;
    CLIGlobalData m_global;
    CLIAPIDownloadRequestCollection m_requests;
    int m_port = 0;
};

TEST_F(CLILocalhostServerTest, PolicyRepliesErrorsKeepAliveAndPipelining) {
    ASSERT_NE(0, m_port);
    auto server = makeServer();
    server->start("CLILocalhostManager");
    ASSERT_TRUE(waitListening(m_port + 2));
    const std::string second = std::to_string(m_port + 1);
    {
        Client c(m_port + 1);
        ASSERT_TRUE(c.connected());
        // The server closes after a policy reply, which is why reading with an empty `until`
        // collects it whole.
        c.send("GET /crossdomain.xml HTTP/1.1\r\nHost: localhost:" + second + "\r\n\r\n");
        bool closed = false;
        const std::string reply = c.read("", &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n")) << reply;
        EXPECT_NE(std::string::npos, reply.find("Content-Type: text/x-cross-domain-policy\r\n"));
        // The policy names the port it was asked on, not the base port.
        EXPECT_NE(std::string::npos, reply.find("to-ports=\"" + second + "\""));
        EXPECT_NE(std::string::npos,
                  reply.find("<site-control permitted-cross-domain-policies=\"by-content-type\"/>"
                             "\r\n</cross-domain-policy>"));
    }
    {
        Client c(m_port + 2);
        // The zero byte that ends the request is appended by itself, because building the string
        // from a literal would stop at it.
        c.send(std::string("<policy-file-request/>") + '\0');
        bool closed = false;
        const std::string reply = c.read("", &closed);
        EXPECT_TRUE(closed);
        // This reply is bare XML without an HTTP status line, so the XML declaration must be its
        // very first text.
        EXPECT_EQ(0u, reply.find("<?xml")) << reply;
        EXPECT_NE(std::string::npos, reply.find("to-ports=\"" + std::to_string(m_port + 2)));
    }
    {
        Client c(m_port);
        // The same request on the base port gets no bytes at all, only a close and a log line.
        c.send(std::string("<policy-file-request/>") + '\0');
        bool closed = false;
        EXPECT_EQ("", c.read("", &closed));
        EXPECT_TRUE(closed);
        EXPECT_TRUE(DWTestLog::loggedText("Got ActionScript policy file request on wrong port."));
    }
    // An empty body matches every reply, so the POST case checks the status alone.
    struct Case {
        const char* request;
        const char* status;
        const char* body;
    } cases[] = {
        {"POST /api HTTP/1.1\r\n\r\n", "HTTP/1.1 501", ""},
        // A page that rebound its own name to this address.
        {"GET /api?function=ping HTTP/1.1\r\nHost: attacker.example:9421\r\n\r\n", "HTTP/1.1 403",
         "Forbidden"},
        {"GET /ServerIP HTTP/1.1\r\n\r\n", "HTTP/1.1 400", "Invalid URL request: '/ServerIP'."},
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400", "Invalid HTTP request: GARBAGE"},
        {"GET /ms/x.ism/Manifest HTTP/1.1\r\n\r\n", "HTTP/1.1 400", "Invalid URL request"},
    };
    // Each case uses a fresh connection, since the server closes after these errors. The status
    // must stand at the very start of the reply.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request);
        Client c(m_port);
        c.send(k.request);
        bool closed = false;
        const std::string reply = c.read("", &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(0u, reply.find(k.status)) << reply;
        EXPECT_NE(std::string::npos, reply.find(k.body)) << reply;
    }
    {
        // A head that never ends within 64 KiB.
        Client c(m_port);
        // 70 KiB is 71680 bytes, above the limit of 65536, and no blank line ever ends the head,
        // so the answer can only come from the limit.
        c.send("GET /api?function=ping HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a'));
        bool closed = false;
        const std::string reply = c.read("", &closed);
        EXPECT_EQ(0u, reply.find("HTTP/1.1 400")) << reply.substr(0, 200);
    }
    {
        // Kept alive: /ServerIP becomes 404 and the connection stays; pipelined answers in order.
        Client c(m_port);
        // There is no Host header here, and the request is served: a foreign name is refused, a
        // missing one is not.
        c.send("GET /api?function=ping HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_NE(std::string::npos, c.read("pong").find("pong"));
        // Both requests go out in one send. The first must not end the connection, although
        // /ServerIP as the first request on a connection got 400 and a close above.
        c.send(
            "GET /ServerIP HTTP/1.1\r\n\r\nGET /api?function=ping&x=1 HTTP/1.1\r\n"
            "Connection: keep-alive\r\n\r\n");
        const std::string both = c.read("pong");
        // Position 0 proves the order: the 404 comes before the ping reply.
        EXPECT_EQ(0u, both.find("HTTP/1.1 404")) << both;
        EXPECT_NE(std::string::npos, both.find("pong")) << both;
    }
    // The second agent finds this one.
    std::string message;
    // True means that an agent answered on the port. The check goes over the network like any
    // client, so the server must still be running.
    EXPECT_TRUE(DWCheckClientRunning(message, false, m_port)) << message;
    server->stop(true);
}

// An HTTP/1.1 connection stays open unless either side says "close"; HTTP/1.0 only with
// keep-alive. Whether it stayed open shows in a second request on it, which ends with "close".
TEST_F(CLILocalhostServerTest, ConnectionsPersistByVersionUnlessClosed) {
    ASSERT_NE(0, m_port);
    auto server = makeServer();
    server->start("CLILocalhostManager");
    ASSERT_TRUE(waitListening(m_port));
    // Names in the header are compared whole and without regard to case: "closed" is not "close",
    // "Close" is. In a list, "close" wins over "keep-alive".
    struct Case {
        const char* version;
        const char* connection;  // the header line, or "" for none
        bool persists;
    } cases[] = {
        {"HTTP/1.1", "", true},
        {"HTTP/1.1", "Connection: keep-alive\r\n", true},
        {"HTTP/1.1", "Connection: Upgrade\r\n", true},
        {"HTTP/1.1", "Connection: close\r\n", false},
        {"HTTP/1.1", "Connection: Close\r\n", false},
        {"HTTP/1.1", "Connection: keep-alive , close\r\n", false},
        {"HTTP/1.1", "Connection: closed\r\n", true},
        {"HTTP/1.0", "", false},
        {"HTTP/1.0", "Connection: Keep-Alive\r\n", true},
        {"HTTP/1.0", "Connection: keep-alive, close\r\n", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.version) + " " + k.connection);
        Client c(m_port);
        ASSERT_TRUE(c.connected());
        const std::string ping = std::string("GET /api?function=ping ") + k.version + "\r\n";
        c.send(ping + k.connection + "\r\n");
        bool closed = false;
        // For a lasting connection the read stops at the reply, since waiting for a close would
        // cost 3 s. For the others it runs on until the server closes.
        const std::string first = c.read(k.persists ? "pong" : "", &closed);
        EXPECT_NE(std::string::npos, first.find("pong")) << first;
        EXPECT_EQ(!k.persists, closed);
        if (!k.persists) continue;
        // Several answers on the one connection, the last one closing it.
        c.send(ping + k.connection + "\r\n");
        EXPECT_NE(std::string::npos, c.read("pong").find("pong"));
        // An explicit close ends the connection even where the earlier requests kept it open, in
        // both HTTP versions.
        c.send(ping + "Connection: close\r\n\r\n");
        const std::string last = c.read("", &closed);
        EXPECT_NE(std::string::npos, last.find("pong")) << last;
        EXPECT_TRUE(closed);
    }
    // Asked directly, for cases the table leaves out: "close" as a later list entry in capitals,
    // and a version above 1.1, which persists by default.
    EXPECT_FALSE(CLILocalhostConnection::wantsPersistence("1.1", "foo, CLOSE"));
    EXPECT_TRUE(CLILocalhostConnection::wantsPersistence("1.2", ""));
    server->stop(true);
}

TEST_F(CLILocalhostServerTest, BindBackOffDoublesUpToAMinuteAndQueueMessages) {
    ASSERT_NE(0, m_port);
    // Takes only the middle port of the triple, so that one bind fails while the other two can
    // succeed.
    DWNetTcpPort* holder = DWNetTcpPortOpen("127.0.0.1:" + std::to_string(m_port + 1));
    ASSERT_NE(nullptr, holder);
    // The waits add up to minutes; with this clock they pass at once.
    DWManualClock clock;
    auto server = makeServer(clock.clock());
    // Called directly instead of start(), so no thread runs and each retry happens in a loop round
    // the test asks for.
    server->onThreadStartup();
    const std::string held = "127.0.0.1:" + std::to_string(m_port + 1);
    EXPECT_TRUE(
        DWTestLog::loggedText("Could not bind to " + held + ". Will retry again in 1 seconds."));
    // The wait in seconds goes 1, 2, 4, 8, 16, 32, then 60 because 64 is over the cap, and stays
    // at 60 for the last rounds.
    int64_t expected = 1;
    for (int round = 0; round < 8; ++round) {
        // The clock counts microseconds. It moves by exactly the announced wait, so the retry must
        // be due at that moment and not after it.
        clock.advance(expected * 1000000);
        server->onThreadLoop();
        EXPECT_TRUE(DWTestLog::loggedText("Retrying TCP bind after " + std::to_string(expected) +
                                          " seconds."));
        expected = std::min<int64_t>(expected * 2, 60);
        EXPECT_TRUE(DWTestLog::loggedText("Couldn't bind localhost port on " + held +
                                          ". Will retry in " + std::to_string(expected) + "s"));
    }
    EXPECT_EQ(60, expected);
    {
        // The port after the blocked one is served all the same: one failed bind does not hold up
        // the others.
        Client other(m_port + 2);
        EXPECT_TRUE(other.connected());
    }
    DWNetTcpPortClose(holder);
    // With the port free again, the next retry is due only after the full 60 s, and one loop round
    // is enough to bind it.
    clock.advance(60 * 1000000);
    server->onThreadLoop();
    EXPECT_TRUE(Client(m_port + 1).connected());

    // The command is recognized in either letter case. An unknown one is logged as invalid and
    // does not keep the queue from being worked through.
    for (const char* text : {"DWP/1.0 RUN_PERIODIC_TASKS_DONE\r\nsuccess: true\r\nstarttime: "
                             "5\r\nendtime: 9\r\n\r\n",
                             "DWP/1.0 run_periodic_tasks_done\r\nsuccess: false\r\nstarttime: "
                             "6\r\nendtime: 7\r\n\r\n",
                             "DWP/1.0 SOMETHING_ELSE\r\n\r\n"})
        m_shared.queuePushBack(CLISharedData::S_LOCALHOST_MANAGER_QUEUE, text);
    // A single round takes all three messages from the queue.
    server->onThreadLoop();
    EXPECT_TRUE(DWTestLog::loggedText("Received RUN_PERIODIC_TASKS_DONE from brain: true; 5 - 9"));
    EXPECT_TRUE(DWTestLog::loggedText("Received RUN_PERIODIC_TASKS_DONE from brain: false; 6 - 7"));
    EXPECT_TRUE(DWTestLog::loggedText("Received invalid message 'DWP/1.0 SOMETHING_ELSE"));
    server->onThreadShutdown();
}

TEST_F(CLILocalhostServerTest, SecondAgentExitsAndCheckMessages) {
    ASSERT_NE(0, m_port);
    std::string message;
    // Nothing listens on the port yet, so the connection is refused, and the message has to say
    // so.
    EXPECT_FALSE(DWCheckClientRunning(message, false, m_port));
    EXPECT_EQ(
        "Couldn't connect to client on port " + std::to_string(m_port) + ", connection refused.",
        message);

    // Something else answers on the port.
    DWTest::ChildProcess junk;
    // With fork, socat answers each new connection with the same line, so the check can be
    // repeated.
    ASSERT_TRUE(junk.start(
        {"socat", "TCP-LISTEN:" + std::to_string(m_port) + ",bind=127.0.0.1,reuseaddr,fork",
         "SYSTEM:echo junk-reply"}));
    // socat may end a connection before it relays its child's line (the child's stdin closed
    // under the request): an empty answer is asked again.
    bool answered = false;
    // At most 250 tries with 20 ms between them, about 5 s of waiting. The loop ends once the
    // reply is seen in the message.
    for (int i = 0; i < 250 && !answered; ++i) {
        answered = !DWCheckClientRunning(message, false, m_port) &&
                   message.find("junk-reply") != std::string::npos;
        if (!answered) usleep(20000);
    }
    // The foreign reply is quoted as it came, including the line feed that echo adds.
    EXPECT_EQ("Unrecognized response from port " + std::to_string(m_port) +
                  ": 'junk-reply\n"
                  "', is another service using this port?",
              message);
    junk.stop();

    // The process check looks for the program the registry names: a name of this run's own, so
    // that an agent the user runs beside the tests is not found.
    const std::string path = "SOFTWARE\\Zorvan";
    ASSERT_TRUE(
        DWRegistry::setRegistryKey(HKEY_CURRENT_USER, path, "client",
                                   "/opt/absent/skyloom_absent_" + std::to_string(getpid())));
    // The registry names a program that does not exist, so no process can match.
    EXPECT_FALSE(DWIsClientProcessRunning(message));
    EXPECT_EQ(0u, message.find("process not running for user: ")) << message;
    // Removed at once, so that the made-up name does not outlive this check.
    DWRegistry::deleteRegistryKey(HKEY_CURRENT_USER, path, "client");
    std::string text;
    DWFormatSystemError(text, 0);
    EXPECT_EQ("[0] <No error.>", text);
    // 111 is the Linux number for ECONNREFUSED, so this text holds on that platform.
    DWFormatSystemError(text, ECONNREFUSED);
    EXPECT_EQ("[111] Connection refused", text);
}

// The same interface as curl and nc see it, and a caller of another account.
TEST_F(CLILocalhostServerTest, RealClientsAndAnotherUser) {
    ASSERT_NE(0, m_port);
    if (!DWTest::haveProgram("curl") || !DWTest::haveProgram("nc"))
        GTEST_SKIP() << "needs curl and nc (netcat-openbsd)";
    auto server = makeServer();
    server->start("CLILocalhostManager");
    ASSERT_TRUE(waitListening(m_port + 2));
    const std::string api = "http://127.0.0.1:" + std::to_string(m_port) + "/api?function=";
    // With -i curl prints the headers as well, so the output begins with the status line.
    const std::string head = DWTest::runAndCapture({"curl", "-s", "-i", api + "ping"});
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("Content-Type: text/javascript; charset=utf-8\r\n"));
    EXPECT_NE(std::string::npos, head.find("\r\n\r\n{\"pong\":true}"));
    // Function names are case-sensitive: "Ping" is unknown, and the error quotes it as sent.
    EXPECT_EQ("{\"error\":\"Invalid function 'Ping'.\"}",
              DWTest::runAndCapture({"curl", "-s", api + "Ping"}));
    // The star in the wrapper marks where the JSON goes, and an empty comment is put in front of
    // the script.
    EXPECT_EQ("/**/f({\"pong\":true})",
              DWTest::runAndCapture({"curl", "-s", api + "ping&wrapper=f(*)"}));
    const std::string refused =
        DWTest::runAndCapture({"curl", "-s", "-H", "Host: attacker.example:9421", api + "ping"});
    EXPECT_EQ(std::string::npos, refused.find("pong")) << refused;
    const std::string policy = DWTest::runAndCapture(
        {"sh", "-c",
         "printf '<policy-file-request/>\\0' | nc -w 3 127.0.0.1 " + std::to_string(m_port + 2)});
    EXPECT_EQ(0u, policy.find("<?xml")) << policy;
    // Switching to another account needs root, so in other runs this part is left out.
    if (geteuid() == 0 && DWTest::haveProgram("runuser")) {
        // The refusal depends on the function as well as on the user: the same account may still
        // call ping below.
        EXPECT_EQ("{\"error\":\"This user is not allowed to call 'getClientAttributes'.\"}",
                  DWTest::runAndCapture({"runuser", "-u", "nobody", "--", "curl", "-s",
                                         api + "getClientAttributes"}));
        // The refused caller is named in the log line.
        const passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        // The uid of nobody differs between systems and is therefore looked up. The text stops
        // before the program name, which is not checked.
        EXPECT_TRUE(DWTestLog::loggedText("should deny getClientAttributes request from uid " +
                                          std::to_string(nobody->pw_uid) + " running '"));
        EXPECT_EQ("{\"pong\":true}", DWTest::runAndCapture({"runuser", "-u", "nobody", "--", "curl",
                                                            "-s", api + "ping"}));
    }
    server->stop(true);
}

TEST_F(CLILocalhostServerTest, ASecondServerSetsExitAndOpensNoPort) {
    ASSERT_NE(0, m_port);
    auto first = makeServer();
    first->start("CLILocalhostManager");
    ASSERT_TRUE(waitListening(m_port + 2));
    // The second server gets global data of its own, so the exit flag can only have been set by
    // that server. The port is the same, so it meets the first one.
    CLIGlobalData otherGlobal(m_config);
    otherGlobal.setInt64(CLIGlobalData::proxyPort, m_port);
    TestServer second(&m_shared, &otherGlobal, nullptr, &m_config, nullptr, nullptr, nullptr,
                      nullptr, "", &m_requests, nullptr);
    // The check for a running agent is part of start-up and asks the first server over its port,
    // which is why that one has to be listening already.
    second.onThreadStartup();
    EXPECT_TRUE(DWTestLog::loggedText("A Client appears to already be running, exiting"));
    EXPECT_TRUE(otherGlobal.test(CLIGlobalData::exit));
    second.onThreadShutdown();
    first->stop(true);
}

// A started head has a minute to end; an idle kept-alive connection may wait; a connection told
// to close has ten seconds to close its side.
TEST_F(CLILocalhostServerTest, UnfinishedHeadsAndUnclosedPeersAreEnded) {
    ASSERT_NE(0, m_port);
    DWManualClock clock;
    auto server = makeServer(clock.clock());
    server->onThreadStartup();
    // No thread runs here, so connections advance only during these rounds. Each send or step of
    // the clock needs a pump before its effect can be read.
    auto pump = [&]() {
        for (int i = 0; i < 5; ++i) server->onThreadLoop();
    };
    // An open connection shows by staying silent for the full 3 s of read; a closed one returns at
    // once.
    auto isOpen = [](Client& c) {
        bool closed = false;
        c.read("", &closed);
        return !closed;
    };
    // Three peers on one server, so that each time limit can be seen to end its own kind of
    // connection and leave the others alone.
    Client partial(m_port), idle(m_port), unclosed(m_port);
    // Sent without the closing blank line, so this head stays unfinished and its time starts to
    // run.
    partial.send("GET /api?function=ping HTTP/1.1\r\nHost: 127.0.0.1");
    idle.send("GET /api?function=ping HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    unclosed.send("GET /api?function=ping HTTP/1.1\r\nConnection: close\r\n\r\n");
    pump();
    EXPECT_NE(std::string::npos, idle.read("pong").find("pong"));
    // Told to close: the server shut its side down after the reply; this peer never closes.
    EXPECT_NE(std::string::npos, unclosed.read("pong").find("pong"));

    // Ten seconds in: the limit for closing is reached, the one for heads is not. So only the peer
    // that did not close may be ended.
    clock.advance(CLILocalhostConnection::S_CLOSING_TIMEOUT_USEC);
    pump();
    EXPECT_FALSE(DWTestLog::loggedText("Request head not complete in time"));
    EXPECT_TRUE(DWTestLog::loggedText("Peer did not close, ending the connection"));
    // Moves on by the difference, which brings the time since the start to exactly the minute a
    // head may take.
    clock.advance(CLILocalhostConnection::S_HEAD_TIMEOUT_USEC -
                  CLILocalhostConnection::S_CLOSING_TIMEOUT_USEC);
    pump();
    EXPECT_TRUE(DWTestLog::loggedText("Request head not complete in time, ending the connection"));
    EXPECT_FALSE(isOpen(partial));
    // Two more minutes pass for the idle connection. Between requests no head has been started, so
    // neither limit applies and it must still answer.
    clock.advance(2 * CLILocalhostConnection::S_HEAD_TIMEOUT_USEC);
    pump();
    idle.send("GET /api?function=ping HTTP/1.1\r\n\r\n");
    pump();
    EXPECT_NE(std::string::npos, idle.read("pong").find("pong"));
    server->onThreadShutdown();
}

// The threads stop together: a socket the download manager still serves from is not freed under
// it; the shut-down waits until it comes back.
TEST_F(CLILocalhostServerTest, ShutDownWaitsForLentSockets) {
    ASSERT_NE(0, m_port);
    auto server = makeServer();
    server->onThreadStartup();
    Client c(m_port);
    ASSERT_TRUE(c.connected());
    std::vector<DWNetTcpSocket*> lent;
    // The connection shows up in the list once a loop round has accepted it, which may take more
    // than one round.
    for (int i = 0; i < 50 && lent.empty(); ++i) {
        server->onThreadLoop();
        lent = server->lendAll();
    }
    ASSERT_EQ(1u, lent.size());
    // Written by the shut-down thread and read by this one, hence atomic.
    std::atomic<bool> done{false};
    // The shut-down blocks until the socket returns, so on this thread it would keep the test from
    // ever handing it back.
    std::thread shutDown([&]() {
        server->onThreadShutdown();
        done = true;
    });
    // Long enough for a shut-down that does not wait to finish and set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    const std::string late = "late bytes";
    // The borrower can still send while the shut-down waits, and the client receives the bytes:
    // the socket was neither closed nor freed.
    EXPECT_EQ(int(late.size()), DWNetTcpSocketSend(lent[0], late.data(), int(late.size())));
    EXPECT_EQ(late, c.read(late));
    // Handing the socket back is what lets the shut-down finish; the join would otherwise be held
    // up by its wait.
    server->transferTcpSocket(lent[0], false);
    shutDown.join();
    bool closed = false;
    c.read("", &closed);
    // Once returned, the socket is closed by the shut-down, and the client sees the end of the
    // connection.
    EXPECT_TRUE(closed);
    // The log line about a socket that stayed away must be absent, so the wait ended because of
    // the return.
    EXPECT_FALSE(DWTestLog::loggedText("did not come back"));
}

}  // namespace
