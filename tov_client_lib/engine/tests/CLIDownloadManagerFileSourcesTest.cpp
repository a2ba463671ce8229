// Sources of a download: target counts, the HTTP throttle, creation through the factory with
// scripted HTTP sources and fake peer sources, pooled and switched connections, closing, transfer
// recording, peer upload accounting, HTTP errors, the drop of HTTP connections on a hash failure
// (over the manager's real pool and loopback sockets) and the scheduler hand-off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "CLIConfig.h"
#include "CLIContigutronScheduler.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Sources.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityScheduler.h"
#include "CLIManagerFixture.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIScriptedSource.h"
#include "CLISharedData.h"
#include "CLISimpleScheduler.h"
#include "CLIZuriPayloads.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWHashAlgorithm.h"
#include "DWLockable.h"
#include "DWNet.h"
#include "DWProxyConnector.h"
#include "TestLog.h"
#include "TestSupport.h"

using File = CLIDownloadManager::File;

// Reaches the members the tests arrange.
class CLIDownloadManagerFileTestPeer {
public:
    // The reference is kept, not the ownership. Calling make() again destroys the file behind it,
    // so a peer must be built anew after each make().
    explicit CLIDownloadManagerFileTestPeer(File& file) : f(file) {}
    // The clock comes from the manager's own factory, so moving the fixture's manual clock can
    // also move this scheduler's time.
    void useSimpleScheduler() {
        f._simpleScheduler =
            std::make_unique<CLISimpleScheduler>(&f, f._manager->getFactory().getClock());
    }
    void setSearches(int32_t count, bool empty) {
        f._searchCount = count;
        f._emptySearchResult = empty;
    }
    void setDLPeers(int32_t n) { f._numDLPeers = n; }
    void setSimpleMode(bool on) { f._simpleDownloadMode = on; }
    void setMaxPeerUploadRatio(int64_t ratio) { f._maxPeerUploadRatio = ratio; }
    void setHashBlockSize(int64_t size) { f.m_hashBlockSize = size; }
    void setIntegrityScheduler(std::unique_ptr<CLIScheduler> scheduler) {
        f._integrityScheduler = std::move(scheduler);
    }
    // A plain look at a pointer the file manages. It goes back to null once the integrity source
    // is closed, so a caller must not keep it across closeSource().
    CLIDownloadManager::Source* integritySource() const { return f._integritySource; }
    // Returned by reference so that a test can read the interval and also write start, where 0
    // means that no wait is running.
    DWTimer& throttle() { return f._httpThrottleTimer; }
    std::string names() const { return f._dlstatSourceNameList; }
    std::string contents() const { return f._dlstatSourceContentBytesReceivedList; }
    std::string times() const { return f._dlstatSourceTimeList; }
    std::string codes() const { return f._dlstatSourceStatusList; }
    // Kept in microseconds, unlike the comma-separated time list, which holds milliseconds.
    int64_t peerTime() const { return f._dlstatPeerTime; }
    int64_t peerContent() const { return f._dlstatPeerContentBytesReceived; }
    // Empties the run's figures, as finishing a download does.
    void clearDlstat() {
        f._dlstatSourceNameList.clear();
        f._dlstatSourceContentBytesReceivedList.clear();
        f._dlstatSourceTimeList.clear();
        f._dlstatSourceStatusList.clear();
        // The totals, the search count and the peer count are zeroed together with the lists, so
        // that a file being torn down has nothing left from the run, including counts that a test
        // set by hand.
        f._dlstatTotalBytesReceived = f._dlstatTotalBytesSent = 0;
        f._dlstatPeerTime = f._dlstatPeerContentBytesReceived = f._dlstatPeerTotalBytesReceived = 0;
        f._searchCount = 0;
        f._numDLPeers = 0;
    }

private:
    File& f;
};

namespace {

using FA = DWFileAttributes;
using Peer = CLIDownloadManagerFileTestPeer;
// The address itself, as opposed to FA::S_URL, which is the record's key for it. The expected log
// lines and the GO_SIMPLE header are put together from this same constant.
const std::string S_URL = "http://127.0.0.1/f.bin";

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// One record, one manager and at most one file at a time. A test fills in the record, calls make()
// or openDownload(), drives the file directly and then reads the result from the factory's lists,
// the record, the shared queues and the captured log. Time passes only when a test advances the
// manual clock.
class FileSourcesTest : public CLIManagerFixture<CLIScriptedSourceFactory> {
protected:
    FileSourcesTest() : CLIManagerFixture(DWManualClock().now()) {}
    void SetUp() override {
        // Many expectations count log lines, some of them at low levels, so the capture has to be
        // running before the manager or a file is built.
        DWTestLog::captureAll("*,TRACE+");
        global.setString(CLIGlobalData::installPath, "/tmp/x/Debug/app");
        // With this false, a file of the new mechanism reports that no peers are available or
        // found, whatever its searches returned.
        global.setBool(CLIGlobalData::connectedToCn, true);
        makeManager();
        // The fixture shares ownership of the record with the files built over it, so values set
        // by a test survive when make() replaces the file.
        record = boost::shared_ptr<CLIFileAttributes>(
            new CLIFileAttributes(&global, &config, &shared, nullptr));
        record->setString(FA::S_URL, S_URL);
        // The default for the fixture. Tests that need hashes without a server's settings switch
        // this off and get SHA-1 over 256 KiB hash blocks.
        record->getData()->setBool(FA::S_NEW_DOWNLOAD_MECHANISM.getName(), true);
        dir = DWTest::makeTempDir("dmsources");
    }
    // The order matters. The file holds a raw pointer to the manager, so it goes before the
    // manager is shut down and destroyed. The sockets are closed last, when neither the file nor
    // the connection pool can still be using them.
    void TearDown() override {
        printLogIfFailed();
        if (file) {
            Peer(*file).clearDlstat();
            if (file->getFileHandle() && file->getFileHandle()->isOpenForDownload())
                file->getFileHandle()->closeForDownload();
        }
        file.reset();
        // Shutdown is the counterpart of startup(), so it runs just for tests that went through
        // startManager().
        if (started) CLIDownloadManagerTestPeer(*manager).shutdown();
        manager.reset();
        for (DWNetTcpSocket* socket : sockets) DWNetTcpSocketClose(socket);
    }
    // The manager's connection pool, and a Zuri port when asked.
    CLIPersistentConnectionPool& startManager(bool megaPort) {
        CLIDownloadManagerTestPeer peer(*manager);
        peer.startup();
        // Set right after startup(), so that TearDown shuts the manager down even if the test
        // stops early at a failed assertion. The returned pool belongs to the manager and must not
        // be used after it.
        started = true;
        if (megaPort) peer.setMegaPort(std::make_unique<CLIEngineTestFakes::FakeMegaPort>());
        return *manager->getConnectionPool();
    }
    // The server side of a connected loopback pair; the test closes both sides at the end.
    DWNetTcpSocket* connectedSocket() {
        // Port 0 lets the system choose a free port. The client then asks the port object for the
        // address it really got.
        DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:0");
        EXPECT_NE(nullptr, port);
        if (!port) return nullptr;
        DWNetTcpSocket* client = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(port));
        DWNetTcpSocket* server = nullptr;
        int want = -1;
        // Neither side blocks, so accepting and connecting are advanced in turns until the server
        // socket exists and the client wants nothing more (want is 0). The bound of 10,000 rounds
        // with 200 microseconds of sleep gives up after roughly two seconds instead of hanging the
        // run.
        for (int i = 0; client && i < 10000 && (!server || want != 0); ++i) {
            if (!server) server = DWNetTcpPortAccept(port);
            DWNetTcpSocketOpenContinue(client, &want);
            if (!server || want != 0) usleep(200);
        }
        DWNetTcpPortClose(port);
        // The client side is queued for closing here, but the server side is not. Whoever receives
        // it must either hand it to the connection pool or add it to sockets.
        if (client) sockets.push_back(client);
        EXPECT_NE(nullptr, server);
        return server;
    }
    void setBool(const FA::BoolKey& key, bool value) {
        record->getData()->setBool(key.getName(), value);
    }
    // A file object over the record as it stands.
    File& make() {
        // The new object is complete before the assignment destroys the old one, so for a moment
        // two files share the record. References and peers made from the old file are invalid
        // afterwards.
        file = std::make_unique<File>(&config, &shared, &global, manager.get(), record);
        return *file;
    }
    // A DOWNLOADING file with its content open and a fixture of the same size to serve.
    File& openDownload(int64_t size) {
        fixture = dir + "/origin.bin";
        std::string bytes(static_cast<size_t>(size), '\0');
        // The pattern repeats every 23 bytes, which does not divide the 1,024-byte block size.
        // Block 0 starts with 'a' and block 1 with 'm' (1024 % 23 is 12), so a block written at
        // the wrong offset shows up in a comparison.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
        DWTest::writeFile(fixture, bytes);
        factory.defaultScript.fixturePath = fixture;
        // Size, path and status go into the record before make(), so the file is built over a
        // download that is already under way.
        record->setInt64(FA::S_SIZE, size);
        record->setString(FA::S_PATH, dir + "/f.bin");
        record->setString(FA::S_STATUS, DWFileState::S_DOWNLOADING.toString());
        make();
        auto handle = boost::make_shared<CLIFileHandle>();
        // This mode truncates the file. Tests that want certain bytes or a block map on disk
        // therefore write them after openDownload(), and a loop that calls it again starts from an
        // empty file.
        EXPECT_TRUE(handle->openForDownload(dir + "/f.bin", "wb+"));
        file->setFileHandle(handle);
        return *file;
    }
    // A 4,096-byte download from the origin alone whose hashes are known (SHA-1 of 256 KiB),
    // with its contigutron: what the scripted HTTP sources are made for.
    bool openHashedOriginOnly() {
        setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
        openDownload(4096);
        // Hash blocks have to be set up before the contigutron is created; the tests that build
        // one all keep this order. A false result goes up to the caller's ASSERT instead of
        // continuing without hashes.
        if (!file->_setUpHashblocks()) return false;
        setBool(FA::S_ORIGIN_ONLY, true);
        file->createContigutron();
        return file->getContigutron() != nullptr;
    }
    std::string downloaded(int64_t size) {
        // Written bytes may still be buffered in the handle, so they are flushed before the path
        // is read separately. The cut to size leaves out whatever follows the content, since a
        // block map can be stored behind it.
        file->getFileHandle()->flushToDisk();
        return DWTest::readFile(dir + "/f.bin").substr(0, static_cast<size_t>(size));
    }

    boost::shared_ptr<CLIFileAttributes> record;
    std::string dir;
    std::string fixture;
    // Null until make() runs, which is why TearDown checks it. Some tests reset it themselves when
    // the file must go before their local objects do.
    std::unique_ptr<File> file;
    bool started = false;
    // Raw sockets that TearDown closes. A socket the pool still owns must not be listed here, or
    // it would be closed twice.
    std::vector<DWNetTcpSocket*> sockets;
};

// ---- scripted HTTP sources ----

TEST_F(FileSourcesTest, ASimpleDownloadFetchesTheWholeFileAndEndsOnItsFirstUpdate) {
    setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, true);
    openDownload(3000);
    Peer(*file).useSimpleScheduler();
    // The new source gets its first update inside this call. It fetches all 3,000 bytes there,
    // asks to be destroyed and is deleted, so the checks below see one creation but no remaining
    // source.
    file->_addHTTPSources();
    EXPECT_EQ(1, factory.httpCreated);
    EXPECT_EQ(DWTest::readFile(fixture), downloaded(3000));
    EXPECT_EQ(1u, DWTestLog::countLogged("' requested destruction on first update, deleting."));
    EXPECT_EQ(0, file->getHttpSourceCount());
    EXPECT_TRUE(file->getAllSources().empty());
    EXPECT_EQ("origin", Peer(*file).names());
    // The code that recordTransfer() writes for an HTTP transfer that ended with S_OK.
    EXPECT_EQ("60", Peer(*file).codes());
    EXPECT_EQ(1u, DWTestLog::countLogged("Source 'origin' finished transfer with '60'"));
}

TEST_F(FileSourcesTest, ScriptsEndWithOtherResultsWriteShortOrStay) {
    ASSERT_TRUE(openHashedOriginOnly());

    CLIScriptedSource::Script shortWrite = factory.defaultScript;
    // This source stops after 1,500 of the 4,096 bytes and reports a failed connection, so it is
    // recorded and closed on its first update.
    shortWrite.writeLimit = 1500;
    shortWrite.result = &CLIDownloadManager::HttpUpdateResult::CONNECTION_FAILURE;
    shortWrite.transferStatus = 5;
    CLIScriptedSource::Script staying = factory.defaultScript;
    // The first update, made while the source is being added, is spent idling. The content
    // therefore arrives on the second update, which the test calls itself.
    staying.idleUpdates = 1;
    staying.endWhenDone = false;
    // Three scripts for the three HTTP sources that an origin-only file aims for by default. They
    // are handed out in order of creation, so created[1] is the first of the staying ones.
    factory.scripts = {shortWrite, staying, staying};
    file->addHttpSourcesNoChecks();
    EXPECT_EQ(3, factory.httpCreated);
    EXPECT_EQ(2, file->getHttpSourceCount());
    EXPECT_EQ("origin", Peer(*file).names());
    EXPECT_EQ("80", Peer(*file).codes());
    // Just the failed source has recorded its transfer so far. The two staying sources have not
    // written a byte yet.
    EXPECT_EQ(1500, record->calc64(FA::S_TOTALRECV));

    // The staying ones write on their second update and answer OK.
    auto* second = factory.created[1];
    // update() answers false while the source wants to live on and true when it is to be
    // destroyed. A forced close does not end it on the spot; the next update reports it.
    EXPECT_FALSE(second->update(true, true));
    EXPECT_EQ(&CLIDownloadManager::HttpUpdateResult::OK, &second->getUpdateResult());
    EXPECT_GT(second->getBytesWritten(), 0);
    second->forceClose();
    EXPECT_TRUE(second->update(true, true));
    EXPECT_EQ(&CLIDownloadManager::HttpUpdateResult::CONNECTION_FORCE_CLOSE,
              &second->getUpdateResult());
}

// A serve request that marks the file streamed while its sources are made lowers the target:
// no source is made that the lower target would close at once.
TEST_F(FileSourcesTest, ATargetThatFallsWhileSourcesAreMadeStopsTheMaking) {
    ASSERT_TRUE(openHashedOriginOnly());
    CLIScriptedSource::Script streamedMeanwhile = factory.defaultScript;
    streamedMeanwhile.endWhenDone = false;
    // The head is produced during the first source's first update, that is, in the middle of
    // addHttpSourcesNoChecks(). Marking the file streamed at that point lowers the target from 3
    // to 1 before a second source is made.
    streamedMeanwhile.headFor = [this](int64_t offset, int64_t end, bool) {
        setBool(FA::S_STREAMED, true);
        // Content-Range names the last byte inclusively while end is exclusive. The whole file,
        // offset 0 to end 4096, becomes "bytes 0-4095/4096" with a length of 4096.
        return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(offset) +
               "-" + std::to_string(end - 1) +
               "/4096\r\nContent-Length: " + std::to_string(end - offset) + "\r\n\r\n";
    };
    factory.scripts = {streamedMeanwhile};
    ASSERT_EQ(3, file->getTargetHTTPCount());
    // The call answers 3, the target before it fell, although one source was made. Its result is
    // therefore not the number of sources created.
    EXPECT_EQ(3, file->addHttpSourcesNoChecks());
    EXPECT_EQ(1, factory.httpCreated);
    EXPECT_EQ(1, file->getHttpSourceCount());
    EXPECT_EQ(1, file->getTargetHTTPCount());
    EXPECT_EQ(DWTest::readFile(fixture), downloaded(4096));
}

TEST_F(FileSourcesTest, ARangeAnsweredWithA200HandsA200HeadAndEnds) {
    setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);  // hashes are known: SHA-1 of 256 KiB
    openDownload(4096);
    ASSERT_TRUE(file->_setUpHashblocks());
    file->createContigutron();
    CLIScriptedSource::Script script = factory.defaultScript;
    script.answerRangeWith200 = true;
    script.endWhenDone = false;
    factory.scripts = {script};
    setBool(FA::S_ORIGIN_ONLY, true);
    // One source is enough here; without this limit an origin-only file would make three.
    record->setInt64(FA::S_MAX_HTTP_SOURCES, 1);
    file->addHttpSourcesNoChecks();
    ASSERT_EQ(1u, factory.created.size());
    const std::vector<std::string>& heads = factory.created[0]->getHeads();
    ASSERT_EQ(1u, heads.size());
    EXPECT_EQ(0u, heads[0].find("HTTP/1.1 200 OK\r\n"));
    // The source stays alive because endWhenDone is off, and a further update must not hand over
    // the head a second time.
    EXPECT_FALSE(factory.created[0]->update(true, true));
    EXPECT_EQ(1u, factory.created[0]->getHeads().size());
}

// ---- target counts ----

TEST_F(FileSourcesTest, TargetHttpCounts) {
    // The first rows pin the precedence. Vevedu without seeding gives 0 even in simple mode,
    // simple mode gives 1 even with a limit of 2, and origin-only files follow the streamed flag
    // or the limit. The peer speed and the HTTP-only bytes decide in the remaining rows.
    struct Case {
        const char* name;
        bool vevedu, seeder, simple, originOnly, streamed;
        int64_t maxHttp, httpOnlyBytes, progress;
        int32_t peerSpeed;  // bytes per second of one DWP source; 0: no peer source
        // In KiB per second, while peerSpeed is in bytes. A target of 1 is met by 1,024 bytes per
        // second, so no HTTP source is wanted, whereas 1,023 falls one byte short and asks for
        // one.
        int64_t targetKiB;
        int expected;
    } cases[] = {
        {"Vevedu without seeding, even simple", true, false, true, false, false, 0, 0, 0, 0, 0, 0},
        {"Vevedu seeder in simple mode", true, true, true, false, false, 0, 0, 0, 0, 0, 1},
        {"simple mode", false, false, true, true, false, 2, 0, 0, 0, 0, 1},
        {"origin only, defaults", false, false, false, true, false, 0, 0, 0, 0, 0, 3},
        {"origin only, streamed", false, false, false, true, true, 0, 0, 0, 0, 0, 1},
        {"origin only, maxHttpSources 2", false, false, false, true, false, 2, 0, 0, 0, 0, 2},
        {"no peers and no target", false, false, false, false, false, 0, 0, 0, 0, 0, 0},
        {"peer speed equal to the target", false, false, false, false, false, 0, 0, 0, 1024, 1, 0},
        {"peer speed under the target", false, false, false, false, false, 0, 0, 0, 1023, 1, 1},
        {"HTTP-only bytes still missing", false, false, false, false, false, 0, 2048, 1024, 1024, 1,
         1},
        {"HTTP-only bytes present", false, false, false, false, false, 0, 2048, 2048, 1024, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the capture afresh, so that the lines counted below belong to this case alone.
        DWTestLog::startCapture();
        config.setBool("EnableVevedu", c.vevedu);
        config.setBool("VeveduSeeder", c.seeder);
        setBool(FA::S_ORIGIN_ONLY, c.originOnly);
        setBool(FA::S_STREAMED, c.streamed);
        setBool(FA::S_GOT_SETTINGS, true);
        record->setInt64(FA::S_MAX_HTTP_SOURCES, c.maxHttp);
        record->setInt64(FA::S_HTTP_ONLY_BYTES, c.httpOnlyBytes);
        record->setInt64(FA::S_PROGRESS, c.progress);
        record->setInt64(FA::S_TARGET_SPEED, c.targetKiB);
        record->setInt64(FA::S_SIZE, 1 << 20);
        make();
        Peer(*file).setSimpleMode(c.simple);
        if (c.peerSpeed > 0) {
            // The address carries a port because a peer source with neither socket nor port is
            // refused. The speed is set on the fake afterwards, as nothing is really transferred.
            file->_addDWPSource(nullptr, 0, "a1(TCP4:127.0.0.1:7000)", false, false);
            ASSERT_EQ(1u, file->getAllSources().size());
            static_cast<CLIFakeDwpSource*>(file->getAllSources().front())->recvSpeed = c.peerSpeed;
        }
        EXPECT_EQ(c.expected, file->getTargetHTTPCount());
        // The line is expected when the HTTP-only bytes reach beyond the progress, such as 2,048
        // against 1,024. Simple mode and Vevedu settle the count without this check, so they log
        // nothing.
        const bool needsHttpOnly = c.httpOnlyBytes > c.progress && !c.simple && !c.vevedu;
        EXPECT_EQ(needsHttpOnly ? 1u : 0u,
                  DWTestLog::countLogged("File needs HTTP-only bytes for '" + S_URL +
                                         "' must use at least 1 HTTP source."));
    }
}

TEST_F(FileSourcesTest, DownloadingFilesShareTheHttpAllowance) {
    // The expected share is the overall limit divided by the downloading files, capped by the file
    // limit and raised to the minimum. For example 15 / 1 is capped to 3, 15 / 10 gives 1 and is
    // raised to 3, 4 / 2 stays 2, and 4 / 5 gives 0 and is raised to 1. With no file downloading
    // the limit of 4 stands undivided.
    struct Case {
        int downloading;  // files of the manager in DOWNLOADING; one PAUSED file more
        int64_t httpLimit, fileLimit, minimum;
        int expected;
    } cases[] = {
        {1, 15, 3, 3, 3},  // the defaults
        {10, 15, 3, 3, 3}, {0, 4, 5, 2, 4}, {2, 4, 5, 1, 2}, {5, 4, 5, 1, 1},
    };
    setBool(FA::S_ORIGIN_ONLY, true);
    make();
    CLIDownloadManagerTestPeer peer(*manager);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.downloading) + " downloading, limits " +
                     std::to_string(c.httpLimit) + "/" + std::to_string(c.fileLimit) + "/" +
                     std::to_string(c.minimum));
        config.setInt64("HttpLimit", c.httpLimit);
        config.setInt64("FileHttpLimit", c.fileLimit);
        config.setInt64("MinFileHttpSources", c.minimum);
        std::vector<boost::shared_ptr<CLIFileAttributes>> others;
        // Runs one past the count, so that the last file is the paused one. It must not take a
        // share: with two downloading files and a limit of 4, counting it would give 4 / 3, which
        // is 1 instead of 2.
        for (int i = 0; i <= c.downloading; ++i) {
            auto other = boost::shared_ptr<CLIFileAttributes>(
                new CLIFileAttributes(&global, &config, &shared, nullptr));
            // The counter runs on across the cases, so no URL is used twice within the test.
            other->setString(FA::S_URL, "http://127.0.0.1/o" + std::to_string(++n));
            other->setInt64(FA::S_CID, 0);
            other->setString(FA::S_STATUS, (i < c.downloading ? DWFileState::S_DOWNLOADING
                                                              : DWFileState::S_PAUSED)
                                               .toString());
            files.add(other->getKey(), other);
            peer.addFile(other->getKey(),
                         std::make_unique<File>(&config, &shared, &global, manager.get(), other));
            others.push_back(other);
        }
        // The file asked here was not added to the manager by the test, so the divisor comes from
        // the others.
        EXPECT_EQ(c.expected, file->getTargetHTTPCount());
        // Paused first, so that their objects go without finishing a download.
        for (auto& other : others) other->setString(FA::S_STATUS, DWFileState::S_PAUSED.toString());
        peer.clearFiles();
    }
}

TEST_F(FileSourcesTest, PeerAvailabilityPredicates) {
    make();
    Peer peer(*file);
    EXPECT_FALSE(file->noPeersAvailable());
    EXPECT_FALSE(file->noPeersFound());
    // One search that came back empty makes peers unavailable, but it is not enough to say that
    // none were found.
    peer.setSearches(1, true);
    EXPECT_TRUE(file->noPeersAvailable());
    EXPECT_FALSE(file->noPeersFound());
    // Four searches without a downloading peer count as none found, even though the last result
    // was not empty. A single downloading peer turns that around.
    peer.setSearches(4, false);
    EXPECT_TRUE(file->noPeersFound());
    peer.setDLPeers(1);
    EXPECT_FALSE(file->noPeersFound());
    // Offline, a new-mechanism file finds no peers whatever its searches said.
    global.setBool(CLIGlobalData::connectedToCn, false);
    EXPECT_TRUE(file->noPeersAvailable());
    EXPECT_TRUE(file->noPeersFound());
    setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
    EXPECT_FALSE(file->noPeersAvailable());
    EXPECT_FALSE(file->noPeersFound());
    // No source stands behind the count that was set above, so it is taken back by hand before the
    // file is destroyed.
    peer.setDLPeers(0);
}

// ---- the HTTP throttle ----

TEST_F(FileSourcesTest, TheHttpThrottleDoublesUpToItsMaximum) {
    make();
    Peer peer(*file);
    EXPECT_FALSE(file->isHttpThrottleAtMaximum());
    // This check is more than a question. False means that a connection may be made now, and it
    // also starts the timer for the next one. True means still throttled and leaves the timer as
    // it is.
    EXPECT_FALSE(file->checkHttpThrottle());
    EXPECT_EQ(1000000, peer.throttle().interval);
    EXPECT_TRUE(file->checkHttpThrottle());
    std::vector<int64_t> intervals;
    // Each pass doubles the interval, from 1 second to 2, 4 and so on. After 512 the doubled value
    // of 1,024 is cut to 600 seconds. The twelve rounds show nine doublings followed by three
    // rounds at the maximum.
    for (int i = 0; i < 12; ++i) {
        const int64_t wait = peer.throttle().interval;
        clock.advance(wait);
        EXPECT_TRUE(file->checkHttpThrottle());  // equal is not yet expired
        clock.advance(1);
        EXPECT_FALSE(file->checkHttpThrottle());
        intervals.push_back(peer.throttle().interval / 1000000);
    }
    EXPECT_EQ((std::vector<int64_t>{2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600, 600}), intervals);
    EXPECT_TRUE(file->isHttpThrottleAtMaximum());
    // A reset start lets the next creation pass at once; the interval stays grown.
    peer.throttle().start = 0;
    // Being at the maximum needs a running timer as well as the longest interval, so a cleared
    // start is enough to make this false.
    EXPECT_FALSE(file->isHttpThrottleAtMaximum());
    EXPECT_FALSE(file->checkHttpThrottle());
    EXPECT_EQ(600000000, peer.throttle().interval);
}

TEST_F(FileSourcesTest, AddingHttpSourcesWaitsForTheBlockAndTheThrottle) {
    setBool(FA::S_ORIGIN_ONLY, true);
    record->setInt64(FA::S_MAX_HTTP_SOURCES, 1);
    record->setInt64(FA::S_SIZE, 4096);
    factory.defaultScript.fixturePath = dir + "/missing.bin";  // each source ends at once
    make();
    // The block is stored in seconds while the clock counts microseconds. The second it names
    // still counts as blocked, and one second later the block has expired and its entry is removed
    // from the record.
    record->setInt64(FA::S_HTTP_BLOCKED_UNTIL, clock.now() / 1000000);
    file->_addHTTPSources();
    EXPECT_EQ(0, factory.httpCreated);
    clock.advance(1000000);
    file->_addHTTPSources();
    EXPECT_EQ(1, factory.httpCreated);
    EXPECT_FALSE(record->getData()->contains(FA::S_HTTP_BLOCKED_UNTIL));

    // One microsecond more than the first 1-second interval. This creation passes and doubles the
    // interval, so the call right after it is refused with 2 seconds to go.
    clock.advance(1000001);
    file->_addHTTPSources();
    EXPECT_EQ(2, factory.httpCreated);
    file->_addHTTPSources();
    EXPECT_EQ(2, factory.httpCreated);
    EXPECT_EQ(1u, DWTestLog::countLogged("Not adding HTTP sources to '" + S_URL +
                                         "' because HTTP connections are currently throttled "
                                         "for the next 2s"));

    // The 'delayHttp' alarm holds every creation back while it runs.
    record->setInt64(FA::S_DELAY_HTTP, 30);
    // A new file starts with a fresh throttle, so it is the alarm alone that holds the creation
    // back. The clock has not moved since, hence the full 30 seconds in the message.
    make();
    file->_addHTTPSources();
    EXPECT_EQ(2, factory.httpCreated);
    EXPECT_EQ(1u, DWTestLog::countLogged("Not adding HTTP sources to '" + S_URL +
                                         "' because the 'delayHttp' alarm still has 30s "
                                         "remaining."));
}

// ---- peer sources and closing ----

TEST_F(FileSourcesTest, PeerSourcesAreBuiltAsAskedAndClosedWithTheirReuse) {
    make();
    // Without a socket the address must say where to connect. This one names a host but no port,
    // so it is logged and no source is built.
    file->_addDWPSource(nullptr, 0, "0123(TCP4:127.0.0.1)", false, false);
    EXPECT_EQ(1u,
              DWTestLog::countLogged("Called with no socket and no port to connect to for address: "
                                     "0123(TCP4:127.0.0.1)"));
    // The arguments after the address are the upload and switching flags, and the number before it
    // is the speed known so far. The strings in factory.built repeat them as they reached the
    // factory.
    file->_addDWPSource(nullptr, 5, "a1(TCP4:127.0.0.1:7000)", false, false);
    file->_addDWPSource(nullptr, 0, "a2(TCP4:127.0.0.1:7001)", true, false);
    // Without a Zuri port neither Driftwing nor Vevedu sources come.
    file->_addDriftwingSource(nullptr, "peer-a", 3, false, 0);
    EXPECT_EQ(1u, DWTestLog::countLogged("Not creating Driftwing source 'peer-a' for '" + S_URL +
                                         "' because no MegaPort."));
    EXPECT_EQ((std::vector<std::string>{
                  "DWP a1(TCP4:127.0.0.1:7000) socket=0 upload=0 switching=0 speed=5",
                  "DWP a2(TCP4:127.0.0.1:7001) socket=0 upload=1 switching=0 speed=0"}),
              factory.built);
    ASSERT_EQ(2u, file->getAllSources().size());
    file->test();

    CLIDownloadManager::Source* first = file->getAllSources().front();
    // With true the source may offer its connection for reuse before it is destroyed, which shows
    // as a "reuse" event ahead of "destroyed". With false it is just destroyed. Either way the
    // pointer is dead after the call.
    file->closeSource(first, true);
    file->closeSource(file->getAllSources().front(), false);
    EXPECT_EQ((std::vector<std::string>{"reuse a1(TCP4:127.0.0.1:7000)",
                                        "destroyed a1(TCP4:127.0.0.1:7000)",
                                        "destroyed a2(TCP4:127.0.0.1:7001)"}),
              factory.events);

    // A source the file does not know is left alone.
    CLIFakeDwpSource stranger(&global, file.get(), &config, 0, record, "stranger", false, false,
                              &factory.events, clock.clock());
    file->closeSource(&stranger, false);
    EXPECT_EQ(1u, DWTestLog::countLogged("Can't find source 'stranger' to delete, ignoring."));
    EXPECT_EQ(3u, factory.events.size());

    // Lowering a count that is already 0 is logged as a failed expectation, and the count stays at
    // 0 instead of turning negative.
    file->decrementDLPeerCount();
    file->decrementULPeerCount();
    EXPECT_EQ(0, file->getNumDLPeers());
    EXPECT_EQ(1u, DWTestLog::countLogged("Expected condition false. (_numDLPeers > 0)"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Expected condition false. (_numULPeers > 0)"));
}

TEST_F(FileSourcesTest, APeerSourceEndingOnItsFirstUpdateIsClosed) {
    factory.peersEndOnFirstUpdate = true;
    make();
    // The source is updated once while it is being added. As it asks to end there, it is closed
    // before the call returns, and no reuse event is expected.
    file->_addDWPSource(nullptr, 0, "a1(TCP4:127.0.0.1:7000)", false, false);
    EXPECT_TRUE(file->getAllSources().empty());
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Source 'a1(TCP4:127.0.0.1:7000)' requested destruction on first update, "
                      "closing."));
    EXPECT_EQ((std::vector<std::string>{"destroyed a1(TCP4:127.0.0.1:7000)"}), factory.events);
}

// ---- transfer recording ----

TEST_F(FileSourcesTest, TransfersAreRecordedWithTheirCodes) {
    const std::string guid = "0123456789abcdef0123456789abcdef";
    std::string upper = guid;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    make();
    Peer peer(*file);
    file->handleNonFatalHttpError();
    file->handleNonFatalHttpError();
    ASSERT_EQ(2, file->getHttpErrorCount());

    // A successful HTTP transfer clears the error count, so earlier errors do not add up with
    // later ones towards the switch to simple mode.
    file->recordTransfer("origin", 100, 120, 10, 5000, CLIHttpTransferStatus::S_OK, false, true);
    EXPECT_EQ(0, file->getHttpErrorCount());
    file->recordTransfer("x", 0, 0, 0, 0, static_cast<CLIDriftwingTransferStatus>(12), true, false);
    EXPECT_EQ(0, file->getHttpErrorCount());
    // A status outside the known ones is logged, yet the transfer still gets its place in the
    // lists with code 100, which keeps the four lists the same length.
    file->recordTransfer("x", 0, 0, 0, 0, static_cast<CLIDwpTransferStatus>(17), false, false);
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Source 'x' recording trasfer with unrecognized status #17, ignoring."));
    file->recordTransfer(guid, 1000, 1100, 0, 2500000, CLIDwpTransferStatus::S_DISCONNECTED, false,
                         false);
    file->recordTransfer(upper, 1000, 1100, 0, 2500000, CLIDwpTransferStatus::S_DISCONNECTED, false,
                         false);
    EXPECT_EQ("origin, x, x, " + guid + ", " + upper, peer.names());
    EXPECT_EQ("60, 50, 100, 60, 60", peer.codes());
    EXPECT_EQ("100, 0, 0, 1000, 1000", peer.contents());
    EXPECT_EQ("5, 0, 0, 2500, 2500", peer.times());
    // Two transfers of 2.5 seconds and 1,000 bytes were recorded under GUID names, but just one
    // enters the peer figures: the name in upper case is listed and not counted as a peer, and
    // neither are "origin" and "x".
    EXPECT_EQ(2500000, peer.peerTime());
    EXPECT_EQ(1000, peer.peerContent());
    EXPECT_FALSE(file->hasSimpleModeFailed());

    EXPECT_FALSE(file->addPerformanceLogEntry("create", 0));
    config.setBool("EnablePerformanceLog", true);
    EXPECT_TRUE(file->addPerformanceLogEntry("create", 0));
}

TEST_F(FileSourcesTest, ASimpleDownloadFailsOnATransferThatBroughtNothing) {
    make();
    Peer(*file).setSimpleMode(true);
    file->recordTransfer("origin", 0, 0, 0, 0, CLIHttpTransferStatus::S_NOTHING_RECEIVED, false,
                         true);
    EXPECT_TRUE(file->hasSimpleModeFailed());
}

// ---- peer upload ratio ----

TEST_F(FileSourcesTest, TheUploadRatioStopsSharingOnce) {
    // The allowance is ratio times size. With 2 x 100 the sends add up to 300, past the allowance
    // of 200, and cause one removal, while 199 causes none. A ratio of 0 sets no limit. The huge
    // ratio gives 2^65, which does not fit 64 bits and would wrap to 0 without saturation, making
    // the first send look like an excess.
    struct Case {
        int64_t ratio, size;
        std::vector<int32_t> sends;
        size_t removes;
    } cases[] = {
        {2, 100, {150, 50, 100}, 1},
        {2, 100, {199}, 0},
        // Page-set ratios saturate: the allowance is never exceeded.
        {int64_t(1) << 62, 8, {INT32_MAX, INT32_MAX}, 0},
        {0, 100, {INT32_MAX}, 0},
    };
    // What names the file in its remove message.
    record->setString(FA::S_INTEGRITY_SIGNATURE, "sig");
    record->setString(FA::S_INTEGRITY_VERSION, "v1");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ratio) + " x " + std::to_string(c.size));
        DWTestLog::startCapture();
        record->setInt64(FA::S_SIZE, c.size);
        record->setInt64(FA::S_PEERSENT, 0);
        // The record outlives the file, so the mark left by an earlier case has to be cleared or
        // it would carry over into this one.
        setBool(FA::S_PEER_RATIO_EXCEEDED, false);
        setBool(FA::S_ADDED, true);
        make();
        Peer(*file).setMaxPeerUploadRatio(c.ratio);
        // Emptied after make() and before the sends, so that the queue size checked below counts
        // the remove messages of this case alone.
        while (shared.queueSize(CLISharedData::S_ONLINE_MANAGER_QUEUE) > 0) {
            std::string drop;
            shared.queuePopFront(CLISharedData::S_ONLINE_MANAGER_QUEUE, drop);
        }
        int64_t total = 0;
        for (int32_t bytes : c.sends) {
            file->updatePeerSent(bytes);
            total += bytes;
        }
        EXPECT_EQ(total, record->calc64(FA::S_PEERSENT));
        EXPECT_EQ(c.removes, DWTestLog::countLogged("Removing '" + S_URL +
                                                    "' because peer UL/DL ratio is exceeded."));
        EXPECT_EQ(c.removes, shared.queueSize(CLISharedData::S_ONLINE_MANAGER_QUEUE));
        EXPECT_EQ(c.removes > 0, record->test(FA::S_PEER_RATIO_EXCEEDED));
        file.reset();
    }
}

// ---- HTTP errors ----

TEST_F(FileSourcesTest, HttpErrorsPastTheLimitSwitchToSimpleMode) {
    config.setInt64("HttpErrorLimit", 12);
    make();
    // Errors 1 to 12 are within the limit and logged with their number. The 13th exceeds it and
    // triggers the switch, and the 14th is no longer counted, so the count ends at 13.
    for (int i = 1; i <= 14; ++i) file->handleNonFatalHttpError();
    for (int i = 1; i <= 12; ++i)
        EXPECT_EQ(1u, DWTestLog::countLogged("Current HTTP source error count for '" + S_URL +
                                             "' is " + std::to_string(i) + ", limit: 12"));
    EXPECT_EQ(1u,
              DWTestLog::countLogged("Allowable HTTP source error count exceeded for '" + S_URL +
                                     "', (limit: 12), switching to simple download mode."));
    EXPECT_EQ(13, file->getHttpErrorCount());
    std::string command;
    // The file does not switch by itself. It queues a GO_SIMPLE command for the download manager,
    // naming itself by URL, and the empty queue checked afterwards shows that further errors do
    // not send it again.
    ASSERT_TRUE(shared.queuePopFront(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, command));
    DWData goSimple;
    goSimple.deserialize(command);
    EXPECT_EQ("GO_SIMPLE", goSimple.getStartLine());
    EXPECT_EQ(S_URL, goSimple.getHeader("url"));
    EXPECT_EQ("http_error_limit_exceeded", record->getString(FA::S_SIMPLE_DOWNLOAD_REASON));
    EXPECT_FALSE(shared.queuePopFront(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, command));
    // Old-mechanism downloads and simple mode count nothing.
    setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, false);
    make();
    Peer(*file).setSimpleMode(true);
    file->handleNonFatalHttpError();
    EXPECT_EQ(0, file->getHttpErrorCount());
    setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
    make();
    file->handleNonFatalHttpError();
    EXPECT_EQ(0, file->getHttpErrorCount());
}

// ---- scheduler hand-off ----

TEST_F(FileSourcesTest, TheContigutronStartsFromTheRecordAndTheStoredBlockMap) {
    setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
    record->setInt64(FA::S_PROGRESS, 2048);
    // More than the 2,500 bytes of the whole file, so it cannot match what the scheduler works out
    // and has to be overwritten.
    record->setInt64(FA::S_UNIQUERECV, 9999);
    record->setInt64(FA::S_HASH_OFFSET, 1);
    openDownload(2500);
    // Content, then the block map: blocks 0 and 1 on disk.
    std::string content(2500, 'c');
    // 2,500 bytes make three blocks of 1,024, the last one short, so the map takes one byte. Its
    // highest bit stands for block 0: 0xC0 is 11000000 and marks blocks 0 and 1.
    content += static_cast<char>(0xC0);
    // Bytes behind the map must not be taken for part of it; the scheduler is expected to receive
    // exactly one byte.
    content += "trailing";
    DWTest::writeFile(dir + "/f.bin", content);
    ASSERT_TRUE(file->_setUpHashblocks());
    file->createContigutron();
    ASSERT_NE(nullptr, file->getContigutron());
    ASSERT_EQ(1u, factory.schedulerParams.size());
    const CLIScheduler::Params& params = factory.schedulerParams[0];
    // The recorded progress of 2,048 bytes is two full blocks, so work starts at block 2.
    EXPECT_EQ(2, params.startBlock);
    EXPECT_EQ(std::string(1, static_cast<char>(0xC0)), params.blockMap);
    EXPECT_EQ(1, params.httpOnlyBlocks);
    EXPECT_EQ(1u, DWTestLog::countLogged("Shared data unique recv ('9999') != scheduler unique "
                                         "recv ('" +
                                         std::to_string(file->getContigutron()->getUniqueRecv()) +
                                         "').  Overwriting."));
    EXPECT_EQ(file->getContigutron()->getUniqueRecv(), record->calc64(FA::S_UNIQUERECV));
    EXPECT_EQ(file->getContigutron()->getProgress(), record->calc64(FA::S_PROGRESS));
}

TEST_F(FileSourcesTest, TheSchedulersFiguresOverwriteTheRecords) {
    // Blocks 0 and 1 of a 2,500-byte file on disk by the map byte 0xC0: progress 2048.
    struct Case {
        const char* name;
        // Without failures a differing unique count is overwritten in either direction. After
        // failed bytes a higher count is still overwritten, but a lower one causes no message.
        // Whatever the path, record and scheduler must agree at the end.
        int64_t progress, unique, failed;
        bool map;
        size_t progressLines, uniqueLines;
    } cases[] = {
        {"record agrees", 2048, 2048, 0, true, 0, 0},
        {"record behind", 0, 0, 0, true, 1, 1},
        {"record counts fewer unique bytes", 2048, 1024, 0, true, 0, 1},
        {"record counts more unique bytes, after failures", 2048, 4096, 500, true, 0, 1},
        {"record counts fewer unique bytes, after failures", 2048, 0, 500, true, 0, 0},
        {"map unreadable", 2048, 0, 0, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::startCapture();
        setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
        record->setInt64(FA::S_PROGRESS, c.progress);
        record->setInt64(FA::S_UNIQUERECV, c.unique);
        record->setInt64(FA::S_FAILED_BYTES, c.failed);
        openDownload(2500);
        DWTest::writeFile(dir + "/f.bin", std::string(2500, 'c') + static_cast<char>(0xC0));
        // The open download side reads the map; without it the record's path is read.
        if (!c.map) {
            file->getFileHandle()->closeForDownload();
            // Set after openDownload(), which writes the path anew for each case. With the handle
            // closed and this directory absent there is no map to read, so the scheduler starts
            // from 0.
            record->setString(FA::S_PATH, dir + "/gone/f.bin");
        }
        ASSERT_TRUE(file->_setUpHashblocks());
        file->createContigutron();
        ASSERT_NE(nullptr, file->getContigutron());
        const int64_t schedulerProgress = file->getContigutron()->getProgress();
        const int64_t schedulerUnique = file->getContigutron()->getUniqueRecv();
        EXPECT_EQ(c.map ? 2048 : 0, schedulerProgress);
        EXPECT_EQ(c.progressLines, DWTestLog::countLogged(
                                       "CLIFileAttributes::S_PROGRESS ('" +
                                       std::to_string(c.progress) + "') != scheduler progress ('" +
                                       std::to_string(schedulerProgress) + "').  Overwriting."));
        EXPECT_EQ(c.uniqueLines,
                  DWTestLog::countLogged("Shared data unique recv ('" + std::to_string(c.unique) +
                                         "') != scheduler unique recv ('" +
                                         std::to_string(schedulerUnique) + "').  Overwriting."));
        EXPECT_EQ(c.map ? 0u : 1u,
                  DWTestLog::countLogged("Unable to open '" + dir +
                                         "/gone/f.bin' for reading blockmap, aborting."));
        EXPECT_EQ(schedulerProgress, record->calc64(FA::S_PROGRESS));
        EXPECT_EQ(schedulerUnique, record->calc64(FA::S_UNIQUERECV));
        // The case without a map has already closed its handle above.
        if (c.map) file->getFileHandle()->closeForDownload();
        file.reset();
    }
}

TEST_F(FileSourcesTest, TheIntegritySourceComesOnlyWhileHashesAreMissing) {
    setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
    openDownload(4096);
    ASSERT_TRUE(file->_setUpHashblocks());
    file->createContigutron();
    ASSERT_NE(nullptr, file->getContigutron());
    Peer peer(*file);
    peer.setIntegrityScheduler(std::make_unique<CLIIntegrityScheduler>(file.get(), clock.clock()));
    auto* integrity = static_cast<CLIIntegrityScheduler*>(file->getIntegrityScheduler());
    ASSERT_TRUE(file->getIntegrityChecker()->isMissingHashes());
    // Keeps the scripted source idle but alive, so it is still there to be inspected and closed
    // below.
    factory.defaultScript.idleUpdates = 1000;

    // Uses up the pass that a fresh throttle gives. The integrity source obeys the same throttle
    // as the other HTTP sources and is refused until the 1-second interval is over.
    EXPECT_FALSE(file->checkHttpThrottle());  // the first creation of the run
    file->_addIntegritySource();
    EXPECT_EQ(0, factory.integrityCreated);
    EXPECT_EQ(1u, DWTestLog::countLogged("Not adding HTTP integrity source to '" + S_URL +
                                         "' because HTTP connections are currently throttled "
                                         "for the next 1s"));
    clock.advance(1000001);
    file->_addIntegritySource();
    ASSERT_EQ(1, factory.integrityCreated);
    EXPECT_EQ(1u, DWTestLog::countLogged("Adding HTTP integrity source to '" + S_URL + "'"));
    CLIDownloadManager::Source* source = peer.integritySource();
    ASSERT_NE(nullptr, source);
    EXPECT_TRUE(source->isIntegritySource());
    // The integrity source is listed among all sources but does not count as an HTTP source, so it
    // takes nothing from the HTTP target.
    EXPECT_EQ(0, file->getHttpSourceCount());
    EXPECT_EQ(std::list<CLIDownloadManager::Source*>{source}, file->getAllSources());
    file->test();

    // Its scheduler state lives in the integrity scheduler, beside the contigutron.
    source->setSourceState(file->openSchedulerSourceState(source));
    ASSERT_NE(nullptr, source->getSourceState());
    EXPECT_EQ(1u, integrity->getStateCount());
    file->closeSource(source, false);
    EXPECT_EQ(0u, integrity->getStateCount());
    EXPECT_EQ(nullptr, peer.integritySource());
    EXPECT_TRUE(file->getAllSources().empty());

    // Once every hash is known the integrity scheduler goes.
    file->getIntegrityChecker()->setHashes(std::string(20, 'h'), 4096);
    ASSERT_FALSE(file->getIntegrityChecker()->isMissingHashes());
    // The clock has not moved since the last creation, so the throttle is still running. The
    // answer is nevertheless that no data is needed, which shows that the hashes are looked at
    // first. The scheduler is destroyed here, so the local pointer to it is no longer valid.
    file->_addIntegritySource();
    EXPECT_EQ(1, factory.integrityCreated);
    EXPECT_EQ(nullptr, file->getIntegrityScheduler());
    EXPECT_EQ(1u, DWTestLog::countLogged("No integrity data needed for '" + S_URL + "'"));
}

TEST_F(FileSourcesTest, HashBlocksVerifiedWithoutAHashCountAsHashless) {
    setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
    openDownload(4096);
    ASSERT_TRUE(file->_setUpHashblocks());
    DWTest::writeFile(dir + "/f.bin", std::string(4096, 'c'));
    file->getIntegrityChecker()->downloaded(0);
    // The block has to be complete on disk and marked unverifiable before it is verified. It then
    // passes without a hash to compare, and its bytes count as hashless as well as verified.
    file->getIntegrityChecker()->setUnverifiable(0);
    ASSERT_TRUE(file->verifyHashblock(0));
    // One hash block of 256 KiB over a 4,096-byte file: both grow to the size, no further.
    EXPECT_EQ(4096, record->calc64(FA::S_VERIFIED_BYTES));
    EXPECT_EQ(4096, record->calc64(FA::S_HASHLESS_BYTES));
}

TEST_F(FileSourcesTest, AHashFailureDropsEveryHttpConnection) {
    struct Case {
        const char* name;
        bool disconnect;
        int pooled, sources;
        bool dropped;
    } cases[] = {
        {"three pooled (two origins), two sources", true, 3, 2, true},
        {"disconnecting switched off", false, 3, 2, false},
        {"nothing to drop", true, 0, 0, true},
    };
    CLIPersistentConnectionPool& pool = startManager(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::startCapture();
        config.setBool("DisconnectHttpPconnOnHashFailure", c.disconnect);
        for (int i = 0; i < c.pooled; ++i) {
            auto* connector =
                new DWProxyConnector("", "127.0.0.1:1", nullptr, nullptr, false, true);
            // The connector and the server socket go to the pool, and the test keeps no pointer to
            // either. The third entry uses another origin, to show that the drop is not limited to
            // the failing file's host.
            ASSERT_TRUE(pool.saveHttp(i == 2 ? "10.0.0.9:80" : "127.0.0.1:80", connector,
                                      connectedSocket(), 0, false));
        }
        setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
        setBool(FA::S_ORIGIN_ONLY, true);
        record->setInt64(FA::S_MAX_HTTP_SOURCES, c.sources);
        openDownload(4096);
        ASSERT_TRUE(file->_setUpHashblocks());
        // The entries are plain pointers to sources that went away with the previous case's file,
        // so they must be gone before the loop below looks at them.
        factory.created.clear();
        factory.defaultScript.idleUpdates = 1000;
        // A source limit of 0 means the default of three and not none, so the case without sources
        // has to skip the call.
        if (c.sources > 0) file->addHttpSourcesNoChecks();
        ASSERT_EQ(c.sources, file->getHttpSourceCount());
        // Adding without checks left the throttle untouched, so this call passes and starts it.
        // The start must not be 0, or the reset expected later could not be told from a timer that
        // never ran.
        ASSERT_FALSE(file->checkHttpThrottle());
        const int64_t throttleStart = Peer(*file).throttle().start;
        ASSERT_NE(0, throttleStart);

        // Content that does not match its hash.
        DWTest::writeFile(dir + "/f.bin", std::string(4096, 'c'));
        file->getIntegrityChecker()->setHashes(std::string(20, 'h'), 4096);
        file->getIntegrityChecker()->downloaded(0);
        // The failed comparison is what triggers the drop. It empties the pool, marks the active
        // sources for closing and clears the throttle's start, so that a replacement connection
        // need not wait.
        EXPECT_FALSE(file->verifyHashblock(0));

        EXPECT_EQ(c.dropped ? 0 : c.pooled, pool.getHttpCount());
        for (CLIScriptedSource* source : factory.created)
            EXPECT_EQ(c.dropped, source->wasForceClosed());
        EXPECT_EQ(c.dropped ? 0 : throttleStart, Peer(*file).throttle().start);
        const std::string line =
            "Prune " + std::to_string(c.pooled) + " persistent http connection(s) and close " +
            std::to_string(c.sources) + " active http connection(s) on hash failures.";
        EXPECT_EQ(c.dropped && c.pooled + c.sources > 0 ? 1u : 0u, DWTestLog::countLogged(line));
        EXPECT_EQ(0u, DWTestLog::countLogged("Prune 0 persistent http connection(s) and close 0"));
        // Left over for the next case: closed here.
        while (pool.getHttpCount() > 0) pool.onClose(pool.getLeastRecentlyUsedHttp());
        file->getFileHandle()->closeForDownload();
        file.reset();
    }
}

TEST_F(FileSourcesTest, PooledAndSwitchedConnectionsBecomeSources) {
    CLIPersistentConnectionPool& pool = startManager(true);
    make();
    EXPECT_EQ(0, file->reusePooledConnections("mv", 3));  // nothing pooled yet
    // These live on the test's stack while the file's sources point to them. That is why the file
    // is reset at the end of the test body and not left to TearDown, which runs after they are
    // gone.
    CLIEngineTestFakes::FakeMegaSocket zuri1("z1"), zuri2("z2"), zuri3("z3"), switched("z4");
    ASSERT_TRUE(pool.saveMega("mv", &zuri1, 500, true));
    ASSERT_TRUE(pool.saveMega("mv", &zuri2, 600, true));
    DWNetTcpSocket* dwp1 = connectedSocket();
    DWNetTcpSocket* dwp2 = connectedSocket();
    ASSERT_TRUE(pool.saveDwp("a1(TCP4:127.0.0.1:7000)", "mv", dwp1, 70));
    ASSERT_TRUE(pool.saveDwp("a2(TCP4:127.0.0.1:7001)", "mv", dwp2, 80));

    EXPECT_EQ(0, file->reusePooledConnections("", 3));
    EXPECT_EQ(0, file->reusePooledConnections("mv", 0));
    // Zuri connections are taken first and DWP ones fill the rest: two plus one makes the three
    // asked for, and the second DWP connection stays in the pool.
    EXPECT_EQ(3, file->reusePooledConnections("mv", 3));
    EXPECT_EQ((std::vector<std::string>{
                  "Driftwing z1 token=0 connection=1 reuse=1 speed=500",
                  "Driftwing z2 token=0 connection=1 reuse=1 speed=600",
                  "DWP a1(TCP4:127.0.0.1:7000) socket=1 upload=0 switching=1 speed=70"}),
              factory.built);
    EXPECT_EQ(1u, DWTestLog::countLogged("Created Driftwing source from a reused Zuri connection "
                                         "to 'z2' for master version 'mv' with speed '600Bps'"));
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Created DWP source from a reused DWP connection to "
                      "'a1(TCP4:127.0.0.1:7000)' for master version 'mv' with speed '70B'"));
    EXPECT_EQ(0, pool.getMegaCount());
    EXPECT_EQ(1, pool.getDwpCount());
    sockets.push_back(dwp1);  // the fake source leaves its socket to the test

    // Peers that switch a connection to the agent upload to it.
    factory.built.clear();
    DWNetTcpSocket* inbound = connectedSocket();
    sockets.push_back(inbound);
    EXPECT_TRUE(file->switchDwpSource(inbound, "g3(TCP4:127.0.0.1:7002)"));
    EXPECT_TRUE(file->switchDriftwingSource(&switched));
    config.setBool("EnableVevedu", true);
    // The same kind of pooled connection now becomes a Vevedu source, because the configuration is
    // looked at when the source is made and not when the connection was saved.
    ASSERT_TRUE(pool.saveMega("mv", &zuri3, 0, false));
    EXPECT_EQ(1, file->reusePooledConnections("mv", 1));
    EXPECT_TRUE(file->switchDriftwingSource(&switched));
    EXPECT_EQ((std::vector<std::string>{
                  "DWP g3(TCP4:127.0.0.1:7002) socket=1 upload=1 switching=1 speed=0",
                  "Driftwing z4 token=0 connection=1 reuse=0 speed=0",
                  "Vevedu z3 token=0 connection=1", "Vevedu z4 token=0 connection=1"}),
              factory.built);
    EXPECT_EQ(1u, DWTestLog::countLogged("Switched DWP source with TCP connection to "
                                         "'g3(TCP4:127.0.0.1:7002)'."));
    EXPECT_EQ(1u,
              DWTestLog::countLogged("Switched Driftwing source with Zuri connection to 'z4'."));
    EXPECT_EQ(1u, DWTestLog::countLogged("Switched Vevedu' source with Zuri connection to 'z4'."));
    // Three reused, two switched, then one reused and one switched as Vevedu. The earlier sources
    // stay when the setting changes.
    EXPECT_EQ(7u, file->getAllSources().size());
    file->test();
    file.reset();
}

TEST_F(FileSourcesTest, ReschedulingStartsIdleDriftwingSourcesAndHandsThemTheirPackets) {
    startManager(true);
    setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
    openDownload(4096);
    ASSERT_TRUE(file->_setUpHashblocks());
    file->createContigutron();
    ASSERT_NE(nullptr, file->getContigutron());
    file->_addDriftwingSource(nullptr, "z1", 1, false, 0);
    file->_addDriftwingSource(nullptr, "z2", 2, false, 0);
    ASSERT_EQ(2u, file->getAllSources().size());
    auto* idle = static_cast<CLIFakeDriftwingSource*>(file->getAllSources().front());
    auto* busy = static_cast<CLIFakeDriftwingSource*>(file->getAllSources().back());
    // Having a scheduler state is what tells a source already at work from an idle one. The pass
    // starts the idle source and must not start this one again.
    busy->setSourceState(file->openSchedulerSourceState(busy));
    ASSERT_NE(nullptr, busy->getSourceState());
    busy->switchPending = true;
    file->_reschedule();
    EXPECT_EQ(1, idle->starts);
    EXPECT_EQ(0, busy->starts);
    // Both sources get their packets in the same pass. The recorded flag is true just for the one
    // whose switchPending was set beforehand.
    EXPECT_EQ(std::vector<bool>{false}, idle->receives);
    EXPECT_EQ(std::vector<bool>{true}, busy->receives);
}

// A peer that asked for all it could waits with nothing in flight: no traffic updates it. Work
// the scheduler gives an HTTP source, which its endgame may take, wakes it (and only it) after
// the pass, not a periodic pass later.
TEST_F(FileSourcesTest, WorkForAWaitingPeerWakesItAfterThePass) {
    setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
    openDownload(64 * 1024);
    ASSERT_TRUE(file->_setUpHashblocks());
    file->createContigutron();
    CLIScheduler* scheduler = file->getContigutron();
    ASSERT_NE(nullptr, scheduler);
    file->_addDWPSource(nullptr, 5, "a1(TCP4:127.0.0.1:7000)", false, false);
    file->_addDWPSource(nullptr, 5, "a2(TCP4:127.0.0.1:7001)", false, false);
    ASSERT_EQ(2u, file->getAllSources().size());
    auto* waiting = static_cast<CLIFakeDwpSource*>(file->getAllSources().front());
    auto* busy = static_cast<CLIFakeDwpSource*>(file->getAllSources().back());
    waiting->waiting = true;
    // Adding a source already updates it, so the checks compare with these starting values and not
    // with zero.
    const int waitingBefore = waiting->updates;
    const int busyBefore = busy->updates;

    // Two states opened directly on the scheduler, with no source object behind them. The flag
    // says whether the taker is a peer, and that decides whether its grant is news for the waiting
    // source.
    CLIScheduler::SourceState* origin = scheduler->openSource("origin", false, 8192);
    CLIScheduler::SourceState* peer = scheduler->openSource("peer", true, 8192);
    file->wakeWaitingSources();
    EXPECT_EQ(waitingBefore, waiting->updates) << "nothing to take yet";
    CLIScheduler::ByteRange range;
    ASSERT_TRUE(peer->getRangeRequest(range, true, 0));
    file->wakeWaitingSources();
    EXPECT_EQ(waitingBefore, waiting->updates) << "a peer's own grant wakes nobody";
    ASSERT_TRUE(origin->getRangeRequest(range, true, 0));
    file->wakeWaitingSources();
    EXPECT_EQ(waitingBefore + 1, waiting->updates);
    EXPECT_EQ(busyBefore, busy->updates);
    // The first call after the grant used up the news, so repeating it must not update the source
    // again.
    file->wakeWaitingSources();
    EXPECT_EQ(waitingBefore + 1, waiting->updates) << "once per piece of news";
    // No source of the file owns these states, so the test has to give them back before the file
    // and its scheduler go.
    scheduler->closeSource(peer);
    scheduler->closeSource(origin);
}

TEST_F(FileSourcesTest, HasVectorsCoverEveryHashBlock) {
    struct Case {
        int64_t size;
        size_t vectors;
        // 4 GiB is 16,384 hash blocks of 256 KiB, and a vector covers 8,192, so there are two. The
        // second starts at 8,192 x 262,144 / 1,024 = 2,097,152 in 1,024-byte blocks. For a single
        // vector the value is the start of that one, 0.
        uint32_t secondStart;
    } cases[] = {{int64_t(4) << 30, 2, 2097152}, {1 << 20, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
        record->setInt64(FA::S_SIZE, c.size);
        // Progress equal to the size and the COMPLETE status are enough for the hash blocks to
        // count as present; no content is written for this test.
        record->setInt64(FA::S_PROGRESS, c.size);
        record->setString(FA::S_STATUS, DWFileState::S_COMPLETE.toString());
        make();
        ASSERT_TRUE(file->_setUpHashblocks());
        EXPECT_EQ(static_cast<uint32_t>(c.size / 262144),
                  file->getIntegrityChecker()->getHashBlockCount());
        std::vector<std::string> vectors;
        ASSERT_TRUE(file->createHASVectors(vectors));
        ASSERT_EQ(c.vectors, vectors.size());
        for (const std::string& v : vectors) {
            // Two leading bytes, a four-byte start and a bitmap of 1,024 bytes, which holds 8,192
            // bits.
            ASSERT_EQ(1030u, v.size());
            EXPECT_EQ(2, v[0]);
            EXPECT_EQ(0, v[1]);
        }
        const std::string& last = vectors.back();
        uint32_t start = 0;
        // The start is stored with its lowest byte first. The cast to uint8_t keeps bytes from
        // 0x80 upwards from being sign-extended into the higher bits.
        for (int b = 0; b < 4; ++b) start |= uint32_t(uint8_t(last[2 + b])) << (8 * b);
        EXPECT_EQ(c.secondStart, start);
        if (c.vectors == 1) {
            // Four hash blocks: only the first four bits can be set.
            EXPECT_EQ(0xF0, uint8_t(last[6]));
            EXPECT_EQ(std::string(1023, '\0'), last.substr(7));
        } else {
            EXPECT_EQ(std::string(1024, '\xff'), last.substr(6));
        }
        file.reset();
    }
}

// One HAS vector spans 8192 hash blocks, so its offset steps by 8 × the hash-block size in
// 1024-byte blocks: 100 MiB in 4096-byte hash blocks takes four.
TEST_F(FileSourcesTest, HasVectorOffsetsStepByEightHashBlocks) {
    setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
    record->setString(FA::S_INTEGRITY_HASH_ALGORITHM, "SHA1");
    record->setInt64(FA::S_HASH_BLOCK_SIZE, 4096);
    record->setInt64(FA::S_SIZE, int64_t(100) << 20);
    record->setInt64(FA::S_PROGRESS, int64_t(100) << 20);
    record->setString(FA::S_STATUS, DWFileState::S_COMPLETE.toString());
    make();
    ASSERT_TRUE(file->_setUpHashblocks());
    std::vector<std::string> vectors;
    ASSERT_TRUE(file->createHASVectors(vectors));
    // 100 MiB is 25,600 hash blocks of 4,096 bytes, or 3.125 vectors, so the fourth is partly
    // filled but still has full length.
    ASSERT_EQ(4u, vectors.size());
    for (size_t k = 0; k < vectors.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(1030u, vectors[k].size());
        // 8,192 hash blocks x 4,096 bytes / 1,024 gives a step of 32,768. The vectors therefore
        // start at 0, 32,768, 65,536 and 98,304.
        EXPECT_EQ(k * 32768, CLIDriftwing::hasOffset(vectors[k]));
    }
}

TEST_F(FileSourcesTest, RangesOverVerifiedHashBlocksAreReported) {
    setBool(FA::S_NEW_DOWNLOAD_MECHANISM, false);
    record->setInt64(FA::S_PROGRESS, 2500);
    record->setString(FA::S_STATUS, DWFileState::S_COMPLETE.toString());
    record->setInt64(FA::S_SIZE, 2500);
    make();
    ASSERT_TRUE(file->_setUpHashblocks());
    // Passed as the source being reported on and never added to the file, so it can live on the
    // stack.
    CLIFakeDwpSource source(&global, file.get(), &config, 0, record, "p", false, false,
                            &factory.events, clock.clock());
    // Offset 2,400 lies in block 2 (2,400 / 1,024), and 100 bytes from there end exactly at the
    // file's 2,500. The file is complete, so its one hash block already counts as verified and the
    // range is reported.
    EXPECT_TRUE(file->_rangeContainsVerifiedBytes(2400, 100, source));
    EXPECT_EQ(1u, DWTestLog::countLogged(", block: 2, offset: 2400, length: 100"));
    EXPECT_EQ(1u, DWTestLog::countLogged("A hash block in this range is already marked verified"));
}

}  // namespace
