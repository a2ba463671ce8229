// The log uploader against a python3 log host (testsupport/log_host.py): the CL list, the
// choice of one pass under its size limit, the walk over the hosts and compressed uploads.
#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../core/tests/CLITestEscapeHatch.h"
#include "CLILogUploader.h"
#include "DWNet.h"
#include "LogHostPeer.h"
#include "TestCertificates.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Request = DWTest::LogHostPeer::Request;

const char* const S_GUID = "0123456789abcdef0123456789abcdef";

std::string logHostProgram() {
    return std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/log_host.py";
}

// Bytes that differ from file to file, so that a body names the file and the tail it came from.
std::string bytesOf(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The generator below is an xorshift, which would stay at zero forever if it started there.
    // Adding 1 keeps seed 0, the first file's, from giving a zero state.
    uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top byte of the state becomes the next byte. The result is fixed by size and seed
        // alone, looks random and so does not shrink under deflate, which the deflate test relies
        // on.
        bytes[i] = static_cast<char>(state >> 56);
    }
    return bytes;
}

// The fixture gives each test its own folder and log capture. makeFiles writes the logs and keeps
// their bytes in contents, pass runs the uploader over them, and puts reads back what the host
// received, so that a test can compare a body with the bytes of the file it came from.
class CLILogUploaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test goes on with an empty
        // folder path.
        if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
        folder = DWTest::makeTempDir("logs");
        DWTestLog::captureAll();
    }
    // Log files of the sizes, oldest first (one second apart).
    std::vector<CLILogUploader::LogFile> makeFiles(const std::vector<size_t>& sizes,
                                                   const std::string& ending = ".log") {
        std::vector<CLILogUploader::LogFile> files;
        for (size_t i = 0; i < sizes.size(); ++i) {
            CLILogUploader::LogFile file;
            file.path = folder + "/debug" + std::to_string(i) + ending;
            // The bytes are appended, never replaced. contents[i] belongs to file i only while the
            // test has called makeFiles once or has cleared contents in between.
            contents.push_back(bytesOf(sizes[i], static_cast<unsigned>(i)));
            DWTest::writeFile(file.path, contents.back());
            // The time is only set in the entry handed to the uploader; the file on disk keeps the
            // time of its writing. A higher index means a newer file.
            file.modificationTime = 1000 + static_cast<int64_t>(i);
            file.size = static_cast<int64_t>(sizes[i]);
            files.push_back(file);
        }
        return files;
    }
    // With legacy uploads off, the uploader asks the URL's host for the CL list instead of
    // resolving the URL's name. Lines given in more are appended as they are, so each needs its
    // own line end.
    std::string ini(const DWTest::LogHostPeer& host, const std::string& more = "") {
        return "LogfileUploadURL=http://" + host.address() +
               "/logs/\nLegacyLogfileUploads=false\n" + more;
    }
    // The pass: the CL list from the host, then the upload; the number uploaded.
    int pass(const std::string& iniText, const std::vector<CLILogUploader::LogFile>& files,
             bool dumps = false) {
        // The result -1 means that no CL list was obtained, which keeps it apart from 0, a pass
        // that had a list but uploaded nothing.
        CLILogUploader uploader(nullptr, S_GUID);
        std::vector<std::string> list;
        if (!uploader.acquireClList(iniText, list)) return -1;
        int uploaded = -1;
        uploader.uploadLogFiles(files, iniText, dumps, list, uploaded);
        return uploaded;
    }
    // The host also records the request for the CL list, so the uploads have to be picked out
    // before they are counted.
    std::vector<Request> puts(const DWTest::LogHostPeer& host) {
        std::vector<Request> found;
        for (const Request& r : host.requests())
            if (r.method == "PUT") found.push_back(r);
        return found;
    }

    CLITest::TestEscapeHatch hatch;
    std::string folder;
    std::vector<std::string> contents;
};

// The budget is spent from the newest file backwards, but the chosen files are sent oldest first.
// With three files of 600000 under 1000000, file 2 takes 600000, file 1 gets the remaining 400000
// as its tail, and file 0 gets nothing; the PUTs are then file 1, file 2.
TEST_F(CLILogUploaderTest, OnePassSendsWhatItsLimitAllows) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        std::string limit;  // "" for the default
        // (file index, bytes from its end) of each PUT, in order.
        std::vector<std::pair<size_t, size_t>> sent;
        // True when the total budget was used up, even if nothing was cut: two files of 500000
        // reach 1000000 exactly and log it. The file of 6000000 under 10000000 is shortened to
        // 5241856 by a bound on the single file, so the total is not reached and nothing is
        // logged.
        bool limitLogged;
    } cases[] = {
        {"three of 600000 under 1000000",
         {600000, 600000, 600000},
         "1000000",
         {{1, 400000}, {2, 600000}},
         true},
        {"6000000 under 10000000", {6000000}, "10000000", {{0, 5241856}}, false},
        {"6000000 under the default", {6000000}, "", {{0, 1000000}}, true},
        {"two of 500000 reaching 1000000 exactly",
         {500000, 500000},
         "1000000",
         {{0, 500000}, {1, 500000}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, contents[0] would still be the first file of the first case, and later
        // cases would compare against the wrong bytes.
        contents.clear();
        DWTest::LogHostPeer host;
        // The list that the host hands out names the host itself, with {port} standing for its own
        // port, so the list request and the uploads arrive at the same peer.
        ASSERT_TRUE(host.start(folder, logHostProgram(), 0, {"--cl-list", "127.0.0.1:{port}"}));
        const std::vector<CLILogUploader::LogFile> files = makeFiles(c.sizes);
        DWTestLog::clearCaptured();
        // An empty limit leaves the key out altogether, so that the uploader's default of 1000000
        // applies.
        const std::string limit = c.limit.empty() ? "" : "MaxTotalLogUploadSize=" + c.limit + "\n";
        EXPECT_EQ(static_cast<int>(c.sent.size()), pass(ini(host, limit), files));
        const std::vector<Request> sent = puts(host);
        // This has to stop the test on a mismatch, as the loop indexes c.sent by the position in
        // sent.
        ASSERT_EQ(c.sent.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            const std::string& whole = contents[c.sent[i].first];
            // The body must be the end of the file, its latest lines, and not its beginning.
            // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of a failure
            // message.
            EXPECT_TRUE(whole.substr(whole.size() - c.sent[i].second) == sent[i].body) << i;
            EXPECT_EQ(std::string("/logs/") + S_GUID + ".log", sent[i].path);
            // The list entry carries a port, but the host recorded with the request does not.
            EXPECT_EQ("127.0.0.1", sent[i].host);
        }
        EXPECT_EQ(c.limitLogged ? 1u : 0u,
                  DWTestLog::countLogged("Log upload size limit reached "));
    }
}

TEST_F(CLILogUploaderTest, TheFirstHostThatTakesAFileIsTheLast) {
    // The first host is started last, because its list has to contain the addresses of the other
    // two.
    DWTest::LogHostPeer second, first, failing;
    ASSERT_TRUE(second.start(folder, logHostProgram()));
    ASSERT_TRUE(failing.start(folder, logHostProgram(), 0, {"--status", "500"}));
    // The list: the failing host, the first, the second.
    ASSERT_TRUE(
        first.start(folder, logHostProgram(), 0,
                    {"--cl-list", failing.address() + ",127.0.0.1:{port}," + second.address()}));
    // The failed attempt does not use up a file: both files still count as uploaded, and the next
    // host is offered them from the oldest on.
    EXPECT_EQ(2, pass(ini(first), makeFiles({1000, 2000})));
    // The failing host got one file (a failure beyond the default 0 leaves it), then the first
    // host took both and the second was never reached.
    EXPECT_EQ(1u, puts(failing).size());
    ASSERT_EQ(2u, puts(first).size());
    EXPECT_TRUE(contents[0] == puts(first)[0].body);
    EXPECT_TRUE(contents[1] == puts(first)[1].body);
    // No request of any kind reached the second host, so it was not even tried once the first had
    // taken the files.
    EXPECT_TRUE(second.requests().empty());
    EXPECT_EQ(1u, DWTestLog::countLogged("Consecutive failures 1 > max consecutive failures 0"));
}

std::string inflate(const std::string& data, size_t expected) {
    // The spare 1024 bytes let a result that is somewhat too long come back and fail the
    // comparison, rather than end as a buffer error.
    std::string out(expected + 1024, '\0');
    // uncompress reads the buffer's capacity from length and writes the real size back into it,
    // which the resize below uses.
    uLongf length = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                   reinterpret_cast<const Bytef*>(data.data()), data.size()) != Z_OK)
        return "(not zlib)";
    out.resize(length);
    return out;
}

TEST_F(CLILogUploaderTest, DeflateSendsOnlyWhatShrinks) {
    DWTest::LogHostPeer host;
    ASSERT_TRUE(host.start(folder, logHostProgram(), 0, {"--cl-list", "127.0.0.1:{port}"}));
    std::vector<CLILogUploader::LogFile> files = makeFiles({300000});
    const std::string text(200000, 'a');
    DWTest::writeFile(folder + "/text.log", text);
    // The time 2000 makes this file newer than the one from makeFiles, dated 1000, so it is sent
    // second. Together they have 500000 bytes, under the default limit, so neither is cut.
    files.push_back({2000, folder + "/text.log", static_cast<int64_t>(text.size())});
    EXPECT_EQ(2, pass(ini(host, "EnableLogDeflate=true\n"), files));
    const std::vector<Request> sent = puts(host);
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("", sent[0].contentEncoding);  // random bytes do not shrink
    EXPECT_TRUE(contents[0] == sent[0].body);
    EXPECT_EQ("deflate", sent[1].contentEncoding);
    EXPECT_LT(sent[1].body.size(), text.size());
    EXPECT_TRUE(text == inflate(sent[1].body, text.size()));
    // Neither log may leave a .zzz file behind, whether it went out compressed or as it was.
    EXPECT_FALSE(fs::exists(folder + "/text.log.zzz"));
    EXPECT_FALSE(fs::exists(files[0].path + ".zzz"));
}

TEST_F(CLILogUploaderTest, DumpsGoWholeUnderTheirOwnNames) {
    DWTest::LogHostPeer host;
    ASSERT_TRUE(host.start(folder, logHostProgram(), 0, {"--cl-list", "127.0.0.1:{port}"}));
    const std::vector<CLILogUploader::LogFile> files = makeFiles({6000000}, ".dmp.upload");
    // A log of this size under this limit is cut to 5241856 bytes. With the dumps flag set, all
    // 6000000 must arrive.
    EXPECT_EQ(1, pass(ini(host, "MaxTotalLogUploadSize=10000000\n"), files, true));
    const std::vector<Request> sent = puts(host);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(std::string("/logs/") + S_GUID + "/debug0.dmp.upload", sent[0].path);
    EXPECT_EQ(contents[0].size(), sent[0].body.size());
}

// The three cases are no URL at all, a URL without a path after the port, and a URL whose host is
// empty. Each has to fail with its own message and leave the list empty.
TEST_F(CLILogUploaderTest, UnusableUrlsUploadNothing) {
    CLILogUploader uploader(nullptr, S_GUID);
    struct Case {
        std::string ini;
        const char* logged;
    } cases[] = {
        {"", "No log upload URL specified in config"},
        {"LogfileUploadURL=http://127.0.0.1:9\n", "Could not parse log upload URL"},
        {"LogfileUploadURL=http://:99/x/\n", "when uploading logs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        DWTestLog::clearCaptured();
        std::vector<std::string> list;
        EXPECT_FALSE(uploader.acquireClList(c.ini, list));
        EXPECT_TRUE(list.empty());
        // Counted before uploadLogFiles is called, because that reads the same URL and can log the
        // same message again.
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged)) << DWTestLog::capturedText();
        int uploaded = -1;
        // The list passed here is not empty, so a missing host cannot explain the zero. Starting
        // from -1 shows that the count is written even when nothing is sent.
        uploader.uploadLogFiles(makeFiles({10}), c.ini, false, {"127.0.0.1:9"}, uploaded);
        EXPECT_EQ(0, uploaded);
    }
}

// Legacy mode: the URL's host, resolved, is the only entry; no port means 80.
TEST_F(CLILogUploaderTest, AsRootLegacyUploadsGoToTheAddressOnPort80) {
    // Ports below 1024 are normally closed to ordinary users, and the port cannot be chosen freely
    // here, since the URL must do without one.
    if (geteuid() != 0) GTEST_SKIP() << "binds port 80";
    DWTest::LogHostPeer host;
    ASSERT_TRUE(host.start(folder, logHostProgram(), 80));
    CLILogUploader uploader(nullptr, S_GUID);
    std::vector<std::string> list;
    // LegacyLogfileUploads is not set, so this also shows that legacy mode is the default.
    const std::string iniText = "LogfileUploadURL=http://localhost/up/\n";
    ASSERT_TRUE(uploader.acquireClList(iniText, list));
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, list);
    int uploaded = 0;
    uploader.uploadLogFiles(makeFiles({5000}), iniText, false, list, uploaded);
    EXPECT_EQ(1, uploaded);
    const std::vector<Request> sent = puts(host);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(std::string("/up/") + S_GUID + ".log", sent[0].path);
    EXPECT_EQ("127.0.0.1", sent[0].host);
    EXPECT_TRUE(contents[0] == sent[0].body);
}

// "https://" without a port: the host keeps its name, so TLS checks it, and the port is 443.
TEST_F(CLILogUploaderTest, AsRootTlsUploadsGoToTheNamedHostOnPort443) {
    if (geteuid() != 0) GTEST_SKIP() << "binds port 443";
    const std::string certs = folder + "/certs";
    fs::create_directories(certs);
    ASSERT_TRUE(DWTest::makeTestCertificates(certs, "DNS:localhost"));
    DWTest::LogHostPeer host;
    ASSERT_TRUE(host.start(folder, logHostProgram(), 443,
                           {"--cert", certs + "/server.pem", "--key", certs + "/server.key"}));
    // The broker's context trusts root.pem of the current folder.
    DWTest::writeFile(certs + "/root.pem", DWTest::readFile(certs + "/ca.pem"));
    char previous[4096];
    // The working directory belongs to the whole process, so it is saved here and restored for the
    // tests that follow.
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(certs.c_str()));
    const std::vector<CLILogUploader::LogFile> files = makeFiles({5000});
    struct Case {
        const char* url;
        int uploaded;  // the certificate names localhost alone
    } cases[] = {{"https://localhost/up/", 1}, {"https://127.0.0.1/up/", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CLILogUploader uploader(nullptr, S_GUID);
        std::vector<std::string> list;
        const std::string iniText = std::string("LogfileUploadURL=") + c.url + "\n";
        ASSERT_TRUE(uploader.acquireClList(iniText, list));
        int uploaded = -1;
        uploader.uploadLogFiles(files, iniText, false, list, uploaded);
        EXPECT_EQ(c.uploaded, uploaded);
    }
    ASSERT_EQ(0, chdir(previous));
    const std::vector<Request> sent = puts(host);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(std::string("/up/") + S_GUID + ".log", sent[0].path);
    EXPECT_EQ("localhost", sent[0].host);
    EXPECT_TRUE(contents[0] == sent[0].body);
    EXPECT_EQ(1u, DWTestLog::countLogged("Uploading log files to 'https://localhost:443/up/'"));
}

// Files of the given names in the folder, each dated at the time given.
void plantFiles(const std::string& folder, const std::vector<std::string>& names, time_t when,
                size_t size = 10) {
    fs::create_directories(folder);
    for (const std::string& name : names) {
        DWTest::writeFile(folder + "/" + name, std::string(size, 'x'));
        // The time is set after the write, since writing would set it to the present again.
        const utimbuf times{when, when};
        utime((folder + "/" + name).c_str(), &times);
    }
}

// Looks at the folder itself, not at its subfolders. A whole file name works as the ending too.
size_t countEnding(const std::string& folder, const std::string& ending) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The length check comes first because the subtraction is unsigned and would wrap for a
        // name shorter than the ending.
        if (name.size() >= ending.size() &&
            name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            ++count;
    }
    return count;
}

TEST_F(CLILogUploaderTest, AfterOneSuccessEveryFileOfTheFolderIsSent) {
    DWTest::LogHostPeer host;
    ASSERT_TRUE(host.start(folder, logHostProgram(), 0, {"--cl-list", "127.0.0.1:{port}"}));
    const time_t now = time(nullptr);
    // Three files of 600000 exceed the default budget of 1000000: one goes whole, one as a tail of
    // 400000, and one is not sent.
    plantFiles(folder + "/Logs", {"a.upload", "b.upload", "c.upload"}, now - 100, 600000);
    plantFiles(folder + "/Logs", {"empty.upload"}, now, 0);
    const std::string iniText = ini(host);
    CLILogUploader uploader(nullptr, S_GUID);
    std::vector<std::string> list;
    ASSERT_TRUE(uploader.acquireClList(iniText, list));
    uploader.processFolder(folder + "/Logs", iniText, false, list);
    EXPECT_EQ(2u, puts(host).size());  // the size budget leaves one out
    EXPECT_EQ(0u, countEnding(folder + "/Logs", ".upload"));
    // The file left out by the budget is renamed along with the two that were sent, so a later
    // pass does not take it up again by itself. The empty file is deleted and gets no .sent name.
    EXPECT_EQ(3u, countEnding(folder + "/Logs", ".sent"));
    EXPECT_FALSE(fs::exists(folder + "/Logs/empty.upload"));
    // Undoes the renaming, which makes all three files candidates for upload again.
    CLILogUploader::restoreSentFiles(folder + "/Logs");
    EXPECT_EQ(3u, countEnding(folder + "/Logs", ".upload"));
}

// Each case trips one limit. Of 250 files the default count leaves 200; files 120 s old all go
// under a limit of 60 s; of 30 files with 100 bytes each, 10 stay, as their 1000 bytes just fit
// the total.
TEST_F(CLILogUploaderTest, StaleFilesGoByCountAgeAndSize) {
    const time_t now = time(nullptr);
    struct Case {
        const char* name;
        std::string ini;
        size_t files;
        size_t size;
        time_t age;
        size_t left;
    } cases[] = {
        {"250 small files", "", 250, 10, 100, 200},
        {"older than the limit", "MaxLogFileAgeSec=60\n", 30, 10, 120, 0},
        {"over the total size", "MaxTotalLogFileSize=1000\n", 30, 100, 100, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logs = DWTest::makeTempDir("stale");
        std::vector<std::string> names;
        for (size_t i = 0; i < c.files; ++i)
            names.push_back("debug.log." + std::to_string(1000 + i) + ".sent");
        plantFiles(logs, names, now - c.age, c.size);
        // The newest file is the one with the highest number.
        for (size_t i = 0; i < c.files; ++i) {
            // Ten files share each second, so file 249 is 24 s newer than file 0 and still lies in
            // the past. In the age case the newest file gains only 2 s and stays beyond the limit
            // at 118 s.
            const utimbuf times{now - c.age + static_cast<time_t>(i) / 10,
                                now - c.age + static_cast<time_t>(i) / 10};
            utime((logs + "/" + names[i]).c_str(), &times);
        }
        CLILogUploader::deleteStaleLogFiles(c.ini, logs);
        EXPECT_EQ(c.left, countEnding(logs, ".sent"));
        // When nothing is left, the newest file is gone as well, so the check of which end
        // survived has no meaning.
        if (c.left > 0) {
            EXPECT_TRUE(fs::exists(logs + "/" + names.back()));
            EXPECT_FALSE(fs::exists(logs + "/" + names.front()));
        }
    }
}

// The pass in the install folder (the working directory), without a usable log host.
TEST_F(CLILogUploaderTest, APassWithoutHostsStillPreparesDumpsAndCleans) {
    const std::string install = DWTest::makeTempDir("install");
    // The URL has no path and cannot be parsed, so no host is ever contacted. The retry interval
    // of 0 lets the repeated attempts follow each other without a wait.
    DWTest::writeFile(install + "/client.ini",
                      "LogfileUploadURL=http://127.0.0.1:9\nLegacyLogfileUploads=false\n"
                      "GetClListRetryIntervalSec=0\nMaxLogFileAgeSec=60\n");
    plantFiles(install + "/Logs", {"debug.log.old.upload"}, 1577836800);  // 2020
    // Dated now, the dumps stay within the age limit of 60 s that removes the old log.
    plantFiles(install + "/Logs/dump", {"crash1.dmp", "crash2.dmp"}, time(nullptr));
    hatch.installFolder = install;
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    // The pass finds client.ini and the Logs folder through the working directory.
    ASSERT_EQ(0, chdir(install.c_str()));
    DWTestLog::clearCaptured();
    CLILogUploader uploader(nullptr, S_GUID);
    uploader.processLogFiles();
    ASSERT_EQ(0, chdir(previous));
    // Four CL list attempts, then one for each folder with files.
    EXPECT_EQ(6u, DWTestLog::countLogged("Could not parse log upload URL"));
    // The warning is kept back while no network adapter is up (a test's own namespace).
    EXPECT_EQ(DWNet::isNetworkDisconnected() ? 0u : 1u,
              DWTestLog::countLogged("Failure limit 3 exceeded getting CL list, giving up"));
    EXPECT_FALSE(fs::exists(install + "/Logs/debug.log.old.upload"));
    // Each dump gets a number before its new ending. Which of the two gets 0 is left open, so both
    // endings are counted together.
    EXPECT_EQ(2u, countEnding(install + "/Logs/dump", "_0.dmp.upload") +
                      countEnding(install + "/Logs/dump", "_1.dmp.upload"));
    EXPECT_EQ(0u, countEnding(install + "/Logs/dump", "crash1.dmp"));
}

// An install without log hosts: each pass finds no URL, and says so once a run, at Info.
TEST_F(CLILogUploaderTest, PassesWithoutAUrlSayItOnceARun) {
    const std::string install = DWTest::makeTempDir("install");
    DWTest::writeFile(install + "/client.ini", "GetClListRetryIntervalSec=0\n");
    hatch.installFolder = install;
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(install.c_str()));
    DWTestLog::clearCaptured();
    CLILogUploader uploader(nullptr, S_GUID);
    // Every pass meets the missing URL again, and the same uploader has to stay silent after the
    // first time.
    for (int pass = 0; pass < 3; ++pass) uploader.processLogFiles();
    ASSERT_EQ(0, chdir(previous));
    for (const char* text :
         {"No log upload URL specified in config", "exceeded getting CL list, giving up"}) {
        SCOPED_TRACE(text);
        const std::vector<DWTestLog::LoggedLine> lines = DWTestLog::capturedWith(text);
        // The second is kept back while no network adapter is up (a test's own namespace).
        if (lines.empty() && DWNet::isNetworkDisconnected()) continue;
        ASSERT_EQ(1u, lines.size()) << DWTestLog::capturedText();
        // An install without a log URL is a normal state, so the line must not appear as a
        // warning.
        EXPECT_EQ(DWLog::INFO.toString(), lines[0].severity);
    }
}

}  // namespace
