/*
 * Records which writer put which bytes into a hash block, as runs that each carry a digest, so
 * that a failed block can be traced to the writers whose bytes are still there. written() cuts the
 * data at piece borders and _add() extends the writer's open run or starts another. A writer has
 * at most one open run, and its hasher lives in m_open until _close() stores the digest in the
 * run. failed() closes the block's open runs, reads each stretch back and compares digests.
 * digestPieces() can hash whole pieces beforehand without touching these records, and written()
 * then uses its results.
 */
#include "CLIHashBlockBlame.h"

#include <algorithm>

#include "DWHashAlgorithm.h"
#include "DWHasher.h"

namespace {

DWHasher* newHasher() {
    return DWHasher::createInstance(&DWSha1HashAlgorithm::instance());
}

}  // namespace

CLIHashBlockBlame::CLIHashBlockBlame(int64_t hashBlockSize) : m_hashBlockSize(hashBlockSize) {}

CLIHashBlockBlame::~CLIHashBlockBlame() = default;

// Returns how far into data the pieces are dealt with, so a later call can go on from there. With
// S_PIECE taken as 4 and hash blocks of 10, pieces start at 0, 4, 8, 10 and 14, the one at 8 being
// 2 bytes long. For offset 0, from 0 and to 9, the pieces at 0 and 4 are digested and 8 is
// returned, since the third piece ends at 10.
int64_t CLIHashBlockBlame::digestPieces(int64_t hashBlockSize, int64_t offset, const char* data,
                                        int64_t from, int64_t to, PieceDigests& digests) {
    if (hashBlockSize <= 0 || offset < 0 || from < 0 || to <= from || !data) return from;
    std::unique_ptr<DWHasher> hasher;
    int64_t done = from;
    for (int64_t at = offset + from, end = offset + to; at < end;) {
        const int64_t blockStart = at / hashBlockSize * hashBlockSize;
        const int64_t pieceStart = blockStart + (at - blockStart) / S_PIECE * S_PIECE;
        const int64_t pieceEnd = std::min(pieceStart + S_PIECE, blockStart + hashBlockSize);
        if (pieceEnd > end) break;
        // A piece begun before these bytes is the blame record's to finish.
        if (pieceStart == at) {
            if (!hasher) hasher.reset(newHasher());
            if (!hasher) break;
            digests.pieces.emplace_back(
                pieceStart, hasher->computeHash(data + (at - offset), pieceEnd - pieceStart));
        }
        at = pieceEnd;
        done = at - offset;
    }
    // Kept with the digests because the piece borders depend on it; written() compares it with its
    // own size.
    digests.hashBlockSize = hashBlockSize;
    return done;
}

void CLIHashBlockBlame::written(int64_t offset, int64_t length, const void* data,
                                const std::string& writer, const PieceDigests* digests) {
    if (m_hashBlockSize <= 0 || offset < 0 || length <= 0 || !data) return;
    // Digests cut for another hash block size have other piece borders, so they are dropped and
    // the bytes are hashed here instead.
    if (digests && digests->hashBlockSize != m_hashBlockSize) digests = nullptr;
    const char* bytes = static_cast<const char*>(data);
    size_t taken = 0;
    for (int64_t at = offset, end = offset + length; at < end;) {
        const int64_t hashBlock = at / m_hashBlockSize;
        const int64_t blockStart = hashBlock * m_hashBlockSize;
        // Pieces are counted from the hash block's start, whatever its size.
        const int64_t piece = (at - blockStart) / S_PIECE;
        const int64_t pieceEnd =
            std::min(blockStart + (piece + 1) * S_PIECE, blockStart + m_hashBlockSize);
        const int64_t next = std::min(end, pieceEnd);
        const std::string* digest = nullptr;
        // A ready digest fits only when this step covers the piece from its first byte to its
        // last. The index only moves forward, which relies on the pieces being in ascending offset
        // order, as digestPieces() appends them.
        if (digests && at == blockStart + piece * S_PIECE && next == pieceEnd) {
            while (taken < digests->pieces.size() && digests->pieces[taken].first < at) ++taken;
            if (taken < digests->pieces.size() && digests->pieces[taken].first == at)
                digest = &digests->pieces[taken].second;
        }
        _add(static_cast<uint32_t>(hashBlock), piece, at, next - at, bytes + (at - offset), writer,
             digest);
        at = next;
    }
}

void CLIHashBlockBlame::_add(uint32_t hashBlock, int64_t piece, int64_t offset, int64_t length,
                             const char* bytes, const std::string& writer,
                             const std::string* digest) {
    Block& block = m_blocks[hashBlock];
    const auto open = m_open.find(writer);
    // A run grows only by bytes that follow it directly within the same piece. A gap, a rewrite or
    // a new piece ends it, so one digest never spans two pieces.
    if (open != m_open.end() && open->second.hashBlock == hashBlock) {
        Run& run = block.runs[open->second.run];
        if (run.piece == piece && run.offset + run.length == offset) {
            open->second.hasher->add(bytes, static_cast<size_t>(length));
            run.length += length;
            return;
        }
    }
    _close(writer);
    // A full block keeps only the names of further writers, which bounds the runs held per block.
    // failed() charges these writers without comparing bytes.
    if (block.runs.size() >= S_MAX_RUNS) {
        block.beyond.insert(writer);
        return;
    }
    Run run;
    run.writer = writer;
    run.piece = piece;
    run.offset = offset;
    run.length = length;
    // A whole piece is closed as it comes: nothing of this writer's can grow it.
    if (digest) {
        run.digest = *digest;
        block.runs.push_back(std::move(run));
        return;
    }
    block.runs.push_back(std::move(run));
    Open& growing = m_open[writer];
    growing.hashBlock = hashBlock;
    // The run is held by index because later push_backs may move the vector's elements.
    growing.run = block.runs.size() - 1;
    growing.hasher.reset(newHasher());
    growing.hasher->add(bytes, static_cast<size_t>(length));
}

void CLIHashBlockBlame::_close(const std::string& writer) {
    const auto open = m_open.find(writer);
    if (open == m_open.end()) return;
    const auto block = m_blocks.find(open->second.hashBlock);
    if (block != m_blocks.end() && open->second.run < block->second.runs.size())
        block->second.runs[open->second.run].digest = open->second.hasher->computeAddedHash();
    m_open.erase(open);
}

// Open runs go first: one left behind would point by index into a block that may later be recorded
// afresh under the same number.
void CLIHashBlockBlame::_forget(uint32_t hashBlock) {
    for (auto it = m_open.begin(); it != m_open.end();)
        it = it->second.hashBlock == hashBlock ? m_open.erase(it) : std::next(it);
    m_blocks.erase(hashBlock);
}

void CLIHashBlockBlame::clear() {
    m_open.clear();
    m_blocks.clear();
}

int64_t CLIHashBlockBlame::firstPeerWritten() const {
    // Hash block numbers are unsigned, so -1 can't be mistaken for one.
    return m_blocks.empty() ? -1 : static_cast<int64_t>(m_blocks.begin()->first);
}

std::vector<std::string> CLIHashBlockBlame::failed(uint32_t hashBlock, const Reader& read) {
    std::vector<std::string> charged;
    if (!m_blocks.count(hashBlock)) return charged;
    // The runs still growing end here: their digests are what the writers sent.
    for (auto it = m_open.begin(); it != m_open.end();) {
        // The name is copied and the iterator advanced before _close() erases the entry, which
        // would invalidate both. Closing also has to come before the block is taken out of
        // m_blocks, because _close() looks it up there to store the digest.
        const std::string writer = it++->first;
        if (m_open[writer].hashBlock == hashBlock) _close(writer);
    }
    const Block block = std::move(m_blocks[hashBlock]);
    m_blocks.erase(hashBlock);
    const auto charge = [&charged](const std::string& writer) {
        if (std::find(charged.begin(), charged.end(), writer) == charged.end())
            charged.push_back(writer);
    };
    std::unique_ptr<DWHasher> hasher(newHasher());
    std::string bytes;
    for (const Run& run : block.runs) {
        // One matching run is enough to charge a writer, so the rest of its runs need no reading.
        if (std::find(charged.begin(), charged.end(), run.writer) != charged.end()) continue;
        // Unreadable, the bytes there are taken for the writer's.
        if (!read || !read(run.offset, run.length, bytes) ||
            static_cast<int64_t>(bytes.size()) != run.length ||
            hasher->computeHash(bytes.data(), bytes.size()) == run.digest)
            charge(run.writer);
    }
    // No run was kept for these writes, so there is no digest to compare. An example for the runs
    // above: A writes 100 bytes, then B puts different bytes over the first 50. A's digest no
    // longer matches what is read back but B's does, so only B is charged.
    for (const std::string& writer : block.beyond) charge(writer);
    // Every peer's run was written over (in part, or with bytes that differ): the peers wrote
    // there all the same, and the origin is not charged for what a peer may have left.
    if (charged.empty())
        for (const Run& run : block.runs) charge(run.writer);
    return charged;
}

void CLIHashBlockBlame::forgetWhere(const std::function<bool(uint32_t)>& settled) {
    // The numbers are collected first because _forget() erases from m_blocks, which would
    // invalidate the iterator of the loop over it.
    std::vector<uint32_t> gone;
    for (const auto& entry : m_blocks)
        if (settled(entry.first)) gone.push_back(entry.first);
    for (const uint32_t hashBlock : gone) _forget(hashBlock);
}
