#include "CLIHashBlockBlame.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "DWHasher.h"

namespace {

constexpr int64_t S_HASH_BLOCK = 65536;

// A file in memory that the writes go to, as the download's file does after each note. Received
// ahead, a write comes with the digests of its whole pieces, taken as its bytes arrived in two
// reads.
struct Disk {
    std::string bytes = std::string(4 * S_HASH_BLOCK, 'o');
    bool receivedAhead = false;
    void put(CLIHashBlockBlame& blame, int64_t offset, const std::string& data,
             const std::string& writer) {
        const auto size = static_cast<int64_t>(data.size());
        CLIHashBlockBlame::PieceDigests digests;
        if (receivedAhead) {
            const int64_t first = CLIHashBlockBlame::digestPieces(S_HASH_BLOCK, offset, data.data(),
                                                                  0, size / 2, digests);
            CLIHashBlockBlame::digestPieces(S_HASH_BLOCK, offset, data.data(), first, size,
                                            digests);
        }
        if (!writer.empty())
            blame.written(offset, size, data.data(), writer, receivedAhead ? &digests : nullptr);
        bytes.replace(static_cast<size_t>(offset), data.size(), data);
    }
    CLIHashBlockBlame::Reader reader() {
        return [this](int64_t offset, int64_t length, std::string& out) {
            out = bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
            return true;
        };
    }
};

// Who is charged for a failed hash block: the peers whose bytes are still there, or every peer
// that wrote there when none's are. An empty writer is the origin, whose bytes are not noted.
TEST(HashBlockBlameTest, AFailedHashBlockIsChargedToThePeersWhoseBytesAreInIt) {
    struct Write {
        int64_t offset;
        int64_t length;
        char byte;
        std::string writer;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        std::vector<std::string> charged;
    } cases[] = {
        {"one peer", {{0, S_HASH_BLOCK, 'x', "a"}}, {"a"}},
        {"origin only", {{0, S_HASH_BLOCK, 'x', ""}}, {}},
        // The origin's copy replaced the peer's run: the peer wrote there all the same.
        {"peer overwritten", {{4096, 8192, 'x', "a"}, {4096, 8192, 'o', ""}}, {"a"}},
        // Another peer's copy replaced its bytes: only that peer's are there.
        {"peer overwritten by a peer", {{0, 8192, 'x', "a"}, {0, 8192, 'y', "b"}}, {"b"}},
        // Only part of one of its runs replaced: its other run's bytes are still its own.
        {"peer partly overwritten",
         {{0, 2 * CLIHashBlockBlame::S_PIECE, 'x', "a"}, {0, 1024, 'o', ""}},
         {"a"}},
        {"two peers, one overwritten",
         {{0, 8192, 'x', "a"}, {8192, 8192, 'y', "b"}, {0, 8192, 'o', "c"}},
         {"b", "c"}},
        // Writes in many calls make one run a piece, each digested over all its bytes.
        {"run in many writes",
         {{0, 1024, 'x', "a"}, {1024, 1024, 'x', "a"}, {2048, 30000, 'x', "a"}},
         {"a"}},
        // The same bytes a peer sent, written again by another source: both are there.
        {"same bytes again", {{0, 4096, 'x', "a"}, {0, 4096, 'x', "b"}}, {"a", "b"}},
        // Whole pieces between a begun one and one that the writer's next write finishes: b's
        // bytes gone, a's run digests must all match for a alone to be charged.
        {"whole pieces between parts",
         {{1000, 3 * CLIHashBlockBlame::S_PIECE, 'x', "a"},
          {1000 + 3 * CLIHashBlockBlame::S_PIECE, 5000, 'x', "a"},
          {0, 1000, 'y', "b"},
          {0, 1000, 'o', ""}},
         {"a"}},
        // A whole piece partly replaced: its digest no longer matches.
        {"whole piece partly overwritten",
         {{0, CLIHashBlockBlame::S_PIECE, 'x', "a"}, {100, 100, 'y', "b"}},
         {"b"}},
    };
    for (const bool receivedAhead : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (receivedAhead ? ", received ahead" : ""));
            CLIHashBlockBlame blame(S_HASH_BLOCK);
            Disk disk;
            disk.receivedAhead = receivedAhead;
            for (const Write& w : c.writes)
                disk.put(blame, S_HASH_BLOCK + w.offset,
                         std::string(static_cast<size_t>(w.length), w.byte), w.writer);
            EXPECT_EQ(c.charged, blame.failed(1, disk.reader()));
            // Forgotten once charged: the next copy is noted afresh.
            EXPECT_FALSE(blame.peerWrote(1));
            EXPECT_TRUE(blame.failed(1, disk.reader()).empty());
        }
    }
}

// Digests are taken of whole pieces only, counted from each hash block's start: a piece begun
// before the bytes, or ending past those received so far, is left to the blame record.
TEST(HashBlockBlameTest, DigestsAreTakenOfTheWholePiecesReceived) {
    constexpr int64_t piece = CLIHashBlockBlame::S_PIECE;
    constexpr int64_t block = 3 * piece + 100;  // a short last piece in each hash block
    const std::string data(static_cast<size_t>(2 * block), 'x');
    CLIHashBlockBlame::PieceDigests digests;
    // From 100 into the first piece; then to 50 into the second hash block's short last piece.
    const int64_t offset = 100;
    EXPECT_EQ(block - offset,
              CLIHashBlockBlame::digestPieces(block, offset, data.data(), 0, 3 * piece, digests));
    EXPECT_EQ(block + 3 * piece - offset,
              CLIHashBlockBlame::digestPieces(block, offset, data.data(), block - offset,
                                              block + 3 * piece + 50 - offset, digests));
    std::vector<int64_t> starts;
    for (const auto& [start, digest] : digests.pieces) {
        starts.push_back(start);
        const int64_t end = std::min(start + piece, (start / block + 1) * block);
        EXPECT_EQ(DWCryptSHA1HashString(std::string(static_cast<size_t>(end - start), 'x')),
                  digest);
    }
    EXPECT_EQ((std::vector<int64_t>{piece, 2 * piece, 3 * piece, block, block + piece,
                                    block + 2 * piece}),
              starts);
    EXPECT_EQ(block, digests.hashBlockSize);
}

TEST(HashBlockBlameTest, WritesAcrossHashBlocksAreNotedInEach) {
    CLIHashBlockBlame blame(S_HASH_BLOCK);
    Disk disk;
    EXPECT_EQ(-1, blame.firstPeerWritten());
    disk.put(blame, 2 * S_HASH_BLOCK - 100, std::string(200, 'x'), "a");
    EXPECT_EQ(1, blame.firstPeerWritten());
    EXPECT_TRUE(blame.peerWrote(1));
    EXPECT_TRUE(blame.peerWrote(2));
    EXPECT_FALSE(blame.peerWrote(0));
    blame.forgetWhere([](uint32_t h) { return h == 1; });
    EXPECT_EQ(2, blame.firstPeerWritten());
    EXPECT_EQ(std::vector<std::string>{"a"}, blame.failed(2, disk.reader()));
    EXPECT_EQ(-1, blame.firstPeerWritten());
}

// A file that cannot be read back charges every peer that wrote there; so does a writer past
// the runs kept.
TEST(HashBlockBlameTest, WithoutTheFileOrPastTheRunsKeptEveryWriterIsCharged) {
    CLIHashBlockBlame blame(S_HASH_BLOCK);
    Disk disk;
    disk.put(blame, 0, std::string(1024, 'x'), "a");
    disk.put(blame, 0, std::string(1024, 'o'), "");
    EXPECT_EQ(std::vector<std::string>{"a"},
              blame.failed(0, [](int64_t, int64_t, std::string&) { return false; }));

    // One-byte writes at every other byte: none extends a run.
    for (size_t i = 0; i < CLIHashBlockBlame::S_MAX_RUNS; ++i)
        disk.put(blame, static_cast<int64_t>(2 * i), "x", "a");
    disk.put(blame, 4000, "y", "b");
    disk.put(blame, 4000, "o", "");
    disk.put(blame, 0, std::string(4096, 'o'), "c");
    EXPECT_EQ((std::vector<std::string>{"b", "c"}), blame.failed(0, disk.reader()));
}

}  // namespace
