// The cache-request hand-over between the local interface and the download manager, and the
// per-file list: taking a burst in one pass, attaching, the shared file handle, the 8 KiB rule,
// the noRetry destruction and the close path, over real loopback sockets where a socket matters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "CLICacheRequest.h"
#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadManager_File.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLILocalhostManager.h"
#include "CLIManagerFixture.h"
#include "CLISharedData.h"
#include "CLISignal.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWNet.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
using File = CLIDownloadManager::File;
using CLIEngineTestFakes::CLITestObjectFactory;
using TestPeer = CLIDownloadManagerTestPeer;
const std::string S_URL = "http://127.0.0.1:8080/big.bin";

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// Counts its updates and serves nothing: what the 8 KiB rule lets through shows here.
class CountingRequest : public CLICacheRequest {
public:
    using CLICacheRequest::CLICacheRequest;
    bool update(bool, bool) override {
        ++updates;
        return finish;
    }
    void served(int64_t bytes) { m_bytesSent = bytes; }
    int updates = 0;
    bool finish = false;
};

class NoRetryFile : public File {
public:
    using File::File;
    void setNoRetry() { _noRetry = true; }
};

struct Connection {
    DWNetTcpSocket* client = nullptr;
    DWNetTcpSocket* server = nullptr;
};

class CacheRequestsTest : public CLIManagerFixture<CLITestObjectFactory> {
protected:
    CacheRequestsTest() : CLIManagerFixture(DWManualClock().now()) {}
    void SetUp() override {
        DWTestLog::captureAll("*,TRACE+");
        global.setString(CLIGlobalData::installPath, "/tmp/x/Debug/app");
        global.setString(CLIGlobalData::webServer, "SkyloomTest/1.0");
        localhost = std::make_unique<CLILocalhostManager>(&shared, &global, nullptr, &config,
                                                          nullptr, nullptr, nullptr, nullptr, "");
        makeManager({.files = false, .localhost = localhost.get()});
        peer->startup();
        listener = DWNetTcpPortOpen("127.0.0.1:0");
        ASSERT_NE(nullptr, listener);
        dir = DWTest::makeTempDir("dmcache");
        record = newRecord(S_URL);
        DWTestLog::clearCaptured();
    }
    void TearDown() override {
        if (peer) peer->shutdown();
        peer.reset();
        manager.reset();
        for (const auto& returned : localhost->takeReturnedSockets())
            DWNetTcpSocketClose(returned.socket);
        localhost.reset();
        for (const Connection& c : connections) DWNetTcpSocketClose(c.client);
        DWNetTcpPortClose(listener);
    }
    boost::shared_ptr<CLIFileAttributes> newRecord(const std::string& url) {
        auto made = boost::shared_ptr<CLIFileAttributes>(
            new CLIFileAttributes(&global, &config, &shared, nullptr));
        made->setString(FA::S_URL, url);
        made->getData()->setBool(FA::S_NEW_DOWNLOAD_MECHANISM.getName(), true);
        made->setString(FA::S_STATUS, DWFileState::S_WAITING.toString());
        return made;
    }
    void setContent(const boost::shared_ptr<CLIFileAttributes>& file, size_t size,
                    const DWFileState& state) {
        content.assign(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
        DWTest::writeFile(dir + "/big.bin", content);
        file->setString(FA::S_PATH, dir + "/big.bin");
        file->setInt64(FA::S_SIZE, static_cast<int64_t>(size));
        file->setInt64(FA::S_PROGRESS, static_cast<int64_t>(size));
        file->setInt64(FA::S_SERVABLE_PROGRESS, static_cast<int64_t>(size));
        file->setString(FA::S_STATUS, state.toString());
    }
    Connection connect() {
        Connection c;
        c.client = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(listener));
        int want = -1;
        for (int i = 0; i < 5000 && (!c.server || want != 0); ++i) {
            if (!c.server) c.server = DWNetTcpPortAccept(listener);
            DWNetTcpSocketOpenContinue(c.client, &want);
            if (!c.server || want != 0) usleep(1000);
        }
        EXPECT_NE(nullptr, c.server);
        connections.push_back(c);
        return c;
    }
    // A request as the local connection hands it over, over a fresh loopback connection.
    std::shared_ptr<CLICacheRequest> handOver(const boost::shared_ptr<CLIFileAttributes>& file,
                                              const std::string& head = "GET /api HTTP/1.1") {
        const Connection c = connect();
        DWData request;
        request.deserialize(head + "\r\n\r\n");
        auto made = std::make_shared<CLICacheRequest>(c.server, false, &global, &config, file,
                                                      request, "", clock.clock());
        localhost->pushCacheRequest(made);
        return made;
    }
    std::shared_ptr<CountingRequest> counting(const std::string& range = "") {
        DWData request("GET /api HTTP/1.1");
        if (!range.empty()) request.addHeader("Range", range);
        return std::make_shared<CountingRequest>(nullptr, false, &global, &config, record, request,
                                                 "", clock.clock());
    }
    std::unique_ptr<File> newFile(const boost::shared_ptr<CLIFileAttributes>& file) {
        return std::make_unique<File>(&config, &shared, &global, manager.get(), file);
    }
    // One pass that does not sit out its wait.
    void wakeAndPass() {
        DWNetUdpPort* port = DWNetUdpPortOpen("127.0.0.1:0", false);
        ASSERT_NE(nullptr, port);
        DWNetUdpPortSend(port, global.getString(CLIGlobalData::downloadManagerSignalHost),
                         CLISignal::token().data(), CLISignal::token().size());
        DWNetUdpPortClose(port);
        peer->loopPass();
    }
    std::string receiveAll(DWNetTcpSocket* client, size_t bytes) {
        std::string got;
        for (int i = 0; i < 5000 && got.size() < bytes; ++i)
            if (DWNetTcpSocketRecvAppend(client, got, 1 << 20) == 0) usleep(1000);
        return got;
    }

    // Outlived by the fixture's manager: TearDown drops the manager first.
    std::unique_ptr<CLILocalhostManager> localhost;
    DWNetTcpPort* listener = nullptr;
    std::string dir;
    std::string content;
    boost::shared_ptr<CLIFileAttributes> record;
    std::vector<Connection> connections;
};

// Both requests of one burst are taken in the same pass; with no open download they wait.
TEST_F(CacheRequestsTest, BurstIsTakenInOnePass) {
    auto first = handOver(record);
    auto second = handOver(record);
    wakeAndPass();
    EXPECT_EQ(1u, DWTestLog::countLogged("Transferred 2 cache request(s)."));
    ASSERT_EQ(2u, peer->waiting().size());
    EXPECT_EQ(first, peer->waiting().front());
    for (const auto& request : {first, second}) {
        EXPECT_EQ(nullptr, request->getFile());
        EXPECT_NE(nullptr, request->getEventSetEntry());
        EXPECT_EQ(static_cast<CLIDownloadManager::Peer*>(request.get()),
                  DWNetTcpSocketGetData(request->getSocket()));
    }
    EXPECT_EQ(nullptr, localhost->popCacheRequest());
    // Shut-down closes the waiting ones; their connections end.
    const std::weak_ptr<CLICacheRequest> gone = first;
    first.reset();
    second.reset();
    peer->shutdown();
    peer.reset();
    EXPECT_TRUE(gone.expired());
    const auto returned = localhost->takeReturnedSockets();
    ASSERT_EQ(2u, returned.size());
    for (const auto& socket : returned) {
        EXPECT_FALSE(socket.keepAlive);
        EXPECT_EQ(nullptr, DWNetTcpSocketGetData(socket.socket));
        DWNetTcpSocketClose(socket.socket);
    }
}

// A waiting request is visited once a second; the one whose download never came is
// redirected to the origin there and its socket comes back.
TEST_F(CacheRequestsTest, WaitingRequestIsRedirectedTopDown) {
    std::weak_ptr<CLICacheRequest> request = handOver(record);
    const DWNetTcpSocket* client = connections.back().client;
    wakeAndPass();
    ASSERT_FALSE(request.expired());
    clock.advance(31 * 1000000);
    wakeAndPass();
    EXPECT_TRUE(request.expired());
    EXPECT_TRUE(
        DWTestLog::loggedText("Cache request requested destruction when updating top-down "
                              "for '" +
                              S_URL + "', closing."));
    const auto returned = localhost->takeReturnedSockets();
    ASSERT_EQ(1u, returned.size());
    EXPECT_TRUE(returned[0].keepAlive);
    DWNetTcpSocketClose(returned[0].socket);
    const std::string reply = receiveAll(const_cast<DWNetTcpSocket*>(client), 1);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 302 Found\r\n")) << reply;
    EXPECT_NE(std::string::npos, reply.find("Location: " + S_URL + "\r\n"));
}

// A request of an open download is attached at once and shares its handle; one that came
// before its download waits and joins when the download opens (as _openFile does it).
TEST_F(CacheRequestsTest, AttachedToTheOpenDownloadWithItsHandle) {
    auto file = newFile(record);
    File* open = file.get();
    peer->addFile(std::move(file));
    auto first = handOver(record);
    auto second = handOver(record);
    auto other = newRecord("http://127.0.0.1:8080/other.bin");
    auto early = handOver(other);
    wakeAndPass();
    EXPECT_EQ(open, first->getFile());
    EXPECT_EQ(open, second->getFile());
    ASSERT_EQ(2u, open->getCacheRequests().size());
    ASSERT_TRUE(open->getFileHandle());
    EXPECT_FALSE(open->getFileHandle()->isOpenForDownload());
    EXPECT_EQ(open->getFileHandle(), first->getFileHandle());
    EXPECT_EQ(open->getFileHandle(), second->getFileHandle());
    ASSERT_EQ(1u, peer->waiting().size());
    EXPECT_EQ(early, peer->waiting().front());

    auto later = newFile(other);
    later->setFileHandle(boost::make_shared<CLIFileHandle>());
    const auto handle = later->getFileHandle();
    EXPECT_FALSE(peer->attach(early, nullptr));
    EXPECT_TRUE(peer->attach(early, later.get()));
    EXPECT_TRUE(peer->waiting().empty());
    EXPECT_EQ(later.get(), early->getFile());
    EXPECT_EQ(handle, early->getFileHandle());
    // Gone with its download: the request goes back to the manager's waiting list.
    later.reset();
    EXPECT_EQ(nullptr, early->getFile());
    ASSERT_EQ(1u, peer->waiting().size());
    EXPECT_EQ(handle, early->getFileHandle());
}

// Serves of a complete file open handles of their own; when a restream's download takes them
// all, each reads through the download's handle and its own serve side is closed.
TEST_F(CacheRequestsTest, RequestsWithHandlesOfTheirOwnShareTheDownloads) {
    setContent(record, 100, DWFileState::S_COMPLETE);
    const std::string path = record->getString(FA::S_PATH);
    auto file = newFile(record);
    file->setFileHandle(boost::make_shared<CLIFileHandle>());
    const auto shared = file->getFileHandle();
    auto first = counting();
    auto second = counting();
    boost::weak_ptr<CLIFileHandle> firstOwn, secondOwn;
    {
        const auto own1 = boost::make_shared<CLIFileHandle>();
        const auto own2 = boost::make_shared<CLIFileHandle>();
        own1->openForServe(path);
        own2->openForServe(path);
        ASSERT_TRUE(own1->isOpenForServe());
        first->setFileHandle(own1);
        second->setFileHandle(own2);
        firstOwn = own1;
        secondOwn = own2;
    }
    file->addCacheRequest(first);
    file->addCacheRequest(second);
    EXPECT_EQ(shared, file->getFileHandle());
    EXPECT_EQ(shared, first->getFileHandle());
    EXPECT_EQ(shared, second->getFileHandle());
    // Released, their serve sides closed first (no "still open" warning).
    EXPECT_TRUE(firstOwn.expired());
    EXPECT_TRUE(secondOwn.expired());
    EXPECT_EQ(0u, DWTestLog::countLogged("File still open for serving"));
    EXPECT_EQ(2u, file->getCacheRequests().size());
    // A request's own handle is adopted by a download that has none.
    auto bare = newFile(record);
    auto own = counting();
    const auto handle = boost::make_shared<CLIFileHandle>();
    own->setFileHandle(handle);
    bare->addCacheRequest(own);
    EXPECT_EQ(handle, bare->getFileHandle());
}

// A request that ends at its first update goes back at once: without keep-alive when its
// response was cut, with it when a whole reply went out.
TEST_F(CacheRequestsTest, FirstUpdateThatEndsReturnsTheSocket) {
    struct Case {
        const char* state;
        bool deleted;
        bool keepAlive;
        const char* reply;
    } cases[] = {
        {"WAITING", true, false, ""},
        {"NOTFOUND", false, true, "HTTP/1.1 404 Not Found\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        DWTestLog::clearCaptured();
        record->setString(FA::S_STATUS, c.state);
        record->setBool(FA::S_DELETE, c.deleted);
        std::weak_ptr<CLICacheRequest> request = handOver(record);
        const DWNetTcpSocket* client = connections.back().client;
        wakeAndPass();
        EXPECT_TRUE(request.expired());
        EXPECT_TRUE(peer->waiting().empty());
        EXPECT_EQ(1u, DWTestLog::countLogged("Cache request requested destruction when updating "
                                             "for '" +
                                             S_URL + "', closing."));
        const auto returned = localhost->takeReturnedSockets();
        ASSERT_EQ(1u, returned.size());
        EXPECT_EQ(c.keepAlive, returned[0].keepAlive);
        EXPECT_EQ(0u, receiveAll(const_cast<DWNetTcpSocket*>(client), std::string(c.reply).size())
                          .find(c.reply));
        DWNetTcpSocketClose(returned[0].socket);
    }
}

TEST_F(CacheRequestsTest, UpdatesWaitForEightKilobytesUnlessRangedOrComplete) {
    setContent(record, 200000, DWFileState::S_DOWNLOADING);
    record->setInt64(FA::S_SERVABLE_PROGRESS, 100000);
    auto file = newFile(record);
    auto plain = counting();
    auto ranged = counting("bytes=0-99");
    file->addCacheRequest(plain);
    file->addCacheRequest(ranged);
    plain->served(95000);
    ranged->served(95000);
    file->_updateCacheRequests();
    EXPECT_EQ(0, plain->updates);
    EXPECT_EQ(1, ranged->updates);
    const auto lines = DWTestLog::capturedWith(
        "Not updating cache request because diff '4.88KB' is less than read size '8.00KB'");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(DWLog::TRACE.toString(), lines[0].severity);

    record->setInt64(FA::S_SERVABLE_PROGRESS, 103191);
    file->_updateCacheRequests();
    EXPECT_EQ(0, plain->updates);
    record->setInt64(FA::S_SERVABLE_PROGRESS, 103192);
    file->_updateCacheRequests();
    EXPECT_EQ(1, plain->updates);
    EXPECT_EQ(3, ranged->updates);

    record->setString(FA::S_STATUS, DWFileState::S_COMPLETE.toString());
    plain->served(103192);
    file->_updateCacheRequests();
    EXPECT_EQ(2, plain->updates);

    // One that asks to end is closed and leaves the file.
    const std::weak_ptr<CLICacheRequest> gone = plain;
    plain->finish = true;
    plain.reset();
    file->_updateCacheRequests();
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(1u, file->getCacheRequests().size());
    EXPECT_TRUE(
        DWTestLog::loggedText("Cache request requested self-termination on general "
                              "update."));
}

// A download that goes for good with noRetry: each of its requests has one last update (the
// browser gets "PAUSED") and its socket comes back kept alive.
TEST_F(CacheRequestsTest, NoRetryDestructionAnswersAndKeepsTheConnections) {
    auto file = std::make_unique<NoRetryFile>(&config, &shared, &global, manager.get(), record);
    file->setNoRetry();
    peer->addFile(std::move(file));
    std::weak_ptr<CLICacheRequest> first = handOver(record);
    std::weak_ptr<CLICacheRequest> second = handOver(record);
    wakeAndPass();
    ASSERT_FALSE(first.expired());
    ASSERT_FALSE(second.expired());
    record->setString(FA::S_STATUS, DWFileState::S_PAUSED.toString());
    record->setBool(FA::S_NO_RETRY, true);
    DWTestLog::clearCaptured();
    peer->removeFile(record->getKey());
    EXPECT_EQ(2u, DWTestLog::countLogged("Updating cache request for '" + S_URL + "'"));
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(second.expired());
    EXPECT_TRUE(peer->waiting().empty());
    const auto returned = localhost->takeReturnedSockets();
    ASSERT_EQ(2u, returned.size());
    for (const auto& socket : returned) {
        EXPECT_TRUE(socket.keepAlive);
        DWNetTcpSocketClose(socket.socket);
    }
    for (size_t i = 0; i < 2; ++i) {
        const std::string reply = receiveAll(connections[i].client, 1);
        EXPECT_EQ(0u, reply.find("HTTP/1.1 400 Bad Request\r\n")) << reply;
        EXPECT_EQ("PAUSED", reply.substr(reply.size() - 6));
    }
}

// Closing an attached request: out of its file and the manager, its socket back once, one
// wake-up datagram (socat listens on the local interface's port), deleted once.
TEST_F(CacheRequestsTest, CloseReturnsTheSocketOnceAndWakesTheLocalInterface) {
    if (!DWTest::haveProgram("socat")) GTEST_SKIP() << "socat missing";
    const uint16_t port = DWTest::freeUdpPort();
    const std::string heard = dir + "/heard";
    DWTest::ChildProcess socat;
    ASSERT_TRUE(socat.start({"socat", "-u", "UDP-RECV:" + std::to_string(port) + ",bind=127.0.0.1",
                             "OPEN:" + heard + ",creat,append"}));
    ASSERT_TRUE(DWTest::waitForUdpPort(port));
    global.setString(CLIGlobalData::localhostManagerSignalHost,
                     "127.0.0.1:" + std::to_string(port));
    auto file = newFile(record);
    File* open = file.get();
    peer->addFile(std::move(file));
    auto request = handOver(record);
    wakeAndPass();
    ASSERT_EQ(open, request->getFile());
    const std::weak_ptr<CLICacheRequest> gone = request;
    DWNetTcpSocket* socket = request->getSocket();
    DWTestLog::clearCaptured();
    peer->close(request, true);
    request.reset();
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(open->getCacheRequests().empty());
    EXPECT_TRUE(peer->waiting().empty());
    EXPECT_EQ(nullptr, DWNetTcpSocketGetData(socket));
    const auto returned = localhost->takeReturnedSockets();
    ASSERT_EQ(1u, returned.size());
    EXPECT_EQ(socket, returned[0].socket);
    EXPECT_TRUE(returned[0].keepAlive);
    DWNetTcpSocketClose(socket);
    EXPECT_EQ(1u, DWTestLog::countLogged("Destroying cache request for '" + S_URL + "'"));
    EXPECT_EQ(0, record->calc64(FA::S_ACTIVE_STREAM_COUNT));
    // socat writes the datagram when it gets its turn, late on a loaded machine; the bound only
    // ends the wait for one that never comes.
    for (int waited = 0; waited < DWTest::scaledMs(60000) && DWTest::readFile(heard).empty();
         ++waited)
        usleep(1000);
    usleep(50000);
    // One wake-up, which carries this run's token.
    EXPECT_EQ(CLISignal::token(), DWTest::readFile(heard));
}

// Serves of one download read through its handle: its serve side opens once for them all,
// stays open while another holds the handle, and closes with the last holder (here the
// download); the sockets given back in one pass wake the local interface once.
TEST_F(CacheRequestsTest, ServesOfOneDownloadShareOneServeSideAndOneWakeUp) {
    DWNetUdpPort* wakeUps = DWNetUdpPortOpen("127.0.0.1:0", false);
    ASSERT_NE(nullptr, wakeUps);
    global.setString(CLIGlobalData::localhostManagerSignalHost, DWNetUdpPortGetLocalHost(wakeUps));
    setContent(record, 1000, DWFileState::S_COMPLETE);
    const std::string path = record->getString(FA::S_PATH);
    auto file = newFile(record);
    file->setFileHandle(boost::make_shared<CLIFileHandle>());
    const boost::weak_ptr<CLIFileHandle> handle = file->getFileHandle();
    peer->addFile(std::move(file));
    std::vector<DWNetTcpSocket*> clients;
    for (int i = 0; i < 3; ++i) {
        handOver(record, "GET /api HTTP/1.1\r\nConnection: keep-alive");
        clients.push_back(connections.back().client);
    }
    DWTestLog::clearCaptured();
    wakeAndPass();
    for (DWNetTcpSocket* client : clients) {
        const std::string reply = receiveAll(client, 1);
        const std::string whole = reply + receiveAll(client, content.size());
        ASSERT_GE(whole.size(), content.size());
        EXPECT_EQ(0u, whole.find("HTTP/1.1 200 OK\r\n"));
        EXPECT_EQ(content, whole.substr(whole.size() - content.size()));
    }
    const auto returned = localhost->takeReturnedSockets();
    ASSERT_EQ(3u, returned.size());
    for (const auto& socket : returned) {
        EXPECT_TRUE(socket.keepAlive);
        DWNetTcpSocketClose(socket.socket);
    }
    EXPECT_EQ(1u, DWTestLog::countLogged("Successfully opened '" + path + "'"));
    EXPECT_EQ(1u, DWTestLog::countLogged("to wake up CLILocalhostManager thread."));
    std::string datagram, from;
    int heard = 0;
    // The first datagram may be late on a loaded machine; a second one would follow it at once.
    for (int i = 0, quiet = 0; i < DWTest::scaledMs(60000) && quiet < 50; ++i) {
        if (DWNetUdpPortRecv(wakeUps, datagram, from)) {
            ++heard;
            continue;
        }
        if (heard > 0) ++quiet;
        usleep(1000);
    }
    EXPECT_EQ(1, heard);
    ASSERT_FALSE(handle.expired());
    EXPECT_TRUE(handle.lock()->isOpenForServe());
    peer->removeFile(record->getKey());
    EXPECT_TRUE(handle.expired());
    EXPECT_EQ(0u, DWTestLog::countLogged("File still open for serving"));
    DWNetUdpPortClose(wakeUps);
}

// A complete file larger than the socket takes at once: the first update fills the socket,
// writability events carry the rest, and the whole response returns the socket kept alive.
TEST_F(CacheRequestsTest, StreamsOnWritabilityAndReturnsTheSocket) {
    setContent(record, 8 << 20, DWFileState::S_COMPLETE);
    std::weak_ptr<CLICacheRequest> request =
        handOver(record, "GET /api HTTP/1.1\r\nConnection: keep-alive");
    DWNetTcpSocket* client = connections.back().client;
    wakeAndPass();
    ASSERT_FALSE(request.expired());
    std::string got;
    std::vector<CLILocalhostManager::ReturnedSocket> returned;
    for (int i = 0; i < 2000 && returned.empty(); ++i) {
        DWNetTcpSocketRecvAppend(client, got, 1 << 20);
        peer->loopPass();
        returned = localhost->takeReturnedSockets();
    }
    ASSERT_EQ(1u, returned.size());
    EXPECT_TRUE(returned[0].keepAlive);
    EXPECT_TRUE(request.expired());
    DWNetTcpSocketClose(returned[0].socket);
    EXPECT_TRUE(DWTestLog::loggedText("Cache request requested destruction when updating for '" +
                                      S_URL + "', closing."));
    for (int i = 0; i < 5000 && DWNetTcpSocketIsAlive(client); ++i)
        if (DWNetTcpSocketRecvAppend(client, got, 1 << 20) == 0) usleep(1000);
    const size_t body = got.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, body);
    EXPECT_NE(std::string::npos, got.find("Connection: keep-alive\r\n"));
    EXPECT_TRUE(got.substr(body + 4) == content);
}

}  // namespace
