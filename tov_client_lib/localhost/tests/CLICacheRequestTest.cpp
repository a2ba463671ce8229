// File serving over real loopback sockets: the range table against curl, the canned replies,
// the redirect on virtual time, the hold-back of a running download and the early ends.
#include "CLICacheRequest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWNet.h"
#include "DWTime.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
// Names the record and serves as the redirect target; the bytes themselves come from the file that
// setFile writes.
const std::string S_URL = "http://127.0.0.1:8080/big.bin";

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// Makes bytes whose value depends on their position, so that a misplaced piece shows. Steps of 7
// run through all 26 letters (a, h, o, v, c and so on), and i / 251 shifts the sequence by one
// letter every 251 bytes, so it doesn't simply repeat every 26. Byte 251 is (1757 + 1) % 26 = 16,
// a 'q', where the bare steps would give 'p'.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// One record, one listener and at most one connection at a time. A test usually calls connect,
// make, update until the request ends, then reads from the client side. The request works on the
// raw server socket but doesn't own it, so it has to be gone before disconnect; a request local to
// a test body is destroyed before TearDown runs.
class CacheRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Captures the log from the start, since several tests recognise a branch by the line it
        // logs.
        DWTestLog::captureAll("*,TRACE+");
        global.setString(CLIGlobalData::webServer, "SkyloomTest/1.0");
        dir = DWTest::makeTempDir("cache");
        // Port 0 lets the system choose a free port, so parallel runs don't collide. The address
        // really in use is asked for later with DWNetTcpPortGetLocalHost.
        listener = DWNetTcpPortOpen("127.0.0.1:0");
        ASSERT_NE(nullptr, listener);
        record = boost::shared_ptr<CLIFileAttributes>(
            new CLIFileAttributes(&global, &config, &shared, nullptr));
        record->setString(FA::S_URL, S_URL);
        setFile(pattern(1000), DWFileState::S_COMPLETE);
        record->setString(FA::S_CONTENTTYPE, "video/mp4");
    }
    void TearDown() override {
        disconnect();
        // TearDown runs even when the assertion in SetUp has failed, and then there is no listener
        // to close.
        if (listener) DWNetTcpPortClose(listener);
    }
    // Can be called twice, by a test's loop and again by TearDown, because closed sockets are set
    // to null. The received bytes go too, so the next connection starts with an empty buffer.
    void disconnect() {
        if (client) DWNetTcpSocketClose(client);
        if (server) DWNetTcpSocketClose(server);
        client = server = nullptr;
        received.clear();
    }
    // Writes all the bytes and sets size, progress and servable progress to their count, whatever
    // the state. A test that wants a partly servable file must lower S_SERVABLE_PROGRESS after
    // this call, or it is overwritten. The bytes stay in content for comparison.
    void setFile(const std::string& bytes, const DWFileState& state) {
        content = bytes;
        DWTest::writeFile(dir + "/big.bin", content);
        record->setString(FA::S_PATH, dir + "/big.bin");
        record->setInt64(FA::S_SIZE, static_cast<int64_t>(content.size()));
        record->setInt64(FA::S_PROGRESS, static_cast<int64_t>(content.size()));
        record->setInt64(FA::S_SERVABLE_PROGRESS, static_cast<int64_t>(content.size()));
        record->setString(FA::S_STATUS, state.toString());
    }
    // A loopback connection from our own client socket.
    void connect() {
        client = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(listener));
        ASSERT_NE(nullptr, client);
        // Any value but 0 will do: the loop goes on until the client socket reports that it waits
        // for nothing more.
        int want = -1;
        // Both ends of the connection live in this one thread, so neither may block: the loop
        // accepts on one side and continues the connect on the other, for about five seconds at
        // most.
        for (int i = 0; i < 5000 && (!server || want != 0); ++i) {
            if (!server) server = DWNetTcpPortAccept(listener);
            DWNetTcpSocketOpenContinue(client, &want);
            if (!server || want != 0) usleep(1000);
        }
        ASSERT_NE(nullptr, server);
    }
    // The request as the connection hands it over, from the head the client sent.
    std::unique_ptr<CLICacheRequest> make(const std::string& head) {
        DWData parsed;
        // An EXPECT, because the ASSERT macros return without a value and can't be used in a
        // function that returns one.
        EXPECT_GT(parsed.deserialize(head), 0u);
        const bool isHead = head.compare(0, 5, "HEAD ") == 0;
        // The request gets the manual clock, so its time-outs pass only when a test advances that
        // clock, however long the polling takes.
        return std::make_unique<CLICacheRequest>(server, isHead, &global, &config, record, parsed,
                                                 "", clock.clock());
    }
    // Updates until the request ends or the rounds run out; whether it ended.
    bool drive(CLICacheRequest& request, int rounds = 5000) {
        // Nothing is read from the client here, so this suits answers that fit into the socket
        // buffers, or a client that reads for itself as curl does. For large bodies use
        // serveToTheEnd.
        for (int i = 0; i < rounds; ++i) {
            if (request.update(true, true)) return true;
            usleep(200);
        }
        return false;
    }
    void drain() {
        if (client) DWNetTcpSocketRecvAppend(client, received, 1 << 20);
    }
    // Updates the request, reading what it sends, until it ends; false if it never does.
    bool serveToTheEnd(CLICacheRequest& request) {
        // Reading between updates keeps the socket buffers from filling up, which would stop the
        // sender for good as both ends run in this thread.
        for (int i = 0; i < 5000; ++i) {
            if (request.update(true, true)) return true;
            drain();
        }
        return false;
    }
    // Waits for the head and at least so many body bytes.
    std::string receiveBody(size_t bytes) {
        // Counts body bytes only: until the blank line has arrived bodyOf gives an empty string,
        // so a long head can't end the wait too soon.
        for (int i = 0; i < 5000 && bodyOf(received).size() < bytes; ++i)
            if (DWNetTcpSocketRecvAppend(client, received, 1 << 20) == 0) usleep(1000);
        return bodyOf(received);
    }
    // Counts the head as well. The callers pass 1 after the request has ended, to collect an
    // answer already written to the socket.
    std::string receive(size_t atLeast) {
        for (int i = 0; i < 5000 && received.size() < atLeast; ++i)
            if (DWNetTcpSocketRecvAppend(client, received, 1 << 20) == 0) usleep(1000);
        return received;
    }
    // An incomplete head gives an empty string, the same as a complete head without a body.
    static std::string bodyOf(const std::string& response) {
        const size_t end = response.find("\r\n\r\n");
        return end == std::string::npos ? "" : response.substr(end + 4);
    }

    // The order of these members matters: global is built from config, and shared and record are
    // given pointers to members above them. Destruction runs in reverse, so the record goes before
    // the objects it was given.
    CLIConfig config{"", false};
    CLIGlobalData global{config};
    CLISharedData shared{DWTest::makeTempDir("cr"), "data.dat", &config};
    DWManualClock clock;
    std::string dir;
    std::string content;
    boost::shared_ptr<CLIFileAttributes> record;
    // Raw handles owned by the fixture; null means not open, which disconnect and TearDown rely
    // on.
    DWNetTcpPort* listener = nullptr;
    DWNetTcpSocket* client = nullptr;
    DWNetTcpSocket* server = nullptr;
    std::string received;
};

// Parses against a file of 1000 bytes. A suffix counts from the end, so -100 gives start 900 and
// length 100, and -5000 is cut to the whole file. An end beyond the file, even one too large for
// the integer type, is cut to the last byte, but a start at or beyond the size makes the set
// invalid. An empty list is valid and has no ranges.
TEST(CLICacheRequestRanges, ParsedRangesAndInvalidSets) {
    struct Case {
        const char* value;
        bool valid;
        std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
    } cases[] = {
        {"bytes=0-99", true, {{0, 100}}},
        {"bytes=-100", true, {{900, 100}}},
        {"bytes=900-", true, {{900, 100}}},
        {"bytes=0-5000", true, {{0, 1000}}},
        {"bytes= 10 - 19", true, {{10, 10}}},
        {"bytes=-5000", true, {{0, 1000}}},
        {"bytes=0-9, 20-29,", true, {{0, 10}, {20, 10}}},
        {"bytes=", true, {}},
        {"bytes=,,", true, {}},
        {"bytes=500-100", false, {}},
        {"bytes=1000-", false, {}},
        {"bytes=5", false, {}},
        {"bytes=-", false, {}},
        {"bytes=0-9,x", false, {}},
        {"items=0-99", false, {}},
        {"BYTES=0-99", true, {{0, 100}}},
        {"Bytes=-100", true, {{900, 100}}},
        {"bytes=99999999999999999999999-", false, {}},
        {"bytes=0-99999999999999999999999", true, {{0, 1000}}},
        // An unparsable bound makes the whole set unparsable: served whole.
        {"bytes=a-b", false, {}},
        {"bytes=abc-5", false, {}},
        {"bytes=0-abc", false, {}},
        {"bytes=-x", false, {}},
        {"bytes=5x-", false, {}},
        {"bytes=0-9,1-2-3", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<CLICacheRequest::Range> ranges;
        // The ranges are compared for invalid sets too: "bytes=0-9,x" must leave none, although
        // its first range could be read.
        EXPECT_EQ(c.valid, CLICacheRequest::parseRanges(c.value, 1000, ranges));
        // Pairs can be compared and printed by the test library, so a mismatch shows both lists.
        std::vector<std::pair<int64_t, int64_t>> got;
        for (const auto& range : ranges) got.emplace_back(range.start, range.length);
        EXPECT_EQ(c.ranges, got);
    }
    const std::string boundary = CLICacheRequest::makeBoundary();
    // The multipart test relies on this length when it cuts the boundary out of the head.
    EXPECT_EQ(64u, boundary.size());
    EXPECT_EQ(std::string::npos, boundary.find_first_not_of("0123456789"));
}

// curl as the browser: the head it sends, what it makes of the answer.
TEST_F(CacheRequestTest, RangeTableServedToCurl) {
    if (!DWTest::haveProgram("curl")) GTEST_SKIP() << "curl missing";
    // Many copies of one range, and seventeen that do not touch: each is the whole file.
    std::string copies = "Range: bytes=0-99", seventeen = "Range: bytes=0-9";
    // Starting at 1 makes 1000 copies with the one already there. The other list runs from 0-9 to
    // 320-329, with ten bytes between neighbours so that none can be merged.
    for (int i = 1; i < 1000; ++i) copies += ",0-99";
    for (int i = 1; i < 17; ++i)
        seventeen += "," + std::to_string(i * 20) + "-" + std::to_string(i * 20 + 9);
    // Merging is visible in the lengths: in 0-99,50-149,150-199,-900 the suffix means 100-999, so
    // the union is 0-999 and one part of 1000 bytes goes out. 100-199,0-149 becomes 0-199,
    // whatever the order given. A set that can't be used isn't refused but answered with 200 and
    // the whole file.
    struct Case {
        std::vector<std::string> arguments;
        const char* status;
        std::vector<std::string> headers;
        int64_t first;  // body = content[first, first + length); -1: no body check
        int64_t length;
    } cases[] = {
        {{"-r", "0-99"},
         "HTTP/1.1 206",
         {"Content-Length: 100", "Content-Range: bytes 0-99/1000"},
         0,
         100},
        {{"-r", "-100"}, "HTTP/1.1 206", {"Content-Range: bytes 900-999/1000"}, 900, 100},
        {{"-r", "900-"}, "HTTP/1.1 206", {"Content-Range: bytes 900-999/1000"}, 900, 100},
        {{"-r", "0-5000"}, "HTTP/1.1 206", {"Content-Range: bytes 0-999/1000"}, 0, 1000},
        {{"-r", "0-1000"}, "HTTP/1.1 206", {"Content-Range: bytes 0-999/1000"}, 0, 1000},
        {{"-H", "Range: bytes=abc-5"}, "HTTP/1.1 200", {"Content-Length: 1000"}, 0, 1000},
        {{"-H", "Range: bytes=0-abc"}, "HTTP/1.1 200", {"Content-Length: 1000"}, 0, 1000},
        {{"-H", "Range: Bytes=0-99"}, "HTTP/1.1 206", {"Content-Range: bytes 0-99/1000"}, 0, 100},
        {{"-H", "Range: bytes= 10 - 19"},
         "HTTP/1.1 206",
         {"Content-Range: bytes 10-19/1000"},
         10,
         10},
        {{"-H", "Range: bytes=500-100"}, "HTTP/1.1 200", {"Content-Length: 1000"}, 0, 1000},
        {{"-H", copies}, "HTTP/1.1 200", {"Content-Length: 1000"}, 0, 1000},
        {{"-H", seventeen}, "HTTP/1.1 200", {"Content-Length: 1000"}, 0, 1000},
        // Overlapping and touching ranges are sent once, as one.
        {{"-H", "Range: bytes=0-99,50-149,150-199,-900"},
         "HTTP/1.1 206",
         {"Content-Length: 1000", "Content-Range: bytes 0-999/1000"},
         0,
         1000},
        {{"-H", "Range: bytes=100-199,0-149"},
         "HTTP/1.1 206",
         {"Content-Length: 200", "Content-Range: bytes 0-199/1000"},
         0,
         200},
        {{"-r", "1000-"}, "HTTP/1.1 200", {"Content-Length: 1000"}, 0, 1000},
        {{"-H", "Range: items=0-99"}, "HTTP/1.1 200", {"Content-Length: 1000"}, 0, 1000},
        {{"-H", "Range: bytes=,"}, "HTTP/1.1 200", {"Content-Length: 1000"}, 0, 1000},
        {{},
         "HTTP/1.1 200",
         {"Content-Length: 1000", "Content-Type: video/mp4",
          "Content-Disposition: ", "Server: SkyloomTest/1.0", "Accept-Ranges: bytes", "Date: "},
         0,
         1000},
        {{"-I"}, "HTTP/1.1 200", {"Content-Length: 1000"}, -1, 0},
        {{"-I", "-r", "0-99"}, "HTTP/1.1 200", {"Content-Length: 1000"}, -1, 0},
        {{"-H", "Connection: keep-alive"}, "HTTP/1.1 200", {"Connection: keep-alive"}, 0, 1000},
        {{"-H", "Connection: Upgrade"}, "HTTP/1.1 200", {"Connection: close"}, 0, 1000},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& argument : c.arguments) line += argument + " ";
        SCOPED_TRACE(line);
        const std::string headPath = dir + "/head.txt";
        const std::string bodyPath = dir + "/body.bin";
        std::vector<std::string> argv = {"curl", "-s", "-D", headPath, "-o", bodyPath};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        argv.push_back("http://" + DWNetTcpPortGetLocalHost(listener) + "/api");
        DWTest::ChildProcess curl;
        ASSERT_TRUE(curl.start(argv));
        // curl is a process of its own and connects when it is ready, so the listener is polled.
        // The fixture's connect isn't used here, and client stays null.
        for (int i = 0; i < 5000 && !server; ++i) {
            server = DWNetTcpPortAccept(listener);
            if (!server) usleep(1000);
        }
        ASSERT_NE(nullptr, server);
        std::string head;
        // The head may arrive in pieces; parsing has to wait for the blank line that ends it.
        for (int i = 0; i < 5000 && head.find("\r\n\r\n") == std::string::npos; ++i)
            if (DWNetTcpSocketRecvAppend(server, head, 65536) == 0) usleep(1000);
        auto request = make(head);
        EXPECT_TRUE(drive(*request));
        EXPECT_TRUE(request->isResponseComplete());
        request.reset();
        // The connection's end tells curl where a body without a length stops.
        disconnect();
        // Exit status 0 means that curl itself was content with the answer, for instance that the
        // body was as long as the announced Content-Length.
        EXPECT_EQ(0, curl.wait());
        const std::string answer = DWTest::readFile(headPath);
        EXPECT_EQ(0u, answer.find(c.status)) << answer;
        // An entry ending in a space names a header whose value isn't fixed here, such as Date.
        // The others are matched with their line end, since "Content-Length: 100" would otherwise
        // also be found in "Content-Length: 1000".
        for (const auto& header : c.headers)
            EXPECT_NE(std::string::npos, answer.find(header + (header.back() == ' ' ? "" : "\r\n")))
                << header << " in " << answer;
        EXPECT_NE(std::string::npos, answer.find("Content-Security-Policy: sandbox\r\n"));
        EXPECT_NE(std::string::npos, answer.find("X-Content-Type-Options: nosniff\r\n"));
        if (c.first >= 0) {
            EXPECT_EQ(content.substr(c.first, c.length), DWTest::readFile(bodyPath));
        }
    }
}

// Two ranges with a gap between them can't be merged, so they are sent as separate parts, each
// with its own type and range.
TEST_F(CacheRequestTest, TwoRangesMakeAMultipartBody) {
    connect();
    auto request = make("GET /api HTTP/1.1\r\nRange: bytes=0-9,20-29\r\n\r\n");
    ASSERT_TRUE(drive(*request));
    const std::string response = receive(1);
    request.reset();
    // The search is case-sensitive: the response head spells this name with a small t, while the
    // part headers checked below use a capital one.
    const std::string key = "Content-type: multipart/byteranges; boundary=";
    const size_t at = response.find(key);
    ASSERT_NE(std::string::npos, at) << response;
    const std::string boundary = response.substr(at + key.size(), 64);
    EXPECT_EQ(std::string::npos, boundary.find_first_not_of("0123456789"));
    EXPECT_EQ(0u, response.find("HTTP/1.1 206 Partial Content\r\n"));
    // Each part opens with two dashes and the boundary, then its headers and a blank line; a line
    // break follows its bytes. The last boundary has two more dashes and nothing after them, so
    // comparing the whole body also catches a stray trailing line break.
    EXPECT_EQ("--" + boundary +
                  "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-9/1000\r\n\r\n" +
                  content.substr(0, 10) + "\r\n--" + boundary +
                  "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 20-29/1000\r\n\r\n" +
                  content.substr(20, 10) + "\r\n--" + boundary + "--",
              bodyOf(response));
}

// For HEAD the range is ignored: the answer is 200 with the full length, not 206 with 100.
TEST_F(CacheRequestTest, HeadGetsTheHeadOnly) {
    connect();
    auto request = make("HEAD /api HTTP/1.1\r\nRange: bytes=0-99\r\n\r\n");
    ASSERT_TRUE(drive(*request));
    EXPECT_TRUE(request->isResponseComplete());
    // Counts body bytes, so it stays 0 although a head went out.
    EXPECT_EQ(0, request->getBytesSent());
    request.reset();
    // Closing the server side gives the client an end of stream to wait for; without it the test
    // couldn't tell a missing body from a late one.
    DWNetTcpSocketClose(server);
    server = nullptr;
    // Everything until the end of the stream.
    for (int i = 0; i < 5000 && DWNetTcpSocketIsAlive(client); ++i)
        if (DWNetTcpSocketRecvAppend(client, received, 65536) == 0) usleep(1000);
    const std::string response = received;
    EXPECT_EQ(0u, response.find("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n")) << response;
    EXPECT_EQ("", bodyOf(response));
}

// The Date line follows the clock into the next second, though its text is kept within one.
TEST_F(CacheRequestTest, DateFollowsTheClock) {
    connect();
    // The steps, in microseconds, put the three requests at 0, 0.4 and 1.0 seconds. The first two
    // fall into the same second and the third into the next, provided that the clock starts less
    // than 0.6 seconds into a second.
    for (const int64_t step : {0, 400000, 600000}) {
        clock.advance(step);
        auto request = make("HEAD /api HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(drive(*request));
    }
    std::vector<std::string> dates;
    for (int i = 0; i < 5000 && dates.size() < 3; ++i) {
        if (DWNetTcpSocketRecvAppend(client, received, 65536) == 0) usleep(1000);
        // The whole text is searched again in each round, because received keeps growing; without
        // the clear, earlier dates would be counted twice.
        dates.clear();
        for (size_t at = received.find("\r\nDate: "); at != std::string::npos;
             at = received.find("\r\nDate: ", at + 1))
            dates.push_back(received.substr(at + 8, received.find("\r\n", at + 2) - at - 8));
    }
    ASSERT_EQ(3u, dates.size()) << received;
    std::string first, next;
    // The clock counts microseconds and now stands one second after the first request, so the
    // earlier date is one second back.
    ASSERT_TRUE(DWTime::getFormattedDateFromEpochTimeSec(first, clock.now() / 1000000 - 1));
    ASSERT_TRUE(DWTime::getFormattedDateFromEpochTimeSec(next, clock.now() / 1000000));
    EXPECT_EQ(first, dates[0]);
    EXPECT_EQ(first, dates[1]);
    EXPECT_EQ(next, dates[2]);
}

// These states are answered at once from the record alone, within a single update. PAUSED is among
// them only when noRetry is set.
TEST_F(CacheRequestTest, CannedRepliesByState) {
    struct Case {
        const DWFileState& state;
        bool noRetry;
        const char* status;
        const char* body;
    } cases[] = {
        {DWFileState::S_NOT_FOUND, false, "HTTP/1.1 404 Not Found\r\n", ""},
        {DWFileState::S_FORBIDDEN, false, "HTTP/1.1 403 Forbidden\r\n", ""},
        {DWFileState::S_PAUSED, true, "HTTP/1.1 400 Bad Request\r\n", "PAUSED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.toString());
        connect();
        record->setString(FA::S_STATUS, c.state.toString());
        record->setBool(FA::S_NO_RETRY, c.noRetry);
        // The total keeps growing over the cases, so each one compares with the value before its
        // own request. The active count is 1 while a request exists and falls back to 0 when it is
        // destroyed.
        const int64_t streams = record->calc64(FA::S_STREAM_COUNT);
        auto request = make("GET /api HTTP/1.1\r\n\r\n");
        EXPECT_EQ(1, record->calc64(FA::S_ACTIVE_STREAM_COUNT));
        EXPECT_EQ(streams + 1, record->calc64(FA::S_STREAM_COUNT));
        EXPECT_TRUE(request->update(true, true));
        EXPECT_TRUE(request->isResponseComplete());
        request.reset();
        EXPECT_EQ(0, record->calc64(FA::S_ACTIVE_STREAM_COUNT));
        const std::string response = receive(1);
        EXPECT_EQ(0u, response.find(c.status)) << response;
        EXPECT_NE(std::string::npos, response.find("Server: SkyloomTest/1.0\r\n"));
        EXPECT_EQ(c.body, bodyOf(response));
        disconnect();
    }
    // PAUSED without noRetry waits like a file with no size yet.
    connect();
    record->setString(FA::S_STATUS, DWFileState::S_PAUSED.toString());
    // The last row left this flag set, and with it the paused record would be answered with 400
    // instead of waiting.
    record->setBool(FA::S_NO_RETRY, false);
    record->setInt64(FA::S_SIZE, 0);
    auto request = make("GET /api HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(request->update(true, true));
    EXPECT_TRUE(
        DWTestLog::loggedText("File size for '" + S_URL + "' is unknown, not ready for serving."));
}

// Nothing is sent until the time-out; the fragment time-out is the shorter one.
TEST_F(CacheRequestTest, RedirectToTheOriginAfterTheTimeOut) {
    struct Case {
        const char* url;
        int64_t timeoutMs;
    } cases[] = {
        {"http://127.0.0.1:8080/big.bin", 30000},
        {"http://media.example/video/Fragments(video=0)/x.ism/QualityLevels(100)", 10000},
        {"http://media.example/hds/Seg1-Frag12", 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        connect();
        record->setString(FA::S_URL, c.url);
        record->setString(FA::S_STATUS, DWFileState::S_WAITING.toString());
        record->setInt64(FA::S_SIZE, 0);
        auto request = make("GET /api HTTP/1.1\r\n\r\n");
        EXPECT_FALSE(request->update(true, true));
        // Exactly at the limit the request still waits and only logs; the redirect needs one
        // microsecond more, which the later advance(1) supplies.
        clock.advance(c.timeoutMs * 1000);
        EXPECT_FALSE(request->update(true, true));
        EXPECT_TRUE(DWTestLog::loggedText("Still didn't find download after " +
                                          std::to_string(c.timeoutMs / 1000) + "s"));
        clock.advance(1);
        EXPECT_TRUE(request->update(true, true));
        EXPECT_TRUE(DWTestLog::loggedText("Can't find cache file '" + std::string(c.url) +
                                          "' in dw_fileAttributes after timeout of " +
                                          std::to_string(c.timeoutMs) + " milliseconds"));
        const std::string response = receive(1);
        EXPECT_EQ(0u, response.find("HTTP/1.1 302 Found\r\n")) << response;
        // The URL goes into the header unchanged, with its parentheses and equals signs.
        EXPECT_NE(std::string::npos, response.find("Location: " + std::string(c.url) + "\r\n"));
        request.reset();
        disconnect();
    }
}

// While the download runs the last 4096 bytes of the servable progress stay back; the rest
// follows once the file is whole: COMPLETE, or MOVING (finished under its temporary name). A
// record that turns DISCONNECTED meanwhile is waited for.
TEST_F(CacheRequestTest, HoldsBackTheLastBytesWhileDownloading) {
    struct Case {
        const DWFileState* between;  // a state the record passes through first, or none
        const DWFileState& whole;
    } cases[] = {
        {nullptr, DWFileState::S_COMPLETE},
        {&DWFileState::S_DISCONNECTED, DWFileState::S_COMPLETE},
        {nullptr, DWFileState::S_MOVING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.between ? c.between->toString() + " then " : "") +
                     c.whole.toString());
        setFile(pattern(100000), DWFileState::S_DOWNLOADING);
        // Must follow setFile, which sets all 100000 bytes as servable. With 70000 servable and
        // 4096 held back, 65904 bytes may go out.
        record->setInt64(FA::S_SERVABLE_PROGRESS, 70000);
        connect();
        auto request = make("GET /api HTTP/1.1\r\n\r\n");
        // A running download has its handle; the request opens its serve side.
        request->setFileHandle(boost::make_shared<CLIFileHandle>());
        // Many more updates than the data needs, to show that the request neither ends nor goes
        // beyond the limit while the download makes no progress.
        for (int i = 0; i < 50; ++i) {
            EXPECT_FALSE(request->update(true, true));
            drain();
        }
        EXPECT_EQ(65904, request->getBytesSent());
        EXPECT_EQ(content.substr(0, 65904), receiveBody(65904));
        // The head promises the full size from the start, so the response isn't complete until the
        // held-back bytes have followed.
        EXPECT_NE(std::string::npos, received.find("Content-Length: 100000\r\n"));
        if (c.between) {
            record->setString(FA::S_STATUS, c.between->toString());
            // While disconnected the request stays open and sends nothing more, not even the bytes
            // held back.
            for (int i = 0; i < 20; ++i) EXPECT_FALSE(request->update(true, true));
            EXPECT_EQ(65904, request->getBytesSent());
        }

        record->setString(FA::S_STATUS, c.whole.toString());
        record->setInt64(FA::S_SERVABLE_PROGRESS, 100000);
        EXPECT_TRUE(serveToTheEnd(*request));
        EXPECT_TRUE(request->isResponseComplete());
        EXPECT_EQ(content, receiveBody(100000));
        request.reset();
        disconnect();
    }
}

// Bytes still in the handle's memory head are copied through the send buffer, taken only
// then; what lies on disk after them goes straight from the file.
TEST_F(CacheRequestTest, MemoryHeadIsCopiedThenTheFileSent) {
    setFile(pattern(200000), DWFileState::S_COMPLETE);
    auto handle = boost::make_shared<CLIFileHandle>();
    // The mode "rb+" opens the existing file for writing without cutting it off, so the bytes
    // after the first 1000 stay as setFile wrote them.
    ASSERT_TRUE(handle->openForDownload(dir + "/big.bin", "rb+"));
    handle->setMemBufLen(1000);
    // The pattern has small letters only, so a 'Z' in the answer can only come from the write
    // below.
    const std::string head(1000, 'Z');
    ASSERT_EQ(1000, handle->write(head.data(), 0, 1000));
    connect();
    auto request = make("GET /api HTTP/1.1\r\n\r\n");
    request->setFileHandle(handle);
    EXPECT_TRUE(serveToTheEnd(*request));
    EXPECT_TRUE(request->isResponseComplete());
    EXPECT_EQ(head + content.substr(1000), receiveBody(200000));
    request.reset();
    // The download side was opened by the test and is closed by it, after the request that served
    // from the handle is gone.
    handle->closeForDownload();
}

// Requests of one file send together on the manager's workers: the update that records a send
// and the one that takes its outcome may see another record (a restream starts or ends between,
// on another thread). What went out is counted as it went; the response ends whole.
TEST_F(CacheRequestTest, ASendRunAheadIsTakenAsItWentWhateverTheRecordSaysSince) {
    struct Case {
        const char* name;
        const DWFileState& before;
        int64_t servableBefore;
        const DWFileState& after;  // when the send has run
        int64_t servableAfter;
    } cases[] = {
        {"unchanged", DWFileState::S_COMPLETE, 200000, DWFileState::S_COMPLETE, 200000},
        {"a restream starts", DWFileState::S_COMPLETE, 200000, DWFileState::S_DOWNLOADING, 200000},
        {"less servable", DWFileState::S_COMPLETE, 200000, DWFileState::S_DOWNLOADING, 100000},
        {"a download ends", DWFileState::S_DOWNLOADING, 100000, DWFileState::S_COMPLETE, 200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setFile(pattern(200000), c.before);
        record->setInt64(FA::S_SERVABLE_PROGRESS, c.servableBefore);
        connect();
        auto request = make("GET /api HTTP/1.1\r\n\r\n");
        request->setFileHandle(boost::make_shared<CLIFileHandle>());
        request->deferFileSends(true);
        // With sends deferred, this update only prepares the file send, so it can't end the
        // request yet.
        EXPECT_FALSE(request->update(true, true));
        CLICacheRequest::FileSend* send = request->pendingFileSend();
        ASSERT_NE(nullptr, send);
        // Run here on the test's own thread in place of a worker, which fixes the order: the send
        // is over before the record changes.
        CLICacheRequest::runFileSend(*send);
        // Later updates send for themselves again; otherwise serveToTheEnd would wait for sends
        // that nobody runs.
        request->deferFileSends(false);
        record->setString(FA::S_STATUS, c.after.toString());
        record->setInt64(FA::S_SERVABLE_PROGRESS, c.servableAfter);
        // The whole file may have gone in that one send.
        const bool ended = request->update(true, true);
        EXPECT_EQ(nullptr, request->pendingFileSend());
        // Whatever it waits for now, the whole file completes it.
        record->setString(FA::S_STATUS, DWFileState::S_COMPLETE.toString());
        record->setInt64(FA::S_SERVABLE_PROGRESS, 200000);
        // A request that has already ended must not be updated again, hence the remembered result
        // and the short circuit.
        EXPECT_TRUE(ended || serveToTheEnd(*request));
        EXPECT_TRUE(request->isResponseComplete());
        const std::string body = receiveBody(200000);
        EXPECT_EQ(content.size(), body.size());
        // Compared as a plain condition, so that a failure doesn't print two texts of 200000
        // characters; the size check above tells whether bytes are missing.
        EXPECT_TRUE(content == body);
        request.reset();
        disconnect();
    }
}

// In all three cases update returns true although the response isn't complete. Callers must
// therefore ask isResponseComplete to tell a finished response from one broken off.
TEST_F(CacheRequestTest, EndsEarlyOnADeletedFileAClosedClientOrAFileThatStopped) {
    connect();
    record->setBool(FA::S_DELETE, true);
    auto deleted = make("GET /api HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(deleted->update(true, true));
    EXPECT_FALSE(deleted->isResponseComplete());
    EXPECT_TRUE(DWTestLog::loggedText("File is being deleted, cancelling file stream."));
    deleted.reset();
    record->setBool(FA::S_DELETE, false);

    // A file that leaves the waiting states while the request waits for bytes.
    setFile(pattern(100000), DWFileState::S_DOWNLOADING);
    // Leaves 10000 - 4096 = 5904 bytes to send, after which the request has to wait for more.
    record->setInt64(FA::S_SERVABLE_PROGRESS, 10000);
    auto stopped = make("GET /api HTTP/1.1\r\n\r\n");
    stopped->setFileHandle(boost::make_shared<CLIFileHandle>());
    EXPECT_FALSE(stopped->update(true, true));
    // PAUSED, unlike DISCONNECTED, isn't a state in which more bytes are expected, so the next
    // update gives up.
    record->setString(FA::S_STATUS, DWFileState::S_PAUSED.toString());
    EXPECT_TRUE(stopped->update(true, true));
    EXPECT_FALSE(stopped->isResponseComplete());
    EXPECT_TRUE(
        DWTestLog::loggedText("No more data for '" + S_URL + "' and status is 'PAUSED'. Closing."));
    stopped.reset();

    // The client goes while a large file streams: a send fails and the request ends.
    setFile(pattern(8 << 20), DWFileState::S_COMPLETE);
    // Only the client's end is closed; the server socket stays open and learns of it when sending.
    // Setting the pointer to null keeps TearDown from closing it again.
    DWNetTcpSocketClose(client);
    client = nullptr;
    auto orphaned = make("GET /api HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(drive(*orphaned));
    EXPECT_FALSE(orphaned->isResponseComplete());
    EXPECT_TRUE(DWTestLog::loggedText("Socket is closed, cancelling file stream for '" + S_URL));
}

// The file on disk is shorter than the record claims. The request stops at the missing bytes and
// ends incomplete, without filling the gap or waiting for more.
TEST_F(CacheRequestTest, ShortReadEndsTheRequest) {
    setFile(pattern(1000), DWFileState::S_COMPLETE);
    // Set after setFile, which would put the true length of 1000 back.
    record->setInt64(FA::S_SIZE, 5000);
    record->setInt64(FA::S_SERVABLE_PROGRESS, 5000);
    connect();
    auto request = make("GET /api HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(drive(*request));
    EXPECT_FALSE(request->isResponseComplete());
    EXPECT_TRUE(DWTestLog::loggedText("Only able to read 1000 bytes from '" + dir +
                                      "/big.bin', though dw_progress indicates 5000 should be a "
                                      "valid range; aborting cached file request."));
}

}  // namespace
