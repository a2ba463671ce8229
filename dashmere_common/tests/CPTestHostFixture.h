// The real agent (a copy run as daemon and client, so that its process is told from the agents
// of other tests by name; online through a development control node) and nginx as the report's
// test host on 127.0.0.1:80 and :443 ("localhost", with a test CA the agent trusts), serving a
// 1 MB object at each of the test host's paths: no authentication, auth_basic (user "skyloom",
// password "marigold"), a cookie check ("cookietoken=zink") and a query check ("token=83917").
// The install folder's troubleshooting.ini names the test host. Shared by the tests of the
// report against the agent and of the Support page against it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "AgentFixture.h"
#include "CPTroubleshooters.h"
#include "CPUtils.h"
#include "TestCertificates.h"
#include "TestLog.h"
#include "TestSupport.h"
#include "zv_internal.h"

inline const char* const S_TEST_OBJECTS = "/misc/dev/test-objects/";
inline const char* const S_TEST_OBJECT_KINDS[] = {"no-auth", "basic-auth", "cookie-auth",
                                                  "query-auth"};

class CPTestHostFixture : public AgentTest::AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        if (!DWTest::haveProgram("openssl")) GTEST_SKIP() << "openssl is needed";
        prepareMore();
        if (IsSkipped()) return;
        program = DWTest::copyProgram(AgentTest::agentPath(), "skyloom_trbl");
        const std::string object = AgentTest::randomBytes(1 << 20);
        for (const char* kind : S_TEST_OBJECT_KINDS) {
            std::filesystem::create_directories(www + S_TEST_OBJECTS + kind);
            DWTest::writeFile(www + S_TEST_OBJECTS + kind + "/rand-1MB.bin", object);
        }
        certs = home + "/certs";
        std::filesystem::create_directories(certs);
        ASSERT_TRUE(DWTest::makeTestCertificates(certs, "DNS:localhost"));
        const std::string hash = DWTest::runAndCapture({"openssl", "passwd", "-apr1", "marigold"});
        ASSERT_FALSE(hash.empty());
        DWTest::writeFile(home + "/htpasswd", "skyloom:" + hash);
        const std::string objects = std::string("  location ") + S_TEST_OBJECTS;
        ASSERT_TRUE(testHost.start(
            home, www, "",
            " server {\n  listen 127.0.0.1:80;\n  listen 127.0.0.1:443 ssl;\n"
            "  server_name localhost;\n  ssl_certificate " +
                certs + "/server.pem;\n  ssl_certificate_key " + certs + "/server.key;\n  root " +
                www + ";\n" + objects + "basic-auth/ { auth_basic \"test\"; auth_basic_user_file " +
                home + "/htpasswd; }\n" + objects +
                "cookie-auth/ { if ($cookie_cookietoken != \"zink\") { return 403; } }\n" +
                objects + "query-auth/ { if ($arg_token != \"83917\") { return 403; } }\n }\n"))
            << testHost.output();
        ASSERT_TRUE(DWTest::waitForTcpPort(443, 30000));
        const char* previous = std::getenv("XDG_DATA_HOME");
        savedHome = previous ? previous : "";
        setenv("XDG_DATA_HOME", home.c_str(), 1);
    }
    bool withControlNode() const override { return true; }
    std::vector<std::string> agentCommand() const override { return {program}; }
    void beforeAgentStart() override {
        DWTest::writeFile(data + CPTroubleshootingSettings::S_FILE, "TestHost=localhost\n");
    }
    void SetUp() override {
        AgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The agent writes its trust files when it starts; the test CA joins the extra roots.
        DWTest::writeFile(data + "/extraroot.pem", DWTest::readFile(data + "/extraroot.pem") +
                                                       DWTest::readFile(certs + "/ca.pem"));
        ASSERT_TRUE(AgentTest::waitUntil([] { return CPUtils::isClientOnline(); }, 120000))
            << AgentTest::allLogs(data).substr(0, 4000);
        DWTestLog::captureAll();
    }
    void TearDown() override {
        // The client the daemon started is no child of the fixture's.
        if (!program.empty() && copyRuns()) _zv_startClient("--stop", true);
        AgentFixture::TearDown();
        // Both gone, so that the next test's copy may start.
        EXPECT_TRUE(AgentTest::waitUntil([&] { return !copyRuns(); }, 60000));
        testHost.stop();
        if (!savedHome.empty()) setenv("XDG_DATA_HOME", savedHome.c_str(), 1);
    }
    bool copyRuns() const { return !DWTest::processesOf(program).empty(); }
    bool gone(const std::string& url) {
        return AgentTest::stringMember(attributes(url), url) == "File not found.";
    }
    std::string objectUrl(const std::string& scheme, const char* kind) {
        return scheme + "://localhost" + S_TEST_OBJECTS + kind + "/rand-1MB.bin";
    }

    // Before the agent starts (a test may add its own set-up).
    virtual void prepareMore() {}

    std::string program, savedHome, certs;
    DWTest::NginxPeer testHost;
};
