// The first download through the local API, end to end: the real agent ("skyloom_agent"
// --client) in a data folder of its own, nginx as the origin, the development content host
// (python3) validating 127.0.0.1, and curl as the page or player. downloadFile starts it,
// getFileAttributes (with the local key) is polled until COMPLETE, serveFile fetches it; a slow
// file is read by range while it downloads.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NginxPeer.h"
#include "TestSupport.h"

namespace {

const char* const S_LOCAL_KEY_FILE = "tov_local.key";
const char* const S_LOCAL_KEY_HEADER = "X-Skyloom-Local-Key";
const char* const S_API = "http://127.0.0.1:9421/api";

std::string agentPath() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / "skyloom_agent").string();
}

std::string encode(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string randomBytes(size_t size) {
    std::string bytes(size, '\0');
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[i] = static_cast<char>(state >> 56);
    }
    return bytes;
}

std::string sha1sum(const std::string& path) {
    const std::string out = DWTest::runAndCapture({"sha1sum", path});
    return out.substr(0, out.find(' '));
}

// A JSON string member's value from a flat reply ("" when absent); enough for these replies.
std::string stringMember(const std::string& json, const std::string& name) {
    const std::string open = "\"" + name + "\":\"";
    const size_t start = json.find(open);
    if (start == std::string::npos) return "";
    const size_t end = json.find('"', start + open.size());
    return json.substr(start + open.size(), end - start - open.size());
}

class AgentDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DWTest::haveProgram("nginx") || !DWTest::haveProgram("curl") ||
            !DWTest::haveProgram("python3"))
            GTEST_SKIP() << "nginx, curl and python3 are needed";
        ASSERT_TRUE(std::filesystem::exists(agentPath())) << agentPath();
        home = DWTest::makeTempDir("agent-download");
        www = home + "/www";
        std::filesystem::create_directories(www);
        origin = randomBytes(8 << 20);
        DWTest::writeFile(www + "/big.bin", origin);
        DWTest::writeFile(www + "/slow.bin", randomBytes(3 << 20));
        // slow.bin arrives at 512 KiB/s: still downloading while the test reads it.
        ASSERT_TRUE(nginx.start(home, www, "  location /slow.bin { limit_rate 512k; }\n"))
            << nginx.output();

        const std::string portFile = home + "/content_host.port";
        ASSERT_TRUE(contentHost.start(
            {"python3", std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/content_host.py",
             "--port-file", portFile},
            home + "/content_host.out"));
        for (int i = 0; i < 200 && !std::filesystem::exists(portFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::string contentPort = DWTest::readFile(portFile);
        ASSERT_FALSE(contentPort.empty());

        data = home + "/Zorvan";
        std::filesystem::create_directories(data);
        DWTest::writeFile(data + "/client.ini", "ContentHostBaseUrl=http://127.0.0.1:" +
                                                    contentPort.substr(0, contentPort.find('\n')) +
                                                    "\nLogFilterString=*,INFO+\n");
        ASSERT_TRUE(agent.start(
            {"/usr/bin/env", "XDG_DATA_HOME=" + home, agentPath(), "--client", "--verbose"},
            home + "/agent.out"));
        ASSERT_TRUE(DWTest::waitForTcpPort(9421, 30000)) << DWTest::readFile(home + "/agent.out");
        for (int i = 0; i < 400 && key.empty(); ++i) {
            key = DWTest::readFile(data + "/" + S_LOCAL_KEY_FILE);
            if (key.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
        ASSERT_FALSE(key.empty()) << "no local key in " << data;
    }
    void TearDown() override {
        if (agent.pid() > 0) {
            agent.signal(SIGTERM);
            EXPECT_EQ(0, agent.wait(30000));
        }
        contentHost.stop();
        nginx.stop();
    }

    std::string url(const std::string& name) { return "http://" + nginx.address() + "/" + name; }
    // The body of one API call made with curl; with the local key when asked.
    std::string api(const std::string& query, bool withKey = false) {
        std::vector<std::string> argv = {"curl", "-s", "--max-time", "20"};
        if (withKey) argv.insert(argv.end(), {"-H", std::string(S_LOCAL_KEY_HEADER) + ": " + key});
        argv.push_back(std::string(S_API) + "?" + query);
        return DWTest::runAndCapture(argv);
    }
    std::string attributes(const std::string& fileUrl) {
        return api("function=getFileAttributes&cid=0&complete&url=" + encode(fileUrl), true);
    }
    // Polls until the record's status is the one wanted; the last reply.
    std::string waitForStatus(const std::string& fileUrl, const std::string& status,
                              int timeoutMs) {
        std::string reply;
        for (int waited = 0; waited < timeoutMs; waited += 100) {
            reply = attributes(fileUrl);
            if (stringMember(reply, "status") == status) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return reply;
    }

    std::string home, www, data, key, origin;
    DWTest::NginxPeer nginx;
    DWTest::ChildProcess contentHost;
    DWTest::ChildProcess agent;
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
    const std::string serveUrl =
        std::string(S_API) + "?function=serveFile&cid=0&url=" + encode(bigUrl);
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
