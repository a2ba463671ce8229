// The STUN client behind real NATs: the lab of testsupport/netlab.py, with coturn's RFC 5780
// server on the two public lab addresses classifying each NAT first (turnutils_natdiscovery),
// then the project's STUN server in the lab's internet answering the client, whose Zuri port
// and keepalive port live in a host namespace. System clock. Needs root, nftables and coturn.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIKeepalivePort.h"
#include "CLILabTestSupport.h"
#include "CLIMegaPort.h"
#include "CLIStun.h"
#include "DWJson.h"
#include "DWMegaUtilsZuri.h"
#include "DWNet.h"
#include "StunServerPeer.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

const std::string S_STUN_SCRIPT =
    std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/peers/stun_server_peer.py";

class CLIStunLabTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the lab needs root";
        if (std::system("command -v nft > /dev/null") != 0) GTEST_SKIP() << "no nftables";
        if (std::system("command -v turnserver > /dev/null") != 0 ||
            std::system("command -v turnutils_natdiscovery > /dev/null") != 0)
            GTEST_SKIP() << "no coturn";
        DWTestLog::captureAll("*,INFO+");
    }
    void TearDown() override {
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
        DWTestLog::clearCaptured();
    }
    // coturn on both public addresses of the lab's internet.
    bool startCoturn(const Lab& lab) {
        return coturn.start(
            {"ip", "netns", "exec", lab.internet(), "turnserver", "--stun-only", "-L",
             "198.51.100.1", "-L", "203.0.113.1", "--no-cli", "-n", "--simple-log", "-l",
             folder + "/turn.log", "--pidfile", folder + "/turn.pid"},
            folder + "/turn.out");
    }
    std::string natDiscovery(const std::string& ns, const std::string& options) {
        return shell("ip netns exec " + ns + " timeout 60 turnutils_natdiscovery " + options +
                     " 198.51.100.1 2>&1");
    }
    bool startStunServer(const Lab& lab, const std::vector<std::string>& addresses) {
        return stunServer.start(folder, S_STUN_SCRIPT, addresses, true,
                                {"ip", "netns", "exec", lab.internet()});
    }

    std::string folder = DWTest::makeTempDir("stunlab");
    DWTest::ChildProcess coturn;
    DWTest::StunServerPeer stunServer;
};

// The NAT type the client chose behind the first host of NAT `nat`, on the system clock.
std::string discoverBehind(const Lab& lab, int nat, const std::vector<std::string>& hosts) {
    CLIConfig config("", false);
    CLIGlobalData global(config);
    global.setString(CLIGlobalData::guid, "lab");
    global.setString(CLIGlobalData::ipAddress, Lab::hostIp(nat, 0));
    auto* array = new DWJsonArray();
    for (const std::string& host : hosts) array->push_back(new DWJsonString(host));
    global.getData()->replace(CLIGlobalData::stunHostList.getName(), array);
    std::unique_ptr<CLIMegaPort> port;
    CLIStun stun(&global, &config);
    bool started = false;
    inNamespace(lab.host(nat, 0), [&] {
        port = std::make_unique<CLIMegaPort>();
        port->update();
        started = port->isOpen() && stun.start(port.get());
    });
    if (!started) return "not started";
    // The give-up time is 5 s since the last useful answer; the bound only ends a hang.
    const int64_t until = DWTime::getEpochTimeUsec() + 60'000'000;
    while (stun.getAddress().empty() && DWTime::getEpochTimeUsec() < until) {
        port->update();
        pollfd fd{port->isOpen() ? port->getUdpPort()->socket : -1, POLLIN, 0};
        ::poll(&fd, 1, 20);
        std::set<CLIMegaSocket*> received;
        port->processPackets(received);
        stun.periodicUpdate();
    }
    std::string outer, type, address, natType, natAddress;
    DWMegaUtilsParseAddress(stun.getAddress(), outer, type, address, natType, natAddress);
    stun.stop();
    return natType + " " + natAddress;
}

TEST_F(CLIStunLabTest, AsRootNatTypesAgreeWithRfc5780Discovery) {
    Lab lab(R"({"nats": [{"kind": "fullcone"}, {"kind": "restricted"}, {"kind": "symmetric"},
                         {"kind": "firewalled"}]})");
    ASSERT_TRUE(lab.ok) << lab.output;
    ASSERT_TRUE(startCoturn(lab));
    std::string first;
    const int64_t until = DWTime::getEpochTimeUsec() + 60'000'000;
    while (first.find("NAT with") == std::string::npos && DWTime::getEpochTimeUsec() < until)
        first = natDiscovery(lab.host(0, 0), "-m");
    ASSERT_NE(std::string::npos, first.find("NAT with"))
        << first << shell("cat " + folder + "/turn.out");
    ASSERT_TRUE(startStunServer(lab, {"198.51.100.1:3490", "198.51.100.1:3491", "198.51.100.1:3492",
                                      "203.0.113.1:3490", "203.0.113.1:3491"}))
        << stunServer.output();

    struct Case {
        std::string mapping, filtering;  // what coturn's discovery reports
        std::string type;
    };
    const Case cases[] = {
        {"NAT with Endpoint Independent Mapping!", "NAT with Endpoint Independent Filtering!",
         "fullstatic:udp"},
        {"NAT with Endpoint Independent Mapping!", "NAT with Address and Port Dependent Filtering!",
         "rstrstatic:udp"},
        {"NAT with Address and Port Dependent Mapping!", "", "symmetric:udp"},
        {"", "", "fw:udp"},
    };
    for (int nat = 0; nat < 4; ++nat) {
        const Case& c = cases[nat];
        SCOPED_TRACE(c.type);
        const std::string report = natDiscovery(lab.host(nat, 0), "-m -f");
        if (c.mapping.empty()) {
            // Forwarded UDP is dropped: no behaviour can be discovered.
            EXPECT_EQ(std::string::npos, report.find("NAT with")) << report;
        } else {
            EXPECT_NE(std::string::npos, report.find(c.mapping)) << report;
            if (!c.filtering.empty()) {
                EXPECT_NE(std::string::npos, report.find(c.filtering)) << report;
            }
        }
        const std::string chosen = discoverBehind(lab, nat, stunServer.hosts());
        const std::string publicAddress = chosen.substr(chosen.find(' ') + 1);
        EXPECT_EQ(c.type, chosen.substr(0, chosen.find(' '))) << chosen;
        if (c.type == "fw:udp") {
            EXPECT_EQ("0.0.0.0:0", publicAddress);
        } else {
            EXPECT_EQ(lab.publicIp(nat), publicAddress.substr(0, publicAddress.find(':')));
        }
    }
}

// The router's conntrack forgets idle UDP after 5 s: coturn's lifetime discovery survives 3 s
// and not 8 s, and the keepalive port settles on 4 s.
TEST_F(CLIStunLabTest, AsRootKeepaliveDelaysSettleBelowTheRoutersUdpTimeout) {
    Lab lab(R"({"nats": [{"kind": "restricted", "udp_timeout": 5}]})");
    ASSERT_TRUE(lab.ok) << lab.output;
    // The lifetime discovery needs the second address (a lab of one NAT has only the first).
    ASSERT_EQ(
        0, std::system(
               ("ip netns exec " + lab.internet() + " ip addr add 203.0.113.1/32 dev lo").c_str()));
    ASSERT_TRUE(startCoturn(lab));
    std::string shortIdle;
    const int64_t until = DWTime::getEpochTimeUsec() + 60'000'000;
    while (shortIdle.find("UDP reflexive addr") == std::string::npos &&
           DWTime::getEpochTimeUsec() < until)
        shortIdle = natDiscovery(lab.host(0, 0), "-t -T 3");
    EXPECT_EQ(std::string::npos, shortIdle.find("STUN receive timeout")) << shortIdle;
    const std::string longIdle = natDiscovery(lab.host(0, 0), "-t -T 8");
    EXPECT_NE(std::string::npos, longIdle.find("STUN receive timeout")) << longIdle;
    ASSERT_TRUE(startStunServer(lab, {"198.51.100.1:3490"})) << stunServer.output();

    std::unique_ptr<CLIKeepalivePort> port;
    ASSERT_TRUE(
        inNamespace(lab.host(0, 0), [&] { port = std::make_unique<CLIKeepalivePort>(1'000'000); }));
    ASSERT_TRUE(port->isOpen());
    const std::vector<std::string> hosts{stunServer.hosts()[0]};
    // The probe delay each time it changes, and the safe period while that probe waits.
    std::vector<int64_t> delays, safe;
    const int64_t end = DWTime::getEpochTimeUsec() + 120'000'000;
    while (delays.size() < 7 && DWTime::getEpochTimeUsec() < end) {
        port->update(hosts);
        if (delays.empty() || port->getInterval() / 1'000'000 != delays.back()) {
            delays.push_back(port->getInterval() / 1'000'000);
            safe.push_back(port->getSafeKeepalivePeriod() / 1'000'000);
        }
        pollfd fd{port->isOpen() ? port->getUdpPort()->socket : -1, POLLIN, 0};
        ::poll(&fd, 1, 50);
    }
    // 1, 2 and 4 s answered, 8 s lost, back to 4 s, answered, 8 s lost again.
    EXPECT_EQ((std::vector<int64_t>{1, 2, 4, 8, 4, 8, 4}), delays);
    EXPECT_EQ((std::vector<int64_t>{1, 1, 2, 4, 2, 4, 2}), safe);
    EXPECT_EQ(hosts[0], port->getHosts().front());
}

}  // namespace
