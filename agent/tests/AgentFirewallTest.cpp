// The real agent, online at the development control node, with firewalld on a system bus of the
// test's own: while the agent runs, its peer port (TCP) and the discovery port (5000/udp) are open
// in the runtime default zone, and once it stopped they are gone; a port the administrator opened
// before stays open.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "AgentFixture.h"
#include "FirewalldPeer.h"

namespace {

using namespace AgentTest;
using Ports = std::set<std::string>;

class AgentFirewallTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {}
    // The peer port opens once the agent is online.
    bool withControlNode() const override { return true; }
    void beforeAgentStart() override {
        if (!firewalld.start(home))
            GTEST_SKIP() << "firewalld cannot run here: " << firewalld.firewalldOutput();
        ASSERT_TRUE(firewalld.listPorts().empty());
        ASSERT_EQ("public", firewalld.command({"--get-default-zone"}));
    }
    void TearDown() override {
        AgentFixture::TearDown();
        firewalld.stop();
    }
    // The agent's peer port once it has opened its ports in the firewall, by the log after its
    // first from characters; 0 when it did not.
    int peerPortInFirewall(size_t from = 0) {
        int port = 0;
        waitUntil(
            [&] {
                const std::string logs = allLogs(data).substr(from);
                const size_t at = logs.find("Opened DWP port '");
                if (at == std::string::npos ||
                    logs.find("Added port #5000 to firewall") == std::string::npos)
                    return false;
                const size_t colon = logs.find(':', at + 17);
                port = std::stoi(logs.substr(colon + 1));
                return logs.find("Added port #" + std::to_string(port) + " to firewall") !=
                       std::string::npos;
            },
            120000);
        return port;
    }

    DWTest::FirewalldPeer firewalld;
};

TEST_F(AgentFirewallTest, ThePortsAreOpenWhileTheAgentRuns) {
    const int port = peerPortInFirewall();
    ASSERT_NE(0, port) << allLogs(data);
    EXPECT_EQ(Ports({"5000/udp", std::to_string(port) + "/tcp"}), firewalld.listPorts());
    // Runtime only: the stored configuration never heard of them.
    EXPECT_EQ("", firewalld.command({"--permanent", "--list-ports"}));
    ASSERT_EQ(0, stopAgent());
    EXPECT_TRUE(firewalld.listPorts().empty());
    const std::string logs = allLogs(data);
    EXPECT_NE(std::string::npos,
              logs.find("Removed port #" + std::to_string(port) + " from firewall rules."));
    EXPECT_NE(std::string::npos, logs.find("Removed port #5000 from firewall rules."));
    EXPECT_EQ(std::string::npos, logs.find("firewalld does not run"));

    // The administrator's port is none of the agent's business: it stays after the agent.
    ASSERT_EQ("success", firewalld.command({"--add-port=5000/udp"}));
    const size_t before = allLogs(data).size();
    startAgent();
    const int again = peerPortInFirewall(before);
    ASSERT_NE(0, again);
    EXPECT_EQ(Ports({"5000/udp", std::to_string(again) + "/tcp"}), firewalld.listPorts());
    ASSERT_EQ(0, stopAgent());
    EXPECT_EQ(Ports{"5000/udp"}, firewalld.listPorts());
}

}  // namespace
