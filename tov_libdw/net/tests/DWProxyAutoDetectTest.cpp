// The steps of proxy auto-detection that read the system's files: the DHCP clients' leases, the
// host's domains and the wpad names down to the public suffix (Debian's list). The whole
// detection, DHCP and DNS against dnsmasq, runs in the agent's tests.
#include "DWProxyAutoDetect.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "DWPublicSuffix.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using Names = std::vector<std::string>;

TEST(DWProxyAutoDetect, DhclientLeases) {
    DWTestLog::captureAll();
    struct Case {
        const char* name;
        std::string lease;
        bool found;
        std::string url;
    } cases[] = {
        {"named text option",
         "lease {\n  interface \"eth0\";\n  option wpad \"http://p/w.dat\";\n}\n", true,
         "http://p/w.dat"},
        {"unknown option as text", "lease {\n  option unknown-252 \"http://p/x.pac\";\n}\n", true,
         "http://p/x.pac"},
        // With the zero byte some servers send.
        {"unknown option as hex",
         "lease {\n  option unknown-252 68:74:74:70:3a:2f:2f:71:2f:0;\n}\n", true, "http://q/"},
        {"escapes", "lease {\n  option wpad \"http://p/a\\\"b\\101\";\n}\n", true,
         "http://p/a\"bA"},
        {"the newest lease decides",
         "lease {\n  option wpad \"http://old/w.dat\";\n}\nlease {\n  interface \"eth0\";\n}\n",
         false, ""},
        {"other options only", "lease {\n  option domain-name \"corp.example\";\n}\n", false, ""},
        {"no lease", "garbage without braces", false, ""},
        {"control byte refused", "lease {\n  option unknown-252 68:74:0a:70;\n}\n", false, ""},
        {"unterminated string", "lease {\n  option wpad \"http://p/w.dat;\n}\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = "untouched";
        EXPECT_EQ(c.found, DWProxyAutoDetect::urlFromDhclientLease(c.lease, url));
        if (c.found) {
            EXPECT_EQ(c.url, url);
        }
    }
    std::string url;
    EXPECT_FALSE(DWProxyAutoDetect::urlFromDhclientLease(
        "lease {\n  option wpad \"http://" + std::string(3000, 'a') + "/\";\n}\n", url));
    EXPECT_TRUE(DWTestLog::loggedText("not a printable text of at most 2047 bytes"));
}

TEST(DWProxyAutoDetect, NetworkdLeases) {
    std::string url;
    EXPECT_TRUE(DWProxyAutoDetect::urlFromNetworkdLease(
        "ADDRESS=10.0.0.5\nOPTION_252=687474703a2f2f702f772e64617400\n", url));
    EXPECT_EQ("http://p/w.dat", url);
    for (const char* text : {"ADDRESS=10.0.0.5\n", "OPTION_252=6874zz\n", "OPTION_252=687\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(DWProxyAutoDetect::urlFromNetworkdLease(text, url));
    }
}

// dhclient's folders before systemd-networkd's; within one, the newest file first.
TEST(DWProxyAutoDetect, LeaseFolders) {
    const std::string root = DWTest::makeTempDir("wpadlease");
    const std::string dhcp = root + "/dhcp", networkd = root + "/leases";
    DWTest::runAndCapture({"mkdir", "-p", dhcp, networkd});
    DWTest::writeFile(networkd + "/2", "OPTION_252=687474703a2f2f6e2f\n");
    std::string url;
    ASSERT_TRUE(DWProxyAutoDetect::urlFromLeaseFolders({root + "/none", dhcp}, networkd, url));
    EXPECT_EQ("http://n/", url);

    const auto lease = [&](const std::string& name, const std::string& value, time_t age) {
        const std::string path = dhcp + "/" + name;
        DWTest::writeFile(path, "lease {\n  option wpad \"" + value + "\";\n}\n");
        const timeval times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
        utimes(path.c_str(), times);
    };
    lease("dhclient.eth0.leases", "http://old/", 100);
    lease("dhclient.eth1.leases", "http://new/", 10);
    lease("notes.txt", "http://not-a-lease/", 0);
    ASSERT_TRUE(DWProxyAutoDetect::urlFromLeaseFolders({dhcp}, networkd, url));
    EXPECT_EQ("http://new/", url);
}

TEST(DWProxyAutoDetect, HostDomainsAndWpadNames) {
    EXPECT_EQ((Names{"corp.example.co.uk", "lab.example.com", "example.org"}),
              DWProxyAutoDetect::hostDomains("pc.corp.example.co.uk",
                                             "# comment\nnameserver 10.0.0.1\ndomain "
                                             "Lab.Example.COM.\nsearch lab.example.com example.org "
                                             "corp.example.co.uk\n"));
    EXPECT_EQ(Names{}, DWProxyAutoDetect::hostDomains("vm", "nameserver 10.0.0.1\n"));

    DWPublicSuffix::setListPath("");
    const auto suffix = [](const std::string& d) { return DWPublicSuffix::isPublicSuffix(d); };
    struct Case {
        Names domains;
        Names names;
    } cases[] = {
        {{"a.b.example.com"}, {"wpad.a.b.example.com", "wpad.b.example.com", "wpad.example.com"}},
        // Never wpad.co.uk, which anyone could register.
        {{"corp.example.co.uk"}, {"wpad.corp.example.co.uk", "wpad.example.co.uk"}},
        // An unlisted top-level label is a suffix all the same.
        {{"corp.skyloom.test"}, {"wpad.corp.skyloom.test", "wpad.skyloom.test"}},
        {{"com", "co.uk", "localdomain"}, {}},
        {{"x.example.com", "example.com"}, {"wpad.x.example.com", "wpad.example.com"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.names, DWProxyAutoDetect::wpadNames(c.domains, suffix));
}

}  // namespace
