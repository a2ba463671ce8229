// The jar's parsing and lookup rules, the per-domain limit and the "cookieJar" section, on a
// manual clock; and the jar against curl's cookie engine over an nginx origin.
#include "CLICookieJar.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "DWJson.h"
#include "DWProtect.h"
#include "DWStrUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using Jar = CLICookieJar;

// The pairs of a Cookie header, in any order.
std::set<std::string> pairsOf(const std::string& header) {
    std::vector<std::string> parts;
    DWSplitList(parts, header, ";", false, true);
    return {parts.begin(), parts.end()};
}

class CLICookieJarTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    void SetUp() override { DWTestLog::clearCaptured(); }

    std::set<std::string> sent(const std::string& url) {
        return pairsOf(Jar::getCookies(url, jar));
    }
    bool set(const std::string& url, const std::string& header, bool exact = false) {
        return Jar::setCookies(url, jar, header, exact);
    }

    DWManualClock clock;
    CLIConfig config{"", false};
    Jar::CookieCollection jar{&config, clock.clock()};
};

TEST_F(CLICookieJarTest, DomainRulesWidenByOneLevelOnly) {
    EXPECT_TRUE(set("http://w.a.b/f", "a=1; Domain=.a.b"));
    EXPECT_TRUE(set("http://x.a.b/f", "h=2"));
    struct {
        const char* url;
        std::set<std::string> expected;
    } lookups[] = {
        {"http://w.a.b/x", {"a=1"}}, {"http://x.a.b:8080/x", {"a=1", "h=2"}}, {"http://a.b/x", {}},
        {"http://v.w.a.b/x", {}},    {"http://X.A.B/x", {"a=1", "h=2"}},
    };
    for (const auto& l : lookups) {
        SCOPED_TRACE(l.url);
        EXPECT_EQ(l.expected, sent(l.url));
    }
}

TEST_F(CLICookieJarTest, RefusedHeaders) {
    struct {
        const char* url;
        const char* header;
        const char* line;
    } cases[] = {
        {"http://w.a.b/", "a=1; Domain=a.b", "rejecting invalid cookie."},
        {"http://w.a.b/", "a=1; Domain=.b", "rejecting invalid cookie."},
        {"http://v.w.a.b/", "a=1; Domain=.a.b", "rejecting invalid cookie (2)."},
        {"http://a.co.uk/", "a=1; Domain=.co.uk", "attribute '.co.uk' from host 'a.co.uk'"},
        {"http://x.a.b/f/g", "a=1; Path=/other", "from path '/f', rejecting invalid cookie."},
        {"http://x.a.b/", "Path=/; a=1", "Received cookie attribute 'Path' before any cookie"},
        {"http://x.a.b/", "a=1; Domain=", "with no value, rejecting malformed cookie"},
        {"http://x.a.b/", " ; ;  ", "Rejecting malformed Set-Cookie header"},
        {"http://x.a.b/", "a=1; Expires=Wed, 01 Jan 2020 00:00:00 GMT",
         "Received cookie with invalid 'Expires'"},
        {"http://x.a.b/", "a=1; Expires=soon", "Received cookie with invalid 'Expires'"},
        {"http://10.0.0.1/", "a=1", "Not setting cookies from IP address"},
        {"http://1234/", "a=1", "Not setting cookies from IP address"},
        {"http://10.1:80/", "a=1", "Not setting cookies from IP address"},
        {"ftp://h.a.b/", "a=1", "Not setting cookies for a URL without a host, 'ftp://h.a.b/'"},
        // A bare CR would go out in the Cookie field of the agent's requests.
        {"http://x.a.b/", "a=1\r2; Max-Age=60", "Received cookie with a control character"},
        {"http://x.a.b/", "a\x7f=1", "Received cookie with a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        DWTestLog::clearCaptured();
        EXPECT_FALSE(set(c.url, c.header));
        EXPECT_TRUE(DWTestLog::loggedText(c.line));
    }
    EXPECT_EQ(0u, jar.size());
    EXPECT_TRUE(sent("http://1234/").empty());
    EXPECT_TRUE(DWTestLog::loggedText("Not sending cookies to IP address, for 'http://1234/'"));
}

// Cookies completed before the failing part stay; the one being built is dropped.
TEST_F(CLICookieJarTest, EarlierCookiesOfAFailedHeaderStay) {
    EXPECT_FALSE(set("http://x.a.b/", "a=1; b=2; Domain=.q.r"));
    EXPECT_EQ((std::set<std::string>{"a=1"}), sent("http://x.a.b/"));
    EXPECT_TRUE(DWTestLog::loggedText("Encountered problems when parsing Set-Cookie header"));
    // An unknown attribute starts a cookie of its own: one with a control byte is dropped.
    EXPECT_FALSE(set("http://y.a.b/", "c=3; Max-Ale=60\rX: 5"));
    EXPECT_EQ((std::set<std::string>{"c=3"}), sent("http://y.a.b/"));
}

TEST_F(CLICookieJarTest, PathsSecureQuotesAndDeletion) {
    EXPECT_TRUE(set("http://h.a.b/files", "e=1; Path=/files"));
    EXPECT_TRUE(set("http://h.a.b/files/x.bin", "p=2; Path=/files"));
    EXPECT_TRUE(set("https://h.a.b/s/t", "s=3; Secure; q=\"v w\""));
    EXPECT_TRUE(set("http://h.a.b/d/page.html", "dl=4", true));
    struct {
        const char* url;
        std::set<std::string> expected;
    } lookups[] = {
        {"http://h.a.b/files", {"e=1", "p=2"}},
        {"http://h.a.b/files/x.bin", {"p=2"}},
        {"http://h.a.b/filesystem", {"p=2"}},
        // A cookie's own value keeps its quotes; q and s live under the default path "/s".
        {"http://h.a.b/s/u", {"q=\"v w\""}},
        {"HTTPS://h.a.b/s/u", {"s=3", "q=\"v w\""}},
        {"http://h.a.b/d/page.html", {"dl=4"}},
        {"http://h.a.b/d/other.html", {}},
    };
    for (const auto& l : lookups) {
        SCOPED_TRACE(l.url);
        EXPECT_EQ(l.expected, sent(l.url));
    }
    EXPECT_TRUE(set("http://h.a.b/files/x.bin", "p="));
    EXPECT_EQ((std::set<std::string>{"e=1"}), sent("http://h.a.b/files"));
    // HttpOnly begins a cookie of its own with an empty value: a deletion of nothing.
    EXPECT_TRUE(set("http://h.a.b/files/x.bin", "p=5; HttpOnly"));
    EXPECT_EQ((std::set<std::string>{"e=1", "p=5"}), sent("http://h.a.b/files"));
}

TEST_F(CLICookieJarTest, MaxAgeZeroIsGoneOneSecondLater) {
    EXPECT_TRUE(set("http://h.a.b/", "m=1; Max-Age=0"));
    EXPECT_EQ((std::set<std::string>{"m=1"}), sent("http://h.a.b/"));
    clock.advance(1000000);
    EXPECT_TRUE(sent("http://h.a.b/").empty());
    EXPECT_TRUE(DWTestLog::loggedText("Cookie 'm' is expired"));
    EXPECT_EQ(0u, jar.size());
}

TEST_F(CLICookieJarTest, TheHundredAndFirstCookieEvictsTheLeastRecentlySet) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(set("http://h.a.b/", "c" + std::to_string(i) + "=v"));
    // Replacing a cookie of a full domain evicts the oldest too, so c100 then fits.
    ASSERT_TRUE(set("http://h.a.b/", "c5=again"));
    EXPECT_TRUE(DWTestLog::loggedText(
        "Max cookies per domain limit hit for 'h.a.b', limit: 100, removing least recently set"));
    EXPECT_EQ(99u, jar.size());
    ASSERT_TRUE(set("http://h.a.b/", "c100=v"));
    ASSERT_TRUE(set("http://h.a.b/", "c101=v"));
    const std::set<std::string> now = sent("http://h.a.b/");
    EXPECT_EQ(100u, now.size());
    EXPECT_EQ(0u, now.count("c0=v"));
    EXPECT_EQ(0u, now.count("c1=v"));
    EXPECT_EQ(1u, now.count("c2=v"));
    EXPECT_EQ(1u, now.count("c5=again"));
    EXPECT_EQ(1u, now.count("c101=v"));
}

TEST_F(CLICookieJarTest, ALimitOfZeroStoresNothing) {
    CLIConfig none("MaxCookiesPerDomain=0\n", false);
    Jar::CookieCollection empty(&none, clock.clock());
    EXPECT_TRUE(Jar::setCookies("http://h.a.b/", empty, "a=1", false));
    EXPECT_TRUE(Jar::setCookies("http://h.a.b/", empty, "b=1", false));
    EXPECT_EQ(0u, empty.size());
    EXPECT_EQ(1u, DWTestLog::countText("MaxCookiesPerDomain is 0, no cookies will be stored."));
}

// Only future-expiry cookies are saved, their values protected; a reload brings them back, and a
// clear value an older run wrote is read.
TEST_F(CLICookieJarTest, SaveAndReload) {
    EXPECT_TRUE(set("http://h.a.b/", "session=s3cr3t-in-memory"));
    EXPECT_TRUE(set("http://h.a.b/", "keep=s3cr3t-kept; Max-Age=3600"));
    EXPECT_TRUE(set("http://h.a.b/", "soon=s3cr3t-soon; Max-Age=10"));
    clock.advance(20 * 1000000);
    std::unique_ptr<DWJsonObject> saved(jar.getPersistentJson());
    const std::string text = saved->serialize(-1);
    EXPECT_EQ(std::string::npos, text.find("s3cr3t"));
    EXPECT_NE(std::string::npos, text.find(DW_PROTECT_MARKER));

    Jar::CookieCollection reloaded(&config, clock.clock());
    reloaded.loadJson(static_cast<DWJsonObject*>(saved->clone()));
    EXPECT_EQ((std::set<std::string>{"keep=s3cr3t-kept"}),
              pairsOf(Jar::getCookies("http://h.a.b/", reloaded)));

    // An older file's clear value.
    std::string error;
    uint32_t offset = 0;
    const std::string old =
        R"({"h.a.b":{"x":{"name":"old","value":"plain","domain":"h.a.b","path":"/",)"
        R"("expires":1900000000},"bad":7},"junk":3})";
    reloaded.loadJson(new DWJsonObject(old, offset, error));
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ((std::set<std::string>{"old=plain"}),
              pairsOf(Jar::getCookies("http://h.a.b/", reloaded)));
    std::unique_ptr<DWJsonObject> again(reloaded.getPersistentJson());
    EXPECT_EQ(std::string::npos, again->serialize(-1).find("plain"));
    // A file's value with a control byte is not sent.
    const std::string damaged =
        R"({"h.a.b":{"x":{"name":"cr","value":"ab","domain":"h.a.b","path":"/",)"
        R"("expires":1900000000}}})";
    offset = 0;
    reloaded.loadJson(new DWJsonObject(damaged, offset, error));
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ("", Jar::getCookies("http://h.a.b/", reloaded));
    reloaded.loadJson(nullptr);
    EXPECT_TRUE(DWTestLog::loggedText("Asked to load NULL Json object, returning."));
}

// Values never reach the log, at any level.
TEST_F(CLICookieJarTest, NoValueIsLogged) {
    DWTestLog::clearCaptured();
    set("http://h.a.b/p?token=t0k", "v1=s3cr3t-a; Domain=.a.b; Max-Age=0");
    set("http://h.a.b/", "v2=s3cr3t-b; Secure");
    set("http://h.a.b/", "v3=s3cr3t-c; Path=/nope");
    sent("http://h.a.b/x");
    clock.advance(2000000);
    sent("http://h.a.b/x");
    EXPECT_TRUE(DWTestLog::loggedText("Setting cookie '.a.b;v1'"));
    EXPECT_FALSE(DWTestLog::loggedText("s3cr3t"));
    EXPECT_FALSE(DWTestLog::loggedText("t0k"));
}

TEST_F(CLICookieJarTest, PublicSuffixFallbackWhenTheListIsMissing) {
    Jar::setPublicSuffixListPath(DWTest::tempRoot() + "/no-such-list.dat");
    EXPECT_TRUE(Jar::isPublicSuffix("co.uk"));
    EXPECT_FALSE(Jar::isPublicSuffix("a.co.uk"));
    EXPECT_TRUE(DWTestLog::loggedText("Could not read the public suffix list"));
    const std::string list = DWTest::tempRoot() + "/list.dat";
    DWTest::writeFile(list, "// comment\nexample\n*.wild\n!ok.wild\n");
    Jar::setPublicSuffixListPath(list);
    EXPECT_TRUE(Jar::isPublicSuffix("example"));
    EXPECT_TRUE(Jar::isPublicSuffix("x.wild"));
    EXPECT_FALSE(Jar::isPublicSuffix("ok.wild"));
    EXPECT_FALSE(Jar::isPublicSuffix("co.uk"));
    Jar::setPublicSuffixListPath("");
    EXPECT_TRUE(Jar::isPublicSuffix("co.uk"));
}

// The jar and curl's cookie engine read the same Set-Cookie headers from nginx; both send the
// same Cookie header, except where the jar's narrower rules apply.
TEST_F(CLICookieJarTest, AgreesWithCurlOverNginx) {
    if (!DWTest::haveProgram("nginx") || !DWTest::haveProgram("curl"))
        GTEST_SKIP() << "nginx or curl is not installed";
    const uint16_t port = DWTest::freeTcpPort();
    const std::string dir = DWTest::makeTempDir("nginx");
    const std::string headers =
        "  add_header Set-Cookie \"plain=1\";\n"
        "  add_header Set-Cookie \"wide=2; Domain=.a.test\";\n"
        "  add_header Set-Cookie \"pathed=3; Path=/files\";\n"
        "  add_header Set-Cookie \"aged=4; Max-Age=3600\";\n";
    DWTest::writeFile(dir + "/nginx.conf",
                      "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " + dir +
                          "/error.log;\npid " + dir +
                          "/nginx.pid;\nevents { worker_connections 16; }\nhttp {\n"
                          " access_log off;\n client_body_temp_path " +
                          dir + "/b;\n proxy_temp_path " + dir + "/p;\n fastcgi_temp_path " + dir +
                          "/f;\n uwsgi_temp_path " + dir + "/u;\n scgi_temp_path " + dir +
                          "/s;\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                          ";\n  location / {\n" + headers +
                          "   return 200 \"$http_cookie\";\n  }\n }\n}\n");
    DWTest::ChildProcess nginx;
    ASSERT_TRUE(nginx.start({DWTest::resolveProgram("nginx"), "-p", dir, "-c", dir + "/nginx.conf"},
                            dir + "/out"));
    ASSERT_TRUE(DWTest::waitForTcpPort(port)) << DWTest::readFile(dir + "/error.log");
    const std::string p = std::to_string(port);
    const std::string resolve = "w.a.test:" + p + ":127.0.0.1";
    const std::string resolve2 = "x.a.test:" + p + ":127.0.0.1";
    const std::string cookies = dir + "/curl.txt";
    const std::string first = "http://w.a.test:" + p + "/files/x.bin";
    const std::string headerText = DWTest::runAndCapture(
        {"curl", "-s", "-D", "-", "-o", "/dev/null", "--resolve", resolve, "-c", cookies, first});
    std::vector<std::string> values;
    std::vector<std::string> lines;
    DWSplitList(lines, headerText, "\r\n", false, true);
    for (const std::string& line : lines)
        if (DWStartsWithI(line, "Set-Cookie:")) {
            std::string value = line.substr(11);
            DWTrim(value);
            values.push_back(value);
        }
    ASSERT_EQ(4u, values.size()) << headerText;
    EXPECT_TRUE(Jar::setCookieHeaders(values, jar, first));
    struct {
        std::string url;
        std::string resolve;
    } lookups[] = {
        {"http://w.a.test:" + p + "/files/y.bin", resolve},
        {"http://w.a.test:" + p + "/other", resolve},
        {"http://x.a.test:" + p + "/files/y.bin", resolve2},
    };
    for (const auto& l : lookups) {
        SCOPED_TRACE(l.url);
        const std::string curlSent =
            DWTest::runAndCapture({"curl", "-s", "--resolve", l.resolve, "-b", cookies, l.url});
        EXPECT_EQ(pairsOf(curlSent), sent(l.url));
    }
}

}  // namespace
