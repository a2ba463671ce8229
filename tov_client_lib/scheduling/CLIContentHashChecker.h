// The MD5 or SHA-1 digest of a download's whole content, computed while the file fills from the
// front and compared with the expected value once it is complete. The running digest, the bytes
// hashed so far and the verdict live in the record, so the check resumes after a restart.
//
// Content hash types ("checkContentHashType"), what is digested and how the expected text reads:
//   0  none given                          MD5    hexadecimal
//   1  the response's Content-MD5 header   MD5    Base64 (compared exactly)
//   2  "md5" given with the request        MD5    hexadecimal
//   3  "sha1" given with the request       SHA-1  hexadecimal
// Hexadecimal texts are compared without regard to letter case.
//
// Download engine thread only; the record locks itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

class CLIFileAttributes;
class CLIFileHandle;
class CLIIntegrityChecker;
class DWData;
class DWHasher;
class DWHttpResponse;

class CLIContentHashChecker {
public:
    // The digest kind follows "checkContentHashType" now; the running state is restored from
    // "contentHashContextData". integrityChecker may be null and is not owned.
    CLIContentHashChecker(CLIIntegrityChecker* integrityChecker,
                          const boost::shared_ptr<CLIFileAttributes>& attributes);
    // Saves the running state into "contentHashContextData" (update saves it as well, with
    // the offset it belongs to).
    ~CLIContentHashChecker();
    CLIContentHashChecker(const CLIContentHashChecker&) = delete;
    CLIContentHashChecker& operator=(const CLIContentHashChecker&) = delete;

    // Hashes the newly available bytes from the front: up to the verified range when the file
    // has an integrity checker, else up to "progress". A failed read leaves the digest and
    // "contentHashedOffset" as they were, so the next update repeats the same bytes.
    void update(CLIFileHandle& fileHandle);
    // Takes a non-empty Content-MD5 header as "contentHash" when the type is 1.
    void setExpectedHashFromResponse(const DWHttpResponse& response);
    // The same from a head alone.
    void setExpectedHashFromResponse(const DWData& head);
    // Finishes the digest; true unless a mismatch or a file not hashed to its end was found.
    bool verify();
    // Forgets the digest, the offset and the verdicts: hashing starts again at byte 0.
    void reset();

    // "md5" 2, "sha1" 3 (any letter case), anything else 0.
    static int hashTypeFromName(const std::string& name);

private:
    std::string _url() const;

    boost::shared_ptr<CLIFileAttributes> m_attributes;
    std::unique_ptr<DWHasher> m_hasher;
    CLIIntegrityChecker* m_integrityChecker;
};
