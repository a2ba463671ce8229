/*
 * Keeps one downloading file open through two independent streams, one for download and one for
 * serving, behind a memory head whose bytes live in RAM only. A write is split at the head's end:
 * the front goes to memory, the rest to the descriptor, and what was stored is then fed to the
 * running block digests and to the mirrored copy. A read splits the same way and takes its disk
 * part from the mirror, from pread or, on the serve side, from the buffered stream. Digests and
 * mirror are only shortcuts over the stored bytes, so whatever could make them differ from those
 * bytes drops them.
 */
#include "CLIFileHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "DWFile.h"
#include "DWHasher.h"
#include "DWLog.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_FILE_HANDLE;

}  // namespace

CLIFileHandle::~CLIFileHandle() {
    DW_LOG_TRACE(S_CH, "Destroying file handle for '" + m_downloadPath + "'");
    if (m_downloadStream) {
        DW_LOG_WARN(S_CH, "File still open for downloading for '" + m_downloadPath + "'");
        closeForDownload();
    }
    if (m_serveStream) {
        DW_LOG_WARN(S_CH, "File still open for serving for '" + m_downloadPath + "'");
        closeForServe();
    }
}

// The serve side is closed before the open is tried, so a failed open leaves both sides closed.
// The path is stored only on success. The memory head and its bytes carry over from one open to
// the next. A serve side may be opened again afterwards, since openForServe does not look at the
// download side.
bool CLIFileHandle::openForDownload(const std::string& path, const std::string& mode) {
    if (m_downloadStream) {
        DW_LOG_WARN(S_CH, "File handle already open for '" + path + "'");
        return false;
    }
    if (m_serveStream) {
        DW_LOG_INFO(S_CH, "File handle already open for serving for '" + path + "', closing.");
        closeForServe();
    }
    m_downloadStream = DWFileOpen(path, mode);
    if (!m_downloadStream) return false;
    DW_LOG_INFO(S_CH, "Successfully opened '" + path + "' mode '" + mode + "'");
    m_downloadPath = path;
    // Drops only the copied bytes. The region set by mirror() stays, so the first read inside it
    // loads it from the newly opened file.
    _forgetMirror();
    return true;
}

void CLIFileHandle::openForServe(const std::string& path) {
    if (m_serveStream) {
        DW_LOG_WARN(S_CH, "File handle already open for '" + path + "'");
        return;
    }
    FILE* stream = DWFileOpen(path, "rb");
    if (!stream) return;
    DW_LOG_INFO(S_CH, "Successfully opened '" + path + "'");
    m_servePath = path;
    // The buffer gets its full size before the stream sees it, because the stream keeps the raw
    // pointer: resizing the string while the stream is open could move the memory under it.
    m_serveBuf.assign(S_SERVE_BUFFER_SIZE, '\0');
    // setvbuf has to come before any other operation on the stream, hence directly after the open.
    setvbuf(stream, m_serveBuf.data(), _IOFBF, S_SERVE_BUFFER_SIZE);
    m_serveStream = stream;
    m_openedForServing = true;
}

void CLIFileHandle::closeForDownload() {
    if (!m_downloadStream) {
        DW_LOG_WARN(S_CH, "No file open.");
        return;
    }
    DW_LOG_INFO(S_CH, "Closing '" + m_downloadPath + "'");
    fclose(m_downloadStream);
    m_downloadStream = nullptr;
    // Both describe bytes of the file just closed; kept, they could vouch for the contents of
    // whatever is opened next.
    _forgetWrittenDigests();
    _forgetMirror();
}

void CLIFileHandle::closeForServe() {
    if (!m_serveStream) {
        DW_LOG_WARN(S_CH, "No file open.");
        return;
    }
    DW_LOG_INFO(S_CH, "Closing '" + m_servePath + "'");
    fclose(m_serveStream);
    m_serveStream = nullptr;
    // Only after fclose: the stream used this buffer until then.
    m_serveBuf.clear();
    m_serveBuf.shrink_to_fit();
}

void CLIFileHandle::flushToDisk() {
    if (!m_downloadStream) {
        DW_LOG_WARN(S_CH, "No file open.");
        return;
    }
    DW_LOG_INFO(S_CH, "Flushing to disk '" + m_downloadPath + "'");
    fflush(m_downloadStream);
}

void CLIFileHandle::setMemBufLen(int32_t length) {
    length = std::max<int32_t>(length, 0);
    DW_LOG_INFO(S_CH, "Setting memory buffer length to '" + DWFormatByteSize(length) + "'");
    // The same head reads the same bytes from memory: the digests and the copy still hold.
    if (length == m_memBufLen) return;
    // Growing keeps the old bytes and adds zeros, shrinking cuts the tail. Nothing moves between
    // memory and disk: after a change from 100 to 50, offsets 50 to 99 are read from the file,
    // which never received what the head held there.
    m_memBuf.resize(static_cast<size_t>(length), '\0');
    m_memBufLen = length;
    // Offsets below the head now read from memory, no longer what was digested from the disk.
    _forgetWrittenDigests();
    _forgetMirror();
}

int CLIFileHandle::receiveDescriptor(int64_t offset, int64_t length) const {
    if (!m_downloadStream || offset < static_cast<int64_t>(m_memBufLen) || length <= 0) return -1;
    // Half-open ranges: with a mirror of 50 bytes at 100, a request for [90, 100) or one starting
    // at 150 passes, while [90, 101) is refused. Bytes written past write() would leave the loaded
    // copy stale.
    if (m_mirrorLength > 0 && offset < m_mirrorOffset + m_mirrorLength &&
        m_mirrorOffset < offset + length)
        return -1;
    return fileno(m_downloadStream);
}

int CLIFileHandle::sendDescriptor(int64_t offset, int64_t length) const {
    // Mirrored bytes reach the file before their copy: the file holds them as read gives them.
    if (!m_downloadStream || offset < static_cast<int64_t>(m_memBufLen) || length <= 0) return -1;
    return fileno(m_downloadStream);
}

void CLIFileHandle::mirror(int64_t offset, int64_t length) {
    // Each way of switching the mirror off becomes the pair 0, 0, so the comparison below sees
    // them as equal. Asking again for the same region keeps the copy already loaded.
    if (length <= 0 || offset < static_cast<int64_t>(m_memBufLen)) offset = length = 0;
    if (offset == m_mirrorOffset && length == m_mirrorLength) return;
    _forgetMirror();
    m_mirrorOffset = offset;
    m_mirrorLength = length;
}

// Fills a local string first and hands it over only when the reading succeeded, so a failure
// leaves the mirror unloaded and the next read tries again.
bool CLIFileHandle::_loadMirror() {
    if (m_mirrorLength <= 0 || !m_downloadStream) return false;
    if (m_mirrorLoaded) return true;
    std::string bytes(static_cast<size_t>(m_mirrorLength), '\0');
    const int fd = fileno(m_downloadStream);
    int64_t got = 0;
    while (got < m_mirrorLength) {
        const ssize_t done =
            ::pread(fd, bytes.data() + got, static_cast<size_t>(m_mirrorLength - got),
                    static_cast<off_t>(m_mirrorOffset + got));
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) {
            // Unread, the copy would claim zeros the file may not hold.
            _logUnseekable(m_mirrorOffset + got, m_downloadPath);
            return false;
        }
        // End of file: the rest of the region stays zero, as the string was created.
        if (done == 0) break;
        got += done;
    }
    m_mirror = std::move(bytes);
    m_mirrorLoaded = true;
    return true;
}

// Copies the overlap of the write and the region. With a mirror of 100 bytes at 1000, a write of
// 100 bytes at 950 gives from 1000 and to 1050: 50 bytes, taken from bytes + 50, land at the start
// of the copy. A copy not yet loaded needs nothing, since loading reads the file, which has the
// bytes by then.
void CLIFileHandle::_mirrorWritten(int64_t offset, const char* bytes, int64_t length) {
    if (!m_mirrorLoaded || length <= 0) return;
    const int64_t from = std::max(offset, m_mirrorOffset);
    const int64_t to = std::min(offset + length, m_mirrorOffset + m_mirrorLength);
    if (from < to)
        std::memcpy(m_mirror.data() + (from - m_mirrorOffset), bytes + (from - offset),
                    static_cast<size_t>(to - from));
}

void CLIFileHandle::_forgetMirror() {
    m_mirrorLoaded = false;
    // Swapping with an empty string gives the memory back, where clear() could keep the capacity.
    std::string().swap(m_mirror);
}

void CLIFileHandle::digestWrites(const DWHashAlgorithm* algorithm, int64_t regionSize) {
    if (regionSize <= 0) algorithm = nullptr;
    if (!algorithm) regionSize = 0;
    // Repeating the current settings must not disturb digests that are under way.
    if (algorithm == m_digestAlgorithm && regionSize == m_digestRegionSize) return;
    _forgetWrittenDigests();
    m_digestAlgorithm = algorithm;
    m_digestRegionSize = regionSize;
}

std::unique_ptr<DWHasher> CLIFileHandle::takeWrittenDigest(int64_t offset, int64_t length) {
    if (m_digestRegionSize <= 0 || offset < 0 || length <= 0) return nullptr;
    const auto found = m_writtenDigests.find(offset / m_digestRegionSize);
    if (found == m_writtenDigests.end()) return nullptr;
    // Moved out before the erase, which would otherwise destroy the hasher along with its entry.
    std::unique_ptr<DWHasher> hasher = std::move(found->second.hasher);
    // With regions of 1000, a request for offset 2000 and length 500 looks up region 2 and needs
    // next to be 2500. A start of 2100, or a digest that ran on to 2600, gives null and still uses
    // up the entry.
    const bool whole = offset % m_digestRegionSize == 0 && found->second.next == offset + length;
    m_writtenDigests.erase(found);
    return whole ? std::move(hasher) : nullptr;
}

void CLIFileHandle::_digestWritten(int64_t offset, const char* bytes, int64_t length) {
    const int64_t size = m_digestRegionSize;
    if (size <= 0 || length <= 0 || offset < 0) return;
    const int64_t end = offset + length;
    // A write may span several regions. With size 100, 200 bytes at 250 fall into region 2 as
    // [250, 300), region 3 as [300, 400) and region 4 as [400, 450). Region 2 goes on only if its
    // digest stood at 250; region 3 begins and is completed; region 4 begins and waits at 450.
    for (int64_t region = offset / size; region * size < end; ++region) {
        const int64_t start = region * size;
        const int64_t from = std::max(offset, start);
        const int64_t to = std::min(end, start + size);
        auto found = m_writtenDigests.find(region);
        if (found == m_writtenDigests.end()) {
            // Only a write that begins the region begins its digest.
            if (from != start) continue;
            // Room is made before the insertion, so the map never holds more than the limit. The
            // scan is linear but runs over at most that many entries, and only when a new region
            // begins.
            if (m_writtenDigests.size() >= S_MAX_WRITTEN_DIGESTS) {
                auto oldest = m_writtenDigests.begin();
                for (auto it = m_writtenDigests.begin(); it != m_writtenDigests.end(); ++it)
                    if (it->second.touched < oldest->second.touched) oldest = it;
                m_writtenDigests.erase(oldest);
            }
            std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(m_digestAlgorithm));
            if (!hasher) return;
            found =
                m_writtenDigests.emplace(region, WrittenDigest{std::move(hasher), start, 0}).first;
        } else if (from != found->second.next) {
            // Over digested bytes, or past a gap: the digest no longer tells the region.
            m_writtenDigests.erase(found);
            continue;
        }
        WrittenDigest& digest = found->second;
        // A hasher that refused bytes no longer matches the region, so its entry goes and the
        // block counts as not digested.
        if (!digest.hasher->add(bytes + (from - offset), static_cast<size_t>(to - from))) {
            m_writtenDigests.erase(found);
            continue;
        }
        digest.next = to;
        digest.touched = ++m_digestTouches;
    }
}

void CLIFileHandle::_forgetWrittenDigests() {
    m_writtenDigests.clear();
}

void CLIFileHandle::_logUnseekable(int64_t offset, const std::string& path) {
    // A positioned call fails as a seek would where the offset cannot be reached.
    const int error = errno;
    if (error == ESPIPE || error == EINVAL)
        DW_LOG_WARN(S_CH, "Unable to seek to '" + std::to_string(offset) + "' in '" + path + "'");
    errno = error;
}

bool CLIFileHandle::_seek(FILE* stream, int64_t offset, const std::string& path) {
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
        DW_LOG_WARN(S_CH, "Unable to seek to '" + std::to_string(offset) + "' in '" + path + "'");
        return false;
    }
    // Also catches an offset that the cast to off_t cut short, where the seek itself would succeed
    // at the wrong place.
    if (ftello(stream) != offset) {
        DW_LOG_WARN(S_CH, "Seek seems to have failed to '" + std::to_string(offset) + "' in '" +
                              path + "'");
        return false;
    }
    return true;
}

int32_t CLIFileHandle::write(const void* data, int64_t offset, int32_t length, int32_t written) {
    if (!m_downloadStream) {
        DW_LOG_WARN(S_CH, "No file open.");
        return 0;
    }
    if (length <= 0) return 0;
    const char* bytes = static_cast<const char*>(data);
    int32_t n = 0;
    if (offset >= 0 && offset < static_cast<int64_t>(m_memBufLen)) {
        // With a head of 100 bytes, 50 bytes at offset 80 split into 20 for memory and 30 for the
        // disk at offset 100.
        n = static_cast<int32_t>(std::min<int64_t>(length, m_memBufLen - offset));
        DW_LOG_TRACE(S_CH, "Writing '" + std::to_string(n) + "' bytes to memory buffer for '" +
                               m_downloadPath + "'");
        std::memcpy(m_memBuf.data() + offset, bytes, static_cast<size_t>(n));
        // Memory bytes are digested too, so a region that crosses the end of the head keeps one
        // unbroken digest.
        _digestWritten(offset, bytes, n);
        offset += n;
        length -= n;
    }
    if (length == 0) return n;
    DW_LOG_TRACE(S_CH, "Writing '" + std::to_string(length) + "' bytes to disk at offset '" +
                           std::to_string(offset) + "' for '" + m_downloadPath + "'");
    // Positioned writes on the descriptor: nothing waits in a stream buffer, so a write that
    // returned is in the file (a kill cannot lose it) and a full disk fails the call itself.
    const int fd = fileno(m_downloadStream);
    // Written ahead on a worker: those bytes are in the file already.
    int32_t put = n == 0 ? std::clamp(written, 0, length) : 0;
    put += static_cast<int32_t>(writeAt(fd, bytes + n + put, length - put, offset + put));
    if (put < length) {
        _logUnseekable(offset + put, m_downloadPath);
        // Nothing reached the file: as a failed write of old, it counts as nothing.
        if (put == 0) return 0;
    }
    // Covers put bytes, including those a worker wrote, since the worker only placed them in the
    // file. Running after the disk write keeps bytes the file did not take out of both digest and
    // copy.
    _digestWritten(offset, bytes + n, put);
    _mirrorWritten(offset, bytes + n, put);
    return n + put;
}

// Uses no member of the handle, so a worker thread can call it with a descriptor alone. An
// interrupted call is repeated; any other failure ends the loop with the count so far.
int64_t CLIFileHandle::writeAt(int descriptor, const char* bytes, int64_t length, int64_t offset) {
    int64_t put = 0;
    while (put < length) {
        const ssize_t done = ::pwrite(descriptor, bytes + put, static_cast<size_t>(length - put),
                                      static_cast<off_t>(offset + put));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            // A call that returns 0 sets no errno, so one is supplied for the caller to report.
            if (done == 0) errno = ENOSPC;
            break;
        }
        put += done;
    }
    return put;
}

int32_t CLIFileHandle::read(Side side, int64_t offset, void* buffer, int32_t length) {
    FILE* stream = side == SERVE_SIDE ? m_serveStream : m_downloadStream;
    const std::string& path = side == SERVE_SIDE ? m_servePath : m_downloadPath;
    if (!stream) {
        DW_LOG_WARN(S_CH, "No file open.");
        return 0;
    }
    if (length <= 0) return 0;
    char* out = static_cast<char*>(buffer);
    int32_t n = 0;
    if (offset >= 0 && offset < static_cast<int64_t>(m_memBufLen)) {
        n = static_cast<int32_t>(std::min<int64_t>(length, m_memBufLen - offset));
        DW_LOG_TRACE(S_CH, "Reading '" + std::to_string(n) + "' bytes from memory buffer for '" +
                               path + "'");
        std::memcpy(out, m_memBuf.data() + offset, static_cast<size_t>(n));
        offset += n;
        length -= n;
    }
    if (length == 0) return n;
    DW_LOG_TRACE(S_CH, "Reading '" + std::to_string(length) + "' bytes from disk at offset '" +
                           std::to_string(offset) + "' for '" + path + "'");
    // Only a read lying wholly inside the region uses the copy; one that merely overlaps it goes
    // to the file, which holds the same bytes because writes reach it first. If loading fails, the
    // read falls through to the file as well. From the copy the full length is returned, with
    // zeros where the file is shorter.
    if (side == DOWNLOAD_SIDE && offset >= m_mirrorOffset &&
        offset + length <= m_mirrorOffset + m_mirrorLength && _loadMirror()) {
        std::memcpy(out + n, m_mirror.data() + (offset - m_mirrorOffset),
                    static_cast<size_t>(length));
        return n + length;
    }
    if (side == DOWNLOAD_SIDE) {
        // The download side writes with pwrite, so it reads the same way: a stream buffer
        // would hold bytes older than the file.
        const int fd = fileno(stream);
        int32_t got = 0;
        while (got < length) {
            const ssize_t done = ::pread(fd, out + n + got, static_cast<size_t>(length - got),
                                         static_cast<off_t>(offset + got));
            if (done < 0 && errno == EINTR) continue;
            if (done < 0) _logUnseekable(offset + got, path);
            // Zero is the end of the file and a negative value an error; both end the loop, and
            // the bytes gathered so far are returned.
            if (done <= 0) break;
            got += static_cast<int32_t>(done);
        }
        return n + got;
    }
    if (!_seek(stream, offset, path)) return 0;
    const size_t got = fread(out + n, 1, static_cast<size_t>(length), stream);
    // A short read is normal while the file is still growing, so the end-of-file and error flags
    // are cleared rather than carried into the next read.
    if (got < static_cast<size_t>(length)) clearerr(stream);
    return n + static_cast<int32_t>(got);
}

// The descriptor still belongs to the stream: the caller must not close it, and it is invalid
// after closeForServe.
int CLIFileHandle::getServeDescriptor() const {
    return m_serveStream ? fileno(m_serveStream) : -1;
}

// The duplicate stays usable after closeForDownload, so a reader on another thread does not depend
// on this handle staying open. It shares the file position with the original descriptor, which
// positioned reads leave alone.
int CLIFileHandle::duplicateDownloadDescriptor() const {
    return m_downloadStream ? ::fcntl(fileno(m_downloadStream), F_DUPFD_CLOEXEC, 0) : -1;
}
