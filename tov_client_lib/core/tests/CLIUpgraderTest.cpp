// The upgrader against nginx over HTTPS (a CA of the test's own, trusted as root.pem of the
// working folder) as the configuration host; installers signed with openssl cms.
#include "CLIUpgrader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIInstallerSignature.h"
#include "CLISharedData.h"
#include "CLITestEscapeHatch.h"
#include "DW.h"
#include "DWClock.h"
#include "DWRegistry.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"
#include "NginxPeer.h"
#include "TestCertificates.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using CliLib::Upgrader;

// SetUp stores this as the installation's GUID, and RequestUrlFollowsTheStagingKey expects it back
// unchanged in the query string.
const char* const S_GUID = "0123456789abcdef0123456789abcdef";
// Relative to the web root, so the same text serves as a file name under www and as the path in
// the request; the staging page has the same name below /staging/.
const char* const S_CONFIG_FILE = "conf/client_single_user_conf.html";

// Each test gets a temporary folder that is at once the working folder, the install folder and the
// parent of the web root, certificates and access log. Tests put a configuration page in place,
// run an Upgrader on config and globalData, then judge it by its results, the captured log and
// nginx's access log.
class CLIUpgraderTest : public ::testing::Test {
protected:
    // The order matters: the folders and certificates must exist before nginx starts, and the port
    // must be known before the configuration that names it is built.
    void SetUp() override {
        DWTestLog::captureAll();
        // GTEST_SKIP returns from this function only, so a derived SetUp has to check IsSkipped()
        // itself, and TearDown still runs with config and globalData unset.
        if (!DWTest::haveProgram("nginx") || !DWTest::haveProgram("openssl"))
            GTEST_SKIP() << "nginx and openssl are needed";
        folder = DWTest::makeTempDir("upgrader");
        hatch.installFolder = folder;
        certs = folder + "/certs";
        www = folder + "/www";
        fs::create_directories(certs);
        fs::create_directories(www + "/conf");
        fs::create_directories(www + "/staging/conf");
        ASSERT_TRUE(DWTest::makeTestCertificates(certs));
        // The broker's TLS context reads its trust files from the working folder.
        for (const char* trust : {"/root.pem", "/extraroot.pem"})
            DWTest::writeFile(folder + trust, DWTest::readFile(certs + "/ca.pem"));
        // The working folder belongs to the whole process and TearDown does not put it back; the
        // next test's SetUp moves it to a folder of its own.
        ASSERT_EQ(0, chdir(folder.c_str()));
        nginx.useTls(certs + "/server.pem", certs + "/server.key");
        // locations() is evaluated here, before the server starts, so an override can use folder
        // and www and can create the files it wants served.
        ASSERT_TRUE(nginx.start(folder, www,
                                "  access_log " + folder + "/access.log ranges;\n" + locations()))
            << nginx.errorLog();
        config = std::make_unique<CLIConfig>(hostLine(), false);
        globalData = std::make_unique<CLIGlobalData>(*config);
        globalData->setString(CLIGlobalData::guid, S_GUID);
    }
    void TearDown() override {
        // The captured log is printed for a failed test only, which keeps passing runs quiet.
        if (HasFailure())
            for (const auto& m : DWTestLog::capturedMessages()) std::cerr << "LOG " << m << "\n";
        DWLog::s_channelConfig.setFilterFromString("");
    }

    // Extra text for nginx's configuration. SetUp calls it once, when folder, certs and www are
    // set and their directories exist.
    virtual std::string locations() { return ""; }
    // Ends with a newline so that a test can append further settings, as in hostLine() +
    // "DisableClientIniDownload=true\n".
    std::string hostLine() const {
        return "ConfigurationHostName=localhost:" + std::to_string(nginx.port()) + "\n";
    }
    // Replaces the released page; the next request gets the new text without a restart of nginx.
    // The staging page is a separate file that tests write themselves.
    void serveConfig(const std::string& text) {
        DWTest::writeFile(www + "/" + S_CONFIG_FILE, text);
    }
    // nginx logs a request once it is done with it, which may be after the client has the
    // answer: the log is read again (up to 10 s) until it holds the lines expected.
    std::vector<std::string> requests(size_t expected = 0) const {
        std::vector<std::string> lines;
        // waited adds up the sleeps in milliseconds, so 10000 is the 10 s limit. With expected 0
        // the size test holds at once and the first read is returned.
        for (int waited = 0;; waited += 10) {
            // The file is read from its start each time, so lines kept from an earlier round would
            // be counted twice.
            lines.clear();
            DWSplitList(lines, DWTest::readFile(folder + "/access.log"), "\n", false, true);
            // Running out of time is not reported here: the shorter list is returned and the
            // caller's check on its size fails.
            if (lines.size() >= expected || waited >= 10000) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string folder, certs, www;
    CLITest::TestEscapeHatch hatch;
    DWTest::NginxPeer nginx;
    // Held by pointer because they can be built only once SetUp knows the port. globalData is
    // declared after config, which it is built from, and so is destroyed first.
    std::unique_ptr<CLIConfig> config;
    std::unique_ptr<CLIGlobalData> globalData;
};

// The request names the GUID and a random number, and for a staging installation the staging
// page and the key, which never reaches the log.
TEST_F(CLIUpgraderTest, RequestUrlFollowsTheStagingKey) {
    // Both pages name the running build, 7c667e9, so each check ends as done with no new version,
    // and the two log lines differ only in what the URL carries.
    serveConfig("ClientBinId=7c667e9\n");
    DWTest::writeFile(www + "/staging/" + S_CONFIG_FILE, "ClientBinId=7c667e9\n");
    Upgrader released(config.get(), globalData.get(), nullptr, nullptr);
    EXPECT_EQ(Upgrader::S_CHECK_DONE, released.checkForUpgradeUntilDone());
    // This file turns the next upgrader into a staging one. It is written after the first check,
    // which must run without a key, and its newline must not show up in the URL.
    DWTest::writeFile(folder + "/custom-version.txt", "stagekey91\n");
    Upgrader staging(config.get(), globalData.get(), nullptr, nullptr);
    EXPECT_EQ(Upgrader::S_CHECK_DONE, staging.checkForUpgradeUntilDone());

    const std::vector<std::string> lines = requests(2);
    ASSERT_EQ(2u, lines.size());
    const std::string guid = std::string("?guid=") + S_GUID;
    // Position 0 means the logged line has to start with this text. The value after rand= is left
    // open because it changes from request to request.
    EXPECT_EQ(0u, lines[0].find(std::string("/") + S_CONFIG_FILE + guid + "&rand=")) << lines[0];
    EXPECT_EQ(0u, lines[1].find(std::string("/staging/") + S_CONFIG_FILE + guid +
                                "&stagingKey=stagekey91&rand="))
        << lines[1];
    EXPECT_TRUE(DWTestLog::capturedWith("stagekey91").empty());
    // The text stops before the port and path, so it matches the released and the staging request
    // alike: one line for each, two in all.
    EXPECT_EQ(2u, DWTestLog::countLogged("Starting new download with request URL 'https://"
                                         "localhost:"));
}

// Without a configuration host nothing is asked; with downloads disabled neither.
TEST_F(CLIUpgraderTest, NoHostOrDisabledMakesNoRequest) {
    // Without a host the check fails and warns once. With a host but downloads disabled it counts
    // as done and stays silent, so the two cases differ in result and in log although neither
    // sends a request.
    struct {
        std::string ini;
        int result;
        size_t warnings;
    } cases[] = {
        {"", Upgrader::S_CHECK_FAILED, 1},
        {hostLine() + "DisableClientIniDownload=true\n", Upgrader::S_CHECK_DONE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        // The warning is counted per case; without this, the first case's line would be counted
        // again in the second.
        DWTestLog::clearCaptured();
        CLIConfig local(c.ini, false);
        Upgrader upgrader(&local, globalData.get(), nullptr, nullptr);
        EXPECT_EQ(c.result, upgrader.checkForUpgradeUntilDone());
        EXPECT_EQ(c.warnings, DWTestLog::countLogged(
                                  "No configuration host is configured (ConfigurationHostName in "
                                  "client.ini), so no upgrade check is made."));
    }
    EXPECT_TRUE(requests().empty());
}

// One upgrader through a sequence of answers: each check starts afresh, a failed one keeps the
// text of the last good one and leaves nothing to install.
TEST_F(CLIUpgraderTest, CheckTable) {
    // The checks only report this address and fetch nothing from it; the request total at the end
    // of the test would show an extra download.
    const std::string url = "https://localhost/dl/setup.sh";
    // The rows depend on their order. "404" comes first and expects no text, while "blank body"
    // and "not printable" expect the text "new build" left behind. That text is trimmed at the
    // front: the body starts with two spaces, the expected value does not. The build id decides
    // whether a build is new: 7c667e9 with version 9.0 offers nothing, while another id with the
    // lower 1.8.1 or the equal 1.8.9.2.0 is still offered.
    struct {
        const char* name;
        std::string body;  // "<404>": no file
        int attemptsBefore;
        int result;
        std::string installerUrl;
        std::string downloaded;  // getDownloadedConfig afterwards
        std::string logged;
    } cases[] = {
        {"404", "<404>", 0, Upgrader::S_CHECK_FAILED, "", "",
         "Completed client.ini download but return code not OK (code: 404)."},
        {"new build", "  ClientBinId=abc\nInstallerUrl=" + url + "\nComponentVersion=1.9\n", 0,
         Upgrader::S_CHECK_DONE, url,
         "ClientBinId=abc\nInstallerUrl=" + url + "\nComponentVersion=1.9\n",
         "Completed client.ini download, new version is 'abc' at URL '" + url + "'."},
        {"blank body", " \r\n\t\n", 0, Upgrader::S_CHECK_FAILED, "",
         "ClientBinId=abc\nInstallerUrl=" + url + "\nComponentVersion=1.9\n",
         "rejecting downloaded config file"},
        {"not printable", "ClientBinId=abc\x01\n", 0, Upgrader::S_CHECK_FAILED, "",
         "ClientBinId=abc\nInstallerUrl=" + url + "\nComponentVersion=1.9\n",
         "rejecting downloaded config file"},
        {"running build, higher version",
         "ClientBinId=7c667e9\nInstallerUrl=" + url + "\nComponentVersion=9.0\n", 0,
         Upgrader::S_CHECK_DONE, "",
         "ClientBinId=7c667e9\nInstallerUrl=" + url + "\nComponentVersion=9.0\n",
         "Completed client.ini download but no new version. Current Version: 7c667e9."},
        {"downgrade", "ClientBinId=old\nInstallerUrl=" + url + "\nComponentVersion=1.8.1\n", 0,
         Upgrader::S_CHECK_DONE, url,
         "ClientBinId=old\nInstallerUrl=" + url + "\nComponentVersion=1.8.1\n",
         "Config client.ini specified downgrade from current version [1.8.9.2] to version "
         "[1.8.1]."},
        {"same version", "ClientBinId=qa\nInstallerUrl=" + url + "\nComponentVersion=1.8.9.2.0\n",
         0, Upgrader::S_CHECK_DONE, url,
         "ClientBinId=qa\nInstallerUrl=" + url + "\nComponentVersion=1.8.9.2.0\n",
         "specified \"upgrade\" from current version [1.8.9.2 (7c667e9)] to the same version "
         "[1.8.9.2.0 (qa)]."},
        {"no installer", "ClientBinId=abc\n", 0, Upgrader::S_CHECK_DONE, "", "ClientBinId=abc\n",
         "Got configuration file specifying invalid new version 'abc' at URL ''."},
        {"tried twice", "ClientBinId=abc\nInstallerUrl=" + url + "\n", 2, Upgrader::S_CHECK_DONE,
         "", "ClientBinId=abc\nInstallerUrl=" + url + "\n",
         "but we have tried to install this version too many times already. Ignoring this "
         "installer."},
    };
    // Shared by all rows, since what a failed check keeps from an earlier one can be seen only on
    // the same object.
    Upgrader upgrader(config.get(), globalData.get(), nullptr, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        // Removes the previous row's page, so that the "<404>" row really finds no file.
        unlink((www + "/" + S_CONFIG_FILE).c_str());
        if (c.body != "<404>") serveConfig(c.body);
        // Attempts are recorded in globalData under the URL that the rows share, so they would
        // also count against later rows. The row that records two, enough for the installer to be
        // ignored, is therefore the last.
        for (int i = 0; i < c.attemptsBefore; ++i) globalData->recordInstallationAttempt(url);
        EXPECT_EQ(c.result, upgrader.checkForUpgradeUntilDone());
        EXPECT_EQ(c.installerUrl, upgrader.getInstallerUrl());
        EXPECT_EQ(c.downloaded, upgrader.getDownloadedConfig());
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
    }
    // One request per row, nine in all: the 404 is logged too, and no row retries or goes on to
    // fetch an installer.
    EXPECT_EQ(std::size(cases), requests(std::size(cases)).size());
}

// ----- the installer -----------------------------------------------------------------------

std::string base64Md5(const std::string& bytes) {
    // The hash function takes a path, so the bytes go through a file, in a folder of its own to
    // stay clear of the test's files. Using the upgrader's function gives the header and the
    // stored hash the format it compares with.
    const std::string path = DWTest::makeTempDir("md5") + "/f";
    DWTest::writeFile(path, bytes);
    return Upgrader::computeBase64Md5Hash(path);
}

// Installers under /dl/ (some with a Content-MD5 header), signed by the publisher the test
// trusts, by another one, or not at all.
class CLIUpgraderInstallerTest : public CLIUpgraderTest {
protected:
    // Runs inside the base SetUp, before nginx starts. If a signer cannot be made it returns early
    // with good still empty, which SetUp then reports as a failure.
    std::string locations() override {
        const std::string keys = folder + "/keys";
        fs::create_directories(keys);
        fs::create_directories(www + "/dl");
        if (!DWTest::makeTestSigner(keys, "publisher") || !DWTest::makeTestSigner(keys, "other"))
            return "";
        publisher = DWTest::readFile(keys + "/publisher.pem");
        // Each run appends a line to ran.txt, so the tests can tell whether the installer ran and
        // how many times.
        const std::string script = "#!/bin/sh\necho ran >> '" + folder + "/ran.txt'\nexit 0\n";
        good = DWTest::signInstaller(keys, script, "publisher");
        std::string flipped = good;
        // Changes one bit inside the script: byte 12 is the 'h' of echo (0x68), which becomes 'i'
        // (0x69). Length and signature trailer stay as they were, so only verifying the signature
        // can notice it.
        flipped[12] ^= 1;
        const struct {
            const char* name;
            std::string bytes;
        } files[] = {
            {"plain.sh", good},
            {"md5.sh", good},
            {"badmd5.sh", good},
            {"unsigned.sh", script},
            {"other.sh", DWTest::signInstaller(keys, script, "other")},
            {"flipped.sh", flipped},
        };
        for (const auto& f : files) DWTest::writeFile(www + "/dl/" + f.name, f.bytes);
        // The exact-match locations give two of the files a header: md5.sh its true hash,
        // badmd5.sh one that does not match. Both hold the same bytes as plain.sh, which is served
        // without a header.
        return "  location = /dl/md5.sh { add_header Content-MD5 \"" + base64Md5(good) +
               "\"; }\n  location = /dl/badmd5.sh { add_header Content-MD5 "
               "\"AAAAAAAAAAAAAAAAAAAAAA==\"; }\n";
    }
    void SetUp() override {
        CLIUpgraderTest::SetUp();
        // A skip or a failed ASSERT in the base SetUp ends only that call, so it has to be checked
        // here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_FALSE(good.empty()) << "openssl cms failed";
        CliLib::InstallerSignature::setTrustedPublisher(publisher);
    }
    void TearDown() override {
        // The trusted publisher is set through a static function and would otherwise carry over
        // into the next test.
        CliLib::InstallerSignature::setTrustedPublisher("");
        CLIUpgraderTest::TearDown();
    }
    // The query holds a path on purpose: the installer's file name must come from the URL's path
    // alone, so "md5.sh?x=../y" is saved as md5.sh and no file y appears above the install folder.
    std::string installerUrl(const std::string& name) const {
        return "https://localhost:" + std::to_string(nginx.port()) + "/dl/" + name + "?x=../y";
    }
    void offer(const std::string& name) {
        // The id "next" differs from the running build 7c667e9, so the check treats the installer
        // as a new one.
        serveConfig("ClientBinId=next\nInstallerUrl=" + installerUrl(name) + "\n");
    }

    std::string publisher, good;
};

// Each installer through prepareUpgrade: only a file whose signature verifies against the
// trusted publisher is kept (executable, under its plain name in the install folder); every
// other one is deleted, leaves nothing to install or run, and the pass fails.
TEST_F(CLIUpgraderInstallerTest, PrepareTable) {
    // The rows for badmd5.sh, unsigned.sh, other.sh and flipped.sh spoil one thing each. The last
    // row repeats the good plain.sh without a trusted publisher, to show that a valid signature is
    // not enough by itself.
    struct {
        const char* name;
        bool trusted;  // the publisher stands in for the built-in one
        int result;
        const char* logged;
    } cases[] = {
        {"plain.sh", true, Upgrader::S_INSTALLER_READY,
         "No Content-MD5 header to verify; proceeding anyway"},
        {"md5.sh", true, Upgrader::S_INSTALLER_READY, "Successfully saved installer binary"},
        {"badmd5.sh", true, Upgrader::S_CHECK_FAILED,
         "Installer failed integrity check. Clearing installer info and returning 'S_FAILED'."},
        {"unsigned.sh", true, Upgrader::S_CHECK_FAILED, "(no signature trailer); deleting it."},
        {"other.sh", true, Upgrader::S_CHECK_FAILED, "(the signature does not verify"},
        {"flipped.sh", true, Upgrader::S_CHECK_FAILED, "(the signature does not verify"},
        {"plain.sh", false, Upgrader::S_CHECK_FAILED,
         "(no trusted publisher certificate is built in); deleting it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.trusted ? "" : " untrusted"));
        DWTestLog::clearCaptured();
        CliLib::InstallerSignature::setTrustedPublisher(c.trusted ? publisher : "");
        // plain.sh occurs twice and is kept by its first row; left on disk, it would spoil the
        // last row's check that the file is gone.
        unlink((folder + "/" + c.name).c_str());
        offer(c.name);
        Upgrader upgrader(config.get(), globalData.get(), nullptr, nullptr);
        EXPECT_EQ(c.result, upgrader.prepareUpgrade());
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        const std::string path = folder + "/" + c.name;
        const bool ready = c.result == Upgrader::S_INSTALLER_READY;
        EXPECT_EQ(ready, upgrader.isInstallerReady());
        EXPECT_EQ(ready ? path : "", upgrader.getInstallerPath());
        EXPECT_EQ(ready ? installerUrl(c.name) : "", upgrader.getInstallerUrl());
        struct stat info {};
        EXPECT_EQ(ready, stat(path.c_str(), &info) == 0);
        if (ready) {
            // Only the owner may read, write or run the installer. The mask removes the file type
            // bits that st_mode also holds.
            EXPECT_EQ(0700u, info.st_mode & 0777);
        }
        // The partial file next to the target must be gone after success and failure alike.
        EXPECT_FALSE(fs::exists(path + ".download"));
        EXPECT_FALSE(fs::exists(folder + "/../y"));
        std::string hash;
        // A hash is stored only when the header was present and matched: plain.sh has no header,
        // badmd5.sh fails the comparison. The key is the full URL, query included.
        EXPECT_EQ(std::string(c.name) == "md5.sh" && c.trusted,
                  globalData->getInstallerHash(installerUrl(c.name), hash));
        // Run only for rejected installers, where it must refuse. For an accepted one it would
        // start a real upgrade, which PerformRunsInstallerThenAgent covers.
        if (!ready) {
            EXPECT_FALSE(upgrader.performUpgrade());
        }
    }
    EXPECT_FALSE(fs::exists(folder + "/ran.txt"));
}

// A stored hash that differs from the file's only in letter case reuses the file: no download.
TEST_F(CLIUpgraderInstallerTest, StoredHashReusesTheFileOnDisk) {
    offer("md5.sh");
    // Puts the signed file where a download would have saved it, so the stored hash can match it
    // and the signature still verifies.
    DWTest::writeFile(folder + "/md5.sh", good);
    std::string hash = base64Md5(good);
    // Swaps the case of every letter and leaves digits and signs alone, so "aB3=" would become
    // "Ab3=". The cast is needed because isupper is undefined for negative values.
    for (char& c : hash)
        c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
    globalData->setInstallerHash(installerUrl("md5.sh"), hash);
    Upgrader upgrader(config.get(), globalData.get(), nullptr, nullptr);
    EXPECT_EQ(Upgrader::S_INSTALLER_READY, upgrader.prepareUpgrade());
    EXPECT_EQ(1u, DWTestLog::countLogged("on disk succeeded."));
    // The configuration page is still requested, so the log is not empty; it just must not hold a
    // line for the installer.
    for (const std::string& line : requests()) EXPECT_EQ(std::string::npos, line.find("/dl/"));
}

// The run: the installer, then the agent the registry names, both from a detached child once the
// process that asked has ended (here a child of the test standing in for the client); a file
// changed after it was accepted is deleted instead.
TEST_F(CLIUpgraderInstallerTest, PerformRunsInstallerThenAgent) {
    // The agent writes to the same ran.txt as the installer, so the file's contents show both that
    // each ran and in which order.
    const std::string agent = folder + "/agent.sh";
    DWTest::writeFile(agent, "#!/bin/sh\necho agent >> '" + folder + "/ran.txt'\n");
    chmod(agent.c_str(), 0700);
    ASSERT_TRUE(DWRegistry::setRegistryKey(HKEY_CURRENT_USER, CLIConstants::S_REGISTRY_KEY,
                                           "client", agent));
    // The tampered pass goes first and must leave no trace, so the single "ran", "agent" pair
    // expected at the end stands for the intact pass alone.
    for (const bool tampered : {true, false}) {
        SCOPED_TRACE(tampered ? "tampered" : "intact");
        offer("plain.sh");
        Upgrader upgrader(config.get(), globalData.get(), nullptr, nullptr);
        ASSERT_EQ(Upgrader::S_INSTALLER_READY, upgrader.prepareUpgrade());
        // One added byte after prepareUpgrade accepted the file: performUpgrade has to check it
        // again instead of relying on the earlier result.
        if (tampered) DWTest::writeFile(folder + "/plain.sh", good + "x");
        // The installer starts only when the asking process has ended, so a forked copy asks and
        // ends while the test lives on to watch.
        const pid_t client = fork();
        ASSERT_GE(client, 0);
        if (client == 0) {
            const bool started = upgrader.performUpgrade();
            DWTest::writeFile(folder + "/client.txt", "ended\n");
            // The exit status carries two answers: 1 for started, 2 for an installer still ready.
            // Intact expects 1 and tampered 0, so in both cases nothing is left ready; 3 would
            // mean started but still ready. _exit leaves without running the destructors or exit
            // handlers copied from the test.
            _exit((started ? 1 : 0) | (upgrader.isInstallerReady() ? 2 : 0));
        }
        int status = -1;
        // A signal can interrupt the wait, which is then simply repeated.
        while (waitpid(client, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(tampered ? 0 : 1, WEXITSTATUS(status));
        EXPECT_EQ(!tampered, fs::exists(folder + "/plain.sh"));
    }
    // The child outlives the call: its marker appears when it gets to it.
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(60000));
    // The detached child is not a child of this process to wait for, so its output is polled. On a
    // timeout the loop just ends and the comparison below fails, showing what was written.
    while (DWTest::readFile(folder + "/ran.txt") != "ran\nagent\n" &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ("ran\nagent\n", DWTest::readFile(folder + "/ran.txt"));
}

// The thread on a test clock: each wait moves the clock on instead of sleeping; a wait without
// limit (nothing to do) stops the upgrader.
class ClockedUpgrader : public Upgrader {
public:
    ClockedUpgrader(CLIConfig* configuration, CLIGlobalData* globalData, CLIFileCollection* files,
                    DWManualClock& clock)
        : Upgrader(configuration, globalData, nullptr, files, clock.clock()), m_clock(clock) {}
    std::vector<int64_t> waits;

protected:
    // Takes the place of the real wait, so hours pass on the clock in no time. A negative time
    // means no limit; exit() here is the upgrader's own method and lets the loop return.
    void _waitForWakeUp(std::unique_lock<Upgrader>&, int64_t usec) override {
        waits.push_back(usec);
        if (usec < 0)
            exit();
        else
            m_clock.advance(usec);
    }

private:
    DWManualClock& m_clock;
};

// An installer is ready while a download is active: the thread checks again every
// ClientIniUpdateCheckIntervalSec (at least 5 s) and upgrades anyway after
// ClientIniMaxUpdateDelaySec, by asking the client to exit.
TEST_F(CLIUpgraderInstallerTest, ThreadWaitsForTheSafeMoment) {
    // An interval that is not set gives 15 s, while 0 and 2 are both raised to the minimum of 5 s.
    struct {
        const char* ini;
        int64_t intervalSec;
    } cases[] = {{"", 15},
                 {"ClientIniUpdateCheckIntervalSec=0\n", 5},
                 {"ClientIniUpdateCheckIntervalSec=2\n", 5}};
    offer("plain.sh");
    CLISharedData shared(folder, "data.dat", config.get());
    CLIFileCollection files;
    auto active = boost::shared_ptr<CLIFileAttributes>(
        new CLIFileAttributes(globalData.get(), config.get(), &shared, nullptr));
    // URL and status are set before the entry joins the collection; the downloading status is what
    // counts as activity and holds the upgrade back.
    active->setString(DWFileAttributes::S_URL, "http://127.0.0.1/big.bin");
    active->setString(DWFileAttributes::S_STATUS, DWFileState::S_DOWNLOADING.toString());
    files.add(active->getKey(), active);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        DWTestLog::clearCaptured();
        // The previous row ended with this flag set, so it is cleared to make the check below
        // speak for the current row.
        globalData->setBool(CLIGlobalData::exit, false);
        CLIConfig local(hostLine() + c.ini, false);
        DWManualClock clock;
        ClockedUpgrader upgrader(&local, globalData.get(), &files, clock);
        // Called directly, so the loop runs on the test's own thread and has finished when the
        // call returns.
        Upgrader::runUpgradeLoopThread(&upgrader);
        // The delay without a setting is 21600 s, or 6 hours: 1440 checks at 15 s, 4320 at 5 s.
        const size_t checks = static_cast<size_t>(21600 / c.intervalSec);
        EXPECT_EQ(checks, DWTestLog::countLogged("Upgrade currently blocked due to activity."));
        EXPECT_EQ(1u,
                  DWTestLog::countLogged("Hit max upgrade delay time, activityInProgress is 1."));
        // Comparing the whole list also shows that no wait without limit took place, so the loop
        // ended through the upgrade and not through the override's exit(). An interval of 15 s
        // appears as 15000000 microseconds.
        EXPECT_EQ(std::vector<int64_t>(checks, c.intervalSec * 1000000), upgrader.waits);
        EXPECT_TRUE(globalData->test(CLIGlobalData::exit));
        // The thread only asks the client to exit; the installer stays ready to be run afterwards.
        EXPECT_TRUE(upgrader.isInstallerReady());
    }
}

// Parsing accepts any text: an empty part counts as 0, a part ends at its first non-digit ("12a"
// gives 12), and a number too large for 32 bits becomes UINT32_MAX.
TEST(CLIUpgraderVersions, ParseCompareAndPrint) {
    using V = Upgrader::Version;
    EXPECT_EQ((V{1, 8, 9, 2}), Upgrader::parseVersion("1.8.9.2"));
    EXPECT_EQ((V{1, 0, 2}), Upgrader::parseVersion("1..2"));
    EXPECT_EQ((V{0}), Upgrader::parseVersion(""));
    EXPECT_EQ((V{3, 0}), Upgrader::parseVersion("3."));
    EXPECT_EQ((V{12, 4}), Upgrader::parseVersion("12a.4"));
    EXPECT_EQ((V{UINT32_MAX}), Upgrader::parseVersion("99999999999"));
    EXPECT_EQ("1.0.2", Upgrader::versionToString(V{1, 0, 2}));
    struct {
        const char* a;
        const char* b;
        bool same;
        bool greater;  // a > b
    } cases[] = {
        {"1.8.9", "1.8.9.0", true, false}, {"1.8", "1.8.0.0", true, false},
        {"1.10", "1.9.9", false, true},    {"1.8.9", "1.8.9.1", false, false},
        {"2", "1.99", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const V a = Upgrader::parseVersion(c.a), b = Upgrader::parseVersion(c.b);
        EXPECT_EQ(c.same, Upgrader::isSameVersion(a, b));
        EXPECT_EQ(c.same, Upgrader::isSameVersion(b, a));
        EXPECT_EQ(c.greater, Upgrader::isVersionGreater(a, b));
        EXPECT_FALSE(c.greater && Upgrader::isVersionGreater(b, a));
    }
}

}  // namespace
