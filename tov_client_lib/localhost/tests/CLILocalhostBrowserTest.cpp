// The caller checks as a browser meets them: headless chromium loads pages from nginx under
// made-up host names (all resolved to the loopback address) that call the running local server
// the way foreign and customer pages do.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "CLIAPIDownloadRequest.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLILocalhostServer.h"
#include "CLISharedData.h"
#include "DWNet.h"
#include "DWTime.h"
#include "NginxPeer.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// The search starts at a place taken from the process id, so that test runs side by side tend to
// try different ports: id 4321 gives 24000 + 321 * 7 = 26247. The result is a number, not a
// reservation, since the ports are closed again before the return.
int freePortTriple() {
    for (int base = 24000 + (getpid() % 2000) * 7; base < 60000; base += 3) {
        // A triple counts only if its three ports open together; one port in use moves the search
        // on by three, so no port is tried twice.
        bool all = true;
        DWNetTcpPort* ports[3] = {};
        for (int i = 0; i < 3; ++i) {
            ports[i] = DWNetTcpPortOpen("127.0.0.1:" + std::to_string(base + i));
            all = all && ports[i];
        }
        // Ports that did open are closed in either case: after a miss so they do not stay held,
        // after a hit so the server can bind them itself. Entries that failed are null.
        for (DWNetTcpPort* port : ports)
            if (port) DWNetTcpPortClose(port);
        if (all) return base;
    }
    // No free triple below 60000; SetUp turns this 0 into a failure.
    return 0;
}

// The reply the agent sent for a request with this requestID (from its trace log).
std::string replyFor(const std::string& id) {
    // The id is matched together with its closing quote, so "shop" does not find the reply for
    // "shop2". The first captured line that fits wins.
    for (const DWTestLog::LoggedLine& line : DWTestLog::captured())
        if (line.message.find("Response: HTTP/1.1 ") != std::string::npos &&
            line.message.find("\"requestID\":\"" + id + "\"") != std::string::npos)
            return line.message;
    // A marker instead of an empty string, so that a request that was never answered can be told
    // from a reply that lacks some text.
    return "<none>";
}

// Runs a server and an nginx for each test on one temporary folder, which holds the server's key
// file, the pages and the browser's profile. Test bodies write pages, load them through chromium
// and then judge by the captured log what the server answered.
class CLILocalhostBrowserTest : public ::testing::Test {
protected:
    // replyFor and the counts of refused calls read this capture, so it has to be on before the
    // first page is loaded.
    static void SetUpTestSuite() { DWTestLog::captureAll("CLI_API_REQUEST,TRACE+"); }
    CLILocalhostBrowserTest()
        : m_folder(DWTest::makeTempDir("browser")),
          m_config("", false),
          m_shared(m_folder, "data.dat", &m_config),
          m_global(m_config) {}

    // The settings, the authorized domain and the file record are in place before the server's
    // thread starts, so the thread finds them from its first request on.
    void SetUp() override {
        if (!DWTest::haveProgram("chromium") || !DWTest::haveProgram("nginx"))
            GTEST_SKIP() << "needs chromium and nginx";
        m_port = freePortTriple();
        ASSERT_NE(0, m_port);
        // The base of the triple; the pages call this port and the next one.
        m_global.setInt64(CLIGlobalData::proxyPort, m_port);
        m_global.setString(CLIGlobalData::webServer, "TestServer");
        // Customer 5 accepts pages of example.org. The test loads from shop.example.org, which
        // must pass as a subdomain, and from badexample.org, which merely ends in the same letters
        // and must not.
        m_global.setAuthorizedDomains(5, {"example.org"});
        m_global.setLastDomainAuthTime(5, DWTime::getEpochTimeUsec());
        m_files.setClientData(&m_config, &m_shared, &m_global);
        // The last argument makes customer 5 the owner. The test later looks the record up as "0:"
        // followed by this URL.
        ASSERT_TRUE(m_files.addFile("", "http://cdn.example.org/a.bin", 0, 0, false, false, 5));
        m_server = std::make_unique<CLILocalhostServer>(&m_shared, &m_global, nullptr, &m_config,
                                                        &m_files, nullptr, nullptr, nullptr,
                                                        m_folder, &m_requests, nullptr);
        m_server->start("CLILocalhostManager");
        // The ports are bound on the server's thread, so without this wait the first page could
        // call before anything listens.
        ASSERT_TRUE(DWTest::waitForTcpPort(static_cast<uint16_t>(m_port + 1)));
        ::mkdir((m_folder + "/pages").c_str(), 0755);
        ASSERT_TRUE(m_nginx.start(m_folder, m_folder + "/pages")) << m_nginx.output();
    }
    // Also runs when SetUp skipped or failed early, and then there may be no server to stop.
    void TearDown() override {
        if (m_server) m_server->stop(true);
    }

    // A page whose scripts call the API (JSONP) with the given queries, on any port.
    void page(const std::string& name, const std::string& head,
              const std::vector<std::pair<int, std::string>>& calls,
              const std::string& extra = "") {
        // The function done exists before the first API script runs, because each reply arrives as
        // a call to it.
        std::string html =
            "<html><head>" + head + "<script>function done(r){}</script></head><body>";
        // The first of each pair is the port, the second the query. The wrapper parameter turns
        // the JSON reply into a script that the page can execute.
        for (const auto& call : calls)
            html += "<script src=\"http://127.0.0.1:" + std::to_string(call.first) + "/api?" +
                    call.second + "&wrapper=done(*)\"></script>";
        html += extra + "</body></html>";
        DWTest::writeFile(m_folder + "/pages/" + name, html);
    }
    // Loads the URL (host names resolve to this machine) and waits for the page to finish.
    std::string load(const std::string& url) {
        return DWTest::runAndCapture({"env", "TMPDIR=" + m_folder, "chromium", "--headless",
                                      "--no-sandbox", "--disable-gpu", "--no-first-run",
                                      "--user-data-dir=" + m_folder + "/profile",
                                      "--host-resolver-rules=MAP * 127.0.0.1",
                                      "--virtual-time-budget=5000", "--dump-dom", url});
    }
    // The host given here is what the page's own requests carry as referrer, so choosing it
    // chooses who seems to be calling.
    std::string site(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(m_nginx.port()) + path;
    }

    std::string m_folder;
    CLIConfig m_config;
    CLISharedData m_shared;
    CLIGlobalData m_global;
    CLIFileCollection m_files;
    CLIAPIDownloadRequestCollection m_requests;
    // Declared after the objects it holds pointers to, so it is destroyed before them.
    std::unique_ptr<CLILocalhostServer> m_server;
    DWTest::NginxPeer m_nginx;
    int m_port = 0;
};

TEST_F(CLILocalhostBrowserTest, PagesOfTheCustomerOthersAndNone) {
    const int main = m_port, second = m_port + 1;
    // Ends in an open requestID, which each call fills with its own word, so that replyFor can
    // find its answer.
    const std::string query = "function=getEulaSelectionStatus&cid=5&requestID=";
    page("ok.html", "", {{main, query + "shop"}, {second, query + "shop2"}});
    page("bad.html", "", {{main, query + "bad"}, {second, query + "bad2"}});
    // Served from the accepted host below, so the missing Referer header is the one thing that can
    // get it refused.
    page("none.html", "<meta name=\"referrer\" content=\"no-referrer\">", {{main, query + "none"}});
    // A foreign page's images reach the record of customer 5 and the agent itself.
    page("foreign.html", "", {},
         "<img src=\"http://127.0.0.1:" + std::to_string(main) +
             "/api?function=deleteFile&url=http://cdn.example.org/a.bin\">"
             "<img src=\"http://127.0.0.1:" +
             std::to_string(main) + "/api?function=uninstall\">");
    load(site("shop.example.org", "/ok.html"));
    load(site("badexample.org", "/bad.html"));
    load(site("shop.example.org", "/none.html"));
    load(site("evil.test", "/foreign.html"));

    const std::string refused = "This referer domain is not authorized to use customerID 5.";
    EXPECT_EQ(std::string::npos, replyFor("shop").find(refused)) << replyFor("shop");
    EXPECT_NE("<none>", replyFor("shop"));
    EXPECT_EQ(std::string::npos, replyFor("shop2").find(refused)) << replyFor("shop2");
    EXPECT_NE(std::string::npos, replyFor("bad").find(refused)) << replyFor("bad");
    EXPECT_NE(std::string::npos, replyFor("bad2").find(refused)) << replyFor("bad2");
    EXPECT_NE(std::string::npos, replyFor("none").find(refused)) << replyFor("none");
    // Image requests carry no requestID, so they are found by their error text. Each refusal must
    // appear once.
    EXPECT_EQ(1u,
              DWTestLog::countLogged("API error : This page is not allowed to call 'deleteFile'."));
    EXPECT_EQ(1u,
              DWTestLog::countLogged("API error : This page is not allowed to call 'uninstall'."));
    // The refusal has to come before the deletion: the record is still there.
    EXPECT_TRUE(m_files.getFile("0:http://cdn.example.org/a.bin"));

    // A local program with the key of this user's data folder may.
    const std::string key = DWTest::readFile(m_folder + "/tov_local.key");
    ASSERT_EQ(44u, key.size());
    const std::string api = "http://127.0.0.1:" + std::to_string(main) + "/api?function=";
    // The same two calls as on the foreign page, now with the key in a header. The reply must be
    // JSON and hold no refusal.
    for (const char* call : {"deleteFile&url=http://cdn.example.org/a.bin", "uninstall"}) {
        const std::string reply =
            DWTest::runAndCapture({"curl", "-s", "-H", "X-Skyloom-Local-Key: " + key, api + call});
        EXPECT_EQ(std::string::npos, reply.find("not allowed")) << reply;
        EXPECT_NE(std::string::npos, reply.find("{")) << reply;
    }
    struct stat info {};
    ASSERT_EQ(0, ::stat((m_folder + "/tov_local.key").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);

    // A page that rebinds its own name to this address reads nothing.
    const std::string rebound =
        load("http://attacker.example:" + std::to_string(main) + "/api?function=ping");
    // The connection does come from this machine, but its Host header carries the made-up name,
    // and that is enough to get 403 text instead of the ping reply.
    EXPECT_EQ(std::string::npos, rebound.find("pong")) << rebound;
    EXPECT_NE(std::string::npos, rebound.find("Forbidden")) << rebound;
}

}  // namespace
