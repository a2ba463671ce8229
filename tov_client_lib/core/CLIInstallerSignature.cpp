/*
 * Checks that an installer carries a detached CMS signature made by the publisher or by a
 * certificate the publisher issued. verifyFile loads the bytes and takes the current publisher
 * PEM; verify splits off the trailer, parses certificate and signature, lets OpenSSL check digest
 * and chain, then tests each signer against the publisher itself. The steps run in that order
 * because each uses what the one before produced, and the first failure ends the check with its
 * reason. The replaceable publisher is the one piece of state shared between calls, kept behind a
 * lock.
 */
#include "CLIInstallerSignature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "DWFile.h"

namespace CliLib {

namespace {

// The PEM text of the CMake option SKYLOOM_UPGRADE_PUBLISHER_PEM, empty without it.
const char* const S_BUILT_IN_PUBLISHER =
#include "CLIUpgradePublisher.inc"
    ;

// The lock covers both fields, so a reader cannot see replaced set while standIn still holds an
// older text.
struct Trust {
    std::mutex lock;
    std::string standIn;
    bool replaced = false;
};

Trust& trust() {
    static Trust state;
    return state;
}

// BIO_free_all frees a whole chain, which verify relies on once it has pushed one BIO behind
// another. sk_X509_free releases just the stack, since the certificates in it still belong to the
// CMS structure.
struct Free {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
    void operator()(STACK_OF(X509) * certificates) const { sk_X509_free(certificates); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The BIO reads the caller's bytes in place, so they must outlive it.
Owned<BIO> memoryBio(std::string_view bytes) {
    return Owned<BIO>(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string openSslError(const char* what) {
    // Takes the oldest queued error, usually nearest the cause, and drops the rest so that they
    // cannot colour a later message.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + " (" + text + ")";
}

// The publisher itself, or a certificate whose signature the publisher's key made.
bool signedByPublisher(X509* signer, X509* publisher) {
    if (X509_cmp(signer, publisher) == 0) return true;
    EVP_PKEY* key = X509_get0_pubkey(publisher);
    // X509_check_issued compares names and extensions without checking the signature, so
    // X509_verify must still prove that the publisher's key made it.
    return key && X509_check_issued(publisher, signer) == X509_V_OK &&
           X509_verify(signer, key) == 1;
}

}  // namespace

bool InstallerSignature::splitTrailer(std::string_view file, size_t& programSize,
                                      std::string_view& signature) {
    if (file.size() < S_TRAILER_SIZE) return false;
    const std::string_view trailer = file.substr(file.size() - S_TRAILER_SIZE);
    if (trailer.substr(0, 4) != S_TRAILER_MAGIC) return false;
    uint32_t length = 0;
    // Big-endian: the bytes 00 00 01 2C give 300.
    for (size_t i = 4; i < S_TRAILER_SIZE; ++i)
        length = (length << 8) | static_cast<unsigned char>(trailer[i]);
    const size_t rest = file.size() - S_TRAILER_SIZE;
    if (length == 0 || length > rest) return false;
    // With a file of 1008 bytes and a length of 200, rest is 1000, the program is bytes 0 to 799
    // and the signature bytes 800 to 999.
    programSize = rest - length;
    signature = file.substr(programSize, length);
    return true;
}

bool InstallerSignature::verify(std::string_view file, const std::string& publisherPem,
                                std::string& reason) {
    // Errors left on this thread by earlier OpenSSL calls would otherwise turn up in the reason.
    ERR_clear_error();
    size_t programSize = 0;
    std::string_view signature;
    if (!splitTrailer(file, programSize, signature)) {
        reason = "no signature trailer";
        return false;
    }
    if (publisherPem.empty()) {
        reason = "no trusted publisher certificate is built in";
        return false;
    }
    // BIO_new_mem_buf takes an int and d2i_CMS_ContentInfo a long, which has 32 bits on some
    // platforms; a larger size would be cut by the casts.
    if (signature.size() > INT32_MAX || programSize > INT32_MAX) {
        reason = "file too large";
        return false;
    }
    const Owned<BIO> pem = memoryBio(publisherPem);
    const Owned<X509> publisher(pem ? PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)
                                    : nullptr);
    if (!publisher) {
        reason = openSslError("unreadable publisher certificate");
        return false;
    }
    const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
    const Owned<CMS_ContentInfo> cms(
        d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(signature.size())));
    // The DER must fill its room exactly: bytes after it would be signed by nobody.
    if (!cms ||
        der != reinterpret_cast<const unsigned char*>(signature.data()) + signature.size()) {
        reason = openSslError("unreadable signature");
        return false;
    }
    const Owned<X509_STORE> store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), publisher.get()) != 1) {
        reason = openSslError("no certificate store");
        return false;
    }
    // The publisher is the anchor whether or not it is a root; its key usage is its own affair.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    // Behind a buffer, not as a memory BIO: CMS_verify copies a memory BIO and loses the copy
    // when the signature names a digest it cannot set up.
    Owned<BIO> content(BIO_new(BIO_f_buffer()));
    Owned<BIO> program = memoryBio(file.substr(0, programSize));
    // After the push the chain owns the program BIO, hence the release. If either allocation
    // failed nothing is pushed, and the BIO_next test below catches it.
    if (content && program) BIO_push(content.get(), program.release());
    if (!content || !BIO_next(content.get()) ||
        CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
        reason = openSslError("the signature does not verify");
        return false;
    }
    // The signers are known only after CMS_verify has succeeded.
    const Owned<STACK_OF(X509)> signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) == 0) {
        reason = "no signer";
        return false;
    }
    // The chain check above would also accept a signer reached through an intermediate
    // certificate; this loop demands the publisher or a direct issue, from all signers.
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        if (!signedByPublisher(sk_X509_value(signers.get(), i), publisher.get())) {
            reason = "a signer is not the publisher nor issued by it";
            return false;
        }
    }
    return true;
}

bool InstallerSignature::verifyFile(const std::string& path, std::string& reason) {
    std::string bytes;
    if (!DWFileLoad(bytes, path)) {
        reason = "unreadable file";
        return false;
    }
    return verify(bytes, trustedPublisher(), reason);
}

std::string InstallerSignature::trustedPublisher() {
    static const std::string builtIn = S_BUILT_IN_PUBLISHER;
    Trust& state = trust();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.replaced ? state.standIn : builtIn;
}

void InstallerSignature::setTrustedPublisher(const std::string& pem) {
    Trust& state = trust();
    std::lock_guard<std::mutex> guard(state.lock);
    state.standIn = pem;
    state.replaced = !pem.empty();
}

}  // namespace CliLib
