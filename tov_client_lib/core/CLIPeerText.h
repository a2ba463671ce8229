// The peer text of the peer and control-node messages: a GUID of hexadecimal digits, "(TCP4:",
// an address and ")". Plain functions without state, for any thread.
#pragma once

#include <string>
#include <vector>

class CLIGlobalData;

// Both outputs are emptied first and stay empty on failure (logged at Warn). An empty GUID
// passes; text after the ")" is ignored.
bool CLIParsePeer(const std::string& text, std::string& guid, std::string& address);
std::string CLIFormatPeer(const std::string& guid, const std::string& address);

// Where a control node may have this agent connect or send datagrams (search results,
// help-connect requests): an IPv4 literal and a port, never loopback (unless the node itself is
// on loopback, as in development), link-local, unspecified or multicast, nor one of the agent's
// own listening ports on its own host. A node, or anyone on the path of a plain control
// connection, must not turn the agent against local services, the metadata address or itself.
struct CLIPeerTargetRules {
    bool loopbackAllowed = false;
    std::vector<int> ownPorts;     // TCP
    std::vector<int> ownUdpPorts;  // the Zuri port and the wake-up ports
    std::vector<std::string> ownAddresses;

    // From the global data: the node's address; the agent's own addresses, its Zuri address's
    // among them; the local interface's three ports and the peer port; the Zuri port (by the Zuri
    // address, and by zuriLocalHost, the open port's "ip:port", known before that address) and
    // the threads' wake-up ports.
    static CLIPeerTargetRules of(CLIGlobalData& global, const std::string& zuriLocalHost = {});
};

enum class CLIPeerTransport { TCP, UDP };

// Empty when ipPort ("a.b.c.d:port") may be dialled, else why not, in a few words.
std::string CLIPeerTargetRefusal(const std::string& ipPort, const CLIPeerTargetRules& rules,
                                 CLIPeerTransport transport = CLIPeerTransport::TCP);
// The same for both hosts of a Zuri address (outer "(" type ":" ip:port [";" nat type ":"
// ip:port] ")"), which are sent datagrams; an empty host or "0.0.0.0:0" names none and passes.
// An address that does not parse is refused.
std::string CLIZuriTargetRefusal(const std::string& address, const CLIPeerTargetRules& rules);
