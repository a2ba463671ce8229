/*
 * Runs the download manager one pass at a time against a manual clock and checks how it treats
 * commands, ports, socket events, files and byte budgets. The fixture builds the manager with a
 * factory of fakes; a test then sets global values, posts text to the command queue or sends the
 * wake-up datagram, and runs a pass. Results are read from captured log lines, the online queue,
 * the global values and counters in the fakes. Port handling and file passes come round once a
 * second, so tests move the clock by 1,000,001 microseconds to get them again. The last test uses
 * real threads instead.
 */
#include "CLIDownloadManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../core/tests/CLITestEscapeHatch.h"
#include "CLIConfig.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadManager_FileSeam.h"
#include "CLIDownloadManager_Peer.h"
#include "CLIDownloadManager_Source.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIManagerFixture.h"
#include "CLIMegaPort.h"
#include "CLIObjectFactory.h"
#include "CLIOnlineManager.h"
#include "CLIPersistentConnectionPool.h"
#include "CLISharedData.h"
#include "CLISignal.h"
#include "CLIStun.h"
#include "DWData.h"
#include "DWNet.h"
#include "DWProxyConnector.h"
#include "DWTime.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using CLIEngineTestFakes::CLITestObjectFactory;
using CLIEngineTestFakes::FakeMegaPort;
using Peer = CLIDownloadManager::Peer;
using Source = CLIDownloadManager::Source;
using FileSeam = CLIDownloadManager::FileSeam;
using TestPeer = CLIDownloadManagerTestPeer;

// The cast is unchecked and relies on the fixture's factory having made the port. A null port
// stays null through the cast, so tests use the result both to reach the fake and to check whether
// a port is open.
FakeMegaPort* fakeMegaPort(const TestPeer& peer) {
    return static_cast<FakeMegaPort*>(peer.megaPort());
}

// The thread table, for the test that runs the real threads.
::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// A STUN client whose address a test sets.
class TestStun : public CLIStun {
public:
    using CLIStun::CLIStun;
    // Reads and clears the flag in one go, so one setAddress() is reported as a change by one call
    // and the next call returns false.
    bool periodicUpdate() override {
        const bool changed = changedAddress;
        changedAddress = false;
        return changed;
    }
    // Raises the flag without comparing addresses, so setting the same text twice still counts as
    // a change. A test that wants the address known but no change reported lowers changedAddress
    // itself afterwards.
    void setAddress(const std::string& address) {
        m_address = address;
        changedAddress = true;
    }
    bool changedAddress = false;
};

class ManagerFactory : public CLITestObjectFactory {
public:
    using CLITestObjectFactory::CLITestObjectFactory;
    // Ownership goes to the caller, while stun_ keeps a plain pointer to the newest client so a
    // test can set its address. That pointer is good only as long as the client's owner keeps it
    // alive.
    std::unique_ptr<CLIStun> createStun() override {
        auto stun = std::make_unique<TestStun>(_globalData, _configuration);
        stun_ = stun.get();
        return stun;
    }
    TestStun* stun_ = nullptr;
};

// A per-file download that counts its passes and asks for destruction when told.
class FakeFile : public FileSeam, public CLISourceFile {
public:
    // The optional flag belongs to the test and must outlive the file, because the destructor
    // writes to it. Inside the initializers the names in parentheses are the parameters, which
    // hide the members of the same name.
    explicit FakeFile(boost::shared_ptr<CLIFileAttributes> record, bool* deleted = nullptr)
        : record(std::move(record)), deleted(deleted) {}
    ~FakeFile() override {
        if (deleted) *deleted = true;
    }
    bool onUpdate(int64_t budget) override {
        ++updates;
        lastBudget = budget;
        // Leaves a mark in the log, so a test can compare the place of a file's pass with the
        // places of command lines in the same pass.
        DW_LOG_INFO(DWLogCh::CLI_DOWNLOAD_MANAGER_FILE, "fake file pass");
        return destroy;
    }
    // Counts apart from onUpdate() and writes no log line, so a test can tell which of the two
    // mechanisms the manager chose for a record.
    bool onUpdateV2(int64_t budget) override {
        ++updatesV2;
        lastBudget = budget;
        return destroy;
    }
    boost::shared_ptr<CLIFileAttributes> getRecord() const override { return record; }
    std::string getURL() const override { return "http://127.0.0.1/f.bin"; }
    std::string getUrl() const override { return getURL(); }
    // Takes over the source and deletes it. The pointer kept in closedSources is dangling from
    // then on: compare it with a known address, but do not read through it.
    void closeSource(Source* source, bool) override {
        closedSources.push_back(source);
        delete source;
    }
    // Unlike closeSource() this deletes nothing: the state belongs to the test, which keeps it on
    // the stack.
    void closeSchedulerSourceState(CLIScheduler::SourceState* state) override {
        closedStates.push_back(state);
    }
    // Flattens the arguments into one line that a test can compare whole. Numbers are separated by
    // spaces but the two flags are joined, so true and false end the line as "10".
    void recordTransfer(const std::string& label, int64_t received, int64_t second, int64_t first,
                        int64_t duration, CLITransferStatus status, bool flag1,
                        bool flag2) override {
        transfers.push_back(label + " " + std::to_string(received) + " " + std::to_string(second) +
                            " " + std::to_string(first) + " " + std::to_string(duration) + " " +
                            std::to_string(status.getNumber()) + " " + std::to_string(flag1) +
                            std::to_string(flag2));
    }
    int64_t getRecvSpeedBudget() const override { return recvLimit; }
    int64_t getSendSpeedBudget() const override { return sendLimit; }
    int64_t getNumDLPeers() const override { return dlPeers; }
    int64_t getNumULPeers() const override { return ulPeers; }
    int64_t getHttpSourceCount() const override { return httpSources; }

    boost::shared_ptr<CLIFileAttributes> record;
    bool* deleted;
    bool destroy = false;
    int updates = 0;
    int updatesV2 = 0;
    // Starts at -2, a value that differs from both the unlimited -1 and a zero budget, so a file
    // that had no pass can be told from one that was given either.
    int64_t lastBudget = -2;
    std::vector<Source*> closedSources;
    std::vector<CLIScheduler::SourceState*> closedStates;
    std::vector<std::string> transfers;
    // A negative limit means unlimited, so sources of a fresh fake file are not throttled until a
    // test sets a limit here.
    int64_t recvLimit = -1;
    int64_t sendLimit = -1;
    int64_t dlPeers = 0;
    int64_t ulPeers = 0;
    int64_t httpSources = 0;
};

// Opens the protected parts of a source to the tests: budgets, the sent-byte counter and the end
// of a transfer. It starts out downloading and not uploading, which decides which of the two
// budgets a refill touches.
class FakeSource : public Source {
public:
    using Source::Source;
    bool update(bool, bool) override {
        ++updates;
        return destroy;
    }
    std::string getName() const override { return "fake-source"; }
    bool isUploading() const override { return uploading; }
    bool isDownloading() const override { return downloading; }
    bool isPeer() const override { return true; }
    void stopDownloading() override {}
    bool needsUpdate() const override { return wantsUpdate; }

    // Runs the real refill of the base class. The elapsed time comes from the clock handed to the
    // constructor, so the test moves that clock between calls.
    void refill() { _updateBudget(); }
    void setRecvBudget(int64_t value) { _recvBudget = value; }
    void setSendBudget(int64_t value) { _sendBudget = value; }
    // Adds to the byte count behind the lifetime upload total. The test looks at that total after
    // the source is gone, not straight after this call.
    void sent(int64_t bytes) { _bytesSent += bytes; }
    // Sets the status first because the recorded transfer carries it. The base class adds the
    // received bytes and the duration from the scheduler state and puts the status back to 0,
    // which status() then shows.
    void finish(int32_t status) {
        _transferStatus = static_cast<CLIHttpTransferStatus>(status);
        recordTransfer("origin", 11, 22, true, false);
    }
    int32_t status() const { return _transferStatus.getNumber(); }

    int updates = 0;
    bool destroy = false;
    bool downloading = true;
    bool uploading = false;
    bool wantsUpdate = false;
};

// A scheduler state whose rate (its initial speed), start and byte count the test sets.
class FakeState : public CLIScheduler::SourceState {
public:
    // The 1234 is the initial speed, which a source reports as its receive speed once this state
    // is attached.
    explicit FakeState(DWClock clock) : SourceState("fake", 0, false, 1234, clock) {}
    bool getRangeRequest(CLIScheduler::ByteRange&, bool, int32_t) override { return false; }
    bool getRangeRequest(BlockRangeList&) override { return false; }
    void cancelRange(const CLIScheduler::ByteRange&) override {}
    int32_t getRequestLimit() override { return -1; }
    void setHas(const uint8_t*, int32_t, int32_t) override {}
    void setStart(int64_t usec) { m_startTime = usec; }
    void setBytes(int64_t bytes) { m_fileBytesRecv = bytes; }

protected:
    bool _onRecvBlock(int32_t) override { return false; }
};

// An inbound peer over a real socket: on its first update it gives its entries up and hands
// the socket to the manager's close list, as every peer must inside a pass.
class SocketPeer : public Peer {
public:
    // Registers the same socket twice, so a single arrival of data gives two events in one wait.
    // The second of them then refers to a peer that the first one has already removed.
    SocketPeer(CLIDownloadManager& manager, DWNetTcpSocket* socket) : m(manager), s(socket) {
        DWNetTcpSocketSetData(s, this);
        for (auto*& entry : entries) {
            entry = m.addTCPSocketEntry(s);
            DWNetEventSetUpdateEntry(entry, 1);
        }
    }
    // The entries are taken out of the event set before the socket is handed over, so no
    // registration is left behind for a socket that is about to be closed.
    ~SocketPeer() override {
        for (auto* entry : entries) m.removeTCPSocketEntry(entry);
        m.closeTcpSocket("", s);
    }
    // Returning true asks the manager to destroy this peer, which happens on the first readable
    // event. The count goes through a pointer to the test's own variable, as the peer is gone by
    // the time the test reads it.
    bool update(bool readable, bool) override {
        ++*updates;
        return readable;
    }
    CLIDownloadManager& m;
    DWNetTcpSocket* s;
    DWNetEventSetEntry* entries[2] = {nullptr, nullptr};
    // Must be set before the first pass that can reach this peer, since update() writes through it
    // without a null check.
    int* updates = nullptr;
};

// Holds the steps shared by the tests: waking a pass, going online, posting commands and reading
// what was sent to the online manager. The clock is manual, so time moves when a test moves it.
class CLIDownloadManagerTest : public CLIManagerFixture<ManagerFactory> {
protected:
    CLIDownloadManagerTest() : CLIManagerFixture(DWManualClock().now()) {}
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    void SetUp() override {
        DWTestLog::captureAll("*,TRACE+");
        // A path with Debug in it counts as a non-production install, which is why file passes in
        // these tests are given a budget of 0.
        global.setString(CLIGlobalData::installPath, "/tmp/x/Debug/app");
        makeManager({.files = false});
        peer->startup();
        // Drops the lines logged by start-up, so searches and counts in a test see what the test
        // itself caused.
        DWTestLog::clearCaptured();
    }
    void TearDown() override {
        // Shut down first, while both objects exist, then drop the peer before the manager,
        // because the peer works on a reference to it.
        peer->shutdown();
        peer.reset();
        manager.reset();
    }
    // One pass that does not sit out its wait: a datagram to the wake-up port ends it.
    void wakeAndPass() {
        // The datagram is sent before the pass starts and waits in the port's receive buffer, so
        // one thread is enough: the wait finds it at once. A failed assertion in wake() leaves
        // wake() alone, and the pass still runs.
        wake();
        peer->loopPass();
    }
    void wake() {
        const std::string host = global.getString(CLIGlobalData::downloadManagerSignalHost);
        ASSERT_FALSE(host.empty());
        // Port 0 lets the system choose a free port, so runs in parallel do not collide.
        DWNetUdpPort* port = DWNetUdpPortOpen("127.0.0.1:0", false);
        ASSERT_NE(nullptr, port);
        // The token has to be the whole payload. A datagram without it does not end the wait.
        DWNetUdpPortSend(port, host, CLISignal::token().data(), CLISignal::token().size());
        DWNetUdpPortClose(port);
    }
    void goOnline(const std::string& ip = "192.0.2.7") {
        global.setString(CLIGlobalData::ipAddress, ip);
        global.setBool(CLIGlobalData::connectedToCn, true);
    }
    // The v2 flag is written into the record's own data, and the manager picks onUpdate() or
    // onUpdateV2() by it.
    boost::shared_ptr<CLIFileAttributes> newRecord(bool v2 = false) {
        auto record = boost::shared_ptr<CLIFileAttributes>(
            new CLIFileAttributes(&global, &config, &shared, nullptr));
        record->getData()->setBool(DWFileAttributes::S_NEW_DOWNLOAD_MECHANISM.getName(), v2);
        return record;
    }
    // Takes the messages out as it returns them, so tests also call it with the result ignored, to
    // start from an empty queue before the step they check.
    std::vector<std::string> onlineQueue() {
        return takeAll(CLISharedData::S_ONLINE_MANAGER_QUEUE);
    }
    // Only queues the text. A pass must follow for it to be handled, and the text must end with an
    // empty line to parse as a command.
    void post(const std::string& text) {
        shared.queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, text);
    }
    // Both ends of a connection over loopback: (client, server); nulls when it failed.
    static std::pair<DWNetTcpSocket*, DWNetTcpSocket*> connectedPair() {
        DWNetTcpPort* listener = DWNetTcpPortOpen("127.0.0.1:0");
        if (!listener) return {nullptr, nullptr};
        // The connect does not block: it starts here and is carried on in the loop below, while
        // the same thread also accepts the other end.
        DWNetTcpSocket* client = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(listener));
        DWNetTcpSocket* server = nullptr;
        int want = -1;
        // Runs until the server end is accepted and the client's want value has dropped to 0, for
        // at most 5000 rounds of about 1 ms, some 5 seconds. After a timeout the server can be
        // null while the client is not, so callers check the server.
        for (int i = 0; client && i < 5000 && (!server || want != 0); ++i) {
            if (!server) server = DWNetTcpPortAccept(listener);
            DWNetTcpSocketOpenContinue(client, &want);
            usleep(1000);
        }
        // An accepted connection does not depend on its listener, so the listener can go before
        // the pair is used.
        DWNetTcpPortClose(listener);
        return {client, server};
    }
    // Gives the index of the first matching line, so comparing two results compares the order of
    // logging. Missing text fails the test without stopping it, and the index returned is then
    // larger than that of a real line.
    size_t at(const std::string& text) {
        const auto lines = DWTestLog::captured();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].message.find(text) != std::string::npos) return i;
        ADD_FAILURE() << "not logged: " << text;
        return SIZE_MAX;
    }
};

// ---- commands -----------------------------------------------------------------------------

TEST_F(CLIDownloadManagerTest, DispatchTableRowsInTestOrder) {
    // Row 0 stands for no match. Several start lines contain another row's text and pin down which
    // row wins: DOWNLOAD_ABORT must give 16 and not 4, and SEARCHRESULT2 must give 5 and not 6.
    // Letter case matters for some rows and not for others: "download" is row 4 like its capital
    // form, but "connected" is 0.
    struct {
        const char* startLine;
        int row;
    } cases[] = {
        {"PAUSE", 1},
        {"DWP/1.0 CN_CLI_PAUSE", 1},
        {"ADMIN_CLI_DOWNLOAD", 2},
        {"DWP/1.0 CN_CLI_ADMINDOWNLOAD", 3},
        {"DOWNLOAD", 4},
        {"download", 4},
        {"DWP/1.0 CN_CLI_SEARCHRESULT2", 5},
        {"DWP/1.0 CN_CLI_SEARCHRESULT", 6},
        {"SEARCHRESULT", 6},
        {"DWP/1.0 CN_CLI_MEGAHELPCONNECT", 7},
        {"ADDALLFILES", 8},
        {"REMOVEALLFILES", 9},
        {"dwp/1.0 cn_cli_readd", 10},
        {"REMOVEFILE", 11},
        {"DWP/1.0 CN_CLI_REMOVEFILE", 11},
        {"DWP/1.0 CN_CLI_HELPCONNECT", 12},
        {"NOTFOUND", 13},
        {"DWP/1.0 notfound", 0},
        {"CONNECTED", 14},
        {"connected", 0},
        {"TRY_COMPLETE", 15},
        {"DOWNLOAD_ABORT", 16},
        {"download_abort", 0},
        {"GO_SIMPLE", 17},
        {"HELLO", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startLine);
        EXPECT_EQ(c.row, TestPeer::row(c.startLine));
    }
}

// The three messages fail at different points: the first parses but matches no row, the second
// lacks the closing empty line and does not parse, and the third is recognized but has no file to
// act on. Each costs one log line, and the queue must still end up empty.
TEST_F(CLIDownloadManagerTest, UnparsableAndUnknownCommandsAreLoggedAndTheQueueGoesOn) {
    post("DWP/1.0 notfound\r\n\r\n");
    post("DOWNLOAD\r\nURL: x\r\n");
    post("DWP/1.0 CN_CLI_REMOVEFILE\r\n\r\n");
    wakeAndPass();
    EXPECT_TRUE(
        DWTestLog::loggedText("Received unrecognized command 'DWP/1.0 notfound', ignoring."));
    EXPECT_TRUE(
        DWTestLog::loggedText("Received malformed command, ignoring: DOWNLOAD\r\nURL: x\r\n"));
    EXPECT_TRUE(DWTestLog::loggedText(
        "Received 'DWP/1.0 CN_CLI_REMOVEFILE' that names no file, ignoring."));
    EXPECT_EQ(0u, shared.queueSize(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE));
}

// All messages waiting at the command step are handled in that pass, in posting order, before
// the once-a-second work (here a file's pass).
TEST_F(CLIDownloadManagerTest, TenMessagesInPostingOrderBeforeThePeriodicWork) {
    // The manager takes ownership below; the plain pointer stays usable for reading the counters
    // as long as the manager holds the file.
    auto* file = new FakeFile(newRecord());
    peer->addFile("1:http://127.0.0.1/f.bin", std::unique_ptr<FileSeam>(file));
    // The first pass does the once-a-second work right away, which gives the count of 1 and starts
    // the second that the rest of the test measures from.
    wakeAndPass();
    EXPECT_EQ(1, file->updates);
    // One microsecond more than a second, so the periodic work is due again in the next pass.
    clock.advance(1000001);
    // Without this the search for "fake file pass" further down would find the line of the first
    // pass and the order check would fail.
    DWTestLog::clearCaptured();
    // Each PAUSE names its message in its refusal line.
    for (int i = 0; i < 10; ++i) post("PAUSE\r\nURL:M" + std::to_string(i) + "\r\n\r\n");
    wakeAndPass();
    EXPECT_EQ(2, file->updates);
    size_t previous = 0;
    for (int i = 0; i < 10; ++i) {
        const size_t line = at("Received PAUSE for 'M" + std::to_string(i) + "'");
        if (i > 0) {
            EXPECT_LT(previous, line) << i;
        }
        previous = line;
    }
    // Line 'M9' is the last command, so being before the file's line puts the whole batch before
    // the periodic work.
    EXPECT_LT(previous, at("fake file pass"));
    // Less than a second later: commands yes, files no.
    post("PAUSE\r\nURL:M10\r\n\r\n");
    wakeAndPass();
    EXPECT_EQ(2, file->updates);
    EXPECT_TRUE(DWTestLog::loggedText("Received PAUSE for 'M10'"));
}

// The connect step posts DOWNLOAD for the files that waited; the drain takes it in the same
// pass. With a Zuri address known the address goes to the control node at once.
TEST_F(CLIDownloadManagerTest, ConnectStepResumesInTheSamePassAndReportsTheAddress) {
    // Replaces the resume step with one that posts a DOWNLOAD whose URL is not valid. The refusal
    // logged for it is proof that the command was taken from the queue, and no real download is
    // started.
    class Resuming : public CLIDownloadManager {
    public:
        using CLIDownloadManager::CLIDownloadManager;
        void _resumeDownloads() override {
            sharedData->queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE,
                                      "DOWNLOAD\r\nURL: resumed\r\n\r\n");
        }
        void clearAdded() override { ++cleared; }
        CLISharedData* sharedData = nullptr;
        int cleared = 0;
    };
    // The fixture's manager is shut down before another one starts on the same shared and global
    // data.
    peer->shutdown();
    auto resuming = std::make_unique<Resuming>(&shared, &global, nullptr, &config, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, factory);
    // Must be set before a pass runs, because _resumeDownloads() uses the pointer unchecked.
    resuming->sharedData = &shared;
    // The peer can be made before the move below: moving a unique_ptr changes the owner, while the
    // manager itself stays at the same address.
    peer = std::make_unique<TestPeer>(*resuming);
    manager = std::move(resuming);
    Resuming& m = static_cast<Resuming&>(*manager);
    peer->startup();
    goOnline();
    global.setBool(CLIGlobalData::eulaAccepted, true);
    global.setBool(CLIGlobalData::upnpFinished, true);
    factory.stun_->setAddress("1.2.3.4:5(lan:udp:10.0.0.1:6)");
    // Lowers the flag that setAddress() raised. With no change left to report, the one address
    // message expected below must come from the connect step and not from the periodic STUN
    // update.
    factory.stun_->changedAddress = false;
    // Moves the time away from that of start-up, so the onlineSince() check shows that the value
    // was taken when CONNECTED was handled.
    clock.advance(5);
    post("CONNECTED\r\n\r\n");
    wakeAndPass();
    EXPECT_EQ(clock.now(), peer->onlineSince());
    EXPECT_EQ(1, m.cleared);
    EXPECT_TRUE(DWTestLog::loggedText(
        "Received DOWNLOAD for '0:resumed' but invalid URL 'resumed', ignoring."));
    // The command posted during the pass is gone at its end, so it did not wait for a later pass.
    EXPECT_EQ(0u, shared.queueSize(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE));
    const auto sent = onlineQueue();
    ASSERT_EQ(1u, sent.size());
    DWData report;
    ASSERT_GT(report.deserialize(sent[0]), 0u);
    EXPECT_EQ("DWP/1.0 CLI_CN_SETADDRESS", report.getStartLine());
    EXPECT_EQ("1.2.3.4:5(lan:udp:10.0.0.1:6)", report.getHeader("Address"));
    EXPECT_TRUE(global.test(CLIGlobalData::megaFinished));
    // The address announcement offers every file again.
    EXPECT_TRUE(DWTestLog::loggedText("Adding all files, ADD reason is SET_ADDRESS"));
}

// ---- the wait -----------------------------------------------------------------------------

TEST_F(CLIDownloadManagerTest, WaitIsBoundedByTheZuriPort) {
    wakeAndPass();
    // With no Zuri port open, the wait is the upper bound of 250,000 microseconds, a quarter of a
    // second.
    EXPECT_EQ(250000, peer->lastWait());
    config.setBool("enablemega", true);
    goOnline();
    // The first pass has used up this second's port handling, so without the step forward the next
    // pass would not open the Zuri port.
    clock.advance(1000001);
    wakeAndPass();
    ASSERT_NE(nullptr, fakeMegaPort(*peer));
    EXPECT_TRUE(DWTestLog::loggedText("Enabled Zuri on '192.0.2.7'"));
    // The wait is the port's wish held between 0 and 250,000: 10,000 is kept, 2,000,000 is cut to
    // 250,000, and -5, a deadline already past, becomes 0 and not a negative timeout.
    struct {
        int64_t asked;
        int64_t wait;
    } cases[] = {{10000, 10000}, {2000000, 250000}, {250000, 250000}, {-5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        fakeMegaPort(*peer)->waitUsec = c.asked;
        wakeAndPass();
        EXPECT_EQ(c.wait, peer->lastWait());
    }
}

// Every pass in which the STUN client's address changed reports it to the node once.
TEST_F(CLIDownloadManagerTest, EachAddressChangeIsReportedOnce) {
    config.setBool("enablemega", true);
    goOnline();
    clock.advance(1000001);
    wakeAndPass();
    ASSERT_NE(nullptr, fakeMegaPort(*peer));
    // Throws away what going online has queued, so the list below starts with the first address
    // set in the loop.
    onlineQueue();
    std::vector<std::string> addresses;
    // The empty third entry stands for a pass without a change. It must add nothing, so three
    // passes give two reports.
    for (const std::string& address :
         {std::string("g(lan:udp:10.0.0.1:6;fw:udp:0.0.0.0:0)"),
          std::string("g(lan:udp:10.0.0.1:6;rstrcone:udp:198.51.100.7:6)"), std::string()}) {
        if (!address.empty()) factory.stun_->setAddress(address);
        wakeAndPass();
        for (const std::string& text : onlineQueue()) {
            DWData report;
            ASSERT_GT(report.deserialize(text), 0u);
            // Other messages may share the queue, so they are read but left out of the comparison.
            if (report.getStartLine() == "DWP/1.0 CLI_CN_SETADDRESS")
                addresses.push_back(report.getHeader("Address"));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"g(lan:udp:10.0.0.1:6;fw:udp:0.0.0.0:0)",
                                        "g(lan:udp:10.0.0.1:6;rstrcone:udp:198.51.100.7:6)"}),
              addresses);
}

// Any local program may send to the published host: its datagram, without this run's token,
// is dropped by the system before it reaches the port, and the wait goes on; the wake-up ends
// it.
TEST_F(CLIDownloadManagerTest, OnlyTheWakeUpTokenEndsTheWait) {
    const std::string host = global.getString(CLIGlobalData::downloadManagerSignalHost);
    // Sends two bytes, the letter and a line feed, from another process. The test needs a shell
    // and socat on the machine; without them the command does not return 0 and the test stops
    // here.
    ASSERT_EQ(0, std::system(("echo x | socat -u - UDP:" + host).c_str()));
    // Called without wake(), so this pass sits out its wait. Zero events afterwards shows that the
    // foreign datagram was not what ended it.
    peer->loopPass();
    EXPECT_EQ(0u, peer->lastWaitEvents());
    // This line would come from the manager reading a datagram and finding no token. Its absence
    // shows that the datagram was not delivered to the manager at all.
    EXPECT_FALSE(DWTestLog::loggedText("without the wake-up token on downloadManagerSignalHost"));
    wakeAndPass();
    EXPECT_EQ(1u, peer->lastWaitEvents());
}

// ---- ports --------------------------------------------------------------------------------

bool listening(int port) {
    // Asks the system and not the manager, so the check does not depend on the manager's own
    // record of its ports. The options give listening TCP sockets, numeric, without a header line.
    FILE* pipe = popen("ss -ltnH", "r");
    if (!pipe) return false;
    std::string text;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    pclose(pipe);
    // The colon and the space fence the number in: looking for 543 as ":543 " does not match a
    // line that holds ":5432 ".
    return text.find(":" + std::to_string(port) + " ") != std::string::npos;
}

// Follows one port from opening to closing and compares three views of it: the manager's pointer,
// the published number and the system's list of listeners. After closing, the published number is
// removed, not set to 0.
TEST_F(CLIDownloadManagerTest, DwpPortOpensOnlineAndClosesByConfiguration) {
    goOnline();
    wakeAndPass();
    ASSERT_NE(nullptr, peer->dwpPort());
    const int port = static_cast<int>(global.calc64(CLIGlobalData::dwpPort));
    EXPECT_EQ(DWGetPort(DWNetTcpPortGetLocalHost(peer->dwpPort())), port);
    EXPECT_TRUE(listening(port));
    EXPECT_TRUE(DWTestLog::loggedText("Opened DWP port '0.0.0.0:" + std::to_string(port) + "'"));

    config.setBool("disabledwpport", true);
    // The setting is looked at with the once-a-second port handling, so the clock has to move
    // before the port closes.
    clock.advance(1000001);
    wakeAndPass();
    EXPECT_EQ(nullptr, peer->dwpPort());
    EXPECT_TRUE(DWTestLog::loggedText("Closing DWP port due to configuration"));
    EXPECT_TRUE(DWTestLog::loggedText("Notifying the CN that we've closed our DWP port."));
    // Compares the whole queue, so the closing notice must be there once, and the earlier opening
    // must not have queued anything.
    EXPECT_EQ(
        std::vector<std::string>{"DWP/1.0 CLI_CN_FIREWALLSTATUS\r\nPort4:0\r\nFW4:true\r\n\r\n"},
        onlineQueue());
    EXPECT_TRUE(global.test(CLIGlobalData::upnpFinished));
    EXPECT_FALSE(global.contains(CLIGlobalData::dwpPort));
    EXPECT_FALSE(listening(port));
}

// Offline, an open port stays while files are open and closes silently without them.
TEST_F(CLIDownloadManagerTest, OfflinePortsFollowTheOpenFiles) {
    config.setBool("enablemega", true);
    goOnline();
    wakeAndPass();
    ASSERT_NE(nullptr, peer->dwpPort());
    ASSERT_NE(nullptr, fakeMegaPort(*peer));
    // Goes offline by this flag alone and leaves the address set, so the ports react to the lost
    // connection and not to a missing address.
    global.setBool(CLIGlobalData::connectedToCn, false);
    peer->addFile("1:u", std::make_unique<FakeFile>(newRecord()));
    // The handlers are called directly, so they look at the ports now and the clock need not move.
    peer->handleDwpPort();
    peer->handleMegaPort();
    EXPECT_NE(nullptr, peer->dwpPort());
    EXPECT_NE(nullptr, fakeMegaPort(*peer));

    // Added under the same key, this file takes the place of the first one. That is why the count
    // can reach 0 although just this file asks for destruction.
    auto* file = new FakeFile(newRecord());
    file->destroy = true;
    peer->addFile("1:u", std::unique_ptr<FileSeam>(file));
    // Empties the queue so that the check at the end proves the offline closing sent no notice to
    // the node.
    onlineQueue();
    clock.advance(1000001);
    wakeAndPass();
    EXPECT_EQ(0u, peer->fileCount());
    EXPECT_TRUE(
        DWTestLog::loggedText("File '1:u' requested destruction when updating top-down, closing."));
    // The file went after the ports were looked at: they close on the next second.
    clock.advance(1000001);
    wakeAndPass();
    EXPECT_EQ(nullptr, peer->dwpPort());
    EXPECT_EQ(nullptr, fakeMegaPort(*peer));
    EXPECT_TRUE(DWTestLog::loggedText("Closing DWP port due to being offline"));
    EXPECT_TRUE(DWTestLog::loggedText("Offline, so not notifying CN about closing DWP port"));
    EXPECT_TRUE(DWTestLog::loggedText("Closing Zuri port due to being offline"));
    EXPECT_TRUE(onlineQueue().empty());
    EXPECT_TRUE(global.test(CLIGlobalData::megaFinished));
}

TEST_F(CLIDownloadManagerTest, NoPortsWithoutAnAddress) {
    config.setBool("enablemega", true);
    goOnline("0.0.0.0");
    wakeAndPass();
    EXPECT_EQ(nullptr, peer->dwpPort());
    EXPECT_EQ(nullptr, fakeMegaPort(*peer));
    EXPECT_TRUE(DWTestLog::loggedText("Global IP address not set, so not opening Zuri port"));
    EXPECT_FALSE(DWTestLog::loggedText("Unable to open DWP port"));
}

// Failed openings back off 2 s, 4 s, 8 s ... and one hour from the twelfth.
TEST_F(CLIDownloadManagerTest, DwpPortRetriesBackOffToOneHour) {
    // Makes the opening fail on demand, without having to occupy a real port. Once fail is
    // cleared, the call goes through to the real listener.
    class Failing : public CLIDownloadManager {
    public:
        using CLIDownloadManager::CLIDownloadManager;
        DWNetTcpPort* _openDwpListener() override {
            return fail ? nullptr : CLIDownloadManager::_openDwpListener();
        }
        bool fail = true;
    };
    peer->shutdown();
    manager = std::make_unique<Failing>(&shared, &global, nullptr, &config, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, factory);
    peer = std::make_unique<TestPeer>(*manager);
    peer->startup();
    goOnline();
    // The first retry interval is one second, in microseconds like the clock. The test doubles its
    // own copy along with the manager.
    int64_t interval = 1000000;
    for (int attempt = 1; attempt <= 13; ++attempt) {
        // One microsecond past the interval makes the attempt due. The clock then steps back by
        // one for a call that must do nothing, and forward again, so the next round is measured
        // from the time of this attempt.
        clock.advance(interval + 1);
        peer->handleDwpPort();
        // Not yet due: no attempt.
        clock.advance(-1);
        peer->handleDwpPort();
        clock.advance(1);
        // The cap takes effect at the twelfth attempt: the eleventh announces 2048 s, and twice
        // that would be 4096 s, so 3600 s is used from there on.
        interval = std::min<int64_t>(2 * interval, 3600000000);
    }
    std::vector<std::string> warnings;
    for (const auto& line : DWTestLog::captured())
        if (line.message.find("Unable to open DWP port") != std::string::npos)
            warnings.push_back(DWTestLog::bare(line));
    // Two calls were made per round, 26 in total; 13 warnings show that the calls made too early
    // did not try to open the port.
    ASSERT_EQ(13u, warnings.size());
    const char* seconds[] = {"2",   "4",   "8",    "16",   "32",   "64",  "128",
                             "256", "512", "1024", "2048", "3600", "3600"};
    for (size_t i = 0; i < warnings.size(); ++i)
        EXPECT_EQ("Unable to open DWP port, will try again in " + std::string(seconds[i]) + "s.",
                  warnings[i]);
    static_cast<Failing&>(*manager).fail = false;
    // The last failure left an interval of one hour, so the working listener is tried after one
    // hour and a microsecond.
    clock.advance(3600000001);
    peer->handleDwpPort();
    EXPECT_NE(nullptr, peer->dwpPort());
}

// The local interface is woken from the manager's own wake-up port; without its address
// nothing is sent. A Zuri connection cannot be closed without the port.
TEST_F(CLIDownloadManagerTest, WakesTheLocalInterfaceAndClosesZuriConnectionsOnlyWithAPort) {
    // The other side's address is not set yet, so this call must neither send nor log anything.
    // The same call is made again below with the address in place.
    manager->signalLocalhostManager();
    EXPECT_FALSE(DWTestLog::loggedText("to wake up CLILocalhostManager thread."));
    DWNetUdpPort* localhost = DWNetUdpPortOpen("127.0.0.1:0", false);
    ASSERT_NE(nullptr, localhost);
    global.setString(CLIGlobalData::localhostManagerSignalHost,
                     DWNetUdpPortGetLocalHost(localhost));
    manager->signalLocalhostManager();
    EXPECT_TRUE(DWTestLog::loggedText("Sending a msg to " + DWNetUdpPortGetLocalHost(localhost) +
                                      " to wake up CLILocalhostManager thread."));
    std::string datagram;
    std::string from;
    bool received = false;
    // The receive does not block, so it is repeated for up to 500 rounds of 1 ms, about half a
    // second.
    for (int i = 0; i < 500 && !received; ++i) {
        received = DWNetUdpPortRecv(localhost, datagram, from);
        if (!received) usleep(1000);
    }
    EXPECT_TRUE(received);
    // The sender's address is the manager's published one, which shows that the message left
    // through its own wake-up port and not through a temporary one.
    EXPECT_EQ(global.getString(CLIGlobalData::downloadManagerSignalHost), from);
    EXPECT_EQ(CLISignal::token(), datagram);
    DWNetUdpPortClose(localhost);

    // The socket lives on the stack, so the manager must leave it alone. With no port to close it
    // through, a log line is the whole effect.
    CLIEngineTestFakes::FakeMegaSocket orphan("x");
    manager->closeMegaSocket(&orphan);
    EXPECT_TRUE(DWTestLog::loggedText("No megaport, can't close mega socket"));
}

// ---- events -------------------------------------------------------------------------------

// Two events for one socket in one wait: the peer goes on the first, the second only logs,
// and the socket is freed after the events, never before (ASan checks the reads).
TEST_F(CLIDownloadManagerTest, EventForAPeerDestroyedInTheSamePassIsIgnored) {
    auto [client, server] = connectedPair();
    ASSERT_NE(nullptr, server);
    wakeAndPass();  // the first pass's top-down visit is over before the peer comes
    // Read now, because the socket is closed by the end of the pass and the expected log line
    // needs the address.
    const std::string remote = DWNetTcpSocketGetRemoteHost(server);
    int updates = 0;
    auto socketPeer = std::make_unique<SocketPeer>(*manager, server);
    socketPeer->updates = &updates;
    peer->addUnauthenticated(std::move(socketPeer));
    std::string hello = "hello";
    DWNetTcpSocketSendString(client, hello);
    // Gives the data 20 ms to arrive over loopback, so that both entries are ready within the same
    // wait.
    usleep(20000);
    peer->loopPass();
    // One update for two events: the second event found the peer closed and did not reach update()
    // again.
    EXPECT_EQ(1, updates);
    EXPECT_EQ(0u, peer->unauthenticatedCount());
    EXPECT_EQ(1u, DWTestLog::countText(
                      "Unauthenticated peer requested destruction when updating from event"));
    EXPECT_TRUE(DWTestLog::loggedText("Received a TCP event for a closed peer '" + remote +
                                      "', ignoring."));
    // Closed at the end of the pass: the client sees the end of the stream.
    std::string rest;
    // The client has to read to notice the end of the stream, so it receives and checks for up to
    // 200 rounds of about 1 ms.
    for (int i = 0; i < 200 && DWNetTcpSocketIsAlive(client); ++i) {
        DWNetTcpSocketRecvAppend(client, rest, 100);
        usleep(1000);
    }
    EXPECT_FALSE(DWNetTcpSocketIsAlive(client));
    DWNetTcpSocketClose(client);
}

// An origin that closes a parked connection: the pooled peer leaves the pool (and is deleted)
// inside its update, so the event phase must not touch it after (a read of it crashes the pass).
TEST_F(CLIDownloadManagerTest, PooledConnectionClosedByTheOriginLeavesThePool) {
    auto [origin, parked] = connectedPair();
    ASSERT_NE(nullptr, parked);
    wakeAndPass();
    CLIPersistentConnectionPool* pool = manager->getConnectionPool();
    ASSERT_NE(nullptr, pool);
    // The same text serves as the pool's key and in the expected log line, so it is kept before
    // the socket is given away.
    const std::string key = DWNetTcpSocketGetRemoteHost(parked);
    auto* connector = new DWProxyConnector("", key, nullptr, nullptr, false, true);
    ASSERT_TRUE(pool->saveHttp(key, connector, parked, 0, false));
    // Closing the far end makes the parked socket readable with nothing to read, which is how the
    // pool gets to know of it.
    DWNetTcpSocketClose(origin);
    // No wake-up is sent, so the event of the closed socket ends a wait. The number of passes is
    // limited so that a peer that stays in the pool fails the test and does not hang it.
    for (int i = 0; i < 50 && pool->getHttpCount() != 0; ++i) peer->loopPass();
    EXPECT_EQ(0, pool->getHttpCount());
    EXPECT_TRUE(DWTestLog::loggedText("Removing HTTP persistent connection for '" + key + "'"));
    EXPECT_FALSE(DWTestLog::loggedText("Unrecognized peer type"));
}

// A connect that fails is listed dead with no event bits: its peer is still updated, with
// neither readable nor writable, and finds out from the socket.
TEST_F(CLIDownloadManagerTest, FailedConnectReachesItsPeerWithNoEvents) {
    // Writes down each update as two digits and a word: readable on a live socket would be
    // "10alive". The failed connect must give "00dead". Returning false keeps the manager from
    // destroying the object, which is on the test's stack.
    class Recording : public Peer {
    public:
        bool update(bool readable, bool writable) override {
            calls.push_back(std::to_string(readable) + std::to_string(writable) +
                            (DWNetTcpSocketIsAlive(s) ? "alive" : "dead"));
            return false;
        }
        DWNetTcpSocket* s = nullptr;
        std::vector<std::string> calls;
    };
    wakeAndPass();
    DWNetTcpPort* closed = DWNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(nullptr, closed);
    const std::string host = DWNetTcpPortGetLocalHost(closed);
    DWNetTcpPortClose(closed);  // nobody listens there now: the connect is refused
    Recording recording;
    recording.s = DWNetTcpSocketOpen(nullptr, host);
    ASSERT_NE(nullptr, recording.s);
    // Ties the socket to its peer; the manager finds the object to update for an event through
    // this pointer.
    DWNetTcpSocketSetData(recording.s, &recording);
    DWNetEventSetEntry* entry = manager->addTCPSocketEntry(recording.s);
    DWNetEventSetUpdateEntry(entry, 2);
    for (int i = 0; i < 20 && recording.calls.empty(); ++i) peer->loopPass();
    ASSERT_FALSE(recording.calls.empty());
    EXPECT_EQ("00dead", recording.calls[0]);
    // Same order as in SocketPeer: the entry leaves the event set first, then the socket goes to
    // the manager's close list.
    manager->removeTCPSocketEntry(entry);
    manager->closeTcpSocket("", recording.s);
}

// Zuri connections: updated when they received, or when their source asks; a source that asks
// for destruction is closed through its file.
TEST_F(CLIDownloadManagerTest, ZuriConnectionsUpdatedWhenActiveOrAsked) {
    config.setBool("enablemega", true);
    goOnline();
    wakeAndPass();
    FakeMegaPort* port = fakeMegaPort(*peer);
    ASSERT_NE(nullptr, port);
    // Declared before the sources are made and destroyed at the end of the test, so the sources,
    // which refer to it, are gone first.
    FakeFile file(newRecord());
    auto* quiet = new FakeSource(&global, &file, &config, 0, file.record, clock.clock());
    auto* asking = new FakeSource(&global, &file, &config, 0, file.record, clock.clock());
    auto* received = new FakeSource(&global, &file, &config, 0, file.record, clock.clock());
    asking->wantsUpdate = true;
    asking->destroy = true;
    port->addSocket("a")->owner = quiet;
    port->addSocket("b")->owner = asking;
    auto* receiving = port->addSocket("c");
    receiving->owner = received;
    // A connection without an owner must be passed over; there is no source to ask or to update.
    port->addSocket("d");  // no owner
    // Marks the third connection as having received data. Its source does not ask for an update,
    // so the one it gets must come from this.
    port->pendingData.insert(receiving);
    // The wake-up datagram is a UDP event too: the port reads its packets then.
    wakeAndPass();
    EXPECT_EQ(0, quiet->updates);
    EXPECT_EQ(1, received->updates);
    // The asking source was deleted by closeSource() in the fake file, so the test deletes just
    // the other two at its end.
    ASSERT_EQ(1u, file.closedSources.size());
    EXPECT_EQ(asking, file.closedSources[0]);
    EXPECT_TRUE(
        DWTestLog::loggedText("Source 'fake-source' requested destruction when updating "
                              "for 'http://127.0.0.1/f.bin', closing."));
    delete quiet;
    delete received;
}

// ---- files and budgets --------------------------------------------------------------------

TEST_F(CLIDownloadManagerTest, FilePassesPickTheirMechanism) {
    // The two files differ in the flag of their records and in nothing else, so the counters show
    // that the choice is made per file and that neither file gets both kinds of pass.
    auto* first = new FakeFile(newRecord(false));
    auto* second = new FakeFile(newRecord(true));
    peer->addFile("1:a", std::unique_ptr<FileSeam>(first));
    peer->addFile("1:b", std::unique_ptr<FileSeam>(second));
    wakeAndPass();
    EXPECT_EQ(1, first->updates);
    EXPECT_EQ(0, first->updatesV2);
    EXPECT_EQ(0, second->updates);
    EXPECT_EQ(1, second->updatesV2);
    EXPECT_EQ(0, first->lastBudget);  // not a production install: nothing divided
}

TEST(CLIDownloadManagerStatic, ProductionInstallByPath) {
    // The first three paths contain Debug, Test or Release and are not taken for production. The
    // first row is the path that the fixture sets.
    struct {
        const char* path;
        bool production;
    } cases[] = {
        {"/tmp/x/Debug/app", false},
        {"/opt/TestClient", false},
        {"/build/Release/bin", false},
        {"/home/u/.local/share/Zorvan", true},
        {"", true},
    };
    CLIConfig config("", false);
    CLIGlobalData global(config);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        global.setString(CLIGlobalData::installPath, c.path);
        EXPECT_EQ(c.production, CLIDownloadManager::isProductionInstall(&global));
    }
}

class CLIDownloadManagerSourceTest : public CLIDownloadManagerTest {
protected:
    // Built after the fixture base, whose global, configuration and shared data newRecord() points
    // to, and destroyed before them.
    FakeFile file{newRecord()};
};

// A limit of 80,000 B/s shared by 3 peers and 1 HTTP source: 20,000 each, refilled in
// proportion to the time passed, capped at two shares, nothing within 250 ms or backwards.
TEST_F(CLIDownloadManagerSourceTest, BudgetRefills) {
    // The limit is divided by peers and HTTP sources together: 80,000 / (3 + 1) = 20,000 bytes per
    // second for this source.
    file.recvLimit = 80000;
    file.dlPeers = 3;
    file.httpSources = 1;
    FakeSource source(&global, &file, &config, 0, file.record, clock.clock());
    source.refill();
    // A new source holds -1, and its first refill adds two seconds' worth: -1 + 2 * 20,000 =
    // 39,999.
    EXPECT_EQ(39999, source.getRecvBudget());  // first refill counts 2 s from -1
    EXPECT_EQ(-1, source.getSendBudget());     // not uploading
    // Half a second adds 20,000 / 2 = 10,000. Three seconds would add 60,000, but two shares,
    // 40,000, is the cap. Holding 35,000 and adding 20,000 meets the same cap. At 200 ms, and also
    // at exactly 250 ms, the 5 bytes held stay as they are.
    struct {
        int64_t start;
        int64_t advance;
        int64_t budget;
    } cases[] = {
        {0, 500000, 10000}, {0, 3000000, 40000},     {5, 200000, 5},
        {5, 250000, 5},     {35000, 1000000, 40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.advance);
        source.setRecvBudget(c.start);
        const int64_t last = source.getLastBudgetUpdate();
        clock.advance(c.advance);
        source.refill();
        EXPECT_EQ(c.budget, source.getRecvBudget());
        // A refill that came too early must leave its time stamp alone, or frequent calls would
        // keep pushing the next refill away. The clock is put back so that the next row again
        // counts from the last real refill.
        if (c.budget == c.start) {
            EXPECT_EQ(last, source.getLastBudgetUpdate());
            clock.set(last);
        }
    }
    // The clock set back: nothing until it passes the last refill again.
    const int64_t last = source.getLastBudgetUpdate();
    source.setRecvBudget(0);
    // Five seconds back makes the elapsed time negative. The budget must stay 0 and not be
    // reduced.
    clock.set(last - 5000000);
    source.refill();
    EXPECT_EQ(0, source.getRecvBudget());
    // Unlimited file: -1 whatever was held; a 0 limit keeps an unlimited budget unlimited.
    clock.set(last + 1000000);
    file.recvLimit = -5;
    source.refill();
    EXPECT_EQ(-1, source.getRecvBudget());
    file.recvLimit = 0;
    clock.advance(1000000);
    source.refill();
    EXPECT_EQ(-1, source.getRecvBudget());
    // Upload shares by the uploading peers.
    source.uploading = true;
    // Now the send side alone is active: 30,000 / 3 uploading peers = 10,000 for one second. The
    // HTTP source is not counted here; with it the share would be 7,500.
    source.downloading = false;
    file.sendLimit = 30000;
    file.ulPeers = 3;
    source.setSendBudget(0);
    clock.advance(1000000);
    source.refill();
    EXPECT_EQ(10000, source.getSendBudget());
    EXPECT_TRUE(DWTestLog::loggedText("Throttling source 'fake-source': target upload speed "));
}

// Follows one transfer from the scheduler state to the file's record and the lifetime totals, then
// repeats it without a state.
TEST_F(CLIDownloadManagerSourceTest, TransferAndLifetimeCounters) {
    FakeState state(clock.clock());
    // Starting 3000 microseconds before a clock that stands still gives a duration of exactly 3000
    // in the recorded line.
    state.setStart(clock.now() - 3000);
    state.setBytes(700);
    {
        FakeSource source(&global, &file, &config, 55, file.record, clock.clock());
        EXPECT_EQ(55, source.getInitialSpeed());
        // Without a scheduler state the receive speed is 0, even though the initial speed is 55.
        // After the state is attached, its 1234 is reported.
        EXPECT_EQ(0, source.getRecvSpeed());
        source.setSourceState(&state);
        EXPECT_EQ(1234, source.getRecvSpeed());
        source.finish(7);
        EXPECT_EQ(0, source.status());
        source.sent(900);
    }
    // The source has been destroyed at the end of the block, and there is still one record: its
    // destruction did not record the finished transfer a second time.
    ASSERT_EQ(1u, file.transfers.size());
    // The 700 and the 3000 come from the state, 22 and 11 are the two figures given to finish() in
    // reverse order, 7 is the status, and "10" is the pair of flags.
    EXPECT_EQ("origin 700 22 11 3000 7 10", file.transfers[0]);
    EXPECT_EQ(700, global.calc64(CLIGlobalData::lifetimeDownloadBytes));
    EXPECT_EQ(900, global.calc64(CLIGlobalData::lifetimeUploadBytes));
    EXPECT_EQ(std::vector<CLIScheduler::SourceState*>{&state}, file.closedStates);
    {
        // No state, nothing sent: 0 received over about no time, counters untouched.
        FakeSource source(&global, &file, &config, 0, file.record, clock.clock());
        source.finish(3);
    }
    EXPECT_EQ("origin 0 22 11 0 3 10", file.transfers[1]);
    EXPECT_EQ(700, global.calc64(CLIGlobalData::lifetimeDownloadBytes));
    EXPECT_EQ(900, global.calc64(CLIGlobalData::lifetimeUploadBytes));
}

// Each EXPECT_DEATH body runs in a child process, so the abort does not end the test run. The
// message is matched on the child's standard error, hence the switch to stderr inside the body,
// and the parentheses are escaped because the text is a regular expression.
TEST_F(CLIDownloadManagerSourceTest, SourceWithoutFileOrRecordIsAnAssertion) {
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr();
            FakeSource(&global, nullptr, &config, 0, file.record);
        },
        "Assertion failed, aborting. \\(file\\)");
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr();
            FakeSource(&global, &file, &config, 0, nullptr);
        },
        "Assertion failed, aborting. \\(m_fileAttr\\)");
}

// ---- life ---------------------------------------------------------------------------------

TEST_F(CLIDownloadManagerTest, ShutdownReleasesEverything) {
    // Outlives the file on purpose, since the file's destructor sets it while the manager shuts
    // down.
    bool deleted = false;
    config.setBool("enablemega", true);
    goOnline();
    wakeAndPass();
    peer->addFile("1:a", std::make_unique<FakeFile>(newRecord(), &deleted));
    EXPECT_FALSE(global.getString(CLIGlobalData::downloadManagerSignalHost).empty());
    peer->shutdown();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(nullptr, peer->dwpPort());
    EXPECT_EQ(nullptr, fakeMegaPort(*peer));
    // The address is removed from the global values, not blanked, so others can tell that there is
    // no manager to wake.
    EXPECT_FALSE(global.contains(CLIGlobalData::downloadManagerSignalHost));
    EXPECT_EQ(0, global.calc64(CLIGlobalData::recvCurrentBytesSec));
    // The fixture's own shut-down runs again on an empty manager.
    peer->startup();
}

// The control-plane thread makes the manager, starts it as its own thread, and stops and
// deletes it at its own end; the wake-up address is published only meanwhile.
TEST(CLIDownloadManagerThread, ControlPlaneStartsAndStopsTheManager) {
    DWTestLog::captureAll("*,INFO+");
    // The control plane's configuration pass reads the built-in identity and applies the
    // configuration's log filter.
    CLITest::TestEscapeHatch hatch;
    // Repeats the filter given to captureAll(). When the control plane applies the configuration,
    // INFO lines are still captured, and the checks on the log below depend on them.
    CLIConfig config("LogFilterString=*,INFO+\n", false);
    CLIGlobalData global(config);
    CLISharedData shared(DWTest::makeTempDir("dmthread"), "data.dat", &config);
    // Uses a real clock, since real threads wait here and nobody would move a manual one.
    CLIDefaultObjectFactory factory(&global, &config, DWClock());
    {
        CLIOnlineManager online(&shared, &global, nullptr, &config, nullptr, nullptr, nullptr,
                                nullptr, nullptr, &factory);
        online.start("CLIOnlineManager");
        bool published = false;
        // The manager starts on another thread, so its published address is polled for, up to 500
        // times 10 ms, about 5 seconds.
        for (int i = 0; i < 500 && !published; ++i) {
            published = !global.getString(CLIGlobalData::downloadManagerSignalHost).empty();
            if (!published) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(published);
        online.stop(false);
        online.stop(true);
    }
    // Checked after the block, when the control plane has been stopped and destroyed and its
    // manager with it.
    EXPECT_FALSE(global.contains(CLIGlobalData::downloadManagerSignalHost));
    EXPECT_TRUE(DWTestLog::loggedText("Creating and starting download manager..."));
    EXPECT_TRUE(DWTestLog::loggedText("Creating thread 'CLIDownloadManager'"));
    EXPECT_TRUE(DWTestLog::loggedText("Joining thread 'CLIDownloadManager'"));
    EXPECT_TRUE(CLIOnlineManager::isShuttingDown());
    // The shutting-down flag is static and outlasts the object, so it is cleared for tests that
    // run later in the same process.
    CLIOnlineManager::setShuttingDown(false);
}

}  // namespace
