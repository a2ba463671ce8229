// zv_install against nginx over TLS (a CA of the test's own as the fetcher's trust file) as the
// configuration host, with no agent in the test's network namespace: what is fetched, checked,
// stored, run and logged, and what is left alone when a check fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "DWHashAlgorithm.h"
#include "DWHasher.h"
#include "DWStrUtils.h"
#include "DWSystemFetcher.h"
#include "NginxPeer.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "zv.h"
#include "zv_common.h"
#include "zv_internal.h"
#include "zv_setup.h"

namespace {

namespace fs = std::filesystem;

// Without a licence answer the URL says upload=false; the gzip test passes one and expects
// upload=true instead.
const char* const S_INSTALL_PATH = "/conf/install.html?file=installer&upload=false&silent=true";

// The callback is a plain function without access to the fixture, so it records into this variable
// at file scope, which SetUp empties for the next test.
std::vector<int> s_progress;
void recordProgress(int32_t percent, int32_t) {
    s_progress.push_back(percent);
}

std::string installFolder() {
    return std::string(std::getenv("XDG_DATA_HOME")) + "/Zorvan";
}

// A Content-MD5 header carries the digest's bytes in Base64, not as hex text, so the hash is
// encoded directly.
std::string contentMd5(const std::string& body) {
    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(&DWMd5HashAlgorithm::instance()));
    return DWStringToBase64(hasher->computeHash(body.data(), body.size()));
}

// The certificates are made once for the suite, the folders anew for each test. A test calls
// startHost, which runs nginx and names it in client.ini as the configuration host, then calls
// zv_install and judges by the files, the install log and nginx's access log.
class ZVInstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_certs = new std::string(DWTest::makeTempDir("zvcerts"));
        // The outcome is kept for SetUp, which skips the tests when no certificates could be made.
        s_haveCerts = DWTest::makeTestCertificates(*s_certs);
    }
    static void TearDownTestSuite() {
        DWSystemFetcher::setTrustFile("");
        delete s_certs;
    }
    void SetUp() override {
        if (!DWTest::haveProgram("nginx") || !s_haveCerts)
            GTEST_SKIP() << "nginx and openssl are needed";
        // The trust file is a static setting and outlasts the test object, so TearDown sets it
        // back to empty.
        DWSystemFetcher::setTrustFile(*s_certs + "/ca.pem");
        folder = installFolder();
        // An installer, GUID, log or marker from an earlier test would make the checks below pass
        // or fail wrongly.
        fs::remove_all(folder);
        fs::create_directories(folder);
        home = DWTest::makeTempDir("zvinstall");
        fs::create_directories(home + "/www/conf");
        s_progress.clear();
        // The installer notes in the install folder (its working folder) that it ran; a long
        // comment makes the body take several reads.
        script = "#!/bin/sh\necho ran >> ran.txt\n# " + std::string(100000, 'x') + "\n";
    }
    void TearDown() override { DWSystemFetcher::setTrustFile(""); }

    // nginx over TLS serving the script at the installer's path with the header lines given.
    void startHost(const std::string& headers, bool gzip = false) {
        DWTest::writeFile(home + "/www/conf/install.html", script);
        // One test starts a host several times, so the files of the previous nginx go first.
        // Without that, requests() would also show the earlier cases.
        fs::remove_all(home + "/nginx");
        fs::remove(home + "/access.log");
        nginx = std::make_unique<DWTest::NginxPeer>();
        nginx->useTls(*s_certs + "/server.pem", *s_certs + "/server.key");
        // The extra gzip lines lift nginx's default limits on content type, body size and HTTP
        // version, so that compression does not depend on how the client asks.
        const std::string gzipLines =
            gzip ? "gzip on; gzip_types *; gzip_min_length 0; gzip_http_version 1.0; " : "";
        // The log format puts the gzip ratio after the status, and nginx writes "-" there for a
        // body it did not compress. The tests use this to tell the two apart.
        ASSERT_TRUE(nginx->start(
            home, home + "/www",
            "  access_log " + home + "/access.log installs;\n  location = /conf/install.html { " +
                gzipLines + headers + " }\n",
            " log_format installs '$request_uri $status $gzip_ratio $http_user_agent';\n"))
            << nginx->output();
        writeClientIni("localhost:" + std::to_string(nginx->port()));
    }
    // Replaces the whole file. An empty host leaves the ConfigurationHostName line out, which
    // stands for an installation without a configuration host.
    void writeClientIni(const std::string& host) {
        DWTest::writeFile(
            folder + "/client.ini",
            "LogFilterString=*,INFO+\n" +
                (host.empty() ? std::string() : "ConfigurationHostName=" + host + "\n"));
    }
    std::string installerPath() const { return folder + "/skyloom_installer"; }
    std::string log() const { return DWTest::readFile(folder + "/installer.txt"); }
    std::string requests() const { return DWTest::readFile(home + "/access.log"); }
    // The script writes ran.txt by a relative name, so finding it here also shows that the
    // installer ran with the install folder as its working folder.
    bool ran() const { return fs::exists(folder + "/ran.txt"); }

    static std::string* s_certs;
    static bool s_haveCerts;
    std::string folder;
    std::string home;
    std::string script;
    std::unique_ptr<DWTest::NginxPeer> nginx;
};

std::string* ZVInstallTest::s_certs = nullptr;
bool ZVInstallTest::s_haveCerts = false;

TEST_F(ZVInstallTest, ACheckedInstallerRunsAndNoAgentAfterItGives18) {
    startHost("add_header Content-MD5 \"" + contentMd5(script) + "\";");
    char failed[512] = "";
    zv_installStatus status{recordProgress, failed};
    EXPECT_EQ(-1, zv_install("ZVInstallTest", 78333, nullptr, &status));
    // The installer ran without error but starts no agent, so the install as a whole still fails,
    // with a code of its own.
    EXPECT_EQ(18, zv_getLastError());
    EXPECT_STREQ("", failed);
    EXPECT_TRUE(ran());
    EXPECT_EQ(script, DWTest::readFile(installerPath()));
    struct stat info {};
    ASSERT_EQ(0, ::stat(installerPath().c_str(), &info));
    // The owner needs the execute bit for the file to be run; group and others get no access.
    EXPECT_EQ(0700u, info.st_mode & 0777);

    // 5, 10, 15, then rising from 25 during the body; no 95 without an agent.
    ASSERT_GE(s_progress.size(), 6u);
    EXPECT_EQ((std::vector<int>{5, 10, 15, 25}),
              std::vector<int>(s_progress.begin(), s_progress.begin() + 4));
    // Starts at index 4, so the first comparison is against the 25 at index 3. Equal neighbours
    // are allowed, a step back is not, and 75 is the most the body may reach.
    for (size_t i = 4; i < s_progress.size(); ++i) {
        EXPECT_LE(s_progress[i - 1], s_progress[i]);
        EXPECT_LE(s_progress[i], 75);
    }
    EXPECT_GT(s_progress.back(), 25);

    // One request for the installer, with the interface's User-Agent; every log line in the
    // install log's form.
    const std::string access = requests();
    // Being found at position 0 means the log begins with this request. The "-" after the status
    // shows the body went out uncompressed.
    EXPECT_EQ(0u, access.find(std::string(S_INSTALL_PATH) + " 200 - Zorvan Skyloom C-API (win;"
                                                            "ZVInstallTest;capi_1.8.8;"))
        << access;
    EXPECT_EQ(1, std::count(access.begin(), access.end(), '\n')) << access;
    const std::string text = log();
    const std::regex line(
        R"(V1001:\d{6}_\d{6}: \[(info|warn|eror)\] Installer:[A-Za-z_]+\(\d+\): [^\n]*)");
    size_t lines = 0;
    // The body moves the position past each newline while the loop header counts. A last line
    // without a newline fails the assertion, since every entry must be complete.
    for (size_t at = 0; at < text.size(); ++lines) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(std::string::npos, end);
        EXPECT_TRUE(std::regex_match(text.substr(at, end - at), line)) << text.substr(at, end - at);
        at = end + 1;
    }
    EXPECT_GE(lines, 6u);
    // The texts begin or end beside the parentheses and leave out the source line number between
    // them, so moving code in the library does not break the test.
    for (const char* expected :
         {"] Installer:zv_install(", "): Starting Installation\n", "): User Agent is Zorvan",
          "): Downloaded 'https://localhost:", "): Content-MD5 header '",
          "): Computed Content-MD5 sum '", "): Saved contents of the binary URL 'https://",
          "): Installer executed, but Client is not running\n", "[eror] Installer:zv_install(",
          "): Error in installing the client\n"})
        EXPECT_NE(std::string::npos, text.find(expected)) << expected << "\n" << text;
}

TEST_F(ZVInstallTest, AnUncheckedInstallerIsNeitherStoredNorRun) {
    struct Case {
        const char* name;
        std::string headers;
        bool withBuffer;
        int error;
        const char* logged;
    };
    // With a buffer for the failed URL the error is 11, without one it is 5. The second case's
    // digest belongs to the script plus one blank, so a single extra byte must already be noticed.
    const Case cases[] = {
        {"wrong digest", "add_header Content-MD5 \"" + contentMd5("something else") + "\";", true,
         11, "' does not match MD5 sum '"},
        {"wrong digest, no buffer", "add_header Content-MD5 \"" + contentMd5(script + " ") + "\";",
         false, 5, "' does not match MD5 sum '"},
        {"no digest", "", true, 11, "[warn] Installer:_zv_downloadAndWrite("},
        {"error page", "return 404;", true, 11, "[eror] Installer:_zv_downloadAndWrite("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startHost(c.headers);
        // A failed ASSERT in startHost only leaves that helper, so the loop has to stop here
        // itself.
        if (HasFatalFailure()) return;
        // Stands in for an installer from an earlier run, which must survive a failed check
        // unchanged.
        DWTest::writeFile(installerPath(), "old installer");
        // The log is read as a whole, so lines from the previous case could otherwise satisfy this
        // one.
        fs::remove(folder + "/installer.txt");
        char failed[512] = "";
        zv_installStatus status{recordProgress, c.withBuffer ? failed : nullptr};
        EXPECT_EQ(-1, zv_install("ZVInstallTest", 78333, nullptr, &status));
        EXPECT_EQ(c.error, zv_getLastError());
        if (c.withBuffer) {
            EXPECT_EQ("https://localhost:" + std::to_string(nginx->port()) + S_INSTALL_PATH,
                      std::string(failed));
        }
        EXPECT_EQ("old installer", DWTest::readFile(installerPath()));
        EXPECT_FALSE(ran());
        // No half-finished copy may stay beside the installer either.
        EXPECT_FALSE(fs::exists(installerPath() + ".new"));
        const std::string text = log();
        EXPECT_NE(std::string::npos, text.find(c.logged)) << text;
        EXPECT_NE(std::string::npos, text.find("[eror] Installer:_zv_downloadAndWrite(")) << text;
    }
}

TEST_F(ZVInstallTest, AGzipBodyIsDecodedBeforeItsCheck) {
    // The digest is that of the plain script while nginx sends it compressed, so the check can
    // succeed only on the decoded body.
    startHost("add_header Content-MD5 \"" + contentMd5(script) + "\";", true);
    // The status may be null, which means no progress and no failed URL are reported.
    EXPECT_EQ(-1, zv_install("ZVInstallTest", 78333, "1.0", nullptr));
    EXPECT_EQ(18, zv_getLastError());
    EXPECT_EQ(script, DWTest::readFile(installerPath()));
    EXPECT_TRUE(ran());
    // nginx compressed it (a ratio, not "-"); the licence answer went into the URL and the
    // acceptance file.
    const std::string access = requests();
    EXPECT_EQ(0u, access.find("/conf/install.html?file=installer&upload=true&silent=true 200 "))
        << access;
    EXPECT_EQ(std::string::npos, access.find(" 200 - ")) << access;
    EXPECT_EQ("78333_1.0\r\n", DWTest::readFile(folder + "/accepteula.txt"));
}

TEST_F(ZVInstallTest, TheGuidIsMadeOnceAndThenReused) {
    // A 404 is enough here, as the GUID is stored although the download fails.
    startHost("return 404;");
    EXPECT_EQ(-1, zv_install("ZVInstallTest", 0, nullptr, nullptr));
    const std::string first = DWTest::readFile(folder + "/guid.ini");
    // 32 hex digits, a newline and '#' take 34 characters, so the substr calls below stay within
    // the text.
    ASSERT_GT(first.size(), 34u);
    EXPECT_TRUE(std::regex_match(first.substr(0, 32), std::regex("[0-9a-f]{32}"))) << first;
    EXPECT_EQ("\n#", first.substr(32, 2));
    EXPECT_NE(std::string::npos, log().find("Saved GUID \"" + first.substr(0, 32) + "\" to disk"));

    EXPECT_EQ(-1, zv_install("ZVInstallTest", 0, nullptr, nullptr));
    // The whole file is compared, so even rewriting it with the same GUID and a different remark
    // would be noticed.
    EXPECT_EQ(first, DWTest::readFile(folder + "/guid.ini"));
    EXPECT_NE(std::string::npos,
              log().find("GUID \"" + first.substr(0, 32) + "\" loaded from existing file \"" +
                         folder + "/guid.ini\""));
    // A file too short to hold one is replaced, not appended to.
    DWTest::writeFile(folder + "/guid.ini", "12ab");
    EXPECT_EQ(-1, zv_install("ZVInstallTest", 0, nullptr, nullptr));
    const std::string replaced = DWTest::readFile(folder + "/guid.ini");
    EXPECT_TRUE(std::regex_match(replaced.substr(0, 32), std::regex("[0-9a-f]{32}"))) << replaced;
    EXPECT_NE(first.substr(0, 32), replaced.substr(0, 32));
}

TEST_F(ZVInstallTest, NoConfigurationHostFetchesNothing) {
    startHost("add_header Content-MD5 \"" + contentMd5(script) + "\";");
    // Overwrites the client.ini that startHost wrote. nginx keeps running so that its empty access
    // log can prove nothing was fetched.
    writeClientIni("");
    char failed[512] = "";
    zv_installStatus status{recordProgress, failed};
    EXPECT_EQ(-1, zv_install("ZVInstallTest", 0, nullptr, &status));
    // The code is 5 although a buffer was given, unlike the failed downloads above, which give 11
    // with one.
    EXPECT_EQ(5, zv_getLastError());
    // Progress ends at 15; the 25 that comes with the download is not reached.
    EXPECT_EQ((std::vector<int>{5, 10, 15}), s_progress);
    EXPECT_EQ("", requests());
    EXPECT_FALSE(fs::exists(installerPath()));
    EXPECT_NE(std::string::npos, log().find("No configuration host is configured")) << log();
}

TEST_F(ZVInstallTest, ArgumentsAndTheLogForms) {
    // A status without a callback is refused, although leaving out the status altogether is
    // allowed.
    zv_installStatus noCallback{nullptr, nullptr};
    EXPECT_EQ(-1, zv_install("x", 0, nullptr, &noCallback));
    EXPECT_EQ(1, zv_getLastError());
    EXPECT_EQ(-1, zv_install(nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(1, zv_getLastError());

    const std::string plain = home + "/plain.txt";
    // Set to a known value so that the check below shows that successful logging leaves the last
    // error alone.
    _zv_setLastError(0);
    // The 7 makes this a warn line and the 0 in the next call an info line. In this file the lines
    // carry neither the V1001 prefix nor the function and line number seen in installer.txt.
    _zv_log(plain.c_str(), "Installer", "f", 1, 7, true, "%s %d", "value", 3);
    _zv_log(plain.c_str(), "Installer", "f", 1, 0, true, "second");
    EXPECT_EQ(0, zv_getLastError());
    EXPECT_TRUE(
        std::regex_match(DWTest::readFile(plain), std::regex(R"(\d{6}_\d{6}:\[warn\] value 3\n)"
                                                             R"(\d{6}_\d{6}:\[info\] second\n)")))
        << DWTest::readFile(plain);
    // An empty second argument is refused with code 1, and nothing is written to the file.
    _zv_log(plain.c_str(), "", "f", 1, 0, true, "lost");
    EXPECT_EQ(1, zv_getLastError());
    EXPECT_EQ(std::string::npos, DWTest::readFile(plain).find("lost"));
}

}  // namespace
