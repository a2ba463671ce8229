#include "CLISignal.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <list>
#include <string>

#include "CLIGlobalData.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWPersistentData.h"
#include "DWStrUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

// Reaches the port and timer that the tests must see or break.
class CLISignalTestPeer {
public:
    static DWNetUdpPort* port(CLISignal& s) { return s.m_udpPort; }
    static const DWTimer& timer(CLISignal& s) { return s.m_reopenTimer; }
};

namespace {

const DWJsonDictionary::StringKey testSignalHostKey("testSignalHost",
                                                    DWGlobalData::getGlobalKeyMap(),
                                                    DWJsonDictionary::Key::S_NONE);

// While it lives, no new file descriptor can be made: every number below the limit is in use.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowestFree = dup(0);
        close(lowestFree);
        rlimit limit = m_saved;
        limit.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    rlimit m_saved{};
};

class CLISignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWLog::s_channelConfig.setFilterFromString("CLI_SIGNAL,* ; CLI_DOWNLOAD_MANAGER,*");
        DWTestLog::startCapture();
        m_eventSet = DWNetEventSetOpen();
    }
    void TearDown() override {
        DWNetEventSetClose(m_eventSet);
        DWLog::s_channelConfig.setFilterFromString("");
    }
    static void shutDown(CLISignal& signal, DWNetEventSet* eventSet) {
        signal.closePort();
        signal.updateEventSet(eventSet);
    }

    DWGlobalData m_globalData;
    DWNetEventSet* m_eventSet = nullptr;
};

// The whole life of a wake-up port: published, woken by another signal object and by socat,
// drained, unpublished, and out of the event set.
TEST_F(CLISignalTest, PublishedPortWakesItsOwnerUntilClosed) {
    m_globalData.setString(testSignalHostKey, "127.0.0.1:1");  // a stale address of a past run
    CLISignal owner(&m_globalData, testSignalHostKey);
    EXPECT_FALSE(m_globalData.getData()->contains(testSignalHostKey.getName()));

    owner.checkPort(true);
    const std::string address = m_globalData.getString(testSignalHostKey);
    ASSERT_TRUE(DWStartsWith(address, "127.0.0.1:")) << address;
    EXPECT_NE("127.0.0.1:0", address);
    EXPECT_EQ(1u, DWTestLog::countLogged("Created UDP port for signaling " + address));
    owner.checkPort(false);  // alive: nothing changes
    EXPECT_EQ(address, m_globalData.getString(testSignalHostKey));

    owner.updateEventSet(m_eventSet);
    owner.updateEventSet(m_eventSet);  // an existing entry is kept, not doubled
    std::list<DWNetEvent> events;
    EXPECT_FALSE(DWNetEventSetWait(m_eventSet, 0, events));

    DWGlobalData otherData;
    CLISignal sender(&otherData, testSignalHostKey);
    sender.checkPort(true);
    EXPECT_TRUE(sender.signal(address));
    EXPECT_EQ(1u, DWTestLog::countLogged("Sending one byte signal to " + address));
    ASSERT_TRUE(DWNetEventSetWait(m_eventSet, 5000000, events));
    EXPECT_EQ(1u, events.size());
    EXPECT_EQ(CLISignalTestPeer::port(owner), events.front().udpP);

    EXPECT_FALSE(owner.spurious(events));  // the wake-up, drained
    events.clear();
    EXPECT_FALSE(DWNetEventSetWait(m_eventSet, 0, events));

    // Any local program may send to the port: the system drops every datagram that is not this
    // run's wake-up (shorter, longer, other bytes) before it reaches the port, so none is
    // received, logged or taken for a wake-up. Loopback queues a datagram before its send
    // returns: once socat has ended, its datagrams are in the port or gone.
    const auto foreign = [&](const std::string& content) {
        int status = -1;
        DWTest::runAndCapture(
            {"sh", "-c", "printf '" + content + "' | socat -u - UDP-SENDTO:" + address}, &status);
        EXPECT_EQ(0, status);
    };
    if (DWTest::haveProgram("socat")) {
        DWTestLog::startCapture();
        foreign("x");
        foreign(CLISignal::token().substr(1));
        foreign(CLISignal::token() + "x");
        foreign(std::string(CLISignal::token().size(), 'a'));
        EXPECT_TRUE(sender.signal(address));
        events.clear();
        ASSERT_TRUE(DWNetEventSetWait(m_eventSet, 5000000, events));
        EXPECT_FALSE(owner.spurious(events));
        EXPECT_EQ(0u, DWTestLog::countLogged("without the wake-up token on testSignalHost"));
        events.clear();
        EXPECT_FALSE(DWNetEventSetWait(m_eventSet, 0, events));
    }
    EXPECT_TRUE(sender.signal(address));
    events.clear();
    ASSERT_TRUE(DWNetEventSetWait(m_eventSet, 5000000, events));
    EXPECT_TRUE(owner.drain());
    events.clear();
    EXPECT_FALSE(DWNetEventSetWait(m_eventSet, 0, events));

    DWTestLog::startCapture();
    shutDown(owner, m_eventSet);
    EXPECT_FALSE(m_globalData.getData()->contains(testSignalHostKey.getName()));
    EXPECT_FALSE(owner.signal(address));
    EXPECT_EQ(1u, DWTestLog::countLogged("WARN no port for testSignalHost"));
    owner.drain();  // no port: nothing to do
    shutDown(sender, m_eventSet);
    EXPECT_EQ(0u, DWTestLog::countLogged("Expected condition false"));
}

// Under the download engine's own key, which other threads read to wake it: the value is the
// very address the port was opened on, as logged, and it goes with the port.
TEST_F(CLISignalTest, DownloadManagerKeyHoldsTheLoggedAddressWhileOpen) {
    const DWJsonDictionary::Key& key = CLIGlobalData::downloadManagerSignalHost;
    EXPECT_EQ("downloadManagerSignalHost", key.getName());
    CLISignal signal(&m_globalData, key);
    DWTestLog::startCapture();
    signal.checkPort(true);
    const std::string prefix = "Created UDP port for signaling 127.0.0.1:";
    std::string logged;
    for (const std::string& line : DWTestLog::capturedMessages()) {
        const size_t at = line.find(prefix);
        if (at == std::string::npos) continue;
        const size_t digits = at + prefix.size();
        const size_t end = line.find_first_not_of("0123456789", digits);
        EXPECT_TRUE(end == std::string::npos || line.substr(end) == "\n") << line;
        logged = "127.0.0.1:" + line.substr(digits, end - digits);
    }
    ASSERT_EQ(1u, DWTestLog::countLogged(prefix));
    ASSERT_NE("127.0.0.1:", logged);
    EXPECT_EQ(logged, m_globalData.getString(key));

    shutDown(signal, m_eventSet);
    EXPECT_FALSE(m_globalData.getData()->contains(key.getName()));
}

TEST_F(CLISignalTest, OnlyLoopbackAddressesAreSignalled) {
    CLISignal signal(&m_globalData, testSignalHostKey);
    signal.checkPort(true);
    const char* refused[] = {"10.0.0.1:5",   "",       "127.0.0.10:5", "localhost:5", "127.0.0.1",
                             " 127.0.0.1:5", "[::1]:5"};
    for (const char* host : refused) {
        SCOPED_TRACE(host);
        DWTestLog::startCapture();
        EXPECT_FALSE(signal.signal(host));
        EXPECT_EQ(1u,
                  DWTestLog::countLogged(std::string("Invalid host to send signal to ") + host));
        EXPECT_EQ(0u, DWTestLog::countLogged("Sending one byte signal"));
    }
    shutDown(signal, m_eventSet);
}

// Failed opens back off 1, 2, 4, ... 60 s and keep the key absent; a port that dies is dropped,
// unpublished, and reopened no sooner than a second later.
TEST_F(CLISignalTest, FailedOpensBackOffAndADeadPortIsReplaced) {
    CLISignal signal(&m_globalData, testSignalHostKey);
    // Nothing but the calls runs while no descriptor is free; the checks come after.
    const int64_t expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
    int64_t intervals[8] = {};
    bool published = true;
    // The sanitizers' type checks need descriptors the first time they meet a class: meet the
    // locked methods' classes before the limit.
    {
        CLISignal warmUp(&m_globalData, testSignalHostKey);
        warmUp.checkPort(true);
        warmUp.updateEventSet(m_eventSet);
        warmUp.signal("10.0.0.1:5");
        shutDown(warmUp, m_eventSet);
    }
    signal.drain();
    DWTestLog::startCapture();
    {
        NoFreeDescriptors limit;
        for (int64_t& interval : intervals) {
            signal.checkPort(true);
            interval = CLISignalTestPeer::timer(signal).interval;
        }
        published = m_globalData.getData()->contains(testSignalHostKey.getName());
    }
    EXPECT_FALSE(published);
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(expected[i] * 1000000, intervals[i]);
    }
    EXPECT_EQ(2u,
              DWTestLog::countLogged("Couldn't open signaling UDP port after. Will retry in 60s"));
    EXPECT_EQ(1u,
              DWTestLog::countLogged("Couldn't open signaling UDP port after. Will retry in 1s"));
    // Within the wait, an unforced check does not open, however often it is called.
    signal.checkPort(false);
    signal.checkPort(false);
    EXPECT_EQ(nullptr, CLISignalTestPeer::port(signal));
    EXPECT_FALSE(signal.signal("127.0.0.1:9"));

    signal.checkPort(true);
    ASSERT_NE(nullptr, CLISignalTestPeer::port(signal));
    const std::string first = m_globalData.getString(testSignalHostKey);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(0, CLISignalTestPeer::timer(signal).start);
    signal.updateEventSet(m_eventSet);

    CLISignalTestPeer::port(signal)->isAlive = false;
    DWTestLog::startCapture();
    signal.checkPort(false);
    EXPECT_EQ(1u, DWTestLog::countLogged("UDP signaling port died. Will reopen later."));
    EXPECT_EQ(nullptr, CLISignalTestPeer::port(signal));
    EXPECT_FALSE(m_globalData.getData()->contains(testSignalHostKey.getName()));
    EXPECT_EQ(1000000, CLISignalTestPeer::timer(signal).interval);
    EXPECT_NE(0, CLISignalTestPeer::timer(signal).start);
    signal.checkPort(false);  // within the second: still closed
    EXPECT_EQ(nullptr, CLISignalTestPeer::port(signal));

    // The entry of the dead port leaves the set before a new port's entry joins it.
    signal.updateEventSet(m_eventSet);
    std::list<DWNetEvent> events;
    EXPECT_FALSE(DWNetEventSetWait(m_eventSet, 0, events));
    signal.checkPort(true);
    EXPECT_FALSE(m_globalData.getString(testSignalHostKey).empty());
    signal.updateEventSet(m_eventSet);
    shutDown(signal, m_eventSet);
}

TEST_F(CLISignalTest, MisuseIsLoggedNotFatal) {
    DWNetUdpPort* leftOpen = nullptr;
    {
        CLISignal signal(&m_globalData, testSignalHostKey);
        signal.updateEventSet(nullptr);
        EXPECT_EQ(1u, DWTestLog::countLogged("NULL event set"));
        signal.checkPort(true);
        leftOpen = CLISignalTestPeer::port(signal);
    }
    EXPECT_EQ(1u, DWTestLog::countLogged("Expected condition false. (!m_udpPort)"));
    EXPECT_EQ(0u, DWTestLog::countLogged("Expected condition false. (!m_eventSetEntry)"));
    ASSERT_NE(nullptr, leftOpen);
    DWNetUdpPortClose(leftOpen);
}

}  // namespace
