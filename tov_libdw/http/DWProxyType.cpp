/*
 * Defines the fixed set of proxy kinds as static objects and lets callers go from a numeric id
 * back to its object. Lookup runs through one table whose position equals the id, so the
 * definitions, the table and S_COUNT have to change together. Each object can also write itself to
 * the key-events log.
 */
#include "DWProxyType.h"

#include "DWLog.h"
#include "DWStrUtils.h"

const DWProxyType DWProxyType::UNKNOWN(0, "UNKNOWN");
const DWProxyType DWProxyType::DIRECT(1, "DIRECT");
const DWProxyType DWProxyType::SOCKSV4(2, "SOCKSv4");
const DWProxyType DWProxyType::HTTP_NON_CONNECT(3, "HTTP_NON_CONNECT");
const DWProxyType DWProxyType::HTTP_NON_CONNECT_BASIC_AUTH(4, "HTTP_NON_CONNECT_BASIC_AUTH");
const DWProxyType DWProxyType::HTTP_CONNECT(5, "HTTP_CONNECT");
const DWProxyType DWProxyType::HTTP_CONNECT_BASIC_AUTH(6, "HTTP_CONNECT_BASIC_AUTH");
const DWProxyType DWProxyType::DIRECT_PAC(7, "DIRECT_PAC");
const DWProxyType DWProxyType::SOCKSV4_PAC(8, "SOCKSv4_PAC");
const DWProxyType DWProxyType::HTTP_NON_CONNECT_PAC(9, "HTTP_NON_CONNECT_PAC");
const DWProxyType DWProxyType::HTTP_NON_CONNECT_BASIC_AUTH_PAC(10,
                                                               "HTTP_NON_CONNECT_BASIC_AUTH_PAC");
const DWProxyType DWProxyType::HTTP_CONNECT_PAC(11, "HTTP_CONNECT_PAC");
const DWProxyType DWProxyType::HTTP_CONNECT_BASIC_AUTH_PAC(12, "HTTP_CONNECT_BASIC_AUTH_PAC");
const DWProxyType DWProxyType::HTTP_CONNECT_NTLM_AUTH(13, "HTTP_CONNECT_NTLM_AUTH");
const DWProxyType DWProxyType::HTTP_NON_CONNECT_NTLM_AUTH(14, "HTTP_NON_CONNECT_NTLM_AUTH");
const DWProxyType DWProxyType::HTTP_CONNECT_NTLM_AUTH_PAC(15, "HTTP_CONNECT_NTLM_AUTH_PAC");
const DWProxyType DWProxyType::HTTP_NON_CONNECT_NTLM_AUTH_PAC(16, "HTTP_NON_CONNECT_NTLM_AUTH_PAC");

const DWProxyType* const* DWProxyType::all() {
    // The table holds addresses only, in id order. A new kind goes at the end with the next id and
    // S_COUNT raised by one: more entries than S_COUNT do not compile, while too few would leave
    // null pointers at the end.
    static const DWProxyType* const values[S_COUNT] = {
        &UNKNOWN,
        &DIRECT,
        &SOCKSV4,
        &HTTP_NON_CONNECT,
        &HTTP_NON_CONNECT_BASIC_AUTH,
        &HTTP_CONNECT,
        &HTTP_CONNECT_BASIC_AUTH,
        &DIRECT_PAC,
        &SOCKSV4_PAC,
        &HTTP_NON_CONNECT_PAC,
        &HTTP_NON_CONNECT_BASIC_AUTH_PAC,
        &HTTP_CONNECT_PAC,
        &HTTP_CONNECT_BASIC_AUTH_PAC,
        &HTTP_CONNECT_NTLM_AUTH,
        &HTTP_NON_CONNECT_NTLM_AUTH,
        &HTTP_CONNECT_NTLM_AUTH_PAC,
        &HTTP_NON_CONNECT_NTLM_AUTH_PAC,
    };
    return values;
}

// The unsigned comparison is the whole range check: 16 gives the last entry, 17 gives null, and a
// negative number converted by the caller becomes huge and gives null too.
const DWProxyType* DWProxyType::getById(unsigned int id) {
    return id < S_COUNT ? all()[id] : nullptr;
}

void DWProxyType::log() const {
    if (!DWLog::isEnabled(DWLogCh::KEY_EVENTS, DWLog::INFO)) return;
    // Key events keep their own layout: the location closes with ")-" and the id leads.
    std::string message = DWLog::messagePrefix(__FILE__, __PRETTY_FUNCTION__, __LINE__);
    // Dropping the last two characters turns "): " into ")", so for id 5 the text goes on as
    // ")-5".
    if (DWEndsWith(message, "): ")) message.erase(message.size() - 2);
    message += "-";
    DWStringAppendUInt(message, getId());
    message += " \n: Proxy type " + toString() + "\n";
    DWLog::log(DWLogCh::KEY_EVENTS, DWLog::INFO, message);
}
