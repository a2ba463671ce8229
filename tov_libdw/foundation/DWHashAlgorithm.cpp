#include "DWHashAlgorithm.h"

#include <unordered_map>

#include <openssl/evp.h>

#include "DWLog.h"

namespace {
// Filled by the constructors of the values during static initialisation; does not own them.
std::unordered_map<std::string, const DWHashAlgorithm*>& registry() {
    static std::unordered_map<std::string, const DWHashAlgorithm*> map;
    return map;
}
}  // namespace

DWHashAlgorithm::DWHashAlgorithm(const std::string& name, size_t digestSize, size_t stateSize)
    : DWEnumeration(name), m_digestSize(digestSize), m_stateSize(stateSize) {
    registry()[name] = this;
}

DWHashAlgorithm::~DWHashAlgorithm() = default;

const DWHashAlgorithm* DWHashAlgorithm::getInstance(const std::string& name) {
    auto it = registry().find(name);
    if (it == registry().end()) {
        DW_LOG_WARN(DWLogCh::DW_HASH_ALGORITHM, "Could not find hash algorithm with name " + name);
        return nullptr;
    }
    return it->second;
}

// The state sizes are those of the low-level MD4_CTX, MD5_CTX and SHA_CTX structures.
DWMd4HashAlgorithm::DWMd4HashAlgorithm() : DWHashAlgorithm("MD4", 16, 92) {}
DWMd5HashAlgorithm::DWMd5HashAlgorithm() : DWHashAlgorithm("MD5", 16, 92) {}
DWSha1HashAlgorithm::DWSha1HashAlgorithm() : DWHashAlgorithm("SHA1", 20, 96) {}

const EVP_MD* DWMd4HashAlgorithm::getDigest() const {
    return EVP_md4();
}
const EVP_MD* DWMd5HashAlgorithm::getDigest() const {
    return EVP_md5();
}
const EVP_MD* DWSha1HashAlgorithm::getDigest() const {
    return EVP_sha1();
}

struct DWHashAlgorithmSingletons {
    DWMd4HashAlgorithm md4;
    DWMd5HashAlgorithm md5;
    DWSha1HashAlgorithm sha1;
};

namespace {
// Built at static initialisation so that the registry holds every name before main.
const DWHashAlgorithmSingletons s_singletons;
}  // namespace

const DWMd4HashAlgorithm& DWMd4HashAlgorithm::instance() {
    return s_singletons.md4;
}
const DWMd5HashAlgorithm& DWMd5HashAlgorithm::instance() {
    return s_singletons.md5;
}
const DWSha1HashAlgorithm& DWSha1HashAlgorithm::instance() {
    return s_singletons.sha1;
}
