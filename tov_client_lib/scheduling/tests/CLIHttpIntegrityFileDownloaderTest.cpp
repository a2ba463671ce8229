// The .dwmd downloader against python3's http.server, serving files that testsupport/make_dwmd.py
// writes with hashlib: the body lengths accepted and refused, the block count, the file's own
// digest, header names in any case, the request URL, and the retry rule on a virtual clock.
#include "CLIHttpIntegrityFileDownloader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/make_shared.hpp>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "DWFile.h"
#include "DWHasher.h"
#include "DWStrUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
using RetryResult = CLIIntegrityFileDownloader::RetryResult;
constexpr int64_t S_BLOCK = 262144;

class CLIHttpIntegrityFileDownloaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_www = new std::string(DWTest::makeTempDir("dwmdwww"));
        s_server = new DWTest::ChildProcess();
        s_port = DWTest::freeTcpPort();
        s_started = s_server->start({"python3", "-m", "http.server", std::to_string(s_port),
                                     "--bind", "127.0.0.1", "--directory", *s_www}) &&
                    DWTest::waitForTcpPort(s_port);
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_www;
    }
    void SetUp() override {
        DWTestLog::captureAll();
        m_cache = DWTest::makeTempDir("dwmdcache");
        m_global.setString(CLIGlobalData::cachePath, m_cache);
        m_global.setString(CLIGlobalData::userAgent, "dwmd test");
    }

    // A .dwmd file on the server; its metadata hash.
    static std::string make(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {
            "python3", std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/make_dwmd.py", *s_www};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string name = DWTest::runAndCapture(argv);
        while (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    }

    CLIConfig config(const std::string& server) {
        return CLIConfig("DWMDServerURL=" + server + "\n", false);
    }
    boost::shared_ptr<CLIFileAttributes> record(int64_t size, const std::string& metadataHash,
                                                const std::string& hash = "") {
        auto r = boost::make_shared<CLIFileAttributes>(nullptr, nullptr, nullptr, nullptr);
        r->setString(FA::S_URL, "http://origin.test/file.bin");
        r->setInt64(FA::S_SIZE, size);
        r->setString(FA::S_METADATA_HASH, metadataHash);
        r->setString(FA::S_HASH, hash);
        return r;
    }
    std::string serverUrl() const { return "http://127.0.0.1:" + std::to_string(s_port) + "/"; }

    // download, then processDownload until the broker is done; the final result.
    static bool fetch(CLIHttpIntegrityFileDownloader& d, CLIIntegrityChecker& checker) {
        if (!d.download()) return false;
        for (int i = 0; i < 20000; ++i) {
            if (d.isIdle()) return false;
            if (d.processDownload(checker)) return true;
            if (d.isIdle()) return false;
            usleep(1000);
        }
        return false;
    }

    static std::string* s_www;
    static DWTest::ChildProcess* s_server;
    static uint16_t s_port;
    static bool s_started;
    CLIConfig m_config{"", false};
    CLIGlobalData m_global{m_config};
    std::string m_cache;
};

std::string* CLIHttpIntegrityFileDownloaderTest::s_www = nullptr;
DWTest::ChildProcess* CLIHttpIntegrityFileDownloaderTest::s_server = nullptr;
uint16_t CLIHttpIntegrityFileDownloaderTest::s_port = 0;
bool CLIHttpIntegrityFileDownloaderTest::s_started = false;

TEST_F(CLIHttpIntegrityFileDownloaderTest, ChecksTheFileAndHandsOverItsDigests) {
    if (!s_started) GTEST_SKIP() << "python3 missing";
    const int64_t size = 3 * S_BLOCK + 1000;  // four hash blocks
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int64_t fileSize;
        bool ok;
        const char* logged;  // empty: no warning at all
    } cases[] = {
        {"exact", {"--size", "787432", "--body-length", "80"}, size, true, ""},
        {"24 per block", {"--size", "787432", "--body-length", "96"}, size, true, ""},
        {"lower-case names",
         {"--size", "787432", "--lower-names", "--body-extra", "\\r\\n\\r\\n"},
         size,
         true,
         "Actual hash data size of 84 is not equivalent to expected size of 80 or 96"},
        {"odd length",
         {"--size", "787432", "--body-length", "88"},
         size,
         true,
         "Actual hash data size of 88 is not equivalent to expected size of 80 or 96"},
        {"short",
         {"--size", "787432", "--body-length", "79"},
         size,
         false,
         "Insufficient hash data, expected at least 80 but only found 79"},
        {"block count",
         {"--size", "786432", "--blocks", "4"},
         3 * S_BLOCK,
         false,
         "Invalid number of hashes, expected 3 but got '4'"},
        {"block size",
         {"--size", "787432", "--block-size", "131072", "--blocks", "4"},
         size,
         false,
         "Integrity file hash block size of 131072 does not match expected size of 262144"},
        {"content length differs",
         {"--size", "1", "--blocks", "4"},
         size,
         true,
         "Expected condition false. "
         "(integrityData.calc64(S_INTEGRITY_FILE_CONTENT_LENGTH_HEADER) == fileSize)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DWTestLog::captureAll();
        const std::string metadataHash = make(c.args);
        ASSERT_EQ(40u, metadataHash.size());
        CLIConfig cfg = config(serverUrl());
        auto r = record(c.fileSize, metadataHash);
        CLIHttpIntegrityFileDownloader d(&m_global, &cfg, r, nullptr);
        d.setHashBlockSize(S_BLOCK);
        CLIIntegrityChecker checker(r, S_BLOCK);
        EXPECT_EQ(c.ok, fetch(d, checker));
        EXPECT_EQ(c.ok, checker.hasHashes());
        EXPECT_EQ(1u, DWTestLog::countLogged("Downloading integrity file for "
                                             "'http://origin.test/file.bin' from '" +
                                             serverUrl() + metadataHash + ".dwmd'"));
        const std::string path = m_cache + "/" + metadataHash + ".dwmd";
        EXPECT_EQ(path, d.getIntegrityFilePath());
        EXPECT_EQ(c.ok, DWFileExists(path));
        size_t warnings = 0;
        for (const auto& line : DWTestLog::captured())
            if (line.severity == DWLog::WARN.toString()) ++warnings;
        if (*c.logged) {
            EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        } else {
            EXPECT_EQ(0u, warnings);
        }
        if (c.ok) {
            ASSERT_NE(nullptr, checker.getHashBlock(3));
            EXPECT_EQ(DWCryptSHA1HashString("3"), checker.getHashBlock(3)->expectedHash);
            // The stored file is read again without a transfer.
            CLIIntegrityChecker again(r, S_BLOCK);
            EXPECT_TRUE(d.processIntegrityFile(again));
            EXPECT_TRUE(again.hasHashes());
        }
    }
}

TEST_F(CLIHttpIntegrityFileDownloaderTest, StoredFilesAreIdentifiedByTheirDigest) {
    if (!s_started) GTEST_SKIP() << "python3 missing";
    const std::string metadataHash = make({"--size", "786432"});
    const std::string upper = DWToUpper(metadataHash);
    DWFileCopy(*s_www + "/" + metadataHash + ".dwmd", m_cache + "/" + upper + ".dwmd");
    CLIConfig cfg = config(serverUrl());
    {
        // Upper case is the same digest; the file keeps the attribute's spelling.
        auto r = record(3 * S_BLOCK, upper);
        CLIHttpIntegrityFileDownloader d(&m_global, &cfg, r, nullptr);
        d.setHashBlockSize(S_BLOCK);
        CLIIntegrityChecker checker(r, S_BLOCK);
        EXPECT_EQ(m_cache + "/" + upper + ".dwmd", d.getIntegrityFilePath());
        EXPECT_TRUE(d.processIntegrityFile(checker));
    }
    // One digit off: the file is refused and deleted.
    std::string wrong = metadataHash;
    wrong[5] = wrong[5] == '0' ? '1' : '0';
    DWFileCopy(*s_www + "/" + metadataHash + ".dwmd", m_cache + "/" + wrong + ".dwmd");
    auto r = record(3 * S_BLOCK, wrong);
    CLIHttpIntegrityFileDownloader d(&m_global, &cfg, r, nullptr);
    d.setHashBlockSize(S_BLOCK);
    CLIIntegrityChecker checker(r, S_BLOCK);
    EXPECT_FALSE(d.processIntegrityFile(checker));
    EXPECT_EQ(1u, DWTestLog::countLogged("Integrity file hash mismatch, should be '" + wrong +
                                         "' but actually is '" + metadataHash + "'"));
    EXPECT_FALSE(DWFileExists(m_cache + "/" + wrong + ".dwmd"));
    EXPECT_FALSE(checker.hasHashes());
}

TEST_F(CLIHttpIntegrityFileDownloaderTest, RequestsThatCannotStart) {
    const std::string hash(40, 'a');
    struct Case {
        const char* server;
        const char* metadataHash;
        bool started;
        const char* logged;
    } cases[] = {
        {"", hash.c_str(), false, "Bad URL 'aaaa"},
        {"http://127.0.0.1:9/", "", false, "No integrity file hash, so ignoring request"},
        {"http://127.0.0.1:9/", "abc", false, "because hash is invalid 'abc'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        CLIConfig cfg = config(c.server);
        CLIHttpIntegrityFileDownloader d(&m_global, &cfg, record(1, c.metadataHash), nullptr);
        EXPECT_EQ(c.started, d.download());
        EXPECT_TRUE(d.isIdle());
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
    }
    // A second request while one runs starts nothing.
    CLIConfig cfg = config("http://127.0.0.1:" + std::to_string(DWTest::freeTcpPort()) + "/");
    CLIHttpIntegrityFileDownloader d(&m_global, &cfg, record(1, hash), nullptr);
    EXPECT_TRUE(d.download());
    EXPECT_TRUE(d.download());
    EXPECT_EQ(1u, DWTestLog::countLogged("Already downloading integrity file for '"));
    EXPECT_EQ(&RetryResult::S_IN_PROGRESS, &d.retry());
}

// Called once a second with every transfer failing at once: transfers at calls 1, 6 and 11,
// the limit at call 16; while the file is still being created nothing is counted.
TEST_F(CLIHttpIntegrityFileDownloaderTest, RetriesEveryFiveSecondsThreeTimes) {
    int64_t now = 1'700'000'000'000'000;
    CLIConfig cfg = config("http://127.0.0.1:" + std::to_string(DWTest::freeTcpPort()) + "/");
    auto r = record(1, std::string(40, 'b'));
    CLIHttpIntegrityFileDownloader d(&m_global, &cfg, r, nullptr, [&now] { return now; });
    d.setHashBlockSize(S_BLOCK);
    CLIIntegrityChecker checker(r, S_BLOCK);
    std::vector<int> started;
    const RetryResult* last = nullptr;
    for (int call = 1; call <= 16; ++call, now += 1000001) {
        last = &d.retry();
        if (last == &RetryResult::S_RETRYING) {
            started.push_back(call);
            while (!d.isIdle()) {
                EXPECT_FALSE(d.processDownload(checker));
                usleep(1000);
            }
        } else if (call < 16) {
            EXPECT_EQ(&RetryResult::S_WAITING_FOR_TIMER, last) << call;
        }
    }
    EXPECT_EQ((std::vector<int>{1, 6, 11}), started);
    EXPECT_EQ(&RetryResult::S_RETRY_LIMIT_REACHED, last);
    EXPECT_EQ(3, d.getRetryCount());
    EXPECT_EQ(3u, DWTestLog::countLogged("Error occurred when downloading integrity file for '"));

    d.setCreationInProgress(true);
    now += 6000000;
    EXPECT_EQ(&RetryResult::S_RETRYING, &d.retry());
    EXPECT_EQ(3, d.getRetryCount());
    while (!d.isIdle()) {
        d.processDownload(checker);
        usleep(1000);
    }
    // Without a metadata hash there is nothing to fetch.
    CLIHttpIntegrityFileDownloader none(&m_global, &cfg, record(1, ""), nullptr,
                                        [&now] { return now; });
    EXPECT_EQ(&RetryResult::S_NO_HASH, &none.retry());
}

}  // namespace
