// The first download through the local API, end to end: the real agent ("skyloom_agent"
// --client) in a data folder of its own, nginx as the origin, the development content host
// (python3) validating 127.0.0.1, and curl as the page or player. downloadFile starts it,
// getFileAttributes (with the local key) is polled until COMPLETE, serveFile fetches it; a slow
// file is read by range while it downloads.
#include <sstream>

#include "AgentFixture.h"

namespace {

using namespace AgentTest;

class AgentDownloadTest : public AgentFixture {
protected:
    void prepareOrigin(std::string& locations) override {
        origin = randomBytes(8 << 20);
        DWTest::writeFile(www + "/big.bin", origin);
        DWTest::writeFile(www + "/slow.bin", randomBytes(3 << 20));
        DWTest::writeFile(www + "/finish.bin", randomBytes(1 << 20).substr(1000));
        // slow.bin arrives at 512 KiB/s: still downloading while the test reads it; so does
        // finish.bin, read by a player from its start while it finishes.
        locations =
            "  location /slow.bin { limit_rate 512k; }\n"
            "  location /finish.bin { limit_rate 256k; }\n";
    }

    std::string origin;
};

TEST_F(AgentDownloadTest, DownloadPolledUntilCompleteEqualsTheOrigin) {
    const std::string bigUrl = url("big.bin");
    EXPECT_EQ("{\"" + bigUrl + "\":null}",
              api("function=downloadFile&cid=0&url=" + encode(bigUrl)));
    const std::string reply = waitForStatus(bigUrl, "COMPLETE", 60000);
    ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply;
    EXPECT_NE(std::string::npos, reply.find("\"progress\":" + std::to_string(origin.size())))
        << reply;
    for (const char* hidden : {"basicAuth", "queryAuth", "authToken", "checkToken"})
        EXPECT_EQ(std::string::npos, reply.find(hidden)) << hidden;

    const std::string originSha1 = sha1sum(www + "/big.bin");
    const std::string cached = stringMember(reply, "path");
    ASSERT_FALSE(cached.empty()) << reply;
    EXPECT_EQ(originSha1, sha1sum(cached));
}

// serveFile of a COMPLETE record of the newer mechanism sets it aside for restreaming (back to
// WAITING, a new DOWNLOAD). A slow reader is still being served when the second run ends and
// its File goes: the request must finish from the shared handle, and the record come back whole.
TEST_F(AgentDownloadTest, CompleteFileIsServedWhole) {
    const std::string bigUrl = url("big.bin");
    api("function=downloadFile&cid=0&url=" + encode(bigUrl));
    const std::string reply = waitForStatus(bigUrl, "COMPLETE", 60000);
    ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply;
    const std::string originSha1 = sha1sum(www + "/big.bin");
    // At full speed, then by a reader that takes 64 KiB every 20 ms, still reading when the
    // second run has ended: each serve restreams the record again.
    const std::string slowReader =
        "import sys, time, urllib.request\n"
        "r = urllib.request.urlopen(sys.argv[1], timeout=60)\n"
        "print('HTTP/1.1 %d %s\\r' % (r.status, r.reason))\n"
        "for k, v in r.headers.items(): print('%s: %s\\r' % (k, v))\n"
        "with open(sys.argv[2], 'wb') as out:\n"
        "    while True:\n"
        "        chunk = r.read(65536)\n"
        "        if not chunk: break\n"
        "        out.write(chunk)\n"
        "        time.sleep(0.02)\n";
    const std::string serveUrl = servedUrl(bigUrl);
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow reader" : "curl");
        const std::string served = home + (slow ? "/served-slowly.bin" : "/served.bin");
        const std::string head =
            slow ? DWTest::runAndCapture({"python3", "-c", slowReader, serveUrl, served})
                 : DWTest::runAndCapture(
                       {"curl", "-s", "--max-time", "60", "-D", "-", "-o", served, serveUrl});
        EXPECT_EQ(0u, head.rfind("HTTP/1.1 200 OK\r\n", 0)) << head;
        EXPECT_NE(std::string::npos, head.find("Content-Security-Policy: sandbox\r\n")) << head;
        EXPECT_NE(std::string::npos, head.find("X-Content-Type-Options: nosniff\r\n")) << head;
        EXPECT_EQ(originSha1, sha1sum(served))
            << std::filesystem::file_size(served) << " bytes served of " << origin.size() << "; "
            << attributes(bigUrl);
        const std::string after = waitForStatus(bigUrl, "COMPLETE", 30000);
        EXPECT_EQ("COMPLETE", stringMember(after, "status")) << after;
        EXPECT_NE(std::string::npos, after.find("\"progress\":" + std::to_string(origin.size())))
            << after;
        EXPECT_EQ(originSha1, sha1sum(stringMember(after, "path")));
    }
}

TEST_F(AgentDownloadTest, RangeOfAFileWhileItDownloads) {
    const std::string slowUrl = url("slow.bin");
    EXPECT_EQ("{\"" + slowUrl + "\":null}",
              api("function=downloadFile&cid=0&url=" + encode(slowUrl)));
    const std::string reply = waitForStatus(slowUrl, "DOWNLOADING", 20000);
    ASSERT_EQ("DOWNLOADING", stringMember(reply, "status")) << reply;
    std::string localUrl = stringMember(reply, "localurl");
    ASSERT_FALSE(localUrl.empty()) << reply;

    // Two ranges over one kept-alive connection: the socket comes back after the first response.
    const std::string first = home + "/first.bin", second = home + "/second.bin";
    const std::string trace = DWTest::runAndCapture(
        {"curl", "-sv", "--stderr", "-", "-H", "Connection: keep-alive", "--max-time", "30", "-r",
         "0-1023", "-o", first, localUrl, "-r", "0-1023", "-o", second, localUrl});
    const std::string expected = DWTest::readFile(www + "/slow.bin").substr(0, 1024);
    EXPECT_EQ(expected, DWTest::readFile(first));
    EXPECT_EQ(expected, DWTest::readFile(second));
    EXPECT_NE(std::string::npos, trace.find("206 Partial Content")) << trace;
    EXPECT_NE(std::string::npos, trace.find("Re-using existing connection")) << trace;
}

// A download into a folder the caller named finishes under its temporary name (MOVING) and is
// renamed after: a player reading it from its start meanwhile gets every byte.
TEST_F(AgentDownloadTest, ServedWholeAcrossTheFinishUnderItsTemporaryName) {
    const std::string finishUrl = url("finish.bin");
    const std::string folder = home + "/target";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/finish.bin";
    EXPECT_EQ("{\"" + finishUrl + "\":null}", downloadInto(finishUrl, path));
    const std::string served = home + "/served.bin";
    const std::string head =
        DWTest::runAndCapture({"curl", "-s", "--max-time", "60", "-D", "-", "-r", "0-", "-o",
                               served, servedUrl(finishUrl)});
    EXPECT_EQ(0u, head.rfind("HTTP/1.1 206 Partial Content\r\n", 0)) << head;
    const size_t size = DWTest::readFile(www + "/finish.bin").size();
    EXPECT_NE(std::string::npos, head.find("Content-Range: bytes 0-" + std::to_string(size - 1) +
                                           "/" + std::to_string(size) + "\r\n"))
        << head;
    std::error_code error;
    EXPECT_EQ(sha1sum(www + "/finish.bin"), sha1sum(served))
        << std::filesystem::file_size(served, error) << " bytes served of " << size;
    const std::string after = waitForStatus(finishUrl, "COMPLETE", 30000);
    ASSERT_EQ("COMPLETE", stringMember(after, "status")) << after;
    EXPECT_EQ(path, stringMember(after, "path"));
    EXPECT_EQ(sha1sum(www + "/finish.bin"), sha1sum(path));
    EXPECT_EQ(std::string::npos, DWTest::readFile(home + "/agent.out").find("No more data for"));
}

// A page of a foreign site (chromium, its host name mapped to this machine) names local folders
// for downloads: an existing and a missing folder get the same answers (a challenge, then the
// failed proof of a page that cannot write files), and its probes leave no record.
TEST_F(AgentDownloadTest, AForeignPageLearnsNothingAboutLocalFolders) {
    if (!DWTest::haveProgram("chromium")) GTEST_SKIP() << "chromium is needed";
    const std::string existing = home + "/existing";
    std::filesystem::create_directories(existing);
    const std::string missing = home + "/missing";
    // Each call's reply (JSONP) is written into the page, which chromium dumps.
    std::string html =
        "<html><body><pre id=\"out\"></pre><script>function done(r){document.getElementById("
        "'out').textContent += JSON.stringify(r) + '\\n';}</script>";
    for (const auto& [name, folder] : {std::pair<std::string, std::string>{"e.bin", existing},
                                       std::pair<std::string, std::string>{"m.bin", missing}})
        html += "<script src=\"" + std::string(S_API) +
                "?function=downloadFile&cid=0&url=" + encode(url(name)) +
                "&path=" + encode(folder + "/" + name) + "&wrapper=done(*)\"></script>";
    DWTest::writeFile(www + "/probe.html", html + "</body></html>");
    const std::string page = "http://evil.test:" + std::to_string(nginx.port()) + "/probe.html";
    // The two replies of one load, each with its URL and any token taken out.
    auto load = [&]() {
        const std::string dom = DWTest::runAndCapture(
            {"env", "TMPDIR=" + home, "chromium", "--headless", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--user-data-dir=" + home + "/chromium",
             "--host-resolver-rules=MAP evil.test 127.0.0.1", "--virtual-time-budget=10000",
             "--dump-dom", page});
        std::vector<std::string> replies;
        for (const std::string name : {"e.bin", "m.bin"}) {
            const std::string key = "\"" + url(name) + "\":\"";
            const size_t at = dom.find(key);
            if (at == std::string::npos) {
                replies.push_back("<none> in " + dom);
                continue;
            }
            std::string value =
                dom.substr(at + key.size(), dom.find('"', at + key.size()) - at - key.size());
            if (value.rfind("Challenge:", 0) == 0 && value.size() == 54)
                value = "Challenge:<token>";
            replies.push_back(value);
        }
        return replies;
    };
    const std::vector<std::string> first = load();
    EXPECT_EQ("Challenge:<token>", first[0]);
    EXPECT_EQ(first[0], first[1]);
    const std::vector<std::string> second = load();
    EXPECT_EQ("Permission denied. Can't validate token (no file)", second[0]);
    EXPECT_EQ(second[0], second[1]);
    for (const std::string name : {"e.bin", "m.bin"}) {
        std::string reply;
        for (int waited = 0; waited < DWTest::scaledMs(20000); waited += 200) {
            reply = stringMember(attributes(url(name)), url(name));
            if (reply == "File not found.") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ("File not found.", reply) << name;
    }
    EXPECT_EQ(std::string::npos,
              DWTest::readFile(home + "/agent.out").find("Target directory doesn't exist"));
}

// A served response still waits for bytes when the agent is told to stop: the local interface
// lent its socket to the download engine, and must not free it while the engine still uses it
// (the threads are asked to stop together).
TEST_F(AgentDownloadTest, StopWhileAResponseWaitsForBytesEndsCleanly) {
    const std::string slowUrl = url("slow.bin");
    api("function=downloadFile&cid=0&url=" + encode(slowUrl));
    ASSERT_EQ("DOWNLOADING", stringMember(waitForStatus(slowUrl, "DOWNLOADING", 20000), "status"));
    const std::string served = home + "/served.bin";
    DWTest::ChildProcess player;
    ASSERT_TRUE(player.start({"curl", "-s", "--max-time", "60", "-o", served, servedUrl(slowUrl)}));
    std::error_code error;
    for (int waited = 0;
         waited < DWTest::scaledMs(30000) && std::filesystem::file_size(served, error) == 0;
         waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(std::filesystem::file_size(served, error), 0u) << attributes(slowUrl);

    ASSERT_TRUE(agent.signal(SIGTERM));
    const int status = agent.wait(30000);
    const std::string log = DWTest::readFile(home + "/agent.out");
    EXPECT_EQ(0, status) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    EXPECT_EQ(std::string::npos, log.find("AddressSanitizer"));
}

// The local interface listens on its three ports on loopback and nowhere else.
TEST_F(AgentDownloadTest, ListensOnLoopbackOnly) {
    if (!DWTest::haveProgram("ss")) GTEST_SKIP() << "ss (iproute2) is needed";
    const std::string listening = DWTest::runAndCapture({"ss", "-ltnH"});
    for (const char* port : {"9421", "9422", "9423"}) {
        SCOPED_TRACE(port);
        size_t seen = 0;
        std::istringstream lines(listening);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string state, recvQ, sendQ, local;
            fields >> state >> recvQ >> sendQ >> local;
            if (local.size() < 5 || local.compare(local.size() - 5, 5, std::string(":") + port))
                continue;
            ++seen;
            EXPECT_EQ(std::string("127.0.0.1:") + port, local) << listening;
        }
        EXPECT_EQ(1u, seen) << listening;
    }
}

TEST_F(AgentDownloadTest, CallerNamedPathIsChallenged) {
    const std::string folder = home + "/target";
    std::filesystem::create_directories(folder);
    const std::string query = "function=downloadFile&cid=0&url=" + encode(url("big.bin")) +
                              "&path=" + encode(folder + "/big.bin");
    std::string answer = stringMember(api(query), url("big.bin"));
    ASSERT_EQ(54u, answer.size()) << answer;
    ASSERT_EQ(0u, answer.rfind("Challenge:", 0)) << answer;
    std::string token = answer.substr(10);
    for (char& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    DWTest::writeFile(folder + "/big.bin", token);
    EXPECT_EQ("{\"" + url("big.bin") + "\":null}", api(query));
}

}  // namespace
