// Texts from peers pass through these codecs: any bytes must convert without crashing, and the
// encoders and decoders must undo each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DWStrUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);

    std::string base64 = DWStringToBase64(bytes);
    std::vector<char> decoded(size + 4);
    int n = DWFromBase64(base64, decoded.data(), decoded.size());
    if (size > 0 && (n != static_cast<int>(size) || std::string(decoded.data(), size) != bytes))
        abort();
    DWFromBase64(bytes, decoded.data(), decoded.size());

    if (DWUnescape(DWEscape(bytes, ",:\r\n\t")) != bytes) abort();
    std::vector<std::string> items;
    DWParseEscapedList(items, bytes);
    DWSplitList(items, bytes, ",;", true, true);

    // Valid UTF-8 survives the round trip; anything else becomes U+FFFD and stays valid.
    std::string text = bytes.substr(0, bytes.find('\0'));
    std::u16string wide;
    std::string back;
    if (!DWUtf8ToWideString(wide, text) || !DWWideStringToUtf8(back, wide)) abort();
    std::u16string wideAgain;
    std::string backAgain;
    DWUtf8ToWideString(wideAgain, back);
    DWWideStringToUtf8(backAgain, wideAgain);
    if (backAgain != back) abort();

    uint64_t value;
    DWHexToUInt64(value, bytes);
    std::string hex = DWStringToHex(bytes);
    std::vector<char> raw(size);
    DWHexToBytes(hex, raw.data(), raw.size());
    if (std::string(raw.data(), raw.size()) != bytes) abort();
    return 0;
}
