// The agent's factory gives a real per-file download the real HTTP origin source: a record for a
// file on nginx completes in one process, on the manager's passes driven by the test. nginx sends
// no integrity data, so the download falls back to simple download mode, whose single request
// carries no Range.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_FileHttpSeam.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DWFile.h"
#include "DWFileState.h"
#include "NginxPeer.h"
#include "ObjectFactory.h"
#include "TestLog.h"
#include "TestSupport.h"

class CLIDownloadManagerTestPeer {
public:
    explicit CLIDownloadManagerTestPeer(CLIDownloadManager& manager) : m(manager) {}
    // The manager's thread start and end, run on the test's thread.
    void start() { m.onThreadStartup(); }
    void stop() { m.onThreadShutdown(); }
    // What one loop pass does for the files.
    void pass() {
        m._processCommands();
        if (!m._cidURLFileMap.empty()) m._updateFiles();
        m._closeQueuedSockets();
    }
    size_t fileCount() const { return m._cidURLFileMap.size(); }

private:
    CLIDownloadManager& m;
};

namespace {

using FA = DWFileAttributes;
using FS = DWFileState;
constexpr int64_t S_SIZE = 3'000'017;

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

std::string sha1(const std::string& path) {
    const std::string out = DWTest::runAndCapture({"sha1sum", path});
    return out.substr(0, out.find(' '));
}

class AgentObjectFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll("*,INFO+");
        dir = DWTest::makeTempDir("agentorigin");
        std::string bytes(S_SIZE, '\0');
        std::mt19937_64 random(20261215);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            const uint64_t word = random();
            std::memcpy(&bytes[i], &word, std::min<size_t>(8, bytes.size() - i));
        }
        DWTest::writeFile(dir + "/origin.bin", bytes);
        ASSERT_TRUE(nginx.start(dir, dir, "  access_log " + dir + "/ranges.log ranges;\n"));
        files.setClientData(&config, &shared, &global);
        manager = std::make_unique<CLIDownloadManager>(&shared, &global, nullptr, &config, &files,
                                                       nullptr, nullptr, nullptr, nullptr, factory);
    }
    void TearDown() override {
        manager.reset();
        DWTest::runAndCapture({"rm", "-rf", dir});
    }

    CLIConfig config{"", false};
    CLIGlobalData global{config};
    CLISharedData shared{DWTest::makeTempDir("agentorigins"), "data.dat", &config};
    CLIFileCollection files;
    Cli::AgentObjectFactory factory{&global, &config, DWClock()};
    std::unique_ptr<CLIDownloadManager> manager;
    DWTest::NginxPeer nginx;
    std::string dir;
};

TEST_F(AgentObjectFactoryTest, CustomerZeroRecordCompletesFromNginx) {
    const std::string url = nginx.url("/origin.bin");
    auto record = boost::shared_ptr<CLIFileAttributes>(
        new CLIFileAttributes(&global, &config, &shared, nullptr));
    record->setString(FA::S_URL, url);
    record->setString(FA::S_ORIGINURL, url);
    record->setInt64(FA::S_CID, 0);
    record->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
    record->setString(FA::S_PATH, dir + "/download.bin");
    record->setString(FA::S_STATUS, FS::S_WAITING.getName());
    files.add(record->getKey(), record);

    CLIDownloadManagerTestPeer peer(*manager);
    peer.start();
    CLIDownloadManager::downloadFile(&global, &shared, &config, record);
    for (int pass = 0; pass < 3000 && &record->getFileState() != &FS::S_COMPLETE; ++pass) {
        peer.pass();
        usleep(2000);
    }
    peer.stop();
    ASSERT_EQ(&FS::S_COMPLETE, &record->getFileState());
    EXPECT_EQ(S_SIZE, record->calc64(FA::S_SIZE));
    EXPECT_EQ(sha1(dir + "/origin.bin"), sha1(dir + "/download.bin"));
    EXPECT_EQ("no_valid_version_header", record->getString(FA::S_SIMPLE_DOWNLOAD_REASON));
    EXPECT_LE(1u, DWTestLog::countLogged("Opened connection to '" + nginx.address() + "'"));
    // The first request asks for a range; simple download mode's asks for the whole file.
    const std::string ranges = DWTest::readFile(dir + "/ranges.log");
    EXPECT_NE(std::string::npos, ranges.find("/origin.bin bytes=0-")) << ranges;
    EXPECT_NE(std::string::npos, ranges.find("/origin.bin -")) << ranges;
}

}  // namespace
