// The control-plane thread's client.ini refresh against nginx over HTTPS (a CA of the test's
// own, trusted as root.pem of the working folder), on a test clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../core/tests/CLITestEscapeHatch.h"
#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIOnlineFixture.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "DWClock.h"
#include "DWData.h"
#include "DWStrUtils.h"
#include "NginxPeer.h"
#include "OnlinePassUntil.h"
#include "TestCertificates.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using G = CLIGlobalData;

// Thread objects need the library's thread table.
::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

const char* const S_PAGE = "/conf/client_single_user_conf.html";

class ClientIniRefreshTest : public CLIOnlineFixture {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        if (!DWTest::haveProgram("nginx") || !DWTest::haveProgram("openssl"))
            GTEST_SKIP() << "nginx and openssl are needed";
        folder = DWTest::makeTempDir("refresh");
        hatch.installFolder = folder;
        const std::string certs = folder + "/certs";
        fs::create_directories(certs);
        fs::create_directories(folder + "/www/conf");
        fs::create_directories(folder + "/www/staging/conf");
        ASSERT_TRUE(DWTest::makeTestCertificates(certs));
        for (const char* trust : {"/root.pem", "/extraroot.pem"})
            DWTest::writeFile(folder + trust, DWTest::readFile(certs + "/ca.pem"));
        ASSERT_EQ(0, chdir(folder.c_str()));
        nginx.useTls(certs + "/server.pem", certs + "/server.key");
        ASSERT_TRUE(nginx.start(folder, folder + "/www",
                                "  access_log " + folder + "/access.log ranges;\n"))
            << nginx.errorLog();
    }
    void TearDown() override { DWLog::s_channelConfig.setFilterFromString(""); }

    // The pass applies client.ini's log filter, so the file keeps the capture's own.
    std::string ini(const std::string& more = "") const {
        return "ConfigurationHostName=localhost:" + std::to_string(nginx.port()) +
               "\nLogFilterString=*,TRACE+\n" + more;
    }
    void make(const std::string& localIni) {
        DWTest::writeFile(folder + "/client.ini", localIni);
        makeConfig(folder + "/client.ini", true);
        global->setString(G::guid, std::string(32, '7'));
        global->setString(G::installPath, folder);
        makeManager(folder, false);
    }
    // The released page and the staging one.
    void serve(const std::string& body) {
        for (const char* prefix : {"", "/staging"}) {
            const std::string path = folder + "/www" + prefix + S_PAGE;
            unlink(path.c_str());
            if (body != "<404>") DWTest::writeFile(path, body);
        }
    }
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        DWSplitList(lines, DWTest::readFile(folder + "/access.log"), "\n", false, true);
        return lines;
    }
    // Passes until the download that the pass starts has been handled.
    bool refresh() {
        manager->pass();
        return DWTest::passUntil([this] { manager->pass(); },
                                 [this] { return !manager->downloading(); });
    }
    void request() {
        shared->queuePushBack(CLISharedData::S_ONLINE_MANAGER_QUEUE,
                              DWData("DOWNLOADCLIENTINI").serialize());
    }

    std::string folder;
    CLITest::TestEscapeHatch hatch;
    DWTest::NginxPeer nginx;
};

// The first pass downloads and applies the file; the next refresh comes 54 to 66 minutes later.
TEST_F(ClientIniRefreshTest, FirstPassDownloadsThenEveryHourWithJitter) {
    make(ini());
    const std::string served = ini("ondemandsources=7\nClientStatPeriod=100\n");
    serve(served);
    ASSERT_TRUE(refresh());
    ASSERT_EQ(1u, requests().size());
    EXPECT_EQ(0u, requests()[0].find(std::string(S_PAGE) + "?guid=" + std::string(32, '7') +
                                     "&stage=upgrade&rand="))
        << requests()[0];
    EXPECT_EQ(1u, DWTestLog::countLogged("Updated 'client.ini', reloading."));
    EXPECT_EQ(served, DWTest::readFile(folder + "/client.ini"));
    EXPECT_EQ(7, global->calc64(G::maxSources));
    EXPECT_EQ(100'000'000, manager->m_clientStatsTimer.interval);

    int minutes = 0;
    while (!manager->downloading() && minutes < 80) {
        clock.advance(60'000'000);
        ++minutes;
        manager->pass();
    }
    EXPECT_GE(minutes, 54);
    EXPECT_LE(minutes, 66);
    EXPECT_TRUE(refresh());
    EXPECT_EQ(2u, requests().size());
}

// Requests through the command queue; a failed or refused download keeps the file, and a
// staging key is the last parameter but never reaches the log.
TEST_F(ClientIniRefreshTest, AnswersOnRequest) {
    make(ini());
    serve(ini());
    ASSERT_TRUE(refresh());
    struct {
        const char* name;
        std::string body;  // "<404>": no file
        const char* stagingKey;
        std::string logged;
    } cases[] = {
        {"404", "<404>", nullptr,
         "Failed to update 'client.ini' responded 'HTTP/1.1 404 Not Found'"},
        {"not printable", ini("X=\x01\n"), nullptr, "rejecting downloaded config file"},
        {"blank", " \n\t\n", nullptr, "rejecting downloaded config file"},
        {"staging", ini("HttpLimit=4\n"), "stagekey91", "Updated 'client.ini', reloading."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        const std::string before = DWTest::readFile(folder + "/client.ini");
        serve(c.body);
        unlink((folder + "/custom-version.txt").c_str());
        if (c.stagingKey) DWTest::writeFile(folder + "/custom-version.txt", c.stagingKey);
        const size_t asked = requests().size();
        request();
        ASSERT_TRUE(refresh());
        ASSERT_EQ(asked + 1, requests().size());
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        if (c.stagingKey) {
            // The log format appends the Range header ("-").
            EXPECT_TRUE(
                DWEndsWith(requests().back(), std::string("&stagingKey=") + c.stagingKey + " -"))
                << requests().back();
            EXPECT_TRUE(DWTestLog::capturedWith(c.stagingKey).empty());
            EXPECT_EQ(c.body, DWTest::readFile(folder + "/client.ini"));
            EXPECT_EQ(4, config->calc64(CLIConfig::HttpLimit));
        } else {
            EXPECT_EQ(before, DWTest::readFile(folder + "/client.ini"));
        }
    }
}

// With downloads disabled nothing is fetched, not at the first pass nor on request.
TEST_F(ClientIniRefreshTest, DisabledFetchesNothing) {
    make(ini("DisableClientIniDownload=true\n"));
    serve(ini());
    for (int i = 0; i < 3; ++i) {
        request();
        manager->pass();
        clock.advance(3'700'000'000LL);
        manager->pass();
        EXPECT_FALSE(manager->downloading());
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(0u, DWTestLog::countLogged("Updating 'client.ini'"));
}

}  // namespace
