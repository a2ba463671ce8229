// DWProxyType: the outside classification of the way a connection reaches its destination,
// with fixed numeric ids. The broker keeps it as the proxy type in use; it is logged on the
// key-events channel. "_PAC" forms say that the address came from a proxy auto-configuration
// script; "NON_CONNECT" is a plain HTTP proxy, "CONNECT" a tunnel.
#pragma once

#include <string>

#include "DWEnumeration.h"

class DWProxyType : public DWEnumerationWithId<unsigned int> {
public:
    DWProxyType(unsigned int id, const std::string& name)
        : DWEnumerationWithId<unsigned int>(id, name) {}

    static const DWProxyType UNKNOWN;                          // 0
    static const DWProxyType DIRECT;                           // 1
    static const DWProxyType SOCKSV4;                          // 2
    static const DWProxyType HTTP_NON_CONNECT;                 // 3
    static const DWProxyType HTTP_NON_CONNECT_BASIC_AUTH;      // 4
    static const DWProxyType HTTP_CONNECT;                     // 5
    static const DWProxyType HTTP_CONNECT_BASIC_AUTH;          // 6
    static const DWProxyType DIRECT_PAC;                       // 7
    static const DWProxyType SOCKSV4_PAC;                      // 8
    static const DWProxyType HTTP_NON_CONNECT_PAC;             // 9
    static const DWProxyType HTTP_NON_CONNECT_BASIC_AUTH_PAC;  // 10
    static const DWProxyType HTTP_CONNECT_PAC;                 // 11
    static const DWProxyType HTTP_CONNECT_BASIC_AUTH_PAC;      // 12
    static const DWProxyType HTTP_CONNECT_NTLM_AUTH;           // 13
    static const DWProxyType HTTP_NON_CONNECT_NTLM_AUTH;       // 14
    static const DWProxyType HTTP_CONNECT_NTLM_AUTH_PAC;       // 15
    static const DWProxyType HTTP_NON_CONNECT_NTLM_AUTH_PAC;   // 16

    // Every value, in id order (index == id).
    static const DWProxyType* const* all();
    static constexpr unsigned int S_COUNT = 17;
    // The value of the id, or null.
    static const DWProxyType* getById(unsigned int id);

    // One Info line on "KEY_EVENTS" (when enabled): the source location ending in ")-", the
    // decimal id, " \n", ": Proxy type " and the name.
    void log() const;
};
