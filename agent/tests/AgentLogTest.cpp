// What the agent writes to its log folder at the finest level: the origin credentials and
// cookies a page hands over, and a value it was refused, appear in no line of any log file.
#include <map>

#include "AgentFixture.h"
#include "DWStrUtils.h"

namespace {

using namespace AgentTest;

class AgentLogTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        DWTest::writeFile(www + "/f.bin", randomBytes(200000));
    }
    std::string logFilter() const override { return "*,TRACE+"; }
};

// Every regular file in a "Logs" folder below the folder (with the rotated ".upload" copies),
// with its text.
std::vector<std::pair<std::string, std::string>> logFilesBelow(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        const std::string path = entry.path().string();
        if (entry.is_regular_file() && path.find("/Logs/") != std::string::npos)
            files.emplace_back(path, DWTest::readFile(path));
    }
    return files;
}

TEST_F(AgentLogTest, SecretsOfARequestReachNoLogFile) {
    const std::string fileUrl = url("f.bin");
    const std::vector<std::string> secrets = {"BasicSecret4711", "QuerySecret4712",
                                              "CookieSecret4713", "RefusedSecret4714"};
    const std::string reply = api("function=downloadFile&cid=0&url=" + encode(fileUrl) +
                                  "&basicauth=" + encode("user:" + secrets[0]) +
                                  "&queryauth=" + encode("t=" + secrets[1]) +
                                  "&cookiestring=" + encode("session=" + secrets[2]));
    EXPECT_EQ("{\"" + fileUrl + "\":null}", reply);
    const std::string refused = api(
        "function=setFileAttribute&url=" + encode(fileUrl) + "&name=basicAuth&value=" + secrets[3],
        true);
    EXPECT_NE(std::string::npos, refused.find("Could not set file attribute")) << refused;
    const std::string done = waitForStatus(fileUrl, "COMPLETE", 60000);
    EXPECT_EQ("COMPLETE", stringMember(done, "status")) << done;
    ASSERT_EQ(0, stopAgent());

    // The log lines name the calls, with the secrets masked.
    const auto logs = logFilesBelow(home);
    ASSERT_FALSE(logs.empty()) << "no log files below " << home;
    std::string all;
    for (const auto& [name, text] : logs) all += text;
    EXPECT_NE(std::string::npos, all.find("Received web proxy request 'GET /api?function="));
    EXPECT_NE(std::string::npos, all.find("Refused to set key 'basicAuth'"));
    for (const std::string& secret : secrets)
        for (const auto& [name, text] : logs)
            EXPECT_EQ(std::string::npos, text.find(secret)) << secret << " in " << name;
}

// A start as a development run makes it: an empty client.ini, the hosts in the local overlay
// client.ini.debug, a control node of its own, the lines on the terminal. Its first 10 s
// repeat no line more than twice:
// each configuration read and each pass of the log uploader used to say the same again.
class AgentStartLogTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {}
    bool withControlNode() const override { return true; }
    void beforeAgentStart() override {
        const std::string ini = data + "/client.ini";
        DWTest::writeFile(data + "/client.ini.debug", DWTest::readFile(ini));
        DWTest::writeFile(ini, "");
        started = std::chrono::steady_clock::now();
    }
    std::chrono::steady_clock::time_point started;
};

// Seconds of the day of a line's "YYMMDD_HHMMSS: " stamp (after the "V(...):" prefix once that
// is known); -1 without one. after: where the line's text begins.
int stampSeconds(const std::string& line, size_t& after) {
    const size_t prefix = line.rfind("V(", 0) == 0 ? line.find("):") : std::string::npos;
    const size_t at = prefix == std::string::npos ? 0 : prefix + 2;
    if (line.size() < at + 15 || line[at + 6] != '_' || line.compare(at + 13, 2, ": ") != 0)
        return -1;
    const std::string clock = line.substr(at + 7, 6);
    if (clock.find_first_not_of("0123456789") != std::string::npos) return -1;
    after = at + 15;
    return std::stoi(clock.substr(0, 2)) * 3600 + std::stoi(clock.substr(2, 2)) * 60 +
           std::stoi(clock.substr(4, 2));
}

TEST_F(AgentStartLogTest, TheFirstTenSecondsRepeatNoLine) {
    // The window is the test's subject: its end is waited for, then the terminal's lines read.
    std::this_thread::sleep_until(started + std::chrono::seconds(12));
    const std::string output = DWTest::readFile(home + "/agent.out");
    std::vector<std::string> lines;
    DWSplitList(lines, output, "\n", false, false);
    std::map<std::string, int> counts;
    int first = -1;
    for (const std::string& line : lines) {
        size_t after = 0;
        const int second = stampSeconds(line, after);
        if (second < 0) continue;
        if (first < 0) first = second;
        if ((second - first + 86400) % 86400 >= 10) break;
        ++counts[line.substr(after)];
    }
    ASSERT_FALSE(counts.empty()) << output;
    int overlay = 0;
    for (const auto& [text, count] : counts) {
        EXPECT_LE(count, 2) << text;
        if (text.find("Using local [client.ini] settings from [client.ini.debug].") !=
            std::string::npos)
            overlay += count;
    }
    EXPECT_EQ(1, overlay);
}

}  // namespace
