/*
 * Tests how a domain is judged valid, invalid, failed or still unknown, and how the settings
 * behind those questions are read. The fixture tests run a Python peer on loopback and advance the
 * validator's clock by hand. A question goes through determineValidationResult, update moves the
 * request on, and asking again picks up the answer; the peer's request count then tells a cached
 * answer from a new one. Statuses are compared by address, and the log filter is global state that
 * has to be put back.
 */
#include "CLIValidDomains.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "DWLog.h"
#include "PolicyHostPeer.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using Status = CLIValidDomains::Status;
using Result = CLIValidDomains::CustomerOriginValidationResult;

TEST(CLIValidDomainsTest, ContentHostBaseUrlIsHttpsOrLoopbackHttp) {
    struct {
        const char* value;
        const char* read;
        bool warned;
    } cases[] = {
        {"", "", false},
        {"ftp://h", "", true},
        {"http://127.0.0.1:8000", "http://127.0.0.1:8000", false},
        {"http://localhost:8000", "http://localhost:8000", false},
        {"http://[::1]:8000/base", "http://[::1]:8000/base", false},
        {"http://example.test", "", true},
        {"http://localhost.example.test", "", true},
        {"http://127.0.0.1@example.test/", "", true},
        {"http://127.0.0.1.example.test", "", true},
        {"https://example.test", "https://example.test", false},
        {"https://", "", true},
        {"example.test", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        CLIConfig config(std::string("ContentHostBaseUrl=") + c.value + "\n", false);
        // Set again for each row, because the check below wants 0 or 1 warnings for this value
        // alone.
        DWTestLog::captureAll("CLI_VALID_DOMAINS,WARN+");
        EXPECT_EQ(c.read, CLIValidDomains::getContentHostBaseUrl(config));
        EXPECT_EQ(c.warned ? 1u : 0u, DWTestLog::capturedWith("Ignoring content host base URL",
                                                              DWLogCh::CLI_VALID_DOMAINS)
                                          .size());
    }
    CLIConfig defaults("", false);
    EXPECT_EQ("", CLIValidDomains::getContentHostBaseUrl(defaults));
    EXPECT_EQ("", CLIValidDomains::getConfigurationHostName(defaults));
    CLIConfig named("ConfigurationHostName=config.example.test\n", false);
    EXPECT_EQ("config.example.test", CLIValidDomains::getConfigurationHostName(named));
    // The filter is a static object, so later tests would otherwise inherit it.
    DWLog::s_channelConfig.setFilterFromString("");
}

// The checks against a fake content host on loopback, on a manual clock.
class CLIValidDomainsPeerTest : public ::testing::Test {
protected:
    // The order matters: the peer must run before its base URL can go into the configuration, and
    // the validator takes raw pointers to the configuration and global data. The members are
    // declared in that order too, so the validator is destroyed first.
    void SetUp() override {
        // A skip or failed assertion in SetUp keeps the test body from running, but TearDown still
        // runs, so it may not rely on the members built below.
        if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
        m_folder = DWTest::makeTempDir("validdomains");
        ASSERT_TRUE(m_peer.start(
            m_folder, std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/peers/policy_host_peer.py"))
            << m_peer.output();
        m_config = std::make_unique<CLIConfig>("ContentHostBaseUrl=" + m_peer.baseUrl() +
                                                   "\nConfigurationHostName=config.example.test\n",
                                               false);
        m_global = std::make_unique<CLIGlobalData>(*m_config);
        m_global->setString(CLIGlobalData::guid, "0123456789abcdef0123456789abcdef");
        m_global->setString(CLIGlobalData::userAgent, "SkyloomTest/1");
        m_domains = std::make_unique<CLIValidDomains>(m_config.get(), m_global.get(), nullptr,
                                                      [this] { return m_now; });
        DWTestLog::captureAll("CLI_VALID_DOMAINS,INFO+");
    }
    void TearDown() override { DWLog::s_channelConfig.setFilterFromString(""); }

    // Asks until the answer is no longer "unknown" (at most 5 s).
    const Status& settle(const std::string& domain, bool customer = false,
                         const Result** settings = nullptr) {
        // A cached answer returns from this first question without a sleep. Waiting takes real
        // time only, as m_now stands still; after 500 turns of 10 ms S_UNKNOWN is returned and the
        // caller's expectation fails.
        const Status* status = &m_domains->determineValidationResult(domain, customer, settings);
        for (int i = 0; i < 500 && status == &Status::S_UNKNOWN; ++i) {
            usleep(10000);
            m_domains->update(customer);
            status = &m_domains->determineValidationResult(domain, customer, settings);
        }
        return *status;
    }

    std::string m_folder;
    DWTest::PolicyHostPeer m_peer;
    std::unique_ptr<CLIConfig> m_config;
    std::unique_ptr<CLIGlobalData> m_global;
    std::unique_ptr<CLIValidDomains> m_domains;
    // In microseconds, so adding 299000000 moves the clock 299 s.
    int64_t m_now = 1700000000000000;
};

// Four requests are expected in all: the first answer, the one after 301 s, the redirect after a
// further 601 s, and the one for the second domain.
TEST_F(CLIValidDomainsPeerTest, MaxAgeCachesAndOtherAnswersAreInvalid) {
    m_peer.setRules(R"({"/skyloom.policy": {"status": 200,
                         "headers": {"Cache-Control": ["no-store", "max-age=300"]}}})");
    EXPECT_EQ(&Status::S_VALID, &settle("www.example.org"));
    ASSERT_EQ(1u, m_peer.requests().size());
    const std::string sent = m_peer.requests()[0];
    EXPECT_NE(std::string::npos, sent.find("\"method\": \"HEAD\", \"path\": \"/skyloom.policy\""));
    EXPECT_NE(std::string::npos, sent.find("\"host\": \"www.example.org\""));
    EXPECT_NE(std::string::npos, sent.find("\"guid\": \"0123456789abcdef0123456789abcdef\""));
    EXPECT_NE(std::string::npos, sent.find("\"agent\": \"SkyloomTest/1\""));
    // Within 300 s from the cache; after that a new question.
    m_now += 299000000;
    EXPECT_EQ(&Status::S_VALID,
              &m_domains->determineValidationResult("www.example.org", false, nullptr));
    EXPECT_EQ(1u, m_peer.requests().size());
    // 299 s + 2 s = 301 s, past the max-age of 300. The new rule is set first because the next
    // question sends the request.
    m_now += 2000000;
    m_peer.setRules(
        R"({"/skyloom.policy": {"status": 200, "headers": {"Cache-Control": "no-cache"}}})");
    EXPECT_EQ(&Status::S_INVALID, &settle("www.example.org"));
    EXPECT_EQ(2u, m_peer.requests().size());
    // An invalid answer is kept too: after 599 s it still stands, and at 601 s the domain is asked
    // about again. A request made here would push the final count from 4 to 5.
    m_now += 599000000;
    EXPECT_EQ(&Status::S_INVALID, &settle("www.example.org"));
    m_now += 2000000;
    // A redirect is not followed and counts as no answer; a 403 is an answer.
    m_peer.setRules(
        R"({"/skyloom.policy": {"status": 302, "headers": {"Location": "http://x.test/"}}})");
    EXPECT_EQ(&Status::S_FAILED, &settle("www.example.org"));
    m_peer.setRules(R"({"/skyloom.policy": {"status": 403}})");
    EXPECT_EQ(&Status::S_INVALID, &settle("other.example.org"));
    EXPECT_EQ(4u, m_peer.requests().size());
}

TEST_F(CLIValidDomainsPeerTest, FailureIsReportedOnceAndBadDomainsAreNotAsked) {
    m_peer.setRules(R"({"/skyloom.policy": {"close": true}})");
    // settle uses up the one S_FAILED report, so the same question below gives S_UNKNOWN although
    // m_now has not moved.
    EXPECT_EQ(&Status::S_FAILED, &settle("a.example.org"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Failed in connecting to verification server for domain "
                                         "'a.example.org'"));
    // Reported once: the next question starts a new request.
    m_peer.setRules(
        R"({"/skyloom.policy": {"status": 200, "headers": {"Cache-Control": "max-age=60"}}})");
    EXPECT_EQ(&Status::S_UNKNOWN,
              &m_domains->determineValidationResult("a.example.org", false, nullptr));
    EXPECT_EQ(&Status::S_VALID, &settle("a.example.org"));
    EXPECT_EQ(2u, m_peer.requests().size());
    // Refused at the first call, with no update in between. The name becomes the host of the
    // request, so a line break in it would start a header of its own.
    for (const char* bad : {"", "a b.example", "evil.test\r\nX-Injected: 1", "a/b", "a:80"})
        EXPECT_EQ(&Status::S_INVALID, &m_domains->determineValidationResult(bad, false, nullptr))
            << bad;
    EXPECT_EQ(2u, m_peer.requests().size());
    // A colon alone does not rule a name out: a:80 fails above, but an IPv6 literal passes.
    EXPECT_TRUE(CLIValidDomains::isWellFormedDomain("::1"));
    EXPECT_TRUE(CLIValidDomains::isWellFormedDomain("my_host-1.example"));
}

TEST_F(CLIValidDomainsPeerTest, CustomerOriginSettings) {
    m_peer.setRules(R"({
        "/customer-origin/media.shop.test/skyloom.policy": {"status": 200, "headers": {
            "Cache-Control": "max-age=120", "X-Skyloom-Hash-Block-Size": "1000",
            "X-Skyloom-Max-Connections": "3", "X-Skyloom-Open-File": "true",
            "X-Skyloom-Serve-File": "0", "X-Skyloom-SupportInfo-Name": "Help",
            "X-Skyloom-SupportInfo-Url": "https://shop.test/help"}},
        "/customer-origin/cdn.shop.test/skyloom.policy": {"status": 200, "headers": {
            "Cache-Control": "max-age=120", "X-Skyloom-Hash-Block-Size": "-5",
            "X-Skyloom-Max-Connections": "0"}}})");
    const Result* settings = nullptr;
    EXPECT_EQ(&Status::S_VALID, &settle("media.shop.test", true, &settings));
    ASSERT_NE(nullptr, settings);
    // Sent as 1000 and rounded up to a whole unit.
    EXPECT_EQ(1024, settings->hashBlockSize);
    EXPECT_EQ(3, settings->maxConnections);
    EXPECT_TRUE(settings->useOpenFile);
    EXPECT_FALSE(settings->useServeFile || settings->useCustomDelete);
    EXPECT_EQ("Help", settings->supportResourceName);
    EXPECT_EQ("https://shop.test/help", settings->supportResourceUrl);
    // For a customer origin the domain moves into the path and the host is ConfigurationHostName;
    // a plain question sends the domain as the host.
    const std::string sent = m_peer.requests().at(0);
    EXPECT_NE(std::string::npos,
              sent.find("\"path\": \"/customer-origin/media.shop.test/skyloom.policy\""));
    EXPECT_NE(std::string::npos, sent.find("\"host\": \"config.example.test\""));

    EXPECT_EQ(&Status::S_VALID, &settle("cdn.shop.test", true, &settings));
    ASSERT_NE(nullptr, settings);
    // The size -5 falls back to 2097152 and 0 connections to 7. The status stays valid, so a bad
    // setting does not fail the domain.
    EXPECT_EQ(2097152, settings->hashBlockSize);
    EXPECT_EQ(7, settings->maxConnections);
    EXPECT_EQ(1u, DWTestLog::countLogged("Bad hash block size -5, using default size 2097152"));
    // The two families have caches of their own.
    EXPECT_EQ(&Status::S_INVALID, &settle("media.shop.test", false));
}

// Values at the edge of the range: a max-age the clock cannot count to lasts, and a block size
// that cannot be rounded up to a whole unit is a bad one.
TEST_F(CLIValidDomainsPeerTest, HugeMaxAgeAndBlockSizeStayInRange) {
    // The clock counts microseconds, so the longest max-age that fits an int64 is 9223372036854 s.
    // The first value is INT64_MAX itself; the second is about 1000 times the limit and overflows
    // only once it is multiplied by 1000000.
    m_peer.setRules(R"({
        "/skyloom.policy": {"status": 200,
            "headers": {"Cache-Control": "max-age=9223372036854775807"}},
        "/customer-origin/media.shop.test/skyloom.policy": {"status": 200, "headers": {
            "Cache-Control": "max-age=9223372036854775", "X-Skyloom-Max-Connections": "3",
            "X-Skyloom-Hash-Block-Size": "9223372036854775807"}}})");
    const Result* settings = nullptr;
    EXPECT_EQ(&Status::S_VALID, &settle("www.example.org"));
    EXPECT_EQ(&Status::S_VALID, &settle("media.shop.test", true, &settings));
    ASSERT_NE(nullptr, settings);
    EXPECT_EQ(2097152, settings->hashBlockSize);
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Bad hash block size 9223372036854775807, using default size 2097152"));
    // A century later both still come from the cache.
    m_now += int64_t{100} * 365 * 86400 * 1000000;
    // The clock now stands at 1700000000000000 + 3153600000000000 = 4853600000000000, itself far
    // from overflow, so the stored expiry is what is tested.
    EXPECT_EQ(&Status::S_VALID,
              &m_domains->determineValidationResult("www.example.org", false, nullptr));
    EXPECT_EQ(&Status::S_VALID,
              &m_domains->determineValidationResult("media.shop.test", true, &settings));
    EXPECT_EQ(2u, m_peer.requests().size());
}

// settle is not used, because the failure must come from the first call, without an update.
TEST(CLIValidDomainsTest, NoContentHostFailsAtOnceAndSendsNothing) {
    DWTestLog::captureAll("CLI_VALID_DOMAINS,WARN+");
    CLIConfig config("", false);
    CLIGlobalData global(config);
    CLIValidDomains domains(&config, &global, nullptr);
    EXPECT_EQ(&Status::S_FAILED,
              &domains.determineValidationResult("www.example.org", false, nullptr));
    EXPECT_EQ(0u, domains.pendingCount());
    EXPECT_EQ(1u, DWTestLog::countLogged("No content host is configured"));
    // A base URL but no configuration host: customer origins fail the same way.
    CLIConfig half("ContentHostBaseUrl=http://127.0.0.1:9\n", false);
    // The base URL alone would do for a plain domain; the customer family also needs
    // ConfigurationHostName and fails before a connection is tried.
    CLIValidDomains customer(&half, &global, nullptr);
    EXPECT_EQ(&Status::S_FAILED, &customer.determineValidationResult("shop.test", true, nullptr));
    EXPECT_EQ(0u, customer.pendingCount());
    EXPECT_EQ(1u, DWTestLog::countLogged("No configuration host is configured"));
    DWLog::s_channelConfig.setFilterFromString("");
}

}  // namespace

// Runs during static initialization, so the environment is registered before the tests start.
// GoogleTest owns the object, so it must not be deleted here.
static ::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);
