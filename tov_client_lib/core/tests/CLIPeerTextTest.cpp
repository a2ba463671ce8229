#include "CLIPeerText.h"

#include <gtest/gtest.h>

#include <string>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "TestLog.h"

namespace {

TEST(CLIPeerTextTest, ParsesTheGuidAndAddressOrRefusesWithEmptyOutputs) {
    DWTestLog::captureAll("*,TRACE+");
    struct Case {
        std::string text;
        bool ok;
        std::string guid, address, logged;
    } cases[] = {
        {"0a1B(TCP4:10.0.0.5:7000)", true, "0a1B", "10.0.0.5:7000", ""},
        {"(TCP4:1.2.3.4:5)", true, "", "1.2.3.4:5", ""},
        {"ff(TCP4:1.2.3.4:5) trailing", true, "ff", "1.2.3.4:5", ""},
        {"ab(TCP4:)", true, "ab", "", ""},
        {"xyz(TCP4:1.2.3.4:5)", false, "", "", "Invalid GUID: xyz"},
        {"0a 1(TCP4:1.2.3.4:5)", false, "", "", "Invalid GUID: 0a 1"},
        {"0a1B(TCP4:1.2.3.4", false, "", "", "Invalid peer: 0a1B(TCP4:1.2.3.4"},
        {"0a1B(UDP4:1.2.3.4:5)", false, "", "", "Invalid peer: 0a1B(UDP4:1.2.3.4:5)"},
        {"", false, "", "", "Invalid peer: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DWTestLog::clearCaptured();
        std::string guid = "stale", address = "stale";
        EXPECT_EQ(c.ok, CLIParsePeer(c.text, guid, address));
        EXPECT_EQ(c.guid, guid);
        EXPECT_EQ(c.address, address);
        if (c.logged.empty())
            EXPECT_TRUE(DWTestLog::captured().empty());
        else
            EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        if (c.ok) {
            std::string again, at;
            EXPECT_TRUE(CLIParsePeer(CLIFormatPeer(guid, address), again, at));
            EXPECT_EQ(guid + "|" + address, again + "|" + at);
        }
    }
    EXPECT_EQ("0a1B(TCP4:10.0.0.5:7000)", CLIFormatPeer("0a1B", "10.0.0.5:7000"));
}

// Where a control node may send the agent, on a node elsewhere and on a node on loopback, over
// TCP and to both hosts of a Zuri address.
TEST(CLIPeerTextTest, PeerTargetsAreIpLiteralsOfOtherHostsUnlessTheNodeIsLocal) {
    CLIPeerTargetRules remote;
    remote.ownPorts = {9421, 9422, 9423, 9500};
    remote.ownUdpPorts = {41000, 50001};
    remote.ownAddresses = {"10.1.2.3"};
    CLIPeerTargetRules local = remote;
    local.loopbackAllowed = true;
    const std::string notLiteral = "not an IPv4 address and port";
    struct Case {
        const char* address;
        std::string remote, local;  // the refusal, empty: dialled
    } cases[] = {
        {"1.2.3.4:7000", "", ""},
        {"10.1.2.4:9421", "", ""},
        {"127.0.0.1:2222", "loopback address", ""},
        {"127.8.9.10:2222", "loopback address", ""},
        {"127.0.0.1:9421", "loopback address", "the agent's own port"},
        {"127.0.0.1:9500", "loopback address", "the agent's own port"},
        {"10.1.2.3:9423", "the agent's own port", "the agent's own port"},
        {"0.0.0.0:7000", "unspecified address", "unspecified address"},
        {"0.1.2.3:7000", "unspecified address", "unspecified address"},
        {"169.254.169.254:80", "link-local address", "link-local address"},
        {"224.0.0.1:7000", "multicast address", "multicast address"},
        {"239.255.255.250:1900", "multicast address", "multicast address"},
        {"localhost:7000", notLiteral, notLiteral},
        {"example.com:80", notLiteral, notLiteral},
        {"01.2.3.4:80", notLiteral, notLiteral},
        {"1.2.3.256:80", notLiteral, notLiteral},
        {"1.2.3:80", notLiteral, notLiteral},
        {"1.2.3.4", notLiteral, notLiteral},
        {"1.2.3.4:", notLiteral, notLiteral},
        {"1.2.3.4:0", notLiteral, notLiteral},
        {"1.2.3.4:65536", notLiteral, notLiteral},
        {"1.2.3.4:80x", notLiteral, notLiteral},
        {"1.2.3.4:+80", notLiteral, notLiteral},
        {"1.2.3.4:0000080", notLiteral, notLiteral},
        {"[::1]:80", notLiteral, notLiteral},
        {"", notLiteral, notLiteral},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(c.remote, CLIPeerTargetRefusal(c.address, remote));
        EXPECT_EQ(c.local, CLIPeerTargetRefusal(c.address, local));
    }
    const std::string own = "the agent's own port";
    const Case zuri[] = {
        {"g(lan:udp:1.2.3.4:6000)", "", ""},
        {"g(lan:udp:10.0.0.5:5000;fullcone:udp:1.2.3.4:6000)", "", ""},
        {"g(lan:udp:10.0.0.5:5000;fw:udp:0.0.0.0:0)", "", ""},
        // Our TCP ports are no UDP ports of ours.
        {"g(lan:udp:10.1.2.3:9421)", "", ""},
        {"g(lan:udp:127.0.0.1:5000;fw:udp:0.0.0.0:0)", "loopback address", ""},
        {"g(lan:udp:10.0.0.5:5000;fullcone:udp:127.0.0.1:6000)", "loopback address", ""},
        {"g(lan:udp:127.0.0.1:50001)", "loopback address", own},
        {"g(lan:udp:10.1.2.3:41000;fullcone:udp:1.2.3.4:6000)", own, own},
        {"g(lan:udp:10.0.0.5:5000;fullcone:udp:10.1.2.3:41000)", own, own},
        {"g(lan:udp:0.0.0.0:5000;fw:udp:0.0.0.0:0)", "unspecified address", "unspecified address"},
        {"g(lan:udp:10.0.0.5:5000;fullcone:udp:0.0.0.0:6000)", "unspecified address",
         "unspecified address"},
        {"g(lan:udp:10.0.0.5:5000;fullcone:udp:169.254.169.254:53)", "link-local address",
         "link-local address"},
        {"g(lan:udp:224.0.0.251:5353)", "multicast address", "multicast address"},
        {"g(lan:udp:localhost:5000)", notLiteral, notLiteral},
        {"g(lan:udp:1.2.3.4:6000;fullcone:udp:1.2.3.4:0)", notLiteral, notLiteral},
        {"g(lan:udp:1.2.3.4:6000", "not a Zuri address", "not a Zuri address"},
        {"", "not a Zuri address", "not a Zuri address"},
    };
    for (const Case& c : zuri) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(c.remote, CLIZuriTargetRefusal(c.address, remote));
        EXPECT_EQ(c.local, CLIZuriTargetRefusal(c.address, local));
    }

    CLIConfig config{"", false};
    CLIGlobalData global{config};
    global.setInt64(CLIGlobalData::proxyPort, 9431);
    global.setInt64(CLIGlobalData::dwpPort, 7777);
    global.setString(CLIGlobalData::ipAddress, "10.1.2.3");
    global.setString(CLIGlobalData::externalIpAddress, "198.51.100.7");
    for (const char* node : {"", "10.0.0.1", "127.0.0.1"}) {
        SCOPED_TRACE(node);
        global.setString(CLIGlobalData::cnIpAddress, node);
        const CLIPeerTargetRules rules = CLIPeerTargetRules::of(global);
        EXPECT_EQ(std::string(node) == "127.0.0.1", rules.loopbackAllowed);
        EXPECT_EQ((std::vector<int>{9431, 9432, 9433, 7777}), rules.ownPorts);
        EXPECT_TRUE(rules.ownUdpPorts.empty());
        EXPECT_EQ((std::vector<std::string>{"10.1.2.3", "198.51.100.7"}), rules.ownAddresses);
    }
    // The Zuri port by our Zuri address (its NAT host too) or by the open port before it has
    // one, and the wake-up ports.
    global.setString(CLIGlobalData::megaAddress,
                     "g(lan:udp:10.1.2.3:41000;fullcone:udp:198.51.100.9:42000)");
    global.setString(CLIGlobalData::downloadManagerSignalHost, "127.0.0.1:50001");
    global.setString(CLIGlobalData::localhostManagerSignalHost, "127.0.0.1:50002");
    const CLIPeerTargetRules rules = CLIPeerTargetRules::of(global, "0.0.0.0:41001");
    EXPECT_EQ((std::vector<int>{9431, 9432, 9433, 7777}), rules.ownPorts);
    EXPECT_EQ((std::vector<int>{41000, 42000, 41001, 50001, 50002}), rules.ownUdpPorts);
    EXPECT_EQ((std::vector<std::string>{"10.1.2.3", "198.51.100.7", "198.51.100.9"}),
              rules.ownAddresses);
    global.setString(CLIGlobalData::megaAddress, "g(lan:udp:10.1.2.3:41000;fw:udp:0.0.0.0:0)");
    EXPECT_EQ((std::vector<int>{41000, 50001, 50002}), CLIPeerTargetRules::of(global).ownUdpPorts);
}

}  // namespace
