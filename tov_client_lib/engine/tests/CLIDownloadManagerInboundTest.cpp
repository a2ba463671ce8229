// Inbound connections on a real DWP port: socat and ncat play the peer, the manager runs on the
// test's thread with a manual clock, and the fake sources of the scripted factory show what an
// accepted request became. What a peer reads back (AUTH_STATUS, CLI_CLI_DISCONNECT) is read
// from the program's output after the agent closed the connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CLIDownloadManager_Unauthenticated.h"
#include "CLIPeerRequestFixture.h"
#include "CLIPersistentConnectionPool.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWTime.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
using FS = DWFileState;
const std::string GUID = "00112233445566778899aabbccddeeff";
const std::string USER = "0123456789abcdef0123456789abcdef";
const std::string HASH = "00112233445566778899aabbccddeeff00112233";

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// socat as the peer: it sends what the test appends to its input file (read like tail -f, so
// the connection stays open for the answer) and writes what it receives to its output file. It
// ends shortly after the agent closes the connection.
class SocatPeer {
public:
    bool start(int port, const std::string& first = "") {
        const std::string dir = DWTest::makeTempDir("socat");
        m_in = dir + "/in";
        m_out = dir + "/out";
        DWTest::writeFile(m_in, first);
        return m_process.start({"socat", "OPEN:" + m_in + ",ignoreeof!!CREATE:" + m_out,
                                "TCP:127.0.0.1:" + std::to_string(port)});
    }
    void send(const std::string& bytes) {
        FILE* file = std::fopen(m_in.c_str(), "ab");
        ASSERT_NE(nullptr, file);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    // What socat received, once it ended.
    std::string received() {
        EXPECT_EQ(0, m_process.wait(15000));
        return DWTest::readFile(m_out);
    }

private:
    std::string m_in;
    std::string m_out;
    DWTest::ChildProcess m_process;
};

// The first message of a peer's answer.
DWData firstMessage(const std::string& text) {
    DWData message;
    EXPECT_GT(message.deserialize(text), 0u) << text;
    return message;
}

class InboundTest : public CLIPeerRequestFixture {
protected:
    void SetUp() override {
        if (!DWTest::haveProgram("socat")) GTEST_SKIP() << "socat missing";
        CLIPeerRequestFixture::SetUp();
        global.setString(CLIGlobalData::ipAddress, "127.0.0.1");
        global.setString(CLIGlobalData::guid, GUID);
        peer->startup();
        peer->handleDwpPort();
        ASSERT_NE(nullptr, peer->dwpPort());
        port = static_cast<int>(global.calc64(CLIGlobalData::dwpPort));
        record = addRecord("f.bin", 7, HASH, "ver1");
    }
    void TearDown() override {
        CLIPeerRequestFixture::TearDown();
        if (peer) peer->shutdown();
    }

    static std::string connectRequest(const std::vector<std::pair<std::string, std::string>>&
                                          headers = {{"User", USER},
                                                     {"CustomerId", "7"},
                                                     {"Url", "http://127.0.0.1/f.bin"},
                                                     {"Hash", HASH}},
                                      const std::string& method = "CLI_CLI_CONNECT") {
        DWData message("DWP/1.0 " + method);
        for (const auto& header : headers) message.setHeader(header.first, header.second);
        return message.serialize();
    }

    // Passes of the event phase (which accepts and serves the peers' sockets) until the test
    // holds; false after 15 s, scaled.
    bool passUntil(const std::function<bool()>& done) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(15000));
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            peer->eventPass(false);
        }
        return true;
    }
    // The accepts logged, those a later line counted and those the limiter still holds back.
    size_t accepted() const {
        size_t count = 0;
        for (const DWTestLog::LoggedLine& line :
             DWTestLog::capturedWith("Accepted incoming connection from '127.0.0.1:")) {
            ++count;
            const size_t more = line.message.find(" (and ");
            if (more != std::string::npos) count += std::stoul(line.message.substr(more + 6));
        }
        return count + peer->acceptLinesHeldBack();
    }
    // The peer that is waiting, or null.
    CLIDownloadManager::UnauthenticatedPeer* waiting() { return peer->unauthenticated(0); }
    // A peer sends its whole first message; what it read once the agent closed. kept: the
    // agent keeps the connection (a source or the pool has it), nothing is read.
    std::string exchange(const std::string& request, bool kept = false) {
        SocatPeer socat;
        const size_t before = accepted();
        EXPECT_TRUE(socat.start(port, request));
        EXPECT_TRUE(passUntil([&] { return accepted() > before && !waiting(); }));
        peer->closeQueuedSockets();
        return kept ? "" : socat.received();
    }
    std::string statusFor(const std::string& request) {
        const DWData answer = firstMessage(exchange(request));
        EXPECT_EQ("DWP/1.0 AUTH_STATUS", answer.getStartLine());
        return answer.getHeader("Status");
    }

    int port = 0;
    Record record;
};

// ---- the unauthenticated peer --------------------------------------------------------------

TEST_F(InboundTest, AMessageInTwoHalvesIsReadAtTheSecond) {
    const std::string request = connectRequest();
    SocatPeer socat;
    ASSERT_TRUE(socat.start(port, request.substr(0, 40)));
    ASSERT_TRUE(passUntil([&] { return waiting() && waiting()->getBufferedBytes() == 40; }));
    clock.advance(3000000);
    peer->updateUnauthenticated();
    ASSERT_NE(nullptr, waiting());
    socat.send(request.substr(40));
    ASSERT_TRUE(passUntil([&] { return !waiting(); }));
    EXPECT_EQ(1u, DWTestLog::countLogged("Received CONNECT request from '127.0.0.1:"));
    EXPECT_EQ(std::vector<std::string>{"DWP " + USER + "(TCP4:127.0.0.1:" + std::to_string(port) +
                                       ") socket=1 upload=1 switching=0 speed=0"},
              factory.built);
    EXPECT_EQ(0u, DWTestLog::countLogged("timed out"));
}

// The head must be whole within 5 s of the acceptance: bytes now and then do not extend it.
TEST_F(InboundTest, AConnectionWithoutAWholeHeadIsToldWhyAfterFiveSeconds) {
    for (const bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "a byte a second" : "silent");
        DWTestLog::clearCaptured();
        const std::string request = connectRequest();
        SocatPeer socat;
        ASSERT_TRUE(socat.start(port));
        ASSERT_TRUE(passUntil([&] { return waiting() != nullptr; }));
        for (size_t second = 1; second <= 5; ++second) {
            if (trickle) {
                socat.send(request.substr(second - 1, 1));
                ASSERT_TRUE(passUntil([&] { return waiting()->getBufferedBytes() == second; }));
            }
            clock.advance(1000000);
            peer->updateUnauthenticated();
            ASSERT_NE(nullptr, waiting()) << "exactly 5 s is not yet expired";
        }
        clock.advance(1);
        peer->updateUnauthenticated();
        EXPECT_EQ(nullptr, waiting());
        EXPECT_EQ(1u, DWTestLog::countLogged("Unauthenticated peer connection from '127.0.0.1:"));
        EXPECT_EQ(1u, DWTestLog::countLogged("' timed out after 5s, closing."));
        peer->closeQueuedSockets();
        const DWData notice = firstMessage(socat.received());
        EXPECT_EQ("DWP/1.0 CLI_CLI_DISCONNECT", notice.getStartLine());
        EXPECT_EQ(std::string("live on destruction (emptyrecv=") + (trickle ? "no" : "yes") +
                      ", sockAlive=yes, timeoutringing=yes)",
                  notice.getHeader("Reason"));
    }
    EXPECT_TRUE(factory.built.empty());
}

// Bytes behind the head are the next owner's: a GETDATA sent with its CONNECT, in any split of
// the two over the connection, reaches the source's socket whole.
TEST_F(InboundTest, BytesBehindTheHeadGoToTheSocketsNextOwner) {
    const std::string head = connectRequest();
    const std::string getData =
        "DWP/1.0 CLI_CLI_GETDATA\r\nOffset:0\r\nLength:4096\r\nShareableProgress:0\r\n\r\n";
    const std::string bytes = head + getData;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t split = 1; split < bytes.size(); ++split) {
        SCOPED_TRACE(split);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_LE(0, fd);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        ASSERT_EQ(static_cast<ssize_t>(split), send(fd, bytes.data(), split, MSG_NOSIGNAL));
        ASSERT_TRUE(passUntil([&] {
            return !factory.built.empty() || (waiting() && waiting()->getBufferedBytes() == split);
        }));
        ASSERT_EQ(static_cast<ssize_t>(bytes.size() - split),
                  send(fd, bytes.data() + split, bytes.size() - split, MSG_NOSIGNAL));
        ASSERT_TRUE(passUntil([&] { return !factory.built.empty(); }));
        ASSERT_EQ(1u, factory.dwpSockets.size());
        DWNetTcpSocket* handed = factory.dwpSockets[0];
        std::string got;
        ASSERT_TRUE(passUntil([&] {
            DWNetTcpSocketRecvAppend(handed, got, 65536);
            return got.size() >= getData.size();
        }));
        EXPECT_EQ(getData, got);
        close(fd);
        peer->clearFiles();
        peer->closeQueuedSockets();
        factory.built.clear();
        factory.dwpSockets.clear();
    }
}

// A head is at most 64 KiB: one byte more without its empty line ends the connection.
TEST_F(InboundTest, SixtyFourKibibytesWithoutAnEmptyLineMayWaitOneMoreDoesNot) {
    for (const size_t size : {size_t{65536}, size_t{65537}}) {
        SCOPED_TRACE(size);
        DWTestLog::clearCaptured();
        SocatPeer socat;
        ASSERT_TRUE(
            socat.start(port, "DWP/1.0 CLI_CLI_CONNECT\r\nx:" + std::string(size - 27, 'y')));
        if (size == 65536) {
            ASSERT_TRUE(
                passUntil([&] { return waiting() && waiting()->getBufferedBytes() == size; }));
            peer->updateUnauthenticated();
            EXPECT_NE(nullptr, waiting());
            EXPECT_EQ(0u, DWTestLog::countLogged("Receive buffer is too big"));
            peer->clearUnauthenticated();
            peer->closeQueuedSockets();
            EXPECT_EQ(0u, firstMessage(socat.received())
                              .getHeader("Reason")
                              .find("live on destruction (emptyrecv=no"));
            continue;
        }
        ASSERT_TRUE(passUntil([&] {
            return DWTestLog::countLogged(
                       "Receive buffer is too big and we haven't parsed a "
                       "message, bufsz: 65537, closing.") == 1;
        }));
        EXPECT_EQ(nullptr, waiting());
        peer->closeQueuedSockets();
        EXPECT_EQ("DWP/1.0 CLI_CLI_DISCONNECT", firstMessage(socat.received()).getStartLine());
    }
}

TEST_F(InboundTest, OtherFirstMessagesAreRefused) {
    struct Case {
        std::string request;
        const char* status;
    } cases[] = {
        {"DWP/1.0 CLI_CLI_DISCONNECT\r\nReason:bye\r\n\r\n", "premature disconnect (bye)"},
        {"DWP/1.0 CLI_CLI_HELLO\r\n\r\n", "unrecognized request (DWP/1.0 CLI_CLI_HELLO)"},
        {"GET / HTTP/1.1\r\nHost:x\r\n\r\n", "unrecognized request (GET / HTTP/1.1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(c.status, statusFor(c.request));
    }
    EXPECT_TRUE(factory.built.empty());
}

// The node's reachability probe: only our own GUID (in any case) counts, and only while a check
// awaits it (each check clears "dwpOpen" first): a stranger who knows the GUID cannot have every
// file announced again and again.
TEST_F(InboundTest, FirewallProbe) {
    struct Case {
        const char* name;
        std::string guid;  // "-": no header
        bool open;         // "dwpOpen" before: no check awaits a probe
        bool counts;
        const char* logged;
    } cases[] = {
        {"no guid", "-", false, false,
         "Received STUN_CLI_FIREWALLPING on DWP port but no GUID specified, ignoring."},
        {"other guid", "ffffffffffffffffffffffffffffffff", false, false,
         "but GUIDs differ; mine is '"},
        {"our guid in upper case", "00112233445566778899AABBCCDDEEFF", false, true,
         "Received STUN_CLI_FIREWALLPING on our DWP port, notifying the CN."},
        {"our guid, no check awaiting", GUID, true, false,
         "Received STUN_CLI_FIREWALLPING on our DWP port but the port is known open and no "
         "check awaits it, ignoring."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        global.setBool(CLIGlobalData::upnpFinished, true);
        global.setBool(CLIGlobalData::dwpOpen, c.open);
        global.setBool(CLIGlobalData::dwpWasOpen, false);
        record->setBool(FA::S_ADDED, true);
        DWData probe("DWP/1.0 STUN_CLI_FIREWALLPING");
        if (c.guid != "-") probe.setHeader("guid", c.guid);
        EXPECT_EQ("", exchange(probe.serialize()));
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        std::vector<std::string> queued;
        std::string message;
        while (shared.queuePopFront(CLISharedData::S_ONLINE_MANAGER_QUEUE, message))
            queued.push_back(message);
        EXPECT_EQ(c.counts || c.open, global.test(CLIGlobalData::dwpOpen));
        EXPECT_EQ(c.counts, global.test(CLIGlobalData::dwpWasOpen));
        EXPECT_EQ(!c.counts, global.test(CLIGlobalData::upnpFinished));
        EXPECT_EQ(!c.counts, record->test(FA::S_ADDED)) << "clearAdded";
        if (c.counts) {
            EXPECT_EQ(std::vector<std::string>{"DWP/1.0 CLI_CN_FIREWALLSTATUS\r\nPort4:" +
                                               std::to_string(port) + "\r\nFW4:false\r\n\r\n"},
                      queued);
            EXPECT_EQ(1u, DWTestLog::countLogged("Connectivity changed from non-accessable to "
                                                 "accessable."));
        } else {
            EXPECT_TRUE(queued.empty());
        }
    }
}

// The loop asks the port only after a wait found it readable; still no connection waits longer
// than one pass: three that came together are all taken by the end of the second pass, and one
// that comes after idle passes by the end of the next.
TEST_F(InboundTest, ConnectionsAreTakenWithinAPassOfTheirWait) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> clients;
    const auto connectOne = [&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_LE(0, fd);
        clients.push_back(fd);
        // Blocking: the connection is in the port's queue when this returns.
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    };
    for (int i = 0; i < 3; ++i) connectOne();
    peer->loopPass();
    EXPECT_LE(1u, accepted());
    peer->loopPass();
    EXPECT_EQ(3u, accepted());
    for (int i = 0; i < 3; ++i) peer->loopPass();
    connectOne();
    peer->loopPass();
    EXPECT_EQ(4u, accepted());
    EXPECT_EQ(4u, peer->unauthenticatedCount());
    for (const int fd : clients) close(fd);
}

// Each waiting stranger holds a socket and up to 64 KiB: four times the uploads and 16 more
// wait at once (16 with no uploads at all). 200 slow connections do not lock the port: the one
// that waited longest makes room, and a real CONNECT, an answer to our help request and the
// node's probe that come behind them are all taken.
TEST_F(InboundTest, SlowConnectionsCannotLockOutRealPeersOrTheProbe) {
    CLIDownloadManager::File* file = peer->open(record);
    ASSERT_NE(nullptr, file);
    file->createContigutron();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const int64_t shares : {40, 0}) {
        SCOPED_TRACE(shares);
        config.setInt64(CLIConfig::maxdwpshares.toString(), shares);
        // A new log interval for the eviction line.
        clock.advance(10000000);
        const size_t most = static_cast<size_t>(4 * shares + 16);
        DWTestLog::clearCaptured();
        std::vector<int> slow;
        // One at a time: the port's backlog holds 50. Each sends a byte of a head and no more.
        for (size_t i = 0; i < 200; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_LE(0, fd);
            slow.push_back(fd);
            ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
            ASSERT_EQ(1, send(fd, "D", 1, MSG_NOSIGNAL));
            const size_t before = accepted();
            ASSERT_TRUE(passUntil([&] { return accepted() == before + 1; })) << i;
        }
        EXPECT_EQ(most, peer->unauthenticatedCount());
        // The first eviction is logged; the rest of the 10 s only counted.
        EXPECT_EQ(1u, DWTestLog::countLogged("unauthenticated peer connection(s) that waited "
                                             "longest, to make room for '127.0.0.1:"));
        // Two hundred strangers leave a few dozen of their lines, not one each.
        const size_t acceptedLines = DWTestLog::countLogged("Accepted incoming connection from '");
        EXPECT_LE(1u, acceptedLines);
        EXPECT_GE(40u, acceptedLines);
        peer->closeQueuedSockets();
        // The oldest read why they went and the end; the newest still wait.
        for (size_t i = 0; i < slow.size(); ++i) {
            if (i < slow.size() - most) {
                std::string got;
                char buffer[512];
                pollfd readable{slow[i], POLLIN, 0};
                for (ssize_t n = 1; n > 0 && poll(&readable, 1, 15000) == 1;) {
                    n = recv(slow[i], buffer, sizeof buffer, 0);
                    if (n > 0) got.append(buffer, static_cast<size_t>(n));
                }
                EXPECT_EQ(0u, got.find("DWP/1.0 CLI_CLI_DISCONNECT")) << i;
            } else {
                char byte = 0;
                EXPECT_EQ(-1, recv(slow[i], &byte, 1, MSG_DONTWAIT)) << i;
            }
        }

        // A real CONNECT is answered: served, or with no uploads refused with its reason.
        factory.built.clear();
        SocatPeer connect;
        ASSERT_TRUE(connect.start(port, connectRequest()));
        if (shares > 0) {
            ASSERT_TRUE(passUntil([&] { return factory.built.size() == 1; }));
            EXPECT_NE(std::string::npos, factory.built[0].find("socket=1 upload=1"));
        } else {
            ASSERT_TRUE(passUntil(
                [&] { return DWTestLog::countLogged("Refusing incoming CONNECT from '") == 1; }));
            peer->closeQueuedSockets();
            EXPECT_EQ("have max number of active shares already",
                      firstMessage(connect.received()).getHeader("Status"));
        }
        // The answer to our help request becomes a downloading source.
        factory.built.clear();
        manager->sendSearch(20, "", false, record);
        for (std::string search;
             shared.queuePopFront(CLISharedData::S_ONLINE_MANAGER_QUEUE, search);) {
        }
        SocatPeer help;
        ASSERT_TRUE(help.start(port, connectRequest({{"User", "fedcba9876543210fedcba9876543210"},
                                                     {"CustomerId", "7"},
                                                     {"Url", "http://127.0.0.1/f.bin"},
                                                     {"FileId", "ver1"}},
                                                    "AUTH_STATUS")));
        ASSERT_TRUE(passUntil([&] { return factory.built.size() == 1; }));
        EXPECT_NE(std::string::npos, factory.built[0].find("socket=1 upload=0"));
        // The node's probe is taken.
        global.setBool(CLIGlobalData::dwpOpen, false);
        DWData probe("DWP/1.0 STUN_CLI_FIREWALLPING");
        probe.setHeader("guid", GUID);
        SocatPeer node;
        ASSERT_TRUE(node.start(port, probe.serialize()));
        ASSERT_TRUE(passUntil([&] { return global.test(CLIGlobalData::dwpOpen); }));
        std::string status;
        EXPECT_TRUE(shared.queuePopFront(CLISharedData::S_ONLINE_MANAGER_QUEUE, status));
        EXPECT_EQ(0u, status.find("DWP/1.0 CLI_CN_FIREWALLSTATUS\r\nPort4:"));
        // The oldest slow one made room for the first of the three.
        EXPECT_EQ(most - 1, peer->unauthenticatedCount());

        peer->clearUnauthenticated();
        peer->closeQueuedSockets();
        for (const int fd : slow) close(fd);
        peer->clearFiles();
        file = peer->open(record);
        ASSERT_NE(nullptr, file);
        file->createContigutron();
        factory.dwpSockets.clear();
    }
}

// ---- share requests ------------------------------------------------------------------------

TEST_F(InboundTest, RequestChecks) {
    const std::string url = "http://127.0.0.1/f.bin";
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Headers headers;
        const char* status;
    } cases[] = {
        {"nothing", {}, "missing User"},
        {"empty user",
         {{"User", ""}, {"CustomerId", "7"}, {"Url", url}, {"Hash", HASH}},
         "missing User"},
        {"upper-case user",
         {{"User", "0123456789ABCDEF0123456789abcdef"},
          {"CustomerId", "7"},
          {"Url", url},
          {"Hash", HASH}},
         "missing User"},
        {"no cid", {{"User", USER}, {"Url", url}, {"Hash", HASH}}, "missing CustomerId"},
        {"no url", {{"User", USER}, {"CustomerId", "7"}, {"Hash", HASH}}, "missing URL"},
        {"no hash or id",
         {{"User", USER}, {"CustomerId", "7"}, {"Url", url}},
         "missing Hash or FileId"},
        {"both",
         {{"User", USER}, {"CustomerId", "7"}, {"Url", url}, {"Hash", HASH}, {"FileId", "ver1"}},
         "both Hash and FileId set"},
        {"unknown hash",
         {{"User", USER}, {"CustomerId", "7"}, {"Url", url}, {"Hash", "ab"}},
         "we don't have a file with hash 'ab'"},
        {"unknown id",
         {{"User", USER}, {"CustomerId", "7"}, {"Url", url}, {"FileId", "ver9"}},
         "we don't have a file with file id 'ver9'"},
        {"other customer by hash",
         {{"User", USER}, {"CustomerId", "9"}, {"Url", url}, {"Hash", HASH}},
         "we have a file, but expected cid 9 and got 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, statusFor(connectRequest(c.headers)));
    }
    EXPECT_TRUE(factory.built.empty());
    EXPECT_EQ(static_cast<size_t>(std::size(cases)),
              DWTestLog::countLogged("Refusing incoming CONNECT from '127.0.0.1:"));
    // The agent lives on, and a file id is not compared with the customer.
    exchange(
        connectRequest({{"User", USER}, {"CustomerId", "9"}, {"Url", url}, {"FileId", "ver1"}}),
        true);
    EXPECT_EQ(1u, factory.built.size());
}

TEST_F(InboundTest, WhatMayNotBeSentIsRefused) {
    struct Case {
        const char* name;
        std::function<void()> set;
        const char* status;
    } cases[] = {
        {"shares at their limit", [&] { global.setInt64(CLIGlobalData::currentDwpSources, 40); },
         "have max number of active shares already"},
        {"ratio and dontshare",
         [&] {
             record->setInt64(FA::S_PEERRATIO, 1);
             record->setInt64(FA::S_PEERSENT, 4096);
             record->setBool(FA::S_DONTSHARE, true);
         },
         "peer UL/DL ratio exceeded"},
        {"dontshare", [&] { record->setBool(FA::S_DONTSHARE, true); }, "dontshare is set"},
        {"no licence agreement", [&] { global.setBool(CLIGlobalData::eulaAccepted, false); },
         "uploads paused by user"},
        {"paused by the user",
         [&] { global.setInt64(CLIGlobalData::userSettingUploadsPausedUntilTime, -1); },
         "uploads paused by user"},
        {"origin only",
         [&] {
             record->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
             record->setBool(FA::S_GOT_SETTINGS, true);
             record->setBool(FA::S_ORIGIN_ONLY, true);
         },
         "we don't have a file with hash '"},
        {"simple mode", [&] { record->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, true); },
         "we don't have a file with hash '"},
        {"nothing downloaded",
         [&] {
             record->setString(FA::S_STATUS, FS::S_DOWNLOADING.toString());
             record->setInt64(FA::S_PROGRESS, 0);
         },
         "we don't have a file with hash '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record->setInt64(FA::S_PEERRATIO, 0);
        record->setInt64(FA::S_PEERSENT, 0);
        for (const auto* flag :
             {&FA::S_DONTSHARE, &FA::S_NEW_DOWNLOAD_MECHANISM, &FA::S_GOT_SETTINGS,
              &FA::S_ORIGIN_ONLY, &FA::S_SIMPLE_DOWNLOAD_MECHANISM})
            record->setBool(*flag, false);
        record->setString(FA::S_STATUS, FS::S_COMPLETE.toString());
        record->setInt64(FA::S_PROGRESS, 4096);
        global.setInt64(CLIGlobalData::currentDwpSources, 0);
        global.setBool(CLIGlobalData::eulaAccepted, true);
        global.setInt64(CLIGlobalData::userSettingUploadsPausedUntilTime, 0);
        c.set();
        DWTestLog::clearCaptured();
        const std::string status = statusFor(connectRequest());
        EXPECT_EQ(0u, status.find(c.status)) << status;
        EXPECT_TRUE(factory.built.empty());
        EXPECT_EQ(std::string(c.name) == "ratio and dontshare" ? 0u : 1u,
                  DWTestLog::countLogged("Refusing incoming CONNECT from '127.0.0.1:"));
    }
    EXPECT_EQ(1u, DWTestLog::countLogged("we don't have a file with hash '" + HASH + "'"));
}

TEST_F(InboundTest, AValidRequestIsLoggedAndHandedToTheFile) {
    exchange(connectRequest({{"User", USER},
                             {"CustomerId", "7"},
                             {"Url", "http://127.0.0.1/f.bin"},
                             {"Hash", HASH},
                             {"FileSize", "4096wd"}},
                            "cli_cli_connect"),
             true);
    EXPECT_EQ(std::vector<std::string>{"DWP " + USER + "(TCP4:127.0.0.1:" + std::to_string(port) +
                                       ") socket=1 upload=1 switching=0 speed=0"},
              factory.built);
    EXPECT_EQ(1u, DWTestLog::countLogged("Received share request #1 of 40 from '" + USER +
                                         "(TCP4:127.0.0.1:"));
    EXPECT_EQ(1u, DWTestLog::countLogged("' for '7:http://127.0.0.1/f.bin' from '" + USER +
                                         "' (wrapped=yes)"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Found file '7:http://127.0.0.1/f.bin ' with hash '" +
                                         HASH + "' to satisfy request for '"));
}

// ---- help connections ----------------------------------------------------------------------

TEST_F(InboundTest, HelpConnections) {
    const std::string url = "http://127.0.0.1/f.bin";
    auto help = [&](const std::string& fileId) {
        return connectRequest(
            {{"User", USER}, {"CustomerId", "7"}, {"Url", url}, {"FileId", fileId}}, "AUTH_STATUS");
    };
    auto reasonFor = [&](const std::string& request) {
        const DWData answer = firstMessage(exchange(request));
        EXPECT_EQ("DWP/1.0 CLI_CLI_DISCONNECT", answer.getStartLine());
        return answer.getHeader("Reason");
    };
    // Our search asks the node for helpers.
    manager->sendSearch(20, "", false, record);
    // No download open, no master version: nobody asked.
    EXPECT_EQ("didn't request HELPCONNECT", reasonFor(help("ver1")));

    // An open download takes a version differing only in case, not another one.
    CLIDownloadManager::File* file = peer->open(record);
    ASSERT_NE(nullptr, file);
    file->createContigutron();
    EXPECT_EQ("fileId mismatch: expecting 'ver1', supplied 'ver2'", reasonFor(help("ver2")));
    exchange(help("VER1"), true);
    ASSERT_EQ(1u, factory.built.size());
    EXPECT_EQ(0u, factory.built[0].find("DWP " + USER + "(TCP4:127.0.0.1:"));
    EXPECT_NE(std::string::npos, factory.built[0].find("socket=1 upload=0"));
    peer->clearFiles();
    factory.built.clear();

    // Late: the downloading file of the same master version takes it.
    record->setString(FA::S_INTEGRITY_MASTER_VERSION, "mv");
    Record other = addRecord("g.bin", 7, "ab", "ver2", "mv");
    other->setString(FA::S_STATUS, FS::S_DOWNLOADING.toString());
    CLIDownloadManager::File* downloading = peer->open(other);
    ASSERT_NE(nullptr, downloading);
    downloading->createContigutron();
    exchange(help("ver1"), true);
    EXPECT_EQ(1u, DWTestLog::countLogged("', found replacement file for master version 'mv'."));
    ASSERT_EQ(1u, factory.built.size());
    EXPECT_NE(std::string::npos, factory.built[0].find("switching=1"));
    peer->clearFiles();

    // Late with no such file: pooled.
    other->setString(FA::S_STATUS, FS::S_PAUSED.toString());
    exchange(help("ver1"), true);
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Pooled late coming helpconnect DWP connection for master version 'mv'"));
    int32_t speed = 0;
    const auto pooled = manager->lookupPooledDwpConnection("mv", speed);
    EXPECT_EQ(0u, pooled.first.find(USER + "(TCP4:127.0.0.1:"));
    ASSERT_NE(nullptr, pooled.second);
    DWNetTcpSocketClose(pooled.second);

    config.setBool(CLIConfig::DisableLateHelpConnect.toString(), true);
    EXPECT_EQ("didn't request HELPCONNECT", reasonFor(help("ver1")));
}

// A help answer is taken only for a search of ours for its file, within 30 s of it and no more
// of them than the search wanted; anything else is refused in one line, and nothing is built.
TEST_F(InboundTest, UnaskedHelpAnswersAreRefused) {
    const std::string url = "http://127.0.0.1/f.bin";
    const std::string answer = connectRequest(
        {{"User", USER}, {"CustomerId", "7"}, {"Url", url}, {"FileId", "ver1"}}, "AUTH_STATUS");
    Record other = addRecord("g.bin", 7, "ab", "ver2");
    CLIDownloadManager::File* file = peer->open(record);
    ASSERT_NE(nullptr, file);
    file->createContigutron();
    struct Case {
        const char* name;
        std::function<void()> before;
        bool taken;
    } cases[] = {
        {"never searched", [] {}, false},
        {"searched for another file", [&] { manager->sendSearch(20, "", false, other); }, false},
        {"a search wanting no peers", [&] { manager->sendSearch(0, "", false, record); }, false},
        {"searched 31 s ago",
         [&] {
             manager->sendSearch(20, "", false, record);
             clock.advance(31'000'000);
         },
         false},
        {"searched 29 s ago",
         [&] {
             manager->sendSearch(20, "", false, record);
             clock.advance(29'000'000);
         },
         true},
        {"one answer wanted, the second", [&] { manager->sendSearch(1, "", false, record); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        factory.built.clear();
        c.before();
        if (c.taken) {
            exchange(answer, true);
            EXPECT_EQ(1u, factory.built.size());
            peer->clearFiles();
            file = peer->open(record);
            ASSERT_NE(nullptr, file);
            file->createContigutron();
            factory.built.clear();
            if (std::string(c.name) != "one answer wanted, the second") continue;
        }
        const DWData refused = firstMessage(exchange(answer));
        EXPECT_EQ("DWP/1.0 CLI_CLI_DISCONNECT", refused.getStartLine());
        EXPECT_EQ("didn't request HELPCONNECT", refused.getHeader("Reason"));
        EXPECT_TRUE(factory.built.empty());
        EXPECT_EQ(1u, DWTestLog::countLogged("Refusing incoming HELPCONNECT from '127.0.0.1:"));
    }
}

// The gate the sources ask before each upload: the record's rules on its ratio flag as it
// stands, and a source about to start uploading counted in its kind's share limit already.
using UploadGateTest = CLIPeerRequestFixture;

TEST_F(UploadGateTest, WhatASourceMaySendNow) {
    const Record record = addRecord("f.bin", 7, HASH, "ver1");
    struct Case {
        const char* name;
        std::function<void()> set;
        bool joining, driftwing;
        std::string refusal;
    } cases[] = {
        {"nothing against it", [] {}, true, false, ""},
        {"ratio flag", [&] { record->setBool(FA::S_PEER_RATIO_EXCEEDED, true); }, false, false,
         "peer UL/DL ratio exceeded"},
        {"dontshare", [&] { record->setBool(FA::S_DONTSHARE, true); }, false, false,
         "dontshare is set"},
        {"no licence", [&] { global.setBool(CLIGlobalData::eulaAccepted, false); }, false, false,
         "uploads paused by user"},
        {"paused for good",
         [&] { global.setInt64(CLIGlobalData::userSettingUploadsPausedUntilTime, -1); }, false,
         false, "uploads paused by user"},
        {"paused for an hour",
         [&] {
             global.setInt64(CLIGlobalData::userSettingUploadsPausedUntilTime,
                             DWTime::getEpochTimeUsec() / 1000000 + 3600);
         },
         false, false, "uploads paused by user"},
        {"a pause that ended",
         [&] {
             global.setInt64(CLIGlobalData::userSettingUploadsPausedUntilTime,
                             DWTime::getEpochTimeUsec() / 1000000 - 3600);
         },
         false, false, ""},
        {"simple mode, by hash", [&] { record->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, true); },
         false, false, "we don't have a file with hash '" + HASH + "'"},
        {"origin only, by file id",
         [&] {
             record->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
             record->setBool(FA::S_GOT_SETTINGS, true);
             record->setBool(FA::S_ORIGIN_ONLY, true);
         },
         false, false, "we don't have a file with file id 'ver1'"},
        {"the 40th source joining", [&] { global.setInt64(CLIGlobalData::currentDwpSources, 40); },
         true, false, ""},
        {"the 41st source joining", [&] { global.setInt64(CLIGlobalData::currentDwpSources, 41); },
         true, false, "have max number of active shares already"},
        {"the 41st uploading already",
         [&] { global.setInt64(CLIGlobalData::currentDwpSources, 41); }, false, false, ""},
        {"the 161st Driftwing source joining",
         [&] { global.setInt64(CLIGlobalData::currentDriftwingSources, 161); }, true, true,
         "have max number of active shares already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto* flag :
             {&FA::S_PEER_RATIO_EXCEEDED, &FA::S_DONTSHARE, &FA::S_SIMPLE_DOWNLOAD_MECHANISM,
              &FA::S_NEW_DOWNLOAD_MECHANISM, &FA::S_GOT_SETTINGS, &FA::S_ORIGIN_ONLY})
            record->setBool(*flag, false);
        global.setBool(CLIGlobalData::eulaAccepted, true);
        global.setInt64(CLIGlobalData::userSettingUploadsPausedUntilTime, 0);
        global.setInt64(CLIGlobalData::currentDwpSources, 1);
        global.setInt64(CLIGlobalData::currentDriftwingSources, 1);
        c.set();
        EXPECT_EQ(c.refusal, manager->uploadRefusal(record, c.joining, c.driftwing));
    }
}

// ncat as the peer, half-close switched off so that the answer can come back.
TEST_F(InboundTest, NcatReadsTheRefusal) {
    if (!DWTest::haveProgram("ncat")) GTEST_SKIP() << "ncat missing";
    const std::string dir = DWTest::makeTempDir("ncat");
    DWTest::writeFile(dir + "/in", connectRequest({{"User", ""}}));
    DWTest::ChildProcess ncat;
    const size_t before = accepted();
    ASSERT_TRUE(ncat.start(
        {"sh", "-c",
         "exec ncat --no-shutdown 127.0.0.1 " + std::to_string(port) + " < " + dir + "/in"},
        dir + "/out"));
    ASSERT_TRUE(passUntil([&] { return accepted() > before && !waiting(); }));
    peer->closeQueuedSockets();
    EXPECT_EQ(0, ncat.wait(15000));
    const DWData answer = firstMessage(DWTest::readFile(dir + "/out"));
    EXPECT_EQ("missing User", answer.getHeader("Status"));
}

}  // namespace
