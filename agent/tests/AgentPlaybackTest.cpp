// Players read a video through serveFile while the agent is still downloading it: ffprobe reads
// the container, a headless chromium plays it in a <video>, aria2c fetches it over several
// connections. nginx delivers the video slowly, so each check runs while the record is
// DOWNLOADING and the served bytes stop short of what has arrived.
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "AgentFixture.h"

namespace {

using namespace AgentTest;

// The page that chromium opens: it plays the video named after "#" and reports what the element
// says through a request to its own server, whose log the test reads.
const char* const S_PAGE = R"(<!doctype html>
<video id="v" muted autoplay preload="auto"></video>
<script>
const v = document.getElementById('v');
let reported = false;
function report(what) {
  if (reported) return;
  reported = true;
  fetch('/result?' + what + '&readyState=' + v.readyState + '&duration=' + v.duration +
        '&currentTime=' + v.currentTime + '&error=' + (v.error ? v.error.code : 0));
}
v.addEventListener('timeupdate', () => { if (v.currentTime >= 1) report('played'); });
v.addEventListener('error', () => report('failed'));
v.src = decodeURIComponent(location.hash.substring(1));
v.play().catch((e) => report('refused=' + encodeURIComponent(e.name)));
</script>
)";

// The name=value pairs of a query string.
std::map<std::string, std::string> queryValues(const std::string& query) {
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        values[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
        start = end + 1;
    }
    return values;
}

class AgentPlaybackTest : public AgentFixture {
protected:
    void prepareOrigin(std::string& locations) override {
        if (!DWTest::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed to make the video";
        // 20 s of test picture and tone at a constant 1.2 Mbit/s (about 3 MB), the index in
        // front as players need it to start before the end has arrived.
        std::vector<std::string> make = {"ffmpeg"};
        std::istringstream options(
            "-nostdin -v error -y -f lavfi -i testsrc=duration=20:size=320x240:rate=25 -f lavfi "
            "-i sine=duration=20 -c:v libx264 -preset ultrafast -b:v 1200k -minrate 1200k "
            "-maxrate 1200k -bufsize 1200k -x264-params nal-hrd=cbr -c:a aac -movflags +faststart");
        for (std::string option; options >> option;) make.push_back(option);
        make.push_back(www + "/video.mp4");
        int status = -1;
        const std::string log = DWTest::runAndCapture(make, &status);
        ASSERT_EQ(0, status) << log;
        videoSha1 = sha1sum(www + "/video.mp4");
        // About 33 s to download at 96 KiB/s: longer than any check needs; a second of
        // playback arrives in under two.
        locations = "  location /video.mp4 { limit_rate 96k; }\n";
    }

    // Starts the download and waits until it runs; false when it does not.
    bool startDownload() {
        videoUrl = url("video.mp4");
        api("function=downloadFile&cid=0&url=" + encode(videoUrl));
        const std::string reply = waitForStatus(videoUrl, "DOWNLOADING", 30000);
        return stringMember(reply, "status") == "DOWNLOADING";
    }
    std::string status() { return stringMember(attributes(videoUrl), "status"); }
    // serveFile responses whose sockets the download engine has not given back to the local
    // interface yet, from the agent's log: requests received less sockets transferred back.
    long lentSockets() {
        const std::string log = DWTest::readFile(home + "/agent.out");
        long lent = 0;
        for (size_t at = log.find("Received 'serveFile' request"); at != std::string::npos;
             at = log.find("Received 'serveFile' request", at + 1))
            ++lent;
        const std::string back = "Transferred ";
        for (size_t at = log.find(back); at != std::string::npos; at = log.find(back, at + 1)) {
            char* end = nullptr;
            const long count = std::strtol(log.c_str() + at + back.size(), &end, 10);
            const std::string unit = " socket(s).";
            if (log.compare(static_cast<size_t>(end - log.c_str()), unit.size(), unit) == 0)
                lent -= count;
        }
        return lent;
    }

    std::string videoUrl, videoSha1;
};

TEST_F(AgentPlaybackTest, FfprobeReadsTheServedContainer) {
    if (!DWTest::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe (ffmpeg) is needed";
    ASSERT_TRUE(startDownload()) << attributes(videoUrl);
    const std::string probe =
        DWTest::runAndCapture({"timeout", "120", "ffprobe", "-v", "error", "-show_entries",
                               "format=duration:stream=codec_type", "-of",
                               "default=noprint_wrappers=1", servedUrl(videoUrl)});
    EXPECT_EQ("DOWNLOADING", status()) << "the check ran after the download; slow the origin";
    EXPECT_NE(std::string::npos, probe.find("codec_type=video")) << probe;
    EXPECT_NE(std::string::npos, probe.find("codec_type=audio")) << probe;
    EXPECT_NE(std::string::npos, probe.find("duration=20.0")) << probe;
}

TEST_F(AgentPlaybackTest, ChromiumPlaysTheServedVideo) {
    if (!DWTest::haveProgram("chromium")) GTEST_SKIP() << "chromium is needed";
    const std::string site = home + "/site";
    std::filesystem::create_directories(site);
    DWTest::writeFile(site + "/page.html", S_PAGE);
    const uint16_t port = DWTest::freeTcpPort();
    const std::string siteLog = home + "/site.log";
    DWTest::ChildProcess server;
    ASSERT_TRUE(server.start({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                              "--directory", site, std::to_string(port)},
                             siteLog));
    ASSERT_TRUE(DWTest::waitForTcpPort(port, 30000)) << DWTest::readFile(siteLog);
    ASSERT_TRUE(startDownload()) << attributes(videoUrl);

    DWTest::ChildProcess browser;
    ASSERT_TRUE(browser.start(
        {"env", "TMPDIR=" + home, "chromium", "--headless", "--no-sandbox", "--disable-gpu",
         "--no-first-run", "--mute-audio", "--autoplay-policy=no-user-gesture-required",
         "--user-data-dir=" + home + "/chromium",
         "http://127.0.0.1:" + std::to_string(port) + "/page.html#" + encode(servedUrl(videoUrl))},
        home + "/chromium.out"));
    // The page reports once it has played a second, or on an error.
    std::string query;
    for (int waited = 0; waited < DWTest::scaledMs(120000) && query.empty(); waited += 200) {
        const std::string log = DWTest::readFile(siteLog);
        const size_t at = log.find("GET /result?");
        if (at != std::string::npos) {
            const size_t start = at + 12;
            query = log.substr(start, log.find(' ', start) - start);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    const std::string during = status();
    browser.stop();
    // The agent lets go of the browser's connections once the browser is gone. It is not
    // stopped before: stopping while it holds them is a fault of its own
    // (AgentDownloadTest.StopWhileAResponseWaitsForBytesEndsCleanly).
    for (int waited = 0; waited < DWTest::scaledMs(30000) && lentSockets() > 0; waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, lentSockets()) << attributes(videoUrl);
    ASSERT_FALSE(query.empty()) << "no report from the page\n"
                                << DWTest::readFile(siteLog) << attributes(videoUrl);
    EXPECT_EQ("DOWNLOADING", during) << "the check ran after the download; slow the origin";
    std::map<std::string, std::string> values = queryValues(query);
    EXPECT_EQ(1u, values.count("played")) << query;
    EXPECT_GE(std::atoi(values["readyState"].c_str()), 2) << query;
    EXPECT_NEAR(20.0, std::atof(values["duration"].c_str()), 0.5) << query;
    EXPECT_GE(std::atof(values["currentTime"].c_str()), 1.0) << query;
}

TEST_F(AgentPlaybackTest, Aria2cFetchesTheServedVideoOverSeveralConnections) {
    if (!DWTest::haveProgram("aria2c")) GTEST_SKIP() << "aria2c is needed";
    ASSERT_TRUE(startDownload()) << attributes(videoUrl);
    // Pieces of 1 MiB (the smallest aria2c splits) so that the video goes over four connections;
    // the later ones wait for their bytes to arrive.
    int exitStatus = -1;
    const std::string log =
        DWTest::runAndCapture({"timeout", "200", "aria2c", "-q", "-x4", "-s4", "-k1M",
                               "--timeout=120", "--file-allocation=none", "--allow-overwrite=true",
                               "-d", home, "-o", "served.mp4", servedUrl(videoUrl)},
                              &exitStatus);
    EXPECT_EQ(0, exitStatus) << log;
    EXPECT_EQ(videoSha1, sha1sum(home + "/served.mp4")) << attributes(videoUrl);
    // One served response per connection aria2c opened; the log is whole once the agent ended.
    EXPECT_EQ(0, stopAgent());
    const std::string agentLog = DWTest::readFile(home + "/agent.out");
    size_t responses = 0;
    for (size_t at = agentLog.find("Sending HTTP response for cached file");
         at != std::string::npos;
         at = agentLog.find("Sending HTTP response for cached file", at + 1))
        ++responses;
    EXPECT_GE(responses, 2u) << agentLog;
}

}  // namespace
