// The publisher's signature on an installer. A signed installer is the program's bytes followed
// by a detached CMS signature (DER) over exactly those bytes, then an 8-byte trailer:
//
//   | program bytes ... | CMS SignedData, DER (n bytes) | "ZVSG" | n, 32-bit big-endian |
//
// A file passes when the signature verifies over the program bytes and every signer is the
// trusted publisher certificate or a certificate it issued. The publisher is built in from the
// CMake option SKYLOOM_UPGRADE_PUBLISHER_PEM; without it no installer passes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace CliLib {

class InstallerSignature {
public:
    static constexpr char S_TRAILER_MAGIC[] = "ZVSG";
    static constexpr size_t S_TRAILER_SIZE = 8;

    // Splits a signed file into the length of its program bytes and its signature; false when
    // the trailer is missing or names more bytes than the file holds.
    static bool splitTrailer(std::string_view file, size_t& programSize,
                             std::string_view& signature);
    // Verifies the whole file's bytes against the publisher (PEM); false with the reason.
    static bool verify(std::string_view file, const std::string& publisherPem, std::string& reason);
    // verify on a file's contents with the trusted publisher.
    static bool verifyFile(const std::string& path, std::string& reason);

    // The built-in publisher certificate (PEM), empty when none was built in.
    static std::string trustedPublisher();
    // Stands in another publisher (tests sign with a certificate of their own); empty restores
    // the built-in one.
    static void setTrustedPublisher(const std::string& pem);
};

}  // namespace CliLib
