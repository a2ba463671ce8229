// Incremental MD4, MD5 and SHA-1 digests whose unfinished state can be saved as text and restored
// later (a download's whole-content check survives the download object going away).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>

#include "DWHashAlgorithm.h"

class DWHasher : private boost::noncopyable {
public:
    virtual ~DWHasher();
    virtual const EVP_MD* getDigest() const = 0;
    virtual const DWHashAlgorithm& getAlgorithm() const = 0;

    // A new closed hasher owned by the caller, or null with a warning.
    static DWHasher* createInstance(const DWHashAlgorithm* algorithm);

    // Starts a new digest; false when one is already running.
    bool open();
    // Feeds bytes, opening the digest first when needed.
    bool add(const void* buffer, size_t length);
    // Finishes the digest and closes the hasher: the raw digest bytes, empty on failure.
    std::string computeAddedHash();
    // The raw digest of one buffer.
    std::string computeHash(const void* buffer, size_t length);
    // The running state as lower-case hexadecimal (184 or 192 digits), or empty when closed.
    std::string serialize() const;
    // Restores a running digest from serialize()'s text. A text that is not a consistent state
    // of this algorithm is refused (false) and leaves the hasher as it was.
    bool deserialize(const std::string& text);
    void close();

    bool isOpen() const { return m_context != nullptr; }

protected:
    DWHasher() = default;

private:
    struct Context;
    std::unique_ptr<Context> m_context;
    std::string m_digest;
};

class DWMd4Hasher : public DWHasher {
public:
    const EVP_MD* getDigest() const override;
    const DWHashAlgorithm& getAlgorithm() const override;
};

class DWMd5Hasher : public DWHasher {
public:
    const EVP_MD* getDigest() const override;
    const DWHashAlgorithm& getAlgorithm() const override;
};

class DWSha1Hasher : public DWHasher {
public:
    const EVP_MD* getDigest() const override;
    const DWHashAlgorithm& getAlgorithm() const override;
};

// The 20-byte SHA-1 digest of the string's bytes.
std::string DWCryptSHA1HashString(const std::string& bytes);
