// The real agent against hostile input: URLs whose names no file system holds, a local caller
// that pipelines without reading, an origin that goes away under a COMPLETE file. None of it may
// stop the agent or cost a cached file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "AgentFixture.h"
#include "IntegrityOriginPeer.h"

namespace {

using namespace AgentTest;

class AgentReliabilityTest : public AgentFixture {
protected:
    void prepareOrigin(std::string& locations) override {
        origin = randomBytes(1 << 20);
        DWTest::writeFile(www + "/big.bin", origin);
        // Any name below /long/ is the same file: the origin's own file system holds no
        // 300-byte name either.
        locations = "  location /long/ { rewrite ^ /big.bin break; }\n";
        // Redirects into the agent's own local interface, in the forms a page might pick.
        const char* const targets[] = {
            "http://127.0.0.1:9421/api?function=ping&apiversion=2",
            "http://localhost:9422/api?function=ping",
            "http://127.1:9423/",
            "http://[::1]:9421/api?function=ping",
            "http://2130706433:9421/api?function=ping",
        };
        for (size_t i = 0; i < std::size(targets); ++i)
            locations += "  location = /to-agent-" + std::to_string(i) + ".bin { return 302 " +
                         targets[i] + "; }\n";
        redirects = std::size(targets);
        // A plain origin (no integrity headers: simple download mode) slow enough to be killed
        // under, logging the Range of each request.
        locations += "  location /slow/ { alias " + www + "/; limit_rate 2m; access_log " + home +
                     "/slow.log ranges; }\n";
    }
    // The Range values of the requests for /slow/<name>, in order ("-" for none).
    std::vector<std::string> slowRanges(const std::string& name) {
        std::vector<std::string> ranges;
        std::istringstream lines(DWTest::readFile(home + "/slow.log"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("/slow/" + name + " ", 0) == 0)
                ranges.push_back(line.substr(line.find(' ') + 1));
        return ranges;
    }
    static int64_t progressOf(const std::string& reply) {
        const size_t at = reply.find("\"progress\":");
        return at == std::string::npos ? 0 : std::atoll(reply.c_str() + at + 11);
    }
    // Asks for the download, waits until it has gone past the mark, kills the agent and starts
    // it again on the same data folder.
    void killPast(const std::string& fileUrl, int64_t mark) {
        ASSERT_EQ("{\"" + fileUrl + "\":null}",
                  api("function=downloadFile&cid=0&url=" + encode(fileUrl)));
        std::string reply;
        for (int waited = 0, bound = DWTest::scaledMs(120000);
             waited < bound && progressOf(reply) < mark; waited += 50) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            reply = attributes(fileUrl);
        }
        ASSERT_GE(progressOf(reply), mark) << reply;
        ASSERT_NE("COMPLETE", stringMember(reply, "status")) << "complete before the kill";
        ASSERT_TRUE(agent.signal(SIGKILL));
        agent.wait(30000);
        startAgent();
    }
    std::string finish(const std::string& fileUrl) {
        api("function=downloadFile&cid=0&url=" + encode(fileUrl));
        return waitForStatus(fileUrl, "COMPLETE", 180000);
    }
    // Polls until the record shows the error and sub-error wanted; the last reply.
    std::string waitForError(const std::string& fileUrl, int error, int subError) {
        const std::string wanted = "\"error\":" + std::to_string(error) + ",";
        const std::string wantedSub = "\"suberror\":" + std::to_string(subError) + ",";
        std::string reply;
        for (int waited = 0, bound = DWTest::scaledMs(30000); waited < bound; waited += 100) {
            reply = attributes(fileUrl);
            if (reply.find(wanted) != std::string::npos &&
                reply.find(wantedSub) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return reply;
    }

    // Killed again and again while it downloads from an origin that proves its hash blocks, the
    // agent goes on from the blocks it verified each time: the origin sends little more than the
    // file once.
    void downloadKilledRepeatedly() {
        const std::string shared = home + "/shared";
        std::filesystem::create_directories(shared);
        const int64_t size = 16 << 20;
        const int64_t hashBlock = 256 << 10;
        const std::string content = randomBytes(static_cast<size_t>(size));
        DWTest::writeFile(shared + "/film.bin", content);
        DWTest::IntegrityOriginPeer integrity;
        if (!integrity.start(home,
                             std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/integrity_origin.py",
                             shared, hashBlock, "512k"))
            GTEST_SKIP() << "the origin of shareable files did not start: " << integrity.output();
        const std::string fileUrl = integrity.url("/film.bin");
        const auto progressOf = [](const std::string& reply) -> int64_t {
            const size_t at = reply.find("\"progress\":");
            return at == std::string::npos ? 0 : std::atoll(reply.c_str() + at + 11);
        };
        const int kills = 5;
        for (int kill = 0; kill < kills; ++kill) {
            SCOPED_TRACE("kill " + std::to_string(kill));
            ASSERT_EQ("{\"" + fileUrl + "\":null}",
                      api("function=downloadFile&cid=0&url=" + encode(fileUrl)));
            // Killed once it has gone a sixth of the file further than the last time.
            const int64_t mark = size * (kill + 1) / (kills + 1);
            std::string reply;
            for (int waited = 0; waited < DWTest::scaledMs(120000) && progressOf(reply) < mark;
                 waited += 50) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                reply = attributes(fileUrl);
            }
            ASSERT_GE(progressOf(reply), mark) << reply;
            ASSERT_TRUE(agent.signal(SIGKILL));
            agent.wait(30000);
            startAgent();
            if (HasFatalFailure()) return;
        }
        api("function=downloadFile&cid=0&url=" + encode(fileUrl));
        const std::string done = waitForStatus(fileUrl, "COMPLETE", 180000);
        ASSERT_EQ("COMPLETE", stringMember(done, "status")) << done;
        const std::string path = stringMember(done, "path");
        EXPECT_EQ(sha1sum(shared + "/film.bin"), sha1sum(path));
        // nginx's combined format: the body bytes follow the status.
        int64_t sent = 0;
        std::istringstream lines(integrity.accessLog());
        for (std::string line; std::getline(lines, line);) {
            const size_t quote = line.find("\" ", line.find("HTTP/"));
            if (quote == std::string::npos) continue;
            std::istringstream fields(line.substr(quote + 2));
            int status = 0;
            int64_t bytes = 0;
            if (fields >> status >> bytes) sent += bytes;
        }
        // Each kill may lose the hash blocks its connections had begun and not yet proved (a
        // loaded machine proves later); starting over each time would send some 2.5 times more.
        EXPECT_LE(sent, size + kills * 4 * hashBlock)
            << "the origin sent " << sent << " bytes for " << size;
    }

    // A hash block whose bytes differ from the digest the origin announced for it is caught (its
    // proof is taken off the manager's thread) and fetched again each time, until the hash
    // failures pause the download; it never completes with the bad copy. Resumed once the origin
    // serves the good bytes, it fetches the block again and completes with them.
    void badHashBlockFetchedAgain() {
        const std::string shared = home + "/shared";
        std::filesystem::create_directories(shared);
        const int64_t hashBlock = 256 << 10;
        const std::string content = randomBytes(static_cast<size_t>(16 * hashBlock));
        const std::string path = shared + "/film.bin";
        DWTest::writeFile(path, content);
        DWTest::IntegrityOriginPeer integrity;
        if (!integrity.start(home,
                             std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/integrity_origin.py",
                             shared, hashBlock))
            GTEST_SKIP() << "the origin of shareable files did not start: " << integrity.output();
        // The origin announced the digests of the good bytes; hash block 1 is now served bad.
        const auto overwrite = [&](char byte) {
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(hashBlock + 1000);
            file.put(byte);
        };
        overwrite(static_cast<char>(content[hashBlock + 1000] ^ 0x5A));
        const std::string fileUrl = integrity.url("/film.bin");
        ASSERT_EQ("{\"" + fileUrl + "\":null}",
                  api("function=downloadFile&cid=0&url=" + encode(fileUrl)));
        std::string reply;
        for (int waited = 0; waited < DWTest::scaledMs(180000); waited += 50) {
            reply = attributes(fileUrl);
            const std::string status = stringMember(reply, "status");
            ASSERT_NE("COMPLETE", status) << "completed with a bad hash block";
            if (status == "PAUSED") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ("PAUSED", stringMember(reply, "status")) << reply;

        overwrite(content[hashBlock + 1000]);
        api("function=downloadFile&cid=0&url=" + encode(fileUrl));
        const std::string done = waitForStatus(fileUrl, "COMPLETE", 180000);
        ASSERT_EQ("COMPLETE", stringMember(done, "status")) << done;
        EXPECT_EQ(sha1sum(path), sha1sum(stringMember(done, "path")));
    }

    std::string origin;
    size_t redirects = 0;
};

// Names over 255 bytes (a folder and the file) are cut to fit, keep the extension and stay
// apart from a name that differs only past the cut.
TEST_F(AgentReliabilityTest, OverlongNamesAreDownloadedUnderShortenedNames) {
    const std::string folder(300, 'd');
    const std::string first = url("long/" + folder + "/" + std::string(300, 'n') + "1.bin");
    const std::string second = url("long/" + folder + "/" + std::string(300, 'n') + "2.bin");
    std::vector<std::string> paths;
    for (const std::string& fileUrl : {first, second}) {
        EXPECT_EQ("{\"" + fileUrl + "\":null}",
                  api("function=downloadFile&cid=0&url=" + encode(fileUrl)));
        const std::string reply = waitForStatus(fileUrl, "COMPLETE", 60000);
        ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply;
        const std::string path = stringMember(reply, "path");
        ASSERT_FALSE(path.empty()) << reply;
        for (const auto& part : std::filesystem::path(path)) EXPECT_LE(part.string().size(), 255u);
        EXPECT_EQ(".bin", std::filesystem::path(path).extension());
        EXPECT_EQ(sha1sum(www + "/big.bin"), sha1sum(path));
        paths.push_back(path);
    }
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_EQ(0, ::kill(agent.pid(), 0));
}

// A caller pipelining pings without reading a single answer: the connection stops reading (the
// caller's sends block), the agent's memory stays flat and a second caller is still answered.
TEST_F(AgentReliabilityTest, PipelinedFloodWithoutReadingIsHeldBack) {
    // Under the address sanitizer freed memory waits in a quarantine of 256 MiB: without it the
    // agent's resident size is what it holds.
    ASSERT_EQ(0, stopAgent());
    const char* saved = std::getenv("ASAN_OPTIONS");
    const std::string previous = saved ? saved : "";
    setenv("ASAN_OPTIONS",
           (previous + (previous.empty() ? "" : ":") +
            "quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
               .c_str(),
           1);
    startAgent();
    if (saved)
        setenv("ASAN_OPTIONS", previous.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    ASSERT_FALSE(HasFatalFailure());
    const std::string flood =
        "import select, socket, sys, time, urllib.request\n"
        "pid, count = sys.argv[1], int(sys.argv[2])\n"
        "def rss():\n"
        "    for line in open('/proc/%s/status' % pid):\n"
        "        if line.startswith('VmRSS:'): return int(line.split()[1]) * 1024\n"
        "def ping():\n"
        "    return urllib.request.urlopen('http://127.0.0.1:9421/api?function=ping"
        "&apiversion=2', timeout=20).read()\n"
        "ping()\n"
        "start = rss()\n"
        "s = socket.create_connection(('127.0.0.1', 9421))\n"
        "s.setblocking(False)\n"
        "one = b'GET /api?function=ping&apiversion=2 HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n'"
        " b'Connection: keep-alive\\r\\n\\r\\n'\n"
        "chunk = one * 1000\n"
        "sent, pending = 0, b''\n"
        "while sent < count:\n"
        "    if not pending: pending = chunk\n"
        "    if not select.select([], [s], [], 3)[1]: break\n"
        "    try: n = s.send(pending)\n"
        "    except BlockingIOError: continue\n"
        "    pending = pending[n:]\n"
        "    if not pending: sent += 1000\n"
        "peak = rss()\n"
        "print('sent %d of %d pings; rss %d -> %d' % (sent, count, start, peak))\n"
        "print('grew %d' % (peak - start))\n"
        "print('ping %s' % ping().decode())\n";
    const std::string out =
        DWTest::runAndCapture({"python3", "-c", flood, std::to_string(agent.pid()), "3000000"});
    SCOPED_TRACE(out);
    const size_t grew = out.find("grew ");
    ASSERT_NE(std::string::npos, grew);
    EXPECT_LT(std::stoll(out.substr(grew + 5)), 16ll << 20);
    EXPECT_NE(std::string::npos, out.find("ping {")) << out;
}

// A COMPLETE file served while its origin is down (after a restart, so the restream starts in
// simple mode): the caller gets the cached bytes, and the record and its file stay as they were.
TEST_F(AgentReliabilityTest, CompleteFileServedWhileTheOriginIsDownStaysWhole) {
    const std::string bigUrl = url("big.bin");
    api("function=downloadFile&cid=0&url=" + encode(bigUrl));
    const std::string reply = waitForStatus(bigUrl, "COMPLETE", 60000);
    ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply;
    const std::string cached = stringMember(reply, "path");
    const std::string originSha1 = sha1sum(www + "/big.bin");
    ASSERT_EQ(originSha1, sha1sum(cached));

    nginx.stop();
    ASSERT_EQ(0, stopAgent());
    startAgent();
    const std::string served = home + "/served.bin";
    const std::string head = DWTest::runAndCapture(
        {"curl", "-s", "--max-time", "60", "-D", "-", "-o", served, servedUrl(bigUrl)});
    EXPECT_EQ(0u, head.rfind("HTTP/1.1 200 OK\r\n", 0)) << head;
    EXPECT_EQ(originSha1, sha1sum(served)) << head;
    // Whatever the restream did, it has given up on the dead origin by now.
    std::string after;
    for (int waited = 0; waited < DWTest::scaledMs(30000); waited += 200) {
        after = attributes(bigUrl);
        if (stringMember(after, "status") == "COMPLETE" && waited >= 5000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ("COMPLETE", stringMember(after, "status")) << after;
    EXPECT_NE(std::string::npos, after.find("\"size\":" + std::to_string(origin.size()))) << after;
    EXPECT_EQ(originSha1, sha1sum(cached)) << after;
}

// Several callers served one COMPLETE file at once (their first file bytes sent together on the
// manager's workers) each get the whole file.
TEST_F(AgentReliabilityTest, CallersServedAtOnceEachGetTheWholeFile) {
    const std::string bigUrl = url("big.bin");
    api("function=downloadFile&cid=0&url=" + encode(bigUrl));
    const std::string reply = waitForStatus(bigUrl, "COMPLETE", 60000);
    ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply;
    const std::string originSha1 = sha1sum(www + "/big.bin");
    std::vector<std::string> command = {
        "curl",           "-s", "--max-time", "120", "--parallel", "--parallel-immediate",
        "--parallel-max", "8"};
    const int callers = 8;
    for (int i = 0; i < callers; ++i) {
        command.push_back("-o");
        command.push_back(home + "/served" + std::to_string(i) + ".bin");
        command.push_back(servedUrl(bigUrl));
    }
    DWTest::runAndCapture(command);
    for (int i = 0; i < callers; ++i)
        EXPECT_EQ(originSha1, sha1sum(home + "/served" + std::to_string(i) + ".bin"))
            << "caller " << i;
}

// Another user plants a dangling link at "<path>.part" in the folder the caller named: the
// download never opens it, nothing is written where it points, and the caller's file is a file.
TEST_F(AgentReliabilityTest, PlantedPartLinkIsNeverFollowed) {
    const std::string folder = home + "/shared";
    std::filesystem::create_directories(folder);
    const std::string target = folder + "/big.bin";
    const std::string victim = home + "/victim.bin";
    std::filesystem::create_symlink(victim, target + ".part");
    const std::string bigUrl = url("big.bin");
    const std::string query =
        "function=downloadFile&cid=0&url=" + encode(bigUrl) + "&path=" + encode(target);
    std::string answer = stringMember(api(query), bigUrl);
    ASSERT_EQ(0u, answer.rfind("Challenge:", 0)) << answer;
    std::string token = answer.substr(10);
    for (char& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    DWTest::writeFile(target, token);
    EXPECT_EQ("{\"" + bigUrl + "\":null}", api(query));
    const std::string reply = waitForStatus(bigUrl, "COMPLETE", 60000);
    ASSERT_EQ("COMPLETE", stringMember(reply, "status")) << reply;

    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(victim)));
    EXPECT_TRUE(std::filesystem::is_symlink(target + ".part"));
    EXPECT_EQ(victim, std::filesystem::read_symlink(target + ".part").string());
    EXPECT_EQ(target, stringMember(reply, "path"));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
    EXPECT_EQ(sha1sum(www + "/big.bin"), sha1sum(target));
}

// SIGKILL soon after downloadFile answered: every record a caller was told about is there
// after the restart.
TEST_F(AgentReliabilityTest, AnsweredRecordSurvivesAKill) {
    std::vector<std::string> answered;
    uint32_t seed = 48;
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        for (const std::string& earlier : answered)
            ASSERT_NE("", stringMember(attributes(earlier), "status")) << earlier;
        const std::string fileUrl = url("long/kill-" + std::to_string(kill) + ".bin");
        ASSERT_EQ("{\"" + fileUrl + "\":null}",
                  api("function=downloadFile&cid=0&url=" + encode(fileUrl)));
        answered.push_back(fileUrl);
        seed = seed * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::milliseconds((seed >> 16) % 300));
        ASSERT_TRUE(agent.signal(SIGKILL));
        agent.wait(30000);
        startAgent();
        if (HasFatalFailure()) return;
    }
    for (const std::string& earlier : answered)
        EXPECT_NE("", stringMember(attributes(earlier), "status")) << earlier;
}

TEST_F(AgentReliabilityTest, DownloadKilledRepeatedlyGoesOnFromItsVerifiedBlocks) {
    downloadKilledRepeatedly();
}

TEST_F(AgentReliabilityTest, AHashBlockThatFailsItsProofIsFetchedAgain) {
    badHashBlockFetchedAgain();
}

// From a plain origin (simple download mode) each restart asks for the rest of the file from
// the progress it saved, guarded by the origin's validator; the bytes it held are not fetched
// again and the copy comes out whole.
TEST_F(AgentReliabilityTest, SimpleDownloadKilledGoesOnFromItsSavedProgress) {
    const int64_t size = 8 << 20;
    DWTest::writeFile(www + "/plain.bin", randomBytes(static_cast<size_t>(size)));
    const std::string fileUrl = url("slow/plain.bin");
    const int kills = 2;
    for (int kill = 0; kill < kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        killPast(fileUrl, size * (kill + 1) / (kills + 1));
        if (HasFatalFailure()) return;
    }
    const std::string done = finish(fileUrl);
    ASSERT_EQ("COMPLETE", stringMember(done, "status")) << done;
    EXPECT_EQ(sha1sum(www + "/plain.bin"), sha1sum(stringMember(done, "path")));
    // The size probe, the first whole GET, then one open range a restart, each further on.
    const std::vector<std::string> ranges = slowRanges("plain.bin");
    ASSERT_EQ(static_cast<size_t>(kills + 2), ranges.size())
        << DWTest::readFile(home + "/slow.log");
    EXPECT_EQ("bytes=0-0", ranges[0]);
    EXPECT_EQ("-", ranges[1]);
    int64_t last = 0;
    for (size_t i = 2; i < ranges.size(); ++i) {
        SCOPED_TRACE(ranges[i]);
        ASSERT_EQ(0u, ranges[i].rfind("bytes=", 0));
        ASSERT_EQ('-', ranges[i].back());
        const int64_t start = std::atoll(ranges[i].c_str() + 6);
        EXPECT_GT(start, last);
        last = start;
    }
}

// The origin's file changed while the agent was down: its validator no longer matches, the
// origin answers the resume with the whole new file, and the copy is the new file.
TEST_F(AgentReliabilityTest, SimpleDownloadWhoseFileChangedWhileKilledStartsOver) {
    const int64_t size = 6 << 20;
    const std::string path = www + "/changing.bin";
    DWTest::writeFile(path, randomBytes(static_cast<size_t>(size)));
    const std::string fileUrl = url("slow/changing.bin");
    killPast(fileUrl, size / 2);
    if (HasFatalFailure()) return;
    // Other bytes of the same length, and another modification time (the origin's validator
    // counts whole seconds).
    std::string changed = randomBytes(static_cast<size_t>(size) + 7).substr(7);
    DWTest::writeFile(path, changed);
    std::filesystem::last_write_time(
        path, std::filesystem::last_write_time(path) + std::chrono::seconds(10));
    const std::string done = finish(fileUrl);
    ASSERT_EQ("COMPLETE", stringMember(done, "status")) << done;
    EXPECT_EQ(sha1sum(path), sha1sum(stringMember(done, "path")));
    const std::vector<std::string> ranges = slowRanges("changing.bin");
    ASSERT_EQ(3u, ranges.size()) << DWTest::readFile(home + "/slow.log");
    EXPECT_EQ('-', ranges[2].back());
    EXPECT_NE(std::string::npos, allLogs(data).find("Origin sent the whole of '" + fileUrl +
                                                    "' to the resume at byte "));
}

// The same with the data folder held in memory (tmpfs), whose space is allocated ahead of the
// writes: killed mid-write they keep what they verified, and a bad hash block's bytes are
// replaced in place without touching its verified neighbours.
class AgentReliabilityInMemoryTest : public AgentReliabilityTest {
protected:
    std::string homeFolder() override {
        char folder[] = "/dev/shm/agent-XXXXXX";
        if (!mkdtemp(folder)) {
            [] { GTEST_SKIP() << "no /dev/shm"; }();
            return "";
        }
        m_memoryHome = folder;
        return m_memoryHome;
    }
    void TearDown() override {
        AgentReliabilityTest::TearDown();
        if (!m_memoryHome.empty()) std::filesystem::remove_all(m_memoryHome);
    }
    std::string m_memoryHome;
};

TEST_F(AgentReliabilityInMemoryTest, DownloadKilledRepeatedlyGoesOnFromItsVerifiedBlocks) {
    downloadKilledRepeatedly();
}

TEST_F(AgentReliabilityInMemoryTest, AHashBlockThatFailsItsProofIsFetchedAgain) {
    badHashBlockFetchedAgain();
}

// Many downloads at once into memory: their bodies are read and written on several threads
// together, more of them than get a full pass each, and every file comes out whole.
TEST_F(AgentReliabilityInMemoryTest, ConcurrentDownloadsComeOutWhole) {
    const std::string shared = home + "/shared";
    std::filesystem::create_directories(shared);
    const int files = 20;
    std::vector<std::string> sums;
    for (int i = 0; i < files; ++i) {
        const std::string path = shared + "/part" + std::to_string(i) + ".bin";
        // Sizes apart from the hash block's multiples: the last block of each is short.
        DWTest::writeFile(path, randomBytes(static_cast<size_t>((2 << 20) + 4099 * i)));
        sums.push_back(sha1sum(path));
    }
    DWTest::IntegrityOriginPeer integrity;
    if (!integrity.start(home,
                         std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/integrity_origin.py",
                         shared, 256 << 10))
        GTEST_SKIP() << "the origin of shareable files did not start: " << integrity.output();
    std::vector<std::string> urls;
    for (int i = 0; i < files; ++i) {
        urls.push_back(integrity.url("/part" + std::to_string(i) + ".bin"));
        ASSERT_EQ("{\"" + urls.back() + "\":null}",
                  api("function=downloadFile&cid=0&url=" + encode(urls.back())));
    }
    for (int i = 0; i < files; ++i) {
        SCOPED_TRACE(urls[i]);
        const std::string done = waitForStatus(urls[i], "COMPLETE", 180000);
        ASSERT_EQ("COMPLETE", stringMember(done, "status")) << done;
        EXPECT_EQ(sums[i], sha1sum(stringMember(done, "path")));
    }
}

// A redirect to the agent's own ports fails the source like a bad Location: nothing of the
// agent's answers becomes this URL's file.
TEST_F(AgentReliabilityTest, RedirectIntoTheAgentItselfFailsTheSource) {
    for (size_t i = 0; i < redirects; ++i) {
        const std::string fileUrl = url("to-agent-" + std::to_string(i) + ".bin");
        SCOPED_TRACE(fileUrl);
        api("function=downloadFile&cid=0&url=" + encode(fileUrl));
        const std::string reply = waitForError(fileUrl, 10, 16);
        EXPECT_NE(std::string::npos, reply.find("\"suberror\":16,")) << reply;
        EXPECT_NE("COMPLETE", stringMember(reply, "status")) << reply;
    }
}

// An origin whose head never ends (100,000 header lines, or one line of 10 MiB): the record
// shows the failed response instead of waiting at 0 bytes.
TEST_F(AgentReliabilityTest, HeadThatNeverEndsShowsAnErrorOnTheRecord) {
    const std::string portFile = home + "/endless.port";
    const std::string endless =
        "import socket, sys, threading\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(16)\n"
        "open(sys.argv[1] + '.tmp', 'w').write(str(s.getsockname()[1]))\n"
        "import os; os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
        "def serve(c):\n"
        "    try:\n"
        "        request = c.recv(65536).decode('latin-1')\n"
        "        c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 1000\\r\\n')\n"
        "        if 'longline' in request.split('\\r\\n')[0]:\n"
        "            c.sendall(b'X-Long: ' + b'a' * (10 << 20) + b'\\r\\n')\n"
        "        else:\n"
        "            c.sendall(b'X-Line: some value\\r\\n' * 100000)\n"
        "        c.recv(1)\n"
        "    except OSError: pass\n"
        "    c.close()\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n";
    DWTest::ChildProcess origin;
    ASSERT_TRUE(origin.start({"python3", "-c", endless, portFile}, home + "/endless.out"));
    for (int i = 0; i < 1200 && !std::filesystem::exists(portFile); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::string port = DWTest::readFile(portFile);
    ASSERT_FALSE(port.empty());
    for (const char* name : {"lines.bin", "longline.bin"}) {
        const std::string fileUrl = "http://127.0.0.1:" + port + "/" + name;
        SCOPED_TRACE(fileUrl);
        api("function=downloadFile&cid=0&url=" + encode(fileUrl));
        const std::string reply = waitForError(fileUrl, 10, 12);
        EXPECT_NE(std::string::npos, reply.find("\"suberror\":12,")) << reply;
    }
    origin.stop();
}

// A control node that sends 60 KB heads without end after the login, faster than they can be
// handled (forwarded, answered, scheduled and unknown ones): the agent reads no faster than it
// takes them, so its memory stays where it was, and it stays up; dropped by the node, it logs in
// again.
class AgentHostileNodeTest : public AgentReliabilityTest {
protected:
    bool withControlNode() const override { return true; }
    std::vector<std::string> nodeOptions() const override { return {"--big-heads", "60000"}; }
    // A number member of the node's state ("" and 0 when absent).
    static int64_t number(const std::string& json, const std::string& name) {
        const size_t at = json.find("\"" + name + "\":");
        return at == std::string::npos ? 0 : std::atoll(json.c_str() + at + name.size() + 3);
    }
    int64_t logins() const {
        const std::string state = node.state();
        const size_t at = state.find("\"CLI_CN_LOGIN\"");
        return at == std::string::npos ? 0 : number(state.substr(at), "count");
    }
    // The first agent's GUID in the node's state.
    std::string guid() const {
        const std::string state = node.state();
        const std::string open = "\"guid\": \"";
        const size_t at = state.find(open);
        if (at == std::string::npos) return "";
        const size_t start = at + open.size();
        return state.substr(start, state.find('"', start) - start);
    }
    int64_t rssBytes() const {
        std::ifstream status("/proc/" + std::to_string(agent.pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
        return 0;
    }
};

TEST_F(AgentHostileNodeTest, EndlessBigHeadsLeaveMemoryFlatAndTheAgentLogsInAgain) {
    // Under the address sanitizer freed memory waits in a quarantine: without it the agent's
    // resident size is what it holds.
    ASSERT_EQ(0, stopAgent());
    const char* saved = std::getenv("ASAN_OPTIONS");
    const std::string previous = saved ? saved : "";
    setenv("ASAN_OPTIONS",
           (previous + (previous.empty() ? "" : ":") +
            "quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
               .c_str(),
           1);
    startAgent();
    if (saved)
        setenv("ASAN_OPTIONS", previous.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    ASSERT_FALSE(HasFatalFailure());

    // The bounds only end the waits of a run that hangs; a loaded machine is slow, not wrong.
    ASSERT_TRUE(waitUntil([&] { return number(node.state(), "bigHeadsSent") >= 100; }, 120000))
        << node.output();
    const int64_t before = rssBytes();
    const int64_t sentBefore = number(node.state(), "bigHeadsSent");
    int64_t peak = before;
    // 800 heads of 60 KB: three times the growth allowed, had the agent read them ahead.
    ASSERT_TRUE(waitUntil(
        [&] {
            peak = std::max(peak, rssBytes());
            return number(node.state(), "bigHeadsSent") - sentBefore >= 800;
        },
        120000));
    EXPECT_EQ(0, ::kill(agent.pid(), 0));
    EXPECT_LT(peak - before, 16ll << 20) << "from " << before << " to " << peak;

    const int64_t loggedIn = logins();
    ASSERT_EQ(200, node.drop(guid()));
    EXPECT_TRUE(waitUntil([&] { return logins() > loggedIn; }, 120000)) << node.state();
    EXPECT_EQ(0, ::kill(agent.pid(), 0));
}

}  // namespace
