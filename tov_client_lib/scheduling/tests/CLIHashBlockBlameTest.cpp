#include "CLIHashBlockBlame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t S_HASH_BLOCK = 65536;

// A file in memory that the writes go to, as the download's file does after each note.
struct Disk {
    std::string bytes = std::string(4 * S_HASH_BLOCK, 'o');
    void put(CLIHashBlockBlame& blame, int64_t offset, const std::string& data,
             const std::string& writer) {
        if (!writer.empty())
            blame.written(offset, static_cast<int64_t>(data.size()), data.data(), writer);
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLIHashBlockBlame blame(S_HASH_BLOCK);
        Disk disk;
        for (const Write& w : c.writes)
            disk.put(blame, S_HASH_BLOCK + w.offset,
                     std::string(static_cast<size_t>(w.length), w.byte), w.writer);
        EXPECT_EQ(c.charged, blame.failed(1, disk.reader()));
        // Forgotten once charged: the next copy is noted afresh.
        EXPECT_FALSE(blame.peerWrote(1));
        EXPECT_TRUE(blame.failed(1, disk.reader()).empty());
    }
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
