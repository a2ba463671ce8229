/*
 * Drives the STUN client through discovery, keepalive and host list changes, with the tests
 * playing the servers. Time is a manual clock that moves only when a test advances it, so timeouts
 * are hit to the microsecond, while the datagrams are real and cross loopback. A test starts the
 * client, makes a pass so that its requests go out, delivers scripted answers into the Zuri port,
 * and makes another pass, in which the client reads them and may settle on an address. Nothing
 * delivered has an effect before that next pass. The later fixture keeps this setup but has a real
 * server process answer instead of the sockets.
 */
#include "CLIStun.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <set>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIKeepalivePort.h"
#include "CLIMegaPort.h"
#include "CLIMegaTestWire.h"
#include "DWJson.h"
#include "DWNet.h"
#include "DWStun.h"
#include "StunServerPeer.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// The test clock counts microseconds, so 501 * MSEC is 501,000 ticks and a bare advance(1) is one
// microsecond.
constexpr int64_t MSEC = 1000;
const std::string GUID = "7f3c2a10-5b6e-4c8d-9a01-23456789abcd";

// Puts the hosts in the global data entry from which the client takes its servers; both fixtures
// fill it before start().
void setHostList(CLIGlobalData& global, const std::vector<std::string>& hosts) {
    auto* array = new DWJsonArray();
    for (const std::string& host : hosts) array->push_back(new DWJsonString(host));
    global.getData()->replace(CLIGlobalData::stunHostList.getName(), array);
}

// The answer of a mapping host: the token ties it to the client's current run, and the To line
// carries the public address the host claims to have seen. The empty line ends the message.
std::string mappingAnswer(int32_t token, const std::string& mapped) {
    return "DWP/2.0 STUN_RESPONSE\r\nToken: " + std::to_string(token) + "\r\nTo: " + mapped +
           "\r\n\r\n";
}

// Carries no address, only the token: its arrival alone shows that a host the port never wrote to
// can get a packet in.
std::string callback(int32_t token) {
    return "DWP/2.0 CALLBACK\r\nToken: " + std::to_string(token) + "\r\n\r\n";
}

// The Zuri port, the client and five loopback servers the test answers for, on a test clock.
class CLIStunTest : public ::testing::Test {
protected:
    // The order matters: the port opens in update(), and only then does it have the number that
    // `to`, `localPort` and every expected address are built from. The wires bind to port 0, so
    // their hosts too are known only at run time.
    void SetUp() override {
        DWTestLog::captureAll();
        global.setString(CLIGlobalData::guid, GUID);
        global.setString(CLIGlobalData::ipAddress, "192.168.1.20");
        port.update();
        ASSERT_TRUE(port.isOpen());
        to = CLIMegaLoopbackOf(port.getLocalAddress());
        localPort = DWGetPort(port.getLocalAddress());
        for (auto& wire : wires) {
            ASSERT_TRUE(wire.ok());
            hosts.push_back(wire.host());
        }
    }
    // The log filter is static and outlives the fixture, so it is put back for the tests that run
    // next in the same process.
    void TearDown() override {
        stun.stop();
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
        DWTestLog::clearCaptured();
    }
    void startWithWires() {
        setHostList(global, hosts);
        ASSERT_TRUE(stun.start(&port));
    }
    // A reference has to refer to something, so an unknown host is recorded as a failure and the
    // first wire stands in, which lets the test run on to its end.
    CLIMegaTestWire& wire(const std::string& host) {
        for (auto& w : wires)
            if (w.host() == host) return w;
        ADD_FAILURE() << "no wire " << host;
        return wires[0];
    }
    // Looked up through the client's own lists, because the client decides which hosts map and
    // which filter; a test must not assume that wire 0 has a given role. at() throws if the client
    // chose fewer hosts.
    CLIMegaTestWire& mapping(size_t i) { return wire(stun.getMappingServers().at(i)); }
    CLIMegaTestWire& filtering(size_t i) { return wire(stun.getFilteringServers().at(i)); }
    // A datagram from a wire into the Zuri port's text queue.
    void deliver(CLIMegaTestWire& from, const std::string& text) {
        from.send(to, text);
        // Waits in real time until the datagram has reached the socket, since processPackets()
        // would otherwise find nothing; the test clock stands still meanwhile. The client sees the
        // text at its next pass().
        pollfd fd{port.getUdpPort()->socket, POLLIN, 0};
        ::poll(&fd, 1, 5000);
        std::set<CLIMegaSocket*> received;
        port.processPackets(received);
    }
    // Every result is kept so that a test can check that the change was reported once, and in
    // which pass.
    bool pass() {
        const bool changed = stun.periodicUpdate();
        passes.push_back(changed);
        return changed;
    }
    // What the Zuri port sent a wire (the keepalive port's probes left out).
    std::vector<std::string> sentTo(CLIMegaTestWire& w) {
        // read() appends to `senders` and to its result in step, so clearing first makes
        // senders[i] the sender of all[i]. Probes come from the keepalive port's own socket and
        // differ by source port. Reading consumes: a second call returns only what has arrived
        // since.
        w.senders.clear();
        std::vector<std::string> all = w.read(0), out;
        for (size_t i = 0; i < all.size(); ++i)
            if (DWGetPort(w.senders[i]) == localPort) out.push_back(all[i]);
        return out;
    }
    std::string expectedAddress(const std::string& type, const std::string& mapped) const {
        return GUID + "(lan:udp:192.168.1.20:" + std::to_string(localPort) + ";" + type +
               ":udp:" + mapped + ")";
    }

    // Members are built in this order and refer to earlier ones: the port and the client take
    // their time from `clock`, and the client also needs `global` and `config`.
    DWManualClock clock;
    CLIConfig config{"", false};
    CLIGlobalData global{config};
    CLIMegaPort port{nullptr, clock.clock()};
    CLIStun stun{&global, &config, clock.clock()};
    // Five is the shortest list that the client accepts without a warning; it yields two mapping
    // and two filtering hosts and leaves one unused.
    CLIMegaTestWire wires[5];
    std::vector<std::string> hosts;
    std::string to;
    int localPort = 0;
    std::vector<bool> passes;
};

// Walks the decision table. Two equal reports mean a stable mapping, called static if the address
// is the local port's and cone if not; a callback makes it full, silence restricted. Two different
// reports mean symmetric. With a single report the callback alone decides between fullcone and fw.
TEST_F(CLIStunTest, NatTypeTable) {
    struct Case {
        std::string name;
        std::vector<std::string> reports;  // mapped addresses, one per mapping host
        bool callback;
        std::string type;
        size_t publicReport;  // which report the address carries
    };
    // A placeholder, because the table is written before the port number is used; the loop below
    // swaps in the real one for reports equal to this whole string.
    const std::string local = "198.51.100.7:LOCAL";
    const Case cases[] = {
        {"fullstatic", {local, local}, true, "fullstatic", 0},
        {"rstrstatic", {local, local}, false, "rstrstatic", 0},
        {"rstrcone", {"198.51.100.7:4000", "198.51.100.7:4000"}, false, "rstrcone", 0},
        {"symmetric", {"198.51.100.7:4000", "198.51.100.7:4001"}, false, "symmetric", 1},
        {"fw", {"198.51.100.7:4000"}, false, "fw", 9},
        {"fullcone", {"198.51.100.7:4000"}, true, "fullcone", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One client and one set of wires serve all cases, so requests, log lines and pass results
        // left by the previous case have to go, or they would be counted in this one.
        stun.stop();
        for (auto& w : wires) w.read(0);
        DWTestLog::clearCaptured();
        passes.clear();
        startWithWires();
        EXPECT_FALSE(pass());
        ASSERT_EQ(2u, stun.getMappingServers().size());
        ASSERT_EQ(2u, stun.getFilteringServers().size());
        // After one pass each mapping host holds exactly one request; reading it here also empties
        // the wires for the check of the filtering requests below.
        for (size_t i = 0; i < 2; ++i)
            EXPECT_EQ(
                std::vector<std::string>{DWStun::MappingMessage(stun.getToken(), 0).serialize()},
                sentTo(mapping(i)));
        std::vector<std::string> reports = c.reports;
        for (std::string& r : reports)
            if (r == local) r = "198.51.100.7:" + std::to_string(localPort);
        // A case with one report leaves the second mapping host silent.
        for (size_t i = 0; i < reports.size(); ++i)
            deliver(mapping(i), mappingAnswer(stun.getToken(), reports[i]));
        const bool symmetric = c.type == "symmetric";
        // Two reports that differ settle the type at once; the other cases still have to wait for
        // a callback or for the time to run out.
        EXPECT_EQ(symmetric, pass());
        if (!symmetric) {
            if (c.callback) {
                clock.advance(501 * MSEC);
                EXPECT_FALSE(pass());
                if (reports.size() == 2) {
                    // Each filtering host, through each mapping host, to the reported address.
                    for (size_t m = 0; m < 2; ++m) {
                        std::vector<std::string> sent = sentTo(mapping(m));
                        // Must stop here on a wrong count, as sent[f] is indexed below.
                        ASSERT_EQ(2u, sent.size());
                        for (size_t f = 0; f < 2; ++f)
                            EXPECT_EQ(DWStun::FilteringMessage(stun.getFilteringServers()[f],
                                                               reports[0], stun.getToken())
                                          .serialize(),
                                      sent[f]);
                    }
                }
                // Any sender: the filtering server's own address is its own affair.
                deliver(filtering(1), callback(stun.getToken()));
                EXPECT_TRUE(pass());
            } else {
                // The clock has not moved since the answers were read, so the 5 s are counted from
                // them.
                clock.advance(5000 * MSEC);
                EXPECT_FALSE(pass());  // 5 s since the last answer is not yet past
                clock.advance(1);
                EXPECT_TRUE(pass());
            }
        }
        const std::string mapped =
            c.publicReport < reports.size() ? reports[c.publicReport] : "0.0.0.0:0";
        EXPECT_EQ(expectedAddress(c.type, mapped), stun.getAddress());
        // The chosen address has to show up in three places: the client, the published global data
        // and, as the bare public address, the port.
        EXPECT_EQ(stun.getAddress(), global.getString(CLIGlobalData::megaAddress));
        EXPECT_EQ(mapped, port.getExternalAddress());
        // True exactly in the pass that set it.
        EXPECT_EQ(1, std::count(passes.begin(), passes.end(), true));
        // The change came in the last pass made, and one more pass does not report it again.
        EXPECT_TRUE(passes.back());
        EXPECT_FALSE(pass());
        // Both logged texts are conditions that did not hold. One response was recorded, so
        // "size() == 2" fails in the fullcone case and "size() != 1" in the fw case.
        if (c.type == "fullcone") {
            EXPECT_TRUE(DWTestLog::loggedText("(m_stunResponses.size() == 2)"));
        }
        if (c.type == "fw") {
            EXPECT_TRUE(DWTestLog::loggedText("(m_stunResponses.size() != 1)"));
        }
    }
}

// Whoever can echo the token must still be a mapping host that was asked, and its first valid
// answer is the one that stays.
TEST_F(CLIStunTest, OnlyAMappingHostThatWasAskedTellsTheAddress) {
    startWithWires();
    pass();
    const int32_t token = stun.getToken();
    // A filtering host and an outsider echo the token: nothing is recorded.
    deliver(filtering(0), mappingAnswer(token, "203.0.113.66:1"));
    CLIMegaTestWire stranger;
    deliver(stranger, mappingAnswer(token, "203.0.113.66:1"));
    EXPECT_FALSE(pass());
    EXPECT_TRUE(stun.getResponses().empty());
    // One line for the filtering host and one for the stranger.
    EXPECT_EQ(2u, DWTestLog::countText("which is not a mapping host that was asked, ignoring."));
    // A wrong token from a mapping host, then a second answer from the same host.
    deliver(mapping(0), mappingAnswer(token + 1, "198.51.100.7:4000"));
    // The wrong token before did not use up this host's turn: 4000 is accepted here, and the 4009
    // that follows is turned down as a second answer.
    deliver(mapping(0), mappingAnswer(token, "198.51.100.7:4000"));
    deliver(mapping(0), mappingAnswer(token, "198.51.100.7:4009"));
    EXPECT_FALSE(pass());
    EXPECT_EQ(std::vector<std::string>{"198.51.100.7:4000"}, stun.getResponses());
    EXPECT_TRUE(DWTestLog::loggedText("Received secondary STUN_RESPONSE from '" +
                                      mapping(0).host() + "', ignoring."));
    // A CALLBACK with a wrong token leaves the give-up time alone.
    clock.advance(3000 * MSEC);
    deliver(filtering(0), callback(token + 1));
    EXPECT_FALSE(pass());
    // Now 5 s and 1 µs have passed since the accepted answer, but only 2 s and 1 µs since the bad
    // callback. Had that callback restarted the wait, this pass would return false. One report and
    // no valid callback give "fw".
    clock.advance(2000 * MSEC + 1);
    EXPECT_TRUE(pass());
    EXPECT_EQ(expectedAddress("fw", "0.0.0.0:0"), stun.getAddress());
}

TEST_F(CLIStunTest, KeepalivePhaseWatchesTheMapping) {
    startWithWires();
    pass();
    const int32_t token = stun.getToken();
    const std::string first = "198.51.100.7:4000", moved = "198.51.100.7:4100";
    deliver(mapping(0), mappingAnswer(token, first));
    deliver(mapping(1), mappingAnswer(token, first));
    pass();
    // Both reports agree on a port other than the local one and no callback comes, so the client
    // settles on rstrcone once the 5 s are over.
    clock.advance(5001 * MSEC);
    ASSERT_TRUE(pass());
    ASSERT_EQ(expectedAddress("rstrcone", first), stun.getAddress());

    // One keepalive per safe period, rotating over the mapping hosts.
    std::vector<std::string> asked;
    auto keepalive = [&]() -> CLIMegaTestWire& {
        // Steps just past the safe period of 1 s. The pass that sends a keepalive must not itself
        // report a change.
        clock.advance(1001 * MSEC);
        EXPECT_FALSE(pass());
        for (size_t i = 0; i < 2; ++i)
            if (!sentTo(mapping(i)).empty()) return mapping(i);
        ADD_FAILURE() << "no keepalive sent";
        return mapping(0);
    };
    struct Step {
        std::string mapped;
        bool fromOther;  // answered by the host not asked this time
        std::string type;
        bool changes;
    };
    const Step steps[] = {
        {moved, false, "rstrcone", false},                 // once: only noted
        {first, false, "rstrcone", false},                 // unchanged: the count starts again
        {moved, false, "rstrcone", false},                 // once again
        {"203.0.113.1:1", true, "rstrcone", false},        // from a host not asked: nothing
        {moved, false, "symmetric", true},                 // twice in a row
        {"198.51.100.7:4200", false, "symmetric", false},  // symmetric ignores changes
    };
    // The client and its count carry over from step to step, so the order of the table is part of
    // the test. The answer from the host not asked neither counts nor breaks the run: the moved
    // address before it and the one after it still make two in a row.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.mapped);
        CLIMegaTestWire& asked1 = keepalive();
        CLIMegaTestWire& answerer =
            s.fromOther ? (&asked1 == &mapping(0) ? mapping(1) : mapping(0)) : asked1;
        deliver(answerer, mappingAnswer(token, s.mapped));
        EXPECT_EQ(s.changes, pass());
        // Turning symmetric adopts the moved address, and the later 4200 does not replace it.
        const std::string expectedPublic = s.type == "symmetric" ? moved : first;
        EXPECT_EQ(expectedAddress(s.type, expectedPublic), stun.getAddress());
    }
    EXPECT_TRUE(DWTestLog::loggedText("NAT mapping has changed twice on 'rstrcone:udp'"));
    // The period is published in microseconds.
    EXPECT_EQ(1'000'000, global.calc64(CLIGlobalData::natSafeKeepalivePeriodPeriod));
    // A CALLBACK now is only logged.
    deliver(filtering(0), callback(token));
    EXPECT_FALSE(pass());
    EXPECT_TRUE(DWTestLog::loggedText("' but already picked address; ignoring."));
}

// No server answers during discovery, hence "fw" without a public address. A single keepalive
// answer is then enough to change the type, unlike a moved mapping, which has to be seen twice.
TEST_F(CLIStunTest, FirewalledAgentThatGetsAKeepaliveAnswerBecomesRestrictedCone) {
    startWithWires();
    pass();
    clock.advance(5001 * MSEC);
    ASSERT_TRUE(pass());
    ASSERT_EQ(expectedAddress("fw", "0.0.0.0:0"), stun.getAddress());
    clock.advance(1001 * MSEC);
    pass();
    CLIMegaTestWire& asked = sentTo(mapping(0)).empty() ? mapping(1) : mapping(0);
    deliver(asked, mappingAnswer(stun.getToken(), "198.51.100.7:4000"));
    EXPECT_TRUE(pass());
    EXPECT_EQ(expectedAddress("rstrcone", "198.51.100.7:4000"), stun.getAddress());
}

TEST_F(CLIStunTest, LocalPartOfTheAddress) {
    struct Case {
        std::string ip;
        std::string local;  // "P" stands for the port's number
    };
    const Case cases[] = {{"192.168.1.20", "192.168.1.20:P"},
                          {"0.0.0.0", "0.0.0.0:P"},
                          {"127.0.0.1", "0.0.0.0:P"},
                          {"", "0.0.0.0:P"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        // start() requires a client without a keepalive port, so each round stops first; stopping
        // a client that was not started is allowed. The stop also clears the address, so each
        // round sets a first one.
        stun.stop();
        global.setString(CLIGlobalData::ipAddress, c.ip);
        ASSERT_TRUE(stun.start(&port));
        stun.setMegaPortAddress(DWStun::UdpNatType::FULLCONE, "203.0.113.5:6881");
        std::string local = c.local;
        local.replace(local.find('P'), 1, std::to_string(localPort));
        EXPECT_EQ(GUID + "(lan:udp:" + local + ";fullcone:udp:203.0.113.5:6881)",
                  stun.getAddress());
    }
    EXPECT_TRUE(DWTestLog::loggedText("Setting first mega address to '(lan:udp:"));
    // There is no stop() in between, so this call meets an address already set and logs a change.
    // The empty host fails the logged validity condition.
    stun.setMegaPortAddress(DWStun::UdpNatType::RSTRCONE, "");
    EXPECT_TRUE(DWTestLog::loggedText("(DWIsValidHost(natHost))"));
    EXPECT_TRUE(DWTestLog::loggedText("Changing mega address from '"));
}

TEST_F(CLIStunTest, HostListSplit) {
    std::vector<std::string> eight;
    for (int i = 1; i <= 8; ++i) eight.push_back("127.0.0." + std::to_string(i) + ":3478");
    // insert().second is false for a host already present, so a host in both roles fails the test,
    // as does one that is not in the list given.
    auto disjointFromList = [&](const std::vector<std::string>& list) {
        std::set<std::string> all(stun.getMappingServers().begin(), stun.getMappingServers().end());
        for (const auto& h : stun.getFilteringServers()) EXPECT_TRUE(all.insert(h).second) << h;
        for (const auto& h : all)
            EXPECT_NE(list.end(), std::find(list.begin(), list.end(), h)) << h;
    };
    struct Case {
        size_t n, mappingHosts, filteringHosts;
        bool warns;
    };
    // Not every host gets a role: eight give 4 + 3 and five give 2 + 2, one unused each time, and
    // a single host gets none. Four hosts warn and five do not, which puts the minimum at five; an
    // empty list is accepted silently.
    for (const Case& c : {Case{8, 4, 3, false}, Case{5, 2, 2, false}, Case{4, 2, 2, true},
                          Case{1, 0, 0, true}, Case{0, 0, 0, false}}) {
        SCOPED_TRACE(c.n);
        DWTestLog::clearCaptured();
        // A new client for each size, because an update keeps hosts it already had, and a reused
        // client would show the previous split.
        CLIStun fresh(&global, &config, clock.clock());
        const std::vector<std::string> list(eight.begin(), eight.begin() + c.n);
        fresh.updateHostListsFrom(list);
        EXPECT_EQ(c.mappingHosts, fresh.getMappingServers().size());
        EXPECT_EQ(c.filteringHosts, fresh.getFilteringServers().size());
        EXPECT_EQ(c.warns, DWTestLog::loggedText(
                               "((newStunHostList.size() == 0) || (newStunHostList.size() >= "
                               "S_MIN_STUN_HOST_LIST_SIZE))"));
    }
    // Shrinking from eight to six keeps every surviving mapping host, beyond the new limit.
    stun.updateHostListsFrom(eight);
    disjointFromList(eight);
    // Copied, since the update below may change the client's own lists.
    const std::vector<std::string> mappingBefore = stun.getMappingServers();
    // The four mapping hosts plus two of the three filtering hosts make six; the third, `left`, is
    // the one that must disappear.
    std::vector<std::string> six = mappingBefore;
    six.push_back(stun.getFilteringServers()[0]);
    six.push_back(stun.getFilteringServers()[1]);
    const std::string left = stun.getFilteringServers()[2];
    // The first update logged its own list changes; without this the check that the mapping list
    // did not change could find those lines.
    DWTestLog::clearCaptured();
    stun.updateHostListsFrom(six);
    EXPECT_EQ(mappingBefore, stun.getMappingServers());
    EXPECT_EQ(2u, stun.getFilteringServers().size());
    EXPECT_EQ(stun.getFilteringServers().end(), std::find(stun.getFilteringServers().begin(),
                                                          stun.getFilteringServers().end(), left));
    EXPECT_FALSE(DWTestLog::loggedText("The Zuri STUN mapping host list has changed to: ["));
    EXPECT_TRUE(DWTestLog::loggedText("The Zuri STUN filtering host list has changed to: ["));
    disjointFromList(six);
}

TEST_F(CLIStunTest, StartNeedsItsKeepalivePortAndStopForgetsTheAddress) {
    startWithWires();
    stun.setMegaPortAddress(DWStun::UdpNatType::FULLCONE, "203.0.113.5:6881");
    ASSERT_NE(nullptr, stun.getKeepalivePort());
    stun.stop();
    EXPECT_EQ("", stun.getAddress());
    EXPECT_EQ(nullptr, stun.getKeepalivePort());
    // The published address stays until the manager removes it.
    EXPECT_NE("", global.getString(CLIGlobalData::megaAddress));
    // A stopped client can still be polled and reports no change.
    EXPECT_FALSE(stun.periodicUpdate());
    // The block runs in a child process, so the client here stays stopped and the next death test
    // starts from the same state. The expected text is matched against the child's stderr, which
    // is why logging is directed there. The first start() succeeds and creates the keepalive port
    // that the second one trips over.
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr(false);
            stun.start(&port);
            stun.start(&port);
        },
        "m_keepAlivePort == NULL");
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr(false);
            stun.start(nullptr);
        },
        "port != NULL");
}

// Against the project's STUN server on loopback addresses: discovery to the end.
class CLIStunServerTest : public CLIStunTest {
protected:
    // Five loopback addresses, each with a port picked by the system; server.hosts() gives the
    // real ones, and they take the place of the wires in the host list. With `forward` false no
    // callback reaches the port. GTEST_SKIP returns from this helper only, so each caller has to
    // check IsSkipped() before going on.
    void startServer(bool forward) {
        std::vector<std::string> addresses;
        for (int i = 1; i <= 5; ++i) addresses.push_back("127.0.0." + std::to_string(i) + ":0");
        if (!server.start(
                folder, std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/peers/stun_server_peer.py",
                addresses, forward))
            GTEST_SKIP() << "no STUN server: " << server.output();
        setHostList(global, server.hosts());
        ASSERT_TRUE(stun.start(&port));
    }
    // Passes (the Zuri port reading in between) until the address is set; the test clock moves
    // 100 ms a pass. The bound only ends the wait for a server that does not answer.
    void discover() {
        // Two clocks run here. The bound is real time, while the client's 5 s run on the test
        // clock: at 100 ms a pass they take a little over 50 passes, about one real second if each
        // poll waits its full 20 ms.
        const int64_t until = DWTime::getEpochTimeUsec() + 60'000'000;
        while (stun.getAddress().empty() && DWTime::getEpochTimeUsec() < until) {
            pollfd fd{port.getUdpPort()->socket, POLLIN, 0};
            ::poll(&fd, 1, 20);
            std::set<CLIMegaSocket*> received;
            port.processPackets(received);
            pass();
            clock.advance(100 * MSEC);
        }
    }

    std::string folder = DWTest::makeTempDir("stun");
    DWTest::StunServerPeer server;
};

// With no translation the server sees the port's own number, so the reports match the local port,
// and the callback makes it fullstatic.
TEST_F(CLIStunServerTest, WithoutANatTheCallbackGetsInAndTheReportIsTheLocalPort) {
    startServer(true);
    if (IsSkipped()) return;
    discover();
    EXPECT_EQ(expectedAddress("fullstatic", "127.0.0.1:" + std::to_string(localPort)),
              stun.getAddress());
    EXPECT_TRUE(DWTestLog::loggedText("', CONE address: '"));
}

// Here the wait for a callback has to run out before the type is chosen.
TEST_F(CLIStunServerTest, WithoutCallbacksTheSamePortIsRestrictedStatic) {
    startServer(false);
    if (IsSkipped()) return;
    discover();
    EXPECT_EQ(expectedAddress("rstrstatic", "127.0.0.1:" + std::to_string(localPort)),
              stun.getAddress());
    // The keepalive port probed the first host with a delay.
    bool probed = false;
    for (const std::string& line : server.requests())
        probed = probed || line.find("\"type\": \"STUN\"") != std::string::npos;
    EXPECT_TRUE(probed);
}

}  // namespace
