// The steps of proxy auto-detection that read the system's files: the DHCP clients' leases, the
// host's domains and the wpad names down to the public suffix (Debian's list), and the option as
// NetworkManager gives it over a private bus (dbus-daemon, and a python3 stand-in for
// NetworkManager's objects). The whole detection, DHCP and DNS against dnsmasq, runs in the
// agent's tests.
#include "DWProxyAutoDetect.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DWPublicSuffix.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using Names = std::vector<std::string>;

TEST(DWProxyAutoDetect, DhclientLeases) {
    DWTestLog::captureAll();
    // In the table, the hex form must give the same kind of text as the quoted form: the trailing
    // 0 byte is dropped, while 0a inside the value gets the whole option refused. In the quoted
    // form a backslash protects a quote, and \101 is octal for 65, the letter A. With several
    // lease blocks the last one counts, even when it lacks the option and an earlier one has it.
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
        // After a refusal only the return value is fixed; what url then holds is not checked.
        if (c.found) {
            EXPECT_EQ(c.url, url);
        }
    }
    // The value is 7 + 3000 + 1 = 3008 bytes long, over the limit of 2047 that the log line names.
    std::string url;
    EXPECT_FALSE(DWProxyAutoDetect::urlFromDhclientLease(
        "lease {\n  option wpad \"http://" + std::string(3000, 'a') + "/\";\n}\n", url));
    EXPECT_TRUE(DWTestLog::loggedText("not a printable text of at most 2047 bytes"));
}

TEST(DWProxyAutoDetect, NetworkdLeases) {
    // Here the option is one run of hex pairs without colons. The closing 00 is dropped, as with
    // dhclient's hex form.
    std::string url;
    EXPECT_TRUE(DWProxyAutoDetect::urlFromNetworkdLease(
        "ADDRESS=10.0.0.5\nOPTION_252=687474703a2f2f702f772e64617400\n", url));
    EXPECT_EQ("http://p/w.dat", url);
    // Refused in turn: no option line at all, digits that are not hex, and an odd count of digits,
    // which leaves half a byte.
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
    // At first only the networkd folder holds a lease. The folder that does not exist and the
    // empty dhcp one must be passed over without ending the search.
    DWTest::writeFile(networkd + "/2", "OPTION_252=687474703a2f2f6e2f\n");
    std::string url;
    ASSERT_TRUE(DWProxyAutoDetect::urlFromLeaseFolders({root + "/none", dhcp}, networkd, url));
    EXPECT_EQ("http://n/", url);

    // Writes a lease and sets its times back by age seconds. Files written in quick succession
    // could otherwise carry times too close to tell which is newest.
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
    // The host name's own domain comes first, with the label "pc" cut off. The domain line
    // follows, in lower case and without its final dot. Of the three search entries only
    // example.org is new; the other two are already in the list and are not repeated. A host name
    // without a dot, as "vm" below, adds no domain.
    EXPECT_EQ((Names{"corp.example.co.uk", "lab.example.com", "example.org"}),
              DWProxyAutoDetect::hostDomains("pc.corp.example.co.uk",
                                             "# comment\nnameserver 10.0.0.1\ndomain "
                                             "Lab.Example.COM.\nsearch lab.example.com example.org "
                                             "corp.example.co.uk\n"));
    EXPECT_EQ(Names{}, DWProxyAutoDetect::hostDomains("vm", "nameserver 10.0.0.1\n"));

    DWPublicSuffix::setListPath("");
    const auto suffix = [](const std::string& d) { return DWPublicSuffix::isPublicSuffix(d); };
    // Each domain gives a wpad name, then loses its leftmost label, until what is left is a public
    // suffix: a.b.example.com, b.example.com, example.com, and stop at com. A domain that is a
    // suffix itself gives no name. In the last case example.com was already reached from
    // x.example.com, so it adds nothing.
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

// NetworkManager's objects as far as the detection reads them: the primary and the active
// connections, each one's DHCP4Config, and its options.
const char* const S_FAKE_NETWORK_MANAGER = R"PY(
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
NM = "org.freedesktop.NetworkManager"
ROOT = "/org/freedesktop/NetworkManager"
props = {
    ROOT: {"PrimaryConnection": dbus.ObjectPath(ROOT + "/ActiveConnection/1"),
           "ActiveConnections": dbus.Array([dbus.ObjectPath(ROOT + "/ActiveConnection/1"),
                                            dbus.ObjectPath(ROOT + "/ActiveConnection/2")],
                                           signature="o")},
    ROOT + "/ActiveConnection/1": {"Dhcp4Config": dbus.ObjectPath("/")},
    ROOT + "/ActiveConnection/2": {"Dhcp4Config": dbus.ObjectPath(ROOT + "/DHCP4Config/2")},
    ROOT + "/DHCP4Config/2": {"Options": dbus.Dictionary(
        {"domain_name": dbus.String("corp.example", variant_level=1),
         "wpad": dbus.String(sys.argv[2], variant_level=1)}, signature="sv")},
}
class Props(dbus.service.Object):
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return props[self._object_path][name]
objects = [Props(bus, path) for path in props]
name = dbus.service.BusName(NM, bus)
print("ready", flush=True)
GLib.MainLoop().run()
)PY";

TEST(DWProxyAutoDetect, NetworkManagerOverAPrivateBus) {
    const std::string python = "/usr/bin/python3";
    int status = -1;
    // Tries the modules the script imports in a process of its own, so that a machine without them
    // skips the test instead of failing it.
    DWTest::runAndCapture({python, "-c", "import dbus, gi"}, &status);
    if (status != 0 || !DWTest::haveProgram("dbus-daemon"))
        GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
    const std::string dir = DWTest::makeTempDir("nmbus");
    const std::string address = "unix:path=" + dir + "/bus";
    DWTest::ChildProcess daemon, manager;
    ASSERT_TRUE(daemon.start({DWTest::resolveProgram("dbus-daemon"), "--session", "--nofork",
                              "--address=" + address, "--print-address"},
                             dir + "/daemon.out"));
    // Polls the child's output file every 20 ms, for 60000 / 20 = 3000 rounds before any scaling.
    // A wait(0) result other than -1 is taken as the child having ended, which gives up early. The
    // text is looked for first in each round, so output already written counts even if the child
    // is gone.
    const auto waitFor = [](const std::string& file, const std::string& text,
                            DWTest::ChildProcess& child) {
        for (int i = 0; i < DWTest::scaledMs(60000) / 20; ++i) {
            if (DWTest::readFile(file).find(text) != std::string::npos) return true;
            if (child.wait(0) != -1) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    ASSERT_TRUE(waitFor(dir + "/daemon.out", "unix:", daemon))
        << DWTest::readFile(dir + "/daemon.out");
    const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied before setenv below, which may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    // A destructor does the restoring because a failed ASSERT returns from the test early. The had
    // flag keeps a variable that was unset apart from one that was set but empty.
    struct Restore {
        bool had;
        std::string value;
        ~Restore() {
            if (had)
                setenv("DBUS_SYSTEM_BUS_ADDRESS", value.c_str(), 1);
            else
                unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    } restore{old != nullptr, saved};

    // A bus without NetworkManager: nothing, and nothing started by activation.
    std::string url = "untouched";
    EXPECT_FALSE(DWProxyAutoDetect::urlFromNetworkManager(url));

    DWTest::writeFile(dir + "/nm.py", S_FAKE_NETWORK_MANAGER);
    // The script takes the bus address and the URL to offer as arguments. It prints "ready" only
    // after its objects exist and it owns NetworkManager's name, and flushes it, since output to a
    // file is otherwise held back in a buffer. Asking before that line could find no
    // NetworkManager.
    ASSERT_TRUE(manager.start({python, dir + "/nm.py", address, "http://nm.corp.example/w.dat"},
                              dir + "/nm.out"));
    ASSERT_TRUE(waitFor(dir + "/nm.out", "ready", manager)) << DWTest::readFile(dir + "/nm.out");
    // The primary connection has no DHCP configuration; the next active one has the option.
    EXPECT_TRUE(DWProxyAutoDetect::urlFromNetworkManager(url)) << DWTest::readFile(dir + "/nm.out");
    // The first connection's Dhcp4Config is the path "/", which stands for no object, so this URL
    // can only come from the second connection's options.
    EXPECT_EQ("http://nm.corp.example/w.dat", url);
    manager.stop();
    daemon.stop();
}

}  // namespace
