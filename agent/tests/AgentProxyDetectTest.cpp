// Proxy auto-detection end to end: the agent, with detection switched on in its Internet
// settings, finds the proxy configuration script a network publishes, fetches it and downloads
// through the proxy it names (squid). The network is this program's namespace: dnsmasq answers
// wpad.corp.skyloom.test for the resolv.conf the agent sees (bind-mounted in a mount namespace
// of the agent's own, beside an empty DHCP lease folder and system bus folder, so the machine's
// own leases and NetworkManager stay out of it), or hands out option 252 over DHCP on a veth
// pair to dhclient, whose lease file the agent then reads. nginx serves the scripts on port 80.
#include <sys/stat.h>
#include <unistd.h>

#include "AgentFixture.h"
#include "SquidPeer.h"

namespace {

using namespace AgentTest;

const char* const S_DOMAIN = "corp.skyloom.test";
const char* const S_SETTINGS_KEY =
    "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Internet Settings\\\\Connections";

class AgentProxyDetectTest : public AgentFixture {
protected:
    virtual bool viaDhcp() const = 0;

    void prepareOrigin(std::string& locations) override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, port 80, DHCP)";
        for (const char* program : {"dnsmasq", "squid", "unshare", "ip"})
            if (!DWTest::haveProgram(program)) GTEST_SKIP() << program << " missing";
        // The agent reads dhclient's leases where Debian keeps them.
        if (viaDhcp() && (!DWTest::haveProgram("dhclient") || access("/var/lib/dhcp", F_OK) != 0))
            GTEST_SKIP() << "dhclient missing";
        origin = randomBytes(1 << 20);
        DWTest::writeFile(www + "/film.bin", origin);
        ASSERT_TRUE(squid.start(home, "http_access allow all\n")) << squid.output();
        const std::string script =
            "function FindProxyForURL(url, host) { return \"PROXY " + squid.address() + "\"; }\n";
        DWTest::writeFile(www + "/wpad.dat", script);
        DWTest::writeFile(www + "/dhcp.pac", script);
        locations =
            "  listen 127.0.0.1:80;\n  location ~ \\.(dat|pac)$ { default_type "
            "application/x-ns-proxy-autoconfig; }\n";
    }

    void beforeAgentStart() override {
        DWTest::writeFile(data + "/HKEY_CURRENT_USER.registry",
                          std::string("K\t") + S_SETTINGS_KEY + "\nV\t" + S_SETTINGS_KEY +
                              "\tDefaultConnectionSettings\t460000000000000009\n");
        for (const char* folder : {"/dhcp", "/bus", "/netif"}) mkdir((home + folder).c_str(), 0755);
        DWTest::writeFile(home + "/resolv.conf",
                          std::string("nameserver 127.0.0.1\n") +
                              (viaDhcp() ? "" : std::string("search ") + S_DOMAIN + "\n"));
        std::vector<std::string> dnsmasq = {
            DWTest::resolveProgram("dnsmasq"),
            "--keep-in-foreground",
            "--no-resolv",
            "--no-hosts",
            "--listen-address=127.0.0.1",
            "--bind-interfaces",
            "--port=53",
            "--user=root",
            "--log-facility=-",
            "--pid-file=" + home + "/dnsmasq.pid",
            "--address=/wpad." + std::string(S_DOMAIN) + "/127.0.0.1"};
        if (viaDhcp()) {
            for (const std::vector<std::string>& step :
                 {std::vector<std::string>{"ip", "link", "add", "dh0", "type", "veth", "peer",
                                           "name", "dh1"},
                  {"ip", "addr", "add", "10.77.0.1/24", "dev", "dh0"},
                  {"ip", "link", "set", "dh0", "up"},
                  {"ip", "link", "set", "dh1", "up"}}) {
                int status = -1;
                const std::string out = DWTest::runAndCapture(step, &status);
                ASSERT_EQ(0, status) << out;
            }
            dnsmasq.insert(dnsmasq.end(),
                           {"--interface=dh0", "--dhcp-range=10.77.0.10,10.77.0.20,255.255.255.0",
                            "--dhcp-option-force=252,http://127.0.0.1/dhcp.pac",
                            "--dhcp-leasefile=" + home + "/dnsmasq.leases"});
        }
        ASSERT_TRUE(dns.start(dnsmasq, home + "/dnsmasq.out"));
        // Its sockets are bound once it says it started.
        ASSERT_TRUE(waitUntil(
            [&] {
                return DWTest::readFile(home + "/dnsmasq.out").find("started") !=
                           std::string::npos ||
                       dns.wait(0) != -1;
            },
            30000));
        ASSERT_EQ(-1, dns.wait(0)) << DWTest::readFile(home + "/dnsmasq.out");
        if (viaDhcp()) {
            const std::string lease = home + "/dhcp/dhclient.dh1.leases";
            DWTest::writeFile(home + "/dhclient.conf",
                              "option wpad code 252 = text;\nrequest subnet-mask, wpad;\n");
            DWTest::ChildProcess dhclient;
            ASSERT_TRUE(dhclient.start({DWTest::resolveProgram("dhclient"), "-d", "-1", "-v", "-cf",
                                        home + "/dhclient.conf", "-lf", lease, "-pf",
                                        home + "/dhclient.pid", "-sf", "/bin/true", "dh1"},
                                       home + "/dhclient.out"));
            const bool leased = waitUntil(
                [&] {
                    return DWTest::readFile(lease).find("option wpad") != std::string::npos ||
                           dhclient.wait(0) != -1;
                },
                60000);
            dhclient.stop();
            ASSERT_TRUE(leased) << DWTest::readFile(home + "/dhclient.out");
            ASSERT_NE(std::string::npos, DWTest::readFile(lease).find("option wpad"))
                << DWTest::readFile(home + "/dhclient.out") << DWTest::readFile(lease);
        }
    }

    // The agent in a mount namespace of its own, seeing the test's resolv.conf and lease folder.
    std::vector<std::string> agentCommand() const override {
        return {"unshare",
                "-m",
                "sh",
                "-c",
                "mount --make-rprivate / && mount --bind \"$1\" /etc/resolv.conf && "
                "{ [ ! -d /var/lib/dhcp ] || mount --bind \"$2\" /var/lib/dhcp; } && "
                "{ [ ! -d /run/dbus ] || mount --bind \"$3\" /run/dbus; } && "
                "{ [ ! -d /run/systemd/netif ] || mount --bind \"$4\" /run/systemd/netif; } && "
                "exec \"$0\" --client --verbose",
                agentPath(),
                home + "/resolv.conf",
                home + "/dhcp",
                home + "/bus",
                home + "/netif"};
    }

    void TearDown() override {
        AgentFixture::TearDown();
        dns.stop();
        squid.stop();
    }

    void downloadsThroughTheDetectedProxy(const std::string& pacUrl) {
        const std::string fileUrl = url("film.bin");
        api("function=downloadFile&cid=0&url=" + encode(fileUrl));
        const std::string reply = waitForStatus(fileUrl, "COMPLETE", 120000);
        ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply;
        EXPECT_EQ(sha1sum(www + "/film.bin"), sha1sum(stringMember(reply, "path")));
        const std::string logs = allLogs(data);
        EXPECT_NE(std::string::npos, logs.find("Using automatically detected PAC URL: " + pacUrl))
            << logs;
        // A tunnel to the origin, or the plain request, through squid. Squid writes a line when
        // its connection ends, and the agent keeps an idle origin connection for the next
        // download: it ends with the agent.
        EXPECT_EQ(0, stopAgent());
        EXPECT_TRUE(waitUntil(
            [&] { return squid.accessLog().find(nginx.address()) != std::string::npos; }, 10000))
            << squid.accessLog();
    }

    std::string origin;
    DWTest::SquidPeer squid;
    DWTest::ChildProcess dns;
};

class AgentProxyDetectDnsTest : public AgentProxyDetectTest {
    bool viaDhcp() const override { return false; }
};

class AgentProxyDetectDhcpTest : public AgentProxyDetectTest {
    bool viaDhcp() const override { return true; }
};

TEST_F(AgentProxyDetectDnsTest, AsRootWpadNameOfTheSearchDomain) {
    downloadsThroughTheDetectedProxy("http://wpad." + std::string(S_DOMAIN) + "/wpad.dat");
}

TEST_F(AgentProxyDetectDhcpTest, AsRootOption252OfTheDhclientLease) {
    downloadsThroughTheDetectedProxy("http://127.0.0.1/dhcp.pac");
}

}  // namespace
