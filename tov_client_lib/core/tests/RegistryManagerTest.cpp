/*
 * Drives RegistryManager::lookupProxy with chosen registry values and environment variables, and
 * checks the proxy or PAC URL it returns, its success flag and its log lines. The fixture empties
 * the settings tree and the proxy variables and installs stub hooks for the reachability check and
 * PAC detection, so a test starts without any configured proxy. Tests then store values with set,
 * call lookup and inspect the captured log. The hooks, the registry store and the environment are
 * shared by the whole process, so whatever a test changes has to be reset before the next one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "DWLog.h"
#include "DWNet.h"
#include "DWRegistry.h"
#include "RegistryManager.h"
#include "TestLog.h"
#include "TestSupport.h"

using CliLib::RegistryManager;

namespace {

const std::string S_SETTINGS = DWRegistry::S_INTERNET_SETTINGS_KEY;
// Lies below S_SETTINGS, so deleting that tree also clears a DefaultConnectionSettings value left
// here by an earlier case.
const std::string S_CONNECTIONS = S_SETTINGS + "\\Connections";

// Every attempt succeeds: the preference tests need no reachable proxies.
std::string& reachable(std::string& proxy) {
    return proxy;
}

bool detectsPac(std::string& url, int& error) {
    url = "http://wpad.example/wpad.dat";
    error = 0;
    return true;
}

// Detection succeeds here, but with a scheme that lookupProxy must refuse before falling back to
// ProxyServer.
bool detectsFile(std::string& url, int& error) {
    url = "file:///etc/proxy.pac";
    error = 0;
    return true;
}

// The network this test runs on publishes no proxy.
bool findsNothing(std::string& url, int& error) {
    url.clear();
    // This particular code means that nothing was found, which is logged differently from a real
    // failure such as the 5 in detectError.
    error = RegistryManager::S_AUTODETECTION_FAILED;
    return false;
}

bool detectError(std::string& url, int& error) {
    url.clear();
    error = 5;
    return false;
}

class RegistryManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log assertions only see messages that pass this filter, so the registry manager's
        // channel is opened from INFO upwards.
        DWLog::s_channelConfig.setFilterFromString("CLI_REGISTRY_MANAGER,INFO+ ; *,WARN+");
        DWTestLog::startCapture();
        DWRegistry::deleteRegistryTree(HKEY_CURRENT_USER, S_SETTINGS);
        // Both spellings are cleared, since lookupProxy also reads the environment and a proxy set
        // in the developer's shell would change the results.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
            unsetenv(name);
        RegistryManager::setProxyCheck(&reachable);
        RegistryManager::setAutoProxyDetect(&findsNothing);
    }
    void TearDown() override {
        // A null hook brings back the real connection test, as ReachabilityIsTested relies on.
        RegistryManager::setProxyCheck(nullptr);
        RegistryManager::setAutoProxyDetect(nullptr);
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"})
            unsetenv(name);
    }
    // ASSERT_TRUE leaves only this helper when it fails; the calling test records the failure and
    // runs on.
    static void set(const std::string& name, const std::string& value,
                    const std::string& path = S_SETTINGS) {
        ASSERT_TRUE(DWRegistry::setRegistryKey(HKEY_CURRENT_USER, path, name, value));
    }
    static bool lookup(std::string& out) {
        return RegistryManager::getInstance().lookupProxy(out, HKEY_CURRENT_USER);
    }
};

}  // namespace

// The cases fix the order of preference: a manual PAC URL first, then the ProxyServer entries,
// with socks before https before http wherever they stand in the list. A socks result carries a
// leading $, so "http=h:80;socks=k:1080" gives "$k:1080".
TEST_F(RegistryManagerTest, PreferenceOrder) {
    struct {
        const char* name;
        std::string autoConfig;
        // Read as a number: 0 disables, "yes" is logged as unreadable, and 4294967297, which is
        // 2^32 + 1 and too big for 32 bits, still counts as enabled.
        std::string enable;
        std::string server;
        // Two digits make one byte. Sixteen digits are 8 bytes, too short to enable detection;
        // eighteen add a ninth byte, and 08 there turns it on.
        std::string detection;  // DefaultConnectionSettings as hex
        bool expected;
        std::string out;
        // Left empty where the case makes no claim about the log.
        std::string log;
    } cases[] = {
        {"PAC URL wins", "HTTP://pac.example/p.pac", "1", "p:1", "460000000000000009", true,
         "HTTP://pac.example/p.pac", "Using manually entered PAC URL: "},
        {"other scheme ignored", "file:///p.pac", "1", "p:1", "", true, "p:1",
         "Using manually entered proxy setting: p:1"},
        {"single proxy", "", "1", "p:8080", "", true, "p:8080", ""},
        {"https over http", "", "1", "http=h:80;https=s:443", "", true, "s:443", ""},
        {"socks over http", "", "1", "http=h:80;socks=k:1080", "", true, "$k:1080", ""},
        {"socks over https", "", "1", "https=s:443;socks=k:1080;http=h:80", "", true, "$k:1080",
         ""},
        {"http last of the schemes", "", "1", "ftp=f:21;http=h:80", "", true, "h:80", ""},
        {"only ftp", "", "1", "ftp=f:21", "", false, "", ""},
        {"disabled", "", "0", "p:8080", "", false, "", "ProxyEnable is not set, not attempting"},
        {"not a number", "", "yes", "p:8080", "", false, "",
         "Failed to read registry key: ProxyEnable"},
        {"large number", "", "4294967297", "p:8080", "", true, "p:8080", ""},
        {"enabled, no server", "", "1", "", "", false, "", ""},
        {"8 bytes: no detection", "", "0", "", "4600000000000000", false, "",
         "Proxy auto-detection is not enabled."},
        {"detection on, nothing found", "", "0", "", "460000000000000008", false, "",
         "Auto-detection failed to find any PAC URLs."},
        {"detection value not hex", "", "0", "", "zz", false, "",
         "Ignoring DefaultConnectionSettings"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Cases share one store, so values from the previous case must go first.
        DWRegistry::deleteRegistryTree(HKEY_CURRENT_USER, S_SETTINGS);
        DWTestLog::startCapture();
        // An empty table entry leaves the value absent instead of storing an empty string.
        if (!tc.autoConfig.empty()) set("AutoConfigURL", tc.autoConfig);
        set("ProxyEnable", tc.enable);
        if (!tc.server.empty()) set("ProxyServer", tc.server);
        if (!tc.detection.empty()) set("DefaultConnectionSettings", tc.detection, S_CONNECTIONS);
        // Failing cases expect an empty result, so this proves that lookupProxy clears the output
        // even when it returns false.
        std::string out = "stale";
        EXPECT_EQ(lookup(out), tc.expected);
        EXPECT_EQ(out, tc.out);
        if (!tc.log.empty()) {
            EXPECT_GT(DWTestLog::countLogged(tc.log), 0u);
        }
    }
}

// ProxyServer stays set throughout, which separates the outcomes: a detected http URL beats it,
// while a refused URL or a detection error is logged and the lookup still succeeds.
TEST_F(RegistryManagerTest, AutomaticDetection) {
    set("ProxyEnable", "1");
    set("ProxyServer", "p:1");
    set("DefaultConnectionSettings", "46000000000000000f00", S_CONNECTIONS);
    std::string out;
    RegistryManager::setAutoProxyDetect(&detectsPac);
    EXPECT_TRUE(lookup(out));
    EXPECT_EQ(out, "http://wpad.example/wpad.dat");
    RegistryManager::setAutoProxyDetect(&detectsFile);
    EXPECT_TRUE(lookup(out));
    EXPECT_EQ(out, "p:1");
    EXPECT_GT(DWTestLog::countLogged(
                  "Automatically detected PAC URL has an invalid format, ignoring: file://"),
              0u);
    RegistryManager::setAutoProxyDetect(&detectError);
    EXPECT_TRUE(lookup(out));
    EXPECT_GT(DWTestLog::countLogged("WinHttpDetectAutoProxyConfigUrl failed: 5"), 0u);
}

TEST_F(RegistryManagerTest, ReachabilityIsTested) {
    RegistryManager::setProxyCheck(nullptr);  // the real connection test
    // Port 0 lets the system pick a free port, and the cases read the resulting address back from
    // the listener. Nothing in this test accepts connections; listening is enough for a connect to
    // succeed.
    DWNetTcpPort* listener = DWNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(listener, nullptr);
    set("ProxyEnable", "1");
    struct {
        std::string server;
        bool expected;
    } cases[] = {{DWNetTcpPortGetLocalHost(listener), true},
                 {"socks=" + DWNetTcpPortGetLocalHost(listener), true},
                 {"127.0.0.1:" + std::to_string(DWTest::freeTcpPort()), false}};
    // The third address has no listener, so the lookup must fail and leave the output empty
    // although ProxyServer is set.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.server);
        set("ProxyServer", tc.server);
        std::string out;
        EXPECT_EQ(lookup(out), tc.expected);
        EXPECT_EQ(out.empty(), !tc.expected);
    }
    DWNetTcpPortClose(listener);
}

TEST_F(RegistryManagerTest, EnvironmentWhenTheStoreHoldsNone) {
    struct {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        bool expected;
        std::string out;
    } cases[] = {
        {"https_proxy",
         {{"https_proxy", "http://user:pw@s.example:3128/"}},
         true,
         "s.example:3128"},
        {"https over http", {{"http_proxy", "h:80"}, {"https_proxy", "s:443"}}, true, "s:443"},
        {"upper case", {{"HTTP_PROXY", "http://h:8080"}}, true, "h:8080"},
        {"socks from all_proxy",
         {{"all_proxy", "socks4://k:1080"}, {"https_proxy", "s:443"}},
         true,
         "$k:1080"},
        {"all_proxy as the only http proxy", {{"all_proxy", "http://a"}}, true, "a:80"},
        {"socks5 is not spoken", {{"all_proxy", "socks5://k:1080"}}, false, ""},
        {"no_proxy star", {{"https_proxy", "s:443"}, {"no_proxy", "*"}}, false, ""},
        {"separator in the host", {{"https_proxy", "s;socks=evil:1"}}, false, ""},
        {"bad port", {{"https_proxy", "s:99999"}}, false, ""},
        {"nothing set", {}, false, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // These five names cover the variables the table sets, so no case inherits one from its
        // predecessor.
        for (const char* name :
             {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY"})
            unsetenv(name);
        for (const auto& kv : tc.env) setenv(kv.first, kv.second, 1);
        std::string out;
        EXPECT_EQ(lookup(out), tc.expected);
        EXPECT_EQ(out, tc.out);
    }
    // TearDown clears only the lower-case names.
    unsetenv("HTTP_PROXY");
    // Any Internet Settings value in the store wins over the environment.
    setenv("https_proxy", "s:443", 1);
    set("ProxyEnable", "0");
    std::string out;
    // A stored ProxyEnable of 0 is a decision against a proxy, so https_proxy must not be used.
    EXPECT_FALSE(lookup(out));
    set("ProxyEnable", "1");
    set("ProxyServer", "p:1");
    EXPECT_TRUE(lookup(out));
    EXPECT_EQ(out, "p:1");
}

TEST_F(RegistryManagerTest, ValuesAndChecks) {
    RegistryManager& manager = RegistryManager::getInstance();
    EXPECT_EQ(RegistryManager::s_instance, &manager);
    std::string out;
    // Unlike lookupProxy, findSchemeProxy leaves the output alone when the scheme is missing.
    // Scheme names are compared case-sensitively, so "SOCKS=k:3" does not match "socks".
    struct {
        std::string server;
        std::string scheme;
        bool found;
        std::string out;
    } cases[] = {{"http=h:1;https=s:2", "http", true, "h:1"},
                 {"https=s:2;http=h:1", "http", true, "h:1"},
                 {"https=s:2", "http", false, "untouched"},
                 {"socks=k:3", "socks", true, "k:3"},
                 {"SOCKS=k:3", "socks", false, "untouched"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.server + " " + tc.scheme);
        out = "untouched";
        EXPECT_EQ(manager.findSchemeProxy(out, tc.server, tc.scheme), tc.found);
        EXPECT_EQ(out, tc.out);
    }
    set("ProxyServer", "p:1");
    // Value names, in contrast, are found regardless of case.
    manager.lookupKey(HKEY_CURRENT_USER, "proxyserver", out, S_SETTINGS);
    EXPECT_EQ(out, "p:1");
    // The output still holds "p:1" from the previous call, so the empty result shows that it is
    // cleared even when the key is null.
    manager.lookupKey(nullptr, "ProxyServer", out, S_SETTINGS);
    EXPECT_EQ(out, "");
    EXPECT_GT(DWTestLog::countLogged("Expected condition false. (registryKey)"), 0u);
    manager.lookupKey(HKEY_CURRENT_USER, "ProxyServer", out, "");
    EXPECT_GT(DWTestLog::countLogged("Expected condition false. (!path.empty())"), 0u);
    manager.lookupKey(HKEY_CURRENT_USER, "Missing", out, S_SETTINGS);
    EXPECT_EQ(out, "");
}
