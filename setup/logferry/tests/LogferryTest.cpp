// Logferry, the real program, against the python3 log host (testsupport/log_host.py) in an
// install folder of the test's own: the CL list request, the walk over the listed hosts, what
// it refuses to send, the configuration key with its override, and a proxy that wants
// credentials. Its key scanner and CL-List walk are also checked on their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "LogHostPeer.h"
#include "Logferry.h"
#include "SquidPeer.h"
#include "TestSupport.h"
#include "zv_common.h"

namespace {

namespace fs = std::filesystem;
using Request = DWTest::LogHostPeer::Request;

std::string logHostProgram() {
    return std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/log_host.py";
}

class LogferryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
        home = DWTest::makeTempDir("logferry");
        install = home + "/Zorvan";
        fs::create_directories(install);
        DWTest::writeFile(install + "/guid.ini", guid + "\n# this installation\n");
    }
    // The program in the install folder; its exit status. env: more NAME=value words.
    int run(const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {
            "/usr/bin/env", "-u", "http_proxy",          "-u",
            "HTTP_PROXY",   "-u", "all_proxy",           "-u",
            "no_proxy",     "-u", "SKYLOOM_QA_OVERRIDE", "XDG_DATA_HOME=" + home};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(SKYLOOM_LOGFERRY_PATH);
        int status = -1;
        DWTest::runAndCapture(argv, &status);
        return status;
    }
    std::string installLog() { return DWTest::readFile(install + "/installer.txt"); }
    void config(const std::string& text) { DWTest::writeFile(install + "/client.ini", text); }
    std::vector<Request> puts(const DWTest::LogHostPeer& host) {
        std::vector<Request> found;
        for (const Request& r : host.requests())
            if (r.method == "PUT") found.push_back(r);
        return found;
    }
    static size_t count(const std::string& text, const std::string& needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    const std::string guid = "00112233445566778899aabbccddeeff";
    std::string home, install;
};

TEST_F(LogferryTest, TheWholeLogGoesToTheFirstHostThatTakesIt) {
    DWTest::LogHostPeer host;
    // Two hosts that refuse connections (nothing listens on 127.0.0.2 and .3), then the host.
    ASSERT_TRUE(
        host.start(home, logHostProgram(), 0, {"--cl-list", " 127.0.0.2, 127.0.0.3,127.0.0.1"}));
    const std::string port = host.address().substr(host.address().find(':') + 1);
    config("LogfileUploadURL=http://" + host.address() + "/logs/\n");
    // The log holds a zero byte: everything after it goes too.
    DWTest::writeFile(install + "/installer.txt", std::string("before\0after\n", 13));
    EXPECT_EQ(0, run());
    const std::string log = installLog();
    EXPECT_EQ(1u,
              count(log, "Requesting CL list from 'http://" + host.address() + "/cl/" + guid + "'"))
        << log;
    size_t at = 0;
    for (const char* entry : {"127.0.0.2", "127.0.0.3", "127.0.0.1"}) {
        const size_t next =
            log.find(std::string("to http://") + entry + ":" + port + "/logs/" + guid + ".log", at);
        ASSERT_NE(std::string::npos, next) << entry << "\n" << log;
        at = next;
    }
    EXPECT_EQ(1u, count(log, "Failure #2 uploading logs to http://127.0.0.3:" + port + "/logs/."));
    EXPECT_EQ(0u, count(log, "Failure #3"));
    const std::vector<Request> sent = puts(host);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("/logs/" + guid + ".log", sent[0].path);
    // What was in the file when it was read: the zero byte, its lines up to the upload.
    EXPECT_EQ(0u, sent[0].body.find(std::string("before\0after\n", 13)));
    EXPECT_NE(std::string::npos, sent[0].body.find("Started install log file uploader"));
}

TEST_F(LogferryTest, ThreeFailedHostsEndTheWalk) {
    DWTest::LogHostPeer host;
    ASSERT_TRUE(host.start(home, logHostProgram(), 0,
                           {"--cl-list", "127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.1"}));
    config("LogfileUploadURL=http://" + host.address() + "/\n");
    EXPECT_EQ(255, run());
    const std::string log = installLog();
    EXPECT_EQ(1u, count(log, "Failure #3 uploading logs to http://127.0.0.4:")) << log;
    EXPECT_EQ(0u, count(log, "to http://127.0.0.1:")) << log;
    EXPECT_TRUE(puts(host).empty());
}

TEST_F(LogferryTest, RefusedRunsEndWith255) {
    DWTest::LogHostPeer host;
    ASSERT_TRUE(host.start(home, logHostProgram(), 0, {"--cl-list", "127.0.0.1"}));
    struct Case {
        const char* name;
        std::string ini;
        const char* logged;
    } cases[] = {
        {"https", "LogfileUploadURL=https://" + host.address() + "/logs/\n",
         "Not a valid upload URL: https://"},
        {"no path", "LogfileUploadURL=http://" + host.address() + "\n",
         "Not a valid upload URL, has no path: "},
        {"a last line without its end", "A=1\nLogfileUploadURL=http://" + host.address() + "/x/",
         "Log server address not found in Client configuration"},
        {"no client.ini", "", "Could not determine file size of Client configuration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(install + "/installer.txt");
        fs::remove(install + "/client.ini");
        if (!c.ini.empty()) config(c.ini);
        EXPECT_EQ(255, run());
        EXPECT_EQ(1u, count(installLog(), c.logged)) << installLog();
    }
    EXPECT_TRUE(puts(host).empty());
}

// guid.ini names the log: a file that holds no GUID is replaced by a new one with its comment,
// which the next run keeps.
TEST_F(LogferryTest, AGuidIsMadeWhenGuidIniHoldsNone) {
    DWTest::LogHostPeer host;
    ASSERT_TRUE(host.start(home, logHostProgram(), 0, {"--cl-list", "127.0.0.1"}));
    config("LogfileUploadURL=http://" + host.address() + "/logs/\n");
    for (const char* before : {"", "not a GUID at all, but long enough to fill 32 bytes\n"}) {
        SCOPED_TRACE(before);
        if (*before)
            DWTest::writeFile(install + "/guid.ini", before);
        else
            fs::remove(install + "/guid.ini");
        const size_t sent = puts(host).size();
        EXPECT_EQ(0, run());
        const std::string made = DWTest::readFile(install + "/guid.ini");
        ASSERT_GE(made.size(), 34u) << made;
        const std::string id = made.substr(0, 32);
        EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef")) << made;
        EXPECT_EQ("\n#", made.substr(32, 2)) << made;
        EXPECT_EQ(0u, made.find(id));
        EXPECT_EQ(1u, count(installLog(), "Saved GUID \"" + id + "\" to disk"));
        ASSERT_EQ(sent + 1, puts(host).size());
        EXPECT_EQ("/logs/" + id + ".log", puts(host).back().path);
        // The next run reads it back.
        EXPECT_EQ(0, run());
        EXPECT_EQ(made, DWTest::readFile(install + "/guid.ini"));
        EXPECT_EQ(1u, count(installLog(), "GUID \"" + id + "\" loaded from existing file"));
    }
}

// Logferry writes its own lines to installer.txt, so only a log it cannot write stays empty:
// an immutable empty file (root and a file system with attributes).
TEST_F(LogferryTest, AsRootAnEmptyLogIsNeverSent) {
    if (!DWTest::haveProgram("chattr")) GTEST_SKIP() << "chattr is needed";
    DWTest::LogHostPeer host;
    ASSERT_TRUE(host.start(home, logHostProgram(), 0, {"--cl-list", "127.0.0.1"}));
    config("LogfileUploadURL=http://" + host.address() + "/logs/\n");
    const std::string log = install + "/installer.txt";
    DWTest::writeFile(log, "");
    int status = -1;
    DWTest::runAndCapture({"chattr", "+i", log}, &status);
    if (status != 0) GTEST_SKIP() << "no immutable files here";
    const int exitCode = run();
    DWTest::runAndCapture({"chattr", "-i", log}, &status);
    EXPECT_EQ(255, exitCode);
    EXPECT_EQ(0u, fs::file_size(log));
    // The CL list was asked for; nothing was put.
    ASSERT_EQ(1u, host.requests().size());
    EXPECT_EQ("GET", host.requests()[0].method);
}

TEST_F(LogferryTest, TheOverrideKeyCountsOnlyWhenTheVariableIsTrue) {
    DWTest::LogHostPeer plain, qa;
    ASSERT_TRUE(plain.start(home, logHostProgram(), 0, {"--cl-list", "127.0.0.1"}));
    ASSERT_TRUE(qa.start(home, logHostProgram(), 0, {"--cl-list", "127.0.0.1"}));
    const std::string plainLine = "LogfileUploadURL=http://" + plain.address() + "/p/\n";
    // A path of "/" alone: the object name brings the slash.
    const std::string qaLine = "LogfileUploadURL_QaOverride=http://" + qa.address() + "/\n";
    struct Case {
        const char* name;
        std::string ini;
        const char* variable;  // nullptr: unset
        int toPlain, toQa;     // PUTs each host got, so far
    } cases[] = {
        {"override alone", qaLine, "true", 0, 1},
        {"both: the later one", qaLine + plainLine, "true", 1, 1},
        {"both: the later one, reversed", plainLine + qaLine, "true", 1, 2},
        {"TRUE is not true", plainLine + qaLine, "TRUE", 2, 2},
        {"unset", qaLine + plainLine, nullptr, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config(c.ini);
        run(c.variable ? std::vector<std::string>{std::string("SKYLOOM_QA_OVERRIDE=") + c.variable}
                       : std::vector<std::string>{});
        EXPECT_EQ(static_cast<size_t>(c.toPlain), puts(plain).size());
        EXPECT_EQ(static_cast<size_t>(c.toQa), puts(qa).size());
    }
    for (const Request& r : puts(qa)) EXPECT_EQ("/" + guid + ".log", r.path);
}

// squid wants credentials (Basic) and Logferry has no dialog: each request goes again directly.
TEST_F(LogferryTest, AProxyAskingForCredentialsLeadsToTheDirectRetry) {
    if (!DWTest::haveProgram("squid") || !DWTest::SquidPeer::haveBasicHelper())
        GTEST_SKIP() << "squid with basic_ncsa_auth is needed";
    DWTest::LogHostPeer host;
    ASSERT_TRUE(host.start(home, logHostProgram(), 0, {"--cl-list", "127.0.0.1"}));
    DWTest::SquidPeer squid;
    ASSERT_TRUE(squid.start(home, "http_access allow authed\nhttp_access deny all\n",
                            {{"user", "secret"}}));
    config("LogfileUploadURL=http://" + host.address() + "/logs/\n");
    EXPECT_EQ(0, run({"http_proxy=http://" + squid.address()}));
    EXPECT_EQ(1u, puts(host).size());
    // Both the CL list request and the upload were refused by the proxy first (squid writes
    // its access log a little later).
    std::string access;
    for (int waited = 0; waited < DWTest::scaledMs(30000) && count(access, "/407 ") < 2;
         waited += 50) {
        usleep(50000);
        access = squid.accessLog();
    }
    EXPECT_GE(count(access, "/407 "), 2u) << access;
    EXPECT_NE(std::string::npos, access.find(" GET http://" + host.address() + "/cl/")) << access;
    EXPECT_NE(std::string::npos, access.find(" PUT http://127.0.0.1:")) << access;
}

// ---- the units ----

TEST(LogferryUnitTest, IniValueWithOverride) {
    struct Case {
        const char* name;
        const char* text;
        const char* variable;  // nullptr: unset
        const char* expected;  // nullptr: not found
    } cases[] = {
        {"plain", "a=1\nK=v\n", nullptr, "v"},
        {"the last occurrence, anywhere in a line", "K=1\nXK=2\r\n", nullptr, "2"},
        {"no line end after the value", "K=1", nullptr, nullptr},
        {"override ignored unset", "K_QaOverride=q\n", nullptr, nullptr},
        {"override alone", "K_QaOverride=q\n", "true", "q"},
        {"later of the two", "K_QaOverride=q\nK=p\n", "true", "p"},
        {"later of the two, reversed", "K=p\nK_QaOverride=q\n", "true", "q"},
        {"an override without line end does not count", "K=p\nK_QaOverride=q", "true", "p"},
        {"TRUE", "K=p\nK_QaOverride=q\n", "TRUE", "p"},
        {"empty value", "K=\n", "true", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.variable)
            setenv("SKYLOOM_QA_OVERRIDE", c.variable, 1);
        else
            unsetenv("SKYLOOM_QA_OVERRIDE");
        char* value = _zv_getIniValueWithOverride(c.text, "K=");
        if (c.expected) {
            ASSERT_NE(nullptr, value);
            EXPECT_STREQ(c.expected, value);
        } else {
            EXPECT_EQ(nullptr, value);
        }
        _zv_free(&value);
    }
    unsetenv("SKYLOOM_QA_OVERRIDE");
}

TEST(LogferryUnitTest, ClListWalk) {
    struct Case {
        const char* list;
        std::vector<std::string> hosts;
    } cases[] = {
        {" a, b,c", {"a", "b", "c"}},
        {"a:81\r\nb", {"a:81", "b"}},
        {"a , ,b,", {"a", "b"}},
        {"   ", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        std::vector<std::string> found;
        std::string host;
        for (size_t at = 0; _zv_nextClListHost(c.list, at, host);) found.push_back(host);
        EXPECT_EQ(c.hosts, found);
    }
}

}  // namespace
