// CLIUPnPRequest: one attempt at having the local Internet gateway forward the agent's TCP peer
// port to this machine. The control-plane thread makes one, calls update on every pass until it
// reports the attempt over, then deletes it. Control-plane thread only.
//
//   discovery --(Location from the gateway)--> description --(WANIPConnection controlURL)-->
//   port mapping --(200)--> over; every queue that runs dry, or a dead search port, ends it too
//
//   discovery    six SSDP searches from <local IP>:5000 to 239.255.255.250:1900, one a second;
//                only answers from the gateway's address count
//   description  GET of the Location URL, HTTP/1.1 then HTTP/1.0, each given 5 s
//   port mapping SOAP AddPortMapping of TCP port -> <local IP>:port, POST then M-POST
//
// Which of the description URL and the control URL is known decides the phase. The global data
// records "upnpAvailable" (a description was read) and "upnpSucceeded" (the mapping was made);
// the creator resets both before it makes the object.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "DW.h"
#include "DWClock.h"
#include "DWTime.h"

class CLIGlobalData;
class DWHttpBroker;
struct DWNetUdpPort;

class CLIUPnPRequest : public DWObject {
public:
    // localIp and gatewayIp are dotted addresses without a port; port is the peer port.
    CLIUPnPRequest(CLIGlobalData* globalData, const std::string& localIp,
                   const std::string& gatewayIp, uint16_t port,
                   const DWClock& clock = DWSystemClock());
    ~CLIUPnPRequest() override;
    CLIUPnPRequest(const CLIUPnPRequest&) = delete;
    CLIUPnPRequest& operator=(const CLIUPnPRequest&) = delete;

    // One step, never blocking; true once the attempt is over (successful or not), false while
    // it goes on.
    bool update();

    // The path of the WANIPConnection service's control URL in a device description, its case
    // kept; false with the reason ("can't find <serviceType>", ...) when the description has
    // none.
    static bool findControlPath(const std::string& description, std::string& path,
                                std::string& reason);
    // The prepared texts, exactly as they are sent.
    static std::string searchText(bool rootDevice);
    static std::string descriptionRequest(const std::string& host, const std::string& path,
                                          bool http11);
    static std::string portMappingBody(uint16_t port, const std::string& localIp);
    static std::string portMappingRequest(const std::string& path, const std::string& gatewayIp,
                                          const std::string& body, bool mPost);

    static constexpr uint16_t S_BROADCAST_PORT = 5000;
    static constexpr const char* S_SSDP_ADDRESS = "239.255.255.250:1900";
    static constexpr int64_t S_SEARCH_INTERVAL_USEC = 1'000'000;
    static constexpr int64_t S_DESCRIPTION_TIMEOUT_USEC = 5'000'000;
    static constexpr const char* S_MAPPING_DESCRIPTION = "Driftwing";

private:
    friend struct CLIUPnPRequestProbe;

    bool _discover(int64_t now);
    bool _describe(int64_t now);
    bool _mapPort(int64_t now);
    // An SSDP answer; sender is ip:port.
    void _onDatagram(const std::string& datagram, const std::string& sender);
    void _onDescription(const std::string& body);
    // Starts a transfer of the request text (head and any body) to url; false when it could not
    // start (the transfer is dropped then).
    bool _startTransfer(const std::string& text, const std::string& url);
    // Steps the transfer: 1 finished, -1 ended in error, 0 still going.
    int _stepTransfer();
    void _expireTimer() { m_timer.start = 0; }

    CLIGlobalData* _globalData;
    std::string m_localIp;
    std::string m_gatewayIp;
    uint16_t m_port;
    DWClock _clock;
    DWNetUdpPort* m_broadcastPort = nullptr;  // owned; open from the first pass on
    std::string m_descriptionUrl;
    std::string m_controlUrl;
    std::deque<std::string> m_searches;
    std::deque<std::string> m_descriptionRequests;
    std::deque<std::string> m_portMappingRequests;
    std::unique_ptr<DWHttpBroker> m_transfer;
    DWTimer m_timer;
};
