/*
 * Carries a whole-file digest forward in steps and settles it against an expected text at the end.
 * The attribute record links the steps: the constructor picks the digest kind and restores the
 * running state from it, update() reads the bytes past the stored offset and moves state and
 * offset on together, and verify() turns the digest into text and stores the verdict. The expected
 * value must be in the record, from a response header or put there elsewhere, before verify() can
 * compare anything.
 */
#include "CLIContentHashChecker.h"

#include <algorithm>

#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIIntegrityChecker.h"
#include "DW.h"
#include "DWHasher.h"
#include "DWHttpRequest.h"
#include "DWHttpResponse.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_CONTENT_HASH_CHECKER;
const int32_t S_READ_PIECE = 262144;
// Only the types that need their own handling are named; 0 and 2 both fall through to MD5 with
// hexadecimal text.
const int64_t S_TYPE_CONTENT_MD5 = 1;
const int64_t S_TYPE_SHA1 = 3;

using FA = DWFileAttributes;

}  // namespace

CLIContentHashChecker::CLIContentHashChecker(CLIIntegrityChecker* integrityChecker,
                                             const boost::shared_ptr<CLIFileAttributes>& attributes)
    : m_attributes(attributes), m_integrityChecker(integrityChecker) {
    DW_ASSERT(S_CH, attributes);
    // The type is read once here for the digest but again in verify() for the text form, so it
    // must not change during this object's life.
    const bool sha1 = m_attributes->calc64(FA::S_CHECK_CONTENT_HASH_TYPE) == S_TYPE_SHA1;
    m_hasher.reset(DWHasher::createInstance(
        sha1 ? static_cast<const DWHashAlgorithm*>(&DWSha1HashAlgorithm::instance())
             : &DWMd5HashAlgorithm::instance()));
    DW_ASSERT(S_CH, m_hasher);
    const std::string saved = m_attributes->getString(FA::S_CONTENT_HASH_CONTEXT_DATA);
    // A saved state that cannot be restored (a damaged record, another digest kind) would
    // continue a fresh digest from the middle of the file: start over instead.
    if (!saved.empty() && !m_hasher->deserialize(saved)) {
        DW_LOG_WARN(S_CH, "Unable to restore the content hash state for '" + _url() +
                              "', hashing again from the start");
        m_attributes->remove(FA::S_CONTENT_HASH_CONTEXT_DATA);
        m_attributes->remove(FA::S_CONTENT_HASHED_OFFSET);
    }
}

// An open digest is kept for the next instance; otherwise the stored state is removed so that a
// later constructor does not restore it.
CLIContentHashChecker::~CLIContentHashChecker() {
    if (m_hasher && m_hasher->isOpen())
        m_attributes->setString(FA::S_CONTENT_HASH_CONTEXT_DATA, m_hasher->serialize());
    else
        m_attributes->remove(FA::S_CONTENT_HASH_CONTEXT_DATA);
}

std::string CLIContentHashChecker::_url() const {
    return DWHttpRequest::maskUrlForLog(m_attributes->getString(FA::S_URL));
}

void CLIContentHashChecker::update(CLIFileHandle& fileHandle) {
    // A running digest cannot give bytes back, so with an integrity checker only the range it has
    // verified is taken in.
    const int64_t end = m_integrityChecker ? m_integrityChecker->getVerifiedRangeLength()
                                           : m_attributes->calc64(FA::S_PROGRESS);
    const int64_t start = m_attributes->calc64(FA::S_CONTENT_HASHED_OFFSET);
    // Also covers an end that has fallen behind the stored offset: nothing is read and the digest
    // stays as it is.
    if (!m_hasher || end <= start) return;
    DW_LOG_TRACE(S_CH, "adding: " + std::to_string(end - start) + " bytes to hash");

    // Bytes added before a failure would be added again by the next update.
    const bool wasOpen = m_hasher->isOpen();
    const std::string before = wasOpen ? m_hasher->serialize() : std::string();
    std::string buffer(static_cast<size_t>(std::min<int64_t>(S_READ_PIECE, end - start)), '\0');
    int64_t done = 0;
    // For 600000 new bytes the pieces are 262144, 262144 and 75712.
    while (done < end - start) {
        const int32_t want =
            static_cast<int32_t>(std::min<int64_t>(S_READ_PIECE, end - start - done));
        const int32_t got =
            fileHandle.read(CLIFileHandle::DOWNLOAD_SIDE, start + done, buffer.data(), want);
        // A short read counts as a failure and none of its bytes are added, though earlier pieces
        // of this call already are.
        if (got != want || !m_hasher->add(buffer.data(), static_cast<size_t>(got))) break;
        done += got;
    }
    if (done == end - start) {
        // The state goes with the offset: a record saved before the destructor ran (the agent
        // stopped hard) must not pair a new offset with an older digest.
        m_attributes->setString(FA::S_CONTENT_HASH_CONTEXT_DATA, m_hasher->serialize());
        m_attributes->setInt64(FA::S_CONTENT_HASHED_OFFSET, end);
        return;
    }
    DW_LOG_WARN(S_CH, "Hashed only " + std::to_string(done) + " of " + std::to_string(end - start) +
                          " bytes at " + std::to_string(start) + " for '" + _url() +
                          "', trying again later");
    // Undoes the pieces added in this call; the stored offset was not touched, so digest and
    // offset still agree.
    if (wasOpen)
        m_hasher->deserialize(before);
    else
        m_hasher->close();
}

void CLIContentHashChecker::setExpectedHashFromResponse(const DWHttpResponse& response) {
    setExpectedHashFromResponse(response.getHeaders());
}

void CLIContentHashChecker::setExpectedHashFromResponse(const DWData& head) {
    const std::string md5 = head.getHeader("Content-MD5");
    // For the other types the header is ignored, so it cannot overwrite a hash of another form.
    if (md5.empty() || m_attributes->calc64(FA::S_CHECK_CONTENT_HASH_TYPE) != S_TYPE_CONTENT_MD5)
        return;
    m_attributes->setString(FA::S_CONTENT_HASH, md5);
}

bool CLIContentHashChecker::verify() {
    const int64_t type = m_attributes->calc64(FA::S_CHECK_CONTENT_HASH_TYPE);
    const std::string digest = m_hasher->computeAddedHash();
    // The digest is raw bytes: an MD5 becomes 24 Base64 characters or 32 hexadecimal digits, a
    // SHA-1 40 digits.
    const std::string computed =
        type == S_TYPE_CONTENT_MD5 ? DWStringToBase64(digest) : DWStringToHex(digest);
    const std::string expected = m_attributes->getString(FA::S_CONTENT_HASH);
    // Base64 is case-sensitive; hexadecimal digits are not.
    auto same = [type](const std::string& a, const std::string& b) {
        return type == S_TYPE_CONTENT_MD5 ? a == b : DWEqualsI(a, b);
    };
    // A stored verdict counts only while it equals the expected value; if that value changes, the
    // full comparison runs again.
    if (same(m_attributes->getString(FA::S_VERIFIEDCONTENTHASH), expected)) {
        DW_LOG_INFO(S_CH, "Already verified content hash.");
        return true;
    }
    DW_LOG_TRACE(S_CH, "verifying '" + expected + "' against computed '" + computed + "'");
    const std::string url = _url();
    if (expected.empty()) {
        DW_LOG_WARN(S_CH, "Looked for content hash of " + url +
                              " but no header or api reference hash provided!");
        return true;
    }
    const int64_t hashed = m_attributes->calc64(FA::S_CONTENT_HASHED_OFFSET);
    const int64_t size = m_attributes->calc64(FA::S_SIZE);
    // A digest of part of the file, say 262144 of 600000 bytes, would only look like a mismatch,
    // so it is reported separately.
    if (hashed != size) {
        DW_LOG_WARN(S_CH, "Failed to content hash '" + url + "'; only checked " +
                              std::to_string(hashed) + " of " + std::to_string(size) + " bytes.");
        return false;
    }
    if (!same(computed, expected)) {
        DW_LOG_WARN(S_CH, "Content hash match failed for '" + url + "'; computed hash '" +
                              computed + "' did not match '" + expected + "'.");
        return false;
    }
    DW_LOG_INFO(S_CH, "Content hash '" + computed + "' verified for '" + url + "'");
    m_attributes->setString(FA::S_VERIFIEDCONTENTHASH, computed);
    if (type == S_TYPE_CONTENT_MD5) m_attributes->setString(FA::S_VERIFIEDCONTENTMD5, computed);
    return true;
}

// The expected hash stays in the record, so the file can be hashed again and checked against the
// same value.
void CLIContentHashChecker::reset() {
    m_attributes->remove(FA::S_CONTENT_HASH_CONTEXT_DATA);
    m_attributes->remove(FA::S_CONTENT_HASHED_OFFSET);
    m_attributes->remove(FA::S_VERIFIEDCONTENTHASH);
    m_attributes->remove(FA::S_VERIFIEDCONTENTMD5);
    m_hasher->close();
}

// Type 1 is not returned, since it stands for a response header rather than a name; an unknown
// name gives 0, which still digests as MD5.
int CLIContentHashChecker::hashTypeFromName(const std::string& name) {
    if (DWEqualsI(name, "md5")) return 2;
    if (DWEqualsI(name, "sha1")) return 3;
    return 0;
}
