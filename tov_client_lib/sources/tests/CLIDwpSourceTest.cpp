// The DWP peer source against a scripted python3 peer (dwp_peer.py: what goes on the wire) and
// over loopback pairs whose far end the test plays (serving, reversal, hand-over, time-outs on
// the test clock).
#include "CLIDwpSource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIProtocol.h"
#include "CLISourcesTestFakes.h"
#include "DWData.h"
#include "DWJsonLocking.h"
#include "DWNet.h"
#include "DwpScriptPeer.h"
#include "HostileLeecherPeer.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using CLISourcesTestFakes::FakeConnectionServices;
using CLISourcesTestFakes::FakeDwpFile;
using CLISourcesTestFakes::QueueState;
using DS = CLIDwpSource;
namespace P = CLIProtocol::DwpSource;

const std::string GUID = "0123456789abcdef0123456789abcdef";
// The two flags go to the source's constructor unchanged, and whether a socket is handed over
// tells the rest apart. CONNECT and HELPCONNECT_IN have equal flags, as do HELPCONNECT_OUT and
// SHARE, so a test that passes the wrong socket argument builds a different situation without any
// compile error.
struct Situation {
    bool uploader;
    bool switching;
};
const Situation CONNECT{false, false};
const Situation HELPCONNECT_OUT{true, false};
const Situation HELPCONNECT_IN{false, false};  // with a socket
const Situation SHARE{true, false};            // with a socket
const Situation SWITCH{false, true};           // with a socket

// Holds one source at a time together with the fakes it works on. Nothing runs in the background
// on this side: the source moves only when a helper or a test calls update(), and its clock moves
// only when a test advances it. The far end is either a raw socket that the test reads and writes
// or a separate python3 process.
class CLIDwpSourceTest : public ::testing::Test {
protected:
    // Log capture is switched on once for the suite and emptied before each test. The counts from
    // countLogged cover everything since the last clear, so tests that loop over cases clear it
    // again themselves.
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    void SetUp() override {
        DWTestLog::clearCaptured();
        file.services = &services;
        file.pool = &pool;
        // This guid is what the CONNECT message later carries as its user field, which the first
        // test looks for.
        global.setString(CLIGlobalData::guid, "feedbeef");
    }
    // The source goes first, while its peer socket is still open, because ending it can still
    // write a farewell. The far ends are raw pointers that nothing else closes.
    void TearDown() override {
        source.reset();
        for (DWNetTcpSocket* s : farEnds) DWNetTcpSocketClose(s);
    }

    // The peer's text form is the GUID with the address in parentheses. The source's log lines
    // print it in the same form, so expectations on the log rebuild it from the same parts.
    static std::string peerText(const std::string& host) { return GUID + "(TCP4:" + host + ")"; }

    // A null socket makes the source open its own connection to the host; otherwise the source
    // works on the one given. The new source is built before the assignment destroys the old one,
    // so the looping tests reset the source first to keep two from sharing the fakes at once.
    void make(const std::string& host, DWNetTcpSocket* socket, Situation s) {
        source = std::make_unique<DS>(&global, &file, peerText(host), socket, &config, s.uploader,
                                      s.switching, 0, file.record, clock.clock());
    }
    // A source on one end of a loopback pair; the test holds the other.
    DWNetTcpSocket* makeOnPair(Situation s) {
        // The source gets the server end, and the client end stays with the fixture, which closes
        // it in TearDown. The address given to make() is only a label here, since the connection
        // already exists.
        auto [client, server] = CLISourcesTestFakes::makeTcpPair();
        EXPECT_TRUE(client && server);
        farEnds.push_back(client);
        make("127.0.0.1:9", server, s);
        return client;
    }

    // A connected socket to the host, as a pooled or accepted one is; null when it fails.
    static DWNetTcpSocket* connectTo(const std::string& host) {
        // The open is non-blocking, so it is polled until want drops to 0, which means connected.
        // Starting at -1 forces at least one poll, and a null socket skips the loop and is
        // returned as null. The 20000 rounds of 100 microseconds give up after roughly two
        // seconds.
        DWNetTcpSocket* socket = DWNetTcpSocketOpen(nullptr, host);
        int want = -1;
        for (int i = 0; socket && i < 20000 && want != 0; ++i) {
            DWNetTcpSocketOpenContinue(socket, &want);
            if (want != 0) usleep(100);
        }
        if (socket && want != 0) {
            DWNetTcpSocketClose(socket);
            return nullptr;
        }
        return socket;
    }
    // Updates the source until done() holds or it ends; true when it ended.
    bool updateUntil(const std::function<bool()>& done, int rounds = 20000) {
        // The update comes before the check, so a source that ends in the same pass that satisfies
        // done() is reported as ended. False means either that done() held or that the rounds ran
        // out, so a caller that must know which has to check the awaited state afterwards.
        for (int i = 0; i < rounds; ++i) {
            if (source->update(true, true)) return true;
            if (done()) return false;
            usleep(100);
        }
        return false;
    }
    // The next message the far end reads (its body, when one follows, is read too).
    DWData readMessage(DWNetTcpSocket* far, std::string* body = nullptr) {
        // Parses from the front of farBuffer and leaves any surplus there for the next call, which
        // matters when two messages arrive in one read. When the far end dies or the rounds run
        // out, the result is an empty message, so a comparison of its start line or headers fails
        // instead of the test hanging.
        DWData message;
        for (int i = 0; i < 20000; ++i) {
            const size_t framed = message.deserialize(farBuffer);
            if (framed > 0) {
                // Only a DATA message is followed by a body. A GETDATA has a Length header too,
                // but it names the bytes wanted; taking it as a body size would wait for bytes
                // that never come.
                const size_t length = P::isMethod(message.getStartLine(), P::S_DATA)
                                          ? static_cast<size_t>(message.getInt64("Length"))
                                          : 0;
                // A message counts only when its head and its whole body are buffered. Until then
                // nothing is erased, and the head is parsed again after the next read.
                if (farBuffer.size() >= framed + length) {
                    if (body) *body = farBuffer.substr(framed, length);
                    farBuffer.erase(0, framed + length);
                    return message;
                }
            }
            // The source writes only from update(), so it is run between reads; without this the
            // wait could never end. The check for null allows reading on after the source has been
            // reset.
            if (source) source->update(true, true);
            char buffer[65536];
            const int n = DWNetTcpSocketRecv(far, buffer, sizeof buffer);
            if (n > 0)
                farBuffer.append(buffer, static_cast<size_t>(n));
            else if (!DWNetTcpSocketIsAlive(far))
                break;
            else
                usleep(100);
        }
        return DWData();
    }
    // The text is a copy because the send call removes what it has sent, so the loop continues
    // with the remainder and stops on a negative result. The source is not run in here, so the
    // text has to fit into the socket buffers.
    void sendTo(DWNetTcpSocket* far, std::string text) {
        while (!text.empty() && DWNetTcpSocketSendString(far, text) >= 0 && !text.empty())
            usleep(100);
    }
    static std::string getData(int64_t offset, int64_t length, int64_t shareable) {
        return P::CliCliGetData::createMessage(offset, length, shareable);
    }
    // Until the far end reads the close; what it read after the last message.
    std::string readUntilClosed(DWNetTcpSocket* far) {
        // The source is not run here, so its end must already be closed, or have been closed by a
        // reset, before this is called. Bytes that readMessage left in the buffer are part of the
        // result.
        for (int i = 0; i < 20000 && DWNetTcpSocketIsAlive(far); ++i) {
            char buffer[65536];
            const int n = DWNetTcpSocketRecv(far, buffer, sizeof buffer);
            if (n > 0)
                farBuffer.append(buffer, static_cast<size_t>(n));
            else
                usleep(100);
        }
        std::string rest;
        rest.swap(farBuffer);
        return rest;
    }
    // A JSON string of the text.
    static std::string json(const std::string& text) {
        // Escapes only CR, LF, quote and backslash, which is enough for protocol heads placed in a
        // peer's script. Other control characters would pass through and make the JSON invalid.
        std::string out = "\"";
        for (char c : text) {
            if (c == '\r')
                out += "\\r";
            else if (c == '\n')
                out += "\\n";
            else if (c == '"' || c == '\\')
                out += std::string("\\") + c;
            else
                out += c;
        }
        return out + "\"";
    }
    std::string script() const {
        return std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/peers/dwp_peer.py";
    }
    static std::string leecherScript() {
        return std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/peers/hostile_leecher.py";
    }

    // Order of declaration matters: the pool is built from the services, the config and the clock,
    // and the source points at nearly all of these. Members are destroyed in reverse, so the
    // source goes before anything it uses.
    DWManualClock clock;
    CLIConfig config{"", false};
    CLIGlobalData global{config};
    FakeConnectionServices services;
    CLIPersistentConnectionPool pool{&services, &config, clock.clock()};
    FakeDwpFile file;
    std::unique_ptr<DS> source;
    std::vector<DWNetTcpSocket*> farEnds;
    // Bytes read from a far end but not yet taken as a message. Tests that open a pair per case
    // clear it first, or the remains of one connection would be parsed as the start of the next.
    std::string farBuffer;
};

// ---- the wire, read by the python3 peer -------------------------------------------------------

TEST_F(CLIDwpSourceTest, ConnectCarriesTheFileAndAuthorizationNeedsWrappedData) {
    if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 not installed";
    struct Case {
        bool byFileId;
        const char* answer;  // sent to the CONNECT
        bool downloads;
    } cases[] = {
        {true, "DWP/1.0 AUTH_STATUS\r\nstatus:Authorized\r\n\r\n", false},
        // A lower-case start line is recognized.
        {false, "dwp/1.0 auth_status\r\nstatus:Authorized\r\nwrappeddata:1\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        DWTestLog::clearCaptured();
        file.reschedules = 0;
        // This attribute decides how the CONNECT names the file: true sends fileid, false sends
        // hash, and the checks on the wire below require exactly one of the two.
        file.attributes.setBool("newDownloadMechanism", c.byFileId);
        // Three ranges are on offer although two requests are expected, so it is the source's own
        // limit that stops the third and not a lack of work.
        file.state.ranges = {{0, 65536}, {65536, 65536}, {131072, 65536}};
        file.transfers.clear();
        DWTest::DwpScriptPeer peer;
        const std::string steps = "[{\"read\":1},{\"send\":" + json(c.answer) + "},{\"drain\":1}]";
        ASSERT_TRUE(peer.start(DWTest::makeTempDir(), script(), steps)) << peer.output();
        make(peer.host(), nullptr, CONNECT);
        EXPECT_EQ(DS::CLINDLM_OPENINGCONNECT, source->getState());
        // When downloads are expected, the wait ends at three wire entries: the CONNECT and two
        // GETDATAs. In the refused case done() never holds, so only the end of the source can stop
        // it before the rounds run out.
        const bool ended = updateUntil([&] { return c.downloads && peer.wire().size() >= 3; });
        EXPECT_EQ(!c.downloads, ended);
        if (c.downloads) {
            EXPECT_EQ(DS::CLINDLM_DOWNLOADING, source->getState());
            EXPECT_EQ(2u, source->getRequests().size());
            EXPECT_EQ(1, file.reschedules);
        }
        // The reset writes the farewell and closes the connection. The peer's last step reads
        // until then, so the reset has to come before waiting for the peer to finish.
        source.reset();
        if (!c.downloads) {
            EXPECT_EQ(1u, DWTestLog::countLogged("because 'no wrapped data', aborting source."));
            EXPECT_EQ((std::vector<std::string>{GUID + " 12"}), file.transfers);
        }
        ASSERT_TRUE(peer.finished());
        const std::vector<std::string> wire = peer.wire();
        ASSERT_FALSE(wire.empty());
        const std::string& connect = wire[0];
        EXPECT_NE(std::string::npos, connect.find("\"start\": \"DWP/1.0 CLI_CLI_CONNECT\""));
        for (const char* field :
             {"\"user\": \"feedbeef\"", "\"customerid\": \"7\"",
              "\"url\": \"http://file.test/big.bin\"", "\"filesize\": \"5000000WD\""})
            EXPECT_NE(std::string::npos, connect.find(field)) << connect;
        EXPECT_EQ(c.byFileId, connect.find("\"fileid\": \"ver1\"") != std::string::npos);
        EXPECT_EQ(!c.byFileId, connect.find("\"hash\": \"abcdef\"") != std::string::npos);
        if (c.downloads) {
            // Two GETDATA in flight, never a third; then the farewell.
            for (int i : {1, 2}) {
                EXPECT_NE(std::string::npos, wire[i].find("CLI_CLI_GETDATA")) << wire[i];
                EXPECT_NE(std::string::npos,
                          wire[i].find("\"offset\": \"" + std::to_string(65536 * (i - 1)) + "\""));
                EXPECT_NE(std::string::npos, wire[i].find("\"shareableprogress\": \"0\""));
            }
            // Entry 0 is the CONNECT, and entries 1 and 2 are the requests for offsets 0 and
            // 65536. A third request, for 131072, would stand at index 3 and fail this check.
            EXPECT_NE(std::string::npos, wire.at(3).find("reset in 'DOWNLOADING'"));
        }
        EXPECT_NE(std::string::npos, wire.back().find("eof"));
    }
}

// A pooled connection asked to switch: "Declined" ends the source and closes the connection
// (SWITCHING never parks it); no answer ends it once DwpSwitchTimeoutMS has passed.
TEST_F(CLIDwpSourceTest, ASwitchDeclinedOrUnansweredEndsAndCloses) {
    if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 not installed";
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "declined" : "no answer");
        DWTestLog::clearCaptured();
        DWTest::DwpScriptPeer peer;
        const std::string steps =
            answered ? "[{\"read\":1},{\"send\":" + json(P::AuthStatus::createDeclinedMessage()) +
                           "},{\"drain\":1}]"
                     : "[{\"read\":1},{\"drain\":1}]";
        ASSERT_TRUE(peer.start(DWTest::makeTempDir(), script(), steps)) << peer.output();
        DWNetTcpSocket* socket = connectTo(peer.host());
        ASSERT_NE(nullptr, socket);
        make(peer.host(), socket, SWITCH);
        EXPECT_EQ(DS::CLINDLM_SWITCHING, source->getState());
        // Waits until the peer has read the SWITCH. With an answer scripted, the refusal may
        // already arrive during this wait and end the source, so the declined branch below runs on
        // only when it has not ended yet.
        bool ended = updateUntil([&] { return !peer.wire().empty(); });
        if (!answered) {
            EXPECT_FALSE(ended);
            // The clock counts microseconds: 4.999 s leaves the source waiting, and one more
            // millisecond makes exactly 5 s, which ends it. The real time spent in updateUntil
            // does not count, because the test clock stands still there.
            clock.advance(4999000);
            EXPECT_FALSE(source->update(true, true));
            clock.advance(1000);
            ended = source->update(true, true);
            EXPECT_EQ(1u, DWTestLog::countLogged("DWP source switch for peer '" + GUID +
                                                 "(TCP4:" + peer.host() + ")' and file "));
        } else if (!ended) {
            ended = updateUntil([] { return false; });
        }
        EXPECT_TRUE(ended);
        // Being declined marks the source for reuse and a time-out does not, yet the pool stays
        // empty in both cases. The mark alone therefore does not park a connection that is still
        // in SWITCHING.
        EXPECT_EQ(answered, source->isSetForReuse());
        source.reset();
        EXPECT_EQ(0, pool.getDwpCount());
        ASSERT_TRUE(peer.finished());
        const std::vector<std::string> wire = peer.wire();
        ASSERT_EQ(3u, wire.size());
        EXPECT_NE(std::string::npos, wire[0].find("\"start\": \"DWP/1.0 CLI_CLI_SWITCH\""));
        EXPECT_NE(std::string::npos, wire[0].find("\"fileid\": \"ver1\""));
        EXPECT_NE(std::string::npos, wire[1].find("reset in 'SWITCHING'"));
        EXPECT_NE(std::string::npos, wire[2].find("eof"));
    }
}

// A serving source: a SWITCH without FileId is ignored with a warning and the connection
// stays; the next request is still served.
TEST_F(CLIDwpSourceTest, ASwitchWithoutFileIdIsIgnored) {
    if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 not installed";
    file.attributes.setInt64("progress", 5000000);
    DWTest::DwpScriptPeer peer;
    // The faulty SWITCH and a valid GETDATA go out in one send. The served request then proves
    // that exactly the SWITCH was dropped and that the bytes behind it were still read as a
    // message.
    const std::string steps =
        "[{\"read\":1},{\"send\":" + json("DWP/1.0 CLI_CLI_SWITCH\r\n\r\n" + getData(0, 1000, 0)) +
        "},{\"read\":1},{\"drain\":1}]";
    ASSERT_TRUE(peer.start(DWTest::makeTempDir(), script(), steps)) << peer.output();
    DWNetTcpSocket* socket = connectTo(peer.host());
    ASSERT_NE(nullptr, socket);
    make(peer.host(), socket, SHARE);
    EXPECT_FALSE(updateUntil([&] { return peer.wire().size() >= 2; }));
    EXPECT_EQ(1u, DWTestLog::countLogged("SWITCH from peer " + GUID + "(TCP4:" + peer.host() +
                                         ") contained empty FileId"));
    EXPECT_EQ(DS::CLINDLM_UPLOADING, source->getState());
    // No switch was put to the services for validation, so the message was dropped before that
    // step.
    EXPECT_TRUE(services.validated.empty());
    source.reset();
    ASSERT_TRUE(peer.finished());
    const std::vector<std::string> wire = peer.wire();
    // The four entries are the Authorized status, the DATA with its 1000-byte body, the farewell
    // and the end of the connection.
    ASSERT_EQ(4u, wire.size());
    EXPECT_NE(std::string::npos, wire[0].find("\"status\": \"Authorized\""));
    EXPECT_NE(std::string::npos, wire[0].find("\"wrappeddata\": \"1\""));
    EXPECT_NE(std::string::npos, wire[1].find("\"start\": \"DWP/1.0 CLI_CLI_DATA\""));
    EXPECT_NE(std::string::npos, wire[1].find("\"body\": 1000"));
    EXPECT_NE(std::string::npos, wire[2].find("reset in 'UPLOADING'"));
}

// ---- serving ----------------------------------------------------------------------------------

TEST_F(CLIDwpSourceTest, WhatAServerServesAndWhatItRefuses) {
    // Hash blocks are 1048576 bytes. Bytes 4999000 to 4999999 lie in block 4, and bytes 0 to
    // 1999999 touch blocks 0 and 1. Block 1 ends at 2097152, so a progress of 2050000 covers the
    // request but not the block needed to verify it. Block 4 may end early because the file itself
    // ends at 5000000.
    struct Case {
        const char* name;
        int64_t offset, length, progress;
        std::set<int32_t> failing;
        std::string refusal;  // empty: served
        std::vector<int32_t> verified;
    } cases[] = {
        {"offset at the size", 5000000, 1, 5000000, {}, "invalid offset/length (5000000, 1)", {}},
        {"ends at the size", 4999000, 1000, 5000000, {}, "", {4}},
        {"huge length",
         10,
         9223372036854775000,
         5000000,
         {},
         "invalid offset/length (10, 9223372036854775000)",
         {}},
        {"negative offset", -1, 10, 5000000, {}, "invalid offset/length (-1, 10)", {}},
        {"two blocks verified", 0, 2000000, 3000000, {}, "", {0, 1}},
        {"incomplete hash block",
         0,
         2000000,
         2050000,
         {},
         "34 incomplete hash block: requesting up to 2000000 and progress 2050000 but end of "
         "hash block is 2097152",
         {}},
        {"two blocks fail",
         0,
         2000000,
         3000000,
         {0, 1},
         "75 hashblock #0 failed hash verify.75 hashblock #1 failed hash verify.",
         {0, 1}},
        {"ends at the progress", 0, 1048576, 1048576, {}, "", {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        farBuffer.clear();
        file.attributes.setInt64("progress", c.progress);
        file.failing = c.failing;
        file.verified.clear();
        DWNetTcpSocket* far = makeOnPair(SHARE);
        EXPECT_EQ("Authorized", readMessage(far).getHeader("Status"));
        sendTo(far, getData(c.offset, c.length, 0));
        std::string body;
        const DWData answer = readMessage(far, &body);
        // In the case with two bad blocks both are still checked after the first one fails, and
        // the refusal joins both texts. Requests refused for their numbers or for an incomplete
        // block verify nothing.
        EXPECT_EQ(c.verified, file.verified);
        if (c.refusal.empty()) {
            EXPECT_EQ("DWP/1.0 CLI_CLI_DATA", answer.getStartLine());
            EXPECT_EQ(c.offset, answer.getInt64("Offset"));
            ASSERT_EQ(c.length, static_cast<int64_t>(body.size()));
            // The fake file's byte at an offset is the low eight bits of that offset. For the
            // request at 4999000 the first byte is 0x58 and the last, at 4999999, is 0x3f, so a
            // body that is shifted or cut shows up at one end.
            EXPECT_EQ(static_cast<char>(c.offset & 0xff), body[0]);
            EXPECT_EQ(static_cast<char>((c.offset + c.length - 1) & 0xff), body.back());
            EXPECT_FALSE(source->update(true, true));
            EXPECT_EQ(1u, DWTestLog::countLogged("Finished sending DATA response to '"));
        } else {
            EXPECT_EQ("DWP/1.0 AUTH_STATUS", answer.getStartLine());
            EXPECT_EQ(c.refusal, answer.getHeader("Status"));
            // The refusal is the last message.
            EXPECT_EQ("", readUntilClosed(far));
            EXPECT_EQ(nullptr, source->getSocket());
        }
        source.reset();
        // Cleared after the reset, so that lines logged while closing do not count towards the
        // next case.
        DWTestLog::clearCaptured();
    }
}

// A requester keeps two GETDATAs in flight, and both may come in one read: the second waits in
// the receive buffer, where no wait would report it. The update that finishes the first answer
// answers it too.
TEST_F(CLIDwpSourceTest, RequestsThatCameInOneReadAreAnsweredInOneUpdate) {
    file.attributes.setInt64("progress", 5000000);
    DWNetTcpSocket* far = makeOnPair(SHARE);
    EXPECT_EQ("Authorized", readMessage(far).getHeader("Status"));
    DWTestLog::clearCaptured();
    sendTo(far, getData(0, 1000, 0) + getData(2000, 1000, 0));
    const std::string finished = "Finished sending DATA response to '";
    EXPECT_FALSE(updateUntil([&] { return DWTestLog::countLogged(finished) > 0; }));
    // The wait stops after the first pass that logged any finished answer, so a count of two means
    // both left within that one update. Had the second request needed another pass, the count
    // would be one.
    EXPECT_EQ(2u, DWTestLog::countLogged(finished));
    for (const int64_t offset : {0, 2000}) {
        std::string body;
        const DWData answer = readMessage(far, &body);
        EXPECT_EQ(offset, answer.getInt64("Offset"));
        ASSERT_EQ(1000u, body.size());
        EXPECT_EQ(static_cast<char>(offset & 0xff), body[0]);
    }
}

// The numbers of a GETDATA are plain decimal digits: anything else is refused, not read as far
// as it goes ("0x10" was 0, "1e3" was 1).
TEST_F(CLIDwpSourceTest, GetDataNumbersArePlainDecimalDigits) {
    file.attributes.setInt64("progress", 5000000);
    // The two long offsets differ by one leading zero: 19 digits are accepted and 20 are refused,
    // although both spell 16. The last length also has 19 digits but is one more than an int64_t
    // can hold, so the digit count alone does not decide.
    struct Case {
        const char* offset;
        const char* length;
        const char* shareable;  // null: no header
        bool served;
    } cases[] = {
        {"16", "1000", "0", true},
        {"16", "1000", nullptr, true},
        {"0x10", "1000", "0", false},
        {"16", "1e3", "0", false},
        {"16", "1000", "1e3", false},
        {"+16", "1000", "0", false},
        {"-0", "1000", "0", false},
        {"16", "1,000", "0", false},
        {"", "1000", "0", false},
        {"00000000000000000016", "1000", "0", false},
        {"0000000000000000016", "1000", "0", true},
        {"16", "9223372036854775808", "0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.offset) + "|" + c.length + "|" +
                     (c.shareable ? c.shareable : "-"));
        farBuffer.clear();
        DWNetTcpSocket* far = makeOnPair(SHARE);
        EXPECT_EQ("Authorized", readMessage(far).getHeader("Status"));
        // The head is written by hand because getData takes integers and could not express these
        // spellings.
        std::string head = std::string("DWP/1.0 CLI_CLI_GETDATA\r\nOffset:") + c.offset +
                           "\r\nLength:" + c.length + "\r\n";
        if (c.shareable) head += std::string("ShareableProgress:") + c.shareable + "\r\n";
        sendTo(far, head + "\r\n");
        std::string body;
        const DWData answer = readMessage(far, &body);
        if (c.served) {
            EXPECT_EQ("DWP/1.0 CLI_CLI_DATA", answer.getStartLine());
            EXPECT_EQ(16, answer.getInt64("Offset"));
            EXPECT_EQ(1000u, body.size());
        } else {
            EXPECT_EQ("DWP/1.0 AUTH_STATUS", answer.getStartLine());
            // A result of 0 means the status starts with this text; the numbers that follow it are
            // not compared.
            EXPECT_EQ(0u, answer.getHeader("Status").find("invalid offset/length"));
        }
        source.reset();
        DWTestLog::clearCaptured();
    }
}

// ---- reversal ---------------------------------------------------------------------------------

TEST_F(CLIDwpSourceTest, ADownloaderAskedForWhatItHoldsGivesItsRangesBackAndServes) {
    file.attributes.setInt64("progress", 3000000);
    file.state.ranges = {{3000000, 65536}, {3065536, 65536}};
    DWNetTcpSocket* far = makeOnPair(HELPCONNECT_IN);
    EXPECT_EQ(DS::CLINDLM_DOWNLOADING, source->getState());
    EXPECT_EQ(1, file.dl);
    EXPECT_EQ(3000000, readMessage(far).getInt64("Offset"));
    EXPECT_EQ(3065536, readMessage(far).getInt64("Offset"));
    // Beyond our progress while downloading: ignored, unanswered.
    sendTo(far, getData(2900000, 200000, 0));
    // This request ends at 3100000, beyond the progress of 3000000. Waiting for the log line makes
    // sure the source has handled it before the next one is sent, so the two are judged
    // separately.
    ASSERT_FALSE(
        updateUntil([] { return DWTestLog::countLogged("Received reversable request") > 0; }));
    EXPECT_EQ(DS::CLINDLM_DOWNLOADING, source->getState());
    // Inside it: the peer reversed the roles.
    sendTo(far, getData(0, 1000, 0));
    std::string body;
    // This is the first message after the two requests read above, so it also shows that the
    // ignored request got no late answer.
    const DWData answer = readMessage(far, &body);
    EXPECT_EQ("DWP/1.0 CLI_CLI_DATA", answer.getStartLine());
    EXPECT_EQ(1000u, body.size());
    EXPECT_EQ(DS::CLINDLM_UPLOADING, source->getState());
    // Both requests in flight, at 3000000 and 3065536, are handed back for others to fetch, and
    // the file's counts move from one downloader to one uploader.
    EXPECT_EQ(2u, file.state.cancelled.size());
    EXPECT_EQ((std::vector<std::string>{GUID + " 2"}), file.transfers);
    EXPECT_EQ(0, file.dl);
    EXPECT_EQ(1, file.ul);
}

// The peer asks for bytes up to 2000000 while this side holds 1048576. A shareable progress of
// 3000000 is more than one hash block ahead, so the roles reverse, provided the file is
// downloading. At 2097152 the lead is exactly one block of 1048576, which is not enough.
TEST_F(CLIDwpSourceTest, ARequesterAheadOfUsIsReversedOrRefused) {
    struct Case {
        const char* name;
        const char* fileState;
        int64_t shareable;
        std::string refusal;  // empty: reversed
    } cases[] = {
        {"far ahead, downloading", "DOWNLOADING", 3000000, ""},
        {"far ahead, paused", "PAUSED", 3000000,
         "33 reverse declined: requesting up to 2000000 but progress only 1048576 and we're "
         "'PAUSED'"},
        {"one hash block ahead", "DOWNLOADING", 2097152,
         "32 neck and neck: requesting up to 2000000 but progress only 1048576"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        farBuffer.clear();
        file.transfers.clear();
        file.attributes.setInt64("progress", 1048576);
        file.attributes.setString("status", c.fileState);
        file.state.ranges = {{1048576, 65536}};
        DWNetTcpSocket* far = makeOnPair(SHARE);
        readMessage(far);  // Authorized
        sendTo(far, getData(0, 2000000, c.shareable));
        if (c.refusal.empty()) {
            // Unanswered: this side now asks the peer instead.
            const DWData request = readMessage(far);
            EXPECT_EQ("DWP/1.0 CLI_CLI_GETDATA", request.getStartLine());
            EXPECT_EQ(1048576, request.getInt64("Offset"));
            // The reversed request announces this side's own progress, so the peer can make the
            // same comparison from its end.
            EXPECT_EQ(1048576, request.getInt64("ShareableProgress"));
            EXPECT_EQ(DS::CLINDLM_DOWNLOADING, source->getState());
        } else {
            EXPECT_EQ(c.refusal, readMessage(far).getHeader("Status"));
        }
        source.reset();
    }
}

// ---- the end of a source ----------------------------------------------------------------------

TEST_F(CLIDwpSourceTest, ADownloaderClosedWithForceParksAnIdleConnectionOnly) {
    for (bool idle : {true, false}) {
        SCOPED_TRACE(idle ? "idle" : "a block half received");
        DWTestLog::clearCaptured();
        farBuffer.clear();
        file.state.ranges = {{0, 65536}};
        DWNetTcpSocket* far = makeOnPair(HELPCONNECT_IN);
        readMessage(far);  // the GETDATA
        if (idle) {
            // A complete answer to the only request leaves the source with nothing in flight and
            // nothing half read, which is the state in which its connection can be handed on.
            sendTo(far, P::CliCliData::createMessage(0, 65536) + std::string(65536, 'x'));
            ASSERT_FALSE(updateUntil([&] { return source->getRequests().empty(); }));
            size_t written = 0;
            for (const auto& w : file.written) written += w.second.size();
            EXPECT_EQ(65536u, written);
        } else {
            sendTo(far, P::CliCliData::createMessage(0, 65536) + std::string(1000, 'x'));
            // A non-empty response means the DATA head was taken while 64536 body bytes are still
            // missing. Parking the connection now would leave the next user in the middle of a
            // body.
            ASSERT_FALSE(updateUntil([&] { return !source->getResponse().isEmpty(); }));
        }
        // The pool outlives both cases and may already hold the connection from the first one, so
        // the check compares with this count and not with zero.
        const int64_t parked = pool.getDwpCount();
        source->setForReuse();
        source.reset();
        EXPECT_EQ(parked + (idle ? 1 : 0), pool.getDwpCount());
        EXPECT_EQ(idle ? 1u : 0u,
                  DWTestLog::countLogged(
                      "Saved DWP connection into a pool for master version 'master1' and peer '"));
        if (!idle) {
            EXPECT_EQ(1u,
                      DWTestLog::countLogged("Did not reuse DWP connection for master version"));
            EXPECT_NE(std::string::npos, readUntilClosed(far).find("reset in 'DOWNLOADING'"));
        }
        file.written.clear();
    }
}

// A downloader idle for want of ranges never times out; with a request in flight it does after
// 10 s without a byte, unless the agent itself was not run.
TEST_F(CLIDwpSourceTest, OnlyARequestInFlightTimesOut) {
    DWNetTcpSocket* far = makeOnPair(HELPCONNECT_IN);
    (void)far;
    EXPECT_FALSE(source->update(true, true));
    // Thirty seconds pass without a byte, three times the limit, but no request is in flight.
    // Steps of 5 s keep each gap between updates below the limit, so the idle state is what is
    // tested and not a stalled agent.
    for (int i = 0; i < 6; ++i) {
        clock.advance(5000000);
        EXPECT_FALSE(source->update(true, true));
    }
    file.state.ranges = {{0, 65536}};
    EXPECT_FALSE(source->update(true, true));
    ASSERT_EQ(1u, source->getRequests().size());
    clock.advance(9000000);
    EXPECT_FALSE(source->update(true, true));
    // The agent stalled for 11 s: the peer is not blamed; the next pass is.
    clock.advance(11000000);
    EXPECT_FALSE(source->update(true, true));
    EXPECT_EQ(1u, DWTestLog::countLogged("not updated in 11s, ignoring timeout timer."));
    // The stalled pass did not restart the timer. The last byte is now 21 s back, and as this gap
    // between updates is only 1 s, the peer is held responsible. A restarted timer would stand at
    // 1 s and the source would live on.
    clock.advance(1000000);
    EXPECT_TRUE(source->update(true, true));
    EXPECT_EQ(1u, DWTestLog::countLogged("DWP source timed out CLINDLMSTAT_DATATIMEOUT for file "));
    source.reset();
    EXPECT_EQ((std::vector<std::string>{GUID + " 7"}), file.transfers);
}

// ---- the upload gate --------------------------------------------------------------------------

// Every way a DWP source can come to serve asks the manager's gate before a byte goes out: a
// refusal is answered in the gate's words and nothing is sent; with the gate open the same
// request is served. A source about to become an uploader joins the share limit (1), one that
// uploads already does not (0). The far end is the test or the hostile leecher.
TEST_F(CLIDwpSourceTest, EveryPathServesOnlyWhatTheUploadGateLetsThrough) {
    if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 not installed";
    struct Path {
        const char* name;
        const char* leecher;  // the leecher's listen options; null: the test's end of a pair
        Situation made;
        // The first character expected in the gate's record. It does not follow from the uploader
        // flag: SHARE and HELPCONNECT_OUT both set that flag, yet the first asks with 0 and the
        // second with 1.
        const char* joining;
    } paths[] = {
        {"a peer's CONNECT", nullptr, SHARE, "0"},
        {"the reversal of a help answer", nullptr, HELPCONNECT_IN, "1"},
        {"our CONNECT answered by GETDATA", "{\"early\": true}", CONNECT, "1"},
        {"the reversal of our CONNECT", "{}", CONNECT, "1"},
        {"our help connection", "{}", HELPCONNECT_OUT, "1"},
    };
    for (const Path& path : paths) {
        // An empty refusal stands for an open gate, so each path runs once refused and once served
        // with the same request.
        for (const std::string refusal : {"dontshare is set", ""}) {
            SCOPED_TRACE(std::string(path.name) + " / " + refusal);
            DWTestLog::clearCaptured();
            farBuffer.clear();
            services.refusal = refusal;
            services.gateAsked.clear();
            file.attributes.setInt64("progress", 3000000);
            file.state.ranges = {{3000000, 65536}, {3065536, 65536}};
            int64_t served = 0;
            std::vector<std::string> answers;
            if (!path.leecher) {
                DWNetTcpSocket* far = makeOnPair(path.made);
                // The help answer's source downloads first: its two requests come before.
                const int first = path.made.uploader ? 1 : 2;
                for (int i = 0; i < first; ++i) readMessage(far);
                sendTo(far, getData(0, 1000, 0));
                std::string body;
                const DWData answer = readMessage(far, &body);
                if (answer.getStartLine() == "DWP/1.0 CLI_CLI_DATA") served = body.size();
                if (answer.hasHeader("Status")) answers.push_back(answer.getHeader("Status"));
            } else {
                std::string options = path.leecher;
                // The common options go in right behind the opening brace, with a trailing comma
                // only if others follow. The text "{}" has length 2 and gets none, while the one
                // with "early" does; a wrong comma would be invalid JSON.
                options.insert(1,
                               "\"url\": \"http://file.test/big.bin\", \"fileId\": \"ver1\", "
                               "\"offset\": 0, \"length\": 1000, \"requests\": 1" +
                                   std::string(options.size() > 2 ? ", " : ""));
                DWTest::HostileLeecherPeer leecher;
                ASSERT_TRUE(
                    leecher.start(DWTest::makeTempDir(), leecherScript(), "listen", options))
                    << leecher.output();
                make(leecher.host(), nullptr, path.made);
                // Until the leecher has its answer; bounded only against a hang.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                while (!leecher.finished(0) && std::chrono::steady_clock::now() < deadline)
                    if (source->update(true, true)) break;
                // Closing this side first lets the leecher see the end of the connection before
                // the test waits for it to finish and reads its results.
                source.reset();
                ASSERT_TRUE(leecher.finished()) << leecher.wire();
                served = leecher.dataBytes();
                answers = leecher.answers();
            }
            if (refusal.empty()) {
                EXPECT_EQ(1000, served);
            } else {
                EXPECT_EQ(0, served);
                EXPECT_NE(answers.end(), std::find(answers.begin(), answers.end(), refusal));
            }
            ASSERT_FALSE(services.gateAsked.empty());
            // The record is the joining digit, a space and the gate's answer, for example "1
            // dontshare is set". With the gate open it is "1 " with the space kept. Only the first
            // question is compared.
            EXPECT_EQ(std::string(path.joining) + " " + refusal, services.gateAsked[0]);
            source.reset();
        }
    }
}

}  // namespace
