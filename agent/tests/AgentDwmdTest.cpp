// A customer's download under the older mechanism in the real agent: a record of customer 78333
// left in the state file resumes once the agent is online, the development control node's search
// result names its integrity metadata file, and the agent fetches that file from DWMDServerURL
// (nginx) through the factory's downloader and checks every hash block against it. Without a
// metadata file the download pauses once its retries are used up.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AgentFixture.h"

namespace {

using namespace AgentTest;

const char* const S_NAME = "customer.bin";
constexpr int S_CID = 78333;
// Three whole hash blocks of 256 KiB and a short fourth.
constexpr size_t S_SIZE = 3 * 262144 + 1000;

class AgentDwmdTest : public AgentFixture {
protected:
    void prepareOrigin(std::string&) override {
        content = randomBytes(S_SIZE);
        DWTest::writeFile(www + "/" + S_NAME, content);
        std::filesystem::create_directories(www + "/dwmd");
        int status = -1;
        metadataHash = DWTest::runAndCapture(
            {"python3", std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/make_dwmd.py",
             www + "/dwmd", "--size", std::to_string(S_SIZE), "--data", www + "/" + S_NAME},
            &status);
        while (!metadataHash.empty() && metadataHash.back() == '\n') metadataHash.pop_back();
        ASSERT_EQ(0, status) << metadataHash;
        ASSERT_EQ(40u, metadataHash.size()) << metadataHash;
    }
    bool withControlNode() const override { return true; }
    std::vector<std::string> nodeOptions() const override {
        if (!withMetadata()) return {};
        return {"--metadata", fileUrl() + "=" + metadataHash + "," + std::to_string(S_SIZE)};
    }
    void beforeAgentStart() override {
        DWTest::writeFile(data + "/client.ini",
                          commonIni + "DWMDServerURL=http://" + nginx.address() + "/dwmd/\n");
        // The state file's form of a record: "<cid>:<url>"; the agent forgets a record whose
        // file is gone.
        const std::string url = fileUrl();
        DWTest::writeFile(target(), "");
        DWTest::writeFile(data + "/tov_state.json",
                          "{\"updates\":{\"files\":{\"" + std::to_string(S_CID) + ":" + url +
                              "\":{\"cid\":" + std::to_string(S_CID) + ",\"url\":\"" + url +
                              "\",\"originurl\":\"" + url + "\",\"name\":\"" + S_NAME +
                              "\",\"path\":\"" + target() + "\",\"status\":\"WAITING\"}}}}");
    }
    virtual bool withMetadata() const { return true; }
    std::string fileUrl() const { return "http://" + nginx.address() + "/" + S_NAME; }
    std::string target() const { return home + "/" + S_NAME; }
    // Polls the agent's logs for the text; the logs last read.
    std::string waitForLog(const std::string& text, int timeoutMs) {
        std::string logs;
        waitUntil(
            [&] {
                logs = allLogs(data);
                return logs.find(text) != std::string::npos;
            },
            timeoutMs);
        return logs;
    }

    std::string content, metadataHash;
};

TEST_F(AgentDwmdTest, TheMetadataFileVerifiesTheDownload) {
    const std::string url = fileUrl();
    const std::string completed =
        waitForLog("Status of '" + url + "' set to COMPLETE from DOWNLOADING", 180000);
    EXPECT_NE(std::string::npos,
              completed.find("Status of '" + url + "' set to COMPLETE from DOWNLOADING"));
    EXPECT_NE(std::string::npos,
              completed.find("Downloading integrity file for '" + url + "' from 'http://" +
                             nginx.address() + "/dwmd/" + metadataHash + ".dwmd'"))
        << completed;
    EXPECT_NE(std::string::npos,
              completed.find("Successfully downloaded integrity file for '" + url + "'"));
    EXPECT_NE(std::string::npos,
              completed.find("' for '" + url + "', successfully loaded partial file hashes"));
    EXPECT_EQ(std::string::npos, completed.find("failing retrieval of integrity file"));
    EXPECT_EQ(std::string::npos, completed.find("Integrity file hash mismatch"));
    // Every hash block, the short last one too, matched its digest the first time.
    EXPECT_EQ(std::string::npos, completed.find("Partial file hash mismatch"));
    EXPECT_TRUE(content == DWTest::readFile(target()));
    // The metadata file stays in the cache for the next opening.
    bool kept = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data))
        if (entry.path().filename() == metadataHash + ".dwmd") kept = true;
    EXPECT_TRUE(kept);
}

class AgentNoDwmdTest : public AgentDwmdTest {
protected:
    bool withMetadata() const override { return false; }
};

TEST_F(AgentNoDwmdTest, WithoutAMetadataFileTheCompleteDownloadPauses) {
    const std::string url = fileUrl();
    const std::string logs =
        waitForLog("Completed file download, but failing retrieval of integrity file for '" + url +
                       "' after 3 retries, pausing",
                   180000);
    EXPECT_NE(std::string::npos, logs.find("Received search result with no metadata for '" + url))
        << logs;
    EXPECT_NE(std::string::npos,
              logs.find("Completed file download, but failing retrieval of integrity file for '" +
                        url + "' after 3 retries, pausing"));
}

}  // namespace
