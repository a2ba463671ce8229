// Zuri addresses: the one text that names a peer reachable over the multiplexed UDP transport,
// read after lower-casing the whole text:
//
//   outer "(" type ":" ip:port ")"
//   outer "(" type ":" ip:port ";" nat type ":" ip:port ")"
//
// type is two words ("lan:udp", "lan:dwp"); the NAT type is a NAT type's full name
// ("fullcone:udp") or one of the marks "tcpfwn:udp" / "tcpfwy:udp", which make the address a
// "lan:dwp" one without NAT part. outer is never examined. Warnings go to DW_MEGA_UTILS. These
// sit at the net level because the address checks use the socket layer's address texts.
#pragma once

#include <string>

// A canonical dotted IPv4 host (it survives DWNetStringToIp and back unchanged: no names, no
// leading zeros, no octet above 255) with an optional port of 0-65535.
bool DWMegaUtilsIsValidIpPort(const std::string& text);
// Empties the five parts, then fills them; false when a "(", either ':' after it, the end of the
// first address, or (after a ';') either ':' or the ')' is missing. The parts found so far stay.
bool DWMegaUtilsParseAddress(const std::string& text, std::string& outer, std::string& type,
                             std::string& address, std::string& natType, std::string& natAddress);
// It parses, its type is "lan:udp" or "lan:dwp", its address is a valid ip:port, and a NAT part,
// when present, names a known NAT type and a valid ip:port.
bool DWMegaUtilsIsValidAddress(const std::string& text);
// True when the address does not parse or its NAT type is "fw:udp".
bool DWMegaUtilsIsFirewalled(const std::string& text);
