// The open file of one download: two independent opens of the same path, the download side
// (read and write, for the sources; positioned reads and writes on its descriptor, unbuffered)
// and the serve side (a read-only C stream, for the local interface streaming the file while it
// downloads), and an optional memory head. Offsets below the memory head's length are read and
// written in memory only, on either side, and never reach the disk. Offsets are 64-bit bytes.
//
// Download manager thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "DWHasher.h"

class CLIFileHandle {
public:
    enum Side { DOWNLOAD_SIDE, SERVE_SIDE };
    static constexpr int32_t S_SERVE_BUFFER_SIZE = 4096;

    CLIFileHandle() = default;
    // Closes whatever side is still open (with a warning).
    ~CLIFileHandle();
    CLIFileHandle(const CLIFileHandle&) = delete;
    CLIFileHandle& operator=(const CLIFileHandle&) = delete;

    bool isOpenForDownload() const { return m_downloadStream != nullptr; }
    bool isOpenForServe() const { return m_serveStream != nullptr; }
    // Set once the serve side was opened; never cleared.
    bool wasOpenedForServing() const { return m_openedForServing; }

    // mode is a C library file mode ("rb+", "wb+", "rb"); false when already open or the open
    // failed (logged). An open serve side is closed first.
    bool openForDownload(const std::string& path, const std::string& mode);
    // Read-only; callers test isOpenForServe afterwards.
    void openForServe(const std::string& path);
    void closeForDownload();
    void closeForServe();
    void flushToDisk();

    // Bytes kept are kept, new ones are zero.
    void setMemBufLen(int32_t length);
    int32_t getMemBufLen() const { return m_memBufLen; }

    // Bytes written at offset, in the file when this returns; a write that put nothing on disk
    // counts as nothing written (errno kept), a short write as what the file took. The first
    // `written` bytes are in the file already (through receiveDescriptor) and are not copied.
    int32_t write(const void* data, int64_t offset, int32_t length, int32_t written = 0);
    // Bytes read at offset from one side: short at the end of the file, 0 when that side is not
    // open or the seek failed (logged).
    int32_t read(Side side, int64_t offset, void* buffer, int32_t length);
    // The serve side's descriptor, -1 while it is closed: bytes at or past the memory head's
    // length may be sent from it directly, as read would give them.
    int getServeDescriptor() const;
    // A new descriptor of the download side's file (close-on-exec) for reads on another thread,
    // owned by the caller; -1 while that side is closed or when none could be made. It reads
    // what the file holds, never the memory head.
    int duplicateDownloadDescriptor() const;

    // Keeps a copy of the download side's bytes [offset, offset + length) in memory, read from
    // the file when first read (bytes past its end as zero): reads of them then come from the
    // copy, and writes go to the file first, then to the copy. An open, a close or a change of
    // the memory head forgets it; a length of 0 or less, or an offset under the memory head,
    // stops it. A small region read and written often (the block map) then costs one write.
    void mirror(int64_t offset, int64_t length);

    // The download side's descriptor, for a worker to write bytes for [offset, offset + length)
    // with pwrite(2) ahead of write(), which is then told they are there; -1 where they must go
    // through write() alone: under the memory head, over mirrored bytes, or while it is closed.
    int receiveDescriptor(int64_t offset, int64_t length) const;
    // The download side's descriptor, for sending the file's bytes [offset, offset + length)
    // from it directly (sendfile(2)): they read there as read() gives them. -1 under the memory
    // head or while that side is closed.
    int sendDescriptor(int64_t offset, int64_t length) const;
    // What of [bytes, bytes + length) reached the descriptor's file at offset, in as many
    // positioned writes as it takes; short, errno says why (ENOSPC for a write that took none).
    static int64_t writeAt(int descriptor, const char* bytes, int64_t length, int64_t offset);

    // Digests, with algorithm, the bytes written front to back from the start of each region of
    // regionSize bytes (a hash block), so a block written in order is proved without reading it
    // back. Any other write into a region, a change of the memory head, a close or new settings
    // forget the digests concerned. Null or a size of 0 or less stops it.
    void digestWrites(const DWHashAlgorithm* algorithm, int64_t regionSize);
    // The running digest of [offset, offset + length) when those bytes, and only they, were
    // written in order since their region's digest began; null otherwise. Either way the
    // region's digest is gone. The caller may add bytes (padding) before finishing it.
    std::unique_ptr<DWHasher> takeWrittenDigest(int64_t offset, int64_t length);

private:
    struct WrittenDigest {
        std::unique_ptr<DWHasher> hasher;
        int64_t next = 0;      // the first byte not yet digested
        uint64_t touched = 0;  // for making room: the least recently written goes
    };
    static constexpr size_t S_MAX_WRITTEN_DIGESTS = 64;
    void _digestWritten(int64_t offset, const char* bytes, int64_t length);
    // The region's copy, read from the file when it is not yet held; false when it is off.
    bool _loadMirror();
    void _mirrorWritten(int64_t offset, const char* bytes, int64_t length);
    void _forgetMirror();
    void _forgetWrittenDigests();

    bool _seek(FILE* stream, int64_t offset, const std::string& path);
    // Logs a positioned read or write that failed as a seek would (errno kept).
    static void _logUnseekable(int64_t offset, const std::string& path);

    FILE* m_downloadStream = nullptr;
    FILE* m_serveStream = nullptr;
    int32_t m_memBufLen = 0;
    std::string m_memBuf;
    std::string m_serveBuf;
    std::string m_downloadPath;
    std::string m_servePath;
    bool m_openedForServing = false;
    const DWHashAlgorithm* m_digestAlgorithm = nullptr;
    int64_t m_digestRegionSize = 0;
    uint64_t m_digestTouches = 0;
    std::map<int64_t, WrittenDigest> m_writtenDigests;  // by region index
    int64_t m_mirrorOffset = 0;
    int64_t m_mirrorLength = 0;  // 0: no region kept
    bool m_mirrorLoaded = false;
    std::string m_mirror;
};
