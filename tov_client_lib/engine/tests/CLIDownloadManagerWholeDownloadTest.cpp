// A whole download in one process on the test clock: a record that is offline but may download
// offline is fetched from a scripted origin whose first head lacks the integrity data, falls back
// to simple download mode and completes. The manager's command drain and its per-file passes are
// driven directly, as its loop would run them once a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIManagerFixture.h"
#include "CLIScriptedSource.h"
#include "CLISharedData.h"
#include "DWFile.h"
#include "DWFileState.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
using FS = DWFileState;
const std::string S_URL = "http://127.0.0.1/m0.bin";
// The size is odd on purpose of coverage: 10,000,001 is 8 * 1,250,000 + 1, so SetUp's last 8-byte
// step has a single byte left to fill.
constexpr int64_t S_SIZE = 10'000'001;

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// `sha1sum` prints the digest, a space and the file name, so the text before the first space is
// the digest alone.
std::string sha1(const std::string& path) {
    const std::string out = DWTest::runAndCapture({"sha1sum", path});
    return out.substr(0, out.find(' '));
}

class WholeDownloadTest
    : public CLIManagerFixture<CLIScriptedSourceFactory, CLIDownloadManagerTestPeer,
                               ::testing::TestWithParam<bool>> {
protected:
    // The clock starts from a default manual clock's time instead of the fixture's S_START.
    WholeDownloadTest() : CLIManagerFixture(DWManualClock().now()) {}
    void SetUp() override {
        // `journey` and `reports` read their facts out of the captured log, so capture has to be
        // on before the manager runs.
        DWTestLog::captureAll("*,INFO+");
        dir = DWTest::makeTempDir("m0");
        fixture = dir + "/fixture.bin";
        std::string bytes(S_SIZE, '\0');
        // The fixed seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937_64 random(20261215);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            const uint64_t word = random();
            // The last word is cut to what is left: at i = 10,000,000 one byte is copied, where a
            // full eight would write past the string.
            std::memcpy(&bytes[i], &word, std::min<size_t>(8, bytes.size() - i));
        }
        DWTest::writeFile(fixture, bytes);
        factory.defaultScript.fixturePath = fixture;
        makeManager();
    }
    // This class's members are destroyed before the base's, so the manager is dropped here, while
    // they still exist.
    void TearDown() override { manager.reset(); }

    // The record as the local interface leaves it: WAITING, offline, new mechanism.
    boost::shared_ptr<CLIFileAttributes> addRecord(bool dotPart) {
        auto record = boost::shared_ptr<CLIFileAttributes>(
            new CLIFileAttributes(&global, &config, &shared, nullptr));
        record->setString(FA::S_URL, S_URL);
        record->setInt64(FA::S_CID, 0);
        record->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
        // With a dot part the record starts out at the temporary name; the test later expects this
        // same field to hold the name without ".part".
        record->setString(FA::S_PATH, dir + (dotPart ? "/m0.bin.part" : "/m0.bin"));
        if (dotPart) {
            record->setBool(FA::S_USE_DOT_PART, true);
            record->setString(FA::S_DOT_PART_EXT, ".part");
        }
        record->setString(FA::S_STATUS, FS::S_WAITING.getName());
        files.add(record->getKey(), record);
        return record;
    }
    // The state changes and the GO_SIMPLE, in order.
    std::vector<std::string> journey() {
        std::vector<std::string> steps;
        const std::string set = "Status of '" + S_URL + "' set to ";
        for (const std::string& line : DWTestLog::capturedMessages()) {
            const size_t at = line.find(set);
            if (at != std::string::npos) {
                const size_t from = at + set.size();
                // The state is the word after the prefix: "... set to WAITING ..." gives
                // "WAITING". If no space follows, `find` returns npos and `substr` stops at the
                // end of the line.
                steps.push_back(line.substr(from, line.find(' ', from) - from));
            } else if (line.find("' in GO_SIMPLE.") != std::string::npos) {
                steps.push_back("GO_SIMPLE");
            }
        }
        return steps;
    }
    // The codes of the state reports built (sent or held back), in order.
    std::vector<int> reports() {
        // A name's index is its report code, so the order of this table must match the codes:
        // "Integrity" is 3 and "DLComplete" is 4.
        static const char* const names[] = {"Start",      "Resume",   "Pause", "Integrity",
                                            "DLComplete", "Complete", "Error"};
        std::vector<int> kinds;
        for (const std::string& line : DWTestLog::capturedMessages()) {
            if (line.find("state reporting message: 'DlmState=") == std::string::npos) continue;
            for (int code = 0; code < 7; ++code)
                if (line.find("+" + std::string(names[code]) + "+") != std::string::npos)
                    kinds.push_back(code);
        }
        return kinds;
    }

    std::string dir;
    std::string fixture;
};

TEST_P(WholeDownloadTest, OfflineRecordCompletesInSimpleMode) {
    const bool dotPart = GetParam();
    const boost::shared_ptr<CLIFileAttributes> record = addRecord(dotPart);
    // The record must be taken up without a connection, so the test is void if the global data
    // already says connected.
    ASSERT_FALSE(global.test(CLIGlobalData::connectedToCn));
    CLIDownloadManager::downloadFile(&global, &shared, &config, record);

    CLIDownloadManagerTestPeer peer(*manager);
    // States are single objects compared by address. The bound of 20 passes ends a download that
    // never completes, and the assertion after the loop then reports it.
    for (int pass = 0; pass < 20 && &record->getFileState() != &FS::S_COMPLETE; ++pass) {
        peer.filesPass();
        // The clock counts microseconds, so each pass is one microsecond more than a second after
        // the last.
        clock.advance(1'000'001);
    }
    ASSERT_EQ(&FS::S_COMPLETE, &record->getFileState());
    // The manager has let go of its file by now; the record lives on through the test's own
    // pointer.
    EXPECT_EQ(0u, peer.fileCount());

    const std::string path = record->getString(FA::S_PATH);
    EXPECT_EQ(dir + "/m0.bin", path);
    EXPECT_FALSE(DWFileExists(dir + "/m0.bin.part"));
    EXPECT_EQ(static_cast<uint64_t>(S_SIZE), DWFileSize(path));
    // `addRecord` sets no size, so this value was filled in during the download.
    EXPECT_EQ(S_SIZE, record->calc64(FA::S_SIZE));
    EXPECT_EQ(sha1(fixture), sha1(path));
    EXPECT_EQ("no_valid_version_header", record->getString(FA::S_SIMPLE_DOWNLOAD_REASON));

    // The WAITING that `addRecord` stores is not in this list; the one here follows GO_SIMPLE,
    // when the file is queued again for its second DOWNLOADING.
    std::vector<std::string> expected = {"DOWNLOADING", "GO_SIMPLE", "WAITING", "DOWNLOADING"};
    if (dotPart) expected.push_back("MOVING");
    expected.push_back("COMPLETE");
    EXPECT_EQ(expected, journey());
    // By the table in `reports` these are DLComplete, Integrity and Complete, the same with and
    // without a dot part, with no Start or Error.
    EXPECT_EQ((std::vector<int>{4, 3, 5}), reports());
}

INSTANTIATE_TEST_SUITE_P(DotPart, WholeDownloadTest, ::testing::Bool());

}  // namespace
