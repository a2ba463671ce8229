// The bad-source finder against nginx: the trusted copy at its size limit and one byte above,
// the reuse of a copy of the right size, the replacement of one of another size, an answer
// shorter than its Content-Length, and the comparison of written ranges.
#include "CLIDirectBadSourceFinder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "DWFile.h"
#include "NginxPeer.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

class CLIDirectBadSourceFinderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_www = new std::string(DWTest::makeTempDir("bsfwww"));
        std::mt19937 random(11);
        std::string data(CLIDirectBadSourceFinder::S_MAX_SIZE, '\0');
        for (char& c : data) c = static_cast<char>(random());
        DWTest::writeFile(*s_www + "/limit.bin", data);
        DWTest::writeFile(*s_www + "/over.bin", data + "x");
        s_nginx = new DWTest::NginxPeer();
        s_started = s_nginx->start(*s_www, *s_www);
    }
    static void TearDownTestSuite() {
        delete s_nginx;
        delete s_www;
    }
    void SetUp() override {
        if (!s_started) GTEST_SKIP() << "nginx missing";
        DWTestLog::captureAll();
        m_dir = DWTest::makeTempDir("bsf");
    }

    std::vector<std::string> knownGood() {
        std::vector<std::string> paths;
        m_global.getStringsInArray(CLIGlobalData::knownGoodFiles, paths);
        return paths;
    }
    std::unique_ptr<CLIDirectBadSourceFinder> finder(const std::string& name,
                                                     const std::string& path) {
        auto f = std::make_unique<CLIDirectBadSourceFinder>(m_dir + "/" + name, s_nginx->url(path),
                                                            &m_global);
        f->setProxy("");
        return f;
    }

    static std::string* s_www;
    static DWTest::NginxPeer* s_nginx;
    static bool s_started;
    CLIConfig m_config{"", false};
    CLIGlobalData m_global{m_config};
    std::string m_dir;
};

std::string* CLIDirectBadSourceFinderTest::s_www = nullptr;
DWTest::NginxPeer* CLIDirectBadSourceFinderTest::s_nginx = nullptr;
bool CLIDirectBadSourceFinderTest::s_started = false;

TEST_F(CLIDirectBadSourceFinderTest, FetchesAtTheLimitReusesAndCompares) {
    const std::string copy = m_dir + "/limit.bin.known_good";
    const std::string origin = DWTest::readFile(*s_www + "/limit.bin");
    m_global.addKnownGoodFile(copy);
    {
        auto f = finder("limit.bin", "/limit.bin");
        // While the finder lives, housekeeping must not find its copy.
        EXPECT_TRUE(knownGood().empty());
        ASSERT_TRUE(f->downloadDirect());
        EXPECT_EQ(1u,
                  DWTestLog::countLogged("Attempting to download '" + s_nginx->url("/limit.bin")));
        int status = -1;
        DWTest::runAndCapture({"cmp", *s_www + "/limit.bin", copy}, &status);
        EXPECT_EQ(0, status);

        std::string range = origin.substr(1000000, 65536);
        EXPECT_TRUE(f->checkBuffer(1000000, 65536, range.data()));
        range[777] ^= 1;
        EXPECT_FALSE(f->checkBuffer(1000000, 65536, range.data()));
        // Beyond the end of the copy nothing can be compared.
        EXPECT_TRUE(f->checkBuffer(CLIDirectBadSourceFinder::S_MAX_SIZE - 10, 20, range.data()));
        EXPECT_EQ(1u,
                  DWTestLog::countLogged("Expected condition false. (offset + length <= m_size)"));
        EXPECT_EQ(1u, DWTestLog::countLogged("Unable to read 20 bytes at offset 31457270, file '"));
    }
    EXPECT_EQ(std::vector<std::string>{copy}, knownGood());

    DWTestLog::captureAll();
    {
        auto f = finder("limit.bin", "/limit.bin");
        ASSERT_TRUE(f->downloadDirect());
        EXPECT_EQ(1u,
                  DWTestLog::countLogged("File '" + copy + "' already exists, skipping download."));
        EXPECT_EQ(0u, DWTestLog::countLogged("Attempting to download"));
        EXPECT_TRUE(f->checkBuffer(0, 4, origin.data()));
    }
    // A copy of another size is fetched again.
    DWTest::writeFile(copy, "stale");
    auto f = finder("limit.bin", "/limit.bin");
    ASSERT_TRUE(f->downloadDirect());
    EXPECT_EQ(static_cast<uint64_t>(CLIDirectBadSourceFinder::S_MAX_SIZE), DWFileSize(copy));
}

TEST_F(CLIDirectBadSourceFinderTest, RefusesLargeMissingAndErrorAnswers) {
    auto over = finder("over.bin", "/over.bin");
    EXPECT_FALSE(over->downloadDirect());
    EXPECT_EQ(1u, DWTestLog::countLogged("Content-length '31457281' is too big, max '31457280'"));
    EXPECT_FALSE(DWFileExists(m_dir + "/over.bin.known_good"));
    // Without a trusted copy every comparison passes.
    EXPECT_TRUE(over->checkBuffer(0, 3, "abc"));
    EXPECT_EQ(1u, DWTestLog::countLogged("File not open for '"));

    auto missing = finder("missing.bin", "/missing.bin");
    EXPECT_FALSE(missing->downloadDirect());
    EXPECT_FALSE(DWFileExists(m_dir + "/missing.bin.known_good"));

    EXPECT_EQ(1u, DWTestLog::countLogged("Failed at creating stream for '" +
                                         s_nginx->url("/missing.bin") + "' (HTTP/1.1 404"));
    const std::string nobody = "http://127.0.0.1:" + std::to_string(DWTest::freeTcpPort()) + "/x";
    auto closed = std::make_unique<CLIDirectBadSourceFinder>(m_dir + "/x", nobody, &m_global);
    closed->setProxy("");
    EXPECT_FALSE(closed->downloadDirect());
    EXPECT_EQ(1u, DWTestLog::countLogged("Failed at creating stream for '" + nobody + "'"));
    // Nothing was opened, so nothing goes back on the list.
    closed.reset();
    EXPECT_TRUE(knownGood().empty());
}

// An origin that closes after 3 of the 10 bytes it promised.
TEST_F(CLIDirectBadSourceFinderTest, ShortBodyFails) {
    const uint16_t port = DWTest::freeTcpPort();
    DWTest::ChildProcess origin;
    ASSERT_TRUE(origin.start(
        {"python3", "-c",
         "import socket\ns = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, "
         "socket.SO_REUSEADDR, 1)\ns.bind(('127.0.0.1', " +
             std::to_string(port) +
             "))\ns.listen(4)\nwhile True:\n    c, _ = s.accept()\n    c.recv(65536)\n"
             "    c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 10\\r\\n\\r\\nabc')\n"
             "    c.close()\n"}));
    ASSERT_TRUE(DWTest::waitForTcpPort(port));
    CLIDirectBadSourceFinder f(m_dir + "/short", "http://127.0.0.1:" + std::to_string(port) + "/",
                               &m_global);
    f.setProxy("");
    EXPECT_FALSE(f.downloadDirect());
    EXPECT_EQ(1u, DWTestLog::countLogged("Attempting to download '"));
}

}  // namespace
