#include "CLIProxyManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWLog.h"
#include "DWNetPac.h"
#include "DWProtect.h"
#include "DWRegistry.h"
#include "DWStrUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

class CLIProxyManagerTest : public ::testing::Test {
protected:
    CLIProxyManagerTest() : m_config("", false), m_global(m_config) {}

    void SetUp() override {
        DWLog::s_channelConfig.setFilterFromString("*,TRACE+");
        DWTestLog::startCapture();
    }
    void TearDown() override { DWLog::s_channelConfig.setFilterFromString(""); }

    std::unique_ptr<CLIProxyManager> make(const std::string& proxy = "proxy:3128") {
        return std::make_unique<CLIProxyManager>(
            m_config, m_global, [this, proxy] { return m_proxy.empty() ? proxy : m_proxy; });
    }
    // The stored value of one database entry; empty when absent.
    std::string stored(const std::string& url) {
        DWJsonLockingData& data = *m_global.getData();
        std::lock_guard<DWJsonLockingData> guard(data);
        const DWJsonObject* database = data.getObject("proxyCredentialsDatabase");
        const DWJsonString* value =
            database ? DWJsonCast<DWJsonString>(database->get(url)) : nullptr;
        return value ? value->getValue() : std::string();
    }
    void setDatabase(const std::string& json) {
        m_global.getData()->replace("proxyCredentialsDatabase", DWJsonData::parse(json));
    }
    bool decodedIsProtected(const std::string& value) {
        char buffer[4096];
        const int size = DWFromBase64(value, buffer, sizeof(buffer));
        return size > 0 && DWIsProtectedText(std::string(buffer, size));
    }

    CLIConfig m_config;
    CLIGlobalData m_global;
    std::string m_proxy;
};

TEST_F(CLIProxyManagerTest, CredentialsAreStoredProtectedAndReadBack) {
    {
        auto manager = make();
        manager->set("HTTP://Proxy:3128", "alice", "a:b c");
        const std::string value = stored("http://proxy:3128");
        ASSERT_FALSE(value.empty());
        EXPECT_TRUE(decodedIsProtected(value));
        EXPECT_EQ(std::string::npos, DWStringToBase64("alice:a:b c").find(value));
    }
    auto manager = make();
    std::string user, password;
    ASSERT_TRUE(manager->get("http://proxy:3128", user, password));
    EXPECT_EQ("alice", user);
    EXPECT_EQ("a:b c", password);

    manager->remove("http://proxy:3128");
    EXPECT_TRUE(stored("http://proxy:3128").empty());
    for (const std::string& line : DWTestLog::capturedMessages())
        EXPECT_EQ(std::string::npos, line.find("a:b c")) << line;
}

TEST_F(CLIProxyManagerTest, DecodeCredentialsCases) {
    std::string protectedValue;
    ASSERT_TRUE(CLIProxyManager::encodeCredentials("u", "p:q", protectedValue));
    struct {
        std::string stored;
        bool ok;
        const char* user;
        const char* password;
    } cases[] = {
        {protectedValue, true, "u", "p:q"},
        {DWStringToBase64("user:pass"), true, "user", "pass"},
        {DWStringToBase64("a:b:c"), true, "a", "b:c"},
        {DWStringToBase64(" u : p "), true, " u ", " p "},
        {DWStringToBase64(":pass"), false, "", ""},
        {DWStringToBase64("user:"), false, "", ""},
        {DWStringToBase64("nocolon"), false, "", ""},
        // A damaged blob is no user "dwprot1" with the rest as password.
        {DWStringToBase64(std::string(DW_PROTECT_MARKER) + "AAAA"), false, "", ""},
        {"", false, "", ""},
        {DWStringToBase64(std::string(2049, 'x')), false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.substr(0, 40));
        std::string user, password;
        EXPECT_EQ(c.ok, CLIProxyManager::decodeCredentials(c.stored, user, password));
        EXPECT_EQ(c.user, user);
        EXPECT_EQ(c.password, password);
    }
    EXPECT_EQ(1, DWTestLog::countLogged("Encoded credentials are empty"));
    EXPECT_EQ(1, DWTestLog::countLogged("Decoded size of credentials too large (>= 2049)"));
}

TEST_F(CLIProxyManagerTest, PlainDatabaseEntriesAreReprotectedAtOnce) {
    setDatabase(R"({"http://a:1": ")" + DWStringToBase64("ua:pa") +
                R"(", "http://b:2": 5, "": "x", "http://c:3": ""})");
    auto manager = make();
    std::string user, password;
    ASSERT_TRUE(manager->get("http://a:1", user, password));
    EXPECT_EQ("pa", password);
    EXPECT_FALSE(manager->get("http://b:2", user, password));
    EXPECT_EQ(1, DWTestLog::countLogged(
                     "Bad entry in credentials database with proxy server 'http://b:2', skipping"));
    EXPECT_EQ(1,
              DWTestLog::countLogged("Could not decode credentials for proxy server 'http://c:3'"));
    EXPECT_TRUE(decodedIsProtected(stored("http://a:1")));
    EXPECT_TRUE(stored("http://b:2").empty());
}

// The key file is lost, or it is damaged and moved aside, and a new one made: a value protected
// under the old key is no credentials (it would split into user "dwprot1" and the blob) and
// stays stored as it is; plain entries are protected under the new key.
TEST_F(CLIProxyManagerTest, ValuesOfAnUnusableKeyStayStored) {
    std::string oldValue;
    ASSERT_TRUE(CLIProxyManager::encodeCredentials("alice", "pw1", oldValue));
    const std::string plainValue = DWStringToBase64("dave:pw2");
    const std::string saved = getenv("XDG_DATA_HOME");
    struct {
        const char* name;
        size_t keyBytes;  // 0: a new key made on first use
        bool usable;
    } cases[] = {{"newkey", 0, true}, {"damagedkey", 31, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::startCapture();
        const std::string folder = DWTest::makeTempDir(c.name);
        setenv("XDG_DATA_HOME", folder.c_str(), 1);
        if (c.keyBytes > 0) {
            mkdir((folder + "/Zorvan").c_str(), 0700);
            DWTest::writeFile(DWProtectKeyPath(), std::string(c.keyBytes, 'k'));
            chmod(DWProtectKeyPath().c_str(), 0600);
        }
        std::string user = "stale", password = "stale";
        EXPECT_FALSE(CLIProxyManager::decodeCredentials(oldValue, user, password));
        EXPECT_EQ("", user);
        EXPECT_EQ("", password);

        setDatabase(R"({"http://proxy:3128": ")" + oldValue + R"(", "http://legacy:8080": ")" +
                    plainValue + R"("})");
        auto manager = make();
        EXPECT_FALSE(manager->get("http://proxy:3128", user, password));
        EXPECT_EQ(oldValue, stored("http://proxy:3128"));
        ASSERT_TRUE(manager->get("http://legacy:8080", user, password));
        EXPECT_EQ("pw2", password);
        if (c.usable) {
            EXPECT_TRUE(decodedIsProtected(stored("http://legacy:8080")));
        } else {
            EXPECT_EQ(plainValue, stored("http://legacy:8080"));
        }
        const std::string legacyValue = stored("http://legacy:8080");

        manager->set("http://other:1", "bob", "pw3");
        EXPECT_EQ(oldValue, stored("http://proxy:3128"));
        EXPECT_EQ(legacyValue, stored("http://legacy:8080"));
        EXPECT_EQ(c.usable, decodedIsProtected(stored("http://other:1")));
        // Removing the entry still removes its stored value.
        manager->remove("http://proxy:3128");
        EXPECT_TRUE(stored("http://proxy:3128").empty());
        EXPECT_EQ(legacyValue, stored("http://legacy:8080"));

        EXPECT_LE(1, DWTestLog::countLogged("Protected credentials could not be unprotected"));
        for (const std::string& line : DWTestLog::capturedMessages()) {
            EXPECT_EQ(std::string::npos, line.find("dwprot1")) << line;
            EXPECT_EQ(std::string::npos, line.find("pw2")) << line;
        }
    }
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST_F(CLIProxyManagerTest, LegacyHeaderMovesIntoTheProtectedDatabase) {
    struct {
        std::string header;
        bool migrated;
        const char* warning;
    } cases[] = {
        {"Proxy-Authorization: Basic " + DWStringToBase64("lu:lp"), true, nullptr},
        {"proxy-authorization:basic " + DWStringToBase64("lu:lp"), true, nullptr},
        {"Authorization: Basic " + DWStringToBase64("lu:lp"), false,
         "' does not have header name 'Proxy-Authorization', so ignoring"},
        {"Proxy-Authorization: Digest " + DWStringToBase64("lu:lp"), false,
         "' does not start with 'Basic ', so ignoring"},
        {"Proxy-Authorization", false, "' could not be split into name and value, so ignoring"},
        {"Proxy-Authorization: Basic " + DWStringToBase64("nocolon"), false,
         "Could not decode credentials in header 'proxyAuthorizationHeader'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        DWTestLog::startCapture();
        m_global.getData()->remove("proxyCredentialsDatabase");
        m_global.getData()->setString("proxyAuthorizationHeader", c.header);
        auto manager = make("legacyproxy:8080");
        std::string user, password;
        EXPECT_EQ(c.migrated, manager->get("legacyproxy:8080", user, password));
        EXPECT_EQ(c.migrated, decodedIsProtected(stored("legacyproxy:8080")));
        EXPECT_EQ(c.migrated, m_global.getData()->getString("proxyAuthorizationHeader").empty());
        if (c.warning != nullptr) {
            EXPECT_EQ(1, DWTestLog::countLogged(c.warning));
        }
        for (const std::string& line : DWTestLog::capturedMessages())
            EXPECT_EQ(std::string::npos, line.find(DWStringToBase64("lu:lp"))) << line;
    }
}

TEST_F(CLIProxyManagerTest, RequestsAreLimitedAndAnswersMatchTheUrl) {
    auto manager = make();
    std::string user, password;
    // A refused login: the request records the URL and fails at once.
    EXPECT_FALSE(manager->getOrRequest("HTTP://P:1", user, password));
    EXPECT_EQ("http://p:1", manager->getRequestedCredentialsUrl());
    EXPECT_FALSE(manager->requestCredentials("http://q:2"));
    EXPECT_EQ(1, DWTestLog::countLogged("Already requesting proxy credentials"));
    EXPECT_EQ(0, manager->getAnswerCount());

    // An answer for another URL changes nothing but the count; a case difference matches.
    manager->updateCredentials("http://other:1", "x", "y");
    EXPECT_EQ("http://p:1", manager->getRequestedCredentialsUrl());
    manager->updateCredentials("http://P:1", "u", "p:w");
    EXPECT_TRUE(manager->getRequestedCredentialsUrl().empty());
    ASSERT_TRUE(manager->get("http://p:1", user, password));
    EXPECT_EQ("p:w", password);
    EXPECT_TRUE(decodedIsProtected(stored("http://p:1")));

    // A cancelled prompt stores nothing; the fourth request after three answers is refused.
    manager->failCredentialsUpdate("http://p:1");
    EXPECT_EQ(1, DWTestLog::countLogged("Attempted to update proxy credentials with empty URL"));
    EXPECT_EQ(3, manager->getAnswerCount());
    EXPECT_FALSE(manager->requestCredentials("http://p:1"));
    EXPECT_TRUE(manager->getRequestedCredentialsUrl().empty());
    EXPECT_EQ(1, DWTestLog::countLogged("Proxy credentials requested too many times (3) already"));
}

TEST_F(CLIProxyManagerTest, CancelClearsThePendingRequest) {
    auto manager = make();
    EXPECT_FALSE(manager->requestCredentials("http://p:1"));
    manager->failCredentialsUpdate("http://p:1");
    EXPECT_TRUE(manager->getRequestedCredentialsUrl().empty());
    std::string user, password;
    EXPECT_FALSE(manager->get("http://p:1", user, password));
    EXPECT_TRUE(stored("http://p:1").empty());
}

TEST_F(CLIProxyManagerTest, ForeignManagerAndProxyRefresh) {
    auto manager = make();
    DWUrlCredentialsManager other;
    CLIProxyManager::Callback callback(*manager);
    EXPECT_FALSE(callback.execute(other, "http://p:1", "", ""));
    EXPECT_EQ(1, DWTestLog::countLogged("Expected credentialsManager of the callback"));
    EXPECT_TRUE(manager->getRequestedCredentialsUrl().empty());

    EXPECT_EQ("proxy:3128", manager->getProxyServer());
    DWTestLog::startCapture();
    EXPECT_FALSE(manager->refreshProxyServer());
    EXPECT_TRUE(DWTestLog::capturedMessages().empty());
    m_proxy = "DIRECT";
    EXPECT_TRUE(manager->refreshProxyServer());
    EXPECT_EQ(1, DWTestLog::countLogged("Setting proxy server to 'DIRECT' from 'proxy:3128'"));
    EXPECT_EQ("DIRECT", manager->getProxyServer());
}

TEST_F(CLIProxyManagerTest, WithoutALookupTheUsersInternetSettingsAreRead) {
    const std::string settings = DWRegistry::S_INTERNET_SETTINGS_KEY;
    DWRegistry::deleteRegistryTree(HKEY_CURRENT_USER, settings);
    CLIProxyManager direct(m_config, m_global);
    EXPECT_EQ("", direct.getProxyServer());

    ASSERT_TRUE(DWRegistry::setRegistryKey(HKEY_CURRENT_USER, settings, "AutoConfigURL",
                                           "http://pac.example/proxy.pac"));
    EXPECT_TRUE(direct.refreshProxyServer());
    EXPECT_EQ("http://pac.example/proxy.pac", direct.getProxyServer());
    CLIProxyManager fresh(m_config, m_global);
    EXPECT_EQ("http://pac.example/proxy.pac", fresh.getProxyServer());
    DWRegistry::deleteRegistryTree(HKEY_CURRENT_USER, settings);
}

// The whole way: AutoConfigURL in the user's settings names a script that sends every request
// to squid; a broker GET with the manager's proxy setting reaches nginx through squid.
TEST_F(CLIProxyManagerTest, AutoConfigScriptSendsRequestsThroughSquid) {
    if (!DWTest::haveProgram("nginx") || !DWTest::haveProgram("squid"))
        GTEST_SKIP() << "nginx or squid is not installed";
    // squid, started as root, works as its own user, which must reach this folder.
    char templ[] = "/tmp/clipac-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(templ));
    const std::string dir = templ;
    chmod(dir.c_str(), 0777);
    const uint16_t webPort = DWTest::freeTcpPort();
    const uint16_t squidPort = DWTest::freeTcpPort();
    const std::string web = std::to_string(webPort), squidText = std::to_string(squidPort);
    mkdir((dir + "/www").c_str(), 0755);
    DWTest::writeFile(
        dir + "/www/proxy.pac",
        "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" + squidText + "\"; }\n");
    DWTest::writeFile(dir + "/www/page", "through the proxy\n");
    DWTest::writeFile(dir + "/nginx.conf",
                      "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " + dir +
                          "/error.log;\npid " + dir +
                          "/nginx.pid;\nevents { worker_connections 32; }\nhttp {\n access_log " +
                          dir + "/nginx-access.log;\n client_body_temp_path " + dir +
                          "/body;\n proxy_temp_path " + dir + "/proxy;\n fastcgi_temp_path " + dir +
                          "/fcgi;\n uwsgi_temp_path " + dir + "/uwsgi;\n scgi_temp_path " + dir +
                          "/scgi;\n server {\n  listen 127.0.0.1:" + web + ";\n  root " + dir +
                          "/www;\n }\n}\n");
    std::string conf = "http_port 127.0.0.1:" + squidText +
                       "\nacl local src 127.0.0.1/32\nhttp_access allow local\n"
                       "http_access deny all\ncache deny all\naccess_log stdio:" +
                       dir + "/access.log\ncache_log " + dir + "/cache.log\npid_filename " + dir +
                       "/squid.pid\ncoredump_dir " + dir +
                       "\npinger_enable off\nshutdown_lifetime 0 seconds\nlogfile_rotate 0\n";
    if (geteuid() == 0) conf += "cache_effective_user proxy\n";
    DWTest::writeFile(dir + "/squid.conf", conf);
    {
        DWTest::ChildProcess nginx, squid;
        ASSERT_TRUE(
            nginx.start({DWTest::resolveProgram("nginx"), "-p", dir, "-c", dir + "/nginx.conf"}) &&
            DWTest::waitForTcpPort(webPort, 10000));
        ASSERT_TRUE(squid.start({DWTest::resolveProgram("squid"), "-N", "-f", dir + "/squid.conf"},
                                dir + "/squid-out.log") &&
                    DWTest::waitForTcpPort(squidPort, 10000));
        DWNetPac::setHelperPath(SKYLOOM_PAC_HELPER);

        const std::string settings = DWRegistry::S_INTERNET_SETTINGS_KEY;
        const std::string pacUrl = "http://127.0.0.1:" + web + "/proxy.pac";
        ASSERT_TRUE(
            DWRegistry::setRegistryKey(HKEY_CURRENT_USER, settings, "AutoConfigURL", pacUrl));
        CLIProxyManager manager(m_config, m_global);
        manager.refreshProxyServer();
        EXPECT_EQ(pacUrl, manager.getProxyServer());

        const std::string page = "http://127.0.0.1:" + web + "/page";
        DWHttpBroker broker(nullptr, true);
        auto request = std::make_unique<DWHttpRequest>();
        ASSERT_TRUE(request->setCommonAttributes(page, DWHttpRequest::HttpMethod::GET, "UA/1",
                                                 DWHttpRequest::HttpVersion::V1_1));
        ASSERT_TRUE(broker.send(page, manager.getProxyServer(), std::move(request)));
        ASSERT_TRUE(broker.updateUntilFinished());
        EXPECT_EQ(200, broker.getResponse()->getStatusCode());
        EXPECT_EQ("through the proxy\n", broker.getResponse()->getBody());
        DWRegistry::deleteRegistryTree(HKEY_CURRENT_USER, settings);
        DWNetPac::setHelperPath("");
    }
    // squid writes its access log as it ends at the latest. The connector tunnels through an
    // HTTP proxy first, so squid logs a CONNECT to nginx, and nginx the page.
    EXPECT_NE(std::string::npos,
              DWTest::readFile(dir + "/access.log").find("CONNECT 127.0.0.1:" + web))
        << DWTest::readFile(dir + "/access.log");
    EXPECT_NE(std::string::npos, DWTest::readFile(dir + "/nginx-access.log").find("GET /page"));
    DWTest::runAndCapture({"rm", "-rf", dir});
}

}  // namespace
