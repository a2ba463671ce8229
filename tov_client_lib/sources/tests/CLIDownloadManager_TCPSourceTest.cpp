// The TCP source base against real loopback peers: a listener of the test that sends exact
// bytes in exact pieces, socat for a garbage-speaking origin, and a proxy that refuses CONNECT.
#include "CLIDownloadManager_TCPSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CLIFileAttributes.h"
#include "CLISourcesTestFakes.h"
#include "DWForkJoin.h"
#include "DWNet.h"
#include "TestListener.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using CLISourcesTestFakes::FakeConnectionServices;
using TS = CLIDownloadManager::TCPSource;

class FakeFile : public CLITcpSourceFile {
public:
    std::string getUrl() const override { return "http://origin.test/file.bin?token=t0k"; }
    void closeSource(CLIDownloadManager::Source*, bool) override {}
    void recordTransfer(const std::string&, int64_t, int64_t, int64_t, int64_t, CLITransferStatus,
                        bool, bool) override {}
    CLIConnectionServices* getConnectionServices() const override { return services; }
    bool hasZeroSize() const override { return zeroSize; }
    void write(int64_t offset, int64_t count, const void* bytes,
               CLIDownloadManager::Source&) override {
        writes.emplace_back(offset, count);
        written.append(static_cast<const char*>(bytes), static_cast<size_t>(count));
        if (onWrite) onWrite();
    }
    int receiveDescriptor(int64_t, int64_t, CLIDownloadManager::Source&) override {
        return aheadDescriptor;
    }
    void writeReceived(int64_t offset, int64_t count, const void* bytes, int64_t inFile,
                       CLIDownloadManager::Source& source,
                       const CLIHashBlockBlame::PieceDigests*) override {
        writtenAhead.push_back(inFile);
        write(offset, count, bytes, source);
    }
    int64_t send(DWNetTcpSocket* socket, int64_t offset, int64_t length) override {
        const std::string piece =
            content.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
        return DWNetTcpSocketSend(socket, piece.data(), static_cast<int>(piece.size()));
    }
    void closeSchedulerSourceState(CLIScheduler::SourceState*) override { ++statesClosed; }
    int64_t getRecvSpeedBudget() const override { return recvLimit; }

    CLIConnectionServices* services = nullptr;
    bool zeroSize = false;
    int64_t recvLimit = -1;
    std::string content = "0123456789abcdefghij";
    std::vector<std::pair<int64_t, int64_t>> writes;
    std::string written;
    int statesClosed = 0;
    std::function<void()> onWrite;  // after each write, as a file that moves other sources
    int aheadDescriptor = -1;
    std::vector<int64_t> writtenAhead;  // what writeReceived was told was in the file
};

class TestSource : public TS {
public:
    TestSource(CLITcpSourceFile* file, const boost::shared_ptr<CLIFileAttributes>& record,
               DWClock clock)
        : TS(nullptr, file, nullptr, 0, record, std::move(clock)) {}
    ~TestSource() override { _reset(ResetType::FULL); }
    bool update(bool, bool) override { return false; }
    std::string getName() const override { return "test-source"; }
    bool isUploading() const override { return true; }
    bool isDownloading() const override { return true; }
    bool isPeer() const override { return true; }
    void stopDownloading() override {}
    std::unique_ptr<DWProxyConnector> createConnector(bool direct) override {
        ++connectorsMade;
        return std::make_unique<DWProxyConnector>(direct ? "" : proxy, destination, nullptr,
                                                  nullptr, false, false);
    }

    using TS::_cancelRequests;
    using TS::_gotResponse;
    using TS::_openSocket;
    using TS::_reset;
    using TS::_send;
    using TS::_sendFileData;
    using TS::_shutdownSocket;
    using TS::_updateEventSet;
    using TS::_writeFileData;
    void request(int64_t offset, int64_t length, CLITcpSourceFile* file = nullptr) {
        _requestList.push_back({{offset, length}, 0, file ? file : _tcpFile});
    }
    void clearResponse() { _response.clear(); }
    void setState(CLIScheduler::SourceState* state) { _sourceState = state; }
    void setRecvBudget(int64_t budget) { _recvBudget = budget; }
    void queue(const std::string& bytes) { _sendBuffer += bytes; }
    // What a head read leaves behind when the body's first megabytes came with it.
    void bodyWithHead(const std::string& bytes) { _recvBuffer = bytes; }
    bool headTooLarge() const { return _headTooLarge; }
    bool _bodyGoesToFile() const override { return bodyGoesToFile; }
    bool bodyGoesToFile = false;

    std::string proxy;
    std::string destination;
    int connectorsMade = 0;
};

using DWTest::Listener;

void sendAll(DWNetTcpSocket* s, std::string bytes) {
    for (int i = 0; i < 4000 && !bytes.empty() && DWNetTcpSocketIsAlive(s); ++i) {
        DWNetTcpSocketSendString(s, bytes);
        if (!bytes.empty()) usleep(200);
    }
}

class CLITCPSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    void SetUp() override {
        DWTestLog::clearCaptured();
        file.services = &services;
        source = std::make_unique<TestSource>(&file, record, clock.clock());
        source->destination = origin.host();
    }
    void TearDown() override { source.reset(); }

    // Opens the source's connection to the origin; the origin's side of it.
    DWNetTcpSocket* connect() {
        EXPECT_TRUE(source->_openSocket(true, origin.host()));
        return origin.accept();
    }
    // Calls _gotResponse until it frames a head or the bytes have stopped coming.
    bool readHead(int rounds = 400) {
        for (int i = 0; i < rounds; ++i) {
            if (source->_gotResponse()) return true;
            usleep(300);
        }
        return false;
    }
    // A source whose body of `length` bytes, for the file at offset 100, goes to the file as it
    // comes; the origin's side of the connection (null when the head did not arrive).
    DWNetTcpSocket* bodyToFile(int64_t length) {
        source->bodyGoesToFile = true;
        DWNetTcpSocket* remote = connect();
        if (!remote) return nullptr;
        sendAll(remote, "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                            std::to_string(length) + "\r\n\r\n");
        if (!readHead()) return nullptr;
        source->request(100, length);
        return remote;
    }
    // A file of 200 dots in a folder of its own.
    static std::string dottedFile(const std::string& folder) {
        const std::string path = DWTest::makeTempDir(folder) + "/file.bin";
        DWTest::writeFile(path, std::string(200, '.'));
        return path;
    }
    // Repeats step until done holds (or gives up).
    static bool until(const std::function<bool()>& done, const std::function<void()>& step) {
        for (int i = 0; i < 4000; ++i) {
            if (done()) return true;
            step();
            usleep(300);
        }
        return done();
    }

    DWManualClock clock;
    FakeConnectionServices services;
    FakeFile file;
    boost::shared_ptr<CLIFileAttributes> record{
        new CLIFileAttributes(nullptr, nullptr, nullptr, nullptr)};
    Listener origin;
    std::unique_ptr<TestSource> source;
};

TEST_F(CLITCPSourceTest, EmptyHostMakesNoConnector) {
    EXPECT_FALSE(source->_openSocket(false, ""));
    EXPECT_EQ(0, source->connectorsMade);
    EXPECT_TRUE(DWTestLog::loggedText("Host is empty for URL 'http://origin.test/file.bin?token="));
    EXPECT_FALSE(DWTestLog::loggedText("t0k"));
}

TEST_F(CLITCPSourceTest, OpenRegistersAndFailedOpenDropsTheConnector) {
    ASSERT_NE(nullptr, connect());
    EXPECT_EQ(1, services.entries);
    EXPECT_EQ(static_cast<CLIDownloadManager::Peer*>(source.get()),
              DWNetTcpSocketGetData(source->getSocket()));
    source->_reset(TS::ResetType::FULL);
    EXPECT_EQ(0, services.entries);
    EXPECT_EQ(nullptr, source->getConnector());
}

// A head split over many reads is framed once, when its empty line arrives; what follows it
// stays and is consumed by _writeFileData first.
TEST_F(CLITCPSourceTest, SplitHeadIsFramedOnceAndItsTrailingBytesGoFirst) {
    const std::string head =
        "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n"
        "Set-Cookie: sid=s3cr3t\r\n\r\n";
    const std::string wire = head + "0123";
    for (size_t piece : {1u, 7u, 64u}) {
        SCOPED_TRACE(piece);
        source->_reset(TS::ResetType::FULL);
        file.writes.clear();
        file.written.clear();
        DWNetTcpSocket* remote = connect();
        ASSERT_NE(nullptr, remote);
        source->request(100, 10);
        int framed = 0;
        // The head's last byte travels with the first body bytes.
        std::vector<std::string> pieces;
        for (size_t at = 0; at + 1 < head.size(); at += piece)
            pieces.push_back(head.substr(at, std::min(piece, head.size() - 1 - at)));
        pieces.push_back(wire.substr(head.size() - 1));
        for (const std::string& bytes : pieces) {
            EXPECT_EQ(0, framed);
            sendAll(remote, bytes);
            for (int i = 0; i < 20 && framed == 0; ++i) {
                if (source->_gotResponse()) ++framed;
                if (framed == 0) usleep(100);
            }
        }
        for (int i = 0; framed == 0 && i < 200; ++i) {
            if (source->_gotResponse()) ++framed;
            usleep(300);
        }
        ASSERT_EQ(1, framed);
        source->test();
        EXPECT_EQ("206 Partial Content", source->getResponse().getStartLine().substr(9));
        EXPECT_EQ("4", std::to_string(source->getRecvBuffer().size()));
        // The rest of the range and the start of the next message.
        sendAll(remote, "456789HTTP/1.1");
        ASSERT_TRUE(until([&] { return source->getRequests().empty(); },
                          [&] { source->_writeFileData(true); }));
        EXPECT_EQ("0123456789", file.written);
        ASSERT_GE(file.writes.size(), 2u);
        EXPECT_EQ(std::make_pair(int64_t{100}, int64_t{4}), file.writes[0]);
        EXPECT_EQ("HTTP/1.1", source->getRecvBuffer());
        EXPECT_TRUE(source->getResponse().isEmpty());
    }
    EXPECT_TRUE(DWTestLog::loggedText("finished request: (100, 10)."));
    EXPECT_FALSE(DWTestLog::loggedText("Expected condition false"));
    EXPECT_FALSE(DWTestLog::loggedText("s3cr3t"));
}

// A head and body bytes that arrive in one read, cut at every offset of the head and around
// the head read's piece: the body reaches the file exactly once and in order, and the head read
// stops at the piece that ends the head, leaving the body waiting in the socket for the direct
// read (a greedy head read pulled all of it through the buffer).
TEST_F(CLITCPSourceTest, HeadAndBodyInOneReadAtEveryCut) {
    const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 49157\r\n\r\n";
    std::string body(3 * TS::S_HEAD_PIECE + 5, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 251);
    const std::string wire = head + body + "HTTP/1.1";
    std::vector<size_t> cuts;
    for (size_t cut = 1; cut <= head.size() + 2; ++cut) cuts.push_back(cut);
    for (int piece : {TS::S_HEAD_PIECE - 1, TS::S_HEAD_PIECE, TS::S_HEAD_PIECE + 1})
        cuts.push_back(head.size() + static_cast<size_t>(piece));
    cuts.push_back(wire.size());
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        source->_reset(TS::ResetType::FULL);
        file.writes.clear();
        file.written.clear();
        DWNetTcpSocket* remote = connect();
        ASSERT_NE(nullptr, remote);
        source->request(500, static_cast<int64_t>(body.size()));
        sendAll(remote, wire.substr(0, cut));
        std::string rest = wire.substr(cut);
        bool framed = false;
        ASSERT_TRUE(until([&] { return source->getRequests().empty(); },
                          [&] {
                              if (!rest.empty()) DWNetTcpSocketSendString(remote, rest);
                              if (!framed) {
                                  framed = source->_gotResponse();
                                  if (framed) {
                                      EXPECT_LE(source->getRecvBuffer().size(),
                                                static_cast<size_t>(TS::S_HEAD_PIECE));
                                      EXPECT_EQ("206 Partial Content",
                                                source->getResponse().getStartLine().substr(9));
                                  }
                              } else {
                                  source->_writeFileData(true);
                              }
                          }));
        ASSERT_TRUE(body == file.written) << file.written.size() << " bytes written";
        int64_t next = 500;
        for (const auto& [offset, count] : file.writes) {
            EXPECT_EQ(next, offset);
            next += count;
        }
        EXPECT_TRUE(until([&] { return source->getRecvBuffer() == "HTTP/1.1"; },
                          [&] {
                              DWNetTcpSocketSendString(remote, rest);
                              source->_gotResponse();
                          }));
        EXPECT_TRUE(source->getResponse().isEmpty());
    }
    EXPECT_FALSE(DWTestLog::loggedText("Expected condition false"));
}

// 1,024 bytes of garbage keep the connection; the 1,025th resets it and connects again.
TEST_F(CLITCPSourceTest, GarbageRuleAtOneKilobyte) {
    DWNetTcpSocket* remote = connect();
    ASSERT_NE(nullptr, remote);
    sendAll(remote, std::string(1024, 'x'));
    until([&] { return source->getRecvBuffer().size() == 1024; }, [&] { source->_gotResponse(); });
    EXPECT_EQ(1024u, source->getRecvBuffer().size());
    EXPECT_EQ(1, source->connectorsMade);
    sendAll(remote, "y");
    until([&] { return source->connectorsMade == 2; }, [&] { source->_gotResponse(); });
    EXPECT_EQ(2, source->connectorsMade);
    EXPECT_TRUE(DWTestLog::loggedText("Response isn't HTTP or DWP, retrying. First 1KB was: "));
    EXPECT_TRUE(source->getRecvBuffer().empty());
    EXPECT_NE(nullptr, origin.accept());
    EXPECT_EQ(1, services.entries);
}

// The same against socat, which answers every connection with 1,025 bytes of garbage.
TEST_F(CLITCPSourceTest, GarbageFromSocatReconnects) {
    if (!DWTest::haveProgram("socat")) GTEST_SKIP() << "socat is not installed";
    const uint16_t port = DWTest::freeTcpPort();
    DWTest::ChildProcess socat;
    ASSERT_TRUE(socat.start({"socat",
                             "TCP-LISTEN:" + std::to_string(port) +
                                 ",bind=127.0.0.1,"
                                 "reuseaddr,fork",
                             "SYSTEM:yes z | head -c 1025; sleep 5"}));
    ASSERT_TRUE(DWTest::waitForTcpPort(port));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    source->destination = host;
    ASSERT_TRUE(source->_openSocket(true, host));
    until([&] { return source->connectorsMade >= 2; }, [&] { source->_gotResponse(); });
    EXPECT_GE(source->connectorsMade, 2);
    EXPECT_TRUE(DWTestLog::loggedText("Response isn't HTTP or DWP, retrying. First 1KB was: z\nz"));
}

// An unframed head that names HTTP is kept and warned about; at 64 KiB without an end the
// response has failed instead of waiting for ever: the base marks it, and the source that owns
// the request fails it on its record (no silent reconnect).
TEST_F(CLITCPSourceTest, OverlongUnframedHeadFailsAtTheHeadLimit) {
    DWNetTcpSocket* remote = connect();
    ASSERT_NE(nullptr, remote);
    std::string head = "HTTP/1.1 200 OK\r\nX-Long: ";
    head += std::string(20000 - head.size(), 'a');
    sendAll(remote, head);
    until([&] { return source->getRecvBuffer().size() >= 20000; }, [&] { source->_gotResponse(); });
    EXPECT_TRUE(DWTestLog::loggedText("Got over 16KB of headers. Parsing problem? First 1KB: "));
    EXPECT_EQ(1, source->connectorsMade);
    sendAll(remote, std::string(50000, 'b'));
    until([&] { return source->headTooLarge(); }, [&] { source->_gotResponse(); });
    EXPECT_TRUE(source->headTooLarge());
    EXPECT_EQ(1, source->connectorsMade);
    EXPECT_TRUE(
        DWTestLog::loggedText("Response head has no end within 65536 bytes. First 1KB was: "));
}

TEST_F(CLITCPSourceTest, UnboundedRequestAndZeroLengthFileReportEmptyWrites) {
    DWNetTcpSocket* remote = connect();
    ASSERT_NE(nullptr, remote);
    sendAll(remote, "HTTP/1.1 200 OK\r\n\r\nabc");
    ASSERT_TRUE(readHead());
    source->request(0, -1);
    until([&] { return file.written == "abc"; }, [&] { source->_writeFileData(true); });
    EXPECT_EQ("abc", file.written);
    file.writes.clear();
    DWNetTcpSocketClose(remote);
    origin.accepted.clear();
    until([&] { return !file.writes.empty(); }, [&] { source->_writeFileData(true); });
    ASSERT_FALSE(file.writes.empty());
    EXPECT_EQ(0, file.writes.back().second);
    EXPECT_EQ(1u, source->getRequests().size());

    // An empty file: the write of 0 bytes reaches the file while the socket is alive.
    source->_reset(TS::ResetType::FULL);
    file.writes.clear();
    file.zeroSize = true;
    remote = connect();
    ASSERT_NE(nullptr, remote);
    sendAll(remote, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(readHead());
    source->request(0, -1);
    source->_writeFileData(true);
    ASSERT_FALSE(file.writes.empty());
    EXPECT_EQ(std::make_pair(int64_t{0}, int64_t{0}), file.writes[0]);
    EXPECT_TRUE(DWNetTcpSocketIsAlive(source->getSocket()));
}

// Body bytes that came with the head go to the file, and the buffer gives their room back:
// ten downloads of many sources each once held a read's megabytes per source, until the
// memory limit stopped the agent.
TEST_F(CLITCPSourceTest, BodyReadWithTheHeadLeavesNoRoomBehind) {
    DWNetTcpSocket* remote = connect();
    ASSERT_NE(nullptr, remote);
    sendAll(remote, "HTTP/1.1 206 Partial Content\r\nContent-Length: 3145736\r\n\r\n");
    ASSERT_TRUE(readHead());
    std::string body(3u << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
    source->request(0, static_cast<int64_t>(body.size()) + 8);
    source->bodyWithHead(body);
    source->_writeFileData(true);
    EXPECT_EQ(body, file.written);
    EXPECT_TRUE(source->getRecvBuffer().empty());
    EXPECT_LE(source->getRecvBuffer().capacity(), TS::S_KEPT_RECV_CAPACITY);
    // The rest of the range and the next head's start still arrive in order.
    sendAll(remote, "tail8bytHTTP/1.1");
    ASSERT_TRUE(until([&] { return source->getRequests().empty(); },
                      [&] { source->_writeFileData(true); }));
    EXPECT_EQ(body + "tail8byt", file.written);
    EXPECT_EQ("HTTP/1.1", source->getRecvBuffer());
    // A reset drops the room as well: the source may wait long for its next connection.
    source->bodyWithHead(body);
    source->_reset(TS::ResetType::FULL);
    EXPECT_LE(source->getRecvBuffer().capacity(), TS::S_KEPT_RECV_CAPACITY);
}

// A pass takes what the socket holds in reads larger than a range's first 64 KiB: one read of
// 64 KiB per readable socket left the download manager's one thread more passes, writes and
// block-map updates per byte than it has time for when ten downloads run at once.
TEST_F(CLITCPSourceTest, OnePassTakesWhatTheSocketHolds) {
    DWNetTcpSocket* remote = connect();
    ASSERT_NE(nullptr, remote);
    sendAll(remote, "HTTP/1.1 206 Partial Content\r\nContent-Length: 300000\r\n\r\n");
    ASSERT_TRUE(readHead());
    std::string body(300000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 1000);
    source->request(0, static_cast<int64_t>(body.size()));
    // 120,000 bytes fit in a loopback socket's first receive buffer.
    const size_t first = 120000;
    sendAll(remote, body.substr(0, first));
    int queued = 0;
    ASSERT_TRUE(until([&] { return queued == static_cast<int>(first); },
                      [&] { ioctl(source->getSocket()->socket, FIONREAD, &queued); }));
    source->_writeFileData(true);
    EXPECT_EQ(body.substr(0, first), file.written);
    ASSERT_EQ(1u, file.writes.size());
    sendAll(remote, body.substr(first));
    ASSERT_TRUE(until([&] { return source->getRequests().empty(); },
                      [&] { source->_writeFileData(true); }));
    EXPECT_EQ(body, file.written);
    // Every write follows the one before it, none larger than a read.
    int64_t at = 0;
    for (const auto& [offset, count] : file.writes) {
        EXPECT_EQ(at, offset);
        EXPECT_LE(count, TS::S_BODY_READ);
        at += count;
    }
}

// Sources of one thread share a read buffer. A write that leads to another source's reads
// (the file moving its other sources) must not reuse the buffer the first still holds: the
// bytes behind its range, the next head, are kept after the write.
TEST_F(CLITCPSourceTest, AReadDuringAWriteKeepsTheBytesBehindTheRange) {
    DWNetTcpSocket* remote = connect();
    ASSERT_NE(nullptr, remote);
    FakeFile otherFile;
    otherFile.services = &services;
    TestSource other(&otherFile, record, clock.clock());
    other.destination = origin.host();
    ASSERT_TRUE(other._openSocket(true, origin.host()));
    DWNetTcpSocket* otherRemote = origin.accept();
    ASSERT_NE(nullptr, otherRemote);
    sendAll(remote, "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\n");
    sendAll(otherRemote, "HTTP/1.1 206 Partial Content\r\nContent-Length: 13\r\n\r\n");
    ASSERT_TRUE(readHead());
    ASSERT_TRUE(until([&] { return other._gotResponse(); }, [] {}));
    source->request(0, 5);
    other.request(0, 13);
    sendAll(otherRemote, "bbbbbbbbbbbbb");
    sendAll(remote, "aaaaaHTTP/1.1");
    // Both bodies wait in their sockets before the first read.
    for (TestSource* reader : {source.get(), &other}) {
        int queued = 0;
        ASSERT_TRUE(until([&] { return queued == 13; },
                          [&] { ioctl(reader->getSocket()->socket, FIONREAD, &queued); }));
    }
    file.onWrite = [&] { other._writeFileData(true); };
    source->_writeFileData(true);
    EXPECT_EQ("aaaaa", file.written);
    EXPECT_EQ("bbbbbbbbbbbbb", otherFile.written);
    EXPECT_EQ("HTTP/1.1", source->getRecvBuffer());
    file.onWrite = nullptr;
}

// Body bytes read ahead on a worker are in the file at their offset before the update takes
// them, and the file is told so; past a write that failed there the update writes them; bytes
// no update took stay the connection's next ones.
TEST_F(CLITCPSourceTest, BytesReadAheadReachTheFileOnceAndInOrder) {
    DWNetTcpSocket* remote = bodyToFile(30);
    ASSERT_NE(nullptr, remote);
    const std::string path = dottedFile("ahead");
    const int writable = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writable, 0);
    ASSERT_GE(readOnly, 0);
    std::vector<char> lent(TS::S_BODY_PASS);
    DWForkJoin workers(2);
    const auto readAhead = [&](const std::string& bytes, int descriptor) {
        sendAll(remote, bytes);
        int queued = 0;
        EXPECT_TRUE(until([&] { return queued == static_cast<int>(bytes.size()); },
                          [&] { ioctl(source->getSocket()->socket, FIONREAD, &queued); }));
        file.aheadDescriptor = descriptor;
        TS::ReceiveAhead* job = source->prepareReceiveAhead();
        if (!job) return TS::ReceiveAhead();
        job->target = lent.data();
        TS::receiveAhead({job}, workers);
        return *job;
    };

    TS::ReceiveAhead job = readAhead("aaaaaaaaaa", writable);
    EXPECT_EQ(10, job.received);
    EXPECT_EQ(10, job.written);
    EXPECT_EQ(std::string(10, 'a'), DWTest::readFile(path).substr(100, 10));
    source->_writeFileData(true);

    job = readAhead("bbbbbbbbbb", readOnly);
    EXPECT_EQ(10, job.received);
    EXPECT_EQ(0, job.written);
    source->_writeFileData(true);

    readAhead("cccccccccc", writable);
    source->bufferReceivedAhead();
    EXPECT_FALSE(source->hasReceivedAhead());
    EXPECT_EQ(std::string(10, 'c'), source->getRecvBuffer());
    source->_writeFileData(true);

    EXPECT_EQ(std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c'), file.written);
    EXPECT_EQ((std::vector<int64_t>{10, 0}), file.writtenAhead);
    EXPECT_TRUE(source->getRequests().empty());
    ::close(writable);
    ::close(readOnly);
}

// Bytes a batch receives ahead on the workers, while the manager serves other sockets, stay
// the workers' until it ends: the update that takes them and the reset that drops them both wait
// for it first (through the manager), so neither reads the socket nor frees the job beside a
// worker. Taken, they went to the file there, once.
TEST_F(CLITCPSourceTest, ABatchReceivingAheadEndsBeforeItsSourceTakesOrDropsTheBytes) {
    DWNetTcpSocket* remote = bodyToFile(20);
    ASSERT_NE(nullptr, remote);
    const std::string path = dottedFile("batch");
    const int writable = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writable, 0);
    file.aheadDescriptor = writable;
    std::vector<char> lent(TS::S_BODY_PASS);
    DWForkJoin workers(2);
    std::unique_ptr<CLIReceiveAheadBatch> batch;
    std::atomic<int> ended{0};
    services.onFinishReceiveAhead = [&] {
        if (batch) batch->finish();
    };
    const auto start = [&](const std::string& bytes) {
        sendAll(remote, bytes);
        int queued = 0;
        EXPECT_TRUE(until([&] { return queued == static_cast<int>(bytes.size()); },
                          [&] { ioctl(source->getSocket()->socket, FIONREAD, &queued); }));
        TS::ReceiveAhead* job = source->prepareReceiveAhead();
        if (!job) return false;
        job->target = lent.data();
        batch = std::make_unique<CLIReceiveAheadBatch>(std::vector<TS::ReceiveAhead*>{job}, workers,
                                                       [&] { ended.fetch_add(1); });
        return true;
    };

    ASSERT_TRUE(start("aaaaaaaaaa"));
    source->_writeFileData(true);
    EXPECT_EQ(1, services.receiveAheadWaits);
    EXPECT_TRUE(batch->finished());
    EXPECT_EQ(1, ended.load());
    EXPECT_EQ(std::string(10, 'a'), file.written);
    EXPECT_EQ(std::vector<int64_t>{10}, file.writtenAhead);
    EXPECT_EQ(std::string(10, 'a'), DWTest::readFile(path).substr(100, 10));

    ASSERT_TRUE(start("bbbbbbbbbb"));
    source->_reset(TS::ResetType::FULL);
    EXPECT_EQ(2, services.receiveAheadWaits);
    EXPECT_TRUE(batch->finished());
    EXPECT_EQ(2, ended.load());
    EXPECT_FALSE(source->hasReceivedAhead());
    EXPECT_EQ(std::string(10, 'a'), file.written);
    // Without bytes received ahead nothing waits.
    source->_reset(TS::ResetType::FULL);
    EXPECT_EQ(2, services.receiveAheadWaits);
    services.onFinishReceiveAhead = nullptr;
    batch.reset();
    ::close(writable);
}

// A wait's receives, each read on one thread while another writes it to the file and the rest
// digest it behind: every job's file holds what its read took, at its offset and nothing more,
// and its digests are those of every whole piece of those bytes, as one pass over them would
// take them; a job without a block size gets none. The bytes come while they are read, so the
// reads stop at any point, a piece or a span boundary or between.
TEST(CLITCPSourceReceiveAheadTest, EachJobIsWrittenAndDigestedAsItIsRead) {
    constexpr int64_t block = 5 * CLIHashBlockBlame::S_PIECE + 1000;
    const int64_t size = 3 * TS::S_DIGEST_SPAN + 12345;
    std::string bytes(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    const std::string folder = DWTest::makeTempDir("receive-ahead");
    DWForkJoin workers(3);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        struct Lane {
            int pair[2] = {-1, -1};
            int file = -1;
            std::vector<char> target;
            TS::ReceiveAhead job;
        };
        std::vector<Lane> lanes(3);
        std::vector<std::thread> senders;
        // However the round ends: the senders stop once nothing reads, then everything closes.
        struct Ending {
            std::vector<Lane>& lanes;
            std::vector<std::thread>& senders;
            ~Ending() {
                for (Lane& lane : lanes) ::shutdown(lane.pair[0], SHUT_RDWR);
                for (std::thread& sender : senders) sender.join();
                for (Lane& lane : lanes)
                    for (int descriptor : {lane.pair[0], lane.pair[1], lane.file})
                        if (descriptor >= 0) ::close(descriptor);
            }
        } ending{lanes, senders};
        std::vector<TS::ReceiveAhead*> jobs;
        for (size_t i = 0; i < lanes.size(); ++i) {
            Lane& lane = lanes[i];
            ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, lane.pair));
            const std::string path = folder + "/" + std::to_string(round) + "-" + std::to_string(i);
            lane.file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(lane.file, 0);
            lane.target.resize(static_cast<size_t>(size));
            lane.job.descriptor = lane.pair[0];
            lane.job.target = lane.target.data();
            lane.job.length = size;
            lane.job.fileDescriptor = lane.file;
            lane.job.blameBlockSize = block;
            jobs.push_back(&lane.job);
        }
        lanes[0].job.offset = 7;  // neither spans nor hash blocks start at a piece
        lanes[1].job.offset = 3 * block;
        lanes[2].job.offset = 7;
        lanes[2].job.blameBlockSize = 0;
        // The first round finds the bytes waiting (as many as the socket holds); later ones
        // read while the bytes come.
        std::vector<int64_t> queued(lanes.size(), 0);
        for (size_t i = 0; i < lanes.size(); ++i) {
            const int socket = lanes[i].pair[1];
            if (round == 0) {
                const int room = static_cast<int>(4 * size);
                if (setsockopt(socket, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof(room)) != 0)
                    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
                while (queued[i] < size) {
                    const ssize_t n =
                        ::send(socket, bytes.data() + queued[i],
                               static_cast<size_t>(size - queued[i]), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n <= 0) break;
                    queued[i] += n;
                }
                ASSERT_GT(queued[i], TS::S_AHEAD_PIECE);
                continue;
            }
            senders.emplace_back([&bytes, socket] {
                for (size_t at = 0; at < bytes.size();) {
                    const ssize_t n =
                        ::send(socket, bytes.data() + at,
                               std::min<size_t>(bytes.size() - at, 50000), MSG_NOSIGNAL);
                    if (n <= 0) return;
                    at += static_cast<size_t>(n);
                }
            });
        }
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(60000));
        for (Lane& lane : lanes) {
            int waiting = 0;
            while ((ioctl(lane.pair[0], FIONREAD, &waiting) != 0 || waiting == 0) &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
        }
        TS::receiveAhead(jobs, workers);
        for (size_t i = 0; i < lanes.size(); ++i) {
            SCOPED_TRACE(i);
            const TS::ReceiveAhead& job = lanes[i].job;
            EXPECT_GT(job.received, 0);
            if (job.received <= 0) continue;
            if (round == 0) {
                EXPECT_EQ(queued[i], job.received);
            }
            EXPECT_EQ(job.received, job.written);
            const std::string got = bytes.substr(0, static_cast<size_t>(job.received));
            EXPECT_EQ(got, std::string(lanes[i].target.data(), got.size()));
            std::string inFile(static_cast<size_t>(job.offset + job.received) + 1, '\1');
            const ssize_t n = ::pread(lanes[i].file, inFile.data(), inFile.size(), 0);
            EXPECT_EQ(job.offset + job.received, n);
            EXPECT_EQ(got, inFile.substr(static_cast<size_t>(job.offset), got.size()));
            CLIHashBlockBlame::PieceDigests whole;
            CLIHashBlockBlame::digestPieces(job.blameBlockSize, job.offset, got.data(), 0,
                                            job.received, whole);
            EXPECT_EQ(whole.pieces, job.digests.pieces);
            if (job.blameBlockSize == 0) continue;
            if (round == 0) {
                EXPECT_GT(whole.pieces.size(), 5u);
            }
            EXPECT_EQ(block, job.digests.hashBlockSize);
        }
    }
}

TEST_F(CLITCPSourceTest, ResetKindsAndCancelledRanges) {
    CLISourcesTestFakes::QueueState state;
    FakeFile other;
    ASSERT_NE(nullptr, connect());
    source->setState(&state);
    source->request(0, 1024);
    source->request(4096, 1024, &other);
    source->request(8192, -1);
    source->queue("GET");
    DWNetTcpSocket* socket = source->getSocket();
    const DWProxyConnector* connector = source->getConnector();

    source->_reset(TS::ResetType::RESEND);
    EXPECT_EQ(socket, source->getSocket());
    EXPECT_EQ(1, services.entries);
    EXPECT_TRUE(source->getRequests().empty());
    EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{0, 1024}, {8192, -1}}),
              state.cancelledPairs());
    EXPECT_EQ(1, file.statesClosed);

    source->_reset(TS::ResetType::RECONNECT);
    EXPECT_EQ(nullptr, source->getSocket());
    EXPECT_EQ(0, services.entries);
    EXPECT_EQ(connector, source->getConnector());
    EXPECT_TRUE(source->_openSocket(false, origin.host()));
    EXPECT_EQ(1, source->connectorsMade);
    EXPECT_NE(nullptr, origin.accept());

    source->_reset(TS::ResetType::FULL);
    EXPECT_EQ(nullptr, source->getConnector());
    EXPECT_TRUE(
        DWTestLog::loggedText("Resetting source 'test-source' for "
                              "'http://origin.test/file.bin?token=****', cancelling 3"));
}

// A proxy that refuses CONNECT: the connector drops it and the source goes on direct.
TEST_F(CLITCPSourceTest, NegotiationErrorReconnectsThroughTheNextCandidate) {
    Listener proxy;
    source->proxy = proxy.host();
    ASSERT_TRUE(source->_openSocket(false, origin.host()));
    DWNetTcpSocket* proxySide = proxy.accept();
    ASSERT_NE(nullptr, proxySide);
    const DWProxyConnector* connector = source->getConnector();
    std::string connect;
    until([&] { return connect.find("\r\n\r\n") != std::string::npos; },
          [&] {
              source->_send();
              DWNetTcpSocketRecvAppend(proxySide, connect, 4096);
          });
    EXPECT_EQ(0u, connect.find("CONNECT " + origin.host()));
    sendAll(proxySide, "HTTP/1.1 500 No\r\nContent-Length: 0\r\n\r\n");
    DWNetTcpSocket* direct = nullptr;
    until([&] { return (direct = DWNetTcpPortAccept(origin.port)) != nullptr; },
          [&] { source->_gotResponse(); });
    ASSERT_NE(nullptr, direct);
    origin.accepted.push_back(direct);
    EXPECT_EQ(connector, source->getConnector());
    EXPECT_EQ(origin.host(), source->getConnector()->getConnectionAddress());
    EXPECT_EQ(1, services.entries);
}

// A budget spent to 0 under a file limit of 0 stays 0 at the refill; the next refill after the
// limit is lifted reads again.
TEST_F(CLITCPSourceTest, ReceiveBudgetOfZeroReadsNothing) {
    file.recvLimit = 0;
    DWNetTcpSocket* remote = connect();
    ASSERT_NE(nullptr, remote);
    source->setRecvBudget(0);
    sendAll(remote, "HTTP/1.1 200 OK\r\n\r\n");
    usleep(20000);
    EXPECT_FALSE(source->_gotResponse());
    EXPECT_EQ(0, source->getRecvBudget());
    EXPECT_TRUE(source->getRecvBuffer().empty());
    file.recvLimit = -1;
    clock.advance(TS::S_MIN_REFILL_USEC + 1);
    EXPECT_TRUE(readHead());
}

TEST_F(CLITCPSourceTest, SendFileDataHeadFirstThenBody) {
    DWNetTcpSocket* remote = connect();
    ASSERT_NE(nullptr, remote);
    until([&] { return &source->getConnector()->getState() == &DWProxyConnector::S_CONNECTED; },
          [&] { source->_send(); });
    source->queue("HEAD;");
    int64_t total = 0;
    until([&] { return total == 10; },
          [&] { total += source->_sendFileData(total, 10 - total, &file); });
    EXPECT_EQ(10, source->getBytesSent());
    std::string got;
    until([&] { return got.size() >= 15; }, [&] { DWNetTcpSocketRecvAppend(remote, got, 100); });
    EXPECT_EQ("HEAD;0123456789", got);

    source->_shutdownSocket("BYE");
    EXPECT_EQ(std::vector<std::string>{"BYE"}, services.farewells);
    EXPECT_EQ(nullptr, source->getSocket());
    EXPECT_EQ(0, services.entries);
    EXPECT_NE(nullptr, source->getConnector());
}

}  // namespace
