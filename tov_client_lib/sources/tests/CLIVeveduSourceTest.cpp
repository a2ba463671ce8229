// The Vevedu source: its blast rate, a seeder and a downloader over two fake connections that
// the test joins (with loss), and what each packet a peer may send does, real FEC coders over
// memory on both sides. Time is the test clock.
#include "CLIVeveduSource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIPersistentConnectionPool.h"
#include "CLISharedData.h"
#include "CLIZuriPayloads.h"
#include "CLIZuriSourcesTestFakes.h"
#include "TestLog.h"

namespace {

using CLIZuriTestFakes::FakeZuriFile;
using CLIZuriTestFakes::FakeZuriPort;
using CLIZuriTestFakes::FakeZuriSocket;
namespace P = CLIVevedu;

const std::string PEER = "10.0.0.2:4000(lan:udp:10.0.0.2:4000;fullcone:udp:1.2.3.4:5000)";
constexpr int64_t S_SIZE = 250000;  // three chunks, the last one short

// The manager's STOP writer on the connection, as the engine's is.
class StopServices : public CLISourcesTestFakes::FakeConnectionServices {
public:
    bool sendVeveduStopForVersion(const std::string& version, CLIMegaSocket* socket,
                                  int chunkToken) override {
        FakeConnectionServices::sendVeveduStopForVersion(version, socket, chunkToken);
        const std::string packet =
            P::makeControl(P::STOP, static_cast<uint32_t>(chunkToken), version);
        return socket->queuedSend(packet.data(), static_cast<int>(packet.size())) >= 0;
    }
};

// One side: its file, connection, port and source.
struct Side {
    // The pool is only pointed at: it outlives no connection of a side.
    Side(DWManualClock& clock, StopServices& services, CLIPersistentConnectionPool* pool)
        : socket(clock, PEER) {
        file.services = &services;
        file.port = &port;
        file.pool = pool;
        file.attributes.setInt64("size", S_SIZE);
        port.next = &socket;
        // A new connection's queue: a seeder queues a few blocks a pass.
        socket.setQueueLimit(CLIMegaSocket::S_INITIAL_SEND_QUEUE_SIZE);
    }
    FakeZuriSocket socket;
    FakeZuriPort port;
    FakeZuriFile file;
    std::unique_ptr<CLIConfig> config;
    std::unique_ptr<CLIVeveduSource> source;
};

class CLIVeveduSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DWTestLog::captureAll(); }
    void SetUp() override {
        DWTestLog::clearCaptured();
        // The coders' send order: one in which every chunk decodes despite the loss below.
        std::srand(1);
        s_blocks = 0;
        seeder.file.attributes.setString("status", "COMPLETE");
        seeder.file.makeEncoder();
        downloader.file.makeDecoder();
    }
    void TearDown() override {
        seeder.source.reset();
        downloader.source.reset();
    }
    void make(Side& side, const std::string& ini = "") {
        side.source.reset();
        side.config = std::make_unique<CLIConfig>(ini, false);
        side.source =
            std::make_unique<CLIVeveduSource>(side.config.get(), &shared, &global, &side.file, PEER,
                                              9, nullptr, side.file.record, clock.clock());
    }
    // What one side queued goes to the other, every dropEvery-th block lost; the queue empties.
    static void carry(Side& from, Side& to, int dropEvery = 0) {
        for (const std::string& p : from.socket.sent)
            if (!(dropEvery && p[0] == P::BLOCK && ++s_blocks % dropEvery == 0))
                to.socket.deliver(p);
        from.socket.sent.clear();
        from.socket.drain();
    }
    static std::string start(uint32_t chunk, const std::string& version = "ver1") {
        return P::makeControl(P::START, chunk, version);
    }
    static std::string stop(uint32_t chunk, const std::string& version = "ver1") {
        return P::makeControl(P::STOP, chunk, version);
    }

    static inline int s_blocks = 0;
    DWManualClock clock;
    CLIConfig baseConfig{"", false};
    CLIGlobalData global{baseConfig};
    CLISharedData shared{"/nonexistent", "data.dat", &baseConfig};
    StopServices services;
    Side seeder{clock, services, &pool};
    Side downloader{clock, services, &pool};
    CLIPersistentConnectionPool pool{&services, &baseConfig, clock.clock()};
};

TEST_F(CLIVeveduSourceTest, ScaledBlastRateTable) {
    struct Case {
        int64_t size;
        int32_t ppi, interval;
        const char* logged;
    } cases[] = {
        {10 << 20, 20, 10, "ppi=20, interval=10ms, theoretical rate=16000kbps"},
        {100 << 20, 102, 5, "ppi=102, interval=5ms, theoretical rate=163200kbps"},
        {1024, 1, 20, "ppi=1, interval=20ms, theoretical rate=400kbps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        int32_t ppi = 0, interval = 0;
        CLIVeveduSource::computeBlastRate(c.size, 0, ppi, interval);
        EXPECT_EQ(c.ppi, ppi);
        EXPECT_EQ(c.interval, interval);
        seeder.file.attributes.setInt64("size", c.size);
        make(seeder, "VeveduScaleBlastRate=true\nVeveduScaleBlastPadPct=0\n");
        EXPECT_TRUE(DWTestLog::loggedText(c.logged));
        EXPECT_TRUE(seeder.socket.m_blastMode);
        seeder.source.reset();
    }
    DWTestLog::clearCaptured();
    make(seeder, "VeveduDisableBlaster=true\n");
    EXPECT_FALSE(seeder.socket.m_blastMode);
    EXPECT_FALSE(DWTestLog::loggedText("Overrode default ppi/interval settings for"));
}

// A seeder and a downloader joined with 1 block in 10 lost: START, blocks of every chunk, the
// STOPs, and the downloader's file equals the seeder's.
TEST_F(CLIVeveduSourceTest, ADownloadThroughLossEndsWithStopsAndTheWholeFile) {
    make(seeder);
    make(downloader);
    bool seederDone = false, downloaderDone = false;
    for (int round = 0; round < 2000 && !(seederDone && downloaderDone); ++round) {
        clock.advance(10000);
        if (!downloaderDone) downloaderDone = downloader.source->update(true, true);
        carry(downloader, seeder);
        if (!seederDone) seederDone = seeder.source->update(true, true);
        carry(seeder, downloader, 10);
    }
    ASSERT_TRUE(downloaderDone);
    EXPECT_TRUE(
        DWTestLog::loggedText("All blocks for 'http://file.test/big.bin' received. "
                              "Sending STOP-s."));
    EXPECT_TRUE(seeder.file.bytes == downloader.file.bytes);
    EXPECT_EQ(3, services.veveduStops.size());
    EXPECT_EQ(std::make_pair(std::string("ver1"), 3), services.veveduStops[0]);
    // The seeder got them (once its queued blocks were through) and stops altogether.
    for (int round = 0; round < 10 && !seederDone; ++round)
        seederDone = seeder.source->update(true, true);
    EXPECT_TRUE(seederDone);
    EXPECT_TRUE(DWTestLog::loggedText("Received stop for 'http://file.test/big.bin'."));
    EXPECT_FALSE(seeder.source->isSending());
    EXPECT_TRUE(DWTestLog::loggedText("Received first block '"));
    EXPECT_TRUE(DWTestLog::loggedText("Received block '"));
    // Both moved bytes, so both connections go to the pool.
    seeder.source.reset();
    downloader.source.reset();
    EXPECT_EQ(2, pool.getMegaCount());
}

// A seeder whose encoder ran dry stays until its connection has sent the blocks still queued:
// ending at once would close the connection with them, and the last chunk would never decode.
TEST_F(CLIVeveduSourceTest, SeederEndsOnlyOnceItsLastBlocksAreOut) {
    make(seeder);
    seeder.socket.setQueueLimit(64);
    seeder.socket.deliver(start(2));
    // The connection sends a full queue at a time, never the rest of the last chunk.
    for (int round = 0; round < 10 && !DWTestLog::loggedText("No more blocks to send."); ++round) {
        ASSERT_FALSE(seeder.source->update(true, true));
        if (seeder.socket.getSendQueueLength() == seeder.socket.getSendQueueLimit())
            seeder.socket.drain();
    }
    ASSERT_TRUE(DWTestLog::loggedText("No more blocks to send."));
    ASSERT_GT(seeder.socket.getSendQueueLength(), 0u);
    EXPECT_FALSE(seeder.source->update(true, true));
    seeder.socket.drain();
    EXPECT_TRUE(seeder.source->update(true, true));
    // Every block of the last chunk was queued, once.
    const FECController::FecChunk* last = seeder.file.encoder->getCurrentChunk();
    ASSERT_TRUE(last);
    size_t blocks = 0;
    for (const std::string& p : seeder.socket.sent)
        if (p[0] == P::BLOCK) ++blocks;
    EXPECT_EQ(static_cast<size_t>(last->getTotalBlocks()), blocks);
}

// What the seeder does with each packet (its encoder at chunk 0 of 3, sending after the first).
TEST_F(CLIVeveduSourceTest, SeederPacketsTable) {
    struct Case {
        const char* name;
        std::string packet;
        bool ends;
        int64_t chunkAfter;  // the encoder's chunk
        const char* logged;
    } cases[] = {
        {"second start", start(2), false, 0, "Received start for 'http://file.test/big.bin'"},
        {"stop of the current chunk", stop(0), false, 1,
         "forced to start the next chunk; "
         "skipping 0 / 3"},
        {"stop of another chunk", stop(2), false, 0, "chunk index 2"},
        {"stop for another version", stop(3, "ver2"), false, 0, "got a stop for 'ver2'"},
        {"short stop", std::string("\x01\x00\x00", 3), false, 0, "malformed stop from '"},
        {"stop of everything", stop(3), true, 0, "Received stop for 'http://file.test/big.bin'."},
        {"start for another version", start(0, "ver2"), true, 0, "got a start for 'ver2'"},
        {"unknown type", std::string("\x05"), false, 0, "unrecognized packet type #5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seeder.file.makeEncoder();
        make(seeder);
        seeder.socket.deliver(start(0));
        ASSERT_FALSE(seeder.source->update(true, true));
        ASSERT_TRUE(seeder.source->isSending());
        // The encoder hands out its current chunk's first block on the first getBlock.
        ASSERT_EQ(0u, seeder.file.encoder->getCurrentChunkIndex());
        DWTestLog::clearCaptured();
        seeder.socket.deliver(c.packet);
        seeder.socket.drain();
        const size_t before = seeder.socket.sent.size();
        EXPECT_EQ(c.ends, seeder.source->update(true, true));
        EXPECT_TRUE(DWTestLog::loggedText(c.logged));
        if (!c.ends) {
            EXPECT_EQ(c.chunkAfter, seeder.file.encoder->getCurrentChunkIndex());
            EXPECT_GT(seeder.socket.sent.size(), before);
        }
        seeder.source.reset();
        seeder.socket.sent.clear();
        seeder.socket.drain();
    }
}

// Packets no coder can take end the source instead of the process.
TEST_F(CLIVeveduSourceTest, NumbersTheCodersCannotTakeEndTheSource) {
    const std::string data(1024, 'd');
    struct Case {
        const char* name;
        bool seeding;
        bool coder;
        std::string packet;
        const char* logged;
    } cases[] = {
        {"start past the chunks", true, true, start(4), "Received start for chunk 4 of"},
        {"start at the chunk count", true, true, start(3), "Received start for chunk 3 of"},
        {"start without encoder", true, false, start(0), "without an FEC encoder, closing."},
        {"stop without encoder", true, false, stop(0), "without an FEC encoder, closing."},
        {"block past the chunk's blocks", false, true,
         P::makeBlock(200, 0, "ver1", data.data(), 1024),
         "Received block 200 of chunk 0, which has "},
        {"block without decoder", false, false, P::makeBlock(0, 0, "ver1", data.data(), 1024),
         "without an FEC decoder, closing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        Side& side = c.seeding ? seeder : downloader;
        if (c.seeding && !c.coder) side.file.encoder.reset();
        if (c.seeding && c.coder) side.file.makeEncoder();
        if (!c.seeding && !c.coder) side.file.decoder.reset();
        if (!c.seeding && c.coder) side.file.makeDecoder();
        side.file.attributes.setString("status", "COMPLETE");
        make(side);
        side.socket.deliver(c.packet);
        EXPECT_TRUE(side.source->update(true, true));
        EXPECT_TRUE(DWTestLog::loggedText(c.logged));
        side.source.reset();
    }
}

// What the downloader does with blocks of other chunks and versions.
TEST_F(CLIVeveduSourceTest, DownloaderBlocksTable) {
    const std::string data(1024, 'd');
    make(downloader);
    ASSERT_FALSE(downloader.source->update(true, true));
    ASSERT_EQ(1u, downloader.socket.sent.size());
    EXPECT_EQ(start(0), downloader.socket.sent[0]);
    EXPECT_TRUE(
        DWTestLog::loggedText("Sending start for 'http://file.test/big.bin', queued? "
                              "true chunk index 0"));
    // Another version draws one STOP for everything.
    downloader.socket.deliver(P::makeBlock(0, 0, "ver2", data.data(), 1024));
    EXPECT_FALSE(downloader.source->update(true, true));
    EXPECT_EQ(1u, services.veveduStops.size());
    // A block of the current chunk; then a short one is dropped.
    downloader.socket.deliver(P::makeBlock(0, 0, "ver1", data.data(), 1024));
    downloader.socket.deliver(P::makeBlock(1, 0, "ver1", data.data(), 1000));
    EXPECT_FALSE(downloader.source->update(true, true));
    EXPECT_TRUE(downloader.source->isReceiving());
    EXPECT_EQ(1024, downloader.source->getBytesReceived());
    EXPECT_TRUE(DWTestLog::loggedText("' of size 1014, ignoring."));
    // A block of a later chunk: the seeder is ahead, three STOPs and START again.
    downloader.socket.deliver(P::makeBlock(0, 1, "ver1", data.data(), 1024));
    EXPECT_FALSE(downloader.source->update(true, true));
    EXPECT_EQ(4u, services.veveduStops.size());
    EXPECT_TRUE(
        DWTestLog::loggedText("is ahead of us; stopping him; received block from chunk "
                              "1; we want 0 / 3"));
    EXPECT_FALSE(downloader.source->isReceiving());
    // START again, then chunk 0 decodes from the seeder's blocks; a later block of chunk 0 is
    // ignored without a line.
    clock.advance(CLIVeveduSource::S_START_INTERVAL_USEC + 1);
    downloader.socket.heard();
    downloader.socket.sent.clear();
    EXPECT_FALSE(downloader.source->update(true, true));
    EXPECT_EQ(std::vector<std::string>{start(0)}, downloader.socket.sent);
    std::string coded(1024, '\0');
    uint32_t chunk = 0, block = 0;
    while (downloader.file.decoder->getCurrentChunkIndex() == 0) {
        ASSERT_TRUE(seeder.file.encoder->getBlock(chunk, coded.data(), block));
        downloader.socket.deliver(P::makeBlock(block, chunk, "ver1", coded.data(), 1024));
        ASSERT_FALSE(downloader.source->update(true, true));
    }
    const int64_t received = downloader.source->getBytesReceived();
    DWTestLog::clearCaptured();
    downloader.socket.deliver(P::makeBlock(2, 0, "ver1", data.data(), 1024));
    EXPECT_FALSE(downloader.source->update(true, true));
    EXPECT_EQ(received, downloader.source->getBytesReceived());
    EXPECT_FALSE(DWTestLog::loggedText("Received block '2'"));
    // Silence of 2 s ends it.
    clock.advance(CLIVeveduSource::S_DEAD_USEC + 1);
    EXPECT_TRUE(downloader.source->update(true, true));
    EXPECT_TRUE(DWTestLog::loggedText("': inactive for 2000ms."));
}

// Seeding is an upload like any other: the gate is asked before the first block and on every
// pass after it, and the blocks count toward the ratio, which stops seeding at the block that
// reached it.
TEST_F(CLIVeveduSourceTest, SeedingPassesTheUploadGateAndCountsTowardTheRatio) {
    const auto blocksSent = [&] {
        size_t blocks = 0;
        for (const std::string& p : seeder.socket.sent)
            if (p[0] == P::BLOCK) ++blocks;
        return blocks;
    };
    // Refused before anything goes out.
    services.refusal = "uploads paused by user";
    make(seeder);
    seeder.socket.deliver(start(0));
    EXPECT_TRUE(seeder.source->update(true, true));
    EXPECT_EQ(0u, blocksSent());
    EXPECT_EQ(std::vector<std::string>{"0 uploads paused by user"}, services.gateAsked);
    EXPECT_TRUE(DWTestLog::loggedText("Refusing to seed 'http://file.test/big.bin' to '" + PEER +
                                      "' because 'uploads paused by user', closing."));
    seeder.source.reset();

    // Let through: every block queued is counted, up to the allowance and no further.
    services.refusal.clear();
    seeder.file.allowance = 5 * 1024;
    make(seeder);
    seeder.socket.setQueueLimit(64);
    seeder.socket.deliver(start(0));
    for (int round = 0; round < 5; ++round) {
        EXPECT_FALSE(seeder.source->update(true, true));
        seeder.socket.drain();
    }
    EXPECT_EQ(5u, blocksSent());
    EXPECT_EQ(5 * 1024, seeder.file.peerSent);
    EXPECT_EQ(seeder.source->getBlockBytesSent(), seeder.file.peerSent);

    // A refusal while seeding ends the source at its next pass, its queue dropped.
    seeder.file.attributes.setBool("peerRatioExceeded", false);
    seeder.file.allowance = 0;
    ASSERT_FALSE(seeder.source->update(true, true));
    ASSERT_GT(blocksSent(), 5u);
    services.refusal = "dontshare is set";
    const size_t before = blocksSent();
    EXPECT_TRUE(seeder.source->update(true, true));
    EXPECT_EQ(before, blocksSent());
    EXPECT_EQ(0u, seeder.socket.getSendQueueLength());
}

}  // namespace
