// The STUN host resolver and the DNS details of a challenge against dnsmasq: two servers on
// loopback addresses of this program, named by a test resolv.conf that is bind-mounted over
// /etc/resolv.conf in a mount namespace of its own (unshare -m), where this program runs again
// with only the inner tests. The resolv.conf rotates between the servers, which answer one name
// differently, so that two runs see two addresses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../core/tests/CLITestEscapeHatch.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIIterativeHostResolver.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "DWClock.h"
#include "DWData.h"
#include "DWStrUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

const char* const S_INNER = "SKYLOOM_DNS_TEST_INNER";

bool inner() {
    return getenv(S_INNER) != nullptr;
}

// Both servers hold a.skyloom.test and b.skyloom.test with three addresses each; r.skyloom.test
// is 10.57.3.1 on the first and 10.57.3.2 on the second. Other names in the zone do not exist.
std::string hostsFile(int server) {
    std::string text;
    for (int i = 1; i <= 3; ++i) {
        text += "10.57.1." + std::to_string(i) + " a.skyloom.test\n";
        text += "10.57.2." + std::to_string(i) + " b.skyloom.test\n";
    }
    return text + "10.57.3." + std::to_string(server) + " r.skyloom.test\n";
}

TEST(DnsmasqTest, ResolverAndChallengeDetailsThroughATestResolvConf) {
    if (inner()) GTEST_SKIP() << "the inner run";
    if (geteuid() != 0 || !DWTest::haveProgram("dnsmasq") || !DWTest::haveProgram("unshare"))
        GTEST_SKIP() << "needs root, dnsmasq and unshare";
    const std::string folder = DWTest::makeTempDir("dns");
    const std::string prefix = "127.53." + std::to_string(getpid() % 250) + ".";
    DWTest::ChildProcess servers[2];
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i + 1);
        DWTest::writeFile(folder + "/hosts" + n, hostsFile(i + 1));
        ASSERT_TRUE(
            servers[i].start({DWTest::resolveProgram("dnsmasq"), "--keep-in-foreground",
                              "--no-resolv", "--no-hosts", "--addn-hosts=" + folder + "/hosts" + n,
                              "--listen-address=" + prefix + n, "--bind-interfaces", "--port=53",
                              "--local=/skyloom.test/", "--user=root", "--log-facility=-",
                              // Not the system's pid file: a parallel run holds that one.
                              "--pid-file=" + folder + "/dnsmasq" + n + ".pid"},
                             folder + "/dnsmasq" + n + ".log"));
    }
    // Each server has read its names once it says so.
    for (int i = 0; i < 2; ++i) {
        const std::string log = folder + "/dnsmasq" + std::to_string(i + 1) + ".log";
        for (int waited = 0; waited < DWTest::scaledMs(60000) &&
                             DWTest::readFile(log).find(" names") == std::string::npos;
             waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(std::string::npos, DWTest::readFile(log).find(" names")) << DWTest::readFile(log);
    }
    DWTest::writeFile(folder + "/resolv.conf", "nameserver " + prefix + "1\nnameserver " + prefix +
                                                   "2\noptions rotate timeout:2\n");
    int status = -1;
    const std::string output = DWTest::runAndCapture(
        {"unshare", "-m", "sh", "-c",
         "mount --bind \"$1\" /etc/resolv.conf && exec env " + std::string(S_INNER) +
             "=1 \"$0\" --gtest_filter='DnsmasqInner.*' 2>&1",
         "/proc/" + std::to_string(getpid()) + "/exe", folder + "/resolv.conf"},
        &status);
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 2 tests")) << output;
}

class DnsmasqInner : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inner()) GTEST_SKIP() << "runs inside DnsmasqTest";
        DWTestLog::captureAll();
        DWTestLog::clearCaptured();
    }
    DWManualClock clock;
};

// Literal addresses take one pass; two names of three addresses each take every pass of the
// round (six), and all six addresses are known.
TEST_F(DnsmasqInner, ResolverRounds) {
    CLIIterativeHostResolver literal(clock.clock());
    EXPECT_TRUE(literal.updateConfig({"10.9.8.7:3478"}, 30, 5, 16));
    EXPECT_EQ(CLIIterativeHostResolver::Set{"10.9.8.7:3478"}, literal.getResolved());
    EXPECT_EQ(0u, DWTestLog::countLogged("Attempt 1,"));
    EXPECT_TRUE(
        DWTestLog::loggedText("Got enough hosts (wanted 16), or all hosts were already IPs."));

    DWTestLog::clearCaptured();
    CLIIterativeHostResolver names(clock.clock());
    EXPECT_TRUE(names.updateConfig({"a.skyloom.test:3478", "b.skyloom.test:3479"}, 30, 5, 16));
    EXPECT_EQ(6u, names.size());
    EXPECT_EQ(1u, names.getResolved().count("10.57.1.2:3478"));
    EXPECT_EQ(1u, names.getResolved().count("10.57.2.3:3479"));
    EXPECT_EQ(6u, DWTestLog::countLogged("source host 'a.skyloom.test:3478'"));
    EXPECT_EQ(6u, DWTestLog::countLogged("source host 'b.skyloom.test:3479'"));
    EXPECT_TRUE(DWTestLog::loggedText(
        "Still not enough hosts (want 16).  Next round of resolutions in 30 sec."));
}

// A challenge's details: a name that does not exist reports -1, -1 and 0; a name answered
// differently by the two servers reports both addresses and warns.
TEST_F(DnsmasqInner, ChallengeDetails) {
    // The manager's configuration pass reads the built-in identity and applies the log filter.
    CLITest::TestEscapeHatch hatch;
    CLIConfig writable("LogFilterString=*,TRACE+\nDnsInfoRuns=2\n", false);
    CLIGlobalData global(writable);
    const std::string folder = DWTest::makeTempDir("online");
    CLISharedData shared(folder, "data.dat", &writable);
    CLIFileCollection files;
    files.setClientData(&writable, &shared, &global);
    CLIOnlineManager manager(&shared, &global, nullptr, &writable, &files, nullptr, nullptr,
                             nullptr, nullptr, nullptr, clock.clock());

    DWData answer("DWP/1.0 CLI_CN_CHALLENGE");
    manager.getDnsInfo(answer, {"a.skyloom.test", "gone.skyloom.test"});
    EXPECT_EQ("a.skyloom.test, gone.skyloom.test", answer.getHeader("DNSHostName"));
    std::vector<std::string> addresses;
    DWSplitList(addresses, answer.getHeader("DNS"), ", ", false, false, true);
    ASSERT_EQ(2u, addresses.size()) << answer.getHeader("DNS");
    EXPECT_EQ(0u, addresses[0].rfind("10.57.1.", 0)) << addresses[0];
    EXPECT_EQ("0.0.0.0", addresses[1]);
    EXPECT_EQ("2, 0", answer.getHeader("DNSResolutions"));
    const std::string mins = answer.getHeader("DNSTimeMinMsec");
    EXPECT_EQ(", -1", mins.substr(mins.find(',')));
    EXPECT_EQ(
        ", -1",
        answer.getHeader("DNSTimeMaxMsec").substr(answer.getHeader("DNSTimeMaxMsec").find(',')));
    EXPECT_TRUE(
        DWTestLog::loggedText("Failed to get DNS server IP by resolving 'gone.skyloom.test'."));

    // Alone in the call, the name goes to one server and then to the other.
    DWData second("DWP/1.0 CLI_CN_CHALLENGE");
    manager.getDnsInfo(second, {"r.skyloom.test"});
    // One list entry, its comma escaped as every list entry's is.
    const std::string seen = second.getHeader("DNS");
    EXPECT_TRUE(seen == "10.57.3.1\\,10.57.3.2" || seen == "10.57.3.2\\,10.57.3.1") << seen;
    EXPECT_EQ("2", second.getHeader("DNSResolutions"));
    EXPECT_TRUE(DWTestLog::loggedText(
        "DNS resolution of r.skyloom.test resulted in receiving a different IP address of DNS "
        "resolver: '"));
}

}  // namespace
