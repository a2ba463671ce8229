/*
 * Wraps the POSIX file and folder calls with path checks, logging and replacement of whole files.
 * Many functions first pass their paths through _DWPathUsable, which sets errno so that the log
 * can give a reason. DWFileSave and the copy helper write to a temporary beside the target, sync
 * it, rename it over the target and sync the folder, so a reader finds the old content or the new,
 * not a mixture. DWFileLoad and plain read streams open through _DWOpenRegularForReading, which
 * refuses whatever is not a regular file. DWFileRemoveLeftoverTemps clears temporaries of dead
 * processes and depends on the name pattern of _DWTempNameFor.
 */
#include "DWFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DW.h"
#include "DW_Win32.h"

namespace {

const size_t S_CHUNK = 4096;
const size_t S_MODE_LIMIT = 64;

// Decodes each sequence to its code point instead of only matching byte patterns, so that overlong
// forms, surrogates and values above 0x10FFFF are refused too. Empty text is valid.
bool _DWUtf8Valid(const std::string& text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence needs its lead byte and extra more. A three-byte lead with two bytes left is
        // refused here, before the loop below could read past the text.
        if (static_cast<size_t>(end - p) <= extra) return false;
        for (size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The smallest code point that needs this many extra bytes, indexed by extra. C0 80
        // decodes to 0, below 0x80, and is refused, so a NUL cannot hide in a longer form.
        static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

// Stands where the paths were converted to UTF-16: a path must be valid UTF-8 without NUL and
// shorter than PATH_MAX. Sets errno so that the system error text says why.
bool _DWPathUsable(const std::string& path) {
    // PATH_MAX counts the closing NUL, so a path of exactly that many characters is already too
    // long.
    if (path.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    // c_str() would end at an inner NUL, and the system would act on a shorter path than the one
    // checked and logged.
    if (path.find('\0') != std::string::npos || !_DWUtf8Valid(path)) {
        errno = EILSEQ;
        return false;
    }
    return true;
}

std::string _DWSystemError() {
    std::string text;
    DWLog::getSystemErrorMessage(&text);
    return text;
}

std::string _DWErrnoText() {
    std::string text;
    DWLog::errorMessageLibC(&text);
    return text;
}

// write may take only part of the data, so pointer and count move on by what it took until nothing
// is left. A call interrupted by a signal is repeated, and a length of zero succeeds without a
// call.
bool _DWWriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Syncs the folder holding the path so that a rename into it survives a crash.
void _DWSyncParent(const std::string& path) {
    size_t slash = path.rfind('/');
    // A bare name lies in the current folder and "/name" in the root; "a/b" gives "a".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename has already happened by now, so a folder that cannot be opened does not turn the
    // save into a failure.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A name beside the target that no other caller uses at the same time.
std::string _DWTempNameFor(const std::string& path) {
    // The pid separates processes and the atomic counter the threads of one: the first call for
    // "a.txt" in process 42 gives "a.txt.tmp42_1". DWFileRemoveLeftoverTemps parses this form, so
    // the two must change together. Staying in the target's folder keeps the later rename within
    // one file system.
    static std::atomic<uint64_t> counter{0};
    return path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Copies the data of one file to a new file beside the target, syncs it and renames it over the
// target; the target keeps the mode of the source.
bool _DWCopyData(const std::string& fromPath, const std::string& toPath) {
    int in = ::open(fromPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (errno == 0) errno = EINVAL;
        ::close(in);
        return false;
    }
    std::string temp = _DWTempNameFor(toPath);
    // O_EXCL refuses a name that already exists, even as a link, so the data goes only into a file
    // created here.
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        // close may change errno, so the reason the open failed is put back for the caller's log.
        int saved = errno;
        ::close(in);
        errno = saved;
        return false;
    }
    bool ok = true;
    char buffer[S_CHUNK];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!_DWWriteAll(out, buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    int saved = errno;
    // The sync must come before the rename, or a crash could leave the target's name on data that
    // never reached the disk. Write errors may show up only at fsync or close, so both count.
    if (ok && ::fsync(out) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    ::close(in);
    if (ok && ::rename(temp.c_str(), toPath.c_str()) != 0) ok = false;
    if (!ok) {
        saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    _DWSyncParent(toPath);
    return true;
}

// stat follows links, so size and times are those of the file a link points to. An unusable path
// counts as a failed stat.
bool _DWStat(const std::string& path, struct stat& st) {
    return _DWPathUsable(path) && ::stat(path.c_str(), &st) == 0;
}

// True when the path lies in the data folder, where a planted final link is never followed.
bool _DWInDataFolder(const std::string& path) {
    const std::string base = _DWDataFolderBase();
    if (base.empty()) return false;
    const std::string folder = base + "/Zorvan/";
    std::string full = path;
    // A relative path is completed with the current folder before comparing. When that folder
    // cannot be found the answer is true, which makes the open refuse a final link.
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return true;
        full = std::string(cwd) + "/" + path;
    }
    // The folder text ends in a slash, so a sibling whose name merely begins the same does not
    // match.
    return full.compare(0, folder.size(), folder) == 0;
}

// Opens a file for reading only when it is a regular file: a FIFO waits for a writer for ever
// and a device may never end. The open does not wait (O_NONBLOCK), fstat decides, and the
// descriptor reads blocking again. -1 (errno set, logged) otherwise.
int _DWOpenRegularForReading(const std::string& path, struct stat& st) {
    // O_NOCTTY keeps a terminal from becoming the controlling terminal of the process in the
    // moment before fstat turns it away.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (_DWInDataFolder(path)) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        // Only with O_NOFOLLOW does ELOOP point to a final link; without the flag it means too
        // many links on the way, and this message would mislead.
        if (errno == ELOOP && (flags & O_NOFOLLOW) != 0)
            DW_LOG_WARN(DWLogCh::DW_FILE,
                        "Not reading '" + path + "': it is a link in the data folder.");
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        DW_LOG_WARN(DWLogCh::DW_FILE, "Not reading '" + path + "': it is not a regular file.");
        // Set after the close and the logging, either of which may change errno.
        errno = EINVAL;
        return -1;
    }
    // The status flags are the ones opened with: no need to read them back.
    if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Only A to Z are folded, so the result does not depend on the locale and other bytes must match
// exactly. An empty suffix fits every name, which is how DWDirList lists a whole folder.
bool _DWEndsWithNoCase(const std::string& name, const std::string& suffix) {
    if (suffix.size() > name.size()) return false;
    size_t offset = name.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
        char a = name[offset + i], b = suffix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

}  // namespace

FILE* DWFileOpen(const char* path, const char* mode) {
    DW_ASSERT(DWLogCh::DW_FILE, path && mode);
    std::string pathText(path);
    if (!_DWPathUsable(pathText)) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Failed to open file '" + pathText +
                                          "' due to unicode path conversion error. [" +
                                          _DWSystemError() + "]");
        return nullptr;
    }
    std::string modeText(mode);
    if (modeText.size() >= S_MODE_LIMIT || !_DWUtf8Valid(modeText)) {
        // The two tests above do not set errno, so it gets a value here before the error text is
        // made.
        errno = EINVAL;
        DW_LOG_WARN(DWLogCh::DW_FILE, "Failed to open file due to unicode mode '" + modeText +
                                          "' conversion error. [" + _DWSystemError() + "]");
        return nullptr;
    }
    // Streams are not handed to the programs we start.
    std::string openMode = modeText;
    // In glibc 'e' stands for close-on-exec; "rb" becomes "rbe", and a mode that already has it
    // stays as it is.
    if (openMode.find('e') == std::string::npos) openMode += 'e';
    FILE* fp = nullptr;
    // "rb" takes the checked open, while "rb+" does not, because that helper opens for reading
    // only.
    if (modeText[0] == 'r' && modeText.find('+') == std::string::npos) {
        struct stat st;
        const int fd = _DWOpenRegularForReading(pathText, st);
        if (fd >= 0) {
            // fdopen takes over the descriptor only when it succeeds, so after a failure it has to
            // be closed here.
            fp = ::fdopen(fd, openMode.c_str());
            if (!fp) ::close(fd);
        }
    } else {
        fp = ::fopen(path, openMode.c_str());
    }
    if (!fp) {
        DW_LOG_INFO(DWLogCh::DW_FILE,
                    "_wfopen(" + pathText + ", " + modeText + ") failed: " + _DWErrnoText());
    }
    return fp;
}

FILE* DWFileOpen(const std::string& path, const std::string& mode) {
    return DWFileOpen(path.c_str(), mode.c_str());
}

bool DWFileExists(const std::string& path) {
    int error = 0;
    return DWFileExists(path, error);
}

// A false result comes in two kinds: error is 0 when something other than a regular file stands
// there, and holds the errno when the path is unusable or stat fails. Links are followed, so one
// whose target is gone gives ENOENT.
bool DWFileExists(const std::string& path, int& error) {
    DW_ASSERT(DWLogCh::DW_FILE, !path.empty());
    error = 0;
    if (!_DWPathUsable(path)) {
        error = errno;
        DW_LOG_WARN(DWLogCh::DW_FILE, "Conversion to UTF16 failed. String was '" + path + "'. [" +
                                          _DWSystemError() + "]");
        return false;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) return true;
        DW_LOG_INFO(DWLogCh::DW_FILE, path + " doesn't seem to be a regular file.");
        return false;
    }
    error = errno;
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    if (error == ENOENT || error == ENOTDIR) {
        DW_LOG_INFO(DWLogCh::DW_FILE,
                    "Couldn't find the file at '" + path + "' after converting to UTF-16.");
    } else if (error == EINVAL) {
        DW_LOG_INFO(DWLogCh::DW_FILE, "Couldn't call _wstat64 on file at '" + path + ", EINVAL.");
    } else {
        DW_LOG_INFO(DWLogCh::DW_FILE,
                    "_wstat64 on '" + path + "' failed. errno: " + std::to_string(error));
    }
    return false;
}

bool DWFileGetFreeSpace(const std::string& directory, uint64_t& totalBytes, uint64_t& freeBytes) {
    DW_ASSERT(DWLogCh::DW_FILE, !directory.empty());
    struct statvfs vfs;
    // On failure both outputs keep what the caller had in them.
    if (!_DWPathUsable(directory) || ::statvfs(directory.c_str(), &vfs) != 0) return false;
    // The counts are in units of f_frsize, not of f_bsize: 1000 blocks of 4096 give 4096000 bytes.
    // Widening before the product keeps it from overflowing where the fields are narrower.
    totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // What this user may write: blocks reserved for root are not ours to fill.
    freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return true;
}

bool DWFileMove(const std::string& fromPath, const std::string& toPath) {
    DW_ASSERT(DWLogCh::DW_FILE, !fromPath.empty());
    DW_ASSERT(DWLogCh::DW_FILE, !toPath.empty());
    if (!_DWPathUsable(fromPath)) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Unicode conversion failed on fromPath: " + fromPath + " [" +
                                          _DWSystemError() + "]");
        return false;
    }
    if (!_DWPathUsable(toPath)) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Unicode conversion failed on toPath: " + toPath + " [" +
                                          _DWSystemError() + "]");
        return false;
    }
    bool ok = ::rename(fromPath.c_str(), toPath.c_str()) == 0;
    // rename works only within one file system, and EXDEV says that the paths lie on two. The data
    // is then copied, and the source is removed only once the copy stands complete under its final
    // name.
    if (!ok && errno == EXDEV) {
        ok = _DWCopyData(fromPath, toPath) && ::unlink(fromPath.c_str()) == 0;
    }
    if (!ok) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Couldn't move file from '" + fromPath + "' to '" + toPath +
                                          "'. [" + _DWSystemError() + "]");
    }
    return ok;
}

bool DWFileCopy(const std::string& fromPath, const std::string& toPath) {
    DW_ASSERT(DWLogCh::DW_FILE, !fromPath.empty());
    DW_ASSERT(DWLogCh::DW_FILE, !toPath.empty());
    for (const std::string* p : {&fromPath, &toPath}) {
        if (!_DWPathUsable(*p)) {
            DW_LOG_WARN(DWLogCh::DW_FILE,
                        "Unicode conversion error for path " + *p + " [" + _DWSystemError() + "]");
            return false;
        }
    }
    if (!_DWCopyData(fromPath, toPath)) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Couldn't copy file from '" + fromPath + "' to '" + toPath +
                                          "'. [" + _DWSystemError() + "]");
        return false;
    }
    return true;
}

int DWFileRemoveLeftoverTemps(const std::string& folder) {
    std::map<std::string, bool> entries;
    if (!DWDirList(folder, entries, "")) return 0;
    int removed = 0;
    for (const auto& [name, isDir] : entries) {
        if (isDir) continue;
        // "<target>.tmp<pid>_<n>", as _DWTempNameFor makes them.
        const size_t tmp = name.rfind(".tmp");
        if (tmp == std::string::npos) continue;
        const std::string tail = name.substr(tmp + 4);
        const size_t underscore = tail.find('_');
        // The tail must be digits, one underscore and digits: "42_7" passes, while "_7", "42_",
        // "42_7_1" and "42x_7" do not. At most nine digits are taken for the pid, so the number
        // fits a long of any size.
        if (underscore == 0 || underscore == std::string::npos || underscore + 1 == tail.size() ||
            tail.find_first_not_of("0123456789_") != std::string::npos ||
            tail.find('_', underscore + 1) != std::string::npos || underscore > 9)
            continue;
        const long pid = std::strtol(tail.substr(0, underscore).c_str(), nullptr, 10);
        struct stat st;
        // A running writer may still rename it into place.
        if (pid == ::getpid() || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0)
            continue;
        const std::string path = folder + "/" + name;
        // lstat looks at the entry itself, so a link that bears such a name is left alone.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(path.c_str()) == 0) {
            ++removed;
            DW_LOG_WARN(DWLogCh::DW_FILE, "Removed '" + path + "', left by a save of process " +
                                              std::to_string(pid) + " that no longer runs.");
        }
    }
    return removed;
}

bool DWFileDelete(const std::string& path) {
    DW_ASSERT(DWLogCh::DW_FILE, !path.empty());
    // A file that is already gone counts as deleted, so the call can be repeated.
    if (!DWFileExists(path)) return true;
    if (::unlink(path.c_str()) != 0) {
        DW_LOG_WARN(DWLogCh::DW_FILE,
                    "Failed to remove file '" + path + "'. [" + _DWErrnoText() + "]");
        return false;
    }
    return true;
}

uint64_t DWFileSize(const std::string& filePath) {
    DW_ASSERT(DWLogCh::DW_FILE, !filePath.empty());
    struct stat st;
    // 0 stands for a failure as well as for an empty file; a caller that must tell them apart has
    // to check for existence too.
    return _DWStat(filePath, st) ? static_cast<uint64_t>(st.st_size) : 0;
}

int64_t DWFileMTime(const std::string& filePath) {
    DW_ASSERT(DWLogCh::DW_FILE, !filePath.empty());
    struct stat st;
    // Whole seconds since the Unix epoch, or 0 when the file cannot be examined.
    return _DWStat(filePath, st) ? static_cast<int64_t>(st.st_mtime) : 0;
}

int64_t DWFileATime(const std::string& filePath) {
    DW_ASSERT(DWLogCh::DW_FILE, !filePath.empty());
    struct stat st;
    return _DWStat(filePath, st) ? static_cast<int64_t>(st.st_atime) : 0;
}

bool DWFileZeroBytes(const std::string& path, int64_t offset, int64_t count) {
    DW_LOG_TRACE(DWLogCh::DW_FILE, "Zeroing " + std::to_string(count) + " bytes in '" + path +
                                       "' at offset " + std::to_string(offset));
    DW_ASSERT(DWLogCh::DW_FILE, !path.empty());
    DW_ASSERT(DWLogCh::DW_FILE, offset >= 0);
    // "rb+" keeps the existing content and fails on a missing file, where a "w" mode would cut the
    // file to nothing first.
    FILE* fp = DWFileOpen(path, "rb+");
    if (!fp) return false;
    bool result = true;
    if (::fseeko(fp, static_cast<off_t>(offset), SEEK_SET) != 0) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "seek error to [" + std::to_string(offset) + "] for '" +
                                          path + "' was: " + std::to_string(errno));
        result = false;
    } else {
        static const char zeros[S_CHUNK] = {};
        // 10000 bytes go out as 4096, 4096 and 1808. A count of zero or less writes nothing and
        // succeeds, and zeros past the end make the file longer.
        int64_t left = count;
        while (left > 0) {
            size_t chunk =
                left < static_cast<int64_t>(S_CHUNK) ? static_cast<size_t>(left) : S_CHUNK;
            size_t written = ::fwrite(zeros, 1, chunk, fp);
            if (written != chunk) {
                DW_LOG_WARN(DWLogCh::DW_FILE, "write to '" + path + "' failed, wrote " +
                                                  std::to_string(written) + " out of " +
                                                  std::to_string(chunk) + " bytes.");
                result = false;
                break;
            }
            left -= static_cast<int64_t>(chunk);
        }
    }
    // fwrite may only fill the stream's buffer, so a full disk can show up first in the flush that
    // fclose does.
    if (::fclose(fp) != 0) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "error closing '" + path + "' was: " + std::to_string(errno));
        result = false;
    }
    return result;
}

bool DWFileCreateNew(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    // O_CREAT with O_EXCL makes check and creation one step: of two callers racing for a name,
    // only one gets true. The other finds EEXIST in errno.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool DWFileIsLink(const std::string& path) {
    struct stat st;
    // lstat does not follow the link, so one whose target is gone still counts as a link.
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool DWFileSetLength(const std::string& path, int64_t length) {
    DW_CHECK(DWLogCh::DW_FILE, !path.empty());
    if (!_DWPathUsable(path)) {
        DW_LOG_WARN(DWLogCh::DW_FILE,
                    "Unicode conversion error for path " + path + " [" + _DWSystemError() + "]");
        return false;
    }
    if (path.empty() || length < 0) return false;
    // A missing file is created, and the open does not cut an existing one: ftruncate alone sets
    // the length, and an added part reads as zeros. O_NOFOLLOW makes a final link an error.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    ::close(fd);
    return ok;
}

bool DWFileSetHidden(const std::string& path, bool hidden) {
    DW_ASSERT(DWLogCh::DW_FILE, !path.empty());
    (void)hidden;
    if (!_DWPathUsable(path)) {
        DW_LOG_WARN(DWLogCh::DW_FILE,
                    "Unicode conversion error for path " + path + " [" + _DWSystemError() + "]");
        return false;
    }
    struct stat st;
    // The result says whether something stands at the path; a link counts even when its target is
    // gone.
    return ::lstat(path.c_str(), &st) == 0;
}

bool DWFileLoad(std::string& output, const std::string& path, uint64_t maxSize) {
    // Cleared here and again after a failed read, so that false comes with empty output and not
    // with part of a file.
    output.clear();
    if (path.empty()) return false;
    if (!_DWPathUsable(path)) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Failed to open file '" + path +
                                          "' due to unicode path conversion error. [" +
                                          _DWSystemError() + "]");
        return false;
    }
    struct stat st;
    const int fd = _DWOpenRegularForReading(path, st);
    if (fd < 0) {
        DW_LOG_INFO(DWLogCh::DW_FILE, "_wfopen(" + path + ", rb) failed: " + _DWErrnoText());
        return false;
    }
    // The size is checked before reading, and the read stops there if the file grows meanwhile.
    if (static_cast<uint64_t>(st.st_size) > maxSize) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Not reading '" + path + "': " +
                                          std::to_string(static_cast<long long>(st.st_size)) +
                                          " bytes is more than " + std::to_string(maxSize) + ".");
        ::close(fd);
        return false;
    }
    // The size is only a hint for the allocation. The loop reads to the real end, so files that
    // report size 0, as many under /proc do, still load in full.
    output.reserve(static_cast<size_t>(st.st_size));
    bool ok = true;
    char buffer[S_CHUNK];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A read error must not pass for the end of the file.
            DW_LOG_WARN(DWLogCh::DW_FILE, "Read error on '" + path + "'. [" + _DWErrnoText() + "]");
            ok = false;
            break;
        }
        if (n == 0) break;
        // Tested before the append, so output never grows past maxSize; content of exactly maxSize
        // bytes is accepted.
        if (output.size() + static_cast<size_t>(n) > maxSize) {
            DW_LOG_WARN(DWLogCh::DW_FILE, "Not reading '" + path + "': it grew past " +
                                              std::to_string(maxSize) + " bytes.");
            ok = false;
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
    }
    if (!ok) output.clear();
    DW_CHECK(DWLogCh::DW_FILE, ::close(fd) == 0);
    return ok;
}

bool DWFileSave(const std::string& path, const void* buffer, int32_t length) {
    DW_ASSERT(DWLogCh::DW_FILE, !path.empty());
    DW_ASSERT(DWLogCh::DW_FILE, buffer);
    DW_ASSERT(DWLogCh::DW_FILE, length >= 0);
    if (!_DWPathUsable(path)) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Failed to open file '" + path +
                                          "' due to unicode path conversion error. [" +
                                          _DWSystemError() + "]");
        return false;
    }
    std::string temp = _DWTempNameFor(path);
    // The umask narrows 0666. That result stands for a new file, while an existing file's mode is
    // copied over it below.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        DW_LOG_INFO(DWLogCh::DW_FILE, "Couldn't create '" + temp + "': " + _DWErrnoText());
        return false;
    }
    // The replacement keeps the permissions of the file it replaces.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
    bool ok = _DWWriteAll(fd, static_cast<const char*>(buffer), static_cast<size_t>(length)) &&
              ::fsync(fd) == 0;
    // The descriptor is closed whether or not the write worked, but the rename waits for every
    // step to succeed. Until then the old file under path is untouched.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Couldn't save " + std::to_string(length) +
                                          " bytes to file: " + path + " [" + _DWErrnoText() + "]");
        ::unlink(temp.c_str());
        return false;
    }
    _DWSyncParent(path);
    return true;
}

bool DWFileSaveString(const std::string& path, const std::string& text) {
    return DWFileSave(path, text.data(), static_cast<int32_t>(text.size()));
}

bool DWFileAppend(const std::string& path, const void* buffer, int32_t length) {
    DW_ASSERT(DWLogCh::DW_FILE, !path.empty());
    DW_ASSERT(DWLogCh::DW_FILE, buffer);
    DW_ASSERT(DWLogCh::DW_FILE, length >= 0);
    // In append mode each write lands at the current end of the file, and a missing file is
    // created. Unlike DWFileSave this changes the file in place, so a failure can leave part of
    // the data behind.
    FILE* fp = DWFileOpen(path, "a+b");
    if (!fp) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Couldn't open file '" + path + "' for appending.");
        return false;
    }
    bool ok = ::fwrite(buffer, 1, static_cast<size_t>(length), fp) == static_cast<size_t>(length);
    if (!DW_CHECK(DWLogCh::DW_FILE, !fclose(fp))) ok = false;
    if (!ok) {
        DW_LOG_WARN(DWLogCh::DW_FILE,
                    "Couldn't write " + std::to_string(length) + " bytes to file: " + path);
    }
    return ok;
}

bool DWFileWriteWithMode(const std::string& path, const std::string& text, unsigned mode) {
    DW_ASSERT(DWLogCh::DW_FILE, !path.empty());
    // Writes straight to path and not through a temporary, so the old content is gone once the
    // open succeeds. O_NOFOLLOW refuses a final link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          static_cast<mode_t>(mode));
    if (fd < 0) {
        DW_LOG_WARN(DWLogCh::DW_FILE,
                    "Couldn't open file '" + path + "' for writing [" + _DWSystemError() + "]");
        return false;
    }
    // The creation mode passes through the umask and leaves an existing file's bits alone.
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    // When the fchmod failed the body does not run, so no text lands in a file that lacks the
    // requested mode.
    for (size_t written = 0; ok && written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as a failure; otherwise the loop could go round for
        // ever.
        if (n <= 0)
            ok = false;
        else
            written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok)
        DW_LOG_WARN(DWLogCh::DW_FILE,
                    "Couldn't write " + std::to_string(text.size()) + " bytes to file: " + path);
    return ok;
}

bool DWFileCanWrite(const std::string& path) {
    DW_ASSERT(DWLogCh::DW_FILE, !path.empty());
    if (!_DWPathUsable(path)) {
        DW_LOG_WARN(DWLogCh::DW_FILE,
                    "Couldn't convert path " + path + " to UTF-16 [" + _DWSystemError() + "]");
        return false;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Couldn't retrieve attributes for file " + path + " [" +
                                          _DWSystemError() + "]");
        return false;
    }
    // Without a single write bit the file is reported as not writable even for root, to whom
    // faccessat would say yes.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        DW_LOG_INFO(DWLogCh::DW_FILE, path + " is marked 'read-only', reporting not writable.");
        return false;
    }
    // The effective user decides, as the impersonation token did.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool DWFileIsOwnedByCurrentUser(bool& owned, const std::string& path) {
    // Set before the checks, so that owned is false whenever the call fails.
    owned = false;
    struct stat st;
    if (path.empty() || !_DWStat(path, st)) return false;
    owned = st.st_uid == ::geteuid();
    return true;
}

bool DWDirCreate(const std::string& path) {
    DW_ASSERT(DWLogCh::DW_FILE, !path.empty());
    if (DWDirExists(path)) return true;
    if (!_DWPathUsable(path)) {
        DW_LOG_WARN(DWLogCh::DW_FILE,
                    "Failure converting '" + path + "' to UTF16 [" + _DWSystemError() + "]");
        return false;
    }
    // Someone else may create the folder between the check above and the mkdir. EEXIST then counts
    // as success, but only if a folder stands there and not a file.
    return ::mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && DWDirExists(path));
}

bool DWDirCreateRecursive(const std::string& path) {
    if (path.empty()) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Empty path given.");
        return false;
    }
    // A folder that is there already costs one look, not one per level (a file's folder usually
    // is: the cache holds a host's files side by side).
    struct stat st;
    if (_DWPathUsable(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    std::string prefix;
    bool result = true;
    size_t start = 0;
    // prefix grows by one component a round and keeps the slashes: "/a/b" tries "/a" and then
    // "/a/b". Empty items, from a leading, doubled or trailing slash, create nothing.
    for (;;) {
        size_t slash = path.find('/', start);
        std::string item =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        prefix += item;
        // The call stands before the && so that deeper levels are tried even after a failure,
        // while result stays false once a level has failed.
        if (!item.empty()) result = DWDirCreate(prefix) && result;
        if (slash == std::string::npos) break;
        prefix += "/";
        start = slash + 1;
    }
    return result;
}

bool DWDirExists(const std::string& pathIn) {
    DW_ASSERT(DWLogCh::DW_FILE, !pathIn.empty());
    if (!_DWPathUsable(pathIn)) {
        DW_LOG_WARN(DWLogCh::DW_FILE,
                    "Failure converting '" + pathIn + "' to UTF16 [" + _DWSystemError() + "]");
        return false;
    }
    std::string path = pathIn;
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    // A path made only of separators strips to nothing and is taken as the root.
    if (path.empty()) path = "/";
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DWDirList(const std::string& directory, std::map<std::string, bool>& entries,
               const std::string& suffix) {
    // entries is not emptied first: names from several calls gather in the map, and an equal name
    // takes the newer value.
    std::string folder = directory;
    if (folder.empty() || folder.back() != '/') folder += "/";
    if (!_DWPathUsable(folder + "*" + suffix)) {
        DW_LOG_WARN(DWLogCh::DW_FILE, "Failure converting '" + folder + "*" + suffix +
                                          "' to UTF16 [" + _DWSystemError() + "]");
        return false;
    }
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Once fdopendir succeeds the stream owns fd and closedir closes it, so fd is closed by hand
    // only when fdopendir failed.
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        std::string message = "Error when looking for files in '" + directory + "'";
        if (!suffix.empty()) message += "; File name suffix " + suffix;
        // The error text is added before the close, which may change errno.
        message += " [" + _DWSystemError() + "]";
        if (fd >= 0) ::close(fd);
        DW_LOG_WARN(DWLogCh::DW_FILE, message);
        return false;
    }
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // Entries read before an error stay in the map.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        std::string name = entry->d_name;
        // Drops "." and "..", which would send the recursive listing round for ever, and hidden
        // names with them.
        if (name.empty() || name[0] == '.') continue;
        if (!_DWEndsWithNoCase(name, suffix)) continue;
        struct stat st;
        // A link to a folder counts as no folder, so the recursion cannot loop through links. An
        // entry that vanished meanwhile is listed as false as well.
        bool isDir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode);
        // Names are kept as read: a backslash is an ordinary character here, and turning it into
        // "/" would let a name such as "a\..\x" point outside the folder.
        entries[name] = isDir;
    }
    ::closedir(dir);
    return ok;
}

namespace {
// relative is empty or ends in a slash, so names join to it directly: with relative "a/" the file
// "f" is stored as "a/f". Folders are walked but get no entry of their own.
bool _DWDirListRecurse(const std::string& root, const std::string& relative,
                       std::map<std::string, bool>& entries) {
    DW_ASSERT(DWLogCh::DW_FILE, !root.empty());
    std::map<std::string, bool> here;
    if (!DWDirList(root + "/" + relative, here, "")) return false;
    // Only a failure at this level is returned; a subfolder that cannot be listed leaves its files
    // out and the walk goes on.
    for (const auto& [name, isDir] : here) {
        if (isDir)
            _DWDirListRecurse(root, relative + name + "/", entries);
        else
            entries[relative + name] = false;
    }
    return true;
}
}  // namespace

bool DWDirListRecursive(const std::string& path, std::map<std::string, bool>& entries) {
    DW_ASSERT(DWLogCh::DW_FILE, !path.empty());
    return _DWDirListRecurse(path, "", entries);
}

std::string DWDirTrimLast(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        DW_LOG_INFO(DWLogCh::DW_FILE,
                    "No directories listed in path '" + path + "' returning passed argument.");
        return path;
    }
    // The slash stays: "a/b/c" gives "a/b/", and "a/b/" comes back unchanged because its last
    // slash is already at the end.
    return path.substr(0, slash + 1);
}

std::string DWGetCurrentDirectory() {
    std::vector<char> buffer(PATH_MAX);
    if (!::getcwd(buffer.data(), buffer.size())) return "";
    std::string dir(buffer.data());
    // A folder name that is not UTF-8 gives empty text, the same answer as a failed getcwd.
    if (!_DWUtf8Valid(dir)) return "";
    return dir;
}

std::string DWGetSystemDirectory() {
    return "/usr/bin";
}
