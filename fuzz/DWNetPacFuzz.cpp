// A PAC script's answer is downloaded text: its translation never crashes, gives only entries
// the connector speaks, and translating the result again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DWNetPac.h"
#include "DWStrUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    const std::string text = DWNetPac::translateAnswer(answer);
    if (text.empty()) return 0;
    std::vector<std::string> pieces;
    DWSplitList(pieces, text, ";", true, false);
    std::string again;
    for (const std::string& piece : pieces) {
        if (piece.empty() || piece.find_first_of(" \t") != std::string::npos) abort();
        if (piece == "DIRECT") {
            again += "DIRECT;";
        } else if (DWStartsWith(piece, "socks://") && piece.size() > 8) {
            again += "SOCKS " + piece.substr(8) + ";";
        } else {
            again += "PROXY " + piece + ";";
        }
    }
    if (DWNetPac::translateAnswer(again) != text) abort();
    return 0;
}
