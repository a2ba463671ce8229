// The housekeeping thread's licence-agreement steps: accepteula.txt intake, the first-acceptance
// announcements, the CLI_CN_EULA resends and the end of an upload pause; on a test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWJson.h"
#include "DWJsonLocking.h"
#include "DWLog.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// Test programs set the library up once: gtest runs SetUp before the first test and TearDown after
// the last. A registered environment belongs to gtest, which deletes it, so s_library must not be
// deleted here.
class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { DWInit("zorvan"); }
    void TearDown() override { DWShutdown(); }
};
::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// Seconds, as is nowSec; the brain's clock gets the same moment in microseconds.
const int64_t T0_SEC = 1700000000;

class EulaTest : public ::testing::Test {
protected:
    // The folder has to exist before build, which hands it to the shared data and stores it as the
    // install path.
    void SetUp() override {
        DWTestLog::startCapture();
        DWLog::s_channelConfig.setFilterFromString("*,INFO+");
        folder = DWTest::makeTempDir("eula");
        eulaFile = folder + "/accepteula.txt";
        build("");
    }
    void TearDown() override {
        brain.reset();
        DWLog::s_channelConfig.setFilterFromString("");
    }

    // Makes a fresh set of client objects over the same folder, so files on disk stay while the
    // in-memory state starts anew. The brain goes first because it was given raw pointers to the
    // others, and the configuration is replaced last because the global and shared data were built
    // on it.
    void build(const std::string& ini) {
        brain.reset();
        shared.reset();
        global.reset();
        config = std::make_unique<CLIConfig>(ini, false);
        global = std::make_unique<CLIGlobalData>(*config);
        shared = std::make_unique<CLISharedData>(folder, "data.dat", config.get());
        // The file collection is one object for the whole test, so each rebuild must point it at
        // the new objects before a brain is built on it.
        files.setClientData(config.get(), shared.get(), global.get());
        global->setString(CLIGlobalData::installPath, folder);
        brain = std::make_unique<CLIBrain>(shared.get(), global.get(), config.get(), nullptr,
                                           &files, nullptr);
        // The lambda reads nowSec at each call, so a test moves time just by changing the field.
        // 1700000000 seconds reach the brain as 1700000000000000 microseconds.
        brain->setClock([this] { return nowSec * 1000000; });
    }

    std::vector<std::string> recent() {
        std::vector<std::string> out;
        global->getStringsInArray(CLIGlobalData::recentEulaVersions, out);
        return out;
    }
    // The queue's messages as start line plus "name=value" of each header.
    std::vector<std::string> drain(const std::string& queue) {
        // Popping empties the queue, so a second call shows only what was queued after the first.
        // Just the two headers listed below are added, in that fixed order and only when present;
        // other headers do not show up in a comparison.
        std::vector<std::string> out;
        std::string text;
        while (shared->queuePopFront(queue, text)) {
            DWData message;
            DWData::deserialize(text, message, false);
            std::string line = message.getStartLine();
            for (const char* name : {"UploadStatus", "AddReason"})
                if (message.hasHeader(name))
                    line += std::string(" ") + name + "=" + message.getHeader(name);
            out.push_back(line);
        }
        return out;
    }
    // The texts exactly as queued, for tests that compare the spacing and line ends of headers. It
    // empties the queue as drain does.
    std::vector<std::string> rawQueue(const std::string& queue) {
        std::vector<std::string> out;
        std::string text;
        while (shared->queuePopFront(queue, text)) out.push_back(text);
        return out;
    }

    std::string folder;
    std::string eulaFile;
    int64_t nowSec = T0_SEC;
    // Declared in order of dependence: members are destroyed in reverse, so the brain goes before
    // everything it points to.
    std::unique_ptr<CLIConfig> config;
    std::unique_ptr<CLIGlobalData> global;
    std::unique_ptr<CLISharedData> shared;
    CLIFileCollection files;
    std::unique_ptr<CLIBrain> brain;
};

const std::string& ONLINE = CLISharedData::S_ONLINE_MANAGER_QUEUE;
const std::string& DOWNLOADS = CLISharedData::S_DOWNLOAD_MANAGER_QUEUE;

TEST_F(EulaTest, AgreementStringsAreNormalisedOrRejected) {
    // CR and LF each end a line, so "0\r12" is read as the two strings "0" and "12", both rejected
    // for lack of an underscore part. " 12;x_y " loses its blanks and its semicolon becomes a
    // comma, "0_en" is stored as "78333_en", and the second "0_en" adds no second entry.
    DWTest::writeFile(eulaFile, "0_en\r\nabc_en\n0\r12\r\n 12;x_y \n\n0_en\n");
    brain->acceptEULAs();

    EXPECT_EQ((std::vector<std::string>{"78333_en", "12,x_y"}), recent());
    for (const char* invalid : {"abc_en", "0", "12"}) {
        EXPECT_EQ(1u, DWTestLog::countLogged(std::string("Encountered invalid EULA string '") +
                                             invalid + "' ignoring."))
            << invalid;
    }
    // The three strings above make up the whole total, so neither the blank line nor the repeated
    // agreement was reported as invalid.
    EXPECT_EQ(3u, DWTestLog::countLogged("Encountered invalid EULA string"));
    EXPECT_FALSE(DWFileExists(eulaFile));
    EXPECT_FALSE(DWFileExists(folder + "/" + CLIBrain::S_CLAIMED_EULA_FILE));
    // One status command for the file as a whole, though it brought two new agreements.
    EXPECT_EQ(1u, global->onlineOnlyCommandListSize());
    EXPECT_EQ(DWData("EULASTATUS").serialize(), global->onlineOnlyCommandListPopFront());
    EXPECT_TRUE(global->test(CLIGlobalData::eulaAccepted));
    {
        // The global data is kept locked around both lookups, since the lookup gives out a raw
        // pointer.
        DWAutoLock guard(*global);
        EXPECT_NE(nullptr, global->findEulaVersionData("78333_en"));
        EXPECT_NE(nullptr, global->findEulaVersionData("12,x_y"));
    }
    // False means the version is already known. The comparison uses the normalised form: "0_en" is
    // refused because "78333_en" is in the list.
    EXPECT_FALSE(brain->acceptEULA("0_en"));
    EXPECT_TRUE(brain->acceptEULA("44_de"));
}

TEST_F(EulaTest, FilesThatGiveNothing) {
    struct {
        const char* name;
        const char* installPath;  // null: the test's folder
        const char* content;      // null: no file
        const char* logged;
    } cases[] = {
        {"blank lines only", nullptr, "  \r\n\t\n\r",
         "Read a EULA acceptance file, but it had no contents. Strange."},
        {"no file", nullptr, nullptr, "Didn't find accepteula.txt at '"},
        {"no install folder", "", "5_a\n", "Couldn't find 'global_installpath'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::startCapture();
        // "5_a" would be a valid agreement, so the empty list below shows that the file was not
        // read at all without an install path.
        if (c.installPath != nullptr) global->setString(CLIGlobalData::installPath, c.installPath);
        if (c.content != nullptr) DWTest::writeFile(eulaFile, c.content);
        brain->acceptEULAs();
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        EXPECT_TRUE(recent().empty());
        EXPECT_EQ(0u, global->onlineOnlyCommandListSize());
        // A blank file is used up like a good one. Only the row without an install path leaves its
        // file behind, because the brain has no place to look for it.
        EXPECT_EQ(c.installPath != nullptr, DWFileExists(eulaFile));
        // Put the path back and remove the leftover file, or the next row would start from this
        // one's state.
        global->setString(CLIGlobalData::installPath, folder);
        DWFileDelete(eulaFile);
    }
}

TEST_F(EulaTest, ClaimedFileLeftByACrashIsReadFirst) {
    // The state after a run that had claimed the file but ended before deleting it. The older
    // claim must come first in the list, and both files must be gone afterwards.
    DWTest::writeFile(folder + "/" + CLIBrain::S_CLAIMED_EULA_FILE, "7_left\n");
    DWTest::writeFile(eulaFile, "8_new\n");
    brain->acceptEULAs();
    EXPECT_EQ((std::vector<std::string>{"7_left", "8_new"}), recent());
    EXPECT_FALSE(DWFileExists(eulaFile));
    EXPECT_FALSE(DWFileExists(folder + "/" + CLIBrain::S_CLAIMED_EULA_FILE));
    // One command for each file read, here with one agreement in each.
    EXPECT_EQ(2u, global->onlineOnlyCommandListSize());

    // A claimed file that cannot be read is never replaced by the next claim. (The file layer
    // opens only regular files, so a folder there fails at the open.)
    DWDirCreate(folder + "/" + CLIBrain::S_CLAIMED_EULA_FILE);
    DWTest::writeFile(eulaFile, "9_waits\n");
    brain->acceptEULAs();
    EXPECT_EQ(1u, DWTestLog::countLogged("couldn't open it. Path tried is: " + folder + "/" +
                                         CLIBrain::S_CLAIMED_EULA_FILE));
    // The new file keeps its name and content while the old claim stands, so its agreement is
    // still there for a later run.
    EXPECT_EQ("9_waits\n", DWTest::readFile(eulaFile));
    EXPECT_EQ(2u, recent().size());
}

TEST_F(EulaTest, FirstAcceptanceAnnouncesOnceAndAPauseDefersTheUploads) {
    struct {
        const char* name;
        bool paused;
        std::vector<std::string> online;
        std::vector<std::string> downloads;
    } cases[] = {
        {"uploads allowed",
         false,
         {"DWP/1.0 CLI_CN_CONFIG_UPDATE UploadStatus=1", "DOWNLOADCLIENTINI"},
         {"ADDALLFILES"}},
        {"uploads paused", true, {"DOWNLOADCLIENTINI"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New global data for each row; without it the second row would not be a first acceptance
        // and would queue nothing.
        build("");
        // A pause time of -1 counts as still paused although it lies far below the clock, so the
        // value cannot be treated as a plain time that has passed.
        if (c.paused) global->setInt64(CLIGlobalData::userSettingUploadsPausedUntilTime, -1);
        EXPECT_TRUE(brain->acceptEULA("12_x"));
        // Draining here also clears the queues for the check after the second acceptance.
        EXPECT_EQ(c.online, drain(ONLINE));
        EXPECT_EQ(c.downloads, drain(DOWNLOADS));
        EXPECT_EQ("Accepted EULA", global->getString(CLIGlobalData::userActivity));
        EXPECT_EQ(nowSec, global->calc64(CLIGlobalData::userActivityTime));
        // Once per installation.
        EXPECT_TRUE(brain->acceptEULA("13_y"));
        EXPECT_TRUE(drain(ONLINE).empty());
        EXPECT_TRUE(drain(DOWNLOADS).empty());
    }

    // Still paused after all files were removed: nothing; once the pause ends, they come back.
    global->setBool(CLIGlobalData::allFilesRemoved, true);
    // This part builds on the last table row: its pause of -1 is still set in the global data. A
    // row without a pause added at the end would break it.
    brain->checkIfUploadsAreUnpaused();
    EXPECT_TRUE(drain(ONLINE).empty());
    EXPECT_TRUE(drain(DOWNLOADS).empty());
    // With no pause setting at all, uploads count as allowed.
    global->remove(CLIGlobalData::userSettingUploadsPausedUntilTime);
    brain->checkIfUploadsAreUnpaused();
    EXPECT_EQ(std::vector<std::string>{"DWP/1.0 CLI_CN_CONFIG_UPDATE UploadStatus=1"},
              drain(ONLINE));
    // The reason header tells this request from the one at first acceptance, which carries none.
    EXPECT_EQ(std::vector<std::string>{"ADDALLFILES AddReason=UNPAUSED"}, drain(DOWNLOADS));
    EXPECT_FALSE(global->contains(CLIGlobalData::allFilesRemoved));
    EXPECT_EQ("Resuming upload capability", global->getString(CLIGlobalData::userActivity));
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Adding all files as uploads are no longer paused per user settings."));
    // Ending the pause removed the allFilesRemoved flag, and without the flag a further check has
    // nothing to bring back.
    brain->checkIfUploadsAreUnpaused();
    EXPECT_TRUE(drain(DOWNLOADS).empty());
}

TEST_F(EulaTest, ResendsUntilAcknowledgedWithinTheInterval) {
    build("EULASendInterval=3600\n");
    // Written straight into the data to get a list that acceptEULA would not build: the number 5
    // is no version string and has to be passed over without a message being sent.
    global->getData()->replace("recentEulaVersions",
                               DWJsonData::parse(R"(["12_x", "13_y", "14_z", 5])"));
    global->setEulaTime("12_x", "T");
    // An empty time leaves the Timestamp header out of the message altogether instead of sending
    // it blank.
    global->setEulaTime("13_y", "");
    global->setEulaTime("14_z", "Z");
    // Acknowledged 100 seconds ago, well inside the interval of 3600, so only the two versions
    // without an acknowledgement go out on the first run.
    global->setEulaLastAckTime("14_z", T0_SEC - 100);

    brain->sendRecentEULAs();
    EXPECT_EQ(
        (std::vector<std::string>{"DWP/1.0 CLI_CN_EULA\r\nVersion: 12_x\r\nTimestamp:T\r\n\r\n",
                                  "DWP/1.0 CLI_CN_EULA\r\nVersion: 13_y\r\n\r\n"}),
        rawQueue(ONLINE));
    EXPECT_EQ(1u, DWTestLog::countLogged("We received an ack for '14_z' 100 seconds ago, within "
                                         "interval of 3600 seconds, not sending again."));
    // A version never acknowledged counts as acknowledged at time 0, so the logged age is the
    // whole clock value.
    EXPECT_EQ(2u, DWTestLog::countLogged("Haven't received a CN_CLI_EULAACK for " +
                                         std::to_string(T0_SEC) + "s, sending a CLI_CN_EULA now."));

    // 14_z is now 100 + 3500 = 3600 seconds old. An age equal to the interval is already due; only
    // a smaller one holds the message back.
    nowSec += 3500;
    brain->sendRecentEULAs();
    std::vector<std::string> sent = rawQueue(ONLINE);
    // 12_x and 13_y go out again because nothing has acknowledged them, which puts 14_z third.
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ("DWP/1.0 CLI_CN_EULA\r\nVersion: 14_z\r\nTimestamp:Z\r\n\r\n", sent[2]);
    EXPECT_EQ(1u, DWTestLog::countLogged("Haven't received a CN_CLI_EULAACK for 3600s"));

    global->remove(CLIGlobalData::recentEulaVersions);
    brain->sendRecentEULAs();
    EXPECT_TRUE(rawQueue(ONLINE).empty());
    EXPECT_EQ(1u, DWTestLog::countLogged("Recent EULA list empty."));
}

// Acceptance pushes while holding the global data; a resend run that held the queues while taking
// the global data would deadlock against it.
TEST_F(EulaTest, AcceptingAndResendingTogetherNeverDeadlock) {
    // Only errors are let through, or the 20000 runs would fill the log.
    DWLog::s_channelConfig.setFilterFromString("*,ERROR+");
    const int runs = 10000;
    auto accept = std::async(std::launch::async, [&] {
        // The versions go round from 1_t to 8_t, so all but the first eight calls are repeats and
        // the list ends with eight entries.
        for (int i = 0; i < runs; ++i) brain->acceptEULA(std::to_string(i % 8 + 1) + "_t");
    });
    auto resend = std::async(std::launch::async, [&] {
        for (int i = 0; i < runs; ++i) {
            brain->sendRecentEULAs();
            std::string text;
            // Emptying the queue keeps it from growing over the runs and adds a third party taking
            // the shared data's queue.
            while (shared->queuePopFront(ONLINE, text)) {
            }
        }
    });
    const auto limit = std::chrono::seconds(120);
    if (accept.wait_for(limit) != std::future_status::ready ||
        resend.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "deadlock";
        // The destructor of a future from std::async waits for its task, so after a deadlock the
        // test could not even return. Ending the process is the only way to report it.
        std::abort();
    }
    EXPECT_EQ(8u, recent().size());
}

// A writer that keeps the rule beside the reader: lock, make sure the path still names the file
// held, append. The brain takes the file meanwhile; no line may be lost.
TEST_F(EulaTest, AWriterAppendingMeanwhileLosesNoLine) {
    if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "no python3";
    DWLog::s_channelConfig.setFilterFromString("*,ERROR+");
    // The brain may take the file between the writer's open and its lock. The writer then holds a
    // file that the path no longer names, so device and inode differ, or the path is missing, and
    // it opens again. Only a line appended while both agree is sure to be seen. The .done file is
    // created after the last line.
    const char* writer = R"(
import fcntl, os, sys
path, count = sys.argv[1], int(sys.argv[2])
for i in range(1, count + 1):
    while True:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        fcntl.flock(fd, fcntl.LOCK_EX)
        held = os.fstat(fd)
        try:
            named = os.stat(path)
            if (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino):
                break
        except FileNotFoundError:
            pass
        os.close(fd)
    os.write(fd, b"%d_w\n" % i)
    os.close(fd)
open(path + ".done", "w").close()
)";
    DWTest::ChildProcess child;
    ASSERT_TRUE(child.start({"python3", "-c", writer, eulaFile, "1000"}));
    // The brain takes the file as fast as it can, far more often than once in ten seconds.
    const std::string done = eulaFile + ".done";
    while (!std::filesystem::exists(done)) brain->acceptEULAs();
    EXPECT_EQ(0, child.wait());
    // The last lines may have been written after the loop's final pass, so one more run is needed
    // once the child has ended.
    brain->acceptEULAs();
    const std::vector<std::string> versions = recent();
    EXPECT_EQ(1000u, versions.size());
    EXPECT_FALSE(DWFileExists(eulaFile));
}

}  // namespace
