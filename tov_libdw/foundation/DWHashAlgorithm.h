// Named digest algorithms ("MD4", "MD5", "SHA1"): one process-wide value per algorithm, looked up
// by name.
#pragma once

#include <cstddef>
#include <string>

#include <boost/noncopyable.hpp>

#include "DWEnumeration.h"

typedef struct evp_md_st EVP_MD;

class DWHashAlgorithm : public DWEnumeration, private boost::noncopyable {
public:
    ~DWHashAlgorithm() override;
    // The TLS library's digest descriptor.
    virtual const EVP_MD* getDigest() const = 0;

    // Raw digest length in bytes (16 or 20).
    size_t getDigestSize() const { return m_digestSize; }
    // Bytes of the saved running state (92 for MD4 and MD5, 96 for SHA-1).
    size_t getStateSize() const { return m_stateSize; }

    // The registered value of that name (case-sensitive), or null with a warning.
    static const DWHashAlgorithm* getInstance(const std::string& name);

protected:
    DWHashAlgorithm(const std::string& name, size_t digestSize, size_t stateSize);

private:
    const size_t m_digestSize;
    const size_t m_stateSize;
};

class DWMd4HashAlgorithm : public DWHashAlgorithm {
public:
    const EVP_MD* getDigest() const override;
    static const DWMd4HashAlgorithm& instance();

private:
    friend struct DWHashAlgorithmSingletons;
    DWMd4HashAlgorithm();
};

class DWMd5HashAlgorithm : public DWHashAlgorithm {
public:
    const EVP_MD* getDigest() const override;
    static const DWMd5HashAlgorithm& instance();

private:
    friend struct DWHashAlgorithmSingletons;
    DWMd5HashAlgorithm();
};

class DWSha1HashAlgorithm : public DWHashAlgorithm {
public:
    const EVP_MD* getDigest() const override;
    static const DWSha1HashAlgorithm& instance();

private:
    friend struct DWHashAlgorithmSingletons;
    DWSha1HashAlgorithm();
};
