// State reports: HEAD requests sent through brokers to python3 servers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWLog.h"
#include "DWStrUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// Logs one line per request: path, then the Cookie, Referer and Authorization values ("None"
// when absent). /missing answers 404, /redir 302 to the other port's /landed, the rest 200.
const char* const S_SERVER = R"PY(
import http.server, sys
port, log, other = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        with open(log, 'a') as f:
            f.write('%s %s|%s|%s|%s\n' % (self.command, self.path, self.headers.get('Cookie'),
                    self.headers.get('Referer'), self.headers.get('Authorization')))
        code = 404 if self.path.startswith('/missing') else 302 if self.path.startswith('/redir') else 200
        self.send_response(code)
        if code == 302:
            self.send_header('Location', 'http://127.0.0.1:%s/landed' % other)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(('127.0.0.1', port), Handler).serve_forever()
)PY";

class StateReportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new std::string(DWTest::makeTempDir("statereport"));
        DWTest::writeFile(*dir + "/server.py", S_SERVER);
        portA = DWTest::freeTcpPort();
        portB = DWTest::freeTcpPort();
        serverA = new DWTest::ChildProcess();
        serverB = new DWTest::ChildProcess();
        ASSERT_TRUE(serverA->start({"python3", *dir + "/server.py", std::to_string(portA),
                                    *dir + "/a.log", std::to_string(portB)}));
        ASSERT_TRUE(serverB->start({"python3", *dir + "/server.py", std::to_string(portB),
                                    *dir + "/b.log", std::to_string(portA)}));
        ASSERT_TRUE(DWTest::waitForTcpPort(portA));
        ASSERT_TRUE(DWTest::waitForTcpPort(portB));
    }
    static void TearDownTestSuite() {
        delete serverA;  // stopped by pid
        delete serverB;
        delete dir;
    }

    void SetUp() override {
        DWTestLog::startCapture();
        config = std::make_unique<CLIConfig>("", false);
        global = std::make_unique<CLIGlobalData>(*config);
        global->setString(CLIGlobalData::userAgent, "TestAgent");
        shared = std::make_unique<CLISharedData>(*dir, "data.dat", config.get());
        files = std::make_unique<CLIFileCollection>();
        files->setClientData(config.get(), shared.get(), global.get());
        brain = std::make_unique<CLIBrain>(shared.get(), global.get(), config.get(), nullptr,
                                           files.get(), nullptr);
        DWTest::writeFile(*dir + "/a.log", "");
        DWTest::writeFile(*dir + "/b.log", "");
    }
    void TearDown() override { brain.reset(); }

    CLIBrain::FilePtr addRecord(const std::string& url) {
        std::string key = DWFileAttributes::makeFileKey(7, url);
        files->getOrCreate(key);
        CLIBrain::FilePtr file = files->getFile(key);
        file->setInt64(DWFileAttributes::S_CID, 7);
        file->setString(DWFileAttributes::S_URL, url);
        file->setString(DWFileAttributes::S_STATUS, DWFileState::S_DOWNLOADING.getName());
        return file;
    }

    // Posts STATEMSG, lets the pass start it, then polls until the broker has finished.
    void report(const std::string& fileKey, const std::string& cookie) {
        DWData message("STATEMSG");
        message.setHeader("cidURL", fileKey);
        if (!cookie.empty()) message.setHeader("Cookie", cookie);
        shared->queuePushBack(CLISharedData::S_BRAIN_QUEUE, message.serialize());
        brain->processCommandQueue();
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(10000));
        while (brain->getSendStateReport().pendingCount() > 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            brain->getSendStateReport().sendPendingStateMsgs();
        }
        EXPECT_EQ(brain->getSendStateReport().pendingCount(), 0u);
    }

    std::string url(uint16_t port, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    static std::string* dir;
    static uint16_t portA, portB;
    static DWTest::ChildProcess* serverA;
    static DWTest::ChildProcess* serverB;
    std::unique_ptr<CLIConfig> config;
    std::unique_ptr<CLIGlobalData> global;
    std::unique_ptr<CLISharedData> shared;
    std::unique_ptr<CLIFileCollection> files;
    std::unique_ptr<CLIBrain> brain;
};

std::string* StateReportTest::dir = nullptr;
uint16_t StateReportTest::portA = 0;
uint16_t StateReportTest::portB = 0;
DWTest::ChildProcess* StateReportTest::serverA = nullptr;
DWTest::ChildProcess* StateReportTest::serverB = nullptr;

TEST_F(StateReportTest, HeadCarriesTheRecordsCookieRefererAndAuthorization) {
    struct {
        const char* path;
        const char* queryAuth;
        const char* expectedTarget;
    } cases[] = {
        {"/ok?x=1", "qa=1", "/ok?x=1&qa=1"},
        {"/ok", "qa=1", "/ok?qa=1"},
        {"/ok", "", "/ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + std::string(c.queryAuth));
        DWTest::writeFile(*dir + "/a.log", "");
        DWTestLog::startCapture();
        CLIBrain::FilePtr file = addRecord(url(portA, c.path));
        file->setString(DWFileAttributes::S_REFERER, "http://page.example/");
        file->setString(DWFileAttributes::S_BASIC_AUTH, "dXNlcjpwdw==");
        file->setString(DWFileAttributes::S_QUERY_AUTH, c.queryAuth);
        report(file->getKey(), "state=3; sid=abc");
        EXPECT_EQ(DWTest::readFile(*dir + "/a.log"),
                  std::string("HEAD ") + c.expectedTarget +
                      "|state=3; sid=abc|http://page.example/|Basic dXNlcjpwdw==\n");
        EXPECT_EQ(DWTestLog::countLogged("Unsuccessful in Sending state report"), 0u);
        files->remove(file->getKey());
    }
}

TEST_F(StateReportTest, FailuresLogTheOriginAndTheReason) {
    struct {
        std::string url;
        std::string logged;
    } cases[] = {
        {url(portA, "/missing?secret=1"), "Unsuccessful in Sending state report message for Url: " +
                                              url(portA, "") + ".  Response Code returned is 404."},
        {url(DWTest::freeTcpPort(), "/refused"), ".  Error occurred."},
        // The origin is logged without the userinfo's password.
        {"http://bob:s3cretPW@127.0.0.1:" + std::to_string(DWTest::freeTcpPort()) + "/f.bin",
         ".  Error occurred."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        DWTestLog::startCapture();
        CLIBrain::FilePtr file = addRecord(c.url);
        report(file->getKey(), "");
        EXPECT_EQ(DWTestLog::countLogged(c.logged), 1u);
        EXPECT_EQ(DWTestLog::countLogged("Unsuccessful in Sending state report"), 1u);
        for (const std::string& line : DWTestLog::capturedMessages())
            EXPECT_EQ(line.find("s3cretPW"), std::string::npos) << line;
        files->remove(file->getKey());
    }
}

// The redirect target is another origin: it must not receive the cookie or the credentials.
TEST_F(StateReportTest, RedirectToAnotherPortArrivesWithoutCredentials) {
    CLIBrain::FilePtr file = addRecord(url(portA, "/redir"));
    file->setString(DWFileAttributes::S_BASIC_AUTH, "dXNlcjpwdw==");
    report(file->getKey(), "state=3");
    EXPECT_EQ(DWTest::readFile(*dir + "/a.log"), "HEAD /redir|state=3|None|Basic dXNlcjpwdw==\n");
    EXPECT_EQ(DWTest::readFile(*dir + "/b.log"), "HEAD /landed|None|None|None\n");
    EXPECT_EQ(DWTestLog::countLogged("Unsuccessful in Sending state report"), 0u);
}

TEST_F(StateReportTest, UnknownFileAndUnusableUrlSendNothing) {
    report("7:http://127.0.0.1:1/none", "state=1");
    CLIBrain::FilePtr file = addRecord("ftp://127.0.0.1/file?token=1");
    report(file->getKey(), "state=1");
    EXPECT_EQ(
        DWTestLog::countLogged("Not sending state report for unusable Url: ftp://127.0.0.1/file\n"),
        1u);
    file = addRecord("ftp://bob:s3cretPW@127.0.0.1/file");
    report(file->getKey(), "state=1");
    EXPECT_EQ(DWTestLog::countLogged("Not sending state report for unusable Url: ftp://"), 2u);
    for (const std::string& line : DWTestLog::capturedMessages())
        EXPECT_EQ(line.find("s3cretPW"), std::string::npos) << line;
    EXPECT_EQ(DWTest::readFile(*dir + "/a.log"), "");
}

}  // namespace
