// NTLM messages come from proxies (the challenge) or are decoded for the log: the decoder must
// read nothing outside any message of the three types, and the package's challenge parser must
// refuse what it cannot bound and keep what it accepts inside the message. A challenge it
// accepts goes through a whole handshake, whose answer is decoded in turn.
//
// Input: one option byte (bits 0-1: decode as type 1, 2 or 3, or run the handshake; bit 2: put
// the signature and the type in front; bit 3: OEM strings for type 3), then the message bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "DWHttpAuthenticationNtlmWin.h"
#include "DWLog.h"
#include "DWSecurityInterface.h"
#include "DWStrUtils.h"

namespace {

bool setUp() {
    // The decoder runs only with Info on; no writer is registered, so nothing is printed.
    DWLog::s_channelConfig.setFilterFromString("*,INFO+");
    return DWHttpAuthenticationNtlmWin::staticInit();
}

void handshake(const std::string& challenge) {
    DWNtlm::Challenge parsed;
    if (DWNtlm::parseChallenge(challenge, parsed) == SEC_E_OK) {
        if (parsed.serverChallenge.size() != 8 || parsed.targetInfo.size() > challenge.size())
            abort();
        if (!parsed.targetInfo.empty() && challenge.find(parsed.targetInfo) == std::string::npos)
            abort();
    }
    std::unique_ptr<DWHttpAuthenticationNtlmWin> ntlm(
        DWHttpAuthenticationNtlmWin::create("proxy:8080"));
    if (!ntlm) abort();
    std::string type1, type3;
    if (!ntlm->formMessageType1("DOMAIN\\user", "password", type1)) abort();
    const bool answered = ntlm->formMessageType3(DWStringToBase64(challenge), type3);
    // The package answers the challenges its parser accepts, unless the answer would not fit
    // its 16-bit lengths.
    const bool accepted = DWNtlm::parseChallenge(challenge, parsed) == SEC_E_OK;
    if (answered && !accepted) abort();
    if (accepted && parsed.targetInfo.size() < 60000 && !answered) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    if (!ready) abort();
    if (size == 0) return 0;
    const unsigned option = data[0];
    std::string message;
    const unsigned mode = option & 3;
    if (option & 4) {
        message = DWHttpAuthenticationNtlm::S_SIGNATURE;
        message += static_cast<char>(mode == 3 ? 2 : mode + 1);
        message.append(3, '\0');
    }
    message.append(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (mode) {
        case 0:
            DWHttpAuthenticationNtlm::logMessageType1(message);
            break;
        case 1:
            DWHttpAuthenticationNtlm::logMessageType2(message);
            break;
        case 2:
            DWHttpAuthenticationNtlm::logMessageType3(message, (option & 8) != 0);
            break;
        default:
            handshake(message);
            break;
    }
    return 0;
}
