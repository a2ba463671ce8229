// The Driftwing source over a Zuri connection whose far end the test plays: the packets it
// queues, what it does with each packet a peer may send, the feedback, its deaths, the switch
// handshake and what becomes of the connection when it ends. Time is the test clock.
#include "CLIDriftwingSource.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIPersistentConnectionPool.h"
#include "CLISharedData.h"
#include "CLITcpSender.h"
#include "CLIZuriPayloads.h"
#include "CLIZuriSourcesTestFakes.h"
#include "DWData.h"
#include "TestLog.h"

namespace {

using CLISourcesTestFakes::FakeConnectionServices;
using CLIZuriTestFakes::FakeZuriFile;
using CLIZuriTestFakes::FakeZuriPort;
using CLIZuriTestFakes::FakeZuriSocket;
using CLIZuriTestFakes::RangeState;
namespace P = CLIDriftwing;

const std::string PEER = "10.0.0.2:4000(lan:udp:10.0.0.2:4000;portrestricted:udp:1.2.3.4:5000)";
const std::string OWN = "10.0.0.1:4000(lan:udp:10.0.0.1:4000;fullcone:udp:5.6.7.8:6000)";
constexpr int64_t S_SECOND = 1'000'000;

std::string big32(uint32_t value) {
    std::string bytes;
    CLIZuriAppendBig32(bytes, value);
    return bytes;
}

// A peer's HAS of the first 8192 hash blocks, every one held.
std::string fullHas() {
    return std::string("\x02\0\0\0\0\0", 6) + std::string(1024, '\xff');
}

std::string ignorePacket(uint8_t kind, uint8_t length, const std::string& version) {
    std::string packet = {
        '\xff', '\x99', '\x99', '\x99', '\x99', static_cast<char>(kind), static_cast<char>(length)};
    return packet + version;
}

class CLIDriftwingSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    void SetUp() override {
        DWTestLog::clearCaptured();
        file.services = &services;
        file.port = &port;
        file.pool = &pool;
        port.next = &socket;
        global.setString(CLIGlobalData::megaAddress, OWN);
    }
    void TearDown() override { source.reset(); }

    // given: a pooled or switched connection; otherwise the source opens it.
    void make(bool given = false, bool initiate = false) {
        source = std::make_unique<CLIDriftwingSource>(&file, &shared, &global, PEER, 7, &config,
                                                      given ? &socket : nullptr, initiate, 0,
                                                      file.record, clock.clock());
    }
    bool pass() { return source->update(true, true); }
    // A source on the given state, 20 ms after the pass that brought the peer's HAS and the
    // REQUEST of the state's 32 blocks.
    void startAskingFor32Blocks(RangeState& state) {
        state.ranges = {{0, 32}};
        file.stateToOpen = &state;
        make();
        socket.deliver(fullHas());
        EXPECT_FALSE(pass());
        ASSERT_EQ(1u, sent(P::REQUEST).size());
        clock.advance(S_SECOND / 50);
    }
    // The payloads of a type queued so far, in order.
    std::vector<std::string> sent(uint8_t type) const {
        std::vector<std::string> out;
        for (const std::string& p : socket.sent)
            if (!p.empty() && static_cast<uint8_t>(p[0]) == type) out.push_back(p);
        return out;
    }
    std::string connectivityReport() {
        std::string text, last;
        while (shared.queuePopFront(CLISharedData::S_ONLINE_MANAGER_QUEUE, text)) last = text;
        return last;
    }

    DWManualClock clock;
    CLIConfig config{"", false};
    CLIGlobalData global{config};
    CLISharedData shared{"/nonexistent", "data.dat", &config};
    FakeConnectionServices services;
    FakeZuriSocket socket{clock, PEER};
    CLIPersistentConnectionPool pool{&services, &config, clock.clock()};
    FakeZuriPort port;
    FakeZuriFile file;
    std::unique_ptr<CLIDriftwingSource> source;
};

// The first pass of a source on an established connection sends its HAS packets and, as the
// peer's HAS is there, a REQUEST of what the scheduler assigned; at most 183 ranges fit, the
// rest wait.
TEST_F(CLIDriftwingSourceTest, FirstPassSendsHasAndARequestOfAtMost183Ranges) {
    file.hasVectors = {std::string(1030, '\x02'), std::string(1030, '\x02')};
    for (int i = 0; i < 200; ++i) file.state.ranges.emplace_back(i * 10, 2);
    make();
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{PEER, 7}}), port.opened);
    EXPECT_EQ(source.get(), socket.getOwner());
    socket.deliver(fullHas());
    EXPECT_FALSE(pass());
    EXPECT_EQ(2u, sent(P::HAS).size());
    const std::vector<std::string> requests = sent(P::REQUEST);
    ASSERT_EQ(1u, requests.size());
    ASSERT_EQ(1466u, requests[0].size());
    EXPECT_EQ(big32(1820) + big32(2), requests[0].substr(1458));
    EXPECT_EQ(17u, DWTestLog::countText("from REQUEST because packet size exceeded."));
    EXPECT_TRUE(DWTestLog::loggedText("Removing range #200 from REQUEST"));
    EXPECT_TRUE(DWTestLog::loggedText("Removing range #184 from REQUEST"));
    EXPECT_EQ(1, file.dl);
    // The next REQUEST waits for the state's limit; the HAS packets went once.
    EXPECT_FALSE(pass());
    EXPECT_EQ(1u, sent(P::REQUEST).size());
    clock.advance(S_SECOND + 1);
    socket.heard();
    EXPECT_FALSE(pass());
    EXPECT_EQ(2u, sent(P::REQUEST).size());
    EXPECT_EQ(2u, sent(P::HAS).size());
    // Nothing wanted of a peer that is still downloading: the source waits for its next HAS.
    file.state.wanted = false;
    file.state.whole = false;
    clock.advance(S_SECOND + 1);
    socket.heard();
    EXPECT_FALSE(pass());
    EXPECT_EQ(3u, sent(P::REQUEST).size());
    EXPECT_FALSE(source->isSetForReuse());
    // Nor of one that holds the whole file: the scheduler no longer needs the source, which
    // ends for reuse.
    file.state.whole = true;
    clock.advance(S_SECOND + 1);
    socket.heard();
    EXPECT_TRUE(pass());
    EXPECT_TRUE(source->isSetForReuse());
}

// A peer that delivers what it was asked within the meter's tenth of a second of its last sample
// and then waits for the next REQUEST sends no block that would sample it again: the REQUEST
// takes the sample itself, so it is sized by what the peer delivered, not by the rate of the
// second before.
TEST_F(CLIDriftwingSourceTest, EachRequestIsSizedByTheBlocksReceivedBeforeIt) {
    RangeState metered(int64_t(64) << 20, clock.clock());
    startAskingFor32Blocks(metered);
    for (int32_t block = 0; block < 32; ++block) metered.onRecvBlock(block);
    clock.advance(S_SECOND);
    socket.heard();
    EXPECT_FALSE(pass());
    ASSERT_EQ(2u, sent(P::REQUEST).size());
    ASSERT_EQ(2u, metered.ratesSeen.size());
    EXPECT_EQ(0.0, metered.ratesSeen[0]);
    // 32 KiB in the 1.02 s since the first REQUEST (the meter averages over 1.5 s).
    EXPECT_NEAR(32768 / 1.5, metered.ratesSeen[1], 1.0);
    source.reset();
}

// A peer that sent every block of the last REQUEST is asked again in the pass that brings the
// last one, not a second later; one with blocks outstanding, or asked for nothing, waits for
// the second.
TEST_F(CLIDriftwingSourceTest, APeerThatSentAllItWasAskedIsAskedAgainAtOnce) {
    RangeState metered(int64_t(64) << 20, clock.clock());
    startAskingFor32Blocks(metered);
    for (int32_t block = 0; block < 31; ++block) metered.onRecvBlock(block);
    socket.heard();
    EXPECT_FALSE(pass());
    EXPECT_EQ(1u, sent(P::REQUEST).size());
    metered.onRecvBlock(31);
    socket.heard();
    EXPECT_FALSE(pass());
    ASSERT_EQ(2u, sent(P::REQUEST).size());
    EXPECT_EQ(big32(0) + big32(32), sent(P::REQUEST)[1].substr(2));
    // The second counts from the early REQUEST.
    clock.advance(S_SECOND - 1);
    socket.heard();
    EXPECT_FALSE(pass());
    EXPECT_EQ(2u, sent(P::REQUEST).size());
    clock.advance(2);
    metered.ranges.clear();
    metered.whole = false;
    EXPECT_FALSE(pass());
    ASSERT_EQ(3u, sent(P::REQUEST).size());
    // An empty REQUEST leaves nothing to wait for: no REQUEST in every pass after it.
    for (int i = 0; i < 5; ++i) {
        clock.advance(S_SECOND / 10);
        socket.heard();
        EXPECT_FALSE(pass());
    }
    EXPECT_EQ(3u, sent(P::REQUEST).size());
    source.reset();
}

// A file's URL may carry a secret in its user information or query: the source's log lines
// name the file by its masked form, as the other sources do.
TEST_F(CLIDriftwingSourceTest, LogLinesNameTheFileWithoutItsSecrets) {
    file.url = "http://alice:hunter2@file.test/big.bin?token=s3cr3t";
    file.state.ranges = {{0, 4}};
    make();
    socket.deliver(fullHas());
    EXPECT_FALSE(pass());
    source.reset();
    EXPECT_TRUE(DWTestLog::loggedText("Starting to download 'http://"));
    EXPECT_TRUE(DWTestLog::loggedText("Stopping download of 'http://"));
    EXPECT_TRUE(DWTestLog::capturedTextWith("hunter2").empty());
    EXPECT_TRUE(DWTestLog::capturedTextWith("s3cr3t").empty());
}

// Until the peer tells what it holds nothing is asked of it, however long that takes; the
// first REQUEST leaves in the pass that brings its HAS. A HAS that came before the download
// started is handed to the scheduler state when it opens.
TEST_F(CLIDriftwingSourceTest, NothingIsAskedBeforeThePeersHas) {
    file.state.ranges = {{0, 4}};
    make();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(pass());
        clock.advance(S_SECOND + 1);
        socket.heard();
    }
    EXPECT_TRUE(sent(P::REQUEST).empty());
    EXPECT_EQ(1, file.dl);
    socket.deliver(fullHas());
    EXPECT_FALSE(pass());
    EXPECT_EQ(1u, sent(P::REQUEST).size());
    ASSERT_EQ(1u, file.state.has.size());
    source.reset();

    // Not downloading yet when the HAS comes: kept, then given to the state that opens.
    file.state.has.clear();
    socket.sent.clear();
    socket.drain();
    file.attributes.setString("status", "PAUSED");
    make();
    socket.deliver(fullHas());
    EXPECT_FALSE(pass());
    EXPECT_TRUE(file.state.has.empty());
    file.attributes.setString("status", "DOWNLOADING");
    EXPECT_FALSE(pass());
    ASSERT_EQ(1u, file.state.has.size());
    EXPECT_EQ(std::string(1024, '\xff'), file.state.has[0].second);
    EXPECT_EQ(1u, sent(P::REQUEST).size());
}

// What each packet a peer may send does to a downloading source.
TEST_F(CLIDriftwingSourceTest, ReceivedPacketsTable) {
    file.attributes.setInt64("size", int64_t(5) << 30);
    const std::string block(1024, 'b');
    const std::string bitmap(1024, '\x0f');
    struct Case {
        const char* name;
        std::string packet;
        const char* logged;
        int64_t writtenAt;  // -1: nothing written
        int32_t hasOffset;  // -1: no HAS handed on
    } cases[] = {
        {"empty", "", "Received malformed packet from '", -1, -1},
        {"block", "\x01" + big32(3) + block, "Received block '3'", 3072, -1},
        {"block at 4 GiB", "\x01" + big32(4194304) + block, "Received block '4194304'",
         int64_t(4) << 30, -1},
        {"short block", std::string("\x01\0\0\0", 4), "Received malformed BLOCK", -1, -1},
        {"1100-byte block", "\x01" + big32(3) + std::string(1095, 'x'), "of 1095 bytes", -1, -1},
        {"block past the end", "\x01" + big32(6 << 20) + block, "where the file holds 0", -1, -1},
        {"has", std::string("\x02\0\0\x01\0\0", 6) + bitmap, "blockOffset: 256", -1, 256},
        {"short has", std::string("\x02\0\0", 3), "Received malformed HAS", -1, -1},
        {"short wants", std::string("\x00\x00\x00", 3), "Received malformed WANTS", -1, -1},
        {"empty wants", std::string(6, '\0'), "but not uploading, ignoring.", -1, -1},
        {"short request", std::string(1, '\x03'), "Received malformed REQUEST", -1, -1},
        {"empty request", std::string("\x03\0", 2), "Received empty REQUEST from '", -1, -1},
        {"short ignore", std::string("\xff\x99\x99", 3), "malformed CLIDPT_IGNORE", -1, -1},
        {"unknown", std::string("\x07xyz"), "unrecognized packet type #7", -1, -1},
    };
    make();
    ASSERT_FALSE(pass());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        file.written.clear();
        file.state.has.clear();
        socket.deliver(c.packet);
        EXPECT_FALSE(pass());
        EXPECT_TRUE(DWTestLog::loggedText(c.logged));
        if (c.writtenAt < 0) {
            EXPECT_TRUE(file.written.empty());
        } else {
            ASSERT_EQ(1u, file.written.size());
            EXPECT_EQ(c.writtenAt, file.written[0].first);
            EXPECT_EQ(block, file.written[0].second);
        }
        if (c.hasOffset < 0) {
            EXPECT_TRUE(file.state.has.empty());
        } else {
            ASSERT_EQ(1u, file.state.has.size());
            EXPECT_EQ(c.hasOffset, file.state.has[0].first);
            EXPECT_EQ(bitmap, file.state.has[0].second);
        }
    }
    EXPECT_FALSE(source->isUploading());
}

// The file's last block is shorter; anything else than its length is dropped.
TEST_F(CLIDriftwingSourceTest, TheLastBlockIsWrittenWithItsOwnLength) {
    file.attributes.setInt64("size", 2048 + 100);
    make();
    ASSERT_FALSE(pass());
    socket.deliver("\x01" + big32(2) + std::string(1024, 'x'));
    socket.deliver("\x01" + big32(2) + std::string(100, 'y'));
    EXPECT_FALSE(pass());
    ASSERT_EQ(1u, file.written.size());
    EXPECT_EQ(2048, file.written[0].first);
    EXPECT_EQ(std::string(100, 'y'), file.written[0].second);
}

TEST_F(CLIDriftwingSourceTest, ABlockWhileNotDownloadingIsIgnored) {
    file.attributes.setString("status", "COMPLETE");
    make();
    socket.deliver("\x01" + big32(1) + std::string(1024, 'b'));
    EXPECT_FALSE(pass());
    EXPECT_TRUE(DWTestLog::loggedText("' but not downloading, ignoring."));
    EXPECT_TRUE(file.written.empty());
    EXPECT_TRUE(sent(P::REQUEST).empty());
}

// Uploading: a REQUEST starts it and its blocks go out with their sequence numbers; an empty
// REQUEST stops it and clears what was still queued.
TEST_F(CLIDriftwingSourceTest, UploadByRequestUntilAnEmptyRequest) {
    file.attributes.setString("status", "COMPLETE");
    make();
    socket.deliver("\x03" + std::string(1, '\0') + big32(10) + big32(3));
    EXPECT_FALSE(pass());
    ASSERT_TRUE(source->isUploading());
    EXPECT_EQ(1, file.ul);
    EXPECT_TRUE(socket.m_throttled);
    const std::vector<std::string> blocks = sent(P::BLOCK);
    ASSERT_EQ(3u, blocks.size());
    EXPECT_EQ(big32(10), blocks[0].substr(1, 4));
    EXPECT_EQ(static_cast<char>(10 * 1024 & 0xff), blocks[0][5]);
    EXPECT_EQ(1029u, blocks[0].size());
    EXPECT_EQ(3 * 1024, file.peerSent);
    EXPECT_TRUE(DWTestLog::loggedText("Done sending WANT vector to '"));
    EXPECT_FALSE(source->needsUpdate());
    EXPECT_EQ(3u, socket.getSendQueueLength());

    socket.deliver(std::string("\x03\0", 2));
    EXPECT_FALSE(pass());
    EXPECT_FALSE(source->isUploading());
    EXPECT_EQ(0, file.ul);
    EXPECT_EQ(0u, socket.getSendQueueLength());
    EXPECT_FALSE(socket.m_throttled);
    EXPECT_TRUE(DWTestLog::loggedText("Received empty REQUEST from '"));
}

// A non-empty WANTS while uploading replaces the vector after clearing the queue: the queued
// blocks come back "Cleared" (known numbers, given out again) and the new vector goes on with
// the blocks not yet sent.
TEST_F(CLIDriftwingSourceTest, ANewWantVectorClearsTheQueueFirst) {
    file.attributes.setString("status", "COMPLETE");
    make();
    socket.setQueueLimit(2);
    socket.deliver(std::string("\0\0", 2) + big32(0) + std::string(1, '\xf0'));
    EXPECT_FALSE(pass());
    EXPECT_EQ(2u, sent(P::BLOCK).size());
    EXPECT_TRUE(source->needsUpdate());
    socket.deliver(std::string("\0\0", 2) + big32(0) + std::string(1, '\xf0'));
    EXPECT_FALSE(pass());
    const std::vector<std::string> blocks = sent(P::BLOCK);
    ASSERT_EQ(4u, blocks.size());
    EXPECT_EQ(big32(2), blocks[2].substr(1, 4));
    EXPECT_EQ(big32(3), blocks[3].substr(1, 4));
    EXPECT_EQ(2u, socket.getSendQueueLength());
    EXPECT_EQ(2u, source->getPendingSequenceCount());
    EXPECT_FALSE(DWTestLog::loggedText("Got feedback on invalid seqNum"));
}

// The upload ratio exceeded ends the source.
TEST_F(CLIDriftwingSourceTest, AnExceededRatioEndsTheSource) {
    file.attributes.setBool("peerRatioExceeded", true);
    make();
    socket.deliver("\x03" + std::string(1, '\0') + big32(5) + big32(1));
    EXPECT_TRUE(pass());
    EXPECT_TRUE(DWTestLog::loggedText("exceeded our UL/DL ratio, closing source"));
    EXPECT_TRUE(sent(P::BLOCK).empty());
    source.reset();
    ASSERT_EQ(1u, file.transfers.size());
    EXPECT_EQ("portrestricted:udp 1", file.transfers[0]);
}

// Blocks we do not hold verified are refused one by one, by REQUEST or by WANTS: the others
// go out, our HAS goes again so the peer drops them, and the source, its download from the
// peer included, goes on; once verified, a later request gets them.
TEST_F(CLIDriftwingSourceTest, UnverifiedBlocksAreRefusedAndTheSourceGoesOn) {
    file.hasVectors = {std::string(1030, '\x02')};
    file.state.ranges = {{100, 2}};
    file.unverified = {5, 6};
    make();
    socket.deliver(fullHas());
    EXPECT_FALSE(pass());
    ASSERT_EQ(1u, sent(P::HAS).size());
    ASSERT_EQ(1u, sent(P::REQUEST).size());
    socket.deliver("\x03" + std::string(1, '\0') + big32(4) + big32(4));
    EXPECT_FALSE(pass());
    std::vector<std::string> blocks = sent(P::BLOCK);
    ASSERT_EQ(2u, blocks.size());
    EXPECT_EQ(big32(4), blocks[0].substr(1, 4));
    EXPECT_EQ(big32(7), blocks[1].substr(1, 4));
    EXPECT_EQ(2u, sent(P::HAS).size());
    EXPECT_EQ(1u, DWTestLog::countText("requesting 2 blocks from block 5 but not hashed yet, "
                                       "refusing them and resending our HAS."));
    EXPECT_TRUE(source->isUploading());
    EXPECT_EQ(1, file.dl);
    // A WANT vector of 4..7 (the queue cleared first): 4 and 7 go again, 5 and 6 are refused.
    socket.deliver(std::string("\0\0", 2) + big32(4) + std::string(1, '\xf0'));
    EXPECT_FALSE(pass());
    EXPECT_EQ(4u, sent(P::BLOCK).size());
    EXPECT_EQ(2u, DWTestLog::countText("but not hashed yet, refusing them"));
    file.unverified.clear();
    socket.deliver("\x03" + std::string(1, '\0') + big32(5) + big32(2));
    EXPECT_FALSE(pass());
    blocks = sent(P::BLOCK);
    ASSERT_EQ(6u, blocks.size());
    EXPECT_EQ(big32(5), blocks[4].substr(1, 4));
    EXPECT_EQ(big32(6), blocks[5].substr(1, 4));
    EXPECT_TRUE(file.transfers.empty());
}

// Feedback: a lost block may go again; two lost HAS packets in one batch resend them once.
TEST_F(CLIDriftwingSourceTest, FeedbackResendsHasOnceAndReturnsLostBlocks) {
    file.hasVectors = {std::string(1030, '\x02'), std::string(1030, '\x02')};
    make();
    EXPECT_FALSE(pass());
    ASSERT_EQ(2u, sent(P::HAS).size());
    socket.feedback(0, DWTCPR_TIMED_OUT);
    socket.feedback(1, DWTCPR_TIMED_OUT);
    socket.feedback(999, DWTCPR_ACKNOWLEDGED);
    EXPECT_FALSE(pass());
    EXPECT_EQ(4u, sent(P::HAS).size());
    EXPECT_EQ(1u, DWTestLog::countText("HAS seqNum #0 for '" + PEER + "', resending."));
    EXPECT_EQ(1u, DWTestLog::countText("HAS seqNum #1 for '" + PEER + "', ignoring."));
    EXPECT_TRUE(DWTestLog::loggedText("'Timed Out' HAS seqNum #0"));
    EXPECT_TRUE(DWTestLog::loggedText("Got feedback on invalid seqNum #999"));
}

// With no receive budget left a payload stays queued for a later pass: taken, it would be lost
// although the transport acknowledged it.
TEST_F(CLIDriftwingSourceTest, NoReceiveBudgetLeavesThePayloadQueued) {
    file.recvBudget = 1024;  // two seconds of it: two blocks
    make();
    ASSERT_FALSE(pass());
    for (uint32_t b = 0; b < 3; ++b) socket.deliver("\x01" + big32(b) + std::string(1024, 'b'));
    EXPECT_FALSE(pass());
    EXPECT_EQ(2u, file.written.size());
    EXPECT_EQ(1u, socket.incoming.size());
    clock.advance(S_SECOND / 2);
    socket.heard();
    EXPECT_FALSE(pass());
    EXPECT_EQ(3u, file.written.size());
    EXPECT_TRUE(socket.incoming.empty());
}

// A connection that never comes up (10 s) or goes silent (5 s) ends the source; a source
// that opened its own connection reports how it went, one on a given connection does not.
TEST_F(CLIDriftwingSourceTest, DeadConnectionsEndTheSourceAndOwnOnesAreReported) {
    struct Case {
        const char* name;
        bool established;
        bool given;
        const char* logged;
        const char* success;  // null: no report
    } cases[] = {
        {"never up", false, false, "': can't connect after 10001ms.", "0"},
        {"silent", true, false, "': inactive for 5000ms.", "1"},
        {"pooled silent", true, true, "': inactive for 5000ms.", nullptr},
    };
    // A pooled connection's switch must not time out first.
    config.setInt64("DriftwingSwitchTimeoutMS", 60000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        file.connections.clear();
        socket.restart();
        if (!c.established) socket.neverEstablished();
        make(c.given);
        // An established connection that heard its peer after coming up.
        clock.advance(1000);
        socket.heard();
        if (c.established) {
            clock.advance(5 * S_SECOND + 1);
        } else {
            // Its peer's attempts keep it from falling silent.
            clock.advance(9 * S_SECOND);
            socket.heard();
            EXPECT_FALSE(pass());
            clock.advance(S_SECOND);
            socket.heard();
        }
        EXPECT_TRUE(pass());
        EXPECT_TRUE(DWTestLog::loggedText(c.logged));
        source.reset();
        const std::string report = connectivityReport();
        if (!c.success) {
            EXPECT_EQ("", report);
            EXPECT_TRUE(file.connections.empty());
            EXPECT_TRUE(DWTestLog::loggedText("Reused connection to '"));
            int32_t speed = 0;
            pool.lookupMega("master1", speed);
            continue;
        }
        DWData message;
        ASSERT_GT(message.deserialize(report), 0u);
        EXPECT_EQ("DWP/1.0 CLI_CN_PEERCONNECTIVITY", message.getStartLine());
        EXPECT_EQ("fullcone", message.getHeader("FromNATType"));
        EXPECT_EQ("portrestricted", message.getHeader("ToNATType"));
        EXPECT_EQ(c.success, message.getHeader("Success"));
        ASSERT_EQ(1u, file.connections.size());
        EXPECT_EQ(std::string(c.success) == "1", file.connections[0].second);
        EXPECT_TRUE(DWTestLog::loggedText("Attempted connection to '"));
    }
}

// ---- the switch ----

// What a reused source does with each SWITCH while it switches (ours: "ver1").
TEST_F(CLIDriftwingSourceTest, SwitchPacketsTable) {
    struct Case {
        const char* name;
        std::string packet;
        bool initiate;
        bool valid;  // validateSourceSwitch's answer
        bool ends;
        std::vector<std::pair<std::string, int>> answered;  // SWITCHes sent
        bool reuse;
        const char* switchVersion;
        const char* logged;
    } cases[] = {
        {"request for ours",
         ignorePacket(0, 4, "ver1"),
         false,
         false,
         false,
         {{"ver1", 1}},
         false,
         "",
         "open already, sending accept."},
        {"request, valid",
         ignorePacket(0, 4, "ver2"),
         false,
         true,
         true,
         {},
         false,
         "ver2",
         "Switching to version 'ver2'"},
        {"request, refused",
         ignorePacket(0, 4, "ver2"),
         false,
         false,
         true,
         {{"ver2", 2}},
         true,
         "",
         "Rejected SWITCH for Driftwing source from peer"},
        {"accept of ours",
         ignorePacket(1, 4, "ver1"),
         true,
         false,
         false,
         {},
         false,
         "",
         "accepted switch to version 'ver1'"},
        {"accept of another",
         ignorePacket(1, 4, "ver2"),
         true,
         false,
         true,
         {{"ver2", 2}},
         true,
         "",
         "open, pooling."},
        {"reject of ours",
         ignorePacket(2, 4, "ver1"),
         true,
         false,
         true,
         {},
         true,
         "",
         "rejected switch to version 'ver1', pooling."},
        {"reject of another",
         ignorePacket(2, 4, "ver2"),
         true,
         false,
         false,
         {},
         false,
         "",
         "open, ignoring."},
        {"bad magic",
         "\xff\x99\x99\x99\x98" + std::string("\0\x04", 2) + "ver1",
         true,
         false,
         true,
         {},
         false,
         "",
         "invalid magic number"},
        {"no version",
         ignorePacket(0, 0, "padding-after"),
         true,
         false,
         true,
         {},
         false,
         "",
         "is missing an object version, closing."},
        {"short version",
         ignorePacket(0, 10, "abcde"),
         true,
         false,
         true,
         {},
         false,
         "",
         "expected size 17, actual size 12, closing."},
        {"unknown kind",
         ignorePacket(3, 4, "ver1"),
         true,
         false,
         true,
         {},
         false,
         "",
         "with unknown type2 '3', closing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        services.acceptSwitch = c.valid;
        make(true, c.initiate);
        ASSERT_TRUE(source->isSwitchPending());
        services.driftwingSwitches.clear();
        socket.deliver(c.packet);
        EXPECT_EQ(c.ends, source->_processRecv(true));
        EXPECT_EQ(c.answered, services.driftwingSwitches);
        EXPECT_EQ(c.reuse, source->isSetForReuse());
        EXPECT_EQ(c.switchVersion, source->getSwitchVersion());
        EXPECT_TRUE(DWTestLog::loggedText(c.logged));
        source.reset();
        int32_t speed = 0;
        while (pool.lookupMega("master1", speed)) {
        }
    }
}

// Inside the switch, anything but a SWITCH is dropped; an initiator's request goes out on every
// pass until the accept, after which the source downloads.
TEST_F(CLIDriftwingSourceTest, TheInitiatorAsksUntilAcceptedThenDownloads) {
    file.state.ranges = {{0, 4}};
    make(true, true);
    EXPECT_TRUE(source->needsUpdate());
    EXPECT_FALSE(pass());
    EXPECT_FALSE(pass());
    EXPECT_EQ(2u, services.driftwingSwitches.size());
    EXPECT_EQ(std::make_pair(std::string("ver1"), 0), services.driftwingSwitches[0]);
    socket.deliver("\x01" + big32(0) + std::string(1024, 'b'));
    EXPECT_FALSE(pass());
    EXPECT_TRUE(DWTestLog::loggedText("Received and ignored a non-SWITCH message of type 1"));
    EXPECT_TRUE(file.written.empty());
    socket.deliver(ignorePacket(1, 4, "ver1"));
    socket.deliver(fullHas());
    EXPECT_FALSE(pass());
    EXPECT_TRUE(source->isSwitchDone());
    EXPECT_EQ(1u, sent(P::REQUEST).size());
    // Packets the peer sent before the accept are still dropped.
    socket.incoming.emplace_back("\x01" + big32(0) + std::string(1024, 'b'), 0);
    EXPECT_FALSE(pass());
    EXPECT_TRUE(DWTestLog::loggedText("Ignoring a packet from the time before remote peer"));
    socket.deliver("\x01" + big32(0) + std::string(1024, 'b'));
    EXPECT_FALSE(pass());
    EXPECT_EQ(1u, file.written.size());
    // A done switch resets the connection's failures when it is pooled.
    socket.m_consecutiveSwitchFailures = 3;
    source->setForReuse();
    source.reset();
    EXPECT_EQ(0u, socket.m_consecutiveSwitchFailures);
    EXPECT_EQ(1, pool.getMegaCount());
    EXPECT_EQ("", connectivityReport());
}

// An answering source is done once its accept is queued.
TEST_F(CLIDriftwingSourceTest, TheAnsweringSideIsDoneWithItsAccept) {
    make(true, false);
    EXPECT_FALSE(pass());
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"ver1", 1}}), services.driftwingSwitches);
    EXPECT_TRUE(source->isSwitchDone());
}

// An unanswered switch pools the connection with one more failure; the sixth closes it.
TEST_F(CLIDriftwingSourceTest, UnansweredSwitchesPoolUntilTheSixthFailure) {
    for (uint32_t failures = 0; failures < 6; ++failures) {
        SCOPED_TRACE(failures);
        DWTestLog::clearCaptured();
        make(true, true);
        EXPECT_FALSE(pass());
        clock.advance(5 * S_SECOND);
        socket.heard();
        EXPECT_TRUE(pass());
        EXPECT_TRUE(DWTestLog::loggedText("and version ver1 timed out"));
        EXPECT_TRUE(source->isSetForReuse());
        source.reset();
        EXPECT_EQ(failures + 1, socket.m_consecutiveSwitchFailures);
        if (failures < 5) {
            EXPECT_EQ(1, pool.getMegaCount());
            int32_t speed = 0;
            ASSERT_EQ(&socket, pool.lookupMega("master1", speed));
        } else {
            EXPECT_TRUE(DWTestLog::loggedText(
                "failed switching 6 times in a row, (max: 6), not attempting to reuse."));
            EXPECT_EQ(0, pool.getMegaCount());
            EXPECT_EQ(std::vector<CLIMegaSocket*>{&socket}, services.closedMega);
        }
    }
}

// Switched: the destructor hands the connection to the new version's source.
TEST_F(CLIDriftwingSourceTest, AnAcceptedSwitchHandsTheConnectionOver) {
    services.acceptSwitch = true;
    make(true, false);
    socket.deliver(ignorePacket(0, 4, "ver2"));
    EXPECT_TRUE(pass());
    source.reset();
    EXPECT_EQ(std::vector<std::string>{"ver2"}, services.switched);
    EXPECT_TRUE(services.closedMega.empty());
    EXPECT_TRUE(DWTestLog::loggedText("Switched Zuri connection to a file version 'ver2'"));
}

// The upload gate is asked on every pass that would send blocks; the first one joins the share
// limit (2), later ones do not (0). A refusal stops the upload but not our download from the
// same peer, is logged once however often the peer asks, and ends a source that only uploads.
TEST_F(CLIDriftwingSourceTest, TheUploadGateStopsTheUploadNotTheDownload) {
    const std::string request = "\x03" + std::string(1, '\0') + big32(10) + big32(3);
    struct Case {
        const char* name;
        const char* status;
        const char* refusal;
        bool ends;
        size_t blocks;  // at least
    } cases[] = {
        {"downloading, refused", "DOWNLOADING", "uploads paused by user", false, 0},
        {"only uploading, refused", "COMPLETE", "dontshare is set", true, 0},
        {"downloading, let through", "DOWNLOADING", "", false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        socket.sent.clear();
        socket.drain();
        services.gateAsked.clear();
        services.refusal = c.refusal;
        file.attributes.setString("status", c.status);
        file.state.ranges = {{0, 2}, {4, 2}};
        make();
        socket.deliver(fullHas());
        bool ended = false;
        for (int i = 0; i < 2 && !ended; ++i) {
            socket.deliver(request);
            ended = pass();
        }
        EXPECT_EQ(c.ends, ended);
        // At least the blocks of one request; none at all when refused.
        const size_t blocks = sent(P::BLOCK).size();
        EXPECT_GE(blocks, c.blocks);
        if (*c.refusal) {
            EXPECT_EQ(0u, blocks);
        }
        EXPECT_EQ(blocks * 1024, static_cast<size_t>(file.peerSent));
        ASSERT_FALSE(services.gateAsked.empty());
        EXPECT_EQ(std::string("2 ") + c.refusal, services.gateAsked[0]);
        if (*c.refusal) {
            EXPECT_FALSE(source->isUploading());
            EXPECT_EQ(1u,
                      DWTestLog::countText("Refusing upload of 'http://file.test/big.bin' to '" +
                                           PEER + "' because '" + c.refusal + "'."));
            if (!c.ends) {
                EXPECT_FALSE(sent(P::REQUEST).empty());
            }
        } else {
            EXPECT_EQ(std::string("0 "), services.gateAsked.back());
        }
        source.reset();
        file.peerSent = 0;
        file.ul = 0;
    }
}

}  // namespace
