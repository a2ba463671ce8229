// The installer signature check on outside bytes: the trailer split and the CMS parse and
// verification must never crash, and a verdict of "passes" needs a real signature by the
// publisher over exactly the program bytes.
//
// Input: one mode byte, then the bytes. Mode 0: the bytes are the whole file. Mode 1: the bytes
// are the signature, put behind a fixed program with a trailer that names their length. Mode 2:
// a file the publisher signed, with the byte at the position the next two bytes give XOR the
// byte after them (0 leaves it intact, which must pass).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "CLIInstallerSignature.h"
#include "FuzzInput.h"

namespace {

using CliLib::InstallerSignature;

// A certificate of the fuzz target's own; its key signed S_SIGNATURE over S_PROGRAM.
const char* const S_PUBLISHER =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBiTCCAS+gAwIBAgIUSlOHWxkceJnuDx3+2qQ85is8nnAwCgYIKoZIzj0EAwIw\n"
    "GTEXMBUGA1UEAwwOZnV6ei1wdWJsaXNoZXIwIBcNMjYxMjE2MTI1NzMyWhgPMjEy\n"
    "NjExMjIxMjU3MzJaMBkxFzAVBgNVBAMMDmZ1enotcHVibGlzaGVyMFkwEwYHKoZI\n"
    "zj0CAQYIKoZIzj0DAQcDQgAEE90nFgFlK8+iQScuBLK3qR3xOaJqh7Uhub20P+XE\n"
    "Hk7ivqMSLoINnMKOV9EViyCoSBFbEXL34UNqyC0JVtGkGKNTMFEwHQYDVR0OBBYE\n"
    "FIXULY3vKZhboV6ylpk7xxzjpH9kMB8GA1UdIwQYMBaAFIXULY3vKZhboV6ylpk7\n"
    "xxzjpH9kMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIhAL8pNXII\n"
    "iMa79xIxT3HCQG1Z+Gd8887X4CA4ANXPxxcAAiBqfo3MX+qlHszZ99eYyU5VZmA0\n"
    "zxx1Q2FZoJoCvfG7Tw==\n"
    "-----END CERTIFICATE-----\n";

const char* const S_PROGRAM = "installer\n";

// DER, hex.
const char* const S_SIGNATURE =
    "3082034a06092a864886f70d010702a082033b30820337020101310d300b0609608648016503040201300b06092a86"
    "48"
    "86f70d010701a082018d308201893082012fa00302010202144a53875b191c7899ee0f1dfedaa43ce62b3c9e70300a"
    "06"
    "082a8648ce3d04030230193117301506035504030c0e66757a7a2d7075626c69736865723020170d32363132313631"
    "32"
    "353733325a180f32313236313132323132353733325a30193117301506035504030c0e66757a7a2d7075626c697368"
    "65"
    "723059301306072a8648ce3d020106082a8648ce3d0301070342000413dd271601652bcfa241272e04b2b7a91df139"
    "a2"
    "6a87b521b9bdb43fe5c41e4ee2bea3122e820d9cc28e57d1158b20a848115b1172f7e1436ac82d0956d1a418a35330"
    "51"
    "301d0603551d0e0416041485d42d8def29985ba15eb296993bc71ce3a47f64301f0603551d2304183016801485d42d"
    "8d"
    "ef29985ba15eb296993bc71ce3a47f64300f0603551d130101ff040530030101ff300a06082a8648ce3d0403020348"
    "00"
    "3045022100bf2935720888c6bbf712314f71c2406d59f8677cf3ced7e0203800d5cfc7170002206a7e8dcc5feaa51e"
    "cc"
    "d9f7d798c94e55666034cf1c75436159a09a02bdf1bb4f318201833082017f02010130313019311730150603550403"
    "0c"
    "0e66757a7a2d7075626c697368657202144a53875b191c7899ee0f1dfedaa43ce62b3c9e70300b0609608648016503"
    "04"
    "0201a081e4301806092a864886f70d010903310b06092a864886f70d010701301c06092a864886f70d010905310f17"
    "0d"
    "3236313231363132353733395a302f06092a864886f70d0109043122042082a8f86fce67941686c364ddfa56423b39"
    "42"
    "2a87e1336aa8d7d1ef18f4eca1c4307906092a864886f70d01090f316c306a300b060960864801650304012a300b06"
    "09"
    "608648016503040116300b0609608648016503040102300a06082a864886f70d0307300e06082a864886f70d030202"
    "02"
    "0080300d06082a864886f70d0302020140300706052b0e030207300d06082a864886f70d0302020128300a06082a86"
    "48"
    "ce3d0403020447304502202d9596469675b50ecad53631772cd4e5aceda8b35f504678253dabd5f566a0ea022100e0"
    "f5"
    "44afb66c4362cf0bd69522953a785fd6829b9a5de38a978e452695ca750b";

std::string fromHex(const char* hex) {
    std::string bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        bytes.push_back(
            static_cast<char>(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
    return bytes;
}

std::string withTrailer(const std::string& program, const std::string& signature) {
    std::string file = program + signature + InstallerSignature::S_TRAILER_MAGIC;
    for (int shift = 24; shift >= 0; shift -= 8)
        file.push_back(static_cast<char>((signature.size() >> shift) & 0xff));
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input{data, size};
    const uint8_t mode = input.take<uint8_t>() % 3;
    std::string file;
    bool mustPass = false;
    if (mode == 0) {
        file.assign(reinterpret_cast<const char*>(data) + input.at, size - input.at);
    } else if (mode == 1) {
        file = withTrailer(S_PROGRAM, std::string(reinterpret_cast<const char*>(data) + input.at,
                                                  size - input.at));
    } else {
        static const std::string good = withTrailer(S_PROGRAM, fromHex(S_SIGNATURE));
        file = good;
        const size_t at = input.take<uint16_t>() % file.size();
        const uint8_t flip = input.take<uint8_t>();
        file[at] = static_cast<char>(file[at] ^ flip);
        mustPass = flip == 0;
    }
    size_t programSize = 0;
    std::string_view signature;
    if (InstallerSignature::splitTrailer(file, programSize, signature) &&
        programSize + signature.size() + InstallerSignature::S_TRAILER_SIZE != file.size())
        std::abort();
    std::string reason;
    const bool passed = InstallerSignature::verify(file, S_PUBLISHER, reason);
    if (mustPass && !passed) std::abort();
    // A pass names the fixed program alone: other program bytes cannot carry its signature.
    if (passed && (programSize != 10 || file.compare(0, programSize, S_PROGRAM) != 0)) std::abort();
    if (!passed && reason.empty()) std::abort();
    return 0;
}
