// Data protection for the current user: AES-256-GCM under a per-user key file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "DW.h"
#include "DWLog.h"
#include "DWProtect.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"

// Starts each value DWProtectData makes and is what DWIsProtectedText looks for, so changing it
// would leave stored values unrecognised.
const char* const DW_PROTECT_MARKER = "dwprot1:";

namespace {

constexpr size_t S_KEY_BYTES = 32;
// A blob is nonce, ciphertext and tag in that order, base64-encoded after the marker. A 5-byte
// value takes 12 + 5 + 16 = 33 bytes before encoding.
constexpr size_t S_NONCE_BYTES = 12;
constexpr size_t S_TAG_BYTES = 16;
const char* const S_KEY_FILE = "tov_protect.key";

struct ProtectKeys {
    unsigned char cipher[S_KEY_BYTES];
    unsigned char nonce[S_KEY_BYTES];
};

std::string errnoText() {
    return std::string(strerror(errno));
}

// Sets missing only when no file exists at the path. getKeys relies on that difference: an absent
// key may simply be created, while one that is present but unusable must be moved aside first.
bool readKeyFile(const std::string& path, unsigned char* key, bool& missing) {
    missing = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        if (!missing)
            DW_LOG_WARN(DWLogCh::DW_WIN32,
                        "Couldn't open the key file " + path + ": " + errnoText());
        return false;
    }
    struct stat st;
    // Checked on the open descriptor rather than the path, so the answers concern the very file
    // that is read below.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              st.st_size == static_cast<off_t>(S_KEY_BYTES);
    if (!ok) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "The key file " + path + " is not a 32-byte file of this user; not using it.");
    } else {
        if ((st.st_mode & 077) != 0) {
            DW_LOG_WARN(
                DWLogCh::DW_WIN32,
                "The key file " + path + " was readable by others; restricting it to its owner.");
            ::fchmod(fd, 0600);
        }
        ok = ::read(fd, key, S_KEY_BYTES) == static_cast<ssize_t>(S_KEY_BYTES);
        if (!ok)
            DW_LOG_WARN(DWLogCh::DW_WIN32,
                        "Couldn't read the key file " + path + ": " + errnoText());
    }
    ::close(fd);
    return ok;
}

// Writes a fresh key beside the target and links it into place, so that a reader never sees a
// short key and of two processes racing to make one, both end up with the winner's.
bool createKeyFile(const std::string& path) {
    unsigned char key[S_KEY_BYTES];
    if (RAND_bytes(key, sizeof(key)) != 1) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "No random bytes for a new key.");
        return false;
    }
    // The pid keeps processes from sharing a temporary file, and the unlink clears a leftover of
    // the same name that would make O_EXCL fail. It sits in the key's own folder because a hard
    // link can't cross file systems.
    const std::string temp = path + ".new" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Couldn't create the key file " + temp + ": " + errnoText());
        return false;
    }
    // The key is flushed to disk before it gets its final name, so values aren't sealed under a
    // key that a crash could lose.
    bool ok =
        ::write(fd, key, sizeof(key)) == static_cast<ssize_t>(sizeof(key)) && ::fsync(fd) == 0;
    // The close stands first in the expression so that it runs even when the write failed.
    ok = ::close(fd) == 0 && ok;
    OPENSSL_cleanse(key, sizeof(key));
    // Unlike rename, link never replaces an existing file. EEXIST counts as success, but the key
    // at the path is then not the one generated here, so callers must read it back.
    if (ok && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Couldn't store the key file " + path + ": " + errnoText());
        ok = false;
    }
    ::unlink(temp.c_str());
    return ok;
}

// A key file that is there but cannot be used (damaged, unreadable, another user's, a link) is
// still the only key of the values protected under it: it is renamed aside, never replaced.
bool moveKeyFileAside(const std::string& path) {
    const std::string base =
        path + ".unusable" + std::to_string(static_cast<long long>(::time(nullptr)));
    std::string aside = base;
    struct stat st;
    // Looks for a free name, since rename would silently overwrite an earlier key set aside in the
    // same second: first the base name, then base_1, base_2 and so on. lstat also counts a
    // dangling link as taken.
    for (int n = 1; ::lstat(aside.c_str(), &st) == 0; ++n) aside = base + "_" + std::to_string(n);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Couldn't move the unusable key file " + path +
                                           " aside: " + errnoText() + "; not making a new one.");
        return false;
    }
    DW_LOG_WARN(DWLogCh::DW_WIN32, "Moved the unusable key file " + path + " to " + aside +
                                       "; making a new one. Values protected under the old key "
                                       "are kept as they are.");
    return true;
}

// The cipher key and the nonce key, both derived from the key file; cached per key path. The
// data folder is made and checked once per base folder: a state save seals a value of every
// record, and making the folder for each (a mkdir per parent, an open and a stat) cost several
// times the sealing.
bool getKeys(ProtectKeys& keys) {
    static std::mutex lock;
    static std::string cachedBase;
    static std::string cachedPath;
    static ProtectKeys cached;
    const std::string base = _DWDataFolderBase();
    {
        // Held only for this check and released before the folder work. The mutex is not
        // recursive, so the second guard below would deadlock if this one were still alive.
        std::lock_guard<std::mutex> guard(lock);
        if (!base.empty() && base == cachedBase) {
            keys = cached;
            return true;
        }
    }
    const std::string path = DWProtectKeyPath();
    if (path.empty()) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "No data folder for the key file.");
        return false;
    }
    std::lock_guard<std::mutex> guard(lock);
    // Tested again under the lock: another thread may have loaded the keys in the meantime, or a
    // new base may lead to the same path.
    if (cachedPath != path) {
        unsigned char key[S_KEY_BYTES];
        bool missing = false;
        bool ok = readKeyFile(path, key, missing);
        // A successful move makes the path count as missing, so the next line creates a key. If
        // the move fails, missing stays false and the call fails without touching the old file.
        if (!ok && !missing) missing = moveKeyFileAside(path);
        if (!ok && missing && createKeyFile(path)) ok = readKeyFile(path, key, missing);
        if (!ok) return false;
        // One HMAC-SHA256 per label gives two independent keys from one file; its 32-byte result
        // exactly fills each field. Changing a label changes the key, and with the cipher label
        // existing values could no longer be opened.
        unsigned int length = 0;
        HMAC(EVP_sha256(), key, sizeof(key), reinterpret_cast<const unsigned char*>("cipher"), 6,
             cached.cipher, &length);
        HMAC(EVP_sha256(), key, sizeof(key), reinterpret_cast<const unsigned char*>("nonce"), 5,
             cached.nonce, &length);
        OPENSSL_cleanse(key, sizeof(key));
        cachedPath = path;
    }
    // Reached only once the cached keys are valid, because the quick check at the top goes by the
    // base alone.
    cachedBase = base;
    keys = cached;
    return true;
}

// Runs AES-256-GCM in either direction. The output is as long as the input, and the tag is written
// when encrypting but read when decrypting. The nonce must be 12 bytes, the length GCM assumes
// when none is set.
bool runGcm(bool encrypt, const ProtectKeys& keys, const unsigned char* nonce,
            const unsigned char* input, size_t length, unsigned char* output, unsigned char* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int outLength = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, keys.cipher, nonce,
                                encrypt ? 1 : 0) == 1;
    // An empty value skips this step but still gets a tag, and still has it checked.
    if (ok && length > 0)
        ok = EVP_CipherUpdate(ctx, output, &outLength, input, static_cast<int>(length)) == 1;
    // The expected tag has to be set before the final step, which compares it; when encrypting,
    // the tag exists only after that step.
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, S_TAG_BYTES, tag) == 1;
    // Decryption fails here when the tag does not match: a damaged blob or another key.
    ok = ok && EVP_CipherFinal_ex(ctx, output + outLength, &outLength) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, S_TAG_BYTES, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

}  // namespace

std::string DWProtectKeyPath() {
    const std::string folder = DWGetDataFolder();
    return folder.empty() ? std::string() : folder + "/" + S_KEY_FILE;
}

bool DWIsProtectedText(const std::string& text) {
    // Text shorter than the marker, including empty text, simply compares unequal.
    return text.compare(0, strlen(DW_PROTECT_MARKER), DW_PROTECT_MARKER) == 0;
}

bool DWProtectData(const std::string& clear, std::string& blob) {
    blob.clear();
    ProtectKeys keys;
    if (!getKeys(keys)) return false;
    std::string bytes(S_NONCE_BYTES + clear.size() + S_TAG_BYTES, '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(&bytes[0]);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The nonce is the first 12 bytes of a keyed hash of the value, so no counter has to be stored
    // and different values get different nonces, barring a collision. Equal values under the same
    // key therefore give equal blobs. Decryption takes the nonce from the blob and doesn't
    // recompute it.
    HMAC(EVP_sha256(), keys.nonce, sizeof(keys.nonce),
         reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), digest, &length);
    memcpy(out, digest, S_NONCE_BYTES);
    if (!runGcm(true, keys, out, reinterpret_cast<const unsigned char*>(clear.data()), clear.size(),
                out + S_NONCE_BYTES, out + S_NONCE_BYTES + clear.size())) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Couldn't protect a value.");
        return false;
    }
    blob = DW_PROTECT_MARKER + DWStringToBase64(bytes);
    return true;
}

bool DWUnprotectData(const std::string& blob, std::string& clear) {
    clear.clear();
    if (!DWIsProtectedText(blob)) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "Asked to unprotect a value that is not protected.");
        return false;
    }
    const std::string text = blob.substr(strlen(DW_PROTECT_MARKER));
    std::string bytes(text.size(), '\0');
    // Nothing after the marker counts as 0 decoded bytes, which falls below the minimum of 12 + 16
    // = 28 and is refused. That minimum is cast to int so that a negative result also compares as
    // too small.
    const int decoded = text.empty() ? 0 : DWFromBase64(text, &bytes[0], bytes.size());
    // Only the canonical encoding counts, so stray or trailing characters are refused.
    if (decoded < static_cast<int>(S_NONCE_BYTES + S_TAG_BYTES) ||
        DWToBase64(bytes.data(), static_cast<size_t>(decoded)) != text) {
        DW_LOG_WARN(DWLogCh::DW_WIN32, "A protected value is damaged.");
        return false;
    }
    bytes.resize(static_cast<size_t>(decoded));
    ProtectKeys keys;
    if (!getKeys(keys)) return false;
    // Can't wrap below zero, as at least 28 bytes were decoded; 33 bytes leave a value of 5, and
    // exactly 28 an empty one.
    const size_t length = bytes.size() - S_NONCE_BYTES - S_TAG_BYTES;
    std::string out(length, '\0');
    unsigned char* in = reinterpret_cast<unsigned char*>(&bytes[0]);
    if (!runGcm(false, keys, in, in + S_NONCE_BYTES, length,
                reinterpret_cast<unsigned char*>(&out[0]), in + S_NONCE_BYTES + length)) {
        DW_LOG_WARN(DWLogCh::DW_WIN32,
                    "A protected value could not be unprotected (damaged, or "
                    "made under another key).");
        return false;
    }
    // Handed over only after the tag has matched. The buffer may hold unverified bytes before
    // that, so on failure the caller gets an empty string.
    clear.swap(out);
    return true;
}
