/*
 * Computes MD4, MD5 and SHA-1 digests piece by piece and converts a running digest to and from
 * hexadecimal text. open() creates a Context for the algorithm the subclass names, add() feeds it,
 * and computeAddedHash() finishes and discards it, keeping the result in m_digest. A non-null
 * m_context is what marks the hasher as open. serialize() dumps the raw bytes of the Context's
 * digest structure, and deserialize() checks such a dump before copying it over a Context.
 */
#include "DWHasher.h"

#include <cstring>

// The saved state is the byte image of the low-level digest structures, so the low-level
// functions are used (OpenSSL 3 marks them deprecated; MD4 is not in its default provider).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/md4.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "DW.h"
#include "DWStrUtils.h"

// These sizes must also match getStateSize() of the algorithms: deserialize() copies that many
// bytes into the structure, and serialize() writes sizeof bytes out.
static_assert(sizeof(MD4_CTX) == 92 && sizeof(MD5_CTX) == 92 && sizeof(SHA_CTX) == 96,
              "saved hashing state layout");

namespace {

enum class Kind { MD4, MD5, SHA1 };

// Compares addresses, which works because each algorithm has a single process-wide value. Whatever
// is neither MD4 nor MD5 is taken as SHA-1, so a new algorithm needs a case here as well as in
// createInstance().
Kind kindOf(const DWHashAlgorithm& algorithm) {
    if (&algorithm == &DWMd4HashAlgorithm::instance()) return Kind::MD4;
    if (&algorithm == &DWMd5HashAlgorithm::instance()) return Kind::MD5;
    return Kind::SHA1;
}

}  // namespace

// The three structures share one storage and kind tells which is live; it is fixed at
// construction, so a Context is never reused for another algorithm.
struct DWHasher::Context {
    Kind kind;
    union {
        MD4_CTX md4;
        MD5_CTX md5;
        SHA_CTX sha1;
    };

    // sha1 is the largest member (96 bytes against 92), so clearing it clears the whole union.
    explicit Context(Kind k) : kind(k) { memset(&sha1, 0, sizeof(sha1)); }

    bool init() {
        switch (kind) {
            case Kind::MD4:
                return MD4_Init(&md4) == 1;
            case Kind::MD5:
                return MD5_Init(&md5) == 1;
            case Kind::SHA1:
                return SHA1_Init(&sha1) == 1;
        }
        return false;
    }
    bool update(const void* data, size_t length) {
        switch (kind) {
            case Kind::MD4:
                return MD4_Update(&md4, data, length) == 1;
            case Kind::MD5:
                return MD5_Update(&md5, data, length) == 1;
            case Kind::SHA1:
                return SHA1_Update(&sha1, data, length) == 1;
        }
        return false;
    }
    // Writes 16 bytes for MD4 and MD5 and 20 for SHA-1; out must have room for them.
    bool final(unsigned char* out) {
        switch (kind) {
            case Kind::MD4:
                return MD4_Final(out, &md4) == 1;
            case Kind::MD5:
                return MD5_Final(out, &md5) == 1;
            case Kind::SHA1:
                return SHA1_Final(out, &sha1) == 1;
        }
        return false;
    }
    // All union members start at the same address, so the view through sha1 serves every kind;
    // size() says how many of the bytes count.
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(&sha1); }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(&sha1); }
    // MD4_CTX has the same size as MD5_CTX, as asserted above, so one branch covers both.
    size_t size() const { return kind == Kind::SHA1 ? sizeof(SHA_CTX) : sizeof(MD5_CTX); }
};

#pragma GCC diagnostic pop

// Defined here because unique_ptr can delete a Context only where that type is complete.
DWHasher::~DWHasher() {
    close();
}

// Matches by address, so a null pointer fits no branch and ends in the warning, which is why the
// message tests for null before using the name.
DWHasher* DWHasher::createInstance(const DWHashAlgorithm* algorithm) {
    if (algorithm == &DWMd5HashAlgorithm::instance()) return new DWMd5Hasher();
    if (algorithm == &DWSha1HashAlgorithm::instance()) return new DWSha1Hasher();
    if (algorithm == &DWMd4HashAlgorithm::instance()) return new DWMd4Hasher();
    DW_LOG_WARN(
        DWLogCh::DW_HASH_ALGORITHM,
        "Unsupported algorithm " + (algorithm ? algorithm->toString() : std::string("(null)")));
    return nullptr;
}

// A refused second open() leaves the running digest untouched; a successful one forgets the
// previous result.
bool DWHasher::open() {
    if (m_context) {
        DW_LOG_WARN(DWLogCh::DW_HASH_ALGORITHM, "Already opened");
        return false;
    }
    m_digest.clear();
    m_context = std::make_unique<Context>(kindOf(getAlgorithm()));
    if (!m_context->init()) {
        DW_LOG_WARN(DWLogCh::DW_HASH_ALGORITHM,
                    "EVP_DigestInit() resulted in a failure for hash algorithm " +
                        getAlgorithm().toString());
        // Drops the Context again, so that isOpen() does not report a digest that never started.
        close();
        return false;
    }
    return true;
}

bool DWHasher::add(const void* buffer, size_t length) {
    DW_ASSERT(DWLogCh::DW_HASH_ALGORITHM, buffer != NULL);
    // Comes before the length check, so adding 0 bytes to a closed hasher still opens it.
    if (!m_context && !open()) return false;
    if (length == 0) {
        DW_LOG_INFO(DWLogCh::DW_HASH_ALGORITHM, "Adding a buffer with length 0, ignoring");
        return true;
    }
    if (!m_context->update(buffer, length)) {
        DW_LOG_WARN(DWLogCh::DW_HASH_ALGORITHM, "EVP_DigestUpdate() failed");
        return false;
    }
    return true;
}

// A closed hasher is opened first, so with nothing added the result is the algorithm's digest of
// zero bytes, not an empty string.
std::string DWHasher::computeAddedHash() {
    if (!m_context) {
        DW_LOG_INFO(DWLogCh::DW_HASH_ALGORITHM, "Hashing 0 bytes of data");
        if (!open()) return std::string();
    }
    const size_t digestLength = getAlgorithm().getDigestSize();
    // SHA-1 has the longest digest of the three, so this fits each of them.
    unsigned char out[SHA_DIGEST_LENGTH];
    const bool ok = m_context->final(out);
    const size_t length = digestLength;  // the low-level finish always writes the full digest
    DW_ASSERT(DWLogCh::DW_HASH_ALGORITHM, length == digestLength);
    // The finished structure cannot take more data; with it gone, the next add() begins a fresh
    // digest.
    m_context.reset();
    if (ok) {
        m_digest.assign(reinterpret_cast<const char*>(out), length);
    } else {
        DW_LOG_WARN(DWLogCh::DW_HASH_ALGORITHM, "EVP_DigestFinal() resulted in a failure");
        m_digest.clear();
    }
    return m_digest;
}

// Expects a closed hasher. On an open one it only warns, and the result then also covers the bytes
// added earlier.
std::string DWHasher::computeHash(const void* buffer, size_t length) {
    if (m_context)
        DW_LOG_WARN(DWLogCh::DW_HASH_ALGORITHM,
                    "Context already created for call that expects no context");
    if (!add(buffer, length)) {
        m_digest.clear();
        return m_digest;
    }
    return computeAddedHash();
}

// Only a running digest can be saved. After computeAddedHash() the text is empty too, but without
// the warning, since m_digest still holds a result.
std::string DWHasher::serialize() const {
    if (!m_context) {
        if (m_digest.empty())
            DW_LOG_WARN(DWLogCh::DW_HASH_ALGORITHM,
                        "Nothing to compute the hash of and the hash was not previously computed");
        return std::string();
    }
    return DWToHex(m_context->bytes(), m_context->size());
}

// Layout of a saved state, all words little-endian 32-bit: the chaining words (4 for MD4 and
// MD5, 5 for SHA-1), Nl, Nh (bits hashed so far), the 64-byte block buffer, num (pending bytes).
// A state is accepted only when num < 64 and the bit count is a whole number of bytes whose
// remainder modulo the block size is num: anything else would make the digest code read or
// write outside its block buffer.
static bool validSavedState(const unsigned char* state, size_t size) {
    auto word = [state](size_t index) {
        const unsigned char* p = state + 4 * index;
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    };
    // Index of Nl, which follows the chaining words: word 5 in the 96-byte SHA-1 state, word 4 in
    // the 92-byte ones. Nh comes next, and num is the last word (23 or 22).
    const size_t chaining = size == 96 ? 5 : 4;
    const uint64_t bits = static_cast<uint64_t>(word(chaining + 1)) << 32 | word(chaining);
    const uint32_t num = word(size / 4 - 1);
    // For example, after 100 bytes the bit count is 800 and one 64-byte block has been processed,
    // so num must be 36.
    return num < 64 && bits % 8 == 0 && (bits / 8) % 64 == num;
}

// Decodes and checks everything in a local copy, and touches m_context only once the text has been
// accepted.
bool DWHasher::deserialize(const std::string& text) {
    // Empty text is what serialize() gives for a closed hasher, so it is turned down without a
    // warning.
    if (text.empty()) return false;
    const size_t stateSize = getAlgorithm().getStateSize();
    std::string state(stateSize, '\0');
    // Two digits per byte. The loop does not start when the length is wrong, so its indexes stay
    // inside text.
    bool valid = text.size() == 2 * stateSize;
    for (size_t i = 0; valid && i < stateSize; ++i) {
        const uint32_t high = DWHexDigitValue(text[2 * i]);
        const uint32_t low = DWHexDigitValue(text[2 * i + 1]);
        // A value of 16 or more marks a character that is no hexadecimal digit. With valid digits
        // "3f" becomes 3 << 4 | 15, that is 63.
        valid = high < 16 && low < 16;
        state[i] = static_cast<char>(high << 4 | low);
    }
    if (!valid ||
        !validSavedState(reinterpret_cast<const unsigned char*>(state.data()), stateSize)) {
        DW_LOG_WARN(DWLogCh::DW_HASH_ALGORITHM,
                    "Refusing saved hashing state for " + getAlgorithm().toString() + " (length " +
                        DWUInt64ToString(text.size()) + "); hashing from the start");
        return false;
    }
    if (m_context) {
        DW_LOG_WARN(DWLogCh::DW_HASH_ALGORITHM,
                    "deserializing saved context is overwriting existing hashing state.");
    } else if (!open()) {
        DW_LOG_WARN(DWLogCh::DW_HASH_ALGORITHM, "can't open");
        return false;
    }
    // Replaces the chaining words, bit count, block buffer and pending count together, so add()
    // carries on exactly where the saved digest stopped.
    memcpy(m_context->bytes(), state.data(), stateSize);
    return true;
}

// Forgets the last result as well as the running digest.
void DWHasher::close() {
    m_context.reset();
    m_digest.clear();
}

// The base class does not use this descriptor; it picks its digest functions from getAlgorithm()
// alone.
const EVP_MD* DWMd4Hasher::getDigest() const {
    return getAlgorithm().getDigest();
}
const DWHashAlgorithm& DWMd4Hasher::getAlgorithm() const {
    return DWMd4HashAlgorithm::instance();
}
const EVP_MD* DWMd5Hasher::getDigest() const {
    return getAlgorithm().getDigest();
}
const DWHashAlgorithm& DWMd5Hasher::getAlgorithm() const {
    return DWMd5HashAlgorithm::instance();
}
const EVP_MD* DWSha1Hasher::getDigest() const {
    return getAlgorithm().getDigest();
}
const DWHashAlgorithm& DWSha1Hasher::getAlgorithm() const {
    return DWSha1HashAlgorithm::instance();
}

std::string DWCryptSHA1HashString(const std::string& bytes) {
    DWSha1Hasher hasher;
    return hasher.computeHash(bytes.data(), bytes.size());
}
