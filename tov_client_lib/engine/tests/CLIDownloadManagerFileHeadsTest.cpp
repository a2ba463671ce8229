// Response heads, settings and support resources, HTTP update results and hash failures, and
// state reports of a per-file download. Heads come from real servers (nginx, python3
// http.server) fetched with DWHttpBroker and replayed through the ScriptedSource; the integrity
// road uses nginx serving each hash block's hash, made with openssl, through a map on Range.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityStandIns.h"
#include "CLIManagerFixture.h"
#include "CLIScriptedSource.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWFileState.h"
#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWStrUtils.h"
#include "DWSupportResource.h"
#include "NginxPeer.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
using FS = DWFileState;
using File = CLIDownloadManager::File;
using R = CLIDownloadManager::HttpUpdateResult;
using RetryResult = CLIIntegrityFileDownloader::RetryResult;

// This value must stay equal to the 65536 written as the block size in the version headers below,
// and to the block size the integrity origin announces; the hash offsets of the tests are measured
// against it.
constexpr int64_t S_HASH_BLOCK = 65536;
// 4 * 65536 + 1000 = 263144 bytes, so block 4 starts at 262144 and holds 1000 bytes. A multiple of
// the block size would leave the short last block untested.
constexpr int64_t S_SIZE = 4 * S_HASH_BLOCK + 1000;  // five hash blocks, the last one short

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// The using-declarations lift members of File into public view so that the tests can set counters
// and call single steps without running a whole pass. They change access only; the behaviour is
// that of File, whose constructors are inherited as they are.
class TestFile : public File {
public:
    using File::_allSourcesList;
    using File::_completePendingStateTransitions;
    using File::_dlstatNumHashFailures;
    using File::_finishDownload;
    using File::_handleCompleteNoDwmd;
    using File::_httpSourceList;
    using File::_pauseDueToNumHashFailures;
    using File::_pendingForbidden;
    using File::_sendStateReport;
    using File::_updateAllSources;
    using File::File;
    using File::m_integrityFileDownloader;
};

// A source that only says whether it is the integrity source.
class TestSource : public CLIDownloadManager::Source {
public:
    // In the initializer the inner name is the parameter and the outer one the member. The flag is
    // the one thing in which two of these sources differ, which lets a test show that a result is
    // treated differently for the integrity source.
    TestSource(CLIGlobalData* global, File* file, CLIConfig* config,
               const boost::shared_ptr<CLIFileAttributes>& record, bool integrity)
        : Source(global, file, config, 0, record), integrity(integrity) {}
    // The tests hand results straight to handleHttpUpdateResult, so no update has to do any work
    // here.
    bool update(bool, bool) override { return false; }
    std::string getName() const override { return "test-source"; }
    bool isUploading() const override { return false; }
    bool isDownloading() const override { return true; }
    bool isPeer() const override { return false; }
    void stopDownloading() override {}
    bool isIntegritySource() const override { return integrity; }
    bool integrity;
};

// A .dwmd downloader that never gets its file, retrying as the real one does: three retries
// once the timer has expired (here: always), then the limit.
class FailingDwmdDownloader : public CLIIntegrityFileDownloader {
public:
    // Counts the call and claims success, but no file appears: processDownload and
    // processIntegrityFile keep answering false, so the caller stays without a .dwmd file.
    bool download() override {
        ++downloads;
        return true;
    }
    // The limit is checked before the count is raised, so calls one to three each start a download
    // and the fourth returns the limit with retries still at 3. A missing metadata hash is found
    // after the increment, so it uses up a retry without a download.
    const RetryResult& retry() override {
        if (retries >= 3) return RetryResult::S_RETRY_LIMIT_REACHED;
        ++retries;
        if (!metadataHash) return RetryResult::S_NO_HASH;
        download();
        return RetryResult::S_RETRYING;
    }
    bool processDownload(CLIIntegrityChecker&) override { return false; }
    bool processIntegrityFile(CLIIntegrityChecker&) override { return false; }
    bool hasMetadataHash() const override { return metadataHash; }
    std::string getIntegrityFilePath() const override { return "/nonexistent/x.dwmd"; }
    void setRetryCount(int count) override { retries = count; }
    int getRetryCount() const override { return retries; }
    void setCreationInProgress(bool) override {}
    // Public so that a test can read the counts through its raw pointer after the file object has
    // taken ownership of the downloader.
    int retries = 0;
    int downloads = 0;
    bool metadataHash = true;
};

// The same n and seed give the same bytes on every run, since the standard fixes the output of
// mt19937_64. Random content also makes each hash block differ, so a block written to the wrong
// place shows up in a comparison.
std::string randomBytes(size_t n, uint64_t seed) {
    std::string bytes(n, '\0');
    std::mt19937_64 random(seed);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t word = random();
        // The last copy is cut to what is left: for n = 10 the second word gives 2 bytes. Copying
        // 8 there would write past the end of the string.
        std::memcpy(&bytes[i], &word, std::min<size_t>(8, n - i));
    }
    return bytes;
}

// The status line and head a real server answers, as DWHttpBroker read it; first < 0: no Range.
std::string fetchHead(const std::string& url, int64_t first, int64_t last, std::string* body) {
    DWHttpBroker broker(nullptr, false);
    auto request = std::make_unique<DWHttpRequest>();
    // Asking with HTTP/1.0 keeps a server from answering in chunks, so the body length comes from
    // Content-Length or the end of the connection.
    request->setCommonAttributes(url, DWHttpRequest::HttpMethod::GET, "HeadsTest",
                                 DWHttpRequest::HttpVersion::V1_0);
    // Both ends are inclusive, as in the Range header itself: first = 0 and last = 0 ask for one
    // byte.
    if (first >= 0)
        request->addHeader("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    // The order matters: the response is looked at only after sending and waiting have both
    // succeeded. Any failure marks the test as failed and returns an empty head; ADD_FAILURE is
    // used because a fatal assertion cannot return from a function that has a value.
    if (!broker.send(url, "", std::move(request)) || !broker.updateUntilFinished() ||
        !broker.getResponse()) {
        ADD_FAILURE() << "no answer from " << url;
        return "";
    }
    // The body is optional, as most callers judge the head alone. The serialized headers include
    // the status line, which is why callers can search the text for " 206 ".
    if (body) *body = broker.getResponse()->getBody();
    return broker.getResponse()->getHeaders().serialize();
}

// Lines of a head: "HTTP/1.1 206 ...", then "name: value" lines.
std::string head(const std::vector<std::string>& lines) {
    // Every line gets its CRLF here and one more CRLF closes the head, so callers pass lines
    // without line ends.
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text + "\r\n";
}

// Builds a consistent 206: last is inclusive, so the length is last - first + 1. For first = 0,
// last = 65535 and total = 263144 it gives "bytes 0-65535/263144" and a length of 65536. Tests
// that need a contradictory or broken head write it with head() instead.
std::string rangeHead(int64_t first, int64_t last, int64_t total,
                      const std::vector<std::string>& extra) {
    std::vector<std::string> lines = {"HTTP/1.1 206 Partial Content",
                                      "Content-Range: bytes " + std::to_string(first) + "-" +
                                          std::to_string(last) + "/" + std::to_string(total),
                                      "Content-Length: " + std::to_string(last - first + 1)};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return head(lines);
}

// tail counts bytes from 1, hence offset + 1: block 1 at offset 65536 is read with "tail -c
// +65537". head then cuts the length, and its early end may make tail complain, which is why
// tail's errors are dropped. The 20 binary bytes of SHA-1 become 28 base64 characters without a
// line end. The path is put in single quotes, so it must not contain one.
std::string sha1Base64(const std::string& path, int64_t offset, int64_t length) {
    return DWTest::runAndCapture({"sh", "-c",
                                  "tail -c +" + std::to_string(offset + 1) + " '" + path +
                                      "' 2>/dev/null | head -c " + std::to_string(length) +
                                      " | openssl dgst -sha1 -binary | openssl base64 -A"});
}

// Two ways to test lead through this fixture. fresh() or addRecord() with make() build a file
// object over a record, and onHead() then judges one head without any transfer; download() instead
// lets the manager create its own file object and run passes. Both leave their outcome in the
// shared record.
class HeadsTest : public CLIManagerFixture<CLIScriptedSourceFactory> {
protected:
    void SetUp() override {
        // Capturing starts before anything else is made, at INFO and above, because many tests
        // prove a decision by counting its log line.
        DWTestLog::captureAll("*,INFO+");
        dir = DWTest::makeTempDir("heads");
        fixture = dir + "/f.bin";
        DWTest::writeFile(fixture, randomBytes(S_SIZE, 20261215));
        // Sources made while single heads are judged end at once (no fixture): the downloads set
        // it.
        makeManager({.supportResources = &supportResources});
    }
    void TearDown() override {
        // The file object was built with a raw pointer to the manager, so it has to go before the
        // manager does.
        file.reset();
        peer.reset();
        manager.reset();
    }

    boost::shared_ptr<CLIFileAttributes> addRecord(const std::string& url, bool newMechanism = true,
                                                   const DWFileState& state = FS::S_WAITING) {
        record = boost::shared_ptr<CLIFileAttributes>(
            new CLIFileAttributes(&global, &config, &shared, nullptr));
        record->setString(FA::S_URL, url);
        record->setInt64(FA::S_CID, 0);
        record->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, newMechanism);
        // The counter gives each record a path of its own, so a file left by an earlier record in
        // the same test cannot be taken for the output of the next one.
        record->setString(FA::S_PATH, dir + "/out" + std::to_string(++outputs) + ".bin");
        record->setString(FA::S_STATUS, state.getName());
        files.add(record->getKey(), record);
        return record;
    }
    TestFile& make() {
        // The new object is built before the assignment destroys the old one, so for a moment both
        // exist. When the old object must be gone first, reset file before calling this, as
        // fresh() and killed() do.
        file = std::make_unique<TestFile>(&config, &shared, &global, manager.get(), record);
        return *file;
    }
    // A fresh record and file object for the URL, downloading.
    TestFile& fresh(const std::string& url = "http://127.0.0.1/f.bin") {
        // Ending the old object first keeps its end report and its log lines apart from the new
        // record. A test that counts reports still has to drain the brain queue afterwards.
        file.reset();
        addRecord(url, true, FS::S_DOWNLOADING);
        return make();
    }
    // Feeds one head to the file object as if a source had received it, and returns whether that
    // source may go on. The defaults describe the integrity source with a range request from byte
    // 0; pass integrity = false to play one of the other sources.
    bool onHead(const std::string& text, bool integrity = true, bool range = true,
                bool fromZero = true) {
        DWData parsed;
        DWData::deserialize(text, parsed, true);
        return file->onHTTPSuccess(parsed, integrity, range, fromZero);
    }
    // Takes the messages out in the order they were queued and leaves the queue empty. Tests also
    // call it just to throw away earlier messages, so that a later count covers one step alone.
    std::vector<DWData> drain(const std::string& queue) {
        std::vector<DWData> list;
        std::string text;
        while (shared.queuePopFront(queue, text)) {
            DWData message;
            DWData::deserialize(text, message, true);
            list.push_back(message);
        }
        return list;
    }
    // Runs the download of the record's URL through the manager's passes until it completes;
    // every head is fetched from the URL for the range the source serves.
    void download(const std::string& url) {
        addRecord(url);
        // Until this is set, scripted sources have nothing to serve and end at once. It stays set
        // for the rest of the test.
        factory.defaultScript.fixturePath = fixture;
        // The script outlives this call, so the lambda keeps its own copy of the URL. The end
        // passed in is exclusive while Range is inclusive, hence end - 1: a piece from 0 to 65536
        // is asked for as bytes 0-65535.
        factory.defaultScript.headFor = [url](int64_t offset, int64_t end, bool full) {
            return full ? fetchHead(url, -1, -1, nullptr)
                        : fetchHead(url, offset, end - 1, nullptr);
        };
        // The call hands the record over; the transfer itself happens in the passes below.
        CLIDownloadManager::downloadFile(&global, &shared, &config, record);
        // File states are single shared objects and are compared by address. The limit of 40
        // passes keeps a stuck download from hanging the test, and the loop then ends without an
        // error, so callers must check for COMPLETE themselves.
        for (int pass = 0; pass < 40 && &record->getFileState() != &FS::S_COMPLETE; ++pass) {
            peer->filesPass();
            // The scripted clock moves only here, so whatever waits for time in the manager gets
            // its chance between two passes.
            clock.advance(1'000'001);
        }
    }
    // Why the download fell back to simple mode; an empty text means that no fallback was noted.
    std::string reason() { return record->getString(FA::S_SIMPLE_DOWNLOAD_REASON); }

    // Outlived by the fixture's manager: TearDown drops the manager first.
    DWSupportResourceCollection supportResources;
    // Shared with the collection of files and with the file object, and replaced by each
    // addRecord(). After a download() the test reads the outcome here, since the file member plays
    // no part in it.
    boost::shared_ptr<CLIFileAttributes> record;
    std::unique_ptr<TestFile> file;
    std::string dir;
    std::string fixture;
    int outputs = 0;
};

// ---- heads from real servers -------------------------------------------------------------

class RealHeadsTest : public HeadsTest {
protected:
    // The base must run first because it creates the directory that nginx serves and works in. A
    // skip in SetUp keeps the test body from running, so these tests need no check for nginx of
    // their own.
    void SetUp() override {
        HeadsTest::SetUp();
        if (!DWTest::haveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
        // Each location produces one kind of answer from the same file: /nc/ marks it as not
        // cacheable, max_ranges 0 makes nginx ignore Range and send the whole file with a 200, and
        // the two exact locations answer with a bare status. The alias ends in a slash as its
        // location does, so /nc/f.bin maps to f.bin in the directory.
        ASSERT_TRUE(nginx.start(dir, dir,
                                "  location /nc/ { alias " + dir +
                                    "/; add_header Cache-Control no-cache; }\n"
                                    "  location /whole/ { alias " +
                                    dir +
                                    "/; max_ranges 0; }\n"
                                    "  location = /changed { return 412; }\n"
                                    "  location = /gone { return 404; }\n"))
            << nginx.output();
    }
    DWTest::NginxPeer nginx;
};

// None of the four origins sends integrity headers, so each download must fall back to a plain GET
// and still produce the exact file. The reason differs: the cacheability check comes before the
// version check, so /nc/ reports not_cacheable although its version header is missing as well.
TEST_F(RealHeadsTest, PlainHeadsEndInSimpleModeAndComplete) {
    const uint16_t port = DWTest::freeTcpPort();
    DWTest::ChildProcess python;
    ASSERT_TRUE(python.start({"python3", "-m", "http.server", std::to_string(port), "--bind",
                              "127.0.0.1", "--directory", dir}));
    // Starting the process does not mean it is listening yet; without the wait the first fetch
    // could be refused.
    ASSERT_TRUE(DWTest::waitForTcpPort(port));
    const std::string pythonUrl = "http://127.0.0.1:" + std::to_string(port) + "/f.bin";
    // The origins answer the range as they do: nginx with a 206, the others with a 200.
    std::string body;
    // The origins are checked on their own first, so that a changed server shows up here and not
    // as a puzzling failure of a download below.
    EXPECT_NE(std::string::npos, fetchHead(nginx.url("/f.bin"), 0, 0, &body).find(" 206 "));
    EXPECT_EQ(1u, body.size());
    EXPECT_NE(std::string::npos, fetchHead(nginx.url("/whole/f.bin"), 0, 0, &body).find(" 200 "));
    // The answer to a one-byte range is the whole file, all 263144 bytes, which shows that the
    // Range header was ignored.
    EXPECT_EQ(static_cast<size_t>(S_SIZE), body.size());
    EXPECT_NE(std::string::npos, fetchHead(pythonUrl, 0, 0, nullptr).find(" 200 "));

    struct Case {
        std::string url;
        std::string reason;
        std::string logged;
    } cases[] = {
        {nginx.url("/f.bin"), "no_valid_version_header",
         "No valid version header found in response for '" + nginx.url("/f.bin") +
             "', downloading with a single GET request."},
        {nginx.url("/nc/f.bin"), "not_cacheable",
         "Response for '" + nginx.url("/nc/f.bin") +
             "' isn't cacheable, reverting to simple download mode."},
        {nginx.url("/whole/f.bin"), "no_valid_version_header", "No valid version header found"},
        {pythonUrl, "no_valid_version_header", "No valid version header found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A new capture for each case makes the count below cover this download alone; two of the
        // expected texts are prefixes that would match the lines of earlier cases too.
        DWTestLog::startCapture();
        download(c.url);
        // Fatal, because the comparison of contents below means nothing for a download that did
        // not finish.
        ASSERT_EQ(&FS::S_COMPLETE, &record->getFileState());
        EXPECT_EQ(c.reason, reason());
        // Exactly one line: the switch to simple mode is decided once, not again for each later
        // head or pass.
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        EXPECT_EQ(DWTest::readFile(fixture), DWTest::readFile(record->getString(FA::S_PATH)));
        EXPECT_EQ(S_SIZE, record->calc64(FA::S_SIZE));
    }
}

// nginx's 412 and 404, as the HTTP source reports them, reach the file as scripted results.
TEST_F(RealHeadsTest, ContentChangedAndNotFoundResults) {
    // These two fetches tie the scripted results below to what a real server answers. The sources
    // further down do not contact nginx; they return the matching result directly.
    EXPECT_NE(std::string::npos, fetchHead(nginx.url("/changed"), -1, -1, nullptr).find(" 412 "));
    EXPECT_NE(std::string::npos, fetchHead(nginx.url("/gone"), -1, -1, nullptr).find(" 404 "));

    // The old mechanism takes every head: the scripted sources write one byte and end.
    addRecord(nginx.url("/changed"), false, FS::S_DOWNLOADING);
    record->setInt64(FA::S_SIZE, S_SIZE);
    // This is the date the record believes in; it is what ends up marked as invalid once the
    // content is found to have changed.
    record->setString(FA::S_LAST_MODIFIED, "Tue, 15 Dec 2026 10:00:00 GMT");
    make().createContigutron();
    CLIScriptedSource::Script changed;
    changed.fixturePath = fixture;
    // One byte is enough for the source to end with its result, and it leaves the file far from
    // complete, so completion cannot hide the outcome.
    changed.writeLimit = 1;
    changed.result = &R::CONTENT_CHANGED;
    // Two sources report the same change in one pass, to show that each one is counted but the
    // check with the control side is asked for once.
    for (int i = 0; i < 2; ++i) {
        auto* source = new CLIScriptedSource(&global, file.get(), &config, false, record, changed,
                                             clock.clock());
        // A source has to be in both lists, the one of all sources and the one of HTTP sources,
        // just as when the file adds it itself.
        file->_allSourcesList.push_back(source);
        file->_httpSourceList.push_back(source);
    }
    // Zero: both sources ended in this pass, and none was kept for the next one.
    EXPECT_EQ(0u, file->_updateAllSources());
    EXPECT_EQ(2, file->getContentChangedCount());
    const std::vector<DWData> checks = drain(CLISharedData::S_ONLINE_MANAGER_QUEUE);
    // The change count is 2, yet a single CHECKMODIFIED message is posted; one per source would
    // repeat the same question.
    ASSERT_EQ(1u, checks.size());
    EXPECT_EQ("DWP/1.0 CLI_CN_CHECKMODIFIED", checks[0].getStartLine());
    EXPECT_EQ("0", checks[0].getHeader("CID"));
    EXPECT_EQ(nginx.url("/changed"), checks[0].getHeader("URL"));
    EXPECT_EQ("Tue, 15 Dec 2026 10:00:00 GMT", record->getString(FA::S_INVALID_LAST_MODIFIED));

    // 404: NOTFOUND is posted, and the manager finishes the open download.
    file.reset();
    addRecord(nginx.url("/gone"), false, FS::S_DOWNLOADING);
    record->setInt64(FA::S_SIZE, S_SIZE);
    // This time the manager must own the file, because the NOTFOUND message is matched by key
    // against the open downloads when the manager runs its pass.
    auto owned = std::make_unique<TestFile>(&config, &shared, &global, manager.get(), record);
    // Valid only while the manager holds the file. After filesPass() below the key is gone from
    // the manager, so the pointer must not be used again.
    TestFile* gone = owned.get();
    peer->addFile(record->getKey(), std::move(owned));
    gone->createContigutron();
    // Copies the fixture path and the one-byte limit, so the result is the single difference from
    // the first half.
    CLIScriptedSource::Script missing = changed;
    missing.result = &R::HTTP_NOT_FOUND;
    auto* source =
        new CLIScriptedSource(&global, gone, &config, false, record, missing, clock.clock());
    gone->_allSourcesList.push_back(source);
    gone->_httpSourceList.push_back(source);
    gone->_updateAllSources();
    // The update merely posts a message; the state changes when the manager reads its queue in the
    // next pass.
    EXPECT_EQ(&FS::S_DOWNLOADING, &record->getFileState());
    peer->filesPass();
    EXPECT_EQ(&FS::S_NOT_FOUND, &record->getFileState());
    EXPECT_EQ(15, record->calc64(FA::S_ERROR));
    EXPECT_FALSE(peer->hasFile(record->getKey()));
    EXPECT_EQ(1u, DWTestLog::countLogged("Received NOTFOUND for '" + record->getKey() + "'."));

    // One for a download that is not open, or without a key, changes nothing.
    DWData notOpen("NOTFOUND");
    // The header has the form of a record key, CID and URL joined by a colon, but no open download
    // has this one.
    notOpen.setHeader("CIDURL", "0:http://127.0.0.1/none");
    shared.queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, notOpen.serialize());
    shared.queuePushBack(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE, DWData("NOTFOUND").serialize());
    peer->filesPass();
    // The text searched for stops before the key, so a line for any key would raise the count. It
    // stays at 1 from the real case above.
    EXPECT_EQ(1u, DWTestLog::countLogged("Received NOTFOUND for '"));
}

// nginx serving the integrity headers and, by the range asked for, the hash of the hash block
// the range starts (made with openssl).
bool startIntegrityOrigin(DWTest::NginxPeer& origin, const std::string& dir,
                          const std::string& fixture) {
    // The map turns the start of the requested range into a hash. A request starting at 65536
    // matches "~^bytes=65536-" and gets the hash of block 1; a range that starts inside a block
    // matches nothing and gets the empty default, for which nginx leaves the header out.
    std::string map = "map $http_range $zhash {\n default \"\";\n";
    // Runs for h = 0 to 4: block 4 starts at 262144, which is below 263144, while block 5 would
    // start at 327680.
    for (int64_t h = 0; h * S_HASH_BLOCK < S_SIZE; ++h) {
        const int64_t offset = h * S_HASH_BLOCK;
        // The last block is hashed over the 1000 bytes it has, 263144 - 262144, not over a padded
        // block.
        const std::string hash =
            sha1Base64(fixture, offset, std::min(S_HASH_BLOCK, S_SIZE - offset));
        // 20 bytes of SHA-1 make 28 base64 characters. Another length means that openssl or the
        // shell command failed, which would otherwise surface later as a puzzling hash mismatch.
        EXPECT_EQ(28u, hash.size()) << hash;
        // The dash after the offset matters: without it, the pattern for a short number would also
        // match every longer number that begins with the same digits, and the pattern for block 0
        // would match any range starting with 0.
        map += " \"~^bytes=" + std::to_string(offset) + "-\" \"" + hash + "\";\n";
    }
    map += "}\n";
    // This server gets a working directory of its own, since the nginx of the fixture is already
    // running in dir. The map is passed apart from the locations because nginx accepts it only at
    // the http level.
    return origin.start(DWTest::makeTempDir("headso"), dir,
                        "  location / {\n"
                        "   add_header X-Zorvan-Integrity-Data-Version \"SHA1 v1 65536\";\n"
                        "   add_header X-Zorvan-Integrity-Data-Sig \"c2lnbmVk\";\n"
                        "   add_header X-Zorvan-Integrity-Data-Hash $zhash;\n"
                        "  }\n",
                        map);
}

// The download completes on the integrity road, verified again on completion.
TEST_F(RealHeadsTest, IntegrityRoadCompletesVerified) {
    DWTest::NginxPeer origin;
    ASSERT_TRUE(startIntegrityOrigin(origin, dir, fixture)) << origin.output();
    std::string body;
    // One byte is asked for, but the header must carry the hash of the whole block 1. This proves
    // the map before the download relies on it.
    const std::string second = fetchHead(origin.url("/f.bin"), S_HASH_BLOCK, S_HASH_BLOCK, &body);
    EXPECT_NE(std::string::npos, second.find(sha1Base64(fixture, S_HASH_BLOCK, S_HASH_BLOCK)))
        << second;

    // Set before the download starts, so that the finished file is hashed again at completion; the
    // count of "failed re-verification" lines below depends on it.
    config.setBool(CLIConfig::ReverifyOnComplete.toString(), true);
    download(origin.url("/f.bin"));
    ASSERT_EQ(&FS::S_COMPLETE, &record->getFileState());
    // An empty reason together with the unset simple flag shows that the download stayed on the
    // integrity road and did not merely end with the right bytes.
    EXPECT_EQ("", reason());
    EXPECT_FALSE(record->test(FA::S_SIMPLE_DOWNLOAD_MECHANISM));
    // All bytes, including the short last block, must be counted as verified: 263144, not the
    // 262144 of the four full blocks.
    EXPECT_EQ(S_SIZE, record->calc64(FA::S_VERIFIED_BYTES));
    EXPECT_EQ(S_SIZE, record->calc64(FA::S_SIZE));
    EXPECT_EQ(0, record->calc64(FA::S_FAILED_BYTES));
    EXPECT_EQ("v1", record->getString(FA::S_INTEGRITY_VERSION));
    EXPECT_EQ("c2lnbmVk", record->getString(FA::S_INTEGRITY_SIGNATURE));
    EXPECT_EQ(S_HASH_BLOCK, record->calc64(FA::S_HASH_BLOCK_SIZE));
    EXPECT_EQ(DWTest::readFile(fixture), DWTest::readFile(record->getString(FA::S_PATH)));
    EXPECT_EQ(0u, DWTestLog::countLogged("GO_SIMPLE"));
    EXPECT_EQ(0u, DWTestLog::countLogged("failed re-verification"));
    // The per-file invariant holds on every pass of a whole integrity download.
    EXPECT_EQ(0u, DWTestLog::countLogged("invariant failed"));
}

// A COMPLETE file that is served is restreamed; the origin's first head gives the record its
// complete state back and ends the run: no later head sets the run up again over the restored
// record, and no hash block is counted as bad (the run's table read none of them).
TEST_F(RealHeadsTest, RestreamRestoredToCompleteStaysWhole) {
    DWTest::NginxPeer origin;
    ASSERT_TRUE(startIntegrityOrigin(origin, dir, fixture)) << origin.output();
    download(origin.url("/f.bin"));
    ASSERT_EQ(&FS::S_COMPLETE, &record->getFileState());
    // The first download logged lines of its own; the zero counts below must speak of the restream
    // alone.
    DWTestLog::clearCaptured();
    // Puts the finished record back to WAITING, so that downloadFile takes it up again while the
    // complete file is still on disk.
    record->prepareForRestreaming();
    ASSERT_EQ(&FS::S_WAITING, &record->getFileState());
    CLIDownloadManager::downloadFile(&global, &shared, &config, record);
    // Runs all ten passes without stopping at COMPLETE, so that a late head or a leftover source
    // gets the chance to disturb the restored record.
    for (int pass = 0; pass < 10; ++pass) {
        peer->filesPass();
        clock.advance(1'000'001);
    }
    ASSERT_EQ(&FS::S_COMPLETE, &record->getFileState());
    EXPECT_FALSE(record->test(FA::S_RESTREAMING));
    EXPECT_EQ(S_SIZE, record->calc64(FA::S_PROGRESS));
    // Had the run's fresh table been compared with the full file, its unread blocks would have
    // been saved here as failures of the earlier run.
    EXPECT_EQ(0, record->calc64(FA::S_PREV_NUM_HASH_FAILURES));
    EXPECT_EQ(0u, DWTestLog::countLogged("bad blocks are saved on disk"));
    EXPECT_EQ(0u, DWTestLog::countLogged("scheduler progress"));
    EXPECT_TRUE(peer->sources().empty());
    EXPECT_EQ(DWTest::readFile(fixture), DWTest::readFile(record->getString(FA::S_PATH)));
}

// ---- header parsing and the checks of outside values -------------------------------------

TEST_F(HeadsTest, IntegrityHeaders) {
    // A digest of the right length, 20 bytes, is all these cases need: a head is judged before any
    // data is hashed, so the value itself is not compared.
    const std::string hash20 = DWStringToBase64(std::string(20, 'h'));
    const std::string version = "X-Zorvan-Integrity-Data-Version: ";
    const std::string sig = "X-Zorvan-Integrity-Data-Sig: c2ln";
    const std::string hash = "X-Zorvan-Integrity-Data-Hash: ";
    const int64_t last = S_HASH_BLOCK - 1;
    // Each case changes one thing in an otherwise usable head, so its reason and log line can be
    // traced to that change. Where several things are wrong the order of the checks decides: the
    // not cacheable head also lacks a signature and still reports not_cacheable.
    struct Case {
        const char* name;
        std::string head;
        const char* reason;  // "": accepted
        std::string logged;
    } cases[] = {
        {"lower-case algorithm", rangeHead(0, last, S_SIZE, {version + "sha1 v 262144", sig}),
         "no_valid_version_header",
         "Bad hash algorithm 'sha1' found in X-Zorvan-Integrity-Data-Version header 'sha1 v "
         "262144'"},
        {"block size 0", rangeHead(0, last, S_SIZE, {version + "SHA1 v 0", sig}),
         "no_valid_version_header", "Invalid hash block size 0 in version header 'SHA1 v 0'"},
        {"four pieces", rangeHead(0, last, S_SIZE, {version + "SHA1 v 1 2", sig}),
         "no_valid_version_header", "Improper X-Zorvan-Integrity-Data-Version header"},
        {"no version", rangeHead(0, last, S_SIZE, {sig}), "no_valid_version_header",
         "Header X-Zorvan-Integrity-Data-Version not found"},
        {"bad master",
         rangeHead(0, last, S_SIZE,
                   {version + "SHA1 v 65536", sig, "X-Zorvan-Integrity-Data-Master-Version: SHA1"}),
         "no_valid_master_version_header", "No valid master version header found"},
        {"no signature", rangeHead(0, last, S_SIZE, {version + "SHA1 v 65536"}),
         "no_signature_header", "No signature header found in response"},
        {"not cacheable", rangeHead(0, last, S_SIZE, {"Pragma: x, no-cache", version + "SHA1 v"}),
         "not_cacheable", "isn't cacheable"},
        {"bad Content-Range",
         head({"HTTP/1.1 206 Partial Content", "Content-Range: bytes x-y/z", "Content-Length: 5"}),
         "no_file_size", "Unparsable Content-Range header received"},
        {"empty 200", head({"HTTP/1.1 200 OK", "Content-Length: 0"}), "range_request_response_200",
         "Switching to simple download mode for"},
        {"block size not in blocks", rangeHead(0, last, S_SIZE, {version + "SHA1 v 1000", sig}),
         "inconsistent_integrity_data", "Inconsistent integrity data in response"},
        {"short hash",
         rangeHead(0, last, S_SIZE,
                   {version + "SHA1 v 65536", sig, hash + DWStringToBase64("0123456789")}),
         "inconsistent_integrity_data", "Inconsistent integrity data in response"},
        {"overlong hash",
         rangeHead(0, last, S_SIZE, {version + "SHA1 v 65536", sig, hash + std::string(4000, 'A')}),
         "inconsistent_integrity_data", "Inconsistent integrity data in response"},
        {"MD5 hash for SHA1",
         rangeHead(0, last, S_SIZE,
                   {version + "SHA1 v 65536", sig, hash + DWStringToBase64(std::string(16, 'm'))}),
         "inconsistent_integrity_data", "Inconsistent integrity data in response"},
        {"accepted",
         rangeHead(0, last, S_SIZE,
                   {version + "SHA1  v1   65536", sig, hash + hash20,
                    "X-Zorvan-Integrity-Data-Hash-Range: bytes=512-1023"}),
         "", "Received hash offset '512'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal stays in the record as its reason, so each case needs a new record. Capturing
        // starts after fresh(), which leaves out the lines logged while the previous object ended.
        fresh();
        DWTestLog::startCapture();
        // An empty reason stands for an accepted head, so the same field gives both the expected
        // return value and the expected text.
        EXPECT_EQ(*c.reason == 0, onHead(c.head));
        EXPECT_EQ(c.reason, reason());
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        if (*c.reason == 0) {
            // Of the range "bytes=512-1023" the first number is taken as the offset. The same head
            // separates the pieces of its version with several spaces, which must not count as
            // extra pieces.
            EXPECT_EQ(512, record->calc64(FA::S_HASH_OFFSET));
            ASSERT_NE(nullptr, file->getIntegrityChecker());
            // 263144 bytes in blocks of 65536 need five entries, the last one short.
            EXPECT_EQ(5u, file->getIntegrityChecker()->getHashBlockCount());
            EXPECT_TRUE(file->getIntegrityChecker()->hasHash(0));
            EXPECT_EQ(S_SIZE, record->calc64(FA::S_SIZE));
        }
    }
}

TEST_F(HeadsTest, TwoPiecesMakeOneHashBlockAndLaterHeadsMustAgree) {
    fresh();
    const std::string v = "X-Zorvan-Integrity-Data-Version: SHA1 v1";
    const std::string sig = "X-Zorvan-Integrity-Data-Sig: c2ln";
    // Without a third piece the version names no block size, and the whole file is then covered by
    // a single hash block.
    ASSERT_TRUE(onHead(rangeHead(0, 1023, S_SIZE, {v, sig})));
    ASSERT_NE(nullptr, file->getIntegrityChecker());
    EXPECT_EQ(1u, file->getIntegrityChecker()->getHashBlockCount());
    // The division gives 1 for any block size from 263144 up to 526287, so the test accepts a size
    // rounded up from the file size but not one smaller than the file or twice as large.
    EXPECT_EQ(1, file->getIntegrityChecker()->getHashBlockSize() / S_SIZE);

    // Other sources' heads: the same data passes, another algorithm or size does not.
    EXPECT_TRUE(onHead(rangeHead(2048, 4095, S_SIZE, {v, sig}), false));
    // The record already holds SHA1 from the first head. Data hashed another way cannot be checked
    // against that, so a disagreeing source ends the integrity road even though it is not the
    // integrity source.
    EXPECT_FALSE(onHead(
        rangeHead(2048, 4095, S_SIZE, {"X-Zorvan-Integrity-Data-Version: MD5 v1", sig}), false));
    EXPECT_EQ(1u, DWTestLog::countLogged("integrityHashAlgorithm changed from 'SHA1' to 'MD5'"));
    EXPECT_EQ("inconsistent_integrity_data", reason());
}

TEST_F(HeadsTest, HashOffsetsAndTheTableBoundsOfLaterRanges) {
    // A resumed record: the integrity data is known, the object's table is not set up.
    fresh();
    // These fields are written after fresh() has built its object; the make() below builds another
    // over the same record, which then starts with known integrity data and with progress of one
    // block.
    record->setInt64(FA::S_SIZE, S_SIZE);
    record->setString(FA::S_INTEGRITY_HASH_ALGORITHM, "SHA1");
    record->setString(FA::S_INTEGRITY_VERSION, "v1");
    record->setInt64(FA::S_HASH_BLOCK_SIZE, S_HASH_BLOCK);
    record->setString(FA::S_INTEGRITY_SIGNATURE, "c2ln");
    record->setInt64(FA::S_PROGRESS, S_HASH_BLOCK);
    make();
    const std::vector<std::string> headers = {
        "X-Zorvan-Integrity-Data-Version: SHA1 v1 65536",
        "X-Zorvan-Integrity-Data-Hash: " + DWStringToBase64(std::string(20, 'h')),
        "X-Zorvan-Integrity-Data-Hash-Range: bytes=7"};
    // The range starts at 2 * 65536 = 131072, so the hash belongs to block 2. There is no table to
    // put it in, and the head has to be refused rather than the hash written out of bounds.
    EXPECT_FALSE(onHead(rangeHead(2 * S_HASH_BLOCK, 2 * S_HASH_BLOCK, S_SIZE, headers)));
    EXPECT_EQ("inconsistent_integrity_data", reason());

    // With the table: a hash offset is taken from hash block 0 only.
    fresh();
    // This head starts at block 0 and sets up the table, but brings no hash. The same headers that
    // were refused above can then be taken for block 2.
    ASSERT_TRUE(onHead(rangeHead(
        0, 0, S_SIZE,
        {"X-Zorvan-Integrity-Data-Version: SHA1 v1 65536", "X-Zorvan-Integrity-Data-Sig: c2ln"})));
    EXPECT_TRUE(onHead(rangeHead(2 * S_HASH_BLOCK, 2 * S_HASH_BLOCK, S_SIZE, headers)));
    EXPECT_EQ(1u, DWTestLog::countLogged("Received hash offset '7' for '" + file->getUrl() +
                                         "' for hashblock '2', but this should only happen for "
                                         "hashblock 0, ignoring."));
    // Ignoring the offset must leave no trace in the record, while the hash that came with it is
    // still stored for block 2.
    EXPECT_EQ(0, record->calc64(FA::S_HASH_OFFSET));
    EXPECT_TRUE(file->getIntegrityChecker()->hasHash(2));
    EXPECT_EQ(1u, DWTestLog::countLogged("Got hash? hashBlock '2', customer origin false, hash '"));
    // No digits after "bytes=" gives 0, the same as no offset, plus a log line.
    EXPECT_EQ(0, file->parseIntegrityHashRangeHeader("bytes="));
    EXPECT_EQ(1u,
              DWTestLog::countLogged("Received an invalid 'X-Zorvan-Integrity-Data-Hash-Range'"));
    // Text before "bytes=" is skipped, and a number too large for 32 bits is held at 4294967295
    // instead of wrapping round to a small offset that would look valid.
    EXPECT_EQ(4294967295u, file->parseIntegrityHashRangeHeader("x bytes=99999999999"));
}

// Values of a head that must not be taken: a later integrity head of another total size, a hash
// offset of a whole hash block, and one past the end of a file shorter than its hash block (the
// checker refuses it, so the record must not keep it either).
TEST_F(HeadsTest, LaterSizesAndHashOffsetsThatAreRefused) {
    const std::string v = "X-Zorvan-Integrity-Data-Version: SHA1 v1 65536";
    const std::string sig = "X-Zorvan-Integrity-Data-Sig: c2ln";
    const std::string hash =
        "X-Zorvan-Integrity-Data-Hash: " + DWStringToBase64(std::string(20, 'h'));
    fresh();
    ASSERT_TRUE(onHead(rangeHead(0, 0, S_SIZE, {v, sig})));
    // The total grows from 263144 to 267240 while everything else agrees. Taking it would leave
    // the table too small for the new size.
    EXPECT_FALSE(onHead(rangeHead(2 * S_HASH_BLOCK, 2 * S_HASH_BLOCK, S_SIZE + 4096, {v, sig})));
    EXPECT_EQ("inconsistent_integrity_data", reason());
    EXPECT_EQ(1u, DWTestLog::countLogged("File size changed from '" + std::to_string(S_SIZE) +
                                         "' to '" + std::to_string(S_SIZE + 4096) + "'"));

    fresh();
    // An offset must be smaller than the block: 65536 in a block of 65536 would leave nothing to
    // hash. The offset alone is dropped; the head is accepted and its hash kept.
    EXPECT_TRUE(
        onHead(rangeHead(0, S_HASH_BLOCK - 1, S_SIZE,
                         {v, sig, hash, "X-Zorvan-Integrity-Data-Hash-Range: bytes=65536"})));
    EXPECT_EQ(1u, DWTestLog::countLogged("Hash offset '65536' is >= hash block size '65536' for '" +
                                         file->getUrl() + "', ignoring."));
    EXPECT_EQ(0, record->calc64(FA::S_HASH_OFFSET));
    EXPECT_TRUE(file->getIntegrityChecker()->hasHash(0));

    fresh();
    // 2000 is below the block size of 65536 and passes that check, but the file ends at 1000. The
    // result of the head is left open here; the test is about the offset staying out of the
    // record.
    onHead(
        rangeHead(0, 999, 1000, {v, sig, hash, "X-Zorvan-Integrity-Data-Hash-Range: bytes=2000"}));
    EXPECT_EQ(1u, DWTestLog::countLogged("Refusing hash offset 2000 for hash block 0"));
    EXPECT_EQ(0, record->calc64(FA::S_HASH_OFFSET));
}

TEST_F(HeadsTest, CustomerOriginAndStartTime) {
    // Customer origin: no integrity headers needed, every hash block unverifiable, no hash read.
    fresh();
    // Must be set before the head is judged, since it decides whether integrity headers are
    // required at all.
    record->setBool(FA::S_USE_CUSTOMER_ORIGIN, true);
    // The 4000-character hash would make a normal head fail as inconsistent. Here the head is
    // accepted, which shows that the value is not even read.
    ASSERT_TRUE(onHead(rangeHead(0, 0, S_SIZE,
                                 {"Date: Tue, 15 Dec 2026 10:00:00 GMT",
                                  "X-Zorvan-Integrity-Data-Hash: " + std::string(4000, 'A')})));
    // The Date header in seconds since 1970: 1797328800 is 10:00:00 GMT on that day.
    EXPECT_EQ(1797328800.0, record->getData()->getDouble(FA::S_START_TIME.getName()));
    ASSERT_NE(nullptr, file->getIntegrityChecker());
    // Without hashes from the origin no block can be checked, so each one has to be marked; an
    // unmarked block would wait for a hash that does not come.
    for (uint32_t i = 0; i < file->getIntegrityChecker()->getHashBlockCount(); ++i)
        EXPECT_TRUE(file->getIntegrityChecker()->isUnverifiable(i)) << i;
    EXPECT_EQ(1u, DWTestLog::countLogged("Got hash? hashBlock '0', customer origin true, current "
                                         "progress '0'"));
    // A later head with another size.
    EXPECT_FALSE(onHead(rangeHead(0, 0, S_SIZE + 1, {}), false));
    // A customer origin reports a plain size mismatch, not inconsistent_integrity_data as on the
    // integrity road.
    EXPECT_EQ("file_size_mismatch", reason());

    // The start time is kept once known, and a bad date only logs.
    fresh();
    record->setBool(FA::S_USE_CUSTOMER_ORIGIN, true);
    // An unreadable date must not cost the download: the head is accepted and the start time
    // simply stays unset.
    EXPECT_TRUE(onHead(rangeHead(0, 0, S_SIZE, {"Date: yesterday"})));
    EXPECT_EQ(1u, DWTestLog::countLogged("Could not parse date header for start time"));
    EXPECT_FALSE(record->getData()->contains(FA::S_START_TIME.getName()));
}

// ---- simple download mode: resuming the bytes held -----------------------------------------

// A simple download's record as a kill leaves it: progress bytes of S_SIZE on disk (written front
// to back) and the validator they came with. The file object built for it resumes unless the
// record or the file rules it out; what it then takes from the origin's answer to its resume.
class SimpleResumeTest : public HeadsTest {
protected:
    // 3 * 65536 + 17 = 196625, deliberately not on a block boundary, so that a resume rounded down
    // to a block would show up as a different number.
    static constexpr int64_t S_HELD = 3 * S_HASH_BLOCK + 17;
    // The record and the partial file must both be complete before make() runs, because the
    // decision to resume is taken while the file object is built. onDisk can be smaller than the
    // recorded progress to play a file that lost bytes, and a hashType of 0 leaves that key out of
    // the record.
    TestFile& killed(const std::string& validator, int64_t onDisk = S_HELD, int hashType = 0) {
        file.reset();
        addRecord("http://127.0.0.1/f.bin", true, FS::S_DOWNLOADING);
        record->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, true);
        if (hashType != 0) record->setInt64(FA::S_CHECK_CONTENT_HASH_TYPE, hashType);
        record->setInt64(FA::S_SIZE, S_SIZE);
        record->setInt64(FA::S_PROGRESS, S_HELD);
        record->setInt64(FA::S_SERVABLE_PROGRESS, S_HELD);
        if (!validator.empty()) record->setString(FA::S_ORIGIN_VALIDATOR, validator);
        DWTest::writeFile(record->getString(FA::S_PATH),
                          DWTest::readFile(fixture).substr(0, static_cast<size_t>(onDisk)));
        return make();
    }
    int64_t onDisk() { return static_cast<int64_t>(DWFileSize(record->getString(FA::S_PATH))); }
    // A resume answer as a plain source sees it: not the integrity source, a range was asked for,
    // and it does not begin at byte 0.
    bool resumeHead(const std::string& text) { return onHead(text, false, true, false); }
};

TEST_F(SimpleResumeTest, RecordsThatResumeAndThoseThatStartOver) {
    const std::string tag = "\"5f0-1a\"";
    killed(tag);
    // The progress and size survive the construction, so the next request can start at byte
    // 196625.
    EXPECT_EQ(S_HELD, record->calc64(FA::S_PROGRESS));
    EXPECT_EQ(S_SIZE, record->calc64(FA::S_SIZE));
    // Nothing of the copy is served before the origin vouches for it.
    EXPECT_EQ(0, record->calc64(FA::S_SERVABLE_PROGRESS));
    EXPECT_EQ(1u, DWTestLog::countLogged("Resuming 'http://127.0.0.1/f.bin' in simple download "
                                         "mode at byte " +
                                         std::to_string(S_HELD) + " of " + std::to_string(S_SIZE)));

    // No validator, a file that lost bytes the record counts, or a Content-MD5 to check (it
    // covers a whole body only): byte 0, as before.
    for (const auto& [validator, bytes, hashType] :
         std::vector<std::tuple<std::string, int64_t, int>>{
             {"", S_HELD, 0}, {tag, S_HELD - 1, 0}, {tag, S_HELD, 1}}) {
        SCOPED_TRACE(validator + " " + std::to_string(bytes) + " " + std::to_string(hashType));
        killed(validator, bytes, hashType);
        EXPECT_EQ(0, record->calc64(FA::S_PROGRESS));
        // Starting over also forgets the size, so that the next head may bring another one without
        // counting as a mismatch.
        EXPECT_FALSE(record->getData()->contains(FA::S_SIZE.getName()));
        // The old bytes are cut off too; progress 0 over a file that still holds data would let
        // the two disagree.
        EXPECT_EQ(0, onDisk());
    }
}

// A 206 lets the held bytes stay only if its validator equals the stored one and its start and
// total fit the record. Otherwise the copy is dropped, since joining two versions of a file gives
// a corrupt one that simple mode would not notice.
TEST_F(SimpleResumeTest, AnswersToTheResume) {
    const std::string tag = "\"5f0-1a\"";
    // "Last-Modified: " is 15 characters long, so date.substr(15) is the bare date in the form the
    // record stores.
    const std::string date = "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT";
    const std::string size = std::to_string(S_SIZE);
    // Three outcomes are possible: resumed, refused, or taken from the start. The no tag case is
    // refused although a date is present, as a stored tag can be confirmed by the same tag alone.
    struct Case {
        std::string name;
        std::string stored;
        std::string head;
        bool taken;    // the source goes on with the body
        bool resumed;  // the bytes held stay
    } cases[] = {
        {"same tag", tag, rangeHead(S_HELD, S_SIZE - 1, S_SIZE, {"ETag: " + tag}), true, true},
        {"same date", date.substr(15), rangeHead(S_HELD, S_SIZE - 1, S_SIZE, {date}), true, true},
        {"other tag", tag, rangeHead(S_HELD, S_SIZE - 1, S_SIZE, {"ETag: \"5f1-1a\""}), false,
         false},
        {"no tag", tag, rangeHead(S_HELD, S_SIZE - 1, S_SIZE, {date}), false, false},
        {"other date", date.substr(15),
         rangeHead(S_HELD, S_SIZE - 1, S_SIZE, {"Last-Modified: Wed, 16 Dec 2026 10:00:00 GMT"}),
         false, false},
        {"other length", tag, rangeHead(S_HELD, S_SIZE, S_SIZE + 1, {"ETag: " + tag}), false,
         false},
        {"other start", tag, rangeHead(0, S_SIZE - 1, S_SIZE, {"ETag: " + tag}), false, false},
        // The origin's whole file: taken from byte 0, whatever it is now.
        {"whole file", tag,
         head({"HTTP/1.1 200 OK", "Content-Length: 5000", "ETag: \"new\"",
               "Date: Tue, 15 Dec 2026 10:00:01 GMT", date}),
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        killed(c.stored);
        EXPECT_EQ(c.taken, resumeHead(c.head));
        if (c.resumed) {
            EXPECT_EQ(S_HELD, record->calc64(FA::S_PROGRESS));
            // It was set to 0 when the object was built; the matching answer releases the held
            // bytes for serving again.
            EXPECT_EQ(S_HELD, record->calc64(FA::S_SERVABLE_PROGRESS));
            EXPECT_EQ(c.stored, record->getString(FA::S_ORIGIN_VALIDATOR));
            EXPECT_EQ(S_HELD, onDisk());
            continue;
        }
        // Refused or restarted, both drop the held bytes. What differs is whether this source may
        // go on, as with the 200, or has to stop because its body begins in the middle of the
        // file.
        EXPECT_EQ(0, record->calc64(FA::S_PROGRESS));
        EXPECT_EQ(0, onDisk());
        if (c.taken) {
            // The size comes from the new head, 5000, and not from the old record; the same goes
            // for the validator checked next.
            EXPECT_EQ(5000, record->calc64(FA::S_SIZE));
            EXPECT_EQ("\"new\"", record->getString(FA::S_ORIGIN_VALIDATOR));
        } else {
            // With the size and the validator removed, the next attempt is an ordinary first
            // request and accepts whatever version the origin then has.
            EXPECT_FALSE(record->getData()->contains(FA::S_SIZE.getName()));
            EXPECT_FALSE(record->getData()->contains(FA::S_ORIGIN_VALIDATOR.getName()));
            // The run ends to start over, which pauses nothing.
            file->recordTransfer("origin", 0, 100, 0, 1000, static_cast<CLIHttpTransferStatus>(2),
                                 false, true);
            EXPECT_FALSE(file->hasSimpleModeFailed());
        }
    }
}

// A reconnect within a run whose first answer carried no strong validator: nothing vouches
// for the bytes held, so a 206 is not trusted and the run starts over.
TEST_F(SimpleResumeTest, NoValidatorKeptStartsOver) {
    const std::string tag = "\"5f0-1a\"";
    killed(tag);
    // Removed after the object was built, so the resume was already decided. At construction the
    // missing validator would have led straight to byte 0 and this path would not be reached.
    record->remove(FA::S_ORIGIN_VALIDATOR);
    EXPECT_FALSE(resumeHead(rangeHead(S_HELD, S_SIZE - 1, S_SIZE, {"ETag: " + tag})));
    EXPECT_EQ(0, record->calc64(FA::S_PROGRESS));
    EXPECT_EQ(0, onDisk());
}

// Only a strong validator is kept for If-Range: an entity tag not marked weak, else a
// modification time a second or more before the answer's Date.
TEST_F(SimpleResumeTest, ValidatorsKept) {
    // The cases in order: a strong tag wins over a date; a weak tag gives way to a date one second
    // older than Date; a date equal to Date is not kept, as the file could still change within
    // that second; a date without Date cannot be judged; and a tag of 300 characters is too long
    // to keep.
    const std::string modified = "Tue, 15 Dec 2026 10:00:00 GMT";
    struct Case {
        std::vector<std::string> lines;
        std::string kept;
    } cases[] = {
        {{"ETag: \"abc\"", "Last-Modified: " + modified}, "\"abc\""},
        {{"ETag: W/\"abc\"", "Last-Modified: " + modified, "Date: Tue, 15 Dec 2026 10:00:01 GMT"},
         modified},
        {{"Last-Modified: " + modified, "Date: " + modified}, ""},
        {{"Last-Modified: " + modified}, ""},
        {{"ETag: \"" + std::string(300, 'a') + "\""}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept);
        // An empty validator makes the object start from byte 0 with nothing stored, so whatever
        // is found afterwards came from this head.
        killed("");
        std::vector<std::string> lines = {"HTTP/1.1 200 OK",
                                          "Content-Length: " + std::to_string(S_SIZE)};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        EXPECT_TRUE(onHead(head(lines), false, false, true));
        EXPECT_EQ(c.kept, record->getString(FA::S_ORIGIN_VALIDATOR));
    }
}

// ---- settings, content disposition, support resources ------------------------------------

TEST_F(HeadsTest, SettingsWords) {
    fresh();
    // Set explicitly so that the words, and not a default, account for the value checked below:
    // "peer" keeps it false, and the second list, which lacks that word, turns it to true.
    record->setBool(FA::S_ORIGIN_ONLY, false);
    file->processSettingsHeader("peer endgamev2 httponly_3000000");
    EXPECT_TRUE(record->test(FA::S_ENABLE_ENDGAMEV2));
    EXPECT_TRUE(record->test(FA::S_ENABLE_ENDGAME_FOR_HTTP));
    // The 3000000 asked for is held at 1048576, so a header cannot raise this amount without
    // limit.
    EXPECT_EQ(1048576, record->calc64(FA::S_HTTP_ONLY_BYTES));
    EXPECT_FALSE(record->test(FA::S_ORIGIN_ONLY));
    EXPECT_TRUE(record->test(FA::S_GOT_SETTINGS));

    fresh();
    record->setBool(FA::S_ORIGIN_ONLY, false);
    // The double space must not produce an empty word, and maxpeer_5_x has text after its number,
    // so it is ignored as a whole instead of being read as 5. The words around it still take
    // effect.
    file->processSettingsHeader("open  DEL maxpeer_5_x maxhttp_3 NoHttpEndgame");
    EXPECT_TRUE(record->test(FA::S_ORIGIN_ONLY));
    EXPECT_TRUE(record->test(FA::S_ENABLE_OPEN_FILE));
    EXPECT_TRUE(record->test(FA::S_ENABLE_CUSTOM_DELETE));
    EXPECT_FALSE(record->getData()->contains(FA::S_MAX_PEER_SOURCES.getName()));
    EXPECT_EQ(3, record->calc64(FA::S_MAX_HTTP_SOURCES));
    EXPECT_FALSE(record->test(FA::S_ENABLE_ENDGAME_FOR_HTTP));

    // An empty text refreshes the endgame keys only.
    fresh();
    file->processSettingsHeader("");
    EXPECT_FALSE(record->test(FA::S_GOT_SETTINGS));
    EXPECT_TRUE(record->test(FA::S_ENABLE_ENDGAME_FOR_HTTP));

    // Held reports: sent when the settings allow them, dropped with NOSR.
    for (const char* words : {"peer", "NOSR"}) {
        SCOPED_TRACE(words);
        fresh();
        drain(CLISharedData::S_BRAIN_QUEUE);  // the end report of the object before
        record->setInt64(FA::S_SIZE, 1000);
        // No settings have arrived for this record yet, so whether reports are allowed is unknown
        // and both are held in the file object instead of going to the brain queue.
        file->_sendStateReport(0, "");
        file->_sendStateReport(2, "user");
        EXPECT_EQ(2u, file->getQueuedStateReports().size());
        EXPECT_TRUE(drain(CLISharedData::S_BRAIN_QUEUE).empty());
        file->processSettingsHeader(words);
        EXPECT_TRUE(file->getQueuedStateReports().empty());
        // Either way the held list is emptied; the difference is whether the two reports reach the
        // brain queue.
        EXPECT_EQ(std::string(words) == "peer" ? 2u : 0u,
                  drain(CLISharedData::S_BRAIN_QUEUE).size());
    }
    EXPECT_TRUE(record->test(FA::S_DISABLE_STATE_REPORTS));
    // The record is still the one from the NOSR round. A report made after the settings are known
    // is dropped at once and not held.
    file->_sendStateReport(5, "");
    EXPECT_EQ(1u, DWTestLog::countLogged("State reports are disabled for object 0:"));
}

TEST_F(HeadsTest, ContentDispositionAndSupportResources) {
    fresh();
    record->setBool(FA::S_USE_CONTENT_DISPOSITION, true);
    // The head is refused, yet its content disposition and support information are kept: they are
    // read whether or not the source may go on.
    EXPECT_FALSE(onHead(head({"HTTP/1.1 200 OK", "Content-Length: 5",
                              "Content-Disposition: attachment; filename=\"a.bin\"",
                              "X-Skyloom-SupportInfo-Name: %20Help%20",
                              "X-Skyloom-SupportInfo-Url: http://help.example/a"}),
                        false, false, false));
    EXPECT_EQ("attachment; filename=\"a.bin\"", record->getString(FA::S_CONTENT_DISPOSITION));
    // The key joins the host of the download URL and the resource name. The name arrives as
    // "%20Help%20" and is decoded and trimmed first, so differently padded names lead to the same
    // resource.
    EXPECT_EQ("127.0.0.1:Help", record->getString(FA::S_SUPPORT_RESOURCE_KEY));

    addRecord("http://H:8080/f");
    File::addOrUpdateSupportResource("%20Help%20", "http://help.example/a", &supportResources,
                                     record);
    // The host is lowered and its port dropped, from "H:8080" to "h", so that one site does not
    // end up with several entries.
    EXPECT_EQ("h:Help", record->getString(FA::S_SUPPORT_RESOURCE_KEY));
    auto resource = supportResources.get("h:Help");
    ASSERT_TRUE(resource);
    EXPECT_EQ("Help", resource->getString(DWSupportResource::S_RESOURCE_NAME));
    EXPECT_EQ("h", resource->getString(DWSupportResource::S_DOMAIN_NAME));
    File::addOrUpdateSupportResource("Help", "https://help.example/b", &supportResources, record);
    // Read through the pointer fetched before the second call, which shows that the existing
    // resource was updated in place and not replaced by a new one.
    EXPECT_EQ("https://help.example/b", resource->getString(DWSupportResource::S_RESOURCE_URL));
    EXPECT_EQ("Help", resource->getString(DWSupportResource::S_RESOURCE_NAME));
    EXPECT_GT(resource->calc64(DWSupportResource::S_LAST_MODIFIED_TIME), 0);

    // Only web addresses are kept.
    addRecord("http://other.example/f");
    // The list covers another scheme, a local file, an address without a host, and a control
    // character. In the last one the hex escape takes the b as well, so the host is an a followed
    // by the single byte 0x1b.
    for (const char* url : {"javascript:x", "file:///etc/passwd", "http://", "http://a\x01b/"}) {
        SCOPED_TRACE(url);
        File::addOrUpdateSupportResource("Bad", url, &supportResources, record);
        EXPECT_FALSE(supportResources.get("other.example:Bad"));
        // A refused address must not leave a key on the record that points to a resource which
        // does not exist.
        EXPECT_EQ("", record->getString(FA::S_SUPPORT_RESOURCE_KEY));
    }
    File::addOrUpdateSupportResource("Bad", "x", &supportResources, nullptr);
    EXPECT_EQ(1u, DWTestLog::countLogged("File is NULL"));
}

// ---- HTTP update results and hash failures -----------------------------------------------

TEST_F(HeadsTest, UpdateResults) {
    // Forbidden: the state changes at the next pass.
    fresh();
    // These sources are passed as arguments and not put in the lists of the file, so the test
    // keeps ownership of them on its stack.
    TestSource plain(&global, file.get(), &config, record, false);
    TestSource integrity(&global, file.get(), &config, record, true);
    EXPECT_TRUE(file->handleHttpUpdateResult(&plain, R::OK));
    // False tells the caller to drop the source. The error is noted right away, but the state
    // waits, so that it does not change while the sources are still being gone through.
    EXPECT_FALSE(file->handleHttpUpdateResult(&plain, R::HTTP_FORBIDDEN));
    EXPECT_EQ(&FS::S_DOWNLOADING, &record->getFileState());
    EXPECT_EQ(16, record->calc64(FA::S_ERROR));
    EXPECT_EQ(0, record->calc64(FA::S_SUBERROR));
    // This is the step that the next pass would take; it turns the noted error into the FORBIDDEN
    // state.
    EXPECT_TRUE(file->_completePendingStateTransitions());
    EXPECT_EQ(&FS::S_FORBIDDEN, &record->getFileState());

    // A time-out: DOWNLOAD_ABORT with noRetry, else only the source goes.
    fresh();
    // Clears the queue so that the messages found afterwards can only stem from the time-outs.
    drain(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE);
    EXPECT_FALSE(file->handleHttpUpdateResult(&integrity, R::REQUEST_TIMEOUT));
    EXPECT_TRUE(drain(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE).empty());
    record->setBool(FA::S_NO_RETRY, true);
    EXPECT_FALSE(file->handleHttpUpdateResult(&plain, R::REQUEST_TIMEOUT));
    std::vector<DWData> posted = drain(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE);
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ("DOWNLOAD_ABORT", posted[0].getStartLine());

    // A redirect error of the integrity source goes to simple mode; of another source not.
    fresh();
    EXPECT_FALSE(file->handleHttpUpdateResult(&plain, R::REDIRECT_ERROR));
    EXPECT_EQ("", reason());
    // Not every failed update of the integrity source is an error: NOT_NEEDED ends the source but
    // leaves the download on the integrity road.
    EXPECT_FALSE(file->handleHttpUpdateResult(&integrity, R::NOT_NEEDED));
    EXPECT_EQ("", reason());
    EXPECT_FALSE(file->handleHttpUpdateResult(&integrity, R::REDIRECT_ERROR));
    EXPECT_EQ("bad_integrity_source_response", reason());
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Transitioning to simple download mode because integrity source returned "
                      "'Redirect error' on update for '"));
}

TEST_F(HeadsTest, HashFailureLimits) {
    fresh();
    config.setInt64(CLIConfig::MaxHashFailuresBeforePause.toString(), 12);
    // Failures of earlier runs are taken off before comparing: 16 - 5 = 11 is below the limit of
    // 12, and 17 - 5 = 12 reaches it. Reaching the limit is enough to pause, although the log line
    // speaks of exceeding it.
    record->setInt64(FA::S_PREV_NUM_HASH_FAILURES, 5);
    file->_dlstatNumHashFailures = 16;
    EXPECT_FALSE(file->_pauseDueToNumHashFailures());
    file->_dlstatNumHashFailures = 17;
    EXPECT_TRUE(file->_pauseDueToNumHashFailures());
    EXPECT_EQ(&FS::S_PAUSED, &record->getFileState());
    EXPECT_EQ("content_hash_failures", record->getString(FA::S_PAUSE_REASON));
    EXPECT_EQ(11, record->calc64(FA::S_ERROR));
    EXPECT_EQ(1u, DWTestLog::countLogged("due to hash failures(12) exceeds max-allowed"));

    // A limit of 0 turns the check off.
    fresh();
    config.setInt64(CLIConfig::MaxHashFailuresBeforePause.toString(), 0);
    // Far above any sensible limit, so the result shows that 0 means no limit and not a limit of
    // zero failures.
    file->_dlstatNumHashFailures = 1000;
    EXPECT_FALSE(file->_pauseDueToNumHashFailures());
}

TEST_F(HeadsTest, MissingDwmdPausesAtTheFourthAttempt) {
    fresh();
    auto* downloader = new FailingDwmdDownloader();
    // The file object owns the downloader from here on; the raw pointer serves only to read its
    // counters while the file lives.
    file->m_integrityFileDownloader.reset(downloader);
    // Each attempt starts one new download and leaves the record DOWNLOADING with the waiting flag
    // set, so a download whose data is complete is not reported as finished.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(file->_handleCompleteNoDwmd());
        EXPECT_TRUE(record->test(FA::S_COMPLETE_WAITING_FOR_DWMD));
        EXPECT_EQ(&FS::S_DOWNLOADING, &record->getFileState());
    }
    EXPECT_EQ(3, downloader->downloads);
    // The downloader now answers with its limit instead of starting a fourth download, and true
    // reports that the state has changed.
    EXPECT_TRUE(file->_handleCompleteNoDwmd());
    EXPECT_EQ(&FS::S_PAUSED, &record->getFileState());
    EXPECT_EQ("nodwmd", record->getString(FA::S_PAUSE_REASON));
    // Error 11 is also used for the pause after hash failures; the pause reason is what tells the
    // two apart.
    EXPECT_EQ(11, record->calc64(FA::S_ERROR));
    EXPECT_EQ(1, record->calc64(FA::S_SUBERROR));
    EXPECT_EQ(1u, DWTestLog::countLogged("' after 3 retries, pausing"));
}

// ---- state reports ------------------------------------------------------------------------

TEST_F(HeadsTest, StateReportTexts) {
    global.setString(CLIGlobalData::guid, "0123456789abcdef0123456789abcdef");
    global.setString(CLIGlobalData::externalIpAddress, "192.0.2.7");
    const std::string tail = "_Guid=0123456789abcdef0123456789abcdef_IP=192.0.2.7";
    addRecord("http://127.0.0.1/r.bin", false, FS::S_DOWNLOADING);
    record->setString(FA::S_SRID, "ABCDEFGHIJ");
    record->setInt64(FA::S_SIZE, 1000);
    // Written as eight hex digits in the report: 3054 is bee, hence "TransId=00000bee".
    record->setInt64(FA::S_TRANS_ID, 3054);
    make();
    // Expects exactly one queued report and returns its Cookie, which also empties the queue for
    // the next step. An empty queue fails the check and returns an empty text, so that list[0] is
    // not touched.
    auto sent = [&]() {
        std::vector<DWData> list = drain(CLISharedData::S_BRAIN_QUEUE);
        EXPECT_EQ(1u, list.size());
        if (list.empty()) return std::string();
        EXPECT_EQ("STATEMSG", list[0].getStartLine());
        EXPECT_EQ("0:http://127.0.0.1/r.bin", list[0].getHeader("cidURL"));
        return list[0].getHeader("Cookie");
    };
    drain(CLISharedData::S_BRAIN_QUEUE);
    file->_sendInitialStateReport();
    EXPECT_EQ("DlmState=\"3+0+ABCDEFGHIJ+0.00+Start+0+0+1000+TransId=00000bee" + tail + "\"",
              sent());
    // This flag in the record is what keeps the second call below silent; it belongs to the record
    // and not to the file object.
    EXPECT_TRUE(record->test(FA::S_SENT_SRSTART_MSG));
    file->_sendInitialStateReport();
    EXPECT_TRUE(drain(CLISharedData::S_BRAIN_QUEUE).empty());

    // Counted in microseconds and reported in seconds with two decimals: 12'345'678 becomes 12.35.
    record->setInt64(FA::S_DOWNLOADING_TIME, 12'345'678);
    // The byte counts are reported one lower, 500 as 499 and 1000 as 999, while zero stays 0 as in
    // the Start report above. The file size is given unchanged.
    record->setInt64(FA::S_UNIQUERECV, 500);
    record->setInt64(FA::S_TOTALRECV, 1000);
    // Underscores separate the fields at the end of the report, so the reason loses its own and
    // arrives as "nosources".
    file->_sendStateReport(2, "no_sources");
    EXPECT_EQ("DlmState=\"3+0+ABCDEFGHIJ+12.35+Pause+499+999+1000+TransId=00000bee" + tail +
                  "_Reason=nosources\"",
              sent());
    // 250 of 1000 received bytes came from peers, so the share is 25. It is measured against all
    // bytes received; against the 500 unique ones it would be 50.
    record->setInt64(FA::S_PEERRECV, 250);
    record->setInt64(FA::S_FAILED_BYTES, 7);
    file->_sendStateReport(5, "");
    EXPECT_EQ("DlmState=\"3+0+ABCDEFGHIJ+12.35+Complete+499+999+1000+TransId=00000bee" + tail +
                  "_FailedBytes=7_PeerEff=25\"",
              sent());
    file->_sendStateReport(3, "");
    EXPECT_NE(std::string::npos, sent().find(tail + "_Integrity=Pass_FailedBytes=7\""));
    // An unknown code leaves a log line in place of a report.
    file->_sendStateReport(7, "");
    EXPECT_EQ(1u, DWTestLog::countLogged("Invalid State report Code sent: 7.Ignoring."));

    // A record already COMPLETE sends no Start.
    addRecord("http://127.0.0.1/c.bin", false, FS::S_COMPLETE);
    record->setInt64(FA::S_SIZE, 1000);
    make();
    drain(CLISharedData::S_BRAIN_QUEUE);  // the end report of the object before
    file->_sendInitialStateReport();
    EXPECT_TRUE(drain(CLISharedData::S_BRAIN_QUEUE).empty());
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "No initial state report required for files already in COMPLETE state"));
}

TEST_F(HeadsTest, HeldReportsQueueIsBounded) {
    fresh();
    record->setInt64(FA::S_SIZE, 1000);
    record->setBool(FA::S_DISABLE_STATE_REPORTS, true);  // held back, not suppressed
    // The first 21 calls fill the list and the 22nd is dropped with one log line. The bound keeps
    // a download that does not get its settings from piling up reports without end.
    for (int i = 0; i < 22; ++i) file->_sendStateReport(2, "user");
    EXPECT_EQ(21u, file->getQueuedStateReports().size());
    EXPECT_EQ(1u, DWTestLog::countLogged("', queue is full."));
    EXPECT_TRUE(drain(CLISharedData::S_BRAIN_QUEUE).empty());
}

// The housekeeping thread sends the report as the Cookie of a HEAD request to the file's URL.
TEST_F(HeadsTest, HousekeepingSendsTheReportAsAHead) {
    // The server answers HEAD and writes path and Cookie to a file, since the request is made on
    // another thread and the test has no other view of what was sent.
    const std::string server = dir + "/server.py";
    DWTest::writeFile(server, R"PY(
import http.server, sys
port, log = int(sys.argv[1]), sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        with open(log, 'a') as f:
            f.write('%s %s|%s\n' % (self.command, self.path, self.headers.get('Cookie')))
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(('127.0.0.1', port), Handler).serve_forever()
)PY");
    const uint16_t port = DWTest::freeTcpPort();
    DWTest::ChildProcess python;
    ASSERT_TRUE(python.start({"python3", server, std::to_string(port), dir + "/heads.log"}));
    ASSERT_TRUE(DWTest::waitForTcpPort(port));

    addRecord("http://127.0.0.1:" + std::to_string(port) + "/r.bin", false, FS::S_DOWNLOADING);
    record->setString(FA::S_SRID, "ABCDEFGHIJ");
    record->setInt64(FA::S_SIZE, 1000);
    // The report is in the brain queue before the thread starts, so the thread finds it waiting
    // and the test does not depend on timing.
    make()._sendInitialStateReport();

    CLIBrain brain(&shared, &global, &config, nullptr, &files, nullptr);
    brain.start("CLIBrain");
    std::string log;
    // Looks every 20 ms and stops at the first line logged. The long limit, scaled for slow
    // machines, costs time only when the report does not come.
    for (int waited = 0; waited < DWTest::scaledMs(60000) && log.empty(); waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = DWTest::readFile(dir + "/heads.log");
    }
    // Stopped before the result is judged, so that the thread is no longer running while the test
    // and its fixture are taken down.
    brain.stop(true);
    // A result of 0 means that the log begins with this text. The check ends at "TransId=" because
    // this test sets no transaction id, and the exact tail is covered by StateReportTexts.
    EXPECT_EQ(0u, log.find("HEAD /r.bin|DlmState=\"3+0+ABCDEFGHIJ+0.00+Start+0+0+1000+TransId="))
        << log;
}

}  // namespace
