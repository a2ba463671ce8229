/*
 * Checks what the object factory hands out: schedulers, integrity checkers, sources, the
 * connection pool, the STUN client and the firewall manager. The default factory is asked for each
 * with and without the pieces it needs, where a missing piece gives null, for the sources with a
 * log line as well. The objects it does make are then used briefly, to show that they read the
 * factory's clock and configuration. The test factory is checked for its fake Zuri port and its
 * count of schedulers, and the last test sends a protocol message through the parser.
 */
#include "CLIObjectFactory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include <boost/make_shared.hpp>

#include "CLIConfig.h"
#include "CLIConnectionServices.h"
#include "CLIContigutronScheduler.h"
#include "CLICookieJar.h"
#include "CLIDownloadManager_Sources.h"
#include "CLIDownloadManager_UdpSources.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIFirewallManager.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityScheduler.h"
#include "CLILocalhostConnection.h"
#include "CLIMegaPort.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIProtocol.h"
#include "CLISimpleScheduler.h"
#include "CLIStun.h"
#include "DWData.h"
#include "DWHashAlgorithm.h"
#include "DWNet.h"
#include "DWTime.h"
#include "ICLISchedulerController.h"
#include "TestLog.h"

namespace {

using CLIEngineTestFakes::CLITestObjectFactory;
using CLIEngineTestFakes::FakeMegaPort;

class CLIObjectFactoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    // Capture is switched on once for the suite, so the old lines are dropped before each test;
    // otherwise `loggedText` could find a line from an earlier one.
    void SetUp() override { DWTestLog::clearCaptured(); }

    // Every hash block downloaded and hashed.
    class Controller : public ICLISchedulerController {
    public:
        bool isBlockDownloaded(int32_t, bool) override { return true; }
        bool hasHashForHashblock(int32_t) override { return true; }
        bool isHashblockUnverifiable(int32_t) override { return false; }
        void onContiguousBlockDownloaded(int32_t) override {}
        void onHashBlockDownloaded(int32_t, bool) override {}
    };

    // Declared before the factory, which takes this clock when it is constructed and so needs it
    // to exist first.
    DWManualClock m_clock;
    Controller m_controller;
    // There is no global data and no configuration here; tests that need either build a factory of
    // their own.
    CLIDefaultObjectFactory m_factory{nullptr, nullptr, m_clock.clock()};
};

// Every kind is the real scheduler, and it reads the factory's clock.
TEST_F(CLIObjectFactoryTest, SchedulersAndCheckerAreTheRealOnes) {
    EXPECT_EQ(m_clock.now(), m_factory.now());
    struct {
        CLIScheduler::Kind kind;
        // The lambdas below capture nothing, so they convert to this plain function pointer. Each
        // one tests for the concrete scheduler class, and a null scheduler fails it too.
        bool (*isKind)(CLIScheduler*);
    } cases[] = {
        {CLIScheduler::Kind::Simple,
         [](CLIScheduler* s) { return dynamic_cast<CLISimpleScheduler*>(s) != nullptr; }},
        {CLIScheduler::Kind::Integrity,
         [](CLIScheduler* s) { return dynamic_cast<CLIIntegrityScheduler*>(s) != nullptr; }},
        {CLIScheduler::Kind::Contigutron,
         [](CLIScheduler* s) { return dynamic_cast<CLIContigutron*>(s) != nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        CLIScheduler::Params params;
        params.kind = c.kind;
        params.fileSize = 4096;
        params.hashBlockSize = 2048;
        // The controller is not set yet, and every kind must refuse without one. The same
        // parameters succeed once it is filled in.
        EXPECT_EQ(nullptr, m_factory.createScheduler(params)) << "no controller";
        params.controller = &m_controller;
        auto scheduler = m_factory.createScheduler(params);
        ASSERT_TRUE(c.isKind(scheduler.get()));
        // Time moves between making the scheduler and opening the source, so the start time
        // matches only if the scheduler reads the clock at the opening and has not kept an earlier
        // value.
        m_clock.advance(1000);
        auto* state = scheduler->openSource("s", false, 0);
        EXPECT_EQ(m_clock.now(), state->getStartTime());
        // The state goes back to the scheduler that opened it, while that scheduler still exists.
        scheduler->closeSource(state);
    }
    EXPECT_EQ(nullptr, m_factory.createIntegrityChecker(nullptr, 0));
    auto record = boost::make_shared<CLIFileAttributes>(nullptr, nullptr, nullptr, nullptr);
    // A block size given up front brings SHA-1 with it, compared by address as the algorithm is a
    // shared instance. With size 0 below, both the size and the algorithm are left unset.
    auto older = m_factory.createIntegrityChecker(record, 262144);
    ASSERT_NE(nullptr, older);
    EXPECT_EQ(262144, older->getHashBlockSize());
    EXPECT_EQ(&DWSha1HashAlgorithm::instance(), older->getHashAlgorithm());
    auto newer = m_factory.createIntegrityChecker(record, 0);
    ASSERT_NE(nullptr, newer);
    EXPECT_EQ(0, newer->getHashBlockSize());
    EXPECT_EQ(nullptr, newer->getHashAlgorithm());
}

// A source whose file lacks what it needs is null with a line saying what was dropped: an HTTP
// source needs a file of a manager, a Zuri source the manager's Zuri port.
TEST_F(CLIObjectFactoryTest, MissingSourcesAreNullWithALogLine) {
    EXPECT_EQ(nullptr, m_factory.createHttpSource(nullptr, nullptr, true));
    // The peer's whole text, guid and address, has to come back in the log line checked below.
    EXPECT_EQ(nullptr, m_factory.createDwpSource(nullptr, nullptr, "guid(TCP4:127.0.0.1:1)",
                                                 nullptr, false, false, 0));
    EXPECT_EQ(nullptr, m_factory.createDriftwingSource(nullptr, nullptr, "127.0.0.1:2", 7, nullptr,
                                                       false, 0));
    EXPECT_EQ(nullptr, m_factory.createVeveduSource(nullptr, nullptr, "127.0.0.1:3", 7, nullptr));
    // The Zuri port exists, closed: the manager's first update opens it.
    auto megaPort = m_factory.createMegaPort();
    ASSERT_NE(nullptr, megaPort);
    EXPECT_FALSE(megaPort->isOpen());
    EXPECT_TRUE(DWTestLog::loggedText("No HTTP source without a download manager and a record"));
    EXPECT_TRUE(DWTestLog::loggedText("dropping peer guid(TCP4:127.0.0.1:1)"));
    EXPECT_TRUE(DWTestLog::loggedText("dropping peer 127.0.0.1:2"));
    EXPECT_TRUE(DWTestLog::loggedText("dropping peer 127.0.0.1:3"));
}

// The manager's side of the pool, for a pool that is only asked to refuse.
class RefusingServices : public CLIConnectionServices {
public:
    DWNetEventSetEntry* addTCPSocketEntry(DWNetTcpSocket*) override { return nullptr; }
    void removeTCPSocketEntry(DWNetEventSetEntry*) override {}
    void closeTcpSocket(DWNetTcpSocket* socket, const std::string&) override {
        // Closing is the one call that really acts: a socket handed over here would otherwise stay
        // open.
        DWNetTcpSocketClose(socket);
    }
    void closeMegaSocket(CLIMegaSocket*) override {}
    bool validateSourceSwitch(const std::string&, bool, const std::string&) override {
        return false;
    }
    bool switchDriftwingSource(const std::string&, const std::string&, CLIMegaSocket*) override {
        return false;
    }
    bool switchDwpSource(const std::string&, const std::string&, const std::string&,
                         DWNetTcpSocket*) override {
        return false;
    }
    int32_t sendDriftwingSWITCH(CLIMegaSocket*, const std::string&, int) override { return -1; }
    bool sendVeveduStopForVersion(const std::string&, CLIMegaSocket*, int) override {
        return false;
    }
    std::string uploadRefusal(const boost::shared_ptr<CLIFileAttributes>&, Shares) override {
        // The text is the reason for refusing an upload.
        return "dontshare is set";
    }
};

// The factory's pool is the real one over the factory's configuration: with DWP pooling
// switched off it refuses the socket, which stays open and usable with its caller.
TEST_F(CLIObjectFactoryTest, PoolReadsTheFactorysConfigurationAndLeavesARefusedSocket) {
    CLIConfig config("DisableDwpPconnPool=true\n", false);
    // The fixture's factory has no configuration, so this test needs its own to pass the switch to
    // the pool.
    CLIDefaultObjectFactory factory(nullptr, &config, m_clock.clock());
    // Declared before the pool that keeps calling it, so it is destroyed after the pool.
    RefusingServices services;
    auto pool = factory.createConnectionPool(&services);
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(0, pool->pruneExpired());
    EXPECT_EQ(0, pool->getHttpCount());
    int32_t speed = -1;
    EXPECT_EQ(nullptr, pool->lookupMega("5", speed));
    // The DWP lookup returns a pair, and its second half is what must be null when nothing is
    // pooled.
    EXPECT_EQ(nullptr, pool->lookupDwp("5", speed).second);
    EXPECT_FALSE(pool->saveDwp("127.0.0.1:9", "5", nullptr));

    // Port 0 lets the system choose a free port; the client reads the real address back from the
    // open port.
    DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(nullptr, port);
    DWNetTcpSocket* client = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(port));
    ASSERT_NE(nullptr, client);
    DWNetTcpSocket* server = nullptr;
    // Starts at -1 so that the loop cannot end before the client's connect has been continued at
    // least once; 0 means nothing is left to wait for.
    int want = -1;
    // Both ends are driven from this one thread: the server side must be accepted and the client's
    // connect finished. The bound allows at least 10,000 * 500 microseconds, or 5 seconds.
    for (int i = 0; i < 10000 && (!server || want != 0); ++i) {
        if (!server) server = DWNetTcpPortAccept(port);
        DWNetTcpSocketOpenContinue(client, &want);
        usleep(500);
    }
    ASSERT_NE(nullptr, server);
    // A false result leaves the socket with the caller, which is why the test still uses it and
    // closes it itself at the end.
    EXPECT_FALSE(pool->saveDwp("127.0.0.1:9", "5", server));
    EXPECT_TRUE(DWNetTcpSocketIsAlive(server));
    EXPECT_EQ(2, DWNetTcpSocketSend(server, "ok", 2));
    std::string received;
    // The two bytes may not have arrived on the first call, so what comes is appended until both
    // are there or the tries run out.
    for (int i = 0; i < 10000 && received.size() < 2; ++i) {
        DWNetTcpSocketRecvAppend(client, received, 16);
        if (received.size() < 2) usleep(500);
    }
    EXPECT_EQ("ok", received);
    DWNetTcpSocketClose(server);
    DWNetTcpSocketClose(client);
    DWNetTcpPortClose(port);
}

TEST_F(CLIObjectFactoryTest, StunFirewallCookiesAndStreamingStandIns) {
    // The STUN client reads the configuration and the global data.
    CLIConfig config("", false);
    CLIGlobalData global(config);
    CLIDefaultObjectFactory factory{&global, &config, m_clock.clock()};
    auto stun = factory.createStun();
    ASSERT_NE(nullptr, stun);
    FakeMegaPort port;
    EXPECT_TRUE(stun->start(&port));
    // Nothing has been learned after a single update with an empty configuration, so the address
    // is still empty.
    EXPECT_FALSE(stun->periodicUpdate());
    EXPECT_EQ("", stun->getAddress());
    stun->stop();

    // No firewalld on the tests' system bus: the ports are recorded, and the log says so.
    auto firewall = m_factory.createFirewallManager();
    ASSERT_NE(nullptr, firewall);
    EXPECT_TRUE(DWTestLog::loggedText("firewalld does not run on the system bus"));
    // The manager is not finished until it has been given its ports.
    EXPECT_FALSE(firewall->isFinished());
    firewall->setPorts(6881);
    EXPECT_TRUE(firewall->isFinished());
    // The cast to a reference throws if the firewall is of another class, which fails the test.
    // `recorded` refers to the live list, so the check after `clearPorts` sees the change without
    // fetching it again.
    auto& recorded = dynamic_cast<CLIRecordingFirewall&>(firewall->getFirewall()).entries();
    // One port number makes two entries.
    EXPECT_EQ(2u, recorded.size());
    firewall->clearPorts();
    EXPECT_TRUE(recorded.empty());

    CLICookieJar::CookieCollection jar(nullptr);
    // The cookie is stored under a URL with a user name and password and found again under the
    // same host without them; the password must not reach the log.
    EXPECT_TRUE(CLICookieJar::setCookieHeaders({"a=1"}, jar, "http://bob:pw@h/x"));
    EXPECT_EQ("a=1", CLICookieJar::getCookies("http://h/x", jar));
    EXPECT_FALSE(DWTestLog::loggedText("pw@"));
    EXPECT_FALSE(CLILocalhostConnection::isAdaptiveStreamingUrl("http://h/seg-1.ts", true));
}

TEST_F(CLIObjectFactoryTest, TestFactorySwapsInAZuriPortThatWaitsAndListsConnections) {
    CLITestObjectFactory factory(nullptr, nullptr, m_clock.clock());
    auto megaPort = factory.createMegaPort();
    auto* fake = dynamic_cast<FakeMegaPort*>(megaPort.get());
    ASSERT_NE(nullptr, fake);
    // This is the fake's default `waitUsec`; it opens no real port.
    EXPECT_EQ(20000, megaPort->update());
    auto* a = fake->addSocket("127.0.0.1:1");
    auto* b = fake->addSocket("127.0.0.1:2");
    // The fake lists connections in the order they were added.
    EXPECT_EQ((std::vector<CLIMegaSocket*>{a, b}), megaPort->getSockets());
    fake->pendingData.insert(b);
    std::set<CLIMegaSocket*> received;
    // The fake hands over its pending set and empties it, so only `b` is reported, and only once.
    megaPort->processPackets(received);
    EXPECT_EQ(std::set<CLIMegaSocket*>{b}, received);
    // The fake owns its sockets, so this destroys `a`, and the pointer must not be used
    // afterwards.
    megaPort->closeSocket(a);
    EXPECT_EQ(std::vector<CLIMegaSocket*>{b}, megaPort->getSockets());
    // The fake does not override the rate limit, so this runs the code of the port class it
    // derives from.
    megaPort->setRateLimit(1000);
    EXPECT_EQ(1000, megaPort->getRateLimit());

    CLISchedulerSeam::Params params;
    // A kind other than the factory's initial Simple, so the last check shows that the kind was
    // really recorded.
    params.kind = CLISchedulerSeam::Kind::Contigutron;
    params.controller = &m_controller;
    EXPECT_NE(nullptr, factory.createScheduler(params));
    EXPECT_EQ(1, factory.schedulersCreated);
    EXPECT_EQ(CLISchedulerSeam::Kind::Contigutron, factory.lastSchedulerKind);
}

TEST_F(CLIObjectFactoryTest, AuthStatusMessageParsesBack) {
    using CLIProtocol::DwpSource::AuthStatus;
    for (const std::string& status : {AuthStatus::StatusValue::AUTHORIZED.toString(),
                                      AuthStatus::StatusValue::RATIO_EXCEEDED.toString()}) {
        SCOPED_TRACE(status);
        const std::string text = AuthStatus::createMessage(status);
        DWData message;
        // The parser returns how much it consumed, so equality means that the message ends exactly
        // where the text does.
        EXPECT_EQ(text.size(), DWData::deserialize(text, message, false));
        EXPECT_EQ("DWP/1.0 AUTH_STATUS", message.getStartLine());
        EXPECT_EQ(status, message.getHeader("Status"));
        EXPECT_EQ(1u, message.getHeaders().size());
    }
    // The loop compares `toString` with itself, so only this literal would notice a change in the
    // text that is sent.
    EXPECT_EQ("Authorized", AuthStatus::StatusValue::AUTHORIZED.toString());
}

}  // namespace
