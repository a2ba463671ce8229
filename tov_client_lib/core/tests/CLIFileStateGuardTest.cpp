#include "CLIFileStateGuard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "DWFile.h"
#include "DWLog.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
using FS = DWFileState;

const std::string S_URL = "http://origin.test/dir/f.bin";

class CLIFileStateGuardTest : public ::testing::Test {
protected:
    CLIFileStateGuardTest()
        : m_config("", false), m_global(m_config), m_shared("/nowhere", "data.dat", &m_config) {}

    void SetUp() override {
        DWLog::s_channelConfig.setFilterFromString("*,TRACE+");
        DWTestLog::startCapture();
        m_dir = DWTest::makeTempDir("guard");
        CLIOnlineManager::setShuttingDown(false);
    }
    void TearDown() override {
        CLIOnlineManager::setShuttingDown(false);
        DWLog::s_channelConfig.setFilterFromString("");
    }

    void configure(const std::string& text) { ASSERT_TRUE(m_config.importFile(text, false)); }
    void setConnected(bool connected) { m_global.setBool(CLIGlobalData::connectedToCn, connected); }

    // A first-generation record in the state, named, with size and verified bytes of size and,
    // when length is not negative, a file of that length made by truncate(1).
    std::unique_ptr<CLIFileAttributes> record(const FS& state, int64_t size = 1000,
                                              int64_t length = 1000) {
        auto file = std::make_unique<CLIFileAttributes>(&m_global, &m_config, &m_shared, nullptr);
        file->setString(FA::S_URL, S_URL);
        file->setString(FA::S_NAME, "f.bin");
        file->setString(FA::S_STATUS, state.getName());
        file->setInt64(FA::S_SIZE, size);
        file->setInt64(FA::S_VERIFIED_BYTES, size);
        const std::string path = m_dir + "/f" + std::to_string(m_count++) + ".bin";
        file->setString(FA::S_PATH, path);
        if (length >= 0) makeFile(path, length);
        return file;
    }

    static void makeFile(const std::string& path, int64_t length) {
        int status = -1;
        DWTest::runAndCapture({"truncate", "-s", std::to_string(length), path}, &status);
        ASSERT_EQ(0, status);
        ASSERT_EQ(static_cast<uint64_t>(length), DWFileSize(path));
    }

    // Index of the first captured line holding the text after from, or -1.
    static int lineIndex(const std::string& text, int from = 0) {
        const std::vector<std::string> lines = DWTestLog::capturedMessages();
        for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }

    CLIConfig m_config;
    CLIGlobalData m_global;
    CLISharedData m_shared;
    std::string m_dir;
    int m_count = 0;
};

enum class Net { Connected, Disconnected };

// Every allowed change, in registration order, with a record that passes its check; each is
// performed with the policy enforced. Undefined ones are refused.
TEST_F(CLIFileStateGuardTest, TableOfTransitions) {
    configure("enforcestatetransitions=true\n");
    struct {
        const FS& from;
        const FS& to;
        Net net;
        int64_t length;  // of the file on disk
    } allowed[] = {
        {FS::S_DOWNLOADING, FS::S_DOWNLOADING, Net::Connected, 1000},
        {FS::S_DOWNLOADING, FS::S_PAUSED, Net::Connected, 1000},
        {FS::S_DOWNLOADING, FS::S_NOT_FOUND, Net::Connected, 1000},
        {FS::S_DOWNLOADING, FS::S_WAITING, Net::Connected, 1000},
        {FS::S_DOWNLOADING, FS::S_FORBIDDEN, Net::Connected, 1000},
        {FS::S_WAITING, FS::S_PAUSED, Net::Connected, 1000},
        {FS::S_PAUSED, FS::S_PAUSED, Net::Connected, 1000},
        {FS::S_NOT_FOUND, FS::S_NOT_FOUND, Net::Connected, 1000},
        {FS::S_NOT_FOUND, FS::S_WAITING, Net::Connected, 1000},
        {FS::S_DISCONNECTED, FS::S_PAUSED, Net::Connected, 1000},
        {FS::S_INSUFFICIENT_DISK_SPACE, FS::S_PAUSED, Net::Connected, 1000},
        {FS::S_FORBIDDEN, FS::S_FORBIDDEN, Net::Connected, 1000},
        {FS::S_WAITING, FS::S_DOWNLOADING, Net::Connected, 1000},
        {FS::S_PAUSED, FS::S_DOWNLOADING, Net::Connected, 1000},
        {FS::S_DOWNLOADING, FS::S_MOVING, Net::Connected, 1000},
        {FS::S_MOVING, FS::S_COMPLETE, Net::Connected, 1000},
        {FS::S_DOWNLOADING, FS::S_COMPLETE, Net::Connected, 1000},
        {FS::S_DOWNLOADING, FS::S_DISCONNECTED, Net::Disconnected, 1000},
        {FS::S_PAUSED, FS::S_DISCONNECTED, Net::Disconnected, 1000},
        {FS::S_COMPLETE, FS::S_WAITING, Net::Connected, 1000},
        {FS::S_WAITING, FS::S_DISCONNECTED, Net::Disconnected, 1000},
        {FS::S_DISCONNECTED, FS::S_DOWNLOADING, Net::Connected, 1000},
        {FS::S_FORBIDDEN, FS::S_DOWNLOADING, Net::Connected, 1000},
        {FS::S_FORBIDDEN, FS::S_WAITING, Net::Connected, 1000},
        {FS::S_NOT_FOUND, FS::S_DOWNLOADING, Net::Connected, 1000},
        {FS::S_WAITING, FS::S_INSUFFICIENT_DISK_SPACE, Net::Connected, 0},
        {FS::S_DOWNLOADING, FS::S_INSUFFICIENT_DISK_SPACE, Net::Connected, 0},
        {FS::S_PAUSED, FS::S_WAITING, Net::Connected, 1000},
    };
    const auto& registered = CLIFileStateGuard::getTransitions();
    ASSERT_EQ(std::size(allowed), registered.size());
    for (size_t i = 0; i < std::size(allowed); ++i) {
        const auto& c = allowed[i];
        const std::string text = c.from.getName() + "->" + c.to.getName();
        SCOPED_TRACE(text);
        EXPECT_EQ(text, registered[i]->toString());
        EXPECT_EQ(registered[i], CLIFileStateGuard::findTransition(c.from, c.to));
        setConnected(c.net == Net::Connected);
        auto file = record(c.from, 1000, c.length);
        file->setBool(FA::S_USE_DOT_PART, true);
        file->setBool(FA::S_RESTREAMING, true);
        EXPECT_TRUE(file->getStateGuard().transition(c.to));
        EXPECT_EQ(&c.to, &file->getFileState());
        EXPECT_FALSE(file->getData()->contains(FA::S_PAUSE_REASON.getName()));
    }

    struct {
        const FS& from;
        const FS& to;
        const FS& after;
    } undefined[] = {
        {FS::S_WAITING, FS::S_WAITING, FS::S_PAUSED},
        {FS::S_DOWNLOADING, FS::S_SEARCHING, FS::S_PAUSED},
        {FS::S_UNKNOWN, FS::S_WAITING, FS::S_PAUSED},
        {FS::S_SEARCHING, FS::S_PAUSED, FS::S_PAUSED},
        {FS::S_WAITING, FS::S_COMPLETE, FS::S_PAUSED},
        {FS::S_MOVING, FS::S_MOVING, FS::S_PAUSED},
        {FS::S_DISCONNECTED, FS::S_DISCONNECTED, FS::S_PAUSED},
        {FS::S_COMPLETE, FS::S_DOWNLOADING, FS::S_COMPLETE},
        {FS::S_COMPLETE, FS::S_COMPLETE, FS::S_COMPLETE},
    };
    setConnected(true);
    for (const auto& c : undefined) {
        const std::string text = c.from.getName() + "->" + c.to.getName();
        SCOPED_TRACE(text);
        EXPECT_EQ(nullptr, CLIFileStateGuard::findTransition(c.from, c.to));
        auto file = record(c.from);
        DWTestLog::startCapture();
        EXPECT_FALSE(file->getStateGuard().transition(c.to));
        EXPECT_EQ(&c.after, &file->getFileState());
        EXPECT_EQ(&c.after == &FS::S_PAUSED ? "state_violation" : "",
                  file->getString(FA::S_PAUSE_REASON));
        EXPECT_EQ(1u, DWTestLog::countLogged("Undefined transition '" + text + "' requested for '" +
                                             S_URL + "'"));
        EXPECT_EQ(0u, DWTestLog::countLogged("is allowed."));
    }
}

TEST_F(CLIFileStateGuardTest, UnenforcedUndefinedChangeIsLoggedAndPerformed) {
    auto file = record(FS::S_WAITING);
    EXPECT_TRUE(file->getStateGuard().transition(FS::S_WAITING));
    EXPECT_EQ(&FS::S_WAITING, &file->getFileState());
    const int undefined =
        lineIndex("Undefined transition 'WAITING->WAITING' requested for '" + S_URL + "'");
    const int violates =
        lineIndex("Transition 'WAITING->WAITING' requested for '" + S_URL + "' violates policy.");
    const int allowed =
        lineIndex("Transition for 'WAITING->WAITING' requested for '" + S_URL + "' is allowed.");
    ASSERT_GE(undefined, 0);
    EXPECT_GT(violates, undefined);
    EXPECT_GT(allowed, violates);
    EXPECT_EQ(0u, DWTestLog::countLogged("state_violation"));
}

TEST_F(CLIFileStateGuardTest, EnforcedRefusalPausesUnlessComplete) {
    configure("enforcestatetransitions=true\n");
    auto downloading = record(FS::S_DOWNLOADING);
    EXPECT_FALSE(downloading->getStateGuard().transition(FS::S_SEARCHING));
    EXPECT_EQ(&FS::S_PAUSED, &downloading->getFileState());
    EXPECT_EQ("state_violation", downloading->getString(FA::S_PAUSE_REASON));
    EXPECT_EQ(1u, DWTestLog::countLogged("Setting state of '" + S_URL +
                                         "' to PAUSED with reason 'state_violation'"));

    auto complete = record(FS::S_COMPLETE);
    EXPECT_FALSE(complete->getStateGuard().transition(FS::S_DOWNLOADING));
    EXPECT_EQ(&FS::S_COMPLETE, &complete->getFileState());
    EXPECT_FALSE(complete->getData()->contains(FA::S_PAUSE_REASON.getName()));
    // Back to WAITING only when set aside for restreaming.
    setConnected(true);
    EXPECT_FALSE(complete->getStateGuard().transition(FS::S_WAITING));
    EXPECT_EQ(&FS::S_COMPLETE, &complete->getFileState());
    EXPECT_FALSE(complete->getData()->contains(FA::S_PAUSE_REASON.getName()));
    complete->setBool(FA::S_RESTREAMING, true);
    EXPECT_TRUE(complete->getStateGuard().transition(FS::S_WAITING));
    EXPECT_EQ(&FS::S_WAITING, &complete->getFileState());

    // A check that fails is refused as an undefined change is.
    setConnected(true);
    auto gone = record(FS::S_PAUSED, 1000, -1);
    EXPECT_FALSE(gone->getStateGuard().transition(FS::S_DOWNLOADING));
    EXPECT_EQ(&FS::S_PAUSED, &gone->getFileState());
    EXPECT_EQ("state_violation", gone->getString(FA::S_PAUSE_REASON));
    EXPECT_EQ(1u, DWTestLog::countLogged("File path '" + gone->getString(FA::S_PATH) +
                                         "' does not exist for '" + S_URL + "'"));
}

// The file on disk is the content, and until the finishing step cuts it, one bit per 1024-byte
// block behind it: 1,000,000 bytes are 977 blocks and 123 bytes of map.
TEST_F(CLIFileStateGuardTest, CompleteChecksMeasureTheFileOnDisk) {
    struct {
        const char* name;
        int64_t size;
        int64_t length;
        bool simple;
        bool blockMap;
        bool valid;
    } cases[] = {
        {"with map, map present", 1000000, 1000123, false, true, true},
        {"with map, map cut", 1000000, 1000000, false, true, false},
        {"without map, map cut", 1000000, 1000000, false, false, true},
        {"without map, map present", 1000000, 1000123, false, false, false},
        {"one block", 1, 2, false, true, true},
        {"eight blocks", 8192, 8193, false, true, true},
        {"nine blocks", 8193, 8195, false, true, true},
        {"simple, longer", 1000000, 1000123, true, true, true},
        {"simple, shorter", 1000000, 10, true, false, true},
        {"simple, size 0", 0, 0, true, true, true},
        {"size 0", 0, 0, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure("enforcestatetransitions=true\n");
        auto file = record(FS::S_DOWNLOADING, c.size, c.length);
        file->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, c.simple);
        EXPECT_EQ(c.valid, file->getStateGuard().isValidTransition(FS::S_COMPLETE, c.blockMap));
        EXPECT_EQ(&FS::S_DOWNLOADING, &file->getFileState());
    }
    DWTestLog::startCapture();
    auto shortFile = record(FS::S_DOWNLOADING, 1000000, 1000000);
    EXPECT_FALSE(shortFile->getStateGuard().isValidTransition(FS::S_COMPLETE, true));
    EXPECT_EQ(1u, DWTestLog::countLogged("File size '1000123' does not match actual size '1000000' "
                                         "for '" +
                                         S_URL + "'"));
    auto zero = record(FS::S_DOWNLOADING, 0, 0);
    EXPECT_FALSE(zero->getStateGuard().isValidTransition(FS::S_COMPLETE, false));
    EXPECT_EQ(1u, DWTestLog::countLogged("Improper value for file attribute size 0 for '" + S_URL));
}

TEST_F(CLIFileStateGuardTest, CompleteChecksOfRecordDetails) {
    configure("enforcestatetransitions=true\n");
    // No "size" member at all.
    auto unsized = record(FS::S_DOWNLOADING);
    unsized->remove(FA::S_SIZE);
    EXPECT_FALSE(unsized->getStateGuard().isValidTransition(FS::S_COMPLETE, false));
    EXPECT_EQ(1u, DWTestLog::countLogged("File size not set for '" + S_URL + "'"));

    // Bytes received but not all verified.
    auto unverified = record(FS::S_DOWNLOADING);
    unverified->setInt64(FA::S_VERIFIED_BYTES, 999);
    EXPECT_FALSE(unverified->getStateGuard().isValidTransition(FS::S_COMPLETE, false));
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Verified bytes '999' is not equal to file size '1000' for '" + S_URL + "'"));

    // A restreamed file may already be cut to its size; then the verified bytes decide.
    auto restreamed = record(FS::S_DOWNLOADING, 1000000, 1000000);
    restreamed->setInt64(FA::S_STREAM_COUNT, 2);
    EXPECT_TRUE(restreamed->getStateGuard().isValidTransition(FS::S_COMPLETE, true));
    restreamed->setInt64(FA::S_VERIFIED_BYTES, 10);
    EXPECT_FALSE(restreamed->getStateGuard().isValidTransition(FS::S_COMPLETE, true));
    auto odd = record(FS::S_DOWNLOADING, 1000000, 1000001);
    odd->setInt64(FA::S_STREAM_COUNT, 1);
    EXPECT_FALSE(odd->getStateGuard().isValidTransition(FS::S_COMPLETE, true));
    EXPECT_EQ(1u, DWTestLog::countLogged("For restreamed file, actual size 1000001 matches neither "
                                         "expected size with block map (1000123), nor S_SIZE "
                                         "attribute (1000000)"));

    // A temporary name is required for MOVING.
    auto moving = record(FS::S_DOWNLOADING);
    EXPECT_FALSE(moving->getStateGuard().isValidTransition(FS::S_MOVING, false));
    EXPECT_EQ(1u, DWTestLog::countLogged("Transition 'DOWNLOADING->MOVING' requested for '" +
                                         S_URL + "' failed, 'use_dotpart' not set."));
    moving->setBool(FA::S_USE_DOT_PART, true);
    EXPECT_TRUE(moving->getStateGuard().isValidTransition(FS::S_MOVING, false));

    // MOVING->COMPLETE never counts a block map.
    auto moved = record(FS::S_MOVING, 1000000, 1000000);
    EXPECT_TRUE(moved->getStateGuard().isValidTransition(FS::S_COMPLETE, true));

    // The new mechanism skips the basic check, but a record without a path has no file.
    auto fresh = std::make_unique<CLIFileAttributes>(&m_global, &m_config, &m_shared, nullptr);
    fresh->setString(FA::S_URL, S_URL);
    fresh->setString(FA::S_STATUS, FS::S_DOWNLOADING.getName());
    fresh->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
    EXPECT_TRUE(CLIFileStateGuard::basicFileStateChecks(*fresh));
    EXPECT_TRUE(fresh->getStateGuard().isValidTransition(FS::S_PAUSED, false));
    fresh->setInt64(FA::S_SIZE, 1000);
    fresh->setInt64(FA::S_VERIFIED_BYTES, 1000);
    DWTestLog::startCapture();
    EXPECT_FALSE(fresh->getStateGuard().isValidTransition(FS::S_COMPLETE, false));
    EXPECT_EQ(1u, DWTestLog::countLogged("File path not set for '" + S_URL + "'"));
    // With its file and without settings it passes, with a warning.
    const std::string path = m_dir + "/fresh.bin";
    makeFile(path, 1000);
    fresh->setString(FA::S_PATH, path);
    EXPECT_TRUE(fresh->getStateGuard().isValidTransition(FS::S_COMPLETE, false));
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Download complete but didn't get per-object settings for '" + S_URL + "'"));
    // Each serve of a complete file checks it again: a page serving it in a loop gets one line
    // per interval, not one per request.
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(fresh->getStateGuard().isValidTransition(FS::S_COMPLETE, false));
    EXPECT_EQ(1u, DWTestLog::countLogged("Download complete but didn't get per-object settings"));
}

TEST_F(CLIFileStateGuardTest, BasicCheckNeedsNamePathAndFile) {
    configure("enforcestatetransitions=true\n");
    struct {
        const char* name;
        bool clearName, clearPath, makeFile;
        const char* logged;
    } cases[] = {
        {"no name", true, false, true, "name not set for '"},
        {"no path", false, true, true, "File path not set for '"},
        {"no file", false, false, false, "' does not exist for '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::startCapture();
        auto file = record(FS::S_DOWNLOADING, 1000, c.makeFile ? 1000 : -1);
        if (c.clearName) file->remove(FA::S_NAME);
        if (c.clearPath) file->remove(FA::S_PATH);
        EXPECT_FALSE(CLIFileStateGuard::basicFileStateChecks(*file));
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        EXPECT_FALSE(file->getStateGuard().transition(FS::S_PAUSED));
        EXPECT_EQ("state_violation", file->getString(FA::S_PAUSE_REASON));
    }
}

TEST_F(CLIFileStateGuardTest, OfflineDownloadsNeedTheNewMechanismAndTheSetting) {
    configure("enforcestatetransitions=true\n");
    setConnected(false);
    struct {
        const char* config;
        bool newMechanism;
        bool valid;
    } cases[] = {
        {"", true, true},  // EnableOfflineDownloads defaults to true
        {"EnableOfflineDownloads=true\n", true, true},
        {"EnableOfflineDownloads=false\n", true, false},
        {"", false, false},
        {"EnableOfflineDownloads=true\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + (c.newMechanism ? " new" : " old"));
        configure(std::string("enforcestatetransitions=true\n") + c.config);
        DWTestLog::startCapture();
        auto file = record(FS::S_WAITING);
        file->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, c.newMechanism);
        EXPECT_EQ(c.valid, file->getStateGuard().isValidTransition(FS::S_DOWNLOADING, false));
        EXPECT_EQ(c.valid ? 0u : 1u,
                  DWTestLog::countLogged("Transition 'WAITING->DOWNLOADING' requested for '" +
                                         S_URL + "' failed, not connected."));
    }
    auto paused = record(FS::S_PAUSED);
    EXPECT_FALSE(paused->getStateGuard().isValidTransition(FS::S_WAITING, false));
    EXPECT_EQ(1u, DWTestLog::countLogged("Transition 'PAUSED->WAITING' requested for '" + S_URL +
                                         "' failed, waiting requested but we're disconnected."));
    setConnected(true);
    EXPECT_TRUE(paused->getStateGuard().isValidTransition(FS::S_WAITING, false));
}

TEST_F(CLIFileStateGuardTest, DisconnectWhileConnectedOnlyDuringShutdown) {
    configure("enforcestatetransitions=true\n");
    setConnected(true);
    auto file = record(FS::S_PAUSED);
    EXPECT_FALSE(file->getStateGuard().isValidTransition(FS::S_DISCONNECTED, false));
    EXPECT_EQ(1u,
              DWTestLog::countLogged("Transition 'PAUSED->DISCONNECTED' requested for '" + S_URL +
                                     "' failed, disconnect requested but we're connected."));
    CLIOnlineManager::setShuttingDown(true);
    EXPECT_TRUE(file->getStateGuard().transition(FS::S_DISCONNECTED));
    EXPECT_EQ(&FS::S_DISCONNECTED, &file->getFileState());
}

TEST_F(CLIFileStateGuardTest, InsufficientDiskSpaceOnlyWithoutContent) {
    configure("enforcestatetransitions=true\n");
    struct {
        const char* name;
        int64_t length;  // -1: no file
        bool newMechanism;
        bool valid;
    } cases[] = {
        {"no file", -1, false, true},
        {"empty file", 0, false, true},
        {"one byte", 1, false, false},
        {"one byte, new mechanism", 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::startCapture();
        auto file = record(FS::S_WAITING, 1000, c.length);
        file->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, c.newMechanism);
        EXPECT_EQ(c.valid,
                  file->getStateGuard().isValidTransition(FS::S_INSUFFICIENT_DISK_SPACE, false));
        EXPECT_EQ(
            c.valid ? 0u : 1u,
            DWTestLog::countLogged("Non-zero size file at path '" + file->getString(FA::S_PATH) +
                                   "' exists for '" + S_URL + "', size '1'"));
    }
}

// Without "enforcestatetransitions" a download whose file still carries its block map, or whose
// bytes are not all verified, must not become COMPLETE: it would be served corrupt. Other
// changes keep the configured policy.
TEST_F(CLIFileStateGuardTest, UnenforcedPolicyStillRefusesAFailingCompletion) {
    setConnected(true);
    auto withMap = record(FS::S_DOWNLOADING, 1000000, 1000123);
    EXPECT_FALSE(withMap->getStateGuard().isValidTransition(FS::S_COMPLETE, false));
    EXPECT_FALSE(withMap->getStateGuard().transition(FS::S_COMPLETE));
    EXPECT_EQ(&FS::S_PAUSED, &withMap->getFileState());
    EXPECT_EQ("state_violation", withMap->getString(FA::S_PAUSE_REASON));

    auto unverified = record(FS::S_DOWNLOADING, 1000, 1000);
    unverified->setInt64(FA::S_VERIFIED_BYTES, 0);
    unverified->setBool(FA::S_USE_DOT_PART, true);
    EXPECT_FALSE(unverified->getStateGuard().transition(FS::S_MOVING));
    EXPECT_EQ(&FS::S_PAUSED, &unverified->getFileState());

    // The finishing step's question with the map counted, then the change after the cut.
    auto finishing = record(FS::S_DOWNLOADING, 1000000, 1000123);
    EXPECT_TRUE(finishing->getStateGuard().isValidTransition(FS::S_COMPLETE, true));
    ASSERT_TRUE(DWFileSetLength(finishing->getString(FA::S_PATH), 1000000));
    EXPECT_TRUE(finishing->getStateGuard().transition(FS::S_COMPLETE));
    EXPECT_EQ(&FS::S_COMPLETE, &finishing->getFileState());

    DWTestLog::startCapture();
    auto gone = record(FS::S_DOWNLOADING, 1000, -1);
    EXPECT_TRUE(gone->getStateGuard().transition(FS::S_WAITING));
    EXPECT_EQ(&FS::S_WAITING, &gone->getFileState());
    EXPECT_EQ(1u, DWTestLog::countLogged("' does not exist for '" + S_URL + "'"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Transition 'DOWNLOADING->WAITING' requested for '" +
                                         S_URL + "' violates policy."));
    EXPECT_EQ(1u, DWTestLog::countLogged("is allowed."));
}

}  // namespace
