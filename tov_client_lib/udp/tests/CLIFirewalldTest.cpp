// The firewall manager over firewalld (a system bus and firewalld of the test's own): what the
// agent opens goes to the runtime default zone and comes out again, a port someone else opened
// is never closed, a reload of firewalld (which drops the runtime ports) leaves nothing to fail
// on, and a firewalld that went away is reported and retried like a missing firewall.
#include "CLIFirewalld.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "CLIFirewallManager.h"
#include "FirewalldPeer.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using Ports = std::set<std::string>;

class CLIFirewalldTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        saved = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    void TearDown() override {
        firewalld.stop();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
        DWTestLog::clearCaptured();
    }
    std::string saved;
    DWTest::FirewalldPeer firewalld;
};

TEST_F(CLIFirewalldTest, WithoutFirewalldThePortsAreOnlyRecorded) {
    EXPECT_FALSE(CLIFirewalldFirewall::isRunning());
    std::unique_ptr<CLIFirewall> firewall = CLIMakeHostFirewall();
    EXPECT_NE(nullptr, dynamic_cast<CLIRecordingFirewall*>(firewall.get()));
    EXPECT_EQ(1u, DWTestLog::countLogged("firewalld does not run on the system bus"));
}

TEST_F(CLIFirewalldTest, TheAgentsPortsComeAndGoInTheRuntimeZone) {
    if (!firewalld.start(DWTest::makeTempDir("fw")))
        GTEST_SKIP() << "firewalld cannot run here: " << firewalld.firewalldOutput();
    ASSERT_TRUE(CLIFirewalldFirewall::isRunning());
    std::unique_ptr<CLIFirewall> host = CLIMakeHostFirewall();
    ASSERT_NE(nullptr, dynamic_cast<CLIFirewalldFirewall*>(host.get()));
    ASSERT_EQ("success", firewalld.command({"--add-port=6000/tcp"}));  // the administrator's
    CLIFirewallManager manager(std::move(host), [] { return true; });

    manager.setPorts(7000);
    EXPECT_TRUE(manager.isFinished());
    EXPECT_EQ((Ports{"5000/udp", "6000/tcp", "7000/tcp"}), firewalld.listPorts());
    EXPECT_EQ("", firewalld.command({"--permanent", "--list-ports"}));
    // Registering again takes out what the agent opened before and opens it anew.
    manager.setPorts(7001);
    EXPECT_EQ((Ports{"5000/udp", "6000/tcp", "7001/tcp"}), firewalld.listPorts());
    EXPECT_TRUE(DWTestLog::loggedText("Removed port #7000 from firewall rules."));
    EXPECT_TRUE(DWTestLog::loggedText("Skipping port with non-matching name."));

    manager.clearPorts();
    EXPECT_FALSE(manager.isFinished());
    EXPECT_EQ(Ports{"6000/tcp"}, firewalld.listPorts());

    // A reload drops the runtime ports: clearing finds them gone and is done with them.
    manager.setPorts(7002);
    ASSERT_EQ("success", firewalld.command({"--reload"}));
    EXPECT_TRUE(firewalld.listPorts().empty());
    DWTestLog::clearCaptured();
    manager.clearPorts();
    EXPECT_TRUE(DWTestLog::loggedText("Removed port #7002 from firewall rules."));
    EXPECT_FALSE(DWTestLog::loggedText("Unable to remove port"));

    // firewalld gone: no firewall to update, and the manager tries again later.
    firewalld.stop();
    DWTestLog::clearCaptured();
    manager.setPorts(7003);
    EXPECT_FALSE(manager.isFinished());
    EXPECT_TRUE(DWTestLog::loggedText("Windows Firewall not available; cannot update."));
    EXPECT_TRUE(DWTestLog::loggedText("Couldn't get firewall port list, not settings ports."));
}

}  // namespace
