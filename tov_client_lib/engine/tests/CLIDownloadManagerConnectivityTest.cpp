// The Zuri connectivity sample of the download manager, counted directly (as the Driftwing
// sources do when they end) on a manager whose thread is not started.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadManager_File.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIManagerFixture.h"
#include "CLISharedData.h"
#include "DWFileState.h"
#include "DWLog.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
using CLIEngineTestFakes::CLITestObjectFactory;

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

std::string address(const std::string& natType) {
    return "g(lan:udp:10.0.0.2:4000" + (natType.empty() ? "" : ";" + natType + ":192.0.2.9:5000") +
           ")";
}

const std::string S_FULL_CONE = "fullcone:udp";
// Matches the threshold warning whatever its percentage, since the number comes before the "%".
const std::string S_WARNING = "% is below threshold (";

// Attempts add up in the manager across calls of count(), so the totals a test expects are running
// sums until a warning restarts the sample.
class ConnectivityTest : public CLIManagerFixture<CLITestObjectFactory> {
protected:
    ConnectivityTest() : CLIManagerFixture(DWManualClock().now()) {}
    void SetUp() override {
        DWTestLog::captureAll("*,INFO+");
        // The dump prints this address back, which the last of the first six warnings is checked
        // for.
        global.setString(CLIGlobalData::megaAddress, address(S_FULL_CONE));
        makeManager({.files = false});
    }
    // The failures come first and the successes after them: count(3, 2) reports failed, failed,
    // succeeded.
    void count(int attempts, int failures, const std::string& natType = S_FULL_CONE) {
        for (int i = 0; i < attempts; ++i)
            manager->countMegaConnection(address(natType), i >= failures);
    }
    // The manager's warnings, in order.
    std::vector<std::string> warnings() {
        std::vector<std::string> found;
        for (const auto& line : DWTestLog::capturedOn(DWLogCh::CLI_DOWNLOAD_MANAGER))
            if (line.severity == DWLog::WARN.toString()) found.push_back(line.message);
        return found;
    }
    // With nothing captured this is an empty string, so a find() on it yields npos and the
    // expectation fails instead of reading past the end.
    std::string lastCountLine() {
        const auto lines = DWTestLog::capturedWith("Current Zuri connectivity, attempts: ");
        return lines.empty() ? "" : lines.back().message;
    }
};

TEST_F(ConnectivityTest, WithoutAThresholdNoSampleWarns) {
    // All 500 attempts fail, yet the total still reads 500 afterwards: without a warning nothing
    // restarts the sample.
    count(500, 500);
    EXPECT_EQ(0u, DWTestLog::countLogged(S_WARNING));
    EXPECT_NE(std::string::npos,
              lastCountLine().find("attempts: 500 failures: 500 connectivity: 0%"));
}

// A sample of 200 warns only on its 201st attempt; the dump follows and the sample restarts.
TEST_F(ConnectivityTest, ASampleBelowTheThresholdDumpsAndRestarts) {
    config.importFile("connectivitywarnthreshold=50\nconnectivitysamplesize=200\n", false);
    count(50, 0);
    // 50 successes in 200 attempts are 25%, already under the threshold of 50, but the sample must
    // exceed 200 before it is judged.
    count(150, 150);
    EXPECT_EQ(0u, DWTestLog::countLogged(S_WARNING));
    EXPECT_NE(std::string::npos,
              lastCountLine().find("attempts: 200 failures: 150 connectivity: 25%"));
    // Leaves only the output of the 201st attempt for the checks below.
    DWTestLog::clearCaptured();
    // 50 successes in 201 attempts are 24.87%, shown as 24%.
    count(1, 1);

    const std::string natText = "\nConnectivity per NAT type\n" + std::string(34, '-') +
                                "\n  fullcone:udp: 24%, attempts: 201, failures: 151\n";
    const std::string filesText =
        "\nTotal number of active Files: 0\n" + std::string(44, '-') + "\n";
    const std::vector<std::string> first = warnings();
    // An assertion, because the fixed indexes below would run past a shorter vector.
    ASSERT_EQ(6u, first.size());
    // Each message ends with the line feed of its log line.
    EXPECT_EQ("Zuri connectivity 24% is below threshold (50%), attempts: 201 failures: 151\n",
              first[0].substr(first[0].find("Zuri connectivity")));
    // Cutting at the first line feed drops the log line's prefix; the added "\n" is the one that
    // ends the message.
    EXPECT_EQ(natText + "\n", first[1].substr(first[1].find('\n')));
    EXPECT_EQ(filesText + "\n", first[2].substr(first[2].find('\n')));
    EXPECT_NE(std::string::npos, first[3].find("[max, send: "));
    EXPECT_NE(std::string::npos, first[4].find("Not currently online"));
    EXPECT_NE(std::string::npos, first[5].find("My Zuri address: " + address(S_FULL_CONE)));
    // This line goes to another channel, so warnings() does not include it.
    EXPECT_EQ(1u, DWTestLog::capturedOn(DWLogCh::DW_SYSTEM_MONITOR).size());
    // There is no earlier warning to refer to yet, hence six messages here and seven the next
    // time.
    EXPECT_EQ(0u, DWTestLog::countLogged("Last connectivity warn"));
    // Only the heading remains: the restart empties the per-NAT counts along with the totals.
    EXPECT_EQ("\nConnectivity per NAT type\n" + std::string(34, '-') + "\n",
              manager->getNatConnectivityText());

    // The next sample starts from nothing; its warning tells how long ago the first was.
    global.setBool(CLIGlobalData::connectedToCn, true);
    // 90,000,000 microseconds are 90 seconds, reported below as "1.50m".
    clock.advance(90'000'000);
    DWTestLog::clearCaptured();
    count(1, 1);
    EXPECT_NE(std::string::npos, lastCountLine().find("attempts: 1 failures: 1 connectivity: 0%"));
    // With the single attempt above this makes 201 failures, just past the sample size again.
    count(200, 200);
    const std::vector<std::string> second = warnings();
    // The "Last connectivity warn" line at index 1 shifts the later ones by one, so the online
    // state moves from index 4 to 5.
    ASSERT_EQ(7u, second.size());
    EXPECT_NE(std::string::npos, second[0].find("attempts: 201 failures: 201"));
    EXPECT_NE(std::string::npos, second[1].find("Last connectivity warn 1.50m ago."));
    EXPECT_NE(std::string::npos, second[5].find("Online for: "));
}

TEST_F(ConnectivityTest, PercentagesAreTruncatedPerNatType) {
    // One success in three is 33%; the two in three of the next line give 66%, where rounding
    // would give 67%.
    count(3, 2, "symmetric:udp");
    count(3, 1, "restrictedcone:udp");
    count(5, 4, S_FULL_CONE);
    count(2, 0, "");
    count(1, 0, "tcpfwy:udp");  // folded into the LAN form: no NAT type
    // Entries are sorted by NAT type, not by order of arrival; the empty type comes first and
    // holds 2 + 1 = 3 attempts.
    EXPECT_EQ("\nConnectivity per NAT type\n" + std::string(34, '-') +
                  "\n  : 100%, attempts: 3, failures: 0"
                  "\n  fullcone:udp: 20%, attempts: 5, failures: 4"
                  "\n  restrictedcone:udp: 66%, attempts: 3, failures: 1"
                  "\n  symmetric:udp: 33%, attempts: 3, failures: 2\n",
              manager->getNatConnectivityText());
    // 3 + 3 + 5 + 2 + 1 = 14 attempts and 2 + 1 + 4 = 7 failures over all NAT types.
    EXPECT_NE(std::string::npos,
              lastCountLine().find("attempts: 14 failures: 7 connectivity: 50%"));
}

TEST_F(ConnectivityTest, TheFilesTextNumbersTheOpenDownloads) {
    const char* const states[] = {"DOWNLOADING", "PAUSED"};
    for (int i = 0; i < 2; ++i) {
        auto record = boost::shared_ptr<CLIFileAttributes>(
            new CLIFileAttributes(&global, &config, &shared, nullptr));
        record->setString(FA::S_URL, "http://127.0.0.1/f" + std::to_string(i));
        record->setInt64(FA::S_CID, 3);
        record->setString(FA::S_STATUS, states[i]);
        peer->addFile(std::make_unique<CLIDownloadManager::File>(&config, &shared, &global,
                                                                 manager.get(), record));
    }
    // Neither file has been given a source, so both entries show zero counts.
    const std::string entry =
        "  Source counts by direction: [up: 0, down: 0]\n"
        "  Source counts by transport: [dwp: 0, driftwing: 0, all: 0]\n";
    EXPECT_EQ("\nTotal number of active Files: 2\n" + std::string(44, '-') + "\n" +
                  "#1 '3:http://127.0.0.1/f0' status: DOWNLOADING\n" + entry +
                  "#2 '3:http://127.0.0.1/f1' status: PAUSED\n" + entry,
              manager->getFilesStatusText());
    for (const char* key : {"3:http://127.0.0.1/f0", "3:http://127.0.0.1/f1"})
        peer->removeFile(key);
}

}  // namespace
