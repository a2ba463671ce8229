// Who wrote the peer bytes of the hash blocks not yet settled, so that a hash block that fails
// its proof is charged to the peers that wrote into it, never to the origin when a peer did. A
// run is one writer's contiguous bytes within a piece of S_PIECE bytes of its hash block, kept
// with the digest of what that writer sent: when some peers' runs still match the file's bytes,
// only they are charged, and a peer whose bytes another peer's replaced goes free.
//
// Origin bytes are not recorded: a hash block without peer bytes fails on the origin's account.
// Download engine thread only, but for digestPieces, which the threads that receive peer bytes
// run so that the digests of whole pieces are not taken here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class DWHasher;

class CLIHashBlockBlame {
public:
    static constexpr int64_t S_PIECE = 16384;
    // Runs kept per hash block; a writer past them is charged whatever its bytes became.
    static constexpr size_t S_MAX_RUNS = 1024;

    // The file's bytes [offset, offset + length) into bytes; false when they cannot be read.
    using Reader = std::function<bool(int64_t offset, int64_t length, std::string& bytes)>;
    // Digests of whole pieces taken where the bytes were received, by the file offset where
    // each piece starts, ascending.
    struct PieceDigests {
        int64_t hashBlockSize = 0;
        std::vector<std::pair<int64_t, std::string>> pieces;
    };

    // Adds the digests of the whole pieces of hash blocks of hashBlockSize bytes within the
    // bytes [offset + from, offset + to) of data, which holds the bytes from offset on; the
    // piece ending past `to` is left out. Returns where the pieces taken end (from when none
    // was), for the next call on the same bytes. Any thread.
    static int64_t digestPieces(int64_t hashBlockSize, int64_t offset, const char* data,
                                int64_t from, int64_t to, PieceDigests& digests);

    explicit CLIHashBlockBlame(int64_t hashBlockSize);
    ~CLIHashBlockBlame();
    CLIHashBlockBlame(const CLIHashBlockBlame&) = delete;
    CLIHashBlockBlame& operator=(const CLIHashBlockBlame&) = delete;

    int64_t getHashBlockSize() const { return m_hashBlockSize; }
    // Bytes a peer named writer sent for [offset, offset + length) and that go to the file now;
    // the whole pieces that digests (when given, of this hash block size) holds are not hashed
    // again.
    void written(int64_t offset, int64_t length, const void* data, const std::string& writer,
                 const PieceDigests* digests = nullptr);
    bool peerWrote(uint32_t hashBlock) const { return m_blocks.count(hashBlock) != 0; }
    // The lowest hash block holding peer bytes not yet settled; -1 when none does.
    int64_t firstPeerWritten() const;
    // Hash block h failed its proof: the writers whose bytes are still in it, in the order they
    // first wrote there; every writer when none's are, or the file cannot be read. h is
    // forgotten.
    std::vector<std::string> failed(uint32_t hashBlock, const Reader& read);
    // Forgets the hash blocks for which settled(h) is true (proved since).
    void forgetWhere(const std::function<bool(uint32_t)>& settled);
    void clear();

private:
    struct Run {
        std::string writer;
        int64_t piece = 0;  // within its hash block
        int64_t offset = 0;
        int64_t length = 0;
        std::string digest;  // once closed; a writer's last run grows on with its next write
    };
    struct Block {
        std::vector<Run> runs;
        std::set<std::string> beyond;  // writers past S_MAX_RUNS
    };
    struct Open {
        uint32_t hashBlock = 0;
        size_t run = 0;
        std::unique_ptr<DWHasher> hasher;
    };
    // digest: of the whole piece [offset, offset + length), taken already; null otherwise.
    void _add(uint32_t hashBlock, int64_t piece, int64_t offset, int64_t length, const char* bytes,
              const std::string& writer, const std::string* digest);
    // Finishes the writer's open run (its digest goes to the run when that still exists).
    void _close(const std::string& writer);
    void _forget(uint32_t hashBlock);

    int64_t m_hashBlockSize;
    std::map<uint32_t, Block> m_blocks;
    // At most one growing run per writer: a digest kept open costs more than a finished one.
    std::map<std::string, Open> m_open;
};
